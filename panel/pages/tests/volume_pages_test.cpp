// The volume pages against the device binding's double: the loudspeaker page (master, balance,
// mute, the channel pairs of the endpoint's layout, their link buttons and dB boxes) and the
// microphone page (level with pins, mute, the second stage where the device offers it,
// listen-to-device), with what each writes to the device and announces to the main handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "panel/pages/microphone_vol_handler.h"
#include "panel/pages/page_property.h"
#include "panel/pages/speaker_vol_handler.h"
#include "panel/pages/tests/effect_pages_fixture.h"
#include "panel/pages/tests/page_host.h"
#include "panel/shell/app_settings.h"
#include "platform/testing/drawing_environment.h"

namespace {

using pages_test::kButtonLook;
using pages_test::kSliderLook;

std::string Pair(const char* key, const char* left, const char* leftBox, int leftTag,
                 const char* right, const char* rightBox, int rightTag, const char* link, int top) {
    auto slider = [](const char* name, int tag, int x) {
        return std::string("    <Slider Name=\"") + name + "\" Left=\"" + std::to_string(x) +
               "\" Top=\"0\" Width=\"100\" Height=\"20\" Tag=\"" + std::to_string(tag) + "\" " +
               kSliderLook + "/>\n";
    };
    auto box = [](const char* name, int tag, int x) {
        return std::string("    <TextBox Name=\"") + name + "\" Left=\"" + std::to_string(x) +
               "\" Top=\"0\" Width=\"50\" Height=\"20\" Tag=\"" + std::to_string(tag) + "\"/>\n";
    };
    return std::string("  <Canvas Name=\"Canvas") + key + "\" Left=\"0\" Top=\"" +
           std::to_string(top) + "\" Width=\"500\" Height=\"24\">\n" + slider(left, leftTag, 0) +
           box(leftBox, leftTag, 110) + "    <Button Name=\"" + link +
           "\" Left=\"170\" Top=\"0\" Width=\"20\" Height=\"20\" " + kButtonLook + "/>\n" +
           slider(right, rightTag, 200) + box(rightBox, rightTag, 310) + "  </Canvas>\n";
}

// The loudspeaker page's controls, each pair in its panel, with the device's channel order.
std::string SpeakerMarkup() {
    return std::string(
               "<Canvas Name=\"SpeakerVol\" Width=\"520\" Height=\"390\">\n"
               "  <Canvas Name=\"CanvasMaster\" Left=\"0\" Top=\"0\" Width=\"500\" Height=\"24\">\n"
               "    <Button Name=\"MasterMute\" Left=\"0\" Top=\"0\" Width=\"20\" Height=\"20\" ") +
           kButtonLook +
           "/>\n"
           "    <Slider Name=\"MasterVol\" Left=\"30\" Top=\"0\" Width=\"200\" Height=\"20\" " +
           kSliderLook +
           "/>\n"
           "    <TextBox Name=\"MasterdB\" Left=\"240\" Top=\"0\" Width=\"50\" Height=\"20\" "
           "Tag=\"-1\"/>\n"
           "  </Canvas>\n"
           "  <Canvas Name=\"CanvasBalance\" Left=\"0\" Top=\"30\" Width=\"500\" Height=\"24\">\n"
           "    <Slider Name=\"MasterBalance\" Left=\"30\" Top=\"0\" Width=\"200\" Height=\"20\" " +
           kSliderLook +
           "/>\n"
           "  </Canvas>\n" +
           Pair("Front", "FrontLeft", "LFdB", 0, "FrontRight", "RFdB", 1, "FrontBalance", 60) +
           Pair("Rear", "RearLeft", "LBdB", 4, "RearRight", "RBdB", 5, "RearBalance", 90) +
           Pair("CW", "CWLeft", "CdB", 2, "CWRight", "WdB", 3, "CWBalance", 120) +
           Pair("Side", "SideLeft", "LSdB", 6, "SideRight", "RSdB", 7, "SideBalance", 150) +
           "</Canvas>\n";
}

constexpr int32_t kSpeaker = EndpointType_Speaker;
constexpr int32_t kMic = EndpointType_MicIn;

// A volume page whose message boxes the test answers, as the effect pages' tests do: each box
// shown is noted by the key of its text.
template <class Page>
class AnsweringPage : public Page {
protected:
    void SetUp() override {
        Page::SetUp();
        this->app.reset();
        answering = std::make_unique<pages_test::CAnsweringSubsystems>(this->subsystems.get());
        this->app = std::make_unique<CLumivetApp>(answering.get());
        this->app->InitPaths();
        this->app->settings = std::make_unique<AppSettings>(*this->app, 0x0409);
        this->app->settings->WelcomeMsg = 0;
        this->app->languageTable = std::make_unique<LanguageTable>();
        for (const auto& [key, text] : pages_test::kPageTexts)
            this->app->SetLanguageText(key, text);
        this->app->isVistaOrLater = 1;
    }
    std::vector<std::string> TakeBoxes() {
        std::vector<std::string> taken;
        taken.swap(answering->boxes);
        return taken;
    }
    std::unique_ptr<pages_test::CAnsweringSubsystems> answering;
};

// A slider reports each step of a drag and then its release.
constexpr int kDragStep = page_property::kDragStep;
constexpr int kReleased = page_property::kFinalPosition;

class SpeakerVolPage : public pages_test::PageHostTest {
protected:
    void SetUp() override {
        PageHostTest::SetUp();
        WriteSkin("SpeakerVol.zml", SpeakerMarkup());
        // An 8-channel speaker, -64 dB to 0 dB in 0.5 dB steps, every channel at 0.5 (-32 dB).
        Float(kSpeaker, u"GetMaxVol") = 0;
        Float(kSpeaker, u"GetMinVol") = -64;
        Float(kSpeaker, u"GetVolStep") = 0.5f;
        for (int channel = -1; channel < 8; ++channel) {
            Channel(channel, 0.5f, -32);
        }
        Integer(kSpeaker, u"MuteControl") = 0;
        for (const char16_t* link :
             {u"__FrontBalance", u"__RearBalance", u"__CWBalance", u"__SideBalance"})
            Integer(kSpeaker, link) = 1;
        driver.maxChannels = 8;
    }
    void Channel(int channel, float scalar, float db) {
        const std::u16string at = u"@" + plat::U16(std::to_string(channel));
        Float(kSpeaker, u"VolumeScalarControl" + at) = scalar;
        Float(kSpeaker, u"VolumeControl" + at) = db;
    }
    float Scalar(int channel) {
        return Float(kSpeaker, u"VolumeScalarControl@" + plat::U16(std::to_string(channel)));
    }
    CSpeakerVolHandler* Page() { return dynamic_cast<CSpeakerVolHandler*>(handler); }
};

TEST_F(SpeakerVolPage, ShowsTheDevicesLevelsAndOnlyThePairsOfTheEndpointsLayout) {
    Channel(-1, 0.75f, -16);
    Channel(1, 0.25f, -48);
    Channel(3, 0.2f, -80);  // below the device's floor: shown at the floor
    Open(u"SpeakerVol");
    EXPECT_FLOAT_EQ(Slider(u"MasterVol")->GetPos(), 75);
    EXPECT_EQ(Text(u"MasterdB"), "-16.0");
    EXPECT_FLOAT_EQ(Slider(u"FrontRight")->GetPos(), 25);
    EXPECT_EQ(Text(u"RFdB"), "-48.0");
    EXPECT_EQ(Text(u"WdB"), "-64.0");
    EXPECT_EQ(Button(u"FrontBalance")->GetCheckState(), 1);

    // The pairs by the endpoint's channels: front for stereo, rear from four, centre and
    // subwoofer from six, side with eight.
    const struct {
        uint32_t channels;
        bool front, rear, cw, side;
    } kLayouts[] = {
        {0, true, false, false, false}, {2, true, false, false, false},
        {4, true, true, false, false},  {6, true, true, true, false},
        {8, true, true, true, true},
    };
    for (const auto& c : kLayouts) {
        driver.maxChannels = c.channels;
        handler->Refresh(false);
        EXPECT_EQ(Find<CxSkinCtrl>(u"CanvasFront")->visible, c.front ? 1 : 0) << c.channels;
        EXPECT_EQ(Find<CxSkinCtrl>(u"CanvasRear")->visible, c.rear ? 1 : 0) << c.channels;
        EXPECT_EQ(Find<CxSkinCtrl>(u"CanvasCW")->visible, c.cw ? 1 : 0) << c.channels;
        EXPECT_EQ(Find<CxSkinCtrl>(u"CanvasSide")->visible, c.side ? 1 : 0) << c.channels;
    }
    // Channels the layout does not have are not read.
    driver.maxChannels = 2;
    driver.reads.clear();
    handler->Refresh(false);
    for (const std::string& read : driver.reads)
        EXPECT_EQ(read.find("@4"), std::string::npos) << read;

    // Without the endpoint the master and balance panels are disabled.
    driver.inactive = {kSpeaker};
    handler->Refresh(false);
    EXPECT_EQ(Find<CxSkinCtrl>(u"CanvasMaster")->IsEnabled(0), FALSE);
    EXPECT_EQ(Find<CxSkinCtrl>(u"CanvasBalance")->IsEnabled(0), FALSE);
}

TEST_F(SpeakerVolPage, TheMasterSliderSetsEveryChannelAndTellsTheMainHandler) {
    Open(u"SpeakerVol");
    TakeWrites();
    driver.reads.clear();
    Page()->OnSliderPosChanged(u"MasterVol", 75, 0);
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"1.VolumeScalarControl@-1"});
    // The page then shows the level of the master and of each channel, each read once.
    for (const char* level :
         {"1.VolumeControl@-1", "1.VolumeControl@0", "1.VolumeControl@1", "1.VolumeControl@7"})
        EXPECT_EQ(std::count(driver.reads.begin(), driver.reads.end(), level), 1) << level;
    EXPECT_FLOAT_EQ(Scalar(-1), 0.75f);
    EXPECT_EQ(TakeNotices(), std::vector<std::string>{"Speaker.VolumeControl@-1|0"});

    // The balance slider cuts its position to a whole number and announces nothing: 62.9 with
    // the master at 0.75 puts the left side at (100 - 62) x 75 / 50 = 57.
    Page()->OnSliderPosChanged(u"MasterBalance", 62.9f, 0);
    EXPECT_NEAR(Scalar(0), 0.57f, 1e-6);
    EXPECT_NEAR(Scalar(1), 0.75f, 1e-6);
    EXPECT_TRUE(TakeNotices().empty());
}

