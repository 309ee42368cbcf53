/*
 * Draws or measures text that carries a few HTML-like tags, using GDI+. DrawMarkupText pulls
 * tokens from NextMarkupToken one by one: tags change the style flags, the pen position or the
 * colour stack, while each word is measured, wrapped if need be and drawn in the font MarkupFonts
 * holds for the current flags. Measuring is the same walk with the drawing left out and the extent
 * written to the rectangle. DrawMarkupTextViaBitmap runs that walk on a bitmap of its own and
 * copies the result. The colour stack is shared by the whole process and restarted by each
 * DrawMarkupText call, so two calls must not overlap.
 */
#include "panel/skin/markup_text.h"

#include <algorithm>
#include <memory>

#include "panel/skin/skin_drawing.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

struct MarkupTag {
    const char16_t* name;
    int code;
    // The opening tag may carry more text after its name, and the token then runs on to the
    // closing bracket.
    bool attributes;
    // The tag starts a new line or paragraph, so blanks after it are swallowed and a pending blank
    // is forgotten.
    bool block;
};

// Tried in this order: the first whose name begins the text after "<" or "</" wins, so longer
// names that share a first letter come before the shorter one.
const MarkupTag kTags[] = {
    {u"u", MarkupToken_Underline, false, false},   {u"sup", MarkupToken_Superscript, false, false},
    {u"sub", MarkupToken_Subscript, false, false}, {u"strong", MarkupToken_Bold, false, false},
    {u"p", MarkupToken_Paragraph, false, true},    {u"i", MarkupToken_Italic, false, false},
    {u"font", MarkupToken_Font, true, false},      {u"em", MarkupToken_Italic, false, false},
    {u"br", MarkupToken_LineBreak, false, true},   {u"b", MarkupToken_Bold, false, false},
};

// Style flags of the current run.
constexpr int kBold = 1, kItalic = 2, kUnderline = 4, kSuperscript = 8, kSubscript = 16;
// One slot for each combination of the five flags; a sixth flag needs this doubled, as it also
// serves as the index mask.
constexpr int kStyleCombinations = 32;

// The no-break space is not in this set, so words joined by it stay one token and are never
// wrapped apart.
bool IsWhite(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\f' || c == u'\v';
}

char16_t Lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c;
}

// Case-insensitive: does the text begin with the (lower-case) word?
bool BeginsWith(const char16_t* text, int length, const char16_t* word) {
    int i = 0;
    for (; word[i]; ++i) {
        // The text need not end in a null, so the length is tested before the character is read.
        if (i >= length || Lower(text[i]) != word[i])
            return false;
    }
    return true;
}

const MarkupTag* FindTag(const char16_t* text, int length) {
    for (const MarkupTag& tag : kTags) {
        if (BeginsWith(text, length, tag.name))
            return &tag;
    }
    return nullptr;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// The fonts of one layout, made on demand per style combination.
class MarkupFonts {
public:
    MarkupFonts(const std::u16string& familyName, double size, int baseStyle)
        : face_(familyName.c_str()), size_(size), baseStyle_(baseStyle) {}

    // The font stays owned by this object; callers may hold the pointer for as long as the layout
    // runs.
    const Gdiplus::Font* Get(int combination) {
        auto& font = fonts_[combination & (kStyleCombinations - 1)];
        if (!font) {
            const Gdiplus::FontFamily* family =
                face_.IsAvailable() ? &face_ : Gdiplus::FontFamily::GenericSansSerif();
            double size = size_;
            // Raised and lowered text gets about seven tenths of the size, rounded, plus one: 12
            // gives int(8.9) + 1 = 9.
            if (combination & (kSuperscript | kSubscript))
                size = int(size_ * 7 / 10 + 0.5) + 1;
            // The base style holds for unflagged text alone; any flag replaces it instead of
            // adding to it. The first three flags have the values of GDI+'s bold, italic and
            // underline styles, so they pass straight through.
            int style =
                combination == 0 ? baseStyle_ : combination & (kBold | kItalic | kUnderline);
            font = std::make_unique<Gdiplus::Font>(family, Gdiplus::REAL(size), style,
                                                   Gdiplus::UnitPoint);
        }
        return font.get();
    }

private:
    Gdiplus::FontFamily face_;
    double size_;
    int baseStyle_;
    std::unique_ptr<Gdiplus::Font> fonts_[kStyleCombinations];
};

int Width(Gdiplus::Graphics* graphics, const char16_t* text, int length,
          const Gdiplus::Font* font) {
    return int(MeasureString(graphics, text, length, font, 0).cx);
}

}  // namespace

