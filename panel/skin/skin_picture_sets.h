// The skin's pictures come in sets drawn for displays of more pixels: beside "Name.png" the same
// picture drawn anew at 1.5 and 2 times its size, "Name@1.5x.png" and "Name@2x.png" (the sizes
// rounded up). The skin-images tool draws them from the pictures' sources when the skin is built;
// the skin's loader gives a picture the set that suits the display's scale, and the markup keeps
// counting in the pictures' own pixels. A picture without sets (a skin of other origin) is
// enlarged on such a display as before.
#pragma once

#include <algorithm>
#include <vector>

struct SkinPictureSet {
    double scale;
    const char* suffix;  // put before the file's extension
};

inline constexpr SkinPictureSet kSkinPictureSets[] = {{1.5, "@1.5x"}, {2.0, "@2x"}};

// The sets worth trying for a display's scale, best first: the smallest that has at least the
// display's pixels (shown scaled down to them), then the larger ones, then the smaller ones from
// the largest down. None at a scale of 1 or less.
inline std::vector<SkinPictureSet> SkinPictureSetsFor(double scale) {
    std::vector<SkinPictureSet> sets;
    if (!(scale > 1.0))
        return sets;
    for (const SkinPictureSet& set : kSkinPictureSets)
        sets.push_back(set);
    std::sort(sets.begin(), sets.end(), [scale](const SkinPictureSet& a, const SkinPictureSet& b) {
        const bool aCovers = a.scale >= scale, bCovers = b.scale >= scale;
        if (aCovers != bCovers)
            return aCovers;
        return aCovers ? a.scale < b.scale : a.scale > b.scale;
    });
    return sets;
}
