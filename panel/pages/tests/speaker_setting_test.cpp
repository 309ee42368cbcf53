// The speaker setting page and the speaker test, headless against the binding double: the page
// shows the device's channel count with the images and groups of that layout, the count buttons
// write it (stopping a tone, switching the stereo surround off above two channels), the three
// toggles write their switches and put the button back when the device refuses, the test button
// plays every speaker of the layout in the page's order, one tone after the end of the other,
// an image click plays its speaker, clicks closer than the gate are taken once, and a tone that
// cannot play leaves the page idle again.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "panel/pages/speaker_setting_handler.h"
#include "panel/pages/speaker_test.h"
#include "panel/pages/tests/pages_support.h"
#include "panel/pages/tests/speaker_pages_fixture.h"
#include "panel/skin/skin_radio_button.h"
#include "platform/testing/drawing_environment.h"

namespace {

using pages_test::SpeakerPagesTest;

// Makes one 20 by 20 element of page markup. The caller picks the tag, so radio buttons, check
// boxes and plain buttons share this text; extra goes in just before the closing slash and must be
// whole attributes, such as the GroupName of the count buttons.
std::string Checkable(const char* tag, const char* name, int left, int top,
                      const char* extra = "") {
    return std::string("  <") + tag + " Name=\"" + name + "\" Left=\"" + std::to_string(left) +
           "\" Top=\"" + std::to_string(top) +
           "\" Width=\"20\" Height=\"20\" Image.Normal=\"plain.png\" " + extra + "/>\n";
}

// Every control the page looks for, apart enough to be clicked one by one.
std::string SettingPage() {
    std::string page = "<Canvas Name=\"SpeakerSetting\" Width=\"520\" Height=\"390\">\n";
    page += Checkable("RadioButton", "Channels2", 10, 10, "GroupName=\"Count\"");
    // The panels for 4, 6 and 8 channels start at 40, 70 and 100, which leaves 10 pixels between
    // neighbours. Each radio button sits at 0,0 because its panel carries the position. The panel
    // is what the page hides when the device takes fewer channels.
    int left = 40;
    for (const char* count : {"4", "6", "8"}) {
        page += std::string("  <Panel Name=\"Canvas_Channels") + count + "\" Left=\"" +
                std::to_string(left) + "\" Top=\"10\" Width=\"20\" Height=\"20\">\n";
        page += "  " + Checkable("RadioButton", (std::string("Channels") + count).c_str(), 0, 0,
                                 "GroupName=\"Count\"");
        page += "  </Panel>\n";
        left += 30;
    }
    // Shares the group "Count" with the channel buttons, so checking one of them clears the others
    // even though some sit in panels of their own.
    page += Checkable("RadioButton", "HeadPhone", 140, 10, "GroupName=\"Count\"");
    page +=
        "  <Panel Name=\"Canvas_ChannelCopy\" Left=\"10\" Top=\"40\" Width=\"100\" "
        "Height=\"20\">\n";
    page += "  " + Checkable("CheckBox", "ChannelCopy", 0, 0);
    page +=
        "    <TextBlock Name=\"ChannelCopy_Text\" Left=\"30\" Top=\"0\" Width=\"60\" "
        "Height=\"20\" Text=\"copy\"/>\n  </Panel>\n";
    page +=
        "  <Panel Name=\"Canvas_WooferCenterSwap\" Left=\"120\" Top=\"40\" Width=\"20\" "
        "Height=\"20\">\n";
    page += "  " + Checkable("CheckBox", "WooferCenterSwap", 0, 0) + "  </Panel>\n";
    page += Checkable("CheckBox", "SideBackSwap", 150, 40);
    // The test button and the images show what plays: buttons whose check the page sets.
    page += Checkable("Button", "BtnSpeakerTest", 180, 40);
    // The images form a row of their own at the same step of 30, in the order of kSpeakerChannels:
    // the entry at index 0 is at 10, the one at index 7 at 220.
    left = 10;
    for (const auto& speaker : kSpeakerChannels) {
        page += Checkable("Button", plat::U8(speaker.image).c_str(), left, 100);
        left += 30;
    }
    return page + "</Canvas>\n";
}

// Starts each test with a device that takes eight channels and accepts tones, and with a sound
// file for every speaker. A test narrows this before it opens the page, or changes it later and
// refreshes or clicks again.
class SpeakerSetting : public SpeakerPagesTest {
protected:
    void SetUp() override {
        // The base class has to run first: it sets up the skin and the dialog that the page is
        // added to. The dialog is shown only in Open, so a page file written after this call is
        // still in time.
        SpeakerPagesTest::SetUp();
        // The file name matches the page name given to Open.
        WriteSkin("SpeakerSetting.zml", SettingPage());
        for (const auto& speaker : kSpeakerChannels)
            folder.Write("Program/sound/" + plat::U8(speaker.file), "RIFF");
        driver.playTones = true;
        driver.maxChannels = 8;
    }
    // The count has to be in the device before the page opens so that the first display already
    // uses it. Open then clears the recorded calls and writes, so a test sees only what its own
    // steps cause.
    void OpenWith(int32_t channels) {
        SetInteger(u"DevChannelNumControl", channels);
        Open(u"SpeakerSetting");
    }
    CSpeakerSettingHandler* Setting() { return dynamic_cast<CSpeakerSettingHandler*>(Page()); }
    // A missing button also counts as unchecked, so an expected false does not prove that the
    // control exists.
    bool Checked(const std::u16string& name) {
        CxSkinButton2* button = Button(name);
        return button != nullptr && button->GetCheckState() != 0;
    }
    // The channels whose tones the device was asked to play since the last look.
    std::vector<int> TakeTones() {
        // Empties the whole call record, not just the tones: a StopTestSound made before this is
        // dropped. A test that checks for a stop must read driver.TakeCalls itself. The channel is
        // the number after the last blank of the call.
        std::vector<int> channels;
        for (const std::string& call : driver.TakeCalls())
            if (call.rfind("PlayTestSound ", 0) == 0)
                channels.push_back(std::stoi(call.substr(call.rfind(' ') + 1)));
        return channels;
    }
    // The device says the tone ended: the configuration library tells the main window on a
    // thread of its own, and the window's thread hands it to the speaker test.
    void ToneEnded() {
        // The join makes sure the event has been handed over before Run handles the window's
        // messages; without it Run could finish first and the test would look at the old state.
        std::thread([] {
            CLumivetDlg::OnDriverEvent(nullptr, nullptr, kVornaEventToneEnd, 0);
        }).join();
        Run();
    }
    // Lets the click gate open again.
    void Wait() { Run(CSettingHandler::kClickGateMs + 1); }
};

TEST_F(SpeakerSetting, ShowsTheDevicesLayout) {
    struct Case {
        int32_t channels;  // -1: the device does not answer
        const char* selected;
        std::vector<const char16_t*> shown;
        std::vector<const char16_t*> hidden;
    };
    // The controls whose visibility depends on the count. The front pair is left out because it
    // shows in every case, so this list is all hidden at 2 channels and all shown at 8.
    const std::vector<const char16_t*> layoutControls = {u"ImgCenter",
                                                         u"ImgWoofer",
                                                         u"ImgLB",
                                                         u"ImgRB",
                                                         u"ImgLS",
                                                         u"ImgRS",
                                                         u"Canvas_ChannelCopy",
                                                         u"Canvas_WooferCenterSwap"};
    // Each step adds to the one before: 4 brings the back pair and channel copy, 6 the centre, the
    // woofer and their swap, 8 the side pair. Without an answer the page looks as with 2 channels,
    // but no count button is checked.
    const Case cases[] = {
        {2, "Channels2", {u"ImgLF", u"ImgRF"}, layoutControls},
        {4,
         "Channels4",
         {u"ImgLB", u"ImgRB", u"Canvas_ChannelCopy"},
         {u"ImgCenter", u"ImgWoofer", u"ImgLS", u"ImgRS", u"Canvas_WooferCenterSwap"}},
        {6,
         "Channels6",
         {u"ImgCenter", u"ImgWoofer", u"ImgLB", u"ImgRB", u"Canvas_ChannelCopy",
          u"Canvas_WooferCenterSwap"},
         {u"ImgLS", u"ImgRS"}},
        {8, "Channels8", layoutControls, {}},
        {-1, "", {u"ImgLF", u"ImgRF"}, layoutControls},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        // Erasing the key is how the double gives no answer. The 1 in the key is the speaker
        // endpoint, the same prefix the recorded writes carry.
        if (c.channels < 0)
            driver.integers.erase(
                panel_test::DriverInstanceDouble::Key(1, u"DevChannelNumControl"));
        else
            SetInteger(u"DevChannelNumControl", c.channels);
        // Only the first case opens the window, after its count is set. The later ones change the
        // device under the open page and rely on Refresh to show it.
        if (main == nullptr)
            Open(u"SpeakerSetting");
        Setting()->Refresh(true);
        for (const char* radio : {"Channels2", "Channels4", "Channels6", "Channels8", "HeadPhone"})
            EXPECT_EQ(Checked(plat::U16(radio)), std::string(radio) == c.selected) << radio;
        for (const char16_t* name : c.shown)
            EXPECT_TRUE(Visible(name)) << plat::U8(name);
        for (const char16_t* name : c.hidden)
            EXPECT_FALSE(Visible(name)) << plat::U8(name);
        // An unreadable count is kept as 0, not as the -1 of the table.
        EXPECT_EQ(Setting()->channelCount, std::max(0, c.channels));
    }
}

TEST_F(SpeakerSetting, ShowsOnlyTheCountsTheDeviceTakesAndItsSwitches) {
    // The limit is set before opening and stays 6 for the whole test, so the panel for 8 must be
    // hidden while the lower ones remain.
    driver.maxChannels = 6;
    SetInteger(u"Enable_SwapLfeCn_LFX", 1);
    SetInteger(u"Enable_SwapSrBk_LFX", 0);
    SetInteger(u"Enable_Channel_COPY_LFX", 1);
    OpenWith(6);
    EXPECT_TRUE(Visible(u"Canvas_Channels4"));
    EXPECT_TRUE(Visible(u"Canvas_Channels6"));
    EXPECT_FALSE(Visible(u"Canvas_Channels8"));
    EXPECT_TRUE(Checked(u"WooferCenterSwap"));
    EXPECT_FALSE(Checked(u"SideBackSwap"));
    // Channel copy shows only where the endpoint can spread stereo over its speakers.
    EXPECT_FALSE(Visible(u"ChannelCopy"));
    EXPECT_FALSE(Visible(u"ChannelCopy_Text"));
    // The copy switch was 1 from the start; only the feature is new. Refresh has to ask for the
    // feature again, then show the button and its text with the check already right.
    driver.features[u"SpeakerSurroundMax"] = 1;
    Setting()->Refresh(true);
    EXPECT_TRUE(Visible(u"ChannelCopy"));
    EXPECT_TRUE(Visible(u"ChannelCopy_Text"));
    EXPECT_TRUE(Checked(u"ChannelCopy"));
}

TEST_F(SpeakerSetting, ACountClickedWhileAToneplaysStopsItAndShowsTheNewLayout) {
    OpenWith(2);
    Click(u"ImgLF");
    EXPECT_EQ(TakeTones(), std::vector<int>{0});
    ASSERT_EQ(main->speakerTest.playing, 1);
    recorder.Take();
    TakeWrites();

    // Clicked without a wait after the image, so the gate that spaces out test clicks must not
    // hold back a change of count.
    Click(u"Channels6");
    EXPECT_EQ(main->speakerTest.playing, 0);
    // One pause of this length belongs to stopping the tone. It passes in virtual time, so the
    // test does not really wait.
    EXPECT_EQ(pauses, std::vector<DWORD>{CSpeakerTest::kSwitchPauseMs});
    EXPECT_EQ(Integer(u"DevChannelNumControl"), 6);
    // This test gives the device neither a stereo surround switch nor a bit depth, so the count is
    // the only write. The next test sets both and sees three writes.
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"1.DevChannelNumControl"});
    for (const char16_t* shown :
         {u"ImgCenter", u"ImgWoofer", u"ImgLB", u"ImgRB", u"Canvas_WooferCenterSwap"})
        EXPECT_TRUE(Visible(shown)) << plat::U8(shown);
    EXPECT_FALSE(Visible(u"ImgLS"));
    EXPECT_FALSE(Visible(u"ImgRS"));
    EXPECT_FALSE(Checked(u"ImgLF"));
    // Channel copy is reported although it was not written. For each property the status panel
    // hears first, then the profile panel.
    EXPECT_EQ(recorder.Take(),
              (std::vector<std::string>{
                  "status:DevChannelNumControl", "changed:Speaker.DevChannelNumControl",
                  "status:Enable_Channel_COPY_LFX", "changed:Speaker.Enable_Channel_COPY_LFX"}));
    // The same count again writes nothing.
    Setting()->SetChannelCount(6);
    // Calls the method directly, so the check does not depend on what a click on an already
    // selected radio button does.
    EXPECT_TRUE(TakeWrites().empty());
}

