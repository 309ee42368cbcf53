/*
 * Checks the printf engine by formatting literal arguments and comparing the results with exact
 * expected text. Most wide cases sit in tables whose rows pair a finished result with the wanted
 * string, and one loop per table compares them. FormatWide and FormatNarrow return only a string,
 * so two small variadic helpers reach the va_list overloads where the success flag or the full
 * length matters. The narrow tests at the end cover what differs there: the swapped string forms
 * and UTF-8 output.
 */
#include "platform/common/printf_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <limits>

#include "platform/common/utf.h"

namespace {

using plat::FormatNarrow;
using plat::FormatWide;
using plat::U8;

// Results as the Microsoft C runtime prints them (wide functions: %s is a wide string).
TEST(WidePrintf, IntegersFlagsWidthPrecision) {
    struct Case {
        std::u16string got;
        const char16_t* want;
    };
    // Each row is formatted while the array is built, so all the calls run before the first
    // comparison. The short forms keep only the low bits: 70000 - 65536 = 4464 for %hd and 300 -
    // 256 = 44 for %hhd. A negative `*` width means left-justify, so -4 with 3 gives "3   ", and a
    // negative `*` precision counts as none given.
    const Case cases[] = {
        {FormatWide(u"%d", 42), u"42"},
        {FormatWide(u"%d", -42), u"-42"},
        {FormatWide(u"%5d|%-5d|%05d", 7, 7, -7), u"    7|7    |-0007"},
        {FormatWide(u"%+d % d %+d", 5, 5, -5), u"+5  5 -5"},
        {FormatWide(u"%.3d|%8.3d|%-8.3d|", 5, -5, 5), u"005|    -005|005     |"},
        {FormatWide(u"%08.3d", 5), u"     005"},  // a precision turns the 0 flag off
        {FormatWide(u"%.0d|%.0x|%#.0o", 0, 0, 0), u"||0"},
        {FormatWide(u"%x %X %#x %#X %#x", 255, 255, 255, 255, 0), u"ff FF 0xff 0XFF 0"},
        {FormatWide(u"%o %#o", 8, 8), u"10 010"},
        {FormatWide(u"%#010x", 255), u"0x000000ff"},
        {FormatWide(u"%u", 0xFFFFFFFFu), u"4294967295"},
        {FormatWide(u"%d", INT32_MIN), u"-2147483648"},
        {FormatWide(u"%hd %hu", 70000, 70000), u"4464 4464"},
        {FormatWide(u"%hhd %hhu", 300, 300), u"44 44"},
        // long is 32 bits on Windows: %ld takes a LONG.
        {FormatWide(u"%ld %lu %lx", int32_t(-1), uint32_t(0x80000000u), int32_t(-1)),
         u"-1 2147483648 ffffffff"},
        {FormatWide(u"%lld %I64d %I64u", INT64_MIN, int64_t(1) << 40, UINT64_MAX),
         u"-9223372036854775808 1099511627776 18446744073709551615"},
        {FormatWide(u"%I32d %I32x", -3, 0xABCD), u"-3 abcd"},
        {FormatWide(u"%Iu %zu %zx %jd", size_t(1) << 33, size_t(5), size_t(255), intmax_t(-9)),
         u"8589934592 5 ff -9"},
        {FormatWide(u"%*d|%-*d|%*d", 4, 1, 4, 2, -4, 3), u"   1|2   |3   "},
        {FormatWide(u"%.*d|%.*d", 3, 7, -1, 7), u"007|7"},
        {FormatWide(u"100%%"), u"100%"},
    };
    // EXPECT_EQ lets the remaining rows run after a mismatch, and the wanted text in the message
    // tells which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << U8(c.want);
}

TEST(WidePrintf, StringsAndCharactersFollowTheWideConvention) {
    struct Case {
        std::u16string got;
        const char16_t* want;
    };
    // Typed null pointers, because arguments passed through an ellipsis are not converted to the
    // type the conversion reads.
    const char16_t* wnull = nullptr;
    const char* nnull = nullptr;
    // Precision in a wide result counts output characters, not source bytes: %.1S of the bytes C3
    // BC 78 yields the whole U+00FC. It also cuts the null text, so %.3s gives "(nu". The 0 flag
    // pads strings and characters with zeros, unless the minus flag is there too.
    const Case cases[] = {
        {FormatWide(u"%s|%ls|%ws", u"a", u"b", u"c"), u"a|b|c"},
        {FormatWide(u"%S|%hs|%hS", "n1", "n2", "n3"), u"n1|n2|n3"},
        {FormatWide(u"%S", "gr\xC3\xBC\xC3\x9F"), u"gr\u00FC\u00DF"},  // narrow text is UTF-8
        {FormatWide(u"%s", u"\u00E9t\u00E9 \U0001F600"), u"\u00E9t\u00E9 \U0001F600"},
        {FormatWide(u"[%6s][%-6s][%.2s][%6.2s]", u"abc", u"abc", u"abc", u"abc"),
         u"[   abc][abc   ][ab][    ab]"},
        {FormatWide(u"[%.1S]", "\xC3\xBCx"), u"[\u00FC]"},
        {FormatWide(u"%s|%S|%.3s", wnull, nnull, wnull), u"(null)|(null)|(nu"},
        {FormatWide(u"%c%c%lc%wc", u'a', u'\u00E9', u'b', u'\u20AC'), u"a\u00E9b\u20AC"},
        {FormatWide(u"%C%hc", 'x', 'y'), u"xy"},
        {FormatWide(u"[%3c][%-3c]", u'z', u'z'), u"[  z][z  ]"},
        {FormatWide(u"%05s|%-05s|%03c", u"ab", u"ab", u'x'), u"000ab|ab   |00x"},
        {FormatWide(u"%s%s.zml", u"C:\\Skin\\", u"Main"), u"C:\\Skin\\Main.zml"},
        {FormatWide(u"%s%c%s%c%d", u"a", u'_', u"b", u'_', 3), u"a_b_3"},
        {FormatWide(u"%s%02d_%2d_", u"x", 7, 7), u"x07_ 7_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << U8(c.want);
}

TEST(WidePrintf, FloatingPoint) {
    struct Case {
        std::u16string got;
        const char16_t* want;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const double qnan = std::numeric_limits<double>::quiet_NaN();
    const double indefinite = -qnan;  // what 0.0/0.0 gives on x86
    // Exact ties round to the even digit: 2.25 gives 2.2, 2.5 gives 2 and -12.75 gives -12.8. With
    // the default precision of 6, %g stays in fixed form for exponents from -4 to 5, so 100000
    // prints in full while 1000000 becomes 1e+06. Infinity is padded with spaces even under the 0
    // flag.
    const Case cases[] = {
        {FormatWide(u"%f", 1.0), u"1.000000"},
        {FormatWide(u"%.1f|%.0f|%#.0f", 2.25, 2.5, 3.0), u"2.2|2|3."},
        {FormatWide(u"%.1f", -12.75), u"-12.8"},
        {FormatWide(u"%8.3f|%-8.2f|%08.2f|%+.2f", 3.14159, 2.5, -2.5, 2.0),
         u"   3.142|2.50    |-0002.50|+2.00"},
        {FormatWide(u"%f", -0.0), u"-0.000000"},
        {FormatWide(u"%f", 1e20), u"100000000000000000000.000000"},
        {FormatWide(u"%e|%E", 1.0, 12345.678), u"1.000000e+00|1.234568E+04"},
        {FormatWide(u"%.2e|%e", 1e-300, 0.0), u"1.00e-300|0.000000e+00"},
        {FormatWide(u"%#.0e", 5.0), u"5.e+00"},
        {FormatWide(u"%g|%g|%g|%g", 100000.0, 1000000.0, 0.0001, 0.00001),
         u"100000|1e+06|0.0001|1e-05"},
        {FormatWide(u"%g|%G|%.3g|%#g", 1.5, 1e-10, 3.14159, 1.5), u"1.5|1E-10|3.14|1.50000"},
        {FormatWide(u"%g", 0.0), u"0"},
        {FormatWide(u"%a|%A", 1.0, 0.5), u"0x1.0000000000000p+0|0X1.0000000000000P-1"},
        {FormatWide(u"%.1a|%a", 1.0, 0.0), u"0x1.0p+0|0x0.0000000000000p+0"},
        {FormatWide(u"%f|%F|%e|%g", inf, inf, -inf, inf), u"inf|INF|-inf|inf"},
        {FormatWide(u"%f|%f|%5.1f|%05f", qnan, indefinite, inf, inf), u"nan|-nan(ind)|  inf|  inf"},
        {FormatWide(u"%Lf", 0.5), u"0.500000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want) << U8(c.want);
}

// Neither array has a terminator and each precision equals the array's length, so looking for a
// terminator after the last counted element would read out of bounds.
TEST(WidePrintf, PrecisionBoundsTheReadOfAnUnterminatedString) {
    const char16_t wide[3] = {u'a', u'b', u'c'};
    const char narrow[2] = {'x', 'y'};
    EXPECT_EQ(FormatWide(u"%.3s|%.2S", wide, narrow), u"abc|xy");
}

TEST(WidePrintf, PointersPrintSixteenUpperCaseDigits) {
    EXPECT_EQ(FormatWide(u"%p", reinterpret_cast<void*>(0x12FF7C)), u"000000000012FF7C");
    EXPECT_EQ(FormatWide(u"\\Callback\\AudioHalAddr%p", reinterpret_cast<void*>(0xABCDEF0123ull)),
              u"\\Callback\\AudioHalAddr000000ABCDEF0123");
    EXPECT_EQ(FormatWide(u"[%20p]", nullptr), u"[    0000000000000000]");
}

TEST(WidePrintf, CountedStrings) {
    // Length is in bytes, not characters: 6 bytes are three char16_t units, hence "abc". Both
    // buffers hold further text past Length, which shows that the count ends the string and not
    // the terminator.
    struct UStr {
        uint16_t Length, MaximumLength;
        const char16_t* Buffer;
    } us{6, 8, u"abcdXX"};
    struct AStr {
        uint16_t Length, MaximumLength;
        const char* Buffer;
    } as{2, 2, "hiZZ"};
    EXPECT_EQ(FormatWide(u"[%wZ][%Z][%5wZ]", &us, &as, &us), u"[abc][hi][  abc]");
    EXPECT_EQ(FormatNarrow("[%wZ][%Z]", &us, &as), "[abc][hi]");
}

// Turns variadic arguments into a va_list for the string overload, so that a test can tell a
// failed call from an empty result.
bool TryWide(std::u16string& out, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = plat::FormatWideV(out, format, args);
    va_end(args);
    return ok;
}

// The same for the buffer overload, returning the full length.
int Bounded(char16_t* dst, size_t capacity, const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    int n = plat::FormatWideV(dst, capacity, format, args);
    va_end(args);
    return n;
}

// The first argument is a real int pointer, so a %n that was carried out would change count. The
// output starts as "stale" to show that failure clears it, even when valid text such as "abc"
// comes before the bad conversion.
TEST(WidePrintf, InvalidFormatsFailWhole) {
    int count = 0;
    const char16_t* bad[] = {u"%n", u"abc%", u"%y", u"%5", u"%99999999999d", u"%.99999999999d"};
    for (const char16_t* f : bad) {
        std::u16string out = u"stale";
        EXPECT_FALSE(TryWide(out, f, &count, 1)) << U8(f);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(count, 0);
    std::u16string out;
    EXPECT_FALSE(TryWide(out, nullptr));
}

TEST(WidePrintf, BoundedBufferCountsTheWholeResult) {
    char16_t buf[8];
    // The filler shows which elements were written: "abc-12345" has 9 characters, the 4 that fit
    // are stored, and the other four stay '#' with no terminator added.
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(Bounded(buf, 4, u"%s-%d", u"abc", 12345), 9);
    EXPECT_EQ(std::u16string(buf, 8), u"abc-####");  // nothing past the capacity is touched
    EXPECT_EQ(Bounded(nullptr, 0, u"%5d", 1), 5);
    // A huge width is counted, not written.
    EXPECT_EQ(Bounded(buf, 8, u"%100000000d", 1), 100000000);
}

TEST(NarrowPrintf, PlainFormsAreNarrowAndWideTextBecomesUtf8) {
    EXPECT_EQ(FormatNarrow("%s|%S|%ls|%c|%C", "ab", u"\u00FC", u"w", 'x', u'\u20AC'),
              "ab|\xC3\xBC|w|x|\xE2\x82\xAC");
    EXPECT_EQ(FormatNarrow("%d %5.2f %x %p", -3, 2.5, 255u, reinterpret_cast<void*>(16)),
              "-3  2.50 ff 0000000000000010");
    // A precision never splits a UTF-8 sequence.
    EXPECT_EQ(FormatNarrow("[%.2S]", u"a\u00FC"), "[a]");
    // A lone surrogate becomes U+FFFD in UTF-8 output.
    const char16_t lone[] = {u'a', char16_t(0xD800), u'b', 0};
    // The expected text is split in two because a hexadecimal escape takes in every hex digit that
    // follows, and "b" is one.
    EXPECT_EQ(FormatNarrow("%S", lone),
              "a\xEF\xBF\xBD"
              "b");
}

}  // namespace
