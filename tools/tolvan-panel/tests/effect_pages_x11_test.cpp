// The effect pages of the main window on a real X server, built from the installed skin: each tab
// shows its page with every control its handler looks for, in the skin's look (screenshots go to
// the build folder for a person to look at). Xlib comes last (its macros break the panel's
// declarations).
// clang-format off
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/effects/enhance/graphic_eq.h"
#include "driver/streaming/reverb_presets.h"

#include "panel/pages/em_handler.h"
#include "panel/pages/eq_handler.h"
#include "panel/pages/karaoke_handler.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/mic_karaoke_handler.h"
#include "panel/pages/ombrel_handler.h"
#include "panel/skin/skin_button.h"
#include "panel/skin/intelli_tip2.h"
#include "panel/skin/skin_combo_box.h"
#include "panel/skin/skin_list_box.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"
#include "panel/testing/driver_instance_double.h"
#include "panel/testing/scripted_steps.h"
#include "platform/common/utf.h"
#include "outside/vornalib/testing/tone_wave.h"
#include "sim/testing/dac_recording.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
// clang-format on

// The drawing environment of the program is set up once, in panel_x11_test.cpp.

namespace {

using served_panel::CInstalledMachine;
using served_panel::CRunningPanel;
using served_panel::Shot;
using x11_test::PumpUntil;
using x11_test::Xdotool;

// A page, the tab that shows it, and the controls its handler looks for by name.
struct PageCase {
    const char16_t* page;
    int tabLeft;  // the tab's place in the tab strip (MainWindow.zml)
    std::vector<const char16_t*> controls;
};

const PageCase kPages[] = {
    {u"SpeakerEQ",
     144,
     {u"BtnEnableEQ", u"EQProfileList", u"EQProfileName", u"BtnSave", u"BtnDelete", u"BtnReset",
      u"Hz30",        u"Hz60",          u"Hz120",         u"Hz250",   u"Hz500",     u"Hz1K",
      u"Hz2K",        u"Hz4K",          u"Hz8K",          u"Hz16K",   u"Text30",    u"Text60",
      u"Text120",     u"Text250",       u"Text500",       u"Text1K",  u"Text2K",    u"Text4K",
      u"Text8K",      u"Text16K",       u"Text+20",       u"Text-20", u"Text0",     u"TextDB1",
      u"TextDB2",     u"TextDB3"}},
    {u"SpeakerEM",
     216,
     {u"BtnEnableEM", u"BtnSmallRoom", u"BtnMediumRoom", u"BtnLargeRoom", u"TextRoomSize",
      u"EM_Logo", u"TextEM", u"EffectList", u"BtnEffectInCombox", u"BtnBathroom", u"BtnConcertHall",
      u"BtnUnderWater", u"BtnPsychotic"}},
    {u"SpeakerKaraoke",
     360,
     {u"BtnEnableKeyShifting", u"KeyShifting", u"KeyShiftValue", u"BtnKSReset",
      u"BtnEnableVocalCanellation", u"VocalCanellation", u"VocalCancelValue", u"BtnVCReset"}},
    {u"SpeakerOmbrel",
     432,
     {u"BtnEnableOmbrel", u"CutFrequency",  u"BassLevel",        u"FrontL",
      u"FrontL_LARGE",    u"Center",        u"Center_LARGE",     u"FrontR",
      u"FrontR_LARGE",    u"SideLS",        u"SideLS_LARGE",     u"SideRS",
      u"SideRS_LARGE",    u"BackLB",        u"BackLB_LARGE",     u"BackRB",
      u"BackRB_LARGE",    u"FrontLR",       u"CenterCombox",     u"SideLR",
      u"BackLR",          u"ComboxTitle_C", u"ComboxTitle_LsRs", u"ComboxTitle_LbRb",
      u"ImgWoofer",       u"MainContent"}},
    {u"MicInKaraoke",
     576,
     {u"BtnEnableMircophoneEffects", u"BtnEnableMagicVoice", u"EchoLevel", u"BtnMEReset",
      u"CanvasMagicVoice", u"MicrophoneEcho", u"Tick", u"Low", u"Default", u"High", u"MagicVoice",
      u"BtnMonster", u"BtnCartoon", u"BtnMan", u"BtnWoman"}},
};

// The page shown in the main window's frame, after a click on its tab.
CBaseHandler* ShowPage(CMainHandler* main, const RECT& window, int tabLeft,
                       const std::u16string& page) {
    if (!Xdotool({"mousemove", std::to_string(window.left + 20 + tabLeft + 35),
                  std::to_string(window.top + 52 + 15), "click", "1"}) ||
        !PumpUntil([&] { return main->currentPageName == page; }))
        return nullptr;
    return dynamic_cast<CBaseHandler*>(HandlerOfLayer(main->currentPage));
}

TEST(EffectPagesOnX11, EachTabShowsItsPageWithEveryControlItsHandlerUses) {
    X11_TEST_OPEN_SCREEN(d);
    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    panel_test::DriverInstanceDouble driver;
    driver.listed = 1;
    // A headset whose chip offers every effect of the pages.
    for (const char16_t* feature : {u"PitchShifter", u"VocalFading", u"SingingEcho", u"MagicVoice"})
        driver.features[feature] = 1;
    driver.integers[panel_test::DriverInstanceDouble::Key(EndpointType_Speaker,
                                                          u"DevChannelNumControl")] = 8;
    {
        CRunningPanel panel(0);
        ASSERT_TRUE(panel.Open());
        CMainHandler* main = panel.dialog.MainHandler();
        ASSERT_NE(main, nullptr);
        RECT window;
        GetWindowRect(panel.dialog.m_hWnd, &window);
        for (const PageCase& c : kPages) {
            const std::string page = plat::Utf16ToUtf8(c.page);
            SCOPED_TRACE(page);
            CBaseHandler* handler = ShowPage(main, window, c.tabLeft, c.page);
            ASSERT_NE(handler, nullptr);
            for (const char16_t* control : c.controls)
                EXPECT_NE(handler->FindControl(control), nullptr) << plat::Utf16ToUtf8(control);
            EXPECT_TRUE(x11_test::PumpUntilPainted(d));
            EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                                  Shot("panel_page_" + page + ".png")));
        }
        // The equaliser's list holds the page's own fourteen items.
        EXPECT_EQ(plat::Utf16ToUtf8(panel.subsystems.DescribeSkinProblems()), "");
    }
    XCloseDisplay(d);
}

// ---- The pages against the served machine ----

constexpr uint32_t kToneRate = 48000;
constexpr double kToneAmplitude = 12000;

// A mono 16-bit tone file of pieces played one after the other: a piece is a sine of a pitch for
// a time, or silence (pitch 0). Every sound piece is faded in and out over 2 ms.
struct Piece {
    double hz;
    double seconds;
};
std::vector<int16_t> ToneSamples(const std::vector<Piece>& pieces) {
    std::vector<int16_t> samples;
    for (const Piece& p : pieces) {
        const size_t n = size_t(p.seconds * kToneRate);
        for (size_t i = 0; i < n; ++i) {
            const double t = double(i) / kToneRate;
            const double fade = std::min({1.0, t / 0.002, (p.seconds - t) / 0.002});
            samples.push_back(p.hz == 0 ? 0
                                        : int16_t(std::lround(kToneAmplitude * fade *
                                                              std::sin(2 * M_PI * p.hz * t))));
        }
    }
    return samples;
}

std::string ToneFile(const std::vector<Piece>& pieces) {
    return vtest::MonoWave(kToneRate, ToneSamples(pieces));
}