TEST_F(SpeakerVolPage, ALinkedChannelMovesItsPartnerByTheSameStepWithinTheRange) {
    Channel(0, 0.60f, -25.6f);
    Channel(1, 0.95f, -3.2f);
    Channel(-1, 0.95f, -3.2f);
    Open(u"SpeakerVol");
    const struct {
        int link;
        float partnerAfter;
    } kCases[] = {{1, 1.0f}, {0, 0.95f}};
    for (const auto& c : kCases) {
        Channel(0, 0.60f, -25.6f);
        Channel(1, 0.95f, -3.2f);
        Integer(kSpeaker, u"__FrontBalance") = c.link;
        handler->Refresh(false);
        TakeNotices();
        Page()->OnSliderPosChanged(u"FrontLeft", 70, 0);
        EXPECT_NEAR(Scalar(0), 0.70f, 1e-6) << c.link;
        EXPECT_NEAR(Scalar(1), c.partnerAfter, 1e-6) << c.link;
        EXPECT_NEAR(Slider(u"FrontRight")->GetPos(), c.link ? 100 : 95, 1e-4) << c.link;
        // The master is written back with its own level, and the channel is announced.
        EXPECT_NEAR(Scalar(-1), 0.95f, 1e-6);
        EXPECT_EQ(TakeNotices(), std::vector<std::string>{"Speaker.VolumeControl@0|0"});
    }
}

