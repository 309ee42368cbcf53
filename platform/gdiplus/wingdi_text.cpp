// Classic GDI over pango, the text part: fonts made from LOGFONTW (drawn with the installed
// family that stands in for the Windows face), the DC's text colour, DrawTextW with its layout
// flags, TextOutW, text extents and text metrics.
#include <algorithm>
#include <cmath>
#include <string>

#include "platform/common/utf.h"
#include "platform/gdiplus/gdi_objects.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/gdiplus/gdiplus_font.h"
#include "platform/gdiplus/wingdi.h"
#include "platform/win32/wide_string.h"

using namespace plat::gdi;

namespace {

// Draws and measures text for a DC through one shared layout routine, so that a measured extent
// and the drawn text come from the same steps. The DC's LOGFONTW, or the stock font's when none is
// selected, is turned into a pango description for each call; nothing is cached between calls.
// DrawTextW, TextOutW and the extent function differ only in the flags and box they pass on. Text
// metrics skip the layout and read the font's own measurements. Colours, font and background mode
// come from the DC's state.
LOGFONTW FontOf(DcObj* dc) {
    auto* f = static_cast<FontObj*>(dc->state.font ? dc->state.font : Stock(DEFAULT_GUI_FONT));
    return f->logfont;
}

// A temporary GDI+ font translates the LOGFONTW into face, pixel size and style. The style is also
// handed back because LayOutText adds underline and strikeout itself as layout attributes. The
// caller frees the description.
PangoFontDescription* DescriptionOf(const LOGFONTW& lf, int* style) {
    Gdiplus::Font font(nullptr, &lf);
    *style = font.GetStyle();
    return plat::NewFontDescription(font.Face(), font.PixelSize(), font.GetStyle());
}

void SetTextOptions(cairo_t* cr, const LOGFONTW& lf) {
    cairo_font_options_t* o = cairo_font_options_create();
    // Only NONANTIALIASED_QUALITY turns smoothing off; the other qualities, CLEARTYPE_QUALITY
    // included, get grey smoothing.
    cairo_font_options_set_antialias(
        o, lf.lfQuality == NONANTIALIASED_QUALITY ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_GRAY);
    // Glyph advances are then not rounded to whole device pixels.
    cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
    cairo_set_font_options(cr, o);
    cairo_font_options_destroy(o);
}

std::string TextOf(LPCWSTR text, int length, bool prefixes, bool singleLine) {
    if (!text)
        return {};
    // A negative length means that the text ends at its terminator.
    const size_t n = length < 0 ? wcslen(text) : size_t(length);
    std::u16string s;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        // An ampersand is dropped and the character after it is taken as it is: "&Open" becomes
        // "Open" and "R&&D" becomes "R&D". One at the very end vanishes.
        if (prefixes && c == u'&') {
            if (i + 1 < n)
                c = text[++i];
            else
                continue;
        }
        // Each break character becomes a space of its own, so the layout finds no line break in
        // single-line text.
        if (singleLine && (c == u'\r' || c == u'\n'))
            c = u' ';
        s += c;
    }
    return plat::Utf16ToUtf8(s);
}

}  // namespace

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font)
        return nullptr;
    auto* f = Track(new FontObj());
    f->logfont = *font;
    // A caller may fill the whole array without a terminator; this ends the name in any case.
    f->logfont.lfFaceName[LF_FACESIZE - 1] = 0;
    return HandleOf<HFONT>(f);
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                  DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCWSTR face) {
    // Zeroed first, so a null face leaves the name empty.
    LOGFONTW lf{};
    lf.lfHeight = height, lf.lfWidth = width, lf.lfEscapement = escapement;
    lf.lfOrientation = orientation, lf.lfWeight = weight;
    lf.lfItalic = BYTE(italic), lf.lfUnderline = BYTE(underline), lf.lfStrikeOut = BYTE(strikeOut);
    lf.lfCharSet = BYTE(charSet), lf.lfOutPrecision = BYTE(outPrecision);
    lf.lfClipPrecision = BYTE(clipPrecision), lf.lfQuality = BYTE(quality);
    lf.lfPitchAndFamily = BYTE(pitchAndFamily);
    if (face)
        lstrcpynW(lf.lfFaceName, face, LF_FACESIZE);
    return CreateFontIndirectW(&lf);
}

COLORREF SetTextColor(HDC handle, COLORREF color) {
    DcObj* dc = DcOf(handle);
    if (!dc)
        return CLR_INVALID;
    const COLORREF old = dc->state.textColor;
    // Keeps the 24 colour bits, so a stored colour can never be mistaken for CLR_INVALID, the
    // failure result.
    dc->state.textColor = color & 0xFFFFFF;
    return old;
}

