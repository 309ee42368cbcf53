// Mouse and keyboard input of the window layer: where device input goes (capture, the window
// under the pointer, the focus window), double clicks, leave tracking, key state and the
// characters keys type, cursors, and the screen's metrics.
#include <cstdlib>
#include <mutex>

#include "platform/win32/last_error.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_state.h"

namespace plat {

namespace {

// The longest gap in milliseconds between two presses that still make a double click.
// GetDoubleClickTime reports this same constant, so a control that asks agrees with
// InjectMouseButton.
constexpr UINT kDoubleClickMs = 500;
// The full side of the box around the first press. Half of it is allowed each way, so a second
// press 2 pixels off still counts and one 3 pixels off does not.
constexpr int kDoubleClickBox = 4;

// Indexed by the button number: 0 left, 1 right, 2 middle. Each button's Win32 messages run down,
// up, double click, so InjectMouseButton adds 1 for the release and 2 for the double click.
const UINT kButtonDown[3] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
const int kButtonKey[3] = {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON};

bool KeyDownLocked(int vk) {
    return (Layer().keys[vk & 0xFF] & 0x80) != 0;
}

// The flags come from the key table as it stands at the call, so a button event that should show
// in them must be written to the table first.
WPARAM MouseKeysLocked() {
    WPARAM keys = 0;
    if (KeyDownLocked(VK_LBUTTON))
        keys |= MK_LBUTTON;
    if (KeyDownLocked(VK_RBUTTON))
        keys |= MK_RBUTTON;
    if (KeyDownLocked(VK_MBUTTON))
        keys |= MK_MBUTTON;
    if (KeyDownLocked(VK_SHIFT))
        keys |= MK_SHIFT;
    if (KeyDownLocked(VK_CONTROL))
        keys |= MK_CONTROL;
    return keys;
}

// The window a mouse event is for: the capture holder, else the reported window's deepest
// child under the point, else the window under the point.
HWND MouseTargetLocked(POINT screen, HWND reported, HWND* under) {
    HWND at = WindowAtLocked(screen);
    if (reported && FindWindowLocked(reported)) {
        // The device knows better which of our windows is under the pointer (other programs'
        // windows may cover ours).
        HWND top = TopLevelOfLocked(reported);
        // A child found under the point is kept when it belongs to the same top-level window as
        // the reported one. Otherwise the reported window itself is taken.
        at = at && TopLevelOfLocked(at) == top ? at : reported;
    }
    *under = at;
    // The two results differ during a capture: input goes to the holder, while leave tracking goes
    // by the window really under the pointer.
    return Layer().capture ? Layer().capture : at;
}

// Each coordinate is packed into 16 bits and can be negative: for a window at (100, 50), screen
// point (90, 60) becomes (-10, 10), so receivers must unpack it as signed.
LPARAM ClientPointLocked(HWND hwnd, POINT screen) {
    WindowState* w = FindWindowLocked(hwnd);
    POINT o = w ? ScreenOriginLocked(*w) : POINT{0, 0};
    return MAKELPARAM(screen.x - o.x, screen.y - o.y);
}

// A disabled ancestor blocks its whole subtree, so the walk goes up to the top-level window. The
// capture holder is exempt, else a window disabled in mid-drag would miss the release.
bool AcceptsMouseLocked(HWND hwnd) {
    if (hwnd == Layer().capture)
        return true;
    for (WindowState* w = FindWindowLocked(hwnd); w; w = FindWindowLocked(w->parent)) {
        if (!w->enabled)
            return false;
    }
    return true;
}

// Stands in when the device gives a press no text of its own; 0 means the key types nothing.
// Letters come first because Ctrl turns them into control characters (Ctrl+C gives 'C' - 'A' + 1 =
// 3), while Ctrl with other keys gives nothing.
char16_t CharOfKey(UINT vk, bool shift, bool control) {
    if (vk >= 'A' && vk <= 'Z') {
        if (control)
            return char16_t(vk - 'A' + 1);
        return shift ? char16_t(vk) : char16_t(vk - 'A' + 'a');
    }
    if (control)
        return 0;
    if (vk >= '0' && vk <= '9')
        return shift ? u")!@#$%^&*("[vk - '0'] : char16_t(vk);
    switch (vk) {
        case VK_SPACE:
            return u' ';
        case VK_RETURN:
            return u'\r';
        case VK_BACK:
            return 8;
        case VK_ESCAPE:
            return 27;
        case VK_TAB:
            return u'\t';
        default:
            return 0;
    }
}

}  // namespace

void InjectMouseMove(POINT screen, HWND target) {
    EnsureWindowLayer();
    std::lock_guard<std::mutex> lock(SyncMutex());
    // Stored before the leave check, because the WM_MOUSELEAVE messages queued there carry this
    // position.
    Layer().pointer = screen;
    HWND under = nullptr;
    HWND to = MouseTargetLocked(screen, target, &under);
    CheckLeaveLocked(under);
    if (!to || !AcceptsMouseLocked(to))
        return;
    // Tells InjectMouseButton that this window has already seen the pointer, so a press at the
    // same spot needs no extra move.
    Layer().movedOver = to;
    QueueInputLocked(to, WM_MOUSEMOVE, MouseKeysLocked(), ClientPointLocked(to, screen), screen);
}

void InjectMouseButton(int button, bool down, POINT screen, HWND target) {
    if (button < 0 || button > 2)
        return;
    EnsureWindowLayer();
    std::lock_guard<std::mutex> lock(SyncMutex());
    auto& layer = Layer();
    // Both values must be taken before the pointer and the key table are overwritten below;
    // afterwards nothing would seem to have moved and the button would already count as pressed.
    const bool moved = screen.x != layer.pointer.x || screen.y != layer.pointer.y;
    const WPARAM keysBefore = MouseKeysLocked();
    layer.pointer = screen;
    // The table follows the device even when no window takes the event, so a button released over
    // a disabled window does not stay down in GetKeyState.
    layer.keys[kButtonKey[button]] = down ? 0x80 : 0;
    HWND under = nullptr;
    HWND to = MouseTargetLocked(screen, target, &under);
    CheckLeaveLocked(under);
    if (!to || !AcceptsMouseLocked(to)) {
        layer.lastClick = PendingClick{};
        return;
    }
    // A press where no move has gone before (a window that appeared under a still pointer, a
    // pointer that jumped) is told as the move there first, as the pointer's own way would be:
    // controls act on a press over the one they saw the pointer enter.
    if (down && (moved || layer.movedOver != to)) {
        layer.movedOver = to;
        QueueInputLocked(to, WM_MOUSEMOVE, keysBefore, ClientPointLocked(to, screen), screen);
    }
    UINT message = kButtonDown[button] + (down ? 0 : 1);
    if (down) {
        // The activation is queued ahead of the press, so the window can become active before it
        // handles the click. During a capture the press belongs to the holder and activates
        // nothing.
        if (!layer.capture)
            QueueClickActivationLocked(to, message);
        WindowState* w = FindWindowLocked(to);
        uint64_t now = NowMs();
        PendingClick& last = layer.lastClick;
        bool dbl = w && (w->classStyle & CS_DBLCLKS) && last.hwnd == to && last.button == button &&
                   now - last.time <= kDoubleClickMs &&
                   std::abs(screen.x - last.point.x) <= kDoubleClickBox / 2 &&
                   std::abs(screen.y - last.point.y) <= kDoubleClickBox / 2;
        if (dbl) {
            // DOWN, UP, DBLCLK, UP: the second press becomes the double click, and a third
            // press starts over.
            message = kButtonDown[button] + 2;
            last = PendingClick{};
        } else {
            last = PendingClick{to, button, now, screen};
        }
    }
    // The flags are read again here, after the table changed: a left press carries MK_LBUTTON and
    // its release does not.
    QueueInputLocked(to, message, MouseKeysLocked(), ClientPointLocked(to, screen), screen);
}

// With no window under the pointer the wheel goes to the focus window. The delta travels as a
// signed 16-bit value in the high word, so -120 is sent as 0xFF88.
void InjectMouseWheel(int delta, POINT screen, HWND target) {
    EnsureWindowLayer();
    std::lock_guard<std::mutex> lock(SyncMutex());
    Layer().pointer = screen;
    HWND under = nullptr;
    HWND to = MouseTargetLocked(screen, target, &under);
    if (!to)
        to = Layer().focus;
    if (!to || !AcceptsMouseLocked(to))
        return;
    // The wheel's point is in screen coordinates.
    QueueInputLocked(to, WM_MOUSEWHEEL, MAKEWPARAM(MouseKeysLocked(), WORD(short(delta))),
                     MAKELPARAM(screen.x, screen.y), screen);
}

void InjectPointerLeft(HWND window) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    // No armed window equals null, so each one gets its WM_MOUSELEAVE now, except a capture
    // holder, which stays armed.
    CheckLeaveLocked(nullptr);
}

