// The device binding over the real outside libraries and the real driver: vornaLib and QZHID_X64
// installed in the program folder, the machine's driver served through the gateway's socket, in
// this process (virtual time) and as `tolvan-sim --serve` in another (real time). The headset is
// listed with its defaults, its volume and mute are set and read by name, a test tone and
// listening reach its speaker, a button pressed on it reaches the binding's button callback and
// the state reported back lights its LED; a killed server gives the binding failures, not a hang.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "driver/adapter/driver_entry.h"
#include "outside/vornalib/testing/tone_wave.h"
#include "panel/shell/driver_instance.h"
#include "panel/testing/temp_folder.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/gateway_server.h"
#include "sim/testing/child_process.h"

namespace {

namespace hs = sim::default_headset;

// Things that arrive on the libraries' threads, for the test to wait on (bounded only so that a
// lost one fails instead of hanging).
struct Arrivals {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> eventTypes;
    std::vector<HidButtonRecord> buttons;

    template <class Ready>
    bool WaitUntil(Ready ready) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), ready);
    }
};
Arrivals* g_arrivals = nullptr;
CDriverInstance* g_binding = nullptr;
void* g_notify = nullptr;

void OnDeviceEvent(void*, void*, int type, int) {
    std::lock_guard<std::mutex> guard(g_arrivals->lock);
    g_arrivals->eventTypes.push_back(type);
    g_arrivals->changed.notify_all();
}

// What the main dialog does with a button: toggle the bound feature and report its state.
void OnButton(HidButtonRecord* record) {
    int32_t type = 0;
    uint32_t flow = 0;
    std::u16string name;
    g_binding->MapHidButton(record, &type, &flow, &name);
    int32_t state = 0;
    g_binding->ToggleButtonFeature(type, flow, name, &state, 1);
    record->state = state == 1 ? 1 : 0;
    if (g_notify)
        reinterpret_cast<HidNotifyFunction>(g_notify)(record, 0);
    std::lock_guard<std::mutex> guard(g_arrivals->lock);
    g_arrivals->buttons.push_back(*record);
    g_arrivals->changed.notify_all();
}

// A float of the speaker at a channel (-1 all), written and read through the binding as the pages
// do; the binding's result.
int WriteSpeaker(CDriverInstance& binding, const char16_t* name, float value,
                 int32_t channel = -1) {
    return binding.SetProperty(EndpointType_Speaker, name, &value, PropertyValue_Float, 4, &channel,
                               1, 4, 0);
}
int ReadSpeaker(CDriverInstance& binding, const char16_t* name, int32_t channel, float* value) {
    void* place = value;
    void* parameter = &channel;
    return binding.GetProperty(EndpointType_Speaker, name, &place, PropertyValue_Float, 4,
                               &parameter, 1, 4, 0, 0);
}

class BindingOverGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The libraries find the socket in the machine's root as every program of it does.
        setenv("TOLVAN_ROOT", folder_.Root().c_str(), 1);
        Install(VORNA_LIB_MODULE, "Program/Driver/x64/vista/vornaLib.dll");
        Install(QZHID_MODULE, "Program/Driver/QZHID/QZHID_X64.dll");
        std::filesystem::create_directories(folder_.Native("Data"));
        g_arrivals = &arrivals_;
    }
    void TearDown() override {
        if (binding_)
            binding_->CloseHidDevice();
        binding_.reset();
        g_binding = nullptr;
        g_notify = nullptr;
        server_.reset();
        machine_.reset();
        unsetenv("TOLVAN_ROOT");
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }
    void Install(const char* built, const std::string& where) {
        const std::filesystem::path target = folder_.Native(where);
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(built, target);
    }
    void ServeInThisProcess() {
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        server_ = std::make_unique<sim::GatewayServer>(*machine_);
        std::string error;
        ASSERT_TRUE(server_->Start(folder_.Root().string() + "/gateway.sock", &error)) << error;
    }
    CDriverInstance& Bind() {
        binding_ = std::make_unique<CDriverInstance>(folder_.Folder() + u"Program\\",
                                                     folder_.Folder() + u"Data\\", 1);
        g_binding = binding_.get();
        return *binding_;
    }
    sim::AudioDevice10* Headset() { return machine_->Bus().DeviceAs<sim::AudioDevice10>(); }
    // Mean level of one channel of what the speaker received after `from` bytes.
    double Level(size_t from, int channel) {
        const auto& data = Headset()->Speaker(hs::kPlaybackEndpoint)->Data();
        double sum = 0;
        size_t n = 0;
        for (size_t i = from + size_t(channel) * 2; i + 1 < data.size(); i += 4, ++n)
            sum += std::abs(int16_t(data[i] | data[i + 1] << 8));
        return n ? sum / double(n) : 0;
    }
    static void Wait(ULONG ms) { plat::AdvanceTime(ms * plat::kTicksPerMs); }

    TempFolder folder_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<sim::GatewayServer> server_;
    std::unique_ptr<CDriverInstance> binding_;
    Arrivals arrivals_;
};

