/*
 * Shows skinned item panels, in plain rows or in titled groups, inside a list area with a scroll
 * bar and two arrow buttons. A shared base builds these parts, tracks the hovered entry and paints
 * in layers, while the two lists place their own entries and compute their scroll steps. Moves of
 * the bar reach the base as listener calls and go on to the list's SetScrollPosition, which
 * redraws. Entries get their rectangles from scrollPos while they are drawn, and the mouse code
 * tests those rectangles, so hovering follows the last painting.
 */
#include "panel/skin/panel_list_ctrl.h"

#include <algorithm>
#include <cstdlib>

#include "panel/skin/skin_button.h"
#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_scrollbar.h"
#include "panel/skin/skin_shell_services_interface.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32user/winuser.h"

namespace {

constexpr int kScrollUpId = 1000;
constexpr int kScrollDownId = 1001;
// Create gives the arrows these names and OnButtonClick compares against them, so both must use
// the same constants.
const std::u16string kScrollUp = u"Button_Scroll_Up";
const std::u16string kScrollDown = u"Button_Scroll_Down";
// The end-of-list request comes this close to the end.
constexpr int kEndSlack = 2;

// The right and bottom edges are outside, so of two panels that touch, only one contains a point
// on the shared edge.
bool Inside(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// Rectangles that only touch do not meet: 0 to 10 and 10 to 20 share no pixel.
bool Meets(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// The C library's decimal reading: leading digits, 0 when there are none.
int ReadInt(const std::u16string& value) {
    return std::atoi(ToMultiByte(value).c_str());
}

std::shared_ptr<Gdiplus::Bitmap> LoadOwned(const std::u16string& path) {
    return std::shared_ptr<Gdiplus::Bitmap>(LoadSkinBitmap(path, 0));
}

// Prepares a scroll part before its Create is called. The rectangle's edges become a position and
// a size, so 184 to 200 across gives left 184 and width 16.
void PlacePart(CxSkinCtrl* part, const char16_t* name, int id, CLayerWnd* owner, const RECT& at) {
    IxSkinCtrl* face = part;
    if (!name)
        return;
    face->SetName(name);
    part->SetId(id);
    part->SetParent(dynamic_cast<IxSkinObject*>(owner));
    face->SetLeft(at.left);
    face->SetTop(at.top);
    face->SetWidth(at.right - at.left);
    face->SetHeight(at.bottom - at.top);
}

}  // namespace

// Item panels.

CxSkinListCtrlItem::CxSkinListCtrlItem() = default;
CxSkinListCtrlItem::~CxSkinListCtrlItem() = default;

void CxSkinListCtrlItem::SetNormalImage(const std::u16string& path) {
    normalImage = LoadOwned(path);
}

void CxSkinListCtrlItem::SetOverImage(const std::u16string& path) {
    overImage = LoadOwned(path);
}

void CxSkinListCtrlItem::SetSelectedImage(const std::u16string& path) {
    selectedImage = LoadOwned(path);
}

CxSkinCtrl* CxSkinListCtrlItem::Clone() {
    auto* copy = new CxSkinListCtrlItem;
    CopyStyleTo(copy);
    return copy;
}

// Copies the base style first, then the panel's pictures and its static and button children. A
// target that is not an item panel gets the base style only.
void CxSkinListCtrlItem::CopyStyleTo(CxSkinCtrl* target) {
    CxSkinCtrl::CopyStyleTo(target);
    auto* item = dynamic_cast<CxSkinListCtrlItem*>(target);
    if (!item)
        return;
    // The pictures are shared pointers, so the copies use the same bitmaps without loading them
    // again, and a bitmap lives until its last panel lets go.
    item->normalImage = normalImage;
    item->overImage = overImage;
    item->selectedImage = selectedImage;
    // Statics and buttons come along; a clone first lands beside its original.
    for (CLayerWnd* child : std::vector<CLayerWnd*>(children)) {
        // The loop walks a copy of the child list because adding and removing clones can change
        // the real list meanwhile. Children of other kinds are skipped.
        CxSkinCtrl* control = dynamic_cast<CxSkinStatic2*>(child);
        if (!control)
            control = dynamic_cast<CxSkinButton2*>(child);
        if (!control)
            continue;
        CxSkinCtrl* clone = control->Clone();
        if (!clone)
            continue;
        // The clone leaves the parent it landed in before it joins the new panel, otherwise two
        // parents would list the same child.
        if (clone->parent)
            clone->parent->RemoveChild(clone);
        clone->parent = item;
        item->AddChild(clone, -1);
    }
}

void CxSkinListCtrlItem::DrawItem(CDC* dc) {
    if (!dc)
        return;
    // The selected picture wins over the hover picture, which wins over the normal one. A selected
    // panel without a selected picture is treated like an unselected one.
    Gdiplus::Bitmap* picture = selected && selectedImage ? selectedImage.get() : normalImage.get();
    if (!(selected && selectedImage) && hovered && overImage)
        picture = overImage.get();
    RECT r;
    GetRect(&r);
    if (picture) {
        // The Graphics object lives in this block only, so GDI+ is finished with the DC before the
        // children are drawn on it.
        Gdiplus::Graphics graphics(dc->GetSafeHdc());
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        DrawImageStretched(&graphics, picture, r, 2, 0, 0);
    }
    // The origin moves to the panel's corner so that its children paint relative to it. With an
    // origin of 0,0 and a panel at 10,60 they start at 10,60; the saved origin must return
    // afterwards or the next panel would be shifted too.
    const POINT saved = GetPaintOrigin(dc);
    SetPaintOrigin(dc, POINT{saved.x + r.left, saved.y + r.top});
    CxSkinPanel::Draw(dc, nullptr);
    SetPaintOrigin(dc, saved);
}

// Only the position changes; the size is read from the current rectangle and kept.
void CxSkinListCtrlItem::MoveItemTo(int x, int y) {
    const SIZE s = GetItemSize();
    const RECT r = {x, y, x + s.cx, y + s.cy};
    SetRect(&r, false);
}

SIZE CxSkinListCtrlItem::GetItemSize() {
    RECT r;
    GetRect(&r);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

bool CxSkinListCtrlItem::ContainsPoint(POINT point) {
    RECT r;
    GetRect(&r);
    return Inside(r, point);
}

// What the item-panel and group lists share.

CxSkinPanelListBase::CxSkinPanelListBase(int offsetX, int offsetY)
    : scrollBar(new CxSkinScrollbar),
      upButton(new CxSkinRepeatButton),
      downButton(new CxSkinRepeatButton),
      itemOffsetX(offsetX),
      itemOffsetY(offsetY) {}

CxSkinPanelListBase::~CxSkinPanelListBase() {
    DestroyScrollParts();
}

// The pointers become null after the deletion because this runs from DestroyChildren and again
// from the destructor, which must not see the old addresses.
void CxSkinPanelListBase::DestroyScrollParts() {
    DeleteOwnedControl(this, scrollBar);
    DeleteOwnedControl(this, upButton);
    DeleteOwnedControl(this, downButton);
    scrollBar = nullptr;
    upButton = nullptr;
    downButton = nullptr;
}

// The scroll parts go first, through their own deletion, so that the base class does not meet them
// among the remaining children.
void CxSkinPanelListBase::DestroyChildren() {
    DestroyScrollParts();
    CxSkinCtrl::DestroyChildren();
}

void CxSkinPanelListBase::SetBackgroundImage(const std::u16string& path) {
    LoadListBackground(path, &backgroundPath, &background);
}

// The flag records that a colour was chosen, since no colour value could itself mean "none". A
// background image still takes precedence in DrawListBackground.
void CxSkinPanelListBase::SetListBackColor(ARGB color) {
    listBackColor = color;
    backColorSet = 1;
}

void CxSkinPanelListBase::SetListMargin(int l, int t, int r, int b) {
    margin = RECT{l, t, r, b};
}

// The picture goes to the bar and is also kept by the list, because Create takes the bar's width
// from it. It therefore has to be set before Create; an empty path changes nothing.
void CxSkinPanelListBase::SetScrollBackgroundImage(const std::u16string& path) {
    if (path.empty())
        return;
    if (scrollBar)
        scrollBar->SetBackgroundImage(path);
    scrollBackgroundPath = path;
    LoadSkinBitmapInto(&scrollBackground, path, u"Scroll background: failed to load %s");
}

void CxSkinPanelListBase::SetScrollThumbImage(const std::u16string& path, int state) {
    if (!scrollBar)
        return;
    if (state == 0)
        scrollBar->SetThumbImage(path);
    else if (state == 1)
        scrollBar->SetThumbOverImage(path);
    else if (state == 2)
        scrollBar->SetThumbDownImage(path);
}

void CxSkinPanelListBase::SetScrollButtonImage(const std::u16string& path, int top, int state) {
    if (!upButton || !downButton)
        return;
    (top ? upButton : downButton)->SetStateSkin(state, path);
}

// True means the attribute was consumed, and the derived SetExtraAttribute then stops. False
// leaves it to the derived list's own names.
bool CxSkinPanelListBase::SetCommonAttribute(const std::u16string& attribute,
                                             const std::u16string& value) {
    if (attribute == u"ItemStyle")
        itemStylePath = GetSkinShellServices()->ResolveSkinPath(value + u".zml");
    else if (attribute == u"Item.OffsetX")
        itemOffsetX = ReadInt(value);
    else if (attribute == u"Item.OffsetY")
        itemOffsetY = ReadInt(value);
    else if (attribute == u"EmptyContentPrompt")
        emptyPrompt = GetSkinShellServices()->LocalizeText(value);
    else
        return false;
    return true;
}

int CxSkinPanelListBase::Create() {
    const int result = CreateLayer();
    if (!result)
        return result;
    // A missing picture counts as zero. In a 200 by 300 list with a 16 wide bar picture and 20
    // high arrows, the bar runs from 184 to 200 across and from 21 to 279 down, one pixel clear of
    // each arrow.
    const int upHeight = upButton ? int(upButton->GetNormalImageSize().cy) : 0;
    const int downHeight = downButton ? int(downButton->GetNormalImageSize().cy) : 0;
    const int barWidth = scrollBackground ? int(scrollBackground->GetWidth()) : 0;
    const RECT bar = {width - barWidth, upHeight + 1, width, height - downHeight - 1};
    // The scroll parts wait hidden along the right edge.
    if (scrollBar) {
        scrollBar->SetOrientation(0);
        scrollBar->ShowValueTip(0);
        PlacePart(scrollBar, u"Scrollbar", 0, this, bar);
        try {
            static_cast<IxSkinObject*>(scrollBar)->Create();
        } catch (CxSkinControlsException* e) {
            // Without its pictures the bar stays a plain, hidden layer.
            delete e;
        }
        // From here on the bar reports its moves to OnScrollPosChanged; the arrows, given the same
        // listener below, report to OnButtonClick.
        scrollBar->SetListener(this);
        scrollBar->SetVisible(0, 0);
    }
    const RECT none = {0, 0, 0, 0};
    PlacePart(upButton, kScrollUp.c_str(), kScrollUpId, this, none);
    PlacePart(downButton, kScrollDown.c_str(), kScrollDownId, this, none);
    for (CxSkinRepeatButton* arrow : {upButton, downButton}) {
        static_cast<IxSkinObject*>(arrow)->Create();
        arrow->SetListener(this);
        arrow->SetVisible(0, 0);
    }
    return result;
}

void CxSkinPanelListBase::InvalidateItem(CxSkinListCtrlItem* item) {
    if (!item)
        return;
    RECT r;
    item->GetRect(&r);
    InvalidateRect(&r, 0, 0);
}

// Inside the list area the first entry containing the point becomes the hovered one, or none when
// the point lies in a gap. Only the entries that gain or lose the hover are repainted.
void CxSkinPanelListBase::OnMouseMove(UINT flags, POINT point) {
    if (Inside(listArea, point)) {
        const int old = hoverIndex;
        hoverIndex = -1;
        const std::vector<CxSkinListCtrlItem*> entries = Entries();
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i]->ContainsPoint(point)) {
                hoverIndex = int(i);
                break;
            }
        }
        if (hoverIndex >= 0 && hoverIndex != old) {
            entries[size_t(hoverIndex)]->hovered = 1;
            InvalidateItem(entries[size_t(hoverIndex)]);
        }
        // The old index is checked against the present count because entries may have been removed
        // since it was stored.
        if (old >= 0 && old != hoverIndex && old < int(entries.size())) {
            entries[size_t(old)]->hovered = 0;
            InvalidateItem(entries[size_t(old)]);
        }
    }
    CLayerWnd::OnMouseMove(flags, point);
}

