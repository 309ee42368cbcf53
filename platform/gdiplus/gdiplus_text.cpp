// Text layout shared by drawing, measuring and text outlines.
#include <cmath>

#include "platform/common/utf.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/gdiplus/gdiplus_font.h"
#include "platform/win32/wide_string.h"

namespace plat {

// Owns the reference that BuildTextLayout obtained. The pointer is null if nothing was built.
TextLayout::~TextLayout() {
    if (layout)
        g_object_unref(layout);
}

namespace {

// Yields the characters that are actually laid out. Only plain spaces at the very end of the text
// are trimmed; tabs, line breaks and spaces before an inner line break stay.
std::u16string PrepareText(const char16_t* text, int length, const Gdiplus::StringFormat* format) {
    if (!text)
        return {};
    // A negative length means the text ends at its terminating zero. Otherwise length is an upper
    // limit and an earlier zero still ends the text.
    const size_t n = length < 0 ? wcslen(text) : wcsnlen(text, size_t(length));
    std::u16string s(text, n);
    const int flags = format ? format->GetFormatFlags() : 0;
    if (format && format->GetHotkeyPrefix() != Gdiplus::HotkeyPrefixNone) {
        std::u16string out;
        for (size_t i = 0; i < s.size(); ++i) {
            // Skips the marker and copies the character after it: "&File" becomes "File" and
            // "a&&b" becomes "a&b". An ampersand at the very end has nothing to mark and is kept.
            if (s[i] == u'&' && i + 1 < s.size())
                ++i;
            out += s[i];
        }
        s = out;
    }
    // Trailing blanks take no room unless the format asks for them.
    if (!(flags & Gdiplus::StringFormatFlagsMeasureTrailingSpaces))
        while (!s.empty() && s.back() == u' ')
            s.pop_back();
    return s;
}

}  // namespace

// Creates the Pango layout and works out the top-left position at which the caller must draw it. A
// width or height of zero or less means there is no box in that direction, and x or y is then an
// anchor point. Pass an out that holds no layout yet, since its pointer is overwritten without
// being released.
void BuildTextLayout(TextLayout* out, cairo_t* cr, const char16_t* text, int length,
                     PangoFontDescription* font, int style, double x, double y, double width,
                     double height, const Gdiplus::StringFormat* format) {
    using namespace Gdiplus;
    const std::string utf8 = Utf16ToUtf8(PrepareText(text, length, format));
    PangoLayout* layout = pango_cairo_create_layout(cr);
    out->layout = layout;
    pango_layout_set_font_description(layout, font);
    // Pango wants the length in bytes of UTF-8, not in characters.
    pango_layout_set_text(layout, utf8.c_str(), int(utf8.size()));
    if (style & (FontStyleUnderline | FontStyleStrikeout)) {
        PangoAttrList* attrs = pango_attr_list_new();
        if (style & FontStyleUnderline)
            pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (style & FontStyleStrikeout)
            pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout, attrs);
        // The layout holds its own reference to the list, and the list owns the attributes
        // inserted into it, so only the local reference is dropped.
        pango_attr_list_unref(attrs);
    }
    const int flags = format ? format->GetFormatFlags() : 0;
    const StringAlignment align = format ? format->GetAlignment() : StringAlignmentNear;
    const StringAlignment lineAlign = format ? format->GetLineAlignment() : StringAlignmentNear;
    const StringTrimming trimming = format ? format->GetTrimming() : StringTrimmingCharacter;
    const bool ellipsis = trimming == StringTrimmingEllipsisCharacter ||
                          trimming == StringTrimmingEllipsisWord ||
                          trimming == StringTrimmingEllipsisPath;
    const bool noWrap = flags & StringFormatFlagsNoWrap;
    // Pango stores sizes multiplied by PANGO_SCALE. With an em of 12 the padding is 2 on each
    // side, so a box 100 wide leaves 96 for the text.
    const double em = pango_font_description_get_size(font) / double(PANGO_SCALE);
    // Generic formats leave a sixth of the em free on each side of the text.
    const double pad = (format && format->IsTypographic()) ? 0.0 : em / 6.0;

