// What the tests on a real X server share: waiting on a real clock while the dialog's messages
// run, the pointer and keyboard driven by xdotool, and the server's pixels read back (one, or a
// rectangle written as a PNG). Include it after gtest and the panel headers: Xlib's macros
// (None, Bool, Status) break their declarations.
#pragma once

#include <cairo.h>
#include <spawn.h>
#include <sys/wait.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

#include "panel/testing/skin_test_support.h"
#include "platform/testing/xvfb_server.h"

namespace x11_test {

// The test's X server, started when there is none, with the window layer put on it: a display
// connection of the test's own, or null with *skip saying why there is no server to test on
// (the test is then skipped) or *failure why the layer or the connection failed.
inline Display* OpenTestScreen(std::string* skip, std::string* failure) {
    *skip = plat_test::CXvfbServer::Ensure();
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
#define X11_TEST_OPEN_SCREEN(d)                                   \
    std::string d##Skip, d##Failure;                              \
    Display* d = x11_test::OpenTestScreen(&d##Skip, &d##Failure); \
    if (!d##Skip.empty())                                         \
        GTEST_SKIP() << d##Skip;                                  \
    ASSERT_TRUE(d) << d##Failure

// Runs messages until the predicate holds or about `seconds` have passed on a real clock.
template <typename Pred>
bool PumpUntil(Pred done, int seconds = 4) {
    for (int i = 0; i < seconds * 200 && !done(); ++i) {
        skin_support::PumpMessages();
        if (!done())
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return done();
}

// Runs xdotool with the arguments and waits for it; false when it cannot be run.
inline bool Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> copies = args;
    std::string program = "xdotool";
    std::vector<char*> argv{program.data()};
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

// What the server shows in the screen rectangle, as a PNG; false when it cannot be read or
// written.
inline bool WriteScreenshot(Display* d, int left, int top, int width, int height,
                            const std::string& path) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), left, top, unsigned(width), unsigned(height),
                              AllPlanes, ZPixmap);
    if (!image)
        return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    auto* out = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    const int stride = cairo_image_surface_get_stride(s) / 4;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[y * stride + x] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFFu;
    cairo_surface_mark_dirty(s);
    const bool written = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    XDestroyImage(image);
    return written;
}

}  // namespace x11_test
