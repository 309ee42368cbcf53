// Pictures drawn anew for a scaled display: a bitmap given a rendition of its picture at a scale
// shows the rendition's own pixels when it is drawn on a target of a scaled display (whole, in
// parts, through a colour matrix), and its own pixels everywhere else; what is refused, what a
// copy keeps, and what a change of the picture lets go.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/gdiplus/gdiplus.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/testing/fixture_images.h"

using namespace Gdiplus;

namespace {

constexpr uint32_t kBlack = 0xFF000000, kWhite = 0xFFFFFFFF, kRed = 0xFFFF0000;
constexpr uint32_t kGreen = 0xFF00FF00, kBlue = 0xFF0000FF;

// A PNG whose pixel (x, y) has the straight ARGB colour of `colour`.
bool WritePng(const std::string& host, int width, int height,
              const std::function<uint32_t(int, int)>& colour) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    guchar* px = gdk_pixbuf_get_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint32_t c = colour(x, y);
            guchar* d = px + y * stride + x * 4;
            d[0] = guchar(c >> 16), d[1] = guchar(c >> 8), d[2] = guchar(c), d[3] = guchar(c >> 24);
        }
    const bool ok = testimg::Save(p, host, "png");
    g_object_unref(p);
    return ok;
}

// A target of a display with `scale` device pixels per logical pixel, `width` x `height` logical
// pixels, cleared to opaque black; its pixels are read by device pixel.
class ScaledTarget {
public:
    ScaledTarget(int width, int height, double scale) {
        surface_ = plat::NewImageSurface(plat::DeviceLength(width, scale),
                                         plat::DeviceLength(height, scale));
        cairo_surface_set_device_scale(surface_, scale, scale);
        cairo_t* cr = cairo_create(surface_);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        dc_ = plat::CreateDCForSurface(surface_);
        graphics = std::make_unique<Graphics>(dc_);
    }
    ~ScaledTarget() {
        graphics.reset();
        DeleteDC(dc_);
        cairo_surface_destroy(surface_);
    }
    // Premultiplied, opaque here.
    uint32_t Pixel(int x, int y) const {
        cairo_surface_flush(surface_);
        const auto* row = reinterpret_cast<const uint32_t*>(
            cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_));
        return row[x];
    }
    std::unique_ptr<Graphics> graphics;

private:
    cairo_surface_t* surface_ = nullptr;
    HDC dc_ = nullptr;
};

uint32_t Checker(int x, int y) {
    return (x + y) % 2 ? kGreen : kWhite;
}

class DisplayRendition : public ::testing::Test {
protected:
    void SetUp() override {
        // The picture: 4 x 4, red on the left half, blue on the right. Its rendition at 2: a
        // checkerboard of single display pixels, which no enlargement of the picture could give.
        ASSERT_TRUE(WritePng(machine.HostFile(u"C:\\skin\\a.png"), 4, 4,
                             [](int x, int) { return x < 2 ? kRed : kBlue; }));
        ASSERT_TRUE(WritePng(machine.HostFile(u"C:\\skin\\a@2x.png"), 8, 8, Checker));
    }
    std::unique_ptr<Bitmap> Picture() {
        auto b = std::make_unique<Bitmap>(u"C:\\skin\\a.png");
        EXPECT_EQ(b->GetLastStatus(), Ok);
        EXPECT_EQ(b->SetDisplayRendition(u"C:\\skin\\a@2x.png", 2.0), Ok);
        return b;
    }
    testimg::TempMachine machine;
};

