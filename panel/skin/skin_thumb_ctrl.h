// What a slider and a scroll bar share: a bar, a track along it and a thumb with four images
// (normal, over, down, disabled), a press that takes the thumb or pages towards the point with
// auto-repeat while the button is held, the hover state and the release. Each control keeps its
// own positions, its layout, its drag and its paging step; it tells the base how to page
// (PageTowards) and how to report a finished change (ReportChange).
#pragma once

#include <string>

#include "panel/skin/control_timer.h"
#include "panel/skin/skin_ctrl.h"

namespace Gdiplus {
class Bitmap;
}

class CxSkinThumbCtrl : public CxSkinCtrl {
public:
    // Thumb states, which index the thumb images.
    static constexpr int kThumbNormal = 0;
    static constexpr int kThumbOver = 1;
    static constexpr int kThumbDown = 2;
    static constexpr int kThumbDisabled = 3;

    ~CxSkinThumbCtrl() override;

    // Layer operations.
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    void OnLButtonDblClk(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    LRESULT OnControlMessage(UINT message, LPARAM lParam, int reserved) override;

    RECT GetThumbRect() const { return thumbRect; }
    RECT GetTrackRect() const { return trackRect; }
    RECT GetBarRect() const { return barRect; }
    int GetThumbState() const { return thumbState; }
    bool IsDragging() const { return dragging != 0; }

protected:
    // `className` names the control in its errors; `repeatMessage` is its paging timer's message.
    CxSkinThumbCtrl(const char16_t* className, UINT repeatMessage, int defaultMaximum);

    // Pages one step from the thumb towards the point, the first call choosing the side; false
    // once the thumb has come to the point or the step was refused.
    virtual bool PageTowards(POINT point) = 0;
    // Tells the listener of the position: 0 while the thumb is dragged, 1 for a finished change.
    virtual void ReportChange(int reason) = 0;

    // Throws CxSkinControlsException when a non-empty path does not load.
    void LoadSlot(Gdiplus::Bitmap** slot, const std::u16string& path);
    bool IsEnabledNow() { return CLayerWnd::IsEnabled(1) != FALSE; }
    void EnableAndRedraw(bool enable);
    // The image of the thumb's state, or the normal one where that state has none.
    Gdiplus::Bitmap* ThumbImage(bool disabled) const;
    // Over while the pointer is on the thumb (cut to the bar), else normal; redraws on a change.
    void UpdateHoverState(POINT point);
    // Paging has ended: the timer stops and the thumb shows pressed.
    bool EndPaging();
    void StartAutoRepeat();
    void StopAutoRepeat();

    int orientation = 1;
    int maximum;
    int minimum = 0;
    int dragging = 0;
    POINT dragOffset = {0, 0};
    int positionSet = 0;
    RECT thumbRect = {};
    RECT trackRect = {};
    RECT barRect = {};
    Gdiplus::Bitmap* thumbImages[4] = {};  // the image cache's
    int drawThumb = 1;
    int interactive = 1;
    int thumbState = kThumbNormal;
    POINT pressPoint = {0, 0};
    // The thumb's centre when the press took it.
    POINT thumbCentreAtPress = {0, 0};
    CControlTimer repeatTimer;
    int repeatState = 0;
    // 1 undecided, 2 increasing, 0 decreasing.
    int pageDirection = 1;

private:
    const char16_t* className;
    UINT repeatMessage;
};
