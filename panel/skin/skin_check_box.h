// The check box: a skin button that flips its check state on a click inside it, before the click
// is reported, and draws its checked image set while checked.
#pragma once

#include <string>

#include "panel/skin/skin_button.h"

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

class CxSkinCheckbox : public CxSkinButton2, public IxSkinCheckbox {
public:
    CxSkinCheckbox();

    // Each forwards to the button's setter of the same image.
    void SetUncheckNormalImage(const std::u16string& path) override { SetNormalSkin(path); }
    void SetUncheckDownImage(const std::u16string& path) override { SetDownSkin(path); }
    void SetUncheckOverImage(const std::u16string& path) override { SetOverSkin(path); }
    void SetUncheckDisableImage(const std::u16string& path) override { SetDisabledSkin(path); }
    void SetCheckNormalImage(const std::u16string& path) override { SetPowerNormalSkin(path); }
    void SetCheckDownImage(const std::u16string& path) override { SetPowerDownSkin(path); }
    void SetCheckOverImage(const std::u16string& path) override { SetPowerOverSkin(path); }
    void SetCheckDisableImage(const std::u16string& path) override { SetPowerDisabledSkin(path); }

    int GetTextGap() override { return 7; }
    void OnLButtonUp(UINT flags, POINT point) override;

    // A click inside flips the check state.
    int toggleOnClick = 1;
};
