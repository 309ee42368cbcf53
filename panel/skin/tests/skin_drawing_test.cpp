// The skin's drawing routines on generated images: stretch modes, the alpha factor of disabled
// and transparent images, three-slice and nine-grid pieces, supersampled clipping, glows, text
// through a bitmap, the key-colour path and the off-screen surface.
#include <gtest/gtest.h>

#include <memory>

#include "panel/skin/offscreen_surface.h"
#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_image_cache.h"
#include "platform/testing/drawing_environment.h"
#include "platform/testing/fixture_images.h"

TOLVAN_DRAWING_TEST_ENVIRONMENT();

using namespace Gdiplus;

namespace {

constexpr ARGB kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kYellow = 0xFFFFFF00,
               kMagenta = 0xFFFF00FF, kNone = 0;

ARGB At(Bitmap& b, int x, int y) {
    Color c;
    b.GetPixel(x, y, &c);
    return c.GetValue();
}

// A solid image with its top-left pixel in the key colour.
std::unique_ptr<Bitmap> Solid(int w, int h, ARGB colour, ARGB key) {
    auto b = std::make_unique<Bitmap>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->SetPixel(x, y, Color(x == 0 && y == 0 ? key : colour));
    return b;
}

// Colours by region: f(x, y) of the image.
template <class F>
std::unique_ptr<Bitmap> Painted(int w, int h, F f) {
    auto b = std::make_unique<Bitmap>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            b->SetPixel(x, y, Color(f(x, y)));
    return b;
}

struct Target {
    Target(int w, int h) : bitmap(w, h), g(&bitmap) {
        g.SetInterpolationMode(InterpolationModeNearestNeighbor);
    }
    Bitmap bitmap;
    Graphics g;
};

struct Sample {
    int x, y;
    ARGB colour;
};

TEST(SkinDrawing, StretchModesPlaceTheImageAsStated) {
    auto image = Solid(20, 10, kRed, kBlue);  // 2:1 with a blue key pixel
    struct Case {
        int mode;
        RECT rect;
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        // None: own size at the top-left; the rest stays empty.
        {1, {0, 0, 40, 40}, {{0, 0, kBlue}, {19, 9, kRed}, {20, 5, kNone}, {5, 10, kNone}}},
        // None in a smaller rectangle: the whole image squeezed into the rectangle's size.
        {1, {0, 0, 10, 5}, {{0, 0, kBlue}, {9, 4, kRed}, {10, 4, kNone}}},
        // Uniform: 40 x 20 centred vertically in 40 x 40.
        {2,
         {0, 0, 40, 40},
         {{20, 9, kNone}, {0, 10, kBlue}, {2, 10, kRed}, {39, 29, kRed}, {20, 30, kNone}}},
        // Uniform in a wide rectangle: 20 x 10 centred horizontally in 60 x 10.
        {2, {0, 0, 60, 10}, {{19, 5, kNone}, {20, 0, kBlue}, {39, 9, kRed}, {40, 5, kNone}}},
        // Uniform to fill: the middle half of the columns fills the square; the key is cut off.
        {3, {0, 0, 40, 40}, {{0, 0, kRed}, {39, 39, kRed}}},
        // Unset: stretched over the rectangle.
        {0, {0, 0, 40, 40}, {{0, 0, kBlue}, {1, 3, kBlue}, {2, 4, kRed}, {39, 39, kRed}}},
    };
    for (const Case& c : cases) {
        Target t(60, 40);
        DrawImageStretched(&t.g, image.get(), c.rect, c.mode, 0, 0);
        for (const Sample& s : c.samples)
            EXPECT_EQ(At(t.bitmap, s.x, s.y), s.colour)
                << "mode " << c.mode << " at " << s.x << "," << s.y;
    }
}

TEST(SkinDrawing, DisabledAndTransparentImagesScaleAlpha) {
    auto image = Solid(4, 4, kRed, kRed);
    struct Case {
        int transparency, disabled;
        int alpha;
    };
    const Case cases[] = {{0, 0, 255},  {0, 1, 102},  {50, 1, 51},
                          {50, 0, 128}, {30, 0, 178}, {-5, 0, 255}};
    for (const Case& c : cases) {
        for (int routine = 0; routine < 3; ++routine) {
            Target t(4, 4);
            const RECT r{0, 0, 4, 4};
            if (routine == 0)
                DrawImageStretched(&t.g, image.get(), r, 0, c.transparency, c.disabled);
            if (routine == 1)
                DrawImageThreeSlice(&t.g, image.get(), r, c.transparency, c.disabled, 1, 1, 1, 1);
            if (routine == 2)
                DrawImageNineGrid(&t.g, image.get(), r, c.transparency, c.disabled, 1, 1);
            EXPECT_NEAR(int(At(t.bitmap, 2, 2) >> 24), c.alpha, 1)
                << "routine " << routine << " t " << c.transparency << " d " << c.disabled;
        }
    }
}

TEST(SkinDrawing, ThreeSliceKeepsTheEndsAndStretchesTheMiddle) {
    // 30 x 10: five green columns, red middle, five blue columns.
    auto h = Painted(30, 10, [](int x, int) { return x < 5 ? kGreen : x >= 25 ? kBlue : kRed; });
    Target t(100, 10);
    DrawImageThreeSlice(&t.g, h.get(), RECT{0, 0, 100, 10}, 0, 0, 1, 1, 5, 5);
    for (const Sample& s : {Sample{0, 5, kGreen},
                            {4, 5, kGreen},
                            {5, 5, kRed},
                            {94, 5, kRed},
                            {95, 5, kBlue},
                            {99, 9, kBlue}})
        EXPECT_EQ(At(t.bitmap, s.x, s.y), s.colour) << s.x;
    // Not sliced: the whole image stretched, so the green ends grow too.
    Target whole(100, 10);
    DrawImageThreeSlice(&whole.g, h.get(), RECT{0, 0, 100, 10}, 0, 0, 0, 1, 5, 5);
    EXPECT_EQ(At(whole.bitmap, 10, 5), kGreen);

    // Vertical, image shorter than the rectangle: the middle is stretched.
    auto v = Painted(10, 30, [](int, int y) { return y < 5 ? kGreen : y >= 25 ? kBlue : kRed; });
    Target tall(10, 100);
    DrawImageThreeSlice(&tall.g, v.get(), RECT{0, 0, 10, 100}, 0, 0, 1, 0, 5, 5);
    for (const Sample& s : {Sample{5, 4, kGreen}, {5, 5, kRed}, {5, 94, kRed}, {5, 95, kBlue}})
        EXPECT_EQ(At(tall.bitmap, s.x, s.y), s.colour) << s.y;
    // Vertical, image taller: the middle rows are copied one to one and cut.
    auto marked = Painted(10, 30, [](int, int y) {
        return y < 5 ? kGreen : y >= 25 ? kBlue : y == 10 ? kYellow : kRed;
    });
    Target shortT(10, 20);
    DrawImageThreeSlice(&shortT.g, marked.get(), RECT{0, 0, 10, 20}, 0, 0, 1, 0, 5, 5);
    for (const Sample& s :
         {Sample{5, 9, kRed}, {5, 10, kYellow}, {5, 11, kRed}, {5, 14, kRed}, {5, 15, kBlue}})
        EXPECT_EQ(At(shortT.bitmap, s.x, s.y), s.colour) << s.y;
}

TEST(SkinDrawing, NineGridsCopyCornersAndStretchEdges) {
    // 30 x 30: green 10 x 10 corners, red edges, blue centre.
    auto grid = Painted(30, 30, [](int x, int y) {
        const bool ex = x < 10 || x >= 20, ey = y < 10 || y >= 20;
        return ex && ey ? kGreen : ex || ey ? kRed : kBlue;
    });
    Target t(90, 60);
    DrawImageNineGrid(&t.g, grid.get(), RECT{0, 0, 90, 60}, 0, 0, 10, 10);
    for (const Sample& s : {Sample{9, 9, kGreen},
                            {80, 50, kGreen},
                            {10, 5, kRed},
                            {79, 5, kRed},
                            {5, 30, kRed},
                            {85, 30, kRed},
                            {10, 10, kBlue},
                            {79, 49, kBlue}})
        EXPECT_EQ(At(t.bitmap, s.x, s.y), s.colour) << s.x << "," << s.y;
    // A rectangle of the image's own aspect ratio is drawn in one piece: corners scale too.
    Target square(60, 60);
    DrawImageNineGrid(&square.g, grid.get(), RECT{0, 0, 60, 60}, 0, 0, 10, 10);
    EXPECT_EQ(At(square.bitmap, 15, 15), kGreen);

    // Strips: edges come from the one-pixel column and row after the corners, the centre from
    // one pixel.
    auto strips = Painted(30, 30, [](int x, int y) {
        if (x == 11 && y == 11)
            return kBlue;
        if (x == 11 && y < 10)
            return kYellow;
        if (y == 11 && x < 10)
            return kMagenta;
        return (x < 10 || x >= 20) && (y < 10 || y >= 20) ? kGreen : kRed;
    });
    Target s2(60, 60);
    DrawImageNineGridStrip(&s2.g, strips.get(), RECT{0, 0, 60, 60}, 10, 10, 10, 10);
    for (const Sample& s : {Sample{5, 5, kGreen},
                            {55, 55, kGreen},
                            {30, 5, kYellow},
                            {5, 30, kMagenta},
                            {30, 30, kBlue},
                            {49, 49, kBlue}})
        EXPECT_EQ(At(s2.bitmap, s.x, s.y), s.colour) << s.x << "," << s.y;
}

TEST(SkinDrawing, KeyColourPathCoversTheOtherPixels) {
    EXPECT_EQ(PathFromImageAlpha(nullptr), nullptr);
    auto shape = Painted(
        6, 4, [](int x, int y) { return x >= 2 && x < 4 && y >= 1 && y < 3 ? kRed : kNone; });
    std::unique_ptr<GraphicsPath> path(PathFromImageAlpha(shape.get()));
    EXPECT_TRUE(path->IsVisible(2.5f, 1.5f));
    EXPECT_TRUE(path->IsVisible(3.5f, 2.5f));
    EXPECT_FALSE(path->IsVisible(0.5f, 0.5f));
    EXPECT_FALSE(path->IsVisible(4.5f, 1.5f));
    RectF bounds;
    path->GetBounds(&bounds);
    EXPECT_FLOAT_EQ(bounds.X, 2);
    EXPECT_FLOAT_EQ(bounds.Width, 2);
    EXPECT_FLOAT_EQ(bounds.Height, 2);
    // A nearly opaque top-left pixel means the whole image.
    auto opaque = Solid(6, 4, kNone, 0xFB000000);
    std::unique_ptr<GraphicsPath> whole(PathFromImageAlpha(opaque.get()));
    whole->GetBounds(&bounds);
    EXPECT_FLOAT_EQ(bounds.Width, 6);
    EXPECT_FLOAT_EQ(bounds.Height, 4);
}

TEST(SkinDrawing, SupersampledClipHasSoftEdges) {
    auto image = Solid(30, 30, kRed, kRed);
    GraphicsPath* clip = new GraphicsPath();
    const Point tri[] = {Point(0, 0), Point(31, 0), Point(0, 31)};
    clip->AddPolygon(tri, 3);
    Target t(30, 30);
    t.g.SetInterpolationMode(InterpolationModeHighQualityBicubic);
    DrawImageSupersampled(&t.g, image.get(), RECT{0, 0, 30, 30}, 0, 0, 0, &clip);
    EXPECT_EQ(At(t.bitmap, 5, 5), kRed);
    EXPECT_EQ(At(t.bitmap, 25, 25) >> 24, 0u);
    int soft = 0;
    // The edge runs along x + y = 29 (the clip moves up and left by one pixel with the 3x
    // drawing's offset); pixels across it are partly covered.
    for (int x = 0; x < 29; ++x) {
        const int a = int(At(t.bitmap, x, 28 - x) >> 24);
        if (a > 10 && a < 245)
            ++soft;
    }
    EXPECT_GT(soft, 10);
    delete clip;
}

TEST(SkinDrawing, GlowsAreSoftShapesInTheirColour) {
    // A 20 x 20 icon: transparent key, opaque square in the middle.
    auto icon = Painted(
        20, 20, [](int x, int y) { return x >= 5 && x < 15 && y >= 5 && y < 15 ? kBlue : kNone; });
    Target t(100, 100);
    t.g.TranslateTransform(3, 3);
    DrawGlowFromImage(&t.g, 0, 0, 100, 100, icon.get(), kYellow, 4);
    Matrix m;
    t.g.GetTransform(&m);
    EXPECT_TRUE(m.IsIdentity());  // reset afterwards
    // The glow has the icon's own size at the rectangle's top-left (one pixel up and left): the
    // square's middle is (9, 9).
    const ARGB centre = At(t.bitmap, 9, 9);
    EXPECT_EQ(centre & 0xFFFFFF, 0xFFFF00u);
    EXPECT_GT(int(centre >> 24), 150);
    EXPECT_LT(int(At(t.bitmap, 50, 50) >> 24), 10);
    int soft = 0;
    for (int x = 0; x < 30; ++x) {
        const int a = int(At(t.bitmap, x, 9) >> 24);
        if (a > 20 && a < 230)
            ++soft;
    }
    EXPECT_GT(soft, 3);  // a ramp, not a hard edge

    Target text(120, 40);
    DrawTextGlow(&text.g, 10, 5, 100, 30, u"Glow", u"Arial", 14, 0, 0xFF00FFFF, 4);
    int lit = 0, outside = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 120; ++x) {
            const ARGB p = At(text.bitmap, x, y);
            const bool in = x >= 10 && x < 110 && y >= 5 && y < 35;
            if ((p >> 24) > 30)
                (in ? lit : outside) += 1;
            if ((p >> 24) > 30) {
                EXPECT_EQ(p & 0xFFFFFF, 0x00FFFFu);
            }
        }
    EXPECT_GT(lit, 50);
    EXPECT_EQ(outside, 0);
}

