/*
 * Loads skin pictures from files and keeps the loaded copies in one shared map. Load looks in the
 * cache first, then reads the file through LoadFile, which also lets TakePictureSet attach a
 * rendition for the display's scale. Cached images are deleted by the cache's destructor, so an
 * image that is deleted elsewhere must first leave the map, as ReleaseSkinImage sees to.
 */
#include "panel/skin/skin_image_cache.h"

#include <set>
#include <string>

#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_picture_sets.h"
#include "platform/gdiplus/device_scale.h"

namespace {

// Null until GetSkinImageCache is first called and again after DestroySkinImageCache. The release
// functions test it directly, so that they do not create a cache just to remove something.
SkinImageCache* g_cache = nullptr;

// On a display the window layer scales, a PNG picture takes the first of its sets drawn anew
// for that scale that is there; without one it is enlarged as it is.
void TakePictureSet(Gdiplus::Bitmap* bitmap, const std::u16string& path) {
    // A dot followed by a path separator belongs to a folder name, and the file then has no
    // extension.
    const size_t dot = path.rfind(u'.');
    if (dot == std::u16string::npos || path.find_first_of(u"\\/", dot) != std::u16string::npos)
        return;
    std::u16string extension = path.substr(dot);
    for (char16_t& c : extension)
        c = c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
    if (extension != u".png")
        return;
    for (const SkinPictureSet& set : SkinPictureSetsFor(plat::DeviceScale())) {
        const std::string suffix = set.suffix;
        // The suffix goes between name and extension. Copying it character by character suits
        // plain ASCII suffixes.
        const std::u16string file =
            path.substr(0, dot) + std::u16string(suffix.begin(), suffix.end()) + path.substr(dot);
        if (bitmap->SetDisplayRendition(file.c_str(), set.scale) == Gdiplus::Ok)
            return;
    }
}

// Images are always loaded as bitmaps, so that one cache entry can serve both loaders.
Gdiplus::Bitmap* LoadFile(const std::u16string& path) {
    // A bitmap that loaded badly or has no surface is deleted here, so callers see either a usable
    // bitmap or null.
    auto* bitmap = new Gdiplus::Bitmap(path.c_str());
    if (bitmap->GetLastStatus() != Gdiplus::Ok || !bitmap->Surface()) {
        delete bitmap;
        return nullptr;
    }
    TakePictureSet(bitmap, path);
    return bitmap;
}

Gdiplus::Image* Load(const std::u16string& path, int useCache) {
    if (path.empty())
        return nullptr;
    if (useCache) {
        // A stored failure is null and does not count as a hit, so a file that was missing earlier
        // is tried again at the next request.
        if (Gdiplus::Image* cached = GetSkinImageCache()->Find(path))
            return cached;
    }
    Gdiplus::Bitmap* image = LoadFile(path);
    if (useCache)
        GetSkinImageCache()->Insert(path, image);
    return image;
}

}  // namespace

// For "C:\App\Skin\Main\a.png" the match is at 6 and the rest starts at 6 + 5 + 1 = 12, giving
// "Main\a.png". Files with the same tail under different skin folders thus share a key.
std::u16string MakeSkinImageKey(const std::u16string& path) {
    static const std::u16string kSkin = u"\\Skin";
    const size_t at = path.find(kSkin);
    if (at == std::u16string::npos || at == 0)
        return path;
    const size_t rest = at + kSkin.size() + 1;
    return rest < path.size() ? path.substr(rest) : std::u16string();
}

SkinImageCache::~SkinImageCache() {
    // One image may sit under several keys; each is deleted once.
    std::set<Gdiplus::Image*> distinct;
    for (const auto& entry : images_)
        if (entry.second)
            distinct.insert(entry.second);
    for (Gdiplus::Image* image : distinct)
        delete image;
}

// Size counts the empty entries that missed lookups leave behind.
Gdiplus::Image* SkinImageCache::Find(const std::u16string& path) {
    return images_[MakeSkinImageKey(path)];
}

void SkinImageCache::Insert(const std::u16string& path, Gdiplus::Image* image) {
    images_[MakeSkinImageKey(path)] = image;
}

// Searches by pointer, since the caller has the image but not its path.
void SkinImageCache::RemoveImage(Gdiplus::Image* image) {
    if (!image)
        return;
    for (auto it = images_.begin(); it != images_.end(); ++it)
        if (it->second == image) {
            images_.erase(it);
            return;
        }
}

SkinImageCache* GetSkinImageCache() {
    if (!g_cache)
        g_cache = new SkinImageCache();
    return g_cache;
}

// Pointers handed out earlier dangle after this, so windows and controls must have stopped using
// their images.
void DestroySkinImageCache() {
    delete g_cache;
    g_cache = nullptr;
}

Gdiplus::Bitmap* LoadSkinBitmap(const std::u16string& path, int useCache) {
    Gdiplus::Image* image = Load(path, useCache);
    auto* bitmap = dynamic_cast<Gdiplus::Bitmap*>(image);
    // An uncached image that is no bitmap would be lost to the caller, so it is deleted; a cached
    // one remains the cache's.
    if (image && !bitmap && !useCache)
        delete image;
    return bitmap;
}

Gdiplus::Image* LoadSkinImage(const std::u16string& path, int useCache) {
    return Load(path, useCache);
}

void ReleaseSkinImage(Gdiplus::Image** slot, int owned) {
    if (!slot || !*slot || !owned)
        return;
    // Leaves the map before it is deleted; otherwise the cache would hold a dangling pointer and
    // delete it again at shutdown.
    if (g_cache)
        g_cache->RemoveImage(*slot);
    delete *slot;
    *slot = nullptr;
}

void ReleaseSkinImage(Gdiplus::Bitmap** slot, int owned) {
    if (!slot)
        return;
    // A Bitmap** does not convert to an Image**, so a local copy goes through and its result, null
    // or unchanged, is written back.
    Gdiplus::Image* image = *slot;
    ReleaseSkinImage(&image, owned);
    *slot = static_cast<Gdiplus::Bitmap*>(image);
}

// After this the cache no longer deletes the image; whoever else holds the pointer is responsible
// for it.
void ForgetSkinImage(Gdiplus::Image** slot, int flag) {
    if (!slot || !*slot || !flag)
        return;
    if (g_cache)
        g_cache->RemoveImage(*slot);
    *slot = nullptr;
}

void ForgetSkinImage(Gdiplus::Bitmap** slot, int flag) {
    if (!slot)
        return;
    Gdiplus::Image* image = *slot;
    ForgetSkinImage(&image, flag);
    *slot = static_cast<Gdiplus::Bitmap*>(image);
}

// An empty path leaves the slot alone. On failure the slot is already null when the exception is
// thrown. The failure text is a format that receives the path.
void LoadSkinBitmapInto(Gdiplus::Bitmap** slot, const std::u16string& path,
                        const char16_t* failure) {
    if (path.empty())
        return;
    *slot = LoadSkinBitmap(path, 1);
    if (*slot == nullptr)
        throw new CxSkinControlsException(FormatString(failure, path.c_str()).c_str());
}
