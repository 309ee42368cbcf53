// What the tests on a real X server share at the platform's level: the test's X server with the
// window layer put on it, waiting on a real clock while the windows' messages run, and the
// server's pixels read back. Include it after gtest and the window layer's headers: Xlib's macros
// (None, Bool, Status) break their declarations.
#pragma once

#include <cstdint>
#include <string>

// clang-format off
#include "platform/win32user/message_queue.h"
#include "platform/win32user/winuser.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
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

// Runs messages with `pump` until the predicate holds or about `seconds` have passed on a real
// clock (the X server answers in its own time).
template <typename Pump, typename Pred>
bool PumpUntil(Pump pump, Pred done, int seconds = 4) {
    for (int i = 0; i < seconds * 200 && !done(); ++i) {
        pump();
        if (!done())
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return done();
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
