// The speaker setting and virtual speaker pages of the running panel on a real X server, against
// the served machine (`tolvan-sim --serve`, another process) through the installed libraries,
// driven with the pointer through xdotool and checked in what the headset's DAC played
// (dac.wav, written when the server stops). Screenshots go to the build folder for a person to
// look at. Xlib's macros (None, Bool, Status) break the declarations of gtest and GDI+, so Xlib
// comes last.
// clang-format off
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "outside/vornalib/testing/tone_wave.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/speaker_setting_handler.h"
#include "panel/pages/speaker_test.h"
#include "panel/pages/virtual_handler.h"
#include "panel/shell/driver_instance.h"
#include "panel/skin/base_obj.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/skin_radio_button.h"
#include "panel/skin/virtual_speaker.h"
#include "sim/testing/dac_recording.h"
#include "tools/tolvan-panel/panel_install.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
// clang-format on

namespace {

using served_panel::CInstalledMachine;
using served_panel::CRunningPanel;
using served_panel::CServedMachine;
using served_panel::Shot;
using x11_test::PumpUntil;
using x11_test::Xdotool;

// The panel installed on a machine of the test's own, and that machine served with a headset.
struct CServedHeadset {
    CInstalledMachine machine;
    CServedMachine served{machine};
    // Empty, or what went wrong.
    std::string Start(const std::string& headset) {
        const std::string installed = machine.Install();
        if (!installed.empty())
            return installed;
        if (!served.Start({"--headset", headset}))
            return "the machine cannot be served";
        return PumpUntil([&] { return served.Serving(); }) ? "" : served.Log();
    }
    // The DAC's eight channels, once the server has stopped.
    std::vector<stest::DacChannel> Dac() {
        std::vector<stest::DacChannel> dac;
        for (int c = 0; c < 8; ++c)
            dac.push_back(stest::ReadDac(served.DacPath(), c));
        return dac;
    }
    // A second's tone of each pitch, "C:\\Tones\\<pitch>.wav" on the machine.
    template <size_t N>
    void WriteTones(const double (&pitches)[N]) {
        for (double hz : pitches)
            machine.folder.WriteBytes("C/Tones/" + std::to_string(int(hz)) + ".wav",
                                      vtest::SineWave(48000, 48000, hz, 12000));
    }
};

// The panel of a test: the real device binding over the installed libraries, reaching the
// served machine, and the main window open on its start page.
class CPanelOnServedMachine {
public:
    explicit CPanelOnServedMachine(CServedMachine& server)
        : served(server.Root()), binding(served.binding) {}
    ~CPanelOnServedMachine() { panel.reset(); }
    // Empty, or what went wrong.
    std::string Open() {
        if (binding.Initialize() != 1)
            return "the binding finds no headset";
        panel = std::make_unique<CRunningPanel>(0);
        if (!panel->Open())
            return "the main window does not open";
        main = panel->dialog.MainHandler();
        return main ? "" : "the main window has no main handler";
    }
    CBaseHandler* Page() { return dynamic_cast<CBaseHandler*>(HandlerOfLayer(main->currentPage)); }
    // A click with the pointer on the middle of a control of the page shown.
    bool Click(const std::u16string& name) {
        return ClickOn(Page() ? Page()->FindControl(name) : nullptr);
    }
    int32_t ReadInteger(const char16_t* name) {
        int32_t value = -1000;
        void* place = &value;
        binding.GetProperty(EndpointType_Speaker, name, &place, PropertyValue_Integer, 4, nullptr,
                            0, 0, 0, 0);
        return value;
    }
    // The page's tab clicked with the pointer, and the page shown.
    bool ShowPage(const std::u16string& name) {
        return ClickOn(main->FindControl(name)) &&
               PumpUntil([&] { return main->currentPageName == name; });
    }
    // The virtual speaker page shown with its tab: its room, or null.
    CPanelVirtualSpeaker* ShowRoom() {
        auto* page = ShowPage(u"SpeakerVirtual") ? Page() : nullptr;
        return page ? dynamic_cast<CPanelVirtualSpeaker*>(page->FindControl(u"PanelVSRoom"))
                    : nullptr;
    }
    // The tone "C:\\Tones\\<pitch>.wav" of the machine played on the front left speaker through
    // the binding, to its end.
    ::testing::AssertionResult PlayTone(double hz) {
        return served_panel::PlayToItsEnd(served, *panel,
                                          "C:\\Tones\\" + std::to_string(int(hz)) + ".wav", 0,
                                          [](auto done) { return PumpUntil(done); });
    }
    bool ClickOn(CxSkinCtrl* control) {
        if (control == nullptr)
            return false;
        RECT window, at;
        GetWindowRect(panel->dialog.m_hWnd, &window);
        control->GetRectInHost(&at);
        return Xdotool({"mousemove", std::to_string(window.left + (at.left + at.right) / 2),
                        std::to_string(window.top + (at.top + at.bottom) / 2), "click", "1"});
    }
    // The pointer moved to a point of the virtual speaker room.
    bool MovePointerInRoom(CPanelVirtualSpeaker* room, POINT p) {
        RECT window, place;
        GetWindowRect(panel->dialog.m_hWnd, &window);
        room->GetRectInHost(&place);
        return x11_test::MovePointer(
            POINT{window.left + place.left + p.x, window.top + place.top + p.y});
    }
    // A speaker of the room dragged with the pointer through the points, left where the last is.
    bool DragInRoom(CPanelVirtualSpeaker* room, int speaker, const std::vector<POINT>& path) {
        if (!MovePointerInRoom(room, room->GetObject(speaker)->GetCenter()) ||
            !Xdotool({"mousedown", "1"}) ||
            !PumpUntil([&] { return room->GetDraggedObject() == speaker; }))
            return false;
        // The room follows each move as it sees it; a place it refuses leaves the speaker where
        // it was.
        for (POINT p : path)
            if (!MovePointerInRoom(room, p))
                return false;
        return Xdotool({"mouseup", "1"}) &&
               PumpUntil([&] { return room->GetDraggedObject() == -1; });
    }
    bool Screenshot(Display* d, const char* file) {
        RECT r;
        GetWindowRect(panel->dialog.m_hWnd, &r);
        XSync(d, False);
        return x11_test::WriteScreenshot(d, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                         Shot(file));
    }

