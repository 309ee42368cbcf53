// The ink of dark text drawn on white, measured in a frame's pixels: the rows it covers and the
// share of it that is edge (neither white nor dark). Text drawn at a larger size keeps edges of a
// pixel or two round a bigger body, so the share falls as the size grows; a picture of text
// enlarged afterwards keeps its share, its edges as much wider as its body.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/win32/windef.h"

namespace plat_test {

struct TextInk {
    int rows = 0;
    double edgeShare = 0;
};

// Premultiplied pixels, `width` to a row; the area in the same pixels.
inline TextInk MeasureTextInk(const std::vector<uint32_t>& pixels, int width, RECT area) {
    int top = area.bottom, bottom = area.top - 1, inked = 0, edge = 0;
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            const int ink = 255 - int(pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFF);
            if (ink < 24)
                continue;
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            ++inked;
            if (ink < 232)
                ++edge;
        }
    }
    return TextInk{std::max(0, bottom - top + 1), inked ? double(edge) / inked : 0};
}

}  // namespace plat_test
