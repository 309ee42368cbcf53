// Classic GDI over cairo, the device-context part: the table of GDI objects and the stock
// objects, DCs and their saved states, bitmaps and DIB sections, copies with and without
// blending, brushes and pens, filled shapes, lines and pixels. Regions and clipping are in
// wingdi_region.cpp, fonts and text in wingdi_text.cpp.
#include "platform/gdiplus/wingdi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "platform/gdiplus/gdi_objects.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/gdiplus/gdiplus_image.h"

namespace plat::gdi {

namespace {

// Guards the set of live objects, not the objects themselves: Find gives the pointer back after
// the lock is gone. The mutex is not recursive, so code that holds it must not call Find,
// TrackObject or anything that reaches them.
std::mutex g_mutex;
// Allocated on the heap and never freed, so handles can still be looked up while other static
// objects are being destroyed at exit.
std::set<GdiObject*>& Live() {
    static auto* live = new std::set<GdiObject*>();
    return *live;
}

}  // namespace

// Makes the object known to Find and hands the same pointer back, so that creating and registering
// fit in one expression. An object that is not registered is no valid handle.
GdiObject* TrackObject(GdiObject* object) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Live().insert(object);
    return object;
}

// A handle is the object's own address. It is compared with the registered addresses and never
// dereferenced, so a stale or foreign handle gives null instead of a read through a bad pointer.
GdiObject* Find(const void* handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Live().find(static_cast<GdiObject*>(const_cast<void*>(handle)));
    return it == Live().end() ? nullptr : *it;
}

// Builds the whole table on the first call and only reads it afterwards. The array has one slot
// past DEFAULT_GUI_FONT, which holds the bitmap returned by DefaultBitmap.
GdiObject* Stock(int index) {
    static GdiObject* objects[DEFAULT_GUI_FONT + 2] = {};
    static std::once_flag once;
    // Registering the objects takes g_mutex, so Stock must not be called for the first time by
    // code that already holds that lock.
    std::call_once(once, [] {
        const COLORREF brushColors[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
        // The stock indices from 0 to BLACK_BRUSH serve directly as positions in brushColors, so
        // the colours have to stay in the order white, light grey, grey, dark grey, black.
        for (int i = 0; i <= BLACK_BRUSH; ++i) {
            auto* b = new BrushObj();
            b->color = brushColors[i];
            objects[i] = b;
        }
        auto* nb = new BrushObj();
        nb->null = true;
        objects[NULL_BRUSH] = nb;
        auto* wp = new PenObj();
        wp->color = 0xFFFFFF;
        objects[WHITE_PEN] = wp;
        objects[BLACK_PEN] = new PenObj();
        auto* np = new PenObj();
        np->null = true;
        objects[NULL_PEN] = np;
        auto* f = new FontObj();
        // A negative lfHeight gives the character height rather than the cell height: 11 pixels,
        // about 8 points at 96 dpi.
        f->logfont.lfHeight = -11;
        f->logfont.lfWeight = FW_NORMAL;
        const std::u16string face = u"MS Shell Dlg";
        // Copies the 12 characters without a terminator, so the rest of lfFaceName has to be zero
        // already.
        std::copy(face.begin(), face.end(), f->logfont.lfFaceName);
        objects[DEFAULT_GUI_FONT] = f;
        // The 1 x 1 bitmap every memory DC starts with.
        auto* bm = new BitmapObj();
        bm->surface = plat::NewImageSurface(1, 1);
        objects[DEFAULT_GUI_FONT + 1] = bm;
        // Indices without an object stay null and are skipped. The stock flag makes DeleteObject
        // leave the object alone and lets one bitmap be selected into many DCs at once.
        for (GdiObject* o : objects)
            if (o) {
                o->stock = true;
                Track(o);
            }
    });
    // An index out of range and an unused slot both give null.
    return index >= 0 && index < int(std::size(objects)) ? objects[index] : nullptr;
}

// One bitmap shared by the new memory DCs. As it is a stock object, SelectObject never sets its
// selectedInto.
GdiObject* DefaultBitmap() {
    return Stock(DEFAULT_GUI_FONT + 1);
}

// A COLORREF keeps red in its lowest byte, so 0x0000FF gives (1, 0, 0). The source is fully
// opaque, as a COLORREF carries no alpha.
void SetColor(cairo_t* cr, COLORREF c) {
    cairo_set_source_rgba(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0,
                          1.0);
}

// Makes a fresh cairo context set up from the DC's state. A null DC and a DC without a surface
// both give null, so callers can pass the result of a lookup directly and test only the context.
// The caller ends with Finish, or destroys the context itself.
cairo_t* ContextFor(DcObj* dc) {
    cairo_surface_t* s = dc ? dc->Target() : nullptr;
    if (!s)
        return nullptr;
    cairo_t* cr = cairo_create(s);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // The clip is set before the translation because its rectangles are in surface coordinates.
    // With the origin at (10, 5), drawing at (0, 0) lands on (10, 5), but a clip rectangle
    // starting at 10 still starts at 10. If clipped is set and the list is empty, the empty path
    // clips everything away.
    if (dc->state.clipped) {
        for (const RECT& r : dc->state.clip)
            cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_clip(cr);
    }
    cairo_translate(cr, dc->state.origin.x, dc->state.origin.y);
    return cr;
}

// Flushes first, while the context still holds its reference to the target. After that, code that
// reads the pixels directly, such as GetPixel or a program using bmBits, finds the drawing there.
void Finish(cairo_t* cr) {
    cairo_surface_flush(cairo_get_target(cr));
    cairo_destroy(cr);
}

}  // namespace plat::gdi

