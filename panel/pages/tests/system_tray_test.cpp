// The tray icon of the main dialog, headless: without a notification area no icon is shown and
// closing the window ends the program; with one the icon is added with its tip, closing hides the
// window, a double click brings it back without a popup, a single click opens the popup beside
// the icon once the double-click time has passed, the right-click menu carries the two commands
// to the main window, and the popup's shortcuts reach the main window too.
#include <gtest/gtest.h>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/message_box_handler.h"
#include "panel/pages/system_tray.h"
#include "panel/pages/tests/pages_fixture.h"
#include "panel/skin/skin_menu.h"
#include "platform/testing/drawing_environment.h"
#include "platform/win32/user/shellapi.h"

namespace {

class SystemTray : public pages_test::PagesTest {
protected:
    void SetUp() override {
        PagesTest::SetUp();
        WriteSkin("MainWindow.zml",
                  "<Window Title=\"Panel\" Width=\"400\" Height=\"300\" "
                  "Background.Image=\"background.png\">\n"
                  "  <Embed Name=\"FrameContent\" Left=\"10\" Top=\"30\" Width=\"300\" "
                  "Height=\"200\"/>\n"
                  "</Window>\n");
        WriteSkin("SystemTrayLClick.zml",
                  "<Window Width=\"200\" Height=\"100\" Background.Image=\"background.png\">\n"
                  "  <Button Name=\"SpeakerMute\" Left=\"10\" Top=\"10\" Width=\"40\" "
                  "Height=\"20\" Image.Normal=\"plain.png\"/>\n"
                  "</Window>\n");
        Image("Main/SystemTray.ico", 32, 32, 0xFF27C2B0);
        app->SetLanguageText(u"ml_Main_TrayMenu_SystemTray", u"Tolvan Skarrow KD240 Control Panel");
        app->SetLanguageText(u"ml_Main_TrayMenu_Configuration", u"Configuration");
        app->SetLanguageText(u"ml_Main_TrayMenu_Exit", u"Exit");
        driver.listed = 1;
        dialog = std::make_unique<CLumivetDlg>();
        dialog->modeless = 1;
        app->m_pMainWnd = dialog.get();
    }
    void TearDown() override {
        if (dialog->m_hWnd)
            dialog->DestroyWindow();
        dialog.reset();
        app->m_pMainWnd = nullptr;
        plat::SetHeadlessTray(false);
        PagesTest::TearDown();
    }
    void Open() {
        ASSERT_TRUE(dialog->Create(CLumivetDlg::kTemplate, nullptr));
        dialog->CWnd::ShowWindow(SW_SHOW);
        Run();
    }
    // The mouse messages the shell sends for the icon, in order.
    void Mouse(std::initializer_list<UINT> messages) {
        for (UINT m : messages)
            dialog->tray->SendMessage(dialog->trayMessage, CSystemTray::kIconId, m);
        Run();
    }
    bool Visible() { return IsWindowVisible(dialog->m_hWnd) != FALSE; }

