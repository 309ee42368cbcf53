/*
 * Extends the common volume page with what the microphone needs: a second volume stage, a
 * listen-to-device box and notices of each change. The event methods let CVolHandler act first and
 * then send a notice, choosing the property by whether the control's name contains "AA". Refresh
 * shows either the second stage or the listen box's state, since the box is hidden where the stage
 * is offered. A listen choice passes from the box to the device, then to the settings, and back to
 * the box.
 */
#include "panel/pages/microphone_vol_handler.h"

#include "panel/shell/app_settings.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "platform/common/printf_engine.h"

namespace {

// The setting that keeps listen-to-device of a capture endpoint; null for an endpoint that has
// none.
int32_t* ListenSetting(AppSettings& settings, int32_t endpointType) {
    // Both microphones share one setting, so a choice made for one holds for the other too.
    switch (endpointType) {
        case EndpointType_MicIn:
        case EndpointType_SecondMic:
            return &settings.MicInListenToDevice;
        case EndpointType_LineIn:
            return &settings.LineInListenToDevice;
        case EndpointType_AuxIn:
            return &settings.AuxInListenToDevice;
        default:
            return nullptr;
    }
}

// The letters may stand anywhere in the name and must be capitals: "AALeft", "AAMute" and
// "AABalance" all match.
bool HasAA(const std::u16string& name) {
    return name.find(u"AA") != std::u16string::npos;
}

}  // namespace

CDynamicClass* MicrophoneVolHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"MicInVol", CreateHandlerObject<CMicrophoneVolHandler>);
    return entry;
}

const char16_t* CMicrophoneVolHandler::VolumePropertyOf(const std::u16string& controlName) {
    return HasAA(controlName) ? u"AAVolumeControl" : u"VolumeControl";
}

// An inactive endpoint counts as not having the stage, so Refresh then disables the stage's panel
// and leaves the listen box in place.
bool CMicrophoneVolHandler::IsAAOffered() {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr || driver->IsEndpointActive(GetEndpointType()) == 0)
        return false;
    return driver->IsFeatureSupported(plat::FormatWide(u"%s%s", u"MicIn", u"AAVolumeControl")) != 0;
}

void CMicrophoneVolHandler::CloseListenGap(CxSkinCtrl* listen) {
    // The second stage and its rule move up into the listen box's place, so that no empty band
    // stands where the box was.
    CxSkinCtrl* rule = FindControl(u"SecondStageRule");
    if (rule == nullptr)
        return;
    // With the box's top at 170 and the rule's at 200 the shift is 30, and both controls move up
    // by 30.
    RECT box, at;
    listen->GetRect(&box);
    rule->GetRect(&at);
    const int shift = at.top - box.top;
    // Once moved, the rule stands level with the box, so another call finds a shift of 0 and moves
    // nothing.
    if (shift <= 0)
        return;
    // The shift is worked out before the loop because the first move already changes the rule's
    // position.
    for (const char16_t* name : {u"SecondStageRule", u"CanvasAA"})
        if (CxSkinCtrl* control = FindControl(name)) {
            control->GetRect(&at);
            control->MoveTo(at.left, at.top - shift);
        }
}