TEST_F(SpeakerSetting, MoreThanTwoChannelsSwitchTheStereoSurroundOffAndApplyTheFormat) {
    // The surround must be on beforehand, otherwise there would be nothing to switch off and no
    // second write to see.
    SetInteger(u"Enable_VERDIK_HPSPK_LFX", 1);
    SetInteger(u"TovuSurround71Control", 0);
    SetInteger(u"DevBitDepthControl", app->settings->SpeakerBitDepth);
    OpenWith(2);
    Click(u"Channels4");
    EXPECT_EQ(Integer(u"Enable_VERDIK_HPSPK_LFX"), 0);
    // The order matters here: the count goes first, then the surround switch, and the sample rate
    // last.
    EXPECT_EQ(TakeWrites(),
              (std::vector<std::string>{"1.DevChannelNumControl", "1.Enable_VERDIK_HPSPK_LFX",
                                        "1.DevSampleRateControl"}));
    const auto changes = recorder.Take();
    EXPECT_NE(std::find(changes.begin(), changes.end(), "status:Enable_VERDIK_HPSPK_LFX"),
              changes.end());
    // A count the device refuses changes nothing.
    driver.failingWrites.insert(panel_test::DriverInstanceDouble::Key(1, u"DevChannelNumControl"));
    // The click selects the button for 8 within its group, so the page has to move the selection
    // back to 4 once the write fails. No change may be reported to the side panels.
    Click(u"Channels8");
    EXPECT_EQ(Setting()->channelCount, 4);
    EXPECT_FALSE(Visible(u"ImgLS"));
    EXPECT_TRUE(Checked(u"Channels4"));
    EXPECT_FALSE(Checked(u"Channels8"));
    EXPECT_TRUE(recorder.Take().empty());
}

