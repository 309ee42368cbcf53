/*
 * Keeps a column of items, lays them out beside an optional scroll bar, and turns mouse, wheel and
 * key input into a highlight, a choice or a scroll offset. UpdateLayout derives the list
 * rectangle, item width and scroll parts from the item heights, so changes to the heights or the
 * number of items end with it. Drawing and hit testing then walk the items from the list's top
 * less scrollOffset. In hover mode hoverIndex marks the current item and a click or Enter chooses
 * it; in selection mode selectedIndex does both. The slider runs backwards: its position is the
 * maximum less the offset.
 */
#include "panel/skin/skin_list_box.h"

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

constexpr ARGB kSelectedBack = 0xFF87CEFA;
// A separator without a picture of its own.
constexpr int kSeparatorHeight = 6;
// The blanks an indented item's text starts with.
const std::u16string kIndent = u"   ";
// What a measured item adds to its text.
constexpr float kMeasureBox = 65535.0f;
// The icon's bottom sits this far above the item's bottom.
constexpr int kIconLift = 3;

// State 0 is the normal look and state 1 the selected or highlighted one; both index the templates
// and each item's styles.
bool ValidState(int state) {
    return state == 0 || state == 1;
}

// Text made up of blanks and tabs alone becomes empty.
std::u16string TrimLeading(const std::u16string& text) {
    size_t i = text.find_first_not_of(u" \t");
    return i == std::u16string::npos ? std::u16string() : text.substr(i);
}

SIZE SizeOf(Gdiplus::Bitmap* image) {
    return image ? SIZE{LONG(image->GetWidth()), LONG(image->GetHeight())} : SIZE{0, 0};
}

// Right and bottom edges are outside, so a point on the border of two neighbours belongs to one of
// them.
bool Inside(const RECT& r, POINT p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// One line, left-aligned and centred in height; trimming is the numeric value of a GDI+
// StringTrimming.
void TextFormat(Gdiplus::StringFormat* format, int trimming) {
    format->SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap);
    format->SetTrimming(static_cast<Gdiplus::StringTrimming>(trimming));
    format->SetAlignment(Gdiplus::StringAlignmentNear);
    format->SetLineAlignment(Gdiplus::StringAlignmentCenter);
}

}  // namespace

// The three scroll parts exist as objects from here on, but become layers in UpdateLayout once the
// items overflow. Until then their created flag keeps them out of the visible layout.
CxSkinListBox::CxSkinListBox(int listMode) : mode(listMode) {
    const std::u16string face = DefaultFontFamily();
    for (ListBoxItemStyle& style : templates)
        style.fontName = face;
    templates[1].backColor = kSelectedBack;
    slider = new CxSkinSlider;
    upButton = new CxSkinRepeatButton;
    downButton = new CxSkinRepeatButton;
}

// Items are owned and deleted here. Their pictures come from the shared image cache and are left
// to it.
CxSkinListBox::~CxSkinListBox() {
    DestroyScrollParts();
    for (ListBoxItem* item : items)
        delete item;
}

void CxSkinListBox::DestroyScrollParts() {
    if (!scrollPartsHeld)
        return;
    // Cleared before the work starts, so the destructor finds nothing to do when DestroyChildren
    // has already run.
    scrollPartsHeld = 0;
    for (CxSkinCtrl* part : {static_cast<CxSkinCtrl*>(slider), static_cast<CxSkinCtrl*>(upButton),
                             static_cast<CxSkinCtrl*>(downButton)}) {
        // A part made into a layer leaves the list's children before it goes.
        if (part->parent == this)
            RemoveChild(part);
        // The part's own children go while the part is still a complete object.
        part->DestroyChildren();
        delete part;
    }
    slider = nullptr;
    upButton = nullptr;
    downButton = nullptr;
}

// The scroll parts leave first, so the base class does not meet them among the children it
// destroys.
void CxSkinListBox::DestroyChildren() {
    DestroyScrollParts();
    CxSkinCtrl::DestroyChildren();
}

// A layer that could not be created returns its result at once, without a listener or a layout.
int CxSkinListBox::Create() {
    const int result = CreateLayer();
    if (!result)
        return result;
    if (parentObject)
        listener = GetEventListener(this);
    UpdateLayout();
    return result;
}

const ListBoxItem* CxSkinListBox::GetItem(int index) const {
    return ValidIndex(index) ? items[size_t(index)] : nullptr;
}

// An invalid index clears the selection. This raises no event and does not redraw. It also sets
// lastChosen, from which ResetForShow takes the highlight.
int CxSkinListBox::SetCurSel(int index) {
    if (!ValidIndex(index))
        index = -1;
    selectedIndex = index;
    lastChosen = index;
    return index;
}

