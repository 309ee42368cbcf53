// The GDI objects of the drawing layer, shared by its GDI units (wingdi.cpp: DCs, bitmaps,
// copies and drawing; wingdi_region.cpp: regions and clipping; wingdi_text.cpp: fonts and
// text). Every HDC, HBITMAP, HBRUSH, HPEN, HFONT and HRGN points to one of these objects, and a
// handle is only used once it is found in the table of live objects, so a stale or foreign
// handle fails the call instead of being followed.
#pragma once

#include <cairo.h>

#include <vector>

#include "platform/gdiplus/wingdi.h"

namespace plat::gdi {

enum class Kind { Dc, Bitmap, Brush, Pen, Font, Region };

struct GdiObject {
    explicit GdiObject(Kind k) : kind(k) {}
    virtual ~GdiObject() = default;
    Kind kind;
    bool stock = false;
};

struct BitmapObj : GdiObject {
    BitmapObj() : GdiObject(Kind::Bitmap) {}
    ~BitmapObj() override {
        if (surface)
            cairo_surface_destroy(surface);
    }
    cairo_surface_t* surface = nullptr;
    struct DcObj* selectedInto = nullptr;
};

struct BrushObj : GdiObject {
    BrushObj() : GdiObject(Kind::Brush) {}
    COLORREF color = 0;
    bool null = false;
};

struct PenObj : GdiObject {
    PenObj() : GdiObject(Kind::Pen) {}
    COLORREF color = 0;
    int width = 1;
    bool null = false;
};

struct FontObj : GdiObject {
    FontObj() : GdiObject(Kind::Font) {}
    LOGFONTW logfont{};
};

// Rectangles that do not overlap, in device coordinates.
struct RegionObj : GdiObject {
    RegionObj() : GdiObject(Kind::Region) {}
    std::vector<RECT> rects;
};

struct DcState {
    POINT origin{0, 0};
    bool clipped = false;
    std::vector<RECT> clip;
    COLORREF textColor = 0;
    COLORREF bkColor = 0xFFFFFF;
    int bkMode = OPAQUE;
    GdiObject* brush = nullptr;
    GdiObject* pen = nullptr;
    GdiObject* font = nullptr;
    GdiObject* bitmap = nullptr;
};

struct DcObj : GdiObject {
    DcObj() : GdiObject(Kind::Dc) {}
    ~DcObj() override {
        if (ownSurface)
            cairo_surface_destroy(ownSurface);
    }
    cairo_surface_t* ownSurface = nullptr;  // a window's surface; null for memory DCs
    DcState state;
    POINT position{0, 0};
    std::vector<DcState> saved;
    cairo_surface_t* Target() const {
        if (ownSurface)
            return ownSurface;
        auto* b = static_cast<BitmapObj*>(state.bitmap);
        return b ? b->surface : nullptr;
    }
};

// Adds a new object to the table of live objects.
GdiObject* TrackObject(GdiObject* object);
template <class T>
T* Track(T* object) {
    TrackObject(object);
    return object;
}
// The live object a handle names; null for anything else.
GdiObject* Find(const void* handle);
template <class T>
T* As(const void* handle, Kind kind) {
    GdiObject* o = Find(handle);
    return o && o->kind == kind ? static_cast<T*>(o) : nullptr;
}
inline DcObj* DcOf(HDC dc) {
    return As<DcObj>(dc, Kind::Dc);
}
inline RegionObj* RgnOf(HRGN region) {
    return As<RegionObj>(region, Kind::Region);
}
// The handle of an object, of the type the caller hands out.
template <class Handle>
Handle HandleOf(GdiObject* object) {
    return reinterpret_cast<Handle>(object);
}
// The stock objects by GetStockObject index, and the 1 x 1 bitmap every memory DC starts with.
GdiObject* Stock(int index);
GdiObject* DefaultBitmap();

void SetColor(cairo_t* cr, COLORREF c);
// A context in the DC's logical coordinates with its clip; null without a surface.
cairo_t* ContextFor(DcObj* dc);
// Flushes what was drawn to the surface and destroys the context.
void Finish(cairo_t* cr);

// Sets of rectangles that do not overlap, in device coordinates: regions and DC clips.
bool Inside(const std::vector<RECT>& rects, double x, double y);
// RGN_AND, RGN_OR, RGN_XOR or RGN_DIFF of two sets.
std::vector<RECT> Combine(const std::vector<RECT>& a, const std::vector<RECT>& b, int mode);

}  // namespace plat::gdi