    served_panel::CServedBinding served;
    CDriverInstance& binding;
    std::unique_ptr<CRunningPanel> panel;
    CMainHandler* main = nullptr;
};

// The DAC's channels, and the stretches in which one of them sounds: 10 ms windows, each counted
// for the channel that is loudest in it, runs of the same channel of at least 100 ms.
struct SpeakerRun {
    int channel;
    size_t first, end;          // windows
    std::vector<double> power;  // every channel's, over the run but its first and last window
};
std::vector<SpeakerRun> SpeakerRuns(const std::vector<stest::DacChannel>& dac) {
    const size_t window = dac[0].rate / 100;
    const size_t windows = dac[0].samples.size() / window;
    std::vector<SpeakerRun> runs;
    for (size_t w = 0; w < windows; ++w) {
        std::vector<double> power(dac.size(), 0);
        for (size_t c = 0; c < dac.size(); ++c)
            for (size_t i = w * window; i < (w + 1) * window && i < dac[c].samples.size(); ++i)
                power[c] += double(dac[c].samples[i]) * dac[c].samples[i];
        const auto loudest = std::max_element(power.begin(), power.end());
        // Quieter than -80 dB of full scale is silence.
        if (*loudest < double(window) * 32768.0 * 32768.0 * 1e-8)
            continue;
        const int channel = int(loudest - power.begin());
        if (runs.empty() || runs.back().channel != channel || runs.back().end != w)
            runs.push_back({channel, w, w, std::vector<double>(dac.size(), 0)});
        runs.back().end = w + 1;
    }
    // The power over each run without its edge windows.
    std::vector<SpeakerRun> kept;
    for (SpeakerRun& run : runs) {
        if (run.end - run.first < 10)
            continue;
        for (size_t c = 0; c < dac.size(); ++c)
            for (size_t i = (run.first + 1) * window; i < (run.end - 1) * window; ++i)
                run.power[c] += double(dac[c].samples[i]) * dac[c].samples[i];
        kept.push_back(run);
    }
    return kept;
}

// The served default headset with 7.1 speakers: the page's 7.1 layout chosen with the pointer,
// the test button plays every speaker in the page's order, each alone on its own channel of the
// DAC (every other channel more than 60 dB below it); with the centre and subwoofer swapped, the
// centre's image plays on the subwoofer's channel.
TEST(SpeakerPagesOnX11, TheSpeakerTestPlaysEachSpeakerAloneOnItsChannel) {
    X11_TEST_OPEN_SCREEN(d);
    CServedHeadset headset;
    ASSERT_EQ(headset.Start("surround"), "");
    CServedMachine& served = headset.served;
    {
        CPanelOnServedMachine panel(served);
        ASSERT_EQ(panel.Open(), "");
        CMainHandler* main = panel.main;
        panel_test::CRecordingMainDialog& dialog = panel.panel->dialog;
        ASSERT_EQ(main->currentPageName, u"SpeakerSetting");
        auto* page = dynamic_cast<CSpeakerSettingHandler*>(panel.Page());
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(plat::Utf16ToUtf8(panel.panel->subsystems.DescribeSkinProblems()), "");

        ASSERT_TRUE(panel.Click(u"Channels8"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"DevChannelNumControl") == 8; }))
            << panel.ReadInteger(u"DevChannelNumControl");
        EXPECT_EQ(page->channelCount, 8);
        PumpUntil([&] { return page->GetControlVisible(u"ImgRS"); });
        EXPECT_TRUE(panel.Screenshot(d, "panel_speaker_setting.png"));

