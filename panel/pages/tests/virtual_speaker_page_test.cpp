// The virtual speaker page, headless against the binding double (whose conversion queries follow
// the device side's law): the page's angle and distance conversions, the room loaded from the
// device, a speaker dragged in the room and the ring turned, the level steps and their limits,
// the rotation modes and their storage as pseudo properties, reset, the effect switch and
// channel copy, the change check and the defaults.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "panel/pages/tests/speaker_pages_fixture.h"
#include "panel/pages/virtual_handler.h"
#include "panel/skin/base_obj.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/virtual_speaker.h"
#include "platform/testing/drawing_environment.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/winuser.h"

namespace {

using pages_test::SpeakerPagesTest;

constexpr float kPi = 3.14159265f;
const char16_t* const kPrefixes[] = {u"C", u"LF", u"LB", u"LS", u"RF", u"RB", u"RS", u"W"};
const char16_t* const kInfixes[] = {u"C", u"LF", u"LB", u"LS", u"RF", u"RB", u"RS", u"LFE"};
const int32_t kDefaultDegrees[] = {0, -45, -135, -90, 45, 135, 90, 15};

// The device side's law of the two queries: +4 dB at distance 19 (the nearest place in the
// room) falling evenly to -13 dB at 50 (its circle), and the reverse.
int32_t LevelOfDistance(int32_t distance) {
    const double d = std::clamp(distance, 19, 50);
    return int32_t(std::lround(4.0 - (d - 19) * 17.0 / 31.0));
}
int32_t DistanceOfLevel(int32_t level) {
    const double db = std::clamp(level, -13, 4);
    return int32_t(std::lround(19 + (4.0 - db) * 31.0 / 17.0));
}

std::string VirtualPage() {
    std::string page = "<Canvas Name=\"SpeakerVirtual\" Width=\"520\" Height=\"390\">\n";
    auto control = [&](const char* tag, const std::string& name, int left, int top,
                       const std::string& extra) {
        page += std::string("  <") + tag + " Name=\"" + name + "\" Left=\"" + std::to_string(left) +
                "\" Top=\"" + std::to_string(top) + "\" Width=\"20\" Height=\"20\" " + extra +
                "/>\n";
    };
    control("Button", "BtnEnableSpeakerVirtual", 10, 10, "Image.Normal=\"plain.png\"");
    int left = 40;
    for (const char* mode : {"Clockwise", "CounterClockwise", "WiseArround", "Manual"}) {
        control("RadioButton", mode, left, 10,
                "GroupName=\"Rotation\" RepeatClick=\"True\" Image.Normal=\"plain.png\"");
        left += 30;
    }
    control("Button", "Reset", 160, 10, "Image.Normal=\"plain.png\"");
    control("Button", "BtnSubdB", 190, 10, "Image.Normal=\"plain.png\"");
    control("Button", "BtnAdddB", 220, 10, "Image.Normal=\"plain.png\"");
    control("Image", "IMG_VOLUME", 250, 10, "Source=\"plain.png\"");
    control("CheckBox", "ChannelCopy", 280, 10, "Image.Normal=\"plain.png\"");
    control("TextBlock", "ChannelCopyTB", 310, 10, "Text=\"copy\"");
    page +=
        "  <PanelVS Name=\"PanelVSRoom\" Left=\"10\" Top=\"50\" Width=\"200\" Height=\"200\" "
        "Image.Bg=\"room.png\" Image.Head=\"speaker.png\"";
    for (const char* object : {"C", "L", "Lb", "Ls", "R", "Rb", "Rs", "Sw"})
        page += std::string(" Image.") + object + "=\"speaker.png\"";
    page += "/>\n";
    int top = 50;
    for (const char16_t* prefix : kPrefixes) {
        const std::string p = plat::U8(prefix);
        control("TextBlock", p + "_title", 250, top, "Text=\"" + p + "\"");
        control("TextBlock", p + "_dB", 280, top, "Text=\"0\"");
        control("TextBlock", p + "_dB_text", 310, top, "Text=\"dB\"");
        page += "  <Slider Name=\"" + p + "_dB_Bar\" Left=\"340\" Top=\"" + std::to_string(top) +
                "\" Width=\"100\" Height=\"10\" Orientation=\"Horizontal\" Minimum=\"-13\" "
                "Maximum=\"4\" Image.Bar.Normal=\"plain.png\" Image.Thumb.Normal=\"plain.png\"/>\n";
        top += 25;
    }
    return page + "</Canvas>\n";
}

class VirtualSpeakerPage : public SpeakerPagesTest {
protected:
    void SetUp() override {
        SpeakerPagesTest::SetUp();
        WriteSkin("SpeakerVirtual.zml", VirtualPage());
        driver.answers[u"GetSpeakerShiftVolumeLevel"] = [](int32_t query, int32_t distance) {
            return query == 28 ? LevelOfDistance(distance) : -1000;
        };
        driver.answers[u"GetSpeakerShiftDistanceByDB"] = [](int32_t query, int32_t level) {
            return query == 28 ? DistanceOfLevel(level) : -1000;
        };
    }
    // The device with the effect on and every speaker at its default place at `distance`.
    void DefaultDevice(int32_t distance, int32_t enabled = 1) {
        SetInteger(u"Enable_SS_LFX", enabled);
        for (int i = 0; i < 8; ++i) {
            SetInteger(Angle(i), kDefaultDegrees[i]);
            SetInteger(Distance(i), distance);
        }
    }
    static std::u16string Angle(int i) { return u"SS_" + std::u16string(kInfixes[i]) + u"_ANGLE"; }
    static std::u16string Distance(int i) {
        return u"SS_" + std::u16string(kInfixes[i]) + u"_DIST";
    }
    CVirtualHandler* Virtual() { return dynamic_cast<CVirtualHandler*>(Page()); }
    CPanelVirtualSpeaker* Room() {
        return dynamic_cast<CPanelVirtualSpeaker*>(Control(u"PanelVSRoom"));
    }
    std::u16string LevelText(int i) {
        CxSkinCtrl* text = Control(std::u16string(kPrefixes[i]) + u"_dB");
        return text ? text->GetText() : u"(none)";
    }
    float LevelBar(int i) {
        auto* bar = dynamic_cast<CxSkinSlider*>(Control(std::u16string(kPrefixes[i]) + u"_dB_Bar"));
        return bar ? bar->GetPos() : -1000;
    }
    bool Selected(const char16_t* radio) {
        CxSkinButton2* button = Button(radio);
        return button != nullptr && button->GetCheckState() != 0;
    }
    // A drag in the room from a speaker's centre to a point of the room, as the mouse does it.
    void Drag(int index, POINT to) {
        RECT room, window;
        Room()->GetRectInHost(&room);
        GetWindowRect(dialog->m_hWnd, &window);
        auto screen = [&](POINT p) {
            return POINT{window.left + room.left + p.x, window.top + room.top + p.y};
        };
        const POINT from = Room()->GetObject(index)->GetCenter();
        plat::InjectMouseMove(screen(from));
        plat::InjectMouseButton(0, true, screen(from));
        Run();
        plat::InjectMouseMove(screen(POINT{(from.x + to.x) / 2, (from.y + to.y) / 2}));
        Run();
        plat::InjectMouseMove(screen(to));
        Run();
        plat::InjectMouseButton(0, false, screen(to));
        Run(GetDoubleClickTime() + 1);
    }
    std::map<std::string, int> Count(const std::vector<std::string>& keys) {
        std::map<std::string, int> counts;
        for (const std::string& key : keys)
            ++counts[key];
        return counts;
    }
};

TEST(VirtualSpeakerConversions, AnglesAndDistancesBetweenTheRoomAndTheDevice) {
    struct AngleCase {
        float radians;
        int32_t degrees;
    };
    const AngleCase angles[] = {
        {0.0f, 0},
        {0.7854f, 45},
        {-0.7854f, -45},
        {-2.35619f, -135},
        {2.35619f, 135},
        {1.5708f, 90},
        {-1.5708f, -90},
        {0.2618f, 15},
        // Past +180 the angle wraps; below -180 it is kept (the remainder keeps its sign).
        {3.325f, -170},
        {-3.325f, -190},
        {3.15f, -180},
        {kPi, -180},
        {-kPi, -180},
        {6.3f, 0},
        // Nothing that is not an angle reaches the device as one.
        {NAN, 0},
        {INFINITY, 0},
        {1e30f, 0},
    };
    for (const AngleCase& c : angles)
        EXPECT_EQ(RoomRadiansToDegrees(c.radians), c.degrees) << c.radians;
    // Degrees read from the device come back as the same degrees.
    for (int32_t degrees = -180; degrees <= 179; ++degrees)
        EXPECT_EQ(RoomRadiansToDegrees(DegreesToRoomRadians(degrees)), degrees);
    EXPECT_FLOAT_EQ(DegreesToRoomRadians(45), 0.7875f);
    EXPECT_FLOAT_EQ(DegreesToRoomRadians(-190), -3.325f);

    struct DistanceCase {
        float ratio;
        int32_t distance;
    };
    const DistanceCase distances[] = {{1.0f, 50},  {0.6f, 30}, {0.999f, 49}, {0.38f, 19},
                                      {0.37f, 19}, {0.0f, 19}, {1.3f, 65},   {-1.0f, 19}};
    for (const DistanceCase& c : distances)
        EXPECT_EQ(RoomRatioToDistance(c.ratio), c.distance) << c.ratio;
    EXPECT_EQ(RoomRatioToDistance(1e30f), INT32_MAX);
    EXPECT_EQ(RoomRatioToDistance(NAN), INT32_MAX);
    EXPECT_FLOAT_EQ(DistanceToRoomRatio(30), 0.6f);
    EXPECT_FLOAT_EQ(DistanceToRoomRatio(50), 1.0f);
}

TEST_F(VirtualSpeakerPage, LoadsTheRoomAndTheLevelsFromTheDevice) {
    DefaultDevice(34);
    SetInteger(u"SS_RB_ANGLE", 100);
    SetInteger(u"SS_C_DIST", 19);
    // The left side's distance cannot be read: it stands where speakers stand without one.
    driver.integers.erase(panel_test::DriverInstanceDouble::Key(1, Distance(3)));
    Open(u"SpeakerVirtual");
    CPanelVirtualSpeaker* room = Room();
    ASSERT_NE(room, nullptr);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const int32_t degrees = i == 5 ? 100 : kDefaultDegrees[i];
        const int32_t distance = i == 0 ? 19 : i == 3 ? 30 : 34;
        EXPECT_FLOAT_EQ(room->GetAngle(i), DegreesToRoomRadians(degrees));
        EXPECT_FLOAT_EQ(room->GetDistance(i), DistanceToRoomRatio(distance));
        EXPECT_EQ(LevelText(i), plat::U16(std::to_string(LevelOfDistance(distance))));
        EXPECT_FLOAT_EQ(LevelBar(i), float(LevelOfDistance(distance)));
    }
    EXPECT_EQ(LevelText(0), u"4");
    // The head cannot be dragged, and the effect being on every control takes input.
    EXPECT_EQ(room->GetObject(8)->fixed, 1);
    EXPECT_TRUE(Button(u"BtnEnableSpeakerVirtual")->GetCheckState());
    for (const char16_t* name : {u"Reset", u"BtnAdddB", u"PanelVSRoom", u"LF_dB_Bar"})
        EXPECT_TRUE(Control(name)->IsEnabled(0)) << plat::U8(name);
    EXPECT_TRUE(Selected(u"Manual"));
}

