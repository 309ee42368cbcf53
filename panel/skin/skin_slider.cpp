/*
 * Lays out, draws and moves a bar with a proportional fill and a thumb. Create scales the markup
 * values into internal units, SetMap derives the rectangles from the images and the size, and
 * ApplyPos turns a position into a thumb rectangle. Keys, wheel and paging go through StepPosition
 * to ApplyPos. A drag goes through DragTo and SnapDragValue instead, because ApplyPos refuses
 * while dragging is set. Both routes ask the listener before they write position and report a
 * change afterwards.
 */
#include "panel/skin/skin_slider.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "panel/skin/intelli_tip2.h"
#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_utilities.h"
#include "panel/skin/thumb_geometry.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32user/winuser.h"

using skin_geometry::Inside;
using skin_geometry::kDefaultThumb;

CxSkinSlider::CxSkinSlider() : CxSkinThumbCtrl(u"CxSkinSlider", kSliderRepeatMessage, 100) {}

// DestroyChildren and HideValueTip null the pointer after deleting the tip, so it is freed only
// once.
CxSkinSlider::~CxSkinSlider() {
    if (valueTip != nullptr) {
        valueTip->Destroy();
        delete valueTip;
    }
}

int CxSkinSlider::Create() {
    RECT r = {left, top, left + width, top + height};
    const int result = Create(&r, parentLayer, pendingId);
    if (!result)
        return result;
    listener = GetEventListener(this);
    // The values are multiplied in place, so the scale must be set before this call, and a second
    // Create would scale them again. With a scale of 10, a range of 0 to 5 and a position of 2.5
    // become 0 to 50 and 25.
    if (valueScale >= 2) {
        maximum *= int(valueScale);
        minimum *= int(valueScale);
        position *= float(valueScale);
    }
    // SetMap must come before ApplyPos: it fills thumbRect and trackRect and clears positionSet,
    // so that ApplyPos cannot take the position for unchanged and skip placing the thumb. The
    // clamp in ApplyPos brings the initial -10000 to the minimum of a range such as 0 to 100.
    SetMap();
    Update();
    ApplyPos(position, false);
    return result;
}

void CxSkinSlider::SetType(int value) {
    type = value;
    drawThumb = value == 1 ? 0 : 1;
    interactive = value == 1 ? 0 : 1;
}

void CxSkinSlider::SetBarImage(const std::u16string& path) {
    LoadSlot(&barImage, path);
}
void CxSkinSlider::SetBarColorImage(const std::u16string& path) {
    LoadSlot(&fillImage, path);
}
void CxSkinSlider::SetBarDisableImage(const std::u16string& path) {
    LoadSlot(&barDisabledImage, path);
}
void CxSkinSlider::SetBarColorDisableImage(const std::u16string& path) {
    LoadSlot(&fillDisabledImage, path);
}
void CxSkinSlider::SetThumbImage(const std::u16string& path) {
    LoadSlot(&thumbImages[kThumbNormal], path);
}
void CxSkinSlider::SetThumbOverImage(const std::u16string& path) {
    LoadSlot(&thumbImages[kThumbOver], path);
}
void CxSkinSlider::SetThumbDownImage(const std::u16string& path) {
    LoadSlot(&thumbImages[kThumbDown], path);
}
void CxSkinSlider::SetThumbDisableImage(const std::u16string& path) {
    LoadSlot(&thumbImages[kThumbDisabled], path);
}

// Equal bounds are refused too, and the throw comes before either bound is written, so the old
// range stays. The exception is thrown as a pointer and has to be caught as one. Bounds set before
// Create are scaled there; later ones are stored as given and so must be in internal units.
void CxSkinSlider::SetRange(int min, int max) {
    if (max <= min)
        throw new CxSkinControlsException(
            u"CxSkinSlider::SetRange: max <= min error, exchange them !");
    minimum = min;
    maximum = max;
}

bool CxSkinSlider::SetPos(float value, bool redraw) {
    return ApplyPos(valueScale >= 2 ? value * float(valueScale) : value, redraw);
}

// The values are neither sorted nor scaled. SnapDragValue and StepPosition treat adjacent entries
// as neighbouring ticks and compare them with the internal position, so they have to arrive in
// ascending order and in internal units.
void CxSkinSlider::SetTicks(std::vector<int> values) {
    ticks.insert(ticks.end(), values.begin(), values.end());
}

void CxSkinSlider::ShowValueTip(int show) {
    showValueTip = show;
    if (valueTip != nullptr)
        valueTip->Popup();
}

