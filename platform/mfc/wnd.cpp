/*
 * Binds window objects to window handles and routes messages between them. CreateEx leaves the
 * object in a thread-local slot, AfxWndProc attaches it at the window's first message, and later
 * messages find it through the permanent map and go to its WindowProc. WM_NCDESTROY undoes the
 * binding. Handles without such an object get a temporary wrapper from FromHandle. The maps are
 * shared by all threads under one mutex, which is not recursive, so code that holds it must not
 * call back into functions that lock it.
 */
#include "platform/mfc/wnd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mfc/win_app.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_registry.h"

namespace {

// The permanent map only points at objects that others own; the temporary map owns its wrappers.
struct Bindings {
    std::mutex mutex;
    std::map<HWND, CWnd*> permanent;
    std::map<HWND, std::unique_ptr<CWnd>> temporary;
    // Each string has its own allocation because callers keep its c_str(). Stored directly, a
    // short string could move with its characters when the vector grows.
    std::vector<std::unique_ptr<std::u16string>> classNames;
};

Bindings& Bound() {
    // Never deleted, so window objects destroyed during program exit can still use the maps.
    static Bindings* bindings = new Bindings;
    return *bindings;
}

// The object being created on this thread: it is bound at the window's first message.
thread_local CWnd* t_creating = nullptr;
// Points into the stack frame of the innermost AfxWndProc call on this thread, and is null outside
// one.
thread_local const MSG* t_current = nullptr;

}  // namespace

LPCWSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon) {
    char name[64];
    snprintf(name, sizeof name, "Afx:%x:%lx:%lx:%lx", classStyle,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(cursor)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(background)),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(icon)));
    std::u16string wide(name, name + strlen(name));
    auto& b = Bound();
    std::lock_guard<std::mutex> lock(b.mutex);
    // The name encodes the style and handles, so the same arguments find the class already
    // registered and get the same pointer back.
    for (auto& known : b.classNames) {
        if (*known == wide)
            return known->c_str();
    }
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.style = classStyle;
    wc.lpfnWndProc = AfxWndProc;
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.hIcon = icon;
    wc.lpszClassName = wide.c_str();
    if (!RegisterClassExW(&wc))
        return nullptr;
    b.classNames.push_back(std::make_unique<std::u16string>(wide));
    return b.classNames.back()->c_str();
}

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* wnd = CWnd::FromHandlePermanent(hwnd);
    if (!wnd && t_creating) {
        wnd = t_creating;
        // Cleared before the handler runs; otherwise a window created from inside it could be
        // bound to this object.
        t_creating = nullptr;
        wnd->Attach(hwnd);
    }
    if (!wnd)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    MSG current = {hwnd, message, wParam, lParam, 0, {0, 0}};
    // Handlers can send further messages, so the outer one is put back once the nested call
    // returns.
    const MSG* outer = t_current;
    t_current = &current;
    LRESULT result = wnd->WindowProc(message, wParam, lParam);
    t_current = outer;
    if (message == WM_NCDESTROY) {
        // The object is unbound first and not touched after PostNcDestroy, so an override may
        // delete it there.
        wnd->Detach();
        wnd->PostNcDestroy();
    }
    return result;
}

BOOL AfxPreTranslateMessage(MSG* msg) {
    // Goes from the target window up through its parents, and the first object that returns TRUE
    // consumes the message. The application is asked last.
    for (HWND h = msg->hwnd; h; h = ::GetAncestor(h, GA_PARENT)) {
        CWnd* wnd = CWnd::FromHandlePermanent(h);
        if (wnd && wnd->PreTranslateMessage(msg))
            return TRUE;
    }
    CWinApp* app = AfxGetApp();
    return app && app->PreTranslateMessage(msg);
}

CWnd::CWnd() = default;

