// The skin's push button, base of the check box, the radio button and the repeat button: one of
// several state images (normal, under the mouse, pressed, disabled, and a "checked" set), an
// optional content image placed inside it and its text with an optional glow. It reports left
// clicks, right-button releases and double clicks by control name to its button listener.
// Image setters load through the skin image cache and throw CxSkinControlsException when a
// non-empty path does not load; an empty path changes nothing (the normal image excepted).
#pragma once

#include <string>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_ctrl.h"

namespace Gdiplus {
class Bitmap;
class Font;
class Graphics;
class StringFormat;
class Brush;
}  // namespace Gdiplus

struct IxSkinButton : virtual IxSkinCtrl {
    // The four checked images; each empty path is skipped.
    virtual void SetPowerSkin(const std::u16string& normal, const std::u16string& pressed,
                              const std::u16string& hover, const std::u16string& disabled) = 0;
    virtual void SetContentSkin(const std::u16string& path) = 0;
    virtual void SetContentDownSkin(const std::u16string& path) = 0;
    virtual void SetContentOverSkin(const std::u16string& path) = 0;
    virtual void SetContentSelectedSkin(const std::u16string& path) = 0;
    virtual void SetContentDisableSkin(const std::u16string& path) = 0;
    // An empty path removes the normal image.
    virtual void SetNormalSkin(const std::u16string& path) = 0;
    virtual void SetOverSkin(const std::u16string& path) = 0;
    virtual void SetDisabledSkin(const std::u16string& path) = 0;
    virtual void SetDownSkin(const std::u16string& path) = 0;
    virtual void SetPowerNormalSkin(const std::u16string& path) = 0;
    virtual void SetPowerOverSkin(const std::u16string& path) = 0;
    virtual void SetThreePartStretch(int stretch) = 0;
    virtual int GetCheckState() = 0;
    // Sets the check state without raising an event.
    virtual void SetCheckState(int checked, int redraw) = 0;
    virtual int GetCheck() = 0;
    virtual void SetCheck(int checked, int redraw) = 0;
    // 0 to 2; any other value throws.
    virtual void SetContentImageAlign(int align) = 0;
    virtual void SetCheckTooltip(const std::u16string& text) = 0;
    virtual void SetSelectedForeColor(ARGB color) = 0;
    virtual void SetOverForeColor(ARGB color) = 0;
    virtual void SetDownForeColor(ARGB color) = 0;
    // 1 "IN", 2 "LEFT" (drawn as "IN"), 3 "RIGHT" (the text right of the image).
    virtual void SetTextPosition(int position) = 0;
    virtual void SetOverTextLighting(int lighting) = 0;
    virtual void SetDownTextLighting(int lighting) = 0;
    virtual void SetTextOffsetX(int offset) = 0;
    virtual void SetTextOffsetY(int offset) = 0;

protected:
    ~IxSkinButton() = default;
};

class CxSkinButton2 : public CxSkinCtrl, public virtual IxSkinButton {
public:
    // What the button shows in its present state.
    struct Look {
        Gdiplus::Bitmap* image;
        Gdiplus::Bitmap* content;
        ARGB textColor;
        // Drawn at 40 % opacity: disabled without a disabled image of its own.
        bool faded;
    };

    CxSkinButton2();
    ~CxSkinButton2() override;

    // IxSkinObject: sizes itself from its image or text when the markup gave no size, then
    // creates the layer and binds the page handler's button listener.
    int Create() override;
    using CxSkinCtrl::Create;

    // IxSkinButton.
    void SetPowerSkin(const std::u16string& normal, const std::u16string& pressed,
                      const std::u16string& hover, const std::u16string& disabled) override;
    void SetContentSkin(const std::u16string& path) override;
    void SetContentDownSkin(const std::u16string& path) override;
    void SetContentOverSkin(const std::u16string& path) override;
    void SetContentSelectedSkin(const std::u16string& path) override;
    void SetContentDisableSkin(const std::u16string& path) override;
    void SetNormalSkin(const std::u16string& path) override;
    void SetOverSkin(const std::u16string& path) override;
    void SetDisabledSkin(const std::u16string& path) override;
    void SetDownSkin(const std::u16string& path) override;
    void SetPowerNormalSkin(const std::u16string& path) override;
    void SetPowerOverSkin(const std::u16string& path) override;
    void SetThreePartStretch(int stretch) override { threePartStretch = stretch; }
    int GetCheckState() override { return checked; }
    void SetCheckState(int value, int redraw) override { SetCheck(value, redraw); }
    int GetCheck() override { return checked; }
    void SetCheck(int value, int redraw) override;
    void SetContentImageAlign(int align) override;
    void SetCheckTooltip(const std::u16string& text) override { checkTooltip = text; }
    void SetSelectedForeColor(ARGB color) override;
    void SetOverForeColor(ARGB color) override;
    void SetDownForeColor(ARGB color) override;
    void SetTextPosition(int position) override { textPosition = position; }
    void SetOverTextLighting(int lighting) override { hoverLighting = lighting; }
    void SetDownTextLighting(int lighting) override { pressedLighting = lighting; }
    void SetTextOffsetX(int offset) override { textOffsetX = offset; }
    void SetTextOffsetY(int offset) override { textOffsetY = offset; }