using namespace plat::gdi;

namespace plat {

// The bitmap takes a reference of its own, so the caller keeps its reference and still has to
// release it, as CreateCompatibleBitmap does.
HBITMAP CreateBitmapFromSurface(cairo_surface_t* surface) {
    if (!surface)
        return nullptr;
    auto* b = Track(new BitmapObj());
    b->surface = cairo_surface_reference(surface);
    return HandleOf<HBITMAP>(b);
}

// The surface is borrowed: no reference is added, so it must not be destroyed by the caller.
cairo_surface_t* SurfaceOfBitmap(HBITMAP bitmap) {
    auto* b = As<BitmapObj>(bitmap, Kind::Bitmap);
    return b ? b->surface : nullptr;
}

// Setting ownSurface ties the DC to this surface for good: SelectObject then refuses bitmaps, and
// GetObjectType reports OBJ_DC instead of OBJ_MEMDC.
HDC CreateDCForSurface(cairo_surface_t* surface) {
    if (!surface)
        return nullptr;
    auto* dc = Track(new DcObj());
    dc->ownSurface = cairo_surface_reference(surface);
    return HandleOf<HDC>(dc);
}

cairo_surface_t* SurfaceOfDC(HDC dc) {
    DcObj* d = DcOf(dc);
    return d ? d->Target() : nullptr;
}

// The context belongs to the caller and already carries the DC's clip and origin; it is null if
// the DC has nothing to draw on.
cairo_t* CreateContextForDC(HDC dc) {
    return ContextFor(DcOf(dc));
}

// Describes the DC for code that works on the surface without ContextFor. Such code has to apply
// the origin and the clip itself, and the clip is in surface coordinates, not moved by the origin.
// On failure nothing is written to out.
bool GetDCTarget(HDC dc, DCTarget* out) {
    DcObj* d = DcOf(dc);
    if (!d || !out || !d->Target())
        return false;
    out->surface = d->Target();
    // Brings pending cairo drawing into the pixels before others read them.
    cairo_surface_flush(out->surface);
    out->origin = d->state.origin;
    out->clipped = d->state.clipped;
    out->clip = d->state.clip;
    return true;
}

}  // namespace plat

// --- device contexts ------------------------------------------------------------------------

HDC CreateCompatibleDC(HDC) {
    // The DC passed in has no influence. Until a bitmap is selected, drawing goes to the shared 1
    // x 1 bitmap.
    auto* dc = Track(new DcObj());
    dc->state.bitmap = DefaultBitmap();
    return HandleOf<HDC>(dc);
}

BOOL DeleteDC(HDC handle) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return FALSE;
    // Releases the bitmap, which outlives the DC, so that it can be selected elsewhere or deleted.
    // With selectedInto still set, DeleteObject would refuse it forever.
    if (auto* b = static_cast<BitmapObj*>(dc->state.bitmap); b && b->selectedInto == dc)
        b->selectedInto = nullptr;
    {
        // The handle leaves the set before the memory is freed, so a later Find cannot return a
        // deleted DC.
        std::lock_guard<std::mutex> lock(g_mutex);
        Live().erase(dc);
    }
    delete dc;
    return TRUE;
}

