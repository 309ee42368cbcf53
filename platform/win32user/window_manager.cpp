// Windows: the layer's table of windows and its back end, window classes, creation and
// destruction, the default window procedure, styles, visibility, placement, the z-order and the
// window tree, coordinates, and the message loop. What a window shows (invalidation and its
// frame) is in window_presentation.cpp; activation, focus and capture in window_focus.cpp.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/common/wide_case.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/win32/last_error.h"
#include "platform/win32/thread.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/shellapi.h"
#include "platform/win32user/window_state.h"

namespace plat {

namespace {

// Guards g_backend and nothing else; the window table has SyncMutex. Functions that call
// ApplyDisplayScale must have released it, because that function takes it again.
std::mutex g_backendMutex;
IWindowBackend* g_backend = nullptr;
// Set by SetProcessDPIAware: the program draws for the display's resolution itself.
std::atomic<bool> g_dpiAware{false};
std::atomic<bool> g_displayLost{false};

// The shape's rectangles are relative to the window's own corner, so the point is shifted first. A
// window that has a shape with no rectangles is hit nowhere.
bool InShapeLocked(const WindowState& w, POINT screen) {
    if (!w.hasShape)
        return true;
    POINT origin = ScreenOriginLocked(w);
    POINT local = {screen.x - origin.x, screen.y - origin.y};
    return std::any_of(w.shape.begin(), w.shape.end(),
                       [&](const RECT& r) { return PointInRect(r, local); });
}

// Descends one level per call and returns the window itself when no child is hit. Disabled
// children are found too; AcceptsMouseLocked decides later whether they get the input.
HWND DeepestChildLocked(HWND hwnd, POINT screen) {
    auto& layer = Layer();
    // Later children are above earlier ones.
    for (auto it = layer.windows.rbegin(); it != layer.windows.rend(); ++it) {
        const WindowState& c = it->second;
        if (c.parent != hwnd || !c.visible || c.destroying)
            continue;
        POINT origin = ScreenOriginLocked(c);
        RECT r = {origin.x, origin.y, origin.x + RectWidth(c.rect), origin.y + RectHeight(c.rect)};
        if (PointInRect(r, screen) && InShapeLocked(c, screen))
            return DeepestChildLocked(c.hwnd, screen);
    }
    return hwnd;
}

// The receiving end of RunOnWindowThread: wParam holds the function and lParam its argument. Tasks
// wait in the window's thread queue, so they run on that thread when it dispatches them, in order
// with its input.
bool LayerTask(const MSG* msg, LRESULT* result) {
    if (msg->message != kLayerTaskMessage)
        return false;
    auto task = reinterpret_cast<void (*)(HWND, WPARAM)>(msg->wParam);
    if (task)
        task(msg->hwnd, WPARAM(msg->lParam));
    *result = 0;
    return true;
}

// Supplies what is not in the posted queue: input and layer tasks first, then WM_PAINT for a
// window that needs it. It takes no lock itself, though it walks the shared tables.
bool GeneratedMessages(DWORD threadId, HWND filter, UINT lo, UINT hi, bool remove, MSG* out) {
    auto& layer = Layer();
    auto matches = [&](HWND hwnd, UINT message) {
        // A filter of -1 asks for messages that belong to no window, and everything made here
        // belongs to one.
        if (filter == reinterpret_cast<HWND>(LONG_PTR(-1)))
            return false;
        if (filter && hwnd != filter)
            return false;
        // Zero for both ends means no range. Layer tasks pass through the same test, so a caller
        // that asks just for mouse messages leaves them waiting.
        return (lo == 0 && hi == 0) || (message >= lo && message <= hi);
    };
    auto q = layer.input.find(threadId);
    if (q != layer.input.end()) {
        for (auto it = q->second.begin(); it != q->second.end(); ++it) {
            if (!matches(it->hwnd, it->message))
                continue;
            *out = *it;
            if (remove)
                q->second.erase(it);
            return true;
        }
    }
    // Reached when no queued input matched, so painting gives way to input. The message is made
    // anew on each call and needsPaint is left set: a window gets WM_PAINT again until something
    // validates it.
    for (auto& [hwnd, w] : layer.windows) {
        if (w.threadId != threadId || !w.needsPaint || !w.visible || w.destroying)
            continue;
        // Layered windows are not asked to paint by message; ShowWindow and SetWindowPos leave
        // their paint state alone for the same reason.
        if ((w.exStyle & WS_EX_LAYERED) || !matches(hwnd, WM_PAINT))
            continue;
        *out = MSG{hwnd, WM_PAINT, 0, 0, DWORD(NowMs()), layer.pointer};
        return true;
    }
    return false;
}

// The TOLVAN_WINDOWS variable decides, else a set DISPLAY means X11. Empty variables count as
// unset. An unknown name, or an X11 back end that can't be created, ends in the headless one, so a
// program can run without a display.
IWindowBackend* PickBackend() {
    const char* chosen = getenv("TOLVAN_WINDOWS");
    const char* display = getenv("DISPLAY");
    std::string name = chosen && *chosen ? chosen : (display && *display ? "x11" : "headless");
    if (name == "x11") {
        if (IWindowBackend* x11 = CreateX11Backend())
            return x11;
    }
    return CreateHeadlessBackend();
}

}  // namespace

WindowLayer& Layer() {
    // Allocated once and never freed, so code that still runs while the process shuts down finds
    // the table intact.
    static WindowLayer* layer = new WindowLayer;
    return *layer;
}

// Picks the back end on first use, under the lock, so two threads can't create one each. The scale
// is applied by the thread that picked it, after the lock is released.
IWindowBackend& WindowBackend() {
    bool picked = false;
    {
        std::lock_guard<std::mutex> lock(g_backendMutex);
        if (!g_backend) {
            g_backend = PickBackend();
            picked = true;
        }
    }
    if (picked)
        ApplyDisplayScale();
    std::lock_guard<std::mutex> lock(g_backendMutex);
    return *g_backend;
}

void ApplyDisplayScale() {
    IWindowBackend* backend;
    {
        std::lock_guard<std::mutex> lock(g_backendMutex);
        // Just the pointer is read under the lock; NativeScale is called without it. The pointer
        // is null when SetProcessDPIAware comes before any window work, and the scale is then 1.
        backend = g_backend;
    }
    // A program that handles the display's resolution itself is never scaled; the others are,
    // as the display asks.
    SetDeviceScale(!backend || g_dpiAware.load() ? 1.0 : backend->NativeScale());
}

// Naming the back end already in use succeeds without a change. An unknown name or a failed
// creation returns false and leaves the current one in place.
bool SelectWindowBackend(const char* name) {
    std::unique_lock<std::mutex> lock(g_backendMutex);
    std::string wanted = name ? name : "";
    if (g_backend && wanted == g_backend->Name())
        return true;
    IWindowBackend* chosen = nullptr;
    if (wanted == "x11")
        chosen = CreateX11Backend();
    else if (wanted == "headless")
        chosen = CreateHeadlessBackend();
    if (!chosen)
        return false;
    // A back end that windows were shown on stays alive: its windows may still be around.
    g_backend = chosen;
    // ApplyDisplayScale locks g_backendMutex itself, so holding it here would deadlock.
    lock.unlock();
    ApplyDisplayScale();
    return true;
}

double DisplayScale() {
    return DeviceScale();
}

}  // namespace plat

