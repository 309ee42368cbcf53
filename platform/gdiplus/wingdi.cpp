#include "platform/gdiplus/wingdi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/common/utf.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/gdiplus/gdiplus_font.h"
#include "platform/gdiplus/gdiplus_image.h"
#include "platform/win32/wide_string.h"

namespace {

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

std::mutex g_mutex;
std::set<GdiObject*>& Live() {
    static auto* live = new std::set<GdiObject*>();
    return *live;
}

template <class T>
T* Track(T* obj) {
    std::lock_guard<std::mutex> lock(g_mutex);
    Live().insert(obj);
    return obj;
}

GdiObject* Find(const void* handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Live().find(static_cast<GdiObject*>(const_cast<void*>(handle)));
    return it == Live().end() ? nullptr : *it;
}

template <class T>
T* As(const void* handle, Kind kind) {
    GdiObject* o = Find(handle);
    return o && o->kind == kind ? static_cast<T*>(o) : nullptr;
}

DcObj* DcOf(HDC dc) {
    return As<DcObj>(dc, Kind::Dc);
}

RegionObj* RgnOf(HRGN r) {
    return As<RegionObj>(r, Kind::Region);
}

GdiObject* Stock(int index) {
    static GdiObject* objects[DEFAULT_GUI_FONT + 2] = {};
    static std::once_flag once;
    std::call_once(once, [] {
        const COLORREF brushColors[] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0x000000};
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
        f->logfont.lfHeight = -11;
        f->logfont.lfWeight = FW_NORMAL;
        const std::u16string face = u"MS Shell Dlg";
        std::copy(face.begin(), face.end(), f->logfont.lfFaceName);
        objects[DEFAULT_GUI_FONT] = f;
        // The 1 x 1 bitmap every memory DC starts with.
        auto* bm = new BitmapObj();
        bm->surface = plat::NewImageSurface(1, 1);
        objects[DEFAULT_GUI_FONT + 1] = bm;
        for (GdiObject* o : objects)
            if (o) {
                o->stock = true;
                Track(o);
            }
    });
    return index >= 0 && index < int(std::size(objects)) ? objects[index] : nullptr;
}

GdiObject* DefaultBitmap() {
    return Stock(DEFAULT_GUI_FONT + 1);
}

// --- rectangle regions ----------------------------------------------------------------------

bool Inside(const std::vector<RECT>& rects, double x, double y) {
    for (const RECT& r : rects)
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom)
            return true;
    return false;
}

