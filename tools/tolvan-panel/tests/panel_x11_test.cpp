// The panel on a real X server (a virtual one the test starts), with the skin as it is built and
// installed: the main window shows its tabs and frame, clicks on the tabs switch the pages and
// the close button ends the window; the program itself, with no headset on the machine, shows
// the skinned message box, lets no second instance start, and ends when the box is answered.
// Screenshots go to the build folder for a person to look at. Xlib's macros (None, Bool, Status)
// break the declarations of gtest and GDI+, so Xlib comes last.
// clang-format off
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/message_box_handler.h"
#include "panel/pages/system_tray.h"
#include "panel/pages/panel_subsystems.h"
#include "panel/pages/ui_dialog.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/driver_instance.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/recording_main_dialog.h"
#include "panel/testing/scripted_steps.h"
#include "panel/testing/temp_folder.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/drawing_environment.h"
#include "platform/testing/xvfb_server.h"
#include "platform/win32/shell_execute.h"
#include "platform/win32/windows_path.h"
#include "outside/vornalib/testing/tone_wave.h"
#include "sim/testing/dac_recording.h"
#include "tools/tolvan-panel/panel_install.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
#include "tools/tolvan-panel/tests/panel_process.h"
#include "platform/testing/x11_tray_manager.h"
// clang-format on

TOLVAN_DRAWING_TEST_ENVIRONMENT();

namespace {

using x11_test::PumpUntil;
using x11_test::RootPixel;
using x11_test::Xdotool;

// Close enough to the colour the skin draws there (a channel may be off by rounding).
bool Near(uint32_t pixel, uint32_t rgb) {
    for (int shift : {0, 8, 16}) {
        const int a = int((pixel >> shift) & 0xFF), b = int((rgb >> shift) & 0xFF);
        if (std::abs(a - b) > 3)
            return false;
    }
    return true;
}

// Colours of the skin's drawings at places the tests look at.
constexpr uint32_t kFrameFill = 0x1B222B;    // the page frame
constexpr uint32_t kTabSelected = 0x1F3A3A;  // a selected tab's face
constexpr uint32_t kTabPlain = 0x1B222B;     // a tab that is not selected
constexpr uint32_t kErrorIcon = 0xE5534B;    // the message box's error sign

// A click of the button on the icon docked in the test's tray manager; false when xdotool
// cannot be run.
bool ClickTrayIcon(const char* button) {
    const int iconX = plat_test::CTestTrayManager::kLeft + 4 + 11;
    const int iconY = plat_test::CTestTrayManager::kTop + 3 + 11;
    return Xdotool({"mousemove", std::to_string(iconX), std::to_string(iconY), "click", button});
}

// A click on the icon docked in the test's tray manager, and the page of the popup it opens once
// that shows; null when none does.
CSystemTrayHandler* ClickTrayIcon(CSystemTray* tray) {
    if (tray == nullptr || !ClickTrayIcon("1") || !PumpUntil([&] {
            return tray->popup != nullptr && tray->popup->m_hWnd != nullptr &&
                   IsWindowVisible(tray->popup->m_hWnd);
        }))
        return nullptr;
    return dynamic_cast<CSystemTrayHandler*>(tray->popup->attachedHandler);
}

using served_panel::CInstalledMachine;
using served_panel::CRunningPanel;
using served_panel::Shot;
using served_panel::StartEnglishPanel;

// Opens the panel's main window and waits until its icon is docked in the test's tray manager.
::testing::AssertionResult OpenInTray(CRunningPanel& panel,
                                      const plat_test::CTestTrayManager& manager) {
    if (!panel.Open())
        return ::testing::AssertionFailure() << "the main window did not open";
    if (!PumpUntil([&] { return manager.Docked() != 0 && panel.dialog.TrayIconShown(); }))
        return ::testing::AssertionFailure() << "the icon was not docked in the tray";
    return ::testing::AssertionSuccess();
}

TEST(PanelOnX11, MainWindowShowsItsTabsSwitchesPagesByClicksAndCloses) {
    X11_TEST_OPEN_SCREEN(d);

    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    panel_test::DriverInstanceDouble driver;
    driver.listed = 1;
    {
        CRunningPanel panel(0);
        ASSERT_TRUE(panel.Open());
        CPanelSubsystems& subsystems = panel.subsystems;
        CLumivetApp& app = panel.app;
        CLumivetDlg& dialog = panel.dialog;
        CMainHandler* main = dialog.MainHandler();
        ASSERT_NE(main, nullptr);
        // The authored skin builds without a problem.
        EXPECT_EQ(plat::Utf16ToUtf8(subsystems.DescribeSkinProblems()), "");

        RECT r;
        GetWindowRect(dialog.m_hWnd, &r);
        EXPECT_EQ(r.right - r.left, 760);
        EXPECT_EQ(r.bottom - r.top, 500);
        // The first tab is selected, the second is not, and the frame shows its page on the
        // frame's fill (seen in its margin).
        auto at = [&](int x, int y) { return RootPixel(d, r.left + x, r.top + y); };
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return Near(at(25, 55), kTabSelected) && Near(at(97, 55), kTabPlain) &&
                   Near(at(30, 470), kFrameFill);
        })) << std::hex
            << at(25, 55) << " " << at(97, 55) << " " << at(30, 470);
        EXPECT_EQ(main->currentPageName, u"SpeakerSetting");
        EXPECT_TRUE(
            x11_test::WriteScreenshot(d, r.left, r.top, 760, 500, Shot("panel_main_window.png")));

        // A click on the second tab shows its page and moves the selection.
        ASSERT_TRUE(Xdotool(
            {"mousemove", std::to_string(r.left + 127), std::to_string(r.top + 67), "click", "1"}));
        EXPECT_TRUE(PumpUntil([&] { return main->currentPageName == u"SpeakerVol"; }));
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return Near(at(97, 55), kTabSelected) && Near(at(25, 55), kTabPlain);
        })) << std::hex
            << at(97, 55) << " " << at(25, 55);
        EXPECT_TRUE(x11_test::WriteScreenshot(d, r.left, r.top, 760, 500,
                                              Shot("panel_main_window_volume.png")));
        ASSERT_TRUE(Xdotool(
            {"mousemove", std::to_string(r.left + 683), std::to_string(r.top + 67), "click", "1"}));
        EXPECT_TRUE(PumpUntil([&] { return main->currentPageName == u"MicInENC"; }));
        EXPECT_EQ(app.settings->LastAPOName, u"MicInENC");

        // The close button ends the window (no tray icon to hide it in).
        ASSERT_TRUE(Xdotool(
            {"mousemove", std::to_string(r.left + 736), std::to_string(r.top + 22), "click", "1"}));
        EXPECT_TRUE(PumpUntil([&] { return IsPanelQuitting(); }));
    }
    XCloseDisplay(d);
}

