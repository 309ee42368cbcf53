// Drawing on bitmaps: coverage of fills and lines, images with source parts and colour
// matrices, clipping and transforms, pixel access and decoding of the file formats.
#include <gtest/gtest.h>

#include <memory>

#include "platform/common/utf.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/testing/drawing_environment.h"
#include "platform/testing/fixture_images.h"

using namespace Gdiplus;

TOLVAN_DRAWING_TEST_ENVIRONMENT();

namespace {

ARGB PixelOf(Bitmap& b, int x, int y) {
    Color c;
    EXPECT_EQ(b.GetPixel(x, y, &c), Ok);
    return c.GetValue();
}

int InkedPixels(Bitmap& b) {
    int ink = 0;
    for (UINT y = 0; y < b.GetHeight(); ++y)
        for (UINT x = 0; x < b.GetWidth(); ++x)
            ink += PixelOf(b, int(x), int(y)) != 0 ? 1 : 0;
    return ink;
}

// A 2 x 2 image of four colours: red, green / blue, white.
std::unique_ptr<Bitmap> Quad() {
    auto b = std::make_unique<Bitmap>(2, 2);
    b->SetPixel(0, 0, Color(0xFFFF0000));
    b->SetPixel(1, 0, Color(0xFF00FF00));
    b->SetPixel(0, 1, Color(0xFF0000FF));
    b->SetPixel(1, 1, Color(0xFFFFFFFF));
    return b;
}

TEST(GdiplusBitmap, PixelsKeepStraightAlphaThroughLockBits) {
    Bitmap b(4, 3);
    EXPECT_EQ(b.GetWidth(), 4u);
    EXPECT_EQ(b.GetHeight(), 3u);
    EXPECT_EQ(PixelOf(b, 0, 0), 0u);  // a new bitmap is transparent
    b.SetPixel(1, 1, Color(0x80FF0000));
    EXPECT_EQ(PixelOf(b, 1, 1), 0x80FF0000u);
    Color c;
    EXPECT_EQ(b.GetPixel(4, 0, &c), InvalidParameter);

    BitmapData data;
    Rect r(1, 1, 2, 1);
    ASSERT_EQ(b.LockBits(&r, ImageLockModeRead | ImageLockModeWrite, PixelFormat32bppARGB, &data),
              Ok);
    auto* row = static_cast<uint32_t*>(data.Scan0);
    EXPECT_EQ(row[0], 0x80FF0000u);
    row[1] = 0xFF00FF00u;
    EXPECT_EQ(b.LockBits(&r, ImageLockModeRead, PixelFormat32bppARGB, &data), WrongState);
    ASSERT_EQ(b.UnlockBits(&data), Ok);
    EXPECT_EQ(PixelOf(b, 2, 1), 0xFF00FF00u);

    ASSERT_EQ(b.LockBits(&r, ImageLockModeRead, PixelFormat32bppPARGB, &data), Ok);
    EXPECT_EQ(static_cast<uint32_t*>(data.Scan0)[0], 0x80800000u);  // premultiplied
    b.UnlockBits(&data);

    std::unique_ptr<Bitmap> part(b.Clone(1, 1, 2, 1, PixelFormat32bppARGB));
    EXPECT_EQ(PixelOf(*part, 1, 0), 0xFF00FF00u);
}

TEST(GdiplusGraphics, FillsPutPixelCentresOnIntegerCoordinates) {
    Bitmap b(10, 10);
    Graphics g(&b);
    SolidBrush red(Color(0xFFFF0000));
    g.FillRectangle(&red, 2, 2, 4, 4);
    EXPECT_EQ(PixelOf(b, 2, 2), 0xFFFF0000u);
    EXPECT_EQ(PixelOf(b, 5, 5), 0xFFFF0000u);
    EXPECT_EQ(PixelOf(b, 6, 5), 0u);
    EXPECT_EQ(PixelOf(b, 1, 2), 0u);

    // A one-pixel line on row 7 covers that row only, anti-aliased or not.
    Pen blue(Color(0xFF0000FF), 1);
    g.SetSmoothingMode(SmoothingModeAntiAlias);
    g.DrawLine(&blue, 0, 7, 9, 7);
    EXPECT_EQ(PixelOf(b, 4, 7), 0xFF0000FFu);
    EXPECT_EQ(PixelOf(b, 4, 6), 0u);
    EXPECT_EQ(PixelOf(b, 4, 8), 0u);

    // Anti-aliased fills have soft edges round a solid inside.
    Bitmap soft(10, 10);
    Graphics gs(&soft);
    gs.SetSmoothingMode(SmoothingModeAntiAlias);
    gs.FillRectangle(&red, 2, 2, 4, 4);
    EXPECT_EQ(PixelOf(soft, 3, 3), 0xFFFF0000u);
    const BYTE edge = BYTE(PixelOf(soft, 2, 3) >> 24);
    EXPECT_GT(edge, 64);
    EXPECT_LT(edge, 192);
}

TEST(GdiplusGraphics, DrawImageMapsSourcePartsAndAppliesColourMatrices) {
    auto quad = Quad();
    Bitmap b(8, 8);
    Graphics g(&b);
    g.SetInterpolationMode(InterpolationModeNearestNeighbor);
    g.DrawImage(quad.get(), Rect(0, 0, 8, 8), 0, 0, 2, 2, UnitPixel);
    EXPECT_EQ(PixelOf(b, 1, 1), 0xFFFF0000u);
    EXPECT_EQ(PixelOf(b, 6, 1), 0xFF00FF00u);
    EXPECT_EQ(PixelOf(b, 1, 6), 0xFF0000FFu);
    EXPECT_EQ(PixelOf(b, 6, 6), 0xFFFFFFFFu);

    // A source part stretched with a smooth filter never picks up its neighbours.
    g.SetInterpolationMode(InterpolationModeHighQualityBicubic);
    g.DrawImage(quad.get(), Rect(0, 0, 8, 4), 1, 0, 1, 1, UnitPixel);
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(PixelOf(b, x, 2), 0xFF00FF00u) << x;

    // An alpha-only matrix scales alpha; the grey one turns red into its luma.
    ColorMatrix alpha = {
        {{1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 0.4f, 0}, {0, 0, 0, 0, 1}}};
    ImageAttributes attrs;
    attrs.SetColorMatrix(&alpha, ColorMatrixFlagsDefault, ColorAdjustTypeBitmap);
    Bitmap out(2, 2);
    Graphics go(&out);
    go.DrawImage(quad.get(), Rect(0, 0, 2, 2), 0, 0, 2, 2, UnitPixel, &attrs);
    EXPECT_EQ(PixelOf(out, 0, 0) >> 24, 102u);
    EXPECT_EQ(PixelOf(out, 0, 0) & 0xFFFFFF, 0xFF0000u);

    ColorMatrix grey = {{{0.299f, 0.299f, 0.299f, 0, 0},
                         {0.587f, 0.587f, 0.587f, 0, 0},
                         {0.114f, 0.114f, 0.114f, 0, 0},
                         {0, 0, 0, 0.5f, 0},
                         {0, 0, 0, 0, 1}}};
    attrs.SetColorMatrix(&grey);
    go.Clear(Color(0));
    go.DrawImage(quad.get(), Rect(0, 0, 2, 2), 0, 0, 2, 2, UnitPixel, &attrs);
    const ARGB g00 = PixelOf(out, 0, 0);
    EXPECT_NEAR(int(g00 >> 24), 128, 1);
    EXPECT_NEAR(int((g00 >> 16) & 0xFF), 76, 2);
    EXPECT_EQ((g00 >> 16) & 0xFF, g00 & 0xFF);
}

TEST(GdiplusGraphics, ClipsStayInDeviceSpaceAndTransformsMoveDrawing) {
    Bitmap b(20, 20);
    Graphics g(&b);
    GraphicsPath tri;
    const Point pts[] = {Point(0, 0), Point(20, 0), Point(0, 20)};
    tri.AddPolygon(pts, 3);
    g.SetClip(&tri);
    g.Clear(Color(0xFF00FF00));
    EXPECT_EQ(PixelOf(b, 2, 2), 0xFF00FF00u);
    EXPECT_EQ(PixelOf(b, 17, 17), 0u);
    // Clipping is never anti-aliased.
    for (int i = 0; i < 20; ++i) {
        const ARGB p = PixelOf(b, i, 19 - i);
        EXPECT_TRUE(p == 0 || p == 0xFF00FF00u) << i;
    }

    Region saved;
    g.TranslateTransform(5, 5);
    g.GetClip(&saved);
    EXPECT_TRUE(saved.IsVisible(-3, -3));  // (2, 2) on the device
    g.ResetClip();
    g.SetClip(RectF(0, 0, 4, 4));  // device (5, 5) .. (9, 9)
    SolidBrush red(Color(0xFFFF0000));
    g.FillRectangle(&red, -5, -5, 30, 30);
    EXPECT_EQ(PixelOf(b, 6, 6), 0xFFFF0000u);
    EXPECT_NE(PixelOf(b, 10, 6), 0xFFFF0000u);
    g.SetClip(&saved);
    g.ResetTransform();
    g.Clear(Color(0xFF0000FF));
    EXPECT_EQ(PixelOf(b, 2, 2), 0xFF0000FFu);
    EXPECT_EQ(PixelOf(b, 17, 17), 0u);

    Matrix m;
    m.Translate(10, 0);
    m.Rotate(90);  // prepended: rotate first, then move
    PointF p(1, 0);
    m.TransformPoints(&p);
    EXPECT_NEAR(p.X, 10, 1e-4);
    EXPECT_NEAR(p.Y, 1, 1e-4);
    m.Invert();
    m.TransformPoints(&p);
    EXPECT_NEAR(p.X, 1, 1e-4);
    EXPECT_NEAR(p.Y, 0, 1e-4);
}

TEST(GdiplusGraphics, GradientsRunAlongTheirModeAndTile) {
    Bitmap b(20, 20);
    Graphics g(&b);
    LinearGradientBrush v(Rect(0, 0, 20, 10), Color(0xFF000000), Color(0xFFFFFFFF),
                          LinearGradientModeVertical);
    g.FillRectangle(&v, 0, 0, 20, 20);
    const int top = PixelOf(b, 5, 1) & 0xFF, mid = PixelOf(b, 5, 5) & 0xFF,
              low = PixelOf(b, 5, 9) & 0xFF;
    EXPECT_LT(top, mid);
    EXPECT_LT(mid, low);
    EXPECT_EQ(PixelOf(b, 5, 5), PixelOf(b, 15, 5));       // constant across
    EXPECT_NEAR(int(PixelOf(b, 5, 11) & 0xFF), top, 16);  // the tile repeats below
}

TEST(GdiplusPath, RoundedFiguresAndVisibility) {
    GraphicsPath p;
    p.AddArc(0, 0, 25, 25, 180, 90);
    p.AddArc(75, 0, 25, 25, 270, 90);
    p.AddArc(75, 75, 25, 25, 0, 90);
    p.AddArc(0, 75, 25, 25, 90, 90);
    p.CloseFigure();
    EXPECT_TRUE(p.IsVisible(50, 50));
    EXPECT_TRUE(p.IsVisible(50, 1));
    EXPECT_FALSE(p.IsVisible(1, 1));  // the corner is cut
    RectF bounds;
    p.GetBounds(&bounds);
    EXPECT_NEAR(bounds.X, 0, 1e-3);
    EXPECT_NEAR(bounds.Width, 100, 1e-3);

    GraphicsPath text;
    ASSERT_EQ(text.AddString(u"I", -1, FontFamily::GenericSansSerif(), FontStyleBold, 40,
                             PointF(0, 0), nullptr),
              Ok);
    EXPECT_GT(text.GetPointCount(), 3);
}

TEST(GdiplusImage, DecodesEachFormatAndRefusesBadFiles) {
    testimg::TempMachine machine;
    GdkPixbuf* src = testimg::SolidPixbuf(6, 5, 0xFF2050A0, 0xFFFF00FF);
    ASSERT_TRUE(testimg::Save(src, machine.HostFile(u"C:\\img\\a.png"), "png"));
    ASSERT_TRUE(testimg::Save(src, machine.HostFile(u"C:\\img\\a.bmp"), "bmp"));
    ASSERT_TRUE(testimg::Save(src, machine.HostFile(u"C:\\img\\a.jpg"), "jpeg"));
    g_object_unref(src);
    for (const char16_t* name : {u"C:\\img\\a.png", u"C:\\img\\a.bmp", u"C:\\IMG\\A.JPG"}) {
        Bitmap b(name);
        ASSERT_EQ(b.GetLastStatus(), Ok) << plat::Utf16ToUtf8(name);
        EXPECT_EQ(b.GetWidth(), 6u);
        EXPECT_EQ(b.GetHeight(), 5u);
        const ARGB c = PixelOf(b, 4, 3);
        EXPECT_NEAR(int((c >> 16) & 0xFF), 0x20, 10);  // JPEG is lossy
        EXPECT_NEAR(int(c & 0xFF), 0xA0, 10);
    }
    Bitmap png(u"C:\\img\\a.png");
    EXPECT_EQ(PixelOf(png, 0, 0), 0xFFFF00FFu);

    // A GIF shows its first frame.
    testimg::WriteGif(machine.HostFile(u"C:\\img\\anim.gif"), {0xFF0000, 0x0000FF});
    std::unique_ptr<Image> gif(Image::FromFile(u"C:\\img\\anim.gif"));
    ASSERT_EQ(gif->GetLastStatus(), Ok);
    Bitmap out(4, 4);
    Graphics(&out).DrawImage(gif.get(), 0, 0);
    EXPECT_EQ(PixelOf(out, 2, 2), 0xFFFF0000u);
    // Its frames are there for whoever animates it.
    EXPECT_EQ(gif->GetFrameCount(&FrameDimensionTime), 2u);
    const UINT size = gif->GetPropertyItemSize(PropertyTagFrameDelay);
    std::vector<uint8_t> buffer(size);
    auto* item = reinterpret_cast<PropertyItem*>(buffer.data());
    ASSERT_EQ(gif->GetPropertyItem(PropertyTagFrameDelay, size, item), Ok);
    ASSERT_EQ(item->length, 2 * sizeof(LONG));
    EXPECT_EQ(static_cast<LONG*>(item->value)[1], 10);
    ASSERT_EQ(gif->SelectActiveFrame(&FrameDimensionTime, 1), Ok);
    Graphics(&out).DrawImage(gif.get(), 0, 0);
    EXPECT_EQ(PixelOf(out, 2, 2), 0xFF0000FFu);
    EXPECT_EQ(gif->SelectActiveFrame(&FrameDimensionTime, 2), InvalidParameter);
    EXPECT_EQ(png.GetFrameCount(&FrameDimensionTime), 0u);
    EXPECT_EQ(png.GetFrameCount(&FrameDimensionPage), 1u);
    EXPECT_EQ(png.GetPropertyItem(PropertyTagFrameDelay, 0, nullptr), PropertyNotFound);

    Bitmap missing(u"C:\\img\\none.png");
    EXPECT_EQ(missing.GetLastStatus(), FileNotFound);
    EXPECT_EQ(missing.GetWidth(), 0u);
    std::ofstream(machine.HostFile(u"C:\\img\\junk.png")) << "not an image";
    EXPECT_NE(Bitmap(u"C:\\img\\junk.png").GetLastStatus(), Ok);
    // A header that claims 60000 x 60000 pixels is refused before anything is allocated.
    testimg::WriteHugeBmpHeader(machine.HostFile(u"C:\\img\\huge.bmp"));
    EXPECT_EQ(Bitmap(u"C:\\img\\huge.bmp").GetLastStatus(), OutOfMemory);
}

// What a file may take once decoded is bounded in bytes, so a small file cannot ask for
// hundreds of megabytes with sides that each look reasonable, while a full-screen skin
// background still loads. These files carry no picture: a size the bound admits gets as far
// as decoding and fails there.
TEST(GdiplusImage, DecodedSizeIsBoundedByMemory) {
    testimg::TempMachine machine;
    struct Case {
        uint32_t width, height;
        Status status;
    };
    const Case cases[] = {
        {3840, 2160, UnknownImageFormat},  // a 4K screen: 33 MB
        {2160, 3840, UnknownImageFormat},
        {8192, 8192, OutOfMemory},  // 268 MB from a file of 80 bytes
        {4096, 4096, OutOfMemory},  // 67 MB
        {16384, 1, UnknownImageFormat},
        {16385, 1, OutOfMemory},  // wider than any bitmap
    };
    for (const Case& c : cases) {
        const std::string host = machine.HostFile(u"C:\\img\\declared.png");
        testimg::WritePngHeader(host, c.width, c.height);
        Bitmap b(u"C:\\img\\declared.png");
        EXPECT_EQ(b.GetLastStatus(), c.status) << c.width << " x " << c.height;
        EXPECT_EQ(b.GetWidth(), 0u);
    }
}

TEST(GdiplusText, FacesMapOntoInstalledFontsAndTextIsMeasuredAndDrawn) {
    EXPECT_EQ(FontFamily(u"Arial").GetLastStatus(), Ok);
    EXPECT_EQ(FontFamily(u"\u9ED1\u4F53").GetLastStatus(), Ok);
    EXPECT_EQ(FontFamily(u"No Such Face 123").GetLastStatus(), FontFamilyNotFound);
    EXPECT_EQ(plat::SubstituteFace(u"arial"), "Liberation Sans");
    EXPECT_EQ(plat::SubstituteFace(u"\u9ED1\u4F53"), "WenQuanYi Zen Hei");

    Bitmap b(120, 40);
    Graphics g(&b);
    Font font(u"Arial", 12, FontStyleRegular, UnitPixel);
    RectF shortBox, longBox, cjk;
    g.MeasureString(u"Hi", -1, &font, RectF(), &shortBox);
    g.MeasureString(u"Hello world", -1, &font, RectF(), &longBox);
    g.MeasureString(u"\u97F3\u91CF", -1, &font, RectF(), &cjk);
    EXPECT_GT(shortBox.Width, 8);
    EXPECT_GT(longBox.Width, shortBox.Width * 2);
    EXPECT_LT(longBox.Width, 90);
    EXPECT_NEAR(longBox.Height, 14, 4);
    EXPECT_GT(cjk.Width, 20);  // the CJK face has the glyphs

    // Drawn text lands inside its box, centred, and nowhere else.
    SolidBrush black(Color(0xFF000000));
    StringFormat fmt;
    fmt.SetAlignment(StringAlignmentCenter);
    fmt.SetLineAlignment(StringAlignmentCenter);
    g.SetTextRenderingHint(TextRenderingHintAntiAlias);
    g.DrawString(u"WWW", -1, &font, RectF(40, 10, 40, 20), &fmt, &black);
    int inside = 0, outside = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x) {
            const bool ink = (PixelOf(b, x, y) >> 24) > 128;
            const bool inBox = x >= 40 && x < 80 && y >= 10 && y < 30;
            (inBox ? inside : outside) += ink ? 1 : 0;
        }
    EXPECT_GT(inside, 20);
    EXPECT_EQ(outside, 0);

