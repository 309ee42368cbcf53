// The skinned list box: a vertically scrolling list of text items, each with an optional icon,
// some of them separators or static rows, drawn over a stretchable background. When the items
// do not fit, a slider with a repeat button above and below it scrolls the list. In selection
// mode (the list boxes of pages) a press selects; in hover mode (inside a combo box's drop list)
// the item under the mouse is highlighted and a release chooses it. Item styles (the state
// arguments): 0 normal, 1 selected.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_ctrl.h"

class CxSkinRepeatButton;
class CxSkinSlider;
namespace Gdiplus {
class Bitmap;
class Font;
}  // namespace Gdiplus

struct IxSkinListBox : virtual IxSkinCtrl {
    virtual int GetCount() = 0;
    virtual int GetCurSel() = 0;
    // No redraw, no event; -1 or a bad index clears the selection.
    virtual int SetCurSel(int index) = 0;
    virtual void ResetContent() = 0;
    virtual int AddItem(const std::u16string& text) = 0;
    virtual int DeleteItem(int index) = 0;
    // "Static" makes the item unselectable, "Separator" a separator.
    virtual int SetItemText(int index, const std::u16string& text) = 0;
    virtual std::u16string GetItemText(int index) = 0;
    virtual int64_t GetItemData(int index) = 0;
    virtual int SetItemData(int index, int64_t data) = 0;
    virtual std::u16string GetItemDisplayText(int index) = 0;
    virtual void SetItemHeight(int height) = 0;
    virtual void SetBackgroundImage(const std::u16string& path) = 0;
    virtual void SetBottomHeight(int height) = 0;
    virtual void SetItemImage(int state, const std::u16string& path) = 0;
    virtual void SetListMargin(int left, int top, int right, int bottom) = 0;
    virtual void SetColor(int index, ARGB color) = 0;
    virtual void SetItemTextColor(int state, ARGB color) = 0;
    virtual void SetItemFontName(int state, const std::u16string& name) = 0;
    virtual void SetItemFontWeight(int state, int style) = 0;
    virtual void SetItemFontHeight(int state, double size) = 0;
    virtual void SetScrollBackgroundImage(const std::u16string& path) = 0;
    // State 0 normal, 1 mouse over, 2 pressed.
    virtual void SetScrollThumbImage(const std::u16string& path, int state) = 0;
    // State 0 normal, 1 mouse over, 2 pressed, 3 disabled.
    virtual void SetScrollButtonImage(const std::u16string& path, bool up, int state) = 0;

protected:
    ~IxSkinListBox() = default;
};

// The look of an item in one state, and the list's templates for new items.
struct ListBoxItemStyle {
    std::u16string fontName;
    // GDI+ style bits.
    int32_t fontStyle = 0;
    int32_t fontSize = 10;
    // The list's normal template: the list's background fill.
    ARGB backColor = 0xFF000000;
    ARGB textColor = 0xFF000000;
    int32_t textColorSet = 0;
    // Made on first use; shared by the template and the items made from it.
    std::shared_ptr<Gdiplus::Font> font;
    // The image cache's.
    Gdiplus::Bitmap* backgroundImage = nullptr;
    // The icon before the text (the normal state's is also a separator's picture).
    Gdiplus::Bitmap* itemImage = nullptr;
    std::u16string itemImagePath;
};

struct ListBoxItem {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::u16string displayText;
    // The language key the display text was shown from (RetranslateText); empty for a text shown
    // as it was given (a markup's item that is no language text, a name of the user's), which a
    // language switch leaves as it is.
    std::u16string languageKey;
    // Set by SetItemText; "Static" and "Separator" decide the item's kind.
    std::u16string itemText;
    int64_t data = 0;
    // 0 or more: the display text is indented by three blanks.
    int32_t indent = -1;
    int32_t highlighted = 0;
    int32_t notSelectable = 0;
    int32_t separator = 0;
    int32_t trimming = 3;
    ListBoxItemStyle styles[2];
};