// A page of the tests' own with two text boxes, on the skin's dialog background; its handler
// keeps every default, so the skin's text-box menu serves it.
class CTextBoxTestPage : public CBaseHandler {};

const char kTextBoxPage[] =
    "<Window Name=\"TestTextBoxPage\" Width=\"360\" Height=\"170\" CornerRadius=\"10\"\n"
    "        Background.Image=\"Dialog\\Background.png\">\n"
    "  <TextBox Name=\"EditName\" Left=\"20\" Top=\"60\" Width=\"220\" Height=\"26\"\n"
    "           Foreground=\"#FFE6EDF3\" FontFamily=\"Liberation Sans\" FontSize=\"13\"/>\n"
    "</Window>\n";

TEST(PanelOnX11, TheTextBoxMenuEditsTheBoxItWasOpenedFor) {
    X11_TEST_OPEN_SCREEN(d);

    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    {
        CPanelSubsystems subsystems;
        CLumivetApp app(&subsystems);
        StartEnglishPanel(app);
        ASSERT_TRUE(app.LoadLanguage(u"en-US"));
        subsystems.CreateMarkupController();
        RegisterHandlerClass(u"TestTextBoxPage", CreateHandlerObject<CTextBoxTestPage>);
        std::string pagePath;
        ASSERT_TRUE(plat::HostPathOf(SkinPagePath(u"TestTextBoxPage").c_str(), &pagePath));
        {
            std::ofstream page(pagePath);
            page << kTextBoxPage;
        }
        CUIDialog dialog(CUIDialog::kDialogTemplate, nullptr);
        dialog.modeless = 1;
        dialog.markupPath = SkinPagePath(u"TestTextBoxPage");
        ASSERT_TRUE(dialog.Create(CUIDialog::kDialogTemplate, nullptr));
        dialog.CWnd::ShowWindow(SW_SHOW);
        auto* page = dynamic_cast<CBaseHandler*>(dialog.attachedHandler);
        ASSERT_NE(page, nullptr);
        auto* box = dynamic_cast<CxSkinTextBox*>(page->FindControl(u"EditName"));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(plat::Utf16ToUtf8(subsystems.DescribeSkinProblems()), "");

        RECT r;
        GetWindowRect(dialog.m_hWnd, &r);
        const int boxX = r.left + 60, boxY = r.top + 73;
        auto click = [&](int x, int y, const char* button) {
            return Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", button});
        };
        ASSERT_TRUE(click(boxX, boxY, "1"));
        ASSERT_TRUE(PumpUntil([&] { return dialog.GetFocusLayer() == box; }));
        ASSERT_TRUE(Xdotool({"type", "--delay", "20", "tolvan"}));
        ASSERT_TRUE(PumpUntil([&] { return box->GetText() == u"tolvan"; }))
            << plat::Utf16ToUtf8(box->GetText());

        // A right click opens the skin's menu at the pointer; "Select all", then "Cut" empty the
        // box, and "Paste" puts the text back.
        auto openMenu = [&]() -> CxSkinMenu* {
            if (!click(boxX, boxY, "3"))
                return nullptr;
            if (!PumpUntil([&] {
                    return page->textBoxMenu && page->textBoxMenu->m_hWnd &&
                           IsWindowVisible(page->textBoxMenu->m_hWnd);
                }))
                return nullptr;
            return page->textBoxMenu;
        };
        auto choose = [&](CxSkinMenu* menu, const std::u16string& itemName) {
            RECT shown;
            GetWindowRect(menu->m_hWnd, &shown);
            for (CxSkinMenuItem* item : menu->items) {
                if (item->name != itemName)
                    continue;
                RECT at;
                item->GetRect(&at);
                return click(shown.left + (at.left + at.right) / 2,
                             shown.top + (at.top + at.bottom) / 2, "1") &&
                       PumpUntil([&] { return !IsWindowVisible(menu->m_hWnd); });
            }
            return false;
        };
        CxSkinMenu* menu = openMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->items.size(), 6u);
        RECT shown;
        GetWindowRect(menu->m_hWnd, &shown);
        XSync(d, False);
        EXPECT_TRUE(x11_test::WriteScreenshot(
            d, r.left, r.top, std::max<int>(360, shown.right - r.left),
            std::max<int>(170, shown.bottom - r.top), Shot("panel_text_box_menu.png")));
        // The menu's face is the skin's dark fill.
        EXPECT_TRUE(
            Near(RootPixel(d, shown.right - 10, (shown.top + shown.bottom) / 2), kFrameFill))
            << std::hex << RootPixel(d, shown.right - 10, (shown.top + shown.bottom) / 2);
        ASSERT_TRUE(choose(menu, u"TextBox_SelectAll"));
        EXPECT_TRUE(box->HasSelection());
        menu = openMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(choose(menu, u"TextBox_Cut"));
        EXPECT_EQ(box->GetText(), u"");
        menu = openMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(choose(menu, u"TextBox_Paste"));
        EXPECT_EQ(box->GetText(), u"tolvan");

        dialog.DestroyWindow();
        std::remove(pagePath.c_str());
    }
    XCloseDisplay(d);
}