// Gives the next token's code, or -1 when nothing but blanks is left. The start is relative to the
// text passed in, and the length leaves out the leading blanks. The space flag is raised but not
// lowered for ordinary words, so the caller clears it after using it: in "a <b>c" the blank is
// seen before the tag and still counts when "c" arrives.
int NextMarkupToken(const char16_t* text, int remaining, int* start, int* length, int* spaceFlag) {
    if (text == nullptr || remaining <= 0 || start == nullptr || length == nullptr)
        return -1;
    int i = 0;
    bool spaceBefore = false;
    while (i < remaining && IsWhite(text[i])) {
        ++i;
        spaceBefore = true;
    }
    if (spaceFlag != nullptr && spaceBefore)
        *spaceFlag = 1;
    if (i >= remaining)
        return -1;
    *start = i;
    if (text[i] != u'<') {
        int j = i;
        while (j < remaining && !IsWhite(text[j]) && text[j] != u'<')
            ++j;
        *length = j - i;
        return MarkupToken_Text;
    }
    int j = i + 1;
    const bool closing = j < remaining && text[j] == u'/';
    if (closing)
        ++j;
    const int nameStart = j;
    // A slash does not end the name, so "<br/>" reaches its bracket here and matches "br" by its
    // beginning.
    while (j < remaining && !IsWhite(text[j]) && text[j] != u'<' && text[j] != u'>')
        ++j;
    const int nameEnd = j;
    const MarkupTag* tag = FindTag(text + nameStart, remaining - nameStart);
    // A tag without attributes, and any closing tag, ends right after its name.
    if (tag != nullptr &&
        ((tag->attributes && !closing) || (nameEnd < remaining && text[nameEnd] == u'>'))) {
        int end = nameEnd;
        if (tag->attributes && !closing) {
            while (end < remaining && text[end] != u'<' && text[end] != u'>')
                ++end;
        }
        if (end < remaining && text[end] == u'>')
            ++end;
        // With a blank already noted before the tag, those after it add nothing: "a <b> c" has one
        // gap, not two.
        if (tag->block || spaceBefore) {
            while (end < remaining && IsWhite(text[end]))
                ++end;
        }
        if (tag->block && spaceFlag != nullptr)
            *spaceFlag = 0;
        *length = end - i;
        return tag->code + (closing ? kMarkupClosing : 0);
    }
    // No known tag: an opening one is text spanning the brackets, a closing one is dropped.
    int end = nameEnd;
    // Without a closing bracket this runs to the end of the text: "a < b" yields "a" and then "<
    // b" as a single word.
    while (end < remaining && text[end] != u'>')
        ++end;
    if (end < remaining)
        ++end;
    *length = end - i;
    return closing ? kMarkupClosing : MarkupToken_Text;
}

// Leaves the colour untouched and answers false unless "color=" is the first attribute. Quotes and
// the hash sign are optional.
bool ParseMarkupFontColor(const char16_t* token, int length, ARGB* color) {
    // "<font" and one blank, then "color=".
    const int valueKey = 6;
    if (token == nullptr || color == nullptr || length < valueKey ||
        !BeginsWith(token + valueKey, length - valueKey, u"color="))
        return false;
    int p = valueKey + 6;
    int end = length;
    if (end > 0 && token[end - 1] == u'>')
        --end;
    if (p < end && (token[p] == u'"' || token[p] == u'\''))
        ++p;
    if (p < end && token[p] == u'#')
        ++p;
    int digits = 0;
    while (digits < 8 && p + digits < end && HexDigit(token[p + digits]) >= 0)
        ++digits;
    ARGB value = 0;
    for (int k = 0; k < 8; ++k) {
        const int d = p + k < end ? HexDigit(token[p + k]) : -1;
        // Six digits are a plain RGB value and stop here, before the closing quote could be
        // shifted in as a zero; they become opaque, so 336699 gives 0xFF336699. Eight digits bring
        // their own alpha first.
        if (digits == 6 && k == 6)
            break;
        value = value << 4 | ARGB(d < 0 ? 0 : d);
    }
    *color = digits == 6 ? 0xFF000000 | value : value;
    return true;
}