// Returns the object that was selected before, which the caller passes back later to restore it. A
// null brush, pen or font in the state stands for the default, so the matching stock object is
// returned in its place and null keeps meaning failure.
HGDIOBJ SelectObject(HDC handle, HGDIOBJ object) {
    DcObj* dc = DcOf(handle);
    GdiObject* o = Find(object);
    if (!dc || !o)
        return nullptr;
    GdiObject* previous = nullptr;
    switch (o->kind) {
        case Kind::Bitmap: {
            // A DC made for a surface always draws on that surface.
            if (dc->ownSurface)
                return nullptr;
            auto* b = static_cast<BitmapObj*>(o);
            // A bitmap lives in one DC at a time.
            if (b->selectedInto && b->selectedInto != dc && !b->stock)
                return nullptr;
            previous = dc->state.bitmap;
            // The old bitmap is released before the new one is claimed. Selecting the bitmap that
            // is already in this DC therefore clears its mark and sets it again.
            if (auto* p = static_cast<BitmapObj*>(previous); p && p->selectedInto == dc)
                p->selectedInto = nullptr;
            if (!b->stock)
                b->selectedInto = dc;
            dc->state.bitmap = b;
            break;
        }
        case Kind::Brush:
            previous = dc->state.brush ? dc->state.brush : Stock(WHITE_BRUSH);
            dc->state.brush = o;
            break;
        case Kind::Pen:
            previous = dc->state.pen ? dc->state.pen : Stock(BLACK_PEN);
            dc->state.pen = o;
            break;
        case Kind::Font:
            previous = dc->state.font ? dc->state.font : Stock(DEFAULT_GUI_FONT);
            dc->state.font = o;
            break;
        case Kind::Region:
            // For a region the result is the status number from SelectClipRgn in the shape of a
            // handle, not an object to select back later.
            return reinterpret_cast<HGDIOBJ>(
                LONG_PTR(SelectClipRgn(handle, reinterpret_cast<HRGN>(object))));
        default:
            return nullptr;
    }
    return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
    GdiObject* o = Find(object);
    // DCs are refused here and have to go through DeleteDC, which also releases their bitmap.
    if (!o || o->kind == Kind::Dc)
        return FALSE;
    // Reports success but keeps the object, since stock objects are shared by the whole program.
    if (o->stock)
        return TRUE;
    // A selected bitmap cannot be deleted until another one takes its place or its DC is deleted.
    if (o->kind == Kind::Bitmap && static_cast<BitmapObj*>(o)->selectedInto)
        return FALSE;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Brushes, pens and fonts may still be selected somewhere; the DC falls back to its
        // defaults rather than keep a dangling pointer.
        for (GdiObject* live : Live())
            if (live->kind == Kind::Dc) {
                auto* dc = static_cast<DcObj*>(live);
                if (dc->state.brush == o)
                    dc->state.brush = nullptr;
                if (dc->state.pen == o)
                    dc->state.pen = nullptr;
                if (dc->state.font == o)
                    dc->state.font = nullptr;
                // Saved states are searched too, or RestoreDC could bring a deleted object back.
                // Their bitmap pointer needs no such care, as RestoreDC never uses it.
                for (DcState& s : dc->saved) {
                    if (s.brush == o)
                        s.brush = nullptr;
                    if (s.pen == o)
                        s.pen = nullptr;
                    if (s.font == o)
                        s.font = nullptr;
                }
            }
        Live().erase(o);
    }
    delete o;
    return TRUE;
}

HGDIOBJ GetStockObject(int index) {
    // The slot after the font is the private default bitmap. Its index is turned into -1, so
    // callers get null as for any unknown index.
    return Stock(index == DEFAULT_GUI_FONT + 1 ? -1 : index);
}

HGDIOBJ GetCurrentObject(HDC handle, UINT type) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return nullptr;
    // Reports the defaults by the same rule as SelectObject: an empty brush, pen or font slot is
    // shown as its stock object.
    switch (type) {
        case OBJ_BITMAP:
            return dc->state.bitmap;
        case OBJ_BRUSH:
            return dc->state.brush ? dc->state.brush : Stock(WHITE_BRUSH);
        case OBJ_PEN:
            return dc->state.pen ? dc->state.pen : Stock(BLACK_PEN);
        case OBJ_FONT:
            return dc->state.font ? dc->state.font : Stock(DEFAULT_GUI_FONT);
        default:
            return nullptr;
    }
}

DWORD GetObjectType(HGDIOBJ object) {
    GdiObject* o = Find(object);
    if (!o)
        return 0;
    switch (o->kind) {
        case Kind::Dc:
            return static_cast<DcObj*>(o)->ownSurface ? OBJ_DC : OBJ_MEMDC;
        case Kind::Bitmap:
            return OBJ_BITMAP;
        case Kind::Brush:
            return OBJ_BRUSH;
        case Kind::Pen:
            return OBJ_PEN;
        case Kind::Font:
            return OBJ_FONT;
        case Kind::Region:
            return OBJ_REGION;
    }
    return 0;
}