// What a level typed into the master box writes (in dB, at channel -1) and then shows; the
// device's range is -64 to 0 dB. Texts that read as a number out of range take the nearer limit;
// what cannot be read as a level (letters, an empty box, a stray '-') keeps the level the master
// holds (-30 dB here): nothing is written and nothing announced, and never 0 dB, the loudest.
struct TypedCase {
    const char16_t* typed;
    bool taken;
    float written;
};
const TypedCase kMasterTyped[] = {
    {u"-20", true, -20},      {u"5", true, 0},
    {u"-5-", false, 0},       {u"5-", false, 0},
    {u"", false, 0},          {u"abc", false, 0},
    {u"x", false, 0},         {u"1e9", false, 0},
    {u"-inf", false, 0},      {u"nan", false, 0},
    {u"-3,5", false, 0},      {u"dB", false, 0},
    {u"-12.5", true, -12.5f}, {u".5", true, 0},
    {u"-100", true, -64},     {u"--", false, 0},
    {u"-12.5dB", false, 0},   {u"abc5", false, 0},
    {u"5abc", false, 0},      {u"  -12.5 ", true, -12.5f},
    {u"- 5", false, 0},
};

TEST_F(SpeakerVolPage, ALevelTypedIntoTheMasterBoxIsClampedAndAnnouncedOrKeepsTheLevel) {
    Open(u"SpeakerVol");
    for (const TypedCase& c : kMasterTyped) {
        const std::string what = plat::U8(c.typed);
        Float(kSpeaker, u"VolumeControl@-1") = -30;
        handler->Refresh(false);
        TakeWrites();
        TakeNotices();
        EXPECT_EQ(Page()->OnTextEnter(u"MasterdB", c.typed), c.taken) << what;
        const auto writes = TakeWrites();
        if (!c.taken) {
            EXPECT_TRUE(writes.empty()) << what;
            EXPECT_FLOAT_EQ(Float(kSpeaker, u"VolumeControl@-1"), -30) << what;
            EXPECT_EQ(Text(u"MasterdB"), "-30.0") << what;
            EXPECT_TRUE(TakeNotices().empty()) << what;
            continue;
        }
        ASSERT_FALSE(writes.empty()) << what;
        EXPECT_EQ(writes.front(), "1.VolumeControl@-1") << what;
        const float written = Float(kSpeaker, u"VolumeControl@-1");
        EXPECT_TRUE(std::isfinite(written)) << what;
        EXPECT_FLOAT_EQ(written, c.written) << what;
        EXPECT_EQ(Text(u"MasterdB"), plat::U8(CVolHandler::FormatDb(c.written))) << what;
        EXPECT_EQ(TakeNotices(), std::vector<std::string>{"Speaker.VolumeControl@-1|0"}) << what;
    }
}

// A channel box: refused texts write nothing and show the device's level again; taken texts
// are clamped; 200 digits read as a huge number and are clamped to the top.
TEST_F(SpeakerVolPage, ALevelTypedIntoAChannelBoxIsRefusedOrClampedAsItReads) {
    Channel(0, 0.5f, -32);
    Integer(kSpeaker, u"__FrontBalance") = 0;
    Open(u"SpeakerVol");
    const struct {
        std::u16string typed;
        bool taken;
        float written;
    } kCases[] = {
        {u"1-5", false, 0},       {u"--3", false, 0},   {u"-", false, 0},
        {u".", false, 0},         {u"1.2.3", false, 0}, {u"nan", false, 0},
        {u"-12.5", true, -12.5f}, {u".5", true, 0},     {u"", false, 0},
        {u"abc", false, 0},       {u"x", false, 0},     {u"-inf", false, 0},
        {u"99", true, 0},         {u"-80", true, -64},  {std::u16string(200, u'9'), true, 0},
        {u"-0.04", true, -0.04f}, {u"x1", false, 0},    {u"abc5", false, 0},
        {u"5abc", false, 0},      {u"1,5", false, 0},   {u"-1e1", false, 0},
    };
    for (const auto& c : kCases) {
        const std::string what = plat::U8(c.typed).substr(0, 12);
        Channel(0, 0.5f, -32);
        TakeWrites();
        TakeNotices();
        EXPECT_EQ(Page()->OnTextEnter(u"LFdB", c.typed), c.taken) << what;
        const auto writes = TakeWrites();
        if (!c.taken) {
            EXPECT_TRUE(writes.empty()) << what;
            EXPECT_EQ(Text(u"LFdB"), "-32.0") << what;
            EXPECT_TRUE(TakeNotices().empty()) << what;
            continue;
        }
        ASSERT_FALSE(writes.empty()) << what;
        EXPECT_EQ(writes.front(), "1.VolumeControl@0") << what;
        EXPECT_FLOAT_EQ(Float(kSpeaker, u"VolumeControl@0"), c.written) << what;
        EXPECT_EQ(Text(u"LFdB"), plat::U8(CVolHandler::FormatDb(c.written))) << what;
        EXPECT_EQ(TakeNotices(), std::vector<std::string>{"Speaker.VolumeControl@0|0"}) << what;
    }
    // An edit left without Enter is discarded when the box loses the focus.
    Channel(0, 0.5f, -20);
    Page()->OnTextKillFocus(u"LFdB", u"-3");
    EXPECT_EQ(Text(u"LFdB"), "-20.0");
}