// All three indexes must be cleared with the items, as they would otherwise point into an empty
// list. The layout that follows hides the scroll parts.
void CxSkinListBox::ResetContent() {
    for (ListBoxItem* item : items)
        delete item;
    items.clear();
    scrollOffset = 0;
    selectedIndex = -1;
    hoverIndex = -1;
    lastChosen = -1;
    UpdateLayout();
}

// Builds the font at first use and keeps it in the style. The template setters reset it, so the
// next use picks up the new name, size or style.
Gdiplus::Font* CxSkinListBox::StyleFont(ListBoxItemStyle& style) {
    if (!style.font) {
        Gdiplus::FontFamily face(style.fontName.c_str());
        const Gdiplus::FontFamily* family =
            face.IsAvailable() ? &face : Gdiplus::FontFamily::GenericSansSerif();
        style.font =
            std::make_shared<Gdiplus::Font>(family, Gdiplus::REAL(style.fontSize), style.fontStyle,
                                            static_cast<Gdiplus::Unit>(fontUnit));
    }
    return style.font.get();
}

int CxSkinListBox::AddItem(const std::u16string& itemText) {
    auto* item = new ListBoxItem;
    item->displayText = itemText;
    for (int state = 0; state < 2; ++state) {
        // Built before the template is copied, so that new items share one font object instead of
        // each creating its own.
        StyleFont(templates[state]);
        ListBoxItemStyle& style = item->styles[state];
        style = templates[state];
        // Row background, colours and font come from the template, but an icon belongs to a single
        // item and starts empty. Later changes to the template do not reach items already added.
        style.itemImage = nullptr;
        style.itemImagePath.clear();
        style.textColorSet = 1;
    }
    item->styles[1].backColor = templates[1].backColor;
    item->width = itemWidth;
    item->height = itemHeight;
    items.push_back(item);
    UpdateLayout();
    return int(items.size()) - 1;
}

// Answers the number of items left, or -1 for an invalid index. With item 3 selected, deleting
// item 1 makes the selection 2, while deleting item 3 clears it.
int CxSkinListBox::DeleteItem(int index) {
    if (!ValidIndex(index))
        return -1;
    delete items[size_t(index)];
    items.erase(items.begin() + index);
    // Indexes past the deleted item move up with it.
    auto follow = [index](int32_t& kept) {
        if (kept == index)
            kept = -1;
        else if (kept > index)
            --kept;
    };
    follow(selectedIndex);
    follow(hoverIndex);
    follow(lastChosen);
    UpdateLayout();
    return int(items.size());
}

// Two texts act as commands: "Static" makes the item unselectable, "Separator" also turns it into
// a dividing line. The flags stay set when another text follows. The text stored here is separate
// from displayText, which is what gets drawn.
int CxSkinListBox::SetItemText(int index, const std::u16string& itemText) {
    if (!ValidIndex(index))
        return -1;
    ListBoxItem* item = items[size_t(index)];
    item->itemText = itemText;
    if (itemText == u"Static") {
        item->notSelectable = 1;
    } else if (itemText == u"Separator") {
        item->separator = 1;
        item->notSelectable = 1;
        Gdiplus::Bitmap* picture = item->styles[0].itemImage;
        // The height changes the total the scroll range is computed from, hence the new layout.
        item->height = picture ? int(picture->GetHeight()) : kSeparatorHeight;
        UpdateLayout();
    }
    return index;
}

std::u16string CxSkinListBox::GetItemText(int index) {
    return ValidIndex(index) ? items[size_t(index)]->itemText : std::u16string();
}

// An invalid index answers -1, which cannot be told apart from a stored -1.
int64_t CxSkinListBox::GetItemData(int index) {
    return ValidIndex(index) ? items[size_t(index)]->data : -1;
}

int CxSkinListBox::SetItemData(int index, int64_t value) {
    if (!ValidIndex(index))
        return -1;
    items[size_t(index)]->data = value;
    return index;
}

std::u16string CxSkinListBox::GetItemDisplayText(int index) {
    if (!ValidIndex(index))
        return {};
    const ListBoxItem* item = items[size_t(index)];
    // Indented items carry blanks at the start of their text for drawing; in hover mode callers
    // get the text without them.
    if (mode == kHoverMode && item->indent >= 0)
        return TrimLeading(item->displayText);
    return item->displayText;
}

void LoadListBackground(const std::u16string& path, std::u16string* pathSlot,
                        Gdiplus::Bitmap** imageSlot) {
    if (path.empty())
        return;
    // This first load is a check: if it fails, both the old path and the old picture are still in
    // place. The call below then finds the picture in the cache.
    if (!LoadSkinBitmap(path, 1))
        throw new CxSkinControlsException(
            FormatString(u"List background: failed to load %s", path.c_str()).c_str());
    *pathSlot = path;
    LoadSkinBitmapInto(imageSlot, path, u"ListBox background: failed to load %s");
}

