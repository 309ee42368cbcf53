// The basic user-mode Windows types of the panel: handles, message parameters, rectangles,
// points, sizes, file times, colours and the small word macros. Sizes are those of 64-bit
// Windows (WPARAM and LPARAM are pointer sized, LONG is 32 bits).
#pragma once

#include <cstdint>

#include "platform/common/wintypes.h"

#ifndef WINAPI
#define WINAPI
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef APIENTRY
#define APIENTRY
#endif

// Distinct handle types, so that a window cannot be passed where a menu is expected.
#define TOLVAN_DECLARE_HANDLE(name) \
    struct name##__ {               \
        int unused;                 \
    };                              \
    typedef struct name##__* name

// Each use makes its own struct and pointer type, so an HMENU given where an HWND is expected does
// not compile without a cast. HMODULE and HCURSOR below are aliases instead, so they mix freely
// with HINSTANCE and HICON.
TOLVAN_DECLARE_HANDLE(HWND);
TOLVAN_DECLARE_HANDLE(HINSTANCE);
TOLVAN_DECLARE_HANDLE(HMENU);
TOLVAN_DECLARE_HANDLE(HICON);
TOLVAN_DECLARE_HANDLE(HDC);
TOLVAN_DECLARE_HANDLE(HBITMAP);
TOLVAN_DECLARE_HANDLE(HBRUSH);
TOLVAN_DECLARE_HANDLE(HFONT);
TOLVAN_DECLARE_HANDLE(HPEN);
TOLVAN_DECLARE_HANDLE(HRGN);
TOLVAN_DECLARE_HANDLE(HMONITOR);
using HMODULE = HINSTANCE;
using HCURSOR = HICON;
using HGDIOBJ = void*;
using HDEVNOTIFY = PVOID;
using HGLOBAL = HANDLE;
using HLOCAL = HANDLE;

using INT_PTR = intptr_t;
using UINT_PTR = uintptr_t;
using DWORD_PTR = ULONG_PTR;
using PDWORD_PTR = ULONG_PTR*;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;
using ATOM = WORD;
using COLORREF = DWORD;
using LPCOLORREF = DWORD*;
using PBOOL = BOOL*;
using LPBOOL = BOOL*;
using LPINT = int*;
using PINT = int*;
using LPUINT = UINT*;
using PUINT = UINT*;
using LPWORD = WORD*;
using FLOAT = float;
using DWORD64 = uint64_t;
using DWORD32 = uint32_t;
using INT32 = int32_t;
using UINT32 = uint32_t;
using INT64 = int64_t;
using UINT64 = uint64_t;
using LPLONG_PTR = LONG_PTR*;

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *PRECT, *LPRECT;
using LPCRECT = const RECT*;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct tagSIZE {
    LONG cx;
    LONG cy;
} SIZE, *PSIZE, *LPSIZE;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

// wDayOfWeek stands before wDay, so a positional initialiser must give the weekday third and the
// day of the month fourth.
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// A pointer with all bits set, not null, so a plain null test does not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// The first argument is the low half: MAKEWORD(0x34, 0x12) is 0x1234. Each argument is masked to
// its byte, so higher bits do not spill into the other half.
#define MAKEWORD(a, b) \
    ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
#define MAKELONG(a, b)                                                                         \
    ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff))) \
                                                      << 16))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
// The step through DWORD stops sign extension. MAKELONG(0, 0x8000) is a negative LONG, and
// widening it directly to 64 bits would fill the upper half with ones; this way the result is
// 0x0000000080000000.
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKELRESULT(l, h) ((LRESULT)(DWORD)MAKELONG(l, h))
// The cast to short restores the sign: a low word of 0xFFFF becomes -1, where LOWORD alone would
// give 65535. Coordinates left of or above the origin depend on this.
#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))

// Red is the lowest byte, so RGB(0x11, 0x22, 0x33) is 0x00332211. Each component is cut to a byte
// first, so 256 becomes 0.
#define RGB(r, g, b) \
    ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))
#define GetRValue(rgb) (LOBYTE(rgb))
// Cutting to WORD drops blue before the shift: 0x00332211 becomes 0x2211, then 0x22.
#define GetGValue(rgb) (LOBYTE(((WORD)(rgb)) >> 8))
#define GetBValue(rgb) (LOBYTE((rgb) >> 16))