int CxSkinPanelListBase::OnMouseLeave() {
    const std::vector<CxSkinListCtrlItem*> entries = Entries();
    if (hoverIndex >= 0 && hoverIndex < int(entries.size())) {
        entries[size_t(hoverIndex)]->hovered = 0;
        InvalidateItem(entries[size_t(hoverIndex)]);
    }
    hoverIndex = -1;
    if (ClearsOwnHover())
        hovered = 0;
    return 0;
}

// The wheel is passed to the bar, and only while the bar exists and is shown, so a list without a
// visible bar does not scroll. The result is 1 either way.
int CxSkinPanelListBase::OnMouseWheel(UINT flags, short delta, POINT point) {
    if (scrollBar && scrollBar->created && scrollBar->visible)
        scrollBar->OnMouseWheel(flags, delta, point);
    return 1;
}

void CxSkinPanelListBase::OnKeyDown(UINT key, UINT, UINT) {
    if (key == VK_RETURN)
        ReportEnter();
}

// The bar's position loses its fraction, so 120.7 scrolls to 120. A hidden list ignores the
// report.
int CxSkinPanelListBase::OnScrollPosChanged(const std::u16string&, float position, int) {
    if (visible)
        SetScrollPosition(int(position));
    return 1;
}

int CxSkinPanelListBase::OnButtonClick(const std::u16string& buttonName) {
    if (buttonName == kScrollUp)
        ScrollUp();
    else if (buttonName == kScrollDown)
        ScrollDown();
    return 1;
}