// Rows of spans into non-overlapping rectangles, merging equal neighbouring rows.
std::vector<RECT> FromRows(
    const std::vector<std::pair<int, std::vector<std::pair<int, int>>>>& rows) {
    std::vector<RECT> out;
    std::vector<size_t> open;  // indexes in out of the previous row's rectangles
    int prevY = INT32_MIN;
    std::vector<std::pair<int, int>> prevSpans;
    for (const auto& [y, spans] : rows) {
        if (y == prevY + 1 && spans == prevSpans && !open.empty()) {
            for (size_t i : open)
                out[i].bottom = y + 1;
        } else {
            open.clear();
            for (const auto& s : spans) {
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

std::vector<RECT> Combine(const std::vector<RECT>& a, const std::vector<RECT>& b, int mode) {
    std::vector<LONG> xs, ys;
    for (const auto* set : {&a, &b})
        for (const RECT& r : *set) {
            xs.push_back(r.left), xs.push_back(r.right);
            ys.push_back(r.top), ys.push_back(r.bottom);
        }
    std::sort(xs.begin(), xs.end());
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
                default:
                    in = ia;
                    break;
            }
            if (!in)
                continue;
            if (!spans.empty() && spans.back().second == xs[i])
                spans.back().second = xs[i + 1];
            else
                spans.emplace_back(xs[i], xs[i + 1]);
        }
        for (const auto& s : spans) {
            // Merge with a rectangle of the band above that has the same span.
            bool merged = false;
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

int RegionType(const std::vector<RECT>& rects) {
    return rects.empty() ? NULLREGION : rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

RECT Bounds(const std::vector<RECT>& rects) {
    if (rects.empty())
        return RECT{0, 0, 0, 0};
    RECT b = rects[0];
    for (const RECT& r : rects) {
        b.left = std::min(b.left, r.left), b.top = std::min(b.top, r.top);
        b.right = std::max(b.right, r.right), b.bottom = std::max(b.bottom, r.bottom);
    }
    return b;
}

HRGN NewRegion(std::vector<RECT> rects) {
    auto* r = Track(new RegionObj());
    r->rects = std::move(rects);
    return reinterpret_cast<HRGN>(static_cast<GdiObject*>(r));
}

// --- drawing helpers -------------------------------------------------------------------------

void SetColor(cairo_t* cr, COLORREF c) {
    cairo_set_source_rgba(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0,
                          1.0);
}

// A context in the DC's logical coordinates with its clip; null without a surface.
cairo_t* ContextFor(DcObj* dc) {
    cairo_surface_t* s = dc ? dc->Target() : nullptr;
    if (!s)
        return nullptr;
    cairo_t* cr = cairo_create(s);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    if (dc->state.clipped) {
        for (const RECT& r : dc->state.clip)
            cairo_rectangle(cr, r.left, r.top, r.right - r.left, r.bottom - r.top);
        cairo_clip(cr);
    }
    cairo_translate(cr, dc->state.origin.x, dc->state.origin.y);
    return cr;
}

void Finish(cairo_t* cr) {
    cairo_surface_flush(cairo_get_target(cr));
    cairo_destroy(cr);
}

LOGFONTW FontOf(DcObj* dc) {
    auto* f = static_cast<FontObj*>(dc->state.font ? dc->state.font : Stock(DEFAULT_GUI_FONT));
    return f->logfont;
}

PangoFontDescription* DescriptionOf(const LOGFONTW& lf, int* style) {
    Gdiplus::Font font(nullptr, &lf);
    *style = font.GetStyle();
    return plat::NewFontDescription(font.Face(), font.PixelSize(), font.GetStyle());
}

void SetTextOptions(cairo_t* cr, const LOGFONTW& lf) {
    cairo_font_options_t* o = cairo_font_options_create();
    cairo_font_options_set_antialias(
        o, lf.lfQuality == NONANTIALIASED_QUALITY ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, o);
    cairo_font_options_destroy(o);
}

std::string TextOf(LPCWSTR text, int length, bool prefixes, bool singleLine) {
    if (!text)
        return {};
    const size_t n = length < 0 ? wcslen(text) : size_t(length);
    std::u16string s;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        if (prefixes && c == u'&') {
            if (i + 1 < n)
                c = text[++i];
            else
                continue;
        }
        if (singleLine && (c == u'\r' || c == u'\n'))
            c = u' ';
        s += c;
    }
    return plat::Utf16ToUtf8(s);
}

}  // namespace

namespace plat {

HBITMAP CreateBitmapFromSurface(cairo_surface_t* surface) {
    if (!surface)
        return nullptr;
    auto* b = Track(new BitmapObj());
    b->surface = cairo_surface_reference(surface);
    return reinterpret_cast<HBITMAP>(static_cast<GdiObject*>(b));
}

cairo_surface_t* SurfaceOfBitmap(HBITMAP bitmap) {
    auto* b = As<BitmapObj>(bitmap, Kind::Bitmap);
    return b ? b->surface : nullptr;
}

HDC CreateDCForSurface(cairo_surface_t* surface) {
    if (!surface)
        return nullptr;
    auto* dc = Track(new DcObj());
    dc->ownSurface = cairo_surface_reference(surface);
    return reinterpret_cast<HDC>(static_cast<GdiObject*>(dc));
}

cairo_surface_t* SurfaceOfDC(HDC dc) {
    DcObj* d = DcOf(dc);
    return d ? d->Target() : nullptr;
}

cairo_t* CreateContextForDC(HDC dc) {
    return ContextFor(DcOf(dc));
}

bool GetDCTarget(HDC dc, DCTarget* out) {
    DcObj* d = DcOf(dc);
    if (!d || !out || !d->Target())
        return false;
    out->surface = d->Target();
    cairo_surface_flush(out->surface);
    out->origin = d->state.origin;
    out->clipped = d->state.clipped;
    out->clip = d->state.clip;
    return true;
}

}  // namespace plat

// --- device contexts ------------------------------------------------------------------------

HDC CreateCompatibleDC(HDC) {
    auto* dc = Track(new DcObj());
    dc->state.bitmap = DefaultBitmap();
    return reinterpret_cast<HDC>(static_cast<GdiObject*>(dc));
}

BOOL DeleteDC(HDC handle) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return FALSE;
    if (auto* b = static_cast<BitmapObj*>(dc->state.bitmap); b && b->selectedInto == dc)
        b->selectedInto = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        Live().erase(dc);
    }
    delete dc;
    return TRUE;
}

HGDIOBJ SelectObject(HDC handle, HGDIOBJ object) {
    DcObj* dc = DcOf(handle);
    GdiObject* o = Find(object);
    if (!dc || !o)
        return nullptr;
    GdiObject* previous = nullptr;
    switch (o->kind) {
        case Kind::Bitmap: {
            if (dc->ownSurface)
                return nullptr;
            auto* b = static_cast<BitmapObj*>(o);
            // A bitmap lives in one DC at a time.
            if (b->selectedInto && b->selectedInto != dc && !b->stock)
                return nullptr;
            previous = dc->state.bitmap;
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
            return reinterpret_cast<HGDIOBJ>(
                LONG_PTR(SelectClipRgn(handle, reinterpret_cast<HRGN>(object))));
        default:
            return nullptr;
    }
    return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
    GdiObject* o = Find(object);
    if (!o || o->kind == Kind::Dc)
        return FALSE;
    if (o->stock)
        return TRUE;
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
    return Stock(index == DEFAULT_GUI_FONT + 1 ? -1 : index);
}

HGDIOBJ GetCurrentObject(HDC handle, UINT type) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return nullptr;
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
        BITMAP bm{};
        bm.bmWidth = cairo_image_surface_get_width(b->surface);
        bm.bmHeight = cairo_image_surface_get_height(b->surface);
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
    const int index = saved < 0 ? n + saved : saved - 1;
    if (index < 0 || index >= n)
        return FALSE;
    GdiObject* bitmap = dc->state.bitmap;
    dc->state = dc->saved[size_t(index)];
    dc->state.bitmap = bitmap;  // the selected bitmap stays; its ownership is tracked apart
    dc->saved.resize(size_t(index));
    return TRUE;
}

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
    if (width <= 0 || height <= 0 || width > plat::kMaxImageSide || height > plat::kMaxImageSide)
        return nullptr;
    cairo_surface_t* s = plat::NewImageSurface(width, height);
    HBITMAP b = plat::CreateBitmapFromSurface(s);
    cairo_surface_destroy(s);
    return b;
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
    if (planes != 1 || bitsPerPixel != 32)
        return nullptr;
    HBITMAP b = CreateCompatibleBitmap(nullptr, width, height);
    if (b && bits) {
        cairo_surface_t* s = plat::SurfaceOfBitmap(b);
        std::memcpy(cairo_image_surface_get_data(s), bits, size_t(width) * height * 4);
        cairo_surface_mark_dirty(s);
    }
    return b;
}

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE, DWORD) {
    if (bits)
        *bits = nullptr;
    if (!info || usage != DIB_RGB_COLORS || info->bmiHeader.biBitCount != 32 ||
        info->bmiHeader.biCompression != BI_RGB)
        return nullptr;
    const int width = info->bmiHeader.biWidth;
    const int height = std::abs(info->bmiHeader.biHeight);
    HBITMAP b = CreateCompatibleBitmap(dc, width, height);
    if (b && bits)
        *bits = cairo_image_surface_get_data(plat::SurfaceOfBitmap(b));
    return b;
}