MarkupColorStack& MarkupColorStack::Shared() {
    static MarkupColorStack stack;
    return stack;
}

void MarkupColorStack::Begin(ARGB color) {
    current_ = color;
    count_ = 0;
}

void MarkupColorStack::Push(ARGB color) {
    // Eight enclosing colours are kept. A deeper push still changes the current colour but saves
    // nothing, which holds the index within 0 to 7.
    if (count_ < 8)
        entries_[count_++] = current_;
    current_ = color;
}

void MarkupColorStack::Pop() {
    current_ = count_ > 0 ? entries_[--count_] : entries_[0];
}

// Returns the top of the last line relative to the rectangle's top, not the full height. A
// negative length means null-terminated text. The rectangle is changed when measuring only.
int DrawMarkupText(Gdiplus::Graphics* graphics, const char16_t* text, int length,
                   const std::u16string& family, double size, ARGB color, int fontStyle, int wrap,
                   RECT* rect, int measureOnly) {
    if (graphics == nullptr || text == nullptr || rect == nullptr)
        return 0;
    if (length < 0)
        length = int(std::char_traits<char16_t>::length(text));
    const int x0 = rect->left, y0 = rect->top;
    const int fullWidth = std::max<int>(0, rect->right - rect->left);
    MarkupFonts fonts(family, size, fontStyle);
    MarkupColorStack& colors = MarkupColorStack::Shared();
    colors.Begin(color);

    const char16_t kLineProbe[] = {0x822E, 0};
    // One character in the base font sets the height of every line, so smaller or styled runs do
    // not alter the spacing.
    const int lineHeight = int(MeasureString(graphics, kLineProbe, 1, fonts.Get(0), 0).cy);
    int y = 0, x = 0, widest = 0, limit = fullWidth;
    int flags = 0, spaceWidthFlags = -1, spaceWidth = 0, space = 0;
    bool first = true;
    for (int at = 0; at < length;) {
        int start = 0, taken = 0;
        const int code = NextMarkupToken(text + at, length - at, &start, &taken, &space);
        if (code < 0)
            break;
        const char16_t* token = text + at + start;
        // Moves on by at least one character, so the loop always ends.
        at += start + std::max(taken, 1);
        const bool closing = code >= kMarkupClosing;
        // Styles are bits, not counters: one closing tag ends the style however often it was
        // opened, and "</b>" also ends "<strong>".
        auto setFlag = [&](int bit) { flags = closing ? flags & ~bit : flags | bit; };
        switch (code & 0xFF) {
            case MarkupToken_Bold:
                setFlag(kBold);
                break;
            case MarkupToken_Italic:
                setFlag(kItalic);
                break;
            case MarkupToken_Underline:
                setFlag(kUnderline);
                break;
            case MarkupToken_Superscript:
                setFlag(kSuperscript);
                break;
            case MarkupToken_Subscript:
                setFlag(kSubscript);
                break;
            case MarkupToken_LineBreak:
                if (!closing) {
                    y += lineHeight;
                    x = 0;
                }
                break;
            case MarkupToken_Paragraph:
                // A paragraph tag that opens the text adds no gap; later ones move down one and a
                // half lines, 24 for a line height of 16.
                if (!closing && !first) {
                    y += lineHeight * 3 / 2;
                    x = 0;
                }
                break;
            case MarkupToken_Font:
                if (closing) {
                    colors.Pop();
                } else {
                    ARGB pushed;
                    if (ParseMarkupFontColor(token, taken, &pushed))
                        colors.Push(pushed);
                }
                break;
            default:
                if (code != MarkupToken_Text)
                    break;  // a closing tag nobody knows
                {
                    const Gdiplus::Font* font = fonts.Get(flags);
                    // The blank's width depends on the font, so it is measured again only when the
                    // flags change.
                    if (flags != spaceWidthFlags) {
                        spaceWidth = Width(graphics, u" ", 1, font) - 2;
                        spaceWidthFlags = flags;
                    }
                    const int w = Width(graphics, token, taken, font);
                    const bool spaced = space != 0;
                    if (spaced)
                        x += spaceWidth;
                    // A word wider than the box widens the limit for the rest of the text, as it
                    // cannot be split.
                    limit = std::max(limit, w);
                    // Lines break only at blanks. With a limit of 100, x at 63 after the blank and
                    // a word of 50, 113 is too far: wrapping restarts at x 0 one line down,
                    // otherwise the limit grows to 113.
                    if (x + w > limit && spaced) {
                        if (wrap) {
                            y += lineHeight;
                            x = 0;
                        } else {
                            limit = x + w;
                        }
                    }
                    if (!measureOnly) {
                        // Pulls raised or lowered text back towards the word before it, by 4 at
                        // size 9.
                        if (flags & (kSuperscript | kSubscript))
                            x -= int(size / 3 + 1);
                        Gdiplus::SolidBrush brush{Gdiplus::Color(colors.Current())};
                        Gdiplus::StringFormat format;
                        if (flags & kSubscript)
                            format.SetLineAlignment(Gdiplus::StringAlignmentFar);
                        // Words are drawn one at a time, so an underlined blank has to be drawn
                        // separately. A word just wrapped to x 0 has no gap before it and is
                        // skipped.
                        if (spaced && (flags & kUnderline) && x >= spaceWidth) {
                            Gdiplus::RectF gap(Gdiplus::REAL(x0 + x - spaceWidth),
                                               Gdiplus::REAL(y0 + y), Gdiplus::REAL(spaceWidth),
                                               Gdiplus::REAL(lineHeight));
                            graphics->DrawString(u" ", 1, font, gap, &format, &brush);
                        }
                        // A word that follows no blank may run past the limit; it is drawn whole
                        // rather than wrapped inside its box.
                        Gdiplus::RectF box(Gdiplus::REAL(x0 + x), Gdiplus::REAL(y0 + y),
                                           Gdiplus::REAL(std::max(limit - x, w)),
                                           Gdiplus::REAL(lineHeight));
                        graphics->DrawString(token, taken, font, box, &format, &brush);
                    }
                    x += w;
                    widest = std::max(widest, x);
                    space = 0;
                }
                break;
        }
        first = false;
    }
    if (measureOnly) {
        rect->right = x0 + widest;
        // A negative top makes the bottom grow away from zero: with y 16 and a line height of 16,
        // a top of 10 gives 42 and a top of -10 gives -42.
        rect->bottom = y0 >= 0 ? y0 + y + lineHeight : y0 - y - lineHeight;
    }
    return y;
}

void DrawMarkupTextViaBitmap(Gdiplus::Graphics* graphics, const std::u16string& text,
                             const RECT& rect, const std::u16string& family, double size,
                             ARGB color, int fontStyle, int antialias) {
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (graphics == nullptr || w <= 0 || h <= 0)
        return;
    Gdiplus::Bitmap bitmap(w, h, Gdiplus::PixelFormat32bppARGB);
    {
        Gdiplus::Graphics inner(&bitmap);
        // ClearType needs an opaque background, and this bitmap starts transparent, so the choice
        // is between grey smoothing and none.
        inner.SetTextRenderingHint(antialias ? Gdiplus::TextRenderingHintAntiAlias
                                             : Gdiplus::TextRenderingHintSingleBitPerPixelGridFit);
        RECT box = {0, 0, w, h};
        DrawMarkupText(&inner, text.c_str(), int(text.size()), family, size, color, fontStyle, 1,
                       &box, 0);
    }
    // The inner Graphics has gone out of scope by now, so its drawing is finished before the
    // bitmap is read.
    graphics->DrawImage(&bitmap, rect.left, rect.top, w, h);
}
