/*
 * Carries the room effect between the device and the page's controls. A click or a list choice
 * becomes a property write, and a notification follows when the write returns 0, meaning the
 * device took it. UpdateControls goes the other way: it reads switch, room size and environment
 * and sets the controls from them. The environment number doubles as the item index of the list,
 * so the list and the shortcut buttons stand for the same value.
 */
#include "panel/pages/em_handler.h"

#include "panel/pages/page_property.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_radio_button.h"

using page_property::Notify;
using page_property::ReadInt;
using page_property::WriteAsked;
using page_property::WriteInt;

namespace {

constexpr char16_t kSwitch[] = u"Enable_RFX_GFX";
constexpr char16_t kRoomSize[] = u"RFX_ROOMSIZE";
constexpr char16_t kEnvironment[] = u"RFX_ENVIRONMENT";
constexpr int kKind = PropertyValue_Integer;

struct ValueButton {
    const char16_t* name;
    int32_t value;
};
// In the order the page updates them.
const ValueButton kRoomButtons[] = {
    {u"BtnLargeRoom", 2}, {u"BtnMediumRoom", 1}, {u"BtnSmallRoom", 0}};
// The value is both what is written to RFX_ENVIRONMENT and the item of EffectList: BtnBathroom
// selects item 4 and writes 4. Reordering the list means changing these numbers.
const ValueButton kShortcuts[] = {
    {u"BtnUnderWater", 23}, {u"BtnPsychotic", 26}, {u"BtnBathroom", 4}, {u"BtnConcertHall", 8}};
// The order in which a choice in the list clears the shortcuts.
const char16_t* const kShortcutClearOrder[] = {u"BtnUnderWater", u"BtnPsychotic", u"BtnBathroom",
                                               u"BtnConcertHall"};

}  // namespace

// The static is initialised by the first call, so the handler is registered once and later calls
// return the same entry.
CDynamicClass* SpeakerEMHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"SpeakerEM", CreateHandlerObject<CSpeakerEMHandler>);
    return entry;
}

// The switch button must stay usable while the effect is off, or nothing could turn it on. For the
// other controls a failed read counts as off.
bool CEMHandler::GetControlEnabled(const std::u16string& controlName) {
    if (controlName == u"BtnEnableEM")
        return true;
    int32_t on = 0;
    return ReadInt(GetEndpointType(), kSwitch, kKind, &on) && on != 0;
}

// readSwitch covers the room-size selection as well as the switch button; SetEnabled passes false
// because it has set the button itself and the size has not changed. The enabled states, the list
// and the shortcuts are brought up to date in either case.
void CEMHandler::UpdateControls(bool readSwitch, bool redraw) {
    const int32_t type = GetEndpointType();
    if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(u"BtnEnableEM"));
        button != nullptr && readSwitch) {
        int32_t on = 0;
        ReadInt(type, kSwitch, kKind, &on);
        button->SetCheckState(on, 0);
    }
    int32_t size = 0;
    ReadInt(type, kRoomSize, kKind, &size);
    for (const ValueButton& room : kRoomButtons) {
        CxSkinCtrl* control = FindControl(room.name);
        if (control == nullptr)
            continue;
        control->Enable(GetControlEnabled(room.name), 0);
        if (auto* radio = dynamic_cast<CxSkinRadioButton*>(control);
            radio != nullptr && readSwitch && size == room.value)
            radio->Select(0);
    }
    for (const char16_t* label : {u"TextRoomSize", u"EM_Logo"})
        if (CxSkinCtrl* control = FindControl(label))
            control->Enable(GetControlEnabled(label), 0);
    int32_t environment = 0;
    ReadInt(type, kEnvironment, kKind, &environment);
    if (auto* list = dynamic_cast<CxSkinComboBox*>(FindControl(u"EffectList"))) {
        list->Enable(GetControlEnabled(u"EffectList"), 0);
        list->SetCurSel(environment, false);
    }
    if (CxSkinCtrl* control = FindControl(u"BtnEffectInCombox"))
        control->SetVisible(GetControlVisible(u"BtnEffectInCombox") ? 1 : 0, 0);
    if (CxSkinCtrl* control = FindControl(u"TextEM"))
        control->Enable(GetControlEnabled(u"TextEM"), 0);
    for (const ValueButton& shortcut : kShortcuts) {
        CxSkinCtrl* control = FindControl(shortcut.name);
        if (control == nullptr)
            continue;
        control->Enable(GetControlEnabled(shortcut.name), 0);
        // Environment 8 selects BtnConcertHall and clears the other three; environment 5 has no
        // shortcut and clears all four.
        if (environment == shortcut.value) {
            if (auto* radio = dynamic_cast<CxSkinRadioButton*>(control))
                radio->Select(0);
        } else if (auto* button = dynamic_cast<CxSkinButton2*>(control)) {
            button->SetCheckState(0, 0);
        }
    }
    if (redraw && rootPanel != nullptr)
        if (auto* root = dynamic_cast<CxSkinCtrl*>(rootPanel))
            root->Redraw(0);
}

