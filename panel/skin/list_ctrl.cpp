/*
 * Shows rows from a data source as a scrolling report with column headers or as picture tiles,
 * with selection, hover, column resizing and row dragging. Setters store values and raise flags
 * such as rowsReset, layoutDirty and cacheDirty; the next Draw acts on them through RebuildLayout,
 * which ends in LayoutScrollBars. Layout records hold content coordinates, and painting and
 * hit-testing subtract scrollOffset to get positions in the list. Mouse handlers change the shared
 * selection, hover and drag state, then ask for a full Redraw or a partial InvalidateRows. While
 * painting is set, further paints are refused and ResetRows is put off, because the source is
 * called back in the middle of a paint.
 */
#include "panel/skin/list_ctrl.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "panel/skin/skin_drawing.h"
#include "panel/skin/skin_exception.h"
#include "panel/skin/skin_repeat_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_static.h"
#include "panel/skin/skin_utilities.h"
#include "platform/gdiplus/afx_gdi.h"
#include "platform/gdiplus/gdiplus.h"
#include "platform/win32/debug_output.h"
#include "platform/win32user/winuser.h"

namespace {

// The values index both arrows and kArrows: odd values are vertical and adding 2 turns an up arrow
// into its down arrow. SetScrollImage also reaches a slot by subtracting kHorizontalUpArrow from
// the image part, so the arrow image parts must run in this same order.
enum Arrow { kHorizontalUp = 0, kVerticalUp = 1, kHorizontalDown = 2, kVerticalDown = 3 };

// What tells one arrow from another. OnButtonClick recognises the sender by name, so the names
// must differ; id and timerId are handed over once, when LayoutScrollBars creates the arrow.
struct ArrowPart {
    const char16_t* name;
    int id;
    UINT timerId;
};
// Rows follow the order of Arrow, not that of the ids: slot 1, the vertical up arrow, carries id
// 1000 and timer 180.
const ArrowPart kArrows[4] = {
    {u"ListCtrl_Button_HScroll_Up", 1002, 182},
    {u"ListCtrl_Button_VScroll_Up", 1000, 180},
    {u"ListCtrl_Button_HScroll_Down", 1003, 183},
    {u"ListCtrl_Button_VScroll_Down", 1001, 181},
};
// Index 0 is horizontal and 1 vertical, the same order as bars, barRects and scrollHover.
// OnSliderPosChanged compares the sender's name with these.
const char16_t* const kBarNames[2] = {u"ListCtrl_HScroll", u"ListCtrl_VScroll"};

constexpr ARGB kInsertionLineColour = 0xFF000000;
constexpr int kInsertionLineHeight = 2;
// A press must move further than this up or down before rows are dragged.
constexpr int kDragThreshold = 2;
// The resize zone reaches this far either side of a column's right edge.
constexpr int kResizeZone = 2;
// Room between a cell's text and the column's right edge.
constexpr int kCellTextRightGap = 5;
// A scroll drag draws from the content cache only while the layout is this small.
constexpr size_t kCacheRecordLimit = 100;

// The right and bottom edges are outside, so neighbouring rows never share a point: with rows at 0
// to 20 and 20 to 40, y = 20 belongs to the second.
bool Inside(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// Rectangles that merely touch do not meet: a tile ending at y = 100 is not drawn for an area that
// starts at 100.
bool Meets(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

bool IsEmpty(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

RECT Offset(RECT r, int dx, int dy) {
    return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Rectangles without a common area give all zeros, a result that IsEmpty reports as empty and in
// which Inside finds no point. HitTest relies on this for records scrolled out of the list area.
RECT Intersect(const RECT& a, const RECT& b) {
    RECT r = {std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
    return IsEmpty(r) ? RECT{} : r;
}

Gdiplus::Rect ToRect(const RECT& r) {
    return Gdiplus::Rect(r.left, r.top, r.right - r.left, r.bottom - r.top);
}

Gdiplus::RectF ToRectF(const RECT& r) {
    return Gdiplus::RectF(Gdiplus::REAL(r.left), Gdiplus::REAL(r.top),
                          Gdiplus::REAL(r.right - r.left), Gdiplus::REAL(r.bottom - r.top));
}

SIZE ImageSize(CxSkinRepeatButton* arrow) {
    return arrow ? arrow->GetNormalImageSize() : SIZE{0, 0};
}

// Changes visibility without a redraw, since LayoutScrollBars runs inside a paint as well. A part
// that was not created yet is left alone.
void ShowPart(CxSkinCtrl* part, bool show) {
    if (part && part->created)
        part->SetVisible(show ? 1 : 0, 0);
}

// Looks at the part's own flag and not at its ancestors, so it tells whether the layout wants the
// part, not whether the user can see it.
bool Shown(CxSkinCtrl* part) {
    return part && part->created && part->visible;
}

// A text the source gave, cut to what a cell can show.
void Cut(std::u16string& text) {
    if (text.size() > CxSkinListCtrl::kMaxTextLength)
        text.resize(CxSkinListCtrl::kMaxTextLength);
}

// A family that is not installed is replaced by the generic sans serif of GDI+, so a wrong name in
// the markup still gives readable text.
std::unique_ptr<Gdiplus::Font> MakeFont(const std::u16string& family, double size, int style,
                                        Gdiplus::Unit unit) {
    Gdiplus::FontFamily face(family.c_str());
    const Gdiplus::FontFamily* chosen =
        face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
    return std::make_unique<Gdiplus::Font>(chosen, Gdiplus::REAL(size), style, unit);
}

void Trace(const std::u16string& text) {
    OutputDebugStringW(text.c_str());
}

}  // namespace

// The fonts and formats of one paint: the control's font for cells (bold where the source asks),
// the group and header fonts, and the string formats built on the control's alignments.
struct CxSkinListCtrl::PaintTools {
    std::unique_ptr<Gdiplus::Font> cell;
    std::unique_ptr<Gdiplus::Font> boldCell;
    std::unique_ptr<Gdiplus::Font> group;
    std::unique_ptr<Gdiplus::Font> header;
    // Cells and group texts: left-aligned; titles: the control's alignments; tiles: centred at
    // the bottom. All without wrapping and trimmed with an ellipsis.
    Gdiplus::StringFormat left;
    Gdiplus::StringFormat title;
    Gdiplus::StringFormat tile;
};

// Bars and arrows exist from the start but are not created as layers until LayoutScrollBars first
// needs them. That lets SetScrollImage give them their pictures beforehand, and the layout read
// the arrows' picture sizes while they are still hidden. The loops take the pointers by reference
// so that the new objects land in the arrays.
CxSkinListCtrl::CxSkinListCtrl() {
    pendingId = kPendingId;
    groupFontFamily = DefaultFontFamily();
    headerFontFamily = DefaultFontFamily();
    for (CxSkinRepeatButton*& arrow : arrows)
        arrow = new CxSkinRepeatButton;
    for (CxSkinSlider*& bar : bars)
        bar = new CxSkinSlider;
}

CxSkinListCtrl::~CxSkinListCtrl() {
    // The list owns its bars, arrows and insertion line; the layer tree leaves them to it.
    for (CxSkinRepeatButton*& arrow : arrows) {
        DeleteOwnedControl(this, arrow);
        arrow = nullptr;
    }
    for (CxSkinSlider*& bar : bars) {
        DeleteOwnedControl(this, bar);
        bar = nullptr;
    }
    DeleteOwnedControl(this, insertionLine);
    insertionLine = nullptr;
}

// The markup's setters.

void CxSkinListCtrl::SetListCtrlBgImg(const std::u16string& path) {
    // The old picture is replaced before the check, so after a failure backgroundImage is null and
    // DrawBackground falls back to listBackColor. The exception is thrown as a pointer: whoever
    // catches it has to delete it, as LayoutScrollBars does.
    backgroundImage = LoadSkinBitmap(path, 1);
    if (!backgroundImage)
        throw new CxSkinControlsException(
            FormatString(u"SetListCtrlBgImgfailed to load %s", path.c_str()).c_str());
}

int CxSkinListCtrl::SetListBackColor(ARGB color) {
    listBackColor = color;
    return 1;
}

// A page's operations.

void CxSkinListCtrl::SetDataSource(IxSkinListCtrlDataSource* source, uint64_t cookie) {
    // The cookie goes back to the source with the calls for row count, texts and pictures, so one
    // source can tell several lists apart. Null is accepted: RowCount then answers 0 and the
    // drawing code asks for nothing.
    dataSource = source;
    sourceCookie = cookie;
    ResetRows();
}

// May be called by the source from inside its own callbacks. During a paint just resetAfterPaint
// is set, and Draw turns it into rowsReset and cacheDirty once its own flags are cleared; that
// path asks for no redraw itself.
void CxSkinListCtrl::ResetRows() {
    if (painting) {
        // The paint under way clears its flags when it ends: the reset waits for the next.
        resetAfterPaint = 1;
        return;
    }
    rowsReset = 1;
    cacheDirty = 1;
    Redraw(0);
}

// Zero is a valid count, and a refused count leaves the old one in force. Nothing is repainted
// here: the new columns show with the next paint, so a page can set up several columns and redraw
// once.
int CxSkinListCtrl::SetColumnCount(int count) {
    if (count < 0 || count > kMaxColumns) {
        Trace(FormatString(u"CxSkinListCtrl::SetColumnCount: %d columns refused (0 to %d)\n", count,
                           kMaxColumns));
        return 0;
    }
    columnCount = count;
    layoutDirty = 1;
    cacheDirty = 1;
    return 1;
}

// The index is checked against kMaxColumns and not columnCount, so columns may be described before
// the count is set. The width is held to the range instead of being refused; std::clamp needs
// minColumnWidth to be no greater than kMaxColumnWidth.
int CxSkinListCtrl::SetColumn(int column, int visible, int columnWidth,
                              const std::u16string& title) {
    if (column < 0 || column >= kMaxColumns) {
        Trace(FormatString(u"CxSkinListCtrl::SetColumn: no column %d\n", column));
        return 0;
    }
    const int held = std::clamp(columnWidth, int(minColumnWidth), kMaxColumnWidth);
    if (held != columnWidth)
        Trace(FormatString(u"CxSkinListCtrl::SetColumn: width %d of column %d taken as %d\n",
                           columnWidth, column, held));
    ListCtrlColumn& c = columns[column];
    c.visible = visible ? 1 : 0;
    c.width = held;
    c.title = title;
    layoutDirty = 1;
    cacheDirty = 1;
    return 1;
}

// The state indexes the same numbers the mouse handlers put in a column's state: 0 at rest, 1
// pressed, 2 under the mouse. DrawHeader picks the picture by it.
int CxSkinListCtrl::SetColumnHeaderImage(int column, int state, const std::u16string& path) {
    if (column < 0 || column >= kMaxColumns || state < 0 || state > 3)
        return 0;
    LoadSkinBitmapInto(&columns[column].headerImages[state], path,
                       u"SetColumnHeaderImage failed to load %s");
    return 1;
}

// Mode 0 is the report and 1 the tiles. The records of the two modes differ in shape, so a change
// forces a new layout and a new cached picture; no redraw is asked for here.
int CxSkinListCtrl::SetViewMode(int mode) {
    if (mode != 0 && mode != 1)
        return 0;
    if (mode != viewMode) {
        viewMode = mode;
        rowsReset = 1;
        cacheDirty = 1;
    }
    return 1;
}

// The value is reduced to 0 or 1 before the comparison, so passing 5 to a list that is already
// grouped changes nothing and costs no new layout.
void CxSkinListCtrl::SetGrouping(int value) {
    const int flag = value ? 1 : 0;
    if (flag == grouping)
        return;
    grouping = flag;
    rowsReset = 1;
    cacheDirty = 1;
}

void CxSkinListCtrl::SetSelectedRowImage(const std::u16string& path) {
    LoadSkinBitmapInto(&selectedRowImage, path, u"SetSelectedRowImage failed to load %s");
}

void CxSkinListCtrl::SetSelectedTileImage(const std::u16string& path) {
    LoadSkinBitmapInto(&selectedTileImage, path, u"SetSelectedTileImage failed to load %s");
}

void CxSkinListCtrl::SetHoverRowImage(const std::u16string& path) {
    LoadSkinBitmapInto(&hoverRowImage, path, u"SetHoverRowImage failed to load %s");
}

void CxSkinListCtrl::SetHoverTileImage(const std::u16string& path) {
    LoadSkinBitmapInto(&hoverTileImage, path, u"SetHoverTileImage failed to load %s");
}

// The list keeps its own copy of the picture because LayoutScrollBars takes the bar's width from
// scrollImages. Arrow and bar sizes come from pictures, so once the list is created a new one
// moves the scroll parts and the list area; hence the layout call at the end. The default case
// covers the four arrows, so another part added to the range needs its own case.
int CxSkinListCtrl::SetScrollImage(int part, const std::u16string& path) {
    if (part < 0 || part >= kScrollImageCount)
        return 0;
    LoadSkinBitmapInto(&scrollImages[part], path, u"SetScrollImage failed to load %s");
    // The parts draw themselves: each gets its picture too.
    switch (part) {
        case kVerticalBarBackground:
            bars[1]->SetBarImage(path);
            break;
        case kHorizontalBarBackground:
            bars[0]->SetBarImage(path);
            break;
        case kBarThumb:
            for (CxSkinSlider* bar : bars)
                bar->SetThumbImage(path);
            break;
        default:
            arrows[part - kHorizontalUpArrow]->SetNormalSkin(path);
            break;
    }
    if (created)
        LayoutScrollBars(0, 0);
    return 1;
}

// Either handle may be null: the mouse handlers test it before use and then leave the cursor as it
// is.
void CxSkinListCtrl::SetDragCursors(HCURSOR noDrop, HCURSOR drag) {
    noDropCursor = noDrop;
    dragCursor = drag;
}

// The order is left, top, right, bottom, and CellImageRects and DrawReportRow read the margins by
// these positions. A negative margin counts as 0.
void CxSkinListCtrl::SetImageMargins(int marginLeft, int marginTop, int marginRight,
                                     int marginBottom) {
    const int given[4] = {marginLeft, marginTop, marginRight, marginBottom};
    for (int i = 0; i < 4; ++i)
        imageMargins[i] = std::max(given[i], 0);
    layoutDirty = 1;
    cacheDirty = 1;
}

// Null outside 0 to kMaxColumns - 1. A column at or beyond columnCount is still returned, although
// the list does not draw it.
const ListCtrlColumn* CxSkinListCtrl::GetColumn(int column) const {
    return column >= 0 && column < kMaxColumns ? &columns[column] : nullptr;
}

// Hidden columns take no room. With widths 50, 80 (hidden) and 70, column 2 starts at 50, and
// asking for column 3 gives 120, the total width; RebuildLayout uses it that way for contentWidth.
int CxSkinListCtrl::ColumnLeft(int column) const {
    int x = 0;
    for (int c = 0; c < std::min(column, int(columnCount)); ++c) {
        if (columns[c].visible)
            x += columns[c].width;
    }
    return x;
}

// Sorts a copy, because the order of selection itself matters: its last entry is the anchor for
// the next Shift range in SelectOnPress.
std::vector<int> CxSkinListCtrl::SortedSelection() const {
    std::vector<int> sorted = selection;
    if (sorted.size() >= 2)
        std::sort(sorted.begin(), sorted.end());
    return sorted;
}

bool CxSkinListCtrl::IsSelected(int row) const {
    return std::find(selection.begin(), selection.end(), row) != selection.end();
}

// Layer and control operations.

int CxSkinListCtrl::Create() {
    // Until the first paint builds a layout, the content counts as exactly as large as the list,
    // so LayoutScrollBars finds no overflow and shows no bars.
    const int result = CreateLayer();
    contentWidth = width;
    contentHeight = height;
    LayoutScrollBars(0, 0);
    return result;
}

// The base class must not redraw yet: the bars and listArea still belong to the old size until
// LayoutScrollBars has run.
void CxSkinListCtrl::SetRect(const RECT* r, bool redraw) {
    CxSkinCtrl::SetRect(r, false);
    LayoutScrollBars(0, 0);
    if (redraw)
        Redraw(1);
}

void CxSkinListCtrl::Redraw(int erase) {
    // A source or sink that asks for a redraw while the list paints gets it from the paint
    // under way; a nested paint would walk a layout being rebuilt.
    if (redrawEnabled && !painting)
        CxSkinCtrl::Redraw(erase);
}

void CxSkinListCtrl::PaintBackground(CDC* dc) {
    if (!dc)
        return;
    Gdiplus::Graphics graphics(dc->GetSafeHdc());
    DrawBackground(&graphics, RECT{0, 0, width, height});
}

bool CxSkinListCtrl::InListArea(POINT point) const {
    return Inside(listArea, point);
}

// Scroll bars.

void CxSkinListCtrl::LayoutScrollBars(int resetX, int resetY) {
    // Decides which bars are needed, cuts listArea down to what they leave, and moves bars and
    // arrows into place, creating them on first use. A nonzero resetX or resetY returns that axis
    // to its start. It reads contentWidth and contentHeight, so they must be up to date before the
    // call.
    RECT c;
    GetClientRect(&c);
    listArea = c;
    if (resetX)
        scrollOffset.x = 0;
    if (resetY)
        scrollOffset.y = 0;
    const int barWidth = scrollImages[kVerticalBarBackground]
                             ? int(GetImageWidth(scrollImages[kVerticalBarBackground]))
                             : 0;
    int overflowY = contentHeight - (c.bottom - c.top);
    int overflowX = contentWidth - (c.right - c.left);
    // A vertical bar takes width away, which can make a horizontal bar necessary, and that one
    // takes height in turn. With a 200 x 100 list, 190 x 300 content and 16 x 16 arrows, overflowX
    // is -10 at first; beside the vertical bar it becomes 190 - 184 = 6, so both bars show and
    // overflowY grows from 200 to 300 - 84 = 216.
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
        // The vertical bar runs between its two arrows. In a list 100 high with 16-pixel arrows it
        // spans 16 to 84, and with a horizontal bar below it ends at 68, since that bar's row is
        // kept free.
        barRects[1] = RECT{c.right - barWidth, c.top + vUp.cy, c.right, c.bottom - vDown.cy};
        if (horizontal) {
            barRects[1].bottom -= hDown.cy;
            listArea.bottom -= hDown.cy;
        }
        listArea.right = c.right - barWidth;
    }
    if (horizontal) {
        // The arrows sit left and right of a horizontal bar: its ends are the arrows' widths
        // in, and its height is theirs.
        barRects[0] = RECT{hUp.cx, c.bottom - hUp.cy, listArea.right - hDown.cx, c.bottom};
        if (!vertical)
            listArea.bottom = c.bottom - hUp.cy;
    }
    const bool overflowing[2] = {horizontal, vertical};
    const int overflow[2] = {overflowX, overflowY};
    // From here both axes go through one loop, with index 0 for horizontal and 1 for vertical in
    // all these arrays. The pointers let the loop write straight into scrollOffset.
    LONG* offsets[2] = {&scrollOffset.x, &scrollOffset.y};
    for (int o = 0; o < 2; ++o) {
        CxSkinSlider* bar = bars[o];
        CxSkinRepeatButton* first = arrows[o == 1 ? kVerticalUp : kHorizontalUp];
        CxSkinRepeatButton* second = arrows[o == 1 ? kVerticalDown : kHorizontalDown];
        if (!overflowing[o]) {
            // Content that fits is shown from its start: the offset goes back to 0, or the rows
            // would stay shifted with no bar to bring them back.
            ShowPart(bar, false);
            ShowPart(first, false);
            ShowPart(second, false);
            *offsets[o] = 0;
            continue;
        }
        const RECT b = barRects[o];
        if (bar && !bar->created) {
            // The slider's orientation number runs the other way from the loop index: 0 for the
            // vertical bar and 1 for the horizontal one.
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
            // Keeps the relative place when the content changes size: offset 50 of an old range of
            // 200 becomes 100 when the overflow grows to 400. The product is taken in 64 bits so
            // that long lists do not overflow it, and the result is held between 0 and the new
            // overflow. A bar without a range yet has nothing to scale by, so the offset stays.
            const int oldRange = bar->GetMax() - bar->GetMin();
            if (!(o == 0 ? resetX : resetY) && oldRange > 0)
                *offsets[o] =
                    std::min(std::max(LONG(int64_t(*offsets[o]) * overflow[o] / oldRange), LONG(0)),
                             LONG(overflow[o]));
            bar->SetMin(0);
            bar->SetMax(overflow[o]);
            // The vertical slider counts from the bottom, so its position is the overflow minus
            // the offset: offset 50 of 200 gives position 150. ScrollBy and OnSliderPosChanged
            // make the same conversion and must change together with this line.
            bar->SetPos(float(o == 1 ? overflow[o] - *offsets[o] : *offsets[o]), false);
            bar->SetVisible(1, 0);
        }
        // The arrows fill the room between the bar's ends and the list's edges.
        const RECT firstAt =
            o == 1 ? RECT{b.left, c.top, b.right, b.top} : RECT{c.left, b.top, b.left, b.bottom};
        // The second arrow reaches to the edge of listArea and not of the client area, which
        // leaves the corner square free when both bars show.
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

// A negative delta moves towards the end of the content, a positive one towards the start, as with
// the wheel. With max 200 and offset 190, a delta of -40 stops at 200. The result tells whether
// there is a bar to scroll, not whether anything moved: at the end it is still true, so
// OnMouseWheel keeps the wheel. The bar is moved along because it did not start this change.
bool CxSkinListCtrl::ScrollBy(int delta, bool vertical, bool redraw) {
    CxSkinSlider* bar = bars[vertical ? 1 : 0];
    if (!Shown(bar))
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
    (vertical ? scrolledY : scrolledX) = 1;
    bar->SetPos(float(vertical ? max - offset : offset), false);
    if (redraw)
        Redraw(0);
    return true;
}

// Used when the slider itself was moved, so the value is taken without holding it to a range and
// the bar is not set again. An equal value stops here and saves a paint.
void CxSkinListCtrl::SetScrollOffset(int value, bool vertical) {
    LONG& offset = vertical ? scrollOffset.y : scrollOffset.x;
    if (offset == value)
        return;
    (vertical ? scrolledY : scrolledX) = 1;
    offset = value;
    Redraw(0);
}

// Undoes the reversed vertical scale: position 150 of 200 becomes offset 50. The position is a
// float and its fraction is dropped.
int CxSkinListCtrl::OnSliderPosChanged(const std::u16string& barName, float position, int) {
    if (!visible)
        return 1;
    if (barName == kBarNames[1] && bars[1])
        SetScrollOffset(bars[1]->GetMax() - int(position), true);
    else if (barName == kBarNames[0])
        SetScrollOffset(int(position), false);
    return 1;
}

// A step towards the start is positive and one towards the end negative, the sign ScrollBy
// expects. An unknown name matches no slot and does nothing.
int CxSkinListCtrl::OnButtonClick(const std::u16string& buttonName) {
    for (int slot = 0; slot < 4; ++slot) {
        if (buttonName != kArrows[slot].name)
            continue;
        const bool vertical = slot == kVerticalUp || slot == kVerticalDown;
        const bool towardsStart = slot == kVerticalUp || slot == kHorizontalUp;
        ScrollBy(towardsStart ? scrollStep : -scrollStep, vertical, true);
    }
    return 1;
}

// Layout.

int CxSkinListCtrl::RowCount() {
    // The source is asked afresh on each call. A negative count becomes 0 and a huge one kMaxRows,
    // which bounds the layout and the height computed from it. Draw compares the result with
    // lastRowCount to notice a changed number of rows.
    if (!dataSource)
        return 0;
    const int count = dataSource->GetRowCount(sourceCookie);
    const int held = std::clamp(count, 0, kMaxRows);
    if (held != count)
        Trace(FormatString(u"CxSkinListCtrl: the source's %d rows taken as %d\n", count, held));
    return held;
}

// One rectangle per column in content coordinates, hidden columns included, so callers can index
// the result by column number. A column without a picture gets an empty rectangle, which
// DrawReportRow reads as "no room for a picture". Needs a data source; RebuildLayout calls it just
// for rows a source has reported.
std::vector<RECT> CxSkinListCtrl::CellImageRects(int row, int top) {
    std::vector<RECT> rects(size_t(columnCount), RECT{});
    const int roomWidth = imageMargins[0] + imageMargins[2];
    const int roomHeight = std::max(rowHeight - imageMargins[1] - imageMargins[3], 0);
    int left = 0;
    for (int c = 0; c < columnCount; ++c) {
        const ListCtrlColumn& column = columns[c];
        rects[size_t(c)] = RECT{left, top, left, top};
        if (!column.visible)
            continue;
        int alignment = 0;
        Gdiplus::Image* image =
            dataSource->GetCellImage(sourceCookie, viewMode, row, c, 0, &alignment);
        if (image) {
            // The picture is held inside the margins. With margins of 4, a column of 60, a row of
            // 20 and a 16 x 16 picture, w stays 16 and h becomes 12, placed 4 below the row's top.
            // It starts 4 from the column's left edge for alignment 0, at 22 for 1 (centred) and
            // at 40 for 2 (right).
            const int w =
                std::min(int(GetImageWidth(image)), std::max(column.width - roomWidth, 0));
            const int h = std::min(int(GetImageHeight(image)), roomHeight);
            const int y = top + (rowHeight - h) / 2;
            int x = left + imageMargins[0];
            if (alignment == 1)
                x = left + (column.width - w) / 2;
            else if (alignment == 2)
                x = left + column.width - imageMargins[2] - w;
            rects[size_t(c)] = RECT{x, y, x + w, y + h};
        }
        left += column.width;
    }
    return rects;
}

// Builds the records from top to bottom in content coordinates, asking the source about every row,
// so it runs when Draw finds rowsReset or layoutDirty and not for a mere scroll.
void CxSkinListCtrl::RebuildLayout(int resetX, int resetY) {
    layout.clear();
    const int rows = RowCount();
    lastRowCount = rows;
    const bool report = viewMode == 0;
    const int w = std::max(int(layoutWidthFloor), width);
    if (report)
        contentWidth = ColumnLeft(columnCount);
    // Rows take the full contentWidth, so that must be computed before the first row. The picture
    // rectangles are stored with the row, and later paints and hit tests do not have to work them
    // out again.
    auto reportRow = [&](int row, int y) {
        ListCtrlLayoutRecord record;
        record.index = row;
        record.rect = RECT{0, y, contentWidth, y + rowHeight};
        record.cellImageRects = CellImageRects(row, y);
        return record;
    };
    // In the report the first rowHeight of the content lies under the column headers, which do not
    // scroll vertically.
    int y = report ? rowHeight : 0;
    if (grouping) {
        // Groups come from the order of the rows: a header is made where the text differs from the
        // row before, so the source has to deliver its rows sorted by group, or a group that
        // returns gets a second header. Leading rows with an empty group text equal the initial
        // value and get no header.
        std::u16string previous;
        int x = 0, widest = 0;
        for (int row = 0; row < rows; ++row) {
            std::u16string group;
            dataSource->GetGroupText(group, sourceCookie, row);
            Cut(group);
            if (group != previous) {
                // The header's index is left at its default. The code tells headers from rows by a
                // negative index, so that default has to stay negative.
                ListCtrlLayoutRecord header;
                header.text = group;
                if (report) {
                    header.rect = RECT{0, y, contentWidth, y + 2 * rowHeight};
                } else {
                    // Below the last line of tiles of the group before.
                    if (row > 0)
                        y += tileHeight;
                    header.rect = RECT{0, y, w, y + 2 * rowHeight};
                }
                layout.push_back(std::move(header));
                y += 2 * rowHeight;
                x = 0;
                previous = std::move(group);
            }
            if (report) {
                layout.push_back(reportRow(row, y));
                y += rowHeight;
                continue;
            }
            // Starts a new line when the next tile would cross the edge: with w = 250 and tiles of
            // 100, the third would end at 300 and goes to x = 0 one tileHeight lower. The test for
            // x > 0 keeps a tile that is wider than w on the current line instead of leaving an
            // empty line before it.
            if (x > 0 && x + tileWidth > w) {
                x = 0;
                y += tileHeight;
            }
            ListCtrlLayoutRecord tile;
            tile.index = row;
            tile.rect = RECT{x, y, x + tileWidth, y + tileHeight};
            layout.push_back(std::move(tile));
            x += tileWidth;
            widest = std::max(widest, x);
        }
        // Tiles reach a line of tiles below the last line's top; with no tiles there is
        // none, and an empty list must not scroll.
        contentHeight = report || rows == 0 ? y : y + tileHeight;
        if (!report)
            contentWidth = widest;
    } else {
        for (int row = 0; row < rows; ++row, y += rowHeight)
            layout.push_back(reportRow(row, y));
        // The extra row is the room for the column headers: 10 rows of 20 give 220.
        contentHeight = (rows + 1) * rowHeight;
    }
    // Comes last because the bars depend on the content size computed above.
    LayoutScrollBars(resetX, resetY);
}

// Hit test and selection.

size_t CxSkinListCtrl::FirstVisibleRecord() const {
    // Divides the offset by the tallest record, so the result may be too early but never skips a
    // visible one. With rows of 20 and an offset of 100, an ungrouped list starts at record 5,
    // whose top then lies at 20, just below the headers; a grouped one starts at 2 and the caller
    // passes over the hidden ones. rowHeight must be above 0.
    const int step = grouping ? 2 * rowHeight : rowHeight;
    const size_t first = size_t(std::max(LONG(0), scrollOffset.y) / step);
    return std::min(first, layout.size());
}

// Takes a point in the list's coordinates. The column headers are tested first because rows scroll
// beneath them. A group header is hit with its negative index, so callers have to test for row >=
// 0 before using the row. In tile view no column is filled in.
ListCtrlHit CxSkinListCtrl::HitTest(POINT point) {
    ListCtrlHit hit;
    const bool report = viewMode == 0;
    if (report) {
        int x = -scrollOffset.x;
        for (int c = 0; c < columnCount; ++c) {
            if (!columns[c].visible)
                continue;
            const RECT cell = {x, 0, x + columns[c].width, rowHeight};
            if (Inside(cell, point)) {
                hit.rect = cell;
                hit.column = c;
                hit.header = true;
                return hit;
            }
            x += columns[c].width;
        }
    }
    // Several tiles share one line, so the first visible tile cannot be derived from the offset
    // and the search starts at the top.
    for (size_t i = report ? FirstVisibleRecord() : 0; i < layout.size(); ++i) {
        const ListCtrlLayoutRecord& record = layout[i];
        const RECT at = Intersect(Offset(record.rect, -scrollOffset.x, -scrollOffset.y), listArea);
        if (!Inside(at, point))
            continue;
        hit.rect = at;
        hit.row = record.index;
        if (report) {
            int x = -scrollOffset.x;
            for (int c = 0; c < columnCount; ++c) {
                if (!columns[c].visible)
                    continue;
                if (point.x >= x && point.x < x + columns[c].width) {
                    hit.column = c;
                    // A group header has no picture rectangles, so the size test keeps the index
                    // in range when the point lies on one.
                    if (size_t(c) < record.cellImageRects.size())
                        hit.onImage = Inside(Offset(record.cellImageRects[size_t(c)],
                                                    -scrollOffset.x, -scrollOffset.y),
                                             point)
                                          ? 1
                                          : 0;
                    break;
                }
                x += columns[c].width;
            }
        }
        return hit;
    }
    return hit;
}

// selectMode 0 is Ctrl, 1 is Shift and another value a plain press. The last entry of selection is
// the anchor. With 7 last, a Shift press on 4 gives 4, 5, 6, 7; a further one on 9 gives 8, 9, 7,
// because 7 was put back at the end. A plain press on a selected row moves it to the end and so
// makes it the new anchor.
void CxSkinListCtrl::SelectOnPress(int row) {
    const auto found = std::find(selection.begin(), selection.end(), row);
    if (selectMode == 0) {
        // Ctrl: toggle.
        if (found != selection.end())
            selection.erase(found);
        else
            selection.push_back(row);
    } else if (selectMode == 1) {
        // Shift: the range to the anchor, which stays last for the next range.
        if (selection.empty()) {
            selection.push_back(row);
            return;
        }
        const int anchor = selection.back();
        selection.clear();
        for (int r = std::min(anchor, row); r <= std::max(anchor, row); ++r) {
            if (r != anchor)
                selection.push_back(r);
        }
        selection.push_back(anchor);
    } else if (found != selection.end()) {
        // Kept with the rest until the release, so that a press can start a multi-row drag.
        selection.erase(found);
        selection.push_back(row);
    } else {
        selection.assign(1, row);
    }
}

// Mouse and keys.

void CxSkinListCtrl::OnLButtonDown(UINT flags, POINT point) {
    // Presses in the list area handle resizing, headers and rows; others belong to the scroll
    // parts. Rows are selected here, but the sink hears of it in OnLButtonUp, when it is clear
    // whether the press became a drag.
    if (InListArea(point)) {
        mouseMoved = 1;
        // A resize needs an earlier mouse move: TrackResizeZone sets resizeArmed and resizeColumn
        // while the pointer is near a column edge.
        if (resizeArmed) {
            resizing = 1;
            resizeLastX = point.x;
        }
        const ListCtrlHit hit = HitTest(point);
        if (hit.header) {
            columns[hit.column].state = 1;
            Redraw(0);
        } else if (hit.row >= 0) {
            SelectOnPress(hit.row);
            dragArmed = 1;
            pressPoint = point;
            // DrawReportRow shows a pressed picture for pressedColumn, so it is set when the press
            // hits the picture and not merely the cell.
            if (hit.onImage)
                pressedColumn = hit.column;
        }
        InvalidateRows(0, 0);
    } else {
        // A press on the scroll parts: their drag scrolls a picture of the whole content.
        cachePoint = point;
        // The picture is drawn anew for the first press on the scroll parts; while the cache stays
        // in use, further presses share it. It goes out of use when the mouse returns to the rows
        // or leaves the list.
        if (!useCache)
            cacheDirty = 1;
        if (layout.size() < kCacheRecordLimit)
            useCache = 1;
    }
    CxSkinCtrl::OnLButtonDown(flags, point);
}

// Looks through all columns, since the button may be released far from the header that was
// pressed. The redraw waits until the loop ends, so there is one at most.
void CxSkinListCtrl::ReleasePressedHeaders() {
    bool released = false;
    for (ListCtrlColumn& column : columns) {
        if (column.state == 1) {
            column.state = 0;
            released = true;
        }
    }
    if (released)
        Redraw(0);
}

// Ends whatever the press began. A resize reports nothing, an ungrouped drag reports a drop, and
// the rest counts as a click. Dropped data takes precedence over dragged rows.
void CxSkinListCtrl::OnLButtonUp(UINT flags, POINT point) {
    ReleasePressedHeaders();
    if (!resizing) {
        const ListCtrlHit hit = HitTest(point);
        if (!grouping && dragging) {
            // Has to be read before DragEnd, which hides the line. A hidden line means the pointer
            // had left the rows, and the dragged rows are then not reported as dropped.
            const bool lineShown = insertionLine && insertionLine->visible;
            DragEnd();
            if (Reporting()) {
                if (!droppedData.empty())
                    eventSink->OnListCtrlDataDropped(droppedData, dropIndex);
                else if (lineShown)
                    eventSink->OnListCtrlRowsDropped(SortedSelection(), dropIndex);
            }
        } else {
            if (grouping && !droppedData.empty() && Reporting())
                eventSink->OnListCtrlDataDropped(droppedData, dropIndex);
            // A plain click reduces the selection to one row here and not at the press, so a press
            // on one of several selected rows can still drag them all. With Ctrl or Shift the set
            // from SelectOnPress stays, unless the click was on a picture.
            if (hit.onImage || selectMode == 2) {
                selection.assign(1, hit.row);
                InvalidateRows(0, 0);
            }
            if (Reporting())
                eventSink->OnListCtrlSelChanged(SortedSelection(), hit.column, hit.onImage);
        }
    }
    ApplyDefaultCursor();
    // Every state the press may have set is cleared, whichever branch ran; a dragArmed left behind
    // would let a later move without a button start a drag.
    resizeArmed = 0;
    dragging = 0;
    dragArmed = 0;
    resizing = 0;
    droppedData.clear();
    resizeLastX = -1;
    pressedColumn = -1;
    CLayerWnd::OnLButtonUp(flags, point);
}

// A right press on a selected row keeps the whole selection, so a menu can act on several rows; on
// another row the selection becomes that row alone.
void CxSkinListCtrl::OnRButtonDown(UINT flags, POINT point) {
    if (InListArea(point)) {
        const int row = HitTest(point).row;
        if (row < 0 || !IsSelected(row))
            selection.assign(1, row);
        InvalidateRows(0, 0);
    }
    CxSkinCtrl::OnRButtonDown(flags, point);
}

// Repeats the selection rule of the press, because the pointer may have moved to another row
// since. The sink is told here, once the rows are marked for repainting.
void CxSkinListCtrl::OnRButtonUp(UINT flags, POINT point) {
    if (!InListArea(point)) {
        CLayerWnd::OnRButtonUp(flags, point);
        return;
    }
    const ListCtrlHit hit = HitTest(point);
    if (hit.row < 0 || !IsSelected(hit.row))
        selection.assign(1, hit.row);
    InvalidateRows(0, 0);
    if (Reporting())
        eventSink->OnListCtrlRButtonUp(SortedSelection(), hit.column, hit.onImage);
    CLayerWnd::OnRButtonUp(flags, point);
    dragging = 0;
}

// The selection holds one entry at this point, so it goes to the sink without sorting.
void CxSkinListCtrl::OnLButtonDblClk(UINT flags, POINT point) {
    if (InListArea(point)) {
        ReleasePressedHeaders();
        const ListCtrlHit hit = HitTest(point);
        selection.assign(1, hit.row);
        if (Reporting())
            eventSink->OnListCtrlDblClick(selection, hit.column, hit.onImage);
    }
    CLayerWnd::OnLButtonDblClk(flags, point);
}

// Outside the list area the move belongs to the scroll parts. Inside, the first state that applies
// takes the move, in the order cached picture, resize, drag, hover. mouseInside is what allows
// OnMouseWheel to scroll.
void CxSkinListCtrl::OnMouseMove(UINT flags, POINT point) {
    mouseMoved = 1;
    mouseInside = 1;
    if (!InListArea(point)) {
        partialPaint = 0;
        MoveOverScrollParts(flags, point);
        if (dragging) {
            ShowInsertionLine(false);
            if (noDropCursor)
                ApplyCursorHandle(noDropCursor);
            if (sourceDragEnabled && dataSource)
                dataSource->QueryDrag();
        }
        return;
    }
    // The line marks the drop place only while rows are dragged; a drag that has ended
    // leaves none behind.
    if (dragging)
        ShowInsertionLine(true);
    LeaveScrollParts();
    if (useCache) {
        // Back from a scroll drag: the rows are drawn again, not the cached picture.
        hoverRow = -1;
        lastHoverRow = -1;
        useCache = 0;
        return;
    }
    if (resizing) {
        // The change is taken from the last position: with resizeLastX at 200 and the pointer at
        // 230, a width of 100 becomes 130. resizeLastX follows the pointer even while the width is
        // held at a limit.
        ListCtrlColumn& column = columns[resizeColumn];
        column.width = std::clamp(column.width + int(point.x - resizeLastX), int(minColumnWidth),
                                  kMaxColumnWidth);
        resizeLastX = point.x;
        layoutDirty = 1;
        Redraw(0);
    } else if (dragging || dragArmed) {
        // Just the vertical distance counts: after a press at y = 50, a move to 52 is still a
        // click and one to 53 starts the drag. A grouped list never gets past this test, since its
        // rows have no free order.
        if (!dragging && dragEnabled && std::abs(point.y - pressPoint.y) > kDragThreshold &&
            !grouping && rowDragAllowed)
            dragging = 1;
        if (!dragging) {
            if ((grouping || !rowDragAllowed) && noDropCursor)
                ApplyCursorHandle(noDropCursor);
            return;
        }
        if (dragCursor && dragEnabled)
            ApplyCursorHandle(dragCursor);
        DragOver();
    } else {
        TrackResizeZone(point);
        TrackHover(point);
    }
    CLayerWnd::OnMouseMove(flags, point);
}

// The zone lies round the right edge of a visible column: for an edge at 100 it runs from 98 to
// 102. Where two zones overlap, the left column wins, as the loop stops at the first match. The
// arrow cursor is restored once on leaving the zone, so other cursors are not overwritten by each
// move.
void CxSkinListCtrl::TrackResizeZone(POINT point) {
    bool inZone = false;
    if (viewMode == 0 && point.y >= 0 && point.y < rowHeight) {
        int x = -scrollOffset.x;
        for (int c = 0; c < columnCount && !inZone; ++c) {
            if (!columns[c].visible)
                continue;
            x += columns[c].width;
            if (point.x >= x - kResizeZone && point.x <= x + kResizeZone) {
                inZone = true;
                resizeColumn = c;
            }
        }
    }
    if (inZone) {
        ::SetCursor(::LoadCursorW(nullptr, IDC_SIZEWE));
        resizeArmed = 1;
    } else if (resizeArmed) {
        ApplyDefaultCursor();
        resizeArmed = 0;
    }
}

// Updates the header states first, then the hovered row. A pressed header keeps state 1 until
// ReleasePressedHeaders. The loop covers kMaxColumns and not columnCount, so a column taken out of
// the count does not keep an old hover state.
void CxSkinListCtrl::TrackHover(POINT point) {
    const ListCtrlHit hit = HitTest(point);
    bool headerChanged = false;
    for (int c = 0; c < kMaxColumns; ++c) {
        ListCtrlColumn& column = columns[c];
        if (column.state == 1)
            continue;
        const int wanted = hit.header && hit.column == c ? 2 : 0;
        if (column.state != wanted) {
            column.state = wanted;
            headerChanged = true;
        }
    }
    const int oldColumn = hoverColumn;
    hoverColumn = hit.column;
    // The header row is drawn only by a paint of the whole list.
    if (headerChanged)
        Redraw(0);
    // A header and a row are never hovered together. hoverRow is set before the rows are
    // invalidated because the paint reads it.
    const int row = hit.header ? -1 : hit.row;
    hoverRow = row;
    // A new row, or a new column of the hovered row (its pictures show the hover).
    if (row == lastHoverRow && (row < 0 || oldColumn == hoverColumn))
        return;
    // lastInvalidRect still holds the place of the row that loses the hover, so this must come
    // before it is overwritten for the new row.
    if (lastHoverRow >= 0)
        InvalidateRows(1, 0, &lastInvalidRect);
    if (row >= 0) {
        // A row's picture reaches across the list area when the columns end before it.
        lastInvalidRect = RECT{listArea.left, hit.rect.top, listArea.right, hit.rect.bottom};
        InvalidateRows(1, 0, &lastInvalidRect);
    }
    lastHoverRow = row;
}

// Gives parts and hover flags in matching order: first arrow, bar, second arrow. The flags point
// into scrollHover, so what callers write through them lasts. A part may be null; callers test for
// it.
void CxSkinListCtrl::ScrollPartsOf(int orientation, CxSkinCtrl* parts[3], int* hovers[3]) {
    const bool vertical = orientation == 1;
    parts[0] = arrows[vertical ? kVerticalUp : kHorizontalUp];
    parts[1] = bars[orientation];
    parts[2] = arrows[vertical ? kVerticalDown : kHorizontalDown];
    hovers[0] = &scrollHover[orientation].first;
    hovers[1] = &scrollHover[orientation].bar;
    hovers[2] = &scrollHover[orientation].second;
}

void CxSkinListCtrl::MoveOverScrollParts(UINT flags, POINT point) {
    // The square between two bars belongs to neither.
    if (Shown(bars[0]) && Shown(bars[1]) && point.x >= listArea.right &&
        point.y >= listArea.bottom) {
        LeaveScrollParts();
        return;
    }
    for (int o = 0; o < 2; ++o) {
        CxSkinCtrl* parts[3];
        int* hovers[3];
        ScrollPartsOf(o, parts, hovers);
        for (int k = 0; k < 3; ++k) {
            CxSkinCtrl* part = parts[k];
            if (!Shown(part) || !part->IsEnabled(1))
                continue;
            // The hit test takes the list's coordinates, but the part's own move handler gets the
            // point measured from its top left corner. A part the pointer has left is told so
            // once, because its flag is cleared with it.
            if (part->HitTest(point, 0)) {
                *hovers[k] = 1;
                part->SetHover(1);
                RECT at;
                part->GetRect(&at);
                part->OnMouseMove(flags, POINT{point.x - at.left, point.y - at.top});
            } else if (*hovers[k] || part->hovered) {
                *hovers[k] = 0;
                part->OnMouseLeave();
            }
        }
    }
}

// Tells a part to drop its hover when either the list's flag or the part itself says it has one.
// The flags are cleared for parts that were not created too, so both records agree afterwards.
void CxSkinListCtrl::LeaveScrollParts() {
    for (int o = 0; o < 2; ++o) {
        CxSkinCtrl* parts[3];
        int* hovers[3];
        ScrollPartsOf(o, parts, hovers);
        for (int k = 0; k < 3; ++k) {
            if (parts[k] && parts[k]->created && (*hovers[k] || parts[k]->hovered))
                parts[k]->OnMouseLeave();
            *hovers[k] = 0;
        }
    }
}

// The hovered header is put back to rest before hoverColumn is lost; a pressed one keeps its state
// for the release. A resize ends here, whereas dragging is left alone, so a drag can go out of the
// list and come back.
int CxSkinListCtrl::OnMouseLeave() {
    LeaveScrollParts();
    ApplyDefaultCursor();
    mouseInside = 0;
    if (hoverColumn >= 0 && hoverColumn < kMaxColumns && columns[hoverColumn].state == 2)
        columns[hoverColumn].state = 0;
    hoverRow = -1;
    lastHoverRow = -1;
    hoverColumn = -1;
    resizing = 0;
    useCache = 0;
    InvalidateRows(0, 0);
    hovered = 0;
    return 0;
}

int CxSkinListCtrl::OnMouseWheel(UINT flags, short delta, POINT point) {
    // A notch (120) scrolls 40 pixels; the division truncates towards zero.
    const bool took = mouseInside && ScrollBy(delta / 3, true, true);
    // The wheel moved the rows under a resting pointer, so the drop place has to be found again
    // without a mouse move.
    if (dragging)
        DragOver();
    const int routed = CLayerWnd::OnMouseWheel(flags, delta, point);
    // A list that scrolled has the wheel: a page panel round it must not scroll too.
    return took ? 1 : routed;
}

void CxSkinListCtrl::OnKeyDown(UINT key, UINT, UINT) {
    OnModifierKeyDown(key);
}

// Other keys leave the mode unchanged. SelectOnPress reads the mode at the next press.
int CxSkinListCtrl::OnModifierKeyDown(UINT key) {
    // The mode stays until the list loses the keyboard focus.
    if (key == VK_SHIFT)
        selectMode = 1;
    else if (key == VK_CONTROL)
        selectMode = 0;
    return 1;
}

int CxSkinListCtrl::OnModifierKeyUp() {
    selectMode = 2;
    return 1;
}

void CxSkinListCtrl::OnKillFocus() {
    selectMode = 2;
}

void CxSkinListCtrl::ApplyDefaultCursor() {
    ::SetCursor(::LoadCursorW(nullptr, IDC_ARROW));
}

void CxSkinListCtrl::ApplyCursorHandle(HCURSOR handle) {
    ::SetCursor(handle);
}

// Row drag.

void CxSkinListCtrl::DragOver() {
    // Finds the drop place by comparing the cursor with the rows of the last report paint, both in
    // screen coordinates. paintedRows already has the scroll offset taken off. If neither a row
    // nor the space below the last one matches, dropIndex and the line stay as they were.
    POINT cursor;
    if (!::GetCursorPos(&cursor))
        return;
    const int listWidth = listArea.right - listArea.left;
    bool placed = false;
    int lineTop = 0;
    for (const ListCtrlLayoutRecord& record : paintedRows) {
        RECT band = {0, record.rect.top, listWidth, record.rect.bottom};
        ClientToScreen(&band);
        if (!Inside(band, cursor))
            continue;
        // In a row from 100 to 120, a cursor at 112 is 8 from the bottom and 12 from the top, so
        // the drop goes after the row; at 108, or exactly at 110, it goes before. A row partly
        // under the headers takes drops after it, as a line at its top would be covered.
        if (band.bottom - cursor.y < cursor.y - band.top || record.rect.top < rowHeight) {
            // After the row: nearer its bottom, or a row half under the header.
            dropIndex = record.index + 1;
            lineTop = record.rect.top + rowHeight;
        } else {
            dropIndex = record.index;
            lineTop = record.rect.top;
        }
        placed = true;
        break;
    }
    if (!placed && !paintedRows.empty()) {
        const ListCtrlLayoutRecord& last = paintedRows.back();
        RECT lastAt = last.rect;
        ClientToScreen(&lastAt);
        // Below the last painted row the drop goes after it, so rows can be moved to the very end.
        if (cursor.y >= lastAt.bottom) {
            dropIndex = last.index + 1;
            lineTop = last.rect.top + rowHeight;
            placed = true;
        }
    }
    if (placed) {
        // The line is made at the first drag that finds a place and then reused by moving and
        // showing it.
        if (!insertionLine) {
            insertionLine = new CxSkinStatic2;
            IxSkinCtrl* face = insertionLine;
            face->SetLeft(0);
            face->SetTop(lineTop);
            face->SetWidth(listWidth);
            face->SetHeight(kInsertionLineHeight);
            face->SetBackColor(kInsertionLineColour);
            insertionLine->SetParent(this);
            static_cast<IxSkinObject*>(insertionLine)->Create();
            Redraw(0);
        } else {
            RECT at;
            insertionLine->GetRect(&at);
            // Compared before SetRect changes the rectangle. Without the test each mouse move
            // within the same half of a row would repaint the list.
            const bool moved = at.top != lineTop || at.right - at.left != listWidth;
            const RECT to = {0, lineTop, listWidth, lineTop + kInsertionLineHeight};
            insertionLine->SetRect(&to, false);
            const bool shown = insertionLine->visible != 0;
            insertionLine->SetVisible(1, 0);
            if (moved || !shown)
                Redraw(0);
        }
    }
    if (dataSource && sourceDragEnabled && dataSource->QueryDrag()) {
        SetCapture();
        SetFocus();
    }
}

// Called for each move of a drag, so it returns without a repaint when the line is already in the
// wanted state.
void CxSkinListCtrl::ShowInsertionLine(bool show) {
    if (!insertionLine || (insertionLine->visible != 0) == show)
        return;
    insertionLine->SetVisible(show ? 1 : 0, 0);
    Redraw(0);
}

void CxSkinListCtrl::DragEnd() {
    ShowInsertionLine(false);
    if (dataSource && sourceDragEnabled)
        dataSource->OnDragEnded();
}

// Painting.

void CxSkinListCtrl::InvalidateRows(int rowFlag, int columnFlag, const RECT* r) {
    // With both flags 0 it covers the rows but not the column headers; with a flag set it covers
    // the given rectangle as far as it lies in the list area, or the whole area if none is given.
    // Requests during a paint are dropped.
    if (painting)
        return;
    RECT area = listArea;
    if (viewMode == 0 && !rowFlag && !columnFlag)
        area.top = std::max(area.top, LONG(rowHeight));
    const RECT target = (rowFlag || columnFlag) && r ? Intersect(*r, listArea) : area;
    if (IsEmpty(target))
        return;
    // Draw and DrawRows read these flags to leave out the headers, the bars and the base class's
    // drawing, so they have to be set before the call that runs the paint.
    partialInvalidate[0] = rowFlag;
    partialInvalidate[1] = columnFlag;
    partialPaint = 1;
    InvalidateRect(&target, repaintMode, 0);
    // The paint has run (or there was no host to run it): a later full paint draws it all.
    partialInvalidate[0] = 0;
    partialInvalidate[1] = 0;
}

void CxSkinListCtrl::DrawBackground(Gdiplus::Graphics* graphics, const RECT& area) {
    if (backgroundImage) {
        DrawImageStretched(graphics, backgroundImage, area, 0, 0, 0);
        return;
    }
    Gdiplus::SolidBrush fill{Gdiplus::Color(listBackColor)};
    graphics->FillRectangle(&fill, area.left, area.top, area.right - area.left,
                            area.bottom - area.top);
}

// Everything is built anew for each paint, so a changed font or alignment needs no dirty flag.
// Cell fonts use the control's own unit, group and header fonts points.
void CxSkinListCtrl::MakePaintTools(PaintTools& tools) {
    const std::u16string face = fontFamily.empty() ? DefaultFontFamily() : fontFamily;
    const auto unit = Gdiplus::Unit(fontUnit);
    tools.cell = MakeFont(face, fontSize, fontStyle, unit);
    tools.boldCell = MakeFont(face, fontSize, fontStyle | Gdiplus::FontStyleBold, unit);
    tools.group = MakeFont(groupFontFamily, groupFontSize, groupFontStyle, Gdiplus::UnitPoint);
    tools.header = MakeFont(headerFontFamily, headerFontSize, headerFontStyle, Gdiplus::UnitPoint);
    for (Gdiplus::StringFormat* format : {&tools.left, &tools.title, &tools.tile}) {
        format->SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap);
        format->SetTrimming(Gdiplus::StringTrimmingEllipsisCharacter);
        format->SetLineAlignment(Gdiplus::StringAlignment(textVAlign));
    }
    tools.left.SetAlignment(Gdiplus::StringAlignmentNear);
    tools.title.SetAlignment(Gdiplus::StringAlignment(textHAlign));
    tools.tile.SetAlignment(Gdiplus::StringAlignmentCenter);
    // Must follow the loop, which has just given this format the control's vertical alignment.
    tools.tile.SetLineAlignment(Gdiplus::StringAlignmentFar);
}

// Paints into an offscreen copy and puts it on dc in one step at the end. The order matters:
// BeginPaint, then the layout, then the cached picture made from it, then the drawing, and the
// flags cleared last, since the steps before read them.
void CxSkinListCtrl::Draw(CDC* dc, const RECT* clip) {
    if (!dc || painting)
        return;
    OffscreenSurface surface;
    if (!surface.CreateForClient(dc, this))
        return;
    // From here until the flag is cleared, Redraw, InvalidateRows and a nested Draw return at once
    // and ResetRows is put off. It is cleared after EndPaint, so calls the source makes from there
    // are held back too.
    painting = 1;
    const int w = surface.Width(), h = surface.Height();
    CDC* memory = surface.GetDC();
    // Starts from what is already on dc: a partial paint does not draw the headers and bars, and
    // the full copy at the end would otherwise wipe them out.
    memory->BitBlt(0, 0, w, h, dc, 0, 0, SRCCOPY);
    if (dataSource) {
        if (RowCount() != lastRowCount)
            rowsReset = 1;
        // Tells the source whether this paint comes from scrolling, a new column layout or the
        // mouse, with the rows themselves unchanged. A pending reset always makes it 0. What
        // BeginPaint writes back is not used.
        int quick = !rowsReset && (scrolledX || scrolledY || layoutDirty || mouseMoved) ? 1 : 0;
        dataSource->BeginPaint(&quick);
    }
    if (rowsReset || layoutDirty) {
        RebuildLayout(0, 0);
        // The cached picture shows the rows as they were.
        cacheDirty = 1;
    } else if (scrolledX || scrolledY) {
        // The rows have moved, so lastInvalidRect no longer matches the hovered row. Forgetting
        // that row makes the next mouse move mark the right place.
        lastHoverRow = -1;
    }
    if (useCache && cacheDirty) {
        RenderCache(dc);
        cacheDirty = 0;
    }
    PaintTools tools;
    MakePaintTools(tools);
    // Tested again because RenderCache turns useCache off when the picture would be too large or
    // cannot be made; the rows are then drawn directly in this same paint.
    if (useCache && cache.GetDC()) {
        // Copies the part of the picture that the scroll offset brings into view. The column
        // headers are not in the picture and are drawn on top, since they keep their height while
        // the rows scroll.
        memory->BitBlt(listArea.left, listArea.top, listArea.right - listArea.left,
                       listArea.bottom - listArea.top, cache.GetDC(),
                       listArea.left + scrollOffset.x, listArea.top + scrollOffset.y, SRCCOPY);
        if (viewMode == 0 && dataSource) {
            Gdiplus::Graphics graphics(memory->GetSafeHdc());
            PrepareGraphics(&graphics);
            graphics.SetClip(ToRect(listArea));
            DrawHeader(&graphics, tools);
            ResetGraphicsTransform(&graphics);
        }
    } else {
        if (CDC* saved = GetBackgroundDC()) {
            memory->BitBlt(listArea.left, listArea.top, listArea.right - listArea.left,
                           listArea.bottom - listArea.top, saved, listArea.left, listArea.top,
                           SRCCOPY);
        } else {
            Gdiplus::Graphics graphics(memory->GetSafeHdc());
            DrawBackground(&graphics, listArea);
        }
        DrawRows(memory, tools);
    }
    // A paint for single rows stops at the rows; bars, arrows and the square between them keep the
    // pixels copied from dc at the start.
    if (!partialInvalidate[0] && !partialInvalidate[1]) {
        if (Shown(bars[0]) && Shown(bars[1])) {
            // The square between the two bars is background too.
            Gdiplus::Graphics graphics(memory->GetSafeHdc());
            DrawBackground(&graphics, RECT{listArea.right, listArea.bottom, w, h});
        }
        CLayerWnd::Draw(memory, clip);
    }
    mouseMoved = 0;
    rowsReset = 0;
    layoutDirty = 0;
    scrolledX = 0;
    scrolledY = 0;
    partialInvalidate[0] = 0;
    partialInvalidate[1] = 0;
    partialPaint = 0;
    cornerDirty = 0;
    dc->BitBlt(0, 0, w, h, memory, 0, 0, SRCCOPY);
    if (dataSource)
        dataSource->EndPaint(0);
    painting = 0;
    // Comes after the flags were cleared above, or a reset asked for by the source during this
    // paint would be lost.
    if (resetAfterPaint) {
        resetAfterPaint = 0;
        rowsReset = 1;
        cacheDirty = 1;
    }
}

// Draws the whole content once, at least as large as the list, so that a scroll drag can copy from
// it. The area is computed in 64 bits, since width times height of a long list may not fit an int.
void CxSkinListCtrl::RenderCache(CDC* reference) {
    const int w = std::max(int(contentWidth), width), h = std::max(int(contentHeight), height);
    if (int64_t(w) * h > kMaxCachePixels || !cache.Create(reference, w, h)) {
        // Too large to keep as one picture: the scroll drag draws the rows each time.
        cache.Release();
        useCache = 0;
        return;
    }
    Gdiplus::Graphics graphics(cache.GetDC()->GetSafeHdc());
    PrepareGraphics(&graphics);
    DrawBackground(&graphics, RECT{0, 0, w, h});
    if (dataSource) {
        PaintTools tools;
        MakePaintTools(tools);
        // Offsets of 0 draw each record at its content place. Selection and hover are drawn as
        // they are now and stay so until the picture is made again.
        for (const ListCtrlLayoutRecord& record : layout)
            DrawRecord(&graphics, tools, record, record.rect, 0, 0);
    }
    ResetGraphicsTransform(&graphics);
}

// Draws the records in view and notes the report rows in paintedRows for DragOver. A paint from
// the cached picture does not come here, so paintedRows then still describes the last direct
// paint.
void CxSkinListCtrl::DrawRows(CDC* memory, PaintTools& tools) {
    paintedRows.clear();
    layoutCount = int(layout.size());
    if (!dataSource)
        return;
    Gdiplus::Graphics graphics(memory->GetSafeHdc());
    PrepareGraphics(&graphics);
    const bool report = viewMode == 0;
    RECT rowsArea = listArea;
    if (report)
        rowsArea.top = std::max(rowsArea.top, LONG(rowHeight));
    graphics.SetClip(ToRect(rowsArea));
    for (size_t i = report ? FirstVisibleRecord() : 0; i < layout.size(); ++i) {
        const ListCtrlLayoutRecord& record = layout[i];
        const RECT at = Offset(record.rect, -scrollOffset.x, -scrollOffset.y);
        if (report) {
            // Rows wholly under the headers are passed over. Report records run downwards, so the
            // first one below the list area ends the loop.
            if (at.bottom <= rowHeight)
                continue;
            if (at.top >= listArea.bottom)
                break;
        } else if (!Meets(at, listArea)) {
            continue;
        }
        DrawRecord(&graphics, tools, record, at, scrollOffset.x, scrollOffset.y);
        // The copy holds the place in the list instead of the place in the content. Group headers
        // are left out, as nothing can be dropped on them.
        if (report && record.index >= 0) {
            ListCtrlLayoutRecord painted = record;
            painted.rect = at;
            paintedRows.push_back(std::move(painted));
        }
    }
    if (report && !partialInvalidate[0] && !partialInvalidate[1]) {
        // The clip was set to the rows' area to keep half-scrolled rows off the headers; it has to
        // be widened before the headers are drawn.
        graphics.SetClip(ToRect(listArea));
        DrawHeader(&graphics, tools);
    }
    ResetGraphicsTransform(&graphics);
}

// The rectangle already has the scroll offset taken off. The offsets are passed as well because
// the stored picture rectangles are still in content coordinates; RenderCache passes 0 for both.
void CxSkinListCtrl::DrawRecord(Gdiplus::Graphics* graphics, PaintTools& tools,
                                const ListCtrlLayoutRecord& record, RECT at, int offsetX,
                                int offsetY) {
    if (record.index < 0)
        DrawGroupHeader(graphics, tools, record, at);
    else if (viewMode == 0)
        DrawReportRow(graphics, tools, record, at, offsetX, offsetY);
    else
        DrawTile(graphics, tools, record, at);
}

// The bar is two pixels high and lies groupBarOffset above the header's bottom edge. When the
// columns are narrower than the list it runs across the whole list area. The width test is needed
// because a gradient brush takes two different points. A header without text keeps its bar.
void CxSkinListCtrl::DrawGroupHeader(Gdiplus::Graphics* graphics, PaintTools& tools,
                                     const ListCtrlLayoutRecord& record, const RECT& at) {
    const int listWidth = listArea.right - listArea.left;
    const int barWidth = contentWidth < listWidth ? listWidth : int(at.right - at.left);
    const int barTop = at.bottom - groupBarOffset;
    if (barWidth > 0) {
        Gdiplus::LinearGradientBrush bar(
            Gdiplus::Point(at.left, barTop), Gdiplus::Point(at.left + barWidth, barTop),
            Gdiplus::Color(groupBarColorFrom), Gdiplus::Color(groupBarColorTo));
        graphics->FillRectangle(&bar, at.left, barTop, barWidth, 2);
    }
    if (record.text.empty())
        return;
    Gdiplus::SolidBrush brush{Gdiplus::Color(textColor)};
    graphics->DrawString(record.text.c_str(), -1, tools.group.get(), ToRectF(at), &tools.left,
                         &brush);
}

// With any margin set, the picture is drawn as a nine-part grid so that its borders keep their
// size; otherwise it is stretched as a whole. Note the order in the strip call: left, right, top,
// bottom.
void CxSkinListCtrl::DrawRowImage(Gdiplus::Graphics* graphics, Gdiplus::Image* image,
                                  const RECT& at) {
    if (!image || IsEmpty(at))
        return;
    int l = 0, t = 0, r = 0, b = 0;
    GetTextMargins(&l, &t, &r, &b);
    if (l || t || r || b)
        DrawImageNineGridStrip(graphics, image, at, l, r, t, b);
    else
        DrawImageStretched(graphics, image, at, 0, 0, 0);
}

// Draws the row's picture, then picture and text of each visible column from left to right.
// Columns of 300 in a list 400 wide get a row picture 400 wide. A selected row shows the selection
// picture even under the mouse.
void CxSkinListCtrl::DrawReportRow(Gdiplus::Graphics* graphics, PaintTools& tools,
                                   const ListCtrlLayoutRecord& record, const RECT& at, int offsetX,
                                   int offsetY) {
    const int row = record.index;
    const int listWidth = listArea.right - listArea.left;
    RECT back = at;
    if (contentWidth < listWidth)
        back.right = back.left + listWidth;
    if (IsSelected(row))
        DrawRowImage(graphics, selectedRowImage, back);
    else if (row == hoverRow)
        DrawRowImage(graphics, hoverRowImage, back);
    int x = at.left;
    for (int c = 0; c < columnCount; ++c) {
        const ListCtrlColumn& column = columns[c];
        if (!column.visible)
            continue;
        // The pressed state shows just while the pointer is on that row, and it comes before the
        // hover state.
        int state = 0;
        if (row == hoverRow && c == pressedColumn)
            state = 1;
        else if (row == hoverRow && c == hoverColumn)
            state = 2;
        int alignment = 0;
        Gdiplus::Image* image =
            dataSource->GetCellImage(sourceCookie, viewMode, row, c, state, &alignment);
        RECT imageAt = {};
        // The rectangle was fixed at layout time from the resting picture, so a hover or pressed
        // picture of another size is scaled into it. The alignment returned above has therefore no
        // effect here.
        if (size_t(c) < record.cellImageRects.size())
            imageAt = Offset(record.cellImageRects[size_t(c)], -offsetX, -offsetY);
        if (image && !IsEmpty(imageAt))
            graphics->DrawImage(image, ToRect(imageAt));
        std::u16string text;
        int bold = 0;
        ARGB colour = textColor;
        dataSource->GetCellText(text, sourceCookie, viewMode, row, c, &bold, &colour);
        Cut(text);
        // The text follows the picture and the room kept round it.
        const int pictureRoom = IsEmpty(imageAt) ? 0
                                                 : int(imageAt.right - imageAt.left) +
                                                       imageMargins[0] + imageMargins[2];
        // In a column at 0 with a width of 100, a 16-pixel picture and margins of 4 take 24, so
        // the text runs from 24 to 95. A column too narrow for that gives an empty box and no
        // text.
        const RECT box = {x + pictureRoom, at.top, x + column.width - kCellTextRightGap,
                          at.top + rowHeight};
        if (!text.empty() && !IsEmpty(box)) {
            Gdiplus::SolidBrush brush{Gdiplus::Color(colour)};
            graphics->DrawString(text.c_str(), -1, bold ? tools.boldCell.get() : tools.cell.get(),
                                 ToRectF(box), &tools.left, &brush);
        }
        x += column.width;
    }
}

// A tile uses the source's column 0 for both picture and text. The selected or hover background is
// drawn just for a tile that has a picture.
void CxSkinListCtrl::DrawTile(Gdiplus::Graphics* graphics, PaintTools& tools,
                              const ListCtrlLayoutRecord& record, const RECT& at) {
    const int row = record.index;
    int alignment = 0;
    if (Gdiplus::Image* image =
            dataSource->GetCellImage(sourceCookie, viewMode, row, 0, 0, &alignment)) {
        Gdiplus::Image* back = IsSelected(row)   ? selectedTileImage
                               : row == hoverRow ? hoverTileImage
                                                 : nullptr;
        if (back)
            DrawImageStretched(graphics, back, at, 0, 0, 0);
        // At its own size in a box of the largest size, the box centred in the tile.
        const int boxLeft = at.left + (int(at.right - at.left) - cellImageMaxWidth) / 2;
        const int boxTop = at.top + (int(at.bottom - at.top) - cellImageMaxHeight) / 2;
        const int w = std::min(int(GetImageWidth(image)), int(cellImageMaxWidth));
        const int h = std::min(int(GetImageHeight(image)), int(cellImageMaxHeight));
        if (w > 0 && h > 0)
            graphics->DrawImage(image, Gdiplus::Rect(boxLeft, boxTop, w, h), 0, 0, w, h,
                                Gdiplus::UnitPixel);
    }
    std::u16string text;
    int bold = 0;
    ARGB colour = textColor;
    dataSource->GetCellText(text, sourceCookie, viewMode, row, 0, &bold, &colour);
    Cut(text);
    if (text.empty())
        return;
    Gdiplus::SolidBrush brush{Gdiplus::Color(colour)};
    graphics->DrawString(text.c_str(), -1, bold ? tools.boldCell.get() : tools.cell.get(),
                         ToRectF(at), &tools.tile, &brush);
}

// The headers move with horizontal scrolling but stay at y = 0. Call it after the rows or the
// cached picture, so that it covers what scrolls beneath. The state is held to 0 to 3 to stay
// within headerImages.
void CxSkinListCtrl::DrawHeader(Gdiplus::Graphics* graphics, PaintTools& tools) {
    Gdiplus::SolidBrush brush{Gdiplus::Color(textColor)};
    int x = listArea.left - scrollOffset.x;
    int last = -1;
    for (int c = 0; c < columnCount; ++c) {
        const ListCtrlColumn& column = columns[c];
        if (!column.visible)
            continue;
        const RECT cell = {x, 0, x + column.width, rowHeight};
        DrawRowImage(graphics, column.headerImages[std::clamp(int(column.state), 0, 3)], cell);
        if (!column.title.empty())
            graphics->DrawString(column.title.c_str(), -1, tools.header.get(), ToRectF(cell),
                                 &tools.title, &brush);
        x += column.width;
        last = c;
    }
    // The rest of the row looks like the last column's header at rest.
    if (last >= 0 && x < listArea.right)
        DrawRowImage(graphics, columns[last].headerImages[0],
                     RECT{x, 0, listArea.right, rowHeight});
}
