// Case-insensitive comparison of UTF-16 text, as Windows does it for file names, registry and INI
// names: code units are compared after a simple upper-case mapping (no locale, no expansion).
// The mapping covers ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic and the full-width forms.
#pragma once

#include <string>
#include <string_view>

namespace plat {

char16_t UpcaseChar(char16_t c);
char16_t DowncaseChar(char16_t c);

// <0, 0, >0 like wcscmp, after upcasing both sides.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
inline bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::u16string ToUpper(std::u16string_view text);
std::u16string ToLower(std::u16string_view text);

}  // namespace plat
