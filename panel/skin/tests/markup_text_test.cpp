// Texts with HTML-like tags: the tokens (prefix matching of tag names, tags that are no tags,
// dropped closing tags), font colours read within their tag, the shared colour stack, and the
// layout (wrapping, the carried width limit, line breaks and paragraphs, coloured runs).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/skin/markup_text.h"
#include "panel/skin/tests/shell_doubles.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

struct Token {
    int code;
    std::u16string text;
    int space;
    bool operator==(const Token& o) const {
        return code == o.code && text == o.text && space == o.space;
    }
};

std::ostream& operator<<(std::ostream& os, const Token& t) {
    return os << t.code << ":" << skin_test::Narrow(t.text) << ":" << t.space;
}

// Every token of the text, with the space flag as it stands after each (reset after words, as
// the layout does).
std::vector<Token> Tokens(const std::u16string& text) {
    std::vector<Token> tokens;
    int space = 0;
    for (int at = 0; at < int(text.size());) {
        int start = 0, length = 0;
        const int code =
            NextMarkupToken(text.c_str() + at, int(text.size()) - at, &start, &length, &space);
        if (code < 0)
            break;
        tokens.push_back(Token{code, text.substr(size_t(at + start), size_t(length)), space});
        if (code == MarkupToken_Text)
            space = 0;
        at += start + length;
    }
    return tokens;
}

