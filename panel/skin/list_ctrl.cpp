#include "panel/skin/list_ctrl.h"

#include <algorithm>

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32user/winuser.h"

namespace {

enum Arrow { kHorizontalUp = 0, kVerticalUp = 1, kHorizontalDown = 2, kVerticalDown = 3 };

struct ArrowPart {
    const char16_t* name;
    int id;
    UINT timerId;
};
const ArrowPart kArrows[4] = {
    {u"ListCtrl_Button_HScroll_Up", 1002, 182},
    {u"ListCtrl_Button_VScroll_Up", 1000, 180},
    {u"ListCtrl_Button_HScroll_Down", 1003, 183},
    {u"ListCtrl_Button_VScroll_Down", 1001, 181},
};
const char16_t* const kBarNames[2] = {u"ListCtrl_HScroll", u"ListCtrl_VScroll"};

bool Inside(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

SIZE ImageSize(CxSkinRepeatButton* arrow) {
    return arrow ? arrow->GetNormalImageSize() : SIZE{0, 0};
}

void ShowPart(CxSkinCtrl* part, bool show) {
    if (part && part->created)
        part->SetVisible(show ? 1 : 0, 0);
}

}  // namespace

CxSkinListCtrl::CxSkinListCtrl() {
    pendingId = kPendingId;
    for (CxSkinRepeatButton*& arrow : arrows)
        arrow = new CxSkinRepeatButton;
    for (CxSkinSlider*& bar : bars)
        bar = new CxSkinSlider;
}

CxSkinListCtrl::~CxSkinListCtrl() {
    // The list owns its bars and arrows; the layer tree leaves them to it.
    for (CxSkinRepeatButton*& arrow : arrows) {
        DeleteOwnedControl(this, arrow);
        arrow = nullptr;
    }
    for (CxSkinSlider*& bar : bars) {
        DeleteOwnedControl(this, bar);
        bar = nullptr;
    }
}

void CxSkinListCtrl::SetListCtrlBgImg(const std::u16string& path) {
    backgroundImage = LoadSkinBitmap(path, 1);
    if (!backgroundImage)
        throw new CxSkinControlsException(
            FormatString(u"SetListCtrlBgImgfailed to load %s", path.c_str()).c_str());
}

int CxSkinListCtrl::SetListBackColor(ARGB color) {
    listBackColor = color;
    return 1;
}

int CxSkinListCtrl::Create() {
    const int result = CreateLayer();
    contentWidth = width;
    contentHeight = height;
    LayoutScrollBars(0, 0);
    return result;
}

void CxSkinListCtrl::SetRect(const RECT* r, bool redraw) {
    CxSkinCtrl::SetRect(r, false);
    LayoutScrollBars(0, 0);
    if (redraw)
        Redraw(1);
}

void CxSkinListCtrl::Redraw(int erase) {
    if (redrawEnabled)
        CxSkinCtrl::Redraw(erase);
}

void CxSkinListCtrl::LayoutScrollBars(int resetX, int resetY) {
    RECT c;
    GetClientRect(&c);
    listArea = c;
    if (resetX)
        scrollOffset.x = 0;
    if (resetY)
        scrollOffset.y = 0;
    const int barWidth = scrollBarWidth;
    int overflowY = contentHeight - (c.bottom - c.top);
    int overflowX = contentWidth - (c.right - c.left);
    if (overflowY > 0) {
        overflowX = contentWidth - ((c.right - c.left) - ImageSize(arrows[kVerticalUp]).cx);
        if (overflowX > 0)
            overflowY = contentHeight - ((c.bottom - c.top) - ImageSize(arrows[kHorizontalUp]).cy);
    }
    const bool vertical = overflowY > 0, horizontal = overflowX > 0;
    const SIZE vUp = ImageSize(arrows[kVerticalUp]), vDown = ImageSize(arrows[kVerticalDown]);
    const SIZE hUp = ImageSize(arrows[kHorizontalUp]), hDown = ImageSize(arrows[kHorizontalDown]);
    RECT barRects[2] = {};
    if (vertical) {
        barRects[1] = RECT{c.right - barWidth, c.top + vUp.cy, c.right, c.bottom - vDown.cy};
        if (horizontal) {
            barRects[1].bottom -= hDown.cy;
            listArea.bottom -= hDown.cy;
        }
        listArea.right = c.right - barWidth;
    }
    if (horizontal) {
        barRects[0] = RECT{hUp.cx, c.bottom - hUp.cy, listArea.right - hDown.cx, c.bottom};
        if (!vertical)
            listArea.bottom = c.bottom - hUp.cy;
    }
    const bool overflowing[2] = {horizontal, vertical};
    const int overflow[2] = {overflowX, overflowY};
    LONG* offsets[2] = {&scrollOffset.x, &scrollOffset.y};
    for (int o = 0; o < 2; ++o) {
        CxSkinSlider* bar = bars[o];
        CxSkinRepeatButton* first = arrows[o == 1 ? kVerticalUp : kHorizontalUp];
        CxSkinRepeatButton* second = arrows[o == 1 ? kVerticalDown : kHorizontalDown];
        if (!overflowing[o]) {
            ShowPart(bar, false);
            ShowPart(first, false);
            ShowPart(second, false);
            *offsets[o] = 0;
            continue;
        }
        const RECT b = barRects[o];
        if (bar && !bar->created) {
            bar->SetOrientation(o == 1 ? 0 : 1);
            bar->ShowValueTip(0);
            IxSkinCtrl* face = bar;
            face->SetName(kBarNames[o]);
            bar->SetParent(this);
            face->SetLeft(b.left);
            face->SetTop(b.top);
            face->SetWidth(b.right - b.left);
            face->SetHeight(b.bottom - b.top);
            try {
                static_cast<IxSkinObject*>(bar)->Create();
            } catch (CxSkinControlsException* e) {
                // A bar without its pictures keeps its place without drawing.
                delete e;
            }
            bar->SetListener(this);
        } else if (bar) {
            bar->SetRect(&b, false);
        }
        if (bar && bar->created) {
            const int oldRange = bar->GetMax() - bar->GetMin();
            if (!(o == 0 ? resetX : resetY) && oldRange > 0)
                *offsets[o] =
                    std::min(std::max(LONG(*offsets[o] * overflow[o] / oldRange), LONG(0)),
                             LONG(overflow[o]));
            bar->SetMin(0);
            bar->SetMax(overflow[o]);
            bar->SetPos(float(o == 1 ? overflow[o] - *offsets[o] : *offsets[o]), false);
            bar->SetVisible(1, 0);
        }
        // The arrows fill the room between the bar's ends and the list's edges.
        const RECT firstAt =
            o == 1 ? RECT{b.left, c.top, b.right, b.top} : RECT{c.left, b.top, b.left, b.bottom};
        const RECT secondAt = o == 1 ? RECT{b.left, b.bottom, b.right, listArea.bottom}
                                     : RECT{b.right, b.top, listArea.right, b.bottom};
        const int slots[2] = {o == 1 ? kVerticalUp : kHorizontalUp,
                              o == 1 ? kVerticalDown : kHorizontalDown};
        const RECT places[2] = {firstAt, secondAt};
        for (int k = 0; k < 2; ++k) {
            CxSkinRepeatButton* arrow = arrows[slots[k]];
            if (!arrow)
                continue;
            if (!arrow->created) {
                const ArrowPart& part = kArrows[slots[k]];
                IxSkinCtrl* face = arrow;
                face->SetName(part.name);
                arrow->SetId(part.id);
                arrow->SetRepeatTimer(part.timerId);
                arrow->SetParent(this);
                face->SetLeft(places[k].left);
                face->SetTop(places[k].top);
                face->SetWidth(places[k].right - places[k].left);
                face->SetHeight(places[k].bottom - places[k].top);
                static_cast<IxSkinObject*>(arrow)->Create();
                arrow->SetListener(this);
            }
            arrow->SetRect(&places[k], false);
            arrow->SetVisible(1, 0);
        }
    }
}

bool CxSkinListCtrl::ScrollBy(int delta, bool vertical, bool redraw) {
    CxSkinSlider* bar = bars[vertical ? 1 : 0];
    if (!bar || !bar->created || !bar->visible)
        return false;
    const int max = bar->GetMax();
    LONG& offset = vertical ? scrollOffset.y : scrollOffset.x;
    LONG moved = offset;
    if (delta < 0) {
        if (offset >= max)
            return true;
        moved = std::min(LONG(offset - delta), LONG(max));
    } else {
        if (offset < 1)
            return true;
        moved = std::max(LONG(offset - delta), LONG(0));
    }
    if (moved == offset)
        return true;
    offset = moved;
    bar->SetPos(float(vertical ? max - offset : offset), false);
    if (redraw)
        Redraw(0);
    return true;
}

void CxSkinListCtrl::SetScrollOffset(int value, bool vertical) {
    LONG& offset = vertical ? scrollOffset.y : scrollOffset.x;
    if (offset == value)
        return;
    offset = value;
    Redraw(0);
}

int CxSkinListCtrl::OnSliderPosChanged(const std::u16string& barName, float position, int) {
    if (!visible)
        return 1;
    if (barName == kBarNames[1] && bars[1])
        SetScrollOffset(bars[1]->GetMax() - int(position), true);
    else if (barName == kBarNames[0])
        SetScrollOffset(int(position), false);
    return 1;
}

int CxSkinListCtrl::OnButtonClick(const std::u16string& buttonName) {
    for (int slot = 0; slot < 4; ++slot) {
        if (buttonName != kArrows[slot].name)
            continue;
        const bool vertical = slot == kVerticalUp || slot == kVerticalDown;
        const bool towardsStart = slot == kVerticalUp || slot == kHorizontalUp;
        ScrollBy(towardsStart ? kScrollStep : -kScrollStep, vertical, true);
    }
    return 1;
}

void CxSkinListCtrl::DrawListBackground(Gdiplus::Graphics* graphics, const RECT& area) {
    if (backgroundImage) {
        DrawImageStretched(graphics, backgroundImage, area, 0, 0, 0);
        return;
    }
    Gdiplus::SolidBrush fill{Gdiplus::Color(listBackColor)};
    graphics->FillRectangle(&fill, area.left, area.top, area.right - area.left,
                            area.bottom - area.top);
}

void CxSkinListCtrl::Draw(CDC* dc, const RECT* clip) {
    if (!dc)
        return;
    OffscreenSurface surface;
    if (!surface.CreateForClient(dc, this))
        return;
    const int w = surface.Width(), h = surface.Height();
    CDC* memory = surface.GetDC();
    memory->BitBlt(0, 0, w, h, dc, 0, 0, SRCCOPY);
    if (CDC* saved = GetBackgroundDC()) {
        memory->BitBlt(0, 0, w, h, saved, 0, 0, SRCCOPY);
    } else {
        Gdiplus::Graphics graphics(memory->GetSafeHdc());
        DrawListBackground(&graphics, listArea);
    }
    // No source gives rows, so there are none to draw. The corner between two bars is
    // background too.
    if (bars[0] && bars[0]->visible && bars[0]->created && bars[1] && bars[1]->visible &&
        bars[1]->created) {
        Gdiplus::Graphics graphics(memory->GetSafeHdc());
        DrawListBackground(&graphics, RECT{listArea.right, listArea.bottom, w, h});
    }
    CLayerWnd::Draw(memory, clip);
    dc->BitBlt(0, 0, w, h, memory, 0, 0, SRCCOPY);
}

int CxSkinListCtrl::HitRow(POINT) {
    return -1;
}

void CxSkinListCtrl::InvalidateRows() {
    InvalidateRect(&listArea, 0, 0);
}

void CxSkinListCtrl::OnLButtonDown(UINT flags, POINT point) {
    if (Inside(listArea, point)) {
        const int row = HitRow(point);
        if (row >= 0) {
            auto found = std::find(selection.begin(), selection.end(), row);
            if (selectMode == 0) {
                if (found != selection.end())
                    selection.erase(found);
                else
                    selection.push_back(row);
            } else if (selectMode == 1 && !selection.empty()) {
                const int anchor = selection.back();
                selection.clear();
                for (int r = std::min(anchor, row); r <= std::max(anchor, row); ++r) {
                    if (r != anchor)
                        selection.push_back(r);
                }
                selection.push_back(anchor);
            } else if (found != selection.end()) {
                selection.erase(found);
                selection.push_back(row);
            } else {
                selection.assign(1, row);
            }
            dragArmed = 1;
        }
        InvalidateRows();
    }
    CxSkinCtrl::OnLButtonDown(flags, point);
}

void CxSkinListCtrl::OnLButtonUp(UINT flags, POINT point) {
    if (!resizing && !dragging && selectMode == 2 && Inside(listArea, point)) {
        selection.assign(1, HitRow(point));
        InvalidateRows();
    }
    resizeArmed = 0;
    dragging = 0;
    dragArmed = 0;
    resizing = 0;
    pressedColumn = -1;
    CLayerWnd::OnLButtonUp(flags, point);
}

void CxSkinListCtrl::OnRButtonDown(UINT flags, POINT point) {
    if (Inside(listArea, point)) {
        const int row = HitRow(point);
        if (row < 0 || std::find(selection.begin(), selection.end(), row) == selection.end())
            selection.assign(1, row);
        InvalidateRows();
    }
    CxSkinCtrl::OnRButtonDown(flags, point);
}

void CxSkinListCtrl::OnRButtonUp(UINT flags, POINT point) {
    if (Inside(listArea, point)) {
        const int row = HitRow(point);
        if (row < 0 || std::find(selection.begin(), selection.end(), row) == selection.end())
            selection.assign(1, row);
        InvalidateRows();
    }
    CLayerWnd::OnRButtonUp(flags, point);
    dragging = 0;
}

void CxSkinListCtrl::OnLButtonDblClk(UINT flags, POINT point) {
    if (Inside(listArea, point))
        selection.assign(1, HitRow(point));
    CLayerWnd::OnLButtonDblClk(flags, point);
}

void CxSkinListCtrl::OnMouseMove(UINT flags, POINT point) {
    mouseInside = 1;
    if (Inside(listArea, point)) {
        const int row = HitRow(point);
        if (row != hoverRow) {
            hoverRow = row;
            InvalidateRows();
        }
    }
    CLayerWnd::OnMouseMove(flags, point);
}

int CxSkinListCtrl::OnMouseLeave() {
    ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
    mouseInside = 0;
    hoverRow = -1;
    hoverColumn = -1;
    resizing = 0;
    hovered = 0;
    return 0;
}

int CxSkinListCtrl::OnMouseWheel(UINT flags, short delta, POINT point) {
    if (mouseInside)
        ScrollBy(delta / 3, true, true);
    return CLayerWnd::OnMouseWheel(flags, delta, point);
}

void CxSkinListCtrl::OnKeyDown(UINT key, UINT, UINT) {
    // The mode stays until the list loses the keyboard focus.
    if (key == VK_SHIFT)
        selectMode = 1;
    else if (key == VK_CONTROL)
        selectMode = 0;
}

void CxSkinListCtrl::OnKillFocus() {
    selectMode = 2;
}
