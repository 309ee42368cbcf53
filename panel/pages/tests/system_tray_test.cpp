// The tray icon of the main dialog, headless: without a notification area no icon is shown and
// closing the window ends the program; with one the icon is added with its tip, closing hides the
// window, a double click brings it back without a popup, a single click opens the popup beside
// the icon once the double-click time has passed, the right-click menu carries the two commands
// to the main window, and a right click on the popup opens the skin's shortcut menu, whose every
// item does its own thing: the main window's commands go to the main window, the sound tools are
// started through the shell.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/message_box_handler.h"
#include "panel/pages/system_tray.h"
#include "panel/pages/tests/pages_fixture.h"
#include "panel/pages/tests/pages_support.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_slider.h"
#include "panel/testing/recording_main_dialog.h"
#include "platform/testing/drawing_environment.h"
#include "platform/win32/shell_execute.h"
#include "platform/win32user/shellapi.h"

namespace {

const char kShortcutMenu[] =
    "<SkinMenu Margin.Item=\"0,0,0,0\" MaxWidth=\"120\" DynamicWidth=\"False\">\n"
    "  <SkinMenuItem Name=\"OpenMainWnd\" Content=\"Open\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"VolumeControl\" Content=\"Mixer\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"WindowMediaPlayer\" Content=\"Player\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"SoundRecorder\" Content=\"Recorder\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"MultimediaProperties\" Content=\"Sound\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"Settings\" Content=\"Settings\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"AppClose\" Content=\"Exit\" Height=\"20\"/>\n"
    "</SkinMenu>\n";

// The popup with the speaker's mute button and volume slider.
const char kPopupWithSlider[] =
    "<Window Width=\"200\" Height=\"100\" Background.Image=\"background.png\">\n"
    "  <Button Name=\"SpeakerMute\" Left=\"10\" Top=\"10\" Width=\"40\" Height=\"20\" "
    "Image.Normal=\"plain.png\"/>\n"
    "  <Slider Name=\"SpeakerVol\" Left=\"10\" Top=\"50\" Width=\"100\" Height=\"20\" "
    "Minimum=\"0\" Maximum=\"100\" Image.Bar.Normal=\"plain.png\" "
    "Image.Thumb.Normal=\"plain.png\"/>\n"
    "</Window>\n";

// The panel's message box, answered with its one button.
const char kMessageBox[] =
    "<Window Name=\"DialogMessageBox\" Width=\"200\" Height=\"100\" "
    "Background.Image=\"background.png\">\n"
    "  <Button Name=\"BtnClose\" Left=\"10\" Top=\"10\" Width=\"40\" Height=\"20\" "
    "Image.Normal=\"plain.png\"/>\n"
    "</Window>\n";

// The icon's menu, with an item of the skin's own that names no command.
const char kIconMenu[] =
    "<SkinMenu Margin.Item=\"0,0,0,0\" MaxWidth=\"120\" DynamicWidth=\"False\">\n"
    "  <SkinMenuItem Name=\"Configuration\" Content=\"ml_Main_TrayMenu_Configuration\" "
    "Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"Exit\" Content=\"ml_Main_TrayMenu_Exit\" Height=\"20\"/>\n"
    "  <SkinMenuItem Name=\"Extra\" Content=\"Extra\" Height=\"20\"/>\n"
    "</SkinMenu>\n";

class SystemTray : public pages_test::MainWindowTest<panel_test::CRecordingMainDialog> {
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
        // The start page the window loads: a skin without it would have that said in a box.
        WriteSkin("SpeakerSetting.zml", "<Canvas Width=\"300\" Height=\"200\"/>");
        Image("Main/SystemTray.ico", 32, 32, 0xFF27C2B0);
        app->SetLanguageText(u"ml_Main_TrayMenu_SystemTray", u"Tolvan Skarrow KD240 Control Panel");
        app->SetLanguageText(u"ml_Main_TrayMenu_Configuration", u"Configuration");
        app->SetLanguageText(u"ml_Main_TrayMenu_Exit", u"Exit");
        driver.listed = 1;
        WriteSkin("MenuSystemTray.zml", kShortcutMenu);
        WriteSkin("MenuTrayIcon.zml", kIconMenu);
        NewDialog();
    }
    void TearDown() override {
        DropDialog();
        plat::SetHeadlessTray(false);
        PagesTest::TearDown();
    }
    void Open() { ASSERT_TRUE(ShowDialog()); }
    // The mouse messages the shell sends for the icon, in order.
    void Mouse(std::initializer_list<UINT> messages) {
        for (UINT m : messages)
            dialog->tray->SendMessage(dialog->trayMessage, CSystemTray::kIconId, m);
        Run();
    }
    bool Visible() { return IsWindowVisible(dialog->m_hWnd) != FALSE; }
    // A single click on the icon, and the popup it opens.
    CxSkinDialog* OpenPopup() {
        Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP});
        Run(CSystemTray::kPopupDelayMs);
        return dialog->tray->popup;
    }
    CSystemTrayHandler* PopupPage() {
        CxSkinDialog* popup = dialog->tray->popup;
        return popup ? dynamic_cast<CSystemTrayHandler*>(popup->attachedHandler) : nullptr;
    }
    // A right click on the popup at the point of its window, and the shortcut menu it opens.
    CxSkinMenu* RightClickPopup(int x, int y) {
        RECT r;
        GetWindowRect(dialog->tray->popup->m_hWnd, &r);
        Press(1, POINT{r.left + x, r.top + y});
        CSystemTrayHandler* page = PopupPage();
        return page ? page->shortcutMenu : nullptr;
    }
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
    // An item the skin adds gives the main window nothing; "Configuration" restores it.
    dialog->commands.clear();
    ASSERT_TRUE(ClickMenuItem(dialog->tray->menu, u"Extra"));
    EXPECT_EQ(dialog->commands, std::vector<UINT>{});
    Mouse({WM_RBUTTONDOWN, WM_RBUTTONUP});
    ASSERT_TRUE(ClickMenuItem(dialog->tray->menu, u"Configuration"));
    EXPECT_EQ(dialog->commands, std::vector<UINT>{kCommandRestore});

    // The popup's "AppClose" ends the program through the main window, not the popup's own.
    Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP});
    Run(CSystemTray::kPopupDelayMs);
    ASSERT_NE(dialog->tray->popup, nullptr);
    ASSERT_NE(dialog->tray->popup->attachedHandler, nullptr);
    dialog->tray->popup->attachedHandler->OnMenuCommand(u"", 0, u"AppClose");
    Run();
    EXPECT_TRUE(IsPanelQuitting());
}

