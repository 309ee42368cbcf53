// The panel is never left running with nothing on the screen to bring it back by, on a real X
// server against the served machine (`tolvan-sim --serve`, another process), as a new user finds
// it: the minimise button leaves the window where the display keeps it (a window manager's icon,
// still among its clients; with no window manager the window stays), a start hidden with "/h"
// where no tray holds the icon does the same, a notification area that ends shows the window
// hidden in it and one that starts takes the icon again, and the main window that comes back
// with a headset plugged in again has the keyboard, also when a dialog was open as it went.
// clang-format off
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "contract/device_interface_classes.h"
#include "outside/gateway/gateway_wire.h"
#include "panel/pages/main_dialog.h"
#include "panel/pages/main_handler.h"
#include "panel/skin/skin_button.h"
#include "panel/testing/scripted_steps.h"
#include "platform/common/utf.h"
#include "tools/tolvan-panel/device_change_watcher.h"
#include "tools/tolvan-panel/tests/panel_process.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
#include <X11/Xatom.h>
#include "platform/testing/x11_tray_manager.h"
#include "platform/testing/x11_window_manager.h"
#include "tools/tolvan-panel/tests/shown_panel_x11.h"
// clang-format on

namespace {

using served_panel::CInstalledMachine;
using served_panel::CRunningPanel;
using served_panel::CServedBinding;
using served_panel::CServedMachine;
using served_panel::OpenDialog;
using served_panel::Shot;
using shown_panel::ShownMainWindow;
using shown_panel::WhereTheKeyboardIs;
using x11_test::KeyboardOn;
using x11_test::PumpUntil;
using x11_test::Xdotool;

// The state the window manager keeps the window in (WM_STATE: NormalState, IconicState), or
// WithdrawnState when it keeps none.
long WindowManagerState(Display* d, Window window) {
    const Atom state = XInternAtom(d, "WM_STATE", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    long value = WithdrawnState;
    XSync(d, False);
    if (XGetWindowProperty(d, window, state, 0, 2, False, state, &type, &format, &items, &left,
                           &data) == Success &&
        type == state && format == 32 && items >= 1 && data)
        value = reinterpret_cast<long*>(data)[0];
    if (data)
        XFree(data);
    return value;
}

// Whether the window manager lists the window among its clients (what task bars and window lists
// offer).
bool AmongClients(Display* d, Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    bool listed = false;
    if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_CLIENT_LIST", False), 0,
                           4096, False, XA_WINDOW, &type, &format, &items, &left,
                           &data) == Success &&
        format == 32 && data)
        for (unsigned long i = 0; i < items; ++i)
            listed = listed || reinterpret_cast<unsigned long*>(data)[i] == window;
    if (data)
        XFree(data);
    return listed;
}

// Whether the server shows the window (it and its ancestors mapped).
bool Viewable(Display* d, Window window) {
    XWindowAttributes attributes;
    XSync(d, False);
    return window != 0 && XGetWindowAttributes(d, window, &attributes) &&
           attributes.map_state == IsViewable;
}

// The window's title (_NET_WM_NAME, UTF-8).
std::string TitleOf(Display* d, Window window) {
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), 0, 256, False, utf8,
                           &type, &format, &items, &left, &data) == Success &&
        type == utf8 && format == 8 && data)
        title.assign(reinterpret_cast<char*>(data), items);
    if (data)
        XFree(data);
    return title;
}