    // No wrapping with ellipsis trimming keeps a long text on one line inside its box.
    StringFormat one(StringFormatFlagsNoWrap);
    one.SetTrimming(StringTrimmingEllipsisCharacter);
    RectF trimmed;
    INT lines = 0;
    g.MeasureString(u"a rather long text that cannot fit", -1, &font, RectF(0, 0, 60, 40), &one,
                    &trimmed, nullptr, &lines);
    EXPECT_EQ(lines, 1);
    EXPECT_LE(trimmed.Width, 60);
}

// A font is either made or not, as GDI+ has it: by name, a missing family falls back to the
// generic sans-serif family and the font is made; a font that could not be made (a family that
// was not found, a size that is not positive, no font handle and no DC) draws and measures
// nothing and says so, and a path takes no text in a family that was not found.
TEST(GdiplusText, FontsThatCannotBeMadeFailAndMissingNamesFallBack) {
    Font byMissingName(u"No Such Face 123", 12, FontStyleRegular, UnitPixel);
    EXPECT_EQ(byMissingName.GetLastStatus(), Ok);
    EXPECT_TRUE(byMissingName.IsAvailable());
    FontFamily family;
    ASSERT_EQ(byMissingName.GetFamily(&family), Ok);
    WCHAR name[LF_FACESIZE];
    family.GetFamilyName(name);
    WCHAR sans[LF_FACESIZE];
    FontFamily::GenericSansSerif()->GetFamilyName(sans);
    EXPECT_EQ(std::u16string(name), std::u16string(sans));

    const FontFamily missing(u"No Such Face 123");
    Font byMissingFamily(&missing, 12, FontStyleRegular, UnitPixel);
    Font byNoFamily(static_cast<const FontFamily*>(nullptr), 12);
    Font sizeZero(u"Arial", 0);
    Font sizeNegative(FontFamily::GenericSansSerif(), -3);
    Font noHandleNoDc(static_cast<HDC>(nullptr), static_cast<HFONT>(nullptr));
    struct Case {
        const char* what;
        const Font* font;
    };
    const Case unmade[] = {
        {"family not found", &byMissingFamily}, {"no family", &byNoFamily},
        {"size 0 by name", &sizeZero},          {"negative size", &sizeNegative},
        {"no font, no DC", &noHandleNoDc},
    };
    SolidBrush black(Color(0xFF000000));
    for (const Case& c : unmade) {
        EXPECT_EQ(c.font->GetLastStatus(), InvalidParameter) << c.what;
        EXPECT_FALSE(c.font->IsAvailable()) << c.what;
        LOGFONTW lf;
        EXPECT_EQ(c.font->GetLogFontW(nullptr, &lf), InvalidParameter) << c.what;
        Bitmap b(60, 20);
        Graphics g(&b);
        EXPECT_EQ(g.DrawString(u"WWW", -1, c.font, RectF(0, 0, 60, 20), nullptr, &black),
                  InvalidParameter)
            << c.what;
        EXPECT_EQ(InkedPixels(b), 0) << c.what;
        RectF box;
        EXPECT_EQ(g.MeasureString(u"WWW", -1, c.font, RectF(), &box), InvalidParameter) << c.what;
    }

    // The fallback font draws; a font from a DC without a font handle is the DC's own.
    Bitmap b(60, 20);
    Graphics g(&b);
    EXPECT_EQ(g.DrawString(u"WWW", -1, &byMissingName, RectF(0, 0, 60, 20), nullptr, &black), Ok);
    EXPECT_GT(InkedPixels(b), 20);
    HDC dc = CreateCompatibleDC(nullptr);
    LOGFONTW bold{};
    bold.lfHeight = -20;
    bold.lfWeight = FW_BOLD;
    HFONT selected = CreateFontIndirectW(&bold);
    HGDIOBJ previous = SelectObject(dc, selected);
    Font fromDc(dc, static_cast<HFONT>(nullptr));
    EXPECT_EQ(fromDc.GetLastStatus(), Ok);
    EXPECT_EQ(fromDc.GetStyle(), FontStyleBold);
    EXPECT_EQ(fromDc.GetSize(), 20);
    SelectObject(dc, previous);
    DeleteObject(selected);
    DeleteDC(dc);

    GraphicsPath path;
    EXPECT_EQ(path.AddString(u"I", -1, &missing, FontStyleRegular, 20, PointF(0, 0), nullptr),
              InvalidParameter);
    EXPECT_EQ(path.GetPointCount(), 0);
}

}  // namespace