// --- copies ---------------------------------------------------------------------------------

namespace {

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
    const int dsx = sx + src->state.origin.x, dsy = sy + src->state.origin.y;
    // A private copy of the source part: the source may be the destination itself, and
    // sampling must not reach outside the part.
    cairo_surface_t* part = plat::NewImageSurface(sw, sh);
    {
        cairo_t* c = cairo_create(part);
        cairo_set_operator(c, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(c, ss, -dsx, -dsy);
        cairo_paint(c);
        if (!useSourceAlpha) {
            // Without per-pixel alpha the source counts as opaque.
            cairo_set_operator(c, CAIRO_OPERATOR_DEST_OVER);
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
    cairo_rectangle(cr, x, y, w, h);
    cairo_clip(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, double(w) / sw, double(h) / sh);
    cairo_set_source_surface(cr, part, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), filter);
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
    if (rop == BLACKNESS)
        return Fill(dst, x, y, width, height, 0);
    if (rop == WHITENESS)
        return Fill(dst, x, y, width, height, 0xFFFFFF);
    if (rop != SRCCOPY)
        return FALSE;
    return Copy(dst, x, y, width, height, src, sx, sy, width, height, CAIRO_OPERATOR_SOURCE, 1.0,
                true, CAIRO_FILTER_NEAREST);
}

BOOL StretchBlt(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, int sw,
                int sh, DWORD rop) {
    if (rop != SRCCOPY)
        return FALSE;
    return Copy(dst, x, y, width, height, src, sx, sy, sw, sh, CAIRO_OPERATOR_SOURCE, 1.0, true,
                CAIRO_FILTER_NEAREST);
}

BOOL AlphaBlend(HDC dst, int x, int y, int width, int height, HDC src, int sx, int sy, int sw,
                int sh, BLENDFUNCTION blend) {
    if (blend.BlendOp != AC_SRC_OVER)
        return FALSE;
    return Copy(dst, x, y, width, height, src, sx, sy, sw, sh, CAIRO_OPERATOR_OVER,
                blend.SourceConstantAlpha / 255.0, blend.AlphaFormat & AC_SRC_ALPHA,
                CAIRO_FILTER_BILINEAR);
}

BOOL GdiFlush() {
    return TRUE;
}

// --- brushes, pens, filling -------------------------------------------------------------------

HBRUSH CreateSolidBrush(COLORREF color) {
    auto* b = Track(new BrushObj());
    b->color = color & 0xFFFFFF;
    return reinterpret_cast<HBRUSH>(static_cast<GdiObject*>(b));
}

HPEN CreatePen(int style, int width, COLORREF color) {
    auto* p = Track(new PenObj());
    p->color = color & 0xFFFFFF;
    p->width = std::max(1, width);
    p->null = style == PS_NULL;
    return reinterpret_cast<HPEN>(static_cast<GdiObject*>(p));
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    auto* b = As<BrushObj>(brush, Kind::Brush);
    if (!rect || !b)
        return 0;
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
    return FillAndOutline(
        dc, {{left, top}, {right - 1, top}, {right - 1, bottom - 1}, {left, bottom - 1}});
}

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
    dc->position = POINT{x, y};
    return TRUE;
}

COLORREF SetPixel(HDC handle, int x, int y, COLORREF color) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return CLR_INVALID;
    cairo_surface_t* s = dc->Target();
    if (!s)
        return CLR_INVALID;
    const int dx = x + dc->state.origin.x, dy = y + dc->state.origin.y;
    if (dx < 0 || dy < 0 || dx >= cairo_image_surface_get_width(s) ||
        dy >= cairo_image_surface_get_height(s))
        return CLR_INVALID;
    if (dc->state.clipped && !Inside(dc->state.clip, dx + 0.5, dy + 0.5))
        return CLR_INVALID;
    cairo_surface_flush(s);
    auto* p = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                          size_t(dy) * cairo_image_surface_get_stride(s)) +
              dx;
    *p = 0xFF000000u | (uint32_t(GetRValue(color)) << 16) | (uint32_t(GetGValue(color)) << 8) |
         GetBValue(color);
    cairo_surface_mark_dirty(s);
    return color & 0xFFFFFF;
}

