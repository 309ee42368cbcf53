/*
 * Draws a push button from state images, an optional content picture and a caption, and turns
 * mouse and key input into calls on a button listener. Create sizes the button where needed, makes
 * the layer and binds the listener. The input handlers mostly flip the hover and pressed flags and
 * ask for a redraw; Draw then has ChooseLook resolve those flags into one image, content picture
 * and text colour for DrawImageAndContent and DrawCaption. A click runs from OnLButtonUp to
 * FireClick, and PressByKey takes the same route with a made-up press at the button's centre.
 */
#include "panel/skin/skin_button.h"

#include <algorithm>
#include <vector>

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_parsing.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32user/winuser.h"

namespace {

// End caps of a three-part state image, in pixels.
constexpr int kCapSize = 15;
// What a text with a glow needs around it when the button sizes itself.
constexpr int kGlowMargin = 3;

// A missing image counts as (0, 0), so the layout code can measure optional images without testing
// them first.
SIZE SizeOf(Gdiplus::Bitmap* image) {
    return image != nullptr ? SIZE{LONG(image->GetWidth()), LONG(image->GetHeight())} : SIZE{0, 0};
}

std::vector<std::u16string> Words(const std::u16string& text) {
    return SplitString(text, u" ");
}

// Joins the words of the half-open range [from, to) with single spaces: {"a", "b", "c"} with 1 and
// 3 gives "b c". An empty range gives an empty string.
std::u16string Join(const std::vector<std::u16string>& words, size_t from, size_t to) {
    std::u16string line;
    for (size_t i = from; i < to; ++i) {
        if (!line.empty())
            line += u' ';
        line += words[i];
    }
    return line;
}

}  // namespace

CxSkinButton2::CxSkinButton2() {
    // LineLimit lays out only whole lines. AutoSizeFromImage replaces it with NoWrap when the text
    // alone sets the size.
    formatFlags = Gdiplus::StringFormatFlagsLineLimit;
    text.clear();
}

CxSkinButton2::~CxSkinButton2() = default;

// One zero dimension is enough to start the automatic sizing, which may then replace the other one
// too. The rectangle is built afterwards because the sizing can also move left and top.
int CxSkinButton2::Create() {
    if (width == 0 || height == 0)
        AutoSizeFromImage();
    RECT r = {left, top, left + width, top + height};
    const int result = Create(&r, parentLayer, pendingId);
    if (!result)
        return result;
    if (parentObject != nullptr)
        listener = GetEventListener(this);
    Update();
    return result;
}

// The images load in order, so when one throws, those before it are already in place and those
// after it keep their old value.
void CxSkinButton2::SetPowerSkin(const std::u16string& normal, const std::u16string& down,
                                 const std::u16string& over, const std::u16string& disabled) {
    LoadSkinBitmapInto(&checkedNormal, normal, u"SetPowerSkin: failed to load power skin (%s)!");
    LoadSkinBitmapInto(&checkedPressed, down, u"SetPowerSkin: failed to load down image (%s)!");
    LoadSkinBitmapInto(&checkedHover, over, u"SetPowerSkin: failed to load over image (%s)!");
    LoadSkinBitmapInto(&checkedDisabled, disabled,
                       u"SetPowerSkin: failed to load disabled image (%s)!");
}

void CxSkinButton2::SetContentSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&contentNormal, path, u"SetContentSkin: failed to load content skin (%s)!");
}

void CxSkinButton2::SetContentDownSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&contentPressed, path,
                       u"SetContentDownSkin: failed to load content down skin (%s)!");
}

void CxSkinButton2::SetContentOverSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&contentHover, path,
                       u"SetContentOverSkin: failed to load content over skin (%s)!");
}

void CxSkinButton2::SetContentSelectedSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&contentChecked, path,
                       u"SetContentDownSkin: failed to load content down skin (%s)!");
}

void CxSkinButton2::SetContentDisableSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&contentDisabled, path,
                       u"SetContentDisableSkin: failed to load content disable skin (%s)!");
}

