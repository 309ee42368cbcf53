/*
 * Shows a picture, a GIF or a plain background, with optional border lines and plain or marked-up
 * text on top. Create settles the size from the markup, the image or the measured text, and
 * SetText may enlarge it later. Draw paints from back to front: content, border lines, text, then
 * the selection frame. In mouse mode the button and move handlers maintain that frame through
 * TrackSelection. The images are borrowed from a shared cache, so the control only drops its
 * pointers.
 */
#include "panel/skin/skin_static.h"

#include <algorithm>

#include "panel/skin/markup_text.h"
#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_image_cache.h"
#include "panel/skin/skin_parsing.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

// What a text glow adds round the text, and how far up and left the control moves for it.
constexpr int kGlowGrowth = 6;
// Half of kGlowGrowth, so a control sized by its text grows equally on every side.
constexpr int kGlowShift = 3;
constexpr int kMarkupGlowLightening = 50;
constexpr int kGlowFactor = 4;
constexpr ARGB kSelectionOuter = 0xFFFF0000;
constexpr ARGB kSelectionInner = 0xFF0000FF;

// One missing dimension is enough, which is why Create tests width and height separately before
// filling them in.
bool IsEmptyRect(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

bool NamesGif(const std::u16string& path) {
    return path.find(u".gif") != std::u16string::npos || path.find(u".GIF") != std::u16string::npos;
}

Gdiplus::StringAlignment AlignmentOf(int align) {
    switch (align) {
        case 1:
            return Gdiplus::StringAlignmentCenter;
        case 2:
            return Gdiplus::StringAlignmentFar;
        default:
            return Gdiplus::StringAlignmentNear;
    }
}

}  // namespace

CxSkinStatic2::CxSkinStatic2() = default;

// The images belong to the image cache, which other controls share; nothing is freed here.
CxSkinStatic2::~CxSkinStatic2() = default;

int CxSkinStatic2::SetSkin(const std::u16string& path, int releaseOld) {
    // The cache shares one image among every control that names the same file, so the old one
    // is only let go of, never deleted from under the others.
    if (releaseOld)
        contentImage = nullptr;
    if (path.empty()) {
        contentImage = nullptr;
        return 1;
    }
    if (NamesGif(path)) {
        gifMode = 1;
        gifImage = LoadSkinImage(path, 1);
    } else {
        gifMode = 0;
        contentImage = LoadSkinBitmap(path, 1);
    }
    RECT r;
    GetRect(&r);
    // An unsized control takes both dimensions from the picture, even if only one was zero. The
    // fields are written directly and not through SetWidth and SetHeight, so explicitSize stays as
    // it was.
    if (IsEmptyRect(r)) {
        Gdiplus::Image* sized =
            contentImage != nullptr ? static_cast<Gdiplus::Image*>(contentImage) : gifImage;
        if (sized != nullptr) {
            width = baseWidth = int(sized->GetWidth());
            height = baseHeight = int(sized->GetHeight());
        }
    }
    return 1;
}

int CxSkinStatic2::SetTextWrapping(int flags) {
    formatFlags = flags;
    return 1;
}

// Marks the size as chosen by the caller, which stops SetText from resizing the control and Draw
// from laying the text out in a larger box.
void CxSkinStatic2::SetWidth(int value) {
    CxSkinCtrl::SetWidth(value);
    explicitSize = 1;
}

void CxSkinStatic2::SetHeight(int value) {
    CxSkinCtrl::SetHeight(value);
    explicitSize = 1;
}

