// Wide-string functions of the C runtime and of Windows on UTF-16 (char16_t) text: lengths,
// comparisons, copies with the secure-CRT rules, character stepping, number parsing that never
// depends on the C locale, code-page conversion and the Microsoft printf family (through the
// shared engine: %s is a wide string).
//
// The ANSI code page of this machine is UTF-8. Bytes that are not valid UTF-8 are read as
// Windows-1252, so text written by a Western Windows installation still reads correctly.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/common/wide_crt.h"
#include "platform/win32/windef.h"

using LPCCH = const char*;
using LPCWCH = const char16_t*;

// Steps over one character and the combining marks that belong to it; stays on the terminator.
LPWSTR CharNextW(LPCWSTR current);
// The character before `current` (not before `start`).
LPWSTR CharPrevW(LPCWSTR start, LPCWSTR current);

int lstrlenW(LPCWSTR text);
// Ordinal comparisons. lstrcmpW orders letters case-insensitively first and puts the lower-case
// form first when two texts differ only in case, as the user-locale comparison does.
int lstrcmpW(LPCWSTR a, LPCWSTR b);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
LPWSTR lstrcpyW(LPWSTR dst, LPCWSTR src);
// Copies at most count - 1 characters and always terminates (count > 0).
LPWSTR lstrcpynW(LPWSTR dst, LPCWSTR src, int count);
LPWSTR lstrcatW(LPWSTR dst, LPCWSTR src);

// wcstok keeps its position per thread, like the Microsoft runtime; wcstok_s takes it from the
// caller.
char16_t* wcstok(char16_t* text, const char16_t* delimiters);
char16_t* wcstok_s(char16_t* text, const char16_t* delimiters, char16_t** context);

// Secure copies: on a null argument or a destination that is too small the destination becomes
// empty (when it has room for that) and the error code is returned; nothing past it is written.
using errno_t = int;
#define _TRUNCATE ((size_t)-1)
#define STRUNCATE 80
errno_t wcscpy_s(char16_t* dst, size_t dstSize, const char16_t* src);
// count == _TRUNCATE copies what fits and returns STRUNCATE when text was cut.
errno_t wcsncpy_s(char16_t* dst, size_t dstSize, const char16_t* src, size_t count);
errno_t wcscat_s(char16_t* dst, size_t dstSize, const char16_t* src);

// Integer parsing: leading white space, an optional sign, digits of the base (base 0 detects
// 0x and 0 prefixes; base 16 accepts a 0x prefix). Results outside the type's range are clamped
// (LONG and ULONG are 32 bits). *end is the first unused character, or text when nothing was
// read.
int _wtoi(const char16_t* text);
LONG _wtol(const char16_t* text);
LONGLONG _wtoi64(const char16_t* text);
LONG wcstol(const char16_t* text, char16_t** end, int base);
ULONG wcstoul(const char16_t* text, char16_t** end, int base);
LONGLONG _wcstoi64(const char16_t* text, char16_t** end, int base);
ULONGLONG _wcstoui64(const char16_t* text, char16_t** end, int base);
// Floating point with '.' as the decimal point whatever the C locale says.
double wcstod(const char16_t* text, char16_t** end);
double _wtof(const char16_t* text);

namespace plat {
// atof/strtod on narrow text, independent of the C locale.
double StrToDouble(const char* text, char** end = nullptr);
inline double AtoF(const char* text) {
    return StrToDouble(text);
}

std::u16string AnsiToWide(std::string_view bytes);
std::string WideToAnsi(std::u16string_view text);
std::u16string Cp1252ToWide(std::string_view bytes);
std::string WideToCp1252(std::u16string_view text, char defaultChar = '?',
                         bool* usedDefault = nullptr);
}  // namespace plat

#define CP_ACP 0
#define CP_OEMCP 1
#define CP_MACCP 2
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_COMPOSITECHECK 0x00000200
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// Supported code pages: CP_ACP, CP_THREAD_ACP, CP_OEMCP (all the ANSI code page above), CP_UTF8,
// 1252 and 28591 (Latin-1). A length of -1 includes the terminator. With a zero output size the
// required size is returned; a buffer that is too small gives 0 and ERROR_INSUFFICIENT_BUFFER.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH src, int srcBytes, LPWSTR dst,
                        int dstChars);
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH src, int srcChars, LPSTR dst,
                        int dstBytes, LPCCH defaultChar, LPBOOL usedDefaultChar);

// The Microsoft printf family on wide text.
int _vscwprintf(const char16_t* format, va_list args);
int _scwprintf(const char16_t* format, ...);
// Writes at most count characters: the terminator only when the text is shorter than count;
// returns the length, or -1 when the text did not fit (or the format is invalid).
int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args);
int _snwprintf(char16_t* buffer, size_t count, const char16_t* format, ...);
// Secure forms: the text and its terminator must fit, else the buffer becomes empty and -1.
int vswprintf_s(char16_t* buffer, size_t size, const char16_t* format, va_list args);
int swprintf_s(char16_t* buffer, size_t size, const char16_t* format, ...);

// The safe-string printf (cch = characters, cb = bytes): the output is always terminated; a
// text that did not fit is cut and STRSAFE_E_INSUFFICIENT_BUFFER returned.
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)
HRESULT StringCchVPrintfW(char16_t* dst, size_t cch, const char16_t* format, va_list args);
HRESULT StringCchPrintfW(char16_t* dst, size_t cch, const char16_t* format, ...);
HRESULT StringCbPrintfW(char16_t* dst, size_t cb, const char16_t* format, ...);
HRESULT StringCchCopyW(char16_t* dst, size_t cch, const char16_t* src);
HRESULT StringCchCatW(char16_t* dst, size_t cch, const char16_t* src);
