// Sliders and progress bars. Positions are kept in internal units: the markup's decimal value
// times the value scale.
#pragma once

#include <string>
#include <vector>

#include "panel/skin/event_listener.h"
#include "panel/skin/skin_ctrl.h"

struct IxSkinSlider : virtual IxSkinCtrl {
    // 1 horizontal, 0 vertical.
    virtual void SetOrientation(int orientation) = 0;
    // 1 progress bar, 0 slider.
    virtual void SetType(int type) = 0;
    // The image setters throw CxSkinControlsException when a non-empty path does not load.
    virtual void SetBarImage(const std::u16string& path) = 0;
    virtual void SetBarColorImage(const std::u16string& path) = 0;
    virtual void SetBarDisableImage(const std::u16string& path) = 0;
    virtual void SetThumbImage(const std::u16string& path) = 0;
    virtual void SetThumbOverImage(const std::u16string& path) = 0;
    virtual void SetThumbDownImage(const std::u16string& path) = 0;
    virtual void SetThumbDisableImage(const std::u16string& path) = 0;
    virtual bool IsEnabled() = 0;
    virtual void Enable(bool enable, bool redraw) = 0;
    // Throws CxSkinControlsException when max is not above min.
    virtual void SetRange(int min, int max) = 0;
    virtual void SetMax(int max) = 0;
    virtual void SetMin(int min) = 0;
    // In user units; held to the range; raises no event.
    virtual bool SetPos(float value, bool redraw) = 0;
    virtual int GetMax() = 0;
    virtual int GetMin() = 0;
    virtual float GetPos() = 0;
    virtual int GetSmallChange() = 0;
    virtual void SetSmallChange(int change) = 0;
    // Appended as snap positions.
    virtual void SetTicks(std::vector<int> ticks) = 0;
    virtual void ShowValueTip(int show) = 0;
    virtual void SetThumbOffsetX(int offset) = 0;
    virtual void SetThumbOffsetY(int offset) = 0;

protected:
    ~IxSkinSlider() = default;
};

class CxSkinSlider : public CxSkinCtrl, public virtual IxSkinSlider {
public:
    CxSkinSlider();
    ~CxSkinSlider() override;

    void SetBarColorDisableImage(const std::u16string& path);
    // 10 to the power of the decimals shown; the value tip uses that many decimals.
    void SetValueScale(unsigned scale);
    // While dimmed the bar is drawn with its disabled image; redraws only on a change.
    void SetBarDimmed(bool dimmed, bool redraw);
    void SetListener(IxSkinSliderListener* listener);

    // The markup's "Pos" in markup units, scaled by Create.
    float position = 0;
};