BOOL SetProcessDPIAware() {
    // The flag goes first, because ApplyDisplayScale reads it to choose a scale of 1.
    plat::g_dpiAware.store(true);
    plat::ApplyDisplayScale();
    return TRUE;
}

namespace plat {

const char* WindowBackendName() {
    return WindowBackend().Name();
}

// Connects this layer to the message queue, once for all threads. Without it queued input and
// paints would not reach GetMessageW, so class registration, window creation and most input
// injection start with this call.
void EnsureWindowLayer() {
    static std::once_flag once;
    std::call_once(once, [] {
        SetGeneratedMessageSource(&GeneratedMessages);
        SetDispatchHook(&LayerTask);
    });
}

// The pointer is good only while the caller holds SyncMutex: another thread may erase the window
// as soon as it is released. Null for an unknown handle also ends the loops that climb through
// parents.
WindowState* FindWindowLocked(HWND hwnd) {
    auto& windows = Layer().windows;
    auto it = windows.find(hwnd);
    return it == windows.end() ? nullptr : &it->second;
}

// Climbs parents, not owners, so a dialog is its own top-level window. Returns null for an unknown
// handle or when a parent in the chain is gone.
HWND TopLevelOfLocked(HWND hwnd) {
    WindowState* w = FindWindowLocked(hwnd);
    while (w && w->parent) {
        hwnd = w->parent;
        w = FindWindowLocked(hwnd);
    }
    return w ? hwnd : nullptr;
}

// A child's rectangle is relative to its parent, so the corners add up: a window at (100, 80), a
// child at (10, 20) and its child at (5, 5) give (115, 105).
POINT ScreenOriginLocked(const WindowState& w) {
    POINT p = {w.rect.left, w.rect.top};
    if (w.parent) {
        if (WindowState* parent = FindWindowLocked(w.parent)) {
            POINT o = ScreenOriginLocked(*parent);
            p.x += o.x;
            p.y += o.y;
        }
    }
    return p;
}

// The end of zOrder is the front, hence the reverse walks. Its entries are top-level windows,
// whose rectangles are in screen coordinates, so the point is compared directly. Windows with
// WS_EX_TRANSPARENT let the pointer through to what lies below.
HWND WindowAtLocked(POINT screen) {
    auto& layer = Layer();
    auto visibleAt = [&](HWND hwnd) {
        WindowState* w = FindWindowLocked(hwnd);
        return w && w->visible && !w->iconic && !w->destroying &&
               !(w->exStyle & WS_EX_TRANSPARENT) && PointInRect(w->rect, screen) &&
               InShapeLocked(*w, screen);
    };
    // Top-most windows first, then the others, each from the top of the order.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto it = layer.zOrder.rbegin(); it != layer.zOrder.rend(); ++it) {
            WindowState* w = FindWindowLocked(*it);
            if (!w || bool(w->exStyle & WS_EX_TOPMOST) != (pass == 0))
                continue;
            if (visibleAt(*it))
                return DeepestChildLocked(*it, screen);
        }
    }
    return nullptr;
}

