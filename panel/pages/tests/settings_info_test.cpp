// The settings and information dialogs on a device double: the transparency's slider law and
// live preview, what "OK", "Apply" and "Cancel" keep or undo, the language list and a language
// switch that re-translates the main window (saying once when the new language is not complete),
// and the device's texts with the panel's version and link.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "panel/pages/app_setting_handler.h"
#include "panel/pages/info_handler.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/message_box_handler.h"
#include "panel/pages/tests/pages_fixture.h"
#include "panel/pages/tests/pages_support.h"
#include "panel/pages/ui_dialog.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_slider.h"
#include "panel/testing/skin_test_support.h"
#include "platform/win32/shell_execute.h"

namespace {

using plat::U16;
using plat::U8;

// The names must be the ones the tests, and the page behind them, look up. The slider runs from 0
// to 9, the ten positions of the transparency table.
const char kSettingsMarkup[] =
    "<Window Name=\"Dialog_AppSetting\" Width=\"300\" Height=\"300\" "
    "Background.Image=\"background.png\">\n"
    "  <Button Name=\"BtnWinClose\" Left=\"270\" Top=\"5\" Width=\"20\" Height=\"20\"/>\n"
    "  <Slider Name=\"UITransparent\" Left=\"10\" Top=\"10\" Width=\"200\" Height=\"14\" "
    "Minimum=\"0\" Maximum=\"9\" SmallChange=\"1\" Image.Bar.Normal=\"plain.png\" "
    "Image.Thumb.Normal=\"plain.png\"/>\n"
    "  <CheckBox Name=\"SystemTray\" Left=\"10\" Top=\"40\" Width=\"100\" Height=\"20\"/>\n"
    "  <CheckBox Name=\"DisableWelcomeMsg\" Left=\"10\" Top=\"70\" Width=\"100\" Height=\"20\"/>\n"
    "  <ComboBox Name=\"MultiLanguage\" Left=\"10\" Top=\"100\" Width=\"200\" Height=\"24\"/>\n"
    "  <ComboBox Name=\"AudioDevice\" Left=\"10\" Top=\"130\" Width=\"200\" Height=\"24\"/>\n"
    "  <ComboBox Name=\"Skin\" Left=\"10\" Top=\"160\" Width=\"200\" Height=\"24\"/>\n"
    "  <Button Name=\"OK\" Left=\"10\" Top=\"250\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"Cancel\" Left=\"80\" Top=\"250\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"Apply\" Left=\"150\" Top=\"250\" Width=\"60\" Height=\"24\"/>\n"
    "</Window>\n";

// The text is a language key, so what Greeting shows tells which language the main window was last
// translated into.
const char kMainMarkup[] =
    "<Window Name=\"MainWindow\" Width=\"300\" Height=\"200\" "
    "Background.Image=\"background.png\">\n"
    "  <TextBlock Name=\"Greeting\" Left=\"10\" Top=\"10\" Width=\"200\" Height=\"20\" "
    "Text=\"ml_Greeting\"/>\n"
    "</Window>\n";

// BtnClose is what the tests press to end a message box and let the code that opened it go on.
const char kMessageBoxMarkup[] =
    "<Window Name=\"DialogMessageBox\" Width=\"300\" Height=\"140\" "
    "Background.Image=\"background.png\">\n"
    "  <Button Name=\"BtnClose\" Left=\"120\" Top=\"100\" Width=\"60\" Height=\"24\"/>\n"
    "</Window>\n";

// The text blocks start without text, so whatever a test finds in them was put there by the page.
// BtnUrl carries a link in its Tag and BtnPlain does not, to show that a button without one opens
// nothing.
const char kInfoMarkup[] =
    "<Window Name=\"DialogInfo\" Width=\"300\" Height=\"300\" "
    "Background.Image=\"background.png\">\n"
    "  <TextBlock Name=\"AudioCodec\" Left=\"10\" Top=\"10\" Width=\"200\" Height=\"20\"/>\n"
    "  <TextBlock Name=\"DriverVer\" Left=\"10\" Top=\"30\" Width=\"200\" Height=\"20\"/>\n"
    "  <TextBlock Name=\"3DAudioEngine\" Left=\"10\" Top=\"50\" Width=\"200\" Height=\"20\"/>\n"
    "  <TextBlock Name=\"DirectXVer\" Left=\"10\" Top=\"70\" Width=\"200\" Height=\"20\"/>\n"
    "  <TextBlock Name=\"AudioController\" Left=\"10\" Top=\"90\" Width=\"200\" Height=\"20\"/>\n"
    "  <TextBlock Name=\"CPLVer\" Left=\"10\" Top=\"110\" Width=\"200\" Height=\"20\"/>\n"
    "  <Button Name=\"BtnUrl\" Left=\"10\" Top=\"200\" Width=\"60\" Height=\"24\" "
    "Tag=\"https://www.orvalu.example/tolvan\"/>\n"
    "  <Button Name=\"BtnPlain\" Left=\"80\" Top=\"200\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"BtnClose\" Left=\"150\" Top=\"250\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"BtnExit\" Left=\"270\" Top=\"5\" Width=\"20\" Height=\"20\"/>\n"
    "</Window>\n";

// A language file of the program folder with its name, description and texts.
std::string LanguageFile(const std::string& code, const std::string& description,
                         std::vector<std::pair<std::string, std::string>> texts) {
    // code is the value the settings store, such as de-DE, and description the text the language
    // list shows. Nothing is escaped, so the texts must be free of markup characters.
    std::string file = "<ResourceDictionary>\n  <sys:String x:Key=\"LanguageName\">" + code +
                       "</sys:String>\n  <sys:String x:Key=\"LanguageDescription\">" + description +
                       "</sys:String>\n";
    for (const auto& [key, text] : texts)
        file += "  <sys:String x:Key=\"" + key + "\">" + text + "</sys:String>\n";
    return file + "</ResourceDictionary>\n";
}

// Fixture with a real main window and two languages, one of them incomplete. A dialog's DoModal
// blocks, so what a test does inside a dialog is posted to steps beforehand and runs from the
// dialog's message loop.
class SettingsDialog : public pages_test::PagesTest {
protected:
    void SetUp() override {
        // The base comes first: the folder, the skin files and app are used right after it.
        PagesTest::SetUp();
        WriteSkin("Dialog_AppSetting.zml", kSettingsMarkup);
        WriteSkin("DialogInfo.zml", kInfoMarkup);
        WriteSkin("MainWindow.zml", kMainMarkup);
        WriteSkin("DialogMessageBox.zml", kMessageBoxMarkup);
        // English has both keys and German lacks ml_Only, so German counts exactly one
        // untranslated text.
        folder.Write("Program/lang/en-US/common.xaml",
                     LanguageFile("en-US", "English",
                                  {{"ml_Greeting", "Hello"}, {"ml_Only", "English only"}}));
        folder.Write("Program/lang/de-DE/common.xaml",
                     LanguageFile("de-DE", "Deutsch", {{"ml_Greeting", "Hallo"}}));
        // Loaded before the main window is created, so that Greeting starts out as "Hello".
        ASSERT_TRUE(app->LoadLanguage(u"en-US"));
        app->settings->MultiLanguage = u"en-US";
        main.modeless = 1;
        app->m_pMainWnd = &main;
        ASSERT_TRUE(main.Create(CLumivetDlg::kTemplate, nullptr));
    }
    void TearDown() override {
        // The window may be gone already, or never have been created if SetUp stopped early.
        if (main.m_hWnd)
            main.DestroyWindow();
        // The pointer refers to a member of the fixture and must not outlive it.
        app->m_pMainWnd = nullptr;
        // The mode is global to the process, so it is set back for whichever test runs next.
        plat::SetShellExecuteMode(plat::ShellExecuteMode::Launch);
        PagesTest::TearDown();
    }
    // Runs the settings dialog; the step sees its page while it is open.
    INT_PTR RunSettings(std::function<void(CAppSettingHandler*)> step) {
        CUIDialog dialog(CUIDialog::kDialogTemplate, &main);
        dialog.markupPath = SkinPagePath(u"Dialog_AppSetting");
        // Posted before DoModal, which returns only when the dialog ends. The step runs inside
        // that call, so the references to dialog and step stay valid, and it has to finish with a
        // button that closes the dialog.
        steps.Post([&] {
            auto* page = dynamic_cast<CAppSettingHandler*>(
                static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(dialog.attachedHandler)));
            ASSERT_NE(page, nullptr) << Problems();
            step(page);
        });
        return dialog.DoModal();
    }
    // Nothing deletes the file within a test, so the answer stays true after the first save.
    // Checks that nothing was stored have to come before it.
    bool IniWritten() {
        std::string host;
        plat::HostPathOf((app->dataFolder + u"setting.ini").c_str(), &host);
        return std::filesystem::exists(host);
    }
    // The settings as the panel finds them after a restart: read back from the store.
    std::unique_ptr<AppSettings> Restarted() { return std::make_unique<AppSettings>(*app, 0x0409); }
    // Looks the control up on each call, so a check after a language switch does not rest on a
    // pointer taken before it. Null when the window has no handler or no such control.
    CxSkinCtrl* MainControl(const char16_t* name) {
        auto* handler = dynamic_cast<CBaseHandler*>(main.attachedHandler);
        return handler ? handler->FindControl(name) : nullptr;
    }

