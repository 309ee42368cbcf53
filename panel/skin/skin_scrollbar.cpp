/*
 * Turns a whole-number position into a thumb place along a track and pointer, wheel and key input
 * back into positions. SetMap derives the bar, track and thumb rects from the images and the size,
 * and must run before ApplyPos, which puts the thumb where the position belongs. Drags go through
 * DragTo, while the wheel, keys and paging go through Step; both ask the listener first and report
 * afterwards. The track rect holds the path of the thumb's centre, not of its edges, and all
 * conversions rely on that.
 */
#include "panel/skin/skin_scrollbar.h"

#include <algorithm>
#include <cstdint>

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_utilities.h"
#include "panel/skin/thumb_geometry.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32user/winuser.h"

using skin_geometry::Inside;
using skin_geometry::kDefaultThumb;

namespace {

// The thumb's ends that keep their size when it stretches to its length.
constexpr int kThumbCap = 3;

int Half(int v) {
    return v / 2;
}

}  // namespace

CxSkinScrollbar::CxSkinScrollbar()
    : CxSkinThumbCtrl(u"CxSkinScrollbar", kScrollbarRepeatMessage, 0) {}

// The background pictures belong to the image cache, so none is deleted here.
CxSkinScrollbar::~CxSkinScrollbar() = default;

int CxSkinScrollbar::Create() {
    RECT r = {left, top, left + width, top + height};
    const int result = CxSkinCtrl::Create(&r, parentLayer, pendingId);
    if (!result)
        return result;
    listener = GetEventListener(this);
    // The thumb's length comes from its picture until SetRange computes one. It has to be known
    // before SetMap, which builds the track from it; SetMap in turn clears positionSet, so that
    // ApplyPos places the thumb although the position is unchanged.
    if (Gdiplus::Bitmap* thumb = thumbImages[kThumbNormal])
        thumbLength = orientation == 1 ? int(thumb->GetWidth()) : int(thumb->GetHeight());
    SetMap(true);
    Update();
    ApplyPos(position, false);
    return result;
}

void CxSkinScrollbar::SetBackgroundImage(const std::u16string& path) {
    LoadSlot(&backgroundImage, path);
}
void CxSkinScrollbar::SetBackgroundDisableImage(const std::u16string& path) {
    LoadSlot(&backgroundDisabledImage, path);
}
void CxSkinScrollbar::SetThumbImage(const std::u16string& path) {
    LoadSlot(&thumbImages[kThumbNormal], path);
}
void CxSkinScrollbar::SetThumbOverImage(const std::u16string& path) {
    LoadSlot(&thumbImages[kThumbOver], path);
}
void CxSkinScrollbar::SetThumbDownImage(const std::u16string& path) {
    LoadSlot(&thumbImages[kThumbDown], path);
}
void CxSkinScrollbar::SetThumbDisableImage(const std::u16string& path) {
    LoadSlot(&thumbImages[kThumbDisabled], path);
}

void CxSkinScrollbar::SetRange(int min, int max) {
    // The check comes before any field is written, so a refused range leaves the bar as it was.
    // The exception is thrown as a pointer and has to be caught as one.
    if (max <= min)
        throw new CxSkinControlsException(
            u"CxSkinScrollbar::SetRange: max <= min error, exchange them !");
    if (min == minimum && max == maximum)
        return;
    minimum = min;
    maximum = max;
    // One pixel shorter for every 20 units of range, never below the minimum length.
    const int64_t units = (int64_t(max) - min + 19) / 20;
    // With a bar rect 200 high, insets of 1 and a range of 0 to 100, units is 119 / 20 = 5 and the
    // length 200 - 1 - 1 - 5 = 193. A range of 0 to 1000 takes off 50 and gives 148.
    const int64_t length = int64_t(barRect.bottom - barRect.top) - insetStart - insetEnd - units;
    thumbLength = int(std::max<int64_t>(kMinThumbLength, length));
    SetMap(false);
}

void CxSkinScrollbar::SetRect(const RECT* r, bool redraw) {
    if (r == nullptr)
        return;
    RECT now;
    GetRect(&now);
    if (r->right - r->left == now.right - now.left && r->bottom - r->top == now.bottom - now.top)
        return;
    // The base class is told not to redraw, because the rects still fit the old size until SetMap
    // has run.
    CxSkinCtrl::SetRect(r, false);
    SetMap(true);
    if (redraw)
        Redraw(0);
}