void CxSkinButton2::SetNormalSkin(const std::u16string& path) {
    // The cache owns the images; the button only lets go of its pointers.
    if (imageDisabled == imageNormal)
        imageDisabled = nullptr;
    // Cleared before the load because the loader leaves its target alone on an empty path; this is
    // what lets an empty path remove the normal image.
    imageNormal = nullptr;
    LoadSkinBitmapInto(&imageNormal, path, u"SetNormalSkin: failed to load normal skin (%s)!");
}

void CxSkinButton2::SetOverSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&imageHover, path, u"SetSkin: failed to load over image (%s)!");
}

void CxSkinButton2::SetDisabledSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&imageDisabled, path, u"SetSkin: failed to load disabled image (%s)!");
}

void CxSkinButton2::SetDownSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&imagePressed, path, u"SetSkin: failed to load down image (%s)!");
}

void CxSkinButton2::SetStateSkin(int state, const std::u16string& path) {
    switch (state) {
        case 0:
            SetNormalSkin(path);
            break;
        case 1:
            SetOverSkin(path);
            break;
        case 2:
            SetDownSkin(path);
            break;
        case 3:
            SetDisabledSkin(path);
            break;
        default:
            break;
    }
}

void CxSkinButton2::SetPowerNormalSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&checkedNormal, path, u"SetPowerSkin: failed to load power skin (%s)!");
}

void CxSkinButton2::SetPowerOverSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&checkedHover, path, u"SetPowerSkin: failed to load over image (%s)!");
}

void CxSkinButton2::SetPowerDownSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&checkedPressed, path, u"SetPowerSkin: failed to load down image (%s)!");
}

void CxSkinButton2::SetPowerDisabledSkin(const std::u16string& path) {
    LoadSkinBitmapInto(&checkedDisabled, path,
                       u"SetPowerSkin: failed to load disabled image (%s)!");
}

// Compares the raw values, and an unchanged value causes neither a redraw nor a tooltip update.
// The listener is not told, so page code can call this from its own click handler without a loop.
void CxSkinButton2::SetCheck(int value, int redraw) {
    if (value == checked)
        return;
    checked = value;
    if (redraw)
        Redraw(0);
    // The tooltip is swapped only when both texts exist; with one of them missing, the tooltip
    // shown stays as it was.
    if (!tooltip.empty() && !checkTooltip.empty())
        UpdateTooltipText(checked ? checkTooltip : tooltip);
}

// Throws before storing, so a bad value leaves the old alignment. When drawing, 1 puts the content
// picture at the left edge, while 0 and 2 both centre it.
void CxSkinButton2::SetContentImageAlign(int align) {
    if (align < 0 || align > 2) {
        throw new CxSkinControlsException(
            FormatString(u"SetContentImageAlign: nAlign is invalid (nAlign=%d)!", align).c_str());
    }
    contentAlign = align;
}

// The flag records that a colour was given, since every ARGB value is a legal colour and none
// could stand for "not set". The hover and pressed colours work the same way.
void CxSkinButton2::SetSelectedForeColor(ARGB color) {
    checkedColor = color;
    checkedColorSet = 1;
}

void CxSkinButton2::SetOverForeColor(ARGB color) {
    hoverColor = color;
    hoverColorSet = 1;
}

void CxSkinButton2::SetDownForeColor(ARGB color) {
    pressedColor = color;
    pressedColorSet = 1;
}

SIZE CxSkinButton2::GetNormalImageSize() {
    return SizeOf(imageNormal);
}

