/*
 * Shows and changes a speaker's bass management: its switch, two levels and the size of each
 * speaker. Refresh first has LoadState read the device into the kept fields and then sets every
 * control from them, so the controls follow the device and not the last click. The setters write
 * the device and send a notice after an accepted write. All speaker sizes travel as one bit mask,
 * so changing one speaker writes the sizes of all. The table, the Speaker enum and the large array
 * share one index order.
 */
#include "panel/pages/ombrel_handler.h"

#include "panel/pages/page_property.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_slider.h"

using page_property::Notify;
using page_property::ReadInt;
using page_property::WriteAsked;
using page_property::WriteInt;

// The rows follow the order of the Speaker enum and not that of the bits: the centre, 0x4, stands
// before the front right, 0x2. Moving a row without its enum name would pair a speaker with the
// wrong pictures and bit.
const OmbrelSpeaker kOmbrelSpeakerTable[kOmbrelSpeakers] = {
    {0x1, u"FrontL", u"FrontL_LARGE"},   {0x4, u"Center", u"Center_LARGE"},
    {0x2, u"FrontR", u"FrontR_LARGE"},   {0x200, u"SideLS", u"SideLS_LARGE"},
    {0x400, u"SideRS", u"SideRS_LARGE"}, {0x10, u"BackLB", u"BackLB_LARGE"},
    {0x20, u"BackRB", u"BackRB_LARGE"},
};

namespace {

constexpr char16_t kSwitch[] = u"Enable_BM_GFX";
constexpr char16_t kFrequency[] = u"BM_Slider_Frequency";
constexpr char16_t kBassLevel[] = u"BM_Slider_BassLevel";
constexpr char16_t kLargeSpeakers[] = u"BM_LargeSpeaker";
constexpr char16_t kChannels[] = u"DevChannelNumControl";
// Every property here is read and written with this type except the channel count, which is a
// short.
constexpr int kKind = PropertyValue_Integer;
// The device keeps the bass level raised by this much, so that it is never negative.
constexpr int32_t kBassLevelOffset = 12;

// The values index both kOmbrelSpeakerTable and the handler's large array.
enum Speaker { kFrontLeft, kCentre, kFrontRight, kSideLeft, kSideRight, kBackLeft, kBackRight };

// Whether the speaker is part of the layout of the channel count; a count the page does not know
// shows every speaker.
bool InLayout(int speaker, int32_t channels) {
    // Two and four channels have no centre. Six has the front pair, the centre and the back pair
    // but no side pair, so five of the seven speakers show.
    switch (channels) {
        case 2:
            return speaker == kFrontLeft || speaker == kFrontRight;
        case 4:
            return speaker == kFrontLeft || speaker == kFrontRight || speaker == kBackLeft ||
                   speaker == kBackRight;
        case 6:
            return speaker != kSideLeft && speaker != kSideRight;
        default:
            return true;
    }
}

// The channel count, a 16-bit value: of the endpoint type (kept in the cache), or with no type of
// the default playback endpoint (live, or from the cache). False when it was not answered.
bool ReadChannels(int32_t endpointType, bool fromCache, int32_t* channels) {
    IDriverInstance* driver = GetDriverInstance();
    if (driver == nullptr)
        return false;
    // The driver is given the address of a pointer to this variable and a size of 2, which must
    // stay the size of the type. The answer is widened to 32 bits only after success.
    int16_t answer = 0;
    void* place = &answer;
    const int result =
        endpointType == 0 ? driver->GetDefaultRenderProperty(kChannels, &place, PropertyValue_Short,
                                                             2, nullptr, 0, 0, 0, fromCache ? 1 : 0)
                          : driver->GetProperty(endpointType, kChannels, &place,
                                                PropertyValue_Short, 2, nullptr, 0, 0, 1, 0);
    // The caller's count stays as it was on failure, so LoadState goes on with the last known
    // layout.
    if (result != 0)
        return false;
    *channels = answer;
    return true;
}

}  // namespace

CDynamicClass* OmbrelHandlerClass() {
    static CDynamicClass* entry =
        RegisterHandlerClass(u"SpeakerOmbrel", CreateHandlerObject<COmbrelHandler>);
    return entry;
}

// Each field changes only when its own read succeeds; otherwise it keeps its last value, or at
// first its default, such as two channels.
void COmbrelHandler::LoadState() {
    const int32_t type = GetEndpointType();
    int32_t value = 0;
    if (ReadInt(type, kSwitch, kKind, &value))
        enabled = value;
    if (ReadInt(type, kFrequency, kKind, &value))
        cutFrequency = uint32_t(value);
    // Undoes the offset that SetBassLevel adds: a stored 12 is level 0 and a stored 6 is level -6.
    if (ReadInt(type, kBassLevel, kKind, &value))
        bassLevel = value - kBassLevelOffset;
    // One mask sets all seven entries: 0x3 makes the two front speakers large and the rest small.
    if (ReadInt(type, kLargeSpeakers, kKind, &value))
        for (int i = 0; i < kOmbrelSpeakers; ++i)
            large[i] = (uint32_t(value) & kOmbrelSpeakerTable[i].bit) ? 1 : 0;
    ReadChannels(type, false, &channelCount);
}

