// The one printf engine of the system, with the conventions of the Microsoft C runtime that the
// driver and panel code is written for:
//   - in the wide functions %s, %ls, %ws are wide (UTF-16) strings and %S, %hs narrow ones;
//     %c/%lc/%wc a wide character and %C/%hc a narrow one. In the narrow functions the roles of
//     the plain and the "other width" forms swap, as on Windows. Narrow text is UTF-8.
//   - %Z takes a counted ANSI string, %wZ / %lZ a counted Unicode string (kernel debug output).
//   - length modifiers hh h l ll L I I32 I64 j z t w; `l` is 32 bits (LONG is 32 bits on
//     Windows), I, z and t are pointer sized.
//   - %p prints 16 upper-case hexadecimal digits; %e uses at least two exponent digits
//     (1.000000e+00); %a prints 13 hexadecimal fraction digits unless a precision is given;
//     infinities and NaNs print as inf, nan, -nan(ind).
//   - %n is refused, as are unknown conversions: the whole call fails (-1).
// Floating-point output never depends on the C locale.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace plat {

// Formats into dst, writing at most `capacity` characters (no terminator is added; dst may be
// null when capacity is 0). Returns the length of the complete result, or -1 for an invalid
// format or a result longer than INT_MAX. Never allocates, so it is usable on any thread.
int FormatWideV(char16_t* dst, size_t capacity, const char16_t* format, va_list args);
int FormatNarrowV(char* dst, size_t capacity, const char* format, va_list args);

// Formats into a string. Returns false (and leaves out empty) for a null or invalid format.
bool FormatWideV(std::u16string& out, const char16_t* format, va_list args);
bool FormatNarrowV(std::string& out, const char* format, va_list args);

// Convenience forms: empty on failure.
std::u16string FormatWide(const char16_t* format, ...);
std::string FormatNarrow(const char* format, ...);

}  // namespace plat
