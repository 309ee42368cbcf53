/*
 * Lays out, paints and hit-tests one row of a skinned menu. Font, colours and images that differ
 * by look sit in states, index 0 for the normal look and 1 for hover; icons shared by both sit in
 * images. Setters store values and repaint nothing. The caller asks Measure and GetHeight for the
 * size, fixes the rectangle with SetPosition, and from then on Draw, GetRect and the hit tests
 * work from that rectangle. Fonts are built on first use by StateFont and thrown away when a font
 * property changes.
 */
#include <algorithm>

#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_menu.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

// Replaces the state's own text colour when the item is greyed or disabled.
constexpr ARGB kGreyText = 0xFF808080;
// Measuring box of an item's text.
constexpr float kMeasureWidth = 10000.0f;
constexpr float kMeasureHeight = 100.0f;
// What an item adds to its text: its right margin, and the gap after an icon.
constexpr int kRightMargin = 10;
constexpr int kIconGap = 4;
constexpr int kGlowPen = 4;
constexpr int kTextGlowFactor = 4;

// Guards each access to states by a caller's index: the setters ignore any other index, and
// StateFont answers null for it.
bool ValidState(int state) {
    return state == 0 || state == 1;
}

SIZE SizeOf(Gdiplus::Bitmap* image) {
    return image ? SIZE{LONG(image->GetWidth()), LONG(image->GetHeight())} : SIZE{0, 0};
}

// No wrap, ellipsis, near alignment, centred vertically.
void ItemFormat(Gdiplus::StringFormat* format) {
    format->SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap);
    format->SetTrimming(Gdiplus::StringTrimmingEllipsisCharacter);
    format->SetAlignment(Gdiplus::StringAlignmentNear);
    format->SetLineAlignment(Gdiplus::StringAlignmentCenter);
}

// Uses the same format as Draw, so the measured and the painted width agree. The box is far wider
// than a usual menu text, so the ellipsis trimming does not shorten the result. The -1 makes GDI+
// read up to the terminating null.
float MeasureWidth(Gdiplus::Graphics* graphics, const std::u16string& text,
                   const Gdiplus::Font* font) {
    Gdiplus::StringFormat format;
    ItemFormat(&format);
    Gdiplus::RectF bounds;
    graphics->MeasureString(text.c_str(), -1, font,
                            Gdiplus::RectF(0, 0, kMeasureWidth, kMeasureHeight), &format, &bounds);
    return bounds.Width;
}

}  // namespace

// Both looks start with the default family, so StateFont has a name to work with even if
// SetFontName is never called.
CxSkinMenuItem::CxSkinMenuItem() {
    const std::u16string face = CxSkinCtrl::DefaultFontFamily();
    states[0].fontName = face;
    states[1].fontName = face;
}

// The fonts belong to the item, because StateFont allocates them.
CxSkinMenuItem::~CxSkinMenuItem() {
    for (StateRecord& state : states) {
        delete state.font;
        state.font = nullptr;
    }
}

void CxSkinMenuItem::SetFlags(int value) {
    flags = value;
}

void CxSkinMenuItem::SetName(const std::u16string& value) {
    name = value;
}

void CxSkinMenuItem::SetContent(const std::u16string& content) {
    text = content;
}

// This is the height GetHeight reports, and 0 also makes the item unclickable. Painting uses the
// height given to SetPosition instead, so the two must be kept in step by the caller.
void CxSkinMenuItem::SetHeight(int value) {
    height = value;
}

void CxSkinMenuItem::SetTitleWidth(int value) {
    titleWidth = value;
}

void CxSkinMenuItem::SetSkipTitleDrawing(int skip) {
    skipTitleDrawing = skip;
}

void CxSkinMenuItem::SetDrawTextContent(int draw) {
    drawTextContent = draw;
}

void CxSkinMenuItem::SetEffect(int value) {
    effect = value;
}

void CxSkinMenuItem::SetBackColor(int state, ARGB color) {
    if (ValidState(state))
        states[state].backColor = color;
}

void CxSkinMenuItem::SetTextColor(int state, ARGB color) {
    if (ValidState(state))
        states[state].textColor = color;
}