// The pitch of a run as most of it has it: the median of its 50 ms pieces' pitches (a loaded
// machine's glitches within a run pull a pitch taken over the whole run).
double SteadyPitch(const stest::DacChannel& dac, std::pair<size_t, size_t> run) {
    const size_t piece = dac.rate / 20;
    if (run.second - run.first < piece)
        return stest::PitchOf(dac, run);
    std::vector<double> pitches;
    for (size_t at = run.first; at + piece <= run.second; at += piece)
        pitches.push_back(stest::PitchOf(dac, {at, at + piece}));
    std::sort(pitches.begin(), pitches.end());
    return pitches[pitches.size() / 2];
}

// Which of the markers the run is (a tone of at least 100 ms at its pitch: a marker is longer, but
// a loaded machine may cut a tone's start), or -1.
int MarkerOf(const stest::DacChannel& dac, std::pair<size_t, size_t> run,
             const std::vector<double>& markers) {
    if (run.second - run.first < dac.rate / 10)
        return -1;
    const double pitch = SteadyPitch(dac, run);
    for (size_t i = 0; i < markers.size(); ++i)
        if (std::abs(pitch - markers[i]) < markers[i] / 30)
            return int(i);
    return -1;
}

// Each step of a test starts its tones with a marker tone of its own, so that steps that play
// the same pitch are told apart however the stream ran: the runs of one step are those after the
// run of its marker's pitch, up to the next marker's run. Visits them in order.
template <class Visit>
void ForEachRunOfStep(const stest::DacChannel& dac, double markerHz,
                      const std::vector<double>& markers, Visit visit) {
    bool inStep = false;
    for (const auto& run : stest::Runs(dac)) {
        const int marker = MarkerOf(dac, run, markers);
        if (marker >= 0)
            inStep = markers[size_t(marker)] == markerHz;
        else if (inStep)
            visit(run);
    }
}

// The level in dB of full scale of the step's runs at `hz`, 10 ms in from each edge of each run
// of at least 30 ms; -200 when there are none.
double LevelAfterMarkerDb(const stest::DacChannel& dac, double markerHz, double hz,
                          const std::vector<double>& markers) {
    const size_t edge = dac.rate / 100;
    double power = 0;
    size_t count = 0;
    ForEachRunOfStep(dac, markerHz, markers, [&](std::pair<size_t, size_t> run) {
        if (run.second - run.first < 3 * edge || std::abs(SteadyPitch(dac, run) - hz) > hz / 20)
            return;
        for (size_t i = run.first + edge; i < run.second - edge; ++i)
            power += double(dac.samples[i]) * dac.samples[i];
        count += run.second - run.first - 2 * edge;
    });
    return count == 0 ? -200 : 10 * std::log10(power / double(count) / (32768.0 * 32768.0));
}

// The level in dB of full scale (RMS) of the `hz` component of the channel where it is loudest:
// one frequency of a DFT over whole periods, in pieces of about 100 ms 10 ms in from the edges of
// each run and without a hole, the median of a run's pieces; -200 when the channel has no such
// run. Unlike a run's pitch it measures a component beside others (a filtered tone's remainder),
// and a loaded machine's cut in the stream spoils only the piece it falls in. A piece that would
// take in a hole is not measured and the next one starts at the hole: on a loaded machine the
// holes may come closer together than two pieces, and pieces laid from the run's start alone
// would then nearly all take one in.
double ComponentDb(const stest::DacChannel& dac, double hz) {
    double best = -200;
    const size_t edge = dac.rate / 100;
    const double period = dac.rate / hz;
    const size_t piece = size_t(std::lround(std::ceil(dac.rate / 10.0 / period) * period));
    for (const auto& run : stest::Runs(dac)) {
        std::vector<double> levels;
        for (size_t at = run.first + edge, end; at + piece + edge <= run.second; at = end) {
            end = dac.WholeUntil(at, at + piece);
            if (end < at + piece)
                continue;
            std::complex<double> sum = 0;
            for (size_t i = 0; i < piece; ++i)
                sum += double(dac.samples[at + i]) *
                       std::polar(1.0, -2 * M_PI * hz * double(i) / dac.rate);
            const double rms = std::abs(sum) * 2 / double(piece) / std::sqrt(2.0);
            levels.push_back(20 * std::log10(rms / 32768.0 + 1e-12));
        }
        if (!levels.empty())
            best = std::max(best, stest::MedianDb(levels));
    }
    return best;
}

// Closes the test's display connection however the test ends.
struct CScreenCloser {
    Display* d;
    ~CScreenCloser() { XCloseDisplay(d); }
};

// The panel of the installed program over the served machine: the server with the test's
// headset, the device binding through the installed libraries and the main window, driven with
// the pointer and the keyboard as a user does.
class ServedPanelTest : public ::testing::Test {
protected:
    // Starts the server with the arguments and opens the panel over it; empty, or what failed.
    std::string Start(const std::vector<std::string>& serverArgs) {
        std::string problem = machine.Install();
        if (!problem.empty())
            return problem;
        server = std::make_unique<served_panel::CServedMachine>(machine);
        if (!server->Start(serverArgs))
            return "the server cannot be started";
        if (!PumpUntil([&] { return server->Serving(); }))
            return "the server does not serve: " + server->Log();
        binding = std::make_unique<served_panel::CServedBinding>(server->Root());
        if (binding->binding.Initialize() != 1)
            return "the binding finds no headset";
        return OpenPanel();
    }
    std::string OpenPanel() {
        panel = std::make_unique<CRunningPanel>(0);
        if (!panel->Open())
            return "the main window does not open";
        main = panel->dialog.MainHandler();
        GetWindowRect(panel->dialog.m_hWnd, &window);
        return main ? "" : "the main window has no handler";
    }
    void ClosePanel() {
        panel.reset();
        main = nullptr;
    }
    // Stops the server (after the panel and the binding), which writes what the headset played.
    int StopServer() {
        ClosePanel();
        binding.reset();
        return server->Stop(SIGTERM);
    }
    void TearDown() override {
        panel.reset();
        binding.reset();
        server.reset();
    }