// The tray icon in a tray manager of the test's own: a click opens the popup above the icon, a
// right click on the popup opens its shortcut menu, and every shortcut chosen with the pointer
// does its own thing; the icon's own right-click menu brings the hidden window back.
TEST(PanelOnX11, TheTrayPopupsShortcutMenuDoesWhatEachItemSays) {
    X11_TEST_OPEN_SCREEN(d);
    plat_test::CTestTrayManager manager;
    ASSERT_TRUE(manager.Ok());
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);

    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    panel_test::DriverInstanceDouble driver;
    driver.listed = 1;
    {
        CRunningPanel panel(1);
        ASSERT_TRUE(OpenInTray(panel, manager));
        CPanelSubsystems& subsystems = panel.subsystems;
        panel_test::CRecordingMainDialog& dialog = panel.dialog;
        CSystemTray* tray = dialog.tray;
        ASSERT_NE(tray, nullptr);
        const int iconX = plat_test::CTestTrayManager::kLeft + 4 + 11;
        const int iconY = plat_test::CTestTrayManager::kTop + 3 + 11;
        auto click = [&](int x, int y, const char* button) {
            return Xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", button});
        };
        auto shown = [](CWnd* window) {
            return window != nullptr && window->m_hWnd != nullptr &&
                   IsWindowVisible(window->m_hWnd);
        };
        // A click on the menu's item; the menu is not looked at afterwards (a chosen exit
        // deletes it).
        auto clickItem = [&](CxSkinMenu* menu, const std::u16string& itemName) {
            RECT at, item;
            GetWindowRect(menu->m_hWnd, &at);
            for (CxSkinMenuItem* entry : menu->items) {
                if (entry->name != itemName)
                    continue;
                entry->GetRect(&item);
                return click(at.left + (item.left + item.right) / 2,
                             at.top + (item.top + item.bottom) / 2, "1");
            }
            return false;
        };
        auto choose = [&](CxSkinMenu* menu, const std::u16string& itemName) {
            return clickItem(menu, itemName) && PumpUntil([&] { return !shown(menu); });
        };
        // The area around the windows, kept on the screen.
        auto screenshot = [&](RECT area, const char* name) {
            InflateRect(&area, 10, 10);
            RECT screen = {0, 0, DisplayWidth(d, DefaultScreen(d)),
                           DisplayHeight(d, DefaultScreen(d))};
            IntersectRect(&area, &area, &screen);
            XSync(d, False);
            return x11_test::WriteScreenshot(d, area.left, area.top, area.right - area.left,
                                             area.bottom - area.top, Shot(name));
        };

        // Closed to the tray, the window waits there; a click on the icon opens the popup above it.
        dialog.SendMessage(WM_COMMAND, kCommandHideToTray, 0);
        ASSERT_TRUE(PumpUntil([&] { return !shown(&dialog); }));
        ASSERT_TRUE(click(iconX, iconY, "1"));
        ASSERT_TRUE(PumpUntil([&] { return shown(tray->popup); }));
        auto* page = dynamic_cast<CSystemTrayHandler*>(tray->popup->attachedHandler);
        ASSERT_NE(page, nullptr);
        RECT popup;
        GetWindowRect(tray->popup->m_hWnd, &popup);
        EXPECT_LE(popup.bottom, plat_test::CTestTrayManager::kTop + 3);
        EXPECT_EQ(plat::Utf16ToUtf8(subsystems.DescribeSkinProblems()), "");

        auto openShortcuts = [&]() -> CxSkinMenu* {
            GetWindowRect(tray->popup->m_hWnd, &popup);
            if (!click(popup.left + 200, popup.top + 30, "3") ||
                !PumpUntil([&] { return shown(page->shortcutMenu); }))
                return nullptr;
            return page->shortcutMenu;
        };
        CxSkinMenu* menu = openShortcuts();
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->items.size(), 9u) << "seven shortcuts and two separators";
        RECT area;
        GetWindowRect(menu->m_hWnd, &area);
        // Above the pointer and on the screen.
        EXPECT_LE(area.bottom, popup.top + 32);
        EXPECT_LE(area.right, DisplayWidth(d, DefaultScreen(d)));
        UnionRect(&area, &area, &popup);
        EXPECT_TRUE(screenshot(area, "panel_tray_popup_menu.png"));

        // The sound tools are asked of the shell, the settings of the main window.
        const struct {
            const char16_t* item;
            const char16_t* program;
        } kTools[] = {{u"VolumeControl", u"sndvol.exe"},
                      {u"WindowMediaPlayer", u"wmplayer.exe"},
                      {u"SoundRecorder", u"SoundRecorder.exe"},
                      {u"MultimediaProperties", u"control.exe"}};
        plat::TakeShellExecuteRecords();
        for (const auto& tool : kTools) {
            SCOPED_TRACE(plat::Utf16ToUtf8(tool.item));
            if (menu == nullptr)
                menu = openShortcuts();
            ASSERT_NE(menu, nullptr);
            ASSERT_TRUE(choose(menu, tool.item));
            menu = nullptr;
            const auto records = plat::TakeShellExecuteRecords();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].file, tool.program);
        }
        dialog.commands.clear();
        menu = openShortcuts();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(choose(menu, u"Settings"));
        EXPECT_TRUE(PumpUntil([&] { return !dialog.commands.empty(); }));
        EXPECT_EQ(dialog.commands, std::vector<UINT>{kCommandSettings});
        EXPECT_FALSE(shown(&dialog));

        // "Open" brings the window back.
        menu = openShortcuts();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(choose(menu, u"OpenMainWnd"));
        EXPECT_TRUE(PumpUntil([&] { return shown(&dialog); }));

        // Hidden again, the icon's own menu brings it back with "Configuration".
        dialog.SendMessage(WM_COMMAND, kCommandHideToTray, 0);
        ASSERT_TRUE(PumpUntil([&] { return !shown(&dialog) && tray->popup == nullptr; }));
        ASSERT_TRUE(click(iconX, iconY, "3"));
        ASSERT_TRUE(PumpUntil([&] { return shown(tray->menu); }));
        GetWindowRect(tray->menu->m_hWnd, &area);
        area.bottom = std::max<LONG>(area.bottom, plat_test::CTestTrayManager::kTop + 28);
        EXPECT_TRUE(screenshot(area, "panel_tray_icon_menu.png"));
        ASSERT_TRUE(choose(tray->menu, u"Configuration"));
        EXPECT_TRUE(PumpUntil([&] { return shown(&dialog); }));

        // The popup's "Exit" ends the program.
        ASSERT_TRUE(click(iconX, iconY, "1"));
        ASSERT_TRUE(PumpUntil([&] { return shown(tray->popup); }));
        page = dynamic_cast<CSystemTrayHandler*>(tray->popup->attachedHandler);
        ASSERT_NE(page, nullptr);
        menu = openShortcuts();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(clickItem(menu, u"AppClose"));
        EXPECT_TRUE(PumpUntil([&] { return IsPanelQuitting(); }));
    }
    XCloseDisplay(d);
}

// A child process of the test, ended by the test if it is still there at the end.
class CChild {
public:
    // With `log`, what the program writes to its standard error goes to that file.
    explicit CChild(const std::vector<std::string>& arguments, const std::string& log = "") {
        std::vector<std::string> copies = arguments;
        std::vector<char*> argv;
        for (auto& a : copies)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!log.empty())
            posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CChild() {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits for it to end; true with the exit status when it ended before the guard passed.
    bool WaitForEnd(int* status) {
        const int raw = pid > 0 && !ended ? panel_process::WaitForEnd(pid) : -1;
        if (raw != -1) {
            ended = true;
            *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return ended;
    }
    bool Running() { return pid > 0 && !ended && kill(pid, 0) == 0; }
    // Asks it to end, as closing it does.
    void Stop() {
        if (pid > 0 && !ended)
            kill(pid, SIGTERM);
    }

private:
    pid_t pid = -1;
    bool ended = false;
};

// The X window of another program with that title among the screen's top-level windows (0 when
// there is none), and whether it is shown.
Window TopLevelTitled(Display* d, const std::string& title, bool* shown) {
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Window root = 0, parent = 0, found = 0;
    Window* children = nullptr;
    unsigned count = 0;
    XSync(d, False);
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], name, 0, 256, False, utf8, &type, &format, &items,
                               &left, &data) == Success &&
            data != nullptr && std::string(reinterpret_cast<char*>(data), items) == title) {
            found = children[i];
            XWindowAttributes attributes;
            *shown =
                XGetWindowAttributes(d, found, &attributes) && attributes.map_state == IsViewable;
        }
        if (data)
            XFree(data);
    }
    if (children)
        XFree(children);
    return found;
}

