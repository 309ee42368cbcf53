// The noise-cancellation page and the status panel against the device binding's double: the
// page switches the microphone's noise cancellation and shows the device's state; the panel shows
// the default endpoints, channel layout, sample rate, smart volume and one indicator per effect
// the device has, lit by the effect's switch and laid out in columns of three.
#include <gtest/gtest.h>

#include "panel/pages/mic_in_enc_handler.h"
#include "panel/pages/panel_status_handler.h"
#include "panel/pages/tests/page_host.h"
#include "platform/testing/drawing_environment.h"

namespace {

constexpr int32_t kSpeaker = EndpointType_Speaker;
constexpr int32_t kMic = EndpointType_MicIn;

const char kEncMarkup[] =
    "<Canvas Name=\"MicInENC\" Width=\"520\" Height=\"390\">\n"
    "  <RadioButton Name=\"ENCOn\" Left=\"0\" Top=\"0\" Width=\"100\" Height=\"20\" "
    "GroupName=\"E\" "
    "Image.Uncheck.Normal=\"plain.png\" Image.Check.Normal=\"plain.png\"/>\n"
    "  <RadioButton Name=\"ENCOff\" Left=\"0\" Top=\"30\" Width=\"100\" Height=\"20\" "
    "GroupName=\"E\" Image.Uncheck.Normal=\"plain.png\" Image.Check.Normal=\"plain.png\"/>\n"
    "</Canvas>\n";

using MicInENCPage = pages_test::PageHostTest;

TEST_F(MicInENCPage, TheButtonsSwitchTheDeviceAndShowWhatItHolds) {
    WriteSkin("MicInENC.zml", kEncMarkup);
    Integer(kMic, u"HWENCControl") = 1;
    Open(u"MicInENC");
    EXPECT_EQ(Button(u"ENCOn")->GetCheckState(), 1);
    EXPECT_EQ(Button(u"ENCOff")->GetCheckState(), 0);
    EXPECT_TRUE(CMicInENCHandler::IsEncOn());

    // A click on "on" while on writes again and announces again; "off" switches it off.
    TakeWrites();
    for (const char16_t* click : {u"ENCOn", u"ENCOff"}) {
        handler->OnButtonClick(click);
        EXPECT_EQ(TakeWrites(), std::vector<std::string>{"2.HWENCControl"});
        EXPECT_EQ(TakeNotices(), std::vector<std::string>{"HWENCControl|1"});
    }
    EXPECT_EQ(Integer(kMic, u"HWENCControl"), 0);
    EXPECT_EQ(Button(u"ENCOn")->GetCheckState(), 0);
    EXPECT_EQ(Button(u"ENCOff")->GetCheckState(), 1);

    // Switched elsewhere: the page sees it until it shows it.
    Integer(kMic, u"HWENCControl") = 1;
    EXPECT_EQ(handler->IsDeviceStateChanged(), 1);
    handler->Refresh(true);
    EXPECT_EQ(handler->IsDeviceStateChanged(), 0);

    // Without the microphone nothing is written, the change is still announced and the page
    // shows noise cancellation off.
    driver.inactive = {kMic};
    handler->OnButtonClick(u"ENCOn");
    EXPECT_EQ(Integer(kMic, u"HWENCControl"), 1);
    EXPECT_EQ(TakeNotices(), std::vector<std::string>{"HWENCControl|1"});
    EXPECT_EQ(Button(u"ENCOn")->GetCheckState(), 0);
    EXPECT_EQ(Button(u"ENCOff")->GetCheckState(), 1);
    EXPECT_FALSE(CMicInENCHandler::IsEncOn());
}

// The status panel's controls: texts, the channel items, the rate labels, the smart-volume box
// and the indicators in their four groups.
std::string StatusMarkup() {
    std::string m = "<Canvas Name=\"PanelStatus\" Width=\"186\" Height=\"354\">\n";
    auto text = [&](const char* name, int x, int y, int w) {
        m += std::string("  <TextBlock Name=\"") + name + "\" Left=\"" + std::to_string(x) +
             "\" Top=\"" + std::to_string(y) + "\" Width=\"" + std::to_string(w) +
             "\" Height=\"16\"/>\n";
    };
    text("Render_Method", 0, 0, 100);
    text("Capture_Method", 0, 20, 100);
    int x = 0;
    for (const char* item : {"2", "2/", "4", "4/", "5.1", "5.1/", "7.1"}) {
        text(item, x, 40, 20);
        x += 20;
    }
    text("KHzVaule", 0, 60, 40);
    text("KHz3", 20, 60, 30);
    text("KHz2", 30, 60, 30);
    text("KHz", 40, 60, 30);
    m += "  <CheckBox Name=\"EnableSmartVol\" Left=\"0\" Top=\"80\" Width=\"100\" Height=\"16\" "
         "Image.Uncheck.Normal=\"plain.png\" Image.Check.Normal=\"plain.png\"/>\n";
    const struct {
        const char* header;
        const char* wrap;
        std::vector<const char*> items;
    } kGroups[] = {
        {"Vantor", "VantorWrapPanel", {"DS", "MXIIX", "DL", "HXV4"}},
        {"Out",
         "OutWrapPanel",
         {"EQ", "EM", "VSS", "OB", "KS", "VF", "TVS", "TVH", "CX", "DB", "SVN", "VC", "SMX"}},
        {"In", "InWrapPanel", {"MV", "SF", "ENC", "AEC", "BF"}},
        {"orvix", "OrvixWrapPanel", {"SS", "Nexa:PC", "Interactive", "WidePCII"}},
    };
    int top = 100;
    for (const auto& group : kGroups) {
        text(group.header, 0, top, 100);
        m += std::string("  <Canvas Name=\"") + group.wrap + "\" Left=\"0\" Top=\"" +
             std::to_string(top + 20) + "\" Width=\"180\" Height=\"60\">\n";
        for (const char* item : group.items)
            m += std::string("    <TextBlock Name=\"") + item +
                 "\" Left=\"150\" Top=\"0\" Width=\"23\" Height=\"16\"/>\n";
        m += "  </Canvas>\n";
        top += 90;
    }
    return m + "</Canvas>\n";
}

class PanelStatusPage : public pages_test::PageHostTest {
protected:
    void SetUp() override {
        PageHostTest::SetUp();
        WriteSkin("PanelStatus.zml", StatusMarkup());
        Integer(kSpeaker, u"DevChannelNumControl") = 2;
        Integer(kSpeaker, u"DevSampleRateControl") = 48000;
    }
    CPanelStatusHandler* Page() { return dynamic_cast<CPanelStatusHandler*>(handler); }
    bool Visible(const std::u16string& name) { return Find<CxSkinCtrl>(name)->visible != 0; }
    bool Lit(const std::u16string& name) { return Find<CxSkinCtrl>(name)->IsEnabled(0) != 0; }
    std::string Shown(const std::u16string& name) {
        return plat::U8(Find<CxSkinCtrl>(name)->GetText());
    }
    POINT Place(const std::u16string& name) {
        RECT r;
        Find<CxSkinCtrl>(name)->GetRect(&r);
        return POINT{r.left, r.top};
    }
};

TEST_F(PanelStatusPage, ShowsTheEndpointsLayoutAndRate) {
    driver.maxChannels = 8;
    Integer(kSpeaker, u"DevChannelNumControl") = 6;
    Open(u"PanelStatus");
    EXPECT_EQ(Shown(u"Render_Method"), "Speakers Out");
    EXPECT_EQ(Shown(u"Capture_Method"), "Mic In");
    for (const char16_t* item : {u"2", u"4", u"5.1", u"7.1", u"2/", u"4/", u"5.1/"})
        EXPECT_TRUE(Visible(item)) << plat::U8(item);
    EXPECT_TRUE(Lit(u"5.1"));
    EXPECT_FALSE(Lit(u"7.1"));
    EXPECT_FALSE(Lit(u"2"));
    driver.maxChannels = 2;
    handler->Refresh(true);
    EXPECT_TRUE(Visible(u"2"));
    EXPECT_FALSE(Visible(u"4"));
    EXPECT_FALSE(Visible(u"2/"));

    // The number of kilohertz, and the unit placed for a number of its width.
    const struct {
        int32_t rate;
        const char* shown;
        const char16_t* unit;  // null: no unit
    } kRates[] = {{44100, "44.1", u"KHz2"},  {48000, "48", u"KHz3"},   {96000, "96", u"KHz3"},
                  {176400, "176.4", u"KHz"}, {192000, "192", u"KHz2"}, {32000, "32", nullptr}};
    for (const auto& c : kRates) {
        Integer(kSpeaker, u"DevSampleRateControl") = c.rate;
        handler->Refresh(true);
        EXPECT_EQ(Shown(u"KHzVaule"), c.shown) << c.rate;
        for (const char16_t* unit : {u"KHz", u"KHz2", u"KHz3"})
            EXPECT_EQ(Visible(unit), c.unit != nullptr && std::u16string(unit) == c.unit)
                << c.rate << " " << plat::U8(unit);
    }
    // An unreadable rate shows nothing.
    driver.integers.erase(u"1.DevSampleRateControl");
    handler->Refresh(true);
    EXPECT_EQ(Shown(u"KHzVaule"), "");
    EXPECT_FALSE(Visible(u"KHz3"));
}

TEST_F(PanelStatusPage, IndicatorsShowTheDevicesEffectsLitByTheirSwitchesInColumnsOfThree) {
    // Eleven playback effects the device has (not surround on speakers, not the upmix).
    for (const char16_t* feature :
         {u"SpeakerEQ", u"SpeakerEM", u"SpeakerVirtual", u"SpeakerOmbrel", u"SpeakerKaraoke",
          u"SpeakerTovuSurroundHeadPhone", u"SpeakerTovuClarivex", u"SpeakerTovuDynamicBass",
          u"SpeakerTovuSmartVolume", u"SpeakerTovuVoiceClarity", u"MicInTovuMagicVoice",
          u"MicInENC", u"SpeakerVantorHPVX"})
        driver.features[feature] = 1;
    Integer(kSpeaker, u"Enable_EQ_GFX") = 1;
    Integer(kSpeaker, u"Enable_VERDIK_HPSPK_LFX") = 1;
    Integer(kSpeaker, u"VERDIK_HPSPK_USEHP") = 1;
    Integer(kMic, u"Enable_MAGICVOICE") = 1;
    Integer(kMic, u"HWENCControl") = 0;
    Open(u"PanelStatus");

    EXPECT_TRUE(Visible(u"EQ"));
    EXPECT_TRUE(Lit(u"EQ"));
    EXPECT_TRUE(Visible(u"EM"));
    EXPECT_FALSE(Lit(u"EM"));
    EXPECT_FALSE(Visible(u"TVS"));
    EXPECT_TRUE(Lit(u"TVH"));
    EXPECT_FALSE(Visible(u"SMX"));
    EXPECT_TRUE(Visible(u"MV"));
    EXPECT_TRUE(Lit(u"MV"));
    EXPECT_FALSE(Lit(u"ENC"));
    // The fourth group never shows; the others' headers show when any of theirs does.
    EXPECT_FALSE(Visible(u"VantorWrapPanel"));
    EXPECT_TRUE(Visible(u"Out"));
    EXPECT_TRUE(Visible(u"In"));
    EXPECT_FALSE(Visible(u"orvix"));

    // The eleven visible playback items fill four columns of three rows, 25 pixels apart.
    const char16_t* kOrder[] = {u"EQ",  u"EM", u"VSS", u"OB",  u"KS", u"VF",
                                u"TVH", u"CX", u"DB",  u"SVN", u"VC"};
    for (int i = 0; i < 11; ++i) {
        const POINT at = Place(kOrder[i]);
        EXPECT_EQ(at.x, 25 * (i / 3)) << plat::U8(kOrder[i]);
        EXPECT_EQ(at.y, 20 * (i % 3)) << plat::U8(kOrder[i]);
    }
    // The echo's cell stays free for magic voice, which the device has in its place.
    EXPECT_EQ(Place(u"ENC").y, 20);

    // A switch announced by another page lights its indicator; both surround indicators follow
    // the one switch.
    Integer(kSpeaker, u"Enable_RFX_GFX") = 1;
    Page()->OnStatusPropertyChanged(u"Enable_RFX_GFX");
    EXPECT_TRUE(Lit(u"EM"));
    Integer(kSpeaker, u"Enable_VERDIK_HPSPK_LFX") = 0;
    Page()->OnStatusPropertyChanged(u"Enable_VERDIK_HPSPK_LFX");
    EXPECT_FALSE(Lit(u"TVH"));
    // Surround lights neither with more than two channels.
    Integer(kSpeaker, u"Enable_VERDIK_HPSPK_LFX") = 1;
    Integer(kSpeaker, u"DevChannelNumControl") = 6;
    handler->Refresh(true);
    EXPECT_FALSE(Lit(u"TVH"));

    // A switch changed outside the panel is seen until the panel shows it.
    EXPECT_EQ(handler->IsDeviceStateChanged(), 0);
    Integer(kSpeaker, u"Enable_EQ_GFX") = 0;
    EXPECT_EQ(handler->IsDeviceStateChanged(), 1);
    handler->Refresh(true);
    EXPECT_EQ(handler->IsDeviceStateChanged(), 0);
    EXPECT_FALSE(Lit(u"EQ"));
}

TEST_F(PanelStatusPage, SmartVolumeShowsWhereTheDeviceHasItAndSwitchesIt) {
    Open(u"PanelStatus");
    EXPECT_FALSE(Visible(u"EnableSmartVol"));
    driver.features[u"SpeakerSVN"] = 1;
    // Unreadable: switched off on the device.
    handler->Refresh(true);
    EXPECT_TRUE(Visible(u"EnableSmartVol"));
    EXPECT_EQ(Integer(kSpeaker, u"Enable_SMART_VOLUME_GFX"), 0);
    Integer(kSpeaker, u"Enable_SMART_VOLUME_GFX") = 1;
    handler->Refresh(true);
    EXPECT_EQ(Button(u"EnableSmartVol")->GetCheckState(), 1);
    TakeNotices();
    Button(u"EnableSmartVol")->SetCheckState(0, 0);
    handler->OnButtonClick(u"EnableSmartVol");
    EXPECT_EQ(Integer(kSpeaker, u"Enable_SMART_VOLUME_GFX"), 0);
    EXPECT_EQ(TakeNotices(), std::vector<std::string>{"Enable_SMART_VOLUME_GFX|1"});
}

}  // namespace