TEST_F(VirtualSpeakerPage, TheEffectSwitchEnablesThePageAndGatesTheTurningModes) {
    struct Case {
        int32_t enabled;
        const char16_t* stored;  // the pseudo property set to 1
        int state;
    };
    const Case cases[] = {
        {1, u"__Clockwise", VirtualSpeaker_Clockwise},
        {1, u"__CounterClockwise", VirtualSpeaker_CounterClockwise},
        {1, u"__WiseArround", VirtualSpeaker_Ring},
        {1, u"__Manual", VirtualSpeaker_Manual},
        {0, u"__Clockwise", VirtualSpeaker_Manual},
        {0, u"__CounterClockwise", VirtualSpeaker_Manual},
        {0, u"__WiseArround", VirtualSpeaker_Ring},
    };
    DefaultDevice(34);
    Open(u"SpeakerVirtual");
    for (const Case& c : cases) {
        SCOPED_TRACE(plat::U8(c.stored) + (c.enabled ? " on" : " off"));
        SetInteger(u"Enable_SS_LFX", c.enabled);
        for (const char16_t* mode :
             {u"__Clockwise", u"__CounterClockwise", u"__WiseArround", u"__Manual"})
            SetInteger(mode, std::u16string(mode) == c.stored ? 1 : 0);
        Virtual()->Refresh(true);
        EXPECT_EQ(Room()->GetAnimationState(), c.state);
        EXPECT_EQ(Button(u"BtnEnableSpeakerVirtual")->GetCheckState(), c.enabled);
        for (const char16_t* name : {u"Clockwise", u"Reset", u"PanelVSRoom", u"RS_dB_Bar",
                                     u"IMG_VOLUME", u"ChannelCopyTB"})
            EXPECT_EQ(Control(name)->IsEnabled(0) != 0, c.enabled != 0) << plat::U8(name);
        EXPECT_TRUE(Control(u"BtnEnableSpeakerVirtual")->IsEnabled(0));
    }
    // The switch toggles the effect and reports it to the status panel too.
    SetInteger(u"Enable_SS_LFX", 0);
    Virtual()->Refresh(true);
    recorder.Take();
    Click(u"BtnEnableSpeakerVirtual");
    EXPECT_EQ(Integer(u"Enable_SS_LFX"), 1);
    EXPECT_TRUE(Control(u"Reset")->IsEnabled(0));
    EXPECT_EQ(recorder.Take(),
              (std::vector<std::string>{"status:Enable_SS_LFX", "changed:Speaker.Enable_SS_LFX"}));
    Click(u"BtnEnableSpeakerVirtual");
    EXPECT_EQ(Integer(u"Enable_SS_LFX"), 0);
    EXPECT_FALSE(Control(u"Reset")->IsEnabled(0));
}