        // The whole test: eight tones, one after the end of the other.
        ASSERT_TRUE(panel.Click(u"BtnSpeakerTest"));
        ASSERT_TRUE(PumpUntil([&] { return main->speakerTest.playAll == 1; }));
        // The third tone, the front right speaker's, lit up.
        PumpUntil([&] { return main->speakerTest.current == 1; });
        panel.Screenshot(d, "panel_speaker_test_playing.png");
        // Each tone's end is waited for in turn: together they take the time they play.
        for (int tone = 1; tone <= 8; ++tone)
            ASSERT_TRUE(PumpUntil([&] { return dialog.tonesEnded >= tone; })) << dialog.tonesEnded;
        ASSERT_TRUE(PumpUntil([&] { return main->speakerTest.playing == 0; }));

        // The centre and the subwoofer swapped: the centre's tone plays on the subwoofer.
        ASSERT_TRUE(panel.Click(u"WooferCenterSwap"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"Enable_SwapLfeCn_LFX") == 1; }));
        ASSERT_TRUE(panel.Click(u"ImgCenter"));
        ASSERT_TRUE(PumpUntil([&] { return dialog.tonesEnded >= 9; }));
    }
    ASSERT_EQ(served.Stop(SIGTERM), 0) << served.Log();
    XCloseDisplay(d);

    const std::vector<stest::DacChannel> dac = headset.Dac();
    ASSERT_FALSE(dac[7].samples.empty()) << "the DAC recorded eight channels";
    const std::vector<SpeakerRun> runs = SpeakerRuns(dac);
    // In the DAC's order: front left 0, front right 1, centre 2, subwoofer 3, back 4 and 5, side
    // 6 and 7. The test goes front left, centre, front right, right side, right back, left back,
    // left side, subwoofer.
    std::vector<int> order;
    for (const SpeakerRun& run : runs)
        order.push_back(run.channel);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 1, 7, 5, 4, 6, 3, 3}));
    for (const SpeakerRun& run : runs) {
        SCOPED_TRACE(run.channel);
        for (size_t c = 0; c < 8; ++c) {
            if (int(c) == run.channel)
                continue;
            const double below =
                10 * std::log10((run.power[c] + 1e-9) / run.power[size_t(run.channel)]);
            EXPECT_LT(below, -60) << "channel " << c;
        }
    }
}

// The level in dB of full scale of each of the DAC's channels while a tone of the pitch played
// (its longest run on any channel, 20 ms in from each end); empty when it did not play.
std::vector<double> LevelsAtPitch(const std::vector<stest::DacChannel>& dac, double hz) {
    std::pair<size_t, size_t> longest = {0, 0};
    for (const stest::DacChannel& channel : dac)
        for (const auto& run : stest::Runs(channel))
            if (std::abs(stest::PitchOf(channel, run) - hz) < hz / 20 &&
                run.second - run.first > longest.second - longest.first)
                longest = run;
    const size_t edge = dac[0].rate / 50;
    if (longest.second - longest.first < 4 * edge)
        return {};
    std::vector<double> levels;
    for (const stest::DacChannel& channel : dac) {
        double power = 0;
        for (size_t i = longest.first + edge; i < longest.second - edge; ++i)
            power += double(channel.samples[i]) * channel.samples[i];
        const double mean = power / double(longest.second - longest.first - 2 * edge);
        levels.push_back(mean > 0 ? 10 * std::log10(mean / (32768.0 * 32768.0)) : -200);
    }
    return levels;
}