    CBaseHandler* Show(const char16_t* page, int tabLeft) {
        return ShowPage(main, window, tabLeft, page);
    }
    // The screen point at the layer's place plus the offset.
    POINT ScreenOf(CLayerWnd* layer, int dx = -1, int dy = -1) {
        RECT r;
        layer->GetRectInHost(&r);
        RECT host;
        GetWindowRect(layer->GetRootLayer()->GetHost()->m_hWnd, &host);
        return POINT{host.left + (dx < 0 ? (r.left + r.right) / 2 : r.left + dx),
                     host.top + (dy < 0 ? (r.top + r.bottom) / 2 : r.top + dy)};
    }
    bool ClickAt(POINT at) {
        return Xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y), "click", "1"});
    }
    bool Click(CLayerWnd* layer) { return layer != nullptr && ClickAt(ScreenOf(layer)); }
    // Drags the slider's thumb to the value (in the slider's own units) with the pointer, in
    // `strokes` moves each seen by the slider before the next (a slider with ticks moves from
    // tick to tick, as a hand's many small moves take it).
    bool DragTo(CxSkinSlider* slider, float value, int strokes = 2) {
        const RECT thumb = slider->GetThumbRect();
        const RECT track = slider->GetTrackRect();
        RECT r;
        slider->GetRect(&r);
        const POINT from =
            ScreenOf(slider, (thumb.left + thumb.right) / 2, (thumb.top + thumb.bottom) / 2);
        const float f =
            (value - float(slider->GetMin())) / float(slider->GetMax() - slider->GetMin());
        POINT to = from;
        if (r.bottom - r.top > r.right - r.left) {  // upright: the maximum at the top
            const int y =
                track.top + int(std::lround((1.0f - f) * float(track.bottom - track.top)));
            to.y = from.y + (y - (thumb.top + thumb.bottom) / 2);
        } else {
            const int x = track.left + int(std::lround(f * float(track.right - track.left)));
            to.x = from.x + (x - (thumb.left + thumb.right) / 2);
        }
        if (!x11_test::MovePointer(from) || !Xdotool({"mousedown", "1"}) ||
            !PumpUntil([&] { return slider->IsDragging(); }))
            return false;
        for (int k = 1; k <= strokes; ++k) {
            const POINT p = {from.x + (to.x - from.x) * k / strokes,
                             from.y + (to.y - from.y) * k / strokes};
            if (!x11_test::MovePointer(p))
                return false;
        }
        return Xdotool({"mouseup", "1"}) && PumpUntil([&] { return !slider->IsDragging(); });
    }
    // Chooses the list's item with the pointer.
    bool Choose(CxSkinComboBox* combo, int item) { return x11_test::ChooseItem(combo, item); }
    // Plays a tone file of the machine's disk on a speaker (test-tone numbering) to its end.
    ::testing::AssertionResult PlayTone(const std::string& name, const std::vector<Piece>& pieces,
                                        int speaker = 1) {
        machine.folder.WriteBytes("C/Tones/" + name + ".wav", ToneFile(pieces));
        return served_panel::PlayToItsEnd(
            *binding, *panel, "C:\\Tones\\" + name + ".wav", speaker,
            [](auto done) { return PumpUntil(done); }, server.get());
    }
    // Listens to the microphone for the seconds (what it records plays on the speaker, through
    // the playback's effects), as the microphone page's listen box does.
    bool Listen(double seconds) {
        DeviceIdentity microphone{};
        binding->binding.GetDeviceIdentity(&microphone, EndpointType_MicIn);
        if (binding->binding.RunListenToDevice(microphone) != 0)
            return false;
        x11_test::PumpFor(int(std::lround(seconds * 1000)));
        return binding->binding.StopListenToDevice(microphone) == 0;
    }
    // The microphone's signal file for the server (--mic), in the machine's root.
    // The two capsules' own signals, alike: a mono file would be placed as a talker at the
    // mouth, heard louder and earlier by the voice capsule, where these tests want the voice in
    // the middle of the image.
    std::string MicrophoneFile(const std::vector<Piece>& pieces) {
        std::vector<int16_t> both;
        for (int16_t sample : ToneSamples(pieces))
            both.insert(both.end(), {sample, sample});
        machine.folder.WriteBytes("microphone.wav", vtest::PcmWave(kToneRate, 2, both));
        return (machine.folder.Root() / "microphone.wav").string();
    }
    // An integer property as the device has it now; -99999 when it cannot be read.
    int32_t Device(int32_t type, const char16_t* name) {
        int32_t value = -99999;
        void* place = &value;
        binding->binding.GetProperty(type, name, &place, PropertyValue_Integer, 4, nullptr, 0, 0, 0,
                                     0);
        return value;
    }

    CInstalledMachine machine;
    std::unique_ptr<served_panel::CServedMachine> server;
    std::unique_ptr<served_panel::CServedBinding> binding;
    std::unique_ptr<CRunningPanel> panel;
    CMainHandler* main = nullptr;
    RECT window = {};
};

// The driver's response in dB at `hz` to the band levels (whole dB) at the engine's rate: the
// ten resonators in parallel, each adding its weighted output to the dry signal, with a channel
// lifted as a whole played at its shape alone (the mean of positive levels taken off).
double EqResponseDb(const std::vector<int32_t>& levels, double hz, double rate) {
    const float* a = CGraphicEq::Coefficients(1, 0);
    const float* b = CGraphicEq::Coefficients(1, 1);
    const float* c = CGraphicEq::Coefficients(1, 2);
    long long sum = 0;
    for (int32_t level : levels)
        sum += (long long)level * 65536;
    const long long mean = sum / 10;
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / rate);
    const std::complex<double> z2 = z1 * z1;
    std::complex<double> h = 1;
    for (int k = 0; k < 10; ++k) {
        const long long set = (long long)levels[size_t(k)] * 65536;
        const double applied = double(mean >= 1 ? set - mean : set) / 65536.0;
        const double gain = (std::pow(10.0, applied / 20.0) - 1.0) * c[k];
        h += gain * (1.0 - z2) / (1.0 + double(a[k]) * z1 + double(b[k]) * z2);
    }
    return 20 * std::log10(std::abs(h));
}

using EqualiserOnTheServedHeadset = ServedPanelTest;

