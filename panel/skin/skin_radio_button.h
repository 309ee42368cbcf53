// The radio button: a check box of a named group in which exactly the clicked member becomes
// checked. The group is found below the nearest layer whose skin object carries a page handler,
// through the panels in between.
#pragma once

#include <string>
#include <vector>

#include "panel/skin/skin_check_box.h"

struct IxSkinRadioButton {
    virtual void SetGroupName(const std::u16string& name) = 0;
    virtual std::u16string GetGroupName() = 0;

protected:
    ~IxSkinRadioButton() = default;
};

class CxSkinRadioButton : public CxSkinCheckbox, public IxSkinRadioButton {
public:
    CxSkinRadioButton();

    void SetGroupName(const std::u16string& name) override { groupName = name; }
    std::u16string GetGroupName() override { return groupName; }

    int GetTextGap() override { return 2; }
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    // The arrows move to the group's next or previous member and choose it; Space and Enter
    // choose this one.
    void OnKeyDown(UINT key, UINT repeat, UINT flags) override;

    // Checks this button and every member of its group named like it, and unchecks the rest;
    // no listener event.
    void Select(int redraw);
    // The radio buttons of the group below the layer, in tree order, panels searched through.
    static std::vector<CxSkinRadioButton*> CollectRadioGroup(CLayerWnd* layer,
                                                             const std::u16string& group);

    std::u16string groupName;
    // While 0, presses and releases on a checked radio button are ignored.
    int32_t repeatClick = 0;
};
