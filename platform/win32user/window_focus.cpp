// Activation, the keyboard focus and the mouse capture. One top-level window is active and one
// window (it or a child of it) has the focus; activating a window raises it and sends
// WM_ACTIVATE to the old and the new window, moving the focus sends WM_KILLFOCUS and
// WM_SETFOCUS. Input for a window that is not active activates it first, on the window's own
// thread, and a window that is hidden, disabled or destroyed lets go of all three.
#include <mutex>

#include "platform/win32/last_error.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_state.h"

using plat::FailWith;
using plat::FindWindowLocked;
using plat::IsSelfOrDescendantLocked;
using plat::Layer;
using plat::RaiseLocked;
using plat::SyncMutex;
using plat::WindowState;

namespace {

// A window to hand the activation to when the active one goes: its owner when that is shown,
// else the top-most shown window.
HWND NextActiveLocked(HWND leaving) {
    WindowState* w = FindWindowLocked(leaving);
    if (w && w->owner) {
        WindowState* owner = FindWindowLocked(w->owner);
        if (owner && owner->visible && !owner->destroying && owner->enabled)
            return w->owner;
    }
    auto& z = Layer().zOrder;
    for (auto it = z.rbegin(); it != z.rend(); ++it) {
        WindowState* c = FindWindowLocked(*it);
        if (*it != leaving && c && c->visible && !c->destroying && c->enabled &&
            !(c->exStyle & WS_EX_NOACTIVATE))
            return *it;
    }
    return nullptr;
}

// The shown, enabled window that a disabled one hands its activation to: the top-most window
// it owns, directly or through others (the modal dialog or message box that disabled it).
// Null when there is none.
HWND EnabledPopupOfLocked(HWND owner) {
    auto& z = Layer().zOrder;
    for (auto it = z.rbegin(); it != z.rend(); ++it) {
        WindowState* w = FindWindowLocked(*it);
        if (*it == owner || !w || !w->visible || w->destroying || !w->enabled ||
            (w->exStyle & WS_EX_NOACTIVATE))
            continue;
        for (WindowState* o = FindWindowLocked(w->owner); o; o = FindWindowLocked(o->owner)) {
            if (o->hwnd == owner)
                return *it;
        }
    }
    return nullptr;
}

HWND ActivateImpl(HWND hwnd, bool fromBackend) {
    HWND previous;
    bool handedOn = false;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        if (hwnd)
            hwnd = plat::TopLevelOfLocked(hwnd);
        // A window disabled by a dialog it owns is not made active: the dialog is, so that
        // the window that answers the keyboard is the one in front (the owner of a box that
        // was closed, or a click on the disabled window, brings the dialog back).
        if (WindowState* w = hwnd ? FindWindowLocked(hwnd) : nullptr; w && !w->enabled) {
            if (HWND popup = EnabledPopupOfLocked(hwnd)) {
                hwnd = popup;
                handedOn = true;
            }
        }
        previous = Layer().active;
        if (hwnd != previous) {
            Layer().active = hwnd;
            if (hwnd)
                RaiseLocked(hwnd);
        }
    }
    if (hwnd == previous) {
        // The dialog that is active already comes forward again. When the display gave the
        // disabled window the keyboard (a window manager does on a click), the dialog takes it
        // back, else what is typed next would go nowhere.
        if (handedOn && fromBackend)
            plat::WindowBackend().Activate(hwnd);
        else if (handedOn)
            plat::WindowBackend().Raise(hwnd);
        return previous;
    }
    if (previous && IsWindow(previous))
        SendMessageW(previous, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0),
                     reinterpret_cast<LPARAM>(hwnd));
    if (hwnd) {
        if (!fromBackend || handedOn)
            plat::WindowBackend().Activate(hwnd);
        SendMessageW(hwnd, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0),
                     reinterpret_cast<LPARAM>(previous));
    } else {
        HWND focus;
        {
            std::lock_guard<std::mutex> lock(SyncMutex());
            focus = Layer().focus;
        }
        if (focus)
            SetFocus(nullptr);
    }
    return previous;
}

void ActivationTask(HWND hwnd, WPARAM active) {
    if (active) {
        ActivateImpl(hwnd, true);
        return;
    }
    HWND current;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        current = Layer().active;
    }
    if (current == hwnd)
        ActivateImpl(nullptr, true);
}

// A press on a window that a dialog of its own disabled brings that dialog forward.
void DisabledClickTask(HWND hwnd, WPARAM) {
    if (IsWindow(hwnd))
        ActivateImpl(hwnd, false);
}

