// The panel in Japanese and in German on a real X server, against the served machine
// (`tolvan-sim --serve`, another process): each tab clicked with the pointer, the side panel
// switched from the profiles to the status, and the settings, information, add-profile and
// delete-profile dialogs opened from their buttons. Each page is written as a screenshot to the
// build folder (panel_ja-JP_SpeakerVol.png, ...) for a person to look at, and its texts are
// checked on the screen's fonts: none is a bare language key, each fits its place.
// clang-format off
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/system_tray.h"
#include "panel/pages/ui_dialog.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_tab.h"
#include "panel/skin/skin_text_box.h"
#include "panel/testing/scripted_steps.h"
#include "platform/common/utf.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "tools/tolvan-panel/tests/skin_text_fit.h"
#include "panel/testing/x11_screen.h"
// clang-format on

namespace {

using served_panel::Shot;

const char16_t* const kTabs[] = {
    u"SpeakerSetting", u"SpeakerVol",    u"SpeakerEQ", u"SpeakerEM",    u"SpeakerVirtual",
    u"SpeakerKaraoke", u"SpeakerOmbrel", u"MicInVol",  u"MicInKaraoke", u"MicInENC"};

// A dialog of the skin, the main window's button that opens it and the button that closes it;
// with a name to write into a box first, where there is one.
struct DialogCase {
    const char16_t* page;
    const char16_t* opener;
    const char16_t* closer;
    const char16_t* box;
    const char* name;
};
// The add dialog keeps a profile of the user's, which the delete dialog then lists.
const DialogCase kDialogs[] = {
    {u"Dialog_AppSetting", u"BtnSetting", u"Cancel", nullptr, nullptr},
    {u"DialogInfo", u"BtnInfo", u"BtnClose", nullptr, nullptr},
    {u"Dialog_AddProFile", u"AddProfile", u"AddProFileBtnYes", u"AddProfileName", "Evening"},
    {u"Dialog_DelProFile", u"DeleteProfile", u"DelProFileBtnNo", nullptr, nullptr}};

// Texts under the layer that are still language keys: a text the language file lacks everywhere.
void CollectKeys(CLayerWnd* layer, std::vector<std::string>* keys) {
    if (auto* control = dynamic_cast<CxSkinCtrl*>(layer)) {
        if (control->GetText().rfind(u"ml_", 0) == 0)
            keys->push_back(plat::U8(control->GetText()));
    }
    for (int i = 0; layer != nullptr && i < layer->GetChildCount(); ++i)
        CollectKeys(layer->GetChild(i), keys);
}

// The panel on the test's screen in one language, with what the checks found.
class CPanelInLanguage {
public:
    CPanelInLanguage(Display* display, const std::string& language)
        : d(display), language(language), panel(0) {}

    // The main window's handler once it shows a page; null when it does not come.
    CMainHandler* OpenedMain() {
        CMainHandler* main = nullptr;
        x11_test::PumpUntil([&] {
            main = panel.dialog.MainHandler();
            return main != nullptr && main->currentPage != nullptr;
        });
        return main != nullptr && main->currentPage != nullptr ? main : nullptr;
    }
    // The window's root layer, or the open dialog's.
    static CLayerWnd* RootOf(CWnd* window) {
        auto* handler = dynamic_cast<CBaseHandler*>(
            window ? static_cast<CxSkinDialog*>(window)->attachedHandler : nullptr);
        return handler ? handler->rootPanel : nullptr;
    }
    // The open dialog built from the page's markup, or null.
    CUIDialog* OpenDialog(const std::u16string& page) {
        const std::u16string file = page + u".zml";
        for (CUIDialog* open : panel.dialog.openDialogs) {
            const std::u16string& path = open->markupPath;
            if (path.size() >= file.size() &&
                path.compare(path.size() - file.size(), file.size(), file) == 0 &&
                open->m_hWnd != nullptr && IsWindowVisible(open->m_hWnd))
                return open;
        }
        return nullptr;
    }
    // A left click at the centre of the named control of the window's root.
    bool Click(CWnd* window, const std::u16string& name) {
        auto* handler = dynamic_cast<CBaseHandler*>(
            window ? static_cast<CxSkinDialog*>(window)->attachedHandler : nullptr);
        return x11_test::ClickCentre(window, handler ? handler->FindControl(name) : nullptr);
    }
    // The window as the screen shows it, written to panel_<language>_<name>.png, and its texts
    // checked.
    void Look(CWnd* window, const std::string& name, CLayerWnd* only = nullptr) {
        skin_support::PumpMessages();
        XSync(d, False);
        RECT r;
        GetWindowRect(window->m_hWnd, &r);
        EXPECT_TRUE(x11_test::WriteScreenshot(d, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                              Shot("panel_" + language + "_" + name + ".png")))
            << name;
        CLayerWnd* root = only ? only : RootOf(window);
        skin_text_fit::CollectMisfits(root, name, &misfits);
        CollectKeys(root, &keys);
    }

