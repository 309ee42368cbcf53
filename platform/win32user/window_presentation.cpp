// What a window shows. Invalidation marks the part that needs painting (WM_PAINT is made for
// it when the window's thread asks for messages); a plain window's frame is its pixels made
// opaque, a layered window's frame the pixels UpdateLayeredWindow gave it, both scaled by the
// window's constant alpha and cut to its shape, and the frame of a top-level window is handed
// to the back end.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/win32/last_error.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_state.h"

namespace plat {

// Window rectangles are kept in logical pixels, while pixel buffers and frames are sized in device
// pixels, so every buffer size in this file has to come from here and FrameHeight.
int FrameWidth(const WindowState& w) {
    return DeviceLength(RectWidth(w.rect), DeviceScale());
}

int FrameHeight(const WindowState& w) {
    return DeviceLength(RectHeight(w.rect), DeviceScale());
}

// The pointer is into the window's own buffer and is used after the lock is gone, so it holds only
// until a size change makes this function or PresentWindow replace that buffer. For an unknown
// window, width and height are left unset; for an empty one they are set but the result is null.
uint32_t* WindowPixels(HWND hwnd, int* width, int* height) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return nullptr;
    *width = FrameWidth(*w);
    *height = FrameHeight(*w);
    size_t needed = size_t(std::max(*width, 0)) * size_t(std::max(*height, 0));
    if (w->pixels.size() != needed) {
        // New pixels, all zero.
        w->pixels = WindowPixelBuffer();
        w->pixels.resize(needed);
    }
    return w->pixels.empty() ? nullptr : w->pixels.data();
}

namespace {

// Premultiplied pixel scaled by a constant alpha.
uint32_t ScalePixel(uint32_t p, unsigned alpha) {
    if (alpha == 255)
        return p;
    // Adding 127 before the division rounds to nearest: a channel of 3 at alpha 128 gives (384 +
    // 127) / 255 = 2, where plain division would give 1. The alpha byte is scaled like the
    // colours, which keeps the pixel premultiplied.
    auto ch = [&](int shift) { return ((((p >> shift) & 0xFF) * alpha + 127) / 255) << shift; };
    return ch(24) | ch(16) | ch(8) | ch(0);
}

// The shape is in the window's logical pixels, the frame in the display's.
void ClipFrameToShapeLocked(WindowState& w, int width, int height) {
    if (!w.hasShape)
        return;
    const double scale = DeviceScale();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Dividing by the scale and truncating finds the logical pixel under a device pixel:
            // at scale 1.5, x = 4 falls in logical column 2.
            POINT p = {LONG(x / scale), LONG(y / scale)};
            // With hasShape set and no rectangles, nothing is inside and the whole frame becomes
            // transparent.
            bool inside = std::any_of(w.shape.begin(), w.shape.end(),
                                      [&](const RECT& r) { return PointInRect(r, p); });
            if (!inside)
                w.frame[size_t(y) * width + x] = 0;
        }
    }
}

// Takes the lock itself, so callers must have released it. The frame is copied under the lock and
// presented after it, which keeps the back end from running with the mutex held.
void PushFrame(HWND hwnd) {
    std::vector<uint32_t> frame;
    int width = 0, height = 0;
    bool top = false;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        if (!w || !w->hasFrame)
            return;
        // Nobody sees a hidden window's frames: only the last one is handed over, when it is
        // shown (a window being built draws and places itself many times before that).
        w->framePending = !w->visible;
        if (w->framePending)
            return;
        width = FrameWidth(*w);
        height = FrameHeight(*w);
        // A child window keeps its frame in its state, but only a window without a parent is
        // presented.
        top = !w->parent;
        // A frame built before the rectangle changed no longer matches the size that would be
        // reported with it, so it is not handed over.
        if (w->frame.size() != size_t(width) * size_t(height))
            return;
        frame = w->frame;
    }
    if (top)
        WindowBackend().Present(hwnd, frame.data(), width, height);
}

}  // namespace

// The lock is dropped between this check and PushFrame, which looks the window up again and so
// copes with one that has gone meanwhile. If the window is still hidden, the frame simply stays
// pending.
void PushPendingFrame(HWND hwnd) {
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        if (!w || !w->framePending)
            return;
    }
    PushFrame(hwnd);
}

void PresentWindow(HWND hwnd) {
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        // Such a window's frame comes from SetLayeredFrame; building one from its pixels here
        // would overwrite it.
        if (!w || (w->exStyle & WS_EX_LAYERED && !w->hasAlphaAttribute))
            return;
        int width = FrameWidth(*w), height = FrameHeight(*w);
        size_t n = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
        if (w->pixels.size() != n) {
            w->pixels = WindowPixelBuffer();
            w->pixels.resize(n);
        }
        w->frame.resize(n);
        unsigned alpha = w->hasAlphaAttribute ? w->alphaAttribute : 255;
        for (size_t i = 0; i < n; ++i) {
            // A plain window is opaque whatever its pixels' alpha says.
            uint32_t p = w->pixels[i] | 0xFF000000u;
            // Opacity is forced first and scaled second, so at alpha 128 the pixel 0x00FF0000
            // becomes 0xFFFF0000 and then 0x80800000.
            w->frame[i] = ScalePixel(p, alpha);
        }
        ClipFrameToShapeLocked(*w, width, height);
        w->hasFrame = true;
    }
    PushFrame(hwnd);
}