// Letters typed into a box of a linked pair move neither channel: both keep their levels and
// their boxes show them.
TEST_F(SpeakerVolPage, LettersTypedIntoALinkedChannelBoxKeepBothChannels) {
    Channel(0, 0.5f, -32);
    Channel(1, 0.4f, -38);
    Integer(kSpeaker, u"__FrontBalance") = 1;
    Open(u"SpeakerVol");
    for (const char16_t* typed : {u"x", u"abc", u"", u"-", u"x1", u"abc5", u"1x"}) {
        const std::string what = plat::U8(typed);
        TakeWrites();
        TakeNotices();
        EXPECT_FALSE(Page()->OnTextEnter(u"LFdB", typed)) << what;
        EXPECT_TRUE(TakeWrites().empty()) << what;
        EXPECT_FLOAT_EQ(Float(kSpeaker, u"VolumeControl@0"), -32) << what;
        EXPECT_FLOAT_EQ(Float(kSpeaker, u"VolumeControl@1"), -38) << what;
        EXPECT_FLOAT_EQ(Scalar(1), 0.4f) << what;
        EXPECT_EQ(Text(u"LFdB"), "-32.0") << what;
        EXPECT_EQ(Text(u"RFdB"), "-38.0") << what;
        EXPECT_FLOAT_EQ(Slider(u"FrontRight")->GetPos(), 40) << what;
        EXPECT_TRUE(TakeNotices().empty()) << what;
    }
}

// A panel in German reads the decimal comma its users type, in the master box and in a
// channel box, and still the point the boxes show.
TEST_F(SpeakerVolPage, APanelInGermanReadsADecimalComma) {
    app->settings->MultiLanguage = u"de-DE";
    Integer(kSpeaker, u"__FrontBalance") = 0;
    Open(u"SpeakerVol");
    const struct {
        const char16_t* box;
        const char16_t* typed;
        const char16_t* property;
        float written;
    } kCases[] = {
        {u"MasterdB", u"-12,5", u"VolumeControl@-1", -12.5f},
        {u"MasterdB", u"-20.5", u"VolumeControl@-1", -20.5f},
        {u"LFdB", u" -7,5 ", u"VolumeControl@0", -7.5f},
        {u"LFdB", u"-1,5.5", u"VolumeControl@0", -7.5f},
    };
    for (const auto& c : kCases) {
        const std::string what = plat::U8(c.box) + " " + plat::U8(c.typed);
        Page()->OnTextEnter(c.box, c.typed);
        EXPECT_FLOAT_EQ(Float(kSpeaker, c.property), c.written) << what;
        EXPECT_EQ(Text(c.box), plat::U8(CVolHandler::FormatDb(c.written))) << what;
    }
}

TEST_F(SpeakerVolPage, MuteAndLinkButtonsToggleTheDeviceAndAreAnnouncedByName) {
    Open(u"SpeakerVol");
    TakeNotices();
    // Muted, every slider of the page is dimmed and keeps its place.
    Page()->OnButtonClick(u"MasterMute");
    EXPECT_EQ(Integer(kSpeaker, u"MuteControl"), 1);
    EXPECT_EQ(Button(u"MasterMute")->GetCheckState(), 1);
    for (const char16_t* slider : {u"MasterVol", u"MasterBalance", u"FrontLeft", u"SideRight"})
        EXPECT_TRUE(Slider(slider)->IsBarDimmed()) << plat::U8(slider);
    EXPECT_FLOAT_EQ(Slider(u"MasterVol")->GetPos(), 50);
    Page()->OnButtonClick(u"MasterMute");
    EXPECT_EQ(Integer(kSpeaker, u"MuteControl"), 0);
    EXPECT_EQ(Button(u"MasterMute")->GetCheckState(), 0);
    EXPECT_FALSE(Slider(u"MasterVol")->IsBarDimmed());
    Page()->OnButtonClick(u"RearBalance");
    EXPECT_EQ(Integer(kSpeaker, u"__RearBalance"), 0);
    EXPECT_EQ(Button(u"RearBalance")->GetCheckState(), 0);
    EXPECT_EQ(TakeNotices(),
              (std::vector<std::string>{"MuteControl|0", "MuteControl|0", "__RearBalance|0"}));
}

TEST_F(SpeakerVolPage, TheChangeChecksSeeWhatChangedOutsideThePage) {
    Integer(kSpeaker, u"DevChannelNumControl") = 8;
    Open(u"SpeakerVol");
    // The channel count as the panel last read it (the status panel reads it).
    driver.cache[u"1.DevChannelNumControl"] = 8;
    auto* volume = static_cast<IVolumePageLink*>(Page());
    EXPECT_FALSE(volume->HasVolumeStateChanged());
    EXPECT_EQ(Page()->IsDeviceStateChanged(), 0);

    // A side channel moved by another client, the mute, the channel count.
    Channel(7, 0.5f, -31);
    EXPECT_TRUE(volume->HasVolumeStateChanged());
    handler->Refresh(true);
    EXPECT_FALSE(volume->HasVolumeStateChanged());
    Integer(kSpeaker, u"MuteControl") = 1;
    EXPECT_TRUE(volume->HasVolumeStateChanged());
    Integer(kSpeaker, u"DevChannelNumControl") = 6;
    EXPECT_EQ(Page()->IsDeviceStateChanged(), 1);

    // Only the bare name re-initialises the page.
    driver.reads.clear();
    Page()->OnPropertyChanged(u"Speaker.DevChannelNumControl");
    EXPECT_TRUE(driver.reads.empty());
    Page()->OnPropertyChanged(u"DevChannelNumControl");
    EXPECT_FALSE(driver.reads.empty());
    EXPECT_FALSE(volume->HasVolumeStateChanged());
}

