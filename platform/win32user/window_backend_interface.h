// What a window back end does for the window layer: it shows top-level windows somewhere (in
// memory for tests, on an X server) and reports input through the Inject* functions of
// winuser.h. The window layer keeps every window's state itself; the back end only mirrors
// what is visible and answers what only it knows (screen size, pointer, clipboard owner).
// Calls come from the window's own thread; none is made with SyncMutex() held.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/windef.h"

namespace plat {

struct NativeWindowInfo {
    RECT screen;  // window rectangle on the screen
    DWORD style;
    DWORD exStyle;
    std::u16string title;
    HWND owner;
};

class IWindowBackend {
public:
    virtual ~IWindowBackend() = default;
    virtual const char* Name() = 0;
    // Display pixels per pixel of 96 dpi that the display asks programs to draw at.
    virtual double NativeScale() = 0;
    // Top-level windows only.
    virtual void Create(HWND hwnd, const NativeWindowInfo& info) = 0;
    virtual void Destroy(HWND hwnd) = 0;
    virtual void Show(HWND hwnd, bool visible, bool activate) = 0;
    // Whether something on the display keeps a minimised window where a user finds it again (a
    // window manager, with its task bar or window list); without it a window is never minimised.
    virtual bool CanMinimize() = 0;
    // The window is minimised (shown or not before): the display keeps it as an icon, and shows
    // it again when the program does, or when the user asks the display (ReportIconic).
    virtual void Minimize(HWND hwnd) = 0;
    virtual void Place(HWND hwnd, const RECT& screen) = 0;
    virtual void Raise(HWND hwnd) = 0;
    virtual void SetTitle(HWND hwnd, const std::u16string& title) = 0;
    // Premultiplied ARGB rows (the window's constant alpha already applied).
    virtual void Present(HWND hwnd, const uint32_t* pixels, int width, int height) = 0;
    // Rectangles of the window's shape in window coordinates; empty: no shape.
    virtual void SetShape(HWND hwnd, const std::vector<RECT>& rects) = 0;
    // The pointer is held for the window (null releases it).
    virtual void Capture(HWND hwnd) = 0;
    // The window asks for the keyboard (activation done by the layer).
    virtual void Activate(HWND hwnd) = 0;
    virtual void SetCursor(HWND hwnd, int cursorId) = 0;
    virtual bool PointerPosition(POINT* screen) = 0;
    virtual void WarpPointer(POINT screen) = 0;
    virtual SIZE ScreenSize() = 0;
    virtual RECT WorkArea() = 0;
    // The process now owns the clipboard with this text.
    virtual void ClipboardChanged(const std::u16string& text) = 0;
    // Text another program holds on the clipboard; false to use the layer's own copy.
    virtual bool ReadForeignClipboard(std::u16string* text) = 0;
    // Moves the window with the pointer until the left button is released (a drag by the
    // window's background); false when the back end leaves it to the window layer.
    virtual bool BeginMoveDrag(HWND hwnd, POINT screen) = 0;
    // The window's icon for the desktop (straight ARGB rows); empty pixels remove it.
    virtual void SetIcon(HWND hwnd, const std::vector<uint32_t>& argb, int width, int height) = 0;
    // An icon in the notification area: false when no tray takes it. Mouse actions on it are
    // posted to the owner as the callback message (wParam the id, lParam the mouse message).
    virtual bool AddTrayIcon(HWND owner, UINT id, UINT callback, const std::vector<uint32_t>& argb,
                             int width, int height, const std::u16string& tip) = 0;
    virtual void RemoveTrayIcon(HWND owner, UINT id) = 0;
    // Where the shown icon is on the screen; false when that is not known.
    virtual bool TrayIconRect(HWND owner, UINT id, RECT* screen) = 0;
    // Whether another program of this layer on the same display has a top-level window with that
    // title, shown or hidden.
    virtual bool OtherProgramHasWindow(const std::u16string& title) = 0;
    // Posts the registered message of that name to the top-level windows of the other programs
    // of this layer on the display; each program posts it under its own number for the name,
    // when it registered the name.
    virtual void PostToOtherPrograms(const std::u16string& messageName, WPARAM wParam,
                                     LPARAM lParam) = 0;
};

IWindowBackend& WindowBackend();
// Puts the current back end's scale into effect for the drawing layer (1 for a program that
// handles the resolution itself).
void ApplyDisplayScale();
IWindowBackend* CreateHeadlessBackend();
// Null when no X server can be opened.
IWindowBackend* CreateX11Backend();

// The window's thread runs a task of the layer's own (a report from the back end that must act
// on that thread, such as an activation change the X server made).
void RunOnWindowThread(HWND hwnd, void (*task)(HWND, WPARAM), WPARAM arg);
// Activation the back end reports (X focus moved): the layer sends WM_ACTIVATE and the focus
// messages as if SetActiveWindow had been called, without asking the back end again.
void ReportActivation(HWND hwnd, bool active);
// The back end moved a window itself (a window manager's move).
void ReportWindowMoved(HWND hwnd, const RECT& screen);
// The display minimised a shown window, or brought a minimised one back, itself (a window
// manager's task bar or window list).
void ReportIconic(HWND hwnd, bool iconic);
// A notification area (re)started on the display: the icons it does not show (`gone`: those of
// the tray before it) are forgotten, and the top-level windows are posted the registered message
// "TaskbarCreated", as the shell posts it when its taskbar is created, so that their programs add
// their icons again.
void ReportTrayCreated(const std::vector<std::pair<HWND, UINT>>& gone);
// The display went away: the layer notes it and ends every window thread's message loops.
// Callable from any thread, with no lock of the layer held.
void ReportDisplayLost();
// Whether the display the windows were shown on has gone away (the X server ended, or the session
// that ran it). Each thread with windows was then sent WM_QUIT (exit code 1), so that the program
// ends in order as a program of that display does; the window calls it makes on its way out do
// nothing.
bool DisplayLost();

}  // namespace plat
