// The image-state object: which images a set of paths loads (and what "Null" means), the centre
// it takes from its first image, where it hits, and how it draws each state and its overlay.
#include "panel/skin/base_obj.h"

#include <gtest/gtest.h>

#include <string>

#include "panel/skin/skin_exception.h"
#include "panel/skin/tests/control_page.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

using skin_test::SolidPng;

// Each image is one opaque colour, so a single sampled pixel tells which image was drawn there.
struct ObjectImages {
    std::u16string normal = SolidPng("obj_normal.png", 20, 10, 0xFFFF0000);
    std::u16string hover = SolidPng("obj_hover.png", 20, 10, 0xFF00FF00);
    std::u16string overlay = SolidPng("obj_overlay.png", 4, 4, 0xFF0000FF);
};

uint32_t PixelOf(Gdiplus::Bitmap& bitmap, int x, int y) {
    Gdiplus::Color c;
    bitmap.GetPixel(x, y, &c);
    return c.GetValue();
}

TEST(BaseObj, NullPathsAreNoneAndTheFirstImageGivesSizeAndCentre) {
    ObjectImages images;
    CBaseObj object;
    object.Init(nullptr, 3, POINT{-1, -1});
    // Without a normal image the call returns false, even with a hover path given, and the object
    // stays zero wide.
    EXPECT_FALSE(object.setSkinImages(u"Null", images.hover, u"", u"", u"", POINT{0, 0}));
    EXPECT_EQ(object.GetObjectRect().right, object.GetObjectRect().left);
    ASSERT_TRUE(object.setSkinImages(images.normal, u"", u"Null", u"", u"", POINT{0, 0}));
    // A centre not yet placed becomes half the image's size.
    EXPECT_EQ(object.GetCenter().x, 10);
    EXPECT_EQ(object.GetCenter().y, 5);
    RECT r = object.GetObjectRect();
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.right, 20);
    // A later "Null" normal path keeps the images.
    EXPECT_FALSE(object.setSkinImages(u"Null", u"", u"", u"", u"", POINT{0, 0}));
    EXPECT_EQ(object.GetObjectRect().right, 20);
    object.SetCenter(POINT{50, 50});
    r = object.GetObjectRect();
    // The rectangle lies around the centre: 50 - 20 / 2 = 40 across and 50 - 10 / 2 = 45 down,
    // which puts the bottom at 55.
    EXPECT_EQ(r.left, 40);
    EXPECT_EQ(r.top, 45);
    object.GetRect(&r);
    EXPECT_EQ(r.bottom, 55);
}

TEST(BaseObj, AnImageThatDoesNotLoadThrowsWithItsPath) {
    ObjectImages images;
    struct Case {
        std::u16string normal, image3, overlay;
        std::u16string message;
    };
    // A normal or numbered image that fails is named by its role and path; for the overlay the
    // message is the bare path.
    const Case cases[] = {
        {u"C:\\nowhere.png", u"", u"",
         u"CBaseObj::setSkinImages: failed to load normal image (C:\\nowhere.png)!"},
        {images.normal, u"C:\\gone.png", u"",
         u"CBaseObj::setSkinImages: failed to load image(3) (C:\\gone.png)!"},
        {images.normal, u"", u"C:\\over.png", u"C:\\over.png"},
    };
    for (const Case& c : cases) {
        CBaseObj object;
        std::u16string message;
        try {
            object.setSkinImages(c.normal, u"", u"", c.image3, c.overlay, POINT{0, 0});
        } catch (CxSkinControlsException* e) {
            message = e->message;
            // The exception is thrown as a pointer, so whoever catches it deletes it.
            delete e;
        }
        // When nothing is thrown the message is still empty and the comparison fails.
        EXPECT_EQ(message, c.message);
    }
}

TEST(BaseObj, HitsOnlyWhenShownEnabledAndNotFixed) {
    ObjectImages images;
    CBaseObj object;
    object.Init(nullptr, 1, POINT{30, 30});
    object.setSkinImages(images.normal, u"", u"", u"", u"", POINT{0, 0});
    // Centred on (30, 30), the object spans 20 to 40 across and 25 to 35 down.
    EXPECT_TRUE(object.HitTestObject(POINT{25, 30}));
    EXPECT_FALSE(object.HitTestObject(POINT{40, 30}));  // right edge is outside
    object.SetState(CBaseObj::kDisabledState);
    EXPECT_FALSE(object.HitTestObject(POINT{25, 30}));
    // Each condition is put back before the next is tried, so only one at a time blocks the hit.
    object.SetState(1);
    object.fixed = 1;
    EXPECT_FALSE(object.HitTestObject(POINT{25, 30}));
    object.fixed = 0;
    object.SetShown(0);
    EXPECT_FALSE(object.HitTestObject(POINT{25, 30}));
}

TEST(BaseObj, DrawsItsStateImageFadedWhenDisabledWithTheOverlayCentred) {
    ObjectImages images;
    CBaseObj object;
    object.Init(nullptr, 1, POINT{20, 20});
    object.setSkinImages(images.normal, images.hover, u"Null", u"", images.overlay, POINT{-1, 1});
    struct Case {
        int state;
        // The alpha is part of the value: 0x66 is 102, which is 40 % of 255.
        uint32_t image;
        // In state 2 pure blue becomes 0x1D = 29 in each channel, about 0.114 * 255, the usual
        // weight of blue in a luminance grey.
        uint32_t overlay;
    };
    // State 2 has no image of its own: the normal one at 40 % over nothing; the overlay in grey.
    const Case cases[] = {{0, 0xFFFF0000, 0xFF0000FF},
                          {1, 0xFF00FF00, 0xFF0000FF},
                          {2, 0x66FF0000, 0xFF1D1D1D},
                          {3, 0xFFFF0000, 0xFF0000FF}};
    for (const Case& c : cases) {
        Gdiplus::Bitmap target(40, 40, Gdiplus::PixelFormat32bppARGB);
        {
            // The inner scope destroys the Graphics before the bitmap's pixels are read, so that
            // no drawing is still pending.
            Gdiplus::Graphics graphics(&target);
            object.SetState(c.state);
            object.DrawObject(&graphics);
        }
        // The object covers (10, 15)-(30, 25); the overlay is centred across, 1 pixel down.
        EXPECT_TRUE(skin_test::NearPixel(PixelOf(target, 12, 22), c.image, 2))
            << c.state << " " << std::hex << PixelOf(target, 12, 22);
        // With the offset (-1, 1) the 4 by 4 overlay covers (18, 16)-(22, 20). This point is
        // inside it, while the earlier sample at (12, 22) sees only the state image.
        EXPECT_TRUE(skin_test::NearPixel(PixelOf(target, 19, 17), c.overlay, 2))
            << c.state << " " << std::hex << PixelOf(target, 19, 17);
    }
    object.SetShown(0);
    Gdiplus::Bitmap hidden(40, 40, Gdiplus::PixelFormat32bppARGB);
    {
        Gdiplus::Graphics graphics(&hidden);
        object.DrawObject(&graphics);
    }
    // A new ARGB bitmap is fully transparent, so zero means that nothing was drawn.
    EXPECT_EQ(PixelOf(hidden, 12, 22), 0u);
}

}  // namespace