void InjectKey(UINT vk, bool down, const std::u16string& text, HWND target) {
    EnsureWindowLayer();
    std::lock_guard<std::mutex> lock(SyncMutex());
    auto& layer = Layer();
    vk &= 0xFF;
    // Must be read before the next line overwrites the state: a press of a key that is already
    // down is an auto-repeat.
    bool repeat = down && KeyDownLocked(int(vk));
    layer.keys[vk] = down ? 0x80 : 0;
    // A target that is gone falls back to the focus window and then to the active one. With none
    // of them the key state is still updated, but no message is queued.
    HWND to = target && FindWindowLocked(target) ? target : layer.focus;
    if (!to)
        to = layer.active;
    if (!to)
        return;
    LPARAM lParam = 1;
    // What the key types is decided by the modifiers held when it is pressed.
    std::u16string typed = text;
    if (down && typed.empty()) {
        if (char16_t c = CharOfKey(vk, KeyDownLocked(VK_SHIFT), KeyDownLocked(VK_CONTROL)))
            typed.push_back(c);
    }
    if (down && !typed.empty()) {
        // The text can't travel in the message, so a serial in bits 16 to 23 of lParam points to
        // it. After 255 comes 255 % 255 + 1 = 1; 0 is skipped because TranslateMessage reads it as
        // "no text".
        int serial = layer.nextTextSerial;
        layer.nextTextSerial = serial % 255 + 1;
        layer.typedText[serial] = typed;
        lParam |= LPARAM(serial) << 16;
    }
    // Bit 30 says the key was down before, bit 31 that it is being released. A release therefore
    // has both, a repeated press just the first.
    if (repeat)
        lParam |= LPARAM(1) << 30;
    if (!down)
        lParam |= (LPARAM(1) << 30) | (LPARAM(1) << 31);
    QueueInputLocked(to, down ? WM_KEYDOWN : WM_KEYUP, vk, lParam, layer.pointer);
}

}  // namespace plat

