/*
 * Runs two switchable audio effects, key shift and vocal cancel, through one set of routines
 * driven by a description of each effect. A click or slider move arrives by control name, is
 * written to the device first, and once the device accepts it the handler updates the controls and
 * sends a notification for the property. ReadDeviceState loads the switches and levels into the
 * handler's fields, and UpdateControls shows those fields. IsDeviceStateChanged compares live with
 * kept values, and InitDefaults writes the starting ones.
 */
#include "panel/pages/karaoke_handler.h"

#include "panel/pages/page_property.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"
#include "platform/common/printf_engine.h"

using page_property::Notify;
using page_property::ReadInt;
using page_property::WriteAsked;
using page_property::WriteInt;

// Ties an effect's device properties to its controls and to the handler's fields. The last two
// members are pointers to members, so this->*effect.level reaches the right field of whichever
// handler runs the shared routine.
struct CKaraokeHandler::Effect {
    const char16_t* switchProperty;
    const char16_t* levelProperty;
    const char16_t* button;
    const char16_t* slider;
    const char16_t* valueText;
    const char16_t* reset;
    const char16_t* feature;
    // The value kinds the level is written with by the slider and by the reset (both mean a
    // 32-bit integer), and the level the reset gives.
    int levelKind;
    int resetKind;
    int32_t resetLevel;
    int32_t CKaraokeHandler::*enabled;
    int32_t CKaraokeHandler::*level;
};

namespace {

// The names are shared by the effect descriptions, ReadDeviceState, IsDeviceStateChanged and
// InitDefaults, so that all of them address the same property.
constexpr char16_t kKeyShiftSwitch[] = u"Enable_KEYSHIFT_GFX";
constexpr char16_t kKeyShiftLevel[] = u"KEYSHIFT_LEVEL";
constexpr char16_t kVocalSwitch[] = u"Enable_VOCALCANCEL_GFX";
constexpr char16_t kVocalLevel[] = u"VOCALCANCEL_LEVEL";

}  // namespace

// Returns the same static object at each call. SetEffectEnabled relies on this, because it
// recognizes the effect by its address; a copy of the description would match neither effect.
const CKaraokeHandler::Effect& CKaraokeHandler::KeyShift() {
    static const Effect effect = {kKeyShiftSwitch,
                                  kKeyShiftLevel,
                                  u"BtnEnableKeyShifting",
                                  u"KeyShifting",
                                  u"KeyShiftValue",
                                  u"BtnKSReset",
                                  u"PitchShifter",
                                  PropertyValue_Integer0,
                                  PropertyValue_Integer0,
                                  0,
                                  &CKaraokeHandler::keyShiftEnabled,
                                  &CKaraokeHandler::keyShiftLevel};
    return effect;
}

// The slider and the reset write this level with different value kinds, unlike key shift. The
// reset level of 50 is the same number InitDefaults writes, so the two must be changed together.
const CKaraokeHandler::Effect& CKaraokeHandler::VocalCancel() {
    static const Effect effect = {kVocalSwitch,
                                  kVocalLevel,
                                  u"BtnEnableVocalCanellation",
                                  u"VocalCanellation",
                                  u"VocalCancelValue",
                                  u"BtnVCReset",
                                  u"VocalFading",
                                  PropertyValue_Integer,
                                  PropertyValue_Integer0,
                                  50,
                                  &CKaraokeHandler::vocalCancelEnabled,
                                  &CKaraokeHandler::vocalCancelLevel};
    return effect;
}

CDynamicClass* SpeakerKaraokeHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"SpeakerKaraoke", CreateHandlerObject<CSpeakerKaraokeHandler>);
    return entry;
}

void CKaraokeHandler::ReadDeviceState() {
    const int32_t type = GetEndpointType();
    ReadInt(type, kKeyShiftSwitch, PropertyValue_Integer, &keyShiftEnabled);
    ReadInt(type, kVocalSwitch, PropertyValue_Integer, &vocalCancelEnabled);
    ReadInt(type, kVocalLevel, PropertyValue_Integer, &vocalCancelLevel);
    ReadInt(type, kKeyShiftLevel, PropertyValue_Integer0, &keyShiftLevel);
}