// A second start of the program brings the running one's window forward, also when that one
// was started hidden (in the tray: a start hidden where nothing could hold the window shows it):
// the second finds the first's window on the display (another process) and tells it, by the
// program's registered message, to come forward; then it ends.
TEST(PanelOnX11, ASecondStartBringsTheHiddenFirstOneForward) {
    X11_TEST_OPEN_SCREEN(d);
    plat_test::CTestTrayManager tray;
    ASSERT_TRUE(tray.Ok());
    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start()) << server.Log();
    ASSERT_TRUE(PumpUntil([&] { return server.Serving(); })) << server.Log();
    setenv("TOLVAN_WINDOWS", "x11", 1);
    const std::string title = "Tolvan Skarrow KD240";
    CChild first({TOLVAN_PANEL_PROGRAM, "/h"});
    bool shown = true;
    ASSERT_TRUE(PumpUntil([&] { return TopLevelTitled(d, title, &shown) != 0; }));
    // Started hidden, it stays hidden: it is given a while of the real clock to show, did it
    // show.
    x11_test::PumpFor(2000);
    ASSERT_NE(TopLevelTitled(d, title, &shown), 0u);
    ASSERT_FALSE(shown);

    CChild second({TOLVAN_PANEL_PROGRAM});
    int status = -1;
    EXPECT_TRUE(second.WaitForEnd(&status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(PumpUntil([&] { return TopLevelTitled(d, title, &shown) != 0 && shown; }));
    EXPECT_TRUE(first.Running());
    int x = 0, y = 0;
    Window child = 0;
    XWindowAttributes at;
    const Window window = TopLevelTitled(d, title, &shown);
    if (window != 0 && XGetWindowAttributes(d, window, &at) &&
        XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
        EXPECT_TRUE(x11_test::WriteScreenshot(d, x, y, at.width, at.height,
                                              Shot("panel_second_start.png")));
    }
    first.Stop();
    EXPECT_TRUE(first.WaitForEnd(&status));
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);
}

