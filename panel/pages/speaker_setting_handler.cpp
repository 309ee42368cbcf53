/*
 * Drives the speaker setting page: button clicks become property writes on the endpoint or tones
 * of the shared speaker test, and the controls then follow what the device accepted. OnButtonClick
 * routes a click by control name to the channel count, a toggle or the test. The test answers
 * through OnPlayStarted and OnPlayStopped on the same thread, often before the call that started
 * or stopped it returns, so its listener must be set beforehand. channelCount is what the page
 * believes the device holds; Refresh reads it, SetChannelCount changes it only after a successful
 * write, and visibility and the test's speaker list derive from it.
 */
#include "panel/pages/speaker_setting_handler.h"

#include "panel/pages/main_handler.h"
#include "panel/pages/page_property.h"
#include "panel/pages/speaker_test.h"
#include "panel/shell/driver_instance.h"
#include "panel/skin/class_registry.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_utilities.h"
#include "platform/win32/user_clock.h"

namespace {

using page_property::ReadInt;
using page_property::WriteAsked;
using page_property::WriteInt;

const char16_t kChannelCount[] = u"DevChannelNumControl";
const char16_t kChannelCopy[] = u"Enable_Channel_COPY_LFX";
const char16_t kWooferCenterSwap[] = u"Enable_SwapLfeCn_LFX";
const char16_t kSideBackSwap[] = u"Enable_SwapSrBk_LFX";
const char16_t kStereoSurround[] = u"Enable_VERDIK_HPSPK_LFX";
const char16_t kTestButton[] = u"BtnSpeakerTest";

// The channel-count choices: the button's name and the count it sets. The headphone choice is a
// stereo layout too.
const struct {
    const char16_t* button;
    int count;
} kCountButtons[] = {
    {u"Channels2", 2}, {u"Channels4", 4}, {u"Channels6", 6}, {u"Channels8", 8}, {u"HeadPhone", 2}};
const char16_t kHeadPhone[] = u"HeadPhone";

// What shows from which channel count on; every other control always shows.
const struct {
    const char16_t* control;
    int fromCount;
} kLayoutControls[] = {
    {u"ImgCenter", 6},
    {u"ImgWoofer", 6},
    {u"ImgLB", 4},
    {u"ImgRB", 4},
    {u"ImgLS", 8},
    {u"ImgRS", 8},
    {u"Canvas_ChannelCopy", 4},
    {u"Canvas_WooferCenterSwap", 6},
};

// The order in which the test of all speakers goes round the room: front left, centre, front
// right, then the right side, the back and the left side, the subwoofer last.
constexpr int kTestOrder[] = {0, 4, 1, 7, 3, 2, 6, 5};

// Gives null for a number outside the speaker table, such as the test's idle value -1, so callers
// must check before looking the control up.
const char16_t* ImageOf(int channel) {
    for (const SpeakerChannel& speaker : kSpeakerChannels)
        if (speaker.channel == channel)
            return speaker.image;
    return nullptr;
}

}  // namespace

CDynamicClass* SpeakerSettingHandlerClass() {
    // The static local makes the registration run once; later calls return the same entry.
    static CDynamicClass* entry =
        RegisterHandlerClass(u"SpeakerSetting", CreateHandlerObject<CSpeakerSettingHandler>);
    return entry;
}

// ---------------------------------------------------------------------------------------------
// CSettingHandler

CSettingHandler::~CSettingHandler() {
    // The test keeps a plain pointer to its listener and can outlive the page. Without this, a
    // tone ending later would call into a destroyed object.
    CSpeakerTest::ForgetListener(this);
}

CSpeakerTest* CSettingHandler::Test() {
    return GetSpeakerTest();
}

void CSettingHandler::Initialize() {
    if (CSpeakerTest* test = Test())
        test->listener = this;
}

// The unsigned difference stays right when the tick count wraps round. A gap of exactly 500 ms is
// still refused and 501 ms passes. A refused click leaves the stored time alone, so steady
// clicking gets through again once the gap from the last accepted click is long enough.
bool CSettingHandler::PassClickGate() {
    const DWORD now = GetTickCount();
    if (now - lastTestClick <= kClickGateMs)
        return false;
    lastTestClick = now;
    return true;
}