TEST(MarkupText, TokensFollowTheTagTable) {
    struct Case {
        const char16_t* text;
        std::vector<Token> tokens;
    };
    const Case cases[] = {
        {u"a <b>bold</b> c",
         {{0, u"a", 0}, {1, u"<b>", 1}, {0, u"bold", 1}, {0x101, u"</b>", 0}, {0, u"c", 1}}},
        {u"<big>x</big>", {{1, u"<big>", 0}, {0, u"x", 0}, {0x101, u"</big>", 0}}},  // "b" prefix
        {u"<b >x", {{0, u"<b >", 0}, {0, u"x", 0}}},  // a blank before '>': no tag
        {u"<xyz>y</xyz>", {{0, u"<xyz>", 0}, {0, u"y", 0}, {0x100, u"</xyz>", 0}}},
        {u"one<br>  two", {{0, u"one", 0}, {2, u"<br>  ", 0}, {0, u"two", 0}}},
        {u"<sub>2</sub><sup>3</sup><strong>s</strong><em>e</em><u>u</u>",
         {{6, u"<sub>", 0},
          {0, u"2", 0},
          {0x106, u"</sub>", 0},
          {7, u"<sup>", 0},
          {0, u"3", 0},
          {0x107, u"</sup>", 0},
          {1, u"<strong>", 0},
          {0, u"s", 0},
          {0x101, u"</strong>", 0},
          {4, u"<em>", 0},
          {0, u"e", 0},
          {0x104, u"</em>", 0},
          {8, u"<u>", 0},
          {0, u"u", 0},
          {0x108, u"</u>", 0}}},
        {u"<font color=\"#FF00FF00\">g</font>",
         {{3, u"<font color=\"#FF00FF00\">", 0}, {0, u"g", 0}, {0x103, u"</font>", 0}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Tokens(c.text), c.tokens) << skin_test::Narrow(c.text);
}

TEST(MarkupText, FontColoursAreReadWithinTheirTag) {
    struct Case {
        const char16_t* token;
        bool found;
        ARGB color;
    };
    const Case cases[] = {
        {u"<font color=\"#80FF0000\">", true, 0x80FF0000},
        {u"<font color=#FF00FF00>", true, 0xFF00FF00},
        {u"<font COLOR='12345678'>", true, 0x12345678},
        {u"<font color=\"#00FF00\">", true, 0xFF00FF00},  // six digits: opaque
        {u"<font color=#12>", true, 0x12000000},          // short: the rest counts 0
        {u"<font size=3>", false, 0},
    };
    for (const Case& c : cases) {
        ARGB color = 0;
        const std::u16string token = c.token;
        EXPECT_EQ(ParseMarkupFontColor(token.c_str(), int(token.size()), &color), c.found)
            << skin_test::Narrow(token);
        if (c.found) {
            EXPECT_EQ(color, c.color) << skin_test::Narrow(token);
        }
    }
}

TEST(MarkupText, ColourStackKeepsEightAndFallsBackToItsBottom) {
    MarkupColorStack stack;
    stack.Begin(0xFF000001);
    for (ARGB c = 2; c <= 10; ++c)
        stack.Push(0xFF000000 | c);  // nine pushes
    EXPECT_EQ(stack.Count(), 8);
    EXPECT_EQ(stack.Current(), 0xFF00000Au);
    stack.Pop();  // the eighth colour was never stored: the seventh push's colour comes back
    EXPECT_EQ(stack.Current(), 0xFF000008u);
    for (int i = 0; i < 7; ++i)
        stack.Pop();
    EXPECT_EQ(stack.Current(), 0xFF000001u);
    stack.Pop();  // empty: the bottom entry
    EXPECT_EQ(stack.Current(), 0xFF000001u);
    stack.Begin(0xFF0000FF);  // a new layout starts empty with its own colour
    EXPECT_EQ(stack.Count(), 0);
    stack.Pop();
    EXPECT_EQ(stack.Current(), 0xFF000001u);
}

class MarkupLayout : public ::testing::Test {
protected:
    RECT Measure(const char16_t* text, int wrap, int width) {
        RECT r = {10, 20, 10 + width, 20};
        DrawMarkupText(&graphics, text, -1, u"Liberation Sans", 10, 0xFF000000, 0, wrap, &r, 1);
        return r;
    }
    Gdiplus::Bitmap bitmap{200, 100, Gdiplus::PixelFormat32bppARGB};
    Gdiplus::Graphics graphics{&bitmap};
};

TEST_F(MarkupLayout, WrapsAtTheWidthOrGrowsTheLimit) {
    const RECT line = Measure(u"a", 1, 500);
    const int lineHeight = line.bottom - 20;
    ASSERT_GT(lineHeight, 0);
    const char16_t* text = u"one two three four five six seven";
    const RECT flat = Measure(text, 0, 40);
    EXPECT_EQ(flat.bottom, line.bottom);  // one line, however narrow
    EXPECT_GT(flat.right - 10, 100);
    const RECT wrapped = Measure(text, 1, 40);
    EXPECT_GT(wrapped.bottom - 20, 3 * lineHeight);
    EXPECT_LE(wrapped.right - 10, flat.right - 10);
    // A paragraph tag first starts on the first line; a later one adds one and a half lines, a
    // line break one.
    EXPECT_EQ(Measure(u"<p>a", 1, 500).bottom, line.bottom);
    EXPECT_EQ(Measure(u"a<br>b", 1, 500).bottom, line.bottom + lineHeight);
    EXPECT_EQ(Measure(u"a<p>b", 1, 500).bottom, line.bottom + lineHeight * 3 / 2);
}

TEST_F(MarkupLayout, ColouredRunsAreDrawnInTheirColourAndTheRestInTheCallers) {
    graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintSingleBitPerPixelGridFit);
    RECT r = {0, 0, 200, 100};
    DrawMarkupText(&graphics, u"<font color=#FFFF0000>MMMM</font> MMMM", -1, u"Liberation Sans", 12,
                   0xFF0000FF, 0, 1, &r, 0);
    int red = 0, blue = 0, redRightmost = -1, blueLeftmost = 200;
    for (int y = 0; y < 100; ++y) {
        for (int x = 0; x < 200; ++x) {
            Gdiplus::Color c;
            bitmap.GetPixel(x, y, &c);
            if (c.GetValue() == 0xFFFF0000) {
                ++red;
                redRightmost = std::max(redRightmost, x);
            } else if (c.GetValue() == 0xFF0000FF) {
                ++blue;
                blueLeftmost = std::min(blueLeftmost, x);
            }
        }
    }
    EXPECT_GT(red, 20);
    EXPECT_GT(blue, 20);
    EXPECT_LT(redRightmost, blueLeftmost);
}

}  // namespace