COLORREF GetPixel(HDC handle, int x, int y) {
    DcObj* dc = DcOf(handle);
    if (!dc || !dc->Target())
        return CLR_INVALID;
    cairo_surface_t* s = dc->Target();
    const int dx = x + dc->state.origin.x, dy = y + dc->state.origin.y;
    if (dx < 0 || dy < 0 || dx >= cairo_image_surface_get_width(s) ||
        dy >= cairo_image_surface_get_height(s))
        return CLR_INVALID;
    cairo_surface_flush(s);
    const uint32_t p =
        *(reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) +
                                      size_t(dy) * cairo_image_surface_get_stride(s)) +
          dx);
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
}

COLORREF SetBkColor(HDC handle, COLORREF color) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return CLR_INVALID;
    const COLORREF old = dc->state.bkColor;
    dc->state.bkColor = color & 0xFFFFFF;
    return old;
}

COLORREF GetBkColor(HDC handle) {
    DcObj* dc = DcOf(handle);
    return dc ? dc->state.bkColor : CLR_INVALID;
}

int SetBkMode(HDC handle, int mode) {
    DcObj* dc = DcOf(handle);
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

// --- text -----------------------------------------------------------------------------------

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font)
        return nullptr;
    auto* f = Track(new FontObj());
    f->logfont = *font;
    f->logfont.lfFaceName[LF_FACESIZE - 1] = 0;
    return reinterpret_cast<HFONT>(static_cast<GdiObject*>(f));
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                  DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCWSTR face) {
    LOGFONTW lf{};
    lf.lfHeight = height, lf.lfWidth = width, lf.lfEscapement = escapement;
    lf.lfOrientation = orientation, lf.lfWeight = weight;
    lf.lfItalic = BYTE(italic), lf.lfUnderline = BYTE(underline), lf.lfStrikeOut = BYTE(strikeOut);
    lf.lfCharSet = BYTE(charSet), lf.lfOutPrecision = BYTE(outPrecision);
    lf.lfClipPrecision = BYTE(clipPrecision), lf.lfQuality = BYTE(quality);
    lf.lfPitchAndFamily = BYTE(pitchAndFamily);
    if (face)
        lstrcpynW(lf.lfFaceName, face, LF_FACESIZE);
    return CreateFontIndirectW(&lf);
}