TEST(SkinDrawing, TextThroughABitmapKeepsItsColourAndAlpha) {
    Target t(120, 30);
    Font font(u"Arial", 14, FontStyleRegular, UnitPixel);
    SolidBrush white(Color(0xFFFFFFFF));
    StringFormat fmt(StringFormatFlagsNoWrap);
    DrawStringViaBitmap(&t.g, u"Volume", RECT{10, 5, 110, 25}, &font, &fmt, &white, nullptr, 1);
    int ink = 0, partial = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 120; ++x) {
            const ARGB p = At(t.bitmap, x, y);
            if (!(x >= 10 && x < 110 && y >= 5 && y < 25)) {
                EXPECT_EQ(p, 0u) << x << "," << y;
                continue;
            }
            if ((p >> 24) == 255)
                ++ink;
            if ((p >> 24) > 0 && (p >> 24) < 255)
                ++partial;
            if ((p >> 24) > 0) {
                EXPECT_EQ(p & 0xFFFFFF, 0xFFFFFFu);
            }
        }
    EXPECT_GT(ink, 10);
    EXPECT_GT(partial, 10);  // anti-aliased edges carry partial alpha, not a dark fringe

    SIZE measured = MeasureString(&t.g, u"Volume", -1, &font, 5);
    SIZE bare = MeasureString(&t.g, u"Volume", -1, &font, 0);
    EXPECT_EQ(measured.cx, bare.cx + 5);
    EXPECT_GT(bare.cx, 30);
    EXPECT_NEAR(bare.cy, 16, 4);
}