TEST_F(SystemTray, ARightClickOnThePopupOpensItsShortcutMenuAtThePointer) {
    plat::SetHeadlessTray(true);
    Open();
    ASSERT_NE(OpenPopup(), nullptr);
    // On the popup's background and on its mute button alike.
    for (POINT at : {POINT{150, 70}, POINT{20, 15}}) {
        // The press that closes an open menu opens no other: the menu goes first.
        if (CSystemTrayHandler* page = PopupPage(); page && page->shortcutMenu) {
            page->shortcutMenu->Dismiss();
            Run();
        }
        CxSkinMenu* menu = RightClickPopup(at.x, at.y);
        ASSERT_NE(menu, nullptr) << Problems();
        ASSERT_TRUE(menu->m_hWnd && IsWindowVisible(menu->m_hWnd)) << at.x << "," << at.y;
        std::vector<std::string> names;
        for (CxSkinMenuItem* item : menu->items)
            names.push_back(plat::U8(item->name));
        const std::vector<std::string> expected = {
            "OpenMainWnd",          "VolumeControl", "WindowMediaPlayer", "SoundRecorder",
            "MultimediaProperties", "Settings",      "AppClose"};
        EXPECT_EQ(names, expected);
        RECT popup, shown;
        GetWindowRect(dialog->tray->popup->m_hWnd, &popup);
        GetWindowRect(menu->m_hWnd, &shown);
        // The popup is at the screen's bottom right: the menu opens above the pointer, within
        // the screen.
        const POINT click{popup.left + at.x, popup.top + at.y};
        EXPECT_LE(std::abs(shown.bottom - click.y), 2) << shown.bottom << " " << click.y;
        EXPECT_LE(shown.left, click.x);
        EXPECT_GT(shown.right, click.x);
        EXPECT_GE(shown.left, 0);
        EXPECT_LE(shown.right, GetSystemMetrics(SM_CXSCREEN));
    }
    // Closing the popup closes its menu with it.
    dialog->tray->SendMessage(kMsgCloseTrayPopups, 0, 0);
    Run();
    EXPECT_EQ(dialog->tray->popup, nullptr);
}

