// The volume pages of the real panel on a real X server, driven with the pointer and the keyboard
// (xdotool), against the served machine (`tolvan-sim --serve`, another process) through the
// installed libraries; what they set is checked in what the headset's DAC played (dac.wav,
// written when the server stops). Each step plays a half-second test tone of its own pitch on
// one speaker, so that the tone is found in the recording by its pitch however the stream ran on
// a loaded machine, and is heard at the level the page's dB box shows (the headset plays the
// nearest of its steps, which is what the box reads back). Screenshots of each page go to the
// build folder.
// clang-format off
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "outside/vornalib/testing/tone_wave.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/speaker_vol_handler.h"
#include "panel/pages/vol_handler.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/scripted_steps.h"
#include "platform/common/utf.h"
#include "sim/headset/speech_like.h"
#include "sim/testing/dac_recording.h"
#include "outside/gateway/gateway_wire.h"
#include "panel/pages/main_dialog.h"
#include "tools/tolvan-panel/device_change_watcher.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
// clang-format on

namespace {

using served_panel::CInstalledMachine;
using served_panel::CRunningPanel;
using served_panel::CServedBinding;
using served_panel::Shot;
using x11_test::DragThumb;
using x11_test::PumpUntil;
using x11_test::Xdotool;

// The served machine started with the extra arguments, and serving; bounded only so that a server
// that never comes up fails instead of hanging.
bool Serve(served_panel::CServedMachine& server, const std::vector<std::string>& extra = {}) {
    return server.Start(extra) && PumpUntil([&] { return server.Serving(); });
}

// The screen point at a control's centre.
POINT CentreOf(CWnd* window, CLayerWnd* control) {
    RECT at, area;
    GetWindowRect(window->m_hWnd, &at);
    control->GetRectInHost(&area);
    return POINT{at.left + (area.left + area.right) / 2, at.top + (area.top + area.bottom) / 2};
}

bool ClickAt(POINT at) {
    return Xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"});
}

constexpr double kAmplitude = 12000;
// The level of a tone file in dB of full scale (RMS of the sine).
const double kToneDb = 20 * std::log10(kAmplitude / 32768.0 / std::sqrt(2.0));

// One step of a test: the tone it plays, on which speaker, and the level the page showed for
// that speaker (or none: muted).
struct Heard {
    std::string name;
    double hz;
    int channel;
    double shownDb;
    bool muted;
};

// The served machine's panel on one page, with the tones the test plays.
class CPanelOnPage {
public:
    CPanelOnPage(CInstalledMachine& machine, const std::u16string& page)
        : machine_(machine), bound(machine.folder.Root().string()), panel(0) {
        ok = bound.binding.Initialize() == 1;
        ok = ok && panel.OpenOn(page);
        main = panel.dialog.MainHandler();
        ok = ok && PumpUntil([&] { return (handler = panel.PageShown(page)) != nullptr; });
    }
    template <class Control>
    Control* Find(const std::u16string& name) {
        return dynamic_cast<Control*>(handler->FindControl(name));
    }
    std::string BoxText(const std::u16string& name) {
        auto* box = Find<CxSkinTextBox>(name);
        return box ? plat::U8(box->GetText()) : "(none)";
    }
    double BoxDb(const std::u16string& name) { return std::atof(BoxText(name).c_str()); }
    // Whether the box shows the level, with one decimal as the page writes it.
    bool Shows(const std::u16string& name, double db) {
        return BoxText(name) == plat::U8(CVolHandler::FormatDb(db));
    }
    // A click on the page's control of that name, or else the main window's.
    bool Click(const std::u16string& name) {
        CxSkinCtrl* control = Find<CxSkinCtrl>(name);
        if (control == nullptr && main != nullptr)
            control = main->FindControl(name);
        return Click(control);
    }
    bool Click(CxSkinCtrl* control) {
        return control != nullptr && ClickAt(CentreOf(&panel.dialog, control));
    }
    // Types the text into the box (replacing what it holds) and presses Enter.
    bool Type(const std::u16string& box, const std::string& text) {
        auto* control = Find<CxSkinTextBox>(box);
        if (control == nullptr || !ClickAt(CentreOf(&panel.dialog, control))) {
            ADD_FAILURE() << "no click";
            return false;
        }
        if (!PumpUntil([&] { return panel.dialog.GetFocusLayer() == control; })) {
            ADD_FAILURE() << "no focus";
            return false;
        }
        if (!Xdotool({"key", "--delay", "20", "ctrl+a", "BackSpace"}) ||
            !PumpUntil([&] { return control->GetText().empty(); })) {
            ADD_FAILURE() << "not cleared: " << plat::U8(control->GetText());
            return false;
        }
        if (!text.empty() && !Xdotool({"type", "--delay", "5", "--", text}))
            return false;
        // A box takes as many characters as it holds.
        const size_t limit = control->GetMaxLength() > 0 ? size_t(control->GetMaxLength()) : 0;
        const std::string shown = limit ? text.substr(0, limit) : text;
        if (!PumpUntil([&] { return plat::U8(control->GetText()) == shown; }))
            ADD_FAILURE() << "typed " << plat::U8(control->GetText());
        return Xdotool({"key", "Return"});
    }
    bool Drag(const std::u16string& slider, int dx) {
        auto* control = Find<CxSkinSlider>(slider);
        return control != nullptr && DragThumb(&panel.dialog, control, dx);
    }
    // The speaker's master dragged down well below -20 dB: both channels follow, and the boxes
    // show where they are.
    bool MasterDraggedDown() {
        auto level = [&](int channel) {
            return Number(EndpointType_Speaker, u"VolumeControl", channel);
        };
        if (!Drag(u"MasterVol", -60))
            return false;
        const bool followed = PumpUntil([&] {
            return level(-1) < -25 && Shows(u"MasterdB", level(-1)) && Shows(u"RFdB", level(1));
        });
        if (!followed)
            ADD_FAILURE() << BoxText(u"MasterdB") << " " << level(-1);
        return followed;
    }
    // A tone of its own pitch on the speaker channel, played to its end; its file is written
    // first.
    ::testing::AssertionResult Play(const std::string& name, double hz, int channel) {
        machine_.folder.WriteBytes("C/Tones/" + name + ".wav",
                                   vtest::SineWave(48000, 24000, hz, kAmplitude));
        return served_panel::PlayToItsEnd(bound, panel, "C:\\Tones\\" + name + ".wav", channel,
                                          [](auto done) { return PumpUntil(done); });
    }
    bool Screenshot(const char* name) {
        RECT r;
        GetWindowRect(panel.dialog.m_hWnd, &r);
        Display* d = XOpenDisplay(nullptr);
        if (d == nullptr)
            return false;
        x11_test::PumpUntilPainted(d);
        const bool written = x11_test::WriteScreenshot(d, r.left, r.top, r.right - r.left,
                                                       r.bottom - r.top, Shot(name));
        XCloseDisplay(d);
        return written;
    }

    // A float property of the endpoint at the channel, and an integer one, read from the device.
    bool Read(int32_t type, const char16_t* name, int32_t channel, float* value) {
        void* place = value;
        void* parameter = &channel;
        return bound.binding.GetProperty(type, name, &place, PropertyValue_Float, 4, &parameter,
                                         PropertyValue_Integer, 4, 0, 0) == 0;
    }
    // The float property as a number, `unread` when the device does not answer.
    double Number(int32_t type, const char16_t* name, int32_t channel, float unread = -1000) {
        float value = unread;
        Read(type, name, channel, &value);
        return double(value);
    }
    int32_t Integer(int32_t type, const char16_t* name) {
        int32_t value = -1;
        void* place = &value;
        bound.binding.GetProperty(type, name, &place, PropertyValue_Integer, 4, nullptr, 0, 0, 0,
                                  0);
        return value;
    }

