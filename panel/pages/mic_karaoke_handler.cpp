/*
 * Shows and changes two microphone effects that exclude each other, an echo and a voice changer,
 * both stored as properties of the page's endpoint. Button clicks and slider moves come in by
 * control name and lead to a setter, which writes the device and brings the kept fields in line
 * with it. UpdateControls draws from those kept fields alone, so ReadDeviceState has to run first
 * whenever the device may hold something else. IsDeviceStateChanged compares live values with kept
 * ones, and a driver that is not there counts as nothing offered and nothing changed.
 */
#include "panel/pages/mic_karaoke_handler.h"

#include "panel/pages/page_property.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_slider.h"
#include "platform/common/printf_engine.h"

using page_property::ReadInt;
using page_property::WriteAsked;
using page_property::WriteInt;

namespace {

// Reads, writes and change notices share these property names; FullName puts the same text after
// the endpoint name.
constexpr char16_t kEchoSwitch[] = u"Enable_MICECHO";
constexpr char16_t kEchoLevel[] = u"MICECHO_Level";
constexpr char16_t kVoiceSwitch[] = u"Enable_MAGICVOICE";
constexpr char16_t kVoiceSelection[] = u"MagicVoice_Selection";
// Control names serve both for finding a control and for recognising the one an event came from,
// so they must match the page's names letter for letter.
constexpr char16_t kEchoButton[] = u"BtnEnableMircophoneEffects";
constexpr char16_t kVoiceButton[] = u"BtnEnableMagicVoice";
constexpr char16_t kEchoSlider[] = u"EchoLevel";
// The features of the page's endpoint that offer each effect.
constexpr char16_t kEchoFeature[] = u"SingingEcho";
constexpr char16_t kVoiceFeature[] = u"MagicVoice";

struct VoiceButton {
    const char16_t* name;
    int32_t value;
};
// The value, not the row's place, is written to the device and compared with magicVoiceSelection:
// a click on BtnMan writes 2.
const VoiceButton kMagicVoiceButtons[] = {
    {u"BtnMonster", 0}, {u"BtnCartoon", 1}, {u"BtnMan", 2}, {u"BtnWoman", 3}};
// These controls take no input here; they are only greyed or enabled together with the echo
// slider.
const char16_t* const kEchoLabelControls[] = {u"MicrophoneEcho", u"Tick", u"Low", u"Default",
                                              u"High"};

}  // namespace

// The static local makes the registration run on the first call only; later calls give back the
// same entry.
CDynamicClass* MicInKaraokeHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"MicInKaraoke", CreateHandlerObject<CMicInKaraokeHandler>);
    return entry;
}

// Without a driver the endpoint part is empty, which leaves a name such as ".MICECHO_Level".
std::u16string CMicInKaraokeHandler::FullName(const char16_t* property) {
    IDriverInstance* driver = GetDriverInstance();
    const std::u16string endpoint =
        driver ? driver->EndpointNameFromType(GetEndpointType()) : std::u16string();
    return plat::FormatWide(u"%s%c%s", endpoint.c_str(), u'.', property);
}

// The value is set back to 0 before each read, so that a read that leaves it untouched gives 0 and
// not the value of the property read before it.
void CMicInKaraokeHandler::ReadDeviceState() {
    const int32_t type = GetEndpointType();
    int32_t value = 0;
    ReadInt(type, kEchoSwitch, PropertyValue_Integer, &value);
    echoEnabled = value;
    value = 0;
    ReadInt(type, kEchoLevel, PropertyValue_Integer0, &value);
    echoLevel = float(value);
    value = 0;
    ReadInt(type, kVoiceSwitch, PropertyValue_Integer, &value);
    magicVoiceEnabled = value;
    value = 0;
    ReadInt(type, kVoiceSelection, PropertyValue_Integer, &value);
    magicVoiceSelection = value;
}

// The feature name follows the endpoint name directly, without the dot that FullName puts before a
// property.
bool CMicInKaraokeHandler::Offers(const char16_t* feature) {
    IDriverInstance* driver = GetDriverInstance();
    return driver != nullptr &&
           driver->IsFeatureSupported(driver->EndpointNameFromType(GetEndpointType()) + feature);
}