TEST_F(VirtualSpeakerPage, TheModesAreStoredAndPressingTheTurningDirectionAgainStopsIt) {
    DefaultDevice(34);
    Open(u"SpeakerVirtual");
    auto stored = [&] {
        std::string modes;
        for (const char16_t* mode :
             {u"__Clockwise", u"__CounterClockwise", u"__WiseArround", u"__Manual"})
            modes += std::to_string(Integer(mode));
        return modes;
    };
    Click(u"Clockwise");
    EXPECT_EQ(Room()->GetAnimationState(), VirtualSpeaker_Clockwise);
    EXPECT_TRUE(Room()->IsAnimating());
    EXPECT_EQ(stored(), "1000");
    Click(u"CounterClockwise");
    EXPECT_EQ(Room()->GetAnimationState(), VirtualSpeaker_CounterClockwise);
    EXPECT_EQ(stored(), "0100");
    // The running direction once more: stopped, Manual selected and stored.
    Click(u"CounterClockwise");
    EXPECT_EQ(Room()->GetAnimationState(), VirtualSpeaker_Manual);
    EXPECT_FALSE(Room()->IsAnimating());
    EXPECT_TRUE(Selected(u"Manual"));
    EXPECT_FALSE(Selected(u"CounterClockwise"));
    EXPECT_EQ(stored(), "0001");
    Click(u"WiseArround");
    EXPECT_EQ(Room()->GetAnimationState(), VirtualSpeaker_Ring);
    EXPECT_EQ(stored(), "0010");

    // Leaving the page stops a turning room but keeps the stored mode; the next refresh turns it
    // again.
    Click(u"Clockwise");
    ASSERT_TRUE(Room()->IsAnimating());
    Page()->OnDeactivate();
    EXPECT_FALSE(Room()->IsAnimating());
    EXPECT_TRUE(Selected(u"Manual"));
    EXPECT_EQ(stored(), "1000");
    Virtual()->Refresh(true);
    EXPECT_EQ(Room()->GetAnimationState(), VirtualSpeaker_Clockwise);
    EXPECT_TRUE(Selected(u"Clockwise"));
}