// Input goes to the queue of the thread that created the window, and waiting threads are woken to
// look. A window that is gone drops it silently.
void QueueInputLocked(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, POINT screen) {
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return;
    Layer().input[w->threadId].push_back(
        MSG{hwnd, message, wParam, lParam, DWORD(NowMs()), screen});
    NotifyAllLocked();
}

// Each armed window gets one leave and is then disarmed. Erasing returns the next iterator, which
// keeps the walk valid.
void CheckLeaveLocked(HWND under) {
    auto& layer = Layer();
    for (auto it = layer.leaveArmed.begin(); it != layer.leaveArmed.end();) {
        // A window holding the capture keeps its tracking until it lets the pointer go.
        if (*it != under && *it != layer.capture) {
            QueueInputLocked(*it, WM_MOUSELEAVE, 0, 0, layer.pointer);
            it = layer.leaveArmed.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns before the task has run. If the window is destroyed first, its queued input is removed
// and the task never runs, so nothing may depend on its completion.
void RunOnWindowThread(HWND hwnd, void (*task)(HWND, WPARAM), WPARAM arg) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    QueueInputLocked(hwnd, kLayerTaskMessage, reinterpret_cast<WPARAM>(task), LPARAM(arg),
                     Layer().pointer);
}

void RaiseLocked(HWND hwnd) {
    auto& z = Layer().zOrder;
    auto it = std::find(z.begin(), z.end(), hwnd);
    // Child windows are not in zOrder, so raising one does nothing.
    if (it == z.end())
        return;
    z.erase(it);
    z.push_back(hwnd);
}

// Follows parents and not owners: a dialog is no descendant of the window that owns it, and its
// focus survives when LetGoOf is called for the owner.
bool IsSelfOrDescendantLocked(HWND ancestor, HWND hwnd) {
    while (hwnd) {
        if (hwnd == ancestor)
            return true;
        WindowState* w = FindWindowLocked(hwnd);
        hwnd = w ? w->parent : nullptr;
    }
    return false;
}

// The display tells where a top-level window now is. SetWindowPos stores the new rectangle before
// it asks the display, so the echo of the program's own move finds no difference and posts no
// second WM_MOVE. The size is kept.
void ReportWindowMoved(HWND hwnd, const RECT& screen) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        if (w && !w->parent && (w->rect.left != screen.left || w->rect.top != screen.top)) {
            OffsetRectBy(w->rect, screen.left - w->rect.left, screen.top - w->rect.top);
            changed = true;
        }
    }
    if (changed)
        PostMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(screen.left, screen.top));
}

namespace {

// Runs on the window's thread because LetGoOf sends messages. A report that matches the known
// state, or that comes after the window was hidden, is dropped.
void IconicTask(HWND hwnd, WPARAM iconic) {
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        if (!w || !w->visible || w->iconic == (iconic != 0))
            return;
        w->iconic = iconic != 0;
    }
    // Called after the lock's scope ends, since LetGoOf takes SyncMutex itself.
    if (iconic)
        LetGoOf(hwnd);
}

}  // namespace

void ReportIconic(HWND hwnd, bool iconic) {
    RunOnWindowThread(hwnd, &IconicTask, iconic ? 1 : 0);
}

void ReportDisplayLost() {
    // The exchange lets the first report through and drops later ones, so the threads are told to
    // quit once.
    if (g_displayLost.exchange(true))
        return;
    // A set, so a thread with several windows gets one WM_QUIT. It is posted after the lock is
    // released, with exit code 1.
    std::set<DWORD> threads;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        for (const auto& [hwnd, w] : Layer().windows)
            if (!w.destroying)
                threads.insert(w.threadId);
    }
    for (DWORD thread : threads)
        PostThreadMessageW(thread, WM_QUIT, 1, 0);
}

bool DisplayLost() {
    return g_displayLost.load();
}

}  // namespace plat

using plat::FailWith;
using plat::FindWindowLocked;
using plat::IsSelfOrDescendantLocked;
using plat::Layer;
using plat::LetGoOf;
using plat::RaiseLocked;
using plat::SyncMutex;
using plat::WindowState;

namespace {

// Class names are matched without regard to ASCII case: "Button" and "BUTTON" share the key
// "button", other letters stay as they are. An atom is looked up among the registered classes. An
// empty key means not found. It reads the class table, so the caller holds the lock.
std::u16string ClassKey(LPCWSTR name) {
    if (!name)
        return u"";
    if (IS_INTRESOURCE(name)) {
        ATOM atom = ATOM(reinterpret_cast<ULONG_PTR>(name));
        for (auto& [key, cls] : Layer().classes) {
            if (cls.atom == atom)
                return key;
        }
        return u"";
    }
    std::u16string key = name;
    for (auto& c : key) {
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    }
    return key;
}

// Tells whether the window exists and hands out the thread that created it. The comparison with
// the current thread is left to the caller.
bool OnWindowThread(HWND hwnd, DWORD* threadId = nullptr) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return false;
    if (threadId)
        *threadId = w->threadId;
    return true;
}

