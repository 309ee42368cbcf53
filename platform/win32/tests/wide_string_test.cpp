/*
 * Pins down how the string functions behave on 16-bit characters: number parsing, stepping,
 * comparing, bounded copying, tokens, code pages and formatting. The tests share no fixture and
 * stand alone. Where a call reports its failure through the last error, that is read straight
 * after it, and the one test that changes the C locale restores it.
 */
#include "platform/win32/wide_string.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

#include "platform/common/utf.h"
#include "platform/win32/last_error.h"

namespace {

TEST(WideString, IntegerParsingFollowsTheRuntime) {
    struct Case {
        const char16_t* text;
        LONG want;
        size_t used;
    };
    // The used column counts all characters consumed, blanks and sign included: two blanks, a
    // minus and two digits make 5. With no digits the end pointer goes back to the start, so a
    // lone minus uses 0. In base 10, "0x10" stops after its first zero.
    const Case cases[] = {
        {u"42", 42, 2},
        {u"  -17abc", -17, 5},
        {u"+8", 8, 2},
        {u"abc", 0, 0},
        {u"", 0, 0},
        {u"\t\n 5", 5, 4},
        {u"2147483648", INT32_MAX, 10},  // clamped: LONG is 32 bits
        {u"-2147483649", INT32_MIN, 11},
        {u"12.9", 12, 2},
        {u"-", 0, 0},
        {u"0x10", 0, 1},
    };
    for (const auto& c : cases) {
        char16_t* end = nullptr;
        EXPECT_EQ(wcstol(c.text, &end, 10), c.want) << plat::U8(c.text);
        EXPECT_EQ(size_t(end - c.text), c.used) << plat::U8(c.text);
        // Must agree with wcstol on every row, the clamped ones included.
        EXPECT_EQ(_wtoi(c.text), c.want);
    }
    EXPECT_EQ(wcstoul(u"FFFFFFFF", nullptr, 16), 0xFFFFFFFFu);
    EXPECT_EQ(wcstoul(u"0xff", nullptr, 16), 255u);
    // Base 0 lets the prefix decide: 0x means hexadecimal and a leading zero octal, so 017 is 15.
    EXPECT_EQ(wcstoul(u"0x1C", nullptr, 0), 28u);
    EXPECT_EQ(wcstoul(u"017", nullptr, 0), 15u);
    // A minus sign negates within 32 bits, so -1 becomes the largest value. The next line reaches
    // the same number by clamping an overflow.
    EXPECT_EQ(wcstoul(u"-1", nullptr, 10), 0xFFFFFFFFu);
    EXPECT_EQ(wcstoul(u"99999999999", nullptr, 10), 0xFFFFFFFFu);
    EXPECT_EQ(_wtoi64(u"-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(_wcstoui64(u"18446744073709551616", nullptr, 10), UINT64_MAX);
}

TEST(WideString, FloatParsingIgnoresTheCLocale) {
    // A locale with a decimal comma must not change how "1.5" reads.
    const char* old = setlocale(LC_NUMERIC, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    std::string saved = old ? old : "C";
    // Where this locale is not installed the call changes nothing, and the checks below hold all
    // the same.
    setlocale(LC_NUMERIC, "de_DE.UTF-8");
    char16_t* end = nullptr;
    EXPECT_DOUBLE_EQ(wcstod(u" -1.5e2x", &end), -150.0);
    EXPECT_EQ(*end, u'x');
    EXPECT_DOUBLE_EQ(_wtof(u"0.25"), 0.25);
    EXPECT_DOUBLE_EQ(_wtof(u"abc"), 0.0);
    EXPECT_DOUBLE_EQ(plat::AtoF("3.75 dB"), 3.75);
    // The comma ends the number even while the locale uses it as the decimal sign.
    EXPECT_DOUBLE_EQ(wcstod(u"1,5", nullptr), 1.0);
    setlocale(LC_NUMERIC, saved.c_str());
}

TEST(WideString, CharNextStepsOverCombiningMarks) {
    // The ring U+030A combines with the a before it, so stepping goes from 0 to 2, the b, and then
    // to the terminator at 3.
    const char16_t text[] = u"a\u030Ab";
    EXPECT_EQ(CharNextW(text), text + 2);
    EXPECT_EQ(CharNextW(text + 2), text + 3);
    EXPECT_EQ(CharNextW(text + 3), text + 3);  // stays on the terminator
    EXPECT_EQ(CharPrevW(text, text + 2), text);
    EXPECT_EQ(CharPrevW(text, text), text);
}

TEST(WideString, Comparisons) {
    EXPECT_EQ(lstrcmpiW(u"Setting", u"SETTING"), 0);
    EXPECT_LT(lstrcmpiW(u"apple", u"Banana"), 0);
    EXPECT_LT(lstrcmpW(u"apple", u"Banana"), 0);  // not code-unit order
    EXPECT_LT(lstrcmpW(u"abc", u"ABC"), 0);       // lower case first
    EXPECT_EQ(_wcsicmp(u"ABC", u"abc"), 0);
    // The runtime folds to lower case, which puts '_' (0x5F) before every letter.
    EXPECT_LT(_wcsicmp(u"_", u"A"), 0);
    EXPECT_EQ(_wcsnicmp(u"ProfileX", u"PROFILEy", 7), 0);
    // Plain code-unit order, unlike lstrcmpW above: B is 0x42 and a is 0x61.
    EXPECT_LT(wcscmp(u"B", u"a"), 0);
    EXPECT_EQ(wcsncmp(u"abc", u"abd", 2), 0);
}

TEST(WideString, SecureCopiesNeverOverrun) {
    char16_t buf[4] = {u'x', u'x', u'x', u'x'};
    EXPECT_EQ(wcscpy_s(buf, 4, u"abc"), 0);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // Four characters need five places. The copy fails and empties the buffer instead of keeping a
    // cut-off string.
    EXPECT_EQ(wcscpy_s(buf, 4, u"abcd"), ERANGE);
    EXPECT_EQ(buf[0], 0);
    // With _TRUNCATE a cut is allowed but reported: three characters and a terminator fill the
    // four places.
    EXPECT_EQ(wcsncpy_s(buf, 4, u"abcdef", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(buf), u"abc");
    EXPECT_EQ(wcsncpy_s(buf, 4, u"abcdef", 2), 0);
    EXPECT_EQ(std::u16string(buf), u"ab");
    EXPECT_EQ(wcscat_s(buf, 4, u"c"), 0);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // The buffer already holds three characters and a terminator, so appending fails and, as with
    // the copy, leaves it empty.
    EXPECT_EQ(wcscat_s(buf, 4, u"d"), ERANGE);
    EXPECT_EQ(buf[0], 0);
    char16_t small[3];
    // The count includes the terminator, leaving room for two characters.
    lstrcpynW(small, u"hello", 3);
    EXPECT_EQ(std::u16string(small), u"he");
}

TEST(WideString, Tokens) {
    // A writable array, because wcstok puts terminators into the text. Passing null afterwards
    // continues from where it stopped, and a run of separators yields no empty tokens.
    char16_t text[] = u",a,,b c,";
    std::vector<std::u16string> tokens;
    for (char16_t* t = wcstok(text, u", "); t; t = wcstok(nullptr, u", "))
        tokens.push_back(t);
    EXPECT_EQ(tokens, (std::vector<std::u16string>{u"a", u"b", u"c"}));
}

TEST(WideString, CodePageConversion) {
    // UTF-8 with a terminator counted in.
    char16_t wide[8];
    // A length of -1 reads up to the terminator and counts it: h, the accented letter and the
    // terminator make 3.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", -1, wide, 8), 3);
    EXPECT_EQ(std::u16string(wide), u"h\u00E9");
    // A target size of zero only measures and writes nothing.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 0), 3);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcdef", 6, wide, 2), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    // Ill-formed UTF-8: replaced, or refused on request.
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, wide, 8), 2);
    EXPECT_EQ(wide[1], u'\uFFFD');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wide, 8), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_UNICODE_TRANSLATION));
    // The ANSI code page reads UTF-8, and Windows-1252 when the bytes are not UTF-8.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\xE2\x82\xAC", 3, wide, 8), 1);
    EXPECT_EQ(wide[0], u'\u20AC');
    // The byte 0x80 cannot begin a UTF-8 sequence, so the whole text is read as Windows-1252,
    // giving one character for each of its six bytes.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "\x80 caf\xE9", 6, wide, 8), 6);
    EXPECT_EQ(std::u16string(wide, 6), u"\u20AC caf\u00E9");
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 8), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    char narrow[8];
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"h\u00E9", -1, narrow, 8, nullptr, nullptr), 4);
    EXPECT_STREQ(narrow, "h\xC3\xA9");
    BOOL used = FALSE;
    // With CP_UTF8 the last pointer must be null, so this call is refused.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 8, nullptr, &used), 0);
    // The euro sign has a code in 1252, 0x80. The Chinese character has none, so it becomes a
    // question mark and sets the flag.
    EXPECT_EQ(WideCharToMultiByte(1252, 0, u"\u20AC\u4E2D", 2, narrow, 8, nullptr, &used), 2);
    EXPECT_EQ(std::string(narrow, 2), "\x80?");
    EXPECT_TRUE(used);
}