void CxSkinScrollbar::SetMap(bool updateBar) {
    // The next ApplyPos must go through even for the same value or during a drag, since the thumb
    // rect built here is only a starting place.
    positionSet = 0;
    const int w = width, h = height;
    Gdiplus::Bitmap* thumb = thumbImages[kThumbNormal];
    int tw, th;
    if (orientation == 1) {
        tw = std::min(thumbLength, w);
        th = std::min(thumb != nullptr ? int(thumb->GetHeight()) : kDefaultThumb, h);
    } else {
        tw = std::min(thumb != nullptr ? int(thumb->GetWidth()) : kDefaultThumb, w);
        th = std::min(thumbLength, h);
    }
    if (orientation == 1) {
        if (updateBar) {
            // A bar thinner than the thumb is centred across it: 10 pixels against a thumb of 20
            // starts at 5. A thicker one starts at 0.
            const int bh = backgroundImage != nullptr ? int(backgroundImage->GetHeight()) : h;
            const int t = std::max(0, Half(th - bh));
            barRect = RECT{0, t, w, t + bh};
        }
        trackRect = RECT{Half(tw) + insetStart, 0, Half(tw) + w - tw - insetEnd, th};
        thumbRect = RECT{insetStart, 0, insetStart + tw, th};
    } else {
        if (updateBar) {
            const int bw = backgroundImage != nullptr ? int(backgroundImage->GetWidth()) : w;
            const int l = std::max(0, Half(tw - bw));
            barRect = RECT{l, 0, l + bw, h};
        }
        // Half a thumb is left free at both ends besides the insets. With a height of 200, a thumb
        // of 40 and insets of 1, the centre travels from 20 + 1 = 21 to 20 + 200 - 40 - 1 = 179, a
        // track of 158.
        trackRect = RECT{0, Half(th) + insetStart, tw, Half(th) + h - th - insetEnd};
        // The thumb sits where the position puts it, measured from the minimum like ApplyPos.
        int moved = 0;
        if (Range() > 0)
            moved = int(int64_t(trackRect.bottom - trackRect.top) * (position - minimum) / Range());
        thumbRect = RECT{0, moved, tw, moved + th};
    }
}

bool CxSkinScrollbar::ApplyPos(int value, bool redraw) {
    // Should SetMin and SetMax have left the minimum above the maximum, the maximum wins, and the
    // negative range below puts the thumb at the start of the track.
    value = std::min(std::max(value, minimum), maximum);
    if (positionSet && (dragging || value == position))
        return false;
    position = value;
    positionSet = 1;
    const int64_t range = Range();
    const int tw = thumbRect.right - thumbRect.left, th = thumbRect.bottom - thumbRect.top;
    if (orientation == 0) {
        const int o =
            range > 0 ? int(int64_t(trackRect.bottom - trackRect.top) * (value - minimum) / range)
                      : 0;
        // The offset gives the centre, so half the thumb is taken off to get its edge. On a track
        // from 21 to 179 with a thumb of 40, position 50 of 0 to 100 gives o = 79 and y = 21 + 79
        // - 20 = 80.
        const int y = trackRect.top + o - (th >> 1);
        thumbRect = RECT{thumbRect.left, y, thumbRect.right, y + th};
    } else {
        const int o =
            range > 0 ? int(int64_t(trackRect.right - trackRect.left) * (value - minimum) / range)
                      : 0;
        const int x = trackRect.left + o - (tw >> 1);
        thumbRect = RECT{x, thumbRect.top, x + tw, thumbRect.bottom};
    }
    if (redraw)
        Redraw(0);
    return true;
}

void CxSkinScrollbar::Draw(CDC* dc, const RECT*) {
    if (dc == nullptr)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    PrepareGraphics(&graphics);
    const bool disabled = !IsEnabled();
    if (backgroundImage != nullptr) {
        // A disabled bar without a picture of its own shows the normal one greyed. The disabled
        // picture is used only beside a normal one.
        if (disabled && backgroundDisabledImage != nullptr)
            DrawImageStretched(&graphics, backgroundDisabledImage, barRect, 0, 0, 0);
        else if (disabled)
            DrawImageGreyed(&graphics, backgroundImage, barRect, 0.5f);
        else
            DrawImageStretched(&graphics, backgroundImage, barRect, 0, 0, 0);
    }
    if (drawThumb) {
        // The thumb stretches along the bar with its two ends kept.
        DrawImageThreeSlice(&graphics, ThumbImage(disabled), thumbRect, 0, 0, 1,
                            orientation == 1 ? 1 : 0, kThumbCap, kThumbCap);
    }
    ResetGraphicsTransform(&graphics);
}

bool CxSkinScrollbar::AllowChange(int candidate) {
    return listener == nullptr || listener->OnScrollPosChanging(GetName(), float(candidate)) != 0;
}

// DragTo passes 0 as the reason and Step passes 1.
void CxSkinScrollbar::ReportChange(int reason) {
    if (listener != nullptr)
        listener->OnScrollPosChanged(GetName(), float(position), reason);
}

void CxSkinScrollbar::OnMouseMove(UINT flags, POINT point) {
    if (!IsEnabled())
        return;
    if (flags & MK_LBUTTON) {
        if (dragging) {
            // The target is the centre at the press plus the whole distance moved since, so
            // rounding does not add up from move to move. Only the coordinate along the bar
            // counts.
            POINT target = thumbCentreAtPress;
            if (orientation == 1)
                target.x += point.x - pressPoint.x;
            else
                target.y += point.y - pressPoint.y;
            DragTo(target);
        } else {
            pressPoint = point;
        }
    } else {
        if (Inside(thumbRect, point)) {
            ApplyCursor(1);
            if (tipFlag && (std::abs(point.x - lastHoverPoint.x) > 1 ||
                            std::abs(point.y - lastHoverPoint.y) > 1))
                lastHoverPoint = point;
        } else {
            ApplyCursor(0);
        }
        UpdateHoverState(point);
    }
    CLayerWnd::OnMouseMove(flags, point);
}

