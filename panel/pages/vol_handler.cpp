/*
 * Reads and writes channel volumes, mutes and slider links through the driver instance and keeps
 * the page's sliders, level boxes and buttons in step with them. Name tables tie each slider to
 * its box, its partner and its link button, and a control's tag gives its channel number. Slider
 * moves and typed or pinned levels end in WriteLevel, which leaves its result in lastLevelResult;
 * NoteAskedLevel has to pick it up before another level write replaces it. After a write the
 * controls are set from a fresh read, and a linked partner is shifted by the same scalar change.
 */
#include "panel/pages/vol_handler.h"

#include <cmath>

#include "panel/pages/main_handler.h"
#include "panel/pages/page_property.h"
#include "panel/shell/app_settings.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"
#include "panel/skin/skin_utilities.h"
#include "platform/common/printf_engine.h"
#include "platform/win32/wide_string.h"

namespace {

// Each pair twice, so that either slider finds its partner.
const ChannelControlNames kChannelControls[] = {
    {u"LeftChannel", u"LdB", u"RightChannel", u"RdB", u"Balance"},
    {u"RightChannel", u"RdB", u"LeftChannel", u"LdB", u"Balance"},
    {u"AALeft", u"AALdB", u"AARight", u"AARdB", u"AABalance"},
    {u"AARight", u"AARdB", u"AALeft", u"AALdB", u"AABalance"},
    {u"FrontLeft", u"LFdB", u"FrontRight", u"RFdB", u"FrontBalance"},
    {u"FrontRight", u"RFdB", u"FrontLeft", u"LFdB", u"FrontBalance"},
    {u"RearLeft", u"LBdB", u"RearRight", u"RBdB", u"RearBalance"},
    {u"RearRight", u"RBdB", u"RearLeft", u"LBdB", u"RearBalance"},
    {u"CWLeft", u"CdB", u"CWRight", u"WdB", u"CWBalance"},
    {u"CWRight", u"WdB", u"CWLeft", u"CdB", u"CWBalance"},
    {u"SideLeft", u"LSdB", u"SideRight", u"RSdB", u"SideBalance"},
    {u"SideRight", u"RSdB", u"SideLeft", u"LSdB", u"SideBalance"},
};
// Stands for "no such slider". Its fields are empty strings and not null, so a caller may test the
// first character, as MoveChannel does, or build a string from any field without a null check.
const ChannelControlNames kNoChannel = {u"", u"", u"", u"", u""};

// The way back from a level box to its slider. Callers can also reach the rows by position through
// DbBoxRow(int), so inserting or reordering rows changes what an index means.
const DbBoxNames kDbBoxes[kDbBoxRows] = {
    {u"LdB", u"LeftChannel"}, {u"RdB", u"RightChannel"}, {u"AALdB", u"AALeft"},
    {u"AARdB", u"AARight"},   {u"LFdB", u"FrontLeft"},   {u"RFdB", u"FrontRight"},
    {u"LBdB", u"RearLeft"},   {u"RBdB", u"RearRight"},   {u"CdB", u"CWLeft"},
    {u"WdB", u"CWRight"},     {u"LSdB", u"SideLeft"},    {u"RSdB", u"SideRight"},
};
const DbBoxNames kNoDbBox = {u"", u""};

// The direction is not stored here: OnButtonClick looks for "Up" in the button's name and takes a
// pin without it as a step down. A new pin has to be named accordingly.
const PinButtonNames kPins[] = {
    {u"LPinUp", u"LdB"},
    {u"LPinDown", u"LdB"},
    {u"AALPinUp", u"AALdB"},
    {u"AALPinDown", u"AALdB"},
};
const PinButtonNames kNoPin = {u"", u""};

// The mute buttons: the property each switches and the value type it is read and written with.
const struct {
    const char16_t* button;
    const char16_t* property;
    int valueType;
} kMuteButtons[] = {
    {u"MasterMute", u"MuteControl", PropertyValue_Integer},
    {u"Mute", u"MuteControl", PropertyValue_Integer0},
    {u"AAMute", u"AAMuteControl", PropertyValue_Integer0},
};

// The link buttons and the panel-side switch that keeps each.
const struct {
    const char16_t* button;
    const char16_t* property;
} kLinkButtons[] = {
    {u"Balance", u"__Balance"},           {u"AABalance", u"__AABalance"},
    {u"FrontBalance", u"__FrontBalance"}, {u"RearBalance", u"__RearBalance"},
    {u"CWBalance", u"__CWBalance"},       {u"SideBalance", u"__SideBalance"},
};

// Null means that the name is no link button; OnButtonClick relies on this to tell link buttons
// from the rest.
const char16_t* LinkProperty(const std::u16string& button) {
    for (const auto& link : kLinkButtons)
        if (button == link.button)
            return link.property;
    return nullptr;
}

// The property name of the control's stage: "AA" in front for the second stage.
std::u16string StageProperty(const std::u16string& controlName, const char16_t* property) {
    if (!CVolHandler::IsAAControl(controlName))
        return property;
    const std::u16string name = property;
    // The limits and the step carry the stage after "Get": GetAAMaxVol, GetAAVolStep.
    if (name.rfind(u"Get", 0) == 0)
        return u"GetAA" + name.substr(3);
    return u"AA" + name;
}

// A missing application object counts as Vista or later, which keeps the two corrections for older
// systems off: the zeroed scalar in GetChannelLevel and the rounding in RefreshChannel.
bool IsVistaOrLater() {
    CLumivetApp* app = GetLumivetApp();
    return app == nullptr || app->isVistaOrLater != 0;
}

float Clamp01(float value) {
    if (value >= 1.0f)
        return 1.0f;
    return value < 0.0f ? 0.0f : value;
}

}  // namespace