// The argument is unnamed because it is not used: the page is read and redrawn whichever value is
// passed.
void COmbrelHandler::Refresh(bool) {
    LoadState();
    if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(u"BtnEnableOmbrel")))
        button->SetCheckState(enabled, 0);
    if (auto* slider = dynamic_cast<CxSkinSlider*>(FindControl(u"BassLevel")))
        slider->SetPos(float(bassLevel), false);
    if (auto* slider = dynamic_cast<CxSkinSlider*>(FindControl(u"CutFrequency")))
        slider->SetPos(float(cutFrequency), false);
    // A speaker is handled only when both of its pictures exist.
    for (int i = 0; i < kOmbrelSpeakers; ++i) {
        CxSkinCtrl* small = FindControl(kOmbrelSpeakerTable[i].smallImage);
        CxSkinCtrl* big = FindControl(kOmbrelSpeakerTable[i].largeImage);
        if (small == nullptr || big == nullptr)
            continue;
        big->SetVisible(large[i] ? 1 : 0, 0);
        small->SetVisible(large[i] ? 0 : 1, 0);
        // Comes after the size has been shown, so that a speaker outside the layout ends with both
        // pictures hidden.
        if (!InLayout(i, channelCount)) {
            big->SetVisible(0, 0);
            small->SetVisible(0, 0);
        }
    }
    // Entry 0 is small and entry 1 is large. The left speaker stands for the pair, as
    // SetFrontLarge gives both the same size.
    if (auto* front = dynamic_cast<CxSkinComboBox*>(FindControl(u"FrontLR")))
        front->SetCurSel(large[kFrontLeft] ? 1 : 0, false);
    // Each row ties a combo box and its title to the speaker whose size it shows and to the lowest
    // channel count that has that speaker. The front pair is not listed because every layout has
    // it.
    const struct {
        const char16_t* combo;
        const char16_t* title;
        int speaker;
        int32_t fromChannels;
    } kPairs[] = {{u"BackLR", u"ComboxTitle_LbRb", kBackLeft, 4},
                  {u"CenterCombox", u"ComboxTitle_C", kCentre, 6},
                  {u"SideLR", u"ComboxTitle_LsRs", kSideLeft, 8}};
    for (const auto& pair : kPairs) {
        auto* combo = dynamic_cast<CxSkinComboBox*>(FindControl(pair.combo));
        if (combo == nullptr)
            continue;
        combo->SetCurSel(large[pair.speaker] ? 1 : 0, false);
        // With 6 channels the back and centre boxes show and the side box, which needs 8, is
        // hidden.
        const int shown = channelCount >= pair.fromChannels ? 1 : 0;
        combo->SetVisible(shown, 0);
        if (CxSkinCtrl* title = FindControl(pair.title))
            title->SetVisible(shown, 0);
    }
    if (CxSkinCtrl* woofer = FindControl(u"ImgWoofer"))
        woofer->SetVisible(channelCount >= 6 ? 1 : 0, 0);
    // The cast passes over children that are not skin controls.
    if (CxSkinCtrl* content = FindControl(u"MainContent")) {
        content->Enable(enabled, 0);
        // Its controls too, so that while bass management is off they look as they act.
        for (CLayerWnd* child : content->children)
            if (auto* control = dynamic_cast<CxSkinCtrl*>(child))
                control->Enable(enabled, 0);
    }
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

int COmbrelHandler::SetEnabled(int flag) {
    if (WriteAsked(this, GetEndpointType(), kSwitch, kKind, flag) != 0)
        return 0;
    // The kept flag is set before Initialize and the notice, so that both run with the new state
    // in place.
    enabled = flag;
    Initialize();
    Notify(this, kSwitch, 1);
    return 1;
}

int COmbrelHandler::SetCutFrequency(uint32_t value) {
    // OnSliderPosChanged reads levelResult after this call to learn why a level was refused;
    // SetBassLevel uses the same field, so it holds only the latest level write.
    levelResult = WriteInt(GetEndpointType(), kFrequency, kKind, int32_t(value));
    if (levelResult != 0)
        return 0;
    Notify(this, kFrequency, 0);
    cutFrequency = value;
    return 1;
}

int COmbrelHandler::SetBassLevel(int value) {
    // The offset turns level -12 into 0 and level 0 into 12.
    levelResult = WriteInt(GetEndpointType(), kBassLevel, kKind, value + kBassLevelOffset);
    if (levelResult != 0)
        return 0;
    Notify(this, kBassLevel, 0);
    bassLevel = value;
    return 1;
}

