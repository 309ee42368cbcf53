// The button family: push button, check box, radio button and repeat button. Image setters load
// through the skin image cache and throw CxSkinControlsException when a non-empty path does not
// load; an empty path changes nothing.
#pragma once

#include <string>

#include "panel/skin/skin_ctrl.h"

struct IxSkinButton : virtual IxSkinCtrl {
    // The four checked images; each empty path is skipped.
    virtual void SetPowerSkin(const std::u16string& normal, const std::u16string& pressed,
                              const std::u16string& hover, const std::u16string& disabled) = 0;
    virtual void SetContentSkin(const std::u16string& path) = 0;
    virtual void SetContentDownSkin(const std::u16string& path) = 0;
    virtual void SetContentOverSkin(const std::u16string& path) = 0;
    virtual void SetContentSelectedSkin(const std::u16string& path) = 0;
    virtual void SetContentDisableSkin(const std::u16string& path) = 0;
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
    // 1 "IN", 2 "LEFT", 3 "RIGHT".
    virtual void SetTextPosition(int position) = 0;
    virtual void SetOverTextLighting(int lighting) = 0;
    virtual void SetDownTextLighting(int lighting) = 0;
    virtual void SetTextOffsetX(int offset) = 0;
    virtual void SetTextOffsetY(int offset) = 0;

protected:
    ~IxSkinButton() = default;
};

struct IxSkinCheckbox {
    virtual void SetUncheckNormalImage(const std::u16string& path) = 0;
    virtual void SetUncheckDownImage(const std::u16string& path) = 0;
    virtual void SetUncheckOverImage(const std::u16string& path) = 0;
    virtual void SetUncheckDisableImage(const std::u16string& path) = 0;
    virtual void SetCheckNormalImage(const std::u16string& path) = 0;
    virtual void SetCheckDownImage(const std::u16string& path) = 0;
    virtual void SetCheckOverImage(const std::u16string& path) = 0;
    virtual void SetCheckDisableImage(const std::u16string& path) = 0;

protected:
    ~IxSkinCheckbox() = default;
};

struct IxSkinRadioButton {
    virtual void SetGroupName(const std::u16string& name) = 0;
    virtual std::u16string GetGroupName() = 0;

protected:
    ~IxSkinRadioButton() = default;
};

struct IxSkinRepeatButton {
    virtual void StopRepeat() = 0;
    virtual bool IsCursorInside() = 0;
    virtual int GetRepeatFlag() = 0;
    virtual void SetRepeatFlag(int flag) = 0;
    virtual unsigned GetRepeatTimer() = 0;
    virtual void SetRepeatTimer(unsigned timerId) = 0;

protected:
    ~IxSkinRepeatButton() = default;
};

// The concrete button family. Each class gets the interface overrides from the library's own
// implementation; what is declared here is what the markup layer and the pages call or write.
class CxSkinButton2 : public CxSkinCtrl, public virtual IxSkinButton {
public:
    CxSkinButton2();
    ~CxSkinButton2() override;

    // The checked pressed and checked disabled images (used by the check box interface).
    void SetPowerDownSkin(const std::u16string& path);
    void SetPowerDisabledSkin(const std::u16string& path);
    // The normal image's size; (0, 0) without one.
    SIZE GetNormalImageSize();

    // While 0, the next left-button release fires no click and sets it back to 1; a radio
    // button ignores presses and releases entirely while it is 0.
    int clickArmed = 1;
};

class CxSkinCheckbox : public CxSkinButton2, public IxSkinCheckbox {
public:
    CxSkinCheckbox();
};

class CxSkinRadioButton : public CxSkinButton2, public IxSkinRadioButton {
public:
    CxSkinRadioButton();
    // Checks this button and unchecks every radio button of the same group name in the subtree
    // of the nearest ancestor with an attached handler; no listener event.
    void Select(int redraw);

    // While 0, presses and releases on a checked radio button are ignored.
    int32_t repeatClick = 0;
};

class CxSkinRepeatButton : public CxSkinButton2, public IxSkinRepeatButton {
public:
    CxSkinRepeatButton();
};
