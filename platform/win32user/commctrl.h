// The common-control notification records the panel's tool tips use: a tool whose text is the
// callback mark asks its owner window for the text with WM_NOTIFY when it is shown.
#pragma once

#include "platform/win32/windef.h"

typedef struct tagNMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
} NMHDR, *LPNMHDR;

// The text pointer that marks a tool whose text its owner gives on request.
#define LPSTR_TEXTCALLBACKW (reinterpret_cast<LPWSTR>(static_cast<intptr_t>(-1)))

#define TTN_FIRST (0U - 520U)
#define TTN_GETDISPINFOW (TTN_FIRST - 10)

typedef struct tagNMTTDISPINFOW {
    NMHDR hdr;
    LPWSTR lpszText;  // the answer: a text, szText, or a string resource id with hinst
    WCHAR szText[80];
    HINSTANCE hinst;
    UINT uFlags;
    LPARAM lParam;
} NMTTDISPINFOW, *LPNMTTDISPINFOW;