void CxSkinListBox::SetBackgroundImage(const std::u16string& path) {
    LoadListBackground(path, &backgroundPath, &backgroundImage);
}

// Sets the row background that items added from now on copy; existing items keep theirs.
void CxSkinListBox::SetItemImage(int state, const std::u16string& path) {
    if (ValidState(state))
        LoadSkinBitmapInto(&templates[state].backgroundImage, path,
                           u"ListBox ItemNormal: failed to load %s");
}

// Takes effect at the next UpdateLayout.
void CxSkinListBox::SetListMargin(int l, int t, int r, int b) {
    margins = RECT{l, t, r, b};
}

// Besides being copied into new items, the colour of template 0 fills the whole list when there is
// no background picture.
void CxSkinListBox::SetColor(int index, ARGB color) {
    if (ValidState(index))
        templates[index].backColor = color;
}

void CxSkinListBox::SetItemTextColor(int state, ARGB color) {
    if (!ValidState(state))
        return;
    templates[state].textColor = color;
    templates[state].textColorSet = 1;
}

// Changes the template and the control's own font together. Dropping the cached font makes
// StyleFont build one with the new name.
void CxSkinListBox::SetItemFontName(int state, const std::u16string& fontName) {
    if (!ValidState(state))
        return;
    templates[state].fontName = fontName;
    templates[state].font.reset();
    SetFontFamily(fontName);
}

void CxSkinListBox::SetItemFontWeight(int state, int style) {
    if (!ValidState(state))
        return;
    templates[state].fontStyle = style;
    templates[state].font.reset();
    SetFontStyle(style);
}

void CxSkinListBox::SetItemFontHeight(int state, double size) {
    if (!ValidState(state))
        return;
    // The control's size check throws for a size it cannot take, before the template changes.
    SetFontSize(size);
    // The template holds whole sizes, so 10.5 becomes 10 here.
    templates[state].fontSize = int(size);
    templates[state].font.reset();
}

// This picture's width is also the width reserved for the scroll bar. A failed load throws before
// the path is recorded; an empty path changes nothing.
void CxSkinListBox::SetScrollBackgroundImage(const std::u16string& path) {
    LoadSkinBitmapInto(&scrollBackground, path, u"Scroll background: failed to load %s");
    if (!path.empty()) {
        scrollImagePaths[0] = path;
        if (slider)
            slider->SetBarImage(path);
    }
}

void CxSkinListBox::SetScrollThumbImage(const std::u16string& path, int state) {
    if (!slider)
        return;
    switch (state) {
        case 0:
            slider->SetThumbImage(path);
            if (!path.empty()) {
                scrollImagePaths[1] = path;
                // UpdateLayout creates the slider only with both this flag and a scroll
                // background, so the normal thumb is the one that matters.
                thumbSet = 1;
            }
            break;
        case 1:
            slider->SetThumbOverImage(path);
            break;
        case 2:
            slider->SetThumbDownImage(path);
            break;
        default:
            break;
    }
}

void CxSkinListBox::SetScrollButtonImage(const std::u16string& path, bool up, int state) {
    CxSkinRepeatButton* button = up ? upButton : downButton;
    if (!button)
        return;
    button->SetStateSkin(state, path);
    // Slots 0 and 1 of the paths hold the bar and the thumb, 2 and 3 the up and down buttons in
    // their normal state.
    if (state == 0)
        scrollImagePaths[up ? 2 : 3] = path;
}

// Stores both pictures and paths even when a load fails; the result then tells the caller. The
// text "Null" names no picture and is not counted as a failure.
int CxSkinListBox::SetItemImages(int index, const std::u16string& normal,
                                 const std::u16string& selected) {
    if (!ValidIndex(index))
        return -1;
    ListBoxItem* item = items[size_t(index)];
    item->styles[0].itemImage = LoadSkinBitmap(normal, 1);
    item->styles[0].itemImagePath = normal;
    item->styles[1].itemImage = LoadSkinBitmap(selected, 1);
    item->styles[1].itemImagePath = selected;
    if (item->separator && item->styles[0].itemImage) {
        // A separator is as high as its picture, so the layout is computed again.
        item->height = int(item->styles[0].itemImage->GetHeight());
        UpdateLayout();
    }
    // A picture named but not loaded is a failure the caller hears of; no picture is none.
    const bool normalFailed =
        !normal.empty() && normal != u"Null" && item->styles[0].itemImage == nullptr;
    const bool selectedFailed =
        !selected.empty() && selected != u"Null" && item->styles[1].itemImage == nullptr;
    return normalFailed || selectedFailed ? -1 : index;
}