TEST_F(VirtualSpeakerPage, TheTurningRoomWritesItsAnglesAndAsksForItsRedraw) {
    DefaultDevice(34);
    Open(u"SpeakerVirtual");
    Click(u"Clockwise");
    recorder.Take();
    TakeWrites();
    // Every step turns every speaker but the subwoofer by 0.035 rad; each angle written is
    // reported. The page takes each tick as it comes (a tick is not queued again before the last
    // one is taken).
    for (int step = 0; step < 10; ++step)
        Run(CPanelVirtualSpeaker::kStepPeriod);
    const auto writes = Count(TakeWrites());
    EXPECT_GE(writes.at("1.SS_C_ANGLE"), 10);
    EXPECT_EQ(writes.at("1.SS_C_ANGLE"), writes.at("1.SS_LFE_ANGLE"));
    EXPECT_EQ(Integer(u"SS_LFE_ANGLE"), 15);
    EXPECT_EQ(Integer(u"SS_C_ANGLE"), RoomRadiansToDegrees(Room()->GetAngle(0)));
    EXPECT_GT(Integer(u"SS_C_ANGLE"), 10);
    const auto changes = Count(recorder.Take());
    EXPECT_EQ(changes.at("changed:Speaker.SS_C_ANGLE"), writes.at("1.SS_C_ANGLE"));
    EXPECT_EQ(changes.count("status:SS_C_ANGLE"), 0u);
    Click(u"Clockwise");
    EXPECT_FALSE(Room()->IsAnimating());
}

