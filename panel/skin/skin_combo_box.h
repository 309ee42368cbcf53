// The skinned combo box: a label with the chosen item's text and picture (or, in the editable
// type, a text box) over a stretchable background, and a drop list that opens below it: a popup
// holding a list box in hover mode, to which the combo's item operations are forwarded. The drop
// list reports the chosen and the hovered item to the combo, which updates its label and relays
// the events with its own name to the page's combo listener.
#pragma once

#include <cstdint>
#include <string>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_ctrl.h"
#include "panel/skin/skin_popup.h"

class CxSkinListBox;
class CxSkinTextBox;
namespace Gdiplus {
class Bitmap;
}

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
    // An empty path throws CxSkinControlsException.
    virtual void SetDropButtonImage(const std::u16string& path) = 0;
    virtual void SetDropButtonSelectedImage(const std::u16string& path) = 0;
    virtual void SetDropButtonOverImage(const std::u16string& path) = 0;
    virtual void SetDropButtonDisableImage(const std::u16string& path) = 0;
    // 0: as wide as the combo.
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

// The popup of a combo box: a layered window whose only layer is its list box, in hover mode.
// It closes when it loses the focus, on a press outside it, on Escape and after a choice.
class CxSkinDropList : public CxSkinPopup, public IxSkinListBoxListener {
public:
    // Reports choices and hovering to the combo (not owned).
    explicit CxSkinDropList(IxSkinComboBoxListener* combo);
    ~CxSkinDropList() override;

    using CxSkinPopup::Create;
    // Binds the window and puts the list box into it.
    BOOL OnInitDialog() override;
    // Enter, which a skinned dialog swallows, chooses the highlighted item here.
    BOOL PreTranslateMessage(MSG* message) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    // Gives the window, its buffers and the list box the size.
    void SetSize(int width, int height);

    void OnListSelChanged(const std::u16string& name, int index) override;
    void OnListHoverChanged(const std::u16string& name, int index) override;

    CxSkinListBox* GetListBox() const { return listBox; }

private:
    IxSkinComboBoxListener* comboListener;
    CxSkinListBox* listBox;
    // The list box is a layer of the window (from OnInitDialog until the window goes).
    bool listInTree = false;
};