using plat::Layer;
using plat::SyncMutex;

// Picks up the text InjectKey stored for this key press and posts it as WM_CHAR, one message per
// UTF-16 unit. The entry is removed on the way, so translating the same message twice types the
// text once. A message loop that skips this call gets no characters.
BOOL TranslateMessage(const MSG* msg) {
    if (!msg || msg->message != WM_KEYDOWN)
        return FALSE;
    std::u16string text;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        auto& layer = Layer();
        int serial = int((msg->lParam >> 16) & 0xFF);
        auto it = layer.typedText.find(serial);
        if (serial && it != layer.typedText.end()) {
            text = it->second;
            layer.typedText.erase(it);
        }
    }
    // Posted after the lock is released. The mask drops the serial and the flags and leaves the
    // repeat count.
    for (char16_t c : text)
        PostMessageW(msg->hwnd, WM_CHAR, WPARAM(c), msg->lParam & 0xFFFF);
    return text.empty() ? FALSE : TRUE;
}

// Arms a single WM_MOUSELEAVE: CheckLeaveLocked disarms the window when it sends one, so a window
// must ask again after each leave. Requests without TME_LEAVE succeed and change nothing.
BOOL TrackMouseEvent(LPTRACKMOUSEEVENT track) {
    if (!track || track->cbSize != sizeof(TRACKMOUSEEVENT))
        return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> lock(SyncMutex());
    auto& layer = Layer();
    if (!plat::FindWindowLocked(track->hwndTrack))
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (!(track->dwFlags & TME_LEAVE))
        return TRUE;
    if (track->dwFlags & TME_CANCEL) {
        layer.leaveArmed.erase(track->hwndTrack);
        return TRUE;
    }
    HWND under = plat::WindowAtLocked(layer.pointer);
    if (under != track->hwndTrack && layer.capture != track->hwndTrack) {
        // Asked while the pointer is already elsewhere: the leave comes at once.
        plat::QueueInputLocked(track->hwndTrack, WM_MOUSELEAVE, 0, 0, layer.pointer);
        return TRUE;
    }
    layer.leaveArmed.insert(track->hwndTrack);
    return TRUE;
}