    CLumivetDlg main;
    // Runs posted steps when messages are pumped. A step may post another one, which then runs in
    // the loop of a box that the first step opens.
    pages_test::CStepWindow steps;
};

TEST(AppSettingPage, TheSliderAndTheStoredTransparencyMapBothWays) {
    // The transparency falls as the position rises. The steps are 7 or 8 wide except the last,
    // which goes from 15 down to 1.
    const int kTransparencyOfPosition[10] = {77, 70, 62, 54, 46, 38, 31, 23, 15, 1};
    for (int p = 0; p <= 9; ++p) {
        EXPECT_EQ(CAppSettingHandler::TransparencyOfPosition(p), kTransparencyOfPosition[p]) << p;
    }
    // Not quite inverse: the stored 70 of position 1 shows position 0.
    EXPECT_EQ(CAppSettingHandler::PositionOfTransparency(77), 0);
    EXPECT_EQ(CAppSettingHandler::PositionOfTransparency(1), 9);
    // Of the values checked here, 46 returns to its own position 4. 10 is not in the table; it
    // lies between 15 and 1 and gives position 8, while 0 lies below the table and gives the last
    // position.
    EXPECT_EQ(CAppSettingHandler::PositionOfTransparency(46), 4);
    EXPECT_EQ(CAppSettingHandler::PositionOfTransparency(70), 0);
    EXPECT_EQ(CAppSettingHandler::PositionOfTransparency(10), 8);
    EXPECT_EQ(CAppSettingHandler::PositionOfTransparency(0), 9);
}