void CSettingHandler::ArmImages(int flag) {
    for (const SpeakerChannel& speaker : kSpeakerChannels)
        if (auto* image = dynamic_cast<CxSkinButton2*>(FindControl(speaker.image)))
            image->clickArmed = flag;
}

// Names are tried in the order count choices, toggles, test button, speaker images. The result is
// 1 in all cases, also for an unknown name or a refused change; the controls show the outcome
// instead.
int CSettingHandler::OnButtonClick(const std::u16string& controlName) {
    for (const auto& choice : kCountButtons)
        if (controlName == choice.button) {
            SetChannelCount(choice.count);
            return 1;
        }
    if (controlName == u"ChannelCopy") {
        SetChannelCopy();
        return 1;
    }
    if (controlName == u"WooferCenterSwap") {
        SetWooferCenterSwap();
        return 1;
    }
    if (controlName == u"SideBackSwap") {
        SetSideBackSwap();
        return 1;
    }
    CSpeakerTest* test = Test();
    if (controlName == kTestButton) {
        if (test == nullptr || !PassClickGate())
            return 1;
        // StopTone clears playing and reports OnPlayStopped before it returns, then waits out the
        // switch pause. The start branch disarms the images first, because OnPlayStopped arms them
        // again if no tone can start.
        if (test->playing) {
            ArmImages(1);
            test->StopTone(true);
        } else {
            ArmImages(0);
            // Claimed before the start, since the first OnPlayStarted arrives while
            // StartSpeakerTest is still running.
            test->listener = this;
            StartSpeakerTest();
        }
        // Reads playing after the attempt rather than assuming success: when none of the speakers
        // could play, it is 0 and the button goes back to unchecked.
        if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(kTestButton)))
            button->SetCheckState(test->playing, 0);
        // Stopping a tone can block this thread for the 200 ms switch pause, and mouse input
        // queues up meanwhile.
        FlushMouseMessages();
        return 1;
    }
    for (const SpeakerChannel& speaker : kSpeakerChannels) {
        if (controlName != speaker.image)
            continue;
        // The gate comes last in the condition because passing it records the time; a click made
        // while a tone plays must not use it up.
        if (test != nullptr && !test->playing && PassClickGate()) {
            ArmImages(0);
            test->listener = this;
            // The result can be ignored: a tone that cannot start is reported through
            // OnPlayStopped, which unchecks the image and arms all of them again.
            test->PlayChannel(speaker.channel);
        } else if (auto* image = dynamic_cast<CxSkinButton2*>(FindControl(speaker.image))) {
            image->SetCheckState(0, 1);
        }
        FlushMouseMessages();
        return 1;
    }
    return 1;
}

// The test sets playing before this call, so the test button shows checked for a single speaker's
// tone as well as for a test of all.
void CSettingHandler::OnPlayStarted(int channel) {
    CSpeakerTest* test = Test();
    if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(kTestButton)))
        button->SetCheckState(test ? test->playing : 0, 1);
    if (const char16_t* name = ImageOf(channel))
        if (auto* image = dynamic_cast<CxSkinButton2*>(FindControl(name)))
            image->SetCheckState(1, 1);
}

// Between two tones of a test of all speakers playing is still 1, so the test button stays checked
// while the finished speaker's image is cleared. When the test ends, playing is already 0 here and
// both go back.
void CSettingHandler::OnPlayStopped(int channel) {
    CSpeakerTest* test = Test();
    if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(kTestButton)))
        button->SetCheckState(test ? test->playing : 0, 1);
    if (const char16_t* name = ImageOf(channel))
        if (auto* image = dynamic_cast<CxSkinButton2*>(FindControl(name)))
            image->SetCheckState(0, 1);
    // During a test of all speakers the images stay disarmed from tone to tone. The test clears
    // playAll before reporting its last tone, so that report arms them again.
    if (test == nullptr || !test->playAll)
        ArmImages(1);
}