// The cached font was built from the old name, so it is dropped and StateFont builds a new one at
// the next use. A font pointer taken from StateFont earlier is dangling after this call; the
// weight and height setters behave the same way.
void CxSkinMenuItem::SetFontName(int state, const std::u16string& fontName) {
    if (!ValidState(state))
        return;
    states[state].fontName = fontName;
    delete states[state].font;
    states[state].font = nullptr;
}

void CxSkinMenuItem::SetFontWeight(int state, int bold) {
    if (!ValidState(state))
        return;
    states[state].fontWeight = bold;
    delete states[state].font;
    states[state].font = nullptr;
}

void CxSkinMenuItem::SetFontHeight(int state, int value) {
    if (!ValidState(state))
        return;
    states[state].fontHeight = value;
    delete states[state].font;
    states[state].font = nullptr;
}

void CxSkinMenuItem::SetItemContentImage(int state, const std::u16string& path) {
    if (ValidState(state))
        LoadSkinBitmapInto(&states[state].contentImage, path,
                           u"SetItemContentImage: failed to load %s");
}

void CxSkinMenuItem::SetItemBackgroundImage(int state, const std::u16string& path) {
    if (ValidState(state))
        LoadSkinBitmapInto(&states[state].backgroundImage, path,
                           u"SetItemContentImage: failed to load %s");
}

void CxSkinMenuItem::SetIconImage(const std::u16string& path) {
    LoadSkinBitmapInto(&images[Image_Icon], path, u"LoadImage: failed to load %s");
}

void CxSkinMenuItem::SetCheckImage(const std::u16string& path) {
    LoadSkinBitmapInto(&images[Image_Check], path, u"LoadImage: failed to load %s");
}

void CxSkinMenuItem::SetSubMenuImage(const std::u16string& path) {
    LoadSkinBitmapInto(&images[Image_SubMenu], path, u"LoadImage: failed to load %s");
}

void CxSkinMenuItem::SetSeparatorImage(const std::u16string& path) {
    LoadSkinBitmapInto(&images[Image_Separator], path, u"LoadImage: failed to load %s");
}

void CxSkinMenuItem::SetSubMenu(IxSkinMenu* menu) {
    // The cast gives null for a null menu or another implementation of the interface, and the item
    // then has no submenu, even if it had one before. The handler below is read at this moment, so
    // ownerMenu and its handler have to be in place before the call.
    subMenu = dynamic_cast<CxSkinMenu*>(menu);
    if (!subMenu)
        return;
    // The submenu reports to the page that handles the menu holding it. The handler stays the
    // owner menu's: the submenu only borrows it.
    if (auto* owner = dynamic_cast<CxSkinMenu*>(ownerMenu))
        subMenu->inheritedHandler =
            owner->attachedHandler ? owner->attachedHandler : owner->inheritedHandler;
}

// Builds the font once per state and keeps it; the item stays the owner, so callers must not
// delete the result. The height is in points, and fontWeight is passed on as the GDI+ style.
Gdiplus::Font* CxSkinMenuItem::StateFont(int state) {
    if (!ValidState(state))
        return nullptr;
    StateRecord& s = states[state];
    if (!s.font) {
        Gdiplus::FontFamily face(s.fontName.c_str());
        // A family that is not installed falls back to the generic sans serif, so a wrong name in
        // a skin still gives readable text.
        const Gdiplus::FontFamily* family =
            face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
        s.font = new Gdiplus::Font(family, Gdiplus::REAL(s.fontHeight), s.fontWeight,
                                   Gdiplus::UnitPoint);
    }
    return s.font;
}

// Takes the wider of the two looks, so the menu does not need to grow when the pointer enters the
// item. Text widths of 80.6 and 92.3 with a title column of 24 give 92 + 24 + 10 = 126, and a
// content image 16 wide makes it 146. An item without text measures 0, whatever images it has.
int CxSkinMenuItem::Measure(CDC* dc) {
    if (text.empty())
        return 0;
    // Without a DC the text is measured as the screen would show it.
    Gdiplus::Bitmap scratch(1, 1, Gdiplus::PixelFormat32bppARGB);
    Gdiplus::Graphics* graphics =
        dc ? new Gdiplus::Graphics(dc->GetSafeHdc()) : new Gdiplus::Graphics(&scratch);
    const float normal = MeasureWidth(graphics, text, StateFont(0));
    const float over = MeasureWidth(graphics, text, StateFont(1));
    delete graphics;
    int w = int(std::max(normal, over)) + titleWidth + kRightMargin;
    // Only the normal image is counted. A wider hover image takes its extra pixels from the text
    // box in Draw.
    if (states[0].contentImage)
        w += int(states[0].contentImage->GetWidth()) + kIconGap;
    return w;
}

