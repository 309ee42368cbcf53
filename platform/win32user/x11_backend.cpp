// The X11 back end. Top-level windows are X windows of a 32-bit TrueColor visual, so a layered
// window's premultiplied ARGB pixels go to the server as they are (a compositing manager then
// blends them; without one, the window's shape is cut from the pixels' alpha so transparent
// corners stay transparent). One thread reads the connection and turns X events into the
// window layer's input (plat::Inject*); the windows' own threads draw and place windows. Xlib
// runs in its thread-safe mode, and no X call is made with the layer's lock held.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/common/utf.h"
#include "platform/gdiplus/device_scale.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_backend_interface.h"
#include "platform/win32user/winuser.h"

namespace plat {

namespace {

struct NativeWindow {
    Window window = 0;
    GC gc = nullptr;
    bool overrideRedirect = false;
    bool mapped = false;
    // Shown by the program before it had given anything to show: the server maps it with its
    // first frame, as a layered window appears with its first update.
    bool mapWithFrame = false;
    // The server shows the window (its map went through, a window manager's too): only then
    // can it take the keyboard.
    bool viewable = false;
    // The program asked for the keyboard before the window could take it.
    bool focusWanted = false;
    // Minimised: the window manager keeps it as an icon (its task bar or window list shows it).
    bool iconic = false;
    // The input method's context of the window (null without an input method).
    XIC inputContext = nullptr;
    // Its context was asked for (when it was first shown).
    bool hasInputContext = false;
    // The window that owns it (it stays above its owner), and when it was last put on top.
    HWND owner = nullptr;
    uint64_t stacked = 0;
    // The last frame given, shared with a repaint under way rather than copied for it.
    std::shared_ptr<const std::vector<uint32_t>> frame;
    int width = 0;
    int height = 0;
    bool explicitShape = false;
    std::vector<RECT> alphaShape;  // last shape cut from the frame's alpha
    // The request number of the last put of the whole frame: what the server exposed before it
    // handled that request is painted already.
    unsigned long putRequest = 0;
};

// An icon docked in a system tray: a small window of our own that the tray's manager takes into
// its window (the freedesktop system-tray protocol over XEmbed).
struct TrayIcon {
    HWND owner = nullptr;
    UINT id = 0;
    UINT callback = 0;
    Window window = 0;
    std::vector<uint32_t> argb;
    int width = 0;
    int height = 0;
    // The last left press, for the double click X does not report itself.
    Time lastPress = 0;
    bool pressedTwice = false;
    // A tray took the icon in (asked to, and not gone since): only then can a user find it.
    bool held = false;
    // The tray manager's window it was given to.
    Window manager = 0;
};

constexpr long kSystemTrayRequestDock = 0;
constexpr long kXembedMapped = 1;
constexpr int kTrayIconSide = 22;

int IgnoreErrors(Display*, XErrorEvent*) {
    // Focus requests for windows the server has not mapped yet and similar races answer with
    // an error; none of them matters to the layer.
    return 0;
}

// The back end's connection, for the handlers Xlib calls for every connection of the process.
std::atomic<Display*> g_display{nullptr};

int ConnectionLost(Display* display) {
    // The server went away (it ended, or the session that ran it logged out). The program ends
    // as a program of the display does, but in its own order: every window thread is told to
    // quit, and from now on each X call returns at once.
    if (display == g_display.load())
        ReportDisplayLost();
    return 0;
}

void ConnectionLostExit(Display* display, void*) {
    // Instead of ending the process on the spot, Xlib returns to the call that met the loss; it
    // has locked the display for this thread (for a process about to exit), and the lock is let
    // go so that the other threads' calls return too.
    XUnlockDisplay(display);
}

// The keys of a US keyboard's punctuation, by the characters each types unshifted and shifted.
// A key the table does not know types nothing, so the number keys' signs and decimal point must
// be here for a level or a name typed into a text box.
const struct {
    KeySym plain, shifted;
    UINT vk;
} kPunctuationKeys[] = {
    {XK_minus, XK_underscore, VK_OEM_MINUS},
    {XK_equal, XK_plus, VK_OEM_PLUS},
    {XK_comma, XK_less, VK_OEM_COMMA},
    {XK_period, XK_greater, VK_OEM_PERIOD},
    {XK_semicolon, XK_colon, VK_OEM_1},
    {XK_slash, XK_question, VK_OEM_2},
    {XK_grave, XK_asciitilde, VK_OEM_3},
    {XK_bracketleft, XK_braceleft, VK_OEM_4},
    {XK_backslash, XK_bar, VK_OEM_5},
    {XK_bracketright, XK_braceright, VK_OEM_6},
    {XK_apostrophe, XK_quotedbl, VK_OEM_7},
    {XK_exclam, XK_exclam, '1'},
    {XK_at, XK_at, '2'},
    {XK_numbersign, XK_numbersign, '3'},
    {XK_dollar, XK_dollar, '4'},
    {XK_percent, XK_percent, '5'},
    {XK_asciicircum, XK_asciicircum, '6'},
    {XK_ampersand, XK_ampersand, '7'},
    {XK_asterisk, XK_asterisk, '8'},
    {XK_parenleft, XK_parenleft, '9'},
    {XK_parenright, XK_parenright, '0'},
    {XK_KP_Subtract, XK_KP_Subtract, VK_SUBTRACT},
    {XK_KP_Add, XK_KP_Add, VK_ADD},
    {XK_KP_Multiply, XK_KP_Multiply, VK_MULTIPLY},
    {XK_KP_Divide, XK_KP_Divide, VK_DIVIDE},
    {XK_KP_Decimal, XK_KP_Decimal, VK_DECIMAL},
};

UINT KeysymToVk(KeySym sym) {
    if (sym >= XK_KP_0 && sym <= XK_KP_9)
        return UINT(VK_NUMPAD0 + (sym - XK_KP_0));
    for (const auto& key : kPunctuationKeys)
        if (sym == key.plain || sym == key.shifted)
            return key.vk;
    if (sym >= XK_a && sym <= XK_z)
        return UINT('A' + (sym - XK_a));
    if (sym >= XK_A && sym <= XK_Z)
        return UINT('A' + (sym - XK_A));
    if (sym >= XK_0 && sym <= XK_9)
        return UINT('0' + (sym - XK_0));
    if (sym >= XK_F1 && sym <= XK_F12)
        return UINT(VK_F1 + (sym - XK_F1));
    switch (sym) {
        case XK_Return:
        case XK_KP_Enter:
            return VK_RETURN;
        case XK_Escape:
            return VK_ESCAPE;
        case XK_BackSpace:
            return VK_BACK;
        case XK_Tab:
        case XK_ISO_Left_Tab:  // Shift+Tab on most keymaps
            return VK_TAB;
        case XK_space:
            return VK_SPACE;
        case XK_Left:
            return VK_LEFT;
        case XK_Right:
            return VK_RIGHT;
        case XK_Up:
            return VK_UP;
        case XK_Down:
            return VK_DOWN;
        case XK_Home:
            return VK_HOME;
        case XK_End:
            return VK_END;
        case XK_Prior:
            return VK_PRIOR;
        case XK_Next:
            return VK_NEXT;
        case XK_Insert:
            return VK_INSERT;
        case XK_Delete:
            return VK_DELETE;
        case XK_Menu:
            return VK_APPS;
        case XK_Shift_L:
        case XK_Shift_R:
            return VK_SHIFT;
        case XK_Control_L:
        case XK_Control_R:
            return VK_CONTROL;
        case XK_Alt_L:
        case XK_Alt_R:
            return VK_MENU;
        default:
            return 0;
    }
}

unsigned FontCursorOf(int id) {
    switch (id) {
        case 32513:
            return XC_xterm;
        case 32514:
            return XC_watch;
        case 32515:
            return XC_crosshair;
        case 32516:
            return XC_sb_up_arrow;
        case 32642:
        case 32643:
            return XC_sizing;
        case 32644:
            return XC_sb_h_double_arrow;
        case 32645:
            return XC_sb_v_double_arrow;
        case 32646:
            return XC_fleur;
        case 32648:
            return XC_X_cursor;
        case 32649:
            return XC_hand2;
        default:
            return XC_left_ptr;
    }
}

// Rows of opaque runs, merged into rectangles of one row each.
std::vector<RECT> ShapeFromAlpha(const std::vector<uint32_t>& frame, int width, int height) {
    std::vector<RECT> rects;
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = frame.data() + size_t(y) * width;
        int x = 0;
        while (x < width) {
            while (x < width && !(row[x] >> 24))
                ++x;
            int start = x;
            while (x < width && (row[x] >> 24))
                ++x;
            if (x > start)
                rects.push_back(RECT{start, y, x, y + 1});
        }
    }
    return rects;
}

bool SameRects(const std::vector<RECT>& a, const std::vector<RECT>& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const RECT& x, const RECT& y) { return memcmp(&x, &y, sizeof x) == 0; });
}