    CInstalledMachine& machine_;
    CServedBinding bound;
    CRunningPanel panel;
    CMainHandler* main = nullptr;
    CBaseHandler* handler = nullptr;
    bool ok = false;
};

// What the DAC played at each step's pitch on its speaker: the shown level plus the tone's own,
// within half a step of the device and a tenth of a decibel; muted steps not at all. A tone's
// level is the median of its whole pieces between the seams (stest::SteadyLevelAtPitchDb): on a
// loaded machine the served headset's stream stalls, the host loses packets and recovers, and the
// tone's last frames may reach the headset only after the test's next step changed the volume,
// so that they play at the next step's level (as a headset plays each packet at the gain in force
// when it arrives). Averaged over the whole run, such a tail of 25 ms at 14 dB less read the tone
// 0.15 dB low.
void ExpectHeard(const std::string& dac, const std::vector<Heard>& steps) {
    std::map<int, stest::DacChannel> channels;
    for (const Heard& step : steps) {
        if (channels.count(step.channel) == 0)
            channels[step.channel] = stest::ReadDac(dac, step.channel);
        const stest::DacChannel& heard = channels[step.channel];
        ASSERT_FALSE(heard.samples.empty()) << step.name;
        if (step.muted)
            EXPECT_EQ(stest::LevelAtPitchDb(heard, step.hz), -200) << step.name;
        else
            EXPECT_NEAR(stest::SteadyLevelAtPitchDb(heard, step.hz), kToneDb + step.shownDb, 0.1)
                << step.name << ": over whole runs " << stest::LevelAtPitchDb(heard, step.hz)
                << " dB, " << heard.holes.size() << " holes in the recording";
    }
}

// Every test's test screen and scratch machine with the panel installed; the test serves the
// machine with the headset it needs.
class VolumePagesOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        X11_TEST_OPEN_SCREEN(screen);
        screen_ = screen;
        ASSERT_EQ(machine.Install(), "");
    }
    void TearDown() override {
        if (screen_ != nullptr)
            XCloseDisplay(screen_);
    }

    Display* screen_ = nullptr;
    CInstalledMachine machine;
};