// A scale below 10 counts as 1 and shows no decimals. Otherwise the loop counts the divisions by
// ten: 100 gives 2 decimals, and the doubled percent sign leaves "%.2f" for ValueText.
void CxSkinSlider::SetValueScale(unsigned scale) {
    if (scale < 10) {
        valueScale = 1;
        return;
    }
    valueScale = scale;
    int decimals = 0;
    for (unsigned s = scale; s >= 10; s /= 10)
        ++decimals;
    valueFormat = FormatString(u"%%.%df", decimals);
}

void CxSkinSlider::SetBarDimmed(bool dimmed, bool redraw) {
    if (int(dimmed) == barDimmed)
        return;
    barDimmed = dimmed ? 1 : 0;
    if (redraw)
        Redraw(0);
}

void CxSkinSlider::SetMap() {
    if (barImage == nullptr)
        throw new CxSkinControlsException(u"CxSkinSlider::SetMap: bar image is invalid!");
    if (type == 0 && thumbImages[kThumbNormal] == nullptr)
        throw new CxSkinControlsException(u"CxSkinSlider::SetMap: thumb image is invalid!");
    positionSet = 0;
    const int w = width, h = height;
    Gdiplus::Bitmap* thumb = thumbImages[kThumbNormal];
    // Holding the thumb to the layer's size keeps w - tw and h - th below from going negative.
    const int tw = std::min<int>(thumb != nullptr ? int(thumb->GetWidth()) : kDefaultThumb, w);
    const int th = std::min<int>(thumb != nullptr ? int(thumb->GetHeight()) : kDefaultThumb, h);
    if (orientation == 1) {
        const int bh = int(barImage->GetHeight());
        const int barTop = std::max(0, (th - bh) / 2);
        barRect = RECT{0, barTop, w, barTop + bh};
        // The track spans the places of the thumb's centre, half a thumb in from either end. For a
        // width of 200, a thumb of 16 and no offset it runs from 8 to 192.
        trackRect = RECT{tw / 2 + thumbOffsetX, thumbOffsetY, tw / 2 + w - tw - thumbOffsetX,
                         th - thumbOffsetY};
        thumbRect = RECT{0, 0, tw, th};
    } else if (orientation == 0) {
        const int bw = int(barImage->GetWidth());
        const int barLeft = std::max(0, (tw - bw) / 2);
        barRect = RECT{barLeft, 0, barLeft + bw, h};
        trackRect = RECT{0, th / 2, tw, th / 2 + h - th};
        thumbRect = RECT{0, 0, tw, th};
    }
}

// The value is clamped before it is compared, so pushing against an end of the range counts as no
// change. While positionSet is 0, after SetMap, the test is passed over and the thumb is placed in
// any case.
bool CxSkinSlider::ApplyPos(float value, bool redraw) {
    value = std::min(std::max(value, float(minimum)), float(maximum));
    if (positionSet && (dragging || value == position))
        return false;
    position = value;
    positionSet = 1;
    // An empty range puts the thumb at the start rather than dividing by zero.
    const float range = Range();
    const float f = range > 0 ? (value - float(minimum)) / range : 0.0f;
    const int tw = thumbRect.right - thumbRect.left, th = thumbRect.bottom - thumbRect.top;
    if (orientation == 1) {
        // The track counts thumb centres, so half the thumb comes off. With a track of 8 to 192, a
        // thumb of 16 and f = 0.5, x is 92 - 8 + 8 = 92, which puts the centre at 100.
        const int x = int(float(trackRect.right - trackRect.left) * f) - (tw >> 1) + trackRect.left;
        thumbRect = RECT{x, thumbRect.top, x + tw, thumbRect.bottom};
    } else if (orientation == 0) {
        // In a vertical slider the maximum is at the top, hence 1 - f; an empty range puts the
        // thumb at the bottom.
        const int y = int(float(trackRect.bottom - trackRect.top) * (range > 0 ? 1.0f - f : 1.0f)) -
                      (th >> 1) + trackRect.top;
        thumbRect = RECT{thumbRect.left, y, thumbRect.right, y + th};
    }
    if (redraw)
        Redraw(0);
    return true;
}

