// Windows on a real X server (a virtual one the test starts): a layered window's frame reaches
// the server with its alpha, sits where it was put, and a synthetic click comes back as window
// messages.
// gtest first: Xlib's macros (None, Bool) would break its declarations.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

#include <chrono>
#include <thread>
#include <vector>

#include "platform/win32/tests/xvfb_server.h"
#include "platform/win32/window_state.h"
#include "platform/win32/windows.h"

namespace {

std::vector<UINT> g_messages;

LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP)
        g_messages.push_back(msg);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Runs messages until the predicate holds or about two seconds have passed on a real clock.
template <typename Pred>
bool PumpUntil(Pred done) {
    for (int i = 0; i < 400 && !done(); ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!done())
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return done();
}

TEST(X11Window, LayeredFrameIsShownAndAClickComesBack) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.lpszClassName = u"X11Probe";
    RegisterClassExW(&wc);
    HWND hwnd = CreateWindowExW(WS_EX_LAYERED, u"X11Probe", u"probe", WS_POPUP, 100, 80, 40, 30,
                                nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(hwnd);
    std::vector<uint32_t> pixels(40 * 30, 0xFF2040C0u);
    POINT at = {100, 80};
    SIZE size = {40, 30};
    ASSERT_TRUE(plat::SetLayeredFrame(hwnd, &at, &size, pixels.data(), 40 * 4, 255));
    ShowWindow(hwnd, SW_SHOW);

    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    Window root = DefaultRootWindow(d);
    // The root's pixel at the window's middle shows the frame once the server has it.
    uint32_t seen = 0;
    ASSERT_TRUE(PumpUntil([&] {
        XSync(d, False);
        XImage* image = XGetImage(d, root, 120, 95, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return false;
        seen = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
        XDestroyImage(image);
        return seen == 0x2040C0u;
    })) << std::hex
        << seen;

    XTestFakeMotionEvent(d, -1, 110, 90, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    EXPECT_TRUE(PumpUntil([&] { return g_messages.size() >= 2; }));
    EXPECT_EQ(g_messages, (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
    EXPECT_EQ(GetActiveWindow(), hwnd);
    XCloseDisplay(d);
    DestroyWindow(hwnd);
    plat::SelectWindowBackend("headless");
}

TEST(X11Window, MessageBoxIsAModalWindowThatEnterAnswers) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    // A second thread presses Enter once the box is on the screen (bounded wait).
    std::thread presser([] {
        Display* d = XOpenDisplay(nullptr);
        for (int i = 0; i < 400 && !FindWindowW(u"TolvanMessageBox", u"Question"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        KeyCode enter = XKeysymToKeycode(d, XK_Return);
        XTestFakeKeyEvent(d, enter, True, CurrentTime);
        XTestFakeKeyEvent(d, enter, False, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
    });
    int answer = MessageBoxW(nullptr, u"Apply the profile?", u"Question", MB_YESNO);
    presser.join();
    EXPECT_EQ(answer, IDYES);
    EXPECT_FALSE(FindWindowW(u"TolvanMessageBox", nullptr));
    plat::TakeMessageBoxRecords();
    plat::SelectWindowBackend("headless");
}

}  // namespace
