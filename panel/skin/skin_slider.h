// Sliders and progress bars: a horizontal or vertical bar with a proportional fill and a
// draggable thumb (a progress bar has no thumb and takes no input). Positions are kept in
// internal units: the markup's decimal value times the value scale. The listener is asked before
// every change the user makes and told of each one; a refusal keeps the old position.
#pragma once

#include <string>
#include <vector>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_thumb_ctrl.h"

class CIntelliTip2;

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
    // Beside the common control's Enable(int, int), which it does not hide.
    using IxSkinCtrl::Enable;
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

class CxSkinSlider : public CxSkinThumbCtrl, public virtual IxSkinSlider {
public:
    CxSkinSlider();
    ~CxSkinSlider() override;

    // IxSkinObject: binds the listener, scales the range and position, lays the slider out and
    // places the thumb.
    int Create() override;
    using CxSkinCtrl::Create;

    // IxSkinSlider.
    void SetOrientation(int value) override { orientation = value; }
    void SetType(int value) override;
    void SetBarImage(const std::u16string& path) override;
    void SetBarColorImage(const std::u16string& path) override;
    void SetBarDisableImage(const std::u16string& path) override;
    void SetThumbImage(const std::u16string& path) override;
    void SetThumbOverImage(const std::u16string& path) override;
    void SetThumbDownImage(const std::u16string& path) override;
    void SetThumbDisableImage(const std::u16string& path) override;
    bool IsEnabled() override { return IsEnabledNow(); }
    using CLayerWnd::IsEnabled;
    void Enable(bool enable, bool) override { EnableAndRedraw(enable); }
    using CxSkinCtrl::Enable;
    void SetRange(int min, int max) override;
    void SetMax(int value) override { maximum = value; }
    void SetMin(int value) override { minimum = value; }
    bool SetPos(float value, bool redraw) override;
    int GetMax() override { return maximum; }
    int GetMin() override { return minimum; }
    float GetPos() override { return position; }
    int GetSmallChange() override { return smallChange; }
    void SetSmallChange(int change) override { smallChange = change; }
    void SetTicks(std::vector<int> values) override;
    void ShowValueTip(int show) override;
    void SetThumbOffsetX(int offset) override { thumbOffsetX = offset; }
    void SetThumbOffsetY(int offset) override { thumbOffsetY = offset; }

    void SetBarColorDisableImage(const std::u16string& path);
    // 10 to the power of the decimals shown; the value tip uses that many decimals.
    void SetValueScale(unsigned scale);
    // While dimmed the bar is drawn with its disabled image; redraws only on a change.
    void SetBarDimmed(bool dimmed, bool redraw);
    void SetListener(IxSkinSliderListener* value) { listener = value; }
    IxSkinSliderListener* GetListener() const { return listener; }

    // Layer operations.
    void DestroyChildren() override;
    void Draw(CDC* dc, const RECT* clip) override;
    void OnMouseMove(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
    // The wheel moves the slider the pointer is over one step per notch, as the arrow keys do.
    int OnMouseWheel(UINT flags, short delta, POINT point) override;

    // The geometry from the images and the size; throws when an image it needs is missing.
    void SetMap();
    // Places the position (held to the range) and the thumb; refused while the thumb is dragged
    // and when nothing changes.
    bool ApplyPos(float value, bool redraw);
    // One step up or down, by the ticks or the small change; the listener may refuse it.
    bool StepPosition(bool up);
    // The text the value tip shows.
    std::u16string ValueText() const;

    bool IsBarDimmed() const { return barDimmed != 0; }
    // Takes the mouse and the keys (a progress bar does not).
    bool IsInteractive() const { return interactive != 0; }
    int GetRepeatState() const { return repeatState; }
    unsigned GetValueScale() const { return valueScale; }
    CIntelliTip2* GetValueTip() const { return valueTip; }

    // The markup's "Pos" in markup units, scaled by Create.
    float position = -10000.0f;
    // 0 the scaled value, 1 the internal position with one decimal.
    int valueTextMode = 0;

private:
    bool SnapDragValue(float* candidate);
    bool IsOnTick(float value) const;
    void DragTo(POINT point);
    bool PageTowards(POINT point) override;
    void UpdateValueTip();
    void HideValueTip();
    float Range() const { return float(maximum) - float(minimum); }
    float ReportedValue() const;
    // Asks the listener; an unbound slider takes every change.
    bool AllowChange(float candidate);
    void ReportChange(int reason) override;

    int type = 0;
    int smallChange = 0;
    CIntelliTip2* valueTip = nullptr;
    int showValueTip = 0;
    int thumbOffsetX = 0;
    int thumbOffsetY = 0;
    Gdiplus::Bitmap* barImage = nullptr;
    Gdiplus::Bitmap* barDisabledImage = nullptr;
    Gdiplus::Bitmap* fillImage = nullptr;
    Gdiplus::Bitmap* fillDisabledImage = nullptr;
    POINT lastTipPoint = {-1, -1};
    IxSkinSliderListener* listener = nullptr;
    std::vector<int> ticks;
    unsigned valueScale = 1;
    std::u16string valueFormat;
    int barDimmed = 0;
};
