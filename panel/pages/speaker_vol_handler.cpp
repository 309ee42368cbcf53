/*
 * Runs the speaker volume page: a master level, a balance slider and up to four channel pairs,
 * each level shown both as a slider position and as a dB box. User input is written to the device
 * first and the controls are then set from what the device reports, because master and channels
 * move each other and a level may be refused. After a level change the page sends a notice, and a
 * refusal is reported last. Refresh rebuilds the whole page, while the change checks at the end
 * tell whether the device has moved away from what was last read.
 */
#include "panel/pages/speaker_vol_handler.h"

#include "panel/shell/channel_balance.h"
#include "panel/shell/driver_instance.h"
#include "panel/shell/lumivet_app.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"

namespace {

// Link button, panel and the smallest layout that has the pair. Both the visibility of the panels
// and the state of the link buttons are driven from these rows.
const CSpeakerVolHandler::ChannelPair kPairs[] = {
    {u"FrontBalance", u"CanvasFront", 2},
    {u"RearBalance", u"CanvasRear", 4},
    {u"CWBalance", u"CanvasCW", 6},
    {u"SideBalance", u"CanvasSide", 8},
};

// The notice each button sends; the main handler puts the default render endpoint in front.
const struct {
    const char16_t* button;
    const char16_t* notice;
} kButtonNotices[] = {
    {u"MasterMute", u"MuteControl"},    {u"FrontBalance", u"__FrontBalance"},
    {u"RearBalance", u"__RearBalance"}, {u"CWBalance", u"__CWBalance"},
    {u"SideBalance", u"__SideBalance"},
};

// The channels whose change makes the page look again: the master and every channel of the
// largest layout.
constexpr int kWatchedChannels[] = {-1, 0, 1, 2, 3, 4, 5, 6, 7};

const CSpeakerVolHandler::ChannelPair* PairOf(const std::u16string& linkButton) {
    for (const auto& pair : kPairs)
        if (linkButton == pair.linkButton)
            return &pair;
    return nullptr;
}

}  // namespace

CDynamicClass* SpeakerVolHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"SpeakerVol", CreateHandlerObject<CSpeakerVolHandler>);
    return entry;
}

// The layout never falls below 2, even without a driver, so the front pair remains shown.
uint32_t CSpeakerVolHandler::ChannelLayout() {
    IDriverInstance* driver = GetDriverInstance();
    const uint32_t channels = driver ? driver->GetMaxChannels() : 0;
    return channels < 2 ? 2 : channels;
}

// Goes from the slider to its link button through the shared row table and from there to the pair.
// A slider that belongs to no pair counts as not shown.
bool CSpeakerVolHandler::PairShown(const std::u16string& sliderName) {
    const ChannelPair* pair = PairOf(ChannelControlRow(sliderName).linkButton);
    return pair != nullptr && ChannelLayout() >= pair->minimumChannels;
}

void CSpeakerVolHandler::ShowChannelPairs() {
    const uint32_t channels = ChannelLayout();
    for (const auto& pair : kPairs)
        if (CxSkinCtrl* panel = FindControl(pair.panel))
            panel->SetVisible(channels >= pair.minimumChannels ? 1 : 0, 0);
}

// Shows the master's dB text and then text and slider of the channels. The last argument of
// GetChannelLevel picks the unit: false gives dB for the box, true a scalar that is multiplied by
// 100 for the slider, so 0.35 becomes position 35.
int CSpeakerVolHandler::RefreshSpeakerLevels() {
    int master = -1;
    float level = 0;
    ReadFloat(u"VolumeControl", &master, &level);
    SetDbText(u"MasterdB", FormatDb(level));
    for (int row = 4; row < kDbBoxRows; ++row) {
        const DbBoxNames& names = DbBoxRow(row);
        // Channels without a slider or outside the layout are skipped before the device is asked
        // for their level.
        if (FindSlider(names.slider) == nullptr || !PairShown(names.slider))
            continue;
        const int channel = GetControlTagNumber(names.slider);
        SetDbText(names.dbBox,
                  FormatClampedDb(names.slider, GetChannelLevel(names.slider, channel, false)));
        SetSliderPos(names.slider, GetChannelLevel(names.slider, channel, true) * 100);
    }
    return 1;
}

