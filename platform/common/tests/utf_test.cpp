/*
 * Checks the UTF-8, UTF-16 and Latin-1 converters against literal byte and unit sequences. The
 * string overloads are tested on well-formed and ill-formed text, the bounded overloads on buffers
 * that are one unit too small.
 */
#include "platform/common/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, RoundTripsEveryPlane) {
    // The characters need 1, 2, 3, 4, 3 and 4 UTF-8 bytes; U+FFFF is the last one that fits a
    // single UTF-16 unit.
    const std::u16string text = u"A\u00E9\u20AC\U0001F600\uFFFF\U0010FFFF";
    const std::string utf8 = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF";
    bool valid = false;
    EXPECT_EQ(plat::Utf16ToUtf8(text, &valid), utf8);
    EXPECT_TRUE(valid);
    EXPECT_EQ(plat::Utf8ToUtf16(utf8, &valid), text);
    EXPECT_TRUE(valid);
}

TEST(Utf, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
    struct Case {
        std::string in;
        std::u16string want;
    };
    // Some literals are split because a hex escape takes as many hex digits as follow: in one
    // piece, the b after \x80 would become part of the escape.
    const Case cases[] = {
        {"a\x80"
         "b",
         u"a\uFFFDb"},        // stray continuation byte
        {"\xC3", u"\uFFFD"},  // truncated at the end
        {"\xE2\x82"
         "A",
         u"\uFFFDA"},                                       // truncated three-byte sequence
        {"\xC0\xAF", u"\uFFFD\uFFFD"},                      // overlong form
        {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
        {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98", u"\uFFFD"},                        // truncated four-byte sequence
        {"\xFF\xFE", u"\uFFFD\uFFFD"},
        {std::string("x\0y", 3), std::u16string(u"x\0y", 3)},
    };
    for (const auto& c : cases) {
        bool valid = true;
        EXPECT_EQ(plat::Utf8ToUtf16(c.in, &valid), c.want);
        // Only the row with the embedded NUL is well-formed, so looking for a NUL yields the
        // expected flag. A new well-formed row without a NUL would fail here.
        EXPECT_EQ(valid, c.in.find('\0') != std::string::npos);
    }
}

TEST(Utf, LoneSurrogatesBecomeReplacementInUtf8) {
    // DC00 before D800 is the wrong order for a pair, so each counts as lone; D83D is cut off by
    // the end.
    const char16_t units[] = {u'a', char16_t(0xDC00), char16_t(0xD800), u'b', char16_t(0xD83D)};
    bool valid = true;
    EXPECT_EQ(plat::Utf16ToUtf8(std::u16string_view(units, 5), &valid),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    EXPECT_FALSE(valid);
}

TEST(Utf, BoundedConversionNeverSplitsACharacter) {
    const std::string utf8 = "ab\xF0\x9F\x98\x80";  // 'a', 'b', one surrogate pair
    char16_t buf[3] = {u'#', u'#', u'#'};
    // The pair needs units 3 and 4, so the free third slot stays '#'.
    EXPECT_EQ(plat::Utf8ToUtf16(utf8.data(), utf8.size(), buf, 3), 4u);
    EXPECT_EQ(std::u16string(buf, 3), u"ab#");
    char out[4] = {'#', '#', '#', '#'};
    const std::u16string wide = u"a\u20AC";
    EXPECT_EQ(plat::Utf16ToUtf8(wide.data(), wide.size(), out, 3), 4u);
    EXPECT_EQ(std::string(out, 4), "a###");
}

TEST(Utf, Latin1) {
    EXPECT_EQ(plat::Latin1ToUtf16("caf\xE9"), u"caf\u00E9");
    bool usedDefault = false;
    EXPECT_EQ(plat::Utf16ToLatin1(u"caf\u00E9\u20AC", '?', &usedDefault), "caf\xE9?");
    EXPECT_TRUE(usedDefault);
}

}  // namespace