// The window's state copied out under the lock; false for a stale handle.
bool Snapshot(HWND hwnd, WindowState* out) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return false;
    // Just these fields are copied. The shape, the paint state, the id and the class cursor keep
    // the defaults in the caller's copy and must be read under the lock.
    out->hwnd = w->hwnd;
    out->style = w->style;
    out->exStyle = w->exStyle;
    out->rect = w->rect;
    out->parent = w->parent;
    out->owner = w->owner;
    out->threadId = w->threadId;
    out->visible = w->visible;
    out->enabled = w->enabled;
    out->iconic = w->iconic;
    out->destroying = w->destroying;
    out->classStyle = w->classStyle;
    return true;
}

// Returns copies of the direct children's handles, so callers can send messages without the lock
// while handlers create or destroy windows.
std::vector<HWND> ChildrenOf(HWND hwnd) {
    std::vector<HWND> children;
    std::lock_guard<std::mutex> lock(SyncMutex());
    for (auto& [h, w] : Layer().windows) {
        if (w.parent == hwnd)
            children.push_back(h);
    }
    return children;
}

// Parents hear WM_DESTROY before their children. The children are listed after the parent's
// handler ran, so those it destroyed itself are not told twice.
void SendDestroy(HWND hwnd) {
    SendMessageW(hwnd, WM_DESTROY, 0, 0);
    for (HWND child : ChildrenOf(hwnd))
        SendDestroy(child);
}

// Works from the bottom up, so a child gets its last message while its parent still exists. The
// window is erased after WM_NCDESTROY, because the handler may still ask for its state.
void SendNcDestroyAndForget(HWND hwnd) {
    for (HWND child : ChildrenOf(hwnd))
        SendNcDestroyAndForget(child);
    SendMessageW(hwnd, WM_NCDESTROY, 0, 0);
    bool top = false;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        auto& layer = Layer();
        if (WindowState* w = FindWindowLocked(hwnd))
            top = !w->parent;
        layer.windows.erase(hwnd);
        std::erase(layer.zOrder, hwnd);
        layer.leaveArmed.erase(hwnd);
        // Input and tasks still waiting for the window go with it, else they would be dispatched
        // to a handle that no longer exists.
        for (auto& [thread, queue] : layer.input)
            std::erase_if(queue, [&](const MSG& m) { return m.hwnd == hwnd; });
        if (layer.capture == hwnd)
            layer.capture = nullptr;
        if (layer.focus == hwnd)
            layer.focus = nullptr;
        if (layer.active == hwnd)
            layer.active = nullptr;
        if (layer.lastClick.hwnd == hwnd)
            layer.lastClick = plat::PendingClick{};
    }
    // Children have no counterpart in the back end; they live inside their top-level window.
    if (top)
        plat::WindowBackend().Destroy(hwnd);
    // Drops the messages still posted to it and its timers: they carry pointers to objects
    // that went with the window.
    plat::UnregisterWindow(hwnd);
}

void SizeChanged(HWND hwnd, int width, int height) {
    SendMessageW(hwnd, WM_SIZE, 0, MAKELPARAM(width, height));
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    // Needs a name as text, since the table is keyed by it; an atom is refused here, though it can
    // name the class later.
    if (!wc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName) || !wc->lpfnWndProc)
        return FailWith(ERROR_INVALID_PARAMETER, ATOM(0));
    plat::EnsureWindowLayer();
    std::lock_guard<std::mutex> lock(SyncMutex());
    std::u16string key = ClassKey(wc->lpszClassName);
    if (key.empty())
        return FailWith(ERROR_INVALID_PARAMETER, ATOM(0));
    // The key ignores ASCII case, so "Panel" is refused when "panel" is registered.
    if (Layer().classes.count(key))
        return FailWith(ERROR_CLASS_ALREADY_EXISTS, ATOM(0));
    plat::WindowClass cls;
    cls.name = wc->lpszClassName;
    cls.style = wc->style;
    cls.proc = wc->lpfnWndProc;
    cls.cursor = wc->hCursor;
    cls.atom = Layer().nextAtom++;
    Layer().classes[key] = cls;
    return cls.atom;
}

// Windows of the class live on: CreateWindowExW copied the procedure, the style and the cursor
// into each.
BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    std::u16string key = ClassKey(className);
    if (!Layer().classes.erase(key))
        return FailWith(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    return TRUE;
}

BOOL GetClassInfoExW(HINSTANCE, LPCWSTR className, LPWNDCLASSEXW out) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    auto it = Layer().classes.find(ClassKey(className));
    if (it == Layer().classes.end())
        return FailWith(ERROR_CLASS_DOES_NOT_EXIST, FALSE);
    // A null result pointer just asks whether the class exists. The name handed back is the
    // caller's own argument, so an atom comes back as an atom.
    if (out) {
        *out = WNDCLASSEXW{};
        out->cbSize = sizeof(WNDCLASSEXW);
        out->style = it->second.style;
        out->lpfnWndProc = it->second.proc;
        out->hCursor = it->second.cursor;
        out->lpszClassName = className;
    }
    return TRUE;
}

