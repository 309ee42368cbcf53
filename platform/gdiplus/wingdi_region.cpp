// Classic GDI regions: sets of rectangles that do not overlap (rounded, elliptic and polygon
// regions are cut into rows of pixels), their algebra, hit tests and data, a DC's clip region,
// and the rectangle helpers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/gdiplus/gdi_objects.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/gdiplus/wingdi.h"

namespace plat::gdi {

// Keeps a region as a list of half-open rectangles that do not overlap, and answers set
// operations, hit tests and bounds from it. Rounded and polygon shapes are sampled one pixel row
// at a time, and the rows are then joined into rectangles. Combine cuts the plane along the edges
// of both operands and uses the point test here to pick cells, so combining, comparing regions and
// narrowing a clip share one algebra. A DC holds its own copy of the clip in device coordinates,
// plus a flag that tells an empty clip from no clip. The rectangle helpers work on plain RECT
// values.
bool Inside(const std::vector<RECT>& rects, double x, double y) {
    for (const RECT& r : rects)
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom)
            return true;
    return false;
}

namespace {

// Rows of spans into non-overlapping rectangles, merging equal neighbouring rows.
std::vector<RECT> FromRows(
    const std::vector<std::pair<int, std::vector<std::pair<int, int>>>>& rows) {
    std::vector<RECT> out;
    // Kept so that a row equal to the one above can stretch those rectangles instead of adding new
    // ones.
    std::vector<size_t> open;  // indexes in out of the previous row's rectangles
    int prevY = INT32_MIN;
    std::vector<std::pair<int, int>> prevSpans;
    for (const auto& [y, spans] : rows) {
        // The rows must arrive in rising y. Rows 4 and 5 with the same span 0..10 become one
        // rectangle from 4 to 6. A gap in y, a changed span or a row without usable spans starts
        // afresh, so rectangles are never stretched across a hole.
        if (y == prevY + 1 && spans == prevSpans && !open.empty()) {
            for (size_t i : open)
                out[i].bottom = y + 1;
        } else {
            open.clear();
            for (const auto& s : spans) {
                // Strong rounding can leave a row with no width; such a span must not become an
                // empty rectangle, because RegionType counts the entries.
                if (s.second <= s.first)
                    continue;
                open.push_back(out.size());
                out.push_back(RECT{s.first, y, s.second, y + 1});
            }
        }
        prevY = y;
        prevSpans = spans;
    }
    return out;
}

}  // namespace

// Cuts the plane into cells at each edge of either operand. No edge runs through a cell, so its
// midpoint decides for the whole of it. With a = 0..10 and b = 5..15 on the same rows, the
// midpoints are 2.5, 7.5 and 12.5: RGN_XOR keeps 0..5 and 10..15, RGN_DIFF keeps 0..5, and RGN_OR
// joins the three into 0..15. The result is a new list, so callers may store it over an operand.
std::vector<RECT> Combine(const std::vector<RECT>& a, const std::vector<RECT>& b, int mode) {
    std::vector<LONG> xs, ys;
    for (const auto* set : {&a, &b})
        for (const RECT& r : *set) {
            xs.push_back(r.left), xs.push_back(r.right);
            ys.push_back(r.top), ys.push_back(r.bottom);
        }
    std::sort(xs.begin(), xs.end());
    // Duplicates must go, or shared edges would yield cells of no width or height.
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    std::vector<RECT> out;
    for (size_t j = 0; j + 1 < ys.size(); ++j) {
        const double cy = (ys[j] + ys[j + 1]) / 2.0;
        std::vector<std::pair<int, int>> spans;
        for (size_t i = 0; i + 1 < xs.size(); ++i) {
            const double cx = (xs[i] + xs[i + 1]) / 2.0;
            const bool ia = Inside(a, cx, cy), ib = Inside(b, cx, cy);
            bool in = false;
            switch (mode) {
                case RGN_AND:
                    in = ia && ib;
                    break;
                case RGN_OR:
                    in = ia || ib;
                    break;
                case RGN_XOR:
                    in = ia != ib;
                    break;
                case RGN_DIFF:
                    in = ia && !ib;
                    break;
                // Other modes, RGN_COPY among them, give the area of a alone.
                default:
                    in = ia;
                    break;
            }
            if (!in)
                continue;
            // Neighbouring cells of a band are joined here, so a span ends only where the area
            // does.
            if (!spans.empty() && spans.back().second == xs[i])
                spans.back().second = xs[i + 1];
            else
                spans.emplace_back(xs[i], xs[i + 1]);
        }
        for (const auto& s : spans) {
            // Merge with a rectangle of the band above that has the same span.
            bool merged = false;
            // Rectangles added for the current band end at ys[j + 1], so they cannot match here;
            // only ones that end exactly where this band starts are lengthened.
            for (RECT& r : out)
                if (r.bottom == ys[j] && r.left == s.first && r.right == s.second) {
                    r.bottom = ys[j + 1];
                    merged = true;
                    break;
                }
            if (!merged)
                out.push_back(RECT{s.first, ys[j], s.second, ys[j + 1]});
        }
    }
    return out;
}

}  // namespace plat::gdi

