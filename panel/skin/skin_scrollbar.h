// The scroll bar of the list controls: a background image and a thumb worked like the slider's
// (press, drag, paging with auto-repeat, keys), in whole-number positions, with a thumb whose
// length follows the range, insets at both ends of the track, the minimum at the top of a
// vertical bar, and the mouse wheel. The owning list sets itself as the listener; it is asked
// before every change the user makes and told of each one, and a refusal keeps the old position.
#pragma once

#include <string>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_thumb_ctrl.h"

struct IxSkinScrollbar : virtual IxSkinCtrl {
    // 1 horizontal, 0 vertical.
    virtual void SetOrientation(int orientation) = 0;
    // The image setters throw CxSkinControlsException when a non-empty path does not load.
    virtual void SetBackgroundImage(const std::u16string& path) = 0;
    virtual void SetBackgroundDisableImage(const std::u16string& path) = 0;
    virtual void SetThumbImage(const std::u16string& path) = 0;
    virtual void SetThumbOverImage(const std::u16string& path) = 0;
    virtual void SetThumbDownImage(const std::u16string& path) = 0;
    virtual void SetThumbDisableImage(const std::u16string& path) = 0;
    virtual bool IsEnabled() = 0;
    // Beside the common control's Enable(int, int), which it does not hide.
    using IxSkinCtrl::Enable;
    virtual void Enable(bool enable, bool redraw) = 0;
    // Throws CxSkinControlsException when max is not above min; the same range changes nothing.
    virtual void SetRange(int min, int max) = 0;
    virtual void SetMax(int max) = 0;
    virtual void SetMin(int min) = 0;
    // Held to the range; raises no event.
    virtual bool SetPos(int position, bool redraw) = 0;
    virtual int GetMax() = 0;
    virtual int GetMin() = 0;
    virtual int GetPos() = 0;
    virtual void ShowValueTip(int show) = 0;
    virtual void SetTrackInsetStart(int inset) = 0;
    virtual void SetTrackInsetEnd(int inset) = 0;

protected:
    ~IxSkinScrollbar() = default;
};

class CxSkinScrollbar : public CxSkinThumbCtrl, public virtual IxSkinScrollbar {
public:
    static constexpr int kMinThumbLength = 15;

    CxSkinScrollbar();
    ~CxSkinScrollbar() override;

    // IxSkinObject: binds the listener, sizes the thumb from its image and lays the bar out.
    int Create() override;
    using CxSkinCtrl::Create;

    // IxSkinScrollbar.
    void SetOrientation(int value) override { orientation = value; }
    void SetBackgroundImage(const std::u16string& path) override;
    void SetBackgroundDisableImage(const std::u16string& path) override;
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
    bool SetPos(int value, bool redraw) override { return ApplyPos(value, redraw); }
    int GetMax() override { return maximum; }
    int GetMin() override { return minimum; }
    int GetPos() override { return position; }
    void ShowValueTip(int show) override { tipFlag = show; }
    void SetTrackInsetStart(int inset) override { insetStart = inset; }
    void SetTrackInsetEnd(int inset) override { insetEnd = inset; }

    void SetListener(IxSkinScrollbarListener* value) { listener = value; }
    IxSkinScrollbarListener* GetListener() const { return listener; }

    // Layer operations.
    void SetRect(const RECT* rect, bool redraw) override;
    void Draw(CDC* dc, const RECT* clip) override;
    void OnMouseMove(UINT flags, POINT point) override;
    int OnMouseWheel(UINT flags, short delta, POINT point) override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;

    // The geometry from the images and the size; the bar too when asked.
    void SetMap(bool updateBar);
    // Places the position (held to the range) and the thumb; refused while the thumb is dragged
    // and when nothing changes.
    bool ApplyPos(int value, bool redraw);
    // One step down (towards the minimum) or up; the listener may refuse it.
    bool Step(bool decrease);

    int GetThumbLength() const { return thumbLength; }

    // Mouse wheel taken while set.
    int wheelEnabled = 1;

private:
    void DragTo(POINT point);
    bool PageTowards(POINT point) override;
    // Asks the listener; a bar with no listener takes every change.
    bool AllowChange(int candidate);
    void ReportChange(int reason) override;
    int Range() const { return maximum - minimum; }

    int position = 0;
    int step = 1;
    int tipFlag = 0;
    int insetStart = 1;
    int insetEnd = 1;
    Gdiplus::Bitmap* backgroundImage = nullptr;  // the image cache's
    Gdiplus::Bitmap* backgroundDisabledImage = nullptr;
    POINT lastHoverPoint = {-1, -1};
    IxSkinScrollbarListener* listener = nullptr;
    int thumbLength = 0;
};