void CxSkinSlider::Draw(CDC* dc, const RECT*) {
    if (dc == nullptr)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    PrepareGraphics(&graphics);
    const bool disabled = !IsEnabled();
    // The bar: its own disabled image, else the bar in grey at half its alpha.
    if (disabled && barDisabledImage != nullptr)
        DrawImageStretched(&graphics, barDisabledImage, barRect, 0, 0, 0);
    else if (disabled)
        DrawImageGreyed(&graphics, barImage, barRect, 0.5f);
    else
        DrawImageStretched(&graphics, barImage, barRect, 0, 0, 0);
    // The fill grows from the minimum end, cut from the image rather than squeezed.
    Gdiplus::Bitmap* fill = fillImage;
    // A disabled slider takes the disabled fill even when it is null, and then shows no fill. A
    // dimmed one keeps the normal fill if there is no disabled image.
    if (disabled)
        fill = fillDisabledImage;
    else if (barDimmed && fillDisabledImage != nullptr)
        fill = fillDisabledImage;
    const float range = Range();
    const float f = range > 0 ? (position - float(minimum)) / range : 0.0f;
    if (fill != nullptr) {
        const int iw = int(fill->GetWidth()), ih = int(fill->GetHeight());
        const int bw = barRect.right - barRect.left, bh = barRect.bottom - barRect.top;
        if (orientation == 1) {
            const int length = int(float(bw) * f);
            if (length >= 2) {
                graphics.DrawImage(
                    fill, Gdiplus::Rect(barRect.left, barRect.top + (bh - ih) / 2, length, ih), 0,
                    0, int(float(iw) * f), ih, Gdiplus::UnitPixel);
            }
        } else if (orientation == 0) {
            const int length = int(float(bh) * f);
            // The fill rises from the bottom, so the source starts at ih - cut and takes the
            // lowest rows of the image.
            const int cut = int(float(ih) * f);
            if (length >= 2) {
                graphics.DrawImage(fill,
                                   Gdiplus::Rect(barRect.left + (bw - iw) / 2,
                                                 barRect.bottom - length, iw, length),
                                   0, ih - cut, iw, cut, Gdiplus::UnitPixel);
            }
        }
    }
    if (drawThumb) {
        DrawImageStretched(&graphics, ThumbImage(disabled), thumbRect, 0, 0, 0);
    }
    ResetGraphicsTransform(&graphics);
}

std::u16string CxSkinSlider::ValueText() const {
    if (valueTextMode == 1)
        return FormatString(u"%.1f", double(position));
    if (valueTextMode != 0)
        return {};
    // Rounds to the nearest internal unit, halves away from zero, where the cast alone would cut
    // towards zero. A position of 124.6 becomes 125, and with a scale of 100 the tip shows "1.25".
    const int n = position > 0 ? int(position + 0.5f) : int(position - 0.5f);
    if (valueScale < 2)
        return FormatString(u"%d", n);
    return FormatString(valueFormat.c_str(), double(float(n) / float(valueScale)));
}

float CxSkinSlider::ReportedValue() const {
    return valueScale >= 2 ? position / float(valueScale) : position;
}

bool CxSkinSlider::AllowChange(float candidate) {
    return listener == nullptr || listener->OnSliderPosChanging(GetName(), candidate) != 0;
}

void CxSkinSlider::ReportChange(int reason) {
    if (listener != nullptr)
        listener->OnSliderPosChanged(GetName(), ReportedValue(), reason);
}

void CxSkinSlider::UpdateValueTip() {
    if (!showValueTip)
        return;
    if (valueTip == nullptr) {
        valueTip = new CIntelliTip2;
        // A tip that cannot be created is dropped again, so the next update makes a new attempt.
        if (!valueTip->Create(GetHostWindow())) {
            delete valueTip;
            valueTip = nullptr;
            return;
        }
    }
    // The text goes in before the size is read, since the anchor depends on that size. For a
    // horizontal thumb from 92 to 108 at top 0 and a tip of 40 by 20, the anchor is (100 + 20, 0 -
    // 20 - 2) = (120, -22) before ClientToScreen.
    valueTip->SetText(ValueText());
    const SIZE size = valueTip->GetSize();
    POINT anchor;
    if (orientation == 1)
        anchor = POINT{(thumbRect.left + thumbRect.right) / 2 + size.cx / 2,
                       thumbRect.top - size.cy - 2};
    else
        anchor = POINT{thumbRect.left - 2, (thumbRect.top + thumbRect.bottom) / 2 - size.cy / 2};
    ClientToScreen(&anchor);
    valueTip->SetAnchor(anchor);
    valueTip->Popup();
}

void CxSkinSlider::HideValueTip() {
    if (!showValueTip || valueTip == nullptr)
        return;
    valueTip->Destroy();
    delete valueTip;
    valueTip = nullptr;
}

void CxSkinSlider::DestroyChildren() {
    if (valueTip != nullptr) {
        valueTip->Destroy();
        delete valueTip;
        valueTip = nullptr;
    }
    CxSkinCtrl::DestroyChildren();
}

