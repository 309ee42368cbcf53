// The tab strip: a panel of radio-button tabs that share the strip's look, in the plain or the
// overlapped (folder tab) style.
#pragma once

#include <string>

#include "panel/skin/event_listener.h"
#include "panel/skin/skin_panel.h"
#include "panel/skin/skin_radio_button.h"

struct IxSkinTab {
    virtual int GetItemCount() = 0;
    virtual std::u16string GetSelectedName() = 0;
    // Selects without an event; the item's index, or -1.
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

    // Creates a tab item (a radio button) at the point with the strip's shared look; the new
    // tab's index, or -1.
    int AddTabItem(const std::u16string& name, const std::u16string& text,
                   const std::u16string& tooltip, POINT position);
    // Throws CxSkinControlsException when the image does not load.
    void SetBkImage(const std::u16string& path);
    void SetItemUncheckNormalImage(const std::u16string& path);
    void SetItemUncheckDownImage(const std::u16string& path);
    void SetItemUncheckOverImage(const std::u16string& path);
    void SetItemUncheckDisableImage(const std::u16string& path);
    void SetItemCheckNormalImage(const std::u16string& path);
    void SetItemCheckDownImage(const std::u16string& path);
    void SetItemCheckOverImage(const std::u16string& path);
    void SetItemCheckDisableImage(const std::u16string& path);
    void SetItemTextOffsetX(int offset);
    void SetItemTextOffsetY(int offset);
    void SetItemSelectedForeColor(ARGB color);
    void SetItemDownForeColor(ARGB color);
    void SetItemOverForeColor(ARGB color);
    // 1 "IN", 2 "LEFT", 3 "RIGHT".
    void SetItemTextPosition(int position);

    // 1 overlapped (folder tabs), 0 plain.
    int32_t tabType = 0;
};