// The equaliser on the default headset: switched on, a band dragged to +6 dB, a built-in preset
// chosen from the list, a preset of the user's saved, found again after the panel restarts,
// chosen and deleted, and the bands reset. Each step's tones (on the right side, each set after a
// marker of its own pitch) are measured in what the headset played against the driver's own
// response at their pitches.
TEST_F(EqualiserOnTheServedHeadset, BandsPresetsAndUserPresetsAreHeardAsTheDriversResponse) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    ASSERT_EQ(Start({}), "");
    const double kBands[] = {250, 1000, 4000};
    const std::vector<double> kMarkers = {300, 400, 520, 680};
    auto playSet = [&](const std::string& name, double marker) {
        std::vector<Piece> pieces = {{marker, 0.35}, {0, 0.1}};
        for (double hz : kBands) {
            pieces.push_back({hz, 0.4});
            pieces.push_back({0, 0.1});
        }
        return PlayTone(name, pieces);
    };
    auto bandsNow = [&] {
        std::vector<int32_t> levels;
        for (const EqBandRow& row : kEqBandTable)
            levels.push_back(Device(EndpointType_Speaker, row.property));
        return levels;
    };
    std::vector<std::vector<int32_t>> stepBands;

    auto* page = dynamic_cast<CEQHandler*>(Show(u"SpeakerEQ", 144));
    ASSERT_NE(page, nullptr);
    auto* onOff = page->FindControl(u"BtnEnableEQ");
    auto* list = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"EQProfileList"));
    ASSERT_TRUE(onOff && list);
    if (Device(EndpointType_Speaker, u"Enable_EQ_GFX") != 1) {
        ASSERT_TRUE(Click(onOff));
        ASSERT_TRUE(PumpUntil([&] { return Device(EndpointType_Speaker, u"Enable_EQ_GFX") == 1; }));
    }
    stepBands.push_back(bandsNow());
    ASSERT_TRUE(playSet("flat", kMarkers[0]));

    // The 1 kHz band dragged up to +6 dB.
    auto* band = dynamic_cast<CxSkinSlider*>(page->FindControl(u"Hz1K"));
    ASSERT_NE(band, nullptr);
    ASSERT_TRUE(DragTo(band, 6.0f));
    ASSERT_TRUE(PumpUntil([&] { return Device(EndpointType_Speaker, u"EQ_Slider6") == 6; }))
        << Device(EndpointType_Speaker, u"EQ_Slider6") << " at " << band->GetPos();
    stepBands.push_back(bandsNow());
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerEQ_band.png")));
    ASSERT_TRUE(playSet("band", kMarkers[1]));

    // Built-in preset 4 from the list.
    ASSERT_TRUE(Choose(list, 4));
    ASSERT_TRUE(PumpUntil([&] {
        return bandsNow() == std::vector<int32_t>(kEqPresetTable[3], kEqPresetTable[3] + 10);
    }));
    stepBands.push_back(bandsNow());
    ASSERT_TRUE(playSet("preset", kMarkers[2]));

    // A preset of the user's: one band moved off the preset, named and saved.
    ASSERT_TRUE(DragTo(dynamic_cast<CxSkinSlider*>(page->FindControl(u"Hz60")), -4.0f));
    ASSERT_TRUE(PumpUntil([&] { return Device(EndpointType_Speaker, u"EQ_Slider2") == -4; }));
    const std::vector<int32_t> mine = bandsNow();
    ASSERT_TRUE(Click(page->FindControl(u"EQProfileName")));
    ASSERT_TRUE(Xdotool({"type", "--delay", "20", "Evening"}));
    auto* name = dynamic_cast<CxSkinTextBox*>(page->FindControl(u"EQProfileName"));
    ASSERT_TRUE(PumpUntil([&] { return name->GetText() == u"Evening"; }));
    ASSERT_TRUE(Click(page->FindControl(u"BtnSave")));
    ASSERT_TRUE(PumpUntil([&] { return list->GetCount() == 16; }));
    EXPECT_EQ(list->GetItemText(15), u"C_Evening");
    // Reset: every band back to 0.
    ASSERT_TRUE(Click(page->FindControl(u"BtnReset")));
    ASSERT_TRUE(PumpUntil([&] { return bandsNow() == std::vector<int32_t>(10, 0); }));

    // The panel again, as after a restart: the preset is in the list, chosen it sets its bands.
    ClosePanel();
    ASSERT_EQ(OpenPanel(), "");
    page = dynamic_cast<CEQHandler*>(Show(u"SpeakerEQ", 144));
    ASSERT_NE(page, nullptr);
    list = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"EQProfileList"));
    ASSERT_EQ(list->GetCount(), 16);
    // The list as the user sees it dropped: the presets, then the user's heading and preset.
    ASSERT_TRUE(Click(list));
    ASSERT_TRUE(PumpUntil(
        [&] { return list->GetDropList() && IsWindowVisible(list->GetDropList()->m_hWnd); }));
    EXPECT_TRUE(x11_test::PumpUntilPainted(d));
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerEQ_list.png")));
    // A press outside the list closes it.
    ASSERT_TRUE(ClickAt(POINT{window.left + 30, window.top + 470}));
    ASSERT_TRUE(PumpUntil([&] { return !IsWindowVisible(list->GetDropList()->m_hWnd); }));
    ASSERT_TRUE(Choose(list, 15));
    ASSERT_TRUE(PumpUntil([&] { return bandsNow() == mine; }));
    stepBands.push_back(bandsNow());
    XSync(d, False);
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerEQ_user_preset.png")));
    ASSERT_TRUE(playSet("mine", kMarkers[3]));
    // Deleted, it leaves the list and the file.
    ASSERT_TRUE(Click(page->FindControl(u"BtnDelete")));
    ASSERT_TRUE(PumpUntil([&] { return list->GetCount() == kEqMarkupItems; }));
    EXPECT_EQ(std::filesystem::file_size(
                  server->Root() + "/C/ProgramData/Tolvan2/EffectPlugins/SpeakerEQProfile.dat"),
              0u);

    ASSERT_EQ(StopServer(), 0) << server->Log();
    const stest::DacChannel right = stest::ReadDac(server->DacPath(), 1);
    ASSERT_FALSE(right.samples.empty());
    for (double hz : kBands) {
        SCOPED_TRACE(hz);
        const double flat = LevelAfterMarkerDb(right, kMarkers[0], hz, kMarkers);
        ASSERT_GT(flat, -100);
        for (size_t step = 1; step < stepBands.size(); ++step) {
            SCOPED_TRACE(step);
            const double level = LevelAfterMarkerDb(right, kMarkers[step], hz, kMarkers);
            EXPECT_NEAR(level - flat,
                        EqResponseDb(stepBands[step], hz, right.rate) -
                            EqResponseDb(stepBands[0], hz, right.rate),
                        0.2);
        }
    }
}

// The decay of a tone's tail in dB per second. The runs whose start is at the pitch are put back
// together (a loaded machine may have let the stream run dry within one), and the envelope in
// 50 ms windows is fitted with a line from 50 ms after the tone's end for `seconds`. The tone ends
// with the last window within 6 dB of the loudest: the player of a loaded machine may run dry
// within the tone, so that the rest of it plays later than `toneSeconds` in. The frames missing
// at the recording's holes count in a window's time (the driver's reverb played them, so its tail
// went on meanwhile); a window across a hole has the level of the samples it holds. 0 when there
// is no such tail.
double TailDecayDbPerSecond(const stest::DacChannel& dac, double hz, double toneSeconds,
                            double seconds) {
    std::vector<int16_t> tone;
    std::vector<size_t> missing;  // for each of the tone's samples, the frames missing before it
    size_t first = 0;
    for (const auto& run : stest::Runs(dac)) {
        const size_t probe = std::min(run.second, run.first + dac.rate / 20);
        const bool atPitch = probe - run.first >= dac.rate / 50 &&
                             std::abs(stest::PitchOf(dac, {run.first, probe}) - hz) < hz / 20;
        if (atPitch || (!tone.empty() && tone.size() < size_t((toneSeconds + seconds) * dac.rate) &&
                        run.second - run.first < dac.rate / 20)) {
            if (tone.empty())
                first = run.first;
            for (size_t i = run.first; i < run.second; ++i) {
                tone.push_back(dac.samples[i]);
                missing.push_back(dac.MissingBetween(first, i));
            }
        } else if (!tone.empty()) {
            break;
        }
    }
    // The windows: their time from the tone's start in seconds, and their level in dB.
    const size_t window = dac.rate / 20;
    std::vector<std::pair<double, double>> windows;
    for (size_t at = 0; at + window <= tone.size(); at += window) {
        double power = 0;
        for (size_t i = at; i < at + window; ++i)
            power += double(tone[i]) * tone[i];
        const double t = double(at + missing[at]) / dac.rate;
        windows.push_back({t, 10 * std::log10(std::max(power / double(window), 1e-3))});
    }
    if (windows.empty())
        return 0;
    double loudest = -1000;
    for (const auto& [t, db] : windows)
        loudest = std::max(loudest, db);
    double end = 0;
    for (const auto& [t, db] : windows)
        if (db >= loudest - 6)
            end = t + 0.05;
    const double from = end + 0.05, to = from + seconds;
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = 0;
    for (const auto& [x, y] : windows) {
        if (x < from || x + 0.05 > to)
            continue;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
        n += 1;
    }
    return n < 4 ? 0 : (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

using EnvironmentOnTheServedHeadset = ServedPanelTest;

// The room page on the default headset: switched on, every environment of the list chosen with the
// pointer reaches the driver, and the four shortcuts and a room size choose theirs; after each
// shortcut a short tone's tail in what the headset played dies away at the rate the chosen
// room's decay time gives (60 dB over the decay time).
TEST_F(EnvironmentOnTheServedHeadset, EveryEnvironmentIsChosenAndTheTailFollowsTheRoomsDecay) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    ASSERT_EQ(Start({}), "");
    auto* page = dynamic_cast<CEMHandler*>(Show(u"SpeakerEM", 216));
    ASSERT_NE(page, nullptr);
    if (Device(EndpointType_Speaker, u"Enable_RFX_GFX") != 1) {
        ASSERT_TRUE(Click(page->FindControl(u"BtnEnableEM")));
        ASSERT_TRUE(
            PumpUntil([&] { return Device(EndpointType_Speaker, u"Enable_RFX_GFX") == 1; }));
    }
    auto* list = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"EffectList"));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetCount(), 27);
    for (int environment = 0; environment < 27; ++environment) {
        SCOPED_TRACE(environment);
        ASSERT_TRUE(Choose(list, environment));
        EXPECT_TRUE(PumpUntil(
            [&] { return Device(EndpointType_Speaker, u"RFX_ENVIRONMENT") == environment; }));
    }
    ASSERT_TRUE(Click(page->FindControl(u"BtnMediumRoom")));
    ASSERT_TRUE(PumpUntil([&] { return Device(EndpointType_Speaker, u"RFX_ROOMSIZE") == 1; }));

    // The shortcuts: the room each chooses, its driver preset, and the pitch of its tone.
    const struct {
        const char16_t* button;
        int32_t environment;
        int preset;
        double hz;
    } kShortcuts[] = {{u"BtnBathroom", 4, 3, 500},
                      {u"BtnConcertHall", 8, 7, 630},
                      {u"BtnUnderWater", 23, 22, 800},
                      {u"BtnPsychotic", 26, 25, 1000}};
    for (const auto& s : kShortcuts) {
        SCOPED_TRACE(plat::U8(s.button));
        ASSERT_TRUE(Click(page->FindControl(s.button)));
        ASSERT_TRUE(PumpUntil(
            [&] { return Device(EndpointType_Speaker, u"RFX_ENVIRONMENT") == s.environment; }));
        EXPECT_EQ(list->GetCurSel(), s.environment);
        ASSERT_TRUE(PlayTone(plat::U8(s.button), {{s.hz, 0.3}, {0, 0.9}}));
    }
    XSync(d, False);
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerEM_psychotic.png")));
    ASSERT_EQ(StopServer(), 0) << server->Log();
    const stest::DacChannel right = stest::ReadDac(server->DacPath(), 1);
    ASSERT_FALSE(right.samples.empty());
    double shortRooms = -1000;  // the slowest decay of the rooms of about 1.5 s
    for (const auto& s : kShortcuts) {
        SCOPED_TRACE(plat::U8(s.button));
        const double decay = kGlobalReverbPresets[1][s.preset].DecayTime;
        const double slope = TailDecayDbPerSecond(right, s.hz, 0.3, 0.75);
        ASSERT_LT(slope, 0);
        if (s.environment != 26) {
            EXPECT_NEAR(slope, -60 / decay, 0.25 * 60 / decay);
            if (decay < 2)
                shortRooms = std::max(shortRooms, slope);
        } else {
            // The longest room of all rings well longer than the short ones (the driver's reverb
            // takes it to about half the room's 7.5 s, which is the driver's to answer).
            EXPECT_GT(slope, shortRooms / 1.8);
        }
    }
}

