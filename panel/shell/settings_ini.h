// Access to the panel's "setting.ini" with the rules of the Windows profile-string functions:
// section and key names compared without regard to case, the first match wins, missing values
// give the default, writing replaces a key in place or appends it (and its section).
#pragma once

#include <string>

namespace shell {

// The value, cut to capacity - 1 characters; `fallback` when the key or file is missing.
std::u16string IniReadString(const std::u16string& section, const std::u16string& key,
                             const std::u16string& fallback, size_t capacity, const std::u16string& path);
// The value read as a decimal integer; `fallback` when the key or file is missing.
int IniReadInt(const std::u16string& section, const std::u16string& key, int fallback, const std::u16string& path);
bool IniWriteString(const std::u16string& section, const std::u16string& key, const std::u16string& value,
                    const std::u16string& path);

}  // namespace shell