// The window is entered in the tables and created on the display before its procedure hears of it.
// Then come WM_NCCREATE, WM_CREATE, WM_SIZE and WM_MOVE, and last the showing, so a handler can
// already query and change its window.
HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                     LPVOID param) {
    plat::EnsureWindowLayer();
    plat::WindowClass cls;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        auto it = Layer().classes.find(ClassKey(className));
        if (it == Layer().classes.end())
            return FailWith(ERROR_CANNOT_FIND_WND_CLASS, HWND(nullptr));
        // A copy, because the lock is released and another thread could unregister the class
        // before it is used.
        cls = it->second;
    }
    bool child = (style & WS_CHILD) != 0;
    if (child && !IsWindow(parent))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
    // A default x replaces y as well, and a default width the height: x = CW_USEDEFAULT with y =
    // 50 puts the window at (0, 0).
    if (x == CW_USEDEFAULT) {
        x = 0;
        y = 0;
    }
    if (width == CW_USEDEFAULT) {
        width = 640;
        height = 480;
    }
    HWND owner = nullptr;
    // For a window that is not a child, the parent argument names an owner. It is moved up to its
    // top-level window, so passing a button makes the dialog around it the owner.
    if (!child && parent) {
        std::lock_guard<std::mutex> lock(SyncMutex());
        owner = plat::TopLevelOfLocked(parent);
    }
    plat::WindowRecord record;
    record.proc = cls.proc;
    record.className = cls.name;
    record.title = windowName ? windowName : u"";
    record.owner = owner;
    record.parent = child ? parent : nullptr;
    HWND hwnd = plat::RegisterWindow(record);
    WindowState state;
    state.hwnd = hwnd;
    state.classStyle = cls.style;
    state.classCursor = cls.cursor;
    // The window starts hidden whatever was asked. ShowWindow at the end sets the visible flag,
    // and it would return early if the window already counted as shown.
    state.style = style & ~DWORD(WS_VISIBLE);
    state.exStyle = exStyle;
    // For a child the menu argument carries the control's id.
    state.id = child ? LONG(reinterpret_cast<LONG_PTR>(menu)) : 0;
    // Negative sizes become empty, so right is never left of left and bottom never above top.
    state.rect = {x, y, x + std::max(width, 0), y + std::max(height, 0)};
    state.parent = child ? parent : nullptr;
    state.owner = owner;
    state.threadId = GetCurrentThreadId();
    state.enabled = !(style & WS_DISABLED);
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        Layer().windows[hwnd] = state;
        if (!child)
            Layer().zOrder.push_back(hwnd);
    }
    if (!child) {
        plat::NativeWindowInfo info{state.rect, style, exStyle, record.title, owner};
        plat::WindowBackend().Create(hwnd, info);
    }
    CREATESTRUCTW cs = {};
    cs.lpCreateParams = param;
    cs.hInstance = instance;
    cs.hMenu = menu;
    cs.hwndParent = parent;
    cs.cx = width;
    cs.cy = height;
    cs.x = x;
    cs.y = y;
    cs.style = LONG(style);
    cs.lpszName = windowName;
    cs.lpszClass = className;
    cs.dwExStyle = exStyle;
    // WM_CREATE is not sent when WM_NCCREATE answers 0. After either refusal DestroyWindow undoes
    // the registration, and the procedure still gets WM_DESTROY and WM_NCDESTROY.
    if (!SendMessageW(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
        SendMessageW(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        return FailWith(ERROR_INVALID_PARAMETER, HWND(nullptr));
    }
    // A handler may have destroyed the window while it was being created.
    if (!IsWindow(hwnd))
        return nullptr;
    SizeChanged(hwnd, width, height);
    SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(x, y));
    if (style & WS_VISIBLE)
        ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

// Works for the thread that created the window; others get ERROR_ACCESS_DENIED. Owned windows go
// first, then the window lets go of input and is hidden, and then its tree is told and erased.
BOOL DestroyWindow(HWND hwnd) {
    DWORD threadId = 0;
    if (!OnWindowThread(hwnd, &threadId))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    if (threadId != GetCurrentThreadId())
        return FailWith(ERROR_ACCESS_DENIED, FALSE);
    std::vector<HWND> owned;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        // A handler may call DestroyWindow again for the same window; the flag turns that into a
        // success that does nothing. It also takes the window out of hit testing, painting and the
        // choice of the next active window.
        if (w->destroying)
            return TRUE;
        w->destroying = true;
        // Collected first and destroyed after the loop, because each destruction removes an entry
        // from zOrder.
        for (HWND h : Layer().zOrder) {
            WindowState* o = FindWindowLocked(h);
            if (o && o->owner == hwnd)
                owned.push_back(h);
        }
    }
    for (HWND h : owned)
        DestroyWindow(h);
    bool wasVisible = false, top = false;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        wasVisible = w->visible;
        top = !w->parent;
    }
    // Done while the window still exists, so it can get WM_CAPTURECHANGED, WM_ACTIVATE and
    // WM_KILLFOCUS before WM_DESTROY.
    LetGoOf(hwnd);
    if (wasVisible) {
        {
            std::lock_guard<std::mutex> lock(SyncMutex());
            if (WindowState* w = FindWindowLocked(hwnd))
                w->visible = false;
        }
        if (top)
            plat::WindowBackend().Show(hwnd, false, false);
    }
    // Two passes over the tree. For a dialog with one button the order is: dialog WM_DESTROY,
    // button WM_DESTROY, button WM_NCDESTROY, dialog WM_NCDESTROY. All windows thus still exist
    // while WM_DESTROY goes round.
    SendDestroy(hwnd);
    SendNcDestroyAndForget(hwnd);
    return TRUE;
}

LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

namespace {

// The system's move loop for a drag by the window's background: the window follows the pointer
// until the left button goes up.
void RunMoveLoop(HWND hwnd, POINT start) {
    RECT origin;
    if (!GetWindowRect(hwnd, &origin))
        return;
    // A display that can move the window itself takes over the drag, and the loop below is not
    // needed.
    if (plat::WindowBackend().BeginMoveDrag(hwnd, start))
        return;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        Layer().dragging = true;
    }
    // The capture brings the moves even when the pointer is outside the window. It is also the
    // loop's condition: whatever takes it away ends the drag.
    SetCapture(hwnd);
    MSG msg;
    while (IsWindow(hwnd) && GetCapture() == hwnd) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            // WM_QUIT was meant for the outer loop, so it is posted again with its exit code
            // before this one ends.
            if (got == 0)
                PostQuitMessage(int(msg.wParam));
            break;
        }
        // The position is worked out from the start of the drag, not from the last step, so
        // skipped moves cause no drift. With the window at (200, 100), a start at (250, 110) and
        // the pointer at (260, 105), it goes to (210, 95).
        if (msg.hwnd == hwnd && msg.message == WM_MOUSEMOVE) {
            SetWindowPos(hwnd, nullptr, origin.left + msg.pt.x - start.x,
                         origin.top + msg.pt.y - start.y, 0, 0,
                         SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            continue;
        }
        if (msg.hwnd == hwnd && msg.message == WM_LBUTTONUP)
            break;
        // Other mouse input is swallowed during the drag, while keys, paints and timers are still
        // dispatched.
        if (msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST)
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Not released when the capture has already passed to another window, which would lose it.
    if (GetCapture() == hwnd)
        ReleaseCapture();
    std::lock_guard<std::mutex> lock(SyncMutex());
    Layer().dragging = false;
}

}  // namespace

LRESULT DefWindowProcW(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
        case WM_NCCREATE:
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_PAINT:
            // Marks the window as painted. Without this GeneratedMessages would offer WM_PAINT
            // again at once and the loop would spin.
            ValidateRect(hwnd, nullptr);
            return 0;
        case WM_ACTIVATE:
            // This is what moves the keyboard focus on activation: ActivateImpl raises the window
            // and sends the message, but sets no focus on it. A procedure that wants a child
            // focused handles WM_ACTIVATE itself.
            if (LOWORD(wParam) != WA_INACTIVE && !IsIconic(hwnd))
                SetFocus(hwnd);
            return 0;
        case WM_MOUSEACTIVATE:
            return MA_ACTIVATE;
        case WM_CANCELMODE:
            if (GetCapture() == hwnd)
                ReleaseCapture();
            return 0;
        case WM_NCLBUTTONDOWN:
            // A program can send this message itself to let its background drag the window. The
            // point is in screen coordinates, as RunMoveLoop expects.
            if (wParam == HTCAPTION)
                RunMoveLoop(hwnd, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
            return 0;
        case WM_SETICON: {
            // The big icon is the one the desktop shows; a small one stands in until one is set.
            std::vector<uint32_t> argb;
            int width = 0, height = 0;
            plat::IconPixels(reinterpret_cast<HICON>(lParam), &argb, &width, &height);
            plat::WindowBackend().SetIcon(hwnd, argb, width, height);
            return 0;
        }
        case WM_SETTEXT:
            SetWindowTextW(hwnd, reinterpret_cast<LPCWSTR>(lParam));
            plat::WindowBackend().SetTitle(hwnd, lParam ? reinterpret_cast<LPCWSTR>(lParam) : u"");
            return TRUE;
        default:
            return 0;
    }
}

LONG GetWindowLongW(HWND hwnd, int index) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, LONG(0));
    switch (index) {
        case GWL_STYLE:
            // The visible flag is kept apart from the stored style, from which CreateWindowExW and
            // SetWindowLongW strip WS_VISIBLE, so the bit is put together here.
            return LONG(w->style | (w->visible ? WS_VISIBLE : 0) | (w->enabled ? 0 : WS_DISABLED));
        case GWL_EXSTYLE:
            return LONG(w->exStyle);
        case GWL_ID:
            return w->id;
        default:
            return FailWith(ERROR_INVALID_INDEX, LONG(0));
    }
}

LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, LONG(0));
    LONG previous = 0;
    switch (index) {
        case GWL_STYLE:
            previous = LONG(w->style);
            // Writing a style neither shows nor disables a window; ShowWindow and EnableWindow do
            // that, with the messages that belong to it.
            w->style = DWORD(value) & ~DWORD(WS_VISIBLE | WS_DISABLED);
            break;
        case GWL_EXSTYLE:
            previous = LONG(w->exStyle);
            w->exStyle = DWORD(value);
            break;
        case GWL_ID:
            previous = w->id;
            w->id = value;
            break;
        default:
            return FailWith(ERROR_INVALID_INDEX, LONG(0));
    }
    return previous;
}

