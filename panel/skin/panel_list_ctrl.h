// The lists whose entries are whole panels: the item-panel list (entries on a grid) and its
// grouped sibling. The markup describes their entries but nothing in the panel fills them: the
// panel creates them from markup, sets their look and lets the user wheel, scroll and press
// Enter over them; with no entries they paint their background. Their attribute hook
// (CxSkinCtrl::SetExtraAttribute) reads the list attributes a markup element does not know
// ("ItemStyle", "Item.OffsetX", ...). Each list listens to its own scroll parts and relays its
// own events to the page by the list's name.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panel/skin/crit_sec_lock.h"
#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_panel.h"

class CxSkinRepeatButton;
class CxSkinScrollbar;
namespace Gdiplus {
class Bitmap;
}  // namespace Gdiplus

// An entry of the item-panel and group lists: a panel that paints one of three pictures (normal,
// under the mouse, selected) behind its own controls. Its pictures load without the image cache
// and are shared with its clones; the last of them frees them. A missing file leaves a picture
// empty without an exception.
class CxSkinListCtrlItem : public CxSkinPanel {
public:
    CxSkinListCtrlItem();
    ~CxSkinListCtrlItem() override;

    void SetNormalImage(const std::u16string& path);
    void SetOverImage(const std::u16string& path);
    void SetSelectedImage(const std::u16string& path);

    // A new item with this one's look, pictures and static and button children.
    CxSkinCtrl* Clone() override;
    void CopyStyleTo(CxSkinCtrl* target) override;

    // The picture for its state fitted into its rectangle, then its controls.
    void DrawItem(CDC* dc);
    // Moves it without a redraw.
    void MoveItemTo(int x, int y);
    SIZE GetItemSize();
    bool ContainsPoint(POINT point);

    int32_t selected = 0;
    int32_t hovered = 0;
    std::shared_ptr<Gdiplus::Bitmap> normalImage;
    std::shared_ptr<Gdiplus::Bitmap> overImage;
    std::shared_ptr<Gdiplus::Bitmap> selectedImage;
};