// Flips a 0/1 property and returns 1 if the device took the new value, otherwise 0. Only a stored
// 1 counts as on: 1 becomes 0, while 0, another number or an unreadable value becomes 1.
int CSettingHandler::Toggle(const char16_t* property, const char16_t* checkButton,
                            bool channelCopy) {
    const int32_t type = GetEndpointType();
    int32_t value = 0;
    const int32_t now =
        ReadInt(type, property, PropertyValue_Integer, &value) && value == 1 ? 0 : 1;
    // A nonzero result means the write was refused. The button is set to the opposite of the asked
    // value, so asking for 1 and failing leaves it unchecked, and no change is notified.
    if (WriteAsked(this, type, property, PropertyValue_Integer, now) != 0) {
        if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(checkButton)))
            button->SetCheckState(now ? 0 : 1, 0);
        return 0;
    }
    // Runs after the write has succeeded and only when copy was switched on; switching it off
    // leaves the decoders as they are.
    if (channelCopy && now == 1)
        DisableMatrixDecoders();
    if (IMainHandler* main = GetMainHandlerInterface())
        main->NotifyPropertyChanged(property, 1);
    return 1;
}

int CSettingHandler::SetChannelCopy() {
    return Toggle(kChannelCopy, u"ChannelCopy", true);
}

int CSettingHandler::SetWooferCenterSwap() {
    return Toggle(kWooferCenterSwap, u"WooferCenterSwap", false);
}

int CSettingHandler::SetSideBackSwap() {
    return Toggle(kSideBackSwap, u"SideBackSwap", false);
}

void CSettingHandler::InitDefaults(int32_t endpointType) {
    int32_t count = 0;
    // A readable channel count marks a device that already has its settings, so nothing is
    // overwritten, not even a swap or copy value that happens to be absent.
    if (ReadInt(endpointType, kChannelCount, PropertyValue_Integer, &count))
        return;
    WriteInt(endpointType, kChannelCount, PropertyValue_Integer, 2);
    for (const char16_t* property : {kSideBackSwap, kWooferCenterSwap, kChannelCopy})
        WriteInt(endpointType, property, PropertyValue_Integer, 0);
}

// ---------------------------------------------------------------------------------------------
// CSpeakerSettingHandler

CSpeakerSettingHandler::CSpeakerSettingHandler() {
    name = u"SpeakerSettingHandler";
    // Stereo stands in until the first Refresh reads the device's own count.
    channelCount = 2;
}

// Compares the current count with the control's threshold. With 4 channels the back images and the
// channel copy group show, while centre and woofer (from 6) and the side images (from 8) do not.
// Names outside the table are visible at any count.
bool CSpeakerSettingHandler::GetControlVisible(const std::u16string& controlName) {
    for (const auto& row : kLayoutControls)
        if (controlName == row.control)
            return channelCount >= row.fromCount;
    return true;
}

void CSpeakerSettingHandler::ShowChannelCount(bool redraw) {
    // The count selects its choice; a stereo count leaves the headphone choice selected when
    // that was the user's.
    auto* headPhone = dynamic_cast<CxSkinRadioButton*>(FindControl(kHeadPhone));
    const bool keepHeadPhone =
        channelCount == 2 && headPhone != nullptr && headPhone->GetCheckState() != 0;
    for (const auto& choice : kCountButtons) {
        auto* radio = dynamic_cast<CxSkinRadioButton*>(FindControl(choice.button));
        // When the headphone choice is kept, both rows with count 2 are skipped, so neither it nor
        // Channels2 is touched.
        if (radio == nullptr || (keepHeadPhone && choice.count == 2))
            continue;
        // A count of 2 matches two rows, so the headphone row is excluded by name and Channels2
        // represents stereo. Building a string makes this a comparison of characters instead of
        // literal addresses.
        if (choice.count == channelCount && choice.button != std::u16string(kHeadPhone))
            radio->Select(redraw ? 1 : 0);
        else
            radio->SetCheckState(0, redraw ? 1 : 0);
    }
}

