// List boxes and the combo box built on one. Template styles (the state arguments): 0 normal,
// 1 selected.
#pragma once

#include <cstdint>
#include <string>

#include "panel/skin/skin_ctrl.h"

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

struct IxSkinComboBox : virtual IxSkinCtrl {
    virtual int GetCount() = 0;
    virtual int GetCurSel() = 0;
    // No event.
    virtual int SetCurSel(int index, bool redraw) = 0;
    virtual void ResetContent() = 0;
    virtual int AddItem(const std::u16string& text) = 0;
    virtual int DeleteItem(int index) = 0;
    virtual void SetItemText(int index, const std::u16string& text) = 0;
    virtual std::u16string GetItemText(int index) = 0;
    virtual int64_t GetItemData(int index) = 0;
    virtual void SetItemData(int index, int64_t data) = 0;
    virtual std::u16string GetItemDisplayText(int index) = 0;
    virtual void SetLabelBkImage(const std::u16string& path) = 0;
    virtual void SetLabelBkMouseOverImage(const std::u16string& path) = 0;
    virtual void SetLabelBackColor(ARGB color) = 0;
    virtual void SetLabelForeColor(ARGB color) = 0;
    virtual void SetLabelRect(int x, int y, int width, int height) = 0;
    virtual void SetLabelLeft(int x) = 0;
    virtual void SetLabelTop(int y) = 0;
    virtual void SetLabelWidth(int width) = 0;
    virtual void SetLabelHeight(int height) = 0;
    virtual void SetDropButtonRect(RECT rect) = 0;
    virtual void SetDropButtonLeft(int x) = 0;
    virtual void SetDropButtonTop(int y) = 0;
    virtual void SetDropButtonWidth(int width) = 0;
    virtual void SetDropButtonHeight(int height) = 0;
    virtual void SetDropButtonImage(const std::u16string& path) = 0;
    virtual void SetDropButtonSelectedImage(const std::u16string& path) = 0;
    virtual void SetDropButtonOverImage(const std::u16string& path) = 0;
    virtual void SetDropButtonDisableImage(const std::u16string& path) = 0;
    virtual void SetDropListWidth(int width) = 0;
    virtual void SetDropListDynamicWidth(int dynamic) = 0;
    virtual void SetDropListHeight(int height) = 0;
    virtual void SetItemHeight(int height) = 0;
    virtual void SetDropListBackgroundImage(const std::u16string& path) = 0;
    virtual void SetDropListBottomHeight(int height) = 0;
    virtual void SetDropListOffsetX(int offset) = 0;
    virtual void SetDropListOffsetY(int offset) = 0;
    virtual void SetItemImage(int state, const std::u16string& path) = 0;
    virtual void SetDropListMargin(int left, int top, int right, int bottom) = 0;
    virtual void SetDropListColor(int index, ARGB color) = 0;
    virtual void SetItemTextColor(int state, ARGB color) = 0;
    virtual void SetItemFontName(int state, const std::u16string& name) = 0;
    virtual void SetItemFontWeight(int state, int style) = 0;
    virtual void SetItemFontHeight(int state, double size) = 0;
    virtual void SetScrollBackgroundImage(const std::u16string& path) = 0;
    virtual void SetScrollThumbImage(const std::u16string& path, int state) = 0;
    virtual void SetScrollButtonImage(const std::u16string& path, bool up, int state) = 0;

protected:
    ~IxSkinComboBox() = default;
};

class CxSkinListBox : public CxSkinCtrl, public virtual IxSkinListBox {
public:
    CxSkinListBox();
    ~CxSkinListBox() override;

    // Loads both item images through the cache; the index, or -1.
    int SetItemImages(int index, const std::u16string& normal, const std::u16string& selected);
    // 0 or more shows the item text after three blanks; the index, or -1.
    int SetItemIndent(int index, int indent);
    void SetItemDisplayText(int index, const std::u16string& text);
};

class CxSkinComboBox : public CxSkinCtrl, public virtual IxSkinComboBox {
public:
    CxSkinComboBox();
    ~CxSkinComboBox() override;

    // 1 ("dropdown") creates the editable text box once.
    void SetComboType(int type);
    void SetTextBoxLeft(int left);
    void SetTextBoxTop(int top);
    void SetTextBoxWidth(int width);
    void SetTextBoxHeight(int height);
    // Nothing without a text box.
    void SetTextBoxImage(const std::u16string& path);
    int SetItemImages(int index, const std::u16string& normal, const std::u16string& selected);
    int SetItemIndent(int index, int indent);
    void SetItemDisplayText(int index, const std::u16string& text);
};
