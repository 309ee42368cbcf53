// Keyboard navigation in dialogs: the tab and group order of a dialog's child windows and the
// filter that turns Tab, the arrows, Enter and Escape into focus moves and commands.
#include <mutex>
#include <vector>

#include "platform/win32/last_error.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_state.h"

using plat::FindWindowLocked;
using plat::Layer;
using plat::SyncMutex;

namespace {

// The dialog's controls in navigation order: its descendants depth first, each window's children
// in the order they were made (handles grow with creation), with whether each can take the focus
// now (shown with its ancestors up to the dialog, enabled) and its style.
struct Control {
    HWND hwnd;
    bool reachable;
    DWORD style;
};

void CollectLocked(HWND parent, bool parentReachable, std::vector<Control>* out) {
    for (const auto& [hwnd, w] : Layer().windows) {
        if (w.parent != parent || w.destroying)
            continue;
        const bool reachable = parentReachable && w.visible && w.enabled;
        out->push_back({hwnd, reachable, w.style});
        CollectLocked(hwnd, reachable, out);
    }
}

std::vector<Control> ControlsOf(HWND dialog) {
    std::vector<Control> controls;
    std::lock_guard<std::mutex> lock(SyncMutex());
    if (FindWindowLocked(dialog))
        CollectLocked(dialog, true, &controls);
    return controls;
}

int IndexOf(const std::vector<Control>& controls, HWND hwnd) {
    for (size_t i = 0; i < controls.size(); ++i)
        if (controls[i].hwnd == hwnd)
            return int(i);
    return -1;
}

// The next control from `from` (exclusive) in the direction that passes the test, wrapping once
// round the range [first, last]; null when none does.
template <class Test>
HWND Step(const std::vector<Control>& controls, int first, int last, int from, bool previous,
          Test test) {
    const int count = last - first + 1;
    if (count <= 0)
        return nullptr;
    int at = from;
    for (int n = 0; n < count; ++n) {
        if (at < first || at > last)
            at = previous ? last : first;
        else
            at = previous ? (at == first ? last : at - 1) : (at == last ? first : at + 1);
        if (at == from)
            break;
        if (test(controls[size_t(at)]))
            return controls[size_t(at)].hwnd;
    }
    return nullptr;
}

bool ShiftDown() {
    return GetKeyState(VK_SHIFT) < 0;
}

// What the focused control asks for of this key.
LRESULT DialogCodeOf(HWND control, MSG* msg) {
    return control
               ? SendMessageW(control, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg))
               : 0;
}

void MoveFocus(HWND to) {
    if (to && to != GetFocus())
        SetFocus(to);
}

// Enter: the focused push button, else the dialog's default button, else IDOK.
void PressDefault(HWND dialog, HWND focus, LRESULT code) {
    int id = IDOK;
    HWND control = nullptr;
    if (focus && focus != dialog && (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) &&
        IsWindowEnabled(focus)) {
        id = GetDlgCtrlID(focus);
        control = focus;
    } else {
        LRESULT defId = SendMessageW(dialog, DM_GETDEFID, 0, 0);
        if (HIWORD(defId) == DC_HASDEFID)
            id = LOWORD(defId);
        control = GetDlgItem(dialog, id);
        // A default button that cannot be pressed now does nothing.
        if (control && !IsWindowEnabled(control))
            return;
    }
    SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(WORD(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(control));
}

// True when the dialog used the key itself.
bool NavigateByKey(HWND dialog, MSG* msg) {
    HWND focus = GetFocus();
    if (focus && focus != dialog && !IsChild(dialog, focus))
        focus = nullptr;
    const LRESULT code = DialogCodeOf(focus, msg);
    if (code & DLGC_WANTMESSAGE)
        return false;
    switch (msg->wParam) {
        case VK_TAB:
            if (code & DLGC_WANTTAB)
                return false;
            MoveFocus(GetNextDlgTabItem(dialog, focus == dialog ? nullptr : focus, ShiftDown()));
            return true;
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
            if ((code & DLGC_WANTARROWS) || !focus || focus == dialog)
                return false;
            MoveFocus(
                GetNextDlgGroupItem(dialog, focus, msg->wParam == VK_LEFT || msg->wParam == VK_UP));
            return true;
        case VK_RETURN:
            PressDefault(dialog, focus, code);
            return true;
        case VK_ESCAPE:
            SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
            return true;
        default:
            return false;
    }
}

// The characters of the keys the dialog took never reach a control that did not ask for them.
bool IsNavigationChar(WPARAM c) {
    return c == u'\t' || c == u'\r' || c == 0x1B;
}

}  // namespace

HWND GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
    if (!IsWindow(dialog))
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
    const std::vector<Control> controls = ControlsOf(dialog);
    const int from = IndexOf(controls, control);
    HWND next = Step(controls, 0, int(controls.size()) - 1, from, previous != FALSE,
                     [](const Control& c) { return c.reachable && (c.style & WS_TABSTOP); });
    return next ? next : control;
}

HWND GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
    if (!IsWindow(dialog))
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
    const std::vector<Control> controls = ControlsOf(dialog);
    const int at = IndexOf(controls, control);
    if (at < 0)
        return control;
    // The group runs from the WS_GROUP control at or before this one to the control before the
    // next WS_GROUP one.
    int first = at;
    while (first > 0 && !(controls[size_t(first)].style & WS_GROUP))
        --first;
    int last = at;
    while (last + 1 < int(controls.size()) && !(controls[size_t(last + 1)].style & WS_GROUP))
        ++last;
    HWND next = Step(controls, first, last, at, previous != FALSE,
                     [](const Control& c) { return c.reachable; });
    return next ? next : control;
}

HWND GetDlgItem(HWND dialog, int id) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    if (!FindWindowLocked(dialog))
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
    for (const auto& [hwnd, w] : Layer().windows)
        if (w.parent == dialog && w.id == id && !w.destroying)
            return hwnd;
    return plat::FailWith(ERROR_CONTROL_ID_NOT_FOUND, HWND(nullptr));
}

int GetDlgCtrlID(HWND hwnd) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    plat::WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, 0);
    return w->parent ? int(w->id) : 0;
}

BOOL IsDialogMessageW(HWND dialog, LPMSG msg) {
    if (!msg || !IsWindow(dialog))
        return FALSE;
    if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd))
        return FALSE;
    if (msg->message == WM_KEYDOWN && NavigateByKey(dialog, msg))
        return TRUE;
    if (msg->message == WM_CHAR && IsNavigationChar(msg->wParam) &&
        !(DialogCodeOf(msg->hwnd, msg) & (DLGC_WANTMESSAGE | DLGC_WANTCHARS)))
        return TRUE;
    TranslateMessage(msg);
    DispatchMessageW(msg);
    return TRUE;
}