// With a null buffer it returns the size needed. A buffer that is too small gets nothing and the
// result is 0; a larger one is accepted and only its start is written. Kinds other than bitmaps
// and fonts give 0.
int GetObjectW(HGDIOBJ object, int size, LPVOID out) {
    GdiObject* o = Find(object);
    if (!o)
        return 0;
    if (o->kind == Kind::Bitmap) {
        auto* b = static_cast<BitmapObj*>(o);
        if (!out)
            return sizeof(BITMAP);
        if (size < int(sizeof(BITMAP)))
            return 0;
        // The size in the program's logical pixels; the rows (bmBits, bmWidthBytes) are the
        // surface's own, which hold more pixels than that on a scaled display.
        BITMAP bm{};
        // A surface 150 device pixels wide at scale 1.5 reports bmWidth 100, while bmWidthBytes is
        // the full row of 600 bytes. Code that walks bmBits must step by bmWidthBytes, not by
        // bmWidth * 4.
        const double scale = plat::ScaleOfSurface(b->surface);
        bm.bmWidth = LONG(std::lround(cairo_image_surface_get_width(b->surface) / scale));
        bm.bmHeight = LONG(std::lround(cairo_image_surface_get_height(b->surface) / scale));
        bm.bmWidthBytes = cairo_image_surface_get_stride(b->surface);
        bm.bmPlanes = 1;
        bm.bmBitsPixel = 32;
        bm.bmBits = cairo_image_surface_get_data(b->surface);
        std::memcpy(out, &bm, sizeof(bm));
        return sizeof(BITMAP);
    }
    if (o->kind == Kind::Font) {
        if (!out)
            return sizeof(LOGFONTW);
        if (size < int(sizeof(LOGFONTW)))
            return 0;
        std::memcpy(out, &static_cast<FontObj*>(o)->logfont, sizeof(LOGFONTW));
        return sizeof(LOGFONTW);
    }
    return 0;
}

// The result is the new depth of the stack, which also serves as the 1-based number that RestoreDC
// accepts.
int SaveDC(HDC handle) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return 0;
    dc->saved.push_back(dc->state);
    return int(dc->saved.size());
}

BOOL RestoreDC(HDC handle, int saved) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return FALSE;
    const int n = int(dc->saved.size());
    // A positive number names a saved state and a negative one counts back from the latest. With
    // three states saved, 3 and -1 both give index 2, and 1 gives index 0. Zero becomes -1 and is
    // refused.
    const int index = saved < 0 ? n + saved : saved - 1;
    if (index < 0 || index >= n)
        return FALSE;
    GdiObject* bitmap = dc->state.bitmap;
    dc->state = dc->saved[size_t(index)];
    dc->state.bitmap = bitmap;  // the selected bitmap stays; its ownership is tracked apart
    // Drops the restored state together with those saved after it, so each can be restored only
    // once.
    dc->saved.resize(size_t(index));
    return TRUE;
}

// The origin is added to logical coordinates when drawing: ContextFor does it by a translation,
// while Copy, SetPixel and GetPixel add it by hand. The clip and earlier drawing do not move.
BOOL SetViewportOrgEx(HDC handle, int x, int y, LPPOINT previous) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return FALSE;
    if (previous)
        *previous = dc->state.origin;
    dc->state.origin = POINT{x, y};
    return TRUE;
}

BOOL GetViewportOrgEx(HDC handle, LPPOINT origin) {
    DcObj* dc = DcOf(handle);
    if (!dc || !origin)
        return FALSE;
    *origin = dc->state.origin;
    return TRUE;
}

// Moves the origin relative to where it is; previous receives the value from before the move.
BOOL OffsetViewportOrgEx(HDC handle, int dx, int dy, LPPOINT previous) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return FALSE;
    if (previous)
        *previous = dc->state.origin;
    dc->state.origin.x += dx;
    dc->state.origin.y += dy;
    return TRUE;
}