TEST_F(VirtualSpeakerPage, ADraggedSpeakerIsStoredWithItsLevelAndTheRingTurnsAsOne) {
    DefaultDevice(34);
    Open(u"SpeakerVirtual");
    CPanelVirtualSpeaker* room = Room();
    const RECT circle = room->GetCircle();
    const POINT centre = {(circle.left + circle.right) / 2, (circle.top + circle.bottom) / 2};
    const int radius = (circle.right - circle.left) / 2;
    recorder.Take();

    // The front left speaker dragged to the left side, nearer: its angle, distance and level.
    Drag(1, POINT{centre.x - radius * 6 / 10, centre.y});
    EXPECT_NEAR(Integer(u"SS_LF_ANGLE"), -90, 1);
    EXPECT_NEAR(Integer(u"SS_LF_DIST"), 30, 1);
    EXPECT_EQ(LevelText(1), plat::U16(std::to_string(LevelOfDistance(Integer(u"SS_LF_DIST")))));
    const auto changes = Count(recorder.Take());
    EXPECT_GE(changes.at("changed:Speaker.SS_LF_DIST"), 1);
    // Nearer than the room lets it: the nearest place, distance 19, +4 dB.
    Drag(1, centre);
    EXPECT_EQ(Integer(u"SS_LF_DIST"), 19);
    EXPECT_EQ(LevelText(1), u"4");

    // The ring: the centre speaker taken a quarter turn clockwise turns all but the subwoofer.
    Click(u"WiseArround");
    Drag(0, POINT{centre.x + radius / 2, centre.y});
    for (int i = 0; i < 7; ++i) {
        if (i == 1)
            continue;  // moved before
        const float turned = DegreesToRoomRadians(kDefaultDegrees[i]) + kPi / 2;
        EXPECT_NEAR(Integer(Angle(i)), RoomRadiansToDegrees(turned), 3) << i;
    }
    EXPECT_EQ(Integer(u"SS_LFE_ANGLE"), 15);
    EXPECT_NEAR(Integer(u"SS_RB_ANGLE"), -135, 3) << "past +180 the angle wraps";
}