// Returns whether the window was visible before, not whether the call worked. The flags change
// first under the lock; messages and back end calls follow without it.
BOOL ShowWindow(HWND hwnd, int command) {
    WindowState s;
    if (!Snapshot(hwnd, &s))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    bool show = command != SW_HIDE;
    bool minimize =
        command == SW_MINIMIZE || command == SW_SHOWMINIMIZED || command == SW_SHOWMINNOACTIVE;
    bool activate = command == SW_SHOW || command == SW_SHOWNORMAL || command == SW_RESTORE ||
                    command == SW_SHOWMAXIMIZED;
    // A display with nothing that keeps a minimised window (no window manager, no task bar)
    // would lose it: the window is shown instead, as a restored one.
    if (minimize && !s.parent && !plat::WindowBackend().CanMinimize()) {
        minimize = false;
        activate = command != SW_SHOWMINNOACTIVE;
    }
    BOOL was = s.visible ? TRUE : FALSE;
    // Restoring a minimised window changes no visibility (visible stays true), so this is what
    // keeps it from returning early below. Hiding is not treated as a change of the minimised
    // state.
    bool iconicChange = s.iconic != minimize && show;
    if (s.visible == show && !iconicChange)
        return was;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        w->visible = show;
        w->iconic = show && minimize;
        if (show && !w->parent && command != SW_SHOWNA && command != SW_SHOWNOACTIVATE)
            RaiseLocked(hwnd);
        // A shown window is painted whole, with its background erased first.
        if (show && !(w->exStyle & WS_EX_LAYERED)) {
            w->needsPaint = true;
            w->erase = true;
            w->invalid = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
            plat::NotifyAllLocked();
        }
    }
    // Minimising or restoring a window that is already visible sends no WM_SHOWWINDOW.
    if (s.visible != show)
        SendMessageW(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
    if (!s.parent && show)
        plat::PushPendingFrame(hwnd);
    if (!s.parent && show && minimize)
        plat::WindowBackend().Minimize(hwnd);
    else if (!s.parent)
        plat::WindowBackend().Show(hwnd, show, activate);
    if (!show || minimize) {
        // The visible flag is already off when the window was hidden, so the search for the next
        // active window can't pick it again.
        LetGoOf(hwnd);
    } else if (!s.parent) {
        plat::PresentWindow(hwnd);
        if (activate && !(s.exStyle & WS_EX_NOACTIVATE)) {
            // A window made active while it was hidden (a dialog that ended after its owner
            // was hidden hands the activation back to it) has the layer's activation but not
            // the display's keyboard, which it is given now that it shows.
            if (GetActiveWindow() == hwnd)
                plat::WindowBackend().Activate(hwnd);
            SetActiveWindow(hwnd);
        }
    }
    return was;
}

// A child counts as visible only when its whole chain of parents is.
BOOL IsWindowVisible(HWND hwnd) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    for (WindowState* w = FindWindowLocked(hwnd); w; w = FindWindowLocked(w->parent)) {
        if (!w->visible)
            return FALSE;
        if (!w->parent)
            return TRUE;
    }
    return FALSE;
}

// Looks at the window's own flag alone. A child of a disabled window still reports enabled, though
// AcceptsMouseLocked keeps the mouse from it.
BOOL IsWindowEnabled(HWND hwnd) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    return w && w->enabled ? TRUE : FALSE;
}

// Returns whether the window was disabled before, so FALSE is also the answer for one that was
// enabled. When nothing changes, no WM_ENABLE is sent.
BOOL EnableWindow(HWND hwnd, BOOL enable) {
    bool wasDisabled;
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        if (!w)
            return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
        wasDisabled = !w->enabled;
        if (wasDisabled == !enable)
            return wasDisabled ? TRUE : FALSE;
        w->enabled = enable != FALSE;
    }
    // Runs after the flag is cleared, so NextActiveLocked passes this window over and hands the
    // activation on.
    if (!enable)
        LetGoOf(hwnd);
    SendMessageW(hwnd, WM_ENABLE, enable, 0);
    return wasDisabled ? TRUE : FALSE;
}

BOOL IsIconic(HWND hwnd) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    return w && w->iconic ? TRUE : FALSE;
}