TEST_F(SpeakerSetting, TogglesWriteTheirSwitchesAndAFailedWritePutsTheButtonBack) {
    // Without this feature the channel copy button is hidden and could not be clicked. Eight
    // channels bring up the panels of the other toggles too.
    driver.features[u"SpeakerSurroundMax"] = 1;
    OpenWith(8);
    struct Case {
        const char16_t* button;
        const char16_t* property;
        int32_t before;  // -1: unreadable
        bool refused;
        int32_t after;
        bool checked;
    };
    // Only 1 counts as on. A switch that is unreadable or holds 7 is treated as off, so a click
    // writes 1. In the refused cases the device value and the check both stay as they were: 0
    // stays unchecked, 1 stays checked.
    const Case cases[] = {
        {u"SideBackSwap", u"Enable_SwapSrBk_LFX", 0, false, 1, true},
        {u"SideBackSwap", u"Enable_SwapSrBk_LFX", 1, false, 0, false},
        {u"WooferCenterSwap", u"Enable_SwapLfeCn_LFX", -1, false, 1, true},
        {u"WooferCenterSwap", u"Enable_SwapLfeCn_LFX", 7, false, 1, true},
        {u"WooferCenterSwap", u"Enable_SwapLfeCn_LFX", 0, true, 0, false},
        {u"ChannelCopy", u"Enable_Channel_COPY_LFX", 1, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::U8(c.button) + " from " + std::to_string(c.before));
        const std::u16string key = panel_test::DriverInstanceDouble::Key(1, c.property);
        if (c.before < 0)
            driver.integers.erase(key);
        else
            SetInteger(c.property, c.before);
        // The device value was changed without a refresh, so the button is set by hand to match it
        // before the click.
        Button(c.button)->SetCheckState(c.before == 1, 0);
        driver.failingWrites.clear();
        if (c.refused)
            driver.failingWrites.insert(key);
        recorder.Take();
        Click(c.button);
        EXPECT_EQ(Integer(c.property), c.refused ? c.before : c.after);
        EXPECT_EQ(Checked(c.button), c.checked);
        const auto changes = recorder.Take();
        // A change is reported exactly when the write was accepted.
        EXPECT_EQ(changes.empty(), c.refused);
    }
    // Channel copy switched on switches the matrix decoders off.
    driver.failingWrites.clear();
    // The button is still checked from the last case while the device now holds 0. The click must
    // switch copy on all the same, which shows in the two decoder writes after it.
    SetInteger(u"Enable_Channel_COPY_LFX", 0);
    TakeWrites();
    Click(u"ChannelCopy");
    EXPECT_EQ(TakeWrites(),
              (std::vector<std::string>{"1.Enable_Channel_COPY_LFX", "1.Enable_MXIIX_LFX",
                                        "1.Enable_NEXAPC_LFX"}));
}