// The resolution the display asks programs to draw at, as display pixels per pixel of 96 dpi:
// GDK_SCALE (a whole number, as toolkits take it) first, else the Xft.dpi resource; 1 when
// neither says more.
double ReadDisplayScale(Display* display) {
    if (const char* given = getenv("GDK_SCALE")) {
        const int scale = atoi(given);
        if (scale >= 1 && scale <= 8)
            return scale;
    }
    double scale = 1;
    if (char* resources = XResourceManagerString(display)) {
        XrmInitialize();
        XrmDatabase database = XrmGetStringDatabase(resources);
        char* type = nullptr;
        XrmValue value = {};
        if (database && XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) &&
            value.addr) {
            const double dpi = atof(value.addr);
            if (dpi >= 96 && dpi <= 96 * 8)
                scale = dpi / 96;
        }
        if (database)
            XrmDestroyDatabase(database);
    }
    return scale;
}

class CX11Backend : public IWindowBackend {
public:
    static CX11Backend* Open() {
        XInitThreads();
        Display* display = XOpenDisplay(nullptr);
        if (!display)
            return nullptr;
        XVisualInfo info;
        if (!XMatchVisualInfo(display, DefaultScreen(display), 32, TrueColor, &info)) {
            XCloseDisplay(display);
            return nullptr;
        }
        return new CX11Backend(display, info.visual);
    }

    const char* Name() override { return "x11"; }
    double NativeScale() override { return nativeScale_; }