// The top-level window of the program with that process id and title (a window manager's frame
// around it looked into), shown or not; 0 when there is none.
Window ProgramWindowTitled(Display* d, Window under, long process, const std::string& title,
                           int depth = 2) {
    const Atom program = XInternAtom(d, "TOLVAN_WIN32_PROGRAM", False);
    Window root = 0, parent = 0, found = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, under, &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && found == 0; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        const bool ours = XGetWindowProperty(d, children[i], program, 0, 1, False, XA_CARDINAL,
                                             &type, &format, &items, &left, &data) == Success &&
                          items == 1 && data && reinterpret_cast<long*>(data)[0] == process;
        if (data)
            XFree(data);
        if (ours && TitleOf(d, children[i]) == title) {
            found = children[i];
        } else if (!ours && depth > 1) {
            found = ProgramWindowTitled(d, children[i], process, title, depth - 1);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// The whole screen as a PNG beside the tests' other screenshots.
bool ScreenShot(Display* d, const std::string& name) {
    return x11_test::WriteScreenshot(d, 0, 0, DisplayWidth(d, DefaultScreen(d)),
                                     DisplayHeight(d, DefaultScreen(d)), Shot(name));
}

// Clicks the centre of the main page's control and waits until the panel has seen the click
// there; false when it has not.
bool ClickAndSee(CRunningPanel& panel, CMainHandler* main, const std::u16string& control) {
    CLayerWnd* layer = main->FindControl(control);
    if (layer == nullptr || !x11_test::ClickCentre(&panel.dialog, layer))
        return false;
    RECT w, c;
    GetWindowRect(panel.dialog.m_hWnd, &w);
    layer->GetRectInHost(&c);
    const POINT at = {w.left + (c.left + c.right) / 2, w.top + (c.top + c.bottom) / 2};
    return PumpUntil([&] { return x11_test::ClickSeenAt(at); });
}

// The served machine, with the panel's device binding on it, for a test's part.
class ServedPanelOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        X11_TEST_OPEN_SCREEN(screen);
        d = screen;
        ASSERT_EQ(machine.Install(), "");
        server = std::make_unique<CServedMachine>(machine);
        ASSERT_TRUE(server->Start() && PumpUntil([&] { return server->Serving(); }))
            << server->Log();
    }
    void TearDown() override {
        panel.reset();
        bound.reset();
        if (server) {
            EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Log();
        }
        if (d != nullptr)
            XCloseDisplay(d);
    }

    // Opens the panel (with or without its tray icon) on the served machine and waits until its
    // main window is shown with the keyboard: its handler, and its X window in *window; null when
    // it did not show (the test failed, saying why).
    CMainHandler* ShowPanel(int systemTray, Window* window) {
        *window = 0;
        bound = std::make_unique<CServedBinding>(server->Root());
        panel = std::make_unique<CRunningPanel>(systemTray);
        if (bound->binding.Initialize() != 1 || !panel->Open()) {
            ADD_FAILURE() << "the panel did not open on the served machine";
            return nullptr;
        }
        CMainHandler* main = ShownMainWindow(d, *panel);
        RECT at;
        GetWindowRect(panel->dialog.m_hWnd, &at);
        if (main != nullptr)
            *window = x11_test::KeyboardWindowAt(d, at);
        return *window != 0 ? main : nullptr;
    }

    Display* d = nullptr;
    CInstalledMachine machine;
    std::unique_ptr<CServedMachine> server;
    std::unique_ptr<CServedBinding> bound;
    std::unique_ptr<CRunningPanel> panel;
};

class MinimiseOnX11 : public ServedPanelOnX11, public ::testing::WithParamInterface<bool> {};

// The "–" button. Under a window manager the window is minimised as X asks it (the manager keeps
// it Iconic and among its clients): the manager's activation (a task bar's click) brings it back
// with the keyboard, and so does the program's own restore (the tray's double click, a second
// start) after a second minimise. With no window manager nothing could bring a minimised window
// back: it stays on the screen, with the keyboard.
TEST_P(MinimiseOnX11, TheWindowStaysWhereAUserFindsItAgain) {
    const bool managed = GetParam();
    X11_TEST_WINDOW_MANAGER(d, manager, managed);
    const std::string suffix = managed ? "_wm.png" : ".png";
    Window window = 0;
    CMainHandler* main = ShowPanel(0, &window);
    ASSERT_NE(main, nullptr);
    const HWND hwnd = panel->dialog.m_hWnd;
    auto shownWithTheKeyboard = [&] {
        return Viewable(d, window) && !IsIconic(hwnd) && IsWindowVisible(hwnd) &&
               GetActiveWindow() == hwnd && KeyboardOn(d, hwnd);
    };
    auto minimised = [&] {
        return WindowManagerState(d, window) == IconicState && !Viewable(d, window) &&
               IsIconic(hwnd) && AmongClients(d, window);
    };

    ASSERT_TRUE(ClickAndSee(*panel, main, u"BtnMinimize"));
    ASSERT_TRUE(x11_test::PumpUntilIdle());
    if (!managed) {
        EXPECT_TRUE(shownWithTheKeyboard()) << WhereTheKeyboardIs(d, hwnd);
        EXPECT_TRUE(shown_panel::InFront(d, hwnd));
        EXPECT_TRUE(ScreenShot(d, "reach_minimised" + suffix));
        return;
    }
    EXPECT_TRUE(PumpUntil(minimised))
        << "state " << WindowManagerState(d, window) << ", listed " << AmongClients(d, window);
    EXPECT_TRUE(ScreenShot(d, "reach_minimised" + suffix));

    // The manager's activation, as a task bar's click asks it.
    ASSERT_TRUE(Xdotool({"windowactivate", std::to_string(window)}));
    EXPECT_TRUE(PumpUntil([&] {
        return shownWithTheKeyboard() && WindowManagerState(d, window) == NormalState;
    })) << WhereTheKeyboardIs(d, hwnd);
    EXPECT_TRUE(x11_test::PumpUntilPainted(d));
    EXPECT_TRUE(ScreenShot(d, "reach_restored" + suffix));

    // Minimised again, and brought back by the program itself.
    ASSERT_TRUE(ClickAndSee(*panel, main, u"BtnMinimize"));
    EXPECT_TRUE(PumpUntil(minimised));
    panel->dialog.PostMessage(WM_COMMAND, kCommandRestore, 0);
    EXPECT_TRUE(PumpUntil([&] {
        return shownWithTheKeyboard() && WindowManagerState(d, window) == NormalState;
    })) << WhereTheKeyboardIs(d, hwnd);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, MinimiseOnX11, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "WithAWindowManager" : "WithoutAWindowManager";
                         });