// A negative indent means none. Meant for one call per item, since each call with zero or more
// puts another three blanks in front of the text.
int CxSkinListBox::SetItemIndent(int index, int indent) {
    if (!ValidIndex(index))
        return -1;
    ListBoxItem* item = items[size_t(index)];
    item->indent = indent;
    if (indent >= 0)
        item->displayText = kIndent + item->displayText;
    return index;
}

// Replaces the text and puts the indent back: with an indent of 0, "Bass" is stored with three
// blanks before it.
void CxSkinListBox::SetItemDisplayText(int index, const std::u16string& displayText) {
    if (!ValidIndex(index))
        return;
    ListBoxItem* item = items[size_t(index)];
    item->displayText = item->indent >= 0 ? kIndent + displayText : displayText;
}

void CxSkinListBox::SetItemLanguageKey(int index, const std::u16string& key) {
    if (ValidIndex(index))
        items[size_t(index)]->languageKey = key;
}

// In hover mode the text is read without its indent and written back with it, so repeated language
// changes do not pile up blanks. An empty translation keeps the old text.
void CxSkinListBox::LocalizeItems(int toDisplay) {
    for (int i = 0; i < GetCount(); ++i) {
        const std::u16string shown = GetItemDisplayText(i);
        // Looking a text up to find its key could make a user's preset named like a language
        // text, or an item whose key shares its text with another key, into another text.
        if (shown.empty() || items[size_t(i)]->languageKey.empty())
            continue;
        const std::u16string translated =
            RetranslateText(shown, items[size_t(i)]->languageKey, toDisplay);
        if (!translated.empty())
            SetItemDisplayText(i, translated);
    }
}

Gdiplus::Bitmap* CxSkinListBox::GetItemImage(int index) {
    return ValidIndex(index) ? items[size_t(index)]->styles[0].itemImage : nullptr;
}

Gdiplus::Bitmap* CxSkinListBox::GetItemSelectedImage(int index) {
    return ValidIndex(index) ? items[size_t(index)]->styles[1].itemImage : nullptr;
}

// Prefers the selected style's colour when it is marked as set, which AddItem does for both
// states. An invalid index answers opaque black.
ARGB CxSkinListBox::GetItemTextColor(int index) {
    if (!ValidIndex(index))
        return 0xFF000000;
    const ListBoxItem* item = items[size_t(index)];
    return item->styles[1].textColorSet ? item->styles[1].textColor : item->styles[0].textColor;
}

int CxSkinListBox::ContentHeight() const {
    int sum = 0;
    for (const ListBoxItem* item : items)
        sum += item->height;
    return sum;
}

// The size the list would need to show everything. The width allows for text, inset and margins,
// but not for icons or the scroll bar.
SIZE CxSkinListBox::MeasureContent() {
    // An empty list is measured as three rows: with rows of 20 and margins of 2 above and below,
    // that is 64 high.
    const int content = items.empty() ? 3 * itemHeight : ContentHeight();
    SIZE size = {0, LONG(margins.top + margins.bottom + content)};
    // Adding an item builds this font; while it is missing, the width stays 0.
    if (!templates[0].font)
        return size;
    // A one-pixel bitmap is enough, as it just supplies a Graphics to measure with.
    Gdiplus::Bitmap scratch(1, 1, Gdiplus::PixelFormat32bppARGB);
    Gdiplus::Graphics graphics(&scratch);
    Gdiplus::StringFormat format;
    format.SetFormatFlags(Gdiplus::StringFormatFlagsNoWrap);
    int widest = 0;
    for (ListBoxItem* item : items) {
        for (ListBoxItemStyle& style : item->styles) {
            Gdiplus::RectF bounds;
            graphics.MeasureString(item->displayText.c_str(), -1, StyleFont(style),
                                   Gdiplus::RectF(0, 0, kMeasureBox, kMeasureBox), &format,
                                   &bounds);
            // Both states are measured, as their fonts may differ. The extra pixel makes up for
            // the cut fraction: 40.3 becomes 41.
            widest = std::max(widest, int(bounds.Width) + 1);
        }
    }
    size.cx = widest + itemTextInset + margins.left + margins.right;
    return size;
}

// Without a scroll background the bar takes no room.
int CxSkinListBox::GetScrollBarWidth() {
    return scrollBackground ? int(scrollBackground->GetWidth()) : 0;
}

void CxSkinListBox::ResetForShow() {
    // The choice stays chosen while the list is shown: the highlight starts on it.
    hoverIndex = lastChosen;
    UpdateLayout();
}

bool CxSkinListBox::IsSliderShown() const {
    return slider && slider->created && slider->visible;
}