using namespace plat::gdi;

namespace {

// The whole of a DC's surface in the program's logical pixels; empty without a surface.
RECT SurfaceBounds(cairo_surface_t* s) {
    if (!s)
        return RECT{0, 0, 0, 0};
    // The image size is in surface pixels: 300 pixels at a scale of 1.5 give a width of 200.
    const double scale = plat::ScaleOfSurface(s);
    return RECT{0, 0, LONG(std::lround(cairo_image_surface_get_width(s) / scale)),
                LONG(std::lround(cairo_image_surface_get_height(s) / scale))};
}

// Depends on the list holding no empty rectangles: an empty list is NULLREGION, one entry
// SIMPLEREGION, more COMPLEXREGION.
int RegionType(const std::vector<RECT>& rects) {
    return rects.empty() ? NULLREGION : rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

RECT Bounds(const std::vector<RECT>& rects) {
    if (rects.empty())
        return RECT{0, 0, 0, 0};
    // Starts from a real rectangle, not from zeros, which would pull the box towards the origin.
    RECT b = rects[0];
    for (const RECT& r : rects) {
        b.left = std::min(b.left, r.left), b.top = std::min(b.top, r.top);
        b.right = std::max(b.right, r.right), b.bottom = std::max(b.bottom, r.bottom);
    }
    return b;
}

// The public creators end here with a finished list, which the new object takes over. An empty
// list still yields a region handle, not null.
HRGN NewRegion(std::vector<RECT> rects) {
    auto* r = Track(new RegionObj());
    r->rects = std::move(rects);
    return HandleOf<HRGN>(r);
}

}  // namespace

// --- regions --------------------------------------------------------------------------------

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
    // Reversed edges are swapped, so (10, 10, 0, 0) gives the same region as (0, 0, 10, 10).
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    std::vector<RECT> rects;
    // A rectangle without area is left out, which makes the region NULLREGION rather than
    // SIMPLEREGION.
    if (left < right && top < bottom)
        rects.push_back(RECT{left, top, right, bottom});
    return NewRegion(std::move(rects));
}

HRGN CreateRectRgnIndirect(const RECT* rect) {
    return rect ? CreateRectRgn(rect->left, rect->top, rect->right, rect->bottom) : nullptr;
}

namespace {

// Rows of a rectangle whose corners are quarter ellipses of rx by ry.
HRGN RoundedRegion(int left, int top, int right, int bottom, double rx, double ry) {
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    // Radii beyond half the size would make the left and right insets cross; clamped, the two arcs
    // at most meet in the middle.
    rx = std::min(rx, (right - left) / 2.0);
    ry = std::min(ry, (bottom - top) / 2.0);
    std::vector<std::pair<int, std::vector<std::pair<int, int>>>> rows;
    for (int y = top; y < bottom; ++y) {
        // Each row is judged at its middle. For a circle in 0..10 with radii of 5, row 0 has cy =
        // 0.5 and dy = 4.5, so t = 0.9 and the inset is about 2.82, which rounds to the span 3..7.
        const double cy = y + 0.5;
        double inset = 0;
        double dy = 0;
        if (cy < top + ry)
            dy = top + ry - cy;
        else if (cy > bottom - ry)
            dy = cy - (bottom - ry);
        // Between the corner arcs dy stays 0 and the row keeps its full width; the test on ry also
        // keeps the division away from zero.
        if (dy > 0 && ry > 0) {
            const double t = std::min(1.0, dy / ry);
            inset = rx * (1 - std::sqrt(1 - t * t));
        }
        const int l = int(std::lround(left + inset)), r = int(std::lround(right - inset));
        rows.push_back({y, {{l, r}}});
    }
    return NewRegion(FromRows(rows));
}

}  // namespace