    // Records who aligns the lines horizontally. Pango can align within the box only once the
    // layout has a width; otherwise the offset has to do it, and doing both would shift the text
    // twice.
    bool pangoAligns = false;
    if (width > 0) {
        // The padding can exceed a narrow box, and Pango reads a width of -1 as unlimited, so at
        // least one unit is kept.
        const double avail = std::max(1.0, width - 2 * pad);
        // Unwrapped text without an ellipsis gets no width and may run past the box. An ellipsis
        // needs the width to know where to cut.
        if (!noWrap || ellipsis) {
            pango_layout_set_width(layout, int(avail * PANGO_SCALE));
            // Breaks between words where possible and inside a word only when it does not fit on a
            // line.
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
            pangoAligns = true;
            if (ellipsis) {
                // Path trimming cuts the middle so that both ends stay readable. The character and
                // word variants are treated alike and cut at the end.
                pango_layout_set_ellipsize(layout, trimming == StringTrimmingEllipsisPath
                                                       ? PANGO_ELLIPSIZE_MIDDLE
                                                       : PANGO_ELLIPSIZE_END);
                // No wrapping: one line per paragraph; wrapping: as many lines as fit.
                pango_layout_set_height(layout,
                                        noWrap ? -1 : int(std::max(1.0, height) * PANGO_SCALE));
            }
            pango_layout_set_alignment(layout, align == StringAlignmentCenter ? PANGO_ALIGN_CENTER
                                               : align == StringAlignmentFar  ? PANGO_ALIGN_RIGHT
                                                                              : PANGO_ALIGN_LEFT);
        }
    }
    PangoRectangle logical;
    // Uses the logical rectangle, which includes line spacing, so vertical placement does not
    // depend on which letters occur.
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    const double textW = logical.width, textH = logical.height;
    if (width > 0) {
        out->offsetX = x + pad;
        if (!pangoAligns) {
            const double avail = width - 2 * pad;
            // With x 0, width 100, padding 2 and text 40 wide, centring gives 2 + (96 - 40) / 2 =
            // 30. Text wider than the space gives a negative shift and sticks out on both sides.
            if (align == StringAlignmentCenter)
                out->offsetX += (avail - textW) / 2;
            if (align == StringAlignmentFar)
                out->offsetX += avail - textW;
        }
    } else {
        // The anchor is the text's middle, right or left edge. For x 50, text width 40 and padding
        // 2 the offsets are 30, 8 and 52; centring needs no padding because it is equal on both
        // sides.
        out->offsetX = align == StringAlignmentCenter ? x - textW / 2
                       : align == StringAlignmentFar  ? x - textW - pad
                                                      : x + pad;
    }
    // Text taller than the box is not cut here: centred text spills over above and below,
    // bottom-aligned text only above.
    if (height > 0) {
        out->offsetY = y;
        if (lineAlign == StringAlignmentCenter)
            out->offsetY += (height - textH) / 2;
        if (lineAlign == StringAlignmentFar)
            out->offsetY += height - textH;
    } else {
        out->offsetY = lineAlign == StringAlignmentCenter ? y - textH / 2
                       : lineAlign == StringAlignmentFar  ? y - textH
                                                          : y;
    }
}

}  // namespace plat

namespace Gdiplus {

namespace {

Status AddStringImpl(GraphicsPath* path, const WCHAR* text, INT length, const FontFamily* family,
                     INT style, REAL emSize, const RectF& box, const StringFormat* format) {
    // Rejected before the context or the path is touched, so a failed call leaves the path as it
    // was.
    if (!text || !family || !family->IsAvailable() || emSize <= 0)
        return InvalidParameter;
    cairo_t* cr = plat::ScratchContext();
    cairo_save(cr);
    // Without a transform the copied outline comes out in the same world units as box and emSize.
    cairo_identity_matrix(cr);
    cairo_new_path(cr);
    PangoFontDescription* desc = plat::NewFontDescription(family->Name(), emSize, style);
    plat::TextLayout layout;
    plat::BuildTextLayout(&layout, cr, text, length, desc, style, box.X, box.Y, box.Width,
                          box.Height, format);
    cairo_move_to(cr, layout.offsetX, layout.offsetY);
    pango_cairo_layout_path(cr, layout.layout);
    cairo_path_t* cp = cairo_copy_path(cr);
    // The current path is not part of the state that cairo_save keeps, so it has to be cleared
    // separately.
    cairo_new_path(cr);
    cairo_restore(cr);
    pango_font_description_free(desc);
    path->MarkNewFigure();
    // Each element is a header followed by its points, and header.length counts both, so d[1] is
    // the first point and the step lands on the next header.
    for (int i = 0; i < cp->num_data; i += cp->data[i].header.length) {
        const cairo_path_data_t* d = &cp->data[i];
        switch (d->header.type) {
            case CAIRO_PATH_MOVE_TO:
                path->MarkNewFigure();
                path->AppendRaw(PointF(REAL(d[1].point.x), REAL(d[1].point.y)), PathPointTypeStart);
                break;
            case CAIRO_PATH_LINE_TO:
                path->AppendRaw(PointF(REAL(d[1].point.x), REAL(d[1].point.y)), PathPointTypeLine);
                break;
            case CAIRO_PATH_CURVE_TO:
                // Two control points and the end point, the same grouping of three that the path
                // arrays use for a curve.
                for (int k = 1; k <= 3; ++k)
                    path->AppendRaw(PointF(REAL(d[k].point.x), REAL(d[k].point.y)),
                                    PathPointTypeBezier);
                break;
            case CAIRO_PATH_CLOSE_PATH:
                path->CloseFigure();
                break;
        }
    }
    // The copy belongs to the caller and is freed once its points have been taken over.
    cairo_path_destroy(cp);
    path->MarkNewFigure();
    return Ok;
}

}  // namespace

Status GraphicsPath::AddString(const WCHAR* text, INT length, const FontFamily* family, INT style,
                               REAL emSize, const PointF& origin, const StringFormat* format) {
    // A box of zero size makes the layout treat the origin as an anchor point, without wrapping or
    // trimming to a width.
    return AddStringImpl(this, text, length, family, style, emSize, RectF(origin.X, origin.Y, 0, 0),
                         format);
}

Status GraphicsPath::AddString(const WCHAR* text, INT length, const FontFamily* family, INT style,
                               REAL emSize, const RectF& layoutRect, const StringFormat* format) {
    return AddStringImpl(this, text, length, family, style, emSize, layoutRect, format);
}

}  // namespace Gdiplus