double Db(double power) {
    return 10 * std::log10(power);
}
double Power(double db) {
    return std::pow(10, db / 10);
}

// The served 7.1 headset with the karaoke chip, which offers virtual speakers, switched on from the
// page: a tone on the front left channel plays from the front left speaker; that speaker dragged
// with the pointer to the left side in the room, the same tone moves toward the side (the driver
// spreads it with constant power over the front left and the side left speakers that enclose
// its new direction); reset puts it back where it was.
TEST(SpeakerPagesOnX11, AFrontSpeakerDraggedToTheSideMovesItsSoundThereAndResetBringsItBack) {
    X11_TEST_OPEN_SCREEN(d);
    CServedHeadset headset;
    ASSERT_EQ(headset.Start("surround-karaoke"), "");
    CServedMachine& served = headset.served;
    // A tone of its own pitch for each step: as found, dragged, reset.
    const double kPitches[] = {600, 800, 1000};
    headset.WriteTones(kPitches);
    {
        CPanelOnServedMachine panel(served);
        ASSERT_EQ(panel.Open(), "");
        // The page's tab, then the effect's switch.
        ASSERT_TRUE(panel.ShowPage(u"SpeakerVirtual"));
        auto* page = dynamic_cast<CVirtualHandler*>(panel.Page());
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(plat::Utf16ToUtf8(panel.panel->subsystems.DescribeSkinProblems()), "");
        EXPECT_TRUE(panel.Screenshot(d, "panel_virtual_speakers_off.png"));
        ASSERT_TRUE(panel.Click(u"BtnEnableSpeakerVirtual"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"Enable_SS_LFX") == 1; }));
        // Reset: every speaker at its place at -4 dB (the driver's own start has them farther).
        const int32_t resetDistance = DistanceForLevel(EndpointType_Speaker, -4);
        ASSERT_NE(resetDistance, panel.ReadInteger(u"SS_LF_DIST"));
        ASSERT_TRUE(panel.Click(u"Reset"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"SS_LF_DIST") == resetDistance; }));
        EXPECT_EQ(panel.ReadInteger(u"SS_LF_ANGLE"), -45);
        EXPECT_TRUE(panel.Screenshot(d, "panel_virtual_speakers.png"));
        ASSERT_TRUE(panel.PlayTone(kPitches[0]));

        // The front left speaker taken to the left side at the same distance.
        auto* room = dynamic_cast<CPanelVirtualSpeaker*>(page->FindControl(u"PanelVSRoom"));
        ASSERT_NE(room, nullptr);
        const POINT from = room->GetObject(1)->GetCenter();
        const POINT to = room->PolarToPoint(-3.14159265f / 2, room->GetDistance(1));
        ASSERT_TRUE(
            panel.DragInRoom(room, 1, {{(from.x + to.x) / 2, (from.y + to.y) / 2 - 8}, to}));
        int32_t angle = 0;
        ASSERT_TRUE(PumpUntil([&] {
            angle = panel.ReadInteger(u"SS_LF_ANGLE");
            return std::abs(angle + 90) <= 2;
        })) << angle;
        EXPECT_NEAR(panel.ReadInteger(u"SS_LF_DIST"), resetDistance, 1);
        EXPECT_EQ(
            page->FindControl(u"LF_dB")->GetText(),
            plat::U16(std::to_string(page->DistanceToLevel(panel.ReadInteger(u"SS_LF_DIST")))));
        EXPECT_TRUE(panel.Screenshot(d, "panel_virtual_speakers_dragged.png"));
        ASSERT_TRUE(panel.PlayTone(kPitches[1]));

        ASSERT_TRUE(panel.Click(u"Reset"));
        ASSERT_TRUE(PumpUntil([&] {
            return panel.ReadInteger(u"SS_LF_ANGLE") == -45 &&
                   panel.ReadInteger(u"SS_LF_DIST") == resetDistance;
        }));
        ASSERT_TRUE(panel.PlayTone(kPitches[2]));

        // How far from the front left (-45 degrees) toward the side left (-120) the speaker went.
        const double share = (-45.0 - angle) / 75.0;
        // Found, dragged and reset: each speaker's level in dB of full scale.
        std::vector<std::vector<double>> levels;
        ASSERT_EQ(served.Stop(SIGTERM), 0) << served.Log();
        const std::vector<stest::DacChannel> dac = headset.Dac();
        for (double hz : kPitches) {
            levels.push_back(LevelsAtPitch(dac, hz));
            ASSERT_EQ(levels.back().size(), 8u) << hz;
        }
        // In the DAC's order the front left is channel 0 and the side left channel 6.
        constexpr int kFrontLeft = 0, kSideLeft = 6;
        for (int c = 1; c < 8; ++c)
            EXPECT_LT(levels[0][c], levels[0][kFrontLeft] - 60) << "found, channel " << c;
        // Dragged: front and side share the tone by the constant-power law, nothing else plays.
        EXPECT_NEAR(levels[1][kSideLeft] - levels[1][kFrontLeft], Db(share / (1 - share)), 0.3)
            << share;
        // The drag's last pixel may change the distance by a step, and the level with it.
        EXPECT_NEAR(Db(Power(levels[1][kFrontLeft]) + Power(levels[1][kSideLeft])),
                    levels[0][kFrontLeft], 1.0);
        for (int c = 1; c < 8; ++c)
            if (c != kSideLeft) {
                EXPECT_LT(levels[1][c], levels[1][kSideLeft] - 60) << "dragged, channel " << c;
            }
        // Reset: as found (a tone of another pitch, which the headset plays within a few tenths
        // of a decibel of the first).
        EXPECT_NEAR(levels[2][kFrontLeft], levels[0][kFrontLeft], 0.3);
        for (int c = 1; c < 8; ++c)
            EXPECT_LT(levels[2][c], levels[2][kFrontLeft] - 60) << "reset, channel " << c;
    }
    XCloseDisplay(d);
}
// The pairs of the room's speakers whose icons overlap on the screen, as "C+Sw ...": each icon
// is a disc that fills its picture, so two overlap when their centres are nearer than the sum of
// their half widths.
std::string OverlappingSpeakers(CPanelVirtualSpeaker* room) {
    const char* kNames[] = {"C", "L", "Lb", "Ls", "R", "Rb", "Rs", "Sw"};
    std::string overlapping;
    for (int i = 0; i < 8; ++i)
        for (int j = i + 1; j < 8; ++j) {
            const CBaseObj* a = room->GetObject(i);
            const CBaseObj* b = room->GetObject(j);
            const RECT ra = a->GetObjectRect(), rb = b->GetObjectRect();
            const double reach = (ra.right - ra.left + rb.right - rb.left) / 2.0;
            const double apart = std::hypot(a->GetCenter().x - b->GetCenter().x,
                                            a->GetCenter().y - b->GetCenter().y);
            if (apart < reach)
                overlapping += std::string(kNames[i]) + "+" + kNames[j] + " (" +
                               std::to_string(int(apart)) + " px apart, " +
                               std::to_string(int(reach)) + " px wide) ";
        }
    return overlapping;
}