HRGN CreateRoundRectRgn(int left, int top, int right, int bottom, int widthEllipse,
                        int heightEllipse) {
    // The arguments are the full axes of the corner ellipse, so 20 means a radius of 10.
    return RoundedRegion(left, top, right, bottom, std::abs(widthEllipse) / 2.0,
                         std::abs(heightEllipse) / 2.0);
}

HRGN CreateEllipticRgn(int left, int top, int right, int bottom) {
    // With radii of half the width and height the four corner arcs meet and no straight side
    // remains.
    return RoundedRegion(left, top, right, bottom, std::abs(right - left) / 2.0,
                         std::abs(bottom - top) / 2.0);
}

HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode) {
    if (!points || count < 3)
        return nullptr;
    int top = points[0].y, bottom = points[0].y;
    for (int i = 0; i < count; ++i)
        top = std::min<int>(top, points[i].y), bottom = std::max<int>(bottom, points[i].y);
    std::vector<std::pair<int, std::vector<std::pair<int, int>>>> rows;
    for (int y = top; y < bottom; ++y) {
        // Vertices have whole coordinates, so a scan line at half a pixel never passes through one
        // and each crossing belongs to a single edge.
        const double cy = y + 0.5;
        std::vector<std::pair<double, int>> crossings;  // x, direction
        for (int i = 0; i < count; ++i) {
            const POINT a = points[i], b = points[(i + 1) % count];
            // Skips edges with both ends on the same side of the scan line. Horizontal edges fall
            // out here too, so the division below never sees equal y values.
            if ((a.y <= cy) == (b.y <= cy))
                continue;
            // In the triangle (0,0), (10,0), (0,10), row 2 has cy = 2.5; the slanted edge is
            // crossed at 10 - 2.5 = 7.5 and the upright one at 0.
            const double x = a.x + (cy - a.y) * double(b.x - a.x) / double(b.y - a.y);
            crossings.emplace_back(x, b.y > a.y ? 1 : -1);
        }
        std::sort(crossings.begin(), crossings.end());
        std::vector<std::pair<int, int>> spans;
        int winding = 0;
        for (size_t k = 0; k + 1 < crossings.size(); ++k) {
            winding += crossings[k].second;
            // WINDING fills while the directed crossings passed so far do not cancel out. Other
            // fill modes alternate: the gap after the first crossing is in, the next one out, and
            // so on.
            const bool in = fillMode == WINDING ? winding != 0 : (k % 2) == 0;
            if (!in)
                continue;
            // Takes a pixel when its centre lies from the left crossing up to, but not including,
            // the right one. Crossings at 0 and 7.5 give 0..7, since the centre of pixel 7 is
            // exactly on the right edge and goes to a neighbouring shape.
            const int l = int(std::ceil(crossings[k].first - 0.5)),
                      r = int(std::ceil(crossings[k + 1].first - 0.5));
            if (r <= l)
                continue;
            // Touching spans are joined, as under WINDING several gaps in a row can be filled;
            // FromRows relies on disjoint spans.
            if (!spans.empty() && spans.back().second >= l)
                spans.back().second = std::max(spans.back().second, r);
            else
                spans.emplace_back(l, r);
        }
        rows.push_back({y, spans});
    }
    return NewRegion(FromRows(rows));
}