COLORREF SetTextColor(HDC handle, COLORREF color) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return CLR_INVALID;
    const COLORREF old = dc->state.textColor;
    dc->state.textColor = color & 0xFFFFFF;
    return old;
}

COLORREF GetTextColor(HDC handle) {
    DcObj* dc = DcOf(handle);
    return dc ? dc->state.textColor : CLR_INVALID;
}

namespace {

// Lays out and optionally draws text for DrawTextW and TextOutW; returns the text height and
// the extent in *extent.
int LayOutText(DcObj* dc, LPCWSTR text, int length, const RECT& box, UINT format, bool draw,
               SIZE* extent) {
    const LOGFONTW lf = FontOf(dc);
    int style = 0;
    PangoFontDescription* desc = DescriptionOf(lf, &style);
    cairo_t* cr = draw ? ContextFor(dc) : nullptr;
    cairo_t* measure = cr ? cr : plat::ScratchContext();
    cairo_save(measure);
    SetTextOptions(measure, lf);
    const bool single = format & DT_SINGLELINE;
    const std::string utf8 = TextOf(text, length, !(format & DT_NOPREFIX), single);
    PangoLayout* layout = pango_cairo_create_layout(measure);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_text(layout, utf8.c_str(), int(utf8.size()));
    if (style & (Gdiplus::FontStyleUnderline | Gdiplus::FontStyleStrikeout)) {
        PangoAttrList* attrs = pango_attr_list_new();
        if (style & Gdiplus::FontStyleUnderline)
            pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (style & Gdiplus::FontStyleStrikeout)
            pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    const int boxW = box.right - box.left, boxH = box.bottom - box.top;
    const bool ellipsis = format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS);
    if (((format & DT_WORDBREAK) && !single) || (ellipsis && !(format & DT_CALCRECT))) {
        pango_layout_set_width(layout, std::max(1, boxW) * PANGO_SCALE);
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        if (ellipsis)
            pango_layout_set_ellipsize(
                layout, (format & DT_PATH_ELLIPSIS) ? PANGO_ELLIPSIZE_MIDDLE : PANGO_ELLIPSIZE_END);
        pango_layout_set_alignment(layout, (format & DT_CENTER)  ? PANGO_ALIGN_CENTER
                                           : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                                 : PANGO_ALIGN_LEFT);
    }
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    if (extent)
        *extent = SIZE{logical.width, logical.height};
    if (cr) {
        double x = box.left, y = box.top;
        if (pango_layout_get_width(layout) < 0) {
            if (format & DT_CENTER)
                x += (boxW - logical.width) / 2.0;
            if (format & DT_RIGHT)
                x += boxW - logical.width;
        }
        if (single && (format & DT_VCENTER))
            y += (boxH - logical.height) / 2;
        if (single && (format & DT_BOTTOM))
            y += boxH - logical.height;
        if (!(format & DT_NOCLIP) && boxW > 0 && boxH > 0) {
            cairo_rectangle(cr, box.left, box.top, boxW, boxH);
            cairo_clip(cr);
        }
        if (dc->state.bkMode == OPAQUE) {
            const double lx = pango_layout_get_width(layout) < 0 ? x : x + logical.x;
            cairo_rectangle(cr, lx, y, logical.width, logical.height);
            SetColor(cr, dc->state.bkColor);
            cairo_fill(cr);
        }
        SetColor(cr, dc->state.textColor);
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout);
    }
    g_object_unref(layout);
    cairo_restore(measure);
    if (cr)
        Finish(cr);
    pango_font_description_free(desc);
    return logical.height;
}

}  // namespace