    void Create(HWND hwnd, const NativeWindowInfo& info) override {
        XLockDisplay(display_);
        XSetWindowAttributes attrs = {};
        attrs.colormap = colormap_;
        attrs.border_pixel = 0;
        // No background of the server's own: what the window shows is only ever its frame, and
        // never a black one before the program's first one arrives.
        attrs.background_pixmap = None;
        attrs.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                           EnterWindowMask | LeaveWindowMask | KeyPressMask | KeyReleaseMask |
                           FocusChangeMask | StructureNotifyMask | ExposureMask |
                           PropertyChangeMask;
        bool popup = (info.exStyle & (WS_EX_TOOLWINDOW | WS_EX_TOPMOST | WS_EX_NOACTIVATE)) != 0;
        attrs.override_redirect = popup ? True : False;
        const RECT at = ToDevice(info.screen);
        int width = std::max<int>(1, at.right - at.left);
        int height = std::max<int>(1, at.bottom - at.top);
        Window window = XCreateWindow(
            display_, root_, at.left, at.top, unsigned(width), unsigned(height), 0, 32, InputOutput,
            visual_, CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask | CWOverrideRedirect,
            &attrs);
        // The skin draws every frame itself: no decorations, and the window stays where the
        // program puts it.
        struct {
            unsigned long flags, functions, decorations;
            long inputMode;
            unsigned long status;
        } motif = {2, 0, 0, 0, 0};
        XChangeProperty(display_, window, motifHints_, motifHints_, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&motif), 5);
        XSizeHints hints = {};
        hints.flags = USPosition | PPosition;
        hints.x = at.left;
        hints.y = at.top;
        XSetWMNormalHints(display_, window, &hints);
        XWMHints wmHints = {};
        wmHints.flags = InputHint | StateHint;
        wmHints.input = (info.exStyle & WS_EX_NOACTIVATE) ? False : True;
        wmHints.initial_state = NormalState;
        XSetWMHints(display_, window, &wmHints);
        XSetWMProtocols(display_, window, &deleteWindow_, 1);
        std::string title = Utf16ToUtf8(info.title);
        XChangeProperty(display_, window, netWmName_, utf8String_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), int(title.size()));
        // Which program of this layer the window is, so that another one can find it and send it
        // registered messages.
        const long process = long(getpid());
        XChangeProperty(display_, window, program_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&process), 1);
        NativeWindow native;
        native.window = window;
        native.gc = XCreateGC(display_, window, 0, nullptr);
        native.overrideRedirect = popup;
        native.owner = info.owner;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (info.owner) {
                auto owner = windows_.find(info.owner);
                if (owner != windows_.end())
                    XSetTransientForHint(display_, window, owner->second.window);
            }
            windows_[hwnd] = native;
            byWindow_[window] = hwnd;
        }
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    void Destroy(HWND hwnd) override {
        XLockDisplay(display_);
        NativeWindow native;
        if (Take(hwnd, &native)) {
            if (grabbed_ == native.window) {
                XUngrabPointer(display_, CurrentTime);
                grabbed_ = 0;
            }
            if (keyboardGrabbed_ == native.window) {
                XUngrabKeyboard(display_, CurrentTime);
                keyboardGrabbed_ = 0;
            }
            if (native.inputContext)
                XDestroyIC(native.inputContext);
            XFreeGC(display_, native.gc);
            XDestroyWindow(display_, native.window);
            XFlush(display_);
        }
        XUnlockDisplay(display_);
    }

    void Show(HWND hwnd, bool visible, bool activate) override {
        Window w = WindowOf(hwnd);
        if (!w)
            return;
        if (visible)
            GiveInputContext(hwnd);
        XLockDisplay(display_);
        bool map = visible;
        bool managed = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            NativeWindow& native = windows_[hwnd];
            native.mapped = visible;
            native.iconic = false;
            native.mapWithFrame = visible && (!native.frame || native.frame->empty());
            map = visible && !native.mapWithFrame;
            managed = !native.overrideRedirect;
            if (!visible)
                native.focusWanted = false;
        }
        // A map is a restore: a minimised window comes back, and one hidden and shown again is
        // not taken in minimised.
        if (visible && managed)
            SetInitialStateLocked(w, NormalState);
        if (map) {
            StackOnTopLocked(hwnd, w, true);
        } else if (!visible && managed) {
            // Withdrawn, so that a window manager lets go of a minimised window too (its own
            // unmap of the icon is not the program's).
            XWithdrawWindow(display_, w, DefaultScreen(display_));
        } else if (!visible) {
            XUnmapWindow(display_, w);
        }
        XFlush(display_);
        XUnlockDisplay(display_);
        if (visible)
            Repaint(hwnd);
    }

    bool CanMinimize() override {
        XLockDisplay(display_);
        const bool managed = XGetSelectionOwner(display_, windowManager_) != None;
        XUnlockDisplay(display_);
        return managed;
    }

    // As X asks a client to: a shown window asks the window manager to iconify it
    // (WM_CHANGE_STATE to the root), one not shown yet is mapped with the iconic state as its
    // initial one. The manager unmaps it, marks it Iconic and keeps it in its list of clients.
    void Minimize(HWND hwnd) override {
        Window w = WindowOf(hwnd);
        if (!w)
            return;
        // Its keys need the input method's context once the manager shows it again.
        GiveInputContext(hwnd);
        XLockDisplay(display_);
        bool shown = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            NativeWindow& native = windows_[hwnd];
            shown = native.mapped && !native.mapWithFrame;
            native.mapped = true;
            native.mapWithFrame = false;
            native.iconic = true;
            native.focusWanted = false;
        }
        SetInitialStateLocked(w, IconicState);
        if (shown)
            XIconifyWindow(display_, w, DefaultScreen(display_));
        else
            XMapWindow(display_, w);
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    void Place(HWND hwnd, const RECT& screen) override {
        Window w = WindowOf(hwnd);
        if (!w)
            return;
        const RECT at = ToDevice(screen);
        XLockDisplay(display_);
        XMoveResizeWindow(display_, w, at.left, at.top,
                          unsigned(std::max<int>(1, at.right - at.left)),
                          unsigned(std::max<int>(1, at.bottom - at.top)));
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    void Raise(HWND hwnd) override {
        Window w = WindowOf(hwnd);
        if (!w)
            return;
        XLockDisplay(display_);
        StackOnTopLocked(hwnd, w, false);
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    void SetTitle(HWND hwnd, const std::u16string& title) override {
        Window w = WindowOf(hwnd);
        if (!w)
            return;
        std::string text = Utf16ToUtf8(title);
        XLockDisplay(display_);
        XChangeProperty(display_, w, netWmName_, utf8String_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
        XStoreName(display_, w, text.c_str());
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    void Present(HWND hwnd, const uint32_t* pixels, int width, int height) override {
        Window map = 0;
        auto frame = std::make_shared<const std::vector<uint32_t>>(
            pixels, pixels + size_t(width) * size_t(height));
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = windows_.find(hwnd);
            if (it == windows_.end())
                return;
            it->second.frame = std::move(frame);
            it->second.width = width;
            it->second.height = height;
            if (it->second.mapWithFrame && !it->second.frame->empty()) {
                it->second.mapWithFrame = false;
                map = it->second.window;
            }
        }
        if (map) {
            XLockDisplay(display_);
            StackOnTopLocked(hwnd, map, true);
            XFlush(display_);
            XUnlockDisplay(display_);
        }
        Repaint(hwnd);
    }

    void SetShape(HWND hwnd, const std::vector<RECT>& rects) override {
        Window w;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = windows_.find(hwnd);
            if (it == windows_.end())
                return;
            it->second.explicitShape = !rects.empty();
            it->second.alphaShape.clear();
            w = it->second.window;
        }
        std::vector<RECT> device;
        for (const RECT& r : rects)
            device.push_back(ToDevice(r));
        ApplyShape(w, device, rects.empty());
    }

    void Capture(HWND hwnd) override {
        Window w = 0;
        bool popup = false;
        if (hwnd) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = windows_.find(hwnd);
            if (it != windows_.end()) {
                w = it->second.window;
                popup = it->second.overrideRedirect;
            }
        }
        XLockDisplay(display_);
        if (keyboardGrabbed_ && keyboardGrabbed_ != w) {
            XUngrabKeyboard(display_, CurrentTime);
            keyboardGrabbed_ = 0;
        }
        if (w) {
            XGrabPointer(display_, w, False,
                         ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                         GrabModeAsync, None, None, CurrentTime);
            grabbed_ = w;
            // No window manager gives an override-redirect popup the keyboard: while it holds
            // the pointer it takes the keyboard too, so Escape reaches it.
            if (popup && keyboardGrabbed_ != w &&
                XGrabKeyboard(display_, w, False, GrabModeAsync, GrabModeAsync, CurrentTime) ==
                    GrabSuccess)
                keyboardGrabbed_ = w;
        } else if (grabbed_) {
            XUngrabPointer(display_, CurrentTime);
            grabbed_ = 0;
        }
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    void Activate(HWND hwnd) override {
        Window w;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = windows_.find(hwnd);
            if (it == windows_.end())
                return;
            NativeWindow& native = it->second;
            w = native.window;
            // A window that is being shown (a dialog asks for the keyboard as it opens, before
            // its map has gone through) takes the keyboard once the server shows it.
            native.focusWanted = !native.viewable;
            if (!native.viewable)
                return;
            requestedFocus_ = w;
        }
        XLockDisplay(display_);
        GiveKeyboardLocked(w);
        XUnlockDisplay(display_);
    }

    void SetCursor(HWND hwnd, int cursorId) override {
        Window w = WindowOf(hwnd);
        if (!w)
            return;
        XLockDisplay(display_);
        Cursor& cursor = cursors_[cursorId];
        if (!cursor)
            cursor = XCreateFontCursor(display_, FontCursorOf(cursorId));
        XDefineCursor(display_, w, cursor);
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    bool PointerPosition(POINT* screen) override {
        XLockDisplay(display_);
        Window rootReturn, child;
        int rx = 0, ry = 0, wx, wy;
        unsigned mask;
        bool ok = XQueryPointer(display_, root_, &rootReturn, &child, &rx, &ry, &wx, &wy, &mask);
        XUnlockDisplay(display_);
        if (ok)
            *screen = ToLogical(POINT{rx, ry});
        return ok;
    }

    void WarpPointer(POINT screen) override {
        XLockDisplay(display_);
        const POINT at = ToDevice(screen);
        XWarpPointer(display_, None, root_, 0, 0, 0, 0, at.x, at.y);
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    SIZE ScreenSize() override {
        const POINT size = ToLogical(POINT{DisplayWidth(display_, DefaultScreen(display_)),
                                           DisplayHeight(display_, DefaultScreen(display_))});
        return SIZE{size.x, size.y};
    }

    RECT WorkArea() override {
        RECT area = {0, 0, DisplayWidth(display_, DefaultScreen(display_)),
                     DisplayHeight(display_, DefaultScreen(display_))};
        XLockDisplay(display_);
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, root_, workArea_, 0, 4, False, XA_CARDINAL, &type, &format,
                               &count, &after, &data) == Success &&
            data && count >= 4 && format == 32) {
            long* v = reinterpret_cast<long*>(data);
            area = RECT{LONG(v[0]), LONG(v[1]), LONG(v[0] + v[2]), LONG(v[1] + v[3])};
        }
        if (data)
            XFree(data);
        XUnlockDisplay(display_);
        return ToLogical(area);
    }

    void ClipboardChanged(const std::u16string& text) override {
        XLockDisplay(display_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            clipboardText_ = Utf16ToUtf8(text);
        }
        XSetSelectionOwner(display_, clipboard_, helper_, CurrentTime);
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    bool ReadForeignClipboard(std::u16string* text) override {
        XLockDisplay(display_);
        Window owner = XGetSelectionOwner(display_, clipboard_);
        if (owner == None || owner == helper_) {
            XUnlockDisplay(display_);
            return false;
        }
        uint64_t request;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            request = ++pasteRequest_;
        }
        XConvertSelection(display_, clipboard_, utf8String_, pasteProperty_, helper_, CurrentTime);
        XFlush(display_);
        XUnlockDisplay(display_);
        std::unique_lock<std::mutex> lock(mutex_);
        // Another program answers through the server; two seconds are plenty for a local one.
        bool answered = pasteDone_.wait_for(lock, std::chrono::seconds(2),
                                            [&] { return pasteAnswered_ >= request; });
        if (!answered || !pasteOk_)
            return false;
        *text = Utf8ToUtf16(pasteText_);
        return true;
    }

    bool BeginMoveDrag(HWND, POINT) override { return false; }

    void SetIcon(HWND hwnd, const std::vector<uint32_t>& argb, int width, int height) override {
        Window w = WindowOf(hwnd);
        if (!w)
            return;
        XLockDisplay(display_);
        if (argb.empty()) {
            XDeleteProperty(display_, w, netWmIcon_);
        } else {
            // Width, height, then the rows, each value a long of the client's size.
            std::vector<unsigned long> data;
            data.reserve(2 + argb.size());
            data.push_back(static_cast<unsigned long>(width));
            data.push_back(static_cast<unsigned long>(height));
            for (uint32_t pixel : argb)
                data.push_back(pixel);
            XChangeProperty(display_, w, netWmIcon_, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
        }
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    bool AddTrayIcon(HWND owner, UINT id, UINT callback, const std::vector<uint32_t>& argb,
                     int width, int height, const std::u16string& tip) override {
        XLockDisplay(display_);
        const Window manager = XGetSelectionOwner(display_, trayManager_);
        if (manager == None) {
            XUnlockDisplay(display_);
            return false;
        }
        XSetWindowAttributes attrs = {};
        attrs.event_mask = ButtonPressMask | ButtonReleaseMask | ExposureMask | StructureNotifyMask;
        attrs.background_pixmap = ParentRelative;
        Window window =
            XCreateWindow(display_, root_, 0, 0, kTrayIconSide, kTrayIconSide, 0, CopyFromParent,
                          InputOutput, CopyFromParent, CWEventMask | CWBackPixmap, &attrs);
        const long info[2] = {0, kXembedMapped};
        XChangeProperty(display_, window, xembedInfo_, xembedInfo_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(info), 2);
        const std::string name = Utf16ToUtf8(tip);
        XChangeProperty(display_, window, netWmName_, utf8String_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
        XEvent dock = {};
        dock.xclient.type = ClientMessage;
        dock.xclient.window = manager;
        dock.xclient.message_type = trayOpcode_;
        dock.xclient.format = 32;
        dock.xclient.data.l[0] = CurrentTime;
        dock.xclient.data.l[1] = kSystemTrayRequestDock;
        dock.xclient.data.l[2] = long(window);
        XSendEvent(display_, manager, False, NoEventMask, &dock);
        XFlush(display_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            TrayIcon& icon = trayIcons_[window];
            icon.owner = owner;
            icon.id = id;
            icon.callback = callback;
            icon.window = window;
            icon.argb = argb;
            icon.width = width;
            icon.height = height;
            icon.held = true;
            icon.manager = manager;
        }
        XUnlockDisplay(display_);
        return true;
    }

    void RemoveTrayIcon(HWND owner, UINT id) override {
        Window window = TrayWindowOf(owner, id);
        if (!window)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            trayIcons_.erase(window);
        }
        XLockDisplay(display_);
        XDestroyWindow(display_, window);
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    bool OtherProgramHasWindow(const std::u16string& title) override {
        const std::string wanted = Utf16ToUtf8(title);
        bool found = false;
        ForOtherProgramsWindows([&](Window window) {
            if (!found && TitleOf(window) == wanted)
                found = true;
        });
        return found;
    }

    void PostToOtherPrograms(const std::u16string& messageName, WPARAM wParam,
                             LPARAM lParam) override {
        const std::string name = Utf16ToUtf8(messageName);
        XLockDisplay(display_);
        const Atom message = XInternAtom(display_, name.c_str(), False);
        XUnlockDisplay(display_);
        ForOtherProgramsWindows([&](Window window) {
            XEvent event = {};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = programMessage_;
            event.xclient.format = 32;
            event.xclient.data.l[0] = long(message);
            event.xclient.data.l[1] = long(wParam);
            event.xclient.data.l[2] = long(lParam);
            // With no event mask the event goes to the program that made the window.
            XSendEvent(display_, window, False, NoEventMask, &event);
        });
        XLockDisplay(display_);
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    bool TrayIconRect(HWND owner, UINT id, RECT* screen) override {
        Window window = TrayWindowOf(owner, id);
        if (!window || !TrayHolds(window))
            return false;
        XLockDisplay(display_);
        XWindowAttributes attributes;
        int x = 0, y = 0;
        Window child;
        const bool ok = XGetWindowAttributes(display_, window, &attributes) &&
                        XTranslateCoordinates(display_, window, root_, 0, 0, &x, &y, &child);
        XUnlockDisplay(display_);
        if (ok)
            *screen = ToLogical(RECT{x, y, x + attributes.width, y + attributes.height});
        return ok;
    }

private:
    // Runs `visit` (with the display locked) on each top-level window that another program of
    // this layer made, shown or hidden; a window manager's frame around one is looked into.
    template <class Visit>
    void ForOtherProgramsWindows(Visit visit) {
        XLockDisplay(display_);
        VisitOtherProgramsWindows(root_, 2, visit);
        XUnlockDisplay(display_);
    }
    template <class Visit>
    void VisitOtherProgramsWindows(Window parentWindow, int depth, Visit& visit) {
        Window rootBack = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, parentWindow, &rootBack, &parent, &children, &count))
            return;
        for (unsigned i = 0; i < count; ++i) {
            const long process = ProgramOf(children[i]);
            if (process != 0 && process != long(getpid()))
                visit(children[i]);
            else if (process == 0 && depth > 1)
                VisitOtherProgramsWindows(children[i], depth - 1, visit);
        }
        if (children)
            XFree(children);
    }

    // The process that made a window of this layer; 0 for any other window. Display locked.
    long ProgramOf(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        long process = 0;
        if (XGetWindowProperty(display_, window, program_, 0, 1, False, XA_CARDINAL, &type, &format,
                               &items, &left, &data) == Success &&
            type == XA_CARDINAL && format == 32 && items == 1 && data)
            process = reinterpret_cast<long*>(data)[0];
        if (data)
            XFree(data);
        return process;
    }

    // A window's UTF-8 title; display locked.
    std::string TitleOf(Window window) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        std::string title;
        if (XGetWindowProperty(display_, window, netWmName_, 0, 1024, False, utf8String_, &type,
                               &format, &items, &left, &data) == Success &&
            type == utf8String_ && format == 8 && data)
            title.assign(reinterpret_cast<const char*>(data), items);
        if (data)
            XFree(data);
        return title;
    }

    // A registered message another program sent to one of this program's windows: posted under
    // this program's number for its name, when this program registered the name.
    void TakeProgramMessage(const XClientMessageEvent& event) {
        HWND hwnd = HwndOf(event.window);
        char* name = hwnd ? XGetAtomName(display_, Atom(event.data.l[0])) : nullptr;
        if (name == nullptr)
            return;
        const UINT msg = FindRegisteredMessage(Utf8ToUtf16(name));
        XFree(name);
        if (msg != 0)
            PostMessageW(hwnd, msg, WPARAM(event.data.l[1]), LPARAM(event.data.l[2]));
    }

    // The icons that the tray manager's window was not given, or that a tray let go of since.
    std::vector<std::pair<HWND, UINT>> IconsNotHeldBy(Window manager) {
        std::vector<std::pair<HWND, UINT>> icons;
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [window, icon] : trayIcons_)
            if (!icon.held || icon.manager != manager)
                icons.emplace_back(icon.owner, icon.id);
        return icons;
    }

    bool TrayHolds(Window window) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = trayIcons_.find(window);
        return it != trayIcons_.end() && it->second.held;
    }

    Window TrayWindowOf(HWND owner, UINT id) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [window, icon] : trayIcons_)
            if (icon.owner == owner && icon.id == id)
                return window;
        return 0;
    }

    // The icon drawn into its window at the size the tray gave it (nearest pixel), over the
    // tray's own background where it is transparent. Called with the display locked.
    void PaintTrayIconLocked(Window window) {
        TrayIcon icon;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = trayIcons_.find(window);
            if (it == trayIcons_.end())
                return;
            icon = it->second;
        }
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display_, window, &attributes) || icon.argb.empty())
            return;
        const int w = attributes.width, h = attributes.height;
        XClearWindow(display_, window);
        XImage* under =
            XGetImage(display_, window, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
        if (!under)
            return;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint32_t p = icon.argb[size_t(y * icon.height / h) * size_t(icon.width) +
                                             size_t(x * icon.width / w)];
                const uint32_t a = p >> 24;
                if (a == 0)
                    continue;
                const uint32_t b = uint32_t(XGetPixel(under, x, y));
                uint32_t blended = 0;
                for (int shift : {0, 8, 16}) {
                    const uint32_t top = (p >> shift) & 0xFF, bottom = (b >> shift) & 0xFF;
                    blended |= ((top * a + bottom * (255 - a)) / 255) << shift;
                }
                XPutPixel(under, x, y, blended);
            }
        }
        GC gc = XCreateGC(display_, window, 0, nullptr);
        XPutImage(display_, window, gc, under, 0, 0, 0, 0, unsigned(w), unsigned(h));
        XFreeGC(display_, gc);
        XDestroyImage(under);
        XFlush(display_);
    }

    // A mouse action on a tray icon, as the shell reports it to the icon's window. Called with
    // the display locked.
    bool HandleTrayEvent(XEvent& e) {
        const Window window = e.xany.window;
        UINT mouse = 0;
        HWND owner = nullptr;
        UINT id = 0, callback = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = trayIcons_.find(window);
            if (it == trayIcons_.end())
                return false;
            TrayIcon& icon = it->second;
            owner = icon.owner;
            id = icon.id;
            callback = icon.callback;
            if (e.type == ButtonPress && e.xbutton.button == Button1) {
                const bool twice =
                    icon.lastPress != 0 && e.xbutton.time - icon.lastPress <= GetDoubleClickTime();
                mouse = twice ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
                icon.lastPress = twice ? 0 : e.xbutton.time;
            } else if (e.type == ButtonRelease && e.xbutton.button == Button1) {
                mouse = WM_LBUTTONUP;
            } else if (e.type == ButtonPress && e.xbutton.button == Button3) {
                mouse = WM_RBUTTONDOWN;
            } else if (e.type == ButtonRelease && e.xbutton.button == Button3) {
                mouse = WM_RBUTTONUP;
            } else if (e.type == DestroyNotify) {
                // The tray ended and took its window, with the icon in it, along.
                icon.held = false;
            } else if (e.type == ReparentNotify) {
                // A tray that ends gives back the icons it keeps safe: to the root, where no
                // user looks for them.
                icon.held = e.xreparent.parent != root_;
            }
        }
        if (e.type == Expose && e.xexpose.count == 0)
            PaintTrayIconLocked(window);
        // Not left as a stray square on the screen: the next tray takes it in again.
        if (e.type == ReparentNotify && e.xreparent.parent == root_) {
            XUnmapWindow(display_, window);
            XFlush(display_);
        }
        if (mouse != 0 && callback != 0)
            PostMessageW(owner, callback, WPARAM(id), LPARAM(mouse));
        return true;
    }

    CX11Backend(Display* display, Visual* visual) : display_(display), visual_(visual) {
        XSetErrorHandler(&IgnoreErrors);
        g_display.store(display_);
        XSetIOErrorHandler(&ConnectionLost);
        XSetIOErrorExitHandler(display_, &ConnectionLostExit, nullptr);
        root_ = DefaultRootWindow(display_);
        nativeScale_ = ReadDisplayScale(display_);
        colormap_ = XCreateColormap(display_, root_, visual_, AllocNone);
        auto atom = [&](const char* name) { return XInternAtom(display_, name, False); };
        deleteWindow_ = atom("WM_DELETE_WINDOW");
        motifHints_ = atom("_MOTIF_WM_HINTS");
        netWmName_ = atom("_NET_WM_NAME");
        utf8String_ = atom("UTF8_STRING");
        workArea_ = atom("_NET_WORKAREA");
        netWmIcon_ = atom("_NET_WM_ICON");
        xembedInfo_ = atom("_XEMBED_INFO");
        trayOpcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        textPlain_ = atom("text/plain;charset=utf-8");
        pasteProperty_ = atom("TOLVAN_PASTE");
        program_ = atom("TOLVAN_WIN32_PROGRAM");
        programMessage_ = atom("TOLVAN_WIN32_MESSAGE");
        netActiveWindow_ = atom("_NET_ACTIVE_WINDOW");
        wmState_ = atom("WM_STATE");
        manager_ = atom("MANAGER");
        char selection[32];
        snprintf(selection, sizeof selection, "_NET_WM_CM_S%d", DefaultScreen(display_));
        compositor_ = atom(selection);
        snprintf(selection, sizeof selection, "_NET_SYSTEM_TRAY_S%d", DefaultScreen(display_));
        trayManager_ = atom(selection);
        snprintf(selection, sizeof selection, "WM_S%d", DefaultScreen(display_));
        windowManager_ = atom(selection);
        ChooseInputLocale();
        // Opening the input method reads the locale's whole compose table, which a start need
        // not wait for: a window gets its context when it is first shown, before any key can
        // reach it.
        inputMethodOpener_ = std::thread([this] { OpenInputMethod(); });
        // A program that ends before it shows a window (one that only asked whether the display
        // can show it) waits for the opening to end before the libraries it uses are let go.
        static CX11Backend* opening = nullptr;
        opening = this;
        std::atexit([] { opening->AwaitInputMethod(); });
        helper_ = XCreateSimpleWindow(display_, root_, -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(display_, helper_, PropertyChangeMask);
        // A tray manager announces itself to the root's listeners.
        XSelectInput(display_, root_, StructureNotifyMask);
        XFlush(display_);
        reader_ = std::thread([this] { ReadEvents(); });
        reader_.detach();
    }

    // Raises the shown window and gives it the keyboard; with a window manager, asks it too, so
    // that it does not give the keyboard back to the window it had put in front. Display locked.
    void GiveKeyboardLocked(Window w) {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        if (focus == w) {
            // No FocusIn will end this move: the window has the keyboard already.
            std::lock_guard<std::mutex> lock(mutex_);
            if (requestedFocus_ == w)
                requestedFocus_ = 0;
        }
        StackOnTopLocked(HwndOf(w), w, false);
        XSetInputFocus(display_, w, RevertToParent, CurrentTime);
        if (XGetSelectionOwner(display_, windowManager_) != None) {
            XEvent event = {};
            event.xclient.type = ClientMessage;
            event.xclient.window = w;
            event.xclient.message_type = netActiveWindow_;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1;  // asked by the program itself
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
        }
        XFlush(display_);
    }

    // Whether the keyboard is now in a window of this program. Display locked.
    bool KeyboardStaysHereLocked() {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display_, &focus, &revert);
        return focus != None && focus != PointerRoot && HwndOf(focus) != nullptr;
    }

    // Puts the window on top of the others (mapping it first when `map`), and then the shown
    // windows it owns, directly or through others, above it in the order they last came up: as
    // on Windows, an owned window is never below its owner. Else a window that shows late (a
    // main window whose first frame comes after the dialog it opened) would hide its dialog,
    // which holds the keyboard and disables it, and leave a user nothing to see or click.
    // Display locked.
    void StackOnTopLocked(HWND hwnd, Window w, bool map) {
        if (map)
            XMapRaised(display_, w);
        else
            XRaiseWindow(display_, w);
        std::vector<std::pair<uint64_t, Window>> owned;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto self = windows_.find(hwnd);
            if (self == windows_.end())
                return;
            self->second.stacked = ++stackings_;
            for (auto& [other, native] : windows_) {
                // A window manager that met an owned window before its owner was shown does
                // not know the two belong together until it is told again.
                if (map && native.owner == hwnd)
                    XSetTransientForHint(display_, native.window, w);
                if (!native.mapped || native.mapWithFrame)
                    continue;
                // Owner chains are short; the bound only guards against a loop.
                HWND owner = native.owner;
                for (int depth = 0; owner != nullptr && owner != hwnd && depth < 16; ++depth) {
                    auto up = windows_.find(owner);
                    owner = up == windows_.end() ? nullptr : up->second.owner;
                }
                if (owner == hwnd && other != hwnd)
                    owned.emplace_back(native.stacked, native.window);
            }
            std::sort(owned.begin(), owned.end());
            for (auto& [order, window] : owned) {
                order = ++stackings_;
                MarkStackedLocked(window, order);
            }
        }
        for (const auto& entry : owned)
            XRaiseWindow(display_, entry.second);
    }

    // Records when an owned window was put back on top. mutex_ held.
    void MarkStackedLocked(Window window, uint64_t order) {
        auto it = byWindow_.find(window);
        if (it == byWindow_.end())
            return;
        auto native = windows_.find(it->second);
        if (native != windows_.end())
            native->second.stacked = order;
    }

    // The server shows or no longer shows a window; one that asked for the keyboard before it
    // could take it gets it now. Display locked.
    void TakeMapChange(Window w, bool viewable) {
        HWND hwnd = HwndOf(w);
        if (!hwnd)
            return;
        bool give = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = windows_.find(hwnd);
            if (it == windows_.end())
                return;
            it->second.viewable = viewable;
            give = viewable && it->second.focusWanted && it->second.mapped;
            it->second.focusWanted = false;
            if (give)
                requestedFocus_ = w;
        }
        if (give)
            GiveKeyboardLocked(w);
    }

    // The state a window manager gives the window when it next takes it in. Display locked.
    void SetInitialStateLocked(Window w, int state) {
        XWMHints hints = {};
        if (XWMHints* given = XGetWMHints(display_, w)) {
            hints = *given;
            XFree(given);
        }
        hints.flags |= StateHint;
        hints.initial_state = state;
        XSetWMHints(display_, w, &hints);
    }

    // The window manager minimised a window or brought it back itself (its task bar, its window
    // list, a program that asked it to): the window layer is told. Display locked.
    void TakeWindowState(Window w) {
        HWND hwnd = HwndOf(w);
        if (!hwnd)
            return;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char* data = nullptr;
        long state = WithdrawnState;
        if (XGetWindowProperty(display_, w, wmState_, 0, 2, False, wmState_, &type, &format, &items,
                               &left, &data) == Success &&
            type == wmState_ && format == 32 && items >= 1 && data)
            state = reinterpret_cast<long*>(data)[0];
        if (data)
            XFree(data);
        if (state != NormalState && state != IconicState)
            return;
        const bool iconic = state == IconicState;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = windows_.find(hwnd);
            if (it == windows_.end() || !it->second.mapped || it->second.iconic == iconic)
                return;
            it->second.iconic = iconic;
        }
        ReportIconic(hwnd, iconic);
    }

    // The display's input method, through which keys become the text a keyboard layout, a
    // compose key or a dead key makes (the user's own, named by XMODIFIERS, else Xlib's built-in
    // one). Null when there is none; keys then type what their symbols say.
    // The text comes back as UTF-8 whatever the locale, but the method works in the locale's
    // character set: a program that left it at "C" gets the one of the environment, or UTF-8
    // when that is "C" too.
    void ChooseInputLocale() {
        const char* ctype = setlocale(LC_CTYPE, nullptr);
        if (ctype == nullptr || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0) {
            const char* chosen = setlocale(LC_CTYPE, "");
            if (chosen == nullptr || std::strcmp(chosen, "C") == 0 ||
                std::strcmp(chosen, "POSIX") == 0)
                chosen = setlocale(LC_CTYPE, "C.UTF-8");
            if (chosen == nullptr || !XSupportsLocale())
                setlocale(LC_CTYPE, "C");
        }
    }

    // On a thread of its own, in the locale chosen before.
    void OpenInputMethod() {
        if (!XSupportsLocale())
            return;
        XSetLocaleModifiers("");
        inputMethod_ = XOpenIM(display_, nullptr, nullptr, nullptr);
        if (inputMethod_ == nullptr) {
            // The method XMODIFIERS names is not running: Xlib's own still composes.
            XSetLocaleModifiers("@im=none");
            inputMethod_ = XOpenIM(display_, nullptr, nullptr, nullptr);
        }
        if (inputMethod_ == nullptr)
            return;
        XIMStyles* styles = nullptr;
        if (XGetIMValues(inputMethod_, XNQueryInputStyle, &styles, nullptr) == nullptr && styles) {
            // The method draws nothing in our windows: no preedit or status area of ours.
            for (unsigned short i = 0; i < styles->count_styles; ++i) {
                const XIMStyle style = styles->supported_styles[i];
                if (style == (XIMPreeditNothing | XIMStatusNothing) ||
                    (inputStyle_ == 0 && style == (XIMPreeditNone | XIMStatusNone)))
                    inputStyle_ = style;
            }
            XFree(styles);
        }
        if (inputStyle_ == 0) {
            XCloseIM(inputMethod_);
            inputMethod_ = nullptr;
        }
    }

    // The window's context of the input method, with the events the method needs added to the
    // window's own; null without a method. Display locked.
    XIC CreateInputContext(Window window) {
        if (inputMethod_ == nullptr)
            return nullptr;
        XIC context = XCreateIC(inputMethod_, XNInputStyle, inputStyle_, XNClientWindow, window,
                                XNFocusWindow, window, nullptr);
        if (context == nullptr)
            return nullptr;
        long filtered = 0;
        if (XGetICValues(context, XNFilterEvents, &filtered, nullptr) == nullptr && filtered) {
            XWindowAttributes attributes;
            if (XGetWindowAttributes(display_, window, &attributes))
                XSelectInput(display_, window, attributes.your_event_mask | filtered);
        }
        return context;
    }

    // Gives the window its context of the input method once it is about to be shown; the
    // method is waited for here, with the display not locked, since opening it may lock it.
    void GiveInputContext(HWND hwnd) {
        AwaitInputMethod();
        if (inputMethod_ == nullptr)
            return;
        Window w = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = windows_.find(hwnd);
            if (it == windows_.end() || it->second.hasInputContext)
                return;
            it->second.hasInputContext = true;
            w = it->second.window;
        }
        XLockDisplay(display_);
        XIC context = CreateInputContext(w);
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = windows_.find(hwnd);
            gone = it == windows_.end() || it->second.window != w;
            if (!gone)
                it->second.inputContext = context;
        }
        if (gone && context != nullptr)
            XDestroyIC(context);
        XUnlockDisplay(display_);
    }

    void AwaitInputMethod() {
        std::call_once(inputMethodOpened_, [this] { inputMethodOpener_.join(); });
    }

    XIC InputContextOf(Window w) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byWindow_.find(w);
        if (it == byWindow_.end())
            return nullptr;
        auto native = windows_.find(it->second);
        return native == windows_.end() ? nullptr : native->second.inputContext;
    }

    // What a key press types, as the input method makes it (UTF-8 from the window's context),
    // and the key's symbol. Display locked.
    std::u16string TypedText(XKeyEvent& key, KeySym* sym) {
        XIC context = InputContextOf(key.window);
        if (context == nullptr) {
            char text[32] = {};
            const int n = XLookupString(&key, text, sizeof text - 1, sym, nullptr);
            return n > 0 ? Latin1ToUtf16(std::string_view(text, size_t(n))) : std::u16string();
        }
        std::string text(64, '\0');
        Status status = 0;
        int n = Xutf8LookupString(context, &key, text.data(), int(text.size()), sym, &status);
        if (status == XBufferOverflow) {
            text.assign(size_t(n) + 1, '\0');
            n = Xutf8LookupString(context, &key, text.data(), int(text.size()), sym, &status);
        }
        if (status != XLookupKeySym && status != XLookupBoth)
            *sym = NoSymbol;
        if ((status != XLookupChars && status != XLookupBoth) || n <= 0)
            return std::u16string();
        return Utf8ToUtf16(std::string_view(text.data(), size_t(n)));
    }

    Window WindowOf(HWND hwnd) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(hwnd);
        return it == windows_.end() ? 0 : it->second.window;
    }

    HWND HwndOf(Window w) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = byWindow_.find(w);
        return it == byWindow_.end() ? nullptr : it->second;
    }

    bool Take(HWND hwnd, NativeWindow* out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(hwnd);
        if (it == windows_.end())
            return false;
        *out = it->second;
        byWindow_.erase(it->second.window);
        windows_.erase(it);
        return true;
    }

    // The program counts in pixels of 96 dpi; the server in its own. A window's size in the
    // server's pixels is what its frames hold (DeviceLength), its place rounded.
    static POINT ToDevice(POINT p) {
        const double scale = DeviceScale();
        return POINT{LONG(std::lround(p.x * scale)), LONG(std::lround(p.y * scale))};
    }
    static RECT ToDevice(const RECT& r) {
        const double scale = DeviceScale();
        const POINT at = ToDevice(POINT{r.left, r.top});
        return RECT{at.x, at.y, at.x + DeviceLength(r.right - r.left, scale),
                    at.y + DeviceLength(r.bottom - r.top, scale)};
    }
    static POINT ToLogical(POINT p) {
        const double scale = DeviceScale();
        return POINT{LONG(std::floor(p.x / scale)), LONG(std::floor(p.y / scale))};
    }
    static RECT ToLogical(const RECT& r) {
        const POINT a = ToLogical(POINT{r.left, r.top});
        const double scale = DeviceScale();
        return RECT{a.x, a.y, a.x + LONG(std::lround((r.right - r.left) / scale)),
                    a.y + LONG(std::lround((r.bottom - r.top) / scale))};
    }

    void ApplyShape(Window w, const std::vector<RECT>& rects, bool none) {
        XLockDisplay(display_);
        if (none) {
            XShapeCombineMask(display_, w, ShapeBounding, 0, 0, None, ShapeSet);
            XShapeCombineMask(display_, w, ShapeInput, 0, 0, None, ShapeSet);
        } else {
            std::vector<XRectangle> xr;
            xr.reserve(rects.size());
            for (const RECT& r : rects)
                xr.push_back(XRectangle{short(r.left), short(r.top),
                                        (unsigned short)(r.right - r.left),
                                        (unsigned short)(r.bottom - r.top)});
            XShapeCombineRectangles(display_, w, ShapeBounding, 0, 0, xr.data(), int(xr.size()),
                                    ShapeSet, Unsorted);
            XShapeCombineRectangles(display_, w, ShapeInput, 0, 0, xr.data(), int(xr.size()),
                                    ShapeSet, Unsorted);
        }
        XFlush(display_);
        XUnlockDisplay(display_);
    }

    // Puts the stored frame on the window. Without a compositing manager the server shows the
    // colour channels only, so fully transparent pixels are cut away by a shape (which also
    // lets clicks on them through, as on Windows).
    void Repaint(HWND hwnd) {
        std::shared_ptr<const std::vector<uint32_t>> frame;
        int width, height;
        Window w;
        GC gc;
        bool cutShape = false;
        std::vector<RECT> shape;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = windows_.find(hwnd);
            if (it == windows_.end() || !it->second.frame || it->second.frame->empty() ||
                !it->second.mapped)
                return;
            NativeWindow& n = it->second;
            frame = n.frame;
            width = n.width;
            height = n.height;
            w = n.window;
            gc = n.gc;
            if (!n.explicitShape) {
                shape = ShapeFromAlpha(*frame, width, height);
                cutShape = !SameRects(shape, n.alphaShape);
                if (cutShape)
                    n.alphaShape = shape;
            }
        }
        XLockDisplay(display_);
        bool composited = XGetSelectionOwner(display_, compositor_) != None;
        XImage* image =
            XCreateImage(display_, visual_, 32, ZPixmap, 0,
                         const_cast<char*>(reinterpret_cast<const char*>(frame->data())),
                         unsigned(width), unsigned(height), 32, width * 4);
        if (image) {
            const unsigned long request = NextRequest(display_);
            XPutImage(display_, w, gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
            image->data = nullptr;  // the vector owns the pixels
            XDestroyImage(image);
            std::lock_guard<std::mutex> lock(mutex_);
            if (auto it = windows_.find(hwnd); it != windows_.end())
                it->second.putRequest = request;
        }
        XFlush(display_);
        XUnlockDisplay(display_);
        if (cutShape && !composited)
            ApplyShape(w, shape, false);
    }

    // Whether the whole frame was put on the window after the server sent the exposure.
    bool PutAfter(HWND hwnd, const XExposeEvent& exposure) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = windows_.find(hwnd);
        return it != windows_.end() && it->second.putRequest > exposure.serial;
    }

    void ReadEvents() {
        int fd = ConnectionNumber(display_);
        while (!DisplayLost()) {
            pollfd p = {fd, POLLIN, 0};
            // Other threads' X calls may read events into Xlib's queue without the descriptor
            // showing it, so the queue is looked at on a short period too.
            poll(&p, 1, 20);
            XLockDisplay(display_);
            while (!DisplayLost() && XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                // The input method takes the keys of a sequence it composes (a dead key, a
                // compose key) and puts back the key press that types the result.
                if (XFilterEvent(&event, None))
                    continue;
                Handle(event);
            }
            XUnlockDisplay(display_);
        }
    }

    void Handle(XEvent& e) {
        if (HandleTrayEvent(e))
            return;
        switch (e.type) {
            case ButtonPress:
            case ButtonRelease: {
                HWND hwnd = HwndOf(e.xbutton.window);
                POINT at = ToLogical(POINT{e.xbutton.x_root, e.xbutton.y_root});
                unsigned b = e.xbutton.button;
                if (b == Button4 || b == Button5) {
                    if (e.type == ButtonPress)
                        InjectMouseWheel(b == Button4 ? WHEEL_DELTA : -WHEEL_DELTA, at, hwnd);
                } else if (b >= Button1 && b <= Button3) {
                    int button = b == Button1 ? 0 : b == Button3 ? 1 : 2;
                    InjectMouseButton(button, e.type == ButtonPress, at, hwnd);
                }
                break;
            }
            case MotionNotify: {
                // Only the newest of a run of motions matters.
                while (XCheckTypedWindowEvent(display_, e.xmotion.window, MotionNotify, &e)) {
                }
                InjectMouseMove(ToLogical(POINT{e.xmotion.x_root, e.xmotion.y_root}),
                                HwndOf(e.xmotion.window));
                break;
            }
            case LeaveNotify:
                if (e.xcrossing.mode == NotifyNormal)
                    InjectPointerLeft(HwndOf(e.xcrossing.window));
                break;
            case KeyPress:
            case KeyRelease: {
                KeySym sym = NoSymbol;
                std::u16string typed;
                if (e.type == KeyPress) {
                    typed = TypedText(e.xkey, &sym);
                } else {
                    char text[8];
                    XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
                }
                UINT vk = KeysymToVk(sym);
                // A key of another script (or a character the input method composed) is named
                // by the key of the first layout at its place, as Windows names it; one that has
                // none there types its text as a packet, with a release of its own.
                if (!vk && e.xkey.keycode != 0)
                    vk = KeysymToVk(XkbKeycodeToKeysym(display_, KeyCode(e.xkey.keycode), 0, 0));
                HWND target = HwndOf(e.xkey.window);
                if (!vk && !typed.empty()) {
                    InjectKey(VK_PACKET, true, typed, target);
                    InjectKey(VK_PACKET, false, u"", target);
                    break;
                }
                if (!vk)
                    break;
                InjectKey(vk, e.type == KeyPress, typed, target);
                break;
            }
            case FocusIn:
            case FocusOut: {
                if (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab ||
                    e.xfocus.detail == NotifyPointer)
                    break;
                HWND hwnd = HwndOf(e.xfocus.window);
                if (!hwnd)
                    break;
                if (XIC context = InputContextOf(e.xfocus.window)) {
                    if (e.type == FocusIn)
                        XSetICFocus(context);
                    else
                        XUnsetICFocus(context);
                }
                bool report = true;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // While the program moves the focus itself, the server's reports of the
                    // steps in between are stale.
                    // The end of the move is told: the layer may have moved its activation on
                    // meanwhile (a window minimised and brought back by the window manager).
                    if (requestedFocus_) {
                        report = e.type == FocusIn && e.xfocus.window == requestedFocus_;
                        if (report)
                            requestedFocus_ = 0;
                    }
                }
                // The keyboard that went to another window of this program is not lost to
                // it: that window's FocusIn tells the change. (A window manager gives a click's
                // window the keyboard, and a main window that a dialog disables hands it back
                // to the dialog: the dialog is never deactivated on the way, which would cost
                // it the control that had the keyboard.)
                if (report && e.type == FocusOut && KeyboardStaysHereLocked())
                    report = false;
                if (report)
                    ReportActivation(hwnd, e.type == FocusIn);
                break;
            }
            case MapNotify:
                TakeMapChange(e.xmap.window, true);
                break;
            case UnmapNotify:
                TakeMapChange(e.xunmap.window, false);
                break;
            case PropertyNotify:
                if (e.xproperty.atom == wmState_)
                    TakeWindowState(e.xproperty.window);
                break;
            case ConfigureNotify:
                if (e.xconfigure.send_event) {
                    if (HWND hwnd = HwndOf(e.xconfigure.window))
                        ReportWindowMoved(hwnd,
                                          ToLogical(RECT{e.xconfigure.x, e.xconfigure.y,
                                                         e.xconfigure.x + e.xconfigure.width,
                                                         e.xconfigure.y + e.xconfigure.height}));
                }
                break;
            case Expose:
                // The map of a window shown with its frame exposes it before the frame's put,
                // which painted it already.
                if (e.xexpose.count == 0) {
                    if (HWND hwnd = HwndOf(e.xexpose.window); hwnd && !PutAfter(hwnd, e.xexpose))
                        Repaint(hwnd);
                }
                break;
            case ClientMessage:
                if (e.xclient.message_type == programMessage_ && e.xclient.format == 32) {
                    TakeProgramMessage(e.xclient);
                } else if (e.xclient.message_type == manager_ && e.xclient.format == 32 &&
                           Atom(e.xclient.data.l[1]) == trayManager_) {
                    // A tray manager took the screen's tray (a desktop's panel that restarted,
                    // or one that started after the program): the icons are added anew.
                    ReportTrayCreated(IconsNotHeldBy(Window(e.xclient.data.l[2])));
                } else if (Atom(e.xclient.data.l[0]) == deleteWindow_) {
                    if (HWND hwnd = HwndOf(e.xclient.window))
                        PostMessageW(hwnd, WM_CLOSE, 0, 0);
                }
                break;
            case SelectionRequest:
                AnswerSelection(e.xselectionrequest);
                break;
            case SelectionNotify:
                TakePaste(e.xselection);
                break;
            default:
                break;
        }
    }

    void AnswerSelection(const XSelectionRequestEvent& request) {
        XSelectionEvent reply = {};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = None;
        std::string text;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            text = clipboardText_;
        }
        Atom property = request.property ? request.property : request.target;
        if (request.target == targets_) {
            Atom offered[] = {targets_, utf8String_, textPlain_, XA_STRING};
            XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(offered), 4);
            reply.property = property;
        } else if (request.target == utf8String_ || request.target == textPlain_ ||
                   request.target == XA_STRING) {
            XChangeProperty(display_, request.requestor, property, request.target, 8,
                            PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                            int(text.size()));
            reply.property = property;
        }
        XSendEvent(display_, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    void TakePaste(const XSelectionEvent& event) {
        std::string text;
        bool ok = false;
        if (event.property != None) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, helper_, event.property, 0, 1 << 20, True,
                                   AnyPropertyType, &type, &format, &count, &after,
                                   &data) == Success &&
                data && format == 8) {
                text.assign(reinterpret_cast<char*>(data), count);
                ok = true;
            }
            if (data)
                XFree(data);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        pasteText_ = text;
        pasteOk_ = ok;
        pasteAnswered_ = pasteRequest_;
        pasteDone_.notify_all();
    }

    Display* display_;
    Visual* visual_;
    Window root_ = 0;
    Colormap colormap_ = 0;
    Window helper_ = 0;
    Window grabbed_ = 0;
    Window keyboardGrabbed_ = 0;
    Atom deleteWindow_, motifHints_, netWmName_, utf8String_, workArea_, clipboard_, targets_,
        textPlain_, pasteProperty_, compositor_, netWmIcon_, xembedInfo_, trayOpcode_, trayManager_,
        program_, programMessage_, netActiveWindow_, windowManager_, wmState_, manager_;
    XIM inputMethod_ = nullptr;
    XIMStyle inputStyle_ = 0;
    std::thread inputMethodOpener_;
    std::once_flag inputMethodOpened_;
    std::map<int, Cursor> cursors_;
    std::thread reader_;

    std::mutex mutex_;
    std::map<HWND, NativeWindow> windows_;
    std::map<Window, HWND> byWindow_;
    std::map<Window, TrayIcon> trayIcons_;
    Window requestedFocus_ = 0;
    uint64_t stackings_ = 0;
    double nativeScale_ = 1;
    std::string clipboardText_;
    uint64_t pasteRequest_ = 0;
    uint64_t pasteAnswered_ = 0;
    bool pasteOk_ = false;
    std::string pasteText_;
    std::condition_variable pasteDone_;
};

}  // namespace

IWindowBackend* CreateX11Backend() {
    static std::mutex mutex;
    static CX11Backend* backend = nullptr;
    static bool tried = false;
    std::lock_guard<std::mutex> lock(mutex);
    if (!tried) {
        tried = true;
        backend = CX11Backend::Open();
    }
    return backend;
}

}  // namespace plat