using SpeakerVolRefusals = AnsweringPage<SpeakerVolPage>;

// A channel level the device refuses: every step of the drag puts the slider back to the level the
// device holds, leaves the linked partner where it is, and asks nothing; the release says why,
// once, by the binding's result. A single step (a key, the wheel) says it at once; a driver out of
// reach is said by the main window's line, not by a box.
TEST_F(SpeakerVolRefusals, ARefusedChannelLevelGoesBackAndIsSaidOncePerDrag) {
    Integer(kSpeaker, u"__FrontBalance") = 1;
    Open(u"SpeakerVol");
    const std::u16string frontLeft =
        panel_test::DriverInstanceDouble::Key(kSpeaker, u"VolumeScalarControl") + u"@0";
    const struct {
        int result;
        const char* box;  // none: no box
    } kCases[] = {
        {kVornaNotSupported, "ml_Page_Refused_NotOffered"},
        {kVornaInvalidArgument, "ml_Page_Refused_Value"},
        {kVornaFailed, "ml_Page_Refused_Failed"},
        {kDeviceNotListed, "ml_Page_Refused_NoEndpoint"},
        {kVornaNoConnection, nullptr},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.result);
        driver.writeRefusals[frontLeft] = c.result;
        const std::vector<std::string> once =
            c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{};
        for (float position : {60.0f, 70.0f, 80.0f}) {
            Page()->OnSliderPosChanged(u"FrontLeft", position, kDragStep);
            EXPECT_FLOAT_EQ(Slider(u"FrontLeft")->GetPos(), 50) << position;
            EXPECT_EQ(Text(u"LFdB"), "-32.0") << position;
            EXPECT_FLOAT_EQ(Slider(u"FrontRight")->GetPos(), 50) << position;
            EXPECT_TRUE(TakeBoxes().empty()) << position;
        }
        Page()->OnSliderPosChanged(u"FrontLeft", 80, kReleased);
        EXPECT_EQ(TakeBoxes(), once);
        EXPECT_FLOAT_EQ(Slider(u"FrontLeft")->GetPos(), 50);
        // A single step asks again; the partner never moved.
        Page()->OnSliderPosChanged(u"FrontLeft", 51, kReleased);
        EXPECT_EQ(TakeBoxes(), once);
        EXPECT_FLOAT_EQ(Scalar(0), 0.5f);
        EXPECT_FLOAT_EQ(Scalar(1), 0.5f);
    }
    // Taken again: the drag moves the channel and its partner, and nothing is said.
    driver.writeRefusals.clear();
    Page()->OnSliderPosChanged(u"FrontLeft", 60, kDragStep);
    Page()->OnSliderPosChanged(u"FrontLeft", 70, kReleased);
    EXPECT_TRUE(TakeBoxes().empty());
    EXPECT_NEAR(Scalar(0), 0.70f, 1e-6);
    EXPECT_NEAR(Scalar(1), 0.70f, 1e-6);
}

// The master slider and the master box: the page shows the master level the device holds after a
// refusal, and the box says why once per drag, and at once for a typed level.
TEST_F(SpeakerVolRefusals, ARefusedMasterLevelGoesBackAndIsSaid) {
    Open(u"SpeakerVol");
    driver.writeRefusals[panel_test::DriverInstanceDouble::Key(kSpeaker, u"VolumeScalarControl") +
                         u"@-1"] = kVornaFailed;
    Page()->OnSliderPosChanged(u"MasterVol", 90, kDragStep);
    Page()->OnSliderPosChanged(u"MasterVol", 95, kDragStep);
    EXPECT_TRUE(TakeBoxes().empty());
    EXPECT_FLOAT_EQ(Slider(u"MasterVol")->GetPos(), 50);
    Page()->OnSliderPosChanged(u"MasterVol", 95, kReleased);
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"ml_Page_Refused_Failed"});
    EXPECT_FLOAT_EQ(Slider(u"MasterVol")->GetPos(), 50);
    EXPECT_EQ(Text(u"MasterdB"), "-32.0");

    driver
        .writeRefusals[panel_test::DriverInstanceDouble::Key(kSpeaker, u"VolumeControl") + u"@-1"] =
        kVornaInvalidArgument;
    TakeNotices();
    Page()->OnTextEnter(u"MasterdB", u"-10");
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"ml_Page_Refused_Value"});
    EXPECT_EQ(Text(u"MasterdB"), "-32.0");
    EXPECT_FLOAT_EQ(Slider(u"MasterVol")->GetPos(), 50);
    EXPECT_FLOAT_EQ(Float(kSpeaker, u"VolumeControl@-1"), -32);
    // The change is announced as for any typed level: the profile check reads the device.
    EXPECT_EQ(TakeNotices(), std::vector<std::string>{"Speaker.VolumeControl@-1|0"});
}

