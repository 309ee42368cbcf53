// vornaLib as the panel loads it, against the real driver on a machine served through the
// gateway's socket in the machine's root: the endpoints it lists are those the driver made, of the
// kinds the driver registered; properties by name reach the headset's controls and the driver's
// records, with the refusals a bad name or value gets; events come from the driver's
// notifications; a test tone plays on one speaker and says when it ended.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "driver/device/device_feature_info.h"
#include "driver/device/device_interfaces.h"
#include "driver/device/driver_entry.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/stream_engine.h"
#include "outside/vornalib/property_map.h"
#include "outside/vornalib/testing/tone_wave.h"
#include "outside/vornalib/vorna_lib.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/ks/ks_request.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/gateway_server.h"

namespace {

struct Exports {
    PFN_VornaLibInitWithGUID init;
    PFN_VornaLibUnInit uninit;
    PFN_CreateDeviceList createDeviceList;
    PFN_GetDeviceCount getDeviceCount;
    PFN_GetDeviceById getDeviceById;
    PFN_PropertyControl propertyControl;
    PFN_RegisterCallbackFunction registerCallback;
    PFN_PlayTestSound playTestSound;
    PFN_StopTestSound stopTestSound;
    PFN_RunListen2Device runListen;
    PFN_StopListen2Device stopListen;
};

// The events the library raised, on whatever thread it raised them.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> seen;
    std::vector<bool> onCallersThread;
    std::thread::id caller;

    static void Callback(void* context, void*, int type, int kind) {
        auto* self = static_cast<Events*>(context);
        std::lock_guard<std::mutex> guard(self->lock);
        self->seen.emplace_back(type, kind);
        self->onCallersThread.push_back(std::this_thread::get_id() == self->caller);
        self->changed.notify_all();
    }
    // Bounded only so that a lost event fails instead of hanging.
    bool WaitFor(int type, int kind) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] {
            for (const auto& e : seen)
                if (e.first == type && e.second == kind)
                    return true;
            return false;
        });
    }
};

// The kinds of the driver's endpoints in the panel's numbering.
uint32_t PanelTypeOfKind(ULONG kind) {
    switch (kind) {
        case kKindSpeaker:
            return 1;
        case kKindHeadphones:
        case kKindFrontHeadphones:
            return 7;
        case kKindSpdif:
            return 4;
        case kKindHdmi:
            return 9;
        case kKindLine:
            return 3;
        case kKindMicrophone:
            return 2;
        case kKindAux:
            return 5;
    }
    return 0;
}

class VornaLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The library finds the socket in the machine's root, which it learns as every program
        // of the machine does.
        setenv("TOLVAN_ROOT", root_.Path().c_str(), 1);
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        std::string error;
        ASSERT_TRUE(server_->Start(root_.Host("gateway.sock"), &error)) << error;
        module_ = dlopen(VORNA_LIB_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module_, nullptr) << dlerror();
        auto take = [&](const char* name) { return dlsym(module_, name); };
        x_.init = reinterpret_cast<PFN_VornaLibInitWithGUID>(take("VornaLibInitWithGUID"));
        x_.uninit = reinterpret_cast<PFN_VornaLibUnInit>(take("VornaLibUnInit"));
        x_.createDeviceList = reinterpret_cast<PFN_CreateDeviceList>(take("CreateDeviceList"));
        x_.getDeviceCount = reinterpret_cast<PFN_GetDeviceCount>(take("GetDeviceCount"));
        x_.getDeviceById = reinterpret_cast<PFN_GetDeviceById>(take("GetDeviceById"));
        x_.propertyControl = reinterpret_cast<PFN_PropertyControl>(take("PropertyControl"));
        x_.registerCallback =
            reinterpret_cast<PFN_RegisterCallbackFunction>(take("RegisterCallbackFunction"));
        x_.playTestSound = reinterpret_cast<PFN_PlayTestSound>(take("PlayTestSound"));
        x_.stopTestSound = reinterpret_cast<PFN_StopTestSound>(take("StopTestSound"));
        x_.runListen = reinterpret_cast<PFN_RunListen2Device>(take("RunListen2Device"));
        x_.stopListen = reinterpret_cast<PFN_StopListen2Device>(take("StopListen2Device"));
        for (void* f :
             {(void*)x_.init, (void*)x_.uninit, (void*)x_.createDeviceList,
              (void*)x_.getDeviceCount, (void*)x_.getDeviceById, (void*)x_.propertyControl,
              (void*)x_.registerCallback, (void*)x_.playTestSound, (void*)x_.stopTestSound,
              (void*)x_.runListen, (void*)x_.stopListen})
            ASSERT_NE(f, nullptr);
        events_.caller = std::this_thread::get_id();
        ASSERT_EQ(x_.registerCallback(&Events::Callback, &events_), kVornaOk);
        ASSERT_EQ(x_.init(&GUID_EnumPrivateInterface), kVornaOk);
        ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    }
    void TearDown() override {
        if (x_.uninit)
            x_.uninit();
        if (module_)
            dlclose(module_);
        server_.reset();
        machine_.reset();
        unsetenv("TOLVAN_ROOT");
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }

    std::vector<DeviceIdentity> Listed(uint32_t flow) {
        uint32_t count = 0;
        EXPECT_EQ(x_.getDeviceCount(flow, &count), kVornaOk);
        std::vector<DeviceIdentity> list;
        for (uint32_t i = 0; i < count; ++i) {
            VornaDeviceEntry entry{};
            EXPECT_EQ(x_.getDeviceById(flow, i, &entry), kVornaOk);
            list.push_back(entry.identity);
        }
        return list;
    }
    DeviceIdentity First(uint32_t flow) {
        auto list = Listed(flow);
        return list.empty() ? DeviceIdentity{} : list.front();
    }

    // PropertyControl as the panel calls it: 1024-byte buffers, cleared.
    int Read(DeviceIdentity id, const char16_t* name, std::u16string* text,
             const void* parameter = nullptr, size_t parameterBytes = 0) {
        std::vector<uint8_t> value(kVornaBufferBytes), param(kVornaBufferBytes);
        if (parameter)
            std::memcpy(param.data(), parameter, parameterBytes);
        void* v = value.data();
        void* p = param.data();
        const int result = x_.propertyControl(&id, name, &v, parameter ? &p : nullptr, 0);
        *text = reinterpret_cast<const char16_t*>(value.data());
        return result;
    }
    template <class T>
    int Write(DeviceIdentity id, const char16_t* name, T value, int32_t channel = -1) {
        std::vector<uint8_t> buffer(kVornaBufferBytes), param(kVornaBufferBytes);
        std::memcpy(buffer.data(), &value, sizeof(value));
        std::memcpy(param.data(), &channel, sizeof(channel));
        void* v = buffer.data();
        void* p = param.data();
        return x_.propertyControl(&id, name, &v, &p, 1);
    }
    double Number(DeviceIdentity id, const char16_t* name, int32_t channel = -1) {
        std::u16string text;
        EXPECT_EQ(Read(id, name, &text, &channel, sizeof(channel)), kVornaOk) << Utf8(name);
        return std::strtod(Utf8(text.c_str()).c_str(), nullptr);
    }
    static std::string Utf8(const char16_t* text) {
        std::string narrow;
        for (; *text; ++text)
            narrow += char(*text);
        return narrow;
    }
    // The driver's own answer to a request of its private set on the headset's playback wave
    // filter, asked in the machine's process.
    NTSTATUS DriverDsp(ULONG id, std::vector<uint8_t>* value,
                       const char16_t* filter = u"HPOut00Wave") {
        sim::Gateway& gateway = machine_->ClientGateway();
        uint64_t handle = 0;
        const std::u16string link = machine_->FindInterface(GUID_EnumPrivateInterface, filter);
        if (link.empty() || !NT_SUCCESS(gateway.CreateFile(link, &handle)))
            return STATUS_UNSUCCESSFUL;
        const GUID dsp = {
            0x54E1B8FD, 0xAEC0, 0x49AB, {0x89, 0x23, 0x81, 0x6C, 0x2E, 0x74, 0x78, 0xC5}};
        const auto request = plat::KsPropertyRequest(dsp, id, KSPROPERTY_TYPE_GET);
        ULONG returned = 0;
        const NTSTATUS status = gateway.DeviceIoControl(handle, IOCTL_KS_PROPERTY, request.data(),
                                                        ULONG(request.size()), value->data(),
                                                        ULONG(value->size()), &returned);
        gateway.CloseHandle(handle);
        return status;
    }
    DeviceFeatureInfo Features(const char16_t* filter) {
        std::vector<uint8_t> record(sizeof(DeviceFeatureInfo));
        DeviceFeatureInfo features{};
        EXPECT_EQ(DriverDsp(1, &record, filter), STATUS_SUCCESS);
        std::memcpy(&features, record.data(), sizeof(features));
        return features;
    }
    // Writes by name that reach the driver's record and read back where the endpoint offers
    // the effect, and fail with the library's failure where it does not.
    struct EffectWrite {
        const char16_t* name;
        int32_t value;
        bool offered;
    };
    void ExpectWrites(DeviceIdentity id, std::initializer_list<EffectWrite> writes) {
        for (const EffectWrite& w : writes) {
            const int written = Write(id, w.name, w.value);
            if (!w.offered) {
                EXPECT_EQ(written, kVornaFailed) << Utf8(w.name);
                continue;
            }
            ASSERT_EQ(written, kVornaOk) << Utf8(w.name);
            EXPECT_EQ(Number(id, w.name), w.value) << Utf8(w.name);
        }
    }
    sim::AudioDevice10* Headset() { return machine_->Bus().DeviceAs<sim::AudioDevice10>(); }

    ptest::ScratchMachineRoot root_{"vornalib"};
    std::unique_ptr<sim::Machine> machine_ = std::make_unique<sim::Machine>();
    std::unique_ptr<sim::GatewayServer> server_ = std::make_unique<sim::GatewayServer>(*machine_);
    void* module_ = nullptr;
    Exports x_{};
    Events events_;
};

