// The panel driven from the keyboard alone on a real X server (xdotool), against the served
// machine (`tolvan-sim --serve`, another process): Tab walks the main window's controls to the
// speaker page's master slider, the right arrow turns it up by one step, and the headset's DAC
// (dac.wav, written when the server stops) plays a tone after it louder by exactly the step the
// page's dB box shows. A screenshot of the page with the focus mark on the slider goes to the
// build folder.
// clang-format off
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <string>

#include "outside/vornalib/testing/tone_wave.h"
#include "panel/pages/main_handler.h"
#include "panel/skin/skin_slider.h"
#include "panel/skin/skin_text_box.h"
#include "platform/common/utf.h"
#include "sim/testing/dac_recording.h"
#include "tools/tolvan-panel/tests/served_panel.h"
#include "panel/testing/x11_screen.h"
// clang-format on

namespace {

using served_panel::CInstalledMachine;
using served_panel::CRunningPanel;
using served_panel::CServedBinding;
using x11_test::PumpUntil;
using x11_test::Xdotool;

constexpr double kAmplitude = 12000;

// The speaker's master level as the device holds it, in dB; -1000 when it cannot be read.
double MasterDb(CDriverInstance& device) {
    float db = -1000;
    int32_t channel = -1;
    void* place = &db;
    void* parameter = &channel;
    device.GetProperty(EndpointType_Speaker, u"VolumeControl", &place, PropertyValue_Float, 4,
                       &parameter, PropertyValue_Integer, 4, 0, 0);
    return db;
}

// A half-second tone of its own pitch on the right speaker, played through the binding to its end.
::testing::AssertionResult PlayTone(CInstalledMachine& machine, CServedBinding& bound,
                                    CRunningPanel& panel, const std::string& name, double hz) {
    machine.folder.WriteBytes("C/Tones/" + name + ".wav",
                              vtest::SineWave(48000, 24000, hz, kAmplitude));
    return served_panel::PlayToItsEnd(bound, panel, "C:\\Tones\\" + name + ".wav", 1,
                                      [](auto done) { return PumpUntil(done); });
}

TEST(KeyboardOnX11, TabReachesTheMasterSliderAndTheRightArrowMakesTheHeadsetLouderByAStep) {
    X11_TEST_OPEN_SCREEN(d);
    CInstalledMachine machine;
    ASSERT_EQ(machine.Install(), "");
    served_panel::CServedMachine server(machine);
    ASSERT_TRUE(server.Start() && PumpUntil([&] { return server.Serving(); })) << server.Log();
    double shownBefore = 0, shownAfter = 0;
    {
        CServedBinding bound(machine.folder.Root().string());
        ASSERT_EQ(bound.binding.Initialize(), 1);
        CRunningPanel panel(0);
        ASSERT_TRUE(panel.OpenOn(u"SpeakerVol"));
        CBaseHandler* page = nullptr;
        ASSERT_TRUE(PumpUntil([&] { return (page = panel.PageShown(u"SpeakerVol")) != nullptr; }));
        CMainHandler* main = panel.dialog.MainHandler();
        auto* master = dynamic_cast<CxSkinSlider*>(page->FindControl(u"MasterVol"));
        auto* box = dynamic_cast<CxSkinTextBox*>(page->FindControl(u"MasterdB"));
        ASSERT_TRUE(master != nullptr && box != nullptr);
        ASSERT_TRUE(PumpUntil([&] { return box->GetText() == u"-20.0"; }))
            << plat::U8(box->GetText());
        shownBefore = -20.0;
        ASSERT_TRUE(PlayTone(machine, bound, panel, "before", 500));

        // Tab after Tab, each one seen by the window before the next, until the slider holds the
        // keyboard; the walk passes the window's buttons and tabs first.
        ASSERT_TRUE(PumpUntil([&] { return GetFocus() == panel.dialog.m_hWnd; }));
        int tabs = 0;
        while (panel.dialog.GetFocusLayer() != master && tabs < 100) {
            CLayerWnd* from = panel.dialog.GetFocusLayer();
            ASSERT_TRUE(Xdotool({"key", "Tab"}));
            ASSERT_TRUE(PumpUntil([&] { return panel.dialog.GetFocusLayer() != from; }))
                << "Tab " << tabs << " moved nothing";
            ++tabs;
        }
        ASSERT_EQ(panel.dialog.GetFocusLayer(), master) << tabs << " tabs";
        EXPECT_EQ(main->currentPageName, u"SpeakerVol");
        EXPECT_TRUE(x11_test::PumpUntilPainted(d));
        RECT r;
        GetWindowRect(panel.dialog.m_hWnd, &r);
        EXPECT_TRUE(x11_test::WriteScreenshot(d, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                              served_panel::Shot("panel_keyboard_master.png")));

        // One step up: the slider, the device and the box move together.
        const float position = master->GetPos();
        ASSERT_TRUE(Xdotool({"key", "Right"}));
        ASSERT_TRUE(PumpUntil([&] {
            return MasterDb(bound.binding) > -20.0 && box->GetText() != u"-20.0" &&
                   master->GetPos() > position;
        })) << MasterDb(bound.binding)
            << " " << plat::U8(box->GetText());
        shownAfter = std::atof(plat::U8(box->GetText()).c_str());
        EXPECT_NEAR(shownAfter, MasterDb(bound.binding), 0.05);
        EXPECT_GT(shownAfter, shownBefore);
        ASSERT_TRUE(PlayTone(machine, bound, panel, "after", 600));
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();
    XCloseDisplay(d);
    const stest::DacChannel right = stest::ReadDac(server.DacPath(), 1);
    ASSERT_FALSE(right.samples.empty());
    const double heardBefore = stest::LevelAtPitchDb(right, 500);
    const double heardAfter = stest::LevelAtPitchDb(right, 600);
    const double toneDb = 20 * std::log10(kAmplitude / 32768.0 / std::sqrt(2.0));
    EXPECT_NEAR(heardBefore, toneDb + shownBefore, 0.1);
    EXPECT_NEAR(heardAfter - heardBefore, shownAfter - shownBefore, 0.1);
}

}  // namespace
