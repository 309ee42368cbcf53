// The built skin in each of the panel's seventeen languages (headless, against the binding's
// double): every key the panel's code names has an English text; every language file holds every
// key of the English one and no key English lacks, and
// loads without a text falling back to English; the machine's fonts have a glyph for every
// character of its texts; and in each language every text of the main
// window, of each of its pages and of the dialogs fits the place its control draws it in, so
// that no text is cut short or runs out of its box.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "panel/pages/handler.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/panel_subsystems.h"
#include "panel/pages/ui_dialog.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/scripted_steps.h"
#include "panel/testing/skin_test_support.h"
#include "platform/common/utf.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "tools/tolvan-panel/tests/skin_text_fit.h"

namespace {

const char* const kLanguages[] = {"da-DK", "de-DE", "en-US", "es-ES", "fr-FR", "id-ID",
                                  "it-IT", "ja-JP", "ko-KR", "nl-NL", "pt-PT", "ru-RU",
                                  "sv-SE", "th-TH", "tr-TR", "zh-CN", "zh-TW"};

const char16_t* const kPages[] = {
    u"SpeakerSetting", u"SpeakerVol",    u"SpeakerEQ", u"SpeakerEM",    u"SpeakerVirtual",
    u"SpeakerKaraoke", u"SpeakerOmbrel", u"MicInVol",  u"MicInKaraoke", u"MicInENC"};

// The skin's dialogs, built from their markup as the panel opens them.
const char16_t* const kDialogs[] = {u"Dialog_AppSetting", u"DialogInfo",
                                    u"Dialog_AddProFile", u"Dialog_DelProFile",
                                    u"DialogMessageBox",  u"Dialog_WelcomeMsg"};

std::filesystem::path LanguageFolder() {
    return std::filesystem::path(TOLVAN_PANEL_IMAGE) / "lang";
}

// The keys of every language file of a language's folder.
std::set<std::string> KeysOf(const std::string& language) {
    const std::regex key("<sys:String\\s+x:Key=\"([^\"]+)\"");
    std::set<std::string> keys;
    for (const auto& entry : std::filesystem::directory_iterator(LanguageFolder() / language)) {
        if (entry.path().extension() != ".xaml")
            continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it)
            keys.insert((*it)[1]);
    }
    return keys;
}

// The panel installed from the built image on a scratch machine of its own.
class SkinLanguages : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { ASSERT_EQ(machine.Install(), ""); }

    served_panel::CInstalledMachine machine;
};

TEST_P(SkinLanguages, HoldEveryEnglishKeyAndNoOther) {
    const std::string language = GetParam();
    const std::set<std::string> english = KeysOf("en-US");
    ASSERT_GT(english.size(), 100u);
    const std::set<std::string> own = KeysOf(language);
    std::vector<std::string> missing, unknown;
    for (const std::string& key : english)
        if (own.count(key) == 0)
            missing.push_back(key);
    for (const std::string& key : own)
        if (english.count(key) == 0)
            unknown.push_back(key);
    EXPECT_TRUE(missing.empty()) << language << " has no text for " << missing.size()
                                 << " keys, the first " << missing.front()
                                 << ": a text added in English is written in every language";
    EXPECT_TRUE(unknown.empty()) << language << " has a key English does not: " << unknown.front();

    // As the panel loads it: named after its folder, listed with its own name, nothing shown in
    // English for want of a text.
    CPanelSubsystems subsystems;
    CLumivetApp app(&subsystems);
    app.InitPaths();
    const std::u16string code = plat::Utf8ToUtf16(language);
    ASSERT_TRUE(app.LoadLanguage(code));
    EXPECT_EQ(app.GetLanguageText(u"LanguageName"), code);
    EXPECT_EQ(app.CountUntranslatedTexts(), 0);
    for (const char* other : kLanguages)
        EXPECT_NE(app.GetLanguageText(plat::Utf8ToUtf16(other)), u"") << other;
}

// The glyphs the machine's fonts lack for the text in the skin's face (fontconfig's fallbacks
// included), as empty boxes on the screen.
int MissingGlyphs(cairo_t* cr, const std::string& text) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* face = pango_font_description_from_string("Liberation Sans 13px");
    pango_layout_set_font_description(layout, face);
    pango_layout_set_text(layout, text.c_str(), int(text.size()));
    const int missing = pango_layout_get_unknown_glyphs_count(layout);
    pango_font_description_free(face);
    g_object_unref(layout);
    return missing;
}