void CxSkinPanelListBase::DrawListBackground(CDC* memory, CDC* target, int w, int h) {
    if (!backColorSet && !background) {
        // Nothing of its own: what lies beneath shows through.
        memory->BitBlt(0, 0, w, h, target, 0, 0, SRCCOPY);
        return;
    }
    Gdiplus::Graphics graphics(memory->GetSafeHdc());
    if (!background) {
        Gdiplus::SolidBrush fill{Gdiplus::Color(listBackColor)};
        graphics.FillRectangle(&fill, 0, 0, w, h);
        return;
    }
    DrawListBackgroundImage(&graphics, background, w, h, listArea.right, bottomBand);
}

// The arrows follow the bar: while it is hidden or not yet created, none of the three is drawn.
void CxSkinPanelListBase::DrawScrollParts(CDC* dc, const RECT* clip) {
    if (!scrollBar || !scrollBar->created || !scrollBar->visible)
        return;
    RECT grown;
    scrollBar->GetRect(&grown);
    // The bar's rectangle is stretched by 20 at both ends for the clip test only, so a bar from 21
    // to 279 is tested as 1 to 299 and a clip just beyond its ends still repaints all three parts.
    grown.top -= 20;
    grown.bottom += 20;
    if (clip && !Meets(grown, *clip))
        return;
    DrawPart(dc, scrollBar, nullptr);
    DrawPart(dc, upButton, nullptr);
    DrawPart(dc, downButton, nullptr);
}

