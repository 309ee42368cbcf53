// The list controls: multi-column list, item-panel list, group list and their item panels. Their
// attribute hook (CxSkinCtrl::SetExtraAttribute) reads the list attributes a markup element does
// not know ("ItemStyle", "Item.OffsetX", ...).
#pragma once

#include <string>

#include "panel/skin/skin_panel.h"

class CxSkinListCtrl : public CxSkinCtrl {
public:
    CxSkinListCtrl();
    ~CxSkinListCtrl() override;

    // Throws CxSkinControlsException when the image does not load.
    void SetListCtrlBgImg(const std::u16string& path);
    void SetListBackColor(ARGB color);
};

class CxSkinListCtrl2 : public CxSkinCtrl {
public:
    CxSkinListCtrl2();
    ~CxSkinListCtrl2() override;

    // Throws CxSkinControlsException when the image does not load.
    void SetBackgroundImage(const std::u16string& path);
    void SetListBackColor(ARGB color);
    void SetListMargin(int left, int top, int right, int bottom);
    void SetItemHeight(int height);
    void SetScrollBackgroundImage(const std::u16string& path);
    // State 0 normal, 1 mouse over, 2 pressed.
    void SetScrollThumbImage(const std::u16string& path, int state);
    // top 1 or 0; state 0 normal, 1 mouse over, 2 pressed, 3 disabled.
    void SetScrollButtonImage(const std::u16string& path, int top, int state);
};

class CxSkinGroupListCtrl : public CxSkinListCtrl2 {
public:
    CxSkinGroupListCtrl();
    ~CxSkinGroupListCtrl() override;

    void SetItemWidth(int width);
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