// Each part is drawn only when its flag is set, so a toggle can leave the other effect's controls
// alone. Nothing is written to the device here: for an effect that is not offered only the kept
// switch is cleared. Controls the page does not have are skipped.
void CMicInKaraokeHandler::UpdateControls(bool echoPart, bool voicePart) {
    if (echoPart) {
        // An effect the headset lacks cannot be switched on: its switch is greyed and shows off,
        // as the karaoke page shows the chip's effects.
        const bool offered = Offers(kEchoFeature);
        // This has to come before the controls below, because the check mark, slider, reset button
        // and labels all take their state from echoEnabled.
        if (!offered)
            echoEnabled = 0;
        if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(kEchoButton))) {
            button->Enable(offered ? 1 : 0, 0);
            button->SetCheckState(echoEnabled, 0);
        }
        // Only a real slider gets a position, but a control of another kind under this name is
        // still enabled or greyed.
        if (CxSkinCtrl* control = FindControl(kEchoSlider)) {
            if (auto* slider = dynamic_cast<CxSkinSlider*>(control))
                slider->SetPos(echoLevel, false);
            control->Enable(echoEnabled, 0);
        }
        if (CxSkinCtrl* reset = FindControl(u"BtnMEReset"))
            reset->Enable(echoEnabled, 0);
        for (const char16_t* label : kEchoLabelControls)
            if (CxSkinCtrl* control = FindControl(label))
                control->Enable(echoEnabled, 0);
    }
    // A null canvas stands for two cases, the voice part not asked for and a page without the
    // canvas; in both no voice control is touched.
    CxSkinCtrl* canvas = voicePart ? FindControl(u"CanvasMagicVoice") : nullptr;
    if (canvas == nullptr)
        return;
    canvas->SetVisible(1, 1);
    const bool offered = Offers(kVoiceFeature);
    if (!offered)
        magicVoiceEnabled = 0;
    if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(kVoiceButton))) {
        button->Enable(offered ? 1 : 0, 0);
        button->SetCheckState(magicVoiceEnabled, 0);
    }
    // The four voices are enabled or greyed together. A kept selection outside 0 to 3 matches no
    // row, so no button is selected.
    for (const VoiceButton& voice : kMagicVoiceButtons) {
        CxSkinCtrl* control = FindControl(voice.name);
        if (control == nullptr)
            continue;
        control->Enable(magicVoiceEnabled, 0);
        if (voice.value == magicVoiceSelection)
            if (auto* radio = dynamic_cast<CxSkinRadioButton*>(control))
                radio->Select(1);
    }
    if (CxSkinCtrl* label = FindControl(u"MagicVoice"))
        label->Enable(magicVoiceEnabled, 0);
}

// The references let one body serve both effects. With the voice changer on and the echo off,
// ToggleExclusive(true) writes the voice switch 0, then the echo switch 1, and leaves echoEnabled
// 1 and magicVoiceEnabled 0. Switching an effect off writes only its own switch.
int CMicInKaraokeHandler::ToggleExclusive(bool echo) {
    int32_t& mine = echo ? echoEnabled : magicVoiceEnabled;
    int32_t& other = echo ? magicVoiceEnabled : echoEnabled;
    const int32_t type = GetEndpointType();
    const int32_t old = mine;
    // The kept switch changes before the write, since the new value is what gets written; after a
    // refusal ReadDeviceState puts the device's value back.
    mine = old == 0 ? 1 : 0;
    if (old == 0) {
        // The two effects exclude each other: the other one goes off first.
        WriteInt(type, echo ? kVoiceSwitch : kEchoSwitch, PropertyValue_Integer, 0);
        other = 0;
    }
    int result = 0;
    if (WriteAsked(this, type, echo ? kEchoSwitch : kVoiceSwitch, PropertyValue_Integer, mine) !=
        0) {
        // Refused, after the other effect may already have gone off: the page shows both as the
        // device now has them.
        ReadDeviceState();
        UpdateControls(true, true);
        if (rootPanel != nullptr)
            rootPanel->Invalidate(1);
    } else {
        // The other effect's controls too when this one went on (and the other off).
        UpdateControls(echo || mine != 0, !echo || mine != 0);
        if (rootPanel != nullptr)
            rootPanel->Invalidate(1);
        result = 1;
    }
    // Both switches are reported whatever the outcome, because even a refused switch-on may have
    // turned the other effect off.
    page_property::Notify(this, FullName(kEchoSwitch), 1);
    page_property::Notify(this, FullName(kVoiceSwitch), 1);
    return result;
}

int CMicInKaraokeHandler::SetEchoEnabled() {
    return ToggleExclusive(true);
}

int CMicInKaraokeHandler::SetMagicVoiceEnabled() {
    return ToggleExclusive(false);
}

// The device gets the whole-number part of the level, so 3.7 is written as 3, while echoLevel
// keeps the slider's position. The write's result stays in levelResult, where OnSliderPosChanged
// picks it up.
int CMicInKaraokeHandler::SetEchoLevel(float level) {
    levelResult = WriteInt(GetEndpointType(), kEchoLevel, PropertyValue_Integer0, int32_t(level));
    if (levelResult != 0)
        return 0;
    // Reached only after an accepted write, so after a refusal echoLevel still holds the level
    // from before.
    echoLevel = level;
    return 1;
}

