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
        CxSkinCtrl* control = Page() ? Page()->FindControl(name) : nullptr;
        if (control == nullptr)
            return false;
        RECT window, at;
        GetWindowRect(panel->dialog.m_hWnd, &window);
        control->GetRectInHost(&at);
        return Xdotool({"mousemove", std::to_string(window.left + (at.left + at.right) / 2),
                        std::to_string(window.top + (at.top + at.bottom) / 2), "click", "1"});
    }
    int32_t ReadInteger(const char16_t* name) {
        int32_t value = -1000;
        void* place = &value;
        binding.GetProperty(EndpointType_Speaker, name, &place, PropertyValue_Integer, 4, nullptr,
                            0, 0, 0, 0);
        return value;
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
    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    CServedMachine served(machine);
    ASSERT_TRUE(served.Start({"--headset", "surround"}));
    ASSERT_TRUE(PumpUntil([&] { return served.Serving(); }, 60)) << served.Log();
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
        PumpUntil([&] { return main->speakerTest.current == 1; }, 30);
        panel.Screenshot(d, "panel_speaker_test_playing.png");
        ASSERT_TRUE(PumpUntil([&] { return dialog.tonesEnded >= 8; }, 120)) << dialog.tonesEnded;
        ASSERT_TRUE(PumpUntil([&] { return main->speakerTest.playing == 0; }));

        // The centre and the subwoofer swapped: the centre's tone plays on the subwoofer.
        ASSERT_TRUE(panel.Click(u"WooferCenterSwap"));
        ASSERT_TRUE(PumpUntil([&] { return panel.ReadInteger(u"Enable_SwapLfeCn_LFX") == 1; }));
        ASSERT_TRUE(panel.Click(u"ImgCenter"));
        ASSERT_TRUE(PumpUntil([&] { return dialog.tonesEnded >= 9; }, 30));
    }
    ASSERT_EQ(served.Stop(SIGTERM), 0) << served.Log();
    XCloseDisplay(d);

    std::vector<stest::DacChannel> dac;
    for (int c = 0; c < 8; ++c)
        dac.push_back(stest::ReadDac(served.DacPath(), c));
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
    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    CServedMachine served(machine);
    ASSERT_TRUE(served.Start({"--headset", "surround-karaoke"}));
    ASSERT_TRUE(PumpUntil([&] { return served.Serving(); }, 60)) << served.Log();
    // A tone of its own pitch for each step: as found, dragged, reset.
    const double kPitches[] = {600, 800, 1000};
    for (double hz : kPitches)
        machine.folder.WriteBytes("C/Tones/" + std::to_string(int(hz)) + ".wav",
                                  vtest::SineWave(48000, 48000, hz, 12000));
    {
        CPanelOnServedMachine panel(served);
        ASSERT_EQ(panel.Open(), "");
        CMainHandler* main = panel.main;
        panel_test::CRecordingMainDialog& dialog = panel.panel->dialog;
        auto playTone = [&](double hz) {
            const int ended = dialog.tonesEnded;
            const std::string path = "C:\\Tones\\" + std::to_string(int(hz)) + ".wav";
            return panel.binding.PlayTestSound(plat::U16(path), 0) &&
                   PumpUntil([&] { return dialog.tonesEnded > ended; }, 30);
        };

        // The page's tab, then the effect's switch.
        CxSkinCtrl* tab = main->FindControl(u"SpeakerVirtual");
        ASSERT_NE(tab, nullptr);
        RECT window, at;
        GetWindowRect(panel.panel->dialog.m_hWnd, &window);
        tab->GetRectInHost(&at);
        ASSERT_TRUE(Xdotool({"mousemove", std::to_string(window.left + (at.left + at.right) / 2),
                             std::to_string(window.top + (at.top + at.bottom) / 2), "click", "1"}));
        ASSERT_TRUE(PumpUntil([&] { return main->currentPageName == u"SpeakerVirtual"; }));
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
        ASSERT_TRUE(playTone(kPitches[0]));

        // The front left speaker taken to the left side at the same distance.
        auto* room = dynamic_cast<CPanelVirtualSpeaker*>(page->FindControl(u"PanelVSRoom"));
        ASSERT_NE(room, nullptr);
        RECT place;
        room->GetRectInHost(&place);
        const POINT from = room->GetObject(1)->GetCenter();
        const POINT to = room->PolarToPoint(-3.14159265f / 2, room->GetDistance(1));
        auto screen = [&](POINT p) {
            return std::vector<std::string>{std::to_string(window.left + place.left + p.x),
                                            std::to_string(window.top + place.top + p.y)};
        };
        auto moveTo = [&](POINT p) {
            const auto xy = screen(p);
            return Xdotool({"mousemove", xy[0], xy[1]});
        };
        ASSERT_TRUE(moveTo(from));
        ASSERT_TRUE(Xdotool({"mousedown", "1"}));
        ASSERT_TRUE(PumpUntil([&] { return room->GetDraggedObject() == 1; }));
        for (POINT p : {POINT{(from.x + to.x) / 2, (from.y + to.y) / 2 - 8}, to}) {
            ASSERT_TRUE(moveTo(p));
            PumpUntil([&] {
                const POINT c = room->GetObject(1)->GetCenter();
                return std::abs(c.x - p.x) <= 1 && std::abs(c.y - p.y) <= 1;
            });
        }
        ASSERT_TRUE(Xdotool({"mouseup", "1"}));
        ASSERT_TRUE(PumpUntil([&] { return room->GetDraggedObject() == -1; }));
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
        ASSERT_TRUE(playTone(kPitches[1]));

        ASSERT_TRUE(panel.Click(u"Reset"));
        ASSERT_TRUE(PumpUntil([&] {
            return panel.ReadInteger(u"SS_LF_ANGLE") == -45 &&
                   panel.ReadInteger(u"SS_LF_DIST") == resetDistance;
        }));
        ASSERT_TRUE(playTone(kPitches[2]));

        // How far from the front left (-45 degrees) toward the side left (-120) the speaker went.
        const double share = (-45.0 - angle) / 75.0;
        // Found, dragged and reset: each speaker's level in dB of full scale.
        std::vector<std::vector<double>> levels;
        ASSERT_EQ(served.Stop(SIGTERM), 0) << served.Log();
        std::vector<stest::DacChannel> dac;
        for (int c = 0; c < 8; ++c)
            dac.push_back(stest::ReadDac(served.DacPath(), c));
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
}  // namespace