COLORREF GetTextColor(HDC handle) {
    DcObj* dc = DcOf(handle);
    return dc ? dc->state.textColor : CLR_INVALID;
}

namespace {

// Lays out and optionally draws text for DrawTextW and TextOutW; returns the text height and
// the extent in *extent.
int LayOutText(DcObj* dc, LPCWSTR text, int length, const RECT& box, UINT format, bool draw,
               SIZE* extent) {
    const LOGFONTW lf = FontOf(dc);
    int style = 0;
    PangoFontDescription* desc = DescriptionOf(lf, &style);
    cairo_t* cr = draw ? ContextFor(dc) : nullptr;
    // Measuring needs a cairo context too; the scratch one serves when nothing is drawn or the DC
    // yields no context.
    cairo_t* measure = cr ? cr : plat::ScratchContext();
    // The save covers the font options and the clip set below, so neither outlives this call on a
    // shared context.
    cairo_save(measure);
    SetTextOptions(measure, lf);
    const bool single = format & DT_SINGLELINE;
    const std::string utf8 = TextOf(text, length, !(format & DT_NOPREFIX), single);
    PangoLayout* layout = pango_cairo_create_layout(measure);
    pango_layout_set_font_description(layout, desc);
    pango_layout_set_text(layout, utf8.c_str(), int(utf8.size()));
    if (style & (Gdiplus::FontStyleUnderline | Gdiplus::FontStyleStrikeout)) {
        PangoAttrList* attrs = pango_attr_list_new();
        if (style & Gdiplus::FontStyleUnderline)
            pango_attr_list_insert(attrs, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        if (style & Gdiplus::FontStyleStrikeout)
            pango_attr_list_insert(attrs, pango_attr_strikethrough_new(TRUE));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    const int boxW = box.right - box.left, boxH = box.bottom - box.top;
    const bool ellipsis = format & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS);
    // A layout width is set only for wrapping or for cutting with an ellipsis. With DT_CALCRECT an
    // ellipsis alone sets none, so the full width of the text is measured.
    if (((format & DT_WORDBREAK) && !single) || (ellipsis && !(format & DT_CALCRECT))) {
        // At least 1, because a negative width tells pango that there is no limit.
        pango_layout_set_width(layout, std::max(1, boxW) * PANGO_SCALE);
        // Breaks between words, but also inside a word that is too long for the line.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        if (ellipsis)
            pango_layout_set_ellipsize(
                layout, (format & DT_PATH_ELLIPSIS) ? PANGO_ELLIPSIZE_MIDDLE : PANGO_ELLIPSIZE_END);
        pango_layout_set_alignment(layout, (format & DT_CENTER)  ? PANGO_ALIGN_CENTER
                                           : (format & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                                 : PANGO_ALIGN_LEFT);
    }
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    if (extent)
        *extent = SIZE{logical.width, logical.height};
    if (cr) {
        double x = box.left, y = box.top;
        // A negative width means none was set, so pango has not aligned the text and it is shifted
        // by hand: 40 wide in a box of 100 moves 30 to the right when centred. Doing this with a
        // width set would align twice.
        if (pango_layout_get_width(layout) < 0) {
            if (format & DT_CENTER)
                x += (boxW - logical.width) / 2.0;
            if (format & DT_RIGHT)
                x += boxW - logical.width;
        }
        // Vertical placement holds for single-line text only. The integer division keeps y whole:
        // 16 high in a box of 21 moves down by 2.
        if (single && (format & DT_VCENTER))
            y += (boxH - logical.height) / 2;
        if (single && (format & DT_BOTTOM))
            y += boxH - logical.height;
        // A box without area, as TextOutW passes, must not become a clip, or nothing would show.
        if (!(format & DT_NOCLIP) && boxW > 0 && boxH > 0) {
            cairo_rectangle(cr, box.left, box.top, boxW, boxH);
            cairo_clip(cr);
        }
        if (dc->state.bkMode == OPAQUE) {
            // With a layout width set, x is still the left of the box and logical.x holds the
            // alignment shift; otherwise x has been shifted already.
            const double lx = pango_layout_get_width(layout) < 0 ? x : x + logical.x;
            cairo_rectangle(cr, lx, y, logical.width, logical.height);
            SetColor(cr, dc->state.bkColor);
            cairo_fill(cr);
        }
        SetColor(cr, dc->state.textColor);
        cairo_move_to(cr, x, y);
        pango_cairo_show_layout(cr, layout);
    }
    g_object_unref(layout);
    // Must come before Finish, while the context is still held.
    cairo_restore(measure);
    if (cr)
        Finish(cr);
    pango_font_description_free(desc);
    return logical.height;
}

}  // namespace

int DrawTextW(HDC handle, LPCWSTR text, int length, LPRECT rect, UINT format) {
    DcObj* dc = DcOf(handle);
    if (!dc || !text || !rect)
        return 0;
    SIZE extent{};
    // Measures only: the top left corner stays and the other one moves. A text of 80 by 32 at (10,
    // 5) gives right = 90 and bottom = 37.
    if (format & DT_CALCRECT) {
        const int h = LayOutText(dc, text, length, *rect, format, false, &extent);
        // Word-broken text keeps the rectangle's width unless it needs less.
        if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE))
            rect->right =
                rect->left + std::min<LONG>(std::max<LONG>(extent.cx, 0),
                                            std::max<LONG>(rect->right - rect->left, extent.cx));
        else
            rect->right = rect->left + extent.cx;
        rect->bottom = rect->top + extent.cy;
        return h;
    }
    return LayOutText(dc, text, length, *rect, format, true, &extent);
}

