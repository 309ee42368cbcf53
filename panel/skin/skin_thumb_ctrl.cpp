/*
 * Turns mouse input on a bar with a thumb into a drag, stepwise paging or a hover image. A press
 * on the thumb starts a drag; one elsewhere on the bar pages at once through PageTowards, then
 * again on timer ticks that reach OnControlMessage. Release or the pointer leaving stops the timer
 * and restores the normal thumb. The paging path shares pressPoint, pageDirection and repeatState,
 * so a press sets the first two before the timer starts.
 */
#include "panel/skin/skin_thumb_ctrl.h"

#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_utilities.h"
#include "panel/skin/thumb_geometry.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32user/winuser.h"

using skin_geometry::Inflated;
using skin_geometry::Inside;
using skin_geometry::kBarGrip;
using skin_geometry::kPagePeriodMs;
using skin_geometry::kThumbGrip;
using skin_geometry::ThumbZone;

CxSkinThumbCtrl::CxSkinThumbCtrl(const char16_t* className, UINT repeatMessage, int defaultMaximum)
    : maximum(defaultMaximum), className(className), repeatMessage(repeatMessage) {}

CxSkinThumbCtrl::~CxSkinThumbCtrl() {
    repeatTimer.Stop();
}

void CxSkinThumbCtrl::LoadSlot(Gdiplus::Bitmap** slot, const std::u16string& path) {
    // An empty path keeps the image the slot already holds.
    if (path.empty())
        return;
    *slot = LoadSkinBitmap(path, 1);
    // The slot has been overwritten by now, so a failed load leaves it null; the exception is
    // thrown by pointer.
    if (*slot == nullptr) {
        throw new CxSkinControlsException(
            FormatString(u"%s::SetSkinImage: failed to load skin (%s)!", className, path.c_str())
                .c_str());
    }
}

void CxSkinThumbCtrl::EnableAndRedraw(bool enable) {
    CxSkinCtrl::Enable(enable ? 1 : 0, 0);
    Redraw(0);
}

Gdiplus::Bitmap* CxSkinThumbCtrl::ThumbImage(bool disabled) const {
    Gdiplus::Bitmap* thumb = thumbImages[disabled ? kThumbDisabled : thumbState];
    // The normal image may itself be missing, so the result can still be null.
    if (thumb == nullptr || thumb->GetWidth() == 0 || thumb->GetHeight() == 0)
        thumb = thumbImages[kThumbNormal];
    return thumb;
}

void CxSkinThumbCtrl::UpdateHoverState(POINT point) {
    const int state =
        Inside(ThumbZone(thumbRect, barRect, orientation, 0), point) ? kThumbOver : kThumbNormal;
    if (state != thumbState) {
        thumbState = state;
        Redraw(0);
    }
}

void CxSkinThumbCtrl::OnLButtonDown(UINT flags, POINT point) {
    if (!IsEnabledNow() || minimum >= maximum || !interactive)
        return;
    const RECT grip = ThumbZone(thumbRect, barRect, orientation, kThumbGrip);
    // The guard above keeps this at 1 or more, so the divisions below are defined. They give half
    // a step in whole pixels: a 200-pixel track with a range of 10 gives an offset of -10.
    const int range = maximum - minimum;
    if (orientation == 1)
        dragOffset = POINT{-(((trackRect.right - trackRect.left) / range) / 2), 0};
    else
        dragOffset = POINT{0, -(((trackRect.bottom - trackRect.top) / range) / 2)};
    pageDirection = 1;
    if (Inside(grip, point)) {
        dragging = 1;
        thumbState = kThumbDown;
        pressPoint = point;
        thumbCentreAtPress =
            POINT{(thumbRect.left + thumbRect.right) / 2, (thumbRect.top + thumbRect.bottom) / 2};
        ApplyCursor(1);
        Redraw(0);
    } else if (Inside(Inflated(barRect, kBarGrip, kBarGrip), point)) {
        ApplyCursor(1);
        pressPoint = point;
        PageTowards(point);
        StartAutoRepeat();
    }
    SetFocus();
    CxSkinCtrl::OnLButtonDown(flags, point);
}

void CxSkinThumbCtrl::OnLButtonDblClk(UINT flags, POINT point) {
    OnLButtonDown(flags, point);
}

void CxSkinThumbCtrl::OnLButtonUp(UINT flags, POINT point) {
    if (!IsEnabledNow())
        return;
    StopAutoRepeat();
    if (thumbState != kThumbNormal) {
        thumbState = kThumbNormal;
        Redraw(0);
    }
    if (dragging) {
        // Sent after every drag, whether or not the thumb moved.
        dragging = 0;
        ReportChange(1);
    } else {
        pageDirection = 1;
    }
    ApplyCursor(0);
    CLayerWnd::OnLButtonUp(flags, point);
}

int CxSkinThumbCtrl::OnMouseLeave() {
    StopAutoRepeat();
    ApplyCursor(0);
    // Dropping the drag here means a later release sends no final ReportChange.
    dragging = 0;
    if (thumbState != kThumbNormal) {
        thumbState = kThumbNormal;
        Redraw(0);
    }
    CLayerWnd::OnMouseLeave();
    return 0;
}

bool CxSkinThumbCtrl::EndPaging() {
    StopAutoRepeat();
    pageDirection = 1;
    thumbState = kThumbDown;
    ApplyCursor(1);
    return false;
}

void CxSkinThumbCtrl::StartAutoRepeat() {
    int delay = 0;
    SystemParametersInfoW(SPI_GETKEYBOARDDELAY, 0, &delay, 0);
    // The setting runs from 0 to 3, so the first wait is 250 to 1000 ms; a setting of 1 gives 500.
    if (repeatTimer.Start(this, repeatMessage, UINT(delay) * 250 + 250))
        repeatState = 1;
}

void CxSkinThumbCtrl::StopAutoRepeat() {
    repeatTimer.Stop();
    repeatState = 0;
}

LRESULT CxSkinThumbCtrl::OnControlMessage(UINT message, LPARAM lParam, int) {
    if (message != repeatMessage)
        return 0;
    repeatTimer.RunTick(lParam, [this] {
        if (repeatState == 1) {
            // The first tick swaps the long wait for the paging period. This precedes the paging
            // below, so that a step ending in EndPaging stops the new timer.
            repeatTimer.Start(this, repeatMessage, kPagePeriodMs);
            repeatState = 2;
        }
        // Paging goes on only while the button is still held.
        if (GetAsyncKeyState(VK_LBUTTON) < 0)
            PageTowards(pressPoint);
        else
            StopAutoRepeat();
    });
    return 0;
}