TEST_F(SettingsDialog, TheSliderPreviewsOnTheMainWindowAndCancelPutsItBack) {
    app->settings->UITransparent = 15;
    // The window and the settings start from the same 15, which the slider shows as position 8.
    main.SetTransparency(15, false);
    const INT_PTR result = RunSettings([&](CAppSettingHandler* page) {
        // Apply is disabled until something changes, and the handler call below is such a change.
        EXPECT_FALSE(page->FindControl(u"Apply")->IsEnabled(0));
        EXPECT_FLOAT_EQ(dynamic_cast<CxSkinSlider*>(page->FindControl(u"UITransparent"))->GetPos(),
                        8.0f);
        // The handler is called directly, as if the slider had been moved to 2, the position of
        // transparency 62.
        EXPECT_EQ(page->OnSliderPosChanged(u"UITransparent", 2, 0), 1);
        EXPECT_TRUE(page->FindControl(u"Apply")->IsEnabled(0));
        EXPECT_EQ(main.GetTransparency(), 62);
        // The preview changes the settings in memory as well as the window, so Cancel has both to
        // put back.
        EXPECT_EQ(app->settings->UITransparent, 62);
        page->OnButtonClick(u"Cancel");
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(main.GetTransparency(), 15);
    EXPECT_EQ(app->settings->UITransparent, 15);
    // Neither the preview nor Cancel may write to the store.
    EXPECT_FALSE(IniWritten());
}

TEST_F(SettingsDialog, OkKeepsOnlyPendingChangesAndApplyMakesThemTheOnesToGoBackTo) {
    // Comes first in the test, while no file exists: OK without a pending change must not create
    // one.
    EXPECT_EQ(RunSettings([](CAppSettingHandler* page) { page->OnButtonClick(u"OK"); }), IDOK);
    EXPECT_FALSE(IniWritten());

    // The tray icon toggled twice is as it started, but the change is pending: OK saves.
    app->settings->SystemTray = 1;
    // Both settings start at 1, so the outcome of the clicks below is known.
    app->settings->WelcomeMsg = 1;
    EXPECT_EQ(RunSettings([](CAppSettingHandler* page) {
                  page->OnButtonClick(u"SystemTray");
                  page->OnButtonClick(u"SystemTray");
                  page->OnButtonClick(u"DisableWelcomeMsg");
                  page->OnButtonClick(u"OK");
              }),
              IDOK);
    EXPECT_TRUE(IniWritten());
    EXPECT_EQ(app->settings->SystemTray, 1);
    // The check box says "disable", so one click takes WelcomeMsg from 1 to 0.
    EXPECT_EQ(app->settings->WelcomeMsg, 0);
    // The settings in memory would look right even without a save; only reading them back proves
    // that OK stored them.
    EXPECT_EQ(Restarted()->SystemTray, 1);
    EXPECT_EQ(Restarted()->WelcomeMsg, 0);

    // After Apply the slider's value is the one Cancel goes back to.
    RunSettings([&](CAppSettingHandler* page) {
        auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(u"UITransparent"));
        // The control and the handler are given the same position by hand, here and below, so that
        // the page sees both agree.
        slider->SetPos(4, false);
        page->OnSliderPosChanged(u"UITransparent", 4, 0);
        page->OnButtonClick(u"Apply");
        // With the changes applied nothing is pending, so the button goes back to disabled.
        EXPECT_FALSE(page->FindControl(u"Apply")->IsEnabled(0));
        slider->SetPos(0, false);
        page->OnSliderPosChanged(u"UITransparent", 0, 0);
        // Position 0 is a preview of 77 on top of the applied 46. Closing the window then goes
        // back to 46, not to the value the dialog opened with.
        EXPECT_EQ(main.GetTransparency(), 77);
        page->OnButtonClick(u"BtnWinClose");
    });
    EXPECT_EQ(main.GetTransparency(), 46);
    EXPECT_EQ(app->settings->UITransparent, 46);
    // The store has the value from Apply; the later preview left no trace in it.
    EXPECT_EQ(Restarted()->UITransparent, 46);
}

// The keyboard on a check box: Space ticks it; Return leaves it as it is and presses OK, which
// keeps what Space changed.
TEST_F(SettingsDialog, ReturnOnAFocusedCheckBoxPressesOkAndSpaceTicksIt) {
    // The dialog is built here and not by RunSettings, because the keys are sent to the dialog
    // itself.
    app->settings->SystemTray = 1;
    CUIDialog dialog(CUIDialog::kDialogTemplate, &main);
    dialog.markupPath = SkinPagePath(u"Dialog_AppSetting");
    // Offers the key to PreTranslateMessage first and sends it on only if it was not consumed, as
    // a message loop does.
    auto key = [&](WPARAM code) {
        MSG msg = {dialog.m_hWnd, WM_KEYDOWN, code, 0, 0, {}};
        if (!dialog.PreTranslateMessage(&msg))
            ::SendMessageW(dialog.m_hWnd, WM_KEYDOWN, code, 0);
    };
    // Starting at -1 keeps a step that never ran from passing for an unticked box, which is 0.
    int ticked = -1, afterReturn = -1;
    steps.Post([&] {
        auto* page = dynamic_cast<CBaseHandler*>(dialog.attachedHandler);
        ASSERT_NE(page, nullptr) << Problems();
        auto* box = dynamic_cast<CxSkinButton2*>(page->FindControl(u"SystemTray"));
        // The focus decides which control gets the keys, so it is set before the first one.
        box->SetFocus();
        key(VK_SPACE);
        ticked = box->GetCheckState();
        key(VK_RETURN);
        afterReturn = box->GetCheckState();
        // Should Return not have closed the dialog, Cancel does.
        steps.Post([page] { page->OnButtonClick(u"Cancel"); });
    });
    // IDOK proves that Return pressed OK; the posted Cancel would have ended the dialog with
    // IDCANCEL.
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(ticked, 0);
    EXPECT_EQ(afterReturn, 0);
    // Space changed the setting from 1 to 0 and OK kept it. Had Return ticked the box again, it
    // would be 1.
    EXPECT_EQ(app->settings->SystemTray, 0);
}

TEST_F(SettingsDialog, LanguagesWithANameAreListedAndSwitchingReTranslatesTheMainWindow) {
    ASSERT_NE(MainControl(u"Greeting"), nullptr);
    EXPECT_EQ(MainControl(u"Greeting")->GetText(), u"Hello");
    // An empty device name makes the page fall back on the headset's playback endpoint, checked
    // below.
    app->settings->AudioDevice = u"";
    driver.listed = 1;
    RunSettings([&](CAppSettingHandler* page) {
        auto* languages = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"MultiLanguage"));
        ASSERT_EQ(languages->GetCount(), 2);
        // The list shows the description while the item's own text is the code. German stands
        // first, so the current English is item 1.
        EXPECT_EQ(languages->GetItemDisplayText(0), u"Deutsch");
        EXPECT_EQ(languages->GetItemText(0), u"de-DE");
        EXPECT_EQ(languages->GetCurSel(), 1);
        // With a single entry there is nothing to choose, so both boxes are filled but disabled.
        for (const char16_t* shown : {u"AudioDevice", u"Skin"}) {
            auto* box = dynamic_cast<CxSkinComboBox*>(page->FindControl(shown));
            EXPECT_EQ(box->GetCount(), 1) << U8(shown);
            EXPECT_FALSE(box->IsEnabled(0)) << U8(shown);
        }
        EXPECT_EQ(dynamic_cast<CxSkinComboBox*>(page->FindControl(u"Skin"))->GetItemText(0),
                  u"Tolvan2");
        // No device chosen in the settings: the headset's playback endpoint is named.
        EXPECT_EQ(dynamic_cast<CxSkinComboBox*>(page->FindControl(u"AudioDevice"))->GetItemText(0),
                  u"Speaker");
        // German has no text of its own for one key: the user is told once.
        steps.Post([&] {
            // The last dialog opened is the message box, which lies over the settings dialog. Its
            // own loop runs this step.
            CUIDialog* box = main.openDialogs.back();
            dynamic_cast<CBaseHandler*>(box->attachedHandler)->OnButtonClick(u"BtnClose");
        });
        languages->SetCurSel(0, false);
        page->OnComboSelChanged(u"MultiLanguage", 0);
        // The switch happens here. The message box keeps this call from returning until the step
        // posted above has closed it.
        page->OnButtonClick(u"Apply");
        // The one text is ml_Only, which the German file lacks.
        EXPECT_EQ(app->CountUntranslatedTexts(), 1);
        page->OnButtonClick(u"OK");
    });
    EXPECT_EQ(app->settings->MultiLanguage, u"de-DE");
    EXPECT_EQ(Restarted()->MultiLanguage, u"de-DE");
    // The main window was translated while it stayed open; it was not created anew by the test.
    EXPECT_EQ(MainControl(u"Greeting")->GetText(), u"Hallo");
    // A key the new language lacks keeps the English text.
    EXPECT_EQ(app->GetLanguageText(u"ml_Only"), u"English only");
    // This key holds what the message box said. The language files of the fixture have no text for
    // that message, so the name of its key stands in its place.
    EXPECT_EQ(app->GetLanguageText(u"ml_Message_Text"), u"ml_AppSetting_LanguageIncomplete");
}

