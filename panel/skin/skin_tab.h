// The tab strip: a panel of radio-button tabs that share the strip's look, in the plain or the
// overlapped (folder tab) style. A click on a tab is reported to the page; the page selects.
#pragma once

#include <string>

#include "panel/skin/event_listener_interfaces.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_radio_button.h"

struct IxSkinTab {
    virtual int GetItemCount() = 0;
    virtual std::u16string GetSelectedName() = 0;
    // Selects without an event; the item's index, or -1 (also for the name already selected).
    virtual int SelectItem(const std::u16string& name) = 0;

protected:
    ~IxSkinTab() = default;
};

// One tab of a tab strip: a radio button of the strip's group, with the strip's shared look.
class CxSkinTabItem : public CxSkinRadioButton {
public:
    CxSkinTabItem();
    ~CxSkinTabItem() override;

    // The unlocalised text, kept in the overlapped style, where only the selected tab shows it.
    std::u16string textKey;
    // Its index in the strip; -1 until it is added.
    int32_t index = -1;
};

class CxSkinTab : public CxSkinPanel, public IxSkinTab, public IxSkinButtonListener {
public:
    CxSkinTab();
    ~CxSkinTab() override;

    // IxSkinObject: the panel's creation, then the page's tab listener is bound.
    int Create() override;
    using CxSkinPanel::Create;

    // Creates a tab item (a radio button) at the point with the strip's shared look, sized to
    // its image; answers -1.
    int AddTabItem(const std::u16string& name, const std::u16string& text,
                   const std::u16string& tooltip, POINT position);
    // Throws CxSkinControlsException when the image does not load; the strip shows it behind
    // its tabs.
    void SetBkImage(const std::u16string& path);
    void SetItemUncheckNormalImage(const std::u16string& path);
    void SetItemUncheckDownImage(const std::u16string& path);
    void SetItemUncheckOverImage(const std::u16string& path);
    void SetItemUncheckDisableImage(const std::u16string& path);
    void SetItemCheckNormalImage(const std::u16string& path);
    void SetItemCheckDownImage(const std::u16string& path);
    void SetItemCheckOverImage(const std::u16string& path);
    void SetItemCheckDisableImage(const std::u16string& path);
    // Stored; the tabs place their text by their own sizes.
    void SetItemTextOffsetX(int offset);
    void SetItemTextOffsetY(int offset);
    void SetItemSelectedForeColor(ARGB color);
    void SetItemDownForeColor(ARGB color);
    void SetItemOverForeColor(ARGB color);
    // 1 "IN", 2 "LEFT", 3 "RIGHT".
    void SetItemTextPosition(int position);

    // IxSkinTab.
    int GetItemCount() override;
    std::u16string GetSelectedName() override;
    int SelectItem(const std::u16string& name) override;

    // Its tabs' clicks, reported with the strip's name.
    int OnButtonClick(const std::u16string& itemName) override;
    int OnButtonRButtonUp(const std::u16string&) override { return 1; }
    int OnButtonDblClick(const std::u16string&) override { return 1; }

    // 1 overlapped (folder tabs), 0 plain.
    int32_t tabType = 0;

private:
    void ReverseChildrenAfter(int position);

    std::u16string selectedName;
    IxSkinTabListener* listener = nullptr;
    Gdiplus::Bitmap* backgroundImage = nullptr;  // the image cache's
    // Unchecked normal, pressed, mouse-over, disabled, then the same checked.
    std::u16string itemImages[8];
    ARGB selectedForeColor = 0xFF000000;
    ARGB downForeColor = 0xFF000000;
    ARGB overForeColor = 0xFF000000;
    int32_t textPosition = 1;
    int32_t textOffsetX = 0;
    int32_t textOffsetY = 0;
};