// Paints from back to front: hover band, check mark, submenu arrow, content image, text. The order
// matters because the later parts overlap the band and the text may reach over the arrow.
void CxSkinMenuItem::Draw(CDC* dc, int hover) {
    if (!dc)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    const int x = positionX, y = positionY, w = positionWidth, h = positionHeight;
    // A separator is just its picture, stretched from the end of the title column to the right
    // edge; hover state and text do not apply to it.
    if (flags & SkinMenuItem_Separator) {
        if (images[Image_Separator])
            DrawImageStretched(&graphics, images[Image_Separator],
                               RECT{x + titleWidth, y, x + w, y + h}, 0, 0, 0);
        return;
    }
    StateFont(0);
    StateFont(1);
    // Has to be stored before the effects run, since DrawHoverGlow returns at once while hovered
    // is 0.
    hovered = hover;
    const bool greyed = (flags & (SkinMenuItem_Grayed | SkinMenuItem_Disabled)) != 0;
    if (hover) {
        // With skipTitleDrawing the title column keeps its background: for x = 0, a column of 24
        // and a width of 150, the band covers 24 to 150 instead of 0 to 150.
        const int bandLeft = skipTitleDrawing ? x + titleWidth : x;
        const RECT band = {bandLeft, y, x + w, y + h};
        // Effect 1 stretches the hover picture over the band, 2 outlines the band in the hover
        // back colour, 3 draws a glow. Any other value, or effect 1 without a picture, leaves the
        // background as it is.
        if (effect == 1 && states[1].backgroundImage) {
            DrawImageStretched(&graphics, states[1].backgroundImage, band, 0, 0, 0);
        } else if (effect == 2) {
            Gdiplus::Pen pen{Gdiplus::Color(states[1].backColor), 1.0f};
            // GDI+ draws the far edges at left + width and top + height, so one is taken off to
            // keep the outline inside the band.
            graphics.DrawRectangle(&pen, band.left, band.top, band.right - band.left - 1,
                                   band.bottom - band.top - 1);
        } else if (effect == 3) {
            // The glow works out its own area from the stored position, so skipTitleDrawing has no
            // influence on it.
            DrawHoverGlow(dc);
        }
    }
    if ((flags & SkinMenuItem_Checked) && images[Image_Check]) {
        const SIZE c = SizeOf(images[Image_Check]);
        // Centred in the title column: a mark 16 wide in a column of 24 starts 4 pixels in. A
        // larger mark sticks out evenly on both sides.
        graphics.DrawImage(images[Image_Check], x + (titleWidth - c.cx) / 2, y + (h - c.cy) / 2,
                           c.cx, c.cy);
    }
    if (subMenu && images[Image_SubMenu]) {
        const SIZE a = SizeOf(images[Image_SubMenu]);
        // The arrow sits flush with the right edge, and the text box below is not shortened for
        // it.
        graphics.DrawImage(images[Image_SubMenu], x + w - a.cx, y + (h - a.cy) / 2, a.cx, a.cy);
    }
    // Left edge of the next part to paint; the content image moves it on, and the text starts
    // where it ends up.
    int pen = x + titleWidth;
    // An item without a hover image keeps showing its normal one.
    Gdiplus::Bitmap* icon =
        hover && states[1].contentImage ? states[1].contentImage : states[0].contentImage;
    if (icon) {
        const SIZE s = SizeOf(icon);
        // Centred vertically at the image's own size: in a row of 30, a 16 pixel image runs from y
        // + 7 to y + 23.
        const RECT at = {pen, y + (h - s.cy) / 2, pen + s.cx, y + (h - s.cy) / 2 + s.cy};
        if (greyed)
            DrawImageGreyed(&graphics, icon, at, 0.5f);
        else
            graphics.DrawImage(icon, at.left, at.top, s.cx, s.cy);
        pen += s.cx + kIconGap;
    }
    if (!drawTextContent || text.empty())
        return;
    const int state = hover ? 1 : 0;
    Gdiplus::Font* font = StateFont(state);
    // Grey wins over the state's colour, also while the item is hovered.
    Gdiplus::SolidBrush brush{Gdiplus::Color(greyed ? kGreyText : states[state].textColor)};
    Gdiplus::StringFormat format;
    ItemFormat(&format);
    const RECT box = {pen, y, x + w, y + h};
    DrawStringViaBitmap(&graphics, text, box, font, &format, &brush, nullptr, 1);
    // Compares the full width of the text with the room it had. With the text starting at 44 and
    // the row ending at 150 there are 106 pixels, so a width of 106.5 counts as truncated.
    // IsTextTruncated therefore answers for the last painted state, not for a position set since.
    textTruncated = MeasureWidth(&graphics, text, font) > float(box.right - box.left) ? 1 : 0;
}