TEST_F(VirtualSpeakerPage, LevelStepsKeepToTheirLimits) {
    DefaultDevice(34);
    Open(u"SpeakerVirtual");
    // Every speaker at +4 dB: raising writes nothing.
    for (int i = 0; i < 8; ++i)
        SetInteger(Distance(i), DistanceOfLevel(4));
    TakeWrites();
    recorder.Take();
    Click(u"BtnAdddB");
    EXPECT_TRUE(TakeWrites().empty());
    EXPECT_TRUE(recorder.Take().empty());
    // +4 and 0 dB: the first stays, the second goes to +1.
    SetInteger(Distance(1), DistanceOfLevel(0));
    Click(u"BtnAdddB");
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"1.SS_LF_DIST"});
    EXPECT_EQ(Integer(u"SS_LF_DIST"), DistanceOfLevel(1));
    EXPECT_EQ(LevelText(1), u"1");
    EXPECT_FLOAT_EQ(LevelBar(1), 1.0f);
    EXPECT_FLOAT_EQ(Room()->GetDistance(1), DistanceToRoomRatio(DistanceOfLevel(1)));
    EXPECT_EQ(recorder.Take(), std::vector<std::string>{"changed:Speaker.SS_LF_DIST"});
    // Down to the floor and no further.
    for (int step = 0; step < 20; ++step)
        Click(u"BtnSubdB");
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(LevelOfDistance(Integer(Distance(i))), -13) << i;
        EXPECT_EQ(LevelText(i), u"-13") << i;
    }
    TakeWrites();
    Click(u"BtnSubdB");
    EXPECT_TRUE(TakeWrites().empty());
    // A distance that cannot be read counts as the listener's place.
    driver.integers.erase(panel_test::DriverInstanceDouble::Key(1, Distance(2)));
    Click(u"BtnSubdB");
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"1.SS_LB_DIST"});
    EXPECT_EQ(Integer(Distance(2)), DistanceOfLevel(3));
}

TEST_F(VirtualSpeakerPage, ResetPutsEverySpeakerBackAtMinusFourDecibels) {
    DefaultDevice(22);
    SetInteger(u"SS_LF_ANGLE", -100);
    SetInteger(u"SS_RS_ANGLE", 170);
    Open(u"SpeakerVirtual");
    Click(u"WiseArround");
    recorder.Take();
    Click(u"Reset");
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(Integer(Angle(i)), kDefaultDegrees[i]);
        EXPECT_EQ(Integer(Distance(i)), DistanceOfLevel(-4));
        EXPECT_EQ(LevelText(i), u"-4");
        EXPECT_FLOAT_EQ(Room()->GetAngle(i), DegreesToRoomRadians(kDefaultDegrees[i]));
        EXPECT_FLOAT_EQ(Room()->GetDistance(i), DistanceToRoomRatio(DistanceOfLevel(-4)));
    }
    EXPECT_EQ(Room()->GetAngle(8), 0.0f);
    EXPECT_EQ(Room()->GetDistance(8), 0.0f);
    EXPECT_EQ(Room()->GetAnimationState(), VirtualSpeaker_Manual);
    EXPECT_TRUE(Selected(u"Manual"));
    EXPECT_EQ(Integer(u"__Manual"), 1);
    EXPECT_EQ(recorder.Take().size(), 16u) << "each angle and distance written is reported";
}