// --- bitmaps --------------------------------------------------------------------------------

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
    // Empty and oversized bitmaps are refused before a surface is made.
    if (width <= 0 || height <= 0 || width > plat::kMaxImageSide || height > plat::kMaxImageSide)
        return nullptr;
    cairo_surface_t* s = plat::NewDeviceSurface(width, height);
    HBITMAP b = plat::CreateBitmapFromSurface(s);
    // Gives up the local reference, leaving the bitmap as owner of the surface.
    cairo_surface_destroy(s);
    return b;
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    // Only one format is taken: a single plane of 32 bits per pixel, the layout of the surface
    // itself, so the pixels need no conversion.
    if (planes != 1 || bitsPerPixel != 32 || width <= 0 || height <= 0 ||
        width > plat::kMaxImageSide || height > plat::kMaxImageSide)
        return nullptr;
    // The caller's pixels are pixels: such a bitmap has no device scale.
    cairo_surface_t* made = plat::NewImageSurface(width, height);
    HBITMAP b = plat::CreateBitmapFromSurface(made);
    cairo_surface_destroy(made);
    if (b && bits) {
        cairo_surface_t* s = plat::SurfaceOfBitmap(b);
        // One block copy is enough because both sides hold 4 bytes per pixel with no padding
        // between rows. Starting with size_t keeps the multiplication out of int range limits.
        std::memcpy(cairo_image_surface_get_data(s), bits, size_t(width) * height * 4);
        // The pixels were written behind cairo's back, so it has to be told before it uses the
        // surface again.
        cairo_surface_mark_dirty(s);
    }
    return b;
}

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE, DWORD) {
    // Cleared first, so that a failed call leaves the caller with null rather than an old pointer.
    if (bits)
        *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS || info->bmiHeader.biBitCount != 32 ||
        info->bmiHeader.biCompression != BI_RGB)
        return nullptr;
    const int width = info->bmiHeader.biWidth;
    const int height = std::abs(info->bmiHeader.biHeight);
    HBITMAP b = CreateCompatibleBitmap(dc, width, height);
    // The pointer leads straight into the surface's pixels and is valid only as long as the bitmap
    // exists.
    if (b && bits)
        *bits = cairo_image_surface_get_data(plat::SurfaceOfBitmap(b));
    return b;
}

// --- copies ---------------------------------------------------------------------------------

namespace {

// Shared core of BitBlt, StretchBlt and AlphaBlend. A plain unscaled copy between two surfaces
// goes directly; otherwise the source part is first copied to a surface of its own and then drawn,
// stretched and blended, from there. Empty or negative sizes return FALSE.
BOOL Copy(HDC dstDc, int x, int y, int w, int h, HDC srcDc, int sx, int sy, int sw, int sh,
          cairo_operator_t op, double alpha, bool useSourceAlpha, cairo_filter_t filter) {
    DcObj* dst = DcOf(dstDc);
    DcObj* src = DcOf(srcDc);
    if (!dst || !src || w <= 0 || h <= 0 || sw <= 0 || sh <= 0)
        return FALSE;
    cairo_surface_t* ss = src->Target();
    if (!ss)
        return FALSE;
    cairo_surface_flush(ss);
    // The source is read as a surface and not through ContextFor, so its origin has to be added
    // here. The destination's origin comes with its context.
    const int dsx = sx + src->state.origin.x, dsy = sy + src->state.origin.y;
    // Pixel for pixel from another surface of the display's own resolution (the window's back
    // buffer restored from its clean background): nothing is sampled outside the part and the
    // source is not written to, so it is copied straight, without a private copy to make.
    cairo_surface_t* ds = dst->Target();
    if (ds && ds != ss && w == sw && h == sh && op == CAIRO_OPERATOR_SOURCE && alpha >= 1.0 &&
        useSourceAlpha && plat::ScaleOfSurface(ss) == 1.0 && plat::ScaleOfSurface(ds) == 1.0) {
        cairo_t* cr = ContextFor(dst);
        cairo_rectangle(cr, x, y, w, h);
        cairo_clip(cr);
        // Places the source so that its column dsx falls on x. With x = 10 and dsx = 4 the surface
        // starts at 6, and its column 4 lands on 10.
        cairo_set_source_surface(cr, ss, x - dsx, y - dsy);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        Finish(cr);
        return TRUE;
    }
    // A private copy of the source part: the source may be the destination itself, and
    // sampling must not reach outside the part.
    // The part keeps the source's resolution, so that a copy between two bitmaps of a scaled
    // display loses nothing.
    const double scale = plat::ScaleOfSurface(ss);
    cairo_surface_t* part =
        plat::NewImageSurface(plat::DeviceLength(sw, scale), plat::DeviceLength(sh, scale));
    // With the same device scale as the source, logical coordinates mean the same on both
    // surfaces, and the copy below needs no scaling.
    cairo_surface_set_device_scale(part, scale, scale);
    {
        cairo_t* c = cairo_create(part);
        cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
        // Shifts the wanted corner to (0, 0). Where the part reaches beyond the source surface, it
        // stays transparent.
        cairo_set_source_surface(c, ss, -dsx, -dsy);
        cairo_paint(c);
        if (!useSourceAlpha) {
            // Without per-pixel alpha the source counts as opaque.
            cairo_set_operator(c, CAIRO_OPERATOR_DEST_OVER);
            // Black is put underneath, which raises alpha to full and leaves the premultiplied
            // colours as they are: a red of 0x40 with alpha 0x80 stays 0x40 with alpha 0xFF.
            cairo_set_source_rgb(c, 0, 0, 0);
            cairo_paint(c);
        }
        cairo_destroy(c);
    }
    cairo_t* cr = ContextFor(dst);
    if (!cr) {
        cairo_surface_destroy(part);
        return FALSE;
    }
    // The clip is set in destination coordinates, before the translation and scaling that suit the
    // source part. It also keeps the padded pattern below from painting past the target rectangle.
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    // Stretches the part to the target size: 20 source columns drawn 50 wide give a factor of 2.5.
    cairo_scale(cr, double(w) / sw, double(h) / sh);
    cairo_set_source_surface(cr, part, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filter);
    // Repeats the edge pixels outward, so that smooth filtering at the border does not mix in
    // transparency from outside the part.
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_set_operator(cr, op);
    if (alpha >= 1.0)
        cairo_paint(cr);
    else
        cairo_paint_with_alpha(cr, alpha);
    Finish(cr);
    cairo_surface_destroy(part);
    return TRUE;
}

// Overwrites the area with an opaque colour, including the alpha already there, because SOURCE
// replaces instead of blending. Origin and clip apply through ContextFor.
BOOL Fill(HDC handle, int x, int y, int w, int h, COLORREF color) {
    cairo_t* cr = ContextFor(DcOf(handle));
    if (!cr)
        return FALSE;
    cairo_rectangle(cr, x, y, w, h);
    SetColor(cr, color);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_fill(cr);
    Finish(cr);
    return TRUE;
}

}  // namespace