TEST_P(SkinLanguages, EveryTextHasAGlyphForEachCharacter) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    cairo_t* cr = cairo_create(surface);
    // A character no font has is seen missing.
    EXPECT_EQ(MissingGlyphs(cr, "\xEE\x80\x80"), 1);

    CPanelSubsystems subsystems;
    CLumivetApp app(&subsystems);
    app.InitPaths();
    ASSERT_TRUE(app.LoadLanguage(plat::Utf8ToUtf16(GetParam())));
    std::vector<std::string> lacking;
    for (const auto& [key, text] : *app.languageTable) {
        if (key.rfind(u"ml_", 0) == 0 && MissingGlyphs(cr, plat::U8(text)) > 0)
            lacking.push_back(plat::U8(key) + ": " + plat::U8(text));
    }
    EXPECT_TRUE(lacking.empty()) << lacking.size() << " texts lack glyphs, the first "
                                 << lacking.front();
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
}

TEST_P(SkinLanguages, EveryTextOfTheWindowItsPagesAndDialogsFitsItsPlace) {
    const std::u16string code = plat::Utf8ToUtf16(GetParam());
    panel_test::DriverInstanceDouble driver;
    driver.listed = 1;
    std::vector<std::string> misfits;
    {
        // The panel as the program starts it, then in the language.
        served_panel::CRunningPanel panel(0);
        panel.app.settings->MultiLanguage = code;
        ASSERT_TRUE(panel.app.LoadLanguage(code));
        ASSERT_TRUE(panel.Open());
        skin_support::PumpMessages();
        CLumivetDlg& dialog = panel.dialog;
        CMainHandler* main = dialog.MainHandler();
        ASSERT_NE(main, nullptr);

        // The window with each page in turn; the tabs and side panels are the window's own.
        for (const char16_t* page : kPages) {
            main->SwitchPage(page, false);
            skin_support::PumpMessages();
            ASSERT_EQ(main->currentPageName, page);
            skin_text_fit::CollectMisfits(main->currentPage, plat::U8(page), &misfits);
            skin_text_fit::CollectMisfits(main->rootPanel, "MainWindow", &misfits,
                                          main->currentPage);
        }
        for (const char16_t* name : kDialogs) {
            const bool messageBox = name == std::u16string(u"DialogMessageBox");
            CUIDialog shown(
                messageBox ? CUIDialog::kMessageBoxTemplate : CUIDialog::kDialogTemplate, &dialog);
            shown.markupPath = SkinPagePath(name);
            panel_test::CScriptedSteps steps;
            steps.Then("measure", [&] {
                auto* handler = dynamic_cast<CBaseHandler*>(shown.attachedHandler);
                if (handler != nullptr)
                    skin_text_fit::CollectMisfits(handler->rootPanel, plat::U8(name), &misfits);
                else
                    misfits.push_back(plat::U8(name) + " was not built");
                shown.EndDialog(IDCANCEL);
            });
            shown.DoModal();
            EXPECT_TRUE(steps.Done()) << plat::U8(name);
        }
        EXPECT_EQ(plat::U8(panel.subsystems.DescribeSkinProblems()), "");
    }
    // Each misfit once, however many pages showed it.
    const std::set<std::string> distinct(misfits.begin(), misfits.end());
    std::string all;
    for (const std::string& misfit : distinct)
        all += "\n  " + misfit;
    EXPECT_TRUE(distinct.empty()) << distinct.size() << " texts do not fit:" << all;
}

// Every text the layer and those under it show, one line each ("<where> <name>: <text> | <tool
// tip>", a combo box's items after it), in the order of the layers.
void CollectShownTexts(CLayerWnd* layer, const std::string& where,
                       std::vector<std::string>* shown) {
    if (layer == nullptr)
        return;
    if (auto* control = dynamic_cast<CxSkinCtrl*>(layer)) {
        std::string line = where + " " + plat::U8(control->GetName()) + ": " +
                           plat::U8(control->GetText()) + " | " + plat::U8(control->GetTooltip());
        if (auto* combo = dynamic_cast<CxSkinComboBox*>(control))
            for (int i = 0; i < combo->GetCount(); ++i)
                line += " / " + plat::U8(combo->GetItemDisplayText(i));
        shown->push_back(line);
    }
    for (int i = 0; i < layer->GetChildCount(); ++i)
        CollectShownTexts(layer->GetChild(i), where, shown);
}