// Recomputes everything that depends on the client size, margins and item heights. It can run at
// any time: layers are created once, and later calls move, show or hide them.
void CxSkinListBox::UpdateLayout() {
    RECT client;
    GetClientRect(&client);
    listRect = RECT{client.left + margins.left, client.top + margins.top,
                    client.right - margins.right, client.bottom - margins.bottom};
    // With no room for a list, the scroll parts, the offset and the item widths stay as they were.
    if (listRect.right <= listRect.left || listRect.bottom <= listRect.top)
        return;
    const int overflow = ContentHeight() - (listRect.bottom - listRect.top);
    const int barWidth = GetScrollBarWidth();
    if (overflow >= 1 && slider) {
        const int upHeight = upButton ? int(upButton->GetNormalImageSize().cy) : 0;
        const int downHeight = downButton ? int(downButton->GetNormalImageSize().cy) : 0;
        // The slider fills the space between the buttons with a one-pixel gap at each end: a list
        // from 0 to 200 with buttons 16 high gives 17 to 183. This must precede the narrowing
        // below, because the bar stands at the original right edge.
        RECT bar = {listRect.right - barWidth, listRect.top + upHeight + 1, listRect.right,
                    listRect.bottom - downHeight - 1};
        listRect.right -= barWidth;
        // Without its images the slider cannot be drawn: the list then scrolls by keys only.
        if (!slider->created && scrollBackground && thumbSet) {
            slider->SetOrientation(0);
            slider->ShowValueTip(0);
            slider->SetParent(this);
            slider->SetName(u"ListBox_Scroll");
            slider->SetLeft(bar.left);
            slider->SetTop(bar.top);
            slider->SetWidth(bar.right - bar.left);
            slider->SetHeight(bar.bottom - bar.top);
            static_cast<IxSkinObject*>(slider)->Create();
            slider->SetListener(this);
        }
        if (slider->created) {
            slider->SetRect(&bar, false);
            slider->SetMap();
            // The range is the number of pixels that do not fit, so slider positions and scroll
            // offsets share one unit.
            slider->SetRange(0, overflow);
            if (ValidIndex(selectedIndex)) {
                const RECT selected = ItemRect(selectedIndex);
                // Adding the offset back gives the position within the content. In a view of 100,
                // a selected item ending at 140 sets the offset to 40, which puts it at the bottom
                // edge.
                const int bottom = selected.bottom - listRect.top + scrollOffset;
                if (bottom > listRect.bottom - listRect.top)
                    scrollOffset = bottom - (listRect.bottom - listRect.top);
            }
            // Keeps the offset valid after items were removed or the list grew taller.
            scrollOffset = std::min(scrollOffset, overflow);
            // Reversed, so that the top of the list is the slider's maximum: with an overflow of
            // 100, offset 0 is position 100.
            slider->SetPos(float(overflow - scrollOffset), false);
            slider->SetVisible(1, 0);
        }
        struct Part {
            CxSkinRepeatButton* button;
            const char16_t* partName;
            int partId;
            int imageHeight;
            RECT at;
        } parts[] = {
            {upButton, u"Button_Scroll_Up", kScrollUpId, upHeight,
             RECT{bar.left, listRect.top, bar.right, bar.top}},
            {downButton, u"Button_Scroll_Down", kScrollDownId, downHeight,
             RECT{bar.left, bar.bottom, bar.right, listRect.bottom}},
        };
        for (Part& part : parts) {
            // A button whose normal image has no height has no space in the bar and is not
            // created.
            if (!part.button || part.imageHeight == 0)
                continue;
            if (!part.button->created) {
                part.button->SetName(part.partName);
                part.button->SetId(part.partId);
                part.button->SetParent(this);
                part.button->SetLeft(part.at.left);
                part.button->SetTop(part.at.top);
                part.button->SetWidth(part.at.right - part.at.left);
                part.button->SetHeight(part.at.bottom - part.at.top);
                static_cast<IxSkinObject*>(part.button)->Create();
                part.button->SetListener(this);
            }
            part.button->SetRect(&part.at, false);
            part.button->SetVisible(1, 0);
        }
    } else {
        // Everything fits: no scroll parts, and nothing left scrolled away.
        for (CxSkinCtrl* part :
             {static_cast<CxSkinCtrl*>(slider), static_cast<CxSkinCtrl*>(upButton),
              static_cast<CxSkinCtrl*>(downButton)}) {
            if (part && part->created)
                part->SetVisible(0, 0);
        }
        scrollOffset = 0;
        // The bar's width is taken off here too, so the list rectangle stays the same when
        // scrolling becomes necessary.
        listRect.right -= barWidth;
    }
    // A shown slider gets a gap of 2 pixels beside the items: a list 200 wide with a bar of 12 has
    // items 188 wide without the slider and 186 with it.
    itemWidth = (listRect.right - listRect.left) - (IsSliderShown() ? 2 : 0);
    for (ListBoxItem* item : items)
        item->width = itemWidth;
}