void CSpeakerSettingHandler::UpdateSpeakerImages(bool redraw) {
    for (const auto& row : kLayoutControls)
        if (CxSkinCtrl* control = FindControl(row.control))
            control->SetVisible(GetControlVisible(row.control) ? 1 : 0, 0);
    if (redraw && rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

int CSpeakerSettingHandler::SetChannelCount(int count) {
    // Channels2 and HeadPhone both mean 2, so moving between them ends here without a device
    // write.
    if (count == channelCount)
        return 0;
    // A running test of all speakers holds the list of the old layout, so it is ended before the
    // count changes. When nothing plays this does nothing.
    if (CSpeakerTest* test = Test())
        test->StopTone(true);
    const int32_t type = GetEndpointType();
    if (WriteAsked(this, type, kChannelCount, PropertyValue_Short, count) != 0) {
        // The device keeps its count; so does the page.
        ShowChannelCount(true);
        return 0;
    }
    channelCount = count;
    IMainHandler* main = GetMainHandlerInterface();
    int32_t surround = 0;
    // The conditions run left to right and the last one is the write itself: above stereo, a
    // surround setting that is readable and on gets switched off. The format is applied and the
    // change notified only if that write succeeded.
    if (count > 2 && ReadInt(type, kStereoSurround, PropertyValue_Integer, &surround) &&
        surround != 0 && WriteInt(type, kStereoSurround, PropertyValue_Integer, 0) == 0) {
        ApplyDeviceFormat();
        if (main != nullptr)
            main->NotifyPropertyChanged(kStereoSurround, 1);
    }
    // The channel copy group is hidden below 4 channels, so a copy left on could not be switched
    // off from this page in stereo.
    if (channelCount == 2)
        ClearChannelCopyOnStereo();
    UpdateSpeakerImages(true);
    if (main != nullptr) {
        main->NotifyPropertyChanged(kChannelCount, 1);
        main->NotifyPropertyChanged(kChannelCopy, 1);
    }
    return 1;
}

// Loads the page from the device. An unreadable count becomes 0, which selects no count choice and
// hides every control of the layout table.
void CSpeakerSettingHandler::Refresh(bool) {
    CSpeakerTest* test = Test();
    if (test != nullptr)
        test->listener = this;
    IDriverInstance* driver = GetDriverInstance();
    const uint32_t maximum = driver ? driver->GetMaxChannels() : 0;
    const int32_t type = GetEndpointType();
    int32_t count = 0;
    if (!ReadInt(type, kChannelCount, PropertyValue_Short, &count))
        count = 0;
    channelCount = count;
    ShowChannelCount(false);
    const struct {
        const char16_t* canvas;
        uint32_t count;
    } kCountCanvases[] = {
        {u"Canvas_Channels4", 4}, {u"Canvas_Channels6", 6}, {u"Canvas_Channels8", 8}};
    // Hides the choices beyond the device's maximum: 6 hides only the group for 8, and without a
    // driver the maximum is 0, so all three go.
    for (const auto& group : kCountCanvases)
        if (maximum < group.count)
            if (CxSkinCtrl* canvas = FindControl(group.canvas))
                canvas->SetVisible(0, 0);
    UpdateSpeakerImages(false);
    const std::u16string endpoint = driver ? driver->EndpointNameFromType(type) : u"";
    ShowChannelCopy(endpoint + u"SurroundMax", u"ChannelCopy_Text", true);
    const struct {
        const char16_t* button;
        const char16_t* property;
    } kSwaps[] = {{u"WooferCenterSwap", kWooferCenterSwap}, {u"SideBackSwap", kSideBackSwap}};
    for (const auto& swap : kSwaps)
        if (auto* button = dynamic_cast<CxSkinButton2*>(FindControl(swap.button))) {
            int32_t on = 0;
            button->SetCheckState(
                ReadInt(type, swap.property, PropertyValue_Integer, &on) && on == 1, 0);
        }
    if (rootPanel != nullptr)
        rootPanel->Invalidate(1);
}

// Stops at the first of the four properties that differs.
int CSpeakerSettingHandler::IsDeviceStateChanged() {
    const int32_t type = GetEndpointType();
    for (const char16_t* property :
         {kChannelCount, kChannelCopy, kWooferCenterSwap, kSideBackSwap}) {
        // What the device says now against what the page last read; an unreadable value is 0.
        int32_t live = 0, cached = 0;
        if (page_property::LiveDiffersFromKept(type, property, PropertyValue_Integer, &live,
                                               &cached))
            return 1;
    }
    return 0;
}

// Filters the room order down to the speakers of the current layout: 2 channels give 0, 1; 4 give
// 0, 1, 3, 2; 6 give 0, 4, 1, 3, 2, 5; 8 give the whole order. Visibility is computed from
// channelCount, not read from the controls, so channelCount must be current.
void CSpeakerSettingHandler::StartSpeakerTest() {
    std::vector<int> channels;
    for (int channel : kTestOrder) {
        const char16_t* image = ImageOf(channel);
        if (channel == 0 || channel == 1 || (image != nullptr && GetControlVisible(image)))
            channels.push_back(channel);
    }
    if (CSpeakerTest* test = Test())
        test->PlayAll(channels);
}
