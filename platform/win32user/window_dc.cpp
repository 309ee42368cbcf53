// Device contexts of windows and the layered-window push: the window layer's pixels meet the
// drawing layer's DCs here.
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/gdiplus/wingdi.h"
#include "platform/win32/last_error.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_state.h"

namespace {

// The DCs handed out for windows, so that ReleaseDC and EndPaint know what to show.
struct WindowDcs {
    std::mutex mutex;
    std::map<HDC, HWND> open;
};

WindowDcs& Dcs() {
    static WindowDcs* dcs = new WindowDcs;
    return *dcs;
}

HDC OpenWindowDC(HWND hwnd) {
    int width = 0, height = 0;
    uint32_t* pixels = plat::WindowPixels(hwnd, &width, &height);
    cairo_surface_t* surface;
    if (pixels) {
        surface =
            cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(pixels),
                                                CAIRO_FORMAT_ARGB32, width, height, width * 4);
        // The window's pixels are the display's; the program draws in logical ones.
        const double scale = plat::DeviceScale();
        cairo_surface_set_device_scale(surface, scale, scale);
    } else {
        // A window without area still gets a DC to measure text with.
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    }
    HDC dc = plat::CreateDCForSurface(surface);
    cairo_surface_destroy(surface);
    if (dc) {
        std::lock_guard<std::mutex> lock(Dcs().mutex);
        Dcs().open[dc] = hwnd;
    }
    return dc;
}

// Closes a window DC; true when it was one (and the window is then shown anew).
bool CloseWindowDC(HWND hwnd, HDC dc) {
    {
        std::lock_guard<std::mutex> lock(Dcs().mutex);
        auto it = Dcs().open.find(dc);
        if (it == Dcs().open.end() || it->second != hwnd)
            return false;
        Dcs().open.erase(it);
    }
    if (cairo_surface_t* surface = plat::SurfaceOfDC(dc))
        cairo_surface_flush(surface);
    DeleteDC(dc);
    plat::PresentWindow(hwnd);
    return true;
}

}  // namespace

HDC GetDC(HWND hwnd) {
    if (!hwnd) {
        // The screen's DC: for measuring only.
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        HDC dc = plat::CreateDCForSurface(surface);
        cairo_surface_destroy(surface);
        std::lock_guard<std::mutex> lock(Dcs().mutex);
        Dcs().open[dc] = nullptr;
        return dc;
    }
    if (!IsWindow(hwnd))
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, HDC(nullptr));
    return OpenWindowDC(hwnd);
}

int ReleaseDC(HWND hwnd, HDC dc) {
    if (!hwnd) {
        std::lock_guard<std::mutex> lock(Dcs().mutex);
        auto it = Dcs().open.find(dc);
        if (it == Dcs().open.end() || it->second)
            return 0;
        Dcs().open.erase(it);
        DeleteDC(dc);
        return 1;
    }
    return CloseWindowDC(hwnd, dc) ? 1 : 0;
}

HDC BeginPaint(HWND hwnd, LPPAINTSTRUCT paint) {
    if (!paint)
        return plat::FailWith(ERROR_INVALID_PARAMETER, HDC(nullptr));
    RECT update = {};
    bool erase = false;
    {
        std::lock_guard<std::mutex> lock(plat::SyncMutex());
        plat::WindowState* w = plat::FindWindowLocked(hwnd);
        if (!w)
            return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, HDC(nullptr));
        update = w->needsPaint ? w->invalid : RECT{};
        erase = w->erase;
        w->needsPaint = false;
        w->erase = false;
        w->invalid = {};
    }
    HDC dc = OpenWindowDC(hwnd);
    if (!dc)
        return nullptr;
    // Painting is limited to what was invalid.
    if (HRGN clip = CreateRectRgnIndirect(&update)) {
        SelectClipRgn(dc, clip);
        DeleteObject(clip);
    }
    *paint = PAINTSTRUCT{};
    paint->hdc = dc;
    paint->rcPaint = update;
    paint->fErase = erase ? TRUE : FALSE;
    if (erase && SendMessageW(hwnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0))
        paint->fErase = FALSE;
    return dc;
}

BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* paint) {
    if (!paint)
        return FALSE;
    return CloseWindowDC(hwnd, paint->hdc) ? TRUE : FALSE;
}

BOOL UpdateLayeredWindow(HWND hwnd, HDC, POINT* position, SIZE* size, HDC src, POINT* srcPosition,
                         COLORREF, BLENDFUNCTION* blend, DWORD flags) {
    BYTE alpha = 255;
    if ((flags & ULW_ALPHA) && blend)
        alpha = blend->SourceConstantAlpha;
    if (!src) {
        // Only a move (or a new constant alpha) of what the window shows.
        return plat::SetLayeredFrame(hwnd, position, size, nullptr, 0, alpha) ? TRUE : FALSE;
    }
    cairo_surface_t* surface = plat::SurfaceOfDC(src);
    if (!surface || cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE)
        return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
    cairo_surface_flush(surface);
    POINT from = srcPosition ? *srcPosition : POINT{0, 0};
    RECT current;
    if (!GetWindowRect(hwnd, &current))
        return FALSE;
    SIZE want = size ? *size : SIZE{current.right - current.left, current.bottom - current.top};
    // The source's part in its own pixels; it must lie within the source.
    const double scale = plat::ScaleOfSurface(surface);
    const int sx = int(std::lround(from.x * scale)), sy = int(std::lround(from.y * scale));
    const int sw = plat::DeviceLength(want.cx, scale), sh = plat::DeviceLength(want.cy, scale);
    if (from.x < 0 || from.y < 0 || want.cx < 0 || want.cy < 0 ||
        sx + sw > cairo_image_surface_get_width(surface) ||
        sy + sh > cairo_image_surface_get_height(surface))
        return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
    const double display = plat::DeviceScale();
    if (scale == display) {
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const uint32_t* first = reinterpret_cast<const uint32_t*>(data + size_t(sy) * stride) + sx;
        return plat::SetLayeredFrame(hwnd, position, &want, first, stride, alpha) ? TRUE : FALSE;
    }
    // A source of another resolution than the display's (a bitmap of pixels given by the
    // program on a scaled display) is resampled to the display's pixels with a smooth filter.
    const int dw = plat::DeviceLength(want.cx, display), dh = plat::DeviceLength(want.cy, display);
    cairo_surface_t* resampled = plat::NewImageSurface(dw, dh);
    cairo_t* cr = cairo_create(resampled);
    // In logical units: cairo places the source by its own device scale.
    cairo_scale(cr, display, display);
    cairo_set_source_surface(cr, surface, -from.x, -from.y);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(resampled);
    const BOOL shown =
        plat::SetLayeredFrame(
            hwnd, position, &want,
            reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(resampled)),
            cairo_image_surface_get_stride(resampled), alpha)
            ? TRUE
            : FALSE;
    cairo_surface_destroy(resampled);
    return shown;
}

int SetWindowRgn(HWND hwnd, HRGN region, BOOL redraw) {
    if (!IsWindow(hwnd))
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, 0);
    std::vector<RECT> rects;
    if (region) {
        DWORD bytes = GetRegionData(region, 0, nullptr);
        std::vector<char> buffer(bytes);
        auto* data = reinterpret_cast<RGNDATA*>(buffer.data());
        if (bytes && GetRegionData(region, bytes, data)) {
            const RECT* r = reinterpret_cast<const RECT*>(data->Buffer);
            rects.assign(r, r + data->rdh.nCount);
        }
        // The window owns the region from here on.
        DeleteObject(region);
    }
    plat::SetWindowShape(hwnd, rects, region != nullptr);
    if (redraw)
        plat::PresentWindow(hwnd);
    return 1;
}