// Each shortcut, chosen in the menu: the main window's commands reach the main window, the sound
// tools are asked of the shell.
TEST_F(SystemTray, EveryShortcutOfThePopupMenuDoesItsOwnThing) {
    struct Case {
        const char16_t* item;
        UINT command;         // the command the main window receives, or 0
        const char16_t* run;  // the program the shell is asked to start, or null
    };
    const Case cases[] = {
        {u"OpenMainWnd", kCommandRestore, nullptr},   {u"VolumeControl", 0, u"sndvol.exe"},
        {u"WindowMediaPlayer", 0, u"wmplayer.exe"},   {u"SoundRecorder", 0, u"SoundRecorder.exe"},
        {u"MultimediaProperties", 0, u"control.exe"}, {u"Settings", kCommandSettings, nullptr},
        {u"AppClose", kCommandExit, nullptr},
    };
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    plat::SetHeadlessTray(true);
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::U8(c.item));
        // Hidden to the tray, so that opening the window shows.
        dialog->SendMessage(WM_COMMAND, kCommandHideToTray, 0);
        Run();
        ASSERT_FALSE(Visible());
        ASSERT_NE(OpenPopup(), nullptr);
        CxSkinMenu* menu = RightClickPopup(150, 70);
        ASSERT_NE(menu, nullptr);
        plat::TakeShellExecuteRecords();
        dialog->commands.clear();
        ASSERT_TRUE(ClickMenuItem(menu, c.item));
        // The exit deletes the tray and its popup with the menu.
        if (c.command != kCommandExit) {
            EXPECT_FALSE(IsWindowVisible(menu->m_hWnd));
        }
        EXPECT_EQ(dialog->commands.empty() ? 0u : dialog->commands.front(), c.command);
        const auto records = plat::TakeShellExecuteRecords();
        if (c.run == nullptr) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].file, c.run);
        }
        EXPECT_EQ(Visible(), c.command == kCommandRestore);
        EXPECT_EQ(IsPanelQuitting(), c.command == kCommandExit);
    }
}

// A shortcut whose program this computer does not have says so in the panel's message box,
// from the popup's menu and from the main window's commands alike; one that starts says nothing.
TEST_F(SystemTray, AShortcutWhoseProgramIsMissingSaysWhy) {
    app->SetLanguageText(u"ml_Main_ProgramMissing", u"No such program here");
    plat::SetHeadlessTray(true);
    Open();
    ASSERT_NE(OpenPopup(), nullptr);
    CSystemTrayHandler* page = PopupPage();
    ASSERT_NE(page, nullptr);
    auto told = [&] {
        const std::u16string text = app->GetLanguageText(u"ml_Message_Text");
        app->SetLanguageText(u"ml_Message_Text", u"");
        return plat::U8(text);
    };
    plat::SetShellExecuteMode(plat::ShellExecuteMode::RecordMissing);
    for (const char16_t* item :
         {u"VolumeControl", u"WindowMediaPlayer", u"SoundRecorder", u"MultimediaProperties"}) {
        told();
        page->OnMenuCommand(u"", 0, item);
        Run();
        EXPECT_EQ(told(), "No such program here") << plat::U8(item);
    }
    for (UINT command : {kCommandVolumeMixer, kCommandSoundSettings}) {
        dialog->SendMessage(WM_COMMAND, command, 0);
        Run();
        EXPECT_EQ(told(), "No such program here") << command;
    }
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    page->OnMenuCommand(u"", 0, u"VolumeControl");
    Run();
    EXPECT_EQ(told(), "");
}