// Paints in a fixed order: background, entries, then scroll parts on top. It draws nothing when
// the DC is null or the client area is empty.
void CxSkinPanelListBase::Draw(CDC* dc, const RECT* clip) {
    OffscreenSurface surface;
    if (!surface.CreateForClient(dc, this))
        return;
    const int w = surface.Width(), h = surface.Height();
    const RECT client = {0, 0, w, h};
    CDC* memory = surface.GetDC();
    DrawListBackground(memory, dc, w, h);
    const RECT area = clip ? *clip : client;
    // The background is copied out before the entries are drawn into the memory DC. Parts of
    // entries that reach outside the list area thus never get to the target, as the second copy
    // takes the list area only.
    dc->BitBlt(area.left, area.top, area.right - area.left, area.bottom - area.top, memory,
               area.left, area.top, SRCCOPY);
    {
        // The lock is held only while the entries are walked and drawn, not during the copying.
        CCritSecHold hold(lock);
        DrawEntries(memory, clip);
    }
    // The list area clips the entries.
    dc->BitBlt(listArea.left, listArea.top, listArea.right - listArea.left,
               listArea.bottom - listArea.top, memory, listArea.left, listArea.top, SRCCOPY);
    DrawScrollParts(dc, clip);
}

// The item-panel list.

