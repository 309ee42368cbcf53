// The window layer's own bookkeeping, shared by its units (windows, input, painting, clipboard).
// Everything here is guarded by SyncMutex(), the lock of the message queues, so that the
// generated messages (input, WM_PAINT) and the windows they are for are looked at together.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32user/window_backend_interface.h"
#include "platform/win32user/winuser.h"

namespace plat {

struct WindowClass {
    std::u16string name;
    UINT style = 0;
    WNDPROC proc = nullptr;
    HCURSOR cursor = nullptr;
    ATOM atom = 0;
};

// Memory for the pixels a DC draws on, cleared by the system as it is first touched rather than
// written with zeros up front: a layered window's DC is often only measured with, and most of its
// pages are then never touched at all.
template <class T>
struct ClearedPages {
    using value_type = T;
    ClearedPages() = default;
    template <class U>
    ClearedPages(const ClearedPages<U>&) noexcept {}
    T* allocate(size_t n) {
        void* p = std::calloc(n, sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    // The memory is zero already: elements added by a resize are left as they are.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const ClearedPages<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const ClearedPages<U>&) const noexcept {
        return false;
    }
};
using WindowPixelBuffer = std::vector<uint32_t, ClearedPages<uint32_t>>;

struct WindowState {
    HWND hwnd = nullptr;
    UINT classStyle = 0;
    HCURSOR classCursor = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG id = 0;
    // Screen coordinates for a top-level window, the parent's client coordinates for a child.
    RECT rect = {};
    HWND parent = nullptr;
    HWND owner = nullptr;
    DWORD threadId = 0;
    bool visible = false;
    bool enabled = true;
    bool iconic = false;
    bool destroying = false;
    // What is drawn on (GetDC, BeginPaint) and what the window shows (premultiplied ARGB).
    WindowPixelBuffer pixels;
    std::vector<uint32_t> frame;
    bool hasFrame = false;
    // The frame changed while the window was hidden: the back end is given it when it is shown.
    bool framePending = false;
    bool hasAlphaAttribute = false;
    BYTE alphaAttribute = 255;
    RECT invalid = {};
    bool needsPaint = false;
    bool erase = false;
    std::vector<RECT> shape;  // window coordinates; empty = none
    bool hasShape = false;
};

struct PendingClick {
    HWND hwnd = nullptr;
    int button = -1;
    uint64_t time = 0;
    POINT point = {};
};

struct WindowLayer {
    std::map<std::u16string, WindowClass> classes;  // by lower-case name
    ATOM nextAtom = 0xC000;
    std::map<HWND, WindowState> windows;
    std::vector<HWND> zOrder;  // top-level windows, bottom first
    HWND capture = nullptr;
    HWND focus = nullptr;
    HWND active = nullptr;
    std::map<DWORD, std::deque<MSG>> input;  // per thread
    POINT pointer = {};
    BYTE keys[256] = {};
    PendingClick lastClick;
    // The window the last mouse move went to, so that a press elsewhere is told the pointer's
    // way there first.
    HWND movedOver = nullptr;
    std::set<HWND> leaveArmed;
    HCURSOR cursor = nullptr;
    std::map<int, std::u16string> typedText;  // serial (lParam bits 16..23) -> text
    int nextTextSerial = 1;
    bool dragging = false;
};

WindowLayer& Layer();
inline void OffsetRectBy(RECT& r, LONG dx, LONG dy) {
    r.left += dx;
    r.right += dx;
    r.top += dy;
    r.bottom += dy;
}
inline int RectWidth(const RECT& r) {
    return r.right - r.left;
}
inline int RectHeight(const RECT& r) {
    return r.bottom - r.top;
}
inline bool PointInRect(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}
void QueueClickActivationLocked(HWND target, UINT message);
// A press on a disabled top-level window: the window's thread activates the dialog that
// disabled it.
void QueueDisabledClickLocked(HWND target);
// Null for a window that is not there (or is a stand-in without state).
WindowState* FindWindowLocked(HWND hwnd);
HWND TopLevelOfLocked(HWND hwnd);
// The window's top-left on the screen.
POINT ScreenOriginLocked(const WindowState& w);
// The visible, enabled-or-not window under a screen point: top-most top-level, then its
// deepest child.
HWND WindowAtLocked(POINT screen);
// Queues an input message for the window's thread and wakes it.
void QueueInputLocked(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, POINT screen);
// WM_MOUSELEAVE for armed windows the pointer is no longer over.
void CheckLeaveLocked(HWND under);
// Puts a top-level window on top of the z-order.
void RaiseLocked(HWND hwnd);
// Whether hwnd is ancestor itself or one of its descendants.
bool IsSelfOrDescendantLocked(HWND ancestor, HWND hwnd);
// Takes a window that is hidden, disabled or going away (and its children) out of the capture,
// the focus and the activation, which passes to its owner or the top-most shown window. The
// window's own state is left alone.
void LetGoOf(HWND hwnd);
// Brings the layer up (back end, message sources) on first use.
void EnsureWindowLayer();
// Redraws what the window shows from its pixels (non-layered windows) and hands it to the
// back end.
void PresentWindow(HWND hwnd);
// Hands the back end the frame a hidden window was given, as the window is being shown.
void PushPendingFrame(HWND hwnd);
// The layer's own message, run by the dispatch hook on the window's thread.
inline constexpr UINT kLayerTaskMessage = 0x03FE;
// Shape of the window as rectangles in window coordinates (SetWindowRgn).
void SetWindowShape(HWND hwnd, const std::vector<RECT>& rects, bool hasShape);
// The size of what a window shows in the display's pixels (its logical size at the device scale).
int FrameWidth(const WindowState& w);
int FrameHeight(const WindowState& w);
// The pixels a DC on the window draws on, in the display's pixels; null for no window. Valid
// until the window is resized or destroyed.
uint32_t* WindowPixels(HWND hwnd, int* width, int* height);
// A layered window's new frame: premultiplied pixels with the constant alpha applied, rows of
// the display's pixels for the logical size.
bool SetLayeredFrame(HWND hwnd, const POINT* position, const SIZE* size, const uint32_t* pixels,
                     int stride, BYTE alpha);

}  // namespace plat