BOOL TextOutW(HDC handle, int x, int y, LPCWSTR text, int length) {
    DcObj* dc = DcOf(handle);
    if (!dc || !text)
        return FALSE;
    RECT box{x, y, x, y};
    // The box is just a point, so clipping is off, and ampersands are drawn as they are.
    LayOutText(dc, text, length, box, DT_NOCLIP | DT_NOPREFIX | DT_SINGLELINE, true, nullptr);
    return TRUE;
}

BOOL GetTextExtentPoint32W(HDC handle, LPCWSTR text, int length, LPSIZE size) {
    DcObj* dc = DcOf(handle);
    // Unlike DrawTextW, a negative length is refused here.
    if (!dc || !text || !size || length < 0)
        return FALSE;
    RECT box{0, 0, 0, 0};
    LayOutText(dc, text, length, box, DT_NOPREFIX | DT_SINGLELINE, false, size);
    if (length == 0) {
        size->cx = 0;
        // The height of an empty text is still the font's height.
        SIZE one{};
        LayOutText(dc, u"X", 1, box, DT_NOPREFIX | DT_SINGLELINE, false, &one);
        size->cy = one.cy;
    }
    return TRUE;
}

BOOL GetTextMetricsW(HDC handle, LPTEXTMETRICW tm) {
    DcObj* dc = DcOf(handle);
    if (!dc || !tm)
        return FALSE;
    const LOGFONTW lf = FontOf(dc);
    int style = 0;
    PangoFontDescription* desc = DescriptionOf(lf, &style);
    PangoContext* ctx = pango_cairo_create_context(plat::ScratchContext());
    PangoFontMetrics* m = pango_context_get_metrics(ctx, desc, nullptr);
    *tm = TEXTMETRICW{};
    tm->tmAscent = LONG(std::lround(pango_font_metrics_get_ascent(m) / double(PANGO_SCALE)));
    tm->tmDescent = LONG(std::lround(pango_font_metrics_get_descent(m) / double(PANGO_SCALE)));
    // The sum of the rounded parts, so that height always equals ascent plus descent.
    tm->tmHeight = tm->tmAscent + tm->tmDescent;
    const double em = pango_font_description_get_size(desc) / double(PANGO_SCALE);
    // The part of the height beyond the em size: 15 + 4 = 19 with an em of 16 leaves 3.
    tm->tmInternalLeading = std::max<LONG>(0, tm->tmHeight - LONG(std::lround(em)));
    const LONG spacing = LONG(std::lround(pango_font_metrics_get_height(m) / double(PANGO_SCALE)));
    // Pango reports 0 when it does not know the line height; the lower bound turns that into no
    // extra leading.
    tm->tmExternalLeading = std::max<LONG>(0, spacing - tm->tmHeight);
    tm->tmAveCharWidth =
        LONG(std::lround(pango_font_metrics_get_approximate_char_width(m) / double(PANGO_SCALE)));
    // An estimate from the average width, not a measured maximum.
    tm->tmMaxCharWidth = tm->tmAveCharWidth * 2;
    // A weight of 0 means no preference, so the normal weight is reported.
    tm->tmWeight = lf.lfWeight ? lf.lfWeight : FW_NORMAL;
    tm->tmItalic = lf.lfItalic, tm->tmUnderlined = lf.lfUnderline, tm->tmStruckOut = lf.lfStrikeOut;
    tm->tmFirstChar = 0x20, tm->tmLastChar = 0xFFFC, tm->tmDefaultChar = 0x1F,
    tm->tmBreakChar = 0x20;
    tm->tmDigitizedAspectX = tm->tmDigitizedAspectY = 96;
    tm->tmCharSet = lf.lfCharSet;
    pango_font_metrics_unref(m);
    g_object_unref(ctx);
    pango_font_description_free(desc);
    return TRUE;
}