// Starts from the image size and fits the text to it. With an 80x24 image and a 100x16 text,
// position 1 gives 106x24 (only the side that is too small grows) and position 3 gives 180x24 (the
// text's width is added). Without an image the text alone decides: 106x20. With neither image nor
// text the size stays as it was.
void CxSkinButton2::AutoSizeFromImage() {
    const SIZE image = SizeOf(imageNormal);
    if (imageNormal != nullptr) {
        width = image.cx;
        height = image.cy;
        baseWidth = width;
        baseHeight = height;
    }
    if (text.empty())
        return;
    // Before the layer exists the text is measured through the parent's host.
    CLayerWnd* measuring = parent != nullptr ? static_cast<CLayerWnd*>(this) : parentLayer;
    const SIZE t = MeasureText(measuring, text, fontFamily, fontSize, fontStyle, fontUnit);
    if (imageNormal != nullptr && image.cx > 0 && image.cy > 0) {
        if (textPosition == 1) {
            if (width < t.cx)
                width = t.cx + 6;
            if (height < t.cy)
                height = t.cy + 4;
        } else if (textPosition == 3) {
            width += t.cx;
            if (height < t.cy)
                height = t.cy;
        }
    } else {
        // The size below is that of the text on one line, so wrapping is switched off to have it
        // drawn that way. The flag stays set after this call.
        formatFlags = Gdiplus::StringFormatFlagsNoWrap;
        textTrimming = 0;
        width = t.cx + 6;
        height = t.cy + 4;
        // A glow reaches past the letters. The box grows by 6 pixels each way, twice kGlowMargin,
        // and moves up and left by kGlowMargin, so the text keeps its place: a 100x16 text gets
        // 112x26 instead of 106x20.
        if (textLighting > 0 || hoverLighting > 0 || pressedLighting > 0) {
            left -= kGlowMargin;
            top -= kGlowMargin;
            width = t.cx + 12;
            height = t.cy + 10;
        }
    }
    // Stored again because the text may have changed the size since the image set it.
    baseWidth = width;
    baseHeight = height;
}

// Sizes the button again without moving it. AutoSizeFromImage shifts left and top for a glowing
// text, so both are put back; otherwise each call would push the button another 3 pixels up and
// left.
void CxSkinButton2::AutoSize() {
    RECT r;
    GetRect(&r);
    const int keepLeft = left, keepTop = top;
    AutoSizeFromImage();
    left = keepLeft;
    top = keepTop;
    RECT sized = {r.left, r.top, r.left + width, r.top + height};
    SetRect(&sized, false);
}

// The right and bottom edges are outside: in a client area 50 wide, x = 49 is inside and x = 50 is
// not.
bool CxSkinButton2::InsideClient(POINT point) {
    RECT client;
    GetClientRect(&client);
    return point.x >= client.left && point.x < client.right && point.y >= client.top &&
           point.y < client.bottom;
}

// Ignores the clip rectangle and paints the whole button. The look is chosen once, so image,
// content and caption all belong to the same state.
void CxSkinButton2::Draw(CDC* dc, const RECT*) {
    if (dc == nullptr)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    PrepareGraphics(&graphics);
    const Look look = ChooseLook();
    DrawImageAndContent(&graphics, look.image, RECT{0, 0, width, height}, look.content, look.faded);
    if (!text.empty())
        DrawCaption(&graphics, look.textColor, look.image, look.content);
    ResetGraphicsTransform(&graphics);
}

// Disabled wins over pressed, and pressed over hover. The normal look is laid down first, the
// checked set replaces what it has, and the state then replaces only what it has a picture or
// colour for. So a checked button under the mouse without a checked hover image keeps the checked
// normal image; the unchecked hover image is not used.
CxSkinButton2::Look CxSkinButton2::ChooseLook() {
    Look look = {imageNormal, contentNormal, foreColor, false};
    if (checked) {
        if (contentChecked)
            look.content = contentChecked;
        if (checkedNormal)
            look.image = checkedNormal;
    }
    if (!IsEnabled(1)) {
        Gdiplus::Bitmap* disabled = checked ? checkedDisabled : imageDisabled;
        if (disabled)
            look.image = disabled;
        // Without an image of its own the state is shown by fading the normal one.
        look.faded = disabled == nullptr || disabled == imageNormal || disabled == checkedNormal;
        if (contentDisabled)
            look.content = contentDisabled;
        look.textColor = disabledForeColor;
        return look;
    }
    if (pressed) {
        if (pressedColorSet)
            look.textColor = pressedColor;
        if (imagePressed)
            look.image = imagePressed;
        if (contentPressed)
            look.content = contentPressed;
        // Comes after the plain pressed image so that the checked one wins; a checked button
        // without it shows the plain pressed image.
        if (checked && checkedPressed)
            look.image = checkedPressed;
        return look;
    }
    if (hover) {
        Gdiplus::Bitmap* hovered = checked ? checkedHover : imageHover;
        if (hovered)
            look.image = hovered;
        if (contentHover)
            look.content = contentHover;
        if (hoverColorSet)
            look.textColor = hoverColor;
    }
    // Applied last, so on a checked button this colour beats the hover colour. The disabled and
    // pressed states have returned by now and keep their own.
    if (checked && checkedColorSet)
        look.textColor = checkedColor;
    return look;
}