void CSpeakerVolHandler::Refresh(bool redraw) {
    ShowChannelPairs();
    int32_t mute = 0;
    const bool muteRead = ReadInteger(u"MuteControl", PropertyValue_Integer, &mute);
    if (muteRead)
        if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(u"MasterMute")))
            button->SetCheckState(mute != 0 ? 1 : 0, 0);
    bool masterRead = false;
    if (CxSkinSlider* master = FindSlider(u"MasterVol")) {
        int channel = -1;
        float scalar = 0;
        masterRead = ReadFloat(u"VolumeScalarControl", &channel, &scalar);
        // The channel levels are loaded only once the master could be read; otherwise the sliders
        // keep their positions.
        if (masterRead) {
            master->SetPos(scalar * 100, false);
            RefreshSpeakerLevels();
        }
    }
    if (CxSkinSlider* balance = FindSlider(u"MasterBalance")) {
        // Read through the binding, which keeps the answer for the change check.
        int32_t value = 50;
        const int master = -1;
        if (!ReadInteger(u"VolumeBalance", PropertyValue_Integer0, &value, &master))
            value = GetChannelBalance(GetEndpointType());
        balance->SetPos(float(value), false);
    }
    // One successful read, mute or master, is enough to update the link buttons; if both failed
    // they stay as they were.
    if (muteRead || masterRead)
        for (const auto& pair : kPairs)
            if (auto* link = dynamic_cast<CxSkinButton2*>(FindControl(pair.linkButton)))
                link->SetCheckState(GetBalanceState(pair.linkButton) ? 1 : 0, 0);
    // The microphone level is a page of its own inside this one. It is refreshed with false,
    // leaving the repaint to the Invalidate at the end.
    if (CxSkinCtrl* microphone = FindControl(u"MicInVol"))
        if (IHandler* page = HandlerOfLayer(microphone))
            page->Refresh(false);
    UpdateMuteDisplay(false);
    const bool present = IsEndpointPresent();
    for (const char16_t* panel : {u"CanvasMaster", u"CanvasBalance"})
        if (CxSkinCtrl* control = FindControl(panel))
            control->Enable(present ? 1 : 0, 0);
    if (redraw && rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

// Muting dims the bars of the master, balance and channel sliders without disabling them, so they
// can still be moved. Sliders missing from the page are skipped.
void CSpeakerVolHandler::UpdateMuteDisplay(bool redraw) {
    const bool muted = GetMuteState(u"MasterMute");
    std::vector<std::u16string> sliders = {u"MasterVol", u"MasterBalance"};
    for (int row = 4; row < kDbBoxRows; ++row)
        sliders.push_back(DbBoxRow(row).slider);
    for (const auto& name : sliders)
        if (CxSkinSlider* slider = FindSlider(name))
            slider->SetBarDimmed(muted, redraw);
}

void CSpeakerVolHandler::NotifyVolume(int channel) {
    Notify(VolumeNotice(u"VolumeControl", channel));
}

// The master, the balance and the channels take separate paths. Slider positions run on a scale of
// 100 and the device's scalar on 1, so position 75 is written as 0.75.
int CSpeakerVolHandler::OnSliderPosChanged(const std::u16string& controlName, float position,
                                           int reason) {
    if (controlName == u"MasterVol") {
        SetScalarVolume(controlName, -1, float(double(position) / 100.0));
        NoteAskedLevel();
        // The refresh shows every level the move changed, each read once, and redraws the page;
        // after a refused level, the level the device holds.
        Refresh(true);
        NotifyVolume(-1);
        // Comes after the refresh and the notice, so the page already shows the level the device
        // holds when the refusal is reported.
        SayLevelRefusal(reason);
        return 1;
    }
    if (controlName == u"MasterBalance") {
        // The fraction is cut off, so 49.9 is set as 49. This path ends without a refresh or a
        // volume notice.
        SetChannelBalance(GetEndpointType(), int(position));
        return 1;
    }
    MoveChannel(controlName, position);
    // The master follows the channels: it is written back with its own level, which the device
    // takes from the channels as they now stand.
    const float master = GetChannelLevel(u"MasterVol", -1, true);
    SetScalarVolume(u"MasterVol", -1, master);
    SetSliderPos(u"MasterVol", master * 100);
    SetDbText(u"MasterdB", FormatClampedDb(u"MasterVol", GetChannelLevel(u"MasterVol", -1, false)));
    RedrawParentOf(u"MasterVol");
    const int channel = GetControlTagNumber(controlName);
    // A control tagged -101 is announced as channel 0; other tags are sent unchanged.
    NotifyVolume(channel == -101 ? 0 : channel);
    SayLevelRefusal(reason);
    return 1;
}

// Returns false when the text was not accepted, and true once a level has been asked for, even if
// the device then refuses it.
bool CSpeakerVolHandler::OnTextEnter(const std::u16string& controlName,
                                     const std::u16string& text) {
    if (controlName == u"MasterdB") {
        double db = 0;
        // What cannot be read keeps the level: the box shows it again and nothing is written.
        if (!ReadTypedLevel(text, GetCurrentLanguage(), &db)) {
            SetDbText(controlName,
                      FormatClampedDb(controlName, GetChannelLevel(u"MasterVol", -1, false)));
            RedrawParentOf(controlName);
            return false;
        }
        float max = 0, min = 0;
        ReadFloat(u"GetMaxVol", nullptr, &max);
        ReadFloat(u"GetMinVol", nullptr, &min);
        // Out-of-range input is pulled to the nearer limit rather than rejected. With limits of
        // -60 and 0, typing 5 asks for 0 and -80 asks for -60; the box shows the corrected value
        // before it is written.
        if (db > max || db < min) {
            db = db > max ? max : min;
            SetDbText(controlName, FormatClampedDb(controlName, db));
        }
        SetVolume(u"MasterVol", -1, float(db));
        NoteAskedLevel();
        SetSliderPos(u"MasterVol", GetChannelLevel(u"MasterVol", -1, true) * 100);
        RefreshSpeakerLevels();
        if (rootPanel != nullptr)
            rootPanel->Invalidate(1);
    } else if (!EnterLevel(controlName, text)) {
        return false;
    }
    // Both paths meet here. Entering a channel level can shift the master too, so its slider and
    // box are read back from the device.
    SetSliderPos(u"MasterVol", GetChannelLevel(u"MasterVol", -1, true) * 100);
    SetDbText(u"MasterdB", FormatDb(GetChannelLevel(u"MasterVol", -1, false)));
    RedrawParentOf(u"MasterdB");
    const int channel = GetControlTagNumber(controlName);
    NotifyVolume(channel == -101 ? 0 : channel);
    SayLevelRefusal();
    return true;
}

// Text typed into the master box but not entered is dropped: the box returns to the held level,
// and it is set only when the text differs. Other boxes are left to the base class.
bool CSpeakerVolHandler::OnTextKillFocus(const std::u16string& controlName,
                                         const std::u16string& text) {
    if (controlName != u"MasterdB")
        return CVolHandler::OnTextKillFocus(controlName, text);
    const std::u16string expected =
        FormatClampedDb(controlName, GetChannelLevel(u"MasterVol", -1, false));
    if (expected != text)
        SetDbText(controlName, expected);
    return true;
}

int CSpeakerVolHandler::OnButtonClick(const std::u16string& controlName) {
    // The base class acts on the click first, so whoever receives the notice finds the new state.
    // A button without a row in the table sends none.
    CVolHandler::OnButtonClick(controlName);
    for (const auto& entry : kButtonNotices)
        if (controlName == entry.button)
            Notify(entry.notice);
    return 1;
}

// Looks at the channel count alone; changes of level, mute and balance are found by
// HasVolumeStateChanged.
int CSpeakerVolHandler::IsDeviceStateChanged() {
    return IsIntegerChanged(u"DevChannelNumControl", PropertyValue_Short, 2, nullptr) ? 1 : 0;
}

// Checks mute, balance, the master and channels 0 to 7, then the embedded microphone page, and
// stops at the first difference.
bool CSpeakerVolHandler::HasVolumeStateChanged() {
    if (IsMuteChanged(false))
        return true;
    int master = -1;
    if (IsIntegerChanged(u"VolumeBalance", PropertyValue_Integer0, 4, &master))
        return true;
    for (int channel : kWatchedChannels)
        if (IsVolumeChanged(channel, false))
            return true;
    CxSkinCtrl* microphone = FindControl(u"MicInVol");
    // The link interface is unrelated to IHandler, so the pointer goes down to the base handler,
    // up to its dynamic object and across from there. Null passes through each cast, so a page
    // without a microphone layer reports no change.
    auto* page = dynamic_cast<IVolumePageLink*>(static_cast<CDynamicObject*>(
        dynamic_cast<CBaseHandler*>(microphone ? HandlerOfLayer(microphone) : nullptr)));
    return page != nullptr && page->HasVolumeStateChanged();
}

void CSpeakerVolHandler::OnPropertyChanged(const std::u16string& propertyText) {
    // A new channel count can change which pairs exist, so the page is initialised again; other
    // properties are ignored here.
    if (propertyText == u"DevChannelNumControl")
        Initialize();
}