CxSkinListCtrl2::CxSkinListCtrl2() : CxSkinPanelListBase(5, 5) {}
CxSkinListCtrl2::~CxSkinListCtrl2() = default;

int CxSkinListCtrl2::Create() {
    const int result = CxSkinPanelListBase::Create();
    // The listener is looked up only when the layer was made and the list has a parent; without
    // one, the event methods below do nothing.
    if (result && parentObject)
        listener = GetEventListener(this);
    return result;
}

int CxSkinListCtrl2::SetExtraAttribute(const std::u16string& attribute,
                                       const std::u16string& value) {
    if (SetCommonAttribute(attribute, value))
        return 0;
    if (attribute == u"Scroll.Thumb.PositionStart" && scrollBar)
        scrollBar->SetTrackInsetStart(ReadInt(value));
    else if (attribute == u"Scroll.Thumb.PositionEnd" && scrollBar)
        scrollBar->SetTrackInsetEnd(ReadInt(value));
    else if (attribute == u"WaitingAreaHeight")
        waitingAreaHeight = ReadInt(value);
    else if (attribute == u"ItemCountPerPage")
        itemCountPerPage = ReadInt(value);
    return 0;
}

// The event goes on under the list's own name, not the name passed in, and a negative index is
// dropped.
void CxSkinListCtrl2::OnListItemClick(const std::u16string&, int index) {
    if (index >= 0 && listener)
        listener->OnListItemClick(GetName(), index);
}

void CxSkinListCtrl2::OnListItemEvent(const std::u16string&) {
    if (listener)
        listener->OnListItemEvent(GetName());
}

// Works out which item indexes are in view and switches the visible flags when that range changes.
// A caller that changes the items without changing the range needs force, or the early return
// skips them.
void CxSkinListCtrl2::UpdateVisibleRange(int force) {
    const int pitch = itemOffsetY + itemHeight;
    // Without a row pitch no row is in view.
    if (pitch <= 0)
        return;
    const int listHeight = listArea.bottom - listArea.top;
    // The end is exclusive and includes a spare row. With 3 items per row, a pitch of 50, a list
    // height of 200 and scrollPos 120, first is 3 * 2 = 6 and end is 3 * (6 + 2) = 24, so items 6
    // to 23 are shown.
    const int first = itemsPerRow * (scrollPos / pitch);
    const int end = itemsPerRow * ((listHeight + scrollPos) / pitch + 2);
    if (first == firstVisible && end == endVisible && !force)
        return;
    if (!items.empty()) {
        // The old range is hidden before the new one is shown, because the two usually overlap and
        // the reverse order would hide the shared items. Both are cut to the present item count.
        const int count = int(items.size());
        for (int i = std::max(firstVisible, 0); i < std::min(endVisible, count); ++i)
            items[size_t(i)]->SetVisible(0, 0);
        for (int i = std::max(first, 0); i < std::min(end, count); ++i)
            items[size_t(i)]->SetVisible(1, 0);
    }
    firstVisible = first;
    endVisible = end;
}

