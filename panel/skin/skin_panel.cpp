/*
 * Scrolls a container by moving its child controls, and paints it with its background through an
 * off-screen surface. scrollPosX and scrollPosY say where the view should be, viewOffsetX and
 * viewOffsetY where the children are now. ScrollPanelBy changes only the former; AnimateScroll
 * then moves the children across the difference and makes the two equal again, so a changed
 * position shows only after that second call.
 */
#include "panel/skin/skin_panel.h"

#include <algorithm>
#include <vector>

#include "panel/skin/offscreen_surface.h"
#include "panel/skin/skin_drawing.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

// One step of an animated move: the quotient, plus or minus one when the remainder's share
// has gathered a whole pixel.
int StepMove(int quotient, int remainder, int steps, float* gathered) {
    *gathered += float(remainder) / float(steps);
    // The comparison is strict, so a share of exactly one pixel waits for the next step. A move of
    // -50 in 20 steps has quotient -2 and remainder -10: the share gathers -0.5, -1.0, -1.5, so
    // the third step is the first to move -3.
    if (*gathered > 1.0f) {
        *gathered -= 1.0f;
        return quotient + 1;
    }
    if (*gathered < -1.0f) {
        *gathered += 1.0f;
        return quotient - 1;
    }
    return quotient;
}

}  // namespace

CxSkinPanel::CxSkinPanel() = default;

CxSkinPanel::~CxSkinPanel() = default;

int CxSkinPanel::Create() {
    // A second call leaves the existing layer alone and still reports success.
    if (created)
        return 1;
    RECT r = {left, top, left + width, top + height};
    return Create(&r, parentLayer, pendingId);
}

bool CxSkinPanel::SetBackgroundBitmap(Gdiplus::Bitmap* bitmap) {
    backgroundBitmap = bitmap;
    return true;
}

void CxSkinPanel::SetScrollSize(int size, bool vertical) {
    (vertical ? scrollRangeY : scrollRangeX) = std::max(size, 0);
}

// The position is taken as given, not held to the range as in ScrollPanelBy, so the caller has to
// keep it within bounds. Without animation the single step is also the last one and covers the
// whole distance.
void CxSkinPanel::SetScrollPos(int position, bool vertical, bool animate) {
    (vertical ? scrollPosY : scrollPosX) = position;
    AnimateScroll(animate ? kAnimationSteps : 1);
}

void CxSkinPanel::SetPageSize(int size, bool vertical) {
    if (size >= 0)
        (vertical ? pageSizeY : pageSizeX) = size;
}

// False means the view was already at the end, or the axis has no range or page size. The listener
// is not told; only the mouse wheel does that.
bool CxSkinPanel::PageForward(bool vertical) {
    const bool moved = ScrollPanelBy(vertical, GetPageSize(vertical));
    if (moved)
        AnimateScroll(kAnimationSteps);
    return moved;
}

bool CxSkinPanel::PageBack(bool vertical) {
    const bool moved = ScrollPanelBy(vertical, -GetPageSize(vertical));
    if (moved)
        AnimateScroll(kAnimationSteps);
    return moved;
}

bool CxSkinPanel::ScrollPanelBy(bool vertical, int delta) {
    const int range = static_cast<IxSkinPanel*>(this)->GetScrollSize(vertical);
    if (range == 0)
        return false;
    const int beforeX = scrollPosX, beforeY = scrollPosY;
    int& position = vertical ? scrollPosY : scrollPosX;
    // With a range of 300, a page of 100 from 250 stops at 300 and counts as moved; the next one
    // changes nothing and gives false.
    position = std::clamp(position + delta, 0, range);
    return scrollPosX != beforeX || scrollPosY != beforeY;
}

void CxSkinPanel::AnimateScroll(int steps) {
    // Keeps the divisions below from dividing by zero.
    steps = std::max(steps, 1);
    // Children move against the scroll: going from 0 to 50 gives -50, which shifts them up or
    // left.
    const int dx = viewOffsetX - scrollPosX, dy = viewOffsetY - scrollPosY;
    const int qx = dx / steps, qy = dy / steps;
    // Integer division rounds toward zero, so the remainder has the sign of the distance and
    // StepMove gathers in the right direction.
    const int rx = dx - steps * qx, ry = dy - steps * qy;
    float gatheredX = 0, gatheredY = 0;
    int movedX = 0, movedY = 0;
    for (int i = 0; i < steps; ++i) {
        int mx, my;
        if (i == steps - 1) {
            // The last step makes the total exact.
            mx = viewOffsetX - movedX - scrollPosX;
            my = viewOffsetY - movedY - scrollPosY;
        } else {
            mx = StepMove(qx, rx, steps, &gatheredX);
            my = StepMove(qy, ry, steps, &gatheredY);
        }
        movedX += mx;
        movedY += my;
        // Iterates over a copy, so a change to children during these calls cannot invalidate the
        // loop.
        for (CLayerWnd* child : std::vector<CLayerWnd*>(children)) {
            // Only skin controls scroll; other child layers stay where they are.
            if (dynamic_cast<CxSkinCtrl*>(child) == nullptr)
                continue;
            RECT r;
            child->GetRect(&r);
            RECT moved = {r.left + mx, r.top + my, r.right + mx, r.bottom + my};
            child->SetRect(&moved, false);
        }
        // Each step is painted before the next: the host repaints inside these calls.
        Redraw(0);
        if (CLayerWnd* root = GetRootLayer()) {
            std::vector<CLayerWnd*> asking;
            root->CollectRedrawRequests(asking);
            for (CLayerWnd* layer : asking)
                layer->Invalidate(0);
        }
    }
    // The children now stand at the scroll position, which becomes the starting point of the next
    // move.
    viewOffsetX = scrollPosX;
    viewOffsetY = scrollPosY;
    Redraw(0);
}