// A skin a user broke (an image that is not there, a tag no element class takes) still builds
// what it can, and the program tells what was wrong when it ends.
TEST(PanelOnX11, TheProgramTellsWhatItsSkinLacksWhenItEnds) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ptest::ScratchMachineRoot machine("panel-broken-skin");
    // The built install image with its main window's markup broken.
    const std::filesystem::path image = std::filesystem::path(machine.Path()) / "image";
    std::filesystem::copy(TOLVAN_PANEL_IMAGE, image, std::filesystem::copy_options::recursive);
    const std::filesystem::path markup = image / "Skin" / "Tolvan2" / "MainWindow.zml";
    std::string text;
    {
        std::ifstream in(markup);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t end = text.rfind("</");
    ASSERT_NE(end, std::string::npos);
    text.insert(end,
                "  <Image Left=\"0\" Top=\"0\" Width=\"8\" Height=\"8\" "
                "Source=\"Main\\NoSuchPicture.png\"/>\n  <NoSuchTag/>\n");
    {
        std::ofstream out(markup, std::ios::trunc);
        out << text;
    }
    setenv("TOLVAN_ROOT", machine.Path().c_str(), 1);
    setenv("TOLVAN_WINDOWS", "x11", 1);
    setenv("TOLVAN_PANEL_IMAGE", image.c_str(), 1);
    const std::string log = (std::filesystem::path(machine.Path()) / "panel.log").string();
    {
        // Without a headset, told to run without one: the main window is built from the markup.
        CChild panel({TOLVAN_PANEL_PROGRAM, "/d"}, log);
        Display* d = XOpenDisplay(nullptr);
        ASSERT_TRUE(d);
        bool shown = false;
        EXPECT_TRUE(
            PumpUntil([&] { return TopLevelTitled(d, "Tolvan Skarrow KD240", &shown) != 0; }));
        XCloseDisplay(d);
        panel.Stop();
        int status = -1;
        EXPECT_TRUE(panel.WaitForEnd(&status));
        EXPECT_EQ(status, 0);
    }
    unsetenv("TOLVAN_PANEL_IMAGE");
    std::ifstream in(log);
    const std::string said(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(said.find("tolvan-panel: the skin has problems:"), std::string::npos) << said;
    EXPECT_NE(said.find("MainWindow.zml"), std::string::npos) << said;
    EXPECT_NE(said.find("NoSuchPicture.png"), std::string::npos) << said;
    EXPECT_NE(said.find("NoSuchTag"), std::string::npos) << said;
}

// The shown top-level windows of other programs with that title, each as its place on the screen.
std::vector<RECT> ShownTopLevelsTitled(Display* d, const std::string& title) {
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<RECT> found;
    XSync(d, False);
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
        return found;
    for (unsigned i = 0; i < count; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        XWindowAttributes at;
        int x = 0, y = 0;
        Window child = 0;
        if (XGetWindowProperty(d, children[i], name, 0, 256, False, utf8, &type, &format, &items,
                               &left, &data) == Success &&
            data != nullptr && std::string(reinterpret_cast<char*>(data), items) == title &&
            XGetWindowAttributes(d, children[i], &at) && at.map_state == IsViewable &&
            XTranslateCoordinates(d, children[i], root, 0, 0, &x, &y, &child))
            found.push_back(RECT{x, y, x + at.width, y + at.height});
        if (data)
            XFree(data);
    }
    if (children)
        XFree(children);
    return found;
}

// Broken skin files as a user meets them, the program on the display: a main window's markup cut
// short leaves the skin nothing to draw with, so the system's plain box says which file and why
// before the program ends with a failure; a page cut short and an image a page names that is not
// there are said in the panel's own box over its window, which stays (on a first start, once the
// welcome is closed).
TEST(PanelOnX11, ABrokenSkinFileIsSaidInABoxTheUserSees) {
    X11_TEST_OPEN_SCREEN(d);
    ptest::ScratchMachineRoot scratch("panel-broken-skin-box");
    namespace fs = std::filesystem;
    auto readAll = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto writeAll = [](const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    const std::string title = "Tolvan Skarrow KD240";
    setenv("TOLVAN_WINDOWS", "x11", 1);
    {
        // The main window's markup cut short, started without a headset.
        const fs::path image = fs::path(scratch.Path()) / "image-main";
        fs::copy(TOLVAN_PANEL_IMAGE, image, fs::copy_options::recursive);
        const fs::path markup = image / "Skin" / "Tolvan2" / "MainWindow.zml";
        const std::string good = readAll(markup);
        writeAll(markup, good.substr(0, good.size() / 2));
        setenv("TOLVAN_ROOT", (fs::path(scratch.Path()) / "root-main").c_str(), 1);
        setenv("TOLVAN_PANEL_IMAGE", image.c_str(), 1);
        CChild panel({TOLVAN_PANEL_PROGRAM, "/d"});
        std::vector<RECT> boxes;
        EXPECT_TRUE(PumpUntil([&] { return !(boxes = ShownTopLevelsTitled(d, "Error")).empty(); }));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_TRUE(ShownTopLevelsTitled(d, title).empty());
        const RECT box = boxes[0];
        EXPECT_TRUE(x11_test::PumpUntilDrawn(d, box));
        EXPECT_TRUE(x11_test::WriteScreenshot(d, box.left, box.top, box.right - box.left,
                                              box.bottom - box.top,
                                              Shot("panel_broken_skin_main_window.png")));
        // Its one button, at its bottom right, ends it.
        ASSERT_TRUE(Xdotool({"mousemove", std::to_string(box.right - 16 - 40),
                             std::to_string(box.bottom - 16 - 13), "click", "1"}));
        int status = -1;
        EXPECT_TRUE(panel.WaitForEnd(&status));
        EXPECT_EQ(status, 1);
        unsetenv("TOLVAN_ROOT");
    }
    {
        // A page cut short and an image the main window names that is not there, on the served
        // headset, whose start page is the cut one.
        const fs::path image = fs::path(scratch.Path()) / "image-page";
        fs::copy(TOLVAN_PANEL_IMAGE, image, fs::copy_options::recursive);
        const fs::path page = image / "Skin" / "Tolvan2" / "SpeakerSetting.zml";
        const std::string good = readAll(page);
        writeAll(page, good.substr(0, good.size() / 3));
        const fs::path markup = image / "Skin" / "Tolvan2" / "MainWindow.zml";
        std::string text = readAll(markup);
        text.insert(text.rfind("</"),
                    "  <Image Left=\"0\" Top=\"0\" Width=\"8\" Height=\"8\" "
                    "Source=\"Main\\NoSuchPicture.png\"/>\n");
        writeAll(markup, text);
        CInstalledMachine machine;
        ASSERT_EQ(machine.Install(), "");
        served_panel::CServedMachine server(machine);
        ASSERT_TRUE(server.Start()) << server.Log();
        ASSERT_TRUE(PumpUntil([&] { return server.Serving(); })) << server.Log();
        setenv("TOLVAN_PANEL_IMAGE", image.c_str(), 1);
        CChild panel({TOLVAN_PANEL_PROGRAM});
        // A first start: its welcome comes first, and the box waits until it is closed.
        EXPECT_TRUE(PumpUntil([&] { return !ShownTopLevelsTitled(d, "Welcome").empty(); }));
        EXPECT_EQ(ShownTopLevelsTitled(d, title).size(), 1u);
        EXPECT_TRUE(Xdotool({"key", "Escape"}));
        // Then the window and the panel's box over it, both titled as the program.
        std::vector<RECT> shown;
        EXPECT_TRUE(PumpUntil([&] { return (shown = ShownTopLevelsTitled(d, title)).size() == 2; }))
            << shown.size();
        for (const RECT& window : shown)
            EXPECT_TRUE(x11_test::PumpUntilDrawn(d, window));
        EXPECT_TRUE(
            x11_test::WriteScreenshot(d, 0, 0, 1024, 768, Shot("panel_broken_skin_page.png")));
        EXPECT_TRUE(panel.Running());
        panel.Stop();
        int status = -1;
        EXPECT_TRUE(panel.WaitForEnd(&status));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    }
    unsetenv("TOLVAN_PANEL_IMAGE");
    unsetenv("TOLVAN_ROOT");
    XCloseDisplay(d);
}

TEST(PanelOnX11, WithoutAHeadsetTheProgramTellsSoKeepsOneInstanceAndEnds) {
    const std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    ptest::ScratchMachineRoot machine("panel-program");
    setenv("TOLVAN_ROOT", machine.Path().c_str(), 1);
    setenv("TOLVAN_WINDOWS", "x11", 1);
    CChild first({TOLVAN_PANEL_PROGRAM});
    // The message box is centred on the 1024 x 768 screen; its error sign is a red disc with a
    // white cross, sampled beside the cross.
    const int left = (1024 - 360) / 2, top = (768 - 170) / 2;
    EXPECT_TRUE(PumpUntil([&] {
        XSync(d, False);
        return Near(RootPixel(d, left + 30, top + 76), kErrorIcon);
    })) << std::hex
        << RootPixel(d, left + 30, top + 76);
    EXPECT_TRUE(
        x11_test::WriteScreenshot(d, left - 20, top - 20, 400, 210, Shot("panel_no_headset.png")));

    // A second start finds the first one and ends at once.
    CChild second({TOLVAN_PANEL_PROGRAM});
    int status = -1;
    EXPECT_TRUE(second.WaitForEnd(&status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(first.Running());

    // Answering the box ends the program cleanly.
    ASSERT_TRUE(Xdotool(
        {"mousemove", std::to_string(left + 180), std::to_string(top + 140), "click", "1"}));
    EXPECT_TRUE(first.WaitForEnd(&status));
    EXPECT_EQ(status, 0);
    unsetenv("TOLVAN_ROOT");
    XCloseDisplay(d);
}

// The served machine (`tolvan-sim --serve`, another process) with its default headset, whose
// output is its headphones: the panel's tray popup, through the installed libraries, shows the
// headset's volume and mute; the slider dragged on the screen sets the volume that the headset's
// DAC plays at, and the mute button mutes it. Each step plays a half-second test tone of its own
// pitch on the right side (long enough to leave whole runs in the recording when a loaded machine
// lets the stream run dry), and the DAC's recording (dac.wav, written when the server stops) is
// read by pitch.
TEST(PanelOnX11, TheTrayPopupShowsAndSetsTheServedHeadsetsVolumeAndMute) {
    X11_TEST_OPEN_SCREEN(d);
    plat_test::CTestTrayManager manager;
    ASSERT_TRUE(manager.Ok());

    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start());
    // Bounded only so that a server that never comes up fails instead of hanging.
    ASSERT_TRUE(PumpUntil([&] { return server.Serving(); })) << server.Log();

    constexpr double kAmplitude = 12000;
    const double toneDb = 20 * std::log10(kAmplitude / 32768.0 / std::sqrt(2.0));
    const struct {
        const char* file;
        double hz;
    } kTones[] = {{"as-found", 500}, {"moved", 750}, {"muted", 1000}, {"unmuted", 1250}};
    for (const auto& tone : kTones)
        machine.folder.WriteBytes(std::string("C/Tones/") + tone.file + ".wav",
                                  vtest::SineWave(48000, 24000, tone.hz, kAmplitude));
    std::vector<double> volumeDb;  // the headset's volume at each tone
    float stepDb = 0;              // and the step it sets its volume in

    {
        served_panel::CServedBinding served(server.Root());
        CDriverInstance& binding = served.binding;
        ASSERT_EQ(binding.Initialize(), 1);
        CRunningPanel panel(1);
        ASSERT_TRUE(OpenInTray(panel, manager));
        panel_test::CRecordingMainDialog& dialog = panel.dialog;
        ASSERT_EQ(binding.GetDefaultRenderName(), u"Speaker");

        auto read = [&](const char16_t* name, int32_t channel, float* value) {
            void* place = value;
            void* parameter = &channel;
            return binding.GetProperty(EndpointType_Speaker, name, &place, PropertyValue_Float, 4,
                                       &parameter, PropertyValue_Integer, 4, 0, 0) == 0;
        };
        auto speakerMute = [&] {
            int32_t mute = -1;
            void* place = &mute;
            binding.GetProperty(EndpointType_Speaker, u"MuteControl", &place, PropertyValue_Integer,
                                4, nullptr, 0, 0, 0, 0);
            return mute;
        };
        // A tone on the right side, played to its end; the volume it played at is noted.
        auto playTone = [&](const char* file) {
            float db = 0;
            EXPECT_TRUE(read(u"VolumeControl", 1, &db));
            volumeDb.push_back(db);
            const int ended = dialog.tonesEnded;
            const std::string path = std::string("C:\\Tones\\") + file + ".wav";
            return binding.PlayTestSound(plat::U16(path), 1) &&
                   PumpUntil([&] { return dialog.tonesEnded > ended; });
        };

        // The popup above the icon shows the headset as it is: its volume (its own -20 dB), not
        // muted.
        dialog.SendMessage(WM_COMMAND, kCommandHideToTray, 0);
        CSystemTray* tray = dialog.tray;
        auto* page = ClickTrayIcon(tray);
        ASSERT_NE(page, nullptr);
        auto* mute = dynamic_cast<CxSkinButton2*>(page->FindControl(u"SpeakerMute"));
        auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(u"SpeakerVol"));
        ASSERT_NE(mute, nullptr);
        ASSERT_NE(slider, nullptr);
        float scalar = -1, db = 0;
        ASSERT_TRUE(read(u"VolumeScalarControl", -1, &scalar));
        ASSERT_TRUE(read(u"VolumeControl", -1, &db));
        EXPECT_FLOAT_EQ(db, -20.0f);
        ASSERT_TRUE(read(u"GetVolStep", -1, &stepDb));
        EXPECT_GT(scalar, 0.05f);
        EXPECT_NE(mute->IsEnabled(0), 0);
        EXPECT_EQ(mute->GetCheckState(), 0);
        EXPECT_TRUE(slider->IsEnabled());
        EXPECT_NEAR(slider->GetPos(), 100 * scalar, 0.01);
        RECT popup;
        GetWindowRect(tray->popup->m_hWnd, &popup);
        XSync(d, False);
        EXPECT_TRUE(x11_test::WriteScreenshot(d, popup.left, popup.top, popup.right - popup.left,
                                              popup.bottom - popup.top,
                                              Shot("panel_tray_popup_headset.png")));
        ASSERT_TRUE(playTone("as-found"));

        // The thumb dragged well to the left: the headset's volume follows the slider.
        RECT bar;  // the slider's place in the popup; its thumb's place is in the slider
        slider->GetRect(&bar);
        const RECT thumb = slider->GetThumbRect();
        const int thumbX = popup.left + bar.left + (thumb.left + thumb.right) / 2;
        const int thumbY = popup.top + bar.top + (thumb.top + thumb.bottom) / 2;
        const float before = slider->GetPos();
        // Step by step, each seen by the slider before the next: pointed at, pressed, moved in
        // two strokes, released.
        ASSERT_TRUE(x11_test::MovePointer(POINT{thumbX, thumbY}));
        ASSERT_TRUE(Xdotool({"mousedown", "1"}));
        ASSERT_TRUE(PumpUntil([&] { return slider->IsDragging(); }));
        for (int stroke : {20, 40})
            ASSERT_TRUE(x11_test::MovePointer(POINT{thumbX - stroke, thumbY}));
        ASSERT_TRUE(Xdotool({"mouseup", "1"}));
        float now = -1;
        ASSERT_TRUE(PumpUntil([&] {
            return !slider->IsDragging() && slider->GetPos() < before - 20 &&
                   read(u"VolumeScalarControl", -1, &now) &&
                   std::abs(now - slider->GetPos() / 100) < 0.01f;
        })) << "slider from "
            << before << " to " << slider->GetPos() << ", volume " << now << ", thumb at " << thumbX
            << "," << thumbY;
        ASSERT_TRUE(playTone("moved"));

        // The mute button mutes the headset, and a second click unmutes it.
        RECT button;
        mute->GetRect(&button);
        const int muteX = popup.left + (button.left + button.right) / 2;
        const int muteY = popup.top + (button.top + button.bottom) / 2;
        ASSERT_TRUE(
            Xdotool({"mousemove", std::to_string(muteX), std::to_string(muteY), "click", "1"}));
        ASSERT_TRUE(PumpUntil([&] { return speakerMute() == 1; }));
        ASSERT_TRUE(playTone("muted"));
        ASSERT_TRUE(
            Xdotool({"mousemove", std::to_string(muteX), std::to_string(muteY), "click", "1"}));
        ASSERT_TRUE(PumpUntil([&] { return speakerMute() == 0; }));
        ASSERT_TRUE(playTone("unmuted"));
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);

    // What the DAC played: each tone at the tone's level and the volume it was set to (the
    // headset plays the nearest of its steps), the muted one not at all; the slider's move took
    // the volume down by more than 3 dB. A tone is measured in its whole pieces between the seams:
    // on a loaded machine its last frames may reach the headset after the next step changed the
    // volume, and play at that.
    ASSERT_EQ(volumeDb.size(), 4u);
    EXPECT_LT(volumeDb[1], volumeDb[0] - 3);
    const stest::DacChannel right = stest::ReadDac(server.DacPath(), 1);
    ASSERT_FALSE(right.samples.empty());
    for (size_t i = 0; i < 4; ++i) {
        if (i == 2)
            EXPECT_EQ(stest::LevelAtPitchDb(right, kTones[i].hz), -200) << kTones[i].file;
        else
            EXPECT_NEAR(stest::SteadyLevelAtPitchDb(right, kTones[i].hz), toneDb + volumeDb[i],
                        stepDb / 2 + 0.1)
                << kTones[i].file;
    }
}

// The served headset refusing a level (tolvan-sim --refuse-writes 2:2:1: its left channel's volume
// stalls every write) while the panel waits in the tray: the popup's thumb dragged with the pointer
// follows the hand, and when it is let go one box says why over the popup, the thumb stands at
// the headset's level again and the headset kept it.
TEST(PanelOnX11, TheTrayPopupSaysWhyTheServedHeadsetRefusesALevel) {
    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start({"--refuse-writes", "2:2:1"}) &&
                PumpUntil([&] { return server.Serving(); }))
        << server.Log();
    X11_TEST_OPEN_SCREEN(d);
    plat_test::CTestTrayManager manager;
    ASSERT_TRUE(manager.Ok());
    {
        served_panel::CServedBinding served(server.Root());
        ASSERT_EQ(served.binding.Initialize(), 1);
        CRunningPanel panel(1);
        ASSERT_TRUE(OpenInTray(panel, manager));
        panel_test::CRecordingMainDialog& dialog = panel.dialog;
        auto level = [&] {
            float value = -1;
            int32_t channel = -1;
            void* place = &value;
            void* parameter = &channel;
            served.binding.GetProperty(EndpointType_Speaker, u"VolumeScalarControl", &place,
                                       PropertyValue_Float, 4, &parameter, PropertyValue_Integer, 4,
                                       0, 0);
            return value;
        };
        dialog.SendMessage(WM_COMMAND, kCommandHideToTray, 0);
        CSystemTray* tray = dialog.tray;
        auto* page = ClickTrayIcon(tray);
        ASSERT_NE(page, nullptr);
        auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(u"SpeakerVol"));
        ASSERT_TRUE(slider != nullptr && slider->IsEnabled());
        const float held = level();
        ASSERT_GT(held, 0.05f);
        EXPECT_NEAR(slider->GetPos(), 100 * held, 0.01);

        // The box as it opens over the popup: read, photographed with the popup, answered with
        // its button.
        auto openBox = [&]() -> CUIDialog* {
            for (CUIDialog* open : dialog.openDialogs)
                if (open->markupPath.find(u"DialogMessageBox") != std::u16string::npos &&
                    open->m_hWnd != nullptr && IsWindowVisible(open->m_hWnd))
                    return open;
            return nullptr;
        };
        std::vector<std::u16string> said;
        float thumbUnderBox = -1;
        panel_test::CScriptedSteps script;
        CUIDialog* box = nullptr;
        script.Until("a message box", [&] { return (box = openBox()) != nullptr; });
        script.Then("reading, photographing and answering it", [&] {
            said.push_back(panel.app.GetLanguageText(u"ml_Message_Text"));
            thumbUnderBox = slider->GetPos();
            EXPECT_TRUE(x11_test::PumpUntilPainted(d));
            // The popup and the box over it: the screen's part that holds both.
            RECT popup, shown,
                screen = {0, 0, DisplayWidth(d, DefaultScreen(d)),
                          DisplayHeight(d, DefaultScreen(d))};
            GetWindowRect(tray->popup->m_hWnd, &popup);
            GetWindowRect(box->m_hWnd, &shown);
            UnionRect(&shown, &shown, &popup);
            IntersectRect(&shown, &shown, &screen);
            XSync(d, False);
            EXPECT_TRUE(x11_test::WriteScreenshot(
                d, shown.left, shown.top, shown.right - shown.left, shown.bottom - shown.top,
                Shot("panel_tray_level_refused.png")))
                << shown.left << "," << shown.top << " " << shown.right << "," << shown.bottom;
            auto* handler = dynamic_cast<CBaseHandler*>(box->attachedHandler);
            ASSERT_TRUE(handler != nullptr &&
                        x11_test::ClickCentre(box, handler->FindControl(u"BtnClose")));
        });
        ASSERT_TRUE(x11_test::DragThumb(tray->popup, slider, -40));
        ASSERT_TRUE(PumpUntil([&] { return script.Done() && openBox() == nullptr; }))
            << "waiting for " << script.Waiting();
        EXPECT_EQ(said, std::vector<std::u16string>{
                            panel.app.GetLanguageText(u"ml_Page_Refused_Failed")});
        EXPECT_NEAR(thumbUnderBox, 100 * held, 0.01);
        EXPECT_NEAR(slider->GetPos(), 100 * held, 0.01);
        EXPECT_FLOAT_EQ(level(), held);
        ASSERT_EQ(tray->popup->attachedHandler, page);
        EXPECT_TRUE(x11_test::PumpUntilPainted(d));
        EXPECT_TRUE(x11_test::WriteWindowScreenshot(d, tray->popup,
                                                    Shot("panel_tray_level_refused_after.png")));

        // Dragged again, and while the box is open the panel is ended from the icon's menu: the
        // box closes unanswered, and the popup and the tray go only once its loop has ended.
        CxSkinMenu* menu = nullptr;
        script.Until("a second message box", [&] { return (box = openBox()) != nullptr; });
        script.Then("right-clicking the icon", [&] { ASSERT_TRUE(ClickTrayIcon("3")); });
        script.Until("the icon's menu", [&] {
            menu = tray->menu;
            return menu != nullptr && menu->m_hWnd != nullptr && IsWindowVisible(menu->m_hWnd);
        });
        script.Then("photographing the box and the menu, and choosing Exit", [&] {
            EXPECT_TRUE(x11_test::PumpUntilPainted(d));
            RECT shown, around;
            GetWindowRect(box->m_hWnd, &shown);
            GetWindowRect(menu->m_hWnd, &around);
            UnionRect(&shown, &shown, &around);
            XSync(d, False);
            EXPECT_TRUE(x11_test::WriteScreenshot(
                d, shown.left, shown.top, shown.right - shown.left, shown.bottom - shown.top,
                Shot("panel_tray_exit_under_box.png")));
            CxSkinMenuItem* exit = nullptr;
            for (CxSkinMenuItem* item : menu->items)
                if (item->name == u"Exit")
                    exit = item;
            ASSERT_NE(exit, nullptr);
            RECT at;
            exit->GetRect(&at);
            ASSERT_TRUE(
                Xdotool({"mousemove", std::to_string(around.left + (at.left + at.right) / 2),
                         std::to_string(around.top + (at.top + at.bottom) / 2), "click", "1"}));
        });
        ASSERT_TRUE(x11_test::DragThumb(tray->popup, slider, -40, false));
        ASSERT_TRUE(Xdotool({"mouseup", "1"}));
        ASSERT_TRUE(PumpUntil([&] {
            return script.Done() && IsPanelQuitting() && dialog.tray == nullptr;
        })) << "waiting for "
            << script.Waiting();
        EXPECT_TRUE(dialog.openDialogs.empty());
        EXPECT_FLOAT_EQ(level(), held);
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);
}

