// The list controls: multi-column list, item-panel list, group list and their item panels. Their
// attribute hook (CxSkinCtrl::SetExtraAttribute) reads the list attributes a markup element does
// not know ("ItemStyle", "Item.OffsetX", ...). Each list listens to its own scroll parts; the
// item-panel and group lists also relay their own events to the page handler by the list's name.
#pragma once

#include <string>

#include "panel/skin/event_listener.h"
#include "panel/skin/skin_panel.h"

// A virtual list of rows laid out as tiles or as a report, scrolled by two slider bars and four
// arrow buttons.
class CxSkinListCtrl : public CxSkinCtrl, public IxSkinSliderListener, public IxSkinButtonListener {
public:
    CxSkinListCtrl();
    ~CxSkinListCtrl() override;

    // Throws CxSkinControlsException when the image does not load.
    void SetListCtrlBgImg(const std::u16string& path);
    void SetListBackColor(ARGB color);

    // Its bars and arrows.
    int OnSliderPosChanged(const std::u16string& name, float position, int reason) override;
    int OnSliderPosChanging(const std::u16string& name, float candidate) override;
    int OnButtonClick(const std::u16string& name) override;
    int OnButtonRButtonUp(const std::u16string& name) override;
    int OnButtonDblClick(const std::u16string& name) override;
};

// A list whose entries are whole item panels on a grid, scrolled vertically by a scroll bar and
// two arrows.
class CxSkinListCtrl2 : public CxSkinCtrl,
                        public IxSkinListCtrl2Listener,
                        public IxSkinScrollbarListener,
                        public IxSkinButtonListener {
public:
    CxSkinListCtrl2();
    ~CxSkinListCtrl2() override;

    // Throws CxSkinControlsException when the image does not load.
    void SetBackgroundImage(const std::u16string& path);
    void SetListBackColor(ARGB color);
    void SetListMargin(int left, int top, int right, int bottom);
    void SetItemWidth(int width);
    void SetItemHeight(int height);
    void SetScrollBackgroundImage(const std::u16string& path);
    // State 0 normal, 1 mouse over, 2 pressed.
    void SetScrollThumbImage(const std::u16string& path, int state);
    // top 1 or 0; state 0 normal, 1 mouse over, 2 pressed, 3 disabled.
    void SetScrollButtonImage(const std::u16string& path, int top, int state);

    // Its own events, relayed to the page handler with the list's name.
    void OnListItemClick(const std::u16string& name, int index) override;
    void OnListItemEvent(const std::u16string& name) override;
    // Its scroll bar and arrows.
    int OnScrollPosChanged(const std::u16string& name, float position, int reason) override;
    int OnScrollPosChanging(const std::u16string& name, float candidate) override;
    int OnButtonClick(const std::u16string& name) override;
    int OnButtonRButtonUp(const std::u16string& name) override;
    int OnButtonDblClick(const std::u16string& name) override;
};

// The grouped sibling of the item-panel list: entries kept per group, ordered by group name,
// each group with an optional title panel, and a prompt when the list is empty. Its setters
// behave as the item-panel list's.
class CxSkinGroupListCtrl : public CxSkinCtrl,
                            public IxSkinGroupListCtrlListener,
                            public IxSkinScrollbarListener,
                            public IxSkinButtonListener {
public:
    CxSkinGroupListCtrl();
    ~CxSkinGroupListCtrl() override;

    // Throws CxSkinControlsException when the image does not load.
    void SetBackgroundImage(const std::u16string& path);
    void SetListBackColor(ARGB color);
    void SetListMargin(int left, int top, int right, int bottom);
    void SetItemWidth(int width);
    void SetItemHeight(int height);
    void SetScrollBackgroundImage(const std::u16string& path);
    void SetScrollThumbImage(const std::u16string& path, int state);
    void SetScrollButtonImage(const std::u16string& path, int top, int state);

    // Its own events, relayed to the page handler with the list's name.
    void OnGroupListItemClick(const std::u16string& name, int index) override;
    // Its scroll bar and arrows.
    int OnScrollPosChanged(const std::u16string& name, float position, int reason) override;
    int OnScrollPosChanging(const std::u16string& name, float candidate) override;
    int OnButtonClick(const std::u16string& name) override;
    int OnButtonRButtonUp(const std::u16string& name) override;
    int OnButtonDblClick(const std::u16string& name) override;
};

// An item panel of a list; its images load without the cache, and a missing file leaves the
// image empty without an exception.
class CxSkinListCtrlItem : public CxSkinPanel {
public:
    CxSkinListCtrlItem();
    ~CxSkinListCtrlItem() override;

    void SetNormalImage(const std::u16string& path);
    void SetOverImage(const std::u16string& path);
    void SetSelectedImage(const std::u16string& path);
};