void CKaraokeHandler::SetValueText(int32_t value, const char16_t* controlName) {
    if (auto* text = dynamic_cast<CxSkinTextBox*>(FindControl(controlName)))
        text->SetText(plat::FormatWide(u"%d", value), true);
}

// Shows the fields in the controls without writing to the device. A missing driver counts as an
// effect that is not offered. The enabled field is cleared before the button takes its check state
// from it, so the order of the steps matters. Each control is looked up separately, and a page
// that lacks one still gets the others updated.
void CKaraokeHandler::UpdateEffect(const Effect& effect) {
    IDriverInstance* driver = GetDriverInstance();
    auto* button = dynamic_cast<CxSkinButton2*>(FindControl(effect.button));
    // An effect the chip does not offer cannot be used: its switch shows off, and it and the
    // level's slider, value and reset are greyed, as the microphone's effect page greys what the
    // headset lacks. Where it is offered they stay live whether it is on or off.
    const bool offered = driver != nullptr && driver->IsFeatureSupported(effect.feature);
    if (!offered)
        this->*effect.enabled = 0;
    for (const char16_t* name : {effect.button, effect.slider, effect.valueText, effect.reset})
        if (CxSkinCtrl* control = FindControl(name))
            control->Enable(offered ? 1 : 0, 0);
    if (button != nullptr)
        button->SetCheckState(this->*effect.enabled, 0);
    if (auto* slider = dynamic_cast<CxSkinSlider*>(FindControl(effect.slider)))
        slider->SetPos(float(this->*effect.level), false);
    SetValueText(this->*effect.level, effect.valueText);
}

void CKaraokeHandler::UpdateControls(bool keyShiftPart, bool vocalPart) {
    if (keyShiftPart)
        UpdateEffect(KeyShift());
    if (vocalPart)
        UpdateEffect(VocalCancel());
}

int CKaraokeHandler::SetEffectEnabled(const Effect& effect) {
    int32_t& enabled = this->*effect.enabled;
    // Any non-zero value counts as on: 0 becomes 1, while 1 or 3 becomes 0.
    enabled = enabled == 0 ? 1 : 0;
    if (WriteAsked(this, GetEndpointType(), effect.switchProperty, PropertyValue_Integer,
                   enabled) != 0)
        return 0;
    // Comparing addresses picks the one effect to redraw, so the other effect's controls are left
    // alone.
    UpdateControls(&effect == &KeyShift(), &effect == &VocalCancel());
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    Notify(this, effect.switchProperty, 1);
    return 1;
}

// Returns 1 when the device took the level and 0 when it did not. On a refusal the field and the
// value text keep the previous level, and levelResult keeps the write's result for
// OnSliderPosChanged.
int CKaraokeHandler::SetEffectLevel(const Effect& effect, float level) {
    // The conversion drops the fraction toward zero: 49.9 gives 49 and -2.7 gives -2.
    const int32_t value = int32_t(level);
    levelResult = WriteInt(GetEndpointType(), effect.levelProperty, effect.levelKind, value);
    if (levelResult != 0)
        return 0;
    this->*effect.level = value;
    SetValueText(value, effect.valueText);
    Notify(this, effect.levelProperty, 0);
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
    return 1;
}

// The field, the slider and the value text change only after the device accepts the reset level,
// so a refused reset leaves the page as it was.
int CKaraokeHandler::ResetEffect(const Effect& effect) {
    if (WriteAsked(this, GetEndpointType(), effect.levelProperty, effect.resetKind,
                   effect.resetLevel) != 0)
        return 0;
    this->*effect.level = effect.resetLevel;
    if (auto* slider = dynamic_cast<CxSkinSlider*>(FindControl(effect.slider)))
        slider->SetPos(float(effect.resetLevel), true);
    SetValueText(effect.resetLevel, effect.valueText);
    Notify(this, effect.levelProperty, 0);
    return 1;
}