TEST_F(SettingsDialog, ALanguageLackingTextsIsToldOnceAndItsGapsShowInEnglish) {
    driver.listed = 1;
    int boxes = 0;
    // Answers a message box if one is open when the step runs; the settings dialog stays.
    auto answerBox = [&] {
        steps.Post([&] {
            // Looks for a box by its handler's type and does not take the last dialog: when no box
            // was opened, the last one is the settings dialog, which must stay.
            for (CUIDialog* open : main.openDialogs) {
                if (dynamic_cast<CMessageBoxHandler*>(
                        dynamic_cast<CBaseHandler*>(open->attachedHandler)) != nullptr) {
                    ++boxes;
                    dynamic_cast<CBaseHandler*>(open->attachedHandler)->OnButtonClick(u"BtnClose");
                    // The click may change the list being walked, so the loop is left at once.
                    return;
                }
            }
        });
    };
    RunSettings([&](CAppSettingHandler* page) {
        auto* languages = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"MultiLanguage"));
        // The order is checked first because the loop below picks the languages by index.
        ASSERT_EQ(languages->GetItemText(0), u"de-DE");
        ASSERT_EQ(languages->GetItemText(1), u"en-US");
        // German, English, German again: only the first visit to German says so.
        for (int item : {0, 1, 0}) {
            // Posted before Apply, since a box would hold Apply up until it is answered.
            answerBox();
            languages->SetCurSel(item, false);
            page->OnComboSelChanged(u"MultiLanguage", item);
            page->OnButtonClick(u"Apply");
            // If no box came up, the posted step is still waiting. Pumping runs it now, where it
            // finds nothing, and keeps it from spilling into the next round.
            skin_support::PumpMessages();
        }
        EXPECT_EQ(app->CountUntranslatedTexts(), 1);
        page->OnButtonClick(u"OK");
    });
    // German was applied twice, and only the first time opened a box.
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(app->GetLanguageText(u"ml_Greeting"), u"Hallo");
    EXPECT_EQ(app->GetLanguageText(u"ml_Only"), u"English only");
    // A complete language is never told of.
    ASSERT_TRUE(app->LoadLanguage(u"en-US"));
    // English has every key, so there is nothing to tell and the call returns false.
    EXPECT_FALSE(app->TellOfUntranslatedTexts(u"en-US"));
}

