// A program that does not declare that it handles the display's resolution, on a headless display
// of 192 dpi: it still counts in pixels of 96 dpi, its layered window is twice the size in the
// display's pixels, and the text it draws is drawn at the display's resolution (glyph edges as
// sharp as at 96 dpi, not the soft edges of a picture enlarged afterwards). A program that
// declares it is left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/gdiplus/gdiplus.h"
#include "platform/testing/text_ink.h"
#include "platform/testing/window_class.h"
#include "platform/win32user/windows.h"

namespace {

LRESULT CALLBACK PlainProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// What a layered window of the logical size shows after the program drew a word on it, as the
// skinned dialogs draw: a DIB section in a memory DC, GDI+ text, UpdateLayeredWindow.
struct Shown {
    std::vector<uint32_t> pixels;
    int width = 0;
    int height = 0;
    RECT logical = {};
};

Shown ShowWord(int width, int height) {
    HWND window = CreateWindowExW(WS_EX_LAYERED, u"ScalePlain", u"w", WS_POPUP | WS_VISIBLE, 40, 30,
                                  width, height, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(window);
    HDC memory = CreateCompatibleDC(nullptr);
    BITMAPINFO info = {};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), width, height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, dib);
    {
        Gdiplus::Graphics graphics(memory);
        Gdiplus::SolidBrush white{Gdiplus::Color(0xFFFFFFFF)};
        graphics.FillRectangle(&white, 0, 0, width, height);
        graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
        Gdiplus::Font font(u"Liberation Sans", 20, Gdiplus::FontStyleRegular, Gdiplus::UnitPixel);
        Gdiplus::SolidBrush black{Gdiplus::Color(0xFF000000)};
        graphics.DrawString(u"Kbdq", -1, &font, Gdiplus::PointF(4, 4), &black);
    }
    POINT to = {40, 30}, from = {0, 0};
    SIZE size = {width, height};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    EXPECT_TRUE(
        UpdateLayeredWindow(window, nullptr, &to, &size, memory, &from, 0, &blend, ULW_ALPHA));
    Shown shown;
    EXPECT_TRUE(plat::ReadWindowFrame(window, &shown.pixels, &shown.width, &shown.height));
    GetWindowRect(window, &shown.logical);
    SelectObject(memory, old);
    DeleteObject(dib);
    DeleteDC(memory);
    DestroyWindow(window);
    return shown;
}

class DisplayScaleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(plat::SelectWindowBackend("headless"));
        ASSERT_TRUE(plat_test::EnsureWindowClass(u"ScalePlain", PlainProc));
    }
    void TearDown() override { plat::SetHeadlessDpi(96); }
};

TEST_F(DisplayScaleTest, At192DpiTheWindowAndItsTextAreTwiceTheSizeAndDrawnSharp) {
    plat::SetHeadlessDpi(96);
    EXPECT_EQ(plat::DisplayScale(), 1.0);
    const Shown at96 = ShowWord(120, 40);
    plat::SetHeadlessDpi(192);
    EXPECT_EQ(plat::DisplayScale(), 2.0);
    const Shown at192 = ShowWord(120, 40);

    // The program's view is the same at both resolutions.
    EXPECT_EQ(at96.logical.right - at96.logical.left, 120);
    EXPECT_EQ(at192.logical.right - at192.logical.left, 120);
    EXPECT_EQ(at192.logical.bottom - at192.logical.top, 40);
    // On the display it is twice the size.
    EXPECT_EQ(at96.width, 120);
    EXPECT_EQ(at96.height, 40);
    EXPECT_EQ(at192.width, 240);
    EXPECT_EQ(at192.height, 80);

    const plat_test::TextInk small =
        plat_test::MeasureTextInk(at96.pixels, at96.width, RECT{0, 0, at96.width, at96.height});
    const plat_test::TextInk large =
        plat_test::MeasureTextInk(at192.pixels, at192.width, RECT{0, 0, at192.width, at192.height});
    ASSERT_GT(small.rows, 10);
    EXPECT_NEAR(large.rows, 2 * small.rows, 3) << small.rows;
    // Sharp: the share of edge pixels falls to about half, where an enlarged picture keeps it.
    EXPECT_LT(large.edgeShare, 0.75 * small.edgeShare) << small.edgeShare << " " << large.edgeShare;
}

// The declaration holds for the rest of the process: this test comes last.
TEST_F(DisplayScaleTest, BitmapsOfPixelsAreEnlargedAndADeclaringProgramIsNotScaled) {
    plat::SetHeadlessDpi(192);
    EXPECT_EQ(plat::DisplayScale(), 2.0);
    // Pixels a program gives as pixels stay so: a plain bitmap of 2 x 2 is enlarged to the
    // window's 4 x 4 display pixels.
    HWND window = CreateWindowExW(WS_EX_LAYERED, u"ScalePlain", u"w", WS_POPUP | WS_VISIBLE, 0, 0,
                                  2, 2, nullptr, nullptr, nullptr, nullptr);
    const uint32_t red[4] = {0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u, 0xFFFF0000u};
    HBITMAP plain = CreateBitmap(2, 2, 1, 32, red);
    HDC memory = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(memory, plain);
    POINT from = {0, 0};
    SIZE size = {2, 2};
    BLENDFUNCTION blend = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ASSERT_TRUE(
        UpdateLayeredWindow(window, nullptr, nullptr, &size, memory, &from, 0, &blend, ULW_ALPHA));
    std::vector<uint32_t> pixels;
    int w = 0, h = 0;
    ASSERT_TRUE(plat::ReadWindowFrame(window, &pixels, &w, &h));
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(pixels[5], 0xFFFF0000u);
    SelectObject(memory, old);
    DeleteObject(plain);
    DeleteDC(memory);
    DestroyWindow(window);

    EXPECT_TRUE(SetProcessDPIAware());
    EXPECT_EQ(plat::DisplayScale(), 1.0);
    const Shown aware = ShowWord(120, 40);
    EXPECT_EQ(aware.width, 120);
    EXPECT_EQ(aware.height, 40);
}

}  // namespace