// Adds up the heights before the item, so rows may differ in height. The result is in client
// coordinates and may lie outside listRect when the item is scrolled away. An invalid index gives
// a rectangle without height.
RECT CxSkinListBox::ItemRect(int index) const {
    int y = listRect.top - scrollOffset;
    for (int i = 0; i < index && i < int(items.size()); ++i)
        y += items[size_t(i)]->height;
    const int h = ValidIndex(index) ? items[size_t(index)]->height : 0;
    return RECT{listRect.left, y, listRect.left + itemWidth, y + h};
}

int CxSkinListBox::ItemAt(POINT point) const {
    // Rows scrolled past the edge still have coordinates there, so a point in the margins must be
    // refused first.
    if (!Inside(listRect, point))
        return -1;
    int y = listRect.top - scrollOffset;
    for (size_t i = 0; i < items.size(); ++i) {
        const int h = items[i]->height;
        // A point on a static item or separator hits nothing, rather than the nearest selectable
        // item.
        if (point.y >= y && point.y < y + h)
            return items[i]->notSelectable || h == 0 ? -1 : int(i);
        y += h;
    }
    return -1;
}

// Steps over unselectable items and items without height. From -1, a step of 1 starts at the first
// item, while a step of -1 finds nothing and answers -1.
int CxSkinListBox::NextSelectable(int from, int step) const {
    for (int i = from + step; i >= 0 && i < int(items.size()); i += step) {
        if (!items[size_t(i)]->notSelectable && items[size_t(i)]->height > 0)
            return i;
    }
    return -1;
}

int CxSkinListBox::MaxOffset() const {
    return std::max(0, ContentHeight() - (listRect.bottom - listRect.top));
}

// Clamps the offset, moves the slider to match and redraws; an unchanged offset does none of this.
// The line buttons and the arrow keys scroll through here.
void CxSkinListBox::SetOffset(int offset, bool redrawSlider) {
    offset = std::min(std::max(offset, 0), MaxOffset());
    if (offset == scrollOffset)
        return;
    scrollOffset = offset;
    if (slider && slider->created)
        slider->SetPos(float(slider->GetMax() - offset), redrawSlider);
    Redraw(0);
}

void CxSkinListBox::RaiseSelection(int index) {
    OnListSelChanged(GetName(), index);
}

// Negative indexes stop here, so they neither change lastChosen nor reach the listener. lastChosen
// is set before the listener is called, so the listener already sees the new choice.
void CxSkinListBox::OnListSelChanged(const std::u16string&, int index) {
    if (index < 0)
        return;
    lastChosen = index;
    if (listener)
        listener->OnListSelChanged(GetName(), index);
}

void CxSkinListBox::OnListHoverChanged(const std::u16string& eventName, int index) {
    if (listener)
        listener->OnListHoverChanged(eventName, index);
}

// Turns the slider's position back into an offset: with a maximum of 100, position 70 is offset
// 30. The slider is not moved from here, as it is the source of the change.
int CxSkinListBox::OnSliderPosChanged(const std::u16string&, float position, int) {
    if (visible && slider) {
        const int offset = slider->GetMax() - int(position);
        if (offset != scrollOffset) {
            scrollOffset = std::min(std::max(offset, 0), MaxOffset());
            Redraw(0);
        }
    }
    return 1;
}

int CxSkinListBox::OnSliderPosChanging(const std::u16string&, float) {
    return 1;
}

int CxSkinListBox::OnButtonClick(const std::u16string& buttonName) {
    if (buttonName == u"Button_Scroll_Up")
        ScrollLineUp();
    else if (buttonName == u"Button_Scroll_Down")
        ScrollLineDown();
    return 1;
}

int CxSkinListBox::OnButtonRButtonUp(const std::u16string&) {
    return 1;
}

int CxSkinListBox::OnButtonDblClick(const std::u16string&) {
    return 1;
}

void CxSkinListBox::ScrollLineUp() {
    // One step is the standard row height, even where items have heights of their own.
    SetOffset(scrollOffset - itemHeight, true);
}

void CxSkinListBox::ScrollLineDown() {
    SetOffset(scrollOffset + itemHeight, true);
}

// Selection mode chooses on the press. A click on the item already selected, or on none, raises no
// event.
void CxSkinListBox::OnLButtonDown(UINT flags, POINT point) {
    CxSkinCtrl::OnLButtonDown(flags, point);
    if (mode != kSelectionMode)
        return;
    const int index = ItemAt(point);
    if (index < 0 || index == selectedIndex)
        return;
    selectedIndex = index;
    Redraw(0);
    RaiseSelection(index);
}