TEST_F(DisplayRendition, OnAScaledTargetThePictureShowsItsRenditionAndElsewhereItsOwnPixels) {
    auto picture = Picture();
    EXPECT_EQ(picture->DisplayRenditionScale(), 2.0);
    // Its size and pixels are its own.
    EXPECT_EQ(picture->GetWidth(), 4u);
    EXPECT_EQ(picture->GetHeight(), 4u);
    Color c;
    ASSERT_EQ(picture->GetPixel(3, 0, &c), Ok);
    EXPECT_EQ(c.GetValue(), kBlue);

    // Whole, at (1, 1) of a display at 2: the checkerboard, pixel for pixel.
    ScaledTarget scaled(8, 8, 2.0);
    ASSERT_EQ(scaled.graphics->DrawImage(picture.get(), 1, 1), Ok);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(scaled.Pixel(2 + x, 2 + y), Checker(x, y)) << x << "," << y;
    EXPECT_EQ(scaled.Pixel(1, 5), kBlack);
    EXPECT_EQ(scaled.Pixel(10, 5), kBlack);

    // Its right half only, at the target's origin: that half of the checkerboard.
    ScaledTarget part(4, 4, 2.0);
    ASSERT_EQ(part.graphics->DrawImage(picture.get(), RectF(0, 0, 2, 4), 2, 0, 2, 4, UnitPixel),
              Ok);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x)
            ASSERT_EQ(part.Pixel(x, y), Checker(4 + x, y)) << x << "," << y;
    EXPECT_EQ(part.Pixel(5, 0), kBlack);

    // Through a colour matrix that swaps red and green: the checkerboard, its green now red.
    ColorMatrix swap = {
        {{0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {0, 0, 0, 1, 0}, {0, 0, 0, 0, 1}}};
    ImageAttributes attributes;
    attributes.SetColorMatrix(&swap);
    ScaledTarget swapped(4, 4, 2.0);
    ASSERT_EQ(swapped.graphics->DrawImage(picture.get(), Rect(0, 0, 4, 4), 0, 0, 4, 4, UnitPixel,
                                          &attributes),
              Ok);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            ASSERT_EQ(swapped.Pixel(x, y), (x + y) % 2 ? kRed : kWhite) << x << "," << y;

    // On an unscaled target: its own pixels.
    ScaledTarget plain(4, 4, 1.0);
    ASSERT_EQ(plain.graphics->DrawImage(picture.get(), 0, 0), Ok);
    EXPECT_EQ(plain.Pixel(0, 0), kRed);
    EXPECT_EQ(plain.Pixel(3, 3), kBlue);
}

// The pixel test of sharpness: a hard edge between black and white drawn on a display at 2 is
// two whole colours with no pixel between them when the picture is drawn anew, while the same
// picture only enlarged softens the edge over display pixels of grey.
TEST_F(DisplayRendition, AnEdgeDrawnAnewStaysSharpWhereAnEnlargedOneIsSoft) {
    ASSERT_TRUE(WritePng(machine.HostFile(u"C:\\skin\\edge.png"), 8, 2,
                         [](int x, int) { return x < 4 ? kBlack : kWhite; }));
    ASSERT_TRUE(WritePng(machine.HostFile(u"C:\\skin\\edge@2x.png"), 16, 4,
                         [](int x, int) { return x < 8 ? kBlack : kWhite; }));
    auto greysAcrossTheEdge = [](Bitmap* picture) {
        ScaledTarget scaled(8, 2, 2.0);
        EXPECT_EQ(scaled.graphics->DrawImage(picture, 0, 0), Ok);
        int greys = 0;
        for (int x = 0; x < 16; ++x) {
            const uint32_t p = scaled.Pixel(x, 1);
            greys += p != kBlack && p != kWhite ? 1 : 0;
        }
        return greys;
    };
    Bitmap enlarged(u"C:\\skin\\edge.png");
    EXPECT_GT(greysAcrossTheEdge(&enlarged), 0);
    Bitmap anew(u"C:\\skin\\edge.png");
    ASSERT_EQ(anew.SetDisplayRendition(u"C:\\skin\\edge@2x.png", 2.0), Ok);
    EXPECT_EQ(greysAcrossTheEdge(&anew), 0);
}