CWnd::~CWnd() {
    if (m_hWnd && IsWindow(m_hWnd)) {
        // Destroying now still reaches this object's handlers for the base class only; callers
        // destroy their windows before deleting the object, as the framework expects.
        HWND hwnd = m_hWnd;
        // Unbinding comes first so that the destruction messages no longer find this object, whose
        // derived parts are already gone.
        Detach();
        ::DestroyWindow(hwnd);
    } else if (m_hWnd) {
        Detach();
    }
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
    if (!hwnd)
        return nullptr;
    auto& b = Bound();
    std::lock_guard<std::mutex> lock(b.mutex);
    auto it = b.permanent.find(hwnd);
    return it == b.permanent.end() ? nullptr : it->second;
}

// The map keeps ownership of a temporary wrapper: callers must not delete it or hold on to it,
// since a later call drops it once its window has gone.
CWnd* CWnd::FromHandle(HWND hwnd) {
    if (!hwnd)
        return nullptr;
    // This call takes and releases the mutex itself, so it must come before the lock below.
    if (CWnd* wnd = FromHandlePermanent(hwnd))
        return wnd;
    auto& b = Bound();
    std::lock_guard<std::mutex> lock(b.mutex);
    // Wrappers of windows that have gone are dropped here.
    for (auto it = b.temporary.begin(); it != b.temporary.end();) {
        if (!IsWindow(it->first)) {
            // With a null handle the wrapper's destructor skips Detach, which would try to lock
            // the mutex already held here.
            it->second->m_hWnd = nullptr;
            it = b.temporary.erase(it);
        } else {
            ++it;
        }
    }
    auto& slot = b.temporary[hwnd];
    if (!slot) {
        slot = std::make_unique<CWnd>();
        slot->m_hWnd = hwnd;
    }
    return slot.get();
}

void CWnd::Attach(HWND hwnd) {
    m_hWnd = hwnd;
    auto& b = Bound();
    std::lock_guard<std::mutex> lock(b.mutex);
    b.permanent[hwnd] = this;
    b.temporary.erase(hwnd);
}

HWND CWnd::Detach() {
    HWND hwnd = m_hWnd;
    if (hwnd) {
        auto& b = Bound();
        std::lock_guard<std::mutex> lock(b.mutex);
        auto it = b.permanent.find(hwnd);
        // A temporary wrapper can carry the same handle, so the entry goes only if it belongs to
        // this object.
        if (it != b.permanent.end() && it->second == this)
            b.permanent.erase(it);
    }
    m_hWnd = nullptr;
    return hwnd;
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, UINT_PTR id, LPVOID param) {
    if (!className)
        className = AfxRegisterWndClass(CS_DBLCLKS, LoadCursorW(nullptr, IDC_ARROW));
    // Saved and put back so that nested creations do not disturb each other, and so that no stale
    // object stays in the slot if creation fails before a first message.
    CWnd* outer = t_creating;
    t_creating = this;
    HWND hwnd = CreateWindowExW(exStyle, className, windowName, style, x, y, width, height, parent,
                                reinterpret_cast<HMENU>(id), nullptr, param);
    t_creating = outer;
    if (!hwnd) {
        // Creation can fail after the first message has already attached the object.
        if (m_hWnd)
            Detach();
        return FALSE;
    }
    return TRUE;
}

BOOL CWnd::Create(LPCWSTR className, LPCWSTR windowName, DWORD style, const RECT& rect,
                  CWnd* parent, UINT id) {
    return CreateEx(0, className, windowName, style | WS_CHILD, rect.left, rect.top,
                    rect.right - rect.left, rect.bottom - rect.top,
                    parent ? parent->m_hWnd : nullptr, id);
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd)
        return FALSE;
    return ::DestroyWindow(m_hWnd);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND && OnCommand(wParam, lParam))
        return 0;
    return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Uses m_hWnd, so it must run while the object is still attached.
    return DefWindowProcW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PreTranslateMessage(MSG*) {
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM, LPARAM) {
    return FALSE;
}

void CWnd::PostNcDestroy() {}