void CxSkinButton2::DrawImageAndContent(Gdiplus::Graphics* graphics, Gdiplus::Bitmap* image,
                                        RECT box, Gdiplus::Bitmap* content, bool faded) {
    if (image != nullptr) {
        RECT at = box;
        // With the text on the right, the image keeps its own width at the left and is centred
        // vertically. In a box 30 high, an image 20 high leaves 10 spare rows, 5 above and 5
        // below. An image larger than the box is confined to the box.
        if (textPosition == 3) {
            const SIZE size = SizeOf(image);
            if (size.cx < box.right - box.left)
                at.right = at.left + size.cx;
            const int spare = (box.bottom - box.top) - size.cy;
            if (spare > 0) {
                at.top += spare / 2;
                at.bottom -= spare / 2;
            }
        }
        DrawImageThreeSlice(graphics, image, at, transparency, faded ? 1 : 0, threePartStretch, 1,
                            kCapSize, kCapSize);
    }
    if (content == nullptr)
        content = contentNormal;
    if (content == nullptr)
        return;
    const SIZE size = SizeOf(content);
    // A positive text offset also bounds the area the content picture is centred in, which places
    // the picture in the space before the shifted text. With an offset of 30, a picture 20 wide
    // starts at x = 5.
    const int boxWidth = textOffsetX > 0 ? textOffsetX : box.right - box.left;
    const int boxHeight = textOffsetY > 0 ? textOffsetY : box.bottom - box.top;
    const int x = contentAlign == 1 ? box.left + 3 : box.left + (boxWidth - size.cx) / 2;
    // The added 1 rounds an odd remainder downwards on the screen: a picture 16 high in a box 25
    // high starts at row 5, not 4.
    const int y = box.top + (boxHeight - size.cy + 1) / 2;
    // The size is passed explicitly because GDI+ would otherwise scale the picture by the
    // resolution stored in it.
    graphics->DrawImage(content, x, y, size.cx, size.cy);
}

// Left-aligned content 16 wide starts the caption at 21. Position 3 overrides that and starts it
// after the image and the gap: a 16 wide image with a gap of 2 in a button 100 wide gives 18 to
// 116. The offsets move only the left and top edges, so they also shrink the box.
RECT CxSkinButton2::CaptionBox(Gdiplus::Bitmap* image, Gdiplus::Bitmap* content) {
    RECT box = {0, 0, width, height};
    if (content != nullptr && contentAlign == 1)
        box.left = SizeOf(content).cx + 5;
    if (textPosition == 3) {
        const SIZE size = SizeOf(image);
        box.left = size.cx + GetTextGap();
        box.right = width + size.cx;
    }
    box.left += textOffsetX;
    box.top += textOffsetY;
    return box;
}

RECT CxSkinButton2::GetCaptionBox() {
    const Look look = ChooseLook();
    return CaptionBox(look.image, look.content);
}

