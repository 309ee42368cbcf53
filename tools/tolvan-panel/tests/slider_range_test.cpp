// The installed panel's speaker page against the served machine in this process (its driver
// served through the gateway's socket, the installed configuration library in between, the
// machine's device changes broadcast to the panel's windows as the program has them): a move of
// the master slider is placed across the range of the headset plugged in now, also when another
// headset with another range took the place of the first, whose range the library had kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "driver/adapter/driver_entry.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/message_box_handler.h"
#include "panel/pages/speaker_vol_handler.h"
#include "panel/skin/skin_slider.h"
#include "panel/testing/skin_test_support.h"
#include "platform/kernel/device_interface.h"
#include "platform/testing/wait_guard.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/gateway_server.h"
#include "tools/tolvan-panel/device_change_watcher.h"
#include "tools/tolvan-panel/tests/in_process_machine.h"
#include "tools/tolvan-panel/tests/served_panel.h"

namespace {

namespace hs = sim::default_headset;

// Runs the panel's messages until the predicate holds; bounded on the real clock
// (plat_test::WaitGuard) only so that a panel that never gets there fails instead of hanging.
template <class Ready>
bool PumpUntil(Ready ready) {
    const auto end = std::chrono::steady_clock::now() + plat_test::WaitGuard();
    for (;;) {
        skin_support::PumpMessages();
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The default headset with its playback volume ranging over [floor, top] dB in steps of `step`.
std::unique_ptr<sim::AudioDevice10> HeadsetWithRange(int floor, int top, int step256) {
    auto device = std::make_unique<sim::AudioDevice10>(sim::DefaultHeadsetDescriptors().Build());
    sim::SetUpDefaultHeadset(*device);
    device->SetControlRange(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, floor * 256,
                            top * 256, step256);
    return device;
}

class ServedSpeakerPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(installed_.Install(), "");
        root_ = installed_.folder.Root().string();
        setenv("TOLVAN_ROOT", root_.c_str(), 1);
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->Plug(HeadsetWithRange(-64, 0, 128)), STATUS_SUCCESS);
        std::string error;
        const std::string socket = root_ + "/gateway.sock";
        ASSERT_TRUE(server_->Start(socket, &error)) << error;
        ASSERT_TRUE(changes_.Start(socket, kAudioInterfaceClass, &error)) << error;
        bound_ = std::make_unique<served_panel::CServedBinding>(root_);
        ASSERT_EQ(bound_->binding.Initialize(), 1);
        panel_ = std::make_unique<served_panel::CRunningPanel>(0);
        panel_->app.settings->LastAPOName = u"SpeakerVol";
        ASSERT_TRUE(panel_->Open());
        ASSERT_TRUE(PumpUntil([&] { return Page() != nullptr; }));
    }
    void TearDown() override {
        panel_.reset();
        bound_.reset();
        changes_.Stop();
        served_panel::EndInProcessMachine(server_, machine_);
    }
    CSpeakerVolHandler* Page() {
        CMainHandler* main = panel_->dialog.MainHandler();
        if (main == nullptr || main->currentPageName != u"SpeakerVol" || !main->currentPage)
            return nullptr;
        return dynamic_cast<CSpeakerVolHandler*>(HandlerOfLayer(main->currentPage));
    }
    // The playback feature unit's level of a channel (1 or 2), in 1/256 dB.
    long Level(UCHAR channel) {
        long level = 0;
        machine_->Bus().WithDevice([&](plat::UsbDevice& device) {
            level =
                long(static_cast<sim::AudioDevice10&>(device)
                         .ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, channel)
                         .value_or(1));
        });
        return level;
    }
    // The lowest level the binding reads of the speaker, in dB.
    float Floor() {
        float floor = 0;
        void* place = &floor;
        return bound_->binding.GetProperty(EndpointType_Speaker, u"GetMinVol", &place,
                                           PropertyValue_Float, 4, nullptr, 0, 0, 0, 0) == 0
                   ? floor
                   : 0;
    }

    served_panel::CInstalledMachine installed_;
    std::string root_;
    std::unique_ptr<sim::Machine> machine_ = std::make_unique<sim::Machine>();
    std::unique_ptr<sim::GatewayServer> server_ = std::make_unique<sim::GatewayServer>(*machine_);
    panel_install::CDeviceChangeWatcher changes_;
    std::unique_ptr<served_panel::CServedBinding> bound_;
    std::unique_ptr<served_panel::CRunningPanel> panel_;
};