// The pointer is good only until the handler that asks for it returns.
const MSG* CWnd::GetCurrentMessage() {
    return t_current;
}

BOOL CWnd::SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) {
    // A null handle is HWND_TOP, so passing no window raises this one unless the flags hold
    // SWP_NOZORDER.
    HWND after = insertAfter == nullptr ? nullptr : insertAfter->m_hWnd;
    return ::SetWindowPos(m_hWnd, after, x, y, cx, cy, flags);
}

void CWnd::ScreenToClient(LPRECT rect) const {
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&rect->left));
    ::ScreenToClient(m_hWnd, reinterpret_cast<LPPOINT>(&rect->right));
}

void CWnd::ClientToScreen(LPRECT rect) const {
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&rect->left));
    ::ClientToScreen(m_hWnd, reinterpret_cast<LPPOINT>(&rect->right));
}

void CWnd::SetWindowText(LPCWSTR text) {
    SendMessage(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : u""));
}

std::u16string CWnd::GetWindowText() const {
    int n = ::GetWindowTextLengthW(m_hWnd);
    // One extra unit leaves room for the terminator; the final resize removes it and follows the
    // count actually copied.
    std::u16string text(size_t(n) + 1, u'\0');
    n = ::GetWindowTextW(m_hWnd, text.data(), n + 1);
    text.resize(size_t(n));
    return text;
}

namespace {

// Bits are removed before they are added, so a bit in both masks ends up set: style 6, remove 2,
// add 3 gives 7. Returns FALSE when nothing changes, and repositions only when flags are given.
BOOL ModifyWindowLong(HWND hwnd, int index, DWORD remove, DWORD add, UINT flags) {
    DWORD style = DWORD(::GetWindowLongW(hwnd, index));
    DWORD changed = (style & ~remove) | add;
    if (changed == style)
        return FALSE;
    ::SetWindowLongW(hwnd, index, LONG(changed));
    if (flags)
        ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0,
                       SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | flags);
    return TRUE;
}

}  // namespace

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT flags) {
    return ModifyWindowLong(m_hWnd, GWL_STYLE, remove, add, flags);
}

BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT flags) {
    return ModifyWindowLong(m_hWnd, GWL_EXSTYLE, remove, add, flags);
}

void CWnd::CenterWindow(CWnd* alternateOwner) {
    RECT area;
    HWND around = alternateOwner ? alternateOwner->m_hWnd : ::GetParent(m_hWnd);
    // A hidden or minimised window gives no useful place to centre over, so the work area is used.
    if (around && ::IsWindowVisible(around) && !::IsIconic(around))
        ::GetWindowRect(around, &area);
    else
        ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    CRect r;
    GetWindowRect(&r);
    int x = area.left + ((area.right - area.left) - r.Width()) / 2;
    int y = area.top + ((area.bottom - area.top) - r.Height()) / 2;
    // Centred over a window near the screen's edge (a tray popup), the window is kept within the
    // work area, its top-left corner first when it is larger than the area.
    RECT work;
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    // The outer max decides when both limits conflict: a width of 1400 in an area of 1280 gives a
    // right limit of -120, which is raised to the left edge, 0.
    x = std::max<int>(work.left, std::min<int>(x, work.right - r.Width()));
    y = std::max<int>(work.top, std::min<int>(y, work.bottom - r.Height()));
    ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The wrapper is allocated here and must go back through ReleaseDC, which deletes it.
CDC* CWnd::GetDC() {
    HDC dc = ::GetDC(m_hWnd);
    if (!dc)
        return nullptr;
    CDC* wrapper = new CDC;
    wrapper->Attach(dc);
    return wrapper;
}

int CWnd::ReleaseDC(CDC* dc) {
    if (!dc)
        return 0;
    // Detached before the delete, so the wrapper no longer holds the handle when it is destroyed.
    int released = ::ReleaseDC(m_hWnd, dc->Detach());
    delete dc;
    return released;
}