void CxSkinSlider::OnMouseMove(UINT flags, POINT point) {
    if (!IsEnabled())
        return;
    if (flags & MK_LBUTTON) {
        if (dragging) {
            DragTo(point);
        } else {
            pressPoint = point;
            CLayerWnd::OnMouseMove(flags, point);
        }
        return;
    }
    if (Inside(thumbRect, point)) {
        ApplyCursor(1);
        if (showValueTip &&
            (std::abs(point.x - lastTipPoint.x) > 1 || std::abs(point.y - lastTipPoint.y) > 1)) {
            lastTipPoint = point;
            UpdateValueTip();
        }
    } else {
        ApplyCursor(0);
        HideValueTip();
    }
    UpdateHoverState(point);
}

void CxSkinSlider::DragTo(POINT point) {
    const int64_t range = int64_t(maximum) - minimum;
    float candidate = float(minimum);
    // 64-bit products: a scaled range times a track of some hundred pixels passes 32 bits.
    if (orientation == 1) {
        // The inner std::max keeps the upper bound from falling below the lower one, which
        // std::clamp does not allow.
        const int x = std::clamp(int(point.x - dragOffset.x), int(trackRect.left),
                                 int(std::max(trackRect.left, trackRect.right)));
        const int64_t span = trackRect.right - trackRect.left;
        // Integer division drops the fraction: with a range of 0 to 100 and a track of 8 to 192, x
        // = 54 gives 100 * 46 / 184 = 25. Without a track the candidate stays at the minimum.
        if (span > 0)
            candidate = float(minimum + range * (x - trackRect.left) / span);
    } else {
        const int y = std::clamp(int(point.y - dragOffset.y), int(trackRect.top),
                                 int(std::max(trackRect.top, trackRect.bottom)));
        const int64_t span = trackRect.bottom - trackRect.top;
        candidate = float(maximum);
        if (span > 0)
            candidate = float(maximum - range * (y - trackRect.top) / span);
    }
    const RECT before = thumbRect;
    // The order matters: SnapDragValue writes position, so the listener has to agree first, or a
    // refused value would stay behind. If either says no, the thumb keeps its place. The range
    // test guards the divisions below.
    if (AllowChange(candidate) && SnapDragValue(&candidate) && range > 0) {
        const int tw = thumbRect.right - thumbRect.left, th = thumbRect.bottom - thumbRect.top;
        if (orientation == 1) {
            const float f = (candidate - float(minimum)) / float(range);
            const int x = std::max(
                0,
                int(f * float(trackRect.right - trackRect.left) + float(trackRect.left)) - tw / 2);
            thumbRect = RECT{x, thumbRect.top, x + tw, thumbRect.bottom};
        } else {
            const float f = (float(maximum) - candidate) / float(range);
            const int y = std::max(
                0,
                int(f * float(trackRect.bottom - trackRect.top) + float(trackRect.top)) - th / 2);
            thumbRect = RECT{thumbRect.left, y, thumbRect.right, y + th};
        }
    }
    thumbState = kThumbDown;
    Redraw(0);
    UpdateValueTip();
    // A drag that leaves the thumb on the same pixel is not reported.
    if (before.left != thumbRect.left || before.top != thumbRect.top)
        ReportChange(0);
}

// Without ticks every position will do. The tolerance allows for float positions that miss a whole
// number slightly.
bool CxSkinSlider::IsOnTick(float value) const {
    if (ticks.empty())
        return true;
    return std::any_of(ticks.begin(), ticks.end(),
                       [value](int t) { return std::fabs(value - float(t)) < 0.01f; });
}

// Returns true once position holds the new value, and false with position and candidate untouched.
// Without a small change the drag is continuous and the ticks are not consulted.
bool CxSkinSlider::SnapDragValue(float* candidate) {
    const int step = smallChange;
    if (step <= 0) {
        position = *candidate;
        return true;
    }
    const float d = *candidate - position;
    // The thumb moves once the drag passes half a step, or half the gap when the candidate lies
    // between two ticks. With ticks 0, 50 and 100, a step of 10 and position 0, a candidate of 30
    // passes 25; n is int((30 + 25) / 10) = 5, and the result, 50, is a tick.
    float half = float(step) * 0.5f;
    if (ticks.size() >= 2) {
        for (size_t i = 0; i + 1 < ticks.size(); ++i) {
            if (float(ticks[i]) < *candidate && *candidate < float(ticks[i + 1])) {
                half = float((ticks[i + 1] - ticks[i]) / 2);
                break;
            }
        }
    }
    if (d > half || d < -half) {
        const int n = d > half ? int((d + half) / float(step)) : int((d - half) / float(step));
        const float snapped = position + float(n * step);
        if (IsOnTick(snapped)) {
            position = std::trunc(snapped);
            *candidate = snapped;
            return true;
        }
    }
    // A small move, or a whole step that misses the ticks: between two ticks the thumb goes to
    // the neighbour in the direction of the move.
    if (std::fabs(d) > 0.001f && ticks.size() >= 2 && !IsOnTick(position)) {
        for (size_t i = 0; i + 1 < ticks.size(); ++i) {
            if (float(ticks[i]) < position && position < float(ticks[i + 1])) {
                position = float(d < 0 ? ticks[i] : ticks[i + 1]);
                *candidate = position;
                return true;
            }
        }
    }
    return false;
}

