// Device contexts: memory DCs and their bitmaps, the viewport origin and the clip, copies with
// and without blending, text, and rectangle regions.
#include <gtest/gtest.h>

#include "platform/gdiplus/gdiplus.h"
#include "platform/testing/drawing_environment.h"

namespace {

// A memory DC with a 32-bit DIB section selected into it, so a test can draw through the DC and
// then read or set the same pixels directly in `bits`.
struct MemoryDC {
    MemoryDC(int w, int h) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits),
                                  nullptr, 0);
        previous = SelectObject(dc, bitmap);
        width = w;
    }
    ~MemoryDC() {
        // The order matters: the old object goes back first, because a bitmap still selected into
        // a DC cannot be deleted.
        SelectObject(dc, previous);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    // Rows are packed 32-bit words with row 0 at the top, so the stride is the width: in a DC 20
    // wide, At(5, 4) reads bits[85].
    uint32_t At(int x, int y) const { return bits[y * width + x]; }

    HDC dc;
    HBITMAP bitmap;
    HGDIOBJ previous;
    uint32_t* bits = nullptr;
    int width;
};

TEST(Gdi, MemoryDcDrawsAtItsOriginInsideItsClip) {
    MemoryDC m(20, 20);
    ASSERT_NE(m.bits, nullptr);
    EXPECT_EQ(m.At(0, 0), 0u);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    const RECT r{2, 2, 6, 5};
    FillRect(m.dc, &r, red);
    EXPECT_EQ(m.At(2, 2), 0xFFFF0000u);
    EXPECT_EQ(m.At(5, 4), 0xFFFF0000u);
    EXPECT_EQ(m.At(6, 4), 0u);  // right and bottom edges are outside
    EXPECT_EQ(m.At(5, 5), 0u);

    // The origin is absolute and moves everything drawn after it, GDI+ included.
    POINT old;
    SetViewportOrgEx(m.dc, 10, 10, &old);
    // The second call reports the origin set by the first. Were the two added together, drawing
    // would start at (20, 22) instead of the (10, 12) checked below.
    SetViewportOrgEx(m.dc, 10, 12, &old);
    EXPECT_EQ(old.x, 10);
    EXPECT_EQ(old.y, 10);
    HRGN clip = CreateRectRgn(10, 12, 14, 20);  // device coordinates
    // The DC keeps its own copy of the region, so the handle can be deleted at once while the clip
    // stays in force.
    SelectClipRgn(m.dc, clip);
    DeleteObject(clip);
    RECT box;
    // The box comes back in logical coordinates: device columns 10 to 14 less the origin's 10 give
    // 0 to 4.
    EXPECT_EQ(GetClipBox(m.dc, &box), SIMPLEREGION);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.right, 4);
    {
        Gdiplus::Graphics g(m.dc);
        Gdiplus::SolidBrush blue(Gdiplus::Color(0xFF0000FF));
        // Eight columns from the origin would reach device columns 10 to 17; the clip leaves 10 to
        // 13.
        g.FillRectangle(&blue, 0, 0, 8, 2);
    }
    EXPECT_EQ(m.At(10, 12), 0xFF0000FFu);
    EXPECT_EQ(m.At(13, 13), 0xFF0000FFu);
    EXPECT_EQ(m.At(14, 12), 0u);  // clipped
    // Larger than the bitmap on each side, so only the clip can limit this fill.
    const RECT all{-100, -100, 100, 100};
    FillRect(m.dc, &all, red);
    EXPECT_EQ(m.At(9, 12), 0u);
    EXPECT_EQ(m.At(11, 19), 0xFFFF0000u);
    SelectClipRgn(m.dc, nullptr);
    SetViewportOrgEx(m.dc, 0, 0, nullptr);

    // A selected bitmap cannot be deleted.
    EXPECT_FALSE(DeleteObject(m.bitmap));
    DeleteObject(red);
}

