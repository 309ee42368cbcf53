// The welcome dialog on a device double: a start that shows the main window greets the user while
// the "WelcomeMsg" setting asks for it (a start in the background or one that only quits does
// not); the welcome's box is kept at once, read back after a restart and shown by the settings
// dialog, whose box turns the welcome back on; Enter and Escape close it; and the main window's
// commands open it only once and close it for the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "panel/pages/app_setting_handler.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/tests/pages_fixture.h"
#include "panel/pages/tests/pages_support.h"
#include "panel/pages/ui_dialog.h"
#include "panel/pages/welcome_msg_handler.h"
#include "panel/skin/skin_button.h"
#include "panel/testing/recording_main_dialog.h"
#include "platform/win32user/winuser.h"

namespace {

const char kMainMarkup[] =
    "<Window Name=\"MainWindow\" Width=\"300\" Height=\"200\" "
    "Background.Image=\"background.png\">\n"
    "  <Embed Name=\"FrameContent\" Left=\"10\" Top=\"30\" Width=\"200\" Height=\"100\"/>\n"
    "</Window>\n";

const char kWelcomeMarkup[] =
    "<Window Name=\"Dialog_WelcomeMsg\" Width=\"300\" Height=\"200\" "
    "Background.Image=\"background.png\">\n"
    "  <Button Name=\"BtnWinClose\" Left=\"270\" Top=\"5\" Width=\"20\" Height=\"20\"/>\n"
    "  <TextBlock Left=\"10\" Top=\"30\" Width=\"280\" Height=\"60\" Text=\"ml_Welcome_Intro\"/>\n"
    "  <CheckBox Name=\"DisableWelcomeMsg\" Left=\"10\" Top=\"160\" Width=\"150\" "
    "Height=\"20\"/>\n"
    "  <Button Name=\"BtnClose\" Left=\"200\" Top=\"160\" Width=\"60\" Height=\"24\"/>\n"
    "</Window>\n";

const char kSettingsMarkup[] =
    "<Window Name=\"Dialog_AppSetting\" Width=\"300\" Height=\"200\" "
    "Background.Image=\"background.png\">\n"
    "  <CheckBox Name=\"SystemTray\" Left=\"10\" Top=\"40\" Width=\"100\" Height=\"20\"/>\n"
    "  <CheckBox Name=\"DisableWelcomeMsg\" Left=\"10\" Top=\"70\" Width=\"100\" Height=\"20\"/>\n"
    "  <Button Name=\"OK\" Left=\"10\" Top=\"150\" Width=\"60\" Height=\"24\"/>\n"
    "  <Button Name=\"Cancel\" Left=\"80\" Top=\"150\" Width=\"60\" Height=\"24\"/>\n"
    "</Window>\n";

template <class Page>
Page* PageOf(CUIDialog* dialog) {
    return dynamic_cast<Page*>(
        static_cast<CDynamicObject*>(dynamic_cast<CBaseHandler*>(dialog->attachedHandler)));
}

class WelcomeDialog : public pages_test::MainWindowTest<panel_test::CRecordingMainDialog> {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        WriteSkin("MainWindow.zml", kMainMarkup);
        WriteSkin("Dialog_WelcomeMsg.zml", kWelcomeMarkup);
        WriteSkin("Dialog_AppSetting.zml", kSettingsMarkup);
        WriteSkin("SpeakerSetting.zml", "<Canvas Name=\"TestVolA\" Width=\"200\" Height=\"100\"/>");
        app->SetLanguageText(u"ml_Welcome_Intro", u"Hello");
        app->settings->SystemTray = 0;
        NewDialog();
    }

    // The settings as a new start of the panel reads them from the store.
    void Restart() { app->settings = std::make_unique<AppSettings>(*app, 0x0409); }

    // The open welcome dialog; null when none is open.
    CUIDialog* OpenWelcome() {
        if (dialog == nullptr || !dialog->IsDialogOpen(u"Dialog_WelcomeMsg"))
            return nullptr;
        for (CUIDialog* open : dialog->openDialogs)
            if (PageOf<CWelcomeMsgHandler>(open) != nullptr)
                return open;
        return nullptr;
    }

    // Runs `inside` once the welcome dialog is open, in its own loop; the step is asked again a
    // bounded number of times, so a welcome that never opens leaves it unrun.
    void WhenWelcomeOpens(std::function<void(CUIDialog*)> inside, int tries = 50) {
        steps.Post([this, inside, tries] {
            if (CUIDialog* welcome = OpenWelcome())
                inside(welcome);
            else if (tries > 1)
                WhenWelcomeOpens(inside, tries - 1);
        });
    }