void ClickActivationTask(HWND hwnd, WPARAM hitMessage) {
    if (!IsWindow(hwnd) || GetActiveWindow() == hwnd)
        return;
    LRESULT answer = SendMessageW(hwnd, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(hwnd),
                                  MAKELPARAM(HTCLIENT, hitMessage));
    if (answer != MA_NOACTIVATE && answer != MA_NOACTIVATEANDEAT)
        ActivateImpl(hwnd, false);
}

}  // namespace

namespace plat {

void LetGoOf(HWND hwnd) {
    HWND capture, focus, active, next = nullptr;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        capture = Layer().capture;
        focus = Layer().focus;
        active = Layer().active;
        if (active && IsSelfOrDescendantLocked(hwnd, active))
            next = NextActiveLocked(active);
    }
    if (capture && IsWindow(hwnd)) {
        std::lock_guard<std::mutex> lock(SyncMutex());
        if (!IsSelfOrDescendantLocked(hwnd, capture))
            capture = nullptr;
    }
    if (capture)
        ReleaseCapture();
    if (active && next != active && [&] {
            std::lock_guard<std::mutex> lock(SyncMutex());
            return IsSelfOrDescendantLocked(hwnd, active);
        }())
        ActivateImpl(next, false);
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        focus = Layer().focus;
        if (!focus || !IsSelfOrDescendantLocked(hwnd, focus))
            focus = nullptr;
    }
    if (focus)
        SetFocus(nullptr);
}

void QueueDisabledClickLocked(HWND target) {
    HWND top = TopLevelOfLocked(target);
    WindowState* w = FindWindowLocked(top);
    if (!w || w->enabled)
        return;
    QueueInputLocked(top, kLayerTaskMessage, reinterpret_cast<WPARAM>(&DisabledClickTask), 0,
                     Layer().pointer);
}

void ReportActivation(HWND hwnd, bool active) {
    RunOnWindowThread(hwnd, &ActivationTask, active ? 1 : 0);
}

// Input that arrives for a window that is not active activates it first (unless the window
// answers WM_MOUSEACTIVATE with a no-activate code), on the window's own thread.
void QueueClickActivationLocked(HWND target, UINT message) {
    HWND top = TopLevelOfLocked(target);
    WindowState* w = FindWindowLocked(top);
    if (!w || top == Layer().active || (w->exStyle & WS_EX_NOACTIVATE))
        return;
    QueueInputLocked(top, kLayerTaskMessage, reinterpret_cast<WPARAM>(&ClickActivationTask),
                     LPARAM(message), Layer().pointer);
}

}  // namespace plat

HWND SetCapture(HWND hwnd) {
    HWND previous;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        if (hwnd && !FindWindowLocked(hwnd))
            return FailWith(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
        previous = Layer().capture;
        Layer().capture = hwnd;
    }
    if (previous && previous != hwnd)
        SendMessageW(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
    if (previous != hwnd)
        plat::WindowBackend().Capture(hwnd);
    return previous;
}

BOOL ReleaseCapture() {
    HWND previous;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        previous = Layer().capture;
        Layer().capture = nullptr;
        if (previous)
            plat::CheckLeaveLocked(plat::WindowAtLocked(Layer().pointer));
    }
    if (previous) {
        plat::WindowBackend().Capture(nullptr);
        SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
    }
    return TRUE;
}

HWND GetCapture() {
    std::lock_guard<std::mutex> lock(SyncMutex());
    return Layer().capture;
}

HWND SetFocus(HWND hwnd) {
    HWND previous, top = nullptr, active;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        if (hwnd && !FindWindowLocked(hwnd))
            return FailWith(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
        previous = Layer().focus;
        if (hwnd == previous)
            return previous;
        if (hwnd)
            top = plat::TopLevelOfLocked(hwnd);
        active = Layer().active;
    }
    if (top && top != active)
        ActivateImpl(top, false);
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        previous = Layer().focus;
        if (hwnd == previous)
            return previous;
        if (hwnd && !FindWindowLocked(hwnd))
            return previous;
        Layer().focus = hwnd;
    }
    if (previous && IsWindow(previous))
        SendMessageW(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd), 0);
    if (hwnd && IsWindow(hwnd))
        SendMessageW(hwnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND GetFocus() {
    std::lock_guard<std::mutex> lock(SyncMutex());
    return Layer().focus;
}

HWND SetActiveWindow(HWND hwnd) {
    if (hwnd && !IsWindow(hwnd))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
    return ActivateImpl(hwnd, false);
}

HWND GetActiveWindow() {
    std::lock_guard<std::mutex> lock(SyncMutex());
    return Layer().active;
}

BOOL SetForegroundWindow(HWND hwnd) {
    if (!IsWindow(hwnd))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    ActivateImpl(hwnd, false);
    plat::WindowBackend().Raise(GetAncestor(hwnd, GA_ROOT));
    return TRUE;
}

HWND GetForegroundWindow() {
    return GetActiveWindow();
}