// UpdateControls is told not to redraw, which leaves the repaint to the one Invalidate below.
void CEMHandler::Refresh(bool redraw) {
    // The switch is shown as the device has it; only the user's click changes it.
    UpdateControls(true, false);
    if (redraw && rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

void CEMHandler::SetEnabled() {
    const int32_t type = GetEndpointType();
    int32_t on = 0;
    ReadInt(type, kSwitch, kKind, &on);
    // Toggles from the device's value, not from the button's look: 0 becomes 1, any other value
    // becomes 0.
    const int32_t value = on == 0 ? 1 : 0;
    auto* button = dynamic_cast<CxSkinButton2*>(FindControl(u"BtnEnableEM"));
    if (WriteAsked(this, type, kSwitch, kKind, value) == 0) {
        if (button != nullptr)
            button->SetCheckState(value, 0);
        // Has to follow the write, since GetControlEnabled reads the switch back from the device
        // for each control.
        UpdateControls(false, true);
        Notify(this, kSwitch, 1);
    } else if (button != nullptr) {
        button->SetCheckState(0, 1);
    }
}

// The index is written as given, so callers must pass an item of the list.
void CEMHandler::SetEnvironment(int32_t index) {
    if (WriteAsked(this, GetEndpointType(), kEnvironment, kKind, index) == 0)
        Notify(this, kEnvironment, 0);
}

void CEMHandler::SetRoomSize(int32_t size) {
    const int32_t type = GetEndpointType();
    if (WriteAsked(this, type, kRoomSize, kKind, size) == 0) {
        Notify(this, kRoomSize, 0);
        return;
    }
    // Refused: the buttons show the device's size again.
    int32_t current = 0;
    // Without a readable size there is nothing to go back to, and the buttons are left alone.
    if (!ReadInt(type, kRoomSize, kKind, &current))
        return;
    for (const ValueButton& room : kRoomButtons)
        if (room.value == current)
            if (auto* radio = dynamic_cast<CxSkinRadioButton*>(FindControl(room.name)))
                radio->Select(1);
}

int CEMHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"BtnEnableEM") {
        SetEnabled();
        return 1;
    }
    for (const ValueButton& room : kRoomButtons) {
        if (controlName == room.name) {
            SetRoomSize(room.value);
            return 1;
        }
    }
    for (const ValueButton& shortcut : kShortcuts) {
        if (controlName == shortcut.name) {
            // The list is moved here because SetEnvironment writes the property and touches no
            // control.
            if (auto* list = dynamic_cast<CxSkinComboBox*>(FindControl(u"EffectList")))
                list->SetCurSel(shortcut.value, true);
            SetEnvironment(shortcut.value);
            return 1;
        }
    }
    return 1;
}

// Clearing comes before checking, so one shortcut at most ends up on: index 23 leaves
// BtnUnderWater checked, index 5 leaves none.
void CEMHandler::OnComboSelChanged(const std::u16string&, int index) {
    SetEnvironment(index);
    for (const char16_t* shortcut : kShortcutClearOrder)
        if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(shortcut)))
            button->SetCheckState(0, 1);
    for (const ValueButton& shortcut : kShortcuts)
        if (shortcut.value == index)
            if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(shortcut.name)))
                button->SetCheckState(1, 1);
}

// A differing switch settles the answer. If it agrees and is off, room size and environment are
// not compared, so a change to them while the effect is off gives 0.
int CEMHandler::IsDeviceStateChanged() {
    const int32_t type = GetEndpointType();
    int32_t live = 0, kept = 0;
    const bool differs = page_property::LiveDiffersFromKept(type, kSwitch, kKind, &live, &kept);
    if (live == 0 || differs)
        return differs ? 1 : 0;
    if (page_property::LiveDiffersFromKept(type, kRoomSize, kKind, &live, &kept))
        return 1;
    return page_property::LiveDiffersFromKept(type, kEnvironment, kKind, &live, &kept) ? 1 : 0;
}

void CEMHandler::ApplyLanguage(CLayerWnd* layer, int toDisplay) {
    // The base class goes first, as the tooltip below is taken from the text the list shows after
    // the change.
    CBaseHandler::ApplyLanguage(layer, toDisplay);
    if (CxSkinCtrl* list = FindControl(u"EffectList"))
        list->UpdateTooltipText(list->GetText());
}

void CEMHandler::InitDefaults(int32_t endpointType) {
    int32_t value = 0;
    // A switch that can be read, even as 0, means the endpoint has its values, and they are left
    // as they are.
    if (ReadInt(endpointType, kSwitch, kKind, &value))
        return;
    for (const char16_t* property : {kSwitch, kRoomSize, kEnvironment})
        WriteInt(endpointType, property, kKind, 0);
}