const ChannelControlNames& ChannelControlRow(const std::u16string& sliderName) {
    for (const auto& row : kChannelControls)
        if (sliderName == row.slider)
            return row;
    return kNoChannel;
}

// An index outside 0..kDbBoxRows-1 gives the empty row, so the result can be used without a range
// check.
const DbBoxNames& DbBoxRow(int index) {
    return index >= 0 && index < kDbBoxRows ? kDbBoxes[index] : kNoDbBox;
}

const DbBoxNames& DbBoxRow(const std::u16string& boxName) {
    for (const auto& row : kDbBoxes)
        if (boxName == row.dbBox)
            return row;
    return kNoDbBox;
}

const PinButtonNames& PinButtonRow(const std::u16string& pinName) {
    for (const auto& row : kPins)
        if (pinName == row.pin)
            return row;
    return kNoPin;
}

// Knows the sliders and the level boxes of the second stage, because StageProperty is called with
// either: EnterLevel passes the box for the limits and the slider for the level. The mute and link
// buttons are not among them; their tables name the full property.
bool CVolHandler::IsAAControl(const std::u16string& controlName) {
    return controlName == u"AALeft" || controlName == u"AARight" || controlName == u"AALdB" ||
           controlName == u"AARdB";
}

// A small negative level rounds to a signed zero: -0.04 prints as "-0.0" and is shown as "0.0".
std::u16string CVolHandler::FormatDb(double db) {
    std::u16string text = plat::FormatWide(u"%.1f", db);
    if (text == u"-0.0")
        text = u"0.0";
    return text;
}

// Looks at the part before the first hyphen: "de-DE" becomes "de", which is not in the list, so a
// comma is taken; "en-US" becomes "en" and is not. An empty language gives false.
bool CVolHandler::WritesDecimalComma(const std::u16string& language) {
    // The panel's languages that write a decimal point; every other one writes a comma.
    static const char16_t* const kPointLanguages[] = {u"en", u"ja", u"ko", u"th", u"zh"};
    const std::u16string primary = language.substr(0, language.find(u'-'));
    for (const char16_t* point : kPointLanguages)
        if (primary == point)
            return false;
    return !primary.empty();
}