int CxSkinSlider::OnMouseLeave() {
    HideValueTip();
    return CxSkinThumbCtrl::OnMouseLeave();
}

void CxSkinSlider::OnKeyDown(UINT key, UINT, UINT) {
    if (!IsEnabled() || !interactive)
        return;
    bool applied = false;
    if (key == VK_LEFT || key == VK_DOWN)
        applied = StepPosition(false);
    else if (key == VK_UP || key == VK_RIGHT)
        applied = StepPosition(true);
    if (applied)
        HideValueTip();
}

int CxSkinSlider::OnMouseWheel(UINT, short delta, POINT point) {
    if (!visible || !IsEnabled() || !interactive || dragging)
        return 0;
    // The wheel's point is on the screen.
    RECT area;
    GetClientRect(&area);
    ClientToScreen(&area);
    if (point.x < area.left || point.x >= area.right || point.y < area.top ||
        point.y >= area.bottom)
        return 0;
    // Only the sign of delta counts, so one call makes at most one step. The return value is 1
    // even when that step is refused.
    if (delta != 0 && StepPosition(delta > 0))
        HideValueTip();
    return 1;
}

bool CxSkinSlider::StepPosition(bool up) {
    const float lo = float(GetMin()), hi = float(GetMax()), p = GetPos();
    float step = 0;
    bool byTick = false;
    if (!ticks.empty()) {
        size_t i = 0;
        for (size_t k = 1; k < ticks.size(); ++k) {
            if (std::fabs(p - float(ticks[k])) < std::fabs(p - float(ticks[i])))
                i = k;
        }
        if (up && i + 1 < ticks.size()) {
            // Starts from the tick nearest to the position. At 60 with ticks 0, 50 and 100 that is
            // 50, but 60 plus the gap of 50 is 110 and no tick, so the step becomes 100 - 60 = 40.
            step = float(std::abs(ticks[i + 1] - ticks[i]));
            if (!IsOnTick(p + step))
                step = std::trunc(float(ticks[i + 1]) - p);
            byTick = true;
        } else if (!up && i >= 1) {
            step = float(std::abs(ticks[i] - ticks[i - 1]));
            if (!IsOnTick(p - step))
                step = std::trunc(p - float(ticks[i]));
            byTick = true;
        }
    }
    // Reached without ticks or with no further tick in this direction. If no small change is set,
    // the step is a hundredth of the range but at least 1: 10 for 0 to 1000, 1 for 0 to 50.
    if (!byTick)
        step =
            smallChange > 0 ? float(smallChange) : float(std::max(1, (GetMax() - GetMin()) / 100));
    float candidate = up ? p + step : p - step;
    // A refused step keeps the old position, as a refused drag does.
    if (!AllowChange(candidate))
        return false;
    candidate = std::min(std::max(candidate, lo), hi);
    // Fails at an end of the range, where the clamped candidate equals the position, so the
    // listener is not told of a change that did not happen.
    if (!ApplyPos(candidate, true))
        return false;
    UpdateValueTip();
    ReportChange(1);
    return true;
}

bool CxSkinSlider::PageTowards(POINT point) {
    bool step = false;
    if (orientation == 0) {
        const int mid = (thumbRect.top + thumbRect.bottom) / 2;
        // Direction 1 is still undecided: a point above the thumb's middle makes it 2, towards the
        // maximum, any other makes it 0. The choice is then kept, so a thumb that has passed the
        // point stops and does not turn back.
        if (pageDirection == 1)
            pageDirection = point.y < mid ? 2 : 0;
        step = (pageDirection == 2 && point.y <= thumbRect.top) ||
               (pageDirection == 0 && point.y >= thumbRect.bottom);
    } else {
        step = skin_geometry::HorizontalPageStep(thumbRect, trackRect, Range(), point.x,
                                                 pageDirection);
    }
    if (step && StepPosition(pageDirection == 2))
        return true;
    // The thumb has come to the point (or the step was refused): paging ends.
    return EndPaging();
}