    Display* d;
    std::string language;
    served_panel::CRunningPanel panel;
    panel_test::CScriptedSteps script;
    std::vector<std::string> misfits;
    std::vector<std::string> keys;
};

class LanguagesOnX11 : public ::testing::TestWithParam<const char*> {};

TEST_P(LanguagesOnX11, EveryPageAndDialogShowsItsOwnTextsWhole) {
    X11_TEST_OPEN_SCREEN(d);
    served_panel::CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(x11_test::PumpUntil([&] { return server.Serving(); })) << server.Log();
    {
        served_panel::CServedBinding installed(server.Root());
        ASSERT_EQ(installed.binding.Initialize(), 1);
        CPanelInLanguage run(d, GetParam());
        const std::u16string code = plat::Utf8ToUtf16(GetParam());
        run.panel.app.settings->MultiLanguage = code;
        ASSERT_TRUE(run.panel.app.LoadLanguage(code));
        ASSERT_TRUE(run.panel.Open());
        CLumivetDlg& window = run.panel.dialog;
        CMainHandler* main = run.OpenedMain();
        ASSERT_NE(main, nullptr);

        // Each tab clicked in turn shows its page.
        for (const char16_t* tab : kTabs) {
            ASSERT_TRUE(run.Click(&window, tab)) << plat::U8(tab);
            ASSERT_TRUE(x11_test::PumpUntil([&] { return main->currentPageName == tab; }))
                << plat::U8(tab);
            run.Look(&window, plat::U8(tab));
        }
        // The side panel's other face: the device's status.
        ASSERT_TRUE(run.Click(&window, u"PanelSwitchButton"));
        skin_support::PumpMessages();
        run.Look(&window, "PanelStatus");
        ASSERT_TRUE(run.Click(&window, u"PanelSwitchButton"));
        skin_support::PumpMessages();

        // The dialogs, each looked at while it is open and closed again by its button.
        for (const DialogCase& dialog : kDialogs) {
            CUIDialog* open = nullptr;
            const std::string name = plat::U8(dialog.page);
            run.script.Until(name + " open", [&] {
                open = run.OpenDialog(dialog.page);
                return open != nullptr;
            });
            if (dialog.box != nullptr) {
                run.script.Then(name + ": a name", [&] {
                    auto* page = dynamic_cast<CBaseHandler*>(open->attachedHandler);
                    auto* box = dynamic_cast<CxSkinTextBox*>(page->FindControl(dialog.box));
                    ASSERT_NE(box, nullptr);
                    box->SetText(plat::U16(dialog.name), true);
                });
            }
            run.script.Then(name + " looked at", [&] {
                run.Look(open, name);
                const bool closing = run.Click(open, dialog.closer);
                EXPECT_TRUE(closing) << name;
                if (!closing)
                    open->EndDialog(IDCANCEL);  // so that the test goes on
            });
            ASSERT_TRUE(run.Click(&window, dialog.opener)) << name;
            ASSERT_TRUE(x11_test::PumpUntil([&] {
                return run.script.Done() && run.OpenDialog(dialog.page) == nullptr;
            })) << "waiting for "
                << run.script.Waiting();
        }
        EXPECT_EQ(plat::U8(run.panel.subsystems.DescribeSkinProblems()), "");

        std::string all;
        for (const std::string& misfit : run.misfits)
            all += "\n  " + misfit;
        EXPECT_TRUE(run.misfits.empty()) << "texts that do not fit:" << all;
        EXPECT_TRUE(run.keys.empty()) << "a key shown as a text: " << run.keys.front();
    }
    server.Stop(SIGTERM);
    XCloseDisplay(d);
}

// The language switched in the settings dialog with the pointer, to German and back to English:
// each tab reads its own text in German and, back in English, what it read before ("Mic" stays
// "Mic", though German writes it and the page's title "Microphone" alike), the equaliser's list
// heads the user's presets in the language chosen and keeps the user's names as typed, and the
// icon's tip, with the driver's machine stopped meanwhile, says it in the language chosen.
TEST(LanguageSwitchOnX11, TheTabsAndTheTrayTipReadTheChosenLanguageAndBack) {
    served_panel::CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start() && x11_test::PumpUntil([&] { return server.Serving(); }))
        << server.Log();
    X11_TEST_OPEN_SCREEN(d);
    {
        served_panel::CServedBinding installed(server.Root());
        ASSERT_EQ(installed.binding.Initialize(), 1);
        CPanelInLanguage run(d, "switched");
        run.panel.app.settings->SystemTray = 1;
        ASSERT_TRUE(run.panel.Open());
        CLumivetDlg& window = run.panel.dialog;
        CMainHandler* main = run.OpenedMain();
        ASSERT_NE(main, nullptr);
        auto tabTexts = [&] {
            std::vector<std::u16string> texts;
            for (const char16_t* tab : kTabs) {
                auto* item = dynamic_cast<CxSkinTabItem*>(main->FindControl(tab));
                texts.push_back(item ? item->GetText() : u"(none)");
            }
            return texts;
        };
        const std::vector<std::u16string> english = tabTexts();
        EXPECT_EQ(english[7], u"Mic");
        run.Look(&window, "english");

        // A preset of the user's saved on the equaliser page with the pointer and the keys, under
        // a name that is also a word of the language ("Custom", which English also writes for the
        // heading of the user's presets and for the profile panel's own).
        for (const auto& [name, value] : {std::pair{u"Enable_EQ_GFX", 1}, {u"EQ_Slider1", 4}})
            ASSERT_EQ(installed.binding.SetProperty(EndpointType_Speaker, name, &value,
                                                    PropertyValue_Integer, 4, nullptr, 0, 0, 0),
                      0);
        ASSERT_TRUE(run.Click(&window, u"SpeakerEQ"));
        CBaseHandler* eq = nullptr;
        ASSERT_TRUE(x11_test::PumpUntil([&] { return (eq = run.panel.PageShown(u"SpeakerEQ")); }));
        auto* presets = dynamic_cast<CxSkinComboBox*>(eq->FindControl(u"EQProfileList"));
        ASSERT_NE(presets, nullptr);
        const int markupItems = presets->GetCount();
        ASSERT_TRUE(x11_test::ClickCentre(&window, eq->FindControl(u"EQProfileName")));
        ASSERT_TRUE(x11_test::Xdotool({"type", "--delay", "20", "Custom"}));
        ASSERT_TRUE(run.Click(&window, u"BtnSave"));
        ASSERT_TRUE(x11_test::PumpUntil([&] { return presets->GetCount() == markupItems + 2; }));
        // The heading of the user's part, and the preset under it.
        auto userPart = [&] {
            return std::vector<std::u16string>{presets->GetItemDisplayText(markupItems),
                                               presets->GetItemDisplayText(markupItems + 1)};
        };
        const std::vector<std::u16string> englishPresets = userPart();
        EXPECT_EQ(englishPresets[0], u"Custom");
        EXPECT_EQ(englishPresets[1].substr(englishPresets[1].size() - 6), u"Custom");

        // The settings dialog from its button: the language chosen in its list with the pointer,
        // then OK.
        auto choose = [&](const std::u16string& code) {
            CUIDialog* open = nullptr;
            run.script.Until("the settings dialog", [&] {
                return (open = run.OpenDialog(u"Dialog_AppSetting")) != nullptr;
            });
            run.script.Then("the language chosen", [&] {
                auto* page = dynamic_cast<CBaseHandler*>(open->attachedHandler);
                auto* languages =
                    dynamic_cast<CxSkinComboBox*>(page->FindControl(u"MultiLanguage"));
                ASSERT_NE(languages, nullptr);
                int item = 0;
                while (item < languages->GetCount() && languages->GetItemText(item) != code)
                    ++item;
                EXPECT_TRUE(x11_test::ChooseItem(languages, item)) << plat::U8(code);
                EXPECT_TRUE(run.Click(open, u"OK"));
            });
            ASSERT_TRUE(run.Click(&window, u"BtnSetting"));
            ASSERT_TRUE(x11_test::PumpUntil([&] {
                return run.script.Done() && run.OpenDialog(u"Dialog_AppSetting") == nullptr;
            })) << "waiting for "
                << run.script.Waiting();
            skin_support::PumpMessages();
        };

        choose(u"de-DE");
        const std::vector<std::u16string> german = tabTexts();
        EXPECT_EQ(german[7], run.panel.app.GetLanguageText(u"ml_Tab_MicInVol"));
        EXPECT_EQ(german[7], u"Mikrofon");
        run.Look(&window, "german");
        // The heading in German by its own key, the user's name as it was typed.
        EXPECT_EQ(userPart(), (std::vector<std::u16string>{
                                  run.panel.app.GetLanguageText(u"ml_SpeakerEQ_Item_Custom"),
                                  englishPresets[1]}));
        EXPECT_EQ(userPart()[0], u"Benutzerdefiniert");
        auto* nameBox = dynamic_cast<CxSkinTextBox*>(eq->FindControl(u"EQProfileName"));
        ASSERT_NE(nameBox, nullptr);
        EXPECT_EQ(nameBox->GetInputHintText(), u"Name");

        // The driver's machine stopped: the tip says so in German; English chosen meanwhile,
        // the tip says it in English.
        server.Stop(SIGTERM);
        ASSERT_TRUE(x11_test::PumpUntil(
            [&] { return window.tray != nullptr && window.tray->connectionLost; }));
        const std::u16string product = u"Tolvan Skarrow KD240 Control Panel";
        EXPECT_EQ(std::u16string(window.tray->iconData.szTip),
                  run.panel.app.GetLanguageText(u"ml_Main_TrayMenu_SystemTray") + u"\n" +
                      run.panel.app.GetLanguageText(u"ml_Main_ConnectionLost"));
        choose(u"en-US");
        EXPECT_EQ(tabTexts(), english);
        EXPECT_EQ(userPart(), englishPresets);
        run.Look(&window, "english_again");
        EXPECT_EQ(std::u16string(window.tray->iconData.szTip),
                  product + u"\nThe headset's driver cannot be reached. Trying again\u2026");
    }
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(JapaneseAndGerman, LanguagesOnX11, ::testing::Values("ja-JP", "de-DE"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             name.erase(name.find('-'), 1);
                             return name;
                         });

}  // namespace