class HiddenStartOnX11 : public ServedPanelOnX11, public ::testing::WithParamInterface<bool> {};

// The program started with "/h" where no notification area can hold its icon: under a window
// manager it starts minimised (Iconic, among the clients); with none it shows its window.
TEST_P(HiddenStartOnX11, WithNoTrayTheWindowIsInReach) {
    const bool managed = GetParam();
    X11_TEST_WINDOW_MANAGER(d, manager, managed);
    const std::string log = machine.folder.Root().string() + "/panel.log";
    const pid_t pid = panel_process::Start({"/h"}, {"TOLVAN_WINDOWS=x11"}, log);
    ASSERT_GT(pid, 0);
    Window window = 0;
    const bool inReach = PumpUntil([&] {
        XSync(d, False);
        window = ProgramWindowTitled(d, DefaultRootWindow(d), long(pid), "Tolvan Skarrow KD240");
        return window != 0 &&
               (managed ? WindowManagerState(d, window) == IconicState && AmongClients(d, window)
                        : Viewable(d, window));
    });
    EXPECT_TRUE(inReach) << "window " << window << ", state "
                         << (window ? WindowManagerState(d, window) : -1);
    XWindowAttributes attributes;
    int x = 0, y = 0;
    Window child = 0;
    if (!managed && inReach && XGetWindowAttributes(d, window, &attributes) &&
        XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child)) {
        EXPECT_TRUE(
            x11_test::PumpUntilDrawn(d, RECT{x, y, x + attributes.width, y + attributes.height}));
    }
    EXPECT_TRUE(ScreenShot(d, std::string("reach_hidden_start") + (managed ? "_wm.png" : ".png")));
    kill(pid, SIGTERM);
    const int status = panel_process::WaitForEnd(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, HiddenStartOnX11, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "WithAWindowManager" : "WithoutAWindowManager";
                         });

using TrayRestartOnX11 = ServedPanelOnX11;

// Hidden to the tray (its close button), then the tray ends: the window is shown again, with
// nothing left to click to bring it back. A tray that starts takes the icon again; hidden to it
// once more, a double click on the icon brings the window back.
TEST_F(TrayRestartOnX11, TheWindowHiddenInATrayThatEndsIsShownAndANewTrayTakesTheIcon) {
    auto tray = std::make_unique<plat_test::CTestTrayManager>();
    ASSERT_TRUE(tray->Ok());
    Window window = 0;
    CMainHandler* main = ShowPanel(1, &window);
    ASSERT_NE(main, nullptr);
    const HWND hwnd = panel->dialog.m_hWnd;
    ASSERT_TRUE(PumpUntil([&] { return Viewable(d, tray->Docked()); }));
    auto hideToTheTray = [&] {
        return ClickAndSee(*panel, main, u"BtnClose") &&
               PumpUntil([&] { return !IsWindowVisible(hwnd) && !Viewable(d, window); });
    };
    auto shownWithTheKeyboard = [&] {
        return IsWindowVisible(hwnd) && Viewable(d, window) && GetActiveWindow() == hwnd &&
               KeyboardOn(d, hwnd);
    };

    ASSERT_TRUE(hideToTheTray());
    EXPECT_TRUE(x11_test::PumpUntilPainted(d));
    EXPECT_TRUE(ScreenShot(d, "reach_tray_hidden.png"));

    tray.reset();
    EXPECT_TRUE(PumpUntil(shownWithTheKeyboard)) << WhereTheKeyboardIs(d, hwnd);
    EXPECT_TRUE(x11_test::PumpUntilPainted(d));
    EXPECT_TRUE(ScreenShot(d, "reach_tray_gone.png"));

    tray = std::make_unique<plat_test::CTestTrayManager>();
    ASSERT_TRUE(tray->Ok());
    EXPECT_TRUE(PumpUntil([&] { return Viewable(d, tray->Docked()); }))
        << "the new tray took no icon";
    EXPECT_TRUE(x11_test::PumpUntilPainted(d));
    EXPECT_TRUE(ScreenShot(d, "reach_tray_back.png"));

    ASSERT_TRUE(hideToTheTray());
    const std::string x = std::to_string(plat_test::CTestTrayManager::kLeft + 4 + 11);
    const std::string y = std::to_string(plat_test::CTestTrayManager::kTop + 3 + 11);
    ASSERT_TRUE(Xdotool({"mousemove", x, y, "click", "--repeat", "2", "1"}));
    EXPECT_TRUE(PumpUntil(shownWithTheKeyboard)) << WhereTheKeyboardIs(d, hwnd);
}