BOOL BitBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, DWORD rop) {
    // The two fills do not look at the source DC, so it may be null for them. Raster operations
    // other than these and SRCCOPY are refused.
    if (rop == BLACKNESS)
        return Fill(dst, x, y, width, height, 0);
    if (rop == WHITENESS)
        return Fill(dst, x, y, width, height, 0xFFFFFF);
    if (rop != SRCCOPY)
        return FALSE;
    // The source's alpha is copied along with its colours, and the equal sizes on both sides allow
    // the direct path in Copy.
    return Copy(dst, x, y, width, height, src, sx, sy, width, height, CAIRO_OPERATOR_SOURCE, 1.0,
                true, CAIRO_FILTER_NEAREST);
}

BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, int sw,
                int sh, DWORD rop) {
    if (rop != SRCCOPY)
        return FALSE;
    // Nearest filtering repeats or skips whole source pixels and creates no mixed colours.
    return Copy(dst, x, y, width, height, src, sx, sy, sw, sh, CAIRO_OPERATOR_SOURCE, 1.0, true,
                CAIRO_FILTER_NEAREST);
}

BOOL AlphaBlend(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, int sw,
                int sh, BLENDFUNCTION blend) {
    if (blend.BlendOp != AC_SRC_OVER)
        return FALSE;
    // The constant alpha applies to the whole part: 255 gives 1.0 and 128 about 0.5. If
    // AC_SRC_ALPHA is absent, the pixels' own alpha is ignored and only the constant one counts.
    // With it, colours are taken as premultiplied.
    return Copy(dst, x, y, width, height, src, sx, sy, sw, sh, CAIRO_OPERATOR_OVER,
                blend.SourceConstantAlpha / 255.0, blend.AlphaFormat & AC_SRC_ALPHA,
                CAIRO_FILTER_BILINEAR);
}

BOOL GdiFlush() {
    // There is no batch to send off: the cairo drawing in this file is flushed by Finish as each
    // call ends.
    return TRUE;
}

// --- brushes, pens, filling -------------------------------------------------------------------

HBRUSH CreateSolidBrush(COLORREF color) {
    auto* b = Track(new BrushObj());
    b->color = color & 0xFFFFFF;
    return HandleOf<HBRUSH>(b);
}

HPEN CreatePen(int style, int width, COLORREF color) {
    auto* p = Track(new PenObj());
    p->color = color & 0xFFFFFF;
    // A width of 0 or less becomes 1, since GDI takes a zero-width pen to mean a line one pixel
    // wide.
    p->width = std::max(1, width);
    p->null = style == PS_NULL;
    return HandleOf<HPEN>(p);
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    auto* b = As<BrushObj>(brush, Kind::Brush);
    if (!rect || !b)
        return 0;
    // A null brush counts as success with nothing to paint, so this result says nothing about
    // whether the DC is valid.
    if (b->null)
        return 1;
    return Fill(dc, rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top,
                b->color);
}