TEST_F(DisplayRendition, ARenditionOfAnotherSizeScaleOrKindIsRefusedAndChangesNothing) {
    ASSERT_TRUE(WritePng(machine.HostFile(u"C:\\skin\\small.png"), 7, 8, Checker));
    ASSERT_TRUE(WritePng(machine.HostFile(u"C:\\skin\\five.png"), 5, 5, Checker));
    ASSERT_TRUE(WritePng(machine.HostFile(u"C:\\skin\\eight.png"), 8, 8, Checker));
    const struct {
        const char16_t* file;
        double scale;
        Status status;
    } kCases[] = {
        {u"C:\\skin\\small.png", 2.0, InvalidParameter},  // a pixel short
        {u"C:\\skin\\a@2x.png", 1.5, InvalidParameter},   // 8 pixels are not 4 at 1.5
        {u"C:\\skin\\a@2x.png", 1.0, InvalidParameter},   // no display's rendition
        {u"C:\\skin\\a@2x.png", 9.0, InvalidParameter},
        {u"C:\\skin\\missing.png", 2.0, FileNotFound},
        {nullptr, 2.0, InvalidParameter},
    };
    for (const auto& c : kCases) {
        Bitmap picture(u"C:\\skin\\a.png");
        EXPECT_EQ(picture.SetDisplayRendition(c.file, c.scale), c.status) << c.scale;
        EXPECT_EQ(picture.DisplayRendition(), nullptr);
        EXPECT_EQ(picture.DisplayRenditionScale(), 1.0);
    }
    // A refused one leaves a rendition taken before in place.
    auto picture = Picture();
    EXPECT_EQ(picture->SetDisplayRendition(u"C:\\skin\\small.png", 2.0), InvalidParameter);
    EXPECT_EQ(picture->DisplayRenditionScale(), 2.0);
    // At 1.5 a picture of 5 is covered by 8 pixels (7.5 rounded up).
    Bitmap five(u"C:\\skin\\five.png");
    EXPECT_EQ(five.SetDisplayRendition(u"C:\\skin\\eight.png", 1.5), Ok);
    // A picture with frames has no single rendition; nor has a bitmap without pixels.
    testimg::WriteGif(machine.HostFile(u"C:\\skin\\anim.gif"), {0xFF0000, 0x0000FF});
    Bitmap gif(u"C:\\skin\\anim.gif");
    ASSERT_EQ(gif.GetLastStatus(), Ok);
    EXPECT_EQ(gif.SetDisplayRendition(u"C:\\skin\\a@2x.png", 2.0), InvalidParameter);
    Bitmap broken(u"C:\\skin\\missing.png");
    EXPECT_EQ(broken.SetDisplayRendition(u"C:\\skin\\a@2x.png", 2.0), InvalidParameter);
}

TEST_F(DisplayRendition, CopiesKeepTheirPartOfItAndAChangedPictureLetsItGo) {
    auto picture = Picture();
    std::unique_ptr<Image> whole(picture->Clone());
    EXPECT_EQ(whole->DisplayRenditionScale(), 2.0);
    std::unique_ptr<Bitmap> half(picture->Clone(2, 0, 2, 4, PixelFormat32bppARGB));
    ASSERT_EQ(half->GetLastStatus(), Ok);
    ASSERT_EQ(half->DisplayRenditionScale(), 2.0);
    ScaledTarget scaled(2, 4, 2.0);
    ASSERT_EQ(scaled.graphics->DrawImage(half.get(), 0, 0), Ok);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x)
            ASSERT_EQ(scaled.Pixel(x, y), Checker(4 + x, y)) << x << "," << y;

    // A part whose edge falls between the rendition's pixels has none.
    ASSERT_TRUE(WritePng(machine.HostFile(u"C:\\skin\\six.png"), 6, 6, Checker));
    Bitmap odd(u"C:\\skin\\a.png");
    ASSERT_EQ(odd.SetDisplayRendition(u"C:\\skin\\six.png", 1.5), Ok);
    std::unique_ptr<Bitmap> oddPart(odd.Clone(1, 0, 2, 2, PixelFormat32bppARGB));
    EXPECT_EQ(oddPart->DisplayRenditionScale(), 1.0);

    // Written to, by pixel, by a locked write, or drawn on, the picture is the program's own.
    std::vector<std::function<void(Bitmap*)>> changes = {
        [](Bitmap* b) { EXPECT_EQ(b->SetPixel(0, 0, Color(kWhite)), Ok); },
        [](Bitmap* b) {
            BitmapData data;
            Rect all(0, 0, 4, 4);
            ASSERT_EQ(b->LockBits(&all, ImageLockModeWrite, PixelFormat32bppARGB, &data), Ok);
            EXPECT_EQ(b->UnlockBits(&data), Ok);
        },
        [](Bitmap* b) { Graphics g(b); },
    };
    for (auto& change : changes) {
        auto changed = Picture();
        change(changed.get());
        EXPECT_EQ(changed->DisplayRendition(), nullptr);
    }
    // A read leaves it.
    BitmapData data;
    ASSERT_EQ(picture->LockBits(nullptr, ImageLockModeRead, PixelFormat32bppARGB, &data), Ok);
    EXPECT_EQ(picture->UnlockBits(&data), Ok);
    EXPECT_EQ(picture->DisplayRenditionScale(), 2.0);
}

}  // namespace