TEST_F(SystemTray, ASkinWithoutTheShortcutMenuOpensNoneAndSaysWhy) {
    std::filesystem::remove(SkinHost("MenuSystemTray.zml"));
    plat::SetHeadlessTray(true);
    Open();
    ASSERT_NE(OpenPopup(), nullptr);
    CxSkinMenu* menu = RightClickPopup(150, 70);
    EXPECT_FALSE(menu != nullptr && menu->m_hWnd && IsWindowVisible(menu->m_hWnd));
    EXPECT_NE(Problems().find("MenuSystemTray.zml"), std::string::npos) << Problems();
    // The popup goes on working.
    EXPECT_NE(dialog->tray->popup, nullptr);
}

TEST_F(SystemTray, ASkinWithoutTheIconMenuOpensNoneAndSaysWhy) {
    std::filesystem::remove(SkinHost("MenuTrayIcon.zml"));
    plat::SetHeadlessTray(true);
    Open();
    Mouse({WM_RBUTTONDOWN, WM_RBUTTONUP});
    CxSkinMenu* menu = dialog->tray->menu;
    EXPECT_FALSE(menu != nullptr && menu->m_hWnd && IsWindowVisible(menu->m_hWnd));
    EXPECT_NE(Problems().find("MenuTrayIcon.zml"), std::string::npos) << Problems();
}

// The popup shows the speaker's mute and volume as the device reports them; a control whose
// value cannot be read (no device, no speaker, a failed read) is disabled instead of showing a
// state the device does not have, such as muted at 0.
TEST_F(SystemTray, ThePopupShowsTheSpeakersStateOrDisablesWhatItCannotRead) {
    WriteSkin("SystemTrayLClick.zml", kPopupWithSlider);
    struct Case {
        const char* what;
        int listed;
        std::optional<int32_t> mute;
        std::optional<float> volume;
        bool muteShown, volumeShown;
    };
    const Case cases[] = {
        {"a speaker playing at 0.62", 1, 0, 0.62f, true, true},
        {"a muted speaker at 0.30", 1, 1, 0.30f, true, true},
        {"a speaker at 0, not muted", 1, 0, 0.0f, true, true},
        {"a device without a speaker", 1, std::nullopt, std::nullopt, false, false},
        {"a mute that cannot be read", 1, std::nullopt, 0.5f, false, true},
        {"a volume that cannot be read", 1, 1, std::nullopt, true, false},
        {"no device", 0, 0, 0.5f, false, false},
    };
    plat::SetHeadlessTray(true);
    Open();
    const std::u16string muteKey = driver.Key(EndpointType_Speaker, u"MuteControl");
    const std::u16string volumeKey = driver.Key(EndpointType_Speaker, u"VolumeScalarControl");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        driver.listed = c.listed;
        driver.integers.erase(muteKey);
        driver.floats.erase(volumeKey);
        if (c.mute)
            driver.integers[muteKey] = *c.mute;
        if (c.volume)
            driver.floats[volumeKey] = *c.volume;
        ASSERT_NE(OpenPopup(), nullptr);
        CSystemTrayHandler* page = PopupPage();
        ASSERT_NE(page, nullptr);
        auto* mute = dynamic_cast<CxSkinButton2*>(page->FindControl(u"SpeakerMute"));
        auto* volume = dynamic_cast<CxSkinSlider*>(page->FindControl(u"SpeakerVol"));
        ASSERT_NE(mute, nullptr);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(mute->IsEnabled(0) != 0, c.muteShown);
        if (c.muteShown) {
            EXPECT_EQ(mute->GetCheckState(), *c.mute);
        }
        EXPECT_EQ(volume->IsEnabled(), c.volumeShown);
        if (c.volumeShown) {
            EXPECT_NEAR(volume->GetPos(), 100 * *c.volume, 0.01);
        }
    }
}

