/*
 * Keeps a named group of radio buttons to one choice. A mouse release on an unchecked button goes
 * through Select, which collects the group below the handler layer and sets the check state of
 * each member; an arrow key moves the focus to a neighbour and presses that one instead. Members
 * are looked up anew at each selection, so no list has to follow changes in the layer tree.
 */
#include "panel/skin/skin_radio_button.h"

#include "panel/skin/focus_order.h"
#include "panel/skin/skin_panel.h"
#include "platform/win32user/winuser.h"

CxSkinRadioButton::CxSkinRadioButton() = default;

void CxSkinRadioButton::OnLButtonDown(UINT flags, POINT point) {
    if (!clickArmed || (!repeatClick && GetCheck()))
        return;
    CxSkinButton2::OnLButtonDown(flags, point);
}

void CxSkinRadioButton::OnLButtonUp(UINT flags, POINT point) {
    if (!clickArmed || (!repeatClick && GetCheck()))
        return;
    // The group is switched before the base class handles the release, which therefore finds the
    // new check states.
    if (InsideClient(point) && toggleOnClick && !GetCheck())
        Select(1);
    CxSkinButton2::OnLButtonUp(flags, point);
}

void CxSkinRadioButton::OnKeyDown(UINT key, UINT repeat, UINT flags) {
    if (key != VK_LEFT && key != VK_UP && key != VK_RIGHT && key != VK_DOWN) {
        CxSkinCheckbox::OnKeyDown(key, repeat, flags);
        return;
    }
    CxSkinRadioButton* next = NextRadioInGroup(this, key == VK_LEFT || key == VK_UP);
    if (next == nullptr || next == this)
        return;
    next->SetFocus();
    next->PressByKey();
}

void CxSkinRadioButton::Select(int redraw) {
    CLayerWnd* scope = GetHandlerLayer(this);
    if (scope == nullptr)
        return;
    const std::u16string own = GetName();
    for (CxSkinRadioButton* member : CollectRadioGroup(scope, groupName))
        member->SetCheckState(member->GetName() == own, redraw);
}

std::vector<CxSkinRadioButton*> CxSkinRadioButton::CollectRadioGroup(CLayerWnd* layer,
                                                                     const std::u16string& group) {
    std::vector<CxSkinRadioButton*> members;
    if (layer == nullptr)
        return members;
    for (CLayerWnd* child : layer->children) {
        // Panels are the one kind of layer searched deeper: a radio button inside any other child
        // is not found.
        if (dynamic_cast<CxSkinPanel*>(child) != nullptr) {
            std::vector<CxSkinRadioButton*> inner = CollectRadioGroup(child, group);
            members.insert(members.end(), inner.begin(), inner.end());
        } else if (auto* radio = dynamic_cast<CxSkinRadioButton*>(child)) {
            if (radio->groupName == group)
                members.push_back(radio);
        }
    }
    return members;
}