// What the item-panel and group lists share: the look setters, the list background, a hidden
// vertical scroll bar with two arrows along the right edge, hover over entries, the wheel and
// Enter.
class CxSkinPanelListBase : public CxSkinCtrl,
                            public IxSkinScrollbarListener,
                            public IxSkinButtonListener {
public:
    CxSkinPanelListBase(int offsetX, int offsetY);
    ~CxSkinPanelListBase() override;

    // Throws CxSkinControlsException when the image does not load.
    void SetBackgroundImage(const std::u16string& path);
    void SetListBackColor(ARGB color);
    void SetListMargin(int left, int top, int right, int bottom);
    void SetItemWidth(int width) { itemWidth = width; }
    void SetItemHeight(int height) { itemHeight = height; }
    // Throws CxSkinControlsException when the image does not load.
    void SetScrollBackgroundImage(const std::u16string& path);
    // State 0 normal, 1 mouse over, 2 pressed.
    void SetScrollThumbImage(const std::u16string& path, int state);
    // top 1 or 0; state 0 normal, 1 mouse over, 2 pressed, 3 disabled.
    void SetScrollButtonImage(const std::u16string& path, int top, int state);

    // IxSkinObject: the layer, the page's listener, then the hidden scroll parts.
    int Create() override;
    using CxSkinCtrl::Create;

    void DestroyChildren() override;
    // The background, then the entries under the lock, clipped to the list area, then the
    // scroll parts.
    void Draw(CDC* dc, const RECT* clip) override;
    int IsContainer() override { return 1; }
    int OnMouseWheel(UINT flags, short delta, POINT point) override;
    void OnMouseMove(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;

    // Its scroll bar and arrows.
    int OnScrollPosChanged(const std::u16string& name, float position, int reason) override;
    int OnScrollPosChanging(const std::u16string&, float) override { return 1; }
    int OnButtonClick(const std::u16string& name) override;
    int OnButtonRButtonUp(const std::u16string&) override { return 1; }
    int OnButtonDblClick(const std::u16string&) override { return 1; }

    void ScrollUp() { ScrollStep(false); }
    void ScrollDown() { ScrollStep(true); }
    virtual int ScrollStep(bool down) = 0;
    virtual void SetScrollPosition(int position) = 0;

    int GetScrollPos() const { return scrollPos; }
    int GetSelectedIndex() const { return selectedIndex; }
    int GetHoverIndex() const { return hoverIndex; }
    RECT GetListArea() const { return listArea; }
    CxSkinScrollbar* GetScrollBar() const { return scrollBar; }
    CxSkinRepeatButton* GetArrow(bool up) const { return up ? upButton : downButton; }
    int GetItemOffsetX() const { return itemOffsetX; }
    int GetItemOffsetY() const { return itemOffsetY; }
    std::u16string GetItemStylePath() const { return itemStylePath; }
    std::u16string GetEmptyPrompt() const { return emptyPrompt; }
    Gdiplus::Bitmap* GetBackground() const { return background; }
    // 0 until a colour is set.
    ARGB GetListBackColor() const { return backColorSet ? listBackColor : 0; }
    RECT GetListMargin() const { return margin; }
    SIZE GetItemSize() const { return SIZE{itemWidth, itemHeight}; }

protected:
    // The entries in order, for hover tracking.
    virtual std::vector<CxSkinListCtrlItem*> Entries() = 0;
    // The entries into the memory DC.
    virtual void DrawEntries(CDC* memory, const RECT* clip) = 0;
    // Enter: the selected entry to the page.
    virtual void ReportEnter() = 0;
    // The list's own hovered flag goes with the mouse (the group list keeps it).
    virtual bool ClearsOwnHover() { return true; }
    // Shared attributes; 0, as every attribute answers.
    bool SetCommonAttribute(const std::u16string& name, const std::u16string& value);
    // The background into the memory DC (picture, colour or what lies beneath), then to the
    // target; returns the memory DC's surface for the entries.
    void DrawListBackground(CDC* memory, CDC* target, int width, int height);
    void DrawScrollParts(CDC* dc, const RECT* clip);
    void InvalidateItem(CxSkinListCtrlItem* item);

    std::u16string backgroundPath;
    std::u16string scrollBackgroundPath;
    Gdiplus::Bitmap* scrollBackground = nullptr;  // the image cache's
    int32_t bottomBand = 0;
    Gdiplus::Bitmap* background = nullptr;  // the image cache's
    int32_t backColorSet = 0;
    ARGB listBackColor = 0xFFFFFFFF;
    CxSkinScrollbar* scrollBar = nullptr;
    CxSkinRepeatButton* upButton = nullptr;
    CxSkinRepeatButton* downButton = nullptr;
    RECT margin = {};
    RECT listArea = {};
    int32_t itemWidth = 0;
    int32_t itemHeight = 0;
    int32_t scrollPos = 0;
    int32_t selectedIndex = -1;
    int32_t hoverIndex = -1;
    int32_t itemOffsetX;
    int32_t itemOffsetY;
    std::u16string itemStylePath;
    std::u16string emptyPrompt;
    // Guards the entries while they are drawn.
    CCritSecLock lock;

private:
    void DestroyScrollParts();
};

// A list whose entries are whole item panels on a grid, scrolled vertically.
class CxSkinListCtrl2 : public CxSkinPanelListBase, public IxSkinListCtrl2Listener {
public:
    CxSkinListCtrl2();
    ~CxSkinListCtrl2() override;

    int Create() override;
    using CxSkinCtrl::Create;
    int SetExtraAttribute(const std::u16string& name, const std::u16string& value) override;

    // Its own events, relayed to the page with the list's name.
    void OnListItemClick(const std::u16string& name, int index) override;
    void OnListItemEvent(const std::u16string& name) override;

    int ScrollStep(bool down) override;
    void SetScrollPosition(int position) override;
    // Shows the entries of the rows in view (force: even when the range is unchanged).
    void UpdateVisibleRange(int force);

    int GetWaitingAreaHeight() const { return waitingAreaHeight; }
    int GetItemCountPerPage() const { return itemCountPerPage; }

protected:
    std::vector<CxSkinListCtrlItem*> Entries() override { return items; }
    void DrawEntries(CDC* memory, const RECT* clip) override;
    void ReportEnter() override { OnListItemClick(u"", selectedIndex); }

private:
    IxSkinListCtrl2Listener* listener = nullptr;
    int32_t maxScrollPos = 0;
    std::vector<CxSkinListCtrlItem*> items;
    int32_t waitingAreaHeight = 0;
    int32_t itemCountPerPage = 0;
    int32_t waiting = 0;
    int32_t itemsPerRow = 0;
    int32_t firstVisible = 0;
    int32_t endVisible = 0;
};

// The grouped sibling: entries kept per group, groups ordered by name, an optional title panel
// per group, and a prompt while it is empty.
class CxSkinGroupListCtrl : public CxSkinPanelListBase, public IxSkinGroupListCtrlListener {
public:
    struct Entry {
        CxSkinListCtrlItem* panel = nullptr;
        int32_t x = 0;
        int32_t y = 0;
        uint64_t value = 0;
    };

    CxSkinGroupListCtrl();
    ~CxSkinGroupListCtrl() override;

    int Create() override;
    using CxSkinCtrl::Create;
    int SetExtraAttribute(const std::u16string& name, const std::u16string& value) override;

    // Its own event, relayed to the page with the list's name.
    void OnGroupListItemClick(const std::u16string& name, int index) override;

    int ScrollStep(bool down) override;
    void SetScrollPosition(int position) override;
    // The entry at the index counted across the groups in order; null past the end.
    CxSkinListCtrlItem* ItemByGlobalIndex(int index);

    std::u16string GetTitleStylePath() const { return titleStylePath; }
    int GetGroupOffsetX() const { return groupOffsetX; }
    int GetGroupOffsetY() const { return groupOffsetY; }
    int GetGroupItemMaxCount() const { return groupItemMaxCount; }

protected:
    std::vector<CxSkinListCtrlItem*> Entries() override;
    void DrawEntries(CDC* memory, const RECT* clip) override;
    void ReportEnter() override { OnGroupListItemClick(u"", selectedIndex); }
    bool ClearsOwnHover() override { return false; }

private:
    void DrawIfVisible(CxSkinListCtrlItem* panel, CDC* dc, const RECT* clip);

    IxSkinGroupListCtrlListener* listener = nullptr;
    std::map<std::u16string, std::vector<Entry>> groups;
    std::vector<Entry> titles;
    int32_t groupOffsetX = 40;
    int32_t groupOffsetY = 40;
    std::u16string titleStylePath;
    int32_t groupItemMaxCount = 8;
    int32_t contentHeight = 0;
};