TEST_F(VornaLibTest, TheEndpointsAreThoseTheDriverMadeOfTheKindsItRegistered) {
    // What the driver made of the headset, in the panel's numbering.
    std::vector<std::pair<uint32_t, uint32_t>> made;  // flow, type
    IAudioHal* hal = GetAdapterExtension(machine_->Fdo())->adapter;
    for (ULONG i = 0; i < hal->GetEndpointCount(); ++i) {
        IStreamEngine* endpoint = nullptr;
        ASSERT_EQ(hal->GetEndpoint(i, &endpoint), STATUS_SUCCESS);
        made.emplace_back(endpoint->IsCapture() ? 1 : 0,
                          PanelTypeOfKind(endpoint->GetEndpointKind()));
    }
    std::vector<std::pair<uint32_t, uint32_t>> listed;
    std::vector<uint32_t> keys;
    for (uint32_t flow : {0u, 1u}) {
        for (const DeviceIdentity& id : Listed(flow)) {
            EXPECT_EQ(id.dataFlow, flow);
            EXPECT_EQ(id.state, 1u);
            EXPECT_NE(id.key, 0u);
            listed.emplace_back(id.dataFlow, id.endpointType);
            keys.push_back(id.key);
            std::u16string text;
            ASSERT_EQ(Read(id, u"GetDeviceID", &text), kVornaOk);
            EXPECT_EQ(text, u"USB\\VID_3C77&PID_0240&MI_00\\6&2e7a0c1&0&0000");
        }
    }
    std::sort(made.begin(), made.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, made);
    ASSERT_FALSE(listed.empty());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end());
    VornaDeviceEntry entry{};
    EXPECT_EQ(x_.getDeviceById(0, 99, &entry), kVornaInvalidArgument);
    EXPECT_EQ(x_.getDeviceById(2, 0, &entry), kVornaInvalidArgument);
    EXPECT_EQ(x_.getDeviceById(0, 0, nullptr), kVornaInvalidArgument);
}