TEST(Gdi, CopiesKeepAlphaAndBlendingScalesIt) {
    MemoryDC src(4, 4), dst(8, 8);
    src.bits[0] = 0x80800000u;  // premultiplied half-transparent red
    src.bits[1] = 0xFF00FF00u;
    // SRCCOPY moves the pixels unchanged, alpha included; nothing is blended with the destination.
    EXPECT_TRUE(BitBlt(dst.dc, 2, 3, 2, 1, src.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(dst.At(2, 3), 0x80800000u);
    EXPECT_EQ(dst.At(3, 3), 0xFF00FF00u);

    const RECT all{0, 0, 8, 8};
    HBRUSH black = CreateSolidBrush(0);
    // Makes the destination opaque, which the alpha check below depends on: 128 from the source
    // plus 127 left of the black's 255 gives 255.
    FillRect(dst.dc, &all, black);
    DeleteObject(black);
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 128, AC_SRC_ALPHA};
    // The source is the opaque green at (1, 0). Scaled by the constant alpha 128 of 255 over
    // black, its green comes out near 128.
    EXPECT_TRUE(AlphaBlend(dst.dc, 0, 0, 1, 1, src.dc, 1, 0, 1, 1, blend));
    const uint32_t p = dst.At(0, 0);
    EXPECT_EQ(p >> 24, 0xFFu);
    EXPECT_NEAR(int((p >> 8) & 0xFF), 128, 2);

    // A copy of the DC onto itself at an overlapping place reads the old pixels.
    dst.bits[0] = 0xFF0000FFu;
    dst.bits[1] = 0xFF00FF00u;
    // Copying in place from the left would overwrite x = 1 with blue before it was read, leaving x
    // = 2 blue as well.
    BitBlt(dst.dc, 1, 0, 2, 1, dst.dc, 0, 0, SRCCOPY);
    EXPECT_EQ(dst.At(1, 0), 0xFF0000FFu);
    EXPECT_EQ(dst.At(2, 0), 0xFF00FF00u);
}

TEST(Gdi, TextIsMeasuredAndDrawnInTheTextColour) {
    MemoryDC m(100, 30);
    LOGFONTW lf{};
    // A negative height sets the character height without internal leading, so the measured line,
    // near 17, is taller than 15.
    lf.lfHeight = -15;
    lf.lfWeight = FW_MEDIUM;
    const std::u16string face = u"Arial";
    // No terminator is copied; the zeroed structure supplies it.
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    HFONT font = CreateFontIndirectW(&lf);
    HGDIOBJ oldFont = SelectObject(m.dc, font);
    SIZE one, two;
    GetTextExtentPoint32W(m.dc, u"ab", 2, &one);
    GetTextExtentPoint32W(m.dc, u"abab", 4, &two);
    EXPECT_GT(one.cx, 5);
    EXPECT_NEAR(two.cx, 2 * one.cx, 2);
    EXPECT_NEAR(one.cy, 17, 4);
    TEXTMETRICW tm;
    ASSERT_TRUE(GetTextMetricsW(m.dc, &tm));
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    EXPECT_GT(tm.tmAveCharWidth, 3);

    RECT calc{0, 0, 1000, 0};
    // DT_CALCRECT only grows the rectangle and draws nothing, so the bitmap is still blank for the
    // pixel count below.
    DrawTextW(m.dc, u"Line one\nLine two", -1, &calc, DT_CALCRECT | DT_NOPREFIX);
    EXPECT_GE(calc.bottom, 2 * one.cy - 2);

    SetBkMode(m.dc, TRANSPARENT);
    SetTextColor(m.dc, RGB(0, 0, 255));
    RECT r{0, 0, 100, 30};
    DrawTextW(m.dc, u"MMM", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    int blue = 0, left = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 100; ++x) {
            const uint32_t p = m.At(x, y);
            // In the bitmap blue is the low byte and red the third. Faint edge pixels of the
            // glyphs fall below 200 and are not counted.
            if ((p & 0xFF) > 200 && ((p >> 16) & 0xFF) < 50) {
                ++blue;
                if (x < 25)
                    ++left;
            }
        }
    EXPECT_GT(blue, 20);
    EXPECT_EQ(left, 0);  // centred
    SelectObject(m.dc, oldFont);
    EXPECT_TRUE(DeleteObject(font));
}

TEST(Gdi, RegionsCombineAndRoundedCornersAreCut) {
    HRGN a = CreateRectRgn(0, 0, 10, 10);
    HRGN b = CreateRectRgn(5, 5, 15, 15);
    // CombineRgn needs an existing region to write into; each case replaces its contents.
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    struct Case {
        int mode;
        int type;
        POINT in, notIn;
        RECT box;
    };
    // The squares overlap in (5, 5) to (10, 10). Only that intersection is a single rectangle,
    // hence SIMPLEREGION. For RGN_OR, (12, 2) lies within the bounding box but in neither square.
    const Case cases[] = {
        {RGN_AND, SIMPLEREGION, {7, 7}, {2, 2}, {5, 5, 10, 10}},
        {RGN_OR, COMPLEXREGION, {12, 12}, {12, 2}, {0, 0, 15, 15}},
        {RGN_DIFF, COMPLEXREGION, {2, 7}, {7, 7}, {0, 0, 10, 10}},
        {RGN_XOR, COMPLEXREGION, {12, 7}, {7, 7}, {0, 0, 15, 15}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CombineRgn(out, a, b, c.mode), c.type) << c.mode;
        EXPECT_TRUE(PtInRegion(out, c.in.x, c.in.y)) << c.mode;
        EXPECT_FALSE(PtInRegion(out, c.notIn.x, c.notIn.y)) << c.mode;
        RECT box;
        GetRgnBox(out, &box);
        EXPECT_TRUE(EqualRect(&box, &c.box)) << c.mode;
    }
    // An ellipse 25 across rounds each corner with a radius of 12.5, so (0, 0) is cut away while
    // (12, 0), where the curve meets the top edge, is kept.
    HRGN round = CreateRoundRectRgn(0, 0, 100, 50, 25, 25);
    EXPECT_FALSE(PtInRegion(round, 0, 0));
    EXPECT_FALSE(PtInRegion(round, 99, 49));
    EXPECT_TRUE(PtInRegion(round, 12, 0));
    EXPECT_TRUE(PtInRegion(round, 0, 25));
    EXPECT_TRUE(PtInRegion(round, 50, 49));
    // The region moves in place and its left edge is now at 10, which puts (5, 25) outside.
    OffsetRgn(round, 10, 0);
    EXPECT_FALSE(PtInRegion(round, 5, 25));
    for (HRGN r : {a, b, out, round})
        EXPECT_TRUE(DeleteObject(r));
    EXPECT_FALSE(DeleteObject(a));  // already gone
}

TEST(Gdi, FrameworkWrappersSelectAndRestore) {
    CDC mem;
    ASSERT_TRUE(mem.CreateCompatibleDC(nullptr));
    CBitmap bmp;
    ASSERT_TRUE(bmp.CreateCompatibleBitmap(&mem, 10, 10));
    CBitmap* previous = mem.SelectObject(&bmp);
    ASSERT_NE(previous, nullptr);
    // Takes a position and a size, not two corners: pixels 1 to 3 are filled both ways.
    mem.FillSolidRect(1, 1, 3, 3, RGB(0, 255, 0));
    EXPECT_EQ(mem.GetPixel(2, 2), RGB(0, 255, 0));
    mem.SetViewportOrg(5, 5);
    EXPECT_EQ(mem.GetViewportOrg().x, 5);
    // Reads go through the origin too: -3 + 5 is device pixel 2, the one read before.
    EXPECT_EQ(mem.GetPixel(-3, -3), RGB(0, 255, 0));
    // Needed before the deletion below, which succeeds only once the bitmap is out of the DC.
    mem.SelectObject(previous);
    EXPECT_TRUE(bmp.DeleteObject());
}

}  // namespace

// The drawing environment of this program is set up in graphics_test.cpp.