using KaraokeOnTheServedHeadset = ServedPanelTest;

// The karaoke page on the headset of the karaoke chip: the key shift dragged an octave up plays a
// 500 Hz tone at 1 kHz, and the vocal cancellation at its top takes the voice in the middle of the
// image (the microphone listened to, recorded alike on both sides) out of what the headset plays,
// while a tone on one side stays.
TEST_F(KaraokeOnTheServedHeadset, TheKeyShiftAndTheVocalCancellationAreHeard) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    ASSERT_EQ(Start({"--headset", "karaoke", "--mic", MicrophoneFile({{700, 0.8}, {0, 2}})}), "");
    auto* page = dynamic_cast<CKaraokeHandler*>(Show(u"SpeakerKaraoke", 360));
    ASSERT_NE(page, nullptr);
    CxSkinCtrl* keySwitch = page->FindControl(u"BtnEnableKeyShifting");
    CxSkinCtrl* vocalSwitch = page->FindControl(u"BtnEnableVocalCanellation");
    ASSERT_TRUE(keySwitch && vocalSwitch);
    EXPECT_TRUE(keySwitch->IsEnabled(0));
    EXPECT_TRUE(vocalSwitch->IsEnabled(0));

    // As found, a tone plays at its own pitch.
    ASSERT_TRUE(PlayTone("as-found", {{600, 0.5}}));
    ASSERT_TRUE(Click(keySwitch));
    ASSERT_TRUE(
        PumpUntil([&] { return Device(EndpointType_Speaker, u"Enable_KEYSHIFT_GFX") == 1; }));
    ASSERT_TRUE(DragTo(dynamic_cast<CxSkinSlider*>(page->FindControl(u"KeyShifting")), 12.0f));
    ASSERT_TRUE(PumpUntil([&] { return Device(EndpointType_Speaker, u"KEYSHIFT_LEVEL") == 12; }));
    EXPECT_EQ(dynamic_cast<CxSkinTextBox*>(page->FindControl(u"KeyShiftValue"))->GetText(), u"12");
    ASSERT_TRUE(PlayTone("octave", {{500, 0.5}}));
    // Reset and switched off, the key is the music's again.
    ASSERT_TRUE(Click(page->FindControl(u"BtnKSReset")));
    ASSERT_TRUE(PumpUntil([&] { return Device(EndpointType_Speaker, u"KEYSHIFT_LEVEL") == 0; }));
    ASSERT_TRUE(Click(keySwitch));
    ASSERT_TRUE(
        PumpUntil([&] { return Device(EndpointType_Speaker, u"Enable_KEYSHIFT_GFX") == 0; }));

    // The voice in the middle before and after the vocal cancellation: each listen after a marker
    // tone of its own; a tone on the right side after each.
    const std::vector<double> kMarkers = {300, 400};
    ASSERT_TRUE(PlayTone("before", {{kMarkers[0], 0.35}, {0, 0.1}}));
    ASSERT_TRUE(Listen(1.2));
    ASSERT_TRUE(PlayTone("side-before", {{1200, 0.4}}));
    ASSERT_TRUE(Click(vocalSwitch));
    ASSERT_TRUE(
        PumpUntil([&] { return Device(EndpointType_Speaker, u"Enable_VOCALCANCEL_GFX") == 1; }));
    ASSERT_TRUE(
        DragTo(dynamic_cast<CxSkinSlider*>(page->FindControl(u"VocalCanellation")), 100.0f));
    ASSERT_TRUE(
        PumpUntil([&] { return Device(EndpointType_Speaker, u"VOCALCANCEL_LEVEL") == 100; }));
    XSync(d, False);
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerKaraoke_on.png")));
    ASSERT_TRUE(PlayTone("after", {{kMarkers[1], 0.35}, {0, 0.1}}));
    ASSERT_TRUE(Listen(1.2));
    ASSERT_TRUE(PlayTone("side-after", {{1500, 0.4}}));

    ASSERT_EQ(StopServer(), 0) << server->Log();
    const stest::DacChannel right = stest::ReadDac(server->DacPath(), 1);
    ASSERT_FALSE(right.samples.empty());
    EXPECT_GT(stest::LevelAtPitchDb(right, 600), -60);
    EXPECT_GT(stest::LevelAtPitchDb(right, 1000), -60);
    EXPECT_EQ(stest::LevelAtPitchDb(right, 500), -200);
    const double voiceBefore = LevelAfterMarkerDb(right, kMarkers[0], 700, kMarkers);
    const double voiceAfter = LevelAfterMarkerDb(right, kMarkers[1], 700, kMarkers);
    ASSERT_GT(voiceBefore, -60);
    EXPECT_LT(voiceAfter, voiceBefore - 10);
    // The side's tone is not the voice: it stays within 3 dB.
    EXPECT_NEAR(stest::LevelAtPitchDb(right, 1500), stest::LevelAtPitchDb(right, 1200), 3);
}

// On the default headset, whose chip offers neither karaoke effect, the page's switches cannot
// be used and show off.
TEST_F(KaraokeOnTheServedHeadset, AChipWithoutKaraokeDisablesTheSwitches) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    ASSERT_EQ(Start({}), "");
    auto* page = dynamic_cast<CKaraokeHandler*>(Show(u"SpeakerKaraoke", 360));
    ASSERT_NE(page, nullptr);
    for (const char16_t* name : {u"BtnEnableKeyShifting", u"BtnEnableVocalCanellation"}) {
        auto* button = dynamic_cast<CxSkinButton2*>(page->FindControl(name));
        ASSERT_NE(button, nullptr);
        EXPECT_FALSE(button->IsEnabled(0));
        EXPECT_EQ(button->GetCheckState(), 0);
    }
    XSync(d, False);
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerKaraoke_no_chip.png")));
    EXPECT_EQ(StopServer(), 0);
}