// The popup's controls act on the speaker: the slider sets its volume for both channels (reading
// the level it moves once), the mute button switches its mute, and a mute that cannot be read is
// taken as on, so a click unmutes.
TEST_F(SystemTray, ThePopupsSliderAndMuteButtonActOnTheSpeaker) {
    plat::SetHeadlessTray(true);
    Open();
    const std::u16string muteKey = driver.Key(EndpointType_Speaker, u"MuteControl");
    const std::u16string volumeKey = driver.Key(EndpointType_Speaker, u"VolumeScalarControl");
    driver.integers[muteKey] = 0;
    driver.floats[volumeKey] = 0.5f;
    ASSERT_NE(OpenPopup(), nullptr);
    CSystemTrayHandler* page = PopupPage();
    ASSERT_NE(page, nullptr);
    const struct {
        float position, volume;
    } kMoves[] = {{75, 0.75f}, {20, 0.2f}, {0, 0.0f}, {100, 1.0f}};
    for (const auto& move : kMoves) {
        driver.reads.clear();
        page->OnSliderPosChanged(u"SpeakerVol", move.position, 0);
        EXPECT_NEAR(driver.floats[volumeKey], move.volume, 1e-5) << move.position;
        // A move reads the speaker's level once: each read is a round trip to the driver.
        EXPECT_EQ(driver.reads, std::vector<std::string>{plat::U8(volumeKey)}) << move.position;
    }
    page->OnButtonClick(u"SpeakerMute");
    EXPECT_EQ(driver.integers[muteKey], 1);
    page->OnButtonClick(u"SpeakerMute");
    EXPECT_EQ(driver.integers[muteKey], 0);
    driver.integers.erase(muteKey);
    page->OnButtonClick(u"SpeakerMute");
    EXPECT_EQ(driver.integers[muteKey], 0);
}

// The popup's mute button follows the device at once: after its own click, and when the mute or
// volume changed elsewhere (another program, the headset), which the library tells as a volume
// event.
TEST_F(SystemTray, ThePopupsMuteFollowsTheDeviceAtOnceAndWhenItChangesElsewhere) {
    plat::SetHeadlessTray(true);
    Open();
    const std::u16string muteKey = driver.Key(EndpointType_Speaker, u"MuteControl");
    driver.integers[muteKey] = 0;
    driver.floats[driver.Key(EndpointType_Speaker, u"VolumeScalarControl")] = 0.5f;
    ASSERT_NE(OpenPopup(), nullptr);
    CSystemTrayHandler* page = PopupPage();
    ASSERT_NE(page, nullptr);
    auto* mute = dynamic_cast<CxSkinButton2*>(page->FindControl(u"SpeakerMute"));
    ASSERT_NE(mute, nullptr);
    EXPECT_EQ(mute->GetCheckState(), 0);
    page->OnButtonClick(u"SpeakerMute");
    EXPECT_EQ(driver.integers[muteKey], 1);
    EXPECT_EQ(mute->GetCheckState(), 1);
    for (int32_t elsewhere : {0, 1}) {
        driver.integers[muteKey] = elsewhere;
        CLumivetDlg::OnDriverEvent(nullptr, nullptr, 0, 0);
        Run();
        EXPECT_EQ(mute->GetCheckState(), elsewhere);
    }
}