int DrawTextW(HDC handle, LPCWSTR text, int length, LPRECT rect, UINT format) {
    DcObj* dc = DcOf(handle);
    if (!dc || !text || !rect)
        return 0;
    SIZE extent{};
    if (format & DT_CALCRECT) {
        const int h = LayOutText(dc, text, length, *rect, format, false, &extent);
        // Word-broken text keeps the rectangle's width unless it needs less.
        if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE))
            rect->right =
                rect->left + std::min<LONG>(std::max<LONG>(extent.cx, 0),
                                            std::max<LONG>(rect->right - rect->left, extent.cx));
        else
            rect->right = rect->left + extent.cx;
        rect->bottom = rect->top + extent.cy;
        return h;
    }
    return LayOutText(dc, text, length, *rect, format, true, &extent);
}

BOOL TextOutW(HDC handle, int x, int y, LPCWSTR text, int length) {
    DcObj* dc = DcOf(handle);
    if (!dc || !text)
        return FALSE;
    RECT box{x, y, x, y};
    LayOutText(dc, text, length, box, DT_NOCLIP | DT_NOPREFIX | DT_SINGLELINE, true, nullptr);
    return TRUE;
}

BOOL GetTextExtentPoint32W(HDC handle, LPCWSTR text, int length, LPSIZE size) {
    DcObj* dc = DcOf(handle);
    if (!dc || !text || !size || length < 0)
        return FALSE;
    RECT box{0, 0, 0, 0};
    LayOutText(dc, text, length, box, DT_NOPREFIX | DT_SINGLELINE, false, size);
    if (length == 0) {
        size->cx = 0;
        // The height of an empty text is still the font's height.
        SIZE one{};
        LayOutText(dc, u"X", 1, box, DT_NOPREFIX | DT_SINGLELINE, false, &one);
        size->cy = one.cy;
    }
    return TRUE;
}

BOOL GetTextMetricsW(HDC handle, LPTEXTMETRICW tm) {
    DcObj* dc = DcOf(handle);
    if (!dc || !tm)
        return FALSE;
    const LOGFONTW lf = FontOf(dc);
    int style = 0;
    PangoFontDescription* desc = DescriptionOf(lf, &style);
    PangoContext* ctx = pango_cairo_create_context(plat::ScratchContext());
    PangoFontMetrics* m = pango_context_get_metrics(ctx, desc, nullptr);
    *tm = TEXTMETRICW{};
    tm->tmAscent = LONG(std::lround(pango_font_metrics_get_ascent(m) / double(PANGO_SCALE)));
    tm->tmDescent = LONG(std::lround(pango_font_metrics_get_descent(m) / double(PANGO_SCALE)));
    tm->tmHeight = tm->tmAscent + tm->tmDescent;
    const double em = pango_font_description_get_size(desc) / double(PANGO_SCALE);
    tm->tmInternalLeading = std::max<LONG>(0, tm->tmHeight - LONG(std::lround(em)));
    const LONG spacing = LONG(std::lround(pango_font_metrics_get_height(m) / double(PANGO_SCALE)));
    tm->tmExternalLeading = std::max<LONG>(0, spacing - tm->tmHeight);
    tm->tmAveCharWidth =
        LONG(std::lround(pango_font_metrics_get_approximate_char_width(m) / double(PANGO_SCALE)));
    tm->tmMaxCharWidth = tm->tmAveCharWidth * 2;
    tm->tmWeight = lf.lfWeight ? lf.lfWeight : FW_NORMAL;
    tm->tmItalic = lf.lfItalic, tm->tmUnderlined = lf.lfUnderline, tm->tmStruckOut = lf.lfStrikeOut;
    tm->tmFirstChar = 0x20, tm->tmLastChar = 0xFFFC, tm->tmDefaultChar = 0x1F,
    tm->tmBreakChar = 0x20;
    tm->tmDigitizedAspectX = tm->tmDigitizedAspectY = 96;
    tm->tmCharSet = lf.lfCharSet;
    pango_font_metrics_unref(m);
    g_object_unref(ctx);
    pango_font_description_free(desc);
    return TRUE;
}

