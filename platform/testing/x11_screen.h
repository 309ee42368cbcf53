// What the tests on a real X server share at the platform's level: the test's X server with the
// window layer put on it, waiting on a real clock while the windows' messages run, and the
// server's pixels read back. Include it after gtest and the window layer's headers: Xlib's macros
// (None, Bool, Status) break their declarations.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

// clang-format off
#include "platform/win32user/message_queue.h"
#include "platform/win32user/winuser.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "platform/testing/wait_guard.h"
#include "platform/testing/xvfb_server.h"
// clang-format on

namespace plat_test {

// The test's X server, started when there is none, with the window layer put on it: a display
// connection of the test's own, or null with *skip saying why there is no server to test on
// (the test is then skipped) or *failure why the layer or the connection failed.
inline Display* OpenTestScreen(std::string* skip, std::string* failure) {
    *skip = CXvfbServer::Ensure();
    if (!skip->empty())
        return nullptr;
    if (!plat::SelectWindowBackend("x11")) {
        *failure = "the window layer cannot use the X server";
        return nullptr;
    }
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr)
        *failure = "the X server takes no connection";
    return d;
}

// Opens the test screen into `d`, or skips or fails the test.
#define X11_TEST_OPEN_SCREEN(d)                                    \
    std::string d##Skip, d##Failure;                               \
    Display* d = plat_test::OpenTestScreen(&d##Skip, &d##Failure); \
    if (!d##Skip.empty())                                          \
        GTEST_SKIP() << d##Skip;                                   \
    ASSERT_TRUE(d) << d##Failure

// Runs the thread's window messages.
inline void PumpWindowMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Runs messages with `pump` until the predicate holds; false when it still does not once the
// guard has passed on the real clock.
template <typename Pump, typename Pred>
bool PumpUntil(Pump pump, Pred done) {
    const auto end = std::chrono::steady_clock::now() + WaitGuard();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        pump();
        if (!done())
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

// Runs messages with `pump` while `ms` milliseconds pass on the real clock. Only for what must let
// real time pass (a delay the program keeps, such as a tooltip's or a double click's); what waits
// for something to happen waits on it with PumpUntil.
template <typename Pump>
void PumpFor(Pump pump, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
        pump();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(std::min<long long>(left.count(), 5)),
                                  QS_ALLINPUT);
    }
}

// The RGB the server shows at a screen point.
inline uint32_t RootPixel(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0xDEADBEEF;
    uint32_t p = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
    XDestroyImage(image);
    return p;
}

}  // namespace plat_test