// Relies on the hovered flag left by Draw or HitTestHover, and repeats the effect test so that a
// direct call on another kind of item paints nothing.
void CxSkinMenuItem::DrawHoverGlow(CDC* dc) {
    if (!dc || effect != 3 || !hovered)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    const int glowLeft = positionX + titleWidth - 2;
    const int right = positionX + positionWidth;
    Gdiplus::Bitmap* icon =
        states[1].contentImage ? states[1].contentImage : states[0].contentImage;
    // Follows the same steps as the pen in Draw, title column, then image and gap, so that the
    // glow lies exactly behind the text. A change to one must be made to the other.
    int textLeft = positionX + titleWidth;
    if (icon) {
        DrawGlowFromImage(&graphics, glowLeft, positionY, right - glowLeft, positionHeight - 4,
                          icon, lightColor, kGlowPen);
        textLeft += int(icon->GetWidth()) + kIconGap;
    }
    if (!text.empty())
        DrawTextGlow(&graphics, textLeft, positionY, right - textLeft, positionHeight, text,
                     states[1].fontName, states[1].fontHeight, states[1].fontWeight, lightColor,
                     kTextGlowFactor);
}

void CxSkinMenuItem::SetPosition(int x, int y, int w, int h) {
    positionX = x;
    positionY = y;
    positionWidth = w;
    positionHeight = h;
}

// A separator takes its height from its picture and ignores SetHeight; without a picture it takes
// no room.
int CxSkinMenuItem::GetHeight() {
    if (flags & SkinMenuItem_Separator)
        return images[Image_Separator] ? int(images[Image_Separator]->GetHeight()) : 0;
    return height;
}

void CxSkinMenuItem::GetRect(RECT* out) {
    if (out)
        *out = RECT{positionX, positionY, positionX + positionWidth, positionY + positionHeight};
}

std::u16string CxSkinMenuItem::GetText() {
    return (flags & SkinMenuItem_Separator) ? std::u16string() : text;
}

// A separator reports 0 here and an empty string from GetText, even if an id or text was set on
// it.
int CxSkinMenuItem::GetId() {
    return (flags & SkinMenuItem_Separator) ? 0 : id;
}

std::u16string CxSkinMenuItem::GetName() {
    return name;
}

IxSkinMenu* CxSkinMenuItem::GetSubMenu() {
    return subMenu;
}

// Separators, greyed and disabled items and items of height 0 are never hit. The right and bottom
// edges are excluded, so of two rows that touch only one claims a point: x = 10 with a width of
// 100 covers 10 to 109.
bool CxSkinMenuItem::HitTestClick(POINT point) {
    if ((flags & (SkinMenuItem_Separator | SkinMenuItem_Grayed | SkinMenuItem_Disabled)) ||
        height == 0)
        return false;
    return point.x >= positionX && point.x < positionX + positionWidth && point.y >= positionY &&
           point.y < positionY + positionHeight;
}

// Besides answering, this records the result in hovered, which the glow reads; the next Draw of an
// ordinary item overwrites it with its own argument.
bool CxSkinMenuItem::HitTestHover(POINT point) {
    const bool hit = HitTestClick(point);
    hovered = hit ? 1 : 0;
    return hit;
}

bool CxSkinMenuItem::IsTextTruncated() {
    return textTruncated != 0;
}

void CxSkinMenuItem::SetLightColor(ARGB color) {
    lightColor = color;
}

int CxSkinMenuItem::Create() {
    return 1;
}

void CxSkinMenuItem::SetId(int value) {
    id = value;
}

// The parent is ignored; the item reaches its menu through ownerMenu.
void CxSkinMenuItem::SetParent(IxSkinObject*) {}