// A level typed into a channel box that the device refuses: the box and the slider show the
// device's level again, the linked partner stays, and the box says why.
TEST_F(SpeakerVolRefusals, ARefusedTypedChannelLevelShowsTheDevicesLevelAgain) {
    Integer(kSpeaker, u"__FrontBalance") = 1;
    Open(u"SpeakerVol");
    driver
        .writeRefusals[panel_test::DriverInstanceDouble::Key(kSpeaker, u"VolumeControl") + u"@0"] =
        kVornaNotSupported;
    EXPECT_TRUE(Page()->OnTextEnter(u"LFdB", u"-10"));
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"ml_Page_Refused_NotOffered"});
    EXPECT_EQ(Text(u"LFdB"), "-32.0");
    EXPECT_FLOAT_EQ(Slider(u"FrontLeft")->GetPos(), 50);
    EXPECT_FLOAT_EQ(Slider(u"FrontRight")->GetPos(), 50);
    EXPECT_FLOAT_EQ(Scalar(1), 0.5f);
    // A text the page refuses itself writes nothing and asks nothing.
    EXPECT_FALSE(Page()->OnTextEnter(u"LFdB", u"1-5"));
    EXPECT_TRUE(TakeBoxes().empty());
}

// The microphone page: the level with its pins, mute, the second stage and listen-to-device.
const char kMicMarkup[] =
    "<Canvas Name=\"MicInVol\" Width=\"520\" Height=\"390\">\n"
    "  <Button Name=\"Mute\" Left=\"0\" Top=\"0\" Width=\"20\" Height=\"20\" "
    "Image.Normal=\"plain.png\"/>\n"
    "  <Slider Name=\"LeftChannel\" Left=\"30\" Top=\"0\" Width=\"200\" Height=\"20\" Tag=\"-1\" "
    "Image.Bar.Normal=\"plain.png\" Image.Thumb.Normal=\"plain.png\" Minimum=\"0\" "
    "Maximum=\"100\"/>\n"
    "  <Button Name=\"LPinDown\" Left=\"240\" Top=\"0\" Width=\"20\" Height=\"20\" "
    "Image.Normal=\"plain.png\"/>\n"
    "  <TextBox Name=\"LdB\" Left=\"270\" Top=\"0\" Width=\"50\" Height=\"20\" Tag=\"-1\"/>\n"
    "  <Button Name=\"LPinUp\" Left=\"330\" Top=\"0\" Width=\"20\" Height=\"20\" "
    "Image.Normal=\"plain.png\"/>\n"
    "  <CheckBox Name=\"ListenToDevice\" Left=\"0\" Top=\"30\" Width=\"200\" Height=\"20\" "
    "Tag=\"MicIn\" Image.Uncheck.Normal=\"plain.png\" Image.Check.Normal=\"plain.png\"/>\n"
    "  <Image Name=\"SecondStageRule\" Left=\"0\" Top=\"54\" Width=\"500\" Height=\"1\" "
    "Source=\"plain.png\"/>\n"
    "  <Canvas Name=\"CanvasAA\" Left=\"0\" Top=\"60\" Width=\"500\" Height=\"30\">\n"
    "    <Button Name=\"AAMute\" Left=\"0\" Top=\"0\" Width=\"20\" Height=\"20\" "
    "Image.Normal=\"plain.png\"/>\n"
    "    <Slider Name=\"AALeft\" Left=\"30\" Top=\"0\" Width=\"200\" Height=\"20\" Tag=\"-1\" "
    "Image.Bar.Normal=\"plain.png\" Image.Thumb.Normal=\"plain.png\" Minimum=\"0\" "
    "Maximum=\"100\"/>\n"
    "    <Button Name=\"AALPinDown\" Left=\"240\" Top=\"0\" Width=\"20\" Height=\"20\" "
    "Image.Normal=\"plain.png\"/>\n"
    "    <TextBox Name=\"AALdB\" Left=\"270\" Top=\"0\" Width=\"50\" Height=\"20\" Tag=\"-1\"/>\n"
    "    <Button Name=\"AALPinUp\" Left=\"330\" Top=\"0\" Width=\"20\" Height=\"20\" "
    "Image.Normal=\"plain.png\"/>\n"
    "  </Canvas>\n"
    "</Canvas>\n";

class MicInVolPage : public pages_test::PageHostTest {
protected:
    void SetUp() override {
        PageHostTest::SetUp();
        WriteSkin("MicInVol.zml", kMicMarkup);
        // -12 dB to +30 dB in 1.5 dB steps; the second stage -10 to +20 in 2 dB steps.
        Float(kMic, u"GetMaxVol") = 30;
        Float(kMic, u"GetMinVol") = -12;
        Float(kMic, u"GetVolStep") = 1.5f;
        Float(kMic, u"GetAAMaxVol") = 20;
        Float(kMic, u"GetAAMinVol") = -10;
        Float(kMic, u"GetAAVolStep") = 2;
        Level(u"VolumeControl", -30 + 30);
        Float(kMic, u"VolumeScalarControl@-1") = 0.5f;
        Integer(kMic, u"MuteControl") = 0;
        Integer(kMic, u"__Balance") = 1;
    }
    void Level(const std::u16string& property, float db) { Float(kMic, property + u"@-1") = db; }
    CMicrophoneVolHandler* Page() { return dynamic_cast<CMicrophoneVolHandler*>(handler); }
};