int CxSkinStatic2::Create() {
    RECT r = {left, top, left + width, top + height};
    const int result = CxSkinCtrl::Create(&r, parentLayer, pendingId);
    if (!result)
        return result;
    minTextSize = SIZE{width, height};
    // 0x1000 is the GDI+ no-wrap flag. Such text is measured even if the markup gave a size, so
    // that Draw can tell when the box is smaller than the text.
    if (formatFlags == 0x1000 && !text.empty() && !explicitSize)
        minTextSize = MeasureText(this, text, fontFamily, fontSize, fontStyle, fontUnit);
    GetRect(&r);
    const int shift = textLighting > 0 ? kGlowShift : 0;
    if (IsEmptyRect(r)) {
        if (contentImage != nullptr) {
            if (width == 0)
                width = int(contentImage->GetWidth());
            if (height == 0)
                height = int(contentImage->GetHeight());
        } else if (!text.empty()) {
            if (minTextSize.cx == 0 || minTextSize.cy == 0)
                minTextSize = MeasureText(this, text, fontFamily, fontSize, fontStyle, fontUnit);
            // The glow needs room on all sides. Text of 80 by 16 at (10, 10) with no given size
            // becomes 86 by 22, and with the shift of 3 the rectangle is 7, 7, 93, 29.
            if (textLighting > 0) {
                minTextSize.cx += kGlowGrowth;
                minTextSize.cy += kGlowGrowth;
            }
            if (width == 0)
                width = minTextSize.cx;
            if (height == 0)
                height = minTextSize.cy;
            autoSize = 1;
        }
        RECT sized = {left - shift, top - shift, left - shift + width, top - shift + height};
        SetRect(&sized, false);
    } else if (shift != 0) {
        RECT moved = {r.left - shift, r.top - shift, r.right - shift, r.bottom - shift};
        SetRect(&moved, false);
    }
    Update();
    return result;
}

// Before Create the text is only stored, since Create does the measuring. Afterwards minTextSize
// only grows: after a text 80 wide, one of 50 leaves the control at 80.
void CxSkinStatic2::SetText(const std::u16string& value) {
    if (value == text)
        return;
    text = value;
    if (!created)
        return;
    const SIZE measured = MeasureText(this, text, fontFamily, fontSize, fontStyle, fontUnit);
    minTextSize.cx = std::max(minTextSize.cx, measured.cx);
    minTextSize.cy = std::max(minTextSize.cy, measured.cy);
    if (!explicitSize) {
        RECT r;
        GetRect(&r);
        RECT sized = {r.left, r.top, r.left + minTextSize.cx, r.top + minTextSize.cy};
        SetRect(&sized, false);
    }
}

// Takes exactly four numbers, for left, top, right and bottom; with another count the old lines
// stay. Draw only tests them for zero, so "0,1,0,1" gives lines at the top and bottom, one pixel
// thick whatever the number. The text is kept so that CopyStyleTo can pass it on.
void CxSkinStatic2::SetBorderLine(const std::u16string& value) {
    const std::vector<std::u16string> parts = SplitString(value, u",");
    if (parts.size() != 4)
        return;
    borderLineText = value;
    for (size_t i = 0; i < 4; ++i)
        borderLines[i] = int(ParseDouble(parts[i]));
}

int CxSkinStatic2::PaintSavedBackground(CDC* dc) {
    CDC* saved = GetBackgroundDC();
    if (saved == nullptr || dc == nullptr)
        return 0;
    dc->BitBlt(0, 0, width, height, saved, 0, 0, SRCCOPY);
    return 1;
}