    std::unique_ptr<CLumivetDlg> dialog;
};

TEST_F(SystemTray, WithoutANotificationAreaNoIconIsShownAndClosingEnds) {
    Open();
    ASSERT_NE(dialog->tray, nullptr);
    EXPECT_EQ(dialog->tray->enabled, 0);
    EXPECT_FALSE(dialog->TrayIconShown());
    EXPECT_TRUE(plat::HeadlessTrayIcons().empty());
    dialog->SendMessage(WM_COMMAND, IDCANCEL, 0);
    Run();
    EXPECT_TRUE(IsPanelQuitting());
}

TEST_F(SystemTray, TheIconHidesTheWindowAndClicksBringItBackOrOpenThePopup) {
    plat::SetHeadlessTray(true);
    Open();
    const auto icons = plat::HeadlessTrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].id, CSystemTray::kIconId);
    EXPECT_EQ(icons[0].tip, u"Tolvan Skarrow KD240 Control Panel");
    EXPECT_EQ(icons[0].width, 32) << "the skin's icon";

    // Closing hides the window where the icon can bring it back.
    dialog->SendMessage(WM_COMMAND, IDCANCEL, 0);
    Run();
    EXPECT_FALSE(IsPanelQuitting());
    EXPECT_FALSE(Visible());

    // A double click restores the window and opens no popup.
    Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP});
    Run(CSystemTray::kPopupDelayMs * 2);
    EXPECT_TRUE(Visible());
    EXPECT_EQ(dialog->tray->popup, nullptr);

    // A single click opens the popup once the double-click time has passed: above the icon at
    // the screen's bottom right, moved left to end one pixel inside the screen.
    Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP});
    EXPECT_EQ(dialog->tray->popup, nullptr);
    Run(CSystemTray::kPopupDelayMs);
    ASSERT_NE(dialog->tray->popup, nullptr);
    EXPECT_EQ(dialog->tray->taskbarEdge, 2);
    RECT r;
    GetWindowRect(dialog->tray->popup->m_hWnd, &r);
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    EXPECT_EQ(r.right, width - 1);
    EXPECT_EQ(r.bottom, height - 24 - 2);
    EXPECT_TRUE(IsWindowVisible(dialog->tray->popup->m_hWnd));
    // Its page has the tray's handler.
    EXPECT_NE(dynamic_cast<CSystemTrayHandler*>(dialog->tray->popup->attachedHandler), nullptr);

    // Hiding the window closes the popup too.
    dialog->SendMessage(WM_COMMAND, kCommandHideToTray, 0);
    Run();
    EXPECT_EQ(dialog->tray->popup, nullptr);

    // Quitting deletes the icon from the notification area.
    dialog->SendMessage(WM_COMMAND, kCommandQuit, 0);
    Run();
    EXPECT_TRUE(plat::HeadlessTrayIcons().empty());
}

TEST_F(SystemTray, TheMenuAndThePopupShortcutsGiveTheirCommandsToTheMainWindow) {
    plat::SetHeadlessTray(true);
    Open();
    Mouse({WM_RBUTTONDOWN, WM_RBUTTONUP});
    ASSERT_NE(dialog->tray->menu, nullptr);
    IxSkinMenu* menu = dialog->tray->menu;
    ASSERT_NE(menu->GetItem(0), nullptr);
    ASSERT_NE(menu->GetItem(1), nullptr);
    EXPECT_EQ(menu->GetItem(0)->GetText(), u"Configuration");
    EXPECT_EQ(menu->GetItem(0)->GetId(), int(kCommandRestore));
    EXPECT_EQ(menu->GetItem(1)->GetText(), u"Exit");
    EXPECT_EQ(menu->GetItem(1)->GetId(), int(kCommandExit));
    EXPECT_TRUE(IsWindowVisible(dialog->tray->menu->m_hWnd));

    // The popup's "AppClose" ends the program through the main window, not the popup's own.
    Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP});
    Run(CSystemTray::kPopupDelayMs);
    ASSERT_NE(dialog->tray->popup, nullptr);
    ASSERT_NE(dialog->tray->popup->attachedHandler, nullptr);
    dialog->tray->popup->attachedHandler->OnMenuCommand(u"", 0, u"AppClose");
    Run();
    EXPECT_TRUE(IsPanelQuitting());
}

TEST_F(SystemTray, ATipLongerThanTheShellKeepsIsCut) {
    plat::SetHeadlessTray(true);
    CSystemTray tray;
    ASSERT_TRUE(tray.Create(nullptr, WM_APP + 7, std::u16string(200, u'x'), nullptr));
    const auto icons = plat::HeadlessTrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].tip, std::u16string(127, u'x'));
    // The icon goes with its window.
    tray.HideIcon();
    EXPECT_EQ(tray.hidden, 1);
    EXPECT_TRUE(plat::HeadlessTrayIcons().empty());
    tray.ShowIcon();
    EXPECT_EQ(plat::HeadlessTrayIcons().size(), 1u);
}

}  // namespace