TEST_F(MicInVolPage, PinsStepTheLevelByTheDevicesStepWithinItsRange) {
    Open(u"MicInVol");
    const struct {
        const char16_t* pin;
        const char16_t* property;
        float from, to;
    } kCases[] = {
        {u"LPinDown", u"VolumeControl", 10, 8.5f}, {u"LPinUp", u"VolumeControl", 10, 11.5f},
        {u"LPinDown", u"VolumeControl", -12, -12}, {u"LPinUp", u"VolumeControl", 29, 30},
        {u"AALPinUp", u"AAVolumeControl", 0, 2},   {u"AALPinDown", u"AAVolumeControl", -9, -10},
    };
    for (const auto& c : kCases) {
        const std::string what = plat::U8(c.pin) + " " + std::to_string(c.from);
        Level(c.property, c.from);
        TakeNotices();
        Page()->OnButtonClick(c.pin);
        EXPECT_FLOAT_EQ(Float(kMic, std::u16string(c.property) + u"@-1"), c.to) << what;
        // Every pin announces the level of the level slider's channel.
        EXPECT_EQ(TakeNotices(),
                  std::vector<std::string>{"MicIn." + plat::U8(c.property) + "@-1|0"})
            << what;
    }
    Page()->OnButtonClick(u"Mute");
    EXPECT_EQ(Integer(kMic, u"MuteControl"), 1);
    EXPECT_EQ(TakeNotices(), std::vector<std::string>{"MicIn.MuteControl|0"});
    // A refused entry is still announced on this page, and keeps the level.
    Level(u"VolumeControl", 10);
    for (const char16_t* typed : {u"1-5", u"q3", u"3q", u"1,5"}) {
        Page()->OnTextEnter(u"LdB", typed);
        EXPECT_EQ(TakeNotices(), std::vector<std::string>{"MicIn.VolumeControl@-1|0"});
        EXPECT_FLOAT_EQ(Float(kMic, u"VolumeControl@-1"), 10) << plat::U8(typed);
        EXPECT_EQ(Text(u"LdB"), "10.0") << plat::U8(typed);
    }
}

TEST_F(MicInVolPage, TheSecondStageIsOfferedOnlyWhereTheDeviceHasItAndThenHidesListening) {
    app->settings->MicInListenToDevice = 1;
    Open(u"MicInVol");
    EXPECT_EQ(Find<CxSkinCtrl>(u"CanvasAA")->enabled, 0);
    EXPECT_EQ(Find<CxSkinCtrl>(u"ListenToDevice")->visible, 1);
    EXPECT_EQ(Button(u"ListenToDevice")->GetCheckState(), 1);

    driver.features[u"MicInAAVolumeControl"] = 1;
    Level(u"AAVolumeControl", 6);
    Float(kMic, u"AAVolumeScalarControl@-1") = 0.4f;
    Integer(kMic, u"AAMuteControl") = 1;
    handler->Refresh(true);
    EXPECT_EQ(Find<CxSkinCtrl>(u"CanvasAA")->enabled, 1);
    EXPECT_EQ(Find<CxSkinCtrl>(u"ListenToDevice")->visible, 0);
    // The rule and the second stage move up into the hidden box's place, once.
    auto top = [&](const char16_t* name) {
        RECT r;
        Find<CxSkinCtrl>(name)->GetRect(&r);
        return r.top;
    };
    EXPECT_EQ(top(u"SecondStageRule"), 30);
    EXPECT_EQ(top(u"CanvasAA"), 36);
    handler->Refresh(true);
    EXPECT_EQ(top(u"CanvasAA"), 36);
    EXPECT_EQ(Text(u"AALdB"), "6.0");
    EXPECT_FLOAT_EQ(Slider(u"AALeft")->GetPos(), 40);
    EXPECT_EQ(Button(u"AAMute")->GetCheckState(), 1);

    // Without the microphone the whole page is disabled.
    driver.inactive = {kMic};
    handler->Refresh(true);
    EXPECT_EQ(handler->rootPanel->enabled, 0);
}

TEST_F(MicInVolPage, ListeningIsSwitchedOnTheDeviceAndKeptOnlyWhenTheDeviceTookIt) {
    Open(u"MicInVol");
    CxSkinButton2* box = Button(u"ListenToDevice");
    ASSERT_NE(box, nullptr);
    driver.TakeCalls();
    // The device refuses: nothing is kept and the box shows off again.
    driver.listenResult = 0;
    box->SetCheckState(1, 0);
    Page()->OnButtonClick(u"ListenToDevice");
    EXPECT_EQ(driver.TakeCalls(), std::vector<std::string>{"SetListenToDevice 2 1"});
    EXPECT_EQ(app->settings->MicInListenToDevice, 0);
    EXPECT_EQ(box->GetCheckState(), 0);
    // It takes it: kept, and shown again at the next refresh.
    driver.listenResult = 1;
    box->SetCheckState(1, 0);
    Page()->OnButtonClick(u"ListenToDevice");
    EXPECT_EQ(app->settings->MicInListenToDevice, 1);
    handler->Refresh(true);
    EXPECT_EQ(box->GetCheckState(), 1);
    box->SetCheckState(0, 0);
    Page()->OnButtonClick(u"ListenToDevice");
    EXPECT_EQ(driver.TakeCalls(),
              (std::vector<std::string>{"SetListenToDevice 2 1", "SetListenToDevice 2 0"}));
    EXPECT_EQ(app->settings->MicInListenToDevice, 0);
}

using MicInVolRefusals = AnsweringPage<MicInVolPage>;