// The room of a headset with virtual speakers switched on and reset: no icon overlaps another; the
// subwoofer, the smallest step from its neighbour, is taken with the pointer to 60 degrees and
// back.
void ResetThenDragTheSubwoofer(Display* d, CPanelOnServedMachine& panel, CPanelVirtualSpeaker* room,
                               const std::string& shot) {
    EXPECT_EQ(panel.ReadInteger(u"SS_C_ANGLE"), 0);
    EXPECT_EQ(panel.ReadInteger(u"SS_LFE_ANGLE"), 15);

    ASSERT_TRUE(panel.Click(u"BtnEnableSpeakerVirtual"));
    ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"Enable_SS_LFX") == 1; }));
    const int32_t resetDistance = DistanceForLevel(EndpointType_Speaker, -4);
    ASSERT_TRUE(panel.Click(u"Reset"));
    ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"SS_LF_DIST") == resetDistance; }));
    EXPECT_EQ(OverlappingSpeakers(room), "") << "after Reset";
    EXPECT_TRUE(panel.Screenshot(d, (shot + "_reset.png").c_str()));

    for (int degrees : {60, 15}) {
        const float to = float(degrees) * 3.14159265f / 180;
        const float ratio = room->GetDistance(7);
        const POINT from = room->GetObject(7)->GetCenter();
        const POINT end = room->PolarToPoint(to, ratio);
        ASSERT_TRUE(
            panel.DragInRoom(room, 7, {{(from.x + end.x) / 2, (from.y + end.y) / 2 - 4}, end}))
            << degrees;
        int32_t angle = 0;
        EXPECT_TRUE(PumpUntil([&] {
            angle = panel.ReadInteger(u"SS_LFE_ANGLE");
            return std::abs(angle - degrees) <= 2;
        })) << degrees
            << ": " << angle;
    }
    EXPECT_EQ(panel.ReadInteger(u"SS_C_ANGLE"), 0);
}