TEST_F(VolumePagesOnX11, TheSpeakerPageSetsTheServedHeadsetsVolumesAsItsDacPlaysThem) {
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(Serve(server)) << server.Log();
    std::vector<Heard> steps;
    {
        CPanelOnPage on(machine, u"SpeakerVol");
        ASSERT_TRUE(on.ok);
        CDriverInstance& device = on.bound.binding;
        auto level = [&](int channel) {
            return on.Number(EndpointType_Speaker, u"VolumeControl", channel);
        };
        // The headset as it is: every channel at its own -20 dB, the front pair only.
        ASSERT_TRUE(PumpUntil([&] { return on.BoxText(u"MasterdB") == "-20.0"; }))
            << on.BoxText(u"MasterdB");
        EXPECT_EQ(on.BoxText(u"LFdB"), "-20.0");
        EXPECT_EQ(on.BoxText(u"RFdB"), "-20.0");
        EXPECT_EQ(on.Find<CxSkinCtrl>(u"CanvasFront")->visible, 1);
        EXPECT_EQ(on.Find<CxSkinCtrl>(u"CanvasRear")->visible, 0);
        EXPECT_EQ(on.Find<CxSkinCtrl>(u"CanvasSide")->visible, 0);
        EXPECT_EQ(on.Find<CxSkinButton2>(u"FrontBalance")->GetCheckState(), 1);
        on.panel.dialog.CLayerWnd::Invalidate(1);
        EXPECT_TRUE(on.Screenshot("panel_speaker_volume_headset.png"));
        ASSERT_TRUE(on.Play("as-found", 500, 1));
        steps.push_back({"as-found", 500, 1, on.BoxDb(u"RFdB"), false});

        // The master dragged down: both channels follow, and the boxes show where they are.
        ASSERT_TRUE(on.MasterDraggedDown());
        ASSERT_TRUE(on.Play("master", 600, 1));
        steps.push_back({"master", 600, 1, on.BoxDb(u"RFdB"), false});

        // A level typed into the master box.
        ASSERT_TRUE(on.Type(u"MasterdB", "-30.5"));
        ASSERT_TRUE(PumpUntil([&] { return level(1) == -30.5; }))
            << level(1) << " " << level(0) << " " << level(-1) << " " << on.BoxText(u"MasterdB");
        EXPECT_EQ(on.BoxText(u"MasterdB"), "-30.5");
        EXPECT_EQ(on.BoxText(u"RFdB"), "-30.5");
        ASSERT_TRUE(on.Play("typed", 700, 1));
        steps.push_back({"typed", 700, 1, -30.5, false});

        // Letters with a digit in the master box keep the level: the headset goes on playing at
        // -30.5 dB, not at 0 dB.
        ASSERT_TRUE(on.Type(u"MasterdB", "abc5"));
        ASSERT_TRUE(PumpUntil([&] { return on.BoxText(u"MasterdB") == "-30.5"; }))
            << on.BoxText(u"MasterdB");
        EXPECT_EQ(level(-1), -30.5);
        EXPECT_EQ(level(1), -30.5);
        ASSERT_TRUE(on.Play("letters-kept", 750, 1));
        steps.push_back({"letters-kept", 750, 1, -30.5, false});

        // The balance to the right: the left channel falls, the right keeps the master.
        ASSERT_TRUE(on.Drag(u"MasterBalance", 40));
        ASSERT_TRUE(PumpUntil([&] {
            return level(0) < level(1) - 1 && on.Shows(u"LFdB", level(0));
        })) << level(0)
            << " " << level(1) << " " << on.BoxText(u"LFdB");
        EXPECT_EQ(level(1), -30.5);
        ASSERT_TRUE(on.Play("balance-left", 800, 0));
        steps.push_back({"balance-left", 800, 0, on.BoxDb(u"LFdB"), false});
        ASSERT_TRUE(on.Play("balance-right", 900, 1));
        steps.push_back({"balance-right", 900, 1, on.BoxDb(u"RFdB"), false});

        // Linked, a channel moved takes its partner the same way: the pair keeps its distance.
        const double distance = level(1) - level(0);
        ASSERT_TRUE(on.Drag(u"FrontRight", -30));
        ASSERT_TRUE(PumpUntil([&] { return level(1) < -31 && on.Shows(u"RFdB", level(1)); }));
        EXPECT_NEAR(level(1) - level(0), distance, 0.5);
        ASSERT_TRUE(on.Play("linked-left", 1000, 0));
        steps.push_back({"linked-left", 1000, 0, on.BoxDb(u"LFdB"), false});
        ASSERT_TRUE(on.Play("linked-right", 1100, 1));
        steps.push_back({"linked-right", 1100, 1, on.BoxDb(u"RFdB"), false});

        // Mute silences the headset; a second click gives it back.
        ASSERT_TRUE(on.Click(u"MasterMute"));
        ASSERT_TRUE(
            PumpUntil([&] { return on.Integer(EndpointType_Speaker, u"MuteControl") == 1; }));
        EXPECT_EQ(on.Find<CxSkinButton2>(u"MasterMute")->GetCheckState(), 1);
        EXPECT_TRUE(on.Find<CxSkinSlider>(u"MasterVol")->IsBarDimmed());
        ASSERT_TRUE(on.Play("muted", 1200, 1));
        steps.push_back({"muted", 1200, 1, 0, true});
        ASSERT_TRUE(on.Click(u"MasterMute"));
        ASSERT_TRUE(
            PumpUntil([&] { return on.Integer(EndpointType_Speaker, u"MuteControl") == 0; }));

        // Typed input that is no level keeps the level; a number is clamped, never anything the
        // device cannot take, and the box shows the device's level again.
        const struct {
            std::string typed;
            double level;  // what the channel holds after it; NAN: unchanged
        } kTyped[] = {{"nan", NAN},     {"1-5", NAN},  {"-inf", NAN},
                      {"-3,5", NAN},    {"abc", NAN},  {"1e9", NAN},
                      {"-12.5", -12.5}, {"x", NAN},    {std::string(200, '7'), 0},
                      {"x1", NAN},      {"5abc", NAN}, {" -20 ", -20},
                      {"", NAN}};
        for (const auto& c : kTyped) {
            const std::string what = c.typed.substr(0, 12);
            const double before = level(0);
            ASSERT_TRUE(on.Type(u"LFdB", c.typed)) << what;
            const double expected = std::isnan(c.level) ? before : c.level;
            EXPECT_TRUE(PumpUntil([&] { return level(0) == expected; })) << what << " " << level(0);
            EXPECT_TRUE(PumpUntil([&] { return on.Shows(u"LFdB", level(0)); }))
                << what << " " << on.BoxText(u"LFdB");
        }
        (void)device;
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    ExpectHeard(server.DacPath(), steps);
}

// The 7.1 variant of the headset: the page shows all four pairs; the side pair, unlinked, sets
// each side speaker on its own (and it stays so: nothing evens the sides out afterwards); the
// balance sets the right side's front, rear and side speakers to one level and leaves the centre
// and the subwoofer; the DAC's front pair plays at the levels the boxes show.
TEST_F(VolumePagesOnX11, TheSpeakerPageOfThe71HeadsetShowsAndSetsEveryPair) {
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(Serve(server, {"--headset", "surround"})) << server.Log();
    std::vector<Heard> steps;
    {
        CPanelOnPage on(machine, u"SpeakerVol");
        ASSERT_TRUE(on.ok);
        auto level = [&](int channel) {
            return on.Number(EndpointType_Speaker, u"VolumeControl", channel);
        };
        ASSERT_EQ(on.bound.binding.GetMaxChannels(), 8u);
        ASSERT_TRUE(PumpUntil([&] { return on.BoxText(u"RSdB") == "-20.0"; }))
            << on.BoxText(u"RSdB");
        for (const char16_t* pair : {u"CanvasFront", u"CanvasRear", u"CanvasCW", u"CanvasSide"})
            EXPECT_EQ(on.Find<CxSkinCtrl>(pair)->visible, 1) << plat::U8(pair);
        EXPECT_TRUE(on.Screenshot("panel_speaker_volume_71.png"));

        // The side pair unlinked, the right side speaker alone turned down.
        ASSERT_TRUE(on.Click(u"SideBalance"));
        ASSERT_TRUE(PumpUntil(
            [&] { return on.Find<CxSkinButton2>(u"SideBalance")->GetCheckState() == 0; }));
        ASSERT_TRUE(on.Drag(u"SideRight", -50));
        ASSERT_TRUE(PumpUntil([&] { return level(7) < -25 && on.Shows(u"RSdB", level(7)); }))
            << level(7);
        const double sideRight = level(7);
        // Let go, the slider sends nothing more.
        ASSERT_TRUE(x11_test::PumpUntilIdle());
        EXPECT_EQ(level(7), sideRight);
        EXPECT_EQ(level(6), -20);
        EXPECT_EQ(level(5), -20);

        // The balance to the left: the right side (its front, rear and side speakers) falls to
        // one level, the centre and subwoofer stay.
        ASSERT_TRUE(on.Drag(u"MasterBalance", -40));
        ASSERT_TRUE(PumpUntil([&] {
            return level(1) < level(0) - 1 && on.Shows(u"RFdB", level(1)) &&
                   on.Shows(u"RBdB", level(5));
        })) << level(1);
        EXPECT_EQ(level(5), level(1));
        EXPECT_EQ(level(7), level(1));
        EXPECT_EQ(level(2), -20);
        EXPECT_EQ(level(3), -20);
        EXPECT_EQ(level(0), -20);
        EXPECT_TRUE(on.Screenshot("panel_speaker_volume_71_balanced.png"));
        ASSERT_TRUE(on.Play("front-left", 500, 0));
        steps.push_back({"front-left", 500, 0, on.BoxDb(u"LFdB"), false});
        ASSERT_TRUE(on.Play("front-right", 600, 1));
        steps.push_back({"front-right", 600, 1, on.BoxDb(u"RFdB"), false});
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    ExpectHeard(server.DacPath(), steps);
}

// The levels of a steady tone's recording at `hz`, one per stretch at one level, where the
// recording is whole: each run of sound is measured in its whole pieces (stest::WholePieceLevelsDb:
// a loaded machine's stream may run dry or lose packets while listening, and the path rings at
// such a cut); a run whose pieces' median is within a decibel of the stretch's belongs to it, and
// a stretch's level is the median of all its pieces.
std::vector<double> SteadyLevels(const stest::DacChannel& dac, double hz) {
    std::vector<std::vector<double>> stretches;
    for (const auto& run : stest::Runs(dac)) {
        const std::vector<double> pieces = stest::WholePieceLevelsDb(dac, run, hz);
        if (pieces.empty())
            continue;
        if (stretches.empty() ||
            std::abs(stest::MedianDb(pieces) - stest::MedianDb(stretches.back())) > 1)
            stretches.emplace_back();
        stretches.back().insert(stretches.back().end(), pieces.begin(), pieces.end());
    }
    std::vector<double> levels;
    for (const auto& pieces : stretches)
        levels.push_back(stest::MedianDb(pieces));
    return levels;
}

// Listens to the microphone for the time given, then stops and lets a silence pass.
bool ListenFor(CPanelOnPage& on, int ms) {
    if (on.bound.binding.SetListenToDevice(EndpointType_MicIn, 1) != 1)
        return false;
    x11_test::PumpFor(1000 + ms);
    const bool stopped = on.bound.binding.SetListenToDevice(EndpointType_MicIn, 0) == 1;
    x11_test::PumpFor(400);
    return stopped;
}

// The microphone page on the default headset, whose microphone plays its 1 kHz tone: the check
// box makes the headset play the microphone, and the level heard follows the pins and the
// slider by the decibels the dB box shows.
TEST_F(VolumePagesOnX11, TheMicrophonePagesLevelIsWhatAListenerHears) {
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(Serve(server)) << server.Log();
    std::vector<double> shown;
    {
        CPanelOnPage on(machine, u"MicInVol");
        ASSERT_TRUE(on.ok);
        auto level = [&] { return on.Number(EndpointType_MicIn, u"VolumeControl", -1); };
        ASSERT_TRUE(PumpUntil([&] { return !on.BoxText(u"LdB").empty(); }));
        EXPECT_EQ(on.BoxDb(u"LdB"), level());
        // The default headset has no second stage: its panel is greyed.
        EXPECT_EQ(on.Find<CxSkinCtrl>(u"CanvasAA")->enabled, 0);
        EXPECT_TRUE(on.Screenshot("panel_microphone.png"));

        // The box switches listening on, and the settings keep it.
        ASSERT_TRUE(on.Click(u"ListenToDevice"));
        ASSERT_TRUE(PumpUntil([&] { return on.panel.app.settings->MicInListenToDevice == 1; }));
        x11_test::PumpFor(1000);
        ASSERT_TRUE(on.Click(u"ListenToDevice"));
        ASSERT_TRUE(PumpUntil([&] { return on.panel.app.settings->MicInListenToDevice == 0; }));
        x11_test::PumpFor(400);
        shown.push_back(on.BoxDb(u"LdB"));

        // Six pins down: six of the device's steps.
        float step = 0;
        ASSERT_TRUE(on.Read(EndpointType_MicIn, u"GetVolStep", -1, &step));
        const double before = level();
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(on.Click(u"LPinDown"));
            ASSERT_TRUE(PumpUntil([&] { return level() <= before - step * (i + 1) + 0.01; }));
        }
        ASSERT_TRUE(PumpUntil([&] { return on.Shows(u"LdB", level()); }));
        shown.push_back(on.BoxDb(u"LdB"));
        ASSERT_TRUE(ListenFor(on, 900));

        // The slider dragged up.
        ASSERT_TRUE(on.Drag(u"LeftChannel", 90));
        ASSERT_TRUE(PumpUntil([&] { return level() > before + 1 && on.Shows(u"LdB", level()); }));
        shown.push_back(on.BoxDb(u"LdB"));
        ASSERT_TRUE(ListenFor(on, 900));
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();

    // Three stretches of listening, each at its shown level: the differences are the box's.
    const stest::DacChannel left = stest::ReadDac(server.DacPath(), 0);
    const std::vector<double> heard = SteadyLevels(left, 1000);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_NEAR(heard[1] - heard[0], shown[1] - shown[0], 0.1);
    EXPECT_NEAR(heard[2] - heard[0], shown[2] - shown[0], 0.1);
}

// The noise-cancellation page switches the headset's ENC: each click reaches the driver's switch
// and the page shows what the driver holds; the driver keeps the switch with the headset, so
// after the machine restarts the page shows it as it was left.
TEST_F(VolumePagesOnX11, NoiseCancellationIsSwitchedOnTheDriverAndKeptWithTheHeadset) {
    for (int run = 0; run < 2; ++run) {
        served_panel::CServedMachine server(machine);
        ASSERT_TRUE(Serve(server)) << server.Log();
        {
            CPanelOnPage page(machine, u"MicInENC");
            ASSERT_TRUE(page.ok);
            auto enc = [&] { return page.Integer(EndpointType_MicIn, u"HWENCControl"); };
            auto shows = [&](int32_t on) {
                return page.Find<CxSkinButton2>(u"ENCOn")->GetCheckState() == on &&
                       page.Find<CxSkinButton2>(u"ENCOff")->GetCheckState() == 1 - on;
            };
            if (run == 1) {
                // As the first run left it.
                EXPECT_EQ(enc(), 1);
                EXPECT_TRUE(PumpUntil([&] { return shows(1); }));
                EXPECT_TRUE(page.Screenshot("panel_noise_cancellation_on.png"));
            }
            // A selected radio button takes no click: first the other one.
            const int32_t first = enc() == 0 ? 1 : 0;
            for (int32_t on : {first, 1 - first, 1}) {
                ASSERT_TRUE(page.Click(on ? u"ENCOn" : u"ENCOff"));
                ASSERT_TRUE(PumpUntil([&] { return enc() == on && shows(on); })) << on;
            }
            if (run == 0) {
                EXPECT_TRUE(page.Screenshot("panel_noise_cancellation.png"));
            }
        }
        // Stopped, the machine unplugs the headset; the driver keeps its settings.
        EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    }
}

// The levels of a steady tone's recording, one per stretch at one level, as the boost's test
// hears them: runs of sound (10 ms in from each edge) whose levels are within a decibel of the run
// before belong to one stretch, and a stretch's level is that of all its runs together (a stream
// that ran dry for a moment on a loaded machine splits a stretch into runs, the first of them
// short).
std::vector<double> StretchLevels(const stest::DacChannel& dac) {
    std::vector<double> levels;
    double lastRun = 1000, power = 0;
    size_t count = 0;
    auto endStretch = [&] {
        if (count > 0)
            levels.push_back(10 * std::log10(power / double(count) / (32768.0 * 32768.0) + 1e-20));
        power = 0;
        count = 0;
    };
    const size_t edge = dac.rate / 100;
    for (const auto& run : stest::Runs(dac)) {
        if (run.second - run.first < 3 * edge)
            continue;
        double runPower = 0;
        for (size_t i = run.first + edge; i < run.second - edge; ++i)
            runPower += double(dac.samples[i]) * dac.samples[i];
        const size_t runCount = run.second - run.first - 2 * edge;
        const double db =
            10 * std::log10(runPower / double(runCount) / (32768.0 * 32768.0) + 1e-20);
        if (std::abs(db - lastRun) > 1)
            endStretch();
        power += runPower;
        count += runCount;
        lastRun = db;
    }
    endStretch();
    return levels;
}

// The microphone page on a headset whose microphone has a second level stage (a boost): the page
// offers the stage (its panel enabled, the listen box hidden), and the level heard when listening
// follows the stage's pins and slider by the decibels its box shows.
TEST_F(VolumePagesOnX11, TheMicrophonesSecondStageIsOfferedAndHeardWhereTheHeadsetHasIt) {
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(Serve(server, {"--headset", "boost"})) << server.Log();
    std::vector<double> shown;
    {
        CPanelOnPage on(machine, u"MicInVol");
        ASSERT_TRUE(on.ok);
        auto level = [&] { return on.Number(EndpointType_MicIn, u"AAVolumeControl", -1); };
        ASSERT_TRUE(PumpUntil([&] { return on.Find<CxSkinCtrl>(u"CanvasAA")->enabled != 0; }));
        EXPECT_FALSE(on.Find<CxSkinCtrl>(u"ListenToDevice")->visible);
        ASSERT_TRUE(PumpUntil([&] { return on.Shows(u"AALdB", level()); }))
            << on.BoxText(u"AALdB") << " " << level();
        EXPECT_TRUE(on.Screenshot("panel_microphone_boost.png"));
        ASSERT_TRUE(ListenFor(on, 900));
        shown.push_back(on.BoxDb(u"AALdB"));

        // Six pins up: six of the stage's steps.
        float step = 0;
        ASSERT_TRUE(on.Read(EndpointType_MicIn, u"GetAAVolStep", -1, &step));
        ASSERT_GT(step, 0);
        const double before = level();
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(on.Click(u"AALPinUp"));
            ASSERT_TRUE(PumpUntil([&] { return level() >= before + step * (i + 1) - 0.01; }))
                << i << " " << level();
        }
        ASSERT_TRUE(PumpUntil([&] { return on.Shows(u"AALdB", level()); }));
        shown.push_back(on.BoxDb(u"AALdB"));
        ASSERT_TRUE(ListenFor(on, 900));

        // The slider dragged down a little.
        const double raised = level();
        ASSERT_TRUE(on.Drag(u"AALeft", -25));
        ASSERT_TRUE(PumpUntil([&] { return level() < raised - 1 && on.Shows(u"AALdB", level()); }))
            << level();
        shown.push_back(on.BoxDb(u"AALdB"));
        ASSERT_TRUE(ListenFor(on, 900));
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();

    const std::vector<double> heard = StretchLevels(stest::ReadDac(server.DacPath(), 0));
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_NEAR(heard[1] - heard[0], shown[1] - shown[0], 0.1);
    EXPECT_NEAR(heard[2] - heard[0], shown[2] - shown[0], 0.1);
}

// A talker in a noisy room as the default headset's two capsules hear it, 16-bit stereo at
// 48 kHz: the room's noise all along, the talker speaking every other half second (the syllables
// of the speech-like signal without its pauses), so that any few seconds of it hold both. The voice
// capsule hears the talker, the reference capsule beside it hears the talker 6 dB lower and 6
// samples later; the noise comes from afar and reaches both alike, the voice capsule 6 samples
// later.
constexpr double kSceneSeconds = 20.0;
constexpr int kListenMs = 4000;

std::string TalkerInNoise() {
    constexpr uint32_t kRate = 48000;
    constexpr size_t kLag = 6;
    const size_t frames = size_t(kSceneSeconds * kRate);
    const std::vector<float> speech = sim::SpeechLikeSignal(kRate, kSceneSeconds);
    std::vector<float> syllables;
    for (size_t at = 0; at + kRate / 10 <= speech.size(); at += kRate / 10) {
        double power = 0;
        for (size_t i = at; i < at + kRate / 10; ++i)
            power += double(speech[i]) * speech[i];
        if (power / (kRate / 10) > 1e-3)  // above -30 dB of full scale
            syllables.insert(syllables.end(), speech.begin() + long(at),
                             speech.begin() + long(at + kRate / 10));
    }
    // Low-passed noise (a room's rumble and hum are mostly low), some 15 dB under the voice.
    std::vector<float> noise(frames + kLag);
    uint32_t seed = 2024;
    float low = 0;
    for (float& n : noise) {
        seed = seed * 1664525u + 1013904223u;
        low += 0.2f * (float(seed >> 8) / float(1u << 24) - 0.5f - low);
        n = 0.35f * low;
    }
    size_t spoken = 0;
    std::vector<float> voices(frames + kLag);
    for (size_t n = 0; n < frames; ++n)
        if ((n / (kRate / 2)) % 2 == 1 && !syllables.empty())
            voices[n] = syllables[spoken++ % syllables.size()];
    auto voice = [&](size_t n) { return voices[n]; };
    std::vector<int16_t> samples;
    for (size_t n = 0; n < frames; ++n) {
        const float near = voice(n) + noise[n];
        const float reference = (n >= kLag ? 0.5f * voice(n - kLag) : 0.0f) + noise[n + kLag];
        for (float v : {near, reference})
            samples.push_back(int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767)));
    }
    return vtest::PcmWave(kRate, 2, samples);
}