// An unchanged position returns at once, without a redraw or a request. More entries are asked for
// only on the way down and only while no request is waiting: with maxScrollPos 500, reaching 498
// is enough.
void CxSkinListCtrl2::SetScrollPosition(int position) {
    if (position == scrollPos)
        return;
    const int old = scrollPos;
    scrollPos = position;
    UpdateVisibleRange(0);
    Redraw(0);
    // Near the end the page may fetch more entries.
    if (waitingAreaHeight > 0 && !waiting && position > old && position >= maxScrollPos - kEndSlack)
        OnListItemEvent(u"");
}

// Moves by one item height and stays within the range: from 480 with a height of 45 and a maximum
// of 500, a step down gives 500 rather than 525.
int CxSkinListCtrl2::ScrollStep(bool down) {
    const int target =
        std::min(std::max(scrollPos + (down ? itemHeight : -itemHeight), 0), maxScrollPos);
    // The list takes the position before the bar does. If the bar reports the same value back,
    // SetScrollPosition finds no change and stops there.
    SetScrollPosition(target);
    if (scrollBar && scrollBar->created)
        scrollBar->SetPos(target, true);
    return scrollPos;
}

// Places the items of the visible range from their index and draws those that meet the clip. Items
// outside the range keep their old rectangles.
void CxSkinListCtrl2::DrawEntries(CDC* memory, const RECT* clip) {
    const int count = int(items.size());
    for (int i = std::max(firstVisible, 0); i < std::min(endVisible, count); ++i) {
        CxSkinListCtrlItem* item = items[size_t(i)];
        if (!item->visible || itemsPerRow <= 0)
            continue;
        const SIZE s = item->GetItemSize();
        // The remainder gives the column and the quotient the row. With 3 per row, item 7 is in
        // column 1 of row 2; at size 100 by 45, offsets of 5 and scrollPos 120, it lies 105 right
        // of the list area's left edge and 20 above its top.
        item->MoveItemTo(listArea.left + (itemOffsetX + s.cx) * (i % itemsPerRow),
                         listArea.top + (i / itemsPerRow) * (s.cy + itemOffsetY) - scrollPos);
        RECT r;
        item->GetRect(&r);
        if (!clip || Meets(r, *clip))
            item->DrawItem(memory);
    }
}

// The group list.

CxSkinGroupListCtrl::CxSkinGroupListCtrl() : CxSkinPanelListBase(10, 10) {}
CxSkinGroupListCtrl::~CxSkinGroupListCtrl() = default;

int CxSkinGroupListCtrl::Create() {
    const int result = CxSkinPanelListBase::Create();
    if (result && parentObject)
        listener = GetEventListener(this);
    return result;
}

int CxSkinGroupListCtrl::SetExtraAttribute(const std::u16string& attribute,
                                           const std::u16string& value) {
    if (SetCommonAttribute(attribute, value))
        return 0;
    if (attribute == u"TitleStyle")
        titleStylePath = GetSkinShellServices()->ResolveSkinPath(value + u".zml");
    else if (attribute == u"Item.GroupOffsetX")
        groupOffsetX = ReadInt(value);
    else if (attribute == u"Item.GroupOffsetY")
        groupOffsetY = ReadInt(value);
    else if (attribute == u"GroupItemMaxCount")
        groupItemMaxCount = ReadInt(value);
    return 0;
}

void CxSkinGroupListCtrl::OnGroupListItemClick(const std::u16string&, int index) {
    if (index >= 0 && listener)
        listener->OnGroupListItemClick(GetName(), index);
}

// Joins the entries of the groups into one list whose positions are the global indexes that
// ItemByGlobalIndex and the hover code use. If the first group has 3 entries, index 3 is the first
// of the second group. Titles are left out, so they never become hovered here.
std::vector<CxSkinListCtrlItem*> CxSkinGroupListCtrl::Entries() {
    std::vector<CxSkinListCtrlItem*> all;
    for (const auto& group : groups) {
        for (const Entry& entry : group.second)
            all.push_back(entry.panel);
    }
    return all;
}

CxSkinListCtrlItem* CxSkinGroupListCtrl::ItemByGlobalIndex(int index) {
    const std::vector<CxSkinListCtrlItem*> all = Entries();
    return index >= 0 && index < int(all.size()) ? all[size_t(index)] : nullptr;
}