// The default headset's microphone has the voice changer and no echo: the voice page greys the
// echo's switch and its level, shown off as the driver has it, and the voice changer still switches
// on in the driver.
TEST_F(KaraokeOnTheServedHeadset, AMicrophoneWithoutEchoGreysItsSwitchOnTheVoicePage) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    ASSERT_EQ(Start({}), "");
    auto* page = dynamic_cast<CMicInKaraokeHandler*>(Show(u"MicInKaraoke", 576));
    ASSERT_NE(page, nullptr);
    auto* echo = dynamic_cast<CxSkinButton2*>(page->FindControl(u"BtnEnableMircophoneEffects"));
    auto* voice = dynamic_cast<CxSkinButton2*>(page->FindControl(u"BtnEnableMagicVoice"));
    ASSERT_TRUE(echo != nullptr && voice != nullptr);
    EXPECT_FALSE(echo->IsEnabled(0));
    EXPECT_EQ(echo->GetCheckState(), 0);
    EXPECT_FALSE(page->FindControl(u"EchoLevel")->IsEnabled(0));
    EXPECT_TRUE(voice->IsEnabled(0));
    ASSERT_TRUE(Click(voice));
    ASSERT_TRUE(PumpUntil([&] { return Device(EndpointType_MicIn, u"Enable_MAGICVOICE") == 1; }));
    EXPECT_EQ(voice->GetCheckState(), 1);
    EXPECT_TRUE(x11_test::PumpUntilPainted(d));
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_MicInKaraoke_no_echo.png")));
    EXPECT_EQ(StopServer(), 0);
}

// What sounded in the step of the marker (see ForEachRunOfStep): its runs of the recording, and
// their samples put together.
struct AfterMarker {
    const stest::DacChannel* dac = nullptr;
    std::vector<std::pair<size_t, size_t>> runs;
    std::vector<int16_t> samples;
    // The seconds of its whole 25 ms pieces at the pitch (within 3%) whose level is at least
    // `belowDb` under the loudest such piece's: an echo's repeats, not the tone itself (nor what a
    // loaded machine's glitches make of the tone's edges, which are at other pitches). A piece is
    // whole when it lies in one run and takes in no hole of the recording: a loaded machine cuts
    // the listen's stream into short runs, and a piece across a cut joins two phases of the tone.
    double QuieterSecondsAt(double hz, double belowDb) const {
        const size_t piece = dac->rate / 40;
        std::vector<double> levels;
        for (const auto& run : runs)
            for (size_t at = run.first; at + piece <= run.second; at += piece) {
                if (!dac->Whole(at, at + piece) ||
                    std::abs(stest::PitchOf(*dac, {at, at + piece}) - hz) >= hz * 0.03)
                    continue;
                double power = 0;
                for (size_t i = at; i < at + piece; ++i)
                    power += double(dac->samples[i]) * dac->samples[i];
                levels.push_back(10 * std::log10(power / double(piece) + 1e-9));
            }
        if (levels.empty())
            return 0;
        const double loudest = *std::max_element(levels.begin(), levels.end());
        return double(std::count_if(levels.begin(), levels.end(),
                                    [&](double l) { return l < loudest - belowDb; })) /
               40.0;
    }
    // Of the candidate pitches, the one the sound holds the most power at (a Goertzel filter
    // over the whole of it; a loaded machine's glitches spread over every pitch alike).
    double StrongestOf(const std::vector<double>& candidates) const {
        double best = 0, bestPower = -1;
        for (double hz : candidates) {
            const double k = 2 * std::cos(2 * M_PI * hz / dac->rate);
            double s1 = 0, s2 = 0;
            for (int16_t v : samples) {
                const double s0 = v + k * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
            if (power > bestPower) {
                bestPower = power;
                best = hz;
            }
        }
        return best;
    }
};
AfterMarker SoundAfterMarker(const stest::DacChannel& dac, double markerHz,
                             const std::vector<double>& markers) {
    AfterMarker found;
    found.dac = &dac;
    ForEachRunOfStep(dac, markerHz, markers, [&](std::pair<size_t, size_t> run) {
        found.runs.push_back(run);
        found.samples.insert(found.samples.end(), dac.samples.begin() + long(run.first),
                             dac.samples.begin() + long(run.second));
    });
    return found;
}

using MicrophoneEffectsOnTheServedHeadset = ServedPanelTest;

// The voice page on the headset of the karaoke chip, heard by listening to the microphone (its
// recording played on the speaker): the echo at its top level rings on after the microphone's
// tone, and each of the four voices shifts the tone's pitch by its own interval; the two effects
// exclude each other. Each listen follows a marker tone of its own.
TEST_F(MicrophoneEffectsOnTheServedHeadset, TheEchoAndEachVoiceChangeWhatIsRecorded) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    constexpr double kVoiceHz = 500;
    ASSERT_EQ(Start({"--headset", "karaoke", "--mic", MicrophoneFile({{kVoiceHz, 0.4}, {0, 2}})}),
              "");
    auto* page = dynamic_cast<CMicInKaraokeHandler*>(Show(u"MicInKaraoke", 576));
    ASSERT_NE(page, nullptr);
    auto mic = [&](const char16_t* name) { return Device(EndpointType_MicIn, name); };
    const std::vector<double> kMarkers = {1300, 1500, 1700, 1900, 2100, 2300};
    auto listenAfter = [&](int step, double seconds) {
        return PlayTone("marker" + std::to_string(step),
                        {{kMarkers[size_t(step)], 0.2}, {0, 0.1}}) &&
               Listen(seconds);
    };
    ASSERT_TRUE(listenAfter(0, 1.2));

    // The echo: switched on, at its top level.
    ASSERT_TRUE(Click(page->FindControl(u"BtnEnableMircophoneEffects")));
    ASSERT_TRUE(PumpUntil([&] { return mic(u"Enable_MICECHO") == 1; }));
    ASSERT_TRUE(DragTo(dynamic_cast<CxSkinSlider*>(page->FindControl(u"EchoLevel")), 100.0f));
    ASSERT_TRUE(PumpUntil([&] { return mic(u"MICECHO_Level") == 100; }));
    // Long enough for the repeats to ring out even when a loaded machine starts the listen late.
    ASSERT_TRUE(listenAfter(1, 2.6));

    // The voice changer puts the echo off; each voice is chosen with its tile.
    ASSERT_TRUE(Click(page->FindControl(u"BtnEnableMagicVoice")));
    ASSERT_TRUE(PumpUntil([&] { return mic(u"Enable_MAGICVOICE") == 1; }));
    EXPECT_EQ(mic(u"Enable_MICECHO"), 0);
    EXPECT_EQ(dynamic_cast<CxSkinButton2*>(page->FindControl(u"BtnEnableMircophoneEffects"))
                  ->GetCheckState(),
              0);
    const struct {
        const char16_t* tile;
        int32_t selection;
        int semitones;
    } kVoices[] = {
        {u"BtnMonster", 0, -6}, {u"BtnCartoon", 1, 10}, {u"BtnMan", 2, -3}, {u"BtnWoman", 3, 5}};
    for (size_t i = 0; i < std::size(kVoices); ++i) {
        SCOPED_TRACE(plat::U8(kVoices[i].tile));
        ASSERT_TRUE(Click(page->FindControl(kVoices[i].tile)));
        ASSERT_TRUE(
            PumpUntil([&] { return mic(u"MagicVoice_Selection") == kVoices[i].selection; }));
        ASSERT_TRUE(listenAfter(int(i) + 2, 1.2));
    }
    XSync(d, False);
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_MicInKaraoke_voice.png")));