void CMicrophoneVolHandler::Refresh(bool redraw) {
    const bool aa = IsAAOffered();
    // The flag is set on the parent of "AALeft", the panel around the stage, and not on each
    // control.
    if (CxSkinCtrl* stage = FindControl(u"AALeft"))
        if (stage->parent != nullptr)
            stage->parent->enabled = aa ? 1 : 0;
    if (aa) {
        if (auto* mute = dynamic_cast<CxSkinButton2*>(FindControl(u"AAMute")))
            mute->SetCheckState(GetMuteState(u"AAMute") ? 1 : 0, 0);
        if (auto* link = dynamic_cast<CxSkinButton2*>(FindControl(u"AABalance")))
            link->SetCheckState(GetBalanceState(u"AABalance") ? 1 : 0, 0);
        RefreshChannel(u"AALeft");
        // The visible test makes hiding and moving happen once; later refreshes find the box
        // hidden and skip both.
        if (CxSkinCtrl* listen = FindControl(u"ListenToDevice"); listen && listen->visible) {
            listen->SetVisible(0, 0);
            CloseListenGap(listen);
        }
    } else if (auto* listen = dynamic_cast<CxSkinButton2*>(FindControl(u"ListenToDevice"))) {
        listen->SetCheckState(GetListenState(u"ListenToDevice"), 0);
    }
    // The base is told not to redraw, so that the one redraw comes at the end, after the panel's
    // enabled flag is set.
    CVolHandler::Refresh(false);
    if (rootPanel != nullptr)
        rootPanel->enabled = IsEndpointPresent() ? 1 : 0;
    if (redraw && rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

void CMicrophoneVolHandler::SwitchListenToDevice() {
    auto* box = dynamic_cast<CxSkinButton2*>(FindControl(u"ListenToDevice"));
    IDriverInstance* driver = GetDriverInstance();
    CLumivetApp* app = GetLumivetApp();
    if (box == nullptr || driver == nullptr || app == nullptr || !app->settings)
        return;
    // The source comes from the box's Tag and not from GetEndpointType, so the box can stand for
    // another input.
    const int32_t type = driver->EndpointTypeFromName(box->GetTag());
    int32_t* setting = ListenSetting(*app->settings, type);
    // A source without a setting has nowhere to keep the choice, so the box is unticked and the
    // device is not asked.
    if (setting == nullptr) {
        box->SetCheckState(0, 1);
        return;
    }
    const int on = box->GetCheckState() ? 1 : 0;
    // The device goes first: the setting changes only when it answers 1, and is saved only when it
    // really changed.
    if (driver->SetListenToDevice(type, on) == 1 && *setting != on) {
        *setting = on;
        app->settings->Save();
    }
    // The box follows the setting and not the click: with a setting of 0 and a refused tick, it
    // goes back to unticked.
    box->SetCheckState(*setting, 1);
}

int CMicrophoneVolHandler::OnButtonClick(const std::u16string& controlName) {
    CVolHandler::OnButtonClick(controlName);
    IDriverInstance* driver = GetDriverInstance();
    const std::u16string endpoint =
        driver ? driver->EndpointNameFromType(GetEndpointType()) : std::u16string();
    if (controlName == u"Mute" || controlName == u"AAMute") {
        const char16_t* property = controlName == u"Mute" ? u"MuteControl" : u"AAMuteControl";
        Notify(plat::FormatWide(u"%s%c%s", endpoint.c_str(), u'.', property));
    } else if (PinButtonRow(controlName).pin[0] != 0) {
        // A pin click is reported as a volume change. The number comes from the tag of
        // "LeftChannel" for either stage; only the property differs.
        Notify(VolumeNotice(VolumePropertyOf(controlName), GetControlTagNumber(u"LeftChannel")));
    } else if (controlName == u"ListenToDevice") {
        SwitchListenToDevice();
    }
    return 1;
}

int CMicrophoneVolHandler::OnSliderPosChanged(const std::u16string& controlName, float position,
                                              int reason) {
    CVolHandler::OnSliderPosChanged(controlName, position, reason);
    // The reason is not looked at, so positions passed during a drag are reported as well as the
    // last one.
    Notify(VolumeNotice(VolumePropertyOf(controlName), GetControlTagNumber(controlName)));
    return 1;
}

bool CMicrophoneVolHandler::OnTextEnter(const std::u16string& controlName,
                                        const std::u16string& text) {
    CVolHandler::OnTextEnter(controlName, text);
    Notify(VolumeNotice(VolumePropertyOf(controlName), GetControlTagNumber(controlName)));
    return true;
}

// The questions are asked in turn and stop at the first yes, so later ones may not be asked at
// all.
bool CMicrophoneVolHandler::HasVolumeStateChanged() {
    return IsMuteChanged(false) || IsVolumeChanged(-1, false) || IsMuteChanged(true) ||
           IsVolumeChanged(-1, true);
}