int CKaraokeHandler::SetKeyShiftEnabled() {
    return SetEffectEnabled(KeyShift());
}

int CKaraokeHandler::SetVocalCancelEnabled() {
    return SetEffectEnabled(VocalCancel());
}

int CKaraokeHandler::SetKeyShiftLevel(float level) {
    return SetEffectLevel(KeyShift(), level);
}

int CKaraokeHandler::SetVocalCancelLevel(float level) {
    return SetEffectLevel(VocalCancel(), level);
}

int CKaraokeHandler::ResetKeyShift() {
    return ResetEffect(KeyShift());
}

int CKaraokeHandler::ResetVocalCancel() {
    return ResetEffect(VocalCancel());
}

int CKaraokeHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"BtnEnableKeyShifting")
        SetKeyShiftEnabled();
    else if (controlName == u"BtnKSReset")
        ResetKeyShift();
    else if (controlName == u"BtnVCReset")
        ResetVocalCancel();
    else if (controlName == u"BtnEnableVocalCanellation")
        SetVocalCancelEnabled();
    return 1;
}

// Settle receives 0 for an accepted level, otherwise the write's result, along with the level now
// in force. With the field at 50 and the slider moved to 70.6, an accepted write passes 0 and 70,
// a refused one its non-zero result and 50. Sliders of other names return 0.
int CKaraokeHandler::OnSliderPosChanged(const std::u16string& controlName, float position,
                                        int reason) {
    if (controlName == KeyShift().slider) {
        const int taken = SetKeyShiftLevel(position);
        refusedLevel.Settle(this, controlName, taken ? 0 : levelResult, float(keyShiftLevel),
                            reason);
        return 1;
    }
    if (controlName == VocalCancel().slider) {
        const int taken = SetVocalCancelLevel(position);
        refusedLevel.Settle(this, controlName, taken ? 0 : levelResult, float(vocalCancelLevel),
                            reason);
        return 1;
    }
    return 0;
}

// A level counts only while its effect is on in the device. With both switches off and equal to
// the kept ones the result is 0 whatever the levels are; with vocal cancel on in both, a live
// level of 70 against a kept 50 gives 1.
int CKaraokeHandler::IsDeviceStateChanged() {
    const int32_t type = GetEndpointType();
    int32_t live = 0, kept = 0;
    auto differs = [&](const char16_t* property) {
        return page_property::LiveDiffersFromKept(type, property, PropertyValue_Integer, &live,
                                                  &kept);
    };
    if (differs(kKeyShiftSwitch))
        return 1;
    // Here live still holds the key-shift switch from the call above; the level's own comparison
    // then overwrites it.
    if (live != 0 && differs(kKeyShiftLevel))
        return 1;
    // The result is stored because the next test needs both it and the switch value this call
    // leaves in live.
    const bool vocalSwitch = differs(kVocalSwitch);
    if (live == 0 || vocalSwitch)
        return vocalSwitch ? 1 : 0;
    return differs(kVocalLevel) ? 1 : 0;
}

// The key-shift switch stands for all four properties: if it can be read, nothing is written, so
// existing settings survive. The handler's fields are not touched; ReadDeviceState has to run for
// them to follow.
void CKaraokeHandler::InitDefaults(int32_t endpointType) {
    int32_t value = 0;
    if (ReadInt(endpointType, kKeyShiftSwitch, PropertyValue_Integer, &value))
        return;
    WriteInt(endpointType, kKeyShiftSwitch, PropertyValue_Integer, 0);
    WriteInt(endpointType, kVocalSwitch, PropertyValue_Integer, 0);
    WriteInt(endpointType, kVocalLevel, PropertyValue_Integer, 50);
    WriteInt(endpointType, kKeyShiftLevel, PropertyValue_Integer0, 0);
}