TEST_F(VornaLibTest, BadNamesValuesAndEndpointsAreRefusedWithTheirReasons) {
    const DeviceIdentity render = First(0);
    const DeviceIdentity capture = First(1);
    std::u16string text;
    struct Case {
        const char* what;
        int result;
        int got;
    };
    DeviceIdentity nobody{999, 1, 0, 1};
    const Case cases[] = {
        {"a name the library does not know", kVornaUnknownProperty,
         Read(render, u"NoSuchProperty", &text)},
        {"a pseudo property of the panel", kVornaUnknownProperty,
         Read(render, u"__SpeakerBalance", &text)},
        {"an endpoint that was never listed", kVornaInvalidArgument,
         Read(nobody, u"VolumeControl", &text)},
        {"a playback effect on the microphone", kVornaNotSupported,
         Read(capture, u"Enable_EQ_GFX", &text)},
        {"a name the driver has nothing for", kVornaNotSupported,
         Read(render, u"VantorPCXv4Control", &text)},
        {"a write of a read-only name", kVornaReadOnly, Write(render, u"GetMaxVol", 1.0f)},
        {"a scalar volume above 1", kVornaInvalidArgument,
         Write(render, u"VolumeScalarControl", 1.5f)},
        {"a scalar volume that is not a number", kVornaInvalidArgument,
         Write(render, u"VolumeScalarControl", std::nanf(""))},
        {"an environment past the last", kVornaInvalidArgument,
         Write(render, u"RFX_ENVIRONMENT", int32_t(27))},
        {"a default switched off", kVornaInvalidArgument,
         Write(render, u"DefaultDeviceControl", int32_t(0))},
        {"a format query without its format", kVornaInvalidArgument,
         Read(render, u"IsSupportFormat", &text)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.result) << c.what;
    // A null name or buffer.
    DeviceIdentity id = render;
    void* none = nullptr;
    EXPECT_EQ(x_.propertyControl(&id, nullptr, &none, nullptr, 0), kVornaInvalidArgument);
    EXPECT_EQ(x_.propertyControl(&id, u"VolumeControl", &none, nullptr, 0), kVornaInvalidArgument);
    EXPECT_EQ(x_.propertyControl(&id, u"VolumeControl", nullptr, nullptr, 1),
              kVornaInvalidArgument);
}

TEST_F(VornaLibTest, VolumeAndMuteByNameReachTheHeadsetsFeatureUnit) {
    const DeviceIdentity render = First(0);
    namespace hs = sim::default_headset;
    // The driver's volume range is the node's; a scalar is linear in decibels across it.
    const double top = Number(render, u"GetMaxVol");
    const double floor = Number(render, u"GetMinVol");
    ASSERT_LT(floor, top);
    EXPECT_GT(Number(render, u"GetVolStep"), 0);

    ASSERT_EQ(Write(render, u"VolumeControl", -12.0f), kVornaOk);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 0), -12.0);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 1), -12.0);
    // On the wire the headset's feature unit holds 1/256 dB.
    for (UCHAR channel : {1, 2})
        EXPECT_EQ(
            Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, channel),
            -12 * 256)
            << int(channel);

    ASSERT_EQ(Write(render, u"VolumeScalarControl", 0.5f, 1), kVornaOk);
    EXPECT_NEAR(Number(render, u"VolumeControl", 1), (top + floor) / 2, 1.0);
    EXPECT_NEAR(Number(render, u"VolumeScalarControl", 1), 0.5, 0.02);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 0), -12.0);  // the other channel stays

    ASSERT_EQ(Write(render, u"MuteControl", int32_t(1)), kVornaOk);
    EXPECT_EQ(Number(render, u"MuteControl"), 1);
    ASSERT_EQ(Write(render, u"MuteControl", int32_t(0)), kVornaOk);
    EXPECT_EQ(Number(render, u"MuteControl"), 0);
}

TEST_F(VornaLibTest, ThePrivateRecordsAnswerWhatTheDriverAnswers) {
    const DeviceIdentity render = First(0);
    std::vector<uint8_t> features(32);
    const NTSTATUS driver = DriverDsp(1, &features);
    std::u16string text;
    const int result = Read(render, u"GetSupportFeature", &text);
    if (!NT_SUCCESS(driver)) {
        // A driver without its feature record: the library says so instead of inventing one.
        EXPECT_EQ(result, kVornaFailed);
        return;
    }
    ASSERT_EQ(result, kVornaOk);
    std::string expected;
    for (int word = 0; word < 8; ++word) {
        uint32_t v = 0;
        std::memcpy(&v, features.data() + 4 * word, 4);
        expected += (word ? "," : "") + std::to_string(v);
    }
    EXPECT_EQ(Utf8(text.c_str()), expected);
}

TEST_F(VornaLibTest, EffectSwitchesReachTheirDriverRecordsOrFailCleanly) {
    // Which effect items the driver made for the endpoint follows from its feature record.
    const DeviceFeatureInfo features = Features(u"HPOut00Wave");
    const auto mask = [&](ULONG bits) { return (features.featureMask & bits) != 0; };
    // The headset's headphones have the equaliser at least, so switches are not all refusals.
    ASSERT_TRUE(mask(kFeatureEqualiser));
    ExpectWrites(First(0),
                 {
                     {u"Enable_EQ_GFX", 1, mask(kFeatureEqualiser)},
                     {u"EQ_Slider3", 6, mask(kFeatureEqualiser)},
                     {u"Enable_SS_LFX", 1, mask(kFeatureVirtualSpeaker)},
                     {u"Enable_BM_GFX", 1, mask(kFeatureBassManagement)},
                     // The key shift is the karaoke item's pitch shift, offered by its first bit.
                     {u"Enable_KEYSHIFT_GFX", 1, mask(kFeatureKaraoke & (1u << 13))},
                     {u"Enable_VERDIK_HPSPK_LFX", 1, mask(kFeatureDecodersOff)},
                     {u"Enable_MXIIX_LFX", 1, (features.decoderMask & kDecoderMx2x) != 0},
                     // The environment bytes and the global reverb belong to every playback filter.
                     {u"Enable_Channel_COPY_LFX", 1, true},
                     {u"Enable_RFX_GFX", 1, true},
                     {u"RFX_ENVIRONMENT", 5, true},
                 });
}