    // Starts the panel: the main window is made and shown and what that posts is run. Whether a
    // welcome opened; one that did is closed with its button.
    bool StartShowsWelcome() {
        bool shown = false;
        WhenWelcomeOpens([&](CUIDialog* welcome) {
            shown = true;
            PageOf<CWelcomeMsgHandler>(welcome)->OnButtonClick(u"BtnClose");
        });
        EXPECT_TRUE(ShowDialog());
        Run();
        return shown;
    }

    size_t WelcomeCommands() const {
        return size_t(
            std::count(dialog->commands.begin(), dialog->commands.end(), kCommandWelcome));
    }

    pages_test::CStepWindow steps;
};

TEST_F(WelcomeDialog, AStartThatShowsTheWindowGreetsWhileTheSettingAsks) {
    const struct {
        const char* what;
        int32_t welcomeMsg;
        int32_t startFlags;
        bool greeted;
    } kCases[] = {
        {"a first start", 1, 0, true},
        {"the welcome turned off", 0, 0, false},
        {"a start in the background", 1, StartFlag_Hidden, false},
        {"a start waiting for a headset", 1, StartFlag_RunWithoutDevice | StartFlag_NoDeviceMode,
         false},
        {"a start that only quits", 1, StartFlag_Quit, false},
    };
    for (const auto& c : kCases) {
        NewDialog();
        app->settings->WelcomeMsg = c.welcomeMsg;
        app->startFlags = c.startFlags;
        EXPECT_EQ(StartShowsWelcome(), c.greeted) << c.what;
        EXPECT_EQ(WelcomeCommands(), c.greeted ? 1u : 0u) << c.what;
        // Closed again: nothing of it is left in the main window's list.
        EXPECT_TRUE(dialog->openDialogs.empty()) << c.what;
    }
    app->startFlags = 0;
    EXPECT_EQ(Problems(), "");
}

// The box ticked with the pointer in the welcome: kept at once (the dialog then closed with
// Escape), so the next start greets no more and the settings dialog shows the box ticked; unticked
// there with OK, the start after greets again, with the welcome's box clear.
TEST_F(WelcomeDialog, TheWelcomesBoxIsKeptAtOnceAndTheSettingsDialogAgrees) {
    app->settings->WelcomeMsg = 1;
    int boxBefore = -1, boxAfter = -1, storedAfterTick = -1;
    WhenWelcomeOpens([&](CUIDialog* welcome) {
        auto* page = PageOf<CWelcomeMsgHandler>(welcome);
        auto* box = dynamic_cast<CxSkinButton2*>(page->FindControl(u"DisableWelcomeMsg"));
        ASSERT_NE(box, nullptr);
        boxBefore = box->GetCheckState();
        pages_test::PostClick(box);
        steps.Post([&, box] {
            boxAfter = box->GetCheckState();
            AppSettings stored(*app, 0x0409);
            storedAfterTick = stored.WelcomeMsg;
            plat::InjectKey(VK_ESCAPE, true);
            plat::InjectKey(VK_ESCAPE, false);
        });
    });
    ASSERT_TRUE(ShowDialog());
    Run();
    EXPECT_EQ(boxBefore, 0);
    EXPECT_EQ(boxAfter, 1);
    EXPECT_EQ(app->settings->WelcomeMsg, 0);
    EXPECT_EQ(storedAfterTick, 0);
    EXPECT_EQ(OpenWelcome(), nullptr);

    // The next start.
    NewDialog();
    Restart();
    EXPECT_FALSE(StartShowsWelcome());
    EXPECT_EQ(WelcomeCommands(), 0u);

    int settingsBox = -1;
    CUIDialog settings(CUIDialog::kDialogTemplate, dialog.get());
    settings.markupPath = SkinPagePath(u"Dialog_AppSetting");
    steps.Post([&] {
        auto* page = PageOf<CAppSettingHandler>(&settings);
        ASSERT_NE(page, nullptr) << Problems();
        auto* box = dynamic_cast<CxSkinButton2*>(page->FindControl(u"DisableWelcomeMsg"));
        settingsBox = box->GetCheckState();
        pages_test::PostClick(box);
        steps.Post([page] { page->OnButtonClick(u"OK"); });
    });
    EXPECT_EQ(settings.DoModal(), IDOK);
    EXPECT_EQ(settingsBox, 1);

    NewDialog();
    Restart();
    EXPECT_EQ(app->settings->WelcomeMsg, 1);
    int boxShown = -1;
    WhenWelcomeOpens([&](CUIDialog* welcome) {
        auto* page = PageOf<CWelcomeMsgHandler>(welcome);
        boxShown =
            dynamic_cast<CxSkinButton2*>(page->FindControl(u"DisableWelcomeMsg"))->GetCheckState();
        plat::InjectKey(VK_RETURN, true);
        plat::InjectKey(VK_RETURN, false);
    });
    ASSERT_TRUE(ShowDialog());
    Run();
    EXPECT_EQ(boxShown, 0);
    EXPECT_EQ(OpenWelcome(), nullptr);
    // Closing it without a tick changes nothing.
    EXPECT_EQ(AppSettings(*app, 0x0409).WelcomeMsg, 1);
    EXPECT_EQ(Problems(), "");
}

