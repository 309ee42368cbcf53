/*
 * Lays out, shows and drives a popup menu shaped as a speech bubble, with submenus opened beside
 * the hovered row. TrackPopup measures the items, fits the window into the work area, composes the
 * background bitmap and shows the window; painting then places the items and draws them.
 * WindowProc turns mouse, timer, show and activation messages into hover, fade, click and closing
 * steps, which share hoverIndex, openSubmenu and chosenItem. A click only records the item and
 * closes the chain of menus; the listener hears of it once the window hides. Margins, align and
 * background are read by TrackPopup, so set them before it.
 */
#include "panel/skin/skin_menu.h"

#include <algorithm>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_tool_tip.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"

namespace {

// The bubble's straight edge keeps this much beside its arrow.
constexpr int kArrowClearance = 12;
constexpr int kBorderWidth = 2;
// The resource id every menu window is made from.
constexpr UINT kMenuTemplate = 201;

// Right and bottom edges are excluded, so an empty rectangle contains no point; itemsRect starts
// empty and rejects the mouse until the first layout.
bool Inside(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

}  // namespace

CxSkinMenu::CxSkinMenu() : maxWidth(kNoMaxWidth) {
    autoHidden = 1;
}

CxSkinMenu::~CxSkinMenu() {
    if (m_hWnd)
        ::KillTimer(m_hWnd, kFadeTimer);
    for (CxSkinMenuItem* item : items)
        delete item;
    items.clear();
}

// The menu takes ownership and deletes the item later, so an item may be added only once and to
// one menu. Null, or another implementation of the interface, is ignored and stays with the
// caller.
void CxSkinMenu::AddItem(IxSkinMenuItem* item) {
    auto* menuItem = dynamic_cast<CxSkinMenuItem*>(item);
    if (!menuItem)
        return;
    menuItem->ownerMenu = this;
    items.push_back(menuItem);
}

IxSkinMenuItem* CxSkinMenu::GetItem(int index) {
    if (index < 0 || index >= int(items.size()))
        return nullptr;
    return items[size_t(index)];
}

void CxSkinMenu::DeleteItem(int index) {
    if (index < 0 || index >= int(items.size()))
        return;
    CxSkinMenuItem* item = items[size_t(index)];
    items.erase(items.begin() + index);
    // OnShown reads the chosen item after the menu hides, so a deleted one must not stay behind
    // here.
    if (chosenItem == item)
        chosenItem = nullptr;
    // OnHoverMove uses a non-negative hoverIndex without a range check, so it may not point past
    // the shortened list.
    if (hoverIndex >= int(items.size()))
        hoverIndex = -1;
    delete item;
}

void CxSkinMenu::EnableItem(const std::u16string& itemName, bool enable) {
    for (CxSkinMenuItem* item : items) {
        if (item->name == itemName)
            item->SetFlags(enable ? 0 : SkinMenuItem_Disabled);
    }
}

// A menu already on screen keeps its fill; the colour is used when the next TrackPopup composes
// the background.
void CxSkinMenu::SetBackColor(ARGB color) {
    backColor = color;
}

void CxSkinMenu::SetBackgroundImage(const std::u16string& path) {
    CxSkinDialog::SetBackgroundImage(path);
}

void CxSkinMenu::SetTrackingOffset(int x, int y) {
    trackingOffsetX = x;
    trackingOffsetY = y;
}

void CxSkinMenu::SetBackgroundMargin(int l, int t, int r, int b) {
    backgroundMargin = RECT{l, t, r, b};
}

// Stores the margin unswapped, so call it before SetTrackingAlign(2), which swaps only when the
// align changes.
void CxSkinMenu::SetItemMargin(int l, int t, int r, int b) {
    itemMargin = RECT{l, t, r, b};
    savedItemMargin = itemMargin;
}

void CxSkinMenu::SetMaxWidth(int value) {
    maxWidth = value;
}

void CxSkinMenu::SetDynamicWidth(int value) {
    dynamicWidth = value;
}

void CxSkinMenu::SetName(const std::u16string& text) {
    menuName = text;
    name = text;
}

void CxSkinMenu::SetTrackingAlign(int align) {
    if (align == trackingAlign)
        return;
    trackingAlign = align;
    // Below the point the arrow sits at the top, so the margins that make room for it swap.
    itemMargin.top = align == 2 ? savedItemMargin.bottom : savedItemMargin.top;
    itemMargin.bottom = align == 2 ? savedItemMargin.top : savedItemMargin.bottom;
}

// A parent that is not a skin menu leaves parentMenu null, which makes this menu the end of the
// chain that Dismiss and OpenerAt walk.
void CxSkinMenu::SetParent(IxSkinObject* parentObject) {
    parentMenu = dynamic_cast<CxSkinMenu*>(parentObject);
}

IxSkinMenuListener* CxSkinMenu::GetMenuListener() {
    IHandler* handler = attachedHandler ? attachedHandler : inheritedHandler;
    if (handler) {
        // A handler without listeners does not end the search; the listener set by the opening
        // code is the fallback.
        if (IEventListener* set = GetSkinShellServices()->GetListeners(handler))
            return set;
    }
    return listener;
}

std::vector<POINT> CxSkinMenu::Outline(int w, int h, int dx, int dy) const {
    if (trackingAlign == 1 || trackingAlign == 2) {
        const int b = backgroundMargin.bottom;
        // The arrow's tip is at b + u and moves against the fitting shift, so it keeps pointing at
        // the same screen spot. With w 200, b 8 and dx 0, u is 12 and the tip is at x 20; moved
        // left by 50, u is 62 and the tip is at 70. The first term, here 172, stops the arrow
        // short of the right corner.
        const int u = std::min(w - 2 * b - kArrowClearance, kArrowClearance - dx);
        if (trackingAlign == 1)
            return {{0, 0},         {w - 1, 0}, {w - 1, h - b}, {2 * b + u, h - b},
                    {b + u, h - 1}, {u, h - b}, {0, h - b},     {0, 0}};
        return {{0, h - 1},  {w - 1, h - 1}, {w - 1, b}, {2 * b + u, b},
                {b + u, -1}, {u, b},         {0, b},     {0, h - 1}};
    }
    const int a = backgroundMargin.left;
    // The same sum along the left edge: with h 100, a 8 and dy -30, u is min(72, 42) = 42 and the
    // tip is at y 50.
    const int u = std::min(h - 2 * a - kArrowClearance, kArrowClearance - dy);
    return {{a, 0},         {w - 1, 0}, {w - 1, h - 1}, {a, h - 1},
            {a, 2 * a + u}, {0, a + u}, {a, u},         {a, 0}};
}

int CxSkinMenu::TrackPopup(int x, int y) {
    if (items.empty())
        return 0;
    // The window is made on first use and reused by later calls. A submenu is owned by its
    // opener's window if that exists.
    if (!m_hWnd) {
        CWnd* owner = parentMenu && parentMenu->m_hWnd ? parentMenu : m_pParentWnd;
        if (!Create(kMenuTemplate, owner))
            return 0;
    }
    // Layout: one column of items inside the margins.
    const RECT m = itemMargin;
    int w = m.left + m.right;
    int h = m.top + m.bottom;
    for (CxSkinMenuItem* item : items) {
        int itemWidth = item->Measure(nullptr);
        // With side margins of 10 each, maxWidth 100 and items measuring 80 and 120, the second is
        // cut to 100 and the window becomes 120 wide. Without dynamicWidth every item counts as
        // maxWidth.
        if (itemWidth > maxWidth || !dynamicWidth)
            itemWidth = maxWidth;
        w = std::max(w, itemWidth + m.left + m.right);
        h += item->GetHeight();
    }
    layoutWidth = w;
    layoutHeight = h;
    itemsRect = RECT{m.left, m.top, w - m.right, h - m.bottom};
    itemWidth = w - m.left - m.right;

    // Fitting into the work area.
    RECT area = {0, 0, 0, 0};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    RECT at = {x + trackingOffsetX, y + trackingOffsetY, 0, 0};
    at.right = at.left + w;
    at.bottom = at.top + h;
    int dx = 0, dy = 0;
    // A side menu is only moved vertically, the other two only horizontally, along the edge that
    // carries the arrow. A bottom at 1100 in an area ending at 1040 gives dy -60, which Outline
    // then makes up for.
    if (trackingAlign == 0) {
        if (at.bottom > area.bottom)
            dy = area.bottom - at.bottom;
    } else {
        if (trackingAlign == 1)
            OffsetRect(&at, 0, -h);
        if (at.right > area.right)
            dx = area.right - at.right;
        else if (at.left < 0)
            dx = -at.left;
    }
    OffsetRect(&at, dx, dy);

    ComposeMenuBackground(Outline(w, h, dx, dy));
    // Stored before the window is shown: SWP_SHOWWINDOW sends WM_SHOWWINDOW at once, so OnShown
    // and the listener's OnMenuShow can run before TrackPopup returns.
    shownRect = at;
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, at.left, at.top, w, h, SWP_SHOWWINDOW | SWP_NOACTIVATE);
    rect = RECT{0, 0, w, h};
    CLayerDialog::InvalidateRect(nullptr, 1, 0);
    HoldInput();
    return 1;
}

