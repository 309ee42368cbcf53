#include "platform/win32/shell_execute.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "platform/common/utf.h"

namespace {

std::u16string Encoded(char32_t c) {
    char16_t units[2] = {};
    return std::u16string(units, plat::EncodeUtf16(c, units));
}

bool Opens(const std::u16string& address) {
    return reinterpret_cast<INT_PTR>(
               ShellExecuteW(nullptr, u"open", address.c_str(), nullptr, nullptr, 1)) > 32;
}

// One character inside an otherwise plain address, at its host, in its path and at its end: an
// address opens only when every character in it is one a reader sees. The invisible and blank
// ones are refused for what they are (ignorable by default, a format character, a blank or a
// filler drawn as nothing), whichever plane they come from.
TEST(ShellExecute, AnAddressWithAHiddenOrBlankCharacterIsRefusedWhereverItStands) {
    plat::SetShellExecuteMode(plat::ShellExecuteMode::Record);
    struct Case {
        char32_t c;
        bool opens;
        const char* what;
    };
    const Case cases[] = {
        {0x0009, false, "tab"},
        {0x0085, false, "next line"},
        {0x00A0, false, "no-break space"},
        {0x00AD, false, "soft hyphen"},
        {0x034F, false, "combining grapheme joiner"},
        {0x061C, false, "Arabic letter mark"},
        {0x115F, false, "Hangul choseong filler"},
        {0x1160, false, "Hangul jungseong filler"},
        {0x17B4, false, "Khmer inherent vowel"},
        {0x180E, false, "Mongolian vowel separator"},
        {0x2007, false, "figure space"},
        {0x200D, false, "zero-width joiner"},
        {0x202E, false, "right-to-left override"},
        {0x2064, false, "invisible plus"},
        {0x2065, false, "reserved ignorable"},
        {0x2800, false, "braille pattern blank"},
        {0x3000, false, "ideographic space"},
        {0x3164, false, "Hangul filler"},
        {0xFE0F, false, "variation selector 16"},
        {0xFEFF, false, "byte order mark"},
        {0xFFA0, false, "halfwidth Hangul filler"},
        {0xFFF9, false, "interlinear annotation anchor"},
        {0xFFFC, false, "object replacement character"},
        {0x1343A, false, "Egyptian hieroglyph format control"},
        {0x1BCA1, false, "shorthand format continuing overlap"},
        {0x1D159, false, "musical null notehead"},
        {0x1D173, false, "musical begin beam"},
        {0xE0001, false, "language tag"},
        {0xE0041, false, "tag latin capital A"},
        {0xE0100, false, "variation selector 17"},
        // What a reader sees opens: letters of any script, a combining accent on its letter,
        // a pictograph from beyond the first plane, the braille dot next to the blank.
        {0x00E4, true, "a with diaeresis"},
        {0x0301, true, "combining acute accent"},
        {0x1100, true, "Hangul choseong kiyeok"},
        {0x2801, true, "braille dot 1"},
        {0x3042, true, "hiragana a"},
        {0x1D15E, true, "musical half note"},
        {0x1F600, true, "grinning face"},
    };
    for (const Case& c : cases) {
        const std::u16string hidden = Encoded(c.c);
        for (const std::u16string& address :
             {u"https://exa" + hidden + u"mple.org/", u"https://example.org/a" + hidden + u"b",
              u"https://example.org/" + hidden}) {
            EXPECT_EQ(Opens(address), c.opens) << c.what;
        }
    }
    // Half a pair of surrogates is no character at all.
    EXPECT_FALSE(Opens(u"https://example.org/a" + std::u16string(1, char16_t(0xD834)) + u"b"));
    EXPECT_FALSE(Opens(u"https://example.org/" + std::u16string(1, char16_t(0xDD73))));
    EXPECT_TRUE(Opens(u"https://example.org/plain"));
    plat::TakeShellExecuteRecords();
}

}  // namespace