// The served machine stopped and started again while the panel waits in the tray, its window
// hidden: the tray icon's name (its tip) says under the program's name that the headset's driver
// cannot be reached, and the popup opened from the icon says it in place of the speaker's state;
// once the machine serves again the tip is the program's name again, the open popup shows the
// headset's mute and volume, and its mute button mutes the served headset.
TEST(PanelOnX11, TheTrayTellsALostDriverWhileTheWindowIsHiddenAndIsNormalOnceItIsBack) {
    X11_TEST_OPEN_SCREEN(d);
    plat_test::CTestTrayManager manager;
    ASSERT_TRUE(manager.Ok());
    const Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    // What the tray shows of the docked icon as its tip.
    auto iconName = [&] {
        const Window icon = manager.Docked();
        std::string name;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (icon != 0 &&
            XGetWindowProperty(d, icon, netWmName, 0, 1024, False, utf8, &type, &format, &count,
                               &after, &data) == 0 &&
            data) {
            name.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        return name;
    };
    const std::string product = "Tolvan Skarrow KD240 Control Panel";
    const std::string lost =
        product + "\nThe headset's driver cannot be reached. Trying again\u2026";

    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start());
    // Bounded only so that a server that never comes up fails instead of hanging.
    ASSERT_TRUE(PumpUntil([&] { return server.Serving(); })) << server.Log();
    {
        served_panel::CServedBinding served(server.Root());
        CDriverInstance& binding = served.binding;
        ASSERT_EQ(binding.Initialize(), 1);
        CRunningPanel panel(1);
        ASSERT_TRUE(OpenInTray(panel, manager));
        panel_test::CRecordingMainDialog& dialog = panel.dialog;
        dialog.SendMessage(WM_COMMAND, kCommandHideToTray, 0);
        ASSERT_TRUE(PumpUntil([&] { return !IsWindowVisible(dialog.m_hWnd); }));
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return iconName() == product;
        })) << iconName();
        auto speakerMute = [&] {
            int32_t mute = -1;
            void* place = &mute;
            binding.GetProperty(EndpointType_Speaker, u"MuteControl", &place, PropertyValue_Integer,
                                4, nullptr, 0, 0, 0, 0);
            return mute;
        };

        // The machine stops: the icon's tip says so.
        EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
        ASSERT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return iconName() == lost;
        })) << iconName();
        EXPECT_FALSE(IsWindowVisible(dialog.m_hWnd));

        // A click on the icon opens the popup, which says it too, its controls disabled.
        CSystemTray* tray = dialog.tray;
        auto* page = ClickTrayIcon(tray);
        ASSERT_NE(page, nullptr);
        CxSkinCtrl* line = page->FindControl(u"ConnectionState");
        auto* mute = dynamic_cast<CxSkinButton2*>(page->FindControl(u"SpeakerMute"));
        auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(u"SpeakerVol"));
        ASSERT_TRUE(line != nullptr && mute != nullptr && slider != nullptr);
        EXPECT_TRUE(line->visible);
        EXPECT_EQ(mute->IsEnabled(0), 0);
        EXPECT_FALSE(slider->IsEnabled());
        RECT popup;
        GetWindowRect(tray->popup->m_hWnd, &popup);
        EXPECT_TRUE(x11_test::PumpUntilPainted(d));
        EXPECT_TRUE(x11_test::WriteScreenshot(d, popup.left, popup.top, popup.right - popup.left,
                                              popup.bottom - popup.top,
                                              Shot("panel_tray_popup_driver_lost.png")));

        // The machine serves again: the tip is the program's name, the popup shows the headset.
        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(PumpUntil([&] { return server.Serving(); })) << server.Log();
        ASSERT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return iconName() == product && !line->visible && mute->IsEnabled(0) != 0 &&
                   slider->IsEnabled();
        })) << iconName();
        EXPECT_FALSE(IsWindowVisible(dialog.m_hWnd));
        ASSERT_EQ(tray->popup->attachedHandler, page);
        EXPECT_EQ(mute->GetCheckState(), speakerMute());
        EXPECT_TRUE(x11_test::PumpUntilPainted(d));
        EXPECT_TRUE(x11_test::WriteScreenshot(d, popup.left, popup.top, popup.right - popup.left,
                                              popup.bottom - popup.top,
                                              Shot("panel_tray_popup_driver_back.png")));
        // Its mute button reaches the served headset again.
        const int was = speakerMute();
        RECT button;
        mute->GetRect(&button);
        ASSERT_TRUE(
            Xdotool({"mousemove", std::to_string(popup.left + (button.left + button.right) / 2),
                     std::to_string(popup.top + (button.top + button.bottom) / 2), "click", "1"}));
        EXPECT_TRUE(PumpUntil([&] { return speakerMute() == 1 - was; })) << was;
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);
}

