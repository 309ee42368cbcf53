// What the panel's tests on a real X server share, over the platform's (the test screen,
// X11_TEST_OPEN_SCREEN, a pixel read back): waiting on a real clock while the dialog's messages
// run, the pointer and keyboard driven by xdotool, and a rectangle of the screen written as a
// PNG. Include it after gtest and the panel headers: Xlib's macros (None, Bool, Status) break
// their declarations.
#pragma once

#include <cairo.h>
#include <spawn.h>
#include <sys/wait.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>
#include <vector>

#include "panel/skin/layer_wnd.h"
#include "panel/testing/skin_test_support.h"
#include "platform/mfc/wnd.h"
#include "platform/testing/x11_screen.h"

namespace x11_test {

using plat_test::OpenTestScreen;
using plat_test::RootPixel;

// Runs the panel's messages (MFC's pre-translation first) until the predicate holds or about
// `seconds` have passed on a real clock.
template <typename Pred>
bool PumpUntil(Pred done, int seconds = 4) {
    return plat_test::PumpUntil(skin_support::PumpMessages, done, seconds);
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

// Moves the pointer to the centre of the control, a layer of the window, and clicks the left
// button there; false without a window or control, or when xdotool cannot be run.
inline bool ClickCentre(CWnd* window, CLayerWnd* control) {
    if (window == nullptr || control == nullptr)
        return false;
    RECT w, c;
    GetWindowRect(window->m_hWnd, &w);
    control->GetRectInHost(&c);
    return Xdotool({"mousemove", std::to_string(w.left + (c.left + c.right) / 2),
                    std::to_string(w.top + (c.top + c.bottom) / 2), "click", "1"});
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

// What the server shows of the window, once it has drawn what it was asked to, as a PNG.
inline bool WriteWindowScreenshot(Display* d, CWnd* window, const std::string& path) {
    if (window == nullptr || window->m_hWnd == nullptr)
        return false;
    RECT at;
    GetWindowRect(window->m_hWnd, &at);
    XSync(d, False);
    return WriteScreenshot(d, at.left, at.top, at.right - at.left, at.bottom - at.top, path);
}

}  // namespace x11_test