TEST_F(VornaLibTest, MicrophoneEffectsReachTheirDriverRecordsOrFailCleanly) {
    // Echo and magic voice are offered by their own bits; writing a magic-voice choice needs no
    // read of what only the echo offers.
    const DeviceFeatureInfo features = Features(u"MicIn00Wave");
    const bool echo = (features.featureMask & (1u << 15)) != 0;
    const bool magic = (features.featureMask & (1u << 17)) != 0;
    ASSERT_TRUE(echo || magic);
    ExpectWrites(First(1), {
                               {u"MICECHO_Level", 40, echo},
                               {u"Enable_MICECHO", 1, echo},
                               {u"MagicVoice_Selection", 2, magic},
                               {u"Enable_MAGICVOICE", 1, magic},
                               {u"Enable_MICECHO", 0, echo},
                           });
}

TEST_F(VornaLibTest, TheDefaultEndpointIsTheAudioStacksAndItsChangeIsAnEvent) {
    const DeviceIdentity render = First(0);
    EXPECT_EQ(Number(render, u"DefaultDeviceControl", 0), 0);
    ASSERT_EQ(Write(render, u"DefaultDeviceControl", int32_t(1), 0), kVornaOk);
    EXPECT_EQ(Number(render, u"DefaultDeviceControl", 0), 1);
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindDefaultChanged));
    const DeviceIdentity capture = First(1);
    EXPECT_EQ(Number(capture, u"DefaultDeviceControl", 0), 0);
}

TEST_F(VornaLibTest, DeviceEventsComeFromTheDriverOnTheLibrarysThread) {
    // A volume change on the headset itself: the driver's control-change event.
    machine_->Bus().WithDevice([](plat::UsbDevice& d) {
        static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::VolumeDown);
    });
    plat::AdvanceTime(80 * plat::kTicksPerMs);
    ASSERT_TRUE(events_.WaitFor(kVornaEventVolume, 0));
    // Removal and arrival as the machine tells its clients.
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindRemoval));
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindArrival));
    std::lock_guard<std::mutex> guard(events_.lock);
    for (bool own : events_.onCallersThread)
        EXPECT_FALSE(own);
}

TEST_F(VornaLibTest, ATestTonePlaysOnOneSpeakerAndSaysWhenItEnded) {
    // 100 ms of 1 kHz.
    root_.WriteBytes("C/Program/sound/R-Front.wav", vtest::SineWave(48000, 4800, 1000, 16000));

    const DeviceIdentity render = First(0);
    DeviceIdentity id = render;
    EXPECT_EQ(x_.playTestSound(u"C:\\Program\\sound\\Missing.wav", 0x2, &id),
              kVornaInvalidArgument);
    EXPECT_EQ(x_.playTestSound(u"C:\\Program\\sound\\R-Front.wav", 0x3, &id),
              kVornaInvalidArgument);  // two speakers at once
    ASSERT_EQ(x_.playTestSound(u"C:\\Program\\sound\\R-Front.wav", 0x2, &id), kVornaOk);
    plat::AdvanceTime(300 * plat::kTicksPerMs);
    ASSERT_TRUE(events_.WaitFor(kVornaEventToneEnd, 0));
    EXPECT_EQ(x_.stopTestSound(), kVornaOk);

    // The right channel carried the tone; the left stayed silent.
    const auto& data = Headset()->Speaker(sim::default_headset::kPlaybackEndpoint)->Data();
    double left = 0, right = 0;
    for (size_t i = 0; i + 3 < data.size(); i += 4) {
        left += std::abs(int16_t(data[i] | data[i + 1] << 8));
        right += std::abs(int16_t(data[i + 2] | data[i + 3] << 8));
    }
    EXPECT_GT(right, 0);
    EXPECT_LT(left, right / 100);
}