// A null position or size keeps the current one, and null pixels give a fully transparent frame.
// The stride is in bytes, and the pixels must cover the frame at its new size in device pixels.
bool SetLayeredFrame(HWND hwnd, const POINT* position, const SIZE* size, const uint32_t* pixels,
                     int stride, BYTE alpha) {
    RECT placed = {};
    bool moved = false;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        if (!w || !(w->exStyle & WS_EX_LAYERED))
            return false;
        RECT r = w->rect;
        if (position) {
            OffsetRectBy(r, position->x - r.left, position->y - r.top);
        }
        // The size is applied after the move because it counts from the new corner: {10, 10, 110,
        // 60} moved to (30, 40) and sized 200 by 100 ends as {30, 40, 230, 140}.
        if (size) {
            r.right = r.left + size->cx;
            r.bottom = r.top + size->cy;
        }
        moved = memcmp(&r, &w->rect, sizeof r) != 0;
        // Stored before the frame is measured, since FrameWidth and FrameHeight read this
        // rectangle.
        w->rect = r;
        placed = r;
        int width = FrameWidth(*w), height = FrameHeight(*w);
        const size_t n = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
        if (pixels) {
            // The pixels given cover the whole frame: it is made from them row by row, not
            // cleared first.
            w->frame.clear();
            w->frame.reserve(n);
            for (int y = 0; y < height && width > 0; ++y) {
                const uint32_t* row = reinterpret_cast<const uint32_t*>(
                    reinterpret_cast<const uint8_t*>(pixels) + size_t(y) * stride);
                w->frame.insert(w->frame.end(), row, row + width);
            }
            if (alpha != 255)
                for (uint32_t& p : w->frame)
                    p = ScalePixel(p, alpha);
        } else {
            w->frame.assign(n, 0);
        }
        ClipFrameToShapeLocked(*w, width, height);
        w->hasFrame = true;
    }
    // The back end learns the new place before it gets the frame made for it, and both calls are
    // made without the lock.
    if (moved)
        WindowBackend().Place(hwnd, placed);
    PushFrame(hwnd);
    return true;
}

// A frame already made is not cut again; the shape takes effect on the next one built by
// PresentWindow or SetLayeredFrame.
void SetWindowShape(HWND hwnd, const std::vector<RECT>& rects, bool hasShape) {
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        if (!w)
            return;
        w->shape = rects;
        w->hasShape = hasShape;
    }
    WindowBackend().SetShape(hwnd, hasShape ? rects : std::vector<RECT>{});
}

// Gives a copy, for child windows as well as top-level ones. On false the outputs are untouched.
bool ReadWindowFrame(HWND hwnd, std::vector<uint32_t>* pixels, int* width, int* height) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w || !w->hasFrame || !w->visible)
        return false;
    *pixels = w->frame;
    *width = FrameWidth(*w);
    *height = FrameHeight(*w);
    return true;
}

}  // namespace plat

using plat::FailWith;
using plat::FindWindowLocked;
using plat::SyncMutex;
using plat::WindowState;

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    RECT all = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    RECT r = rect ? *rect : all;
    r.left = std::max(r.left, all.left);
    r.top = std::max(r.top, all.top);
    r.right = std::min(r.right, all.right);
    r.bottom = std::min(r.bottom, all.bottom);
    // A rectangle that is empty or wholly outside the window succeeds without marking anything.
    if (r.left >= r.right || r.top >= r.bottom)
        return TRUE;
    // One bounding rectangle is kept, not a region: {0, 0, 10, 10} joined with {50, 50, 60, 60}
    // gives {0, 0, 60, 60}. Without a pending paint the old value must not take part, as its zeros
    // would stretch the result to the top left corner.
    if (w->needsPaint) {
        w->invalid.left = std::min(w->invalid.left, r.left);
        w->invalid.top = std::min(w->invalid.top, r.top);
        w->invalid.right = std::max(w->invalid.right, r.right);
        w->invalid.bottom = std::max(w->invalid.bottom, r.bottom);
    } else {
        w->invalid = r;
    }
    w->needsPaint = true;
    // Once asked for, erasing stays on until ValidateRect, even if later calls pass FALSE.
    w->erase = w->erase || erase;
    // WM_PAINT is made from needsPaint when the thread asks for messages, so a waiting thread has
    // to be woken to look again.
    plat::NotifyAllLocked();
    return TRUE;
}

// The rectangle is not consulted: the call clears the whole pending area and the erase request.
BOOL ValidateRect(HWND hwnd, const RECT*) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    w->needsPaint = false;
    w->erase = false;
    w->invalid = {};
    return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, LPRECT rect, BOOL) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w || !w->needsPaint) {
        if (rect)
            *rect = {};
        return FALSE;
    }
    if (rect)
        *rect = w->invalid;
    return TRUE;
}

BOOL UpdateWindow(HWND hwnd) {
    bool paint;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        if (!w)
            return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        paint = w->needsPaint && w->visible && !(w->exStyle & WS_EX_LAYERED);
    }
    // Sent after the lock is released, because painting code calls functions here that take the
    // same mutex.
    if (paint)
        SendMessageW(hwnd, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL SetLayeredWindowAttributes(HWND hwnd, COLORREF, BYTE alpha, DWORD flags) {
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        if (!w)
            return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        if (!(w->exStyle & WS_EX_LAYERED))
            return FailWith(ERROR_INVALID_PARAMETER, FALSE);
        w->hasAlphaAttribute = (flags & LWA_ALPHA) != 0;
        w->alphaAttribute = alpha;
    }
    // With LWA_ALPHA absent the window counts as having no alpha attribute, so this returns early
    // and the last frame stays.
    plat::PresentWindow(hwnd);
    return TRUE;
}