// Accepts a whole number or a decimal with blanks around it. In German " -3,5 " becomes "-3.5"; in
// English the comma makes the text invalid. The point is accepted in each language. On false, *db
// is left as it was.
bool CVolHandler::ReadTypedLevel(const std::u16string& text, const std::u16string& language,
                                 double* db) {
    const size_t first = text.find_first_not_of(u" \t\u00A0");
    if (first == std::u16string::npos)
        return false;
    const size_t last = text.find_last_not_of(u" \t\u00A0");
    const bool comma = WritesDecimalComma(language);
    // The number rewritten in C notation, for strtod; only digits, one leading sign and one
    // decimal mark get there.
    std::string number;
    // A sign or a mark alone, such as "-" or ".", passes the loop, so a digit has to be seen
    // before the text counts as a number. The mark flag turns away a second one, as in "1.2.3".
    bool digit = false, mark = false;
    for (size_t i = first; i <= last; ++i) {
        const char16_t c = text[i];
        if (c >= u'0' && c <= u'9') {
            digit = true;
            number += char(c);
        } else if ((c == u'-' || c == u'+') && i == first) {
            number += char(c);
        } else if ((c == u'.' || (comma && c == u',')) && !mark) {
            mark = true;
            number += '.';
        } else {
            return false;
        }
    }
    if (!digit)
        return false;
    // 200 nines read as a huge finite number or as infinity, which the limits clamp either way.
    *db = plat::StrToDouble(number.c_str());
    return true;
}

// Reads for the page's endpoint; a null channel sends no parameter, which is how the limits and
// the step are read. With no driver *value is not touched, so callers that ignore the result set
// it to 0 first.
bool CVolHandler::ReadFloat(const std::u16string& property, const int* channel, float* value,
                            int fromCache) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return false;
    int32_t parameter = channel ? *channel : 0;
    void* place = value;
    void* parameterPlace = &parameter;
    return driver->GetProperty(GetEndpointType(), property, &place, PropertyValue_Float, 4,
                               channel ? &parameterPlace : nullptr, PropertyValue_Integer0,
                               channel ? 4 : 0, fromCache ? 0 : 1, fromCache) == 0;
}

// Fills *value only after a successful read, through a local, so a failed read leaves the caller's
// number alone.
bool CVolHandler::ReadInteger(const std::u16string& property, int valueType, int32_t* value,
                              const int* channel) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return false;
    int32_t read = 0;
    int32_t parameter = channel ? *channel : 0;
    void* place = &read;
    void* parameterPlace = &parameter;
    // A short is read into two bytes of the four-byte local and then cast through int16_t, which
    // keeps the sign of a negative value.
    const int size = valueType == PropertyValue_Short ? 2 : 4;
    if (driver->GetProperty(GetEndpointType(), property, &place, valueType, size,
                            channel ? &parameterPlace : nullptr, PropertyValue_Integer0,
                            channel ? 4 : 0, 1, 0) != 0)
        return false;
    *value = size == 2 ? int16_t(read) : read;
    return true;
}

// Limits the level to the range of the control's stage before printing it: with limits of -60 and
// 0, a level of 3 gives "0.0" and -75 gives "-60.0". When neither limit can be read both stay 0
// and the text is "0.0".
std::u16string CVolHandler::FormatClampedDb(const std::u16string& controlName, double db) {
    float max = 0, min = 0;
    ReadFloat(StageProperty(controlName, u"GetMaxVol"), nullptr, &max);
    ReadFloat(StageProperty(controlName, u"GetMinVol"), nullptr, &min);
    if (db >= max)
        db = max;
    else if (db <= min)
        db = min;
    return FormatDb(db);
}

