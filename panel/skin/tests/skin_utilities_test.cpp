// Text, number and colour helpers of the skin library: the markup attribute parsers and the
// formatter.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "panel/skin/skin_parsing.h"
#include "panel/skin/skin_utilities.h"
#include "platform/win32/sync.h"

namespace {

TEST(SkinParsers, ColorsFromHexAndNames) {
    struct Case {
        const char16_t* text;
        ARGB expected;
    };
    // Six digits get alpha FF and eight bring their own. Other lengths, "red" in lower case and a
    // name with a trailing space give opaque white, so a caller cannot tell a bad text from real
    // white.
    const Case cases[] = {
        {u"#102030", 0xFF102030}, {u"#80102030", 0x80102030}, {u"#abcdef", 0xFFABCDEF},
        {u"#123", 0xFFFFFFFF},    {u"#1234567", 0xFFFFFFFF},  {u"red", 0xFFFFFFFF},
        {u"Teal", 0xFF008080},    {u"Fuchsia", 0xFFFF00FF},   {u"Cyan", 0xFF00FFFF},
        {u"Green", 0xFF008000},   {u"", 0xFFFFFFFF},          {u"Navy ", 0xFFFFFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseColor(c.text), c.expected);
    EXPECT_TRUE(ColorsEqual(0x80102030, 0x80102030));
    EXPECT_FALSE(ColorsEqual(0x80102030, 0x81102030));
    // Each colour channel is clamped on its own and alpha is kept: F0 + 20 stops at FF here, and
    // 10 - 20 stops at 00 in the last case.
    EXPECT_EQ(LightenColor(0x80F0F0F0, 32), 0x80FFFFFFu);
    EXPECT_EQ(LightenColor(0xFF102030, 16), 0xFF203040u);
    EXPECT_EQ(LightenColor(0xFF102030, -32), 0xFF000010u);
}

TEST(SkinParsers, PointsRectsAndNumbers) {
    // A single number is taken as y, not x.
    const POINT p1 = ParsePoint(u"7");
    EXPECT_EQ(p1.x, 0);
    EXPECT_EQ(p1.y, 7);
    const POINT p2 = ParsePoint(u"3,4");
    EXPECT_EQ(p2.x, 3);
    EXPECT_EQ(p2.y, 4);

    struct RectCase {
        const char16_t* text;
        RECT expected;
    };
    // With fewer than four numbers the last one is the bottom and those before it fill from the
    // left, so "1,2" gives left 1 and bottom 2. A fifth number is ignored.
    const RectCase rects[] = {
        {u"1,2,3,4", {1, 2, 3, 4}}, {u"5", {0, 0, 0, 5}},         {u"1,2", {1, 0, 0, 2}},
        {u"1,2,3", {1, 2, 0, 3}},   {u"1,2,3,4,5", {1, 2, 3, 4}}, {u"", {0, 0, 0, 0}},
    };
    for (const RectCase& c : rects) {
        const RECT r = ParseRect(c.text);
        EXPECT_EQ(r.left, c.expected.left);
        EXPECT_EQ(r.top, c.expected.top);
        EXPECT_EQ(r.right, c.expected.right);
        EXPECT_EQ(r.bottom, c.expected.bottom);
    }
    EXPECT_DOUBLE_EQ(ParseDouble(u"3.25"), 3.25);
    EXPECT_DOUBLE_EQ(ParseDouble(u"-0.5e1"), -5.0);
    EXPECT_DOUBLE_EQ(ParseDouble(u"abc"), 0.0);
    EXPECT_TRUE(IsNearlyEqual(1.0f, 1.0005f, 0.001f));
    // As a float, 1.001 lies slightly above its decimal value, so the gap just exceeds the
    // tolerance.
    EXPECT_FALSE(IsNearlyEqual(1.0f, 1.001f, 0.001f));
}

TEST(SkinParsers, SplittingTokensAndTags) {
    // Empty pieces are dropped, each character of the second argument is a separator by itself,
    // and with no separators the text comes back whole.
    EXPECT_EQ(SplitString(u",a,,b,", u","), (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(SplitString(u"a b;c", u" ;"), (std::vector<std::u16string>{u"a", u"b", u"c"}));
    EXPECT_EQ(SplitString(u"a,b", u""), (std::vector<std::u16string>{u"a,b"}));
    std::u16string text = u"  x, y ,z";
    EXPECT_EQ(TokenizeString(text, u", "), (std::vector<std::u16string>{u"x", u"y", u"z"}));
    EXPECT_NE(text, u"  x, y ,z");  // used up

    // A "<" that is never closed stays, as does a ">" that closes nothing.
    EXPECT_EQ(StripTags(u"a<b>c<d"), u"ac<d");
    EXPECT_EQ(StripTags(u"1 > 0 <b>x</b>"), u"1 > 0 x");
    EXPECT_EQ(StripTags(u"<p>"), u"");
}

TEST(SkinParsers, FormattingAndConversion) {
    EXPECT_EQ(FormatString(nullptr), u"");
    EXPECT_EQ(FormatString(u"%s=%d", u"x", 5), u"x=5");
    EXPECT_EQ(FormatString(u"CxSkinCtrl::SetFontSize: font size is invalid (nFontSize=%d)!", 201),
              u"CxSkinCtrl::SetFontSize: font size is invalid (nFontSize=201)!");
    EXPECT_EQ(FormatString(u"%.1f", 12.34), u"12.3");
    EXPECT_EQ(FormatString(u"bad %n"), u"");  // a format the runtime refuses
    EXPECT_EQ(ToMultiByte(u"\u00E9t\u00E9"), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(WideToMultiByte(u"", 65001), "");
}

TEST(SkinParsers, LockIsReentrantForItsHolder) {
    // Each Lock needs its own Unlock, and so does the successful try at the end.
    CCritSecLock lock;
    lock.Lock();
    lock.Lock();
    lock.Unlock();
    lock.Unlock();
    EXPECT_TRUE(TryEnterCriticalSection(&lock.section));
    lock.Unlock();
}

TEST(SkinParsers, HoldKeepsOtherThreadsOutUntilItsScopeEnds) {
    CCritSecLock lock;
    // The try needs a second thread, since the holder's own thread would be let in. That thread
    // also releases what it took, because only the owner may leave the section.
    auto otherThreadGetsIn = [&lock] {
        bool entered = false;
        std::thread other([&] {
            entered = TryEnterCriticalSection(&lock.section) != FALSE;
            if (entered)
                lock.Unlock();
        });
        other.join();
        return entered;
    };
    {
        CCritSecHold hold(lock);
        CCritSecHold again(lock);  // the holder may take it again
        EXPECT_FALSE(otherThreadGetsIn());
    }
    // Both holds have ended with the block; had either kept its level, the other thread would
    // still be shut out.
    EXPECT_TRUE(otherThreadGetsIn());
}

}  // namespace