TEST_F(VirtualSpeakerPage, ChannelCopyShowsWhereTheDeviceSpreadsStereoAndSwitchesTheDecodersOff) {
    DefaultDevice(34);
    SetInteger(u"Enable_Channel_COPY_LFX", 1);
    Open(u"SpeakerVirtual");
    EXPECT_FALSE(Visible(u"ChannelCopy"));
    EXPECT_FALSE(Visible(u"ChannelCopyTB"));
    driver.features[u"SurroundMax"] = 1;
    Virtual()->Refresh(true);
    EXPECT_TRUE(Visible(u"ChannelCopy"));
    EXPECT_TRUE(Button(u"ChannelCopy")->GetCheckState());
    TakeWrites();
    recorder.Take();
    Click(u"ChannelCopy");
    EXPECT_EQ(Integer(u"Enable_Channel_COPY_LFX"), 0);
    EXPECT_EQ(TakeWrites(), std::vector<std::string>{"1.Enable_Channel_COPY_LFX"});
    Click(u"ChannelCopy");
    EXPECT_EQ(Integer(u"Enable_Channel_COPY_LFX"), 1);
    EXPECT_EQ(TakeWrites(),
              (std::vector<std::string>{"1.Enable_Channel_COPY_LFX", "1.Enable_MXIIX_LFX",
                                        "1.Enable_NEXAPC_LFX"}));
    const auto changes = Count(recorder.Take());
    EXPECT_EQ(changes.at("changed:Speaker.Enable_Channel_COPY_LFX"), 2);
}

TEST_F(VirtualSpeakerPage, TheChangeCheckFollowsTheDeviceAndLeavesTheTurningAnglesAlone) {
    DefaultDevice(34);
    Open(u"SpeakerVirtual");
    EXPECT_EQ(Virtual()->IsDeviceStateChanged(), 0);
    SetInteger(u"SS_RS_DIST", 40);
    EXPECT_EQ(Virtual()->IsDeviceStateChanged(), 1);
    Virtual()->Refresh(true);
    EXPECT_EQ(Virtual()->IsDeviceStateChanged(), 0);
    SetInteger(u"SS_LB_ANGLE", -120);
    EXPECT_EQ(Virtual()->IsDeviceStateChanged(), 1);
    Virtual()->Refresh(true);
    // While the room turns its own angles are not compared, but a distance moves its speaker
    // at once.
    Click(u"Clockwise");
    SetInteger(u"SS_LB_ANGLE", 10);
    EXPECT_EQ(Virtual()->IsDeviceStateChanged(), 0);
    SetInteger(u"SS_LB_DIST", 19);
    EXPECT_EQ(Virtual()->IsDeviceStateChanged(), 1);
    EXPECT_FLOAT_EQ(Room()->GetDistance(2), DistanceToRoomRatio(19));
    Click(u"Clockwise");
    // With the effect off nothing else is looked at.
    SetInteger(u"Enable_SS_LFX", 0);
    EXPECT_EQ(Virtual()->IsDeviceStateChanged(), 1);
    Virtual()->Refresh(true);
    SetInteger(u"SS_C_DIST", 44);
    EXPECT_EQ(Virtual()->IsDeviceStateChanged(), 0);
}

TEST_F(VirtualSpeakerPage, NoReadableDistancePlacesEverySpeakerAtSixTenths) {
    SetInteger(u"Enable_SS_LFX", 1);
    Open(u"SpeakerVirtual");
    for (int i = 0; i < 8; ++i) {
        EXPECT_FLOAT_EQ(Room()->GetDistance(i), 0.6f) << i;
        EXPECT_FLOAT_EQ(Room()->GetAngle(i), DegreesToRoomRadians(kDefaultDegrees[i])) << i;
    }
}