// Brings the scalar into line when the dB level already sits within 0.01 of the minimum but the
// scalar is not 0. The correction is a real write to the device and replaces lastLevelResult. If
// one of the reads fails, nothing is written.
void CVolHandler::ZeroScalarAtMinimum(const std::u16string& controlName, int channel) {
    float level = 0, min = 0, scalar = 0;
    if (!ReadFloat(StageProperty(controlName, u"VolumeControl"), &channel, &level) ||
        !ReadFloat(StageProperty(controlName, u"GetMinVol"), nullptr, &min) ||
        std::fabs(double(level) - double(min)) >= 0.01)
        return;
    if (ReadFloat(StageProperty(controlName, u"VolumeScalarControl"), &channel, &scalar) &&
        scalar != 0.0f)
        SetScalarVolume(controlName, channel, 0.0f);
}

// With scalar set, returns 0..1 instead of dB, and before Vista this read may first write a zero
// scalar, so it must not come between a level write and NoteAskedLevel. A failed read gives 0,
// which a caller cannot tell from a true level of 0.
float CVolHandler::GetChannelLevel(const std::u16string& controlName, int channel, bool scalar) {
    if (scalar && !IsVistaOrLater())
        ZeroScalarAtMinimum(controlName, channel);
    float value = 0;
    const char16_t* property = scalar ? u"VolumeScalarControl" : u"VolumeControl";
    if (!ReadFloat(StageProperty(controlName, property), &channel, &value))
        return 0.0f;
    return value;
}

// The tag holds the channel number as text. -101 means that the page has no such control, and
// callers test for it before they write; a tag that does not start with a number gives 0, which is
// a usable channel.
int CVolHandler::GetControlTagNumber(const std::u16string& controlName) {
    CxSkinCtrl* control = FindControl(controlName);
    if (control == nullptr)
        return -101;
    return _wtoi(control->GetTag().c_str());
}

CxSkinSlider* CVolHandler::FindSlider(const std::u16string& name) {
    return dynamic_cast<CxSkinSlider*>(FindControl(name));
}

// Pages differ in the controls they carry, so a missing one is reported by 0 and otherwise passed
// over; SetDbText does the same.
int CVolHandler::SetSliderPos(const std::u16string& sliderName, float position) {
    CxSkinSlider* slider = FindSlider(sliderName);
    if (slider == nullptr)
        return 0;
    slider->SetPos(position, false);
    return 1;
}

int CVolHandler::SetDbText(const std::u16string& boxName, const std::u16string& text) {
    auto* box = dynamic_cast<CxSkinTextBox*>(FindControl(boxName));
    if (box == nullptr)
        return 0;
    box->SetText(text, false);
    return 1;
}

void CVolHandler::SetButtonCheck(const std::u16string& buttonName, int state) {
    if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(buttonName)))
        button->SetCheckState(state, 1);
}

// Invalidates the parent so that the slider, its box and its partner are painted together; a
// control without a parent invalidates itself.
void CVolHandler::RedrawParentOf(const std::u16string& controlName) {
    CxSkinCtrl* control = FindControl(controlName);
    if (control == nullptr)
        return;
    CLayerWnd* parent = control->parent ? control->parent : control;
    parent->Invalidate(1);
}

// Sets box and slider from the device. It reads the scalar directly and not through
// GetChannelLevel, so refreshing a page never writes to the device. When the scalar cannot be read
// the slider keeps its place and 0 is returned, although the box has been set by then.
int CVolHandler::RefreshChannel(const std::u16string& sliderName) {
    if (FindSlider(sliderName) == nullptr)
        return 0;
    int channel = GetControlTagNumber(sliderName);
    float level = 0;
    ReadFloat(StageProperty(sliderName, u"VolumeControl"), &channel, &level);
    SetDbText(ChannelControlRow(sliderName).dbBox, FormatClampedDb(sliderName, level));
    float scalar = 0;
    if (!ReadFloat(StageProperty(sliderName, u"VolumeScalarControl"), &channel, &scalar))
        return 0;
    float position = float(double(scalar) * 100.0);
    // Older systems get a whole position. Adding 0.1 before the floor lifts a value just short of
    // a whole number: 49.95 becomes 50, while 49.5 becomes 49.
    if (!IsVistaOrLater())
        position = std::floor(position + 0.1f);
    SetSliderPos(sliderName, position);
    return 1;
}