int CombineRgn(HRGN dst, HRGN src1, HRGN src2, int mode) {
    RegionObj* d = RgnOf(dst);
    RegionObj* a = RgnOf(src1);
    if (!d || !a)
        return ERROR;
    // Handled before src2 is looked up, because a copy does not need it.
    if (mode == RGN_COPY) {
        d->rects = a->rects;
        return RegionType(d->rects);
    }
    RegionObj* b = RgnOf(src2);
    if (!b || mode < RGN_AND || mode > RGN_DIFF)
        return ERROR;
    // dst may be the same region as src1 or src2, since the assignment happens after Combine has
    // finished reading. The error returns above leave dst as it was.
    d->rects = Combine(a->rects, b->rects, mode);
    return RegionType(d->rects);
}

BOOL SetRectRgn(HRGN region, int left, int top, int right, int bottom) {
    RegionObj* r = RgnOf(region);
    if (!r)
        return FALSE;
    // The handle stays valid and only its shape changes; a DC that selected the region earlier
    // keeps the old copy.
    r->rects.clear();
    if (left < right && top < bottom)
        r->rects.push_back(RECT{left, top, right, bottom});
    return TRUE;
}

BOOL PtInRegion(HRGN region, int x, int y) {
    RegionObj* r = RgnOf(region);
    // Tests the centre of the pixel, so the right and bottom edges are outside.
    return r && Inside(r->rects, x + 0.5, y + 0.5);
}

BOOL RectInRegion(HRGN region, const RECT* rect) {
    RegionObj* r = RgnOf(region);
    if (!r || !rect)
        return FALSE;
    // The strict comparisons mean that shared edges do not count: 0..10 and 10..20 do not meet.
    for (const RECT& q : r->rects)
        if (q.left < rect->right && rect->left < q.right && q.top < rect->bottom &&
            rect->top < q.bottom)
            return TRUE;
    return FALSE;
}

BOOL EqualRgn(HRGN a, HRGN b) {
    RegionObj* ra = RgnOf(a);
    RegionObj* rb = RgnOf(b);
    if (!ra || !rb)
        return FALSE;
    // Compares areas, not lists, as the same shape may be cut into different rectangles.
    return Combine(ra->rects, rb->rects, RGN_XOR).empty();
}

int GetRgnBox(HRGN region, LPRECT rect) {
    RegionObj* r = RgnOf(region);
    if (!r || !rect)
        return ERROR;
    *rect = Bounds(r->rects);
    return RegionType(r->rects);
}

int OffsetRgn(HRGN region, int dx, int dy) {
    RegionObj* r = RgnOf(region);
    if (!r)
        return ERROR;
    for (RECT& q : r->rects)
        q.left += dx, q.right += dx, q.top += dy, q.bottom += dy;
    return RegionType(r->rects);
}

DWORD GetRegionData(HRGN region, DWORD size, LPRGNDATA data) {
    RegionObj* r = RgnOf(region);
    if (!r)
        return 0;
    // Callers can pass null data to learn the size, then call again with a buffer. A buffer that
    // is too small is not written to and gives 0.
    const DWORD needed = DWORD(sizeof(RGNDATAHEADER) + r->rects.size() * sizeof(RECT));
    if (!data)
        return needed;
    if (size < needed)
        return 0;
    data->rdh.dwSize = sizeof(RGNDATAHEADER);
    data->rdh.iType = 1;  // rectangles
    data->rdh.nCount = DWORD(r->rects.size());
    data->rdh.nRgnSize = DWORD(r->rects.size() * sizeof(RECT));
    data->rdh.rcBound = Bounds(r->rects);
    std::memcpy(data->Buffer, r->rects.data(), r->rects.size() * sizeof(RECT));
    return needed;
}

int SelectClipRgn(HDC handle, HRGN region) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return ERROR;
    // Clearing the flag matters: an empty list with the flag still set would mean that the clip
    // has no area.
    if (!region) {
        dc->state.clipped = false;
        dc->state.clip.clear();
        return SIMPLEREGION;
    }
    RegionObj* r = RgnOf(region);
    if (!r)
        return ERROR;
    dc->state.clipped = true;
    dc->state.clip = r->rects;
    return RegionType(r->rects);
}