TEST(WideString, PrintfFamilyBufferRules) {
    char16_t buf[6];
    EXPECT_EQ(_snwprintf(buf, 6, u"%s", u"abc"), 3);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // The filler shows whether the next call touches a fourth place when the limit is 3.
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(_snwprintf(buf, 3, u"%s", u"abc"), 3);  // exactly full: no terminator
    EXPECT_EQ(std::u16string(buf, 4), u"abc#");
    EXPECT_EQ(_snwprintf(buf, 2, u"%s", u"abc"), -1);
    EXPECT_EQ(_scwprintf(u"%d-%s", 10, u"xy"), 5);
    EXPECT_EQ(swprintf_s(buf, 6, u"%d", 12345), 5);
    // Six digits and a terminator need seven places, so the call fails and clears the buffer.
    // StringCchPrintfW below also fails but keeps the part that fits.
    EXPECT_EQ(swprintf_s(buf, 6, u"%d", 123456), -1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(StringCchPrintfW(buf, 4, u"%s", u"abcdef"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(buf), u"abc");
    // This variant takes its size in bytes, hence sizeof. 2.25 is exact in binary and lies
    // halfway, so it rounds to the even digit, 2.2.
    EXPECT_EQ(StringCbPrintfW(buf, sizeof(buf), u"%.1f", 2.25), S_OK);
    EXPECT_EQ(std::u16string(buf), u"2.2");
}

}  // namespace