void CxSkinButton2::DrawCaption(Gdiplus::Graphics* graphics, ARGB color, Gdiplus::Bitmap* image,
                                Gdiplus::Bitmap* content) {
    Gdiplus::FontFamily face(fontFamily.c_str());
    // A font family that is not installed is replaced by the generic sans serif, so the caption
    // still appears. GDI+ owns that shared object; it must not be deleted.
    const Gdiplus::FontFamily* family =
        face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
    const auto unit = static_cast<Gdiplus::Unit>(fontUnit);
    Gdiplus::Font font(family, Gdiplus::REAL(fontSize), fontStyle, unit);
    Gdiplus::SolidBrush brush{Gdiplus::Color(color)};
    Gdiplus::StringFormat format;
    format.SetAlignment(static_cast<Gdiplus::StringAlignment>(textHAlign));
    format.SetLineAlignment(static_cast<Gdiplus::StringAlignment>(textVAlign));
    format.SetTrimming(static_cast<Gdiplus::StringTrimming>(textTrimming));
    format.SetFormatFlags(formatFlags);

    const RECT box = CaptionBox(image, content);
    // This tests whether any glow is configured, not whether one shows now. The split into one or
    // two lines below is therefore the same with the glow on or off, and the text does not
    // rearrange itself when it lights up.
    if (textLighting <= 0 && hoverLighting <= 0 && pressedLighting <= 0) {
        DrawStringViaBitmap(graphics, text, box, &font, &format, &brush, nullptr, 1);
        return;
    }
    // A disabled button does not glow. The hover and pressed strengths count only in their own
    // state, and checked counts as pressed here.
    const bool glow = IsEnabled(1) && (textLighting > 0 || (hover && hoverLighting > 0) ||
                                       ((checked || pressed) && pressedLighting > 0));
    const ARGB glowColor = LightenColor(color, hover ? hoverLighting : pressedLighting);
    // Used for measuring only: one size larger than the drawing font, it leaves some slack so that
    // the text fits the box made from its width.
    Gdiplus::Font larger(family, Gdiplus::REAL(fontSize + 1), fontStyle, unit);
    const SIZE measured = MeasureString(graphics, text.c_str(), int(text.size()), &larger, 0);
    const int w = measured.cx;
    const int c = (box.left + box.right) / 2;
    // A text without a space cannot be split, so it stays on one line even when too wide and then
    // sticks out evenly on both sides.
    if (box.right - box.left >= w || text.find(u' ') == std::u16string::npos) {
        // The right edge is the left edge plus w, not c + w / 2, to keep the full width when w is
        // odd: c = 50 and w = 41 give 30 to 71.
        RECT line = {c - w / 2, box.top, c - w / 2 + w, box.bottom};
        DrawGlowText(graphics, text, line, &font, &brush, &format, glow, glowColor, 11, false);
        return;
    }
    // Too wide with a glow: the words go into two centred lines.
    const std::vector<std::u16string> words = Words(text);
    // Splits by word count, not by width, and the second line takes the odd word: five words
    // become two and three.
    const size_t half = words.size() / 2;
    const std::u16string lines[2] = {Join(words, 0, half), Join(words, half, words.size())};
    // For a box from 0 to 40 the lines get 2 to 21 and 20 to 38, moving both towards the middle
    // with a row of overlap.
    const RECT boxes[2] = {{box.left, box.top + 2, box.right, (box.bottom + box.top + 2) / 2},
                           {box.left, (box.bottom + box.top) / 2, box.right, box.bottom - 2}};
    for (int i = 0; i < 2; ++i) {
        const SIZE size =
            MeasureString(graphics, lines[i].c_str(), int(lines[i].size()), &larger, 0);
        RECT line = {c - size.cx / 2, boxes[i].top, c - size.cx / 2 + size.cx, boxes[i].bottom};
        DrawGlowText(graphics, lines[i], line, &font, &brush, &format, glow, glowColor, 10, true);
    }
}

