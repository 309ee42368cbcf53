// The notification area on a real X server (a virtual one the test starts): without a tray
// manager an icon is refused cleanly; with a small manager of the test's own (the system-tray
// protocol's docking, nothing more) the icon docks into it, is drawn there, says where it is,
// and clicks on it come back to its window as the callback message; a deleted icon leaves. A tray
// that ends leaves the icon nowhere a user could click it, and one that starts is told to the
// program as the shell tells it ("TaskbarCreated"), so that the icon is added to it again.
// gtest first: Xlib's macros (None, Bool) would break its declarations.
#include <gtest/gtest.h>

#include "platform/testing/drawing_environment.h"
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
// clang-format on

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/testing/x11_screen.h"
#include "platform/testing/x11_tray_manager.h"
#include "platform/win32user/shellapi.h"
#include "platform/win32user/windows.h"

namespace {

constexpr UINT kCallback = WM_APP + 42;
constexpr UINT kIconId = 484;
std::vector<LPARAM> g_mouse;
// The icon the probe adds again when told that a notification area started, and how often it
// was told.
NOTIFYICONDATAW* g_readded = nullptr;
int g_trayStarts = 0;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == kCallback && wParam == kIconId)
        g_mouse.push_back(lParam);
    if (msg == RegisterWindowMessageW(u"TaskbarCreated")) {
        ++g_trayStarts;
        if (g_readded != nullptr)
            Shell_NotifyIconW(NIM_ADD, g_readded);
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

template <typename Pred>
bool PumpUntil(Pred done) {
    return plat_test::PumpUntil(plat_test::PumpWindowMessages, done);
}

HWND ProbeWindow() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = u"X11TrayProbe";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, u"X11TrayProbe", u"tray", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                           nullptr, nullptr);
}

NOTIFYICONDATAW IconData(HWND hwnd, HICON icon) {
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof data;
    data.hWnd = hwnd;
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = kCallback;
    data.hIcon = icon;
    std::u16string tip = u"Probe";
    std::copy(tip.begin(), tip.end(), data.szTip);
    return data;
}

TEST(X11Tray, WithoutATrayManagerTheIconIsRefusedCleanly) {
    X11_TEST_OPEN_SCREEN(d);
    HWND hwnd = ProbeWindow();
    ASSERT_TRUE(hwnd);
    NOTIFYICONDATAW data = IconData(hwnd, nullptr);
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
    NOTIFYICONIDENTIFIER id = {sizeof(NOTIFYICONIDENTIFIER), hwnd, kIconId, {}};
    RECT r;
    EXPECT_EQ(Shell_NotifyIconGetRect(&id, &r), E_FAIL);
    DestroyWindow(hwnd);
    XCloseDisplay(d);
}

TEST(X11Tray, TheIconDocksIsDrawnAndReportsClicks) {
    X11_TEST_OPEN_SCREEN(d);
    plat_test::CTestTrayManager manager;
    ASSERT_TRUE(manager.Ok());
    HWND hwnd = ProbeWindow();
    ASSERT_TRUE(hwnd);
    const std::vector<uint32_t> red(16 * 16, 0xFFE02020u);
    HICON icon = plat::CreateIconFromPixels(16, 16, red.data());
    ASSERT_TRUE(icon);
    NOTIFYICONDATAW data = IconData(hwnd, icon);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data)) << "the same icon twice";
    ASSERT_TRUE(PumpUntil([&] { return manager.Docked() != 0; }));

    // It says where the manager put it.
    NOTIFYICONIDENTIFIER id = {sizeof(NOTIFYICONIDENTIFIER), hwnd, kIconId, {}};
    RECT r = {};
    ASSERT_TRUE(PumpUntil([&] {
        return Shell_NotifyIconGetRect(&id, &r) == S_OK &&
               r.left == plat_test::CTestTrayManager::kLeft + 4 && r.right - r.left == 22;
    })) << r.left
        << "," << r.top << " " << r.right - r.left;
    EXPECT_EQ(r.top, plat_test::CTestTrayManager::kTop + 3);

    // The icon's colour shows in its middle.
    EXPECT_TRUE(PumpUntil([&] {
        XSync(d, False);
        return plat_test::RootPixel(d, r.left + 11, r.top + 11) == 0xE02020u;
    }));

    // A click, a double click and a right click, as the shell reports them.
    XTestFakeMotionEvent(d, -1, r.left + 11, r.top + 11, CurrentTime);
    for (int i = 0; i < 3; ++i) {
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
    }
    XTestFakeButtonEvent(d, 3, True, CurrentTime);
    XTestFakeButtonEvent(d, 3, False, CurrentTime);
    XFlush(d);
    const std::vector<LPARAM> expected = {WM_LBUTTONDOWN, WM_LBUTTONUP,   WM_LBUTTONDBLCLK,
                                          WM_LBUTTONUP,   WM_LBUTTONDOWN, WM_LBUTTONUP,
                                          WM_RBUTTONDOWN, WM_RBUTTONUP};
    EXPECT_TRUE(PumpUntil([&] { return g_mouse.size() >= expected.size(); }));
    EXPECT_EQ(g_mouse, expected);

    // Deleted, the icon's window leaves the tray.
    const Window docked = manager.Docked();
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_EQ(Shell_NotifyIconGetRect(&id, &r), E_FAIL);
    EXPECT_TRUE(PumpUntil([&] {
        XWindowAttributes attributes;
        XSync(d, False);
        return !XGetWindowAttributes(d, docked, &attributes);
    }));
    XCloseDisplay(d);
    DestroyIcon(icon);
    DestroyWindow(hwnd);
}

