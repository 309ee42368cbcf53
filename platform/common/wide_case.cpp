/*
 * Maps single UTF-16 units between cases with range checks and fixed offsets, and builds
 * comparison and whole-string conversion on top. Each unit maps to exactly one unit, so lengths
 * never change, and surrogates pass through untouched.
 */
#include "platform/common/wide_case.h"

namespace plat {

namespace {

bool In(char16_t c, char16_t lo, char16_t hi) {
    return c >= lo && c <= hi;
}

// Latin Extended-A alternates upper and lower case (the lower-case letter follows its capital);
// the parity of the capitals flips after the dotted/dotless I and again after kra.
bool PairedLatinA(char16_t c, bool* upperIsEven) {
    if (In(c, 0x100, 0x12F) || In(c, 0x132, 0x137) || In(c, 0x14A, 0x177)) {
        *upperIsEven = true;
        return true;
    }
    if (In(c, 0x139, 0x148) || In(c, 0x179, 0x17E)) {
        *upperIsEven = false;
        return true;
    }
    return false;
}

}  // namespace

char16_t UpcaseChar(char16_t c) {
    if (In(c, u'a', u'z'))
        return c - 0x20;
    if (c < 0xE0)
        return c;
    // F7 is the division sign; subtracting 0x20 would turn it into D7, the multiplication sign.
    if (In(c, 0xE0, 0xFE) && c != 0xF7)
        return c - 0x20;
    if (c == 0xFF)
        return 0x178;
    bool upperIsEven;
    if (PairedLatinA(c, &upperIsEven)) {
        bool even = (c & 1) == 0;
        // A unit with the capitals' parity is already upper case. 0x101 is odd among even
        // capitals, so it becomes 0x100; 0x13A is even among odd ones and becomes 0x139.
        return even == upperIsEven ? c : char16_t(c - 1);
    }
    // Final sigma minus 0x20 would be the unassigned 0x3A2, so it shares the capital 0x3A3.
    // DowncaseChar turns that into 0x3C3, so final sigma does not survive a round trip.
    if (In(c, 0x3B1, 0x3C9))
        return c == 0x3C2 ? char16_t(0x3A3) : char16_t(c - 0x20);
    if (In(c, 0x430, 0x44F))
        return c - 0x20;
    if (In(c, 0x450, 0x45F))
        return c - 0x50;
    if (In(c, 0xFF41, 0xFF5A))
        return c - 0x20;
    return c;
}

char16_t DowncaseChar(char16_t c) {
    if (In(c, u'A', u'Z'))
        return c + 0x20;
    if (c < 0xC0)
        return c;
    if (In(c, 0xC0, 0xDE) && c != 0xD7)
        return c + 0x20;
    if (c == 0x178)
        return 0xFF;
    bool upperIsEven;
    if (PairedLatinA(c, &upperIsEven)) {
        bool even = (c & 1) == 0;
        return even == upperIsEven ? char16_t(c + 1) : c;
    }
    if (In(c, 0x391, 0x3A9) && c != 0x3A2)
        return c + 0x20;
    if (In(c, 0x410, 0x42F))
        return c + 0x20;
    if (In(c, 0x400, 0x40F))
        return c + 0x50;
    if (In(c, 0xFF21, 0xFF3A))
        return c + 0x20;
    return c;
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = UpcaseChar(a[i]);
        char16_t y = UpcaseChar(b[i]);
        // Order follows the upper-case values, so '_' (0x5F) sorts after 'a', which is compared as
        // 0x41.
        if (x != y)
            return x < y ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

std::u16string ToUpper(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        c = UpcaseChar(c);
    return out;
}

std::u16string ToLower(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out)
        c = DowncaseChar(c);
    return out;
}

}  // namespace plat