// The new rectangle is stored first and the window told afterwards, so a handler for WM_MOVE or
// WM_SIZE that asks for the rectangle gets the new one.
BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
    WindowState s;
    if (!Snapshot(hwnd, &s))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    RECT r = s.rect;
    if (!(flags & SWP_NOMOVE)) {
        // A move keeps the size. The size step below builds on the moved corner, so both can
        // change in one call.
        r = {x, y, x + (r.right - r.left), y + (r.bottom - r.top)};
    }
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + std::max(cx, 0);
        r.bottom = r.top + std::max(cy, 0);
    }
    // Compared with the old rectangle, so a call that changes nothing sends neither WM_MOVE nor
    // WM_SIZE and leaves the display alone.
    bool moved = r.left != s.rect.left || r.top != s.rect.top;
    bool sized = (r.right - r.left) != (s.rect.right - s.rect.left) ||
                 (r.bottom - r.top) != (s.rect.bottom - s.rect.top);
    {
        std::lock_guard<std::mutex> lock(SyncMutex());
        WindowState* w = FindWindowLocked(hwnd);
        w->rect = r;
        // The order concerns top-level windows alone. WS_EX_TOPMOST is the bit WindowAtLocked
        // reads to search those windows first.
        if (!(flags & SWP_NOZORDER) && !w->parent) {
            if (insertAfter == HWND_TOPMOST)
                w->exStyle |= WS_EX_TOPMOST;
            else if (insertAfter == HWND_NOTOPMOST)
                w->exStyle &= ~DWORD(WS_EX_TOPMOST);
            if (insertAfter != HWND_BOTTOM)
                RaiseLocked(hwnd);
        }
        // A new size invalidates the whole window, unless the caller asked for no redraw. A mere
        // move needs no repaint.
        if (sized && !(w->exStyle & WS_EX_LAYERED) && !(flags & SWP_NOREDRAW)) {
            w->needsPaint = true;
            w->invalid = {0, 0, r.right - r.left, r.bottom - r.top};
            plat::NotifyAllLocked();
        }
    }
    if ((moved || sized) && !s.parent)
        plat::WindowBackend().Place(hwnd, r);
    if (!(flags & SWP_NOZORDER) && !s.parent && insertAfter != HWND_BOTTOM)
        plat::WindowBackend().Raise(hwnd);
    if (moved)
        SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(r.left, r.top));
    if (sized)
        SizeChanged(hwnd, r.right - r.left, r.bottom - r.top);
    // Showing comes last, so the window appears at its new place. Without a show or hide flag, a
    // call that may change the order also activates the window, unless SWP_NOACTIVATE is given.
    if (flags & SWP_SHOWWINDOW)
        ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    else if (flags & SWP_HIDEWINDOW)
        ShowWindow(hwnd, SW_HIDE);
    else if (!(flags & SWP_NOACTIVATE) && !(flags & SWP_NOZORDER) && !s.parent)
        SetActiveWindow(hwnd);
    return TRUE;
}

BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
    return SetWindowPos(hwnd, nullptr, x, y, width, height,
                        SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
    if (!rect)
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    // Children are stored relative to their parent, so the screen corner has to be computed; the
    // size is taken as it is.
    POINT o = plat::ScreenOriginLocked(*w);
    *rect = {o.x, o.y, o.x + (w->rect.right - w->rect.left), o.y + (w->rect.bottom - w->rect.top)};
    return TRUE;
}

// Windows here have no frame of their own: the client area is as large as the window and always
// starts at (0, 0).
BOOL GetClientRect(HWND hwnd, LPRECT rect) {
    if (!rect)
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    *rect = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

namespace {

// Adds sign times the window's screen origin to the point.
BOOL ShiftByOrigin(HWND hwnd, LPPOINT point, int sign) {
    // The client area starts at the window's corner, so one origin serves both directions. For a
    // window at (100, 80), screen point (130, 90) becomes client point (30, 10), and adding the
    // origin gives it back.
    if (!point)
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    POINT o = plat::ScreenOriginLocked(*w);
    point->x += sign * o.x;
    point->y += sign * o.y;
    return TRUE;
}

}  // namespace

BOOL ScreenToClient(HWND hwnd, LPPOINT point) {
    return ShiftByOrigin(hwnd, point, -1);
}

BOOL ClientToScreen(HWND hwnd, LPPOINT point) {
    return ShiftByOrigin(hwnd, point, 1);
}

HWND GetParent(HWND hwnd) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, HWND(nullptr));
    // A child answers with its parent and another window with its owner. A window with neither
    // gives null without an error being set.
    return w->parent ? w->parent : w->owner;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    if (!w)
        return nullptr;
    // Unlike GetParent this never gives the owner; a top-level window returns null.
    if (flags == GA_PARENT)
        return w->parent;
    HWND root = plat::TopLevelOfLocked(hwnd);
    if (flags == GA_ROOTOWNER) {
        // Climbs from owner to owner, so a message box owned by a dialog that the main window owns
        // leads to the main window.
        for (WindowState* r = FindWindowLocked(root); r && r->owner; r = FindWindowLocked(root))
            root = r->owner;
    }
    return root;
}

BOOL IsChild(HWND parent, HWND hwnd) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowState* w = FindWindowLocked(hwnd);
    // The search starts at the parent, so a window is not its own child. Grandchildren count.
    return w && w->parent && IsSelfOrDescendantLocked(parent, w->parent) ? TRUE : FALSE;
}

HWND WindowFromPoint(POINT point) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    return plat::WindowAtLocked(point);
}

namespace plat {

// True means that done asked to stop; false means WM_QUIT or an error. The condition is tested
// before each message, so a loop that is already done takes none from the queue.
bool RunMessageLoop(const std::function<bool(MSG*)>& preTranslate,
                    const std::function<bool()>& done) {
    MSG msg;
    while (!(done && done())) {
        BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // Posted again so that the loop around this one ends as well; nested loops unwind one
            // by one with the same exit code.
            PostQuitMessage(int(msg.wParam));
            return false;
        }
        if (got < 0)
            return false;
        // A message the callback takes goes no further: it is neither translated into characters
        // nor dispatched.
        if (preTranslate && preTranslate(&msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

}  // namespace plat