    ASSERT_EQ(StopServer(), 0) << server->Log();
    const stest::DacChannel right = stest::ReadDac(server->DacPath(), 1);
    ASSERT_FALSE(right.samples.empty());
    std::vector<double> pitches = {kVoiceHz};
    for (const auto& v : kVoices)
        pitches.push_back(kVoiceHz * std::pow(2.0, v.semitones / 12.0));
    const AfterMarker plain = SoundAfterMarker(right, kMarkers[0], kMarkers);
    const AfterMarker echoed = SoundAfterMarker(right, kMarkers[1], kMarkers);
    // Plain, the voice's tone is all at its own level; with the echo, its repeats ring on below it.
    EXPECT_EQ(plain.StrongestOf(pitches), kVoiceHz);
    EXPECT_LT(plain.QuieterSecondsAt(kVoiceHz, 6), 0.1);
    EXPECT_GT(echoed.QuieterSecondsAt(kVoiceHz, 6), 0.3);
    for (size_t i = 0; i < std::size(kVoices); ++i) {
        SCOPED_TRACE(plat::U8(kVoices[i].tile));
        EXPECT_EQ(SoundAfterMarker(right, kMarkers[i + 2], kMarkers).StrongestOf(pitches),
                  pitches[i + 1]);
    }
}

using BassManagementOnTheServedHeadset = ServedPanelTest;

// The bass management page on the headset with 7.1 speakers: it shows the eight-channel layout.
// No chip of the driver offers bass management, so the driver refuses its switch: the panel's
// message box says so, the page shows it off with its content disabled, and a low tone on the
// front left stays there, none of it on the subwoofer's channel. The tone is measured in its
// whole pieces: a 60 Hz tone has few periods, and on a loaded machine the packets the host sent
// too late and the stream's recovery leave seams in it, each of which may add a zero crossing,
// so that the pitch of the whole run can be several percent off although every period is whole.
TEST_F(BassManagementOnTheServedHeadset, ThePageShowsTheLayoutAndTheDriversRefusal) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    ASSERT_EQ(Start({"--headset", "surround"}), "");
    auto* page = dynamic_cast<COmbrelHandler*>(Show(u"SpeakerOmbrel", 432));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->channelCount, 8);
    for (const char16_t* name :
         {u"FrontL", u"Center", u"SideLS", u"BackRB", u"SideLR", u"ImgWoofer"})
        EXPECT_NE(page->FindControl(name)->visible, 0) << plat::U8(name);
    // The box runs its own loop: the script answers it from inside.
    panel_test::CScriptedSteps script;
    CUIDialog* box = nullptr;
    std::u16string said;
    auto openBox = [&]() -> CUIDialog* {
        for (CUIDialog* open : panel->dialog.openDialogs)
            if (open->markupPath.find(u"DialogMessageBox") != std::u16string::npos &&
                open->m_hWnd != nullptr && IsWindowVisible(open->m_hWnd))
                return open;
        return nullptr;
    };
    script.Until("the message box", [&] { return (box = openBox()) != nullptr; });
    script.Then("reading and closing it", [&] {
        said = panel->app.GetLanguageText(u"ml_Message_Text");
        EXPECT_TRUE(x11_test::PumpUntilPainted(d));
        EXPECT_TRUE(
            x11_test::WriteWindowScreenshot(d, box, Shot("panel_page_SpeakerOmbrel_refused.png")));
        auto* handler = dynamic_cast<CBaseHandler*>(box->attachedHandler);
        EXPECT_TRUE(handler && Click(handler->FindControl(u"BtnClose")));
    });
    ASSERT_TRUE(Click(page->FindControl(u"BtnEnableOmbrel")));
    ASSERT_TRUE(PumpUntil([&] { return script.Done() && openBox() == nullptr; }))
        << "waiting for " << script.Waiting();
    EXPECT_EQ(said, panel->app.GetLanguageText(u"ml_Page_Refused_Failed"));
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(Device(EndpointType_Speaker, u"Enable_BM_GFX"), -99999);
    EXPECT_EQ(dynamic_cast<CxSkinButton2*>(page->FindControl(u"BtnEnableOmbrel"))->GetCheckState(),
              0);
    EXPECT_FALSE(page->FindControl(u"MainContent")->IsEnabled(0));
    XSync(d, False);
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerOmbrel_surround.png")));
    ASSERT_TRUE(PlayTone("low", {{60, 0.6}}, 0));
    ASSERT_EQ(StopServer(), 0) << server->Log();
    const stest::DacChannel frontLeft = stest::ReadDac(server->DacPath(), 0);
    const stest::DacChannel lfe = stest::ReadDac(server->DacPath(), 3);
    ASSERT_FALSE(frontLeft.samples.empty());
    EXPECT_GT(stest::SteadyLevelAtPitchDb(frontLeft, 60), -60)
        << frontLeft.holes.size() << " holes in the recording";
    EXPECT_EQ(stest::SteadyLevelAtPitchDb(lfe, 60), -200);
}

// The bass management page on a served headset with chip variant D, which offers it. Its speakers
// set to eight channels on the speaker setting page, bass management switched on, the front
// speakers made large and then small and the crossover dragged to 150 Hz, all with the pointer: a
// 60 Hz tone played on the front left is heard on the subwoofer's (LFE) channel and the front left
// keeps little of it, while a 2 kHz tone above the crossover stays on the front left alone.
using BassManagementOnVariantD = ServedPanelTest;

TEST_F(BassManagementOnVariantD, TheLfeChannelReceivesTheLowBandOfTheSmallFrontSpeakers) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    ASSERT_EQ(Start({"--headset", "variant-d"}), "");
    ASSERT_EQ(main->currentPageName, u"SpeakerSetting");
    auto* setting = dynamic_cast<CBaseHandler*>(HandlerOfLayer(main->currentPage));
    ASSERT_NE(setting, nullptr);
    ASSERT_TRUE(Click(setting->FindControl(u"Channels8")));
    ASSERT_TRUE(PumpUntil([&] {
        return Device(EndpointType_Speaker, u"DevChannelNumControl") == 8;
    })) << Device(EndpointType_Speaker, u"DevChannelNumControl");

    auto* page = dynamic_cast<COmbrelHandler*>(Show(u"SpeakerOmbrel", 432));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->channelCount, 8);
    ASSERT_TRUE(Click(page->FindControl(u"BtnEnableOmbrel")));
    ASSERT_TRUE(PumpUntil([&] { return Device(EndpointType_Speaker, u"Enable_BM_GFX") == 1; }))
        << Device(EndpointType_Speaker, u"Enable_BM_GFX");
    PumpUntil([&] { return page->FindControl(u"MainContent")->IsEnabled(0) != 0; });
    EXPECT_TRUE(page->FindControl(u"MainContent")->IsEnabled(0));
    auto fronts = [&] { return Device(EndpointType_Speaker, u"BM_LargeSpeaker") & 0x3; };
    auto* front = dynamic_cast<CxSkinComboBox*>(page->FindControl(u"FrontLR"));
    ASSERT_NE(front, nullptr);
    ASSERT_TRUE(Choose(front, 1));  // large
    ASSERT_TRUE(PumpUntil([&] { return fronts() == 0x3; })) << fronts();
    XSync(d, False);
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerOmbrel_variant_d_large.png")));
    ASSERT_TRUE(Choose(front, 0));  // small
    ASSERT_TRUE(PumpUntil([&] { return fronts() == 0; })) << fronts();
    auto* crossover = dynamic_cast<CxSkinSlider*>(page->FindControl(u"CutFrequency"));
    ASSERT_NE(crossover, nullptr);
    ASSERT_TRUE(DragTo(crossover, 150, 12));
    auto frequency = [&] { return Device(EndpointType_Speaker, u"BM_Slider_Frequency"); };
    ASSERT_TRUE(PumpUntil([&] { return frequency() == 150; })) << frequency();
    XSync(d, False);
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerOmbrel_variant_d.png")));

    ASSERT_TRUE(PlayTone("low-high", {{60, 0.6}, {0, 0.2}, {2000, 0.6}}, 0));
    ASSERT_EQ(StopServer(), 0) << server->Log();
    const stest::DacChannel frontLeft = stest::ReadDac(server->DacPath(), 0);
    const stest::DacChannel lfe = stest::ReadDac(server->DacPath(), 3);
    ASSERT_FALSE(lfe.samples.empty()) << "the DAC recorded eight channels";
    const double lfeLow = ComponentDb(lfe, 60);
    const double frontLow = ComponentDb(frontLeft, 60);
    const double frontHigh = ComponentDb(frontLeft, 2000);
    const double lfeHigh = ComponentDb(lfe, 2000);
    std::printf("60 Hz: LFE %.2f, front left %.2f dBFS; 2 kHz: front left %.2f, LFE %.2f dBFS\n",
                lfeLow, frontLow, frontHigh, lfeHigh);
    // The tone is -11.7 dBFS; the subwoofer takes the low band 10 dB down.
    EXPECT_NEAR(lfeLow, -21.7, 1.5);
    EXPECT_LT(frontLow, lfeLow - 15);
    EXPECT_NEAR(frontHigh, -11.7, 1);
    EXPECT_LT(lfeHigh, frontHigh - 60);
}

