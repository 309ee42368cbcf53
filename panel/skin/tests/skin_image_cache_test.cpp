// The image cache: one decode per skin image, keys below the skin folder, ownership on
// release, and the exception the controls throw for images they cannot load.
#include <gtest/gtest.h>

#include <memory>

#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_image_cache.h"
#include "platform/common/utf.h"
#include "platform/gdiplus/device_scale.h"
#include "platform/testing/drawing_environment.h"
#include "platform/testing/fixture_images.h"

// The drawing environment of this program is set up once, in skin_drawing_test.cpp.

namespace {

class SkinImageCacheTest : public ::testing::Test {
protected:
    void TearDown() override { DestroySkinImageCache(); }
    void WritePng(const std::u16string& path, uint32_t colour) {
        ASSERT_TRUE(testimg::WriteSolidPng(machine.HostFile(path), 8, 6, colour, 0xFF0000FF));
    }
    testimg::TempMachine machine;
};

TEST(SkinImageKey, PathBelowTheSkinFolder) {
    struct Case {
        const char16_t* path;
        const char16_t* key;
    };
    const Case cases[] = {
        {u"C:\\Program Files\\Tolvan\\Skin\\Default\\btn.png", u"Default\\btn.png"},
        {u"D:\\other\\Skin\\Default\\btn.png", u"Default\\btn.png"},
        {u"C:\\images\\btn.png", u"C:\\images\\btn.png"},
        {u"\\Skin\\Default\\btn.png", u"\\Skin\\Default\\btn.png"},
        {u"C:\\skin\\btn.png", u"C:\\skin\\btn.png"},  // the match is case-sensitive
        {u"C:\\Skin", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MakeSkinImageKey(c.path), c.key);
}

TEST_F(SkinImageCacheTest, CachedLoadsDecodeOnceAndShareAcrossSkinFolders) {
    WritePng(u"C:\\A\\Skin\\Default\\btn.png", 0xFFFF0000);
    WritePng(u"C:\\B\\Skin\\Default\\btn.png", 0xFF00FF00);
    const unsigned long before = plat::ImageDecodeCount();
    Gdiplus::Bitmap* first = LoadSkinBitmap(u"C:\\A\\Skin\\Default\\btn.png", 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(LoadSkinBitmap(u"C:\\A\\Skin\\Default\\btn.png", 1), first);
    EXPECT_EQ(LoadSkinImage(u"C:\\A\\Skin\\Default\\btn.png", 1), first);
    // Another folder named Skin with the same rest shares the entry: the file is not read.
    EXPECT_EQ(LoadSkinBitmap(u"C:\\B\\Skin\\Default\\btn.png", 1), first);
    EXPECT_EQ(plat::ImageDecodeCount(), before + 1);

    Gdiplus::Color c;
    first->GetPixel(3, 3, &c);
    EXPECT_EQ(c.GetValue(), 0xFFFF0000u);
    first->GetPixel(0, 0, &c);
    EXPECT_EQ(c.GetValue(), 0xFF0000FFu);  // the key pixel

    // Without the cache the caller gets its own copy.
    std::unique_ptr<Gdiplus::Bitmap> own(LoadSkinBitmap(u"C:\\A\\Skin\\Default\\btn.png", 0));
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own.get(), first);
    EXPECT_EQ(LoadSkinBitmap(u"", 1), nullptr);
}

// On a display the window layer scales, a picture takes the set drawn anew that suits the
// scale: the smallest that has the display's pixels, else the largest there is; a picture
// without sets, of another kind, or whose set does not fit it is enlarged as it is, and at the
// display's own scale no set is read.
TEST_F(SkinImageCacheTest, OnAScaledDisplayAPictureTakesTheSetDrawnAnewForIt) {
    const std::u16string folder = u"C:\\S\\Skin\\Tolvan2\\";
    // Each picture is 10 x 6: its sets are 15 x 9 and 20 x 12.
    const struct {
        const char16_t* name;
        int width, height;
    } kFiles[] = {
        {u"both.png", 10, 6},       {u"both@1.5x.png", 15, 9}, {u"both@2x.png", 20, 12},
        {u"large.png", 10, 6},      {u"large@2x.png", 20, 12}, {u"small.png", 10, 6},
        {u"small@1.5x.png", 15, 9}, {u"none.png", 10, 6},      {u"wrong.png", 10, 6},
        {u"wrong@2x.png", 21, 12},  {u"upper.PNG", 10, 6},     {u"upper@2x.PNG", 20, 12},
        {u"anim@2x.gif", 8, 8},
    };
    for (const auto& f : kFiles)
        ASSERT_TRUE(testimg::WriteSolidPng(machine.HostFile(folder + f.name), f.width, f.height,
                                           0xFF20A060, 0xFF0000FF));
    testimg::WriteGif(machine.HostFile(folder + u"anim.gif"), {0xFF0000, 0x00FF00});
    struct Case {
        double displayScale;
        const char16_t* picture;
        double setScale;  // 1: enlarged as it is
    };
    const Case cases[] = {
        {2.0, u"both.png", 2.0},  {1.5, u"both.png", 1.5}, {1.25, u"both.png", 1.5},
        {1.75, u"both.png", 2.0}, {3.0, u"both.png", 2.0}, {1.25, u"large.png", 2.0},
        {3.0, u"small.png", 1.5}, {2.0, u"none.png", 1.0}, {2.0, u"wrong.png", 1.0},
        {2.0, u"upper.PNG", 2.0}, {2.0, u"anim.gif", 1.0}, {1.0, u"both.png", 1.0},
    };
    for (const Case& c : cases) {
        plat::SetDeviceScale(c.displayScale);
        const std::u16string path = folder + c.picture;
        std::unique_ptr<Gdiplus::Image> image(LoadSkinImage(path, 0));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->DisplayRenditionScale(), c.setScale)
            << c.displayScale << " " << plat::Utf16ToUtf8(c.picture);
        // The picture's own size is what the markup counts in.
        EXPECT_EQ(image->GetWidth(), c.picture == std::u16string(u"anim.gif") ? 4u : 10u);
    }
    plat::SetDeviceScale(1.0);
    // At the display's own scale nothing but the picture is read.
    const unsigned long before = plat::ImageDecodeCount();
    std::unique_ptr<Gdiplus::Image> plain(LoadSkinImage(folder + u"both.png", 0));
    EXPECT_EQ(plat::ImageDecodeCount(), before + 1);
}

TEST_F(SkinImageCacheTest, MissingFileIsRetriedOnceItExists) {
    EXPECT_EQ(LoadSkinBitmap(u"C:\\T\\Skin\\late.png", 1), nullptr);
    EXPECT_EQ(GetSkinImageCache()->Size(), 1u);  // the failure is stored
    WritePng(u"C:\\T\\Skin\\late.png", 0xFF00FF00);
    EXPECT_NE(LoadSkinBitmap(u"C:\\T\\Skin\\late.png", 1), nullptr);
    std::ofstream(machine.HostFile(u"C:\\T\\Skin\\junk.png")) << "not a picture";
    EXPECT_EQ(LoadSkinImage(u"C:\\T\\Skin\\junk.png", 1), nullptr);
}

TEST_F(SkinImageCacheTest, RemovalReleaseAndForgetFollowOwnership) {
    SkinImageCache* cache = GetSkinImageCache();
    auto* shared = new Gdiplus::Bitmap(2, 2);
    cache->Insert(u"C:\\x\\Skin\\k1.png", shared);
    cache->Insert(u"C:\\x\\Skin\\k2.png", shared);
    cache->RemoveImage(shared);  // only the first entry in key order
    EXPECT_EQ(cache->Find(u"C:\\x\\Skin\\k1.png"), nullptr);
    EXPECT_EQ(cache->Find(u"C:\\x\\Skin\\k2.png"), shared);
    cache->Insert(u"C:\\x\\Skin\\k3.png", shared);
    cache->RemoveImage(nullptr);

    // A slot that does not own its image leaves it in the cache.
    Gdiplus::Bitmap* slot = shared;
    ReleaseSkinImage(&slot, 0);
    EXPECT_EQ(slot, shared);
    ForgetSkinImage(&slot, 1);
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(cache->Find(u"C:\\x\\Skin\\k2.png"), nullptr);
    EXPECT_EQ(cache->Find(u"C:\\x\\Skin\\k3.png"), shared);

    WritePng(u"C:\\x\\Skin\\own.png", 0xFF808080);
    Gdiplus::Bitmap* owned = LoadSkinBitmap(u"C:\\x\\Skin\\own.png", 1);
    ASSERT_NE(owned, nullptr);
    ReleaseSkinImage(&owned, 1);  // removed from the cache and deleted
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(cache->Find(u"C:\\x\\Skin\\own.png"), nullptr);

    // Shutting down deletes the image that still sits under a key, once.
    DestroySkinImageCache();
    EXPECT_NE(GetSkinImageCache(), nullptr);
    EXPECT_EQ(GetSkinImageCache()->Size(), 0u);
}

TEST(SkinControlsException, MessageIsCopiedOnlyWhenItFits) {
    const std::u16string path = u"C:\\Skin\\none.png";
    std::unique_ptr<CxSkinControlsException> e(new CxSkinControlsException(
        FormatString(u"LoadImage: failed to load %s", path.c_str()).c_str()));
    EXPECT_EQ(e->message, u"LoadImage: failed to load C:\\Skin\\none.png");
    char16_t buffer[64];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    unsigned help = 77;
    EXPECT_FALSE(e->GetErrorMessage(buffer, unsigned(e->message.size()), &help));
    EXPECT_EQ(buffer[0], u'#');
    EXPECT_TRUE(e->GetErrorMessage(buffer, unsigned(e->message.size() + 1), &help));
    EXPECT_EQ(std::u16string(buffer), e->message);
    EXPECT_EQ(help, 77u);
    EXPECT_FALSE(e->GetErrorMessage(nullptr, 100));
    EXPECT_EQ(CxSkinControlsException(nullptr).message, u"");
}

}  // namespace