    // The image of a state: 0 normal, 1 under the mouse, 2 pressed, 3 disabled; other states
    // change nothing.
    void SetStateSkin(int state, const std::u16string& path);
    // The checked pressed and checked disabled images (used by the check box interface).
    void SetPowerDownSkin(const std::u16string& path);
    void SetPowerDisabledSkin(const std::u16string& path);
    // The normal image's size; (0, 0) without one.
    SIZE GetNormalImageSize();
    // The gap between the image and a text placed right of it.
    virtual int GetTextGap() { return 2; }

    // Layer and control operations.
    void Draw(CDC* dc, const RECT* clip) override;
    // Space and Enter press the button as a click does.
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
    // A click from the keyboard: the button goes down and up under no pointer, and the click is
    // reported as one made inside it. Nothing for a disabled button. The listener may close the
    // button's window: nothing of the button is touched after the click.
    void PressByKey();
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnMouseMove(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    void OnLButtonDblClk(UINT flags, POINT point) override;
    void OnRButtonUp(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    CxSkinCtrl* Clone() override;
    void CopyStyleTo(CxSkinCtrl* target) override;
    void Localize(int toDisplay) override;
    void AutoSize() override;

    // The image, content image and text colour for the state (pressed, hover, checked,
    // disabled) and the images there are.
    Look ChooseLook();
    // Where the caption is laid out in the control's coordinates, for the present look; the
    // layer clips what lies past the control's own width.
    RECT GetCaptionBox();
    bool HasTextGlow() const {
        return textLighting > 0 || hoverLighting > 0 || pressedLighting > 0;
    }
    // Reports a click to the listener when the button is enabled and bound.
    void FireClick();
    bool IsHoverLook() const { return hover; }
    bool IsPressedLook() const { return pressed; }
    IxSkinButtonListener* GetListener() const { return listener; }
    void SetListener(IxSkinButtonListener* value) { listener = value; }

    // While 0, the next left-button release fires no click and sets it back to 1; a radio
    // button ignores presses and releases entirely while it is 0.
    int clickArmed = 1;

protected:
    // The size of the normal image, grown or set by the text as the text position asks.
    void AutoSizeFromImage();
    bool InsideClient(POINT point);
    void DrawImageAndContent(Gdiplus::Graphics* graphics, Gdiplus::Bitmap* image, RECT box,
                             Gdiplus::Bitmap* content, bool faded);
    RECT CaptionBox(Gdiplus::Bitmap* image, Gdiplus::Bitmap* content);
    void DrawCaption(Gdiplus::Graphics* graphics, ARGB color, Gdiplus::Bitmap* image,
                     Gdiplus::Bitmap* content);
    void DrawGlowText(Gdiplus::Graphics* graphics, const std::u16string& line, RECT box,
                      const Gdiplus::Font* font, const Gdiplus::Brush* brush,
                      const Gdiplus::StringFormat* format, bool glow, ARGB glowColor, int scale,
                      bool twoLines);

    bool hover = false;
    bool pressed = false;
    // Content images: normal, pressed, hover, checked, disabled.
    Gdiplus::Bitmap* contentNormal = nullptr;
    Gdiplus::Bitmap* contentPressed = nullptr;
    Gdiplus::Bitmap* contentHover = nullptr;
    Gdiplus::Bitmap* contentChecked = nullptr;
    Gdiplus::Bitmap* contentDisabled = nullptr;
    // State images.
    Gdiplus::Bitmap* imageNormal = nullptr;
    Gdiplus::Bitmap* imagePressed = nullptr;
    Gdiplus::Bitmap* imageDisabled = nullptr;
    Gdiplus::Bitmap* imageHover = nullptr;
    // The checked set.
    Gdiplus::Bitmap* checkedNormal = nullptr;
    Gdiplus::Bitmap* checkedPressed = nullptr;
    Gdiplus::Bitmap* checkedHover = nullptr;
    Gdiplus::Bitmap* checkedDisabled = nullptr;
    int contentAlign = 2;
    std::u16string checkTooltip;
    int checkedColorSet = 0;
    ARGB checkedColor = 0xFFFFFFFF;
    int pressedColorSet = 0;
    ARGB pressedColor = 0xFFFFFFFF;
    int hoverColorSet = 0;
    ARGB hoverColor = 0xFFFFFFFF;
    int textPosition = 1;
    int hoverLighting = 0;
    int pressedLighting = 0;
    int textOffsetX = 0;
    int textOffsetY = 0;
    int checked = 0;
    int threePartStretch = 0;
    IxSkinButtonListener* listener = nullptr;
};