TEST_F(SettingsDialog, TheInformationPageShowsTheDevicesTextsThePanelsVersionAndItsLink) {
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    // Empties the records that earlier tests may have left, so the count at the end is this test's
    // own.
    plat::TakeShellExecuteRecords();
    app->SetLanguageText(u"ml_Info_NotReported", u"not reported");
    driver.listed = 1;
    driver.texts[u"1.GetAudioCodecName"] = u"Tolvan codec";
    driver.texts[u"1.GetDriverVer"] = u"1.2";
    // An empty answer is a different case from no answer, which DirectXVer and AudioController
    // stand for; all three must show the same text.
    driver.texts[u"1.Get3DAudioEngine"] = u"";
    CUIDialog dialog(CUIDialog::kDialogTemplate, &main);
    dialog.markupPath = SkinPagePath(u"DialogInfo");
    steps.Post([&] {
        auto* page = dynamic_cast<CBaseHandler*>(dialog.attachedHandler);
        ASSERT_NE(page, nullptr) << Problems();
        EXPECT_EQ(page->FindControl(u"AudioCodec")->GetText(), u"Tolvan codec");
        EXPECT_EQ(page->FindControl(u"DriverVer")->GetText(), u"1.2");
        // What the device does not report, or reports empty, says so.
        EXPECT_EQ(page->FindControl(u"DirectXVer")->GetText(), u"not reported");
        EXPECT_EQ(page->FindControl(u"3DAudioEngine")->GetText(), u"not reported");
        EXPECT_EQ(page->FindControl(u"AudioController")->GetText(), u"not reported");
        // The panel's version is its own and is shown although the device double was given no
        // value for it.
        EXPECT_EQ(page->FindControl(u"CPLVer")->GetText(), u"0.1.0.19");
        page->OnButtonClick(u"BtnUrl");
        // This button has no Tag, so the click must open nothing; the single record checked below
        // proves it.
        page->OnButtonClick(u"BtnPlain");
        page->OnButtonClick(u"BtnClose");
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    const auto opened = plat::TakeShellExecuteRecords();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].file, u"https://www.orvalu.example/tolvan");
    EXPECT_EQ(opened[0].operation, u"open");
}

