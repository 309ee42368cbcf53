// UTF-8 and UTF-16 conversion for the layers that meet Linux (files, environment, X11) while the
// driver and the panel keep every string as UTF-16. Ill-formed input never fails or crashes: each
// maximal ill-formed subsequence becomes one U+FFFD, as Windows' converters do since Vista, and
// the callers that care are told through the optional `valid` flag.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point from s[0..n). Stops at a NUL byte inside a sequence (the NUL is not
// consumed), so it can walk NUL-terminated text with n = SIZE_MAX without reading past the end.
// *consumed receives the number of bytes used (at least 1 when n > 0). Returns kReplacementChar
// for an ill-formed sequence and sets *bad when bad is given.
char32_t DecodeUtf8(const char* s, size_t n, size_t* consumed, bool* bad = nullptr);

// Decodes one code point from UTF-16; a lone surrogate gives kReplacementChar (and *bad).
char32_t DecodeUtf16(const char16_t* s, size_t n, size_t* consumed, bool* bad = nullptr);

// Encodes one code point (surrogates and values above 0x10FFFF become U+FFFD). Returns the
// number of units written; out must hold 4 (UTF-8) or 2 (UTF-16) units.
size_t EncodeUtf8(char32_t cp, char* out);
size_t EncodeUtf16(char32_t cp, char16_t* out);

// Bounded conversions that never allocate: they write at most `capacity` units to dst (dst may
// be null when capacity is 0), never split a code point at the end of the buffer, and return
// the number of units the whole conversion needs. No terminator is written.
size_t Utf8ToUtf16(const char* src, size_t srcLen, char16_t* dst, size_t capacity,
                   bool* valid = nullptr);
size_t Utf16ToUtf8(const char16_t* src, size_t srcLen, char* dst, size_t capacity,
                   bool* valid = nullptr);

std::u16string Utf8ToUtf16(std::string_view text, bool* valid = nullptr);
std::string Utf16ToUtf8(std::u16string_view text, bool* valid = nullptr);

// Single-byte text where each byte is the code point of the same value (Latin-1), the reading of
// narrow text that is not valid UTF-8.
std::u16string Latin1ToUtf16(std::string_view text);
// Characters above 0xFF become defaultChar; *usedDefault tells whether that happened.
std::string Utf16ToLatin1(std::u16string_view text, char defaultChar = '?',
                          bool* usedDefault = nullptr);

// Length of a NUL-terminated UTF-16 string (wcslen for char16_t); 0 for null.
size_t WideLength(const char16_t* s);
// The same, looking at no more than maxLen units.
size_t WideLength(const char16_t* s, size_t maxLen);

// Shorthands for tests and messages: u16 from UTF-8 and back.
inline std::u16string U16(std::string_view utf8) {
    return Utf8ToUtf16(utf8);
}
inline std::string U8(std::u16string_view utf16) {
    return Utf16ToUtf8(utf16);
}

}  // namespace plat