class CxSkinComboBox : public CxSkinCtrl,
                       public virtual IxSkinComboBox,
                       public IxSkinComboBoxListener,
                       public IxSkinButtonListener,
                       public IxSkinTextBoxListener {
public:
    static constexpr int kFixedList = 0;
    static constexpr int kEditable = 1;

    CxSkinComboBox();
    ~CxSkinComboBox() override;

    // IxSkinObject: creates the layer, binds the page's combo listener and, in the editable
    // type, the text box; registers with the dialog's tool tip.
    int Create() override;
    using CxSkinCtrl::Create;

    // IxSkinComboBox.
    int GetCount() override;
    int GetCurSel() override;
    int SetCurSel(int index, bool redraw) override;
    void ResetContent() override;
    int AddItem(const std::u16string& text) override;
    // An item shown from a language key: its text in the language in force (the key itself when
    // the language has none), the key kept for a language switch. The index, or -1.
    int AddLanguageItem(const std::u16string& key);
    int DeleteItem(int index) override;
    void SetItemText(int index, const std::u16string& text) override;
    std::u16string GetItemText(int index) override;
    int64_t GetItemData(int index) override;
    void SetItemData(int index, int64_t data) override;
    std::u16string GetItemDisplayText(int index) override;
    void SetLabelBkImage(const std::u16string& path) override;
    void SetLabelBkMouseOverImage(const std::u16string& path) override;
    void SetLabelBackColor(ARGB color) override { SetBackColor(color); }
    void SetLabelForeColor(ARGB color) override { SetForeColor(color); }
    void SetLabelRect(int x, int y, int w, int h) override { labelRect = RECT{x, y, x + w, y + h}; }
    void SetLabelLeft(int x) override;
    void SetLabelTop(int y) override;
    void SetLabelWidth(int w) override { labelRect.right = labelRect.left + w; }
    void SetLabelHeight(int h) override { labelRect.bottom = labelRect.top + h; }
    void SetDropButtonRect(RECT r) override { dropButtonRect = r; }
    void SetDropButtonLeft(int x) override;
    void SetDropButtonTop(int y) override;
    void SetDropButtonWidth(int w) override { dropButtonRect.right = dropButtonRect.left + w; }
    void SetDropButtonHeight(int h) override { dropButtonRect.bottom = dropButtonRect.top + h; }
    void SetDropButtonImage(const std::u16string& path) override;
    void SetDropButtonSelectedImage(const std::u16string& path) override;
    void SetDropButtonOverImage(const std::u16string& path) override;
    void SetDropButtonDisableImage(const std::u16string&) override {}
    void SetDropListWidth(int w) override { dropListWidth = w; }
    void SetDropListDynamicWidth(int dynamic) override { dynamicWidth = dynamic; }
    void SetDropListHeight(int h) override { dropListHeight = h; }
    void SetItemHeight(int h) override;
    void SetDropListBackgroundImage(const std::u16string& path) override;
    void SetDropListBottomHeight(int h) override;
    void SetDropListOffsetX(int offset) override { dropListOffsetX = offset; }
    void SetDropListOffsetY(int offset) override { dropListOffsetY = offset; }
    void SetItemImage(int state, const std::u16string& path) override;
    void SetDropListMargin(int l, int t, int r, int b) override;
    void SetDropListColor(int index, ARGB color) override;
    void SetItemTextColor(int state, ARGB color) override;
    void SetItemFontName(int state, const std::u16string& name) override;
    void SetItemFontWeight(int state, int style) override;
    void SetItemFontHeight(int state, double size) override;
    void SetScrollBackgroundImage(const std::u16string& path) override;
    void SetScrollThumbImage(const std::u16string& path, int state) override;
    void SetScrollButtonImage(const std::u16string& path, bool up, int state) override;

    // 1 ("dropdown") creates the editable text box once.
    void SetComboType(int type);
    void SetTextBoxLeft(int left);
    void SetTextBoxTop(int top);
    void SetTextBoxWidth(int width);
    void SetTextBoxHeight(int height);
    // Nothing without a text box.
    void SetTextBoxImage(const std::u16string& path);
    // -1 without a list box.
    int SetItemImages(int index, const std::u16string& normal, const std::u16string& selected);
    int SetItemIndent(int index, int indent);
    void SetItemDisplayText(int index, const std::u16string& text);

    // The drop list's reports: slot 0 is a choice, the others are relayed with the combo's name.
    void OnComboSelChanged(const std::u16string& name, int index) override;
    void OnComboDropDown(const std::u16string& name) override;
    void OnComboHoverChanged(const std::u16string& name, int index) override;
    void OnComboCloseUp(const std::u16string& name) override;
    // Opens the drop list.
    int OnButtonClick(const std::u16string& name) override;
    int OnButtonRButtonUp(const std::u16string&) override { return 0; }
    int OnButtonDblClick(const std::u16string&) override { return 0; }
    // The embedded text box: its caret is redrawn here, so it blinks without the page.
    bool OnTextEnter(const std::u16string&, const std::u16string&) override { return false; }
    void OnTextContextMenu(const std::u16string&) override {}
    void OnCaretTimer(const std::u16string& name) override;
    bool OnTextKillFocus(const std::u16string&, const std::u16string&) override { return true; }

    // The text box goes with the combo.
    void DestroyChildren() override;
    void Draw(CDC* dc, const RECT* clip) override;
    void OnMouseMove(UINT flags, POINT point) override;
    // The arrows choose the previous or next item as the drop list would; F4, Space and Enter
    // open the drop list.
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    int OnMouseLeave() override;
    void Localize(int toDisplay) override;
    std::u16string GetText() override;

    CxSkinDropList* GetDropList() const { return dropList; }
    CxSkinListBox* GetListBox() const;
    CxSkinTextBox* GetTextBox() const { return textBox; }
    RECT GetLabelRect() const { return labelRect; }
    bool IsHovering() const { return hover != 0; }
    bool IsDropListShown() const;
    IxSkinComboBoxListener* GetListener() const { return listener; }
    // What it keeps for its label, drop button and drop list.
    Gdiplus::Bitmap* GetLabelBackground(bool over) const {
        return over ? labelOverBackground : labelBackground;
    }
    RECT GetDropButtonRect() const { return dropButtonRect; }
    // 0 normal, 1 selected, 2 mouse over.
    std::u16string GetDropButtonImage(int state) const {
        return state >= 0 && state < 3 ? dropButtonImages[state] : std::u16string();
    }
    SIZE GetDropListSize() const { return SIZE{dropListWidth, dropListHeight}; }
    int GetDropListDynamicWidth() const { return dynamicWidth; }
    POINT GetDropListOffset() const { return POINT{dropListOffsetX, dropListOffsetY}; }
    int GetComboType() const { return comboType; }

private:
    // The label shows the item (none for -1).
    void ShowItemInLabel(int index, bool redraw);
    void OpenDropList();

    IxSkinComboBoxListener* listener = nullptr;
    Gdiplus::Bitmap* labelBackground = nullptr;
    Gdiplus::Bitmap* labelOverBackground = nullptr;
    int32_t hover = 0;
    RECT labelRect = {};
    RECT dropButtonRect = {};
    int32_t dropListWidth = 0;
    int32_t dropListHeight = 0;
    int32_t dynamicWidth = 0;
    Gdiplus::Bitmap* labelImage = nullptr;
    ARGB labelTextColor = 0xFF000000;
    Gdiplus::Bitmap* labelOverImage = nullptr;
    CxSkinDropList* dropList = nullptr;
    int32_t comboType = kFixedList;
    std::u16string dropButtonImages[3];
    int32_t dropListOffsetX = 0;
    int32_t dropListOffsetY = 0;
    CxSkinTextBox* textBox = nullptr;
    RECT textBoxRect = {};
};