// Both ways a tray ends: it takes the icon's window with its own, or it is killed and the server
// gives the icon's window back to the root, where it is not left on the screen. Either way the
// icon says it has no place, and a tray that starts then takes it again.
TEST(X11Tray, AnIconOfATrayThatEndedIsAddedAgainToTheOneThatStarts) {
    X11_TEST_OPEN_SCREEN(d);
    HWND hwnd = ProbeWindow();
    ASSERT_TRUE(hwnd);
    const std::vector<uint32_t> green(16 * 16, 0xFF20C040u);
    HICON icon = plat::CreateIconFromPixels(16, 16, green.data());
    ASSERT_TRUE(icon);
    NOTIFYICONDATAW data = IconData(hwnd, icon);
    NOTIFYICONIDENTIFIER id = {sizeof(NOTIFYICONIDENTIFIER), hwnd, kIconId, {}};
    RECT r = {};
    auto placedInTheTray = [&] {
        return Shell_NotifyIconGetRect(&id, &r) == S_OK &&
               r.left == plat_test::CTestTrayManager::kLeft + 4 &&
               r.top == plat_test::CTestTrayManager::kTop + 3;
    };
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "ended");
        // The tray's start is told first: the icon added before would be added again.
        const int told = g_trayStarts;
        auto first = std::make_unique<plat_test::CTestTrayManager>();
        ASSERT_TRUE(first->Ok());
        ASSERT_TRUE(PumpUntil([&] { return g_trayStarts > told; }));
        ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
        ASSERT_TRUE(PumpUntil([&] { return first->Docked() != 0 && placedInTheTray(); }));
        const Window docked = first->Docked();

        if (killed)
            first->Kill();
        else
            first.reset();
        EXPECT_TRUE(PumpUntil([&] { return Shell_NotifyIconGetRect(&id, &r) == E_FAIL; }))
            << r.left << "," << r.top;
        if (killed) {
            EXPECT_TRUE(PumpUntil([&] {
                XWindowAttributes attributes;
                XSync(d, False);
                return XGetWindowAttributes(d, docked, &attributes) &&
                       attributes.map_state == IsUnmapped;
            })) << "the icon's window is left on the screen";
        }

        const int starts = g_trayStarts;
        g_readded = &data;
        plat_test::CTestTrayManager second;
        ASSERT_TRUE(second.Ok());
        EXPECT_TRUE(PumpUntil([&] {
            return g_trayStarts > starts && second.Docked() != 0 && placedInTheTray();
        })) << "told "
            << g_trayStarts - starts << " times, docked " << second.Docked();
        g_readded = nullptr;
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            return plat_test::RootPixel(d, r.left + 11, r.top + 11) == 0x20C040u;
        }));
        ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    }
    DestroyIcon(icon);
    DestroyWindow(hwnd);
    XCloseDisplay(d);
}

}  // namespace
