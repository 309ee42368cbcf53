// The process-wide cache of skin images: every window and control asks for an image by its
// full path and gets the one loaded copy, keyed by the path below the skin folder. The cache
// owns what it holds until the library shuts down. User-interface thread only.
#pragma once

#include <map>
#include <string>

#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/gdiplus.h"

// The rest of the path after the first "\Skin" and the separator after it, when "\Skin" occurs
// past the path's first character; otherwise the whole path.
std::u16string MakeSkinImageKey(const std::u16string& path);

class SkinImageCache {
public:
    SkinImageCache() = default;
    ~SkinImageCache();
    SkinImageCache(const SkinImageCache&) = delete;
    SkinImageCache& operator=(const SkinImageCache&) = delete;

    // The image under the path's key, or null; an absent key is left with an empty entry.
    Gdiplus::Image* Find(const std::u16string& path);
    // Stores the image under the path's key; an image stored there before is not deleted.
    void Insert(const std::u16string& path, Gdiplus::Image* image);
    // Erases the first entry, in key order, that holds the image (which is not deleted).
    void RemoveImage(Gdiplus::Image* image);
    size_t Size() const { return images_.size(); }

private:
    std::map<std::u16string, Gdiplus::Image*> images_;
};

// The cache, created empty on first use.
SkinImageCache* GetSkinImageCache();
// Deletes every image in the cache and the cache itself; a later use starts a new one.
void DestroySkinImageCache();

// The file as an image, or null (null for an empty path). With the cache, a cached image is
// returned as it is; otherwise the file is loaded and the result, a failure included, stored.
// Without the cache the caller owns the image.
Gdiplus::Image* LoadSkinImage(const std::u16string& path, int useCache);

// With owned set: removes the image in the slot from the cache, deletes it and clears the slot.
// Without it nothing happens (a cached image stays in the cache).
void ReleaseSkinImage(Gdiplus::Image** slot, int owned);
void ReleaseSkinImage(Gdiplus::Bitmap** slot, int owned);
// With flag set: removes the image in the slot from the cache and clears the slot without
// deleting the image.
void ForgetSkinImage(Gdiplus::Image** slot, int flag);
void ForgetSkinImage(Gdiplus::Bitmap** slot, int flag);