void CxSkinListBox::OnMouseMove(UINT flags, POINT point) {
    if (mode == kHoverMode) {
        const int index = ItemAt(point);
        // Moving onto a separator or out of the list keeps the last highlight, so there is still
        // an item for Enter to choose.
        if (index >= 0 && index != hoverIndex) {
            const int previous = hoverIndex;
            hoverIndex = index;
            items[size_t(index)]->highlighted = 1;
            RECT now = ItemRect(index);
            InvalidateRect(&now, 0, 0);
            // The listener hears of a move from one item to another; the first highlight, with no
            // previous item, is drawn but not reported.
            if (ValidIndex(previous)) {
                items[size_t(previous)]->highlighted = 0;
                RECT before = ItemRect(previous);
                InvalidateRect(&before, 0, 0);
                OnListHoverChanged(u"", index);
            }
        }
    }
    CxSkinCtrl::OnMouseMove(flags, point);
}

void CxSkinListBox::OnLButtonUp(UINT flags, POINT point) {
    if (mode == kHoverMode) {
        const int index = ItemAt(point);
        // Hover mode chooses on release. The base class sees the release only when no item was
        // hit.
        if (index >= 0) {
            selectedIndex = index;
            RaiseSelection(index);
            return;
        }
    }
    CxSkinCtrl::OnLButtonUp(flags, point);
}

// Each wheel message moves one row, whatever the size of its delta. Without a shown slider the
// list does not scroll.
int CxSkinListBox::OnMouseWheel(UINT, short delta, POINT) {
    if (!IsSliderShown())
        return 1;
    // Towards the user the list moves on, away from the user back.
    const int step = delta < 0 ? itemHeight : -itemHeight;
    const int offset = std::min(std::max(scrollOffset + step, 0), slider->GetMax());
    if (offset != scrollOffset) {
        scrollOffset = offset;
        slider->SetPos(float(slider->GetMax() - offset), false);
        Redraw(0);
    }
    return 1;
}

void CxSkinListBox::OnKeyDown(UINT key, UINT, UINT) {
    // A reference, so the arrow code below moves whichever index the mode uses.
    int& current = mode == kHoverMode ? hoverIndex : selectedIndex;
    const int visibleHeight = listRect.bottom - listRect.top;
    if (key == VK_UP || key == VK_DOWN) {
        const int next = NextSelectable(current, key == VK_UP ? -1 : 1);
        // At either end, or with no selectable item further on, the current item and the offset
        // stay as they are.
        if (next < 0)
            return;
        if (ValidIndex(current))
            items[size_t(current)]->highlighted = 0;
        current = next;
        items[size_t(next)]->highlighted = 1;
        const RECT r = ItemRect(next);
        // Positions within the content, independent of the scrolling. In a view of 100 at offset
        // 0, moving down to an item from 100 to 120 sets the offset to 20, just enough to show it
        // whole.
        const int itemTop = r.top - listRect.top + scrollOffset;
        const int itemBottom = r.bottom - listRect.top + scrollOffset;
        if (key == VK_UP && itemTop < scrollOffset)
            SetOffset(itemTop, true);
        else if (key == VK_DOWN && itemBottom > scrollOffset + visibleHeight)
            SetOffset(itemBottom - visibleHeight, true);
        InvalidateRect(&listRect, 0, 0);
        // Selection mode reports each step at once; in hover mode the arrows just move the
        // highlight until Enter.
        if (mode == kSelectionMode)
            RaiseSelection(next);
        return;
    }
    if (mode != kHoverMode)
        return;
    if (key == VK_RETURN) {
        // Enter chooses the highlighted item, as a click on it would.
        selectedIndex = hoverIndex;
        // With nothing highlighted the index is -1, which OnListSelChanged ignores.
        RaiseSelection(selectedIndex);
        return;
    }
    // Any other key closes the list without a choice; the one made before stays.
    hoverIndex = -1;
    // A negative value leaves lastChosen alone, which is how the earlier choice survives.
    RaiseSelection(-2);
}

void CxSkinListBox::DrawBackground(Gdiplus::Graphics* graphics, int w, int h) {
    if (!backgroundImage) {
        Gdiplus::SolidBrush fill{Gdiplus::Color(templates[0].backColor)};
        graphics->FillRectangle(&fill, 0, 0, w, h);
        return;
    }
    // The list's right edge is passed on so that the picture's unstretched right column covers the
    // scroll bar and margin.
    DrawListBackgroundImage(graphics, backgroundImage, w, h, listRect.right, bottomHeight);
}