// From the keyboard alone: Tab reaches the box, Space ticks it (kept at once), Escape closes.
TEST_F(WelcomeDialog, TabReachesTheBoxSpaceTicksItAndEscapeCloses) {
    app->settings->WelcomeMsg = 1;
    std::vector<std::u16string> walked;
    int ticked = -1;
    WhenWelcomeOpens([&](CUIDialog* welcome) {
        CxSkinCtrl* box = PageOf<CWelcomeMsgHandler>(welcome)->FindControl(u"DisableWelcomeMsg");
        for (int tabs = 0; tabs < 6 && welcome->GetFocusLayer() != box; ++tabs) {
            plat::InjectKey(VK_TAB, true);
            plat::InjectKey(VK_TAB, false);
            Run();
            auto* focused = dynamic_cast<CxSkinCtrl*>(welcome->GetFocusLayer());
            walked.push_back(focused ? focused->GetName() : u"(none)");
        }
        plat::InjectKey(VK_SPACE, true);
        plat::InjectKey(VK_SPACE, false);
        Run();
        ticked = dynamic_cast<CxSkinButton2*>(box)->GetCheckState();
        plat::InjectKey(VK_ESCAPE, true);
        plat::InjectKey(VK_ESCAPE, false);
    });
    ASSERT_TRUE(ShowDialog());
    Run();
    ASSERT_FALSE(walked.empty());
    EXPECT_EQ(walked.back(), u"DisableWelcomeMsg");
    EXPECT_EQ(ticked, 1);
    EXPECT_EQ(OpenWelcome(), nullptr);
    EXPECT_EQ(AppSettings(*app, 0x0409).WelcomeMsg, 0);
}

// The welcome command opens one welcome however often it comes, after closing the other dialogs;
// the settings command closes an open welcome and does nothing more.
TEST_F(WelcomeDialog, TheWelcomeOpensOnceAndTheSettingsCommandClosesIt) {
    app->settings->WelcomeMsg = 0;
    ASSERT_TRUE(ShowDialog());
    size_t openWhileWelcome = 0, welcomesSeen = 0;
    bool settingsClosed = false, welcomeAfterSettings = true;
    CUIDialog settings(CUIDialog::kDialogTemplate, dialog.get());
    settings.markupPath = SkinPagePath(u"Dialog_AppSetting");
    steps.Post([&] {
        // With the settings dialog open, the welcome command closes it first.
        WhenWelcomeOpens([&](CUIDialog*) {
            settingsClosed = !dialog->IsDialogOpen(u"Dialog_AppSetting");
            dialog->SendMessage(WM_COMMAND, kCommandWelcome, 0);
            openWhileWelcome = dialog->openDialogs.size();
            welcomesSeen = size_t(std::count_if(
                dialog->openDialogs.begin(), dialog->openDialogs.end(),
                [](CUIDialog* open) { return PageOf<CWelcomeMsgHandler>(open) != nullptr; }));
            dialog->SendMessage(WM_COMMAND, kCommandSettings, 0);
            welcomeAfterSettings = dialog->IsDialogOpen(u"Dialog_WelcomeMsg");
        });
        dialog->SendMessage(WM_COMMAND, kCommandWelcome, 0);
    });
    settings.DoModal();
    Run();
    EXPECT_TRUE(settingsClosed);
    EXPECT_EQ(openWhileWelcome, 1u);
    EXPECT_EQ(welcomesSeen, 1u);
    EXPECT_FALSE(welcomeAfterSettings);
    EXPECT_TRUE(dialog->openDialogs.empty());
    EXPECT_EQ(Problems(), "");
}

}  // namespace