// An unknown button and a failed read both count as not muted.
bool CVolHandler::GetMuteState(const std::u16string& buttonName) {
    for (const auto& mute : kMuteButtons) {
        if (buttonName != mute.button)
            continue;
        int32_t value = 0;
        return ReadInteger(mute.property, mute.valueType, &value) && value != 0;
    }
    return false;
}

bool CVolHandler::GetBalanceState(const std::u16string& buttonName) {
    const char16_t* property = LinkProperty(buttonName);
    int32_t value = 0;
    return property != nullptr && ReadInteger(property, PropertyValue_Integer0, &value) &&
           value != 0;
}

// The first slider of each pair carries the muted look. It is taken from the device's state and
// not from the button, so it holds after a refused switch too.
void CVolHandler::UpdateMuteDisplay(bool redraw) {
    if (CxSkinSlider* slider = FindSlider(u"LeftChannel"))
        slider->SetBarDimmed(GetMuteState(u"Mute"), redraw);
    if (CxSkinSlider* slider = FindSlider(u"AALeft"))
        slider->SetBarDimmed(GetMuteState(u"AAMute"), redraw);
}

// On a refusal the user is told why and the bars are left alone. An unknown button or a missing
// driver gives 0 without a message.
int CVolHandler::SetMute(const std::u16string& buttonName, bool on) {
    IDriverInstance* driver = GetDriverInstance();
    for (const auto& mute : kMuteButtons) {
        if (buttonName != mute.button || driver == nullptr)
            continue;
        const int32_t value = on ? 1 : 0;
        const int result = driver->SetProperty(GetEndpointType(), mute.property, &value,
                                               mute.valueType, 4, nullptr, 0, 0, 0);
        if (result != 0) {
            page_property::SayWhyRefused(this, result);
            return 0;
        }
        UpdateMuteDisplay(true);
        return 1;
    }
    return 0;
}

int CVolHandler::SetBalance(const std::u16string& buttonName, bool on) {
    IDriverInstance* driver = GetDriverInstance();
    const char16_t* property = LinkProperty(buttonName);
    if (driver == nullptr || property == nullptr)
        return 0;
    const int32_t value = on ? 1 : 0;
    return driver->SetProperty(GetEndpointType(), property, &value, PropertyValue_Integer0, 4,
                               nullptr, 0, 0, 0) == 0
               ? 1
               : 0;
}

// The one place where levels are written, in dB or as a scalar according to the property. The raw
// result stays in lastLevelResult until the next write, whichever channel that is for.
int CVolHandler::WriteLevel(const std::u16string& property, int channel, float value) {
    IDriverInstance* driver = GetDriverInstance();
    const int32_t parameter = channel;
    // Without a binding there is no driver to ask, and nothing to say about it.
    lastLevelResult = driver == nullptr ? kVornaNoConnection
                                        : driver->SetProperty(GetEndpointType(), property, &value,
                                                              PropertyValue_Float, 4, &parameter,
                                                              PropertyValue_Integer0, 4, 0);
    return lastLevelResult == 0 ? 1 : 0;
}

// Call it straight after the write that the user asked for. Corrections by ZeroScalarAtMinimum and
// the partner's write go through WriteLevel as well and would put their own result in its place.
bool CVolHandler::NoteAskedLevel() {
    return refusedLevel.Note(lastLevelResult);
}

void CVolHandler::SayLevelRefusal(int reason) {
    refusedLevel.Say(this, reason);
}

// Puts box and slider back to the device's values after a refusal. Each is set only if its own
// read succeeds, so a failed read does not show a false 0.
void CVolHandler::ShowHeldLevel(const std::u16string& sliderName) {
    const int channel = GetControlTagNumber(sliderName);
    if (channel == -101)
        return;
    float level = 0, scalar = 0;
    if (ReadFloat(StageProperty(sliderName, u"VolumeControl"), &channel, &level))
        SetDbText(ChannelControlRow(sliderName).dbBox, FormatClampedDb(sliderName, level));
    if (ReadFloat(StageProperty(sliderName, u"VolumeScalarControl"), &channel, &scalar))
        SetSliderPos(sliderName, scalar * 100);
}