int CMicInKaraokeHandler::ResetEchoLevel() {
    if (WriteAsked(this, GetEndpointType(), kEchoLevel, PropertyValue_Integer0, 0) != 0)
        return 0;
    echoLevel = 0;
    // The slider moves only once the device has taken the 0. Its enabled state goes on following
    // the echo switch, so a reset does not wake a greyed slider.
    if (CxSkinCtrl* control = FindControl(kEchoSlider)) {
        if (auto* slider = dynamic_cast<CxSkinSlider*>(control))
            slider->SetPos(0, true);
        control->Enable(echoEnabled, 0);
    }
    return 1;
}

// The index goes to the device as given; clicks pass only values from kMagicVoiceButtons.
int CMicInKaraokeHandler::SetMagicVoiceSelection(int32_t index) {
    if (WriteAsked(this, GetEndpointType(), kVoiceSelection, PropertyValue_Integer, index) != 0)
        return 0;
    magicVoiceSelection = index;
    return 1;
}

int CMicInKaraokeHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == kEchoButton)
        return SetEchoEnabled();
    if (controlName == kVoiceButton)
        return SetMagicVoiceEnabled();
    if (controlName == u"BtnMEReset")
        return ResetEchoLevel();
    // A voice click is reported whether or not the device took it. A name that matches no row
    // falls through to the 0 at the end.
    for (const VoiceButton& voice : kMagicVoiceButtons) {
        if (controlName != voice.name)
            continue;
        const int result = SetMagicVoiceSelection(voice.value);
        page_property::Notify(this, FullName(kVoiceSelection), 0);
        return result;
    }
    return 0;
}

int CMicInKaraokeHandler::OnSliderPosChanged(const std::u16string& controlName, float position,
                                             int reason) {
    // Another slider's name writes nothing and gives 0.
    const int result = controlName == kEchoSlider ? SetEchoLevel(position) : 0;
    // After a refusal Settle gets the write's result along with echoLevel, the level the page
    // still keeps.
    if (controlName == kEchoSlider)
        refusedLevel.Settle(this, controlName, result ? 0 : levelResult, echoLevel, reason);
    // Every position is written; the change is told once, when the user lets go.
    if (reason == page_property::kFinalPosition)
        page_property::Notify(this, FullName(kEchoLevel), 0);
    return result;
}

// The checks stop at the first difference. The level or voice of an effect that is off does not
// count: with the echo off on both sides, a level that went from 2 to 5 is not reported.
int CMicInKaraokeHandler::IsDeviceStateChanged() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return 0;
    const int32_t type = GetEndpointType();
    // The features are asked of the page's own endpoint, where its effects are.
    const std::u16string endpoint = driver->EndpointNameFromType(type);
    // Both are shared by all the calls of differs: after each call live belongs to the property
    // just asked, so a test of live must come before the next call.
    int32_t live = 0, kept = 0;
    auto differs = [&](const char16_t* property) {
        return page_property::LiveDiffersFromKept(type, property, PropertyValue_Integer, &live,
                                                  &kept);
    };
    bool changed = false;
    if (driver->IsFeatureSupported(endpoint + kEchoFeature)) {
        changed = differs(kEchoSwitch);
        // Here live is still the echo switch; the level is compared only while the echo is on and
        // its switch is unchanged.
        if (live != 0 && !changed)
            changed = differs(kEchoLevel);
    }
    if (!driver->IsFeatureSupported(endpoint + kVoiceFeature) || changed)
        return changed ? 1 : 0;
    const bool voiceSwitch = differs(kVoiceSwitch);
    // By now live is the voice switch, so the selection is compared only for a voice changer that
    // is on.
    if (live == 0 || voiceSwitch)
        return voiceSwitch ? 1 : 0;
    return differs(kVoiceSelection) ? 1 : 0;
}

// A switch that can be read means the device already has its values, and they are left alone. The
// two effects are decided separately, and one that is not supported gets no writes.
void CMicInKaraokeHandler::InitDefaults(int32_t endpointType, int echoSupported,
                                        int voiceChangerSupported) {
    int32_t value = 0;
    if (echoSupported && !ReadInt(endpointType, kEchoSwitch, PropertyValue_Integer, &value)) {
        WriteInt(endpointType, kEchoSwitch, PropertyValue_Integer, 0);
        WriteInt(endpointType, kEchoLevel, PropertyValue_Integer, 0);
    }
    if (voiceChangerSupported &&
        !ReadInt(endpointType, kVoiceSwitch, PropertyValue_Integer, &value)) {
        WriteInt(endpointType, kVoiceSwitch, PropertyValue_Integer, 0);
        WriteInt(endpointType, kVoiceSelection, PropertyValue_Integer, 1);
    }
}