// The microphone's level and its second stage: a refused pin step and a refused typed level are
// each said at once, a refused drag once at the release; each shows the device's level again.
TEST_F(MicInVolRefusals, RefusedLevelsOfBothStagesAreSaidAndShowTheDevicesLevel) {
    driver.features[u"MicInAAVolumeControl"] = 1;
    Level(u"AAVolumeControl", 6);
    Float(kMic, u"AAVolumeScalarControl@-1") = 0.4f;
    Level(u"VolumeControl", 9);
    Open(u"MicInVol");
    const std::u16string level = panel_test::DriverInstanceDouble::Key(kMic, u"VolumeControl");
    const std::u16string aaScalar =
        panel_test::DriverInstanceDouble::Key(kMic, u"AAVolumeScalarControl");
    driver.writeRefusals[level + u"@-1"] = kVornaFailed;
    driver.writeRefusals[aaScalar + u"@-1"] = kVornaNotSupported;
    for (const char16_t* pin : {u"LPinUp", u"LPinDown"}) {
        Page()->OnButtonClick(pin);
        EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"ml_Page_Refused_Failed"}) << plat::U8(pin);
        EXPECT_EQ(Text(u"LdB"), "9.0") << plat::U8(pin);
    }
    Page()->OnTextEnter(u"LdB", u"20");
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"ml_Page_Refused_Failed"});
    EXPECT_EQ(Text(u"LdB"), "9.0");
    EXPECT_FLOAT_EQ(Slider(u"LeftChannel")->GetPos(), 50);

    TakeNotices();
    for (float position : {50.0f, 60.0f})
        Page()->OnSliderPosChanged(u"AALeft", position, kDragStep);
    EXPECT_TRUE(TakeBoxes().empty());
    Page()->OnSliderPosChanged(u"AALeft", 60, kReleased);
    EXPECT_EQ(TakeBoxes(), std::vector<std::string>{"ml_Page_Refused_NotOffered"});
    EXPECT_FLOAT_EQ(Slider(u"AALeft")->GetPos(), 40);
    EXPECT_EQ(Text(u"AALdB"), "6.0");
    // Each report is still announced, as the page announces a failed write.
    EXPECT_EQ(TakeNotices().size(), 3u);
}

TEST(VolumeText, LevelsShowOneDecimalAndNeverMinusZero) {
    const struct {
        double db;
        const char* shown;
    } kCases[] = {{-0.04, "0.0"}, {0, "0.0"}, {-12.5, "-12.5"}, {3.14159, "3.1"}, {-64, "-64.0"}};
    for (const auto& c : kCases)
        EXPECT_EQ(plat::U8(CVolHandler::FormatDb(c.db)), c.shown) << c.db;
}

// A typed level counts only when the whole text, blanks around it aside, is a number as the
// panel's language writes one: a German or Russian "1,5" is 1.5, an English one no number; the
// point the boxes show their levels with reads in every language.
TEST(VolumeText, ATypedLevelIsReadOnlyWhenTheWholeTextIsANumberOfThePanelsLanguage) {
    const struct {
        const char16_t* typed;
        const char16_t* language;
        bool taken;
        double db;  // -1: not written
    } kCases[] = {
        {u"-12.5", u"en-US", true, -12.5}, {u".5", u"en-US", true, 0.5},
        {u"5.", u"en-US", true, 5},        {u"+3", u"en-US", true, 3},
        {u" \t-7 ", u"en-US", true, -7},   {u"\u00A0-7\u00A0", u"en-US", true, -7},
        {u"abc5", u"en-US", false, -1},    {u"5abc", u"en-US", false, -1},
        {u"x1", u"en-US", false, -1},      {u"q3", u"en-US", false, -1},
        {u"1,5", u"en-US", false, -1},     {u"1,5", u"zh-CN", false, -1},
        {u"1,5", u"ja-JP", false, -1},     {u"1,5", u"de-DE", true, 1.5},
        {u"-1,5", u"ru-RU", true, -1.5},   {u",5", u"fr-FR", true, 0.5},
        {u"1.5", u"de-DE", true, 1.5},     {u"1,5.5", u"de-DE", false, -1},
        {u"1,5,5", u"sv-SE", false, -1},   {u"1.2.3", u"en-US", false, -1},
        {u"1-5", u"en-US", false, -1},     {u"--3", u"en-US", false, -1},
        {u"-", u"en-US", false, -1},       {u".", u"en-US", false, -1},
        {u",", u"de-DE", false, -1},       {u"- 5", u"en-US", false, -1},
        {u"1 5", u"en-US", false, -1},     {u"nan", u"en-US", false, -1},
        {u"-inf", u"en-US", false, -1},    {u"1e2", u"en-US", false, -1},
        {u"0x10", u"en-US", false, -1},    {u"", u"en-US", false, -1},
        {u"   ", u"en-US", false, -1},     {u"\uFF15", u"ja-JP", false, -1},
        {u"-12.5dB", u"en-US", false, -1}, {u"5", u"", true, 5},
        {u"1,5", u"", false, -1},
    };
    for (const auto& c : kCases) {
        const std::string what = plat::U8(c.typed) + " in " + plat::U8(c.language);
        double db = -1;
        EXPECT_EQ(CVolHandler::ReadTypedLevel(c.typed, c.language, &db), c.taken) << what;
        EXPECT_DOUBLE_EQ(db, c.db) << what;
    }
    for (const char16_t* comma : {u"da-DK", u"de-DE", u"es-ES", u"fr-FR", u"id-ID", u"it-IT",
                                  u"nl-NL", u"pt-PT", u"ru-RU", u"sv-SE", u"tr-TR"})
        EXPECT_TRUE(CVolHandler::WritesDecimalComma(comma)) << plat::U8(comma);
    for (const char16_t* point : {u"en-US", u"ja-JP", u"ko-KR", u"th-TH", u"zh-CN", u"zh-TW"})
        EXPECT_FALSE(CVolHandler::WritesDecimalComma(point)) << plat::U8(point);
}

}  // namespace
