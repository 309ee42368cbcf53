/*
 * Converts the braced text form of a class identifier to a GUID. The text is read as sixteen bytes
 * into a local buffer first, so the caller's structure is written only after the whole text has
 * been accepted.
 */
#include "platform/win32/guid_string.h"

#include <cstring>
#include <string_view>

namespace {

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

}  // namespace

HRESULT CLSIDFromString(LPCWSTR text, GUID* clsid) {
    if (text == nullptr || clsid == nullptr)
        return CO_E_CLASSSTRING;
    const std::u16string_view t(text);
    if (t.size() != 38 || t.front() != u'{' || t.back() != u'}')
        return CO_E_CLASSSTRING;
    uint8_t bytes[16];
    size_t b = 0;
    for (size_t i = 1; i < 37;) {
        // Dashes sit at these four indices, so digit pairs start at 1, 10, 15, 20 and 25; the last
        // covers 35 and 36, before the closing brace.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (t[i] != u'-')
                return CO_E_CLASSSTRING;
            ++i;
            continue;
        }
        const int high = HexDigit(t[i]), low = HexDigit(t[i + 1]);
        if (high < 0 || low < 0)
            return CO_E_CLASSSTRING;
        bytes[b++] = uint8_t(high * 16 + low);
        i += 2;
    }
    clsid->Data1 =
        uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    clsid->Data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    clsid->Data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    std::memcpy(clsid->Data4, bytes + 8, 8);
    return S_OK;
}
