/*
 * Works out which control takes the keyboard next, from the layer tree as it stands at the call.
 * NextTabStop gathers the stops below a root in child order and Neighbour steps through them with
 * wrap-around; NextRadioInGroup uses the same step inside one radio group. Nothing is cached, so a
 * change in visibility, enabling or checking counts from the next call.
 */
#include "panel/skin/focus_order.h"

#include <vector>

#include "panel/skin/list_ctrl.h"
#include "panel/skin/panel_list_ctrl.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"

namespace {

// Shown and enabled with every layer above it, and not frozen.
bool Reachable(CLayerWnd* layer) {
    // The walk starts at the layer itself, so one hidden ancestor is enough to rule it out.
    for (CLayerWnd* at = layer; at != nullptr; at = at->parent)
        if (!at->visible)
            return false;
    if (!layer->IsEnabled(1))
        return false;
    auto* control = dynamic_cast<CxSkinCtrl*>(layer);
    return control == nullptr || !control->IsFrozen();
}

bool UsesKeys(CLayerWnd* layer) {
    if (auto* slider = dynamic_cast<CxSkinSlider*>(layer))
        return slider->IsInteractive();
    return dynamic_cast<CxSkinButton2*>(layer) != nullptr ||
           dynamic_cast<CxSkinComboBox*>(layer) != nullptr ||
           dynamic_cast<CxSkinListBox*>(layer) != nullptr ||
           dynamic_cast<CxSkinTextBox*>(layer) != nullptr ||
           dynamic_cast<CxSkinPanelListBase*>(layer) != nullptr ||
           dynamic_cast<CxSkinListCtrl*>(layer) != nullptr;
}

// The members of the radio button's group among its siblings, in order.
std::vector<CxSkinRadioButton*> GroupOf(CxSkinRadioButton* radio) {
    std::vector<CxSkinRadioButton*> members;
    if (radio->parent == nullptr)
        return {radio};
    for (CLayerWnd* sibling : radio->parent->children) {
        auto* other = dynamic_cast<CxSkinRadioButton*>(sibling);
        // Names are compared as they are, so siblings with an empty group name form one group too.
        if (other != nullptr && other->groupName == radio->groupName)
            members.push_back(other);
    }
    return members;
}

// A radio button is the group's stop when it is checked, or the first that can take the
// keyboard while none that can is checked.
bool IsGroupStop(CxSkinRadioButton* radio) {
    if (radio->GetCheck())
        return true;
    CxSkinRadioButton* first = nullptr;
    for (CxSkinRadioButton* member : GroupOf(radio)) {
        // A checked member that cannot be reached must not hold the stop: with A hidden and
        // checked, and B and C reachable and unchecked, B becomes the stop.
        if (!Reachable(member))
            continue;
        if (member->GetCheck())
            return false;
        if (first == nullptr)
            first = member;
    }
    return first == radio;
}

void Collect(CLayerWnd* layer, std::vector<CLayerWnd*>* stops) {
    for (CLayerWnd* child : layer->children) {
        if (!child->visible)
            continue;
        // A stop is taken whole: its own children are not searched, even if it is a container.
        if (IsTabStop(child))
            stops->push_back(child);
        else if (child->IsContainer())
            Collect(child, stops);
    }
}

template <class T>
T* Neighbour(const std::vector<T*>& list, T* from, bool previous) {
    if (list.empty())
        return nullptr;
    const int count = int(list.size());
    int at = -1;
    for (int i = 0; i < count; ++i)
        if (list[size_t(i)] == from)
            at = i;
    // A control that is null or no longer a stop has no position, so the step enters the list at
    // its near end.
    if (at < 0)
        return previous ? list.back() : list.front();
    // Going back adds count - 1 rather than subtracting 1, which keeps the index from turning
    // negative: with 4 entries, back from 0 gives 3, and forward from 3 gives 0.
    return list[size_t((at + (previous ? count - 1 : 1)) % count)];
}

}  // namespace

bool IsTabStop(CLayerWnd* layer) {
    if (layer == nullptr || !UsesKeys(layer) || !Reachable(layer))
        return false;
    auto* radio = dynamic_cast<CxSkinRadioButton*>(layer);
    return radio == nullptr || IsGroupStop(radio);
}

CLayerWnd* NextTabStop(CLayerWnd* root, CLayerWnd* from, bool previous) {
    if (root == nullptr)
        return nullptr;
    std::vector<CLayerWnd*> stops;
    Collect(root, &stops);
    return Neighbour(stops, from, previous);
}

CxSkinRadioButton* NextRadioInGroup(CxSkinRadioButton* radio, bool previous) {
    if (radio == nullptr)
        return nullptr;
    std::vector<CxSkinRadioButton*> members;
    for (CxSkinRadioButton* member : GroupOf(radio))
        if (member == radio || Reachable(member))
            members.push_back(member);
    return Neighbour(members, radio, previous);
}