// Gives 1 only when the whole mask was taken; the pictures and the notice follow only then.
int COmbrelHandler::ApplySpeakerSize(int index, int flag) {
    if (index < 0 || index >= kOmbrelSpeakers)
        return 0;
    // Set before the mask is built, so that the mask includes it. After a refused write the entry
    // keeps the new flag until LoadState reads the device again, which OnComboSelChanged brings
    // about through Refresh.
    large[index] = flag;
    // With both front speakers and the centre large the mask is 0x1 | 0x2 | 0x4, which is 0x7.
    uint32_t mask = 0;
    for (int i = 0; i < kOmbrelSpeakers; ++i)
        if (large[i])
            mask |= kOmbrelSpeakerTable[i].bit;
    if (WriteAsked(this, GetEndpointType(), kLargeSpeakers, kKind, int32_t(mask)) != 0)
        return 0;
    if (CxSkinCtrl* small = FindControl(kOmbrelSpeakerTable[index].smallImage))
        small->SetVisible(flag ? 0 : 1, 0);
    if (CxSkinCtrl* big = FindControl(kOmbrelSpeakerTable[index].largeImage))
        big->SetVisible(flag ? 1 : 0, 1);
    Notify(this, kLargeSpeakers, 0);
    return 1;
}

// The pair takes two writes, one for each speaker. The second call stands before the &&, so the
// right speaker is written even when the left was refused; the result is 1 only when both were
// taken.
int COmbrelHandler::SetFrontLarge(int flag) {
    const int size = flag ? 1 : 0;
    const int left = ApplySpeakerSize(kFrontLeft, size);
    return ApplySpeakerSize(kFrontRight, size) && left;
}

int COmbrelHandler::SetSideLarge(int flag) {
    const int size = flag ? 1 : 0;
    const int left = ApplySpeakerSize(kSideLeft, size);
    // The order in this condition matters as it does for the front pair: with left first, a
    // refusal there would skip the right speaker.
    return ApplySpeakerSize(kSideRight, size) && left;
}

int COmbrelHandler::SetBackLarge(int flag) {
    const int size = flag ? 1 : 0;
    const int left = ApplySpeakerSize(kBackLeft, size);
    return ApplySpeakerSize(kBackRight, size) && left;
}

int COmbrelHandler::SetCenterLarge(int flag) {
    return ApplySpeakerSize(kCentre, flag ? 1 : 0);
}

// Gives 1 for any button, whatever SetEnabled answered; the new state is the opposite of the kept
// one.
int COmbrelHandler::OnButtonClick(const std::u16string& controlName) {
    if (controlName == u"BtnEnableOmbrel")
        SetEnabled(enabled ? 0 : 1);
    return 1;
}

int COmbrelHandler::OnSliderPosChanged(const std::u16string& controlName, float position,
                                       int reason) {
    if (controlName == u"BassLevel") {
        // The conversion drops the fraction towards zero, so -3.6 becomes -3.
        const int taken = SetBassLevel(int(position));
        refusedLevel.Settle(this, controlName, taken ? 0 : levelResult, float(bassLevel), reason);
        return 1;
    }
    if (controlName == u"CutFrequency") {
        // The position goes through a signed integer first, because converting a negative float
        // straight to an unsigned type is undefined in C++.
        const int taken = SetCutFrequency(uint32_t(int32_t(position)));
        refusedLevel.Settle(this, controlName, taken ? 0 : levelResult, float(cutFrequency),
                            reason);
        return 1;
    }
    return 0;
}

void COmbrelHandler::OnComboSelChanged(const std::u16string& controlName, int index) {
    if (controlName == u"FrontLR")
        SetFrontLarge(index);
    else if (controlName == u"BackLR")
        SetBackLarge(index);
    else if (controlName == u"CenterCombox")
        SetCenterLarge(index);
    else if (controlName == u"SideLR")
        SetSideLarge(index);
    // Runs for any name and after any result, so a size the device refused goes back to what it
    // holds.
    Refresh(false);
}

// Both counts start at 0, so if neither read is answered they are equal and no change is seen.
int COmbrelHandler::IsDeviceStateChanged() {
    int32_t live = 0, kept = 0;
    ReadChannels(0, false, &live);
    ReadChannels(0, true, &kept);
    if (live != kept)
        return 1;
    const int32_t type = GetEndpointType();
    if (page_property::LiveDiffersFromKept(type, kSwitch, kKind, &live, &kept))
        return 1;
    // Here live holds the switch as the device has it now: while bass management is off,
    // differences in levels and sizes do not count.
    if (live == 0)
        return 0;
    for (const char16_t* property : {kBassLevel, kFrequency, kLargeSpeakers})
        if (page_property::LiveDiffersFromKept(type, property, kKind, &live, &kept))
            return 1;
    return 0;
}

// One readable switch is enough to leave all four properties alone.
void COmbrelHandler::InitDefaults(int32_t endpointType) {
    int32_t value = 0;
    if (ReadInt(endpointType, kSwitch, kKind, &value))
        return;
    WriteInt(endpointType, kSwitch, kKind, 0);
    WriteInt(endpointType, kFrequency, kKind, 100);
    // The bare offset is the stored form of bass level 0.
    WriteInt(endpointType, kBassLevel, kKind, kBassLevelOffset);
    WriteInt(endpointType, kLargeSpeakers, kKind, 0);
}