// The glow is painted first so that the text lies on top of it. Only the copy of the box is
// widened; the text keeps the box it was given.
void CxSkinButton2::DrawGlowText(Gdiplus::Graphics* graphics, const std::u16string& line, RECT box,
                                 const Gdiplus::Font* font, const Gdiplus::Brush* brush,
                                 const Gdiplus::StringFormat* format, bool glow, ARGB glowColor,
                                 int scale, bool twoLines) {
    if (glow) {
        RECT area = box;
        const int w = area.right - area.left;
        if (twoLines) {
            area.left -= 4;
            area.top -= 4;
            area.right += 4;
            area.bottom += 4;
        } else {
            // Short texts get a relatively wider glow, as a twentieth of their width would hardly
            // show: 30 pixels widen by 6 on each side, 100 pixels by 5.
            const int widen = w > 39 ? w / 20 : w / 5;
            area.left -= widen;
            area.right += widen;
        }
        // Moves the glow up one pixel without changing its height.
        area.top -= 1;
        area.bottom -= 1;
        DrawTextGlow(graphics, area.left, area.top, area.right - area.left, area.bottom - area.top,
                     line, fontFamily, int(fontSize), fontStyle, glowColor, scale);
    }
    DrawStringViaBitmap(graphics, line, box, font, format, brush, nullptr, 1);
}

// Only the first move over the button repaints it. The hover flag is kept for a disabled button
// too; ChooseLook tests for disabled before it looks at the flag.
void CxSkinButton2::OnMouseMove(UINT flags, POINT point) {
    if (IsEnabled(1))
        ApplyCursor(1);
    if (!hover) {
        hover = true;
        Redraw(0);
    }
    CLayerWnd::OnMouseMove(flags, point);
}

void CxSkinButton2::OnLButtonDown(UINT flags, POINT point) {
    CxSkinCtrl::OnLButtonDown(flags, point);
    pressed = true;
    Redraw(0);
}

// The flags are reset and the redraw requested before the click, because the listener may destroy
// the button; FireClick must stay the last step. Hover is cleared as well and returns with the
// next mouse move.
void CxSkinButton2::OnLButtonUp(UINT flags, POINT point) {
    hover = false;
    pressed = false;
    Redraw(0);
    CLayerWnd::OnLButtonUp(flags, point);
    if (!clickArmed) {
        clickArmed = 1;
        return;
    }
    // Letting go outside the button cancels the click.
    if (InsideClient(point))
        FireClick();
}

void CxSkinButton2::OnKeyDown(UINT key, UINT, UINT flags) {
    // A held key repeats its key-down: the button is pressed once.
    constexpr UINT kRepeatFlag = 0x4000;
    // The flags are the high word of the key message's lParam, so its "key was already down" bit
    // 30 appears here as bit 14.
    if ((key == VK_SPACE || key == VK_RETURN) && !(flags & kRepeatFlag))
        PressByKey();
}

void CxSkinButton2::PressByKey() {
    if (!IsEnabled(1))
        return;
    RECT client;
    GetClientRect(&client);
    // The centre passes the InsideClient test in OnLButtonUp, so the release counts as a click. An
    // empty client area fails that test and fires nothing.
    const POINT centre = {client.right / 2, client.bottom / 2};
    CLayerWnd* root = GetRootLayer();
    // Read before the press, which can move the focus to this button. It stays null without a root
    // layer, so the later test on it also covers the use of root.
    CLayerWnd* focused = root != nullptr ? root->GetFocusLayer() : nullptr;
    OnLButtonDown(0, centre);
    // The press took the capture as a mouse press does; no mouse release will give it back.
    if (root != nullptr && root->GetCaptureLayer() == this)
        root->SetCaptureLayer(nullptr);
    // A key that stands for this button's click (Return in a text box for the default button)
    // leaves the keyboard where it was, before the click runs: a box the click opens gives it
    // back there.
    if (focused != nullptr && focused != this && root->GetFocusLayer() == this) {
        if (auto* box = dynamic_cast<CxSkinTextBox*>(focused))
            box->ReturnFocus();
        else
            focused->SetFocus();
    }
    // Shares the mouse path, clickArmed included: while that is 0, the key press only arms the
    // button again.
    OnLButtonUp(0, centre);
}