int GetClipBox(HDC handle, LPRECT rect) {
    DcObj* dc = DcOf(handle);
    if (!dc || !rect)
        return ERROR;
    RECT b;
    int type;
    if (dc->state.clipped) {
        b = Bounds(dc->state.clip);
        type = RegionType(dc->state.clip);
    } else {
        b = SurfaceBounds(dc->Target());
        type = SIMPLEREGION;
    }
    // The clip is held in device coordinates, while the caller expects logical ones: with an
    // origin of 10, a clip from 10 to 50 is reported as 0 to 40.
    b.left -= dc->state.origin.x, b.right -= dc->state.origin.x;
    b.top -= dc->state.origin.y, b.bottom -= dc->state.origin.y;
    *rect = b;
    return type;
}

int IntersectClipRect(HDC handle, int left, int top, int right, int bottom) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return ERROR;
    // Goes the other way from GetClipBox, adding the origin to bring logical edges to device
    // coordinates.
    const RECT r{left + dc->state.origin.x, top + dc->state.origin.y, right + dc->state.origin.x,
                 bottom + dc->state.origin.y};
    std::vector<RECT> current = dc->state.clip;
    // Without a clip the whole surface is the start, as intersecting with the unused empty list
    // would leave nothing.
    if (!dc->state.clipped) {
        current = {SurfaceBounds(dc->Target())};
    }
    dc->state.clip = Combine(current, {r}, RGN_AND);
    dc->state.clipped = true;
    return RegionType(dc->state.clip);
}

// --- rectangles -----------------------------------------------------------------------------

BOOL SetRect(LPRECT rect, int left, int top, int right, int bottom) {
    if (!rect)
        return FALSE;
    *rect = RECT{left, top, right, bottom};
    return TRUE;
}

BOOL SetRectEmpty(LPRECT rect) {
    return SetRect(rect, 0, 0, 0, 0);
}

BOOL CopyRect(LPRECT dst, const RECT* src) {
    if (!dst || !src)
        return FALSE;
    *dst = *src;
    return TRUE;
}

BOOL IsRectEmpty(const RECT* rect) {
    // A null pointer counts as empty, and so do reversed edges.
    return !rect || rect->right <= rect->left || rect->bottom <= rect->top;
}

BOOL PtInRect(const RECT* rect, POINT p) {
    // Half-open, so of two rectangles that share an edge only one holds a point on it.
    return rect && p.x >= rect->left && p.x < rect->right && p.y >= rect->top && p.y < rect->bottom;
}

BOOL OffsetRect(LPRECT rect, int dx, int dy) {
    if (!rect)
        return FALSE;
    rect->left += dx, rect->right += dx, rect->top += dy, rect->bottom += dy;
    return TRUE;
}

BOOL InflateRect(LPRECT rect, int dx, int dy) {
    if (!rect)
        return FALSE;
    // Each side moves, so the width changes by twice dx. Negative values shrink: (0, 0, 10, 10)
    // with -2 and -3 becomes (2, 3, 8, 7).
    rect->left -= dx, rect->right += dx, rect->top -= dy, rect->bottom += dy;
    return TRUE;
}

BOOL IntersectRect(LPRECT dst, const RECT* a, const RECT* b) {
    if (!dst || !a || !b)
        return FALSE;
    // Built in a local first, so dst may be a or b.
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r)) {
        SetRectEmpty(dst);
        return FALSE;
    }
    *dst = r;
    return TRUE;
}

BOOL UnionRect(LPRECT dst, const RECT* a, const RECT* b) {
    if (!dst || !a || !b)
        return FALSE;
    // Empty inputs are ignored instead of widening the result: (0, 0, 0, 0) with (5, 5, 10, 10)
    // gives (5, 5, 10, 10).
    if (IsRectEmpty(a)) {
        if (IsRectEmpty(b)) {
            SetRectEmpty(dst);
            return FALSE;
        }
        *dst = *b;
        return TRUE;
    }
    if (IsRectEmpty(b)) {
        *dst = *a;
        return TRUE;
    }
    *dst = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                std::max(a->bottom, b->bottom)};
    return TRUE;
}

BOOL EqualRect(const RECT* a, const RECT* b) {
    // Compares edges only, so two empty rectangles at different places are unequal, and two null
    // pointers are not equal either.
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right &&
           a->bottom == b->bottom;
}
