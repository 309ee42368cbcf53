// A skinned dialog on a real X server (a virtual one the test starts): it maps centred on the
// screen, the server shows the frame the layer tree drew (background image, rounded corners, a
// control), a synthetic click (xdotool) reaches the control under the pointer, and a screenshot of
// the dialog is written to the build folder for a person to look at. Xlib's macros (None, Bool,
// Status) break the declarations of gtest and GDI+, so Xlib comes last.
// clang-format off
#include <gtest/gtest.h>
#include <cairo.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "panel/skin/tests/skin_dialog_fixture.h"
#include "platform/win32/user/tests/xvfb_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace {

// Runs messages until the predicate holds or about two seconds have passed on a real clock.
template <typename Pred>
bool PumpUntil(Pred done) {
    for (int i = 0; i < 400 && !done(); ++i) {
        skin_test::Pump();
        if (!done())
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return done();
}

// Runs xdotool with the arguments and waits for it; false when it cannot be run.
bool Xdotool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = "xdotool";
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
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

uint32_t RootPixel(Display* d, int x, int y) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0xDEADBEEF;
    uint32_t p = uint32_t(XGetPixel(image, 0, 0)) & 0xFFFFFFu;
    XDestroyImage(image);
    return p;
}

void WriteScreenshot(Display* d, const RECT& r, const std::string& path) {
    int w = r.right - r.left, h = r.bottom - r.top;
    XImage* image = XGetImage(d, DefaultRootWindow(d), r.left, r.top, unsigned(w), unsigned(h),
                              AllPlanes, ZPixmap);
    ASSERT_TRUE(image);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    uint32_t* out = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    int stride = cairo_image_surface_get_stride(s) / 4;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[y * stride + x] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFFu;
    cairo_surface_mark_dirty(s);
    EXPECT_EQ(cairo_surface_write_to_png(s, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(s);
    XDestroyImage(image);
}

TEST(X11SkinDialog, MapsCentredShowsTheTreesFrameAndTakesAClick) {
    std::string problem = plat_test::CXvfbServer::Ensure();
    if (!problem.empty())
        GTEST_SKIP() << problem;
    ASSERT_TRUE(plat::SelectWindowBackend("x11"));
    Display* d = XOpenDisplay(nullptr);
    ASSERT_TRUE(d);
    int screenW = DisplayWidth(d, DefaultScreen(d));
    int screenH = DisplayHeight(d, DefaultScreen(d));
    {
        std::u16string image = skin_test::SolidPng("x11_background.png", 300, 200, 0xFFC03020u);
        skin_test::CTestSkinDialog dialog(300, 200, image, 10);
        auto* control = dialog.AddLeaf(40, 60, 140, 110);
        control->color = 0xFF20B040u;
        dialog.CLayerWnd::Invalidate(1);

        RECT r;
        GetWindowRect(dialog.m_hWnd, &r);
        EXPECT_EQ(r.left, screenW / 2 - 150);
        EXPECT_EQ(r.top, screenH / 2 - 100);

        // The server shows the control over the background once the frame has arrived.
        uint32_t atControl = 0, atBackground = 0;
        EXPECT_TRUE(PumpUntil([&] {
            XSync(d, False);
            atControl = RootPixel(d, r.left + 90, r.top + 85);
            atBackground = RootPixel(d, r.left + 220, r.top + 150);
            return atControl == 0x20B040u && atBackground == 0xC03020u;
        })) << std::hex
            << atControl << " " << atBackground;
        // Outside the rounded corner nothing of the dialog is shown; the border is dark.
        EXPECT_NE(RootPixel(d, r.left, r.top), 0xC03020u);
        EXPECT_EQ(RootPixel(d, r.left + 150, r.top), 0u);

        const char* dir = getenv("TOLVAN_BINARY_DIR");
        std::string shot = std::string(dir ? dir : "/tmp") + "/skinned_dialog.png";
        WriteScreenshot(d, r, shot);

        if (!Xdotool({"mousemove", std::to_string(r.left + 90), std::to_string(r.top + 85), "click",
                      "1"})) {
            XCloseDisplay(d);
            plat::SelectWindowBackend("headless");
            GTEST_SKIP() << "xdotool is not installed; the click was not tried";
        }
        auto clicked = [&] {
            int downs = 0, ups = 0;
            for (const auto& e : control->events) {
                downs += e.kind == "down";
                ups += e.kind == "up";
            }
            return downs == 1 && ups == 1;
        };
        EXPECT_TRUE(PumpUntil(clicked));
        EXPECT_EQ(GetActiveWindow(), dialog.m_hWnd);
    }
    XCloseDisplay(d);
    plat::SelectWindowBackend("headless");
}

}  // namespace