// The bass management page on a served headset with chip variant B, which offers it on its stereo
// headphones: the panel serves the headset, and the page's switch is taken by the driver and
// shown on with the page's content enabled; the layout is the two front speakers.
using BassManagementOnVariantB = ServedPanelTest;

TEST_F(BassManagementOnVariantB, TheSwitchIsTakenForTheStereoLayout) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    ASSERT_EQ(Start({"--headset", "variant-b"}), "");
    auto* page = dynamic_cast<COmbrelHandler*>(Show(u"SpeakerOmbrel", 432));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->channelCount, 2);
    ASSERT_TRUE(Click(page->FindControl(u"BtnEnableOmbrel")));
    ASSERT_TRUE(PumpUntil([&] { return Device(EndpointType_Speaker, u"Enable_BM_GFX") == 1; }))
        << Device(EndpointType_Speaker, u"Enable_BM_GFX");
    PumpUntil([&] { return page->FindControl(u"MainContent")->IsEnabled(0) != 0; });
    EXPECT_TRUE(page->FindControl(u"MainContent")->IsEnabled(0));
    EXPECT_NE(page->FindControl(u"FrontL")->visible, 0);
    EXPECT_EQ(page->FindControl(u"Center")->visible, 0);
    XSync(d, False);
    EXPECT_TRUE(x11_test::WriteScreenshot(d, window.left, window.top, 760, 500,
                                          Shot("panel_page_SpeakerOmbrel_variant_b.png")));
}

// The share of the screen's pixels in the window's rectangle that are of the colour.
double ShareOfColour(Display* d, HWND window, COLORREF colour) {
    RECT r;
    if (!GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top)
        return 0;
    XSync(d, False);
    XImage* image = XGetImage(d, DefaultRootWindow(d), r.left, r.top, unsigned(r.right - r.left),
                              unsigned(r.bottom - r.top), AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0;
    const unsigned long want =
        (unsigned long)(GetRValue(colour)) << 16 | GetGValue(colour) << 8 | GetBValue(colour);
    int same = 0;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x)
            same += (XGetPixel(image, x, y) & 0xFFFFFF) == want;
    const double share = double(same) / double(image->width * image->height);
    XDestroyImage(image);
    return share;
}

// The bass management page's sliders dragged with the pointer: while the thumb is held, the value
// tip beside it shows the slider's value, drawn on the screen in the tip's colours (not an empty
// box), for the crossover frequency and the bass level alike.
TEST_F(BassManagementOnVariantB, ADraggedSliderShowsItsValueBesideItsThumb) {
    X11_TEST_OPEN_SCREEN(d);
    CScreenCloser closer{d};
    ASSERT_EQ(Start({"--headset", "variant-b"}), "");
    auto* page = dynamic_cast<COmbrelHandler*>(Show(u"SpeakerOmbrel", 432));
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(Click(page->FindControl(u"BtnEnableOmbrel")));
    ASSERT_TRUE(PumpUntil([&] { return page->FindControl(u"MainContent")->IsEnabled(0) != 0; }));
    // One stroke each: the crossover's thumb goes from tick to tick (100 to 80 Hz).
    for (const auto& [name, dx] : {std::pair{u"CutFrequency", -12}, std::pair{u"BassLevel", -40}}) {
        SCOPED_TRACE(plat::U8(name));
        auto* slider = dynamic_cast<CxSkinSlider*>(page->FindControl(name));
        ASSERT_NE(slider, nullptr);
        const RECT thumb = slider->GetThumbRect();
        const POINT at =
            ScreenOf(slider, (thumb.left + thumb.right) / 2, (thumb.top + thumb.bottom) / 2);
        ASSERT_TRUE(Xdotool({"mousemove", std::to_string(at.x), std::to_string(at.y)}));
        PumpUntil([&] { return slider->GetThumbState() == CxSkinSlider::kThumbOver; });
        ASSERT_TRUE(Xdotool({"mousedown", "1"}));
        ASSERT_TRUE(PumpUntil([&] { return slider->IsDragging(); }));
        const float before = slider->GetPos();
        ASSERT_TRUE(Xdotool({"mousemove", std::to_string(at.x + dx), std::to_string(at.y)}));
        EXPECT_TRUE(PumpUntil([&] { return slider->GetPos() != before; }));
        // The tip hides a second after the last move: a busy machine may see it go, and a pixel's
        // move of the held thumb shows it again.
        CIntelliTip2* tip = nullptr;
        std::u16string value;
        double shown = 0;
        const bool seen = PumpUntil([&] {
            tip = slider->GetValueTip();
            if (tip == nullptr || !IsWindowVisible(tip->GetSafeHwnd())) {
                Xdotool({"mousemove_relative", "--", "0", "1"});
                return false;
            }
            value = plat::U16(std::to_string(std::lround(slider->GetPos())));
            shown = ShareOfColour(d, tip->GetSafeHwnd(), GetSysColor(COLOR_INFOBK));
            return tip->GetText() == value && shown > 0.4;
        });
        EXPECT_TRUE(seen) << "the tip says \"" << (tip ? plat::U8(tip->GetText()) : "no tip")
                          << "\" for " << plat::U8(value) << "; " << int(shown * 100)
                          << "% of it in its background colour";
        if (seen) {
            RECT at;
            GetWindowRect(tip->GetSafeHwnd(), &at);
            EXPECT_TRUE(x11_test::WriteScreenshot(
                d, at.left - 60, at.top - 10, at.right - at.left + 120, 70,
                Shot("panel_page_SpeakerOmbrel_tip_" + plat::U8(name) + ".png")));
        }
        ASSERT_TRUE(Xdotool({"mouseup", "1"}));
        ASSERT_TRUE(PumpUntil([&] { return !slider->IsDragging(); }));
    }
}

}  // namespace