// Return on the focused link opens it, and the dialog stays open.
TEST_F(SettingsDialog, ReturnOnTheInformationPagesFocusedLinkOpensIt) {
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    plat::TakeShellExecuteRecords();
    driver.listed = 1;
    CUIDialog dialog(CUIDialog::kDialogTemplate, &main);
    dialog.markupPath = SkinPagePath(u"DialogInfo");
    // Counted inside the step, so that it covers the Return key alone.
    size_t openedOnReturn = 0;
    steps.Post([&] {
        auto* page = dynamic_cast<CBaseHandler*>(dialog.attachedHandler);
        ASSERT_NE(page, nullptr) << Problems();
        page->FindControl(u"BtnUrl")->SetFocus();
        MSG enter = {dialog.m_hWnd, WM_KEYDOWN, VK_RETURN, 0, 0, {}};
        // The message goes only through PreTranslateMessage and is not sent on, so the link has to
        // be opened from there.
        dialog.PreTranslateMessage(&enter);
        // Taken before BtnClose is clicked, so nothing that happens while closing can add to the
        // count.
        openedOnReturn = plat::TakeShellExecuteRecords().size();
        page->OnButtonClick(u"BtnClose");
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(openedOnReturn, 1u);
}

// A computer without a program for web links: the link's click says so in a box over the dialog,
// and the dialog stays.
TEST_F(SettingsDialog, TheInformationPagesLinkSaysWhenNoProgramCanOpenIt) {
    // In this mode a launch is still recorded but fails as if no program were registered for
    // links.
    plat::SetShellExecuteMode(plat::ShellExecuteMode::RecordMissing);
    plat::TakeShellExecuteRecords();
    app->SetLanguageText(u"ml_Info_LinkOpenerMissing", u"No program opens web links.");
    CUIDialog dialog(CUIDialog::kDialogTemplate, &main);
    dialog.markupPath = SkinPagePath(u"DialogInfo");
    int boxes = 0;
    std::u16string said;
    steps.Post([&] {
        auto* page = dynamic_cast<CBaseHandler*>(dialog.attachedHandler);
        ASSERT_NE(page, nullptr) << Problems();
        // Posted before the click on the link, because the message box runs its own loop inside
        // that click and something has to close it.
        steps.Post([&] {
            for (CUIDialog* open : main.openDialogs)
                if (auto* box = dynamic_cast<CMessageBoxHandler*>(
                        dynamic_cast<CBaseHandler*>(open->attachedHandler))) {
                    ++boxes;
                    // Read while the box is still open, when the key holds this box's message.
                    said = app->GetLanguageText(u"ml_Message_Text");
                    box->OnButtonClick(u"BtnClose");
                    return;
                }
        });
        page->OnButtonClick(u"BtnUrl");
        // Reached only after the box has closed; the dialog is still there to be closed by its own
        // button.
        page->OnButtonClick(u"BtnClose");
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(said, u"No program opens web links.");
    // One record means that the link was tried once and not again after the failure.
    EXPECT_EQ(plat::TakeShellExecuteRecords().size(), 1u);
}

}  // namespace