TEST(SkinDrawing, ControlDrawingThroughADcLandsAtItsOrigin) {
    testimg::TempMachine machine;
    ASSERT_TRUE(testimg::WriteSolidPng(machine.HostFile(u"C:\\Panel\\Skin\\Default\\bg.png"), 30,
                                       30, kGreen, kMagenta));
    Bitmap* bg = LoadSkinBitmap(u"C:\\Panel\\Skin\\Default\\bg.png", 1);
    ASSERT_NE(bg, nullptr);

    // The dialog's back buffer and a control drawn at (40, 20) through the viewport origin.
    CDC screen;
    ASSERT_TRUE(screen.CreateCompatibleDC(nullptr));
    OffscreenSurface back;
    ASSERT_TRUE(back.Create(&screen, 100, 80));
    CDC* dc = back.GetDC();
    ASSERT_NE(dc, nullptr);
    dc->SetViewportOrg(40, 20);
    {
        Graphics g(dc->GetSafeHdc());
        g.SetInterpolationMode(InterpolationModeNearestNeighbor);
        DrawImageNineGrid(&g, bg, RECT{0, 0, 50, 40}, 0, 0, 5, 5);
    }
    dc->SetViewportOrg(0, 0);
    EXPECT_EQ(dc->GetPixel(40, 20), RGB(255, 0, 255));  // the key pixel, copied with its corner
    EXPECT_EQ(dc->GetPixel(65, 40), RGB(0, 255, 0));
    EXPECT_EQ(dc->GetPixel(89, 59), RGB(0, 255, 0));
    EXPECT_EQ(dc->GetPixel(39, 20), RGB(0, 0, 0));
    EXPECT_EQ(dc->GetPixel(90, 40), RGB(0, 0, 0));

    // A saved background copied back restores the pixels under a control.
    OffscreenSurface saved;
    ASSERT_TRUE(saved.Create(dc, 10, 10));
    saved.GetDC()->BitBlt(0, 0, 10, 10, dc, 40, 20, SRCCOPY);
    dc->FillSolidRect(40, 20, 10, 10, RGB(0, 0, 255));
    dc->BitBlt(40, 20, 10, 10, saved.GetDC(), 0, 0, SRCCOPY);
    EXPECT_EQ(dc->GetPixel(40, 20), RGB(255, 0, 255));
    EXPECT_EQ(dc->GetPixel(45, 25), RGB(0, 255, 0));
    saved.Release();
    EXPECT_EQ(saved.GetDC(), nullptr);
    DestroySkinImageCache();
}

}  // namespace