// Started with /d while nothing serves the driver: the window says the driver cannot be reached, as
// after a lost connection (the library lost it before the window could hear of it), and the line
// goes once the machine serves.
TEST(PanelOnX11, StartedWithoutAHeadsetAndNothingServedTheWindowSaysTheDriverCannotBeReached) {
    X11_TEST_OPEN_SCREEN(d);
    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    {
        served_panel::CServedBinding served(server.Root());
        EXPECT_EQ(served.binding.Initialize(), 0);
        CRunningPanel panel(0);
        panel.app.startFlags = StartFlag_RunWithoutDevice | StartFlag_NoDeviceMode;
        ASSERT_TRUE(panel.Open());
        CMainHandler* main = panel.dialog.MainHandler();
        ASSERT_NE(main, nullptr);
        CxSkinCtrl* line = main->FindControl(u"ConnectionState");
        ASSERT_NE(line, nullptr);
        EXPECT_TRUE(PumpUntil([&] { return line->visible != 0; }));
        EXPECT_TRUE(PumpUntil([&] { return IsWindowVisible(panel.dialog.m_hWnd) != 0; }));
        RECT window;
        GetWindowRect(panel.dialog.m_hWnd, &window);
        EXPECT_TRUE(x11_test::PumpUntilPainted(d));
        EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                              Shot("panel_started_d_nothing_served.png")));

        ASSERT_TRUE(server.Start());
        ASSERT_TRUE(PumpUntil([&] { return server.Serving(); })) << server.Log();
        EXPECT_TRUE(PumpUntil([&] { return line->visible == 0; }));
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);
}

}  // namespace
