/*
 * Resolves Windows face names to installed font families and turns font requests into pango
 * descriptions, pixel sizes and design-unit metrics. A face goes through the alias table before it
 * is looked up or handed to pango, while families and fonts keep the name from before that
 * substitution. Whether a font or family is usable is settled in its constructor and stored as a
 * status, which calls such as GetHeight check. Metrics are measured through a small context that
 * belongs to the calling thread, and the list of installed families is read once for the whole
 * process.
 */
#include "platform/gdiplus/gdiplus_font.h"

#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "platform/common/utf.h"
#include "platform/common/wide_case.h"
#include "platform/gdiplus/gdiplus_cairo.h"
#include "platform/win32/wide_string.h"

namespace plat {

namespace {

// One row of the substitution table. The first field is matched without regard to case; the second
// must be spelled as fontconfig names the family, since pango receives it unchanged.
struct FaceAlias {
    const char16_t* windowsFace;
    const char* installed;
};

// Windows faces the panel names, and the installed families drawn in their place.
const FaceAlias kFaceAliases[] = {
    {u"Arial", "Liberation Sans"},
    {u"Microsoft Sans Serif", "Liberation Sans"},
    {u"MS Shell Dlg", "Liberation Sans"},
    {u"MS Shell Dlg 2", "Liberation Sans"},
    {u"Tahoma", "Liberation Sans"},
    {u"Segoe UI", "Liberation Sans"},
    {u"Verdana", "Liberation Sans"},
    {u"Helvetica", "Liberation Sans"},
    {u"Times New Roman", "Liberation Serif"},
    {u"Courier New", "Liberation Mono"},
    {u"\u9ED1\u4F53", "WenQuanYi Zen Hei"},  // 黑体
    {u"SimHei", "WenQuanYi Zen Hei"},
    {u"\u5B8B\u4F53", "WenQuanYi Zen Hei"},  // 宋体
    {u"SimSun", "WenQuanYi Zen Hei"},
    {u"\u5FAE\u8F6F\u96C5\u9ED1", "WenQuanYi Zen Hei"},  // 微软雅黑
    {u"Microsoft YaHei", "WenQuanYi Zen Hei"},
    {u"NSimSun", "WenQuanYi Zen Hei"},
};

// Held by FaceExists while it reads, and on the first call builds, the set of installed families.
std::mutex g_fontMutex;

// Family names in lower case, read on the first call and kept until exit, so a font installed
// later is not seen while the program runs.
const std::set<std::string>& InstalledFamilies() {
    static const std::set<std::string> families = [] {
        std::set<std::string> out;
        PangoFontMap* map = pango_cairo_font_map_get_default();
        PangoFontFamily** list = nullptr;
        int count = 0;
        pango_font_map_list_families(map, &list, &count);
        for (int i = 0; i < count; ++i) {
            std::string name = pango_font_family_get_name(list[i]);
            // FaceExists lowers its name in the same way, which makes the lookup independent of
            // case. The cast matters because tolower is undefined for negative values, which the
            // bytes of a UTF-8 name can be as plain char.
            for (char& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            out.insert(name);
        }
        // Only the array belongs to the caller; the family objects stay with the font map and must
        // not be released here.
        g_free(list);
        return out;
    }();
    return families;
}

}  // namespace

void BeginLoadingFonts() {
    // The thread's font map starts fontconfig's reading of the fonts on a thread of its own.
    pango_cairo_font_map_get_default();
}

// Returns UTF-8, as pango expects. A face without an alias passes through under its own name,
// whether it is installed or not.
std::string SubstituteFace(const std::u16string& face) {
    for (const FaceAlias& a : kFaceAliases)
        if (CompareNoCase(face, a.windowsFace) == 0)
            return a.installed;
    return Utf16ToUtf8(face);
}

// Answers for the family that would be drawn, not the name asked for: "Arial" exists exactly when
// Liberation Sans is installed.
bool FaceExists(const std::u16string& face) {
    if (face.empty())
        return false;
    std::string name = SubstituteFace(face);
    for (char& c : name)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    std::lock_guard<std::mutex> lock(g_fontMutex);
    return InstalledFamilies().count(name) != 0;
}

// At 96 pixels per inch, 12 points give 16 pixels, and 300 document units or 25.4 millimetres give
// 96. Other units are taken as pixels already.
double FontSizeInPixels(double size, int unit) {
    switch (unit) {
        case Gdiplus::UnitPoint:
            return size * 96.0 / 72.0;
        case Gdiplus::UnitInch:
            return size * 96.0;
        case Gdiplus::UnitDocument:
            return size * 96.0 / 300.0;
        case Gdiplus::UnitMillimeter:
            return size * 96.0 / 25.4;
        default:
            return size;
    }
}

// The caller frees the description. Underline and strikeout are not carried over, because a pango
// description has no field for them; they must be applied when the text is laid out.
PangoFontDescription* NewFontDescription(const std::u16string& face, double pixelSize, int style) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, SubstituteFace(face).c_str());
    // An absolute size is in device units, so pango does not scale it by a resolution again. It
    // counts in 1/1024 pixel: 16 pixels become 16384. Sizes below one pixel are raised to one.
    pango_font_description_set_absolute_size(d, std::max(1.0, pixelSize) * PANGO_SCALE);
    pango_font_description_set_weight(
        d, (style & Gdiplus::FontStyleBold) ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(
        d, (style & Gdiplus::FontStyleItalic) ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    return d;
}

namespace {

// Holds one thread's measuring context and frees it when the thread ends.
struct Scratch {
    cairo_surface_t* surface = nullptr;
    cairo_t* cr = nullptr;
    void Release() {
        if (cr)
            cairo_destroy(cr);
        if (surface)
            cairo_surface_destroy(surface);
        // Cleared so that the destructor does not free them a second time after
        // ReleaseDrawingCaches, and so that ScratchContext can build a new pair.
        cr = nullptr, surface = nullptr;
    }
    ~Scratch() { Release(); }
};
thread_local Scratch t_scratch;

}  // namespace

// Callers borrow the context and must not destroy it. A pointer kept across ReleaseDrawingCaches
// is dead; calling again makes a new context.
cairo_t* ScratchContext() {
    if (!t_scratch.cr) {
        t_scratch.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        t_scratch.cr = cairo_create(t_scratch.surface);
    }
    return t_scratch.cr;
}

void ReleaseDrawingCaches() {
    // fontconfig and pango keep process-wide caches that live until exit (pango fills them from
    // a thread of its own, so they cannot be torn down safely); only our own context goes.
    t_scratch.Release();
}

}  // namespace plat

namespace Gdiplus {

namespace {

std::u16string FaceOf(const WCHAR* name) {
    return name ? std::u16string(name) : std::u16string();
}

// Per-style metrics of a face at the em height of 2048 design units.
struct FaceMetrics {
    UINT16 ascent, descent, spacing;
};

// At 2048 pixels per em one pixel equals one design unit, so dividing pango's values by
// PANGO_SCALE yields design units directly: an ascent of 0.9 em comes out as 1843. The result is
// not cached, so each call measures again.
FaceMetrics MetricsOf(const std::u16string& face, INT style) {
    PangoFontDescription* d = plat::NewFontDescription(face, 2048, style);
    PangoContext* ctx = pango_cairo_create_context(plat::ScratchContext());
    PangoFontMetrics* m = pango_context_get_metrics(ctx, d, nullptr);
    FaceMetrics out;
    out.ascent = UINT16(pango_font_metrics_get_ascent(m) / PANGO_SCALE);
    out.descent = UINT16(pango_font_metrics_get_descent(m) / PANGO_SCALE);
    const int height = pango_font_metrics_get_height(m) / PANGO_SCALE;
    // Pango reports a height of 0 when the font gives no line height; the sum of ascent and
    // descent then serves as the spacing.
    out.spacing = UINT16(std::max(height, out.ascent + out.descent));
    pango_font_metrics_unref(m);
    g_object_unref(ctx);
    pango_font_description_free(d);
    return out;
}

}  // namespace

// A null name becomes an empty one, which FaceExists rejects, so the family ends up as not found.
FontFamily::FontFamily(const WCHAR* name, void*) : name_(FaceOf(name)) {
    status_ = plat::FaceExists(name_) ? Ok : FontFamilyNotFound;
}

// One shared object that lives until exit; callers must not delete it. Its name also serves as the
// fallback for fonts whose own face is missing.
const FontFamily* FontFamily::GenericSansSerif() {
    static const FontFamily f(u"Arial");
    return &f;
}

const FontFamily* FontFamily::GenericSerif() {
    static const FontFamily f(u"Times New Roman");
    return &f;
}

const FontFamily* FontFamily::GenericMonospace() {
    static const FontFamily f(u"Courier New");
    return &f;
}

Status FontFamily::GetFamilyName(WCHAR name[LF_FACESIZE], LANGID) const {
    if (!name)
        return InvalidParameter;
    // Room is kept for the terminator: with LF_FACESIZE at 32, a longer name is cut to 31
    // characters.
    const size_t n = std::min<size_t>(name_.size(), LF_FACESIZE - 1);
    std::copy(name_.begin(), name_.begin() + n, name);
    name[n] = 0;
    return Ok;
}

UINT16 FontFamily::GetCellAscent(INT style) const {
    return MetricsOf(name_, style).ascent;
}

UINT16 FontFamily::GetCellDescent(INT style) const {
    return MetricsOf(name_, style).descent;
}

UINT16 FontFamily::GetLineSpacing(INT style) const {
    return MetricsOf(name_, style).spacing;
}

Font::Font(const FontFamily* family, REAL emSize, INT style, Unit unit)
    : size_(emSize), style_(style), unit_(unit) {
    // A family that was not found cannot make a font: the font stays unusable, and drawing or
    // measuring with it fails.
    if (!family || !family->IsAvailable() || emSize <= 0) {
        status_ = InvalidParameter;
        return;
    }
    face_ = family->Name();
}

Font::Font(const WCHAR* familyName, REAL emSize, INT style, Unit unit, void*)
    : size_(emSize), style_(style), unit_(unit) {
    if (emSize <= 0) {
        status_ = InvalidParameter;
        return;
    }
    // By name, a family that is not installed gives way to the generic sans-serif family.
    face_ = FaceOf(familyName);
    if (!plat::FaceExists(face_))
        face_ = FontFamily::GenericSansSerif()->Name();
}

Font::Font(HDC, const LOGFONTW* logfont) {
    FromLogFont(logfont);
}

Font::Font(HDC dc, HFONT font) {
    // Without a font of its own the font is the one selected into the DC.
    if (!font || GetObjectType(font) != OBJ_FONT)
        font = dc ? static_cast<HFONT>(GetCurrentObject(dc, OBJ_FONT)) : nullptr;
    LOGFONTW lf{};
    // GetObjectW returns the number of bytes it wrote, so a result other than the full structure
    // size is treated as failure, as is having no font at all.
    if (!font || GetObjectW(font, sizeof(lf), &lf) != int(sizeof(lf))) {
        status_ = InvalidParameter;
        return;
    }
    FromLogFont(&lf);
}

// Heights are in pixels here: -16 gives an em of 16, 23 gives 23 / 1.15 = 20, and 0 gives the
// default of 12. The face name is read with a length limit because a full lfFaceName array may
// lack a terminator.
void Font::FromLogFont(const LOGFONTW* lf) {
    unit_ = UnitPixel;
    if (!lf) {
        status_ = InvalidParameter;
        return;
    }
    // GDI's font mapper always finds a face, so a face that is not installed is drawn in the
    // generic sans-serif family.
    face_ = std::u16string(lf->lfFaceName, wcsnlen(lf->lfFaceName, LF_FACESIZE));
    if (!plat::FaceExists(face_))
        face_ = FontFamily::GenericSansSerif()->Name();
    // A negative height is the em height; a positive one the cell height (em plus internal
    // leading, about 1.15 em for the sans faces).
    size_ = lf->lfHeight < 0   ? REAL(-lf->lfHeight)
            : lf->lfHeight > 0 ? REAL(lf->lfHeight / 1.15)
                               : 12.0f;
    // Weights from FW_SEMIBOLD (600) up become bold and lighter ones normal, since the style has a
    // single bold bit.
    style_ = (lf->lfWeight >= FW_SEMIBOLD ? FontStyleBold : 0) |
             (lf->lfItalic ? FontStyleItalic : 0) | (lf->lfUnderline ? FontStyleUnderline : 0) |
             (lf->lfStrikeOut ? FontStyleStrikeout : 0);
}

// The family returned is the one the font really uses, so after a fallback it bears the generic
// family's name, not the one asked for.
Status Font::GetFamily(FontFamily* family) const {
    if (!family || !IsAvailable())
        return InvalidParameter;
    *family = FontFamily(face_.c_str());
    return Ok;
}

double Font::PixelSize() const {
    return plat::FontSizeInPixels(size_, unit_);
}

REAL Font::GetHeight(const Graphics*) const {
    if (!IsAvailable())
        return 0;
    const FaceMetrics m = MetricsOf(face_, style_);
    // Spacing is in units of 1/2048 em: a 16 pixel font with a spacing of 2355 is about 18.4
    // pixels high.
    return REAL(PixelSize() * m.spacing / 2048.0);
}

REAL Font::GetHeight(REAL dpi) const {
    // The base height is for 96 dpi and scales linearly, so 18.4 becomes 36.8 at 192 dpi.
    return GetHeight(static_cast<const Graphics*>(nullptr)) * dpi / 96.0f;
}

Status Font::GetLogFontW(const Graphics*, LOGFONTW* lf) const {
    if (!lf || !IsAvailable())
        return InvalidParameter;
    *lf = LOGFONTW{};
    // Negative means em height, the form FromLogFont takes over without the 1.15 division.
    // Rounding loses fractions: 10 points are 13.33 pixels and become -13.
    lf->lfHeight = -LONG(std::lround(PixelSize()));
    lf->lfWeight = (style_ & FontStyleBold) ? FW_BOLD : FW_NORMAL;
    lf->lfItalic = (style_ & FontStyleItalic) ? 1 : 0;
    lf->lfUnderline = (style_ & FontStyleUnderline) ? 1 : 0;
    lf->lfStrikeOut = (style_ & FontStyleStrikeout) ? 1 : 0;
    lf->lfCharSet = DEFAULT_CHARSET;
    const size_t n = std::min<size_t>(face_.size(), LF_FACESIZE - 1);
    // The structure was zeroed above and at most LF_FACESIZE - 1 characters are copied, so the
    // name stays terminated.
    std::copy(face_.begin(), face_.begin() + n, lf->lfFaceName);
    return Ok;
}

const StringFormat* StringFormat::GenericDefault() {
    static const StringFormat f;
    return &f;
}

// Shared and const like GenericDefault: a caller who wants other settings changes a copy. The
// lambda fills in the private fields once, on the first call.
const StringFormat* StringFormat::GenericTypographic() {
    static const StringFormat f = [] {
        StringFormat s(StringFormatFlagsNoFitBlackBox | StringFormatFlagsLineLimit |
                       StringFormatFlagsNoClip);
        s.trimming_ = StringTrimmingNone;
        s.typographic_ = true;
        return s;
    }();
    return &f;
}

Status StringFormat::SetAlignment(StringAlignment align) {
    align_ = align;
    return Ok;
}

Status StringFormat::SetLineAlignment(StringAlignment align) {
    lineAlign_ = align;
    return Ok;
}

Status StringFormat::SetTrimming(StringTrimming trimming) {
    trimming_ = trimming;
    return Ok;
}

Status StringFormat::SetFormatFlags(INT flags) {
    // Replaces the whole set of flags; to add one, combine it with the current flags first.
    flags_ = flags;
    return Ok;
}

Status StringFormat::SetHotkeyPrefix(HotkeyPrefix prefix) {
    hotkey_ = prefix;
    return Ok;
}

}  // namespace Gdiplus
