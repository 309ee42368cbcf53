// A skinned dialog on a real X server (a virtual one the test starts): it maps centred on the
// screen, the server shows the frame the layer tree drew (background image, rounded corners, a
// control), a synthetic click (xdotool) reaches the control under the pointer, and a screenshot of
// the dialog is written to the build folder for a person to look at. Xlib's macros (None, Bool,
// Status) break the declarations of gtest and GDI+, so Xlib comes last.
// clang-format off
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "panel/skin/tests/skin_dialog_fixture.h"
#include "panel/testing/x11_screen.h"
// clang-format on

namespace {

using x11_test::PumpUntil;
using x11_test::RootPixel;
using x11_test::Xdotool;

TEST(X11SkinDialog, MapsCentredShowsTheTreesFrameAndTakesAClick) {
    X11_TEST_OPEN_SCREEN(d);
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
        EXPECT_TRUE(
            x11_test::WriteScreenshot(d, r.left, r.top, r.right - r.left, r.bottom - r.top, shot));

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