// Relies on the position Draw has just stored in the item. Whether it is highlighted comes in as
// an argument.
void CxSkinListBox::DrawItem(Gdiplus::Graphics* graphics, ListBoxItem& item, bool highlighted) {
    const RECT box = {item.x, item.y, item.x + item.width, item.y + item.height};
    ListBoxItemStyle& normal = item.styles[0];
    // A separator has no highlighted look or text. Its picture reaches one pixel beyond the row on
    // both sides; without one, a line in the normal text colour is drawn at mid-height.
    if (item.separator) {
        if (normal.itemImage) {
            DrawImageStretched(graphics, normal.itemImage,
                               RECT{box.left - 1, box.top, box.right + 1, box.bottom}, 0, 0, 0);
        } else {
            Gdiplus::Pen pen{Gdiplus::Color(normal.textColor), 1.0f};
            const int mid = box.top + item.height / 2;
            graphics->DrawLine(&pen, box.left + 2, mid, box.right - 2, mid);
        }
        return;
    }
    ListBoxItemStyle& style = item.styles[highlighted ? 1 : 0];
    // A row picture wins over the colour. A normal row without a picture paints nothing, so the
    // list's background shows through.
    if (style.backgroundImage) {
        DrawImageStretched(graphics, style.backgroundImage, box, 0, 0, 0);
    } else if (highlighted) {
        Gdiplus::SolidBrush fill{Gdiplus::Color(style.backColor)};
        graphics->FillRectangle(&fill, box.left, box.top, item.width, item.height);
    }
    int textLeft = box.left + itemTextInset;
    // A highlighted item without a second picture keeps its normal one.
    Gdiplus::Bitmap* icon =
        highlighted && item.styles[1].itemImage ? item.styles[1].itemImage : normal.itemImage;
    if (icon) {
        const SIZE s = SizeOf(icon);
        // Drawn at its own size: with the row's bottom at 40, an icon 16 high starts at 21. The
        // text then begins after the inset, the icon's width and one more pixel.
        graphics->DrawImage(icon, box.left, box.bottom - kIconLift - s.cy, s.cx, s.cy);
        textLeft += s.cx + 1;
    }
    if (item.displayText.empty())
        return;
    Gdiplus::SolidBrush brush{Gdiplus::Color(style.textColor)};
    Gdiplus::StringFormat format;
    TextFormat(&format, item.trimming);
    graphics->DrawString(
        item.displayText.c_str(), -1, StyleFont(style),
        Gdiplus::RectF(Gdiplus::REAL(textLeft), Gdiplus::REAL(box.top),
                       Gdiplus::REAL(box.right - textLeft), Gdiplus::REAL(item.height)),
        &format, &brush);
}

// Builds the picture in memory and copies it in two steps: the background over the clip area, then
// the list rectangle with its items. The scroll parts are drawn last, straight onto the target, so
// they lie on top.
void CxSkinListBox::Draw(CDC* dc, const RECT* clip) {
    if (!dc)
        return;
    OffscreenSurface surface;
    if (!surface.CreateForClient(dc, this))
        return;
    const int w = surface.Width(), h = surface.Height();
    const RECT client = {0, 0, w, h};
    CDC* memory = surface.GetDC();
    {
        // The block ends this Graphics before the copy, so its drawing is complete in the memory
        // bitmap.
        Gdiplus::Graphics graphics(memory->GetSafeHdc());
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        DrawBackground(&graphics, w, h);
    }
    const RECT area = clip ? *clip : client;
    dc->BitBlt(area.left, area.top, area.right - area.left, area.bottom - area.top, memory,
               area.left, area.top, SRCCOPY);
    {
        Gdiplus::Graphics graphics(memory->GetSafeHdc());
        graphics.SetTextRenderingHint(Gdiplus::TextRenderingHintAntiAlias);
        int y = listRect.top - scrollOffset;
        for (size_t i = 0; i < items.size(); ++i) {
            ListBoxItem& item = *items[i];
            item.x = listRect.left;
            item.y = y;
            // Lets through rows that are at least partly visible. With the list's top at 10 and a
            // row of 20, a y of -9 still shows one pixel and is drawn; -10 is not.
            if (listRect.top - item.height < y && y < listRect.bottom) {
                const int current = mode == kHoverMode ? hoverIndex : selectedIndex;
                DrawItem(&graphics, item, int(i) == current);
            }
            y += item.height;
        }
    }
    // Copying just the list rectangle cuts off rows that stick out at the top or bottom, so no
    // clip region is needed for them.
    dc->BitBlt(listRect.left, listRect.top, listRect.right - listRect.left,
               listRect.bottom - listRect.top, memory, listRect.left, listRect.top, SRCCOPY);
    DrawPart(dc, slider, clip);
    DrawPart(dc, upButton, clip);
    DrawPart(dc, downButton, clip);
}