// The headset's driver out of reach while the window waits in the tray: the icon's tip says so
// under the program's name, and the popup says it in place of the speaker's state, asking nothing
// of the driver; an icon hidden and shown meanwhile keeps saying it. When the driver is back the
// tip and the popup are as before.
TEST_F(SystemTray, ALostConnectionIsSaidByTheIconsTipAndPopupUntilTheDriverIsBack) {
    WriteSkin("SystemTrayLClick.zml",
              "<Window Width=\"200\" Height=\"100\" Background.Image=\"background.png\">\n"
              "  <Button Name=\"SpeakerMute\" Left=\"10\" Top=\"10\" Width=\"40\" "
              "Height=\"20\" Image.Normal=\"plain.png\"/>\n"
              "  <Slider Name=\"SpeakerVol\" Left=\"10\" Top=\"40\" Width=\"100\" "
              "Height=\"20\" Minimum=\"0\" Maximum=\"100\" Image.Bar.Normal=\"plain.png\" "
              "Image.Thumb.Normal=\"plain.png\"/>\n"
              "  <TextBlock Name=\"ConnectionState\" Left=\"10\" Top=\"70\" Width=\"180\" "
              "Height=\"20\" Text=\"ml_Main_ConnectionLost\" Visibility=\"Hidden\"/>\n"
              "</Window>\n");
    const std::u16string product = u"Tolvan Skarrow KD240 Control Panel";
    const std::u16string lostLine = u"The headset's driver cannot be reached. Trying again\u2026";
    app->SetLanguageText(u"ml_Main_ConnectionLost", lostLine);
    plat::SetHeadlessTray(true);
    Open();
    const std::u16string muteKey = driver.Key(EndpointType_Speaker, u"MuteControl");
    const std::u16string volumeKey = driver.Key(EndpointType_Speaker, u"VolumeScalarControl");
    driver.integers[muteKey] = 1;
    driver.floats[volumeKey] = 0.4f;
    dialog->SendMessage(WM_COMMAND, IDCANCEL, 0);
    Run();
    ASSERT_FALSE(Visible());
    auto tip = [] {
        const auto icons = plat::HeadlessTrayIcons();
        return icons.size() == 1 ? icons[0].tip : u"(not one icon)";
    };
    struct Seen {
        bool line, mute, volume;
    };
    auto seen = [&] {
        CSystemTrayHandler* page = PopupPage();
        auto* line = page ? page->FindControl(u"ConnectionState") : nullptr;
        auto* mute =
            page ? dynamic_cast<CxSkinButton2*>(page->FindControl(u"SpeakerMute")) : nullptr;
        auto* volume =
            page ? dynamic_cast<CxSkinSlider*>(page->FindControl(u"SpeakerVol")) : nullptr;
        EXPECT_TRUE(line && mute && volume);
        if (!line || !mute || !volume)
            return Seen{};
        if (mute->IsEnabled(0)) {
            EXPECT_EQ(mute->GetCheckState(), 1);
        }
        if (volume->IsEnabled()) {
            EXPECT_NEAR(volume->GetPos(), 40, 0.01);
        }
        return Seen{line->visible != 0, mute->IsEnabled(0) != 0, volume->IsEnabled()};
    };
    auto expect = [&](Seen s, bool line, bool controls) {
        EXPECT_EQ(s.line, line);
        EXPECT_EQ(s.mute, controls);
        EXPECT_EQ(s.volume, controls);
    };
    auto tell = [&](int kind) {
        std::thread([kind] {
            CLumivetDlg::OnDriverEvent(nullptr, nullptr, kVornaEventConnection, kind);
        }).join();
        Run();
    };

    EXPECT_EQ(tip(), product);
    ASSERT_NE(OpenPopup(), nullptr);
    expect(seen(), false, true);

    // Lost with the popup open: it says so at once.
    tell(kVornaConnectionLost);
    EXPECT_EQ(tip(), product + u"\n" + lostLine);
    EXPECT_FALSE(Visible());
    expect(seen(), true, false);
    // A popup opened meanwhile says it too, and asks nothing of the driver.
    driver.reads.clear();
    ASSERT_NE(OpenPopup(), nullptr);
    expect(seen(), true, false);
    EXPECT_TRUE(driver.reads.empty());
    // The icon taken away and back (the settings changed) still says it.
    dialog->tray->HideIcon();
    dialog->tray->ShowIcon();
    EXPECT_EQ(tip(), product + u"\n" + lostLine);
    // Told twice, it is said once.
    tell(kVornaConnectionLost);
    EXPECT_EQ(tip(), product + u"\n" + lostLine);

    // Back: the tip is the program's name again and the popup shows the speaker.
    tell(kVornaConnectionRestored);
    EXPECT_EQ(tip(), product);
    expect(seen(), false, true);
    ASSERT_NE(OpenPopup(), nullptr);
    expect(seen(), false, true);
    EXPECT_FALSE(Visible());
}

