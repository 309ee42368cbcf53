// Text from files and the system may be any bytes: conversion never fails, never writes past a
// bounded buffer, and well-formed text survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/common/utf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool valid = false;
    std::u16string wide = plat::Utf8ToUtf16(bytes, &valid);
    std::string back = plat::Utf16ToUtf8(wide);
    if (valid && back != bytes)
        abort();
    if (plat::Utf8ToUtf16(back) != wide)
        abort();  // replacement characters are stable

    // The same bytes as UTF-16 code units.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i + 1 < size; i += 2)
        units[i / 2] = char16_t(data[i] | data[i + 1] << 8);
    bool wideValid = false;
    std::string utf8 = plat::Utf16ToUtf8(units, &wideValid);
    if (wideValid && plat::Utf8ToUtf16(utf8) != units)
        abort();

    // Bounded conversion into every small capacity.
    size_t capacity = size ? data[0] % 8 : 0;
    std::vector<char16_t> out(capacity + 1, u'#');
    size_t need = plat::Utf8ToUtf16(bytes.data(), bytes.size(), out.data(), capacity);
    if (need != wide.size() || out[capacity] != u'#')
        abort();
    std::vector<char> narrow(capacity + 1, '#');
    need = plat::Utf16ToUtf8(units.data(), units.size(), narrow.data(), capacity);
    if (need != utf8.size() || narrow[capacity] != '#')
        abort();
    return 0;
}
