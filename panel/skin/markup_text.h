// Texts with a few HTML-like tags (bold, italic, underline, subscript, superscript, line breaks,
// paragraphs and coloured runs), laid out word by word into a rectangle with GDI+, wrapped at its
// width when asked, or only measured. The static control draws its tagged texts through it.
#pragma once

#include <string>

#include "panel/skin/skin_types.h"
#include "platform/win32/windef.h"

namespace Gdiplus {
class Graphics;
}

// Token codes; a closing tag adds kMarkupClosing to its opening code.
enum MarkupToken : int {
    MarkupToken_Text = 0,
    MarkupToken_Bold = 1,
    MarkupToken_LineBreak = 2,
    MarkupToken_Font = 3,
    MarkupToken_Italic = 4,
    MarkupToken_Paragraph = 5,
    MarkupToken_Subscript = 6,
    MarkupToken_Superscript = 7,
    MarkupToken_Underline = 8,
};
constexpr int kMarkupClosing = 0x100;

// The next token of the text: its code, or -1 at the end. *start receives the offset of the
// token after the white space skipped before it, *length the characters from there that belong
// to it. With a space flag, the flag becomes 1 when white space lies before the token and a
// block tag (line break, paragraph) clears it.
int NextMarkupToken(const char16_t* text, int remaining, int* start, int* length, int* spaceFlag);

// The colour of an opening font tag's token ("<font color=...>"), or false when it names none.
// Eight hexadecimal digits are AARRGGBB; exactly six are RRGGBB and opaque. The value is read
// within the token only.
bool ParseMarkupFontColor(const char16_t* token, int length, ARGB* color);

// The colours of nested font tags: eight entries shared by the whole program, kept from call to
// call, with a count and the current colour. A ninth push replaces the current colour without
// storing the eighth; a pop on an empty stack falls back to the bottom entry.
class MarkupColorStack {
public:
    static MarkupColorStack& Shared();
    void Begin(ARGB color);
    void Push(ARGB color);
    void Pop();
    ARGB Current() const { return current_; }
    int Count() const { return count_; }

private:
    ARGB entries_[8] = {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000,
                        0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000};
    int count_ = 0;
    ARGB current_ = 0xFF000000;
};

// Lays the text out from the rectangle's top-left; length < 0 takes the whole text. Returns the
// offset of the last line from the top (0 for a null graphics, text or rectangle). With
// measureOnly nothing is drawn and rect->right and rect->bottom receive the laid-out extent.
// Font sizes are in points.
int DrawMarkupText(Gdiplus::Graphics* graphics, const char16_t* text, int length,
                   const std::u16string& family, double size, ARGB color, int fontStyle, int wrap,
                   RECT* rect, int measureOnly);

// The text drawn wrapped into a transparent bitmap of the rectangle's size, then copied to the
// rectangle's top-left, so its alpha in a layered window's buffer is right.
void DrawMarkupTextViaBitmap(Gdiplus::Graphics* graphics, const std::u16string& text,
                             const RECT& rect, const std::u16string& family, double size,
                             ARGB color, int fontStyle, int antialias);