// A list's background picture: the file is tried once (failing: "List background: failed to load
// <path>"), its path kept, then loaded into the slot. An empty path changes nothing.
void LoadListBackground(const std::u16string& path, std::u16string* pathSlot,
                        Gdiplus::Bitmap** imageSlot);

class CxSkinListBox : public CxSkinCtrl,
                      public virtual IxSkinListBox,
                      public IxSkinListBoxListener,
                      public IxSkinSliderListener,
                      public IxSkinButtonListener {
public:
    static constexpr int kSelectionMode = 0;
    static constexpr int kHoverMode = 1;
    static constexpr int kScrollUpId = 1000;
    static constexpr int kScrollDownId = 1001;

    explicit CxSkinListBox(int mode = kSelectionMode);
    ~CxSkinListBox() override;

    // IxSkinObject: creates the layer, binds the page handler's list listener and lays out.
    int Create() override;
    using CxSkinCtrl::Create;

    // IxSkinListBox.
    int GetCount() override { return int(items.size()); }
    int GetCurSel() override { return selectedIndex; }
    int SetCurSel(int index) override;
    void ResetContent() override;
    int AddItem(const std::u16string& text) override;
    int DeleteItem(int index) override;
    int SetItemText(int index, const std::u16string& text) override;
    std::u16string GetItemText(int index) override;
    int64_t GetItemData(int index) override;
    int SetItemData(int index, int64_t data) override;
    std::u16string GetItemDisplayText(int index) override;
    void SetItemHeight(int height) override { itemHeight = height; }
    void SetBackgroundImage(const std::u16string& path) override;
    void SetBottomHeight(int height) override { bottomHeight = height; }
    void SetItemImage(int state, const std::u16string& path) override;
    void SetListMargin(int left, int top, int right, int bottom) override;
    void SetColor(int index, ARGB color) override;
    void SetItemTextColor(int state, ARGB color) override;
    void SetItemFontName(int state, const std::u16string& name) override;
    void SetItemFontWeight(int state, int style) override;
    void SetItemFontHeight(int state, double size) override;
    void SetScrollBackgroundImage(const std::u16string& path) override;
    void SetScrollThumbImage(const std::u16string& path, int state) override;
    void SetScrollButtonImage(const std::u16string& path, bool up, int state) override;

    // Loads both item images through the cache; the index, or -1 for a bad index or a named
    // image that cannot be loaded (what did load is kept).
    int SetItemImages(int index, const std::u16string& normal, const std::u16string& selected);
    // 0 or more shows the item text after three blanks; the index, or -1.
    int SetItemIndent(int index, int indent);
    void SetItemDisplayText(int index, const std::u16string& text);
    // The language key an item's display text was shown from, for a language switch.
    void SetItemLanguageKey(int index, const std::u16string& key);
    // A language switch of the display texts of the items shown from a language key
    // (RetranslateText); the list's own text and tool tip are the control's.
    void LocalizeItems(int toDisplay);
    // Null for a bad index.
    Gdiplus::Bitmap* GetItemImage(int index);
    Gdiplus::Bitmap* GetItemSelectedImage(int index);
    // The selected style's text colour when one was set, else the normal one's; black for a
    // bad index.
    ARGB GetItemTextColor(int index);
    // The size the items need inside the margins.
    SIZE MeasureContent();
    // The scroll background image's width; 0 without one.
    int GetScrollBarWidth();
    // Before a drop list shows: nothing selected, the last choice highlighted.
    void ResetForShow();
    void UpdateLayout();
    void ScrollLineUp();
    void ScrollLineDown();

    // Its own selection, which the list first hears itself.
    void OnListSelChanged(const std::u16string& name, int index) override;
    void OnListHoverChanged(const std::u16string& name, int index) override;
    // Its scroll slider.
    int OnSliderPosChanged(const std::u16string& name, float position, int reason) override;
    int OnSliderPosChanging(const std::u16string& name, float candidate) override;
    // Its scroll buttons.
    int OnButtonClick(const std::u16string& name) override;
    int OnButtonRButtonUp(const std::u16string& name) override;
    int OnButtonDblClick(const std::u16string& name) override;

    // The slider and the scroll buttons go with the list.
    void DestroyChildren() override;
    void Draw(CDC* dc, const RECT* clip) override;
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnMouseMove(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    int OnMouseWheel(UINT flags, short delta, POINT point) override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;

    int GetMode() const { return mode; }
    int GetHoverIndex() const { return hoverIndex; }
    int GetLastChosen() const { return lastChosen; }
    int GetScrollOffset() const { return scrollOffset; }
    int GetItemWidth() const { return itemWidth; }
    RECT GetListRect() const { return listRect; }
    const ListBoxItem* GetItem(int index) const;
    CxSkinSlider* GetSlider() const { return slider; }
    CxSkinRepeatButton* GetScrollButton(bool up) const { return up ? upButton : downButton; }
    bool IsSliderShown() const;
    IxSkinListBoxListener* GetListener() const { return listener; }
    // The look it gives the items it adds (0 normal, 1 selected) and its frame.
    const ListBoxItemStyle& GetItemStyle(int state) const { return templates[state == 1 ? 1 : 0]; }
    RECT GetMargins() const { return margins; }
    int GetItemHeight() const { return itemHeight; }
    int GetBottomHeight() const { return bottomHeight; }
    Gdiplus::Bitmap* GetBackgroundImage() const { return backgroundImage; }
    Gdiplus::Bitmap* GetScrollBackground() const { return scrollBackground; }
    void SetListener(IxSkinListBoxListener* value) { listener = value; }
    // Where an item's text starts, from the item's left edge (a combo box's drop list lines its
    // items' text up with the box's own).
    void SetItemTextInset(int inset) { itemTextInset = inset > 0 ? inset : 0; }
    int GetItemTextInset() const { return itemTextInset; }

private:
    bool ValidIndex(int index) const { return index >= 0 && index < int(items.size()); }
    Gdiplus::Font* StyleFont(ListBoxItemStyle& style);
    int ContentHeight() const;
    int ItemAt(POINT point) const;
    RECT ItemRect(int index) const;
    // The next selectable item after (step 1) or before (step -1) the index; -1 when none.
    int NextSelectable(int from, int step) const;
    void SetOffset(int offset, bool redrawSlider);
    int MaxOffset() const;
    void DrawBackground(Gdiplus::Graphics* graphics, int width, int height);
    void DrawItem(Gdiplus::Graphics* graphics, ListBoxItem& item, bool highlighted);
    void RaiseSelection(int index);
    void DestroyScrollParts();

    IxSkinListBoxListener* listener = nullptr;
    std::u16string backgroundPath;
    // Scroll background, thumb, and the two buttons' normal images.
    std::u16string scrollImagePaths[4];
    Gdiplus::Bitmap* scrollBackground = nullptr;
    CxSkinRepeatButton* upButton = nullptr;
    CxSkinRepeatButton* downButton = nullptr;
    int32_t bottomHeight = 0;
    ListBoxItemStyle templates[2];
    CxSkinSlider* slider = nullptr;
    RECT margins = {};
    int32_t itemTextInset = 0;
    RECT listRect = {};
    int32_t itemWidth = 0;
    int32_t itemHeight = 0;
    int32_t scrollOffset = 0;
    int32_t lastChosen = -1;
    int32_t selectedIndex = -1;
    int32_t hoverIndex = -1;
    Gdiplus::Bitmap* backgroundImage = nullptr;
    std::vector<ListBoxItem*> items;
    // The slider and buttons still exist (they are destroyed once).
    int32_t scrollPartsHeld = 1;
    int32_t mode = kSelectionMode;
    // The thumb's normal image was given: the slider can be made.
    int32_t thumbSet = 0;
};