// The levels in dB of full scale of a recording's 100 ms blocks that are not digital silence
// (a stream that ran dry on a loaded machine plays zeros), loudest first.
std::vector<double> BlockLevels(const stest::DacChannel& dac) {
    std::vector<double> levels;
    const size_t block = dac.rate / 10;
    for (size_t at = 0; at + block <= dac.samples.size(); at += block) {
        double power = 0;
        for (size_t i = at; i < at + block; ++i)
            power += double(dac.samples[i]) * dac.samples[i];
        if (power > 0)
            levels.push_back(10 * std::log10(power / double(block) / (32768.0 * 32768.0)));
    }
    std::sort(levels.rbegin(), levels.rend());
    return levels;
}

// What a listener heard of the talker in noise: the noise floor (the level that a tenth of the
// blocks with sound are at or under; -200 when the canceller left nothing) and the voice (the
// mean level of the five loudest blocks).
struct HeardScene {
    double noiseDb = -200;
    double voiceDb = -200;
};

HeardScene Heard(const std::string& dac) {
    const std::vector<double> levels = BlockLevels(stest::ReadDac(dac, 0));
    HeardScene heard;
    if (levels.size() < 10)
        return heard;
    heard.noiseDb = levels[levels.size() - 1 - levels.size() / 10];
    double power = 0;
    for (size_t i = 0; i < 5; ++i)
        power += std::pow(10, levels[i] / 10) / 5;
    heard.voiceDb = 10 * std::log10(power);
    return heard;
}