void CxSkinMenu::ComposeMenuBackground(const std::vector<POINT>& outline) {
    const int w = layoutWidth, h = layoutHeight;
    delete composedBackground;
    // At the display's resolution, as the window's own background.
    composedBackground = Gdiplus::Bitmap::ForDisplay(std::max(w, 1), std::max(h, 1));
    windowSize = SIZE{w, h};
    {
        std::vector<Gdiplus::Point> points;
        for (const POINT& p : outline)
            points.emplace_back(int(p.x), int(p.y));
        Gdiplus::GraphicsPath path;
        path.AddPolygon(points.data(), int(points.size()));
        Gdiplus::Graphics graphics(composedBackground);
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        graphics.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
        graphics.SetClip(&path, Gdiplus::CombineModeReplace);
        if (backgroundImage) {
            DrawImageStretched(&graphics, backgroundImage, RECT{0, 0, w, h}, 0, 0, 0);
        } else {
            Gdiplus::SolidBrush fill{Gdiplus::Color(backColor)};
            graphics.FillRectangle(&fill, 0, 0, w, h);
        }
        // The pen is centred on the path, so under the clip the outer half of the border would be
        // lost.
        graphics.ResetClip();
        Gdiplus::Pen pen{Gdiplus::Color(borderColor), Gdiplus::REAL(kBorderWidth)};
        graphics.DrawPath(&pen, &path);
    }
    ResizeBuffers(w, h);
}