void CxSkinScrollbar::DragTo(POINT point) {
    const int64_t range = Range();
    int candidate = minimum;
    int64_t span;
    // 64-bit products: a wide range times a track of some hundred pixels passes 32 bits.
    if (orientation == 1) {
        // The inner max keeps the upper bound from falling below the lower one, which std::clamp
        // does not allow, when the thumb leaves no track. The span is then not positive and the
        // candidate stays at the minimum.
        const int x = std::clamp(int(point.x - dragOffset.x), int(trackRect.left),
                                 int(std::max(trackRect.left, trackRect.right)));
        span = trackRect.right - trackRect.left;
        if (span > 0)
            candidate = int(minimum + range * (x - trackRect.left) / span);
    } else {
        const int y = std::clamp(int(point.y - dragOffset.y), int(trackRect.top),
                                 int(std::max(trackRect.top, trackRect.bottom)));
        span = trackRect.bottom - trackRect.top;
        // This reverses ApplyPos: on a track from 21 to 179 and a range of 0 to 100, y = 100 gives
        // 100 * 79 / 158 = 50. The division rounds down, so y = 99 gives 49.
        if (span > 0)
            candidate = int(minimum + range * (y - trackRect.top) / span);
    }
    const RECT before = thumbRect;
    // The listener is asked on each drag move, even when the candidate equals the present
    // position.
    if (range > 0 && AllowChange(candidate)) {
        position = candidate;
        const int tw = thumbRect.right - thumbRect.left, th = thumbRect.bottom - thumbRect.top;
        // The thumb is placed from the position and not from the pointer, so with few positions it
        // jumps from one to the next.
        const int o = int(span * (candidate - minimum) / range);
        if (orientation == 1) {
            const int x = std::max(0, int(trackRect.left) + o - Half(tw));
            thumbRect = RECT{x, thumbRect.top, x + tw, thumbRect.bottom};
        } else {
            const int y = std::max(0, int(trackRect.top) + o - Half(th));
            thumbRect = RECT{thumbRect.left, y, thumbRect.right, y + th};
        }
    }
    thumbState = kThumbDown;
    // A move that leaves the thumb rect in place, as a refused one does, neither repaints nor
    // reports.
    if (before.left != thumbRect.left || before.top != thumbRect.top) {
        // Its owner repaints when it scrolls; a bar that stands alone shows its move itself.
        Redraw(0);
        ReportChange(0);
    }
}

int CxSkinScrollbar::OnMouseWheel(UINT flags, short delta, POINT point) {
    if (wheelEnabled && visible && IsEnabled()) {
        // Turned away from the user, the wheel moves towards the minimum.
        Step(delta > 0);
        return 1;
    }
    return CLayerWnd::OnMouseWheel(flags, delta, point);
}

void CxSkinScrollbar::OnKeyDown(UINT key, UINT, UINT) {
    if (!IsEnabled() || !interactive)
        return;
    if (key == VK_LEFT || key == VK_DOWN)
        Step(false);
    else if (key == VK_UP || key == VK_RIGHT)
        Step(true);
}

bool CxSkinScrollbar::Step(bool decrease) {
    if (minimum >= maximum)
        return false;
    // The listener sees the candidate before it is held to the range. At position 0 of 0 to 100 a
    // step down asks about -1; the value then becomes 0 again, ApplyPos finds no change and
    // nothing is reported.
    int candidate = decrease ? position - step : position + step;
    // A refused step keeps the old position, as a refused drag does.
    if (!AllowChange(candidate))
        return false;
    candidate = std::min(std::max(candidate, minimum), maximum);
    if (!ApplyPos(candidate, true))
        return false;
    ReportChange(1);
    return true;
}

bool CxSkinScrollbar::PageTowards(POINT point) {
    bool stepNow = false;
    if (orientation == 0) {
        // The minimum is at the top: above the thumb pages towards it.
        const int mid = Half(thumbRect.top + thumbRect.bottom);
        // A direction of 1 means not chosen yet. The first call picks 0 (towards the minimum) or 2
        // and later ones keep it, so the thumb cannot swing back and forth around the point. With
        // the thumb at 80 to 120, a press at 150 picks 2 and steps until the thumb's bottom has
        // passed 150.
        if (pageDirection == 1)
            pageDirection = point.y < mid ? 0 : 2;
        stepNow = (pageDirection == 0 && point.y <= thumbRect.top) ||
                  (pageDirection == 2 && point.y >= thumbRect.bottom);
    } else {
        stepNow = skin_geometry::HorizontalPageStep(thumbRect, trackRect, float(Range()), point.x,
                                                    pageDirection);
    }
    if (stepNow && Step(pageDirection == 0))
        return true;
    // The thumb has come to the point (or the step was refused): paging ends.
    return EndPaging();
}