// Noise cancellation switched on its page is heard: the headset's microphone hears a talker in a
// noisy room, and a listener (the microphone played on the headset, as the microphone page's box
// does) hears the scene once with ENC off and, after the machine restarted, once with it on (the
// driver keeps the switch with the headset). With ENC on the noise falls far, and the voice stays.
TEST_F(VolumePagesOnX11, NoiseCancellationSwitchedOnItsPageTakesOutTheRoomAndKeepsTheVoice) {
    machine.folder.WriteBytes("scene.wav", TalkerInNoise());
    HeardScene heard[2];
    for (int32_t on : {0, 1}) {
        served_panel::CServedMachine server(machine);
        ASSERT_TRUE(Serve(server, {"--mic", (machine.folder.Root() / "scene.wav").string()}))
            << server.Log();
        {
            CPanelOnPage page(machine, u"MicInENC");
            ASSERT_TRUE(page.ok);
            auto enc = [&] { return page.Integer(EndpointType_MicIn, u"HWENCControl"); };
            if (enc() != on) {
                ASSERT_TRUE(page.Click(on ? u"ENCOn" : u"ENCOff"));
                ASSERT_TRUE(PumpUntil([&] { return enc() == on; })) << on;
            }
            ASSERT_TRUE(ListenFor(page, kListenMs)) << on;
        }
        EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
        heard[on] = Heard(server.DacPath());
    }
    std::printf("ENC off: noise %.1f dB, voice %.1f dB; on: noise %.1f dB, voice %.1f dB\n",
                heard[0].noiseDb, heard[0].voiceDb, heard[1].noiseDb, heard[1].voiceDb);
    ASSERT_GT(heard[0].voiceDb, heard[0].noiseDb + 10) << "the voice was not heard at all";
    // Measured: the noise some 35 dB lower, the voice some 11 dB lower.
    EXPECT_LT(heard[1].noiseDb, heard[0].noiseDb - 20);
    EXPECT_GT(heard[1].voiceDb, heard[0].voiceDb - 15);
    EXPECT_GT(heard[1].voiceDb, heard[1].noiseDb + 30);
}