// The main window of the panel started in a language, each page visited in turn (the pages left
// are kept by the window, as the program keeps them).
struct CPanelInLanguage {
    explicit CPanelInLanguage(const std::u16string& code) : panel(0) {
        panel.app.settings->MultiLanguage = code;
        loaded = panel.app.LoadLanguage(code) && panel.Open();
        skin_support::PumpMessages();
        main = loaded ? panel.dialog.MainHandler() : nullptr;
        for (const char16_t* page : kPages) {
            if (main == nullptr)
                break;
            main->SwitchPage(page, false);
            skin_support::PumpMessages();
        }
    }
    // The language switched as the settings page switches it.
    bool SwitchTo(const std::u16string& code) {
        main->ApplyLanguage(main->rootPanel, 0);
        const bool switched = panel.app.LoadLanguage(code);
        main->ApplyLanguage(main->rootPanel, 1);
        return switched;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> shown;
        CollectShownTexts(main->rootPanel, "MainWindow", &shown);
        for (const auto& [name, page] : main->cachedPages)
            if (page != main->currentPage)
                CollectShownTexts(page, plat::U8(name), &shown);
        return shown;
    }

    served_panel::CRunningPanel panel;
    bool loaded = false;
    CMainHandler* main = nullptr;
};

// The lines of `seen` that differ from those `expected` has at the same place.
std::string Differences(const std::vector<std::string>& expected,
                        const std::vector<std::string>& seen) {
    if (expected.size() != seen.size())
        return std::to_string(seen.size()) + " texts in place of " +
               std::to_string(expected.size());
    std::string all;
    for (size_t i = 0; i < seen.size(); ++i)
        if (seen[i] != expected[i])
            all += "\n  " + seen[i] + "\n    in place of " + expected[i];
    return all;
}

// A language switched to while the panel runs shows the texts the panel shows when it starts in
// that language, and switched back, the ones it showed before, also where two texts of one
// language are one word in another ("Mic" and "Microphone" are both "Mikrofon" in German).
TEST_P(SkinLanguages, ASwitchShowsTheLanguagesOwnTextsAndASwitchBackTheFormerOnes) {
    const std::u16string code = plat::Utf8ToUtf16(GetParam());
    panel_test::DriverInstanceDouble driver;
    driver.listed = 1;
    std::vector<std::string> english, own;
    {
        CPanelInLanguage started(u"en-US");
        ASSERT_TRUE(started.loaded && started.main);
        english = started.Texts();
    }
    {
        CPanelInLanguage started(code);
        ASSERT_TRUE(started.loaded && started.main);
        own = started.Texts();
        ASSERT_TRUE(started.SwitchTo(u"en-US"));
        EXPECT_EQ(Differences(english, started.Texts()), "") << "started in " << GetParam();
    }
    CPanelInLanguage started(u"en-US");
    ASSERT_TRUE(started.loaded && started.main);
    ASSERT_TRUE(started.SwitchTo(code));
    EXPECT_EQ(Differences(own, started.Texts()), "") << "switched to " << GetParam();
    ASSERT_TRUE(started.SwitchTo(u"en-US"));
    EXPECT_EQ(Differences(english, started.Texts()), "") << "switched back from " << GetParam();
    EXPECT_EQ(plat::U8(started.panel.subsystems.DescribeSkinProblems()), "");
}

// Every key the panel's code asks for by name has an English text, which every language then
// has too (the message box's parameters are filled while the panel runs).
TEST(SkinLanguageKeys, EveryKeyTheCodeNamesHasAnEnglishText) {
    const char* source = std::getenv("TOLVAN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::set<std::string> english = KeysOf("en-US");
    const std::regex key("u\"(ml_[A-Za-z0-9_]+)\"");
    std::set<std::string> missing;
    size_t named = 0;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::path(source) / "panel")) {
        const std::string path = entry.path().string();
        if (path.find("/tests/") != std::string::npos ||
            path.find("/testing/") != std::string::npos ||
            (entry.path().extension() != ".cpp" && entry.path().extension() != ".h"))
            continue;
        std::ifstream in(entry.path());
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        for (std::sregex_iterator it(text.begin(), text.end(), key), end; it != end; ++it) {
            const std::string name = (*it)[1];
            ++named;
            if (name.rfind("ml_Message_", 0) != 0 && english.count(name) == 0)
                missing.insert(entry.path().filename().string() + ": " + name);
        }
    }
    EXPECT_GT(named, 20u);
    EXPECT_TRUE(missing.empty()) << *missing.begin();
}

INSTANTIATE_TEST_SUITE_P(AllLanguages, SkinLanguages, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             name.erase(name.find('-'), 1);
                             return name;
                         });

}  // namespace