int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
    auto* b = As<BrushObj>(brush, Kind::Brush);
    if (!rect || !b)
        return 0;
    if (b->null || rect->right <= rect->left || rect->bottom <= rect->top)
        return 1;
    cairo_t* cr = ContextFor(DcOf(dc));
    if (!cr)
        return 0;
    const int w = rect->right - rect->left, h = rect->bottom - rect->top;
    cairo_rectangle(cr, rect->left, rect->top, w, h);
    // The inner rectangle is cut out by the even-odd rule below, leaving a border one pixel thick.
    // A 5 x 4 frame loses a 3 x 2 hole and keeps 14 pixels. At a width or height of 2 or less
    // there is no inside, and the whole rectangle is filled.
    if (w > 2 && h > 2)
        cairo_rectangle(cr, rect->left + 1, rect->top + 1, w - 2, h - 2);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    SetColor(cr, b->color);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_fill(cr);
    Finish(cr);
    return 1;
}

namespace {

// Fills with the DC's brush and outlines with its pen, as Rectangle and Polygon do.
BOOL FillAndOutline(HDC handle, const std::vector<std::pair<double, double>>& pts) {
    DcObj* dc = DcOf(handle);
    cairo_t* cr = ContextFor(dc);
    if (!cr)
        return FALSE;
    auto* brush = static_cast<BrushObj*>(dc->state.brush ? dc->state.brush : Stock(WHITE_BRUSH));
    auto* pen = static_cast<PenObj*>(dc->state.pen ? dc->state.pen : Stock(BLACK_PEN));
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Built anew for the fill and for the stroke, because each of them uses up the current path.
    // The added 0.5 moves points to pixel centres: a line of width 1 at x = 3 then covers exactly
    // 3 to 4.
    auto path = [&] {
        cairo_new_path(cr);
        for (size_t i = 0; i < pts.size(); ++i) {
            if (i == 0)
                cairo_move_to(cr, pts[i].first + 0.5, pts[i].second + 0.5);
            else
                cairo_line_to(cr, pts[i].first + 0.5, pts[i].second + 0.5);
        }
        cairo_close_path(cr);
    };
    if (!brush->null) {
        path();
        SetColor(cr, brush->color);
        cairo_fill(cr);
    }
    // The outline comes after the fill, so the pen covers the edge of the brush's area.
    if (!pen->null) {
        path();
        SetColor(cr, pen->color);
        cairo_set_line_width(cr, pen->width);
        cairo_stroke(cr);
    }
    Finish(cr);
    return TRUE;
}

}  // namespace

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
    // The right and bottom edges are exclusive, as in GDI. Rectangle(0, 0, 10, 5) has its corners
    // at (0, 0) and (9, 4), so a pen of width 1 covers columns 0 to 9.
    return FillAndOutline(
        dc, {{left, top}, {right - 1, top}, {right - 1, bottom - 1}, {left, bottom - 1}});
}

// The outline is closed back to the first point, so callers need not repeat that point at the end.
BOOL Polygon(HDC dc, const POINT* points, int count) {
    if (!points || count < 2)
        return FALSE;
    std::vector<std::pair<double, double>> pts;
    for (int i = 0; i < count; ++i)
        pts.emplace_back(points[i].x, points[i].y);
    return FillAndOutline(dc, pts);
}

BOOL MoveToEx(HDC handle, int x, int y, LPPOINT previous) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return FALSE;
    if (previous)
        *previous = dc->position;
    // Kept in logical coordinates, without the origin. A later LineTo starts here and applies
    // whatever origin is set by then.
    dc->position = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC handle, int x, int y) {
    DcObj* dc = DcOf(handle);
    cairo_t* cr = ContextFor(dc);
    if (!cr)
        return FALSE;
    auto* pen = static_cast<PenObj*>(dc->state.pen ? dc->state.pen : Stock(BLACK_PEN));
    if (!pen->null) {
        // The end point itself is not drawn.
        const double x0 = dc->position.x + 0.5, y0 = dc->position.y + 0.5;
        double x1 = x + 0.5, y1 = y + 0.5;
        const double len = std::hypot(x1 - x0, y1 - y0);
        // Pulls the end back by half a pixel along the line. From 0 to 10 on one row, the stroke
        // runs from 0.5 to 10 and stops short of the end pixel's centre at 10.5. The test avoids
        // dividing by zero when both points are the same.
        if (len > 0)
            x1 -= (x1 - x0) / len * 0.5, y1 -= (y1 - y0) / len * 0.5;
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
        SetColor(cr, pen->color);
        cairo_set_line_width(cr, pen->width);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_stroke(cr);
    }
    Finish(cr);
    // The position moves on even with a null pen, so the next segment starts at the right place.
    dc->position = POINT{x, y};
    return TRUE;
}

