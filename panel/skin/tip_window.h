// What the tool tip and the value tip share: a popup window of their own class bound to their
// object, and the tip font.
#pragma once

#include <initializer_list>

#include "platform/gdiplus/wingdi.h"
#include "platform/win32user/windows.h"
#include "platform/win32user/winuser.h"

namespace skin_tip {

// The object behind a tip window gets its messages through `OnMessage`.
template <class Tip>
LRESULT CALLBACK TipWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* tip = reinterpret_cast<Tip*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (tip != nullptr && tip->GetSafeHwnd() == hwnd)
        return tip->OnMessage(message, wParam, lParam);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Registers the class once (arrow cursor) and creates the window bound to `self`; null on failure.
HWND CreateTipWindow(const char16_t* className, UINT classStyle, WNDPROC proc, DWORD exStyle,
                     DWORD style, int width, int height, HWND owner, void* self);

// Kills the timers, unbinds and destroys the window, deletes the font; both become null.
void DestroyTipWindow(HWND* window, HFONT* font, std::initializer_list<UINT_PTR> timers);

// The system's status font when it can be read; otherwise 15 pixels, weight 500, in the
// library's default face.
LOGFONTW TipStatusLogFont();
HFONT CreateTipFont();
// Equal in height, weight, italic, character set and face name.
bool SameTipFont(const LOGFONTW& a, const LOGFONTW& b);

}  // namespace skin_tip