RECT CxSkinMenu::ItemScreenRect(int index) {
    RECT r = {};
    if (index < 0 || index >= int(items.size()))
        return r;
    items[size_t(index)]->GetRect(&r);
    POINT topLeft = {r.left, r.top}, bottomRight = {r.right, r.bottom};
    ::ClientToScreen(m_hWnd, &topLeft);
    ::ClientToScreen(m_hWnd, &bottomRight);
    return RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

// Rows get their positions here, on each paint, stacked from the top of itemsRect by their own
// heights.
void CxSkinMenu::PaintItems(CDC* dc) {
    int y = itemsRect.top;
    for (size_t i = 0; i < items.size(); ++i) {
        CxSkinMenuItem* item = items[i];
        const int h = item->GetHeight();
        item->SetPosition(itemsRect.left, y, itemWidth, h);
        item->Draw(dc, int(i) == hoverIndex);
        y += h;
    }
}

void CxSkinMenu::PaintBuffer(CDC* dc, const RECT* clip) {
    CxSkinDialog::PaintBuffer(dc, clip);
    // Tools are numbered from 1 to toolCount, so the previous paint's set can be removed by
    // number. New ones are added only after PaintItems, because drawing an item is what finds out
    // whether its text fits.
    if (toolTip) {
        for (int id = 1; id <= toolCount; ++id)
            toolTip->RemoveTool(this, id);
    }
    toolCount = 0;
    PaintItems(dc);
    if (!toolTip)
        return;
    for (CxSkinMenuItem* item : items) {
        if (!item->IsTextTruncated())
            continue;
        RECT r;
        item->GetRect(&r);
        toolTip->AddTool(this, item->GetText(), &r, ++toolCount);
    }
}

void CxSkinMenu::HideOpenSubmenu() {
    CxSkinMenu* submenu = openSubmenu;
    // Cleared before hiding: ShowWindow sends WM_SHOWWINDOW to the submenu at once, and its
    // OnShown calls HoldInput on the opener. MayHoldInput must no longer count the submenu by
    // then.
    openSubmenu = nullptr;
    if (submenu && submenu->m_hWnd && submenu->CWnd::IsWindowVisible())
        submenu->CWnd::ShowWindow(SW_HIDE);
}

void CxSkinMenu::OnHoverMove(POINT point) {
    if (!Inside(itemsRect, point))
        return;
    int newHover = -1;
    for (size_t i = 0; i < items.size(); ++i) {
        if (items[i]->HitTestHover(point)) {
            newHover = int(i);
            break;
        }
    }
    CxSkinMenu* submenu =
        newHover >= 0 ? dynamic_cast<CxSkinMenu*>(items[size_t(newHover)]->GetSubMenu()) : nullptr;
    // Between rows newHover is -1 and the open submenu stays. Returning to its own row does not
    // reopen it, while a row without a submenu closes it.
    if (newHover >= 0 && submenu != openSubmenu) {
        HideOpenSubmenu();
        if (submenu) {
            // Set before TrackPopup, since showing the submenu may deactivate this menu, and the
            // WM_ACTIVATE case then needs to recognise it.
            openSubmenu = submenu;
            submenu->SetTrackingAlign(0);
            const RECT r = ItemScreenRect(newHover);
            submenu->TrackPopup(r.right, (r.top + r.bottom) / 2);
        }
    }
    if (newHover != hoverIndex) {
        RECT previous = {};
        if (hoverIndex >= 0)
            items[size_t(hoverIndex)]->GetRect(&previous);
        hoverIndex = newHover;
        // Only the row left behind is invalidated; the newly hovered one is drawn by the first
        // fade tick.
        if (!IsRectEmpty(&previous))
            CLayerDialog::InvalidateRect(&previous, 1, 0);
        if (hoverIndex >= 0) {
            fadeStep = 0;
            ::SetTimer(m_hWnd, kFadeTimer, kFadePeriod, nullptr);
        }
    }
    const bool hand = hoverIndex >= 0 && !openSubmenu;
    ::SetCursor(::LoadCursorW(nullptr, hand ? IDC_HAND : IDC_ARROW));
}

void CxSkinMenu::OnFadeTick() {
    // Steps 0 to 9 are drawn one per tick, with that many glow layers, so the fade takes about 500
    // ms and ends with nine layers. The timer also stops once no row is hovered.
    if (fadeStep >= kFadeSteps || hoverIndex < 0 || hoverIndex >= int(items.size())) {
        ::KillTimer(m_hWnd, kFadeTimer);
        return;
    }
    if (memoryDC) {
        CCritSecHold hold(repaintLock);
        // Each frame starts over, so layers do not add up between ticks. The qualified call passes
        // by this class's Draw, which would register the tool tips again.
        CLayerDialog::Draw(memoryDC, nullptr);
        PaintItems(memoryDC);
        CxSkinMenuItem* item = items[size_t(hoverIndex)];
        // The glow builds up: one more layer of it on every step.
        for (int i = 0; i < fadeStep; ++i)
            item->DrawHoverGlow(memoryDC);
        // Drawn once more so that the item's own content lies over the glow.
        item->Draw(memoryDC, 1);
        PushFrame();
    }
    if (++fadeStep >= kFadeSteps)
        ::KillTimer(m_hWnd, kFadeTimer);
}

void CxSkinMenu::OnClick(POINT point) {
    if (!Inside(itemsRect, point))
        return;
    for (CxSkinMenuItem* item : items) {
        if (item->HitTestClick(point)) {
            chosenItem = item;
            Dismiss();
            return;
        }
    }
}

// Closes from the innermost menu outwards, each opener calling its own Dismiss until parentMenu is
// null. Openers closed this way have no chosenItem and report id 0.
void CxSkinMenu::Dismiss() {
    CxSkinMenu* opener = parentMenu;
    CxSkinPopup::Dismiss();
    if (opener)
        opener->Dismiss();
}

void CxSkinMenu::OnShown(bool shown) {
    if (shown) {
        hoverIndex = -1;
    } else {
        HideOpenSubmenu();
        ::KillTimer(m_hWnd, kFadeTimer);
        // The menu it was opened from takes the pointer back.
        if (parentMenu)
            parentMenu->HoldInput();
    }
    IxSkinMenuListener* to = GetMenuListener();
    if (to)
        to->OnMenuShow(menuName, shown ? 1 : 0);
    if (shown)
        return;
    // Read after OnMenuShow, so an item the listener deleted there is already gone from
    // chosenItem. Cleared before OnMenuCommand, so a menu reopened from that call starts without
    // an old choice.
    CxSkinMenuItem* chosen = chosenItem;
    chosenItem = nullptr;
    if (to) {
        if (chosen)
            to->OnMenuCommand(menuName, chosen->GetId(), chosen->GetName());
        else
            to->OnMenuCommand(menuName, 0, u"");
    }
}

CxSkinPopup* CxSkinMenu::OpenerAt(POINT screen) {
    for (CxSkinMenu* menu = parentMenu; menu; menu = menu->parentMenu) {
        if (!menu->m_hWnd || !menu->CWnd::IsWindowVisible())
            continue;
        RECT r;
        ::GetWindowRect(menu->m_hWnd, &r);
        if (Inside(r, screen))
            return menu;
    }
    return nullptr;
}

// Within a chain of open menus, only the innermost visible one may hold the input.
bool CxSkinMenu::MayHoldInput() {
    return !(openSubmenu && openSubmenu->m_hWnd && openSubmenu->CWnd::IsWindowVisible());
}

LRESULT CxSkinMenu::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    const POINT point = {GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    switch (message) {
        case WM_MOUSEMOVE:
            // With the mouse captured, points outside the window arrive too, so they are checked
            // against rect; without capture the message is already for this window.
            if (::GetCapture() != m_hWnd || Inside(rect, point))
                OnHoverMove(point);
            break;
        case WM_LBUTTONUP:
            if (::GetCapture() != m_hWnd || Inside(rect, point)) {
                OnClick(point);
                // The click may have hidden or destroyed the window, and the base class should not
                // handle the message after that.
                if (!m_hWnd || !CWnd::IsWindowVisible())
                    return 0;
            } else {
                POINT screen = point;
                ::ClientToScreen(m_hWnd, &screen);
                if (!OpenerAt(screen)) {
                    // Released outside every menu of the chain.
                    Dismiss();
                    return 0;
                }
            }
            break;
        case WM_TIMER:
            if (wParam == kFadeTimer) {
                OnFadeTick();
                return 0;
            }
            break;
        case WM_SHOWWINDOW: {
            // The dialog takes the focus first; the menu then resets and reports.
            LRESULT result = CxSkinPopup::WindowProc(message, wParam, lParam);
            OnShown(wParam != 0);
            return result;
        }
        case WM_ACTIVATE:
            if (LOWORD(wParam) == WA_INACTIVE) {
                // Handing the focus to its own submenu is no reason to close.
                const bool toSubmenu =
                    openSubmenu && openSubmenu->m_hWnd &&
                    (openSubmenu->CWnd::IsWindowVisible() || HWND(lParam) == openSubmenu->m_hWnd);
                // The submenu counts by its handle as well as by visibility, because it can be
                // activated before it is visible.
                if (CWnd::IsWindowVisible() && !toSubmenu)
                    Dismiss();
                ResetMouseState(1);
                // Goes straight to CDialog, so no CxSkinPopup handling follows the decision made
                // here.
                return CDialog::WindowProc(message, wParam, lParam);
            }
            break;
        default:
            break;
    }
    return CxSkinPopup::WindowProc(message, wParam, lParam);
}