// Zero crossings of one channel of 16-bit stereo frames per second, and its mean level.
struct ChannelFigures {
    double crossingsPerSecond = 0;
    double meanLevel = 0;
};
ChannelFigures Figures(const std::vector<uint8_t>& data, size_t from, int channel, double rate) {
    ChannelFigures f;
    size_t frames = 0, crossings = 0;
    int16_t previous = 0;
    for (size_t i = from + size_t(channel) * 2; i + 1 < data.size(); i += 4, ++frames) {
        const int16_t s = int16_t(data[i] | data[i + 1] << 8);
        crossings += (s >= 0) != (previous >= 0);
        previous = s;
        f.meanLevel += std::abs(s);
    }
    if (frames > 0) {
        f.crossingsPerSecond = double(crossings) * rate / double(frames);
        f.meanLevel /= double(frames);
    }
    return f;
}

TEST_F(VornaLibTest, ListeningPlaysTheMicrophoneOnTheDefaultPlaybackEndpoint) {
    const DeviceIdentity render = First(0);
    DeviceIdentity microphone = First(1);
    ASSERT_EQ(microphone.dataFlow, 1u);
    // Without a default playback endpoint there is nowhere to listen on.
    EXPECT_EQ(x_.runListen(&microphone), kVornaFailed);
    ASSERT_EQ(Write(render, u"DefaultDeviceControl", int32_t(1), 0), kVornaOk);
    DeviceIdentity speaker = render;
    EXPECT_EQ(x_.runListen(&speaker),
              kVornaInvalidArgument);  // a playback endpoint records nothing
    EXPECT_EQ(x_.runListen(nullptr), kVornaInvalidArgument);
    EXPECT_EQ(x_.stopListen(&microphone), kVornaOk);  // not listening: nothing to stop

    // The microphone plays its 1 kHz tone; listening, the headset's speaker receives it on both
    // sides.
    ASSERT_EQ(x_.runListen(&microphone), kVornaOk);
    EXPECT_EQ(x_.runListen(&microphone), kVornaOk);  // already on
    plat::AdvanceTime(400 * plat::kTicksPerMs);
    sim::SpeakerSink* sink = Headset()->Speaker(sim::default_headset::kPlaybackEndpoint);
    const std::vector<uint8_t> heard = sink->Data();
    ASSERT_FALSE(sink->Packets().empty());
    const uint32_t rate = sink->Packets().back().format.rate;  // the headset's, 48 or 44.1 kHz
    ASSERT_GT(heard.size(), rate * 4 / 10);
    // The last 100 ms, past the start of both streams.
    const size_t from = (heard.size() - rate / 10 * 4) & ~size_t(3);
    for (int channel : {0, 1}) {
        const ChannelFigures f = Figures(heard, from, channel, rate);
        EXPECT_NEAR(f.crossingsPerSecond, 2000.0, 100.0) << channel;  // two per period
        EXPECT_GT(f.meanLevel, 100.0) << channel;
    }

    // Stopped, the speaker's stream ends and receives nothing more.
    ASSERT_EQ(x_.stopListen(&microphone), kVornaOk);
    plat::AdvanceTime(100 * plat::kTicksPerMs);
    const size_t stopped = sink->Data().size();
    plat::AdvanceTime(200 * plat::kTicksPerMs);
    EXPECT_EQ(sink->Data().size(), stopped);
}

TEST_F(VornaLibTest, AServerThatGoesAwayGivesACleanError) {
    const DeviceIdentity render = First(0);
    server_->Stop();
    std::u16string text;
    EXPECT_EQ(Read(render, u"VolumeControl", &text), kVornaNoConnection);
    EXPECT_EQ(x_.createDeviceList(), kVornaNoConnection);
}

// Every name of the table has a type the panel can write by, and no name appears twice.
TEST(VornaPropertyMap, EveryNameIsKnownOnceWithAType) {
    std::vector<std::u16string> names;
    for (size_t i = 0; i < vorna::PropertyCount(); ++i) {
        const std::u16string name = vorna::PropertyName(i);
        EXPECT_NE(vorna::PropertyValueTypeOf(name), -1);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_EQ(vorna::PropertyValueTypeOf(u"VolumeBalance"), -1);  // the panel's own
    for (const char16_t* name : {u"VolumeScalarControl", u"VolumeControl", u"AAVolumeControl"})
        EXPECT_EQ(vorna::PropertyValueTypeOf(name), 2);
    EXPECT_EQ(vorna::PropertyValueTypeOf(u"DevBitDepthControl"), 5);
    EXPECT_EQ(vorna::PropertyValueTypeOf(u"GetDeviceID"), 3);
}

}  // namespace