TEST_F(ServedSpeakerPage, TheMasterSliderIsPlacedAcrossTheRangeOfTheHeadsetPluggedInNow) {
    // Half way across -64..0 dB, both channels (they start level with each other).
    Page()->OnSliderPosChanged(u"MasterVol", 50, 0);
    EXPECT_EQ(Level(1), -32 * 256);
    EXPECT_EQ(Level(2), -32 * 256);

    // Another headset in its place, whose volume goes from -40 to -4 dB in whole decibels.
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_EQ(machine_->Plug(HeadsetWithRange(-40, -4, 256)), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(PumpUntil([&] { return Page() != nullptr && Floor() == -40; })) << Floor();

    for (const auto& move : {std::pair{50.0f, -22}, {25.0f, -31}, {100.0f, -4}, {0.0f, -40}}) {
        Page()->OnSliderPosChanged(u"MasterVol", move.first, 0);
        EXPECT_EQ(Level(1), move.second * 256) << move.first;
        EXPECT_EQ(Level(2), move.second * 256) << move.first;
    }
}

// A move of the master slider, or of the tray popup's slider, once the page has shown the
// headset: the library keeps the channels' levels, so a move costs the sets of the headset's two
// channels and nothing else; the page then shows what the headset holds, and its reading of
// every level, the balance and the mute (the change check included) asks the driver for none.
//
// The driver reports each unit's controls once when its status pipe first runs (what changed
// while nobody listened), which forgets what the library kept; on this machine the bus runs as
// the headset is asked, so those reports come with the first moves, which are made first.
TEST_F(ServedSpeakerPage, ASliderMoveCostsTheSetsOfTheHeadsetsChannels) {
    int settled = 0;
    for (int move = 0; move < 40 && settled < 3; ++move) {
        const uint64_t before = server_->RequestsServed();
        Page()->OnSliderPosChanged(u"MasterVol", move % 2 ? 30.0f : 35.0f, 0);
        settled = server_->RequestsServed() - before == 2 ? settled + 1 : 0;
        skin_support::PumpMessages();
    }
    ASSERT_EQ(settled, 3);
    auto readsCostNothing = [&] {
        const uint64_t before = server_->RequestsServed();
        Page()->Refresh(false);
        EXPECT_FALSE(Page()->HasVolumeStateChanged());
        return server_->RequestsServed() - before;
    };
    CSystemTrayHandler tray;
    const struct {
        const char* what;
        std::function<void()> move;
        long level;  // of both channels, 1/256 dB
    } kMoves[] = {
        {"the page's master to 40", [&] { Page()->OnSliderPosChanged(u"MasterVol", 40, 0); },
         -38 * 256 - 128},
        {"the page's master to 70", [&] { Page()->OnSliderPosChanged(u"MasterVol", 70, 0); },
         -19 * 256},
        // The tray's slider moves the level by its own movement from where the page left it.
        {"the tray's slider to 55", [&] { tray.OnSliderPosChanged(u"SpeakerVol", 55, 0); },
         -29 * 256},
        {"the page's master to 0", [&] { Page()->OnSliderPosChanged(u"MasterVol", 0, 0); },
         -64 * 256},
    };
    for (const auto& m : kMoves) {
        SCOPED_TRACE(m.what);
        const uint64_t before = server_->RequestsServed();
        m.move();
        EXPECT_EQ(server_->RequestsServed() - before, 2u);
        EXPECT_EQ(Level(1), m.level);
        EXPECT_EQ(Level(2), m.level);
        auto* slider = dynamic_cast<CxSkinSlider*>(Page()->FindControl(u"MasterVol"));
        ASSERT_NE(slider, nullptr);
        ASSERT_TRUE(PumpUntil([&] {
            return std::abs(slider->GetPos() - 100 * (m.level / 256.0 + 64) / 64) < 0.01;
        })) << slider->GetPos();
        EXPECT_EQ(readsCostNothing(), 0u);
    }
}

}  // namespace