// A level the headset refuses from the popup's slider: each step of a drag goes back to the level
// the headset holds and asks nothing; the release says why in one box, and the thumb stays at the
// headset's level. A refused mute is said too. While a box is open over the popup, a click on the
// icon and the main window's minimising leave the popup to it; answered, the asked close is done.
TEST_F(SystemTray, ARefusedLevelOrMuteOfThePopupIsSaidAndTheThumbGoesBack) {
    WriteSkin("SystemTrayLClick.zml", kPopupWithSlider);
    WriteSkin("DialogMessageBox.zml", kMessageBox);
    app->SetLanguageText(u"ml_Page_Refused_Failed", u"The driver refused it");
    app->SetLanguageText(u"ml_Page_Refused_NotOffered", u"Not offered");
    // The speaker unmuted at 0.5, refusing both.
    const std::u16string muteKey = driver.Key(EndpointType_Speaker, u"MuteControl"),
                         volumeKey = driver.Key(EndpointType_Speaker, u"VolumeScalarControl");
    driver.integers[muteKey] = 0;
    driver.floats[volumeKey] = 0.5f;
    driver.writeRefusals = {{volumeKey, kVornaFailed}, {muteKey, kVornaNotSupported}};
    plat::SetHeadlessTray(true);
    Open();
    CxSkinDialog* popup = OpenPopup();
    ASSERT_NE(popup, nullptr);
    CSystemTrayHandler* page = PopupPage();
    ASSERT_NE(page, nullptr);
    auto* volume = dynamic_cast<CxSkinSlider*>(page->FindControl(u"SpeakerVol"));
    ASSERT_NE(volume, nullptr);

    // Each box is read and answered from its own loop, after what the test does meanwhile.
    pages_test::CStepWindow steps;
    std::vector<std::string> said;
    auto answer = [&](std::function<void()> meanwhile) {
        steps.Post([&, meanwhile] {
            said.push_back(plat::U8(app->GetLanguageText(u"ml_Message_Text")));
            if (meanwhile)
                meanwhile();
            ASSERT_FALSE(dialog->openDialogs.empty());
            auto* box = dynamic_cast<CBaseHandler*>(dialog->openDialogs.back()->attachedHandler);
            ASSERT_NE(box, nullptr);
            box->OnButtonClick(u"BtnClose");
        });
    };

    // The drag's steps: back to 50 each time, nothing said.
    for (float step : {60.0f, 70.0f, 80.0f}) {
        volume->SetPos(step, false);
        page->OnSliderPosChanged(u"SpeakerVol", step, page_property::kDragStep);
        EXPECT_FLOAT_EQ(volume->GetPos(), 50) << step;
    }
    EXPECT_TRUE(said.empty());
    EXPECT_FLOAT_EQ(driver.floats[volumeKey], 0.5f);
    // Let go: one box. Meanwhile the icon is clicked and the main window minimised: the popup
    // stays under its box.
    answer([&] {
        Mouse({WM_LBUTTONDOWN, WM_LBUTTONUP});
        Run(CSystemTray::kPopupDelayMs);
        dialog->tray->SendMessage(kMsgCloseTrayPopups, 0, 0);
        Run();
        EXPECT_EQ(dialog->tray->popup, popup);
    });
    volume->SetPos(90, false);
    page->OnSliderPosChanged(u"SpeakerVol", 90, page_property::kFinalPosition);
    EXPECT_EQ(said, std::vector<std::string>{"The driver refused it"});
    EXPECT_FLOAT_EQ(volume->GetPos(), 50);
    EXPECT_FLOAT_EQ(driver.floats[volumeKey], 0.5f);
    // Answered: the close asked meanwhile is done.
    Run(CSystemTray::kCloseRetryMs);
    EXPECT_EQ(dialog->tray->popup, nullptr);

    // A refused mute, from a popup opened anew; a level taken says nothing.
    ASSERT_NE(OpenPopup(), nullptr);
    page = PopupPage();
    ASSERT_NE(page, nullptr);
    said.clear();
    answer(nullptr);
    page->OnButtonClick(u"SpeakerMute");
    EXPECT_EQ(said, std::vector<std::string>{"Not offered"});
    EXPECT_EQ(driver.integers[muteKey], 0);
    driver.writeRefusals.clear();
    said.clear();
    page->OnSliderPosChanged(u"SpeakerVol", 30, page_property::kFinalPosition);
    EXPECT_TRUE(said.empty());
    EXPECT_NEAR(driver.floats[volumeKey], 0.3f, 1e-5);
}