// No visible range is kept here, because DrawIfVisible decides for each panel during the redraw.
void CxSkinGroupListCtrl::SetScrollPosition(int position) {
    if (position == scrollPos)
        return;
    scrollPos = position;
    Redraw(0);
}

int CxSkinGroupListCtrl::ScrollStep(bool down) {
    int target;
    if (down) {
        // The last position is the content height less the list height: 700 and 300 allow 400, so
        // a step of 40 from 380 stops there. Content shorter than the area gives a negative limit,
        // which the next line raises to 0.
        target = std::min(scrollPos + itemHeight, contentHeight - (listArea.bottom - listArea.top));
        target = std::max(target, 0);
    } else {
        target = scrollPos - itemHeight;
        if (target < 1)
            target = 0;
    }
    SetScrollPosition(target);
    if (scrollBar && scrollBar->created)
        scrollBar->SetPos(target, true);
    return scrollPos;
}

// Sets the panel's visible flag from its position, then draws it if it meets the clip and the list
// area. The flag is updated even when the clip leaves the panel undrawn.
void CxSkinGroupListCtrl::DrawIfVisible(CxSkinListCtrlItem* panel, CDC* dc, const RECT* clip) {
    RECT r;
    panel->GetRect(&r);
    const int top = r.top;
    // The flag covers one item height more than the area on both sides. For an area from 10 to 310
    // and a height of 40, tops from -29 to 349 count as visible.
    const bool shown = listArea.top - itemHeight < top && top < listArea.bottom + itemHeight;
    panel->SetVisible(shown ? 1 : 0, 0);
    if (!shown || (clip && !Meets(r, *clip)))
        return;
    // Drawing is stricter than the flag: a panel whose top is at or below the area's bottom edge
    // stays marked visible but is not painted.
    if (listArea.top - (r.bottom - r.top) <= top && top < listArea.bottom)
        panel->DrawItem(dc);
}

// Stored positions are used without adding the list area's corner, so they must already include
// it. An entry stored at y 460 with scrollPos 400 is placed at 60.
void CxSkinGroupListCtrl::DrawEntries(CDC* memory, const RECT* clip) {
    if (!groups.empty()) {
        for (auto& group : groups) {
            for (Entry& entry : group.second) {
                entry.panel->MoveItemTo(entry.x, entry.y - scrollPos);
                DrawIfVisible(entry.panel, memory, clip);
            }
        }
        // Titles come after all entries, so a title covers an entry where they overlap.
        for (Entry& title : titles) {
            title.panel->MoveItemTo(title.x, title.y - scrollPos);
            DrawIfVisible(title.panel, memory, clip);
        }
        return;
    }
    // The prompt stands in for the content only when there are no groups at all, and is laid out
    // in the whole client area.
    if (emptyPrompt.empty())
        return;
    RECT client;
    GetClientRect(&client);
    Gdiplus::Graphics graphics(memory->GetSafeHdc());
    Gdiplus::FontFamily face(fontFamily.c_str());
    // A font family that is not installed is replaced by the generic sans serif one. That object
    // belongs to GDI+, so it is not deleted here.
    const Gdiplus::FontFamily* family =
        face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
    Gdiplus::Font font(family, Gdiplus::REAL(fontSize), fontStyle,
                       static_cast<Gdiplus::Unit>(fontUnit));
    Gdiplus::SolidBrush brush{Gdiplus::Color(foreColor)};
    Gdiplus::StringFormat format;
    // The stored numbers are used directly as GDI+ values, where 0 is near, 1 is centre and 2 is
    // far.
    format.SetAlignment(static_cast<Gdiplus::StringAlignment>(textHAlign));
    format.SetLineAlignment(static_cast<Gdiplus::StringAlignment>(textVAlign));
    format.SetTrimming(static_cast<Gdiplus::StringTrimming>(textTrimming));
    graphics.DrawString(
        emptyPrompt.c_str(), -1, &font,
        Gdiplus::RectF(0, 0, Gdiplus::REAL(client.right), Gdiplus::REAL(client.bottom)), &format,
        &brush);
}
