// Geometry the slider and the scroll bar share: where a press takes the thumb and where it
// pages.
#pragma once

#include <algorithm>

#include "platform/win32/windef.h"

namespace skin_geometry {

// How far beyond the bar, along the axis, a press still takes the thumb, and how far around the
// bar a press pages.
constexpr int kThumbGrip = 5;
constexpr int kBarGrip = 2;
// Paging repeats at this period once the keyboard delay has passed.
constexpr UINT kPagePeriodMs = 100;
// The size of a missing thumb image.
constexpr int kDefaultThumb = 5;

inline bool Inside(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

inline RECT Inflated(RECT r, int dx, int dy) {
    return RECT{r.left - dx, r.top - dy, r.right + dx, r.bottom + dy};
}

// The thumb rectangle cut, along the axis (orientation 1 horizontal, 0 vertical), to the bar
// rectangle grown by `grip`.
inline RECT ThumbZone(const RECT& thumb, const RECT& bar, int orientation, int grip) {
    RECT zone = thumb;
    if (orientation == 1) {
        zone.left = std::max(thumb.left, bar.left - grip);
        zone.right = std::min(thumb.right, bar.right + grip);
    } else {
        zone.top = std::max(thumb.top, bar.top - grip);
        zone.bottom = std::min(thumb.bottom, bar.bottom + grip);
    }
    return zone;
}

// Paging along a horizontal bar: the first call (pageDirection 1) takes the side of the thumb the
// point is on (0 towards the left, 2 towards the right); each call answers whether the thumb
// should step again. A thumb narrower than one value's width pages by that width's span.
inline bool HorizontalPageStep(const RECT& thumb, const RECT& track, float range, LONG x,
                               int& pageDirection) {
    float spanLeft = float(thumb.left), spanRight = float(thumb.right);
    const float perValue = range > 0 ? float(track.right - track.left) / range : 0;
    if (perValue > float(thumb.right - thumb.left)) {
        spanLeft = float(thumb.left + thumb.right) / 2 - perValue / 2;
        spanRight = spanLeft + perValue;
    }
    if (pageDirection == 1) {
        if (float(x) >= spanRight)
            pageDirection = 2;
        else if (float(x) < spanLeft)
            pageDirection = 0;
    }
    const float mid = (spanLeft + spanRight) / 2;
    return (pageDirection == 2 && float(x) > mid) || (pageDirection == 0 && float(x) < mid);
}

}  // namespace skin_geometry