// The panel ended while a box says a refused level over the popup: the box is closed unanswered,
// the page that asked goes on after it, and only then do the popup and the tray go.
TEST_F(SystemTray, EndingThePanelUnderARefusalBoxClosesTheBoxBeforeThePopup) {
    WriteSkin("SystemTrayLClick.zml", kPopupWithSlider);
    WriteSkin("DialogMessageBox.zml", kMessageBox);
    const std::u16string volumeKey = driver.Key(EndpointType_Speaker, u"VolumeScalarControl");
    driver.floats[volumeKey] = 0.5f;
    driver.writeRefusals = {{volumeKey, kVornaFailed}};
    plat::SetHeadlessTray(true);
    const struct {
        const char* what;
        std::function<void()> end;
    } cases[] = {
        {"Exit in the icon's menu",
         [&] {
             Mouse({WM_RBUTTONDOWN, WM_RBUTTONUP});
             ASSERT_NE(dialog->tray->menu, nullptr);
             ASSERT_TRUE(ClickMenuItem(dialog->tray->menu, u"Exit"));
         }},
        {"the main window's quit", [&] { dialog->SendMessage(WM_COMMAND, kCommandQuit, 0); }},
        // The icon turned off while the popup stayed: closing the window ends the panel.
        {"the main window closed without the icon",
         [&] {
             app->settings->SystemTray = 0;
             dialog->ShowTrayIcon(false);
             dialog->SendMessage(WM_CLOSE, 0, 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->settings->SystemTray = 1;
        NewDialog();
        Open();
        ASSERT_NE(OpenPopup(), nullptr);
        CSystemTrayHandler* page = PopupPage();
        ASSERT_NE(page, nullptr);
        auto* volume = dynamic_cast<CxSkinSlider*>(page->FindControl(u"SpeakerVol"));
        ASSERT_NE(volume, nullptr);
        pages_test::CStepWindow steps;
        bool boxOpen = false, popupUnderBox = false;
        steps.Post([&] {
            boxOpen = !dialog->openDialogs.empty();
            c.end();
            Run();
            popupUnderBox = dialog->tray != nullptr && dialog->tray->popup != nullptr;
        });
        volume->SetPos(90, false);
        page->OnSliderPosChanged(u"SpeakerVol", 90, page_property::kFinalPosition);
        // Back from the box: the page is whole, the thumb at the headset's level.
        EXPECT_TRUE(boxOpen);
        EXPECT_TRUE(popupUnderBox);
        EXPECT_FLOAT_EQ(volume->GetPos(), 50);
        EXPECT_TRUE(dialog->openDialogs.empty());
        Run(kQuitRetryMs);
        EXPECT_TRUE(IsPanelQuitting());
        EXPECT_EQ(dialog->tray, nullptr);
        EXPECT_FLOAT_EQ(driver.floats[volumeKey], 0.5f);
    }
}

// A language switched while the driver is out of reach: the icon's tip says the program's name and
// the lost line in the new language.
TEST_F(SystemTray, TheTipFollowsALanguageSwitchedWhileTheDriverIsOutOfReach) {
    app->SetLanguageText(u"ml_Main_ConnectionLost", u"Out of reach");
    plat::SetHeadlessTray(true);
    Open();
    auto tip = [] {
        const auto icons = plat::HeadlessTrayIcons();
        return icons.size() == 1 ? plat::U8(icons[0].tip) : "(not one icon)";
    };
    std::thread([] {
        CLumivetDlg::OnDriverEvent(nullptr, nullptr, kVornaEventConnection, kVornaConnectionLost);
    }).join();
    Run();
    EXPECT_EQ(tip(), "Tolvan Skarrow KD240 Control Panel\nOut of reach");
    app->SetLanguageText(u"ml_Main_TrayMenu_SystemTray", u"Tolvan Skarrow KD240 Systemsteuerung");
    app->SetLanguageText(u"ml_Main_ConnectionLost", u"Nicht erreichbar");
    dialog->ApplyLanguageToTray();
    EXPECT_EQ(tip(), "Tolvan Skarrow KD240 Systemsteuerung\nNicht erreichbar");
    std::thread([] {
        CLumivetDlg::OnDriverEvent(nullptr, nullptr, kVornaEventConnection,
                                   kVornaConnectionRestored);
    }).join();
    Run();
    EXPECT_EQ(tip(), "Tolvan Skarrow KD240 Systemsteuerung");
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