TEST_F(SpeakerSetting, TheTestPlaysEverySpeakerOfTheLayoutInTurn) {
    struct Case {
        int32_t channels;
        std::vector<int> order;
    };
    // The numbers are indexes into kSpeakerChannels. With 8 channels the round goes from front
    // left (0) over the centre (4) to front right (1), on through the sides and the back, and ends
    // with the woofer (5). Smaller layouts keep this order and leave out the speakers they lack.
    const Case cases[] = {
        {2, {0, 1}},
        {4, {0, 1, 3, 2}},
        {6, {0, 4, 1, 3, 2, 5}},
        {8, {0, 4, 1, 7, 3, 2, 6, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        SetInteger(u"DevChannelNumControl", c.channels);
        if (main == nullptr)
            Open(u"SpeakerSetting");
        Setting()->Refresh(true);
        // The previous case clicked the same button, so the gate has to open before it takes
        // another click.
        Wait();
        Click(u"BtnSpeakerTest");
        EXPECT_TRUE(Checked(u"BtnSpeakerTest"));
        std::vector<int> played = TakeTones();
        // With 2 channels the click gives {0}, the first end adds 1 and the second end adds
        // nothing. The size check catches a tone that starts too early or not at all, and keeps
        // played.back() from running on an empty list.
        for (size_t i = 0; i < c.order.size(); ++i) {
            ASSERT_EQ(played.size(), i + 1);
            // The tone's image shows, and no image takes a click until the last tone ends.
            const char16_t* image = kSpeakerChannels[played.back()].image;
            EXPECT_TRUE(Checked(image));
            EXPECT_EQ(Button(u"ImgRF")->clickArmed, 0);
            ToneEnded();
            EXPECT_FALSE(Checked(image));
            const std::vector<int> next = TakeTones();
            played.insert(played.end(), next.begin(), next.end());
        }
        EXPECT_EQ(played, c.order);
        EXPECT_EQ(main->speakerTest.playing, 0);
        EXPECT_FALSE(Checked(u"BtnSpeakerTest"));
        // All images take clicks again, including those the current layout hides.
        for (const auto& speaker : kSpeakerChannels)
            EXPECT_EQ(Button(speaker.image)->clickArmed, 1) << plat::U8(speaker.image);
    }
}

TEST_F(SpeakerSetting, ClicksCloserThanTheGateAreTakenOnceAndASecondClickStops) {
    OpenWith(2);
    Click(u"BtnSpeakerTest");
    EXPECT_EQ(TakeTones(), std::vector<int>{0});
    // At once again: ignored, the test goes on.
    Click(u"BtnSpeakerTest");
    EXPECT_EQ(main->speakerTest.playing, 1);
    EXPECT_TRUE(Checked(u"BtnSpeakerTest"));
    // Neither a stop nor a second tone may have reached the device.
    EXPECT_TRUE(driver.TakeCalls().empty());
    // Later: it stops the test.
    Wait();
    Click(u"BtnSpeakerTest");
    EXPECT_EQ(main->speakerTest.playing, 0);
    EXPECT_FALSE(Checked(u"BtnSpeakerTest"));
    EXPECT_FALSE(Checked(u"ImgLF"));
    EXPECT_EQ(driver.TakeCalls(), std::vector<std::string>{"StopTestSound"});
    // The list covers the whole test, so a single entry also shows that starting a tone adds no
    // pause; only the stop does.
    EXPECT_EQ(pauses, std::vector<DWORD>{CSpeakerTest::kSwitchPauseMs});
}

TEST_F(SpeakerSetting, AnImageClickPlaysItsSpeakerAndOneWhileAToneplaysOnlyClearsItsImage) {
    OpenWith(8);
    Click(u"ImgRS");
    EXPECT_EQ(TakeTones(), std::vector<int>{7});
    EXPECT_TRUE(Checked(u"ImgRS"));
    Wait();
    // Another image's clicks while the tone plays: the first only arms it again, the next only
    // clears its check.
    Button(u"ImgLB")->SetCheckState(1, 0);
    Click(u"ImgLB");
    EXPECT_TRUE(Checked(u"ImgLB"));
    Wait();
    Click(u"ImgLB");
    EXPECT_FALSE(Checked(u"ImgLB"));
    EXPECT_TRUE(TakeTones().empty());
    EXPECT_TRUE(Checked(u"ImgRS"));
    // A tone started from an image stands alone: its end starts no other speaker and leaves the
    // test idle.
    ToneEnded();
    EXPECT_FALSE(Checked(u"ImgRS"));
    EXPECT_EQ(main->speakerTest.playing, 0);
    for (const auto& speaker : kSpeakerChannels)
        EXPECT_EQ(Button(speaker.image)->clickArmed, 1) << plat::U8(speaker.image);
}

TEST_F(SpeakerSetting, AToneThatCannotPlayLeavesThePageIdle) {
    // Without the centre's file its image plays nothing and shows nothing.
    std::filesystem::remove(folder.Native("Program/sound/Center.wav"));
    OpenWith(8);
    Click(u"ImgCenter");
    EXPECT_TRUE(TakeTones().empty());
    EXPECT_FALSE(Checked(u"ImgCenter"));
    EXPECT_EQ(main->speakerTest.playing, 0);
    EXPECT_EQ(Button(u"ImgLF")->clickArmed, 1);
    // The test of all speakers passes it over.
    Wait();
    Click(u"BtnSpeakerTest");
    std::vector<int> played = TakeTones();
    // The bound of 8 ends the loop even if the test never went idle; a wrong order then shows up
    // in the comparison below.
    for (int i = 0; i < 8 && main->speakerTest.playing; ++i) {
        ToneEnded();
        const auto next = TakeTones();
        played.insert(played.end(), next.begin(), next.end());
    }
    // The order for 8 channels without the centre's 4: the speaker before it is followed directly
    // by the one after it.
    EXPECT_EQ(played, (std::vector<int>{0, 1, 7, 3, 2, 6, 5}));

    // A device that refuses the tone: no end would ever come, so the test is idle at once.
    driver.playTones = false;
    Wait();
    Click(u"ImgLF");
    // The double records the request even when it refuses it, so the attempt is visible although
    // nothing plays.
    EXPECT_EQ(TakeTones(), std::vector<int>{0});
    EXPECT_EQ(main->speakerTest.playing, 0);
    EXPECT_FALSE(Checked(u"ImgLF"));
    Wait();
    Click(u"BtnSpeakerTest");
    EXPECT_EQ(main->speakerTest.playing, 0);
    // The round itself must end too, not just the tone, because no end event will come to move it
    // on.
    EXPECT_EQ(main->speakerTest.playAll, 0);
    EXPECT_FALSE(Checked(u"BtnSpeakerTest"));
    EXPECT_EQ(Button(u"ImgRF")->clickArmed, 1);
}

TEST_F(SpeakerSetting, LeavingThePageStopsTheToneOnAWorker) {
    OpenWith(2);
    Click(u"BtnSpeakerTest");
    ASSERT_EQ(TakeTones(), std::vector<int>{0});
    // Called directly instead of opening another page. The state and the stop are checked as soon
    // as it returns, and the listener must be cleared so that the speaker test keeps no pointer to
    // a page that has been left.
    Page()->OnDeactivate();
    EXPECT_EQ(main->speakerTest.playing, 0);
    EXPECT_EQ(main->speakerTest.listener, nullptr);
    EXPECT_EQ(driver.TakeCalls(), std::vector<std::string>{"StopTestSound"});
    // The end of the stopped tone changes nothing.
    ToneEnded();
    EXPECT_TRUE(driver.TakeCalls().empty());
    // Nothing plays: nothing to stop.
    Page()->OnDeactivate();
    EXPECT_TRUE(driver.TakeCalls().empty());
}

TEST_F(SpeakerSetting, WatchesItsFourSwitchesForChangesMadeElsewhere) {
    driver.features[u"SpeakerSurroundMax"] = 1;
    OpenWith(4);
    EXPECT_EQ(Setting()->IsDeviceStateChanged(), 0);
    for (const char16_t* property : {u"DevChannelNumControl", u"Enable_Channel_COPY_LFX",
                                     u"Enable_SwapLfeCn_LFX", u"Enable_SwapSrBk_LFX"}) {
        SCOPED_TRACE(plat::U8(property));
        // Integer gives -1000 for a property without a value, so the new value differs from the
        // old one in every case: a count of 4 becomes 8, and so does a missing switch. Only the
        // difference matters here, not whether 8 makes sense for a switch.
        const int32_t was = Integer(property);
        SetInteger(property, was == 8 ? 6 : 8);
        EXPECT_EQ(Setting()->IsDeviceStateChanged(), 1);
        // Refresh takes over the new value as the known one. Without it the first change would
        // still be pending and hide whether the next property is watched.
        Setting()->Refresh(false);
        EXPECT_EQ(Setting()->IsDeviceStateChanged(), 0);
    }
}

TEST_F(SpeakerSetting, DefaultsGoOnlyIntoADeviceWithoutAChannelCount) {
    // Runs without an open page, so the writes can come only from the defaults.
    CSettingHandler::InitDefaults(EndpointType_Speaker);
    EXPECT_EQ(TakeWrites(),
              (std::vector<std::string>{"1.DevChannelNumControl", "1.Enable_SwapSrBk_LFX",
                                        "1.Enable_SwapLfeCn_LFX", "1.Enable_Channel_COPY_LFX"}));
    EXPECT_EQ(Integer(u"DevChannelNumControl"), 2);
    // A count alone is enough to hold back all four defaults, so a device that is already set up
    // keeps its switches as well.
    SetInteger(u"DevChannelNumControl", 8);
    CSettingHandler::InitDefaults(EndpointType_Speaker);
    EXPECT_TRUE(TakeWrites().empty());
}

}  // namespace
