// Text on the clipboard as another program puts it there and reads it back, for tests of the
// controls that cut, copy and paste.
#pragma once

#include <algorithm>
#include <string>

#include "platform/win32user/winuser.h"

namespace plat_test {

// Puts the text on the clipboard (an empty text too); false when the clipboard cannot be
// opened.
inline bool PutClipboardText(const std::u16string& text) {
    if (!OpenClipboard(nullptr))
        return false;
    EmptyClipboard();
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    if (auto* out = static_cast<char16_t*>(GlobalLock(block))) {
        std::copy(text.begin(), text.end(), out);
        out[text.size()] = 0;
        GlobalUnlock(block);
        SetClipboardData(CF_UNICODETEXT, block);
    }
    CloseClipboard();
    return true;
}

// Leaves nothing on the clipboard; false when it cannot be opened.
inline bool ClearClipboard() {
    if (!OpenClipboard(nullptr))
        return false;
    EmptyClipboard();
    CloseClipboard();
    return true;
}

// The clipboard's text, empty when there is none.
inline std::u16string ClipboardText() {
    std::u16string text;
    if (!OpenClipboard(nullptr))
        return text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* in = static_cast<const char16_t*>(GlobalLock(data))) {
            text = in;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

}  // namespace plat_test