// Another program of the machine changing the headset through the configuration library
// (tolvan-vorna, in its own process, against the served machine of TOLVAN_ROOT); its exit status.
int OtherProgram(const std::string& root, const std::string& arguments) {
    const std::string command = std::string(TOLVAN_BUILD_FOLDER) +
                                "/tools/tolvan-vorna/tolvan-vorna " + arguments + " >> '" + root +
                                "/other-program.log' 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Changes made outside the panel reach it: the headset's volume knob turned on the served machine,
// and another program's volume, mute and effect switch through the configuration library. The
// speaker page's boxes, sliders and mute button, and the status panel's indicators, show the
// device's new values without anything done in the panel.
TEST_F(VolumePagesOnX11, ChangesMadeOutsideThePanelShowOnItsPages) {
    const std::string root = machine.folder.Root().string();
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(Serve(server)) << server.Log();
    {
        CPanelOnPage on(machine, u"SpeakerVol");
        ASSERT_TRUE(on.ok);
        auto level = [&](int channel) {
            return on.Number(EndpointType_Speaker, u"VolumeControl", channel);
        };
        auto scalar = [&](int channel) {
            return on.Number(EndpointType_Speaker, u"VolumeScalarControl", channel, -1);
        };
        // The page shows the master and both channels where the device has them, the slider at
        // the device's scalar.
        auto showsDevice = [&] {
            return on.Shows(u"MasterdB", level(-1)) && on.Shows(u"LFdB", level(0)) &&
                   on.Shows(u"RFdB", level(1)) &&
                   std::abs(on.Find<CxSkinSlider>(u"MasterVol")->GetPos() - 100 * scalar(-1)) <
                       0.01;
        };
        ASSERT_TRUE(PumpUntil([&] { return on.BoxText(u"MasterdB") == "-20.0"; }));

        // The knob turned down three detents, one at a time: the system moves the volume.
        for (int detent = 1; detent <= 3; ++detent) {
            const double before = level(0);
            ASSERT_TRUE(server.Signal(SIGUSR1));
            ASSERT_TRUE(PumpUntil([&] { return level(0) < before; }))
                << detent << " " << level(0) << "\n"
                << server.Log();
        }
        EXPECT_TRUE(PumpUntil([&] { return showsDevice(); }))
            << on.BoxText(u"MasterdB") << " " << level(-1);
        EXPECT_LT(level(-1), -20);
        // And one detent up.
        const double turnedDown = level(0);
        ASSERT_TRUE(server.Signal(SIGUSR2));
        ASSERT_TRUE(PumpUntil([&] { return level(0) > turnedDown; })) << server.Log();
        EXPECT_TRUE(PumpUntil([&] { return showsDevice(); }))
            << on.BoxText(u"MasterdB") << " " << level(-1);

        // Another program sets the volume, then mutes the headset and unmutes it.
        ASSERT_EQ(OtherProgram(root, "--volume -35"), 0);
        EXPECT_TRUE(PumpUntil([&] { return on.BoxText(u"MasterdB") == "-35.0" && showsDevice(); }))
            << on.BoxText(u"MasterdB");
        EXPECT_EQ(on.BoxText(u"LFdB"), "-35.0");
        auto* mute = on.Find<CxSkinButton2>(u"MasterMute");
        ASSERT_EQ(OtherProgram(root, "--mute 1"), 0);
        EXPECT_TRUE(PumpUntil([&] {
            return mute->GetCheckState() == 1 && on.Find<CxSkinSlider>(u"MasterVol")->IsBarDimmed();
        }));
        EXPECT_TRUE(on.Screenshot("panel_speaker_volume_muted_elsewhere.png"));
        ASSERT_EQ(OtherProgram(root, "--mute 0"), 0);
        EXPECT_TRUE(PumpUntil([&] {
            return mute->GetCheckState() == 0 &&
                   !on.Find<CxSkinSlider>(u"MasterVol")->IsBarDimmed();
        }));

        // The status panel follows another program's effect switch: the equaliser's indicator
        // lights and goes dark with it.
        ASSERT_TRUE(on.Click(u"PanelSwitchButton"));
        ASSERT_TRUE(PumpUntil([&] { return on.main->shownPanel == 1; }));
        auto* status = dynamic_cast<CBaseHandler*>(on.main->statusPanel);
        ASSERT_NE(status, nullptr);
        CxSkinCtrl* eq = status->FindControl(u"EQ");
        ASSERT_NE(eq, nullptr);
        ASSERT_TRUE(eq->visible);
        for (bool on_ : {true, false, true}) {
            ASSERT_EQ(OtherProgram(
                          root, std::string(on_ ? "--effect" : "--effect-off") + " Enable_EQ_GFX"),
                      0);
            EXPECT_TRUE(PumpUntil([&] { return (eq->IsEnabled(0) != 0) == on_; })) << on_;
        }
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
}

// The served machine killed and started again under a running panel: the window stays with its
// page, its message line says the driver cannot be reached, and when the machine is back (with
// the 7.1 variant of the headset plugged in this time) the line goes, the page shows the new
// headset's pairs and levels, its slider moves the headset, the headset's knob is followed again,
// and a tone at the new level reaches the DAC.
TEST_F(VolumePagesOnX11, ThePanelFindsTheServedMachineAgainWhenItRestarts) {
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(Serve(server)) << server.Log();
    std::vector<struct Heard> steps;
    {
        CPanelOnPage on(machine, u"SpeakerVol");
        ASSERT_TRUE(on.ok);
        auto level = [&](int channel) {
            return on.Number(EndpointType_Speaker, u"VolumeControl", channel);
        };
        CxSkinCtrl* line = on.main->FindControl(u"ConnectionState");
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->visible, 0);
        ASSERT_TRUE(PumpUntil([&] { return on.BoxText(u"MasterdB") == "-20.0"; }));
        ASSERT_TRUE(on.Type(u"MasterdB", "-31.5"));
        ASSERT_TRUE(PumpUntil([&] { return level(-1) == -31.5; })) << level(-1);
        CLayerWnd* page = on.main->currentPage;

        server.Stop(SIGKILL);
        ASSERT_TRUE(PumpUntil([&] { return line->visible == 1; }));
        EXPECT_TRUE(IsWindowVisible(on.panel.dialog.m_hWnd));
        EXPECT_EQ(on.main->currentPage, page);
        EXPECT_EQ(on.BoxText(u"MasterdB"), "-31.5");  // what it showed last, until it can read
        // The page is held: a click on the master's bar moves nothing and reads nothing.
        auto* master = on.Find<CxSkinSlider>(u"MasterVol");
        ASSERT_NE(master, nullptr);
        EXPECT_FALSE(master->IsEnabled());
        const float held = master->GetPos();
        ASSERT_TRUE(on.Click(master));
        ASSERT_TRUE(PumpUntil([&] {
            return x11_test::ClickSeenAt(CentreOf(&on.panel.dialog, master)) && x11_test::Idle();
        }));
        EXPECT_EQ(master->GetPos(), held);
        EXPECT_EQ(on.BoxText(u"MasterdB"), "-31.5");
        on.panel.dialog.CLayerWnd::Invalidate(1);
        EXPECT_TRUE(on.Screenshot("panel_reconnect_lost.png"));

        EXPECT_EQ(on.Find<CxSkinCtrl>(u"CanvasRear")->visible, 0);
        ASSERT_TRUE(Serve(server, {"--headset", "surround"})) << server.Log();
        ASSERT_TRUE(PumpUntil([&] { return line->visible == 0; }));
        // The restarted machine's headset, read afresh: its four pairs at their own levels.
        ASSERT_TRUE(PumpUntil([&] {
            return on.Find<CxSkinCtrl>(u"CanvasRear")->visible == 1 &&
                   on.Shows(u"MasterdB", level(-1)) && on.Shows(u"RSdB", level(7));
        })) << on.BoxText(u"MasterdB")
            << " " << level(-1);
        EXPECT_EQ(on.main->currentPage, page);
        EXPECT_TRUE(master->IsEnabled());
        EXPECT_TRUE(IsWindowVisible(on.panel.dialog.m_hWnd));
        on.panel.dialog.CLayerWnd::Invalidate(1);
        EXPECT_TRUE(on.Screenshot("panel_reconnect_back.png"));

        ASSERT_TRUE(on.MasterDraggedDown());
        ASSERT_TRUE(on.Play("after-restart", 650, 1));
        steps.push_back({"after-restart", 650, 1, on.BoxDb(u"RFdB"), false});
        // The headset's knob: the driver's events are heard again.
        const double before = level(1);
        ASSERT_TRUE(server.Signal(SIGUSR1));
        ASSERT_TRUE(PumpUntil([&] { return level(1) < before; })) << server.Log();
        EXPECT_TRUE(PumpUntil([&] { return on.Shows(u"RFdB", level(1)); }))
            << on.BoxText(u"RFdB") << " " << level(1);
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    ExpectHeard(server.DacPath(), steps);
}

// The served headset pulled out and plugged back in under an open panel (`kill -PWR` to the
// server, as its README says): the panel hears the headset go, as the system tells it, and goes
// to the tray with nothing left to show; when the headset is back, the panel lists it again and,
// opened from the tray, its speaker page reads the headset afresh: the level set before the
// unplug, which the driver kept with the headset, and a slider that moves the headset again.
TEST_F(VolumePagesOnX11, TheOpenPanelFollowsTheHeadsetOutAndBack) {
    const std::string root = machine.folder.Root().string();
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(Serve(server)) << server.Log();
    panel_install::CDeviceChangeWatcher changes;
    std::string error;
    ASSERT_TRUE(changes.Start(root + "/" + gateway::kSocketName, kAudioInterfaceClass, &error))
        << error;
    {
        CPanelOnPage on(machine, u"SpeakerVol");
        ASSERT_TRUE(on.ok) << server.Log();
        auto level = [&](int channel) {
            return on.Number(EndpointType_Speaker, u"VolumeControl", channel);
        };
        ASSERT_TRUE(PumpUntil([&] { return on.BoxText(u"MasterdB") == "-20.0"; }))
            << on.BoxText(u"MasterdB") << " " << level(-1);
        ASSERT_TRUE(on.Type(u"MasterdB", "-31.5")) << on.BoxText(u"MasterdB");
        ASSERT_TRUE(PumpUntil([&] { return level(-1) == -31.5; })) << level(-1);
        EXPECT_TRUE(on.Screenshot("panel_replug_before.png"));
        RECT shown;
        GetWindowRect(on.panel.dialog.m_hWnd, &shown);

        // Pulled out: the panel lists no headset and leaves the screen.
        ASSERT_TRUE(server.Signal(SIGPWR));
        ASSERT_TRUE(PumpUntil([&] {
            return server.Log().find("the headset is pulled out") != std::string::npos;
        })) << server.Log();
        ASSERT_TRUE(PumpUntil([&] {
            return !IsWindowVisible(on.panel.dialog.m_hWnd) &&
                   on.bound.binding.GetDeviceCount() == 0;
        })) << on.bound.binding.GetDeviceCount();
        EXPECT_TRUE(x11_test::PumpUntilPainted(screen_));
        EXPECT_TRUE(x11_test::WriteScreenshot(screen_, shown.left, shown.top,
                                              shown.right - shown.left, shown.bottom - shown.top,
                                              Shot("panel_replug_out.png")));
        EXPECT_EQ(level(-1), -1000) << "a headset that is gone answers nothing";

        // Plugged back in: listed again, and the page read afresh once the window is opened.
        ASSERT_TRUE(server.Signal(SIGPWR));
        ASSERT_TRUE(PumpUntil([&] {
            return server.Log().find("the headset is plugged back in") != std::string::npos;
        })) << server.Log();
        ASSERT_TRUE(PumpUntil([&] { return on.bound.binding.GetDeviceCount() > 0; }))
            << server.Log();
        on.panel.dialog.PostMessage(WM_COMMAND, kCommandRestore, 0);
        ASSERT_TRUE(PumpUntil([&] {
            return IsWindowVisible(on.panel.dialog.m_hWnd) &&
                   (on.handler = on.panel.PageShown(u"SpeakerVol")) != nullptr &&
                   on.BoxText(u"MasterdB") == "-31.5";
        })) << "shown: "
            << IsWindowVisible(on.panel.dialog.m_hWnd)
            << ", page: " << (on.panel.PageShown(u"SpeakerVol") != nullptr) << ", "
            << on.BoxText(u"MasterdB") << " " << level(-1);
        EXPECT_EQ(level(-1), -31.5);
        EXPECT_TRUE(on.Shows(u"LFdB", level(0)));
        EXPECT_TRUE(on.Shows(u"RFdB", level(1)));
        on.panel.dialog.CLayerWnd::Invalidate(1);
        EXPECT_TRUE(on.Screenshot("panel_replug_back.png"));
        ASSERT_TRUE(on.MasterDraggedDown());
    }
    changes.Stop();
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    EXPECT_NE(server.Log().find("no pool leaks"), std::string::npos) << server.Log();
}

// The status panel on the served headset after `tolvan-sim --effects` switched some effects on
// (the driver keeps them with the headset): the panel shows the headset's endpoints, layout and
// rate, and lights the indicators of those effects; ENC switched on the noise-cancellation page
// lights its indicator at once, and the smart-volume box switches the device.
TEST_F(VolumePagesOnX11, TheStatusPanelShowsWhatTheDriverReports) {
    const std::string root = machine.folder.Root().string();
    {
        setenv("TOLVAN_ROOT", root.c_str(), 1);
        const std::string command = std::string(TOLVAN_BUILD_FOLDER) +
                                    "/tools/tolvan-sim/tolvan-sim --effects eq=on,virtualbass=on "
                                    "--out '" +
                                    root + "/effects' > '" + root + "/effects.log' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(Serve(server)) << server.Log();
    {
        CPanelOnPage on(machine, u"MicInENC");
        ASSERT_TRUE(on.ok);
        ASSERT_TRUE(on.Click(u"ENCOff"));
        ASSERT_TRUE(
            PumpUntil([&] { return on.Integer(EndpointType_MicIn, u"HWENCControl") == 0; }));
        ASSERT_TRUE(on.Click(u"PanelSwitchButton"));
        ASSERT_TRUE(PumpUntil([&] { return on.main->shownPanel == 1; }));
        auto* status = dynamic_cast<CBaseHandler*>(on.main->statusPanel);
        ASSERT_NE(status, nullptr);
        auto item = [&](const char16_t* name) { return status->FindControl(name); };
        auto text = [&](const char16_t* name) { return plat::U8(item(name)->GetText()); };
        EXPECT_EQ(text(u"Render_Method"), "Speakers Out");
        EXPECT_EQ(text(u"Capture_Method"), "Mic In");
        int32_t rate = 0;
        void* place = &rate;
        ASSERT_EQ(
            on.bound.binding.GetProperty(EndpointType_Speaker, u"DevSampleRateControl", &place,
                                         PropertyValue_Integer, 4, nullptr, 0, 0, 0, 0),
            0);
        EXPECT_EQ(text(u"KHzVaule"), rate == 44100 ? "44.1" : std::to_string(rate / 1000));
        EXPECT_TRUE(item(u"2")->visible);
        EXPECT_TRUE(item(u"2")->IsEnabled(0));
        EXPECT_FALSE(item(u"4")->visible);
        // What the headset has and what is on.
        EXPECT_TRUE(item(u"EQ")->visible);
        EXPECT_TRUE(item(u"EQ")->IsEnabled(0));
        EXPECT_TRUE(item(u"DB")->visible);
        EXPECT_TRUE(item(u"DB")->IsEnabled(0));
        EXPECT_TRUE(item(u"ENC")->visible);
        EXPECT_FALSE(item(u"ENC")->IsEnabled(0));
        EXPECT_TRUE(on.Screenshot("panel_status.png"));

        // ENC switched on the page lights its indicator at once.
        ASSERT_TRUE(on.Click(u"ENCOn"));
        ASSERT_TRUE(
            PumpUntil([&] { return on.Integer(EndpointType_MicIn, u"HWENCControl") == 1; }));
        EXPECT_TRUE(PumpUntil([&] { return item(u"ENC")->IsEnabled(0) != 0; }));
        EXPECT_TRUE(on.Screenshot("panel_status_enc.png"));

        // Smart volume, where the headset has it, is switched by its box.
        CxSkinCtrl* smart = item(u"EnableSmartVol");
        if (smart->visible) {
            const int32_t before = on.Integer(EndpointType_Speaker, u"Enable_SMART_VOLUME_GFX");
            ASSERT_TRUE(on.Click(smart));
            EXPECT_TRUE(PumpUntil([&] {
                return on.Integer(EndpointType_Speaker, u"Enable_SMART_VOLUME_GFX") == 1 - before;
            }));
        }

        // The switch again: the profiles come back in the status's place, and then the status.
        CxSkinCtrl* statusPanel = on.main->FindControl(u"PanelStatus");
        CxSkinCtrl* profilePanel = on.main->FindControl(u"PanelProfile");
        ASSERT_TRUE(statusPanel && profilePanel);
        for (int which : {2, 1}) {
            ASSERT_TRUE(on.Click(u"PanelSwitchButton"));
            EXPECT_TRUE(PumpUntil([&] {
                return on.main->shownPanel == which && statusPanel->visible == (which == 1) &&
                       profilePanel->visible == (which == 2);
            })) << which;
            if (which == 2) {
                EXPECT_TRUE(on.Screenshot("panel_side_profiles.png"));
            }
        }
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
}

// A level the headset refuses, on the real panel with the pointer and the keyboard. The served
// machine's driver takes every level the pages can ask for (a device that refuses one is not told
// to its client), so the binding's double stands for a headset whose driver refuses the front
// left channel's level. Dragged over it, the channel's box keeps to the level the headset holds
// and no box interrupts the drag; when the thumb is let go it goes back to that level and one box
// says why. A level typed into the channel's box is said at once, and the box shows the
// headset's level again.
TEST_F(VolumePagesOnX11, ALevelTheHeadsetRefusesIsSaidOnceWhenTheSliderIsLetGo) {
    panel_test::DriverInstanceDouble driver;
    driver.listed = 1;
    driver.perChannel = true;
    driver.maxChannels = 2;
    using Double = panel_test::DriverInstanceDouble;
    driver.floats[Double::Key(EndpointType_Speaker, u"GetMaxVol")] = 0;
    driver.floats[Double::Key(EndpointType_Speaker, u"GetMinVol")] = -64;
    driver.floats[Double::Key(EndpointType_Speaker, u"GetVolStep")] = 0.5f;
    for (const char16_t* channel : {u"@-1", u"@0", u"@1"}) {
        driver.floats[Double::Key(EndpointType_Speaker, u"VolumeScalarControl") + channel] = 0.5f;
        driver.floats[Double::Key(EndpointType_Speaker, u"VolumeControl") + channel] = -32;
    }
    driver.integers[Double::Key(EndpointType_Speaker, u"__FrontBalance")] = 0;
    driver.writeRefusals[Double::Key(EndpointType_Speaker, u"VolumeScalarControl") + u"@0"] =
        kVornaFailed;
    driver.writeRefusals[Double::Key(EndpointType_Speaker, u"VolumeControl") + u"@0"] =
        kVornaFailed;

    CRunningPanel panel(0);
    ASSERT_TRUE(panel.OpenOn(u"SpeakerVol"));
    CBaseHandler* page = nullptr;
    ASSERT_TRUE(PumpUntil([&] { return (page = panel.PageShown(u"SpeakerVol")) != nullptr; }));
    auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(u"FrontLeft"));
    auto* box = dynamic_cast<CxSkinTextBox*>(page->FindControl(u"LFdB"));
    ASSERT_TRUE(slider && box);
    ASSERT_TRUE(PumpUntil([&] { return slider->GetPos() == 50 && box->GetText() == u"-32.0"; }));

    // The message boxes as they open: each is read, the first one photographed, and closed with
    // its button from inside its own loop.
    auto openBox = [&]() -> CUIDialog* {
        for (CUIDialog* open : panel.dialog.openDialogs)
            if (open->markupPath.find(u"DialogMessageBox") != std::u16string::npos &&
                open->m_hWnd != nullptr && IsWindowVisible(open->m_hWnd))
                return open;
        return nullptr;
    };
    std::vector<std::u16string> said;
    panel_test::CScriptedSteps script;
    CUIDialog* shown = nullptr;
    std::function<void()> answerBoxes = [&] {
        script.Until("a message box", [&] { return (shown = openBox()) != nullptr; });
        script.Then("reading and closing it", [&] {
            said.push_back(panel.app.GetLanguageText(u"ml_Message_Text"));
            if (said.size() == 1) {
                EXPECT_TRUE(x11_test::PumpUntilPainted(screen_));
                EXPECT_TRUE(x11_test::WriteWindowScreenshot(
                    screen_, shown, Shot("panel_speaker_level_refused.png")));
            }
            auto* handler = dynamic_cast<CBaseHandler*>(shown->attachedHandler);
            ASSERT_TRUE(handler && ClickAt(CentreOf(shown, handler->FindControl(u"BtnClose"))));
            answerBoxes();
        });
    };
    answerBoxes();

    // The drag: pressed on the thumb, moved right in strokes, let go.
    RECT window, area;
    GetWindowRect(panel.dialog.m_hWnd, &window);
    slider->GetRectInHost(&area);
    const RECT thumb = slider->GetThumbRect();
    const int x = window.left + area.left + (thumb.left + thumb.right) / 2;
    const int y = window.top + area.top + (thumb.top + thumb.bottom) / 2;
    ASSERT_TRUE(x11_test::MovePointer(POINT{x, y}));
    ASSERT_TRUE(Xdotool({"mousedown", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return slider->IsDragging(); }));
    const size_t writesBefore = driver.writes.size();
    for (int stroke : {15, 30, 45}) {
        // Each move seen by the slider (which asks the driver as it runs it) before the next.
        ASSERT_TRUE(x11_test::MovePointer(POINT{x + stroke, y}));
        // The thumb follows the hand while it holds it; the box shows the headset's level.
        EXPECT_EQ(openBox(), nullptr) << stroke;
        EXPECT_EQ(box->GetText(), u"-32.0") << stroke;
    }
    EXPECT_GT(driver.writes.size(), writesBefore);
    ASSERT_TRUE(Xdotool({"mouseup", "1"}));
    ASSERT_TRUE(PumpUntil([&] { return said.size() == 1 && openBox() == nullptr; }))
        << "waiting for " << script.Waiting();
    // What the let-go asked has all run: a second box would have come by now.
    ASSERT_TRUE(x11_test::PumpUntilIdle());
    EXPECT_EQ(said.size(), 1u);
    EXPECT_EQ(said.front(), panel.app.GetLanguageText(u"ml_Page_Refused_Failed"));
    EXPECT_FALSE(said.front().empty());
    EXPECT_FLOAT_EQ(slider->GetPos(), 50);
    EXPECT_FLOAT_EQ(
        driver.floats[Double::Key(EndpointType_Speaker, u"VolumeScalarControl") + u"@0"], 0.5f);

    // A level typed into the channel's box.
    ASSERT_TRUE(ClickAt(CentreOf(&panel.dialog, box)));
    ASSERT_TRUE(PumpUntil([&] { return panel.dialog.GetFocusLayer() == box; }));
    ASSERT_TRUE(Xdotool({"key", "--delay", "20", "ctrl+a", "BackSpace"}));
    ASSERT_TRUE(Xdotool({"type", "--delay", "5", "--", "-10"}));
    ASSERT_TRUE(PumpUntil([&] { return box->GetText() == u"-10"; }));
    ASSERT_TRUE(Xdotool({"key", "Return"}));
    ASSERT_TRUE(PumpUntil([&] { return said.size() == 2 && openBox() == nullptr; }))
        << "waiting for " << script.Waiting();
    EXPECT_EQ(said.back(), panel.app.GetLanguageText(u"ml_Page_Refused_Failed"));
    EXPECT_EQ(box->GetText(), u"-32.0");
    EXPECT_FLOAT_EQ(slider->GetPos(), 50);
    EXPECT_TRUE(x11_test::PumpUntilPainted(screen_));
    EXPECT_TRUE(x11_test::WriteWindowScreenshot(screen_, &panel.dialog,
                                                Shot("panel_speaker_level_refused_after.png")));
}

}  // namespace