void CxSkinStatic2::Draw(CDC* dc, const RECT*) {
    if (dc == nullptr)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    PrepareGraphics(&graphics);
    const RECT r = {0, 0, width, height};
    const bool enabledAll = IsEnabled(1) != FALSE;
    if (gifMode) {
        // A GIF shows its first frame and nothing else.
        if (gifImage != nullptr)
            DrawImageStretched(&graphics, gifImage, r, 0, 0, 0);
        ResetGraphicsTransform(&graphics);
        return;
    }
    if (contentImage != nullptr) {
        const std::vector<POINT>& clip = GetClipPolygon();
        if (!clip.empty()) {
            std::vector<Gdiplus::Point> points;
            for (const POINT& p : clip)
                points.emplace_back(int(p.x), int(p.y));
            // The drawing helper gets the address of this pointer, so the delete below frees
            // whatever path it leaves there.
            auto* path = new Gdiplus::GraphicsPath;
            path->AddPolygon(points.data(), INT(points.size()));
            DrawImageSupersampled(&graphics, contentImage, r, imageStretchMode, transparency,
                                  enabledAll ? 0 : 1, &path);
            delete path;
        } else {
            DrawImageStretched(&graphics, contentImage, r, imageStretchMode, transparency,
                               enabledAll ? 0 : 1);
        }
    } else if (hasBackColor) {
        Gdiplus::SolidBrush brush{Gdiplus::Color(backColor)};
        graphics.FillRectangle(&brush, 0, 0, width, height);
    }
    if (borderLines[0] || borderLines[1] || borderLines[2] || borderLines[3]) {
        Gdiplus::Pen pen(Gdiplus::Color(borderLineColor), 1);
        const int l = r.left, t = r.top, rr = r.right, b = r.bottom;
        if (borderLines[0])
            graphics.DrawLine(&pen, l, b, l, t - 1);
        if (borderLines[1])
            graphics.DrawLine(&pen, l, t - 1, rr, t - 1);
        if (borderLines[2])
            graphics.DrawLine(&pen, rr, t - 1, rr, b);
        if (borderLines[3])
            graphics.DrawLine(&pen, rr, b, l, b);
    }
    if (!text.empty()) {
        const bool glow = enabledAll && textLighting > 0;
        // A glow forces antialiasing to 1 whatever the control's own setting; a disabled control
        // gets no glow.
        const int aa = glow ? 1 : antialias;
        const ARGB color = enabledAll ? foreColor : disabledForeColor;
        // The glow is drawn first so that the text lies over it. It works from the text without
        // its tags, which would otherwise show up as letters.
        if (markupText) {
            if (glow)
                DrawTextGlow(&graphics, -1, 0, width, height, StripTags(text), fontFamily,
                             int(fontSize), fontStyle,
                             LightenColor(foreColor, kMarkupGlowLightening), kGlowFactor);
            DrawMarkupTextViaBitmap(&graphics, text, RECT{0, 1, width, height + 1}, fontFamily,
                                    fontSize, color, fontStyle, aa);
        } else {
            Gdiplus::FontFamily face(fontFamily.c_str());
            // A font family that is not installed gives way to the GDI+ generic sans serif, so the
            // font is still built on a usable family.
            const Gdiplus::FontFamily* used =
                face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
            Gdiplus::Font font(used, Gdiplus::REAL(fontSize), fontStyle, Gdiplus::Unit(fontUnit));
            Gdiplus::SolidBrush brush{Gdiplus::Color(color)};
            Gdiplus::StringFormat format(formatFlags);
            format.SetAlignment(AlignmentOf(textHAlign));
            format.SetLineAlignment(AlignmentOf(textVAlign));
            format.SetTrimming(Gdiplus::StringTrimming(textTrimming));
            // A box smaller than its text is laid out at the text's size, so nothing wraps
            // or is cut short where the markup asked for neither.
            SIZE layout = {std::max<LONG>(width, minTextSize.cx),
                           std::max<LONG>(height, minTextSize.cy)};
            // The larger box is used only for no-wrap text without an explicit size. Each axis
            // takes the greater value: a box of 60 by 20 with text of 80 by 16 is laid out at 80
            // by 20.
            const bool useLayout = (width < minTextSize.cx || height < minTextSize.cy) &&
                                   formatFlags == 0x1000 && minTextSize.cx > 0 &&
                                   minTextSize.cy > 0 && !explicitSize;
            if (glow)
                DrawTextGlow(&graphics, -1, 0, width, height, text, fontFamily, int(fontSize),
                             fontStyle, LightenColor(foreColor, textLighting), kGlowFactor);
            DrawStringViaBitmap(&graphics, text, r, &font, &format, &brush,
                                useLayout ? &layout : nullptr, aa);
        }
    }
    if (showSelection && !IsEmptyRect(selection)) {
        Gdiplus::Pen outer(Gdiplus::Color(kSelectionOuter), 1);
        Gdiplus::Pen inner(Gdiplus::Color(kSelectionInner), 1);
        const RECT& s = selection;
        graphics.DrawRectangle(&outer, int(s.left), int(s.top), int(s.right - s.left),
                               int(s.bottom - s.top));
        graphics.DrawRectangle(&inner, int(s.left + 1), int(s.top + 1), int(s.right - s.left - 2),
                               int(s.bottom - s.top - 2));
    }
    ResetGraphicsTransform(&graphics);
}

