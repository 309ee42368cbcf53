// The shell's notification area (the system tray) and program icons. An icon is the window
// layer's own object: straight (not premultiplied) ARGB rows. A notification icon is shown by the
// back end where a tray takes icons (on X the system-tray protocol); where none does, adding one
// fails and nothing else changes. Mouse actions on a shown icon reach its window as the callback
// message, wParam the icon's id, lParam the mouse message (WM_LBUTTONDOWN, WM_LBUTTONUP,
// WM_LBUTTONDBLCLK, WM_RBUTTONDOWN, WM_RBUTTONUP), posted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/common/wintypes.h"
#include "platform/win32/windef.h"

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004

#define ICON_SMALL 0
#define ICON_BIG 1
#define IMAGE_ICON 1
#define LR_DEFAULTCOLOR 0x00000000
#define LR_LOADFROMFILE 0x00000010

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    UINT uVersion;
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
};
static_assert(sizeof(NOTIFYICONDATAW) == 976, "the shell's record size");

struct NOTIFYICONIDENTIFIER {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    GUID guidItem;
};

// Adds, changes or deletes the icon of (hWnd, uID). FALSE when the tray refuses it (none there),
// when an added icon exists already or a deleted one does not, or for a bad record.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);
// Where the shown icon is on the screen; E_FAIL when it is not shown or the tray does not say.
HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* iconLocation);

// Icons from files (IMAGE_ICON with LR_LOADFROMFILE; any image format the drawing layer reads)
// and from the program's icon resources; null with the last error set when there is none.
HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags);
HICON LoadIconW(HINSTANCE instance, LPCWSTR name);
BOOL DestroyIcon(HICON icon);

namespace plat {

// A new icon of the pixels (straight ARGB rows, top-down); null for an empty size.
HICON CreateIconFromPixels(int width, int height, const uint32_t* argb);
// The icon's pixels; false for a handle that is no icon of this layer.
bool IconPixels(HICON icon, std::vector<uint32_t>* argb, int* width, int* height);
// The program's icon resource `id` (what the resource compiler would have put in the program
// file); the layer keeps its own copy. A null icon removes it.
void SetIconResource(UINT id, HICON icon);

// The headless back end's tray: whether one takes icons (none at first), and the icons it shows.
void SetHeadlessTray(bool present);
struct TrayIconRecord {
    HWND owner;
    UINT id;
    std::u16string tip;
    int width;
    int height;
};
std::vector<TrayIconRecord> HeadlessTrayIcons();

}  // namespace plat