TEST_F(BindingOverGatewayTest, TheHeadsetIsListedWithItsDefaultsAndItsVolumeIsSetByName) {
    ServeInThisProcess();
    CDriverInstance& binding = Bind();
    ASSERT_EQ(binding.Initialize(), 1);
    binding.EnumerateDevices();
    std::vector<int32_t> types;
    binding.GetEndpointTypes(types);
    // The headphones, listed as the speaker since they are the headset's playback, the
    // microphone, and the line input the panel adds for the playback's second stage, active with
    // the speaker.
    EXPECT_EQ(types, (std::vector<int32_t>{EndpointType_Speaker, EndpointType_MicIn,
                                           EndpointType_LineIn}));
    EXPECT_EQ(binding.GetDefaultRenderName(), u"Speaker");
    EXPECT_EQ(binding.GetDefaultCaptureName(), u"MicIn");
    EXPECT_EQ(binding.IsFeatureSupported(u"SpeakerVol"), 1);
    EXPECT_EQ(binding.IsEndpointActive(EndpointType_LineIn), 1);
    EXPECT_EQ(binding.GetEndpointDisplayName(u"Speaker"), u"Headphones");
    EXPECT_EQ(binding.IsEndpointActive(EndpointType_HeadPhone), 0);

    ASSERT_EQ(WriteSpeaker(binding, u"VolumeScalarControl", 0.5f), 0);
    float read = 0;
    ASSERT_EQ(ReadSpeaker(binding, u"VolumeScalarControl", 0, &read), 0);
    EXPECT_NEAR(read, 0.5f, 0.02f);
    const auto volume =
        Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1);
    ASSERT_TRUE(volume.has_value());
    EXPECT_NE(*volume, -20 * 256);  // moved from the headset's own setting

    const int32_t all = -1, on = 1;
    ASSERT_EQ(binding.SetProperty(EndpointType_Speaker, u"MuteControl", &on, PropertyValue_Integer,
                                  4, &all, 1, 4, 0),
              0);
    EXPECT_EQ(Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
}

TEST_F(BindingOverGatewayTest, ATestToneAndListeningReachTheHeadsetsSpeaker) {
    ServeInThisProcess();
    folder_.Write("Program/sound/L-Front.wav", vtest::SineWave(48000, 4800, 1000, 16000));
    CDriverInstance& binding = Bind();
    ASSERT_EQ(binding.Initialize(), 1);
    binding.RegisterDeviceCallback(&OnDeviceEvent);
    binding.EnumerateDevices();

    ASSERT_TRUE(binding.PlayTestSound(folder_.Path("Program/sound/L-Front.wav"), 0));
    Wait(300);
    ASSERT_TRUE(arrivals_.WaitUntil([&] {
        for (int type : arrivals_.eventTypes)
            if (type == 8)  // the tone ended
                return true;
        return false;
    }));
    EXPECT_TRUE(binding.StopTestSound());
    EXPECT_GT(Level(0, 0), 100.0);
    EXPECT_LT(Level(0, 1), Level(0, 0) / 100);

    // Listening to the microphone (its 1 kHz tone) plays it on both sides.
    ASSERT_EQ(binding.SetListenToDevice(EndpointType_MicIn, 1), 1);
    const size_t before = Headset()->Speaker(hs::kPlaybackEndpoint)->Data().size();
    Wait(400);
    const size_t from =
        before + (Headset()->Speaker(hs::kPlaybackEndpoint)->Data().size() - before) / 2 / 4 * 4;
    EXPECT_GT(Level(from, 0), 100.0);
    EXPECT_GT(Level(from, 1), 100.0);
    EXPECT_EQ(binding.SetListenToDevice(EndpointType_MicIn, 0), 1);
}

TEST_F(BindingOverGatewayTest, AHeadsetButtonReachesTheBindingsCallbackAndLightsItsLed) {
    ServeInThisProcess();
    CDriverInstance& binding = Bind();
    ASSERT_EQ(binding.Initialize(), 1);
    binding.EnumerateDevices();
    binding.StartHidDevice(&OnButton, &g_notify);
    ASSERT_NE(g_notify, nullptr);

    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).Hid()->Click(sim::HidFunction::Button::NoiseCancel);
    });
    Wait(50);
    ASSERT_TRUE(arrivals_.WaitUntil([&] { return !arrivals_.buttons.empty(); }));
    HidButtonRecord pressed;
    {
        std::lock_guard<std::mutex> guard(arrivals_.lock);
        pressed = arrivals_.buttons.front();
    }
    EXPECT_EQ(pressed.buttonId, kHidButtonNoiseCancel);
    EXPECT_EQ(int32_t(pressed.endpointType), EndpointType_MicIn);
    // The LED shows the state the binding reported for the microphone's noise cancellation.
    uint8_t leds = 0;
    machine_->Bus().WithDevice(
        [&](plat::UsbDevice& d) { leds = static_cast<sim::AudioDevice10&>(d).Hid()->Leds(); });
    EXPECT_EQ(leds, pressed.state ? sim::hid::kNoiseCancelLedBit : 0);
}

TEST_F(BindingOverGatewayTest, TheBindingWorksAgainstTheServedMachineAndSurvivesItsEnd) {
    stest::Child server;
    ASSERT_TRUE(server.Start({TOLVAN_SIM, "--serve", "--out", folder_.Host("out")},
                             folder_.Host("sim.log")));
    ASSERT_TRUE(server.WaitForOutput("serving the machine's driver")) << server.Output();
    CDriverInstance& binding = Bind();
    ASSERT_EQ(binding.Initialize(), 1) << server.Output();
    binding.EnumerateDevices();
    EXPECT_EQ(binding.GetDefaultRenderName(), u"Speaker");
    ASSERT_EQ(WriteSpeaker(binding, u"VolumeControl", -12.0f), 0) << server.Output();
    float read = 0;
    ASSERT_EQ(ReadSpeaker(binding, u"VolumeControl", 1, &read), 0) << server.Output();
    EXPECT_FLOAT_EQ(read, -12.0f);

    server.Kill();
    // The server is gone: reads and writes fail at once, a read with the binding's failure.
    EXPECT_EQ(ReadSpeaker(binding, u"VolumeControl", 1, &read), kDeviceFailure);
    EXPECT_NE(WriteSpeaker(binding, u"VolumeControl", -6.0f), 0);
}

}  // namespace