// The point is held inside the control, so a drag past the edge stops at the last pixel. Taking
// the smaller and larger coordinates keeps the rectangle upright in every direction: a press at
// (50, 40) dragged to (20, 10) gives 20, 10, 50, 40.
void CxSkinStatic2::TrackSelection(POINT point) {
    const LONG x = std::clamp<LONG>(point.x, 0, std::max(0, width - 1));
    const LONG y = std::clamp<LONG>(point.y, 0, std::max(0, height - 1));
    const RECT next = {std::min(pressPoint.x, x), std::min(pressPoint.y, y),
                       std::max(pressPoint.x, x), std::max(pressPoint.y, y)};
    if (next.left != selection.left || next.top != selection.top || next.right != selection.right ||
        next.bottom != selection.bottom) {
        selection = next;
        Redraw(0);
    }
}

void CxSkinStatic2::OnLButtonDown(UINT flags, POINT point) {
    CxSkinCtrl::OnLButtonDown(flags, point);
    if (!mouseMode)
        return;
    pressPoint = point;
    dragging = true;
    showSelection = true;
    // One pixel to begin with, because Draw leaves out an empty selection.
    selection = RECT{point.x, point.y, point.x + 1, point.y + 1};
    Redraw(0);
}

void CxSkinStatic2::OnMouseMove(UINT flags, POINT point) {
    if (mouseMode) {
        ApplyCursor(1);
        if (dragging)
            TrackSelection(point);
    }
    CLayerWnd::OnMouseMove(flags, point);
}

// The release point is taken in as the last corner. showSelection is left set, so the frame stays
// visible after the button is up.
void CxSkinStatic2::OnLButtonUp(UINT flags, POINT point) {
    if (mouseMode && dragging) {
        dragging = false;
        TrackSelection(point);
        Redraw(0);
    }
    CLayerWnd::OnLButtonUp(flags, point);
}

int CxSkinStatic2::OnMouseLeave() {
    if (mouseMode) {
        // Leaving the control ends the drag with the selection as last tracked.
        if (dragging) {
            dragging = false;
            Redraw(0);
        }
        ApplyCursor(0);
    }
    return CLayerWnd::OnMouseLeave();
}

// Mouse mode accepts a hit in any mode. Otherwise the control answers only when it is not frozen
// and mode is 0, after the base class has accepted the point.
BOOL CxSkinStatic2::HitTest(POINT point, int mode) {
    if (!CLayerWnd::HitTest(point, mode))
        return FALSE;
    return (mouseMode || (!IsFrozen() && mode == 0)) ? TRUE : FALSE;
}

// The copy carries the style only; Create is not called on it here.
CxSkinCtrl* CxSkinStatic2::Clone() {
    auto* copy = new CxSkinStatic2;
    CopyStyleTo(copy);
    return copy;
}

void CxSkinStatic2::CopyStyleTo(CxSkinCtrl* target) {
    CxSkinCtrl::CopyStyleTo(target);
    // A target of another class still receives the common style from the base call and stops here.
    auto* other = dynamic_cast<CxSkinStatic2*>(target);
    if (other == nullptr)
        return;
    other->SetTextWrapping(formatFlags);
    other->borderLineColor = borderLineColor;
    other->SetBorderLine(borderLineText);
    other->explicitSize = explicitSize;
    // Copying the bare pointer is enough, since the cache owns the image and neither control
    // deletes it.
    other->contentImage = contentImage;
}
