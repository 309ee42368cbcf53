// What the panel's tests on a real X server share, over the platform's (the test screen,
// X11_TEST_OPEN_SCREEN, a pixel read back): waiting on a real clock while the dialog's messages
// run, the pointer and keyboard driven by xdotool, and a rectangle of the screen written as a
// PNG. Include it after gtest and the panel headers: Xlib's macros (None, Bool, Status) break
// their declarations.
#pragma once

#include <cairo.h>
#include <spawn.h>
#include <sys/wait.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/skin/layer_wnd.h"
#include "panel/testing/skin_test_support.h"
#include "platform/mfc/wnd.h"
#include "platform/testing/x11_screen.h"

namespace x11_test {

using plat_test::OpenTestScreen;
using plat_test::RootPixel;

// Runs the panel's messages (MFC's pre-translation first) until the predicate holds; false when
// it still does not once the real-clock guard (plat_test::WaitGuard) has passed. The predicate
// is asked at least every tenth of a second of messages: a page whose work keeps the queue from
// ever emptying (a spin whose steps wait for a slow driver) still lets the wait end.
template <typename Pred>
bool PumpUntil(Pred done) {
    return plat_test::PumpUntil([] { skin_support::PumpMessagesFor(100); }, done);
}

// Runs the panel's messages while `ms` milliseconds pass on the real clock: only for a delay the
// panel itself keeps (a tooltip's, a double click's, a level held before it is sent).
inline void PumpFor(int ms) {
    plat_test::PumpFor([] { skin_support::PumpMessagesFor(10); }, ms);
}

// Whether no message waits for the panel's thread: what it was asked to do and to paint is done
// (a paint is a message of its own while a window has something to paint).
inline bool Idle() {
    MSG msg;
    return !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

// Runs the panel's messages until none waits (Idle).
inline bool PumpUntilIdle() {
    return PumpUntil(Idle);
}

// Runs the panel's messages until it has painted what it was asked to and the test's connection
// has heard from the server since: a screenshot taken then shows it.
inline bool PumpUntilPainted(Display* d) {
    const bool idle = PumpUntilIdle();
    XSync(d, False);
    return idle;
}

// Runs xdotool with the arguments and waits for it; false when it cannot be run.
inline bool Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> copies = args;
    std::string program = "xdotool";
    std::vector<char*> argv{program.data()};
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The pixels the server shows in the screen rectangle, row by row; empty when they cannot be read.
inline std::vector<uint32_t> ScreenPixels(Display* d, const RECT& r) {
    std::vector<uint32_t> pixels;
    XImage* image = XGetImage(d, DefaultRootWindow(d), r.left, r.top, unsigned(r.right - r.left),
                              unsigned(r.bottom - r.top), AllPlanes, ZPixmap);
    if (!image)
        return pixels;
    for (int y = 0; y < r.bottom - r.top; ++y)
        for (int x = 0; x < r.right - r.left; ++x)
            pixels.push_back(uint32_t(XGetPixel(image, x, y)) & 0xFFFFFFu);
    XDestroyImage(image);
    return pixels;
}

// Runs the panel's messages until the screen rectangle shows a drawing that holds still: more
// than one colour, and the same in two reads one round trip to the server apart (the window of
// another program, which this one cannot ask, drawn).
inline bool PumpUntilDrawn(Display* d, const RECT& r) {
    std::vector<uint32_t> before;
    return PumpUntil([&] {
        XSync(d, False);
        std::vector<uint32_t> now = ScreenPixels(d, r);
        const bool still =
            !now.empty() && now == before &&
            std::any_of(now.begin(), now.end(), [&](uint32_t p) { return p != now.front(); });
        before = std::move(now);
        return still;
    });
}

// Moves the pointer to the screen point and runs the panel's messages until its windows have seen
// it there (at once when it is there already); false when xdotool cannot be run or the move
// never reaches a window of the panel.
inline bool MovePointer(POINT to) {
    POINT now;
    const bool there = GetCursorPos(&now) && now.x == to.x && now.y == to.y;
    if (!Xdotool({"mousemove", std::to_string(to.x), std::to_string(to.y)}))
        return false;
    return there || PumpUntil([&] {
               const POINT at = skin_support::LastMouseMessage().pt;
               return at.x == to.x && at.y == to.y;
           });
}

// Whether the last mouse message the panel ran is the left button let go at the screen point:
// a click there has been seen by the window under it.
inline bool ClickSeenAt(POINT at) {
    const MSG& last = skin_support::LastMouseMessage();
    return last.message == WM_LBUTTONUP && last.pt.x == at.x && last.pt.y == at.y;
}

// The X window that holds the keyboard, when it is the panel's window at the rectangle; 0
// otherwise. The panel's own idea of its active window comes first: under a window manager the
// server shows the window, and gives it the keyboard, only once the manager has taken it in, which
// a busy machine makes long enough for a click sent in between to land on the bare screen.
inline Window KeyboardWindowAt(Display* d, const RECT& at) {
    Window focus = 0;
    int revert = 0;
    XSync(d, False);
    XGetInputFocus(d, &focus, &revert);
    XWindowAttributes attributes;
    int x = 0, y = 0;
    Window child = 0;
    if (focus == 0 || focus == PointerRoot || !XGetWindowAttributes(d, focus, &attributes) ||
        !XTranslateCoordinates(d, focus, DefaultRootWindow(d), 0, 0, &x, &y, &child))
        return 0;
    const bool same = x == at.left && y == at.top && attributes.width == at.right - at.left &&
                      attributes.height == at.bottom - at.top;
    return same ? focus : 0;
}

// Whether the server gives the keyboard to the window, where xdotool's keys go and its clicks
// land.
inline bool KeyboardOn(Display* d, HWND window) {
    RECT at;
    return GetWindowRect(window, &at) && KeyboardWindowAt(d, at) != 0;
}

// Moves the pointer to the centre of the control, a layer of the window, and clicks the left
// button there; false without a window or control, or when xdotool cannot be run.
inline bool ClickCentre(CWnd* window, CLayerWnd* control) {
    if (window == nullptr || control == nullptr)
        return false;
    RECT w, c;
    GetWindowRect(window->m_hWnd, &w);
    control->GetRectInHost(&c);
    return Xdotool({"mousemove", std::to_string(w.left + (c.left + c.right) / 2),
                    std::to_string(w.top + (c.top + c.bottom) / 2), "click", "1"});
}

// Drags the slider's thumb by `dx` pixels as a hand does, each step seen by the slider before
// the next: pointed at, pressed, moved in two strokes, released (unless `release` is false: the
// caller lets go, when what the release does may take the slider away). False when the slider did
// not follow. (A template, so that this header needs no skin header under Xlib's macros.)
template <class Slider>
bool DragThumb(CWnd* window, Slider* slider, int dx, bool release = true) {
    RECT at, area;
    GetWindowRect(window->m_hWnd, &at);
    slider->GetRectInHost(&area);
    const RECT thumb = slider->GetThumbRect();
    const int x = at.left + area.left + (thumb.left + thumb.right) / 2;
    const int y = at.top + area.top + (thumb.top + thumb.bottom) / 2;
    if (!MovePointer(POINT{x, y}) || !Xdotool({"mousedown", "1"}) ||
        !PumpUntil([&] { return slider->IsDragging(); }))
        return false;
    for (int stroke : {dx / 2, dx})
        if (!MovePointer(POINT{x + stroke, y}))
            return false;
    if (!release)
        return true;
    return Xdotool({"mouseup", "1"}) && PumpUntil([&] { return !slider->IsDragging(); });
}

// Chooses the list's item with the pointer: the list dropped, scrolled with the wheel until
// the item shows, and the item clicked. (A template, as DragThumb.)
template <class Combo>
bool ChooseItem(Combo* combo, int item) {
    if (combo == nullptr || !ClickCentre(combo->GetRootLayer()->GetHost(), combo) ||
        !PumpUntil([&] {
            auto* drop = combo->GetDropList();
            return drop && drop->m_hWnd && IsWindowVisible(drop->m_hWnd);
        }))
        return false;
    auto* drop = combo->GetDropList();
    auto* list = drop->GetListBox();
    RECT window, inHost;
    for (int turn = 0; turn < 40; ++turn) {
        GetWindowRect(drop->m_hWnd, &window);
        list->GetRectInHost(&inHost);
        const RECT area = list->GetListRect();
        int y = area.top - list->GetScrollOffset();
        for (int i = 0; i < item; ++i)
            y += list->GetItem(i)->height;
        const int h = list->GetItem(item)->height;
        const POINT at = {window.left + inHost.left + area.left + 20,
                          window.top + inHost.top + y + h / 2};
        if (y >= area.top && y + h <= area.bottom) {
            const int before = combo->GetCurSel();
            return Xdotool(
                       {"mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"}) &&
                   PumpUntil([&] {
                       return combo->GetCurSel() == item ||
                              (before == item && !IsWindowVisible(drop->m_hWnd));
                   });
        }
        const int offset = list->GetScrollOffset();
        const POINT middle = {window.left + inHost.left + area.left + 20,
                              window.top + inHost.top + (area.top + area.bottom) / 2};
        Xdotool({"mousemove", std::to_string(middle.x), std::to_string(middle.y), "click",
                 y < area.top ? "4" : "5"});
        if (!PumpUntil([&] { return list->GetScrollOffset() != offset; }))
            return false;
    }
    return false;
}

// What the server shows in the screen rectangle, as a PNG; false when it cannot be read or
// written.
inline bool WriteScreenshot(Display* d, int left, int top, int width, int height,
                            const std::string& path) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), left, top, unsigned(width), unsigned(height),
                              AllPlanes, ZPixmap);
    if (!image)
        return false;
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    auto* out = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
    const int stride = cairo_image_surface_get_stride(s) / 4;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out[y * stride + x] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFFu;
    cairo_surface_mark_dirty(s);
    const bool written = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    XDestroyImage(image);
    return written;
}

// What the server shows of the window, once it has drawn what it was asked to, as a PNG.
inline bool WriteWindowScreenshot(Display* d, CWnd* window, const std::string& path) {
    if (window == nullptr || window->m_hWnd == nullptr)
        return false;
    RECT at;
    GetWindowRect(window->m_hWnd, &at);
    XSync(d, False);
    return WriteScreenshot(d, at.left, at.top, at.right - at.left, at.bottom - at.top, path);
}

}  // namespace x11_test
