// The installed panel's speaker page against the served machine in this process (its driver
// served through the gateway's socket, the installed configuration library in between, the
// machine's device changes broadcast to the panel's windows as the program has them): a move of
// the master slider is placed across the range of the headset plugged in now, also when another
// headset with another range took the place of the first, whose range the library had kept.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "driver/adapter/driver_entry.h"
#include "panel/pages/main_handler.h"
#include "panel/pages/speaker_vol_handler.h"
#include "panel/testing/skin_test_support.h"
#include "platform/kernel/device_interface.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/gateway_server.h"
#include "tools/tolvan-panel/device_change_watcher.h"
#include "tools/tolvan-panel/tests/served_panel.h"

namespace {

namespace hs = sim::default_headset;

// Runs the panel's messages until the predicate holds; bounded only so that a panel that never
// gets there fails instead of hanging.
template <class Ready>
bool PumpUntil(Ready ready) {
    for (int i = 0; i < 3000; ++i) {
        skin_support::PumpMessages();
        if (ready())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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
        server_->Stop();
        server_.reset();
        machine_.reset();
        unsetenv("TOLVAN_ROOT");
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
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

}  // namespace