// --- regions --------------------------------------------------------------------------------

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
    if (left > right)
        std::swap(left, right);
    if (top > bottom)
        std::swap(top, bottom);
    std::vector<RECT> rects;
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
    rx = std::min(rx, (right - left) / 2.0);
    ry = std::min(ry, (bottom - top) / 2.0);
    std::vector<std::pair<int, std::vector<std::pair<int, int>>>> rows;
    for (int y = top; y < bottom; ++y) {
        const double cy = y + 0.5;
        double inset = 0;
        double dy = 0;
        if (cy < top + ry)
            dy = top + ry - cy;
        else if (cy > bottom - ry)
            dy = cy - (bottom - ry);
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
    return RoundedRegion(left, top, right, bottom, std::abs(widthEllipse) / 2.0,
                         std::abs(heightEllipse) / 2.0);
}

HRGN CreateEllipticRgn(int left, int top, int right, int bottom) {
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
        const double cy = y + 0.5;
        std::vector<std::pair<double, int>> crossings;  // x, direction
        for (int i = 0; i < count; ++i) {
            const POINT a = points[i], b = points[(i + 1) % count];
            if ((a.y <= cy) == (b.y <= cy))
                continue;
            const double x = a.x + (cy - a.y) * double(b.x - a.x) / double(b.y - a.y);
            crossings.emplace_back(x, b.y > a.y ? 1 : -1);
        }
        std::sort(crossings.begin(), crossings.end());
        std::vector<std::pair<int, int>> spans;
        int winding = 0;
        for (size_t k = 0; k + 1 < crossings.size(); ++k) {
            winding += crossings[k].second;
            const bool in = fillMode == WINDING ? winding != 0 : (k % 2) == 0;
            if (!in)
                continue;
            const int l = int(std::ceil(crossings[k].first - 0.5)),
                      r = int(std::ceil(crossings[k + 1].first - 0.5));
            if (r <= l)
                continue;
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
    if (mode == RGN_COPY) {
        d->rects = a->rects;
        return RegionType(d->rects);
    }
    RegionObj* b = RgnOf(src2);
    if (!b || mode < RGN_AND || mode > RGN_DIFF)
        return ERROR;
    d->rects = Combine(a->rects, b->rects, mode);
    return RegionType(d->rects);
}

BOOL SetRectRgn(HRGN region, int left, int top, int right, int bottom) {
    RegionObj* r = RgnOf(region);
    if (!r)
        return FALSE;
    r->rects.clear();
    if (left < right && top < bottom)
        r->rects.push_back(RECT{left, top, right, bottom});
    return TRUE;
}

BOOL PtInRegion(HRGN region, int x, int y) {
    RegionObj* r = RgnOf(region);
    return r && Inside(r->rects, x + 0.5, y + 0.5);
}

BOOL RectInRegion(HRGN region, const RECT* rect) {
    RegionObj* r = RgnOf(region);
    if (!r || !rect)
        return FALSE;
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
        cairo_surface_t* s = dc->Target();
        b = RECT{0, 0, s ? cairo_image_surface_get_width(s) : 0,
                 s ? cairo_image_surface_get_height(s) : 0};
        type = SIMPLEREGION;
    }
    b.left -= dc->state.origin.x, b.right -= dc->state.origin.x;
    b.top -= dc->state.origin.y, b.bottom -= dc->state.origin.y;
    *rect = b;
    return type;
}

int IntersectClipRect(HDC handle, int left, int top, int right, int bottom) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return ERROR;
    const RECT r{left + dc->state.origin.x, top + dc->state.origin.y, right + dc->state.origin.x,
                 bottom + dc->state.origin.y};
    std::vector<RECT> current = dc->state.clip;
    if (!dc->state.clipped) {
        cairo_surface_t* s = dc->Target();
        current = {RECT{0, 0, s ? cairo_image_surface_get_width(s) : 0,
                        s ? cairo_image_surface_get_height(s) : 0}};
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
    return !rect || rect->right <= rect->left || rect->bottom <= rect->top;
}

BOOL PtInRect(const RECT* rect, POINT p) {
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
    rect->left -= dx, rect->right += dx, rect->top -= dy, rect->bottom += dy;
    return TRUE;
}

BOOL IntersectRect(LPRECT dst, const RECT* a, const RECT* b) {
    if (!dst || !a || !b)
        return FALSE;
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
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right &&
           a->bottom == b->bottom;
}