TEST_F(VirtualSpeakerPage, DefaultsGoOnlyIntoADeviceThatCannotSayWhetherTheEffectIsOn) {
    CVirtualHandler::InitDefaults(EndpointType_Speaker);
    EXPECT_EQ(Integer(u"Enable_SS_LFX"), 0);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(Integer(Angle(i)), kDefaultDegrees[i]) << i;
        EXPECT_EQ(Integer(Distance(i)), DistanceOfLevel(-4)) << i;
    }
    EXPECT_EQ(TakeWrites().size(), 17u);
    CVirtualHandler::InitDefaults(EndpointType_Speaker);
    EXPECT_TRUE(TakeWrites().empty());
}

}  // namespace

namespace {

// The room's animation thread writes the ring's angles under the speaker lock while the user
// turns the ring and steps the levels on the user-interface thread: every ring turn's eight angle
// writes stay together, no level step lands inside one, and every angle written off the
// user-interface thread is reported there. Run under ThreadSanitizer by `make test-tsan`.
TEST_F(VirtualSpeakerPage, RingTurnsAndLevelStepsAgainstTheAnimationThread) {
    DefaultDevice(34);
    Open(u"SpeakerVirtual");
    Click(u"WiseArround");
    IPanelVirtualSpeakerListener* page = Room()->GetListener();
    ASSERT_NE(page, nullptr);
    TakeWrites();
    recorder.Take();

    // The animation turns the ring on the test clock while the user is at work: a burst of steps
    // at each of its ticks, the user's next turn running meanwhile.
    constexpr int kBurst = 20;
    constexpr int kUserTurns = 6;
    std::atomic<bool> userDone{false};
    std::atomic<bool> finished{false};
    std::atomic<int> steps{0};
    std::thread animation([&] {
        float values[18] = {};
        do {
            for (int burst = 0; burst < kBurst; ++burst, ++steps) {
                for (int i = 0; i < 8; ++i)
                    values[i] = DegreesToRoomRadians(kDefaultDegrees[i]) + 0.035f * float(steps);
                page->OnSpeakerAnglesChanged(values, 0);
                page->OnSpeakerAnimationStep();
            }
            Sleep(CPanelVirtualSpeaker::kStepPeriod);
        } while (!userDone);
        finished = true;
    });
    const RECT circle = Room()->GetCircle();
    const POINT centre = {(circle.left + circle.right) / 2, (circle.top + circle.bottom) / 2};
    for (int turn = 0; turn < kUserTurns; ++turn) {
        Drag(0, turn % 2 ? POINT{centre.x, circle.top + 20} : POINT{circle.right - 20, centre.y});
        Click(turn % 2 ? u"BtnSubdB" : u"BtnAdddB");
    }
    userDone = true;
    while (!finished)
        Run(CPanelVirtualSpeaker::kStepPeriod);
    animation.join();
    Run();

    const std::vector<std::string> writes = TakeWrites();
    size_t angles = 0;
    for (size_t at = 0; at < writes.size();) {
        if (writes[at].find("_ANGLE") == std::string::npos) {
            EXPECT_NE(writes[at].find("_DIST"), std::string::npos) << writes[at];
            ++at;
            continue;
        }
        for (int i = 0; i < 8; ++i, ++at) {
            ASSERT_LT(at, writes.size());
            ASSERT_EQ(writes[at], "1." + plat::U8(Angle(i))) << "write " << at;
        }
        angles += 8;
    }
    EXPECT_GE(angles, size_t(8 * steps));
    EXPECT_GE(steps, kBurst);
    // The reports of the animation thread's writes come on the next call on this thread.
    Virtual()->IsDeviceStateChanged();
    size_t reported = 0;
    for (const std::string& change : recorder.Take())
        reported += change.find("_ANGLE") != std::string::npos;
    EXPECT_EQ(reported, angles);
}

}  // namespace