UINT GetDoubleClickTime() {
    return plat::kDoubleClickMs;
}

UINT GetCaretBlinkTime() {
    return 530;
}

// Reports just the held state as the high bit, with no toggle bit. It reads the table as input
// arrives, not as it was when the current message was queued.
SHORT GetKeyState(int key) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    return (Layer().keys[key & 0xFF] & 0x80) ? SHORT(0x8000) : 0;
}

SHORT GetAsyncKeyState(int key) {
    return GetKeyState(key);
}

BOOL GetCursorPos(LPPOINT point) {
    if (!point)
        return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
    POINT p;
    if (plat::WindowBackend().PointerPosition(&p)) {
        *point = p;
        return TRUE;
    }
    // A back end that can't tell the position leaves the last one that was injected or set.
    std::lock_guard<std::mutex> lock(SyncMutex());
    *point = Layer().pointer;
    return TRUE;
}

BOOL SetCursorPos(int x, int y) {
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        Layer().pointer = {x, y};
    }
    plat::WindowBackend().WarpPointer(POINT{x, y});
    return TRUE;
}

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) {
    if (!name || !IS_INTRESOURCE(name))
        return plat::FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, HCURSOR(nullptr));
    // A cursor handle carries its id: the standard cursors, and the program's own cursors
    // (resource ids below 32512), which show as the arrow.
    return reinterpret_cast<HCURSOR>(reinterpret_cast<ULONG_PTR>(name));
}

HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR previous;
    HWND window;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        previous = Layer().cursor;
        Layer().cursor = cursor;
        // The capture holder decides the cursor as it decides the mouse input. The back end knows
        // top-level windows, so a child is mapped to its own.
        window = Layer().capture ? Layer().capture : plat::WindowAtLocked(Layer().pointer);
        if (window)
            window = plat::TopLevelOfLocked(window);
    }
    // Done outside the lock, since CurrentCursorId takes SyncMutex again and a std::mutex can't be
    // locked twice by one thread.
    if (cursor != previous && window)
        plat::WindowBackend().SetCursor(window, plat::CurrentCursorId());
    return previous;
}

HCURSOR GetCursor() {
    std::lock_guard<std::mutex> lock(SyncMutex());
    return Layer().cursor;
}

namespace plat {
int CurrentCursorId() {
    std::lock_guard<std::mutex> lock(SyncMutex());
    return int(reinterpret_cast<ULONG_PTR>(Layer().cursor));
}
}  // namespace plat

int GetSystemMetrics(int index) {
    switch (index) {
        case SM_CXSCREEN:
        case SM_CXFULLSCREEN:
            return plat::WindowBackend().ScreenSize().cx;
        case SM_CYSCREEN:
        case SM_CYFULLSCREEN:
            return plat::WindowBackend().ScreenSize().cy;
        case SM_CXDOUBLECLK:
        case SM_CYDOUBLECLK:
        case SM_CXDRAG:
        case SM_CYDRAG:
            return plat::kDoubleClickBox;
        case SM_CXCURSOR:
        case SM_CYCURSOR:
            return 32;
        default:
            return 0;
    }
}

BOOL SystemParametersInfoW(UINT action, UINT, PVOID value, UINT) {
    if (!value)
        return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
    switch (action) {
        case SPI_GETWORKAREA:
            *static_cast<RECT*>(value) = plat::WindowBackend().WorkArea();
            return TRUE;
        case SPI_GETKEYBOARDDELAY:
            *static_cast<UINT*>(value) = 1;  // 500 ms
            return TRUE;
        case SPI_GETKEYBOARDSPEED:
            *static_cast<UINT*>(value) = 31;  // about 30 repeats a second
            return TRUE;
        default:
            return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
    }
}

DWORD GetSysColor(int index) {
    switch (index) {
        case COLOR_INFOBK:
            return RGB(255, 255, 225);
        case COLOR_INFOTEXT:
        case COLOR_WINDOWTEXT:
            return RGB(0, 0, 0);
        // Any colour not listed is white, so a caller can't tell an unknown index from a white
        // one.
        default:
            return RGB(255, 255, 255);
    }
}