// The room as a new user finds it, on the headset `make run` serves (where the speakers stand
// nearest) and on the 7.1 headset with the karaoke chip, and there after Reset: every speaker's
// icon stands apart from the others, the centre and the subwoofer (15 degrees apart) too; the
// subwoofer is still taken with the pointer to a new angle and back.
class RoomOnX11 : public ::testing::TestWithParam<const char*> {};

TEST_P(RoomOnX11, EverySpeakerStandsApartAndIsDraggedWithThePointer) {
    X11_TEST_OPEN_SCREEN(d);
    CServedHeadset headset;
    ASSERT_EQ(headset.Start(GetParam()), "");
    CServedMachine& served = headset.served;
    const std::string shot = std::string("panel_virtual_room_") + GetParam();
    {
        CPanelOnServedMachine panel(served);
        ASSERT_EQ(panel.Open(), "");
        CPanelVirtualSpeaker* room = panel.ShowRoom();
        ASSERT_NE(room, nullptr);
        EXPECT_EQ(OverlappingSpeakers(room), "") << "as the page opens";
        EXPECT_TRUE(panel.Screenshot(d, (shot + "_first.png").c_str()));
        // The default headset has no virtual speakers: its page shows the room where the reads
        // that fail put the speakers, at their default angles and 0.6 of the room's radius.
        if (std::string(GetParam()) == "default") {
            EXPECT_FLOAT_EQ(room->GetDistance(0), 0.6f);
            EXPECT_FLOAT_EQ(room->GetDistance(7), 0.6f);
            EXPECT_NEAR(room->GetAngle(7) * 180 / 3.14159265f, 15, 0.1);
        } else {
            ResetThenDragTheSubwoofer(d, panel, room, shot);
        }
    }
    ASSERT_EQ(served.Stop(SIGTERM), 0) << served.Log();
    XCloseDisplay(d);
}

INSTANTIATE_TEST_SUITE_P(Headsets, RoomOnX11, ::testing::Values("default", "surround-karaoke"),
                         [](const auto& info) {
                             return std::string(info.param) == "default" ? "Default"
                                                                         : "SurroundKaraoke";
                         });

// The angle in degrees, taken into -180 .. 180.
int Wrapped(int degrees) {
    degrees %= 360;
    return degrees > 180 ? degrees - 360 : degrees <= -180 ? degrees + 360 : degrees;
}

// How much louder, in dB, the driver plays a virtual speaker at the page's distance `to` than
// at `from`: its gain falls with the square of the distance from the head, and a speaker keeps
// its height, half a unit above the head, while the page moves it in the plane (the page's 50 is
// the driver's circle of 0.7180703).
double DriverStepDb(int32_t from, int32_t to) {
    auto square = [](int32_t distance) {
        const double r = distance / 50.0 * 0.7180703;
        return r * r + 0.5 * 0.5;
    };
    return 20 * std::log10(square(from) / square(to));
}