// Writes into the surface's memory without a cairo context, so the origin, scale, bounds and clip
// that ContextFor and cairo would handle are all applied here. A pixel outside the surface or the
// clip gives CLR_INVALID.
COLORREF SetPixel(HDC handle, int x, int y, COLORREF color) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return CLR_INVALID;
    cairo_surface_t* s = dc->Target();
    if (!s)
        return CLR_INVALID;
    const int dx = x + dc->state.origin.x, dy = y + dc->state.origin.y;
    const double scale = plat::ScaleOfSurface(s);
    const int px = int(dx * scale), py = int(dy * scale);
    if (dx < 0 || dy < 0 || px >= cairo_image_surface_get_width(s) ||
        py >= cairo_image_surface_get_height(s))
        return CLR_INVALID;
    // Tests the centre of the pixel, in surface coordinates like the clip itself.
    if (dc->state.clipped && !Inside(dc->state.clip, dx + 0.5, dy + 0.5))
        return CLR_INVALID;
    cairo_surface_flush(s);
    // A logical pixel covers a block of device pixels on a scaled display.
    const uint32_t value = 0xFF000000u | (uint32_t(GetRValue(color)) << 16) |
                           (uint32_t(GetGValue(color)) << 8) | GetBValue(color);
    // At scale 1.5 logical column 0 covers device column 0, and column 1 covers 1 and 2. Each
    // block ends where the next begins, leaving no gaps or overlaps.
    const int right = std::min(int((dx + 1) * scale), cairo_image_surface_get_width(s));
    const int bottom = std::min(int((dy + 1) * scale), cairo_image_surface_get_height(s));
    // The max keeps at least one row, and likewise one column below, when the scale is under 1 and
    // the block would round to nothing.
    for (int row = py; row < std::max(bottom, py + 1); ++row) {
        auto* p = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                              size_t(row) * cairo_image_surface_get_stride(s));
        for (int col = px; col < std::max(right, px + 1); ++col)
            p[col] = value;
    }
    cairo_surface_mark_dirty(s);
    return color & 0xFFFFFF;
}

COLORREF GetPixel(HDC handle, int x, int y) {
    DcObj* dc = DcOf(handle);
    if (!dc || !dc->Target())
        return CLR_INVALID;
    cairo_surface_t* s = dc->Target();
    const int dx = x + dc->state.origin.x, dy = y + dc->state.origin.y;
    const double scale = plat::ScaleOfSurface(s);
    // Reads only the top left device pixel of the logical pixel's block, which SetPixel fills with
    // a single colour.
    const int px = int(dx * scale), py = int(dy * scale);
    if (dx < 0 || dy < 0 || px >= cairo_image_surface_get_width(s) ||
        py >= cairo_image_surface_get_height(s))
        return CLR_INVALID;
    cairo_surface_flush(s);
    const uint32_t p =
        *(reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                      size_t(py) * cairo_image_surface_get_stride(s)) +
          px);
    // Turns the surface's order, red above green above blue, into a COLORREF with red lowest:
    // 0xFFFF0000 is returned as 0x0000FF. Alpha is dropped.
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

COLORREF SetBkColor(HDC handle, COLORREF color) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return CLR_INVALID;
    const COLORREF old = dc->state.bkColor;
    // The top byte is masked off, so a stored colour can never be mistaken for CLR_INVALID. The
    // value is part of the state that SaveDC and RestoreDC handle.
    dc->state.bkColor = color & 0xFFFFFF;
    return old;
}

COLORREF GetBkColor(HDC handle) {
    DcObj* dc = DcOf(handle);
    return dc ? dc->state.bkColor : CLR_INVALID;
}

int SetBkMode(HDC handle, int mode) {
    DcObj* dc = DcOf(handle);
    // An unknown mode leaves the current one in place. Neither valid mode is 0, so 0 clearly means
    // failure.
    if (!dc || (mode != TRANSPARENT && mode != OPAQUE))
        return 0;
    const int old = dc->state.bkMode;
    dc->state.bkMode = mode;
    return old;
}

int GetBkMode(HDC handle) {
    DcObj* dc = DcOf(handle);
    return dc ? dc->state.bkMode : 0;
}