void CxSkinButton2::OnLButtonDblClk(UINT, POINT point) {
    if (InsideClient(point) && IsEnabled(1) && listener != nullptr)
        listener->OnButtonDblClick(GetName());
}

// The listener runs before the last two steps here, unlike in a left click, so its handler must
// leave the button alive.
void CxSkinButton2::OnRButtonUp(UINT flags, POINT point) {
    if (InsideClient(point) && IsEnabled(1) && listener != nullptr)
        listener->OnButtonRButtonUp(GetName());
    pressed = false;
    CLayerWnd::OnRButtonUp(flags, point);
}

// Leaving drops the pressed look, but OnLButtonUp does not consult that flag: a pointer that comes
// back before the release still clicks.
int CxSkinButton2::OnMouseLeave() {
    if (hover || pressed) {
        hover = false;
        pressed = false;
        Redraw(0);
    }
    ApplyCursor(0);
    return CLayerWnd::OnMouseLeave();
}

void CxSkinButton2::FireClick() {
    if (IsEnabled(1) && listener != nullptr)
        listener->OnButtonClick(GetName());
}

void CxSkinButton2::Localize(int toDisplay) {
    CxSkinCtrl::Localize(toDisplay);
    if (checkTooltip.empty())
        return;
    const std::u16string translated =
        GetSkinShellServices()->TranslateText(checkTooltip, toDisplay);
    // An empty translation keeps the present text, so a missing entry does not lose the tooltip.
    if (translated.empty())
        return;
    checkTooltip = translated;
    // The checked tooltip is on show only while the button is checked; otherwise the new text
    // waits for SetCheck.
    if (toDisplay && checked)
        UpdateTooltipText(checkTooltip);
}

// Makes a plain CxSkinButton2, so a derived class that wants its own type back has to override
// this.
CxSkinCtrl* CxSkinButton2::Clone() {
    auto* copy = new CxSkinButton2;
    CopyStyleTo(copy);
    return copy;
}

// Any control takes the base class's part; the rest needs a button as target. The image pointers
// are shared, which works because the image cache owns the bitmaps. Hover and pressed are left out
// here, being states of the moment. A new look field has to be added to this list, or clones lose
// it.
void CxSkinButton2::CopyStyleTo(CxSkinCtrl* target) {
    CxSkinCtrl::CopyStyleTo(target);
    auto* button = dynamic_cast<CxSkinButton2*>(target);
    if (button == nullptr)
        return;
    button->contentNormal = contentNormal;
    button->contentPressed = contentPressed;
    button->contentHover = contentHover;
    button->contentChecked = contentChecked;
    button->contentDisabled = contentDisabled;
    button->imageNormal = imageNormal;
    button->imagePressed = imagePressed;
    button->imageDisabled = imageDisabled;
    button->imageHover = imageHover;
    button->checkedNormal = checkedNormal;
    button->checkedPressed = checkedPressed;
    button->checkedHover = checkedHover;
    button->checkedDisabled = checkedDisabled;
    button->contentAlign = contentAlign;
    button->checkTooltip = checkTooltip;
    button->checkedColorSet = checkedColorSet;
    button->checkedColor = checkedColor;
    button->pressedColorSet = pressedColorSet;
    button->pressedColor = pressedColor;
    button->hoverColorSet = hoverColorSet;
    button->hoverColor = hoverColor;
    button->textPosition = textPosition;
    button->hoverLighting = hoverLighting;
    button->pressedLighting = pressedLighting;
    button->textOffsetX = textOffsetX;
    button->textOffsetY = textOffsetY;
    // Assigned directly, so the copy causes no redraw and no tooltip change in the target.
    button->checked = checked;
    button->threePartStretch = threePartStretch;
    // The copy reports to the same listener until its own Create looks one up, which happens only
    // when it has a parent object.
    button->listener = listener;
}