// The dialog open as the headset is pulled out, by the main page's button that opens it (none:
// no dialog).
struct ReplugCase {
    const char16_t* button;
    const char16_t* page;
    const char* shot;
};
const ReplugCase kReplugCases[] = {
    {nullptr, nullptr, "none"},
    {u"BtnSetting", u"Dialog_AppSetting", "settings"},
    {u"BtnInfo", u"DialogInfo", "information"},
    {u"AddProfile", u"Dialog_AddProFile", "add"},
};

using ReplugKeyboardOnX11 = ServedPanelOnX11;

// On a bare display (no window manager, no tray) the headset pulled out and plugged back in
// (SIGPWR to the served machine): the main window leaves the screen and comes back with the
// headset, with the keyboard, whether a dialog was open as it went or not: Tab moves the focus
// through its page at once.
TEST_F(ReplugKeyboardOnX11, TheMainWindowBackWithTheHeadsetHasTheKeyboard) {
    panel_install::CDeviceChangeWatcher changes;
    std::string error;
    ASSERT_TRUE(
        changes.Start(server->Root() + "/" + gateway::kSocketName, kAudioInterfaceClass, &error))
        << error;
    Window window = 0;
    CMainHandler* main = ShowPanel(0, &window);
    ASSERT_NE(main, nullptr);
    const HWND hwnd = panel->dialog.m_hWnd;
    size_t logged = 0;
    // The server's next line that says it, after the ones taken before.
    auto told = [&](const std::string& what) {
        size_t found = std::string::npos;
        if (!PumpUntil(
                [&] { return (found = server->Log().find(what, logged)) != std::string::npos; }))
            return false;
        logged = found + what.size();
        return true;
    };
    for (const ReplugCase& c : kReplugCases) {
        SCOPED_TRACE(c.shot);
        if (c.button == nullptr) {
            ASSERT_TRUE(server->Signal(SIGPWR));
        } else {
            // The dialog runs its own loop until the headset's going closes it.
            panel_test::CScriptedSteps script;
            CUIDialog* dialog = nullptr;
            script.Until("the dialog with the keyboard", [&] {
                dialog = OpenDialog(panel->dialog, c.page);
                return dialog != nullptr && GetActiveWindow() == dialog->m_hWnd &&
                       KeyboardOn(d, dialog->m_hWnd);
            });
            script.Then("pulling the headset out", [&] {
                XSync(d, False);
                EXPECT_TRUE(ScreenShot(d, std::string("reach_replug_") + c.shot + "_open.png"));
                EXPECT_TRUE(server->Signal(SIGPWR));
            });
            ASSERT_TRUE(x11_test::ClickCentre(&panel->dialog, main->FindControl(c.button)));
            ASSERT_TRUE(PumpUntil([&] { return script.Done(); }))
                << "waiting for " << script.Waiting() << ": "
                << WhereTheKeyboardIs(d, dialog ? dialog->m_hWnd : nullptr);
        }
        ASSERT_TRUE(told("the headset is pulled out")) << server->Log();
        ASSERT_TRUE(
            PumpUntil([&] { return !IsWindowVisible(hwnd) && panel->dialog.openDialogs.empty(); }));
        ASSERT_TRUE(server->Signal(SIGPWR));
        ASSERT_TRUE(told("the headset is plugged back in")) << server->Log();
        ASSERT_TRUE(PumpUntil([&] {
            return IsWindowVisible(hwnd) && GetActiveWindow() == hwnd && KeyboardOn(d, hwnd);
        })) << WhereTheKeyboardIs(d, hwnd);
        EXPECT_TRUE(x11_test::PumpUntilPainted(d));
        EXPECT_TRUE(ScreenShot(d, std::string("reach_replug_") + c.shot + "_back.png"));

        // The keyboard moves through the page.
        CLayerWnd* before = panel->dialog.GetFocusLayer();
        ASSERT_TRUE(Xdotool({"key", "Tab"}));
        EXPECT_TRUE(PumpUntil([&] {
            return panel->dialog.GetFocusLayer() != nullptr &&
                   panel->dialog.GetFocusLayer() != before;
        })) << "Tab moved nothing";
        EXPECT_TRUE(x11_test::PumpUntilPainted(d));
        EXPECT_TRUE(ScreenShot(d, std::string("reach_replug_") + c.shot + "_tab.png"));
    }
    changes.Stop();
}

}  // namespace