int CVolHandler::SetScalarVolume(const std::u16string& controlName, int channel, float scalar) {
    return WriteLevel(StageProperty(controlName, u"VolumeScalarControl"), channel, scalar);
}

int CVolHandler::SetVolume(const std::u16string& controlName, int channel, float db) {
    return WriteLevel(StageProperty(controlName, u"VolumeControl"), channel, db);
}

// Sets the check marks and the first channel without painting, then invalidates the whole page
// once if asked. Here only "LeftChannel" is refreshed; the other sliders in the table are not
// touched.
void CVolHandler::Refresh(bool redraw) {
    if (auto* mute = dynamic_cast<CxSkinButton2*>(FindControl(u"Mute")))
        mute->SetCheckState(GetMuteState(u"Mute") ? 1 : 0, 0);
    if (auto* link = dynamic_cast<CxSkinButton2*>(FindControl(u"Balance")))
        link->SetCheckState(GetBalanceState(u"Balance") ? 1 : 0, 0);
    if (auto* listen = dynamic_cast<CxSkinButton2*>(FindControl(u"ListenToDevice"))) {
        IDriverInstance* driver = GetDriverInstance();
        CLumivetApp* app = GetLumivetApp();
        // The button's tag names the endpoint it belongs to, which picks the setting to show. The
        // state comes from the application's settings and not from the device; without them the
        // button is shown unchecked.
        const int32_t type = driver ? driver->EndpointTypeFromName(listen->GetTag()) : 0;
        int on = 0;
        if (app != nullptr && app->settings) {
            if (type == EndpointType_MicIn || type == EndpointType_SecondMic)
                on = app->settings->MicInListenToDevice;
            else if (type == EndpointType_LineIn)
                on = app->settings->LineInListenToDevice;
            else if (type == EndpointType_AuxIn)
                on = app->settings->AuxInListenToDevice;
        }
        listen->SetCheckState(on ? 1 : 0, 0);
    }
    RefreshChannel(u"LeftChannel");
    UpdateMuteDisplay(false);
    if (redraw && rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

// Moves the partner by the same difference and not to the same place, so an offset between the two
// is kept: with the partner at 0.50, a change of +0.10 takes it to 0.60 and its slider to 60.
void CVolHandler::FollowPartner(const ChannelControlNames& row, float change) {
    if (!GetBalanceState(row.linkButton))
        return;
    const int channel = GetControlTagNumber(row.partner);
    if (channel == -101)
        return;
    // At the ends the offset shrinks and does not come back: a partner at 0.95 moved by +0.10
    // stops at 1.00, and a following -0.10 takes it to 0.90.
    const float value = Clamp01(GetChannelLevel(row.partner, channel, true) + change);
    SetScalarVolume(row.partner, channel, value);
    SetSliderPos(row.partner, value * 100);
    SetDbText(row.partnerDbBox,
              FormatClampedDb(row.partner, GetChannelLevel(row.partner, channel, false)));
}

// Speaks of a refusal only after MoveChannel has finished, when the controls already show the
// level that the device holds.
int CVolHandler::OnSliderPosChanged(const std::u16string& controlName, float position, int reason) {
    MoveChannel(controlName, position);
    SayLevelRefusal(reason);
    return 1;
}

void CVolHandler::MoveChannel(const std::u16string& controlName, float position) {
    const ChannelControlNames& row = ChannelControlRow(controlName);
    // Only channel sliders are the base's; a page handles its own others.
    if (*row.slider == 0)
        return;
    const float scalar = float(double(position) / 100.0);
    const int channel = GetControlTagNumber(controlName);
    // Has to be read before the write, since the partner follows the difference: a slider moved
    // from 40 to 55 gives a change of 0.15.
    const float old = GetChannelLevel(controlName, channel, true);
    SetScalarVolume(controlName, channel, scalar);
    const bool refused = NoteAskedLevel();
    SetDbText(row.dbBox,
              FormatClampedDb(controlName, GetChannelLevel(controlName, channel, false)));
    // A refused level moves nothing: the slider goes back to what the device holds, and a linked
    // partner stays with it.
    if (refused)
        ShowHeldLevel(controlName);
    else
        FollowPartner(row, scalar - old);
    RedrawParentOf(controlName);
}

// The result tells whether the text was a number, not whether the device took the level.
bool CVolHandler::OnTextEnter(const std::u16string& controlName, const std::u16string& text) {
    const bool taken = EnterLevel(controlName, text);
    SayLevelRefusal();
    return taken;
}

// Text that is no number is replaced by the level the device holds, and nothing is written. A
// number is clamped to the stage's limits, shown, and then written in dB.
bool CVolHandler::EnterLevel(const std::u16string& controlName, const std::u16string& text) {
    const DbBoxNames& row = DbBoxRow(controlName);
    const std::u16string slider = row.slider;
    double db = 0;
    if (!ReadTypedLevel(text, GetCurrentLanguage(), &db)) {
        const int channel = GetControlTagNumber(slider);
        SetDbText(controlName, FormatClampedDb(slider, GetChannelLevel(slider, channel, false)));
        return false;
    }
    float max = 0, min = 0;
    ReadFloat(StageProperty(controlName, u"GetMaxVol"), nullptr, &max);
    ReadFloat(StageProperty(controlName, u"GetMinVol"), nullptr, &min);
    if (db > max)
        db = max;
    else if (db < min)
        db = min;
    SetDbText(controlName, FormatDb(db));
    // A box without its slider has no channel to write.
    const int channel = GetControlTagNumber(slider);
    if (channel != -101) {
        // The level is typed in dB but the partner follows in scalar steps, so the scalar is read
        // before and after the write and the device does the conversion. The difference of the two
        // is what the partner gets.
        const float old = GetChannelLevel(slider, channel, true);
        SetVolume(slider, channel, float(db));
        // A refused level: the box shows what the device holds again.
        if (NoteAskedLevel())
            ShowHeldLevel(slider);
        const float now = GetChannelLevel(slider, channel, true);
        SetSliderPos(slider, now * 100);
        FollowPartner(ChannelControlRow(slider), now - old);
    }
    RedrawParentOf(controlName);
    return true;
}

// Leaving the box does not apply what was typed: the text goes back to the device's level unless
// it already reads the same. Boxes that are not in the table are left alone.
bool CVolHandler::OnTextKillFocus(const std::u16string& controlName, const std::u16string& text) {
    const std::u16string slider = DbBoxRow(controlName).slider;
    if (slider.empty())
        return true;
    const std::u16string expected =
        FormatClampedDb(slider, GetChannelLevel(slider, GetControlTagNumber(slider), false));
    if (expected != text)
        SetDbText(controlName, expected);
    return true;
}

// Tries link buttons first, then mutes, then pins, and returns 1 even for a name it does not know,
// so the result does not tell whether the click was used.
int CVolHandler::OnButtonClick(const std::u16string& controlName) {
    if (LinkProperty(controlName) != nullptr) {
        const bool state = GetBalanceState(controlName);
        SetBalance(controlName, !state);
        SetButtonCheck(controlName, !state ? 1 : 0);
        return 1;
    }
    for (const auto& mute : kMuteButtons) {
        if (controlName != mute.button)
            continue;
        SetMute(controlName, !GetMuteState(controlName));
        // The button shows what the device now holds, written or not.
        SetButtonCheck(controlName, GetMuteState(controlName) ? 1 : 0);
        return 1;
    }
    const PinButtonNames& pin = PinButtonRow(controlName);
    if (*pin.pin == 0)
        return 1;
    const std::u16string box = pin.dbBox;
    const std::u16string slider = DbBoxRow(box).slider;
    const int channel = GetControlTagNumber(slider);
    const float level = GetChannelLevel(slider, channel, false);
    float step = 0;
    ReadFloat(StageProperty(slider, u"GetVolStep"), nullptr, &step);
    const bool up = controlName.find(u"Up") != std::u16string::npos;
    // The step starts from the device's level and not from the text in the box: at -10.0 with a
    // step of 0.5, up asks for -9.5 and down for -10.5. FormatClampedDb then stops it at the
    // limits.
    const double wanted = double(level) + (up ? double(step) : -double(step));
    // The new level takes the path of a typed one, so the write, the refusal and the partner are
    // handled alike. The class name in the call keeps a derived page's override from running. The
    // text carries one decimal, and that is the precision of the step.
    CVolHandler::OnTextEnter(box, FormatClampedDb(slider, wanted));
    return 1;
}

// Compares the live value with the cached one. If the live read fails there is nothing to compare
// and the answer is false; if only the cached read fails, the value counts as changed.
bool CVolHandler::IsIntegerChanged(const std::u16string& property, int valueType, int valueSize,
                                   const int* channel) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return false;
    auto read = [&](int fromCache, int32_t* value) {
        int32_t parameter = channel ? *channel : 0;
        void* place = value;
        void* parameterPlace = &parameter;
        return driver->GetProperty(GetEndpointType(), property, &place, valueType, valueSize,
                                   channel ? &parameterPlace : nullptr, PropertyValue_Integer0,
                                   channel ? 4 : 0, 0, fromCache) == 0;
    };
    int32_t live = 0, shown = 0;
    if (!read(0, &live))
        return false;
    if (!read(1, &shown))
        return true;
    // For two-byte values only the low halves are compared, as the rest of the four-byte locals is
    // not part of the value.
    if (valueSize == 2)
        return int16_t(live) != int16_t(shown);
    return live != shown;
}

bool CVolHandler::IsMuteChanged(bool aa) {
    return IsIntegerChanged(aa ? u"AAMuteControl" : u"MuteControl", PropertyValue_Integer, 4,
                            nullptr);
}

// Answers failed reads as IsIntegerChanged does, but for a dB level of one channel.
bool CVolHandler::IsVolumeChanged(int channel, bool aa) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return false;
    const std::u16string property = aa ? u"AAVolumeControl" : u"VolumeControl";
    auto read = [&](int fromCache, float* value) {
        int32_t parameter = channel;
        void* place = value;
        void* parameterPlace = &parameter;
        return driver->GetProperty(GetEndpointType(), property, &place, PropertyValue_Float, 4,
                                   &parameterPlace, PropertyValue_Integer0, 4, 0, fromCache) == 0;
    };
    float live = 0, shown = 0;
    if (!read(0, &live))
        return false;
    if (!read(1, &shown))
        return true;
    // Levels are floats, so a difference below 0.001 dB counts as no change; an exact comparison
    // could report rounding noise.
    return std::fabs(double(live) - double(shown)) >= 0.001;
}

// Without a main handler the notice is dropped.
void CVolHandler::Notify(const std::u16string& text) {
    if (IMainHandler* main = GetMainHandlerInterface())
        main->NotifyPropertyChanged(text.c_str(), 0);
}

// Builds endpoint, property and channel into one text: for property "VolumeControl" and channel 1
// it ends in ".VolumeControl@1". Without a driver the endpoint part is empty and the text starts
// with the point.
std::u16string CVolHandler::VolumeNotice(const std::u16string& property, int channel) {
    IDriverInstance* driver = GetDriverInstance();
    const std::u16string endpoint =
        driver ? driver->EndpointNameFromType(GetEndpointType()) : std::u16string();
    return plat::FormatWide(u"%s%c%s%c%d", endpoint.c_str(), u'.', property.c_str(), u'@', channel);
}
