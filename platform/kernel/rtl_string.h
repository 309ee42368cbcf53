// Counted strings (UNICODE_STRING, ANSI_STRING), the safe string functions of the kernel
// (RtlStringCb*/RtlStringCch*), and the C runtime's wide-string helpers for char16_t text.
//
// - WCHAR is a UTF-16 unit. The machine's ANSI code page is UTF-8: conversions between Unicode
//   and ANSI strings are UTF-16 <-> UTF-8 (ill-formed input becomes U+FFFD, never an error).
// - Case-insensitive comparisons upper-case each UTF-16 unit with the simple mapping that file
//   and registry names use.
// - Functions that allocate a result (AllocateDestinationString) take it from paged pool under
//   the tag kRtlStringTag; RtlFreeUnicodeString / RtlFreeAnsiString give it back. Other kernel
//   calls that hand out strings for the caller to free the same way use this tag as well.
// - Formatting follows the Microsoft C runtime's wide printf: %s, %ls and %ws take wide strings,
//   %S and %hs narrow (UTF-8) ones, %wZ a PUNICODE_STRING; %p prints 16 hex digits.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/common/wide_crt.h"
#include "platform/kernel/pool.h"

// The longest string the safe string functions accept, in characters.
#define NTSTRSAFE_MAX_CCH 2147483647
// The most bytes a counted string can hold.
#define UNICODE_STRING_MAX_BYTES ((USHORT)65534)
#define UNICODE_STRING_MAX_CHARS (32767)

namespace plat::detail {
inline PWSTR MutableText(const char16_t* s) {
    return const_cast<PWSTR>(s);
}
inline PCHAR MutableText(const char* s) {
    return const_cast<PCHAR>(s);
}
}  // namespace plat::detail

// A counted string over a literal: RTL_CONSTANT_STRING(u"\\Device\\Foo"), or a narrow one.
#define RTL_CONSTANT_STRING(s) \
    { (USHORT)(sizeof(s) - sizeof((s)[0])), (USHORT)sizeof(s), plat::detail::MutableText(s) }

VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
// Allocating copy of a terminated string (kRtlStringTag); FALSE when the pool is exhausted or
// the text is too long for a counted string.
BOOLEAN RtlCreateUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

// Copies as much as fits in the destination's MaximumLength; adds a terminator when there is
// room. A null source makes the destination empty.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);

LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                             BOOLEAN CaseInSensitive);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                              BOOLEAN CaseInSensitive);
// TRUE when String1 is a prefix of String2.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
                               BOOLEAN CaseInSensitive);

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter);
// STATUS_BUFFER_OVERFLOW (destination untouched) when not allocating and it does not fit;
// STATUS_NO_MEMORY when the allocation fails.
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString);

// Append; STATUS_BUFFER_TOO_SMALL (destination untouched) when the result would not fit. A
// terminator is added when there is room for it.
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);

// Conversions. Allocated results are terminated. Without allocation, a destination too small for
// the result (and its terminator, when converting to ANSI) gives STATUS_BUFFER_OVERFLOW and is
// left untouched. STATUS_INVALID_PARAMETER_2 when the result is too long for a counted string.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, PCANSI_STRING SourceString,
                                      BOOLEAN AllocateDestinationString);

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
VOID RtlFreeAnsiString(PANSI_STRING AnsiString);

// Safe string functions. Sizes are of the whole destination buffer (bytes for Cb, characters
// for Cch). Results are always terminated when the destination has room for one character:
// a result that does not fit is truncated and STATUS_BUFFER_OVERFLOW returned. A zero or
// over-long destination size, a null destination, or (for the formatting functions) an invalid
// format gives STATUS_INVALID_PARAMETER.
NTSTATUS RtlStringCbPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, ...);
NTSTATUS RtlStringCbVPrintfW(PWSTR pszDest, size_t cbDest, PCWSTR pszFormat, va_list argList);
NTSTATUS RtlStringCchVPrintfW(PWSTR pszDest, size_t cchDest, PCWSTR pszFormat, va_list argList);
NTSTATUS RtlStringCbCopyW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCchCopyW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
// Appends to a terminated destination (STATUS_INVALID_PARAMETER when it has no terminator
// within its size).
NTSTATUS RtlStringCbCatW(PWSTR pszDest, size_t cbDest, PCWSTR pszSrc);
NTSTATUS RtlStringCchCatW(PWSTR pszDest, size_t cchDest, PCWSTR pszSrc);
// The length without the terminator; STATUS_INVALID_PARAMETER (length 0) when the string has no
// terminator within cbMax bytes / cchMax characters. The length pointer may be null.
NTSTATUS RtlStringCbLengthW(PCWSTR psz, size_t cbMax, size_t* pcbLength);
NTSTATUS RtlStringCchLengthW(PCWSTR psz, size_t cchMax, size_t* pcchLength);

namespace plat {

inline constexpr ULONG kRtlStringTag = PoolTag("RtlS");

}  // namespace plat