// The served 7.1 headset with the karaoke chip, its virtual speakers on, driven with the pointer:
// -1 dB and +1 dB step every speaker's level and what the front left speaker plays with them, by
// the driver's distance law; "Turn all" with a speaker dragged turns the whole ring by the same
// angle but the subwoofer, so the front left tone plays from the centre once the ring has turned
// by 45 degrees; "Spin right" turns the room to the right until it is pressed again, "Spin left"
// to the left until "Move each" is pressed, and the mode chosen is kept by the panel.
TEST(SpeakerPagesOnX11, TheRoomsLevelsTurnsAndSpinsReachTheDriver) {
    X11_TEST_OPEN_SCREEN(d);
    CServedHeadset headset;
    ASSERT_EQ(headset.Start("surround-karaoke"), "");
    CServedMachine& served = headset.served;
    // A tone of its own pitch for each step: at -4 dB, at -5 dB, back at -4 dB, ring turned.
    const double kPitches[] = {500, 700, 900, 1100};
    headset.WriteTones(kPitches);
    int32_t distances[2] = {0, 0};
    {
        CPanelOnServedMachine panel(served);
        ASSERT_EQ(panel.Open(), "");
        CPanelVirtualSpeaker* room = panel.ShowRoom();
        ASSERT_NE(room, nullptr);
        auto* page = dynamic_cast<CVirtualHandler*>(panel.Page());
        ASSERT_NE(page, nullptr);
        ASSERT_TRUE(panel.Click(u"BtnEnableSpeakerVirtual"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"Enable_SS_LFX") == 1; }));
        const int32_t resetDistance = DistanceForLevel(EndpointType_Speaker, -4);
        ASSERT_TRUE(panel.Click(u"Reset"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"SS_LF_DIST") == resetDistance; }));
        distances[0] = resetDistance;
        ASSERT_TRUE(panel.PlayTone(kPitches[0]));

        // -1 dB: every speaker a step farther, each level text one lower.
        const int32_t stepped = DistanceForLevel(EndpointType_Speaker, -5);
        ASSERT_GT(stepped, resetDistance);
        ASSERT_TRUE(panel.Click(u"BtnSubdB"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"SS_RS_DIST") == stepped; }));
        for (const char16_t* name : {u"SS_C_DIST", u"SS_LF_DIST", u"SS_LB_DIST", u"SS_LS_DIST",
                                     u"SS_RF_DIST", u"SS_RB_DIST", u"SS_LFE_DIST"})
            EXPECT_EQ(panel.ReadInteger(name), stepped) << plat::U8(name);
        for (const char16_t* name :
             {u"C_dB", u"LF_dB", u"LB_dB", u"LS_dB", u"RF_dB", u"RB_dB", u"RS_dB", u"W_dB"})
            EXPECT_EQ(page->FindControl(name)->GetText(), u"-5") << plat::U8(name);
        distances[1] = stepped;
        ASSERT_TRUE(panel.PlayTone(kPitches[1]));
        // +1 dB: back where reset put them.
        ASSERT_TRUE(panel.Click(u"BtnAdddB"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"SS_RS_DIST") == resetDistance; }));
        EXPECT_EQ(page->FindControl(u"LF_dB")->GetText(), u"-4");
        ASSERT_TRUE(panel.PlayTone(kPitches[2]));

        // Turn all: the front right speaker dragged from 45 degrees to the right side.
        const int kDefaults[] = {0, -45, -135, -90, 45, 135, 90, 15};  // the room's order
        const char16_t* kAngles[] = {u"SS_C_ANGLE",  u"SS_LF_ANGLE", u"SS_LB_ANGLE",
                                     u"SS_LS_ANGLE", u"SS_RF_ANGLE", u"SS_RB_ANGLE",
                                     u"SS_RS_ANGLE", u"SS_LFE_ANGLE"};
        ASSERT_TRUE(panel.Click(u"WiseArround"));
        ASSERT_TRUE(PumpUntil([&] { return room->GetAnimationState() == 3; }));
        EXPECT_EQ(panel.ReadInteger(u"__WiseArround"), 1);
        const float quarter = 3.14159265f / 2;
        const float ratio = room->GetDistance(4);
        ASSERT_TRUE(panel.DragInRoom(
            room, 4,
            {room->PolarToPoint(quarter * 0.7f, ratio), room->PolarToPoint(quarter, ratio)}));
        int32_t turned = 0;
        ASSERT_TRUE(PumpUntil([&] {
            turned = Wrapped(panel.ReadInteger(u"SS_RF_ANGLE") - 45);
            return std::abs(turned - 45) <= 3;
        })) << turned;
        for (int i = 0; i < 7; ++i)
            EXPECT_LE(std::abs(Wrapped(panel.ReadInteger(kAngles[i]) - kDefaults[i] - turned)), 1)
                << plat::U8(kAngles[i]);
        EXPECT_EQ(panel.ReadInteger(u"SS_LFE_ANGLE"), 15);
        EXPECT_TRUE(panel.Screenshot(d, "panel_virtual_speakers_turned.png"));
        ASSERT_TRUE(panel.PlayTone(kPitches[3]));

        // Reset: back at the default angles, moving each speaker on its own.
        ASSERT_TRUE(panel.Click(u"Reset"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"SS_RF_ANGLE") == 45; }));
        EXPECT_EQ(room->GetAnimationState(), 0);
        EXPECT_EQ(panel.ReadInteger(u"__Manual"), 1);

        // Spin right: the room turns to the right on its own, and stops when pressed again.
        ASSERT_TRUE(panel.Click(u"Clockwise"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"__Clockwise") == 1; }));
        int32_t lf = -45;
        ASSERT_TRUE(PumpUntil([&] {
            lf = panel.ReadInteger(u"SS_LF_ANGLE");
            return lf > -45 + 20 && lf < 90;
        })) << lf;
        EXPECT_TRUE(panel.Screenshot(d, "panel_virtual_speakers_spinning.png"));
        ASSERT_TRUE(panel.Click(u"Clockwise"));
        ASSERT_TRUE(PumpUntil([&] { return room->GetAnimationState() == 0; }));
        EXPECT_EQ(panel.ReadInteger(u"__Manual"), 1);
        EXPECT_EQ(panel.ReadInteger(u"__Clockwise"), 0);
        auto* manual = dynamic_cast<CxSkinRadioButton*>(page->FindControl(u"Manual"));
        ASSERT_NE(manual, nullptr);
        EXPECT_EQ(manual->GetCheck(), 1);
        // Stopped: what the room shows is what the device keeps, and it no longer changes.
        const int32_t stopped = panel.ReadInteger(u"SS_LF_ANGLE");
        x11_test::PumpFor(1000);
        EXPECT_EQ(panel.ReadInteger(u"SS_LF_ANGLE"), stopped);

        // Spin left: the other way, until "Move each" is pressed.
        ASSERT_TRUE(panel.Click(u"CounterClockwise"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"__CounterClockwise") == 1; }));
        ASSERT_TRUE(PumpUntil([&] {
            lf = Wrapped(panel.ReadInteger(u"SS_LF_ANGLE") - stopped);
            return lf < -20;
        })) << lf;
        ASSERT_TRUE(panel.Click(u"Manual"));
        ASSERT_TRUE(PumpUntil([&] { return room->GetAnimationState() == 0; }));
        EXPECT_EQ(panel.ReadInteger(u"__Manual"), 1);
        EXPECT_EQ(panel.ReadInteger(u"__CounterClockwise"), 0);
    }
    ASSERT_EQ(served.Stop(SIGTERM), 0) << served.Log();
    XCloseDisplay(d);

    const std::vector<stest::DacChannel> dac = headset.Dac();
    std::vector<std::vector<double>> levels;
    for (double hz : kPitches) {
        levels.push_back(LevelsAtPitch(dac, hz));
        ASSERT_EQ(levels.back().size(), 8u) << hz;
    }
    // In the DAC's order: front left 0, front right 1, centre 2.
    constexpr int kFrontLeft = 0, kCentre = 2;
    EXPECT_NEAR(levels[1][kFrontLeft] - levels[0][kFrontLeft],
                DriverStepDb(distances[0], distances[1]), 0.3);
    EXPECT_LT(levels[1][kFrontLeft], levels[0][kFrontLeft]);
    EXPECT_NEAR(levels[2][kFrontLeft], levels[0][kFrontLeft], 0.3);
    // Turned by 45 degrees (give or take the pointer's pixels), the front left speaker stands
    // ahead, on the centre speaker.
    for (int c = 0; c < 8; ++c)
        if (c != kCentre) {
            EXPECT_LT(levels[3][c], levels[3][kCentre] - 10) << "channel " << c;
        }
    EXPECT_NEAR(levels[3][kCentre], levels[2][kFrontLeft], 0.5);
}

}  // namespace
