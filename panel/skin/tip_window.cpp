/*
 * Creates and tears down the popup windows behind tips, and builds their font. CreateTipWindow
 * stores the object in the window's user data, where TipWindowProc looks it up for each message;
 * DestroyTipWindow clears that link before the window goes. The caller holds the window and font
 * handles between the two calls.
 */
#include "panel/skin/tip_window.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "panel/skin/skin_ctrl.h"
#include "platform/gdiplus/wingdi.h"

namespace skin_tip {

HWND CreateTipWindow(const char16_t* className, UINT classStyle, WNDPROC proc, DWORD exStyle,
                     DWORD style, int width, int height, HWND owner, void* self) {
    WNDCLASSEXW existing = {};
    existing.cbSize = sizeof(existing);
    if (!GetClassInfoExW(nullptr, className, &existing)) {
        WNDCLASSEXW wc = {};
        wc.cbSize = sizeof(wc);
        wc.style = classStyle;
        wc.lpfnWndProc = proc;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = className;
        if (!RegisterClassExW(&wc))
            return nullptr;
    }
    HWND window = CreateWindowExW(exStyle, className, u"", style, 0, 0, width, height, owner,
                                  nullptr, nullptr, nullptr);
    // The link is set once the window exists, so messages sent during CreateWindowExW find no
    // object and TipWindowProc hands them to DefWindowProcW.
    if (window != nullptr)
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    return window;
}

void DestroyTipWindow(HWND* window, HFONT* font, std::initializer_list<UINT_PTR> timers) {
    if (window != nullptr && *window != nullptr) {
        HWND gone = *window;
        for (UINT_PTR timer : timers)
            KillTimer(gone, timer);
        // Unbound first, so the messages DestroyWindow sends no longer reach an object that may be
        // half torn down.
        SetWindowLongPtrW(gone, GWLP_USERDATA, 0);
        *window = nullptr;
        DestroyWindow(gone);
    }
    if (font != nullptr && *font != nullptr) {
        DeleteObject(*font);
        *font = nullptr;
    }
}

LOGFONTW TipStatusLogFont() {
    // The window layer offers no non-client metrics, so the documented fallback is the font.
    LOGFONTW font = {};
    font.lfHeight = 15;
    font.lfWeight = 500;
    std::u16string face = CxSkinCtrl::DefaultFontFamily();
    // One place is held back for the terminating zero, which the cleared structure already
    // supplies; a longer name is cut.
    size_t n = std::min(face.size(), sizeof(font.lfFaceName) / sizeof(font.lfFaceName[0]) - 1);
    std::memcpy(font.lfFaceName, face.data(), n * sizeof(char16_t));
    return font;
}

HFONT CreateTipFont() {
    LOGFONTW font = TipStatusLogFont();
    return CreateFontIndirectW(&font);
}

bool SameTipFont(const LOGFONTW& a, const LOGFONTW& b) {
    return a.lfHeight == b.lfHeight && a.lfWeight == b.lfWeight && a.lfItalic == b.lfItalic &&
           a.lfCharSet == b.lfCharSet &&
           std::u16string(a.lfFaceName) == std::u16string(b.lfFaceName);
}

}  // namespace skin_tip