void CxSkinPanel::OnLButtonDown(UINT flags, POINT point) {
    CLayerWnd::OnLButtonDown(flags, point);
}

void CxSkinPanel::OnRButtonDown(UINT flags, POINT point) {
    CLayerWnd::OnRButtonDown(flags, point);
}

// The children get the wheel first, so the innermost panel that can scroll takes it. A result of 1
// means the turn was used.
int CxSkinPanel::OnMouseWheel(UINT flags, short delta, POINT point) {
    if (!visible || !IsEnabled(1))
        return 0;
    if (CLayerWnd::OnMouseWheel(flags, delta, point))
        return 1;
    RECT client;
    GetClientRect(&client);
    // The wheel point is compared in screen coordinates, so the client rectangle is converted to
    // match.
    ClientToScreen(&client);
    if (point.x < client.left || point.x >= client.right || point.y < client.top ||
        point.y >= client.bottom)
        return 0;
    // One page per message; only the sign of the turn counts.
    for (bool vertical : {true, false}) {
        const int page = GetPageSize(vertical);
        // Vertical is tried first; the horizontal axis gets the turn when the vertical one has no
        // range or is already at its end. Turning toward the user, a negative delta, goes forward.
        if (!ScrollPanelBy(vertical, delta < 0 ? page : -page))
            continue;
        AnimateScroll(kAnimationSteps);
        if (IEventListener* handler = GetEventListener(this))
            handler->OnPanelScrolled(vertical, GetScrollPos(vertical));
        return 1;
    }
    return 0;
}

void CxSkinPanel::Draw(CDC* dc, const RECT* clip) {
    if (dc == nullptr)
        return;
    RECT own, outer = {};
    GetClientRect(&own);
    if (parent != nullptr)
        parent->GetClientRect(&outer);
    // A panel as large as its parent paints straight into the target.
    if (parent != nullptr && own.right == outer.right && own.bottom == outer.bottom) {
        CLayerWnd::Draw(dc, clip);
        return;
    }
    const int w = own.right, h = own.bottom;
    if (w <= 0 || h <= 0)
        return;
    OffscreenSurface surface;
    if (!surface.Create(dc, w, h))
        return;
    CDC* memory = surface.GetDC();
    // Starts from what is already on the target, so places that neither background nor children
    // cover look unchanged after the copy back.
    memory->BitBlt(0, 0, w, h, dc, 0, 0, SRCCOPY);
    // A saved background takes the place of the bitmap, which is then not drawn again.
    if (CDC* saved = GetBackgroundDC()) {
        memory->BitBlt(0, 0, w, h, saved, 0, 0, SRCCOPY);
    } else if (backgroundBitmap != nullptr) {
        Gdiplus::Graphics graphics(memory->GetSafeHdc());
        DrawImageStretched(&graphics, backgroundBitmap, own, backgroundStretchMode, transparency,
                           0);
    }
    CLayerWnd::Draw(memory, clip);
    if (!HasTransform()) {
        dc->BitBlt(0, 0, w, h, memory, 0, 0, SRCCOPY);
        return;
    }
    // Made only after the children have been painted, since it takes its picture from the finished
    // surface.
    Gdiplus::Bitmap picture(surface.GetBitmapHandle(), nullptr);
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    PrepareGraphics(&graphics);
    DrawImageStretched(&graphics, &picture, own, 0, transparency, 0);
    ResetGraphicsTransform(&graphics);
}

int CxSkinPanel::SaveBackground(CDC* dc) {
    // Without a bitmap nothing is saved by this call.
    if (backgroundBitmap == nullptr)
        return 1;
    // The base runs first; the bitmap is then drawn over whatever the background DC holds.
    CxSkinCtrl::SaveBackground(dc);
    if (CDC* saved = GetBackgroundDC()) {
        RECT own;
        GetClientRect(&own);
        Gdiplus::Graphics graphics(saved->GetSafeHdc());
        PrepareGraphics(&graphics);
        DrawImageStretched(&graphics, backgroundBitmap, own, backgroundStretchMode, transparency,
                           0);
        ResetGraphicsTransform(&graphics);
    }
    return 1;
}
