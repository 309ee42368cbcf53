// vornaLib as the panel loads it, against the real driver on a machine served through the
// gateway's socket in the machine's root: the endpoints it lists are those the driver made, of the
// kinds the driver registered; properties by name reach the headset's controls and the driver's
// records, with the refusals a bad name or value gets; events come from the driver's
// notifications; a test tone plays on one speaker and says when it ended.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>

#include "contract/device_feature_info.h"
#include "contract/device_interface_classes.h"
#include "contract/private_property_set.h"
#include "driver/adapter/driver_entry.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/stream_engine.h"
#include "outside/gateway/gateway_client.h"
#include "outside/vornalib/endpoint_list.h"
#include "outside/vornalib/property_map.h"
#include "outside/vornalib/testing/tone_wave.h"
#include "outside/vornalib/vorna_lib.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/device_interface.h"
#include "platform/ks/ks_request.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/headset/headset20.h"
#include "sim/headset/variant_d_headset.h"
#include "sim/headset/variant_headsets.h"
#include "sim/machine/gateway_server.h"
#include "sim/testing/served_machine_test.h"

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

class VornaLibTest : public stest::ServedMachineTest {
protected:
    VornaLibTest() : ServedMachineTest("vornalib", VORNA_LIB_MODULE) {}
    void SetUp() override {
        ServedMachineTest::SetUp();
        if (HasFatalFailure())
            return;
        auto take = [&](const char* name) { return Take<void*>(name); };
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
    void CloseLibrary() override {
        if (x_.uninit)
            x_.uninit();
    }

    // The headset's volume knob turned one detent down, from no event heard: told as a volume
    // change.
    bool KnobDownIsTold() {
        {
            std::lock_guard<std::mutex> guard(events_.lock);
            events_.seen.clear();
        }
        machine_->Bus().WithDevice([](plat::UsbDevice& d) {
            static_cast<sim::AudioDevice10&>(d).PressButton(sim::AudioDevice10::Button::VolumeDown);
        });
        plat::AdvanceTime(80 * plat::kTicksPerMs);
        return events_.WaitFor(kVornaEventVolume, 0);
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
                       const char16_t* filter = u"HPOut00Wave", ULONG verb = KSPROPERTY_TYPE_GET) {
        sim::Gateway& gateway = machine_->ClientGateway();
        uint64_t handle = 0;
        const std::u16string link = machine_->FindInterface(GUID_EnumPrivateInterface, filter);
        if (link.empty() || !NT_SUCCESS(gateway.CreateFile(link, &handle)))
            return STATUS_UNSUCCESSFUL;
        const auto request = plat::KsPropertyRequest(DspPropertySet, id, verb);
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
    // A headset without speakers lists its (first) headphones as its speaker.
    const auto played = [&](uint32_t type) {
        return std::find(made.begin(), made.end(), std::pair<uint32_t, uint32_t>{0, type});
    };
    if (played(1) == made.end() && played(7) != made.end())
        played(7)->second = 1;
    std::sort(made.begin(), made.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, made);
    // The default headset's only output is its headphones: the panel's speaker.
    EXPECT_EQ(made.front(), (std::pair<uint32_t, uint32_t>{0, 1}));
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

// A level the headset refuses fails, and what the library reads afterwards is the level the
// driver and the headset still hold, not the refused one; the channels the headset takes move.
TEST_F(VornaLibTest, ALevelTheHeadsetRefusesFailsAndTheOldLevelReadsBack) {
    const DeviceIdentity render = First(0);
    namespace hs = sim::default_headset;
    ASSERT_EQ(Write(render, u"VolumeControl", -12.0f), kVornaOk);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 1), -12.0);  // kept from the set
    ASSERT_TRUE(
        Headset()->RefuseControlWrites(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2));

    EXPECT_EQ(Write(render, u"VolumeControl", -8.0f, 1), kVornaFailed);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 1), -12.0);
    // A move of both channels: the left takes it, the right keeps its level.
    EXPECT_EQ(Write(render, u"VolumeControl", -5.0f), kVornaFailed);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 0), -5.0);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 1), -12.0);
    for (UCHAR channel : {1, 2})
        EXPECT_EQ(
            Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, channel),
            LONG(std::lround(Number(render, u"VolumeControl", channel - 1) * 256)))
            << int(channel);
}

// A mute the headset refuses fails, and neither the driver nor the library's kept values hold it:
// the page then shows the headset playing, as it does.
TEST_F(VornaLibTest, AMuteTheHeadsetRefusesFailsAndReadsAsTheHeadsetHoldsIt) {
    const DeviceIdentity render = First(0);
    namespace hs = sim::default_headset;
    ASSERT_EQ(Write(render, u"MuteControl", int32_t(0)), kVornaOk);
    EXPECT_EQ(Number(render, u"MuteControl"), 0);  // kept from the set
    ASSERT_TRUE(
        Headset()->RefuseControlWrites(hs::kPlaybackFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0));

    EXPECT_EQ(Write(render, u"MuteControl", int32_t(1)), kVornaFailed);
    EXPECT_EQ(Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 0);
    EXPECT_EQ(Number(render, u"MuteControl"), 0);
    EXPECT_EQ(Number(render, u"MuteControl"), 0);  // and once more, from what was kept of the read

    ASSERT_TRUE(
        Headset()->RefuseControlWrites(hs::kPlaybackFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0, false));
    ASSERT_EQ(Write(render, u"MuteControl", int32_t(1)), kVornaOk);
    EXPECT_EQ(Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
    EXPECT_EQ(Number(render, u"MuteControl"), 1);
}

// All channels at once (channel -1) are the loudest channel: it reads that channel's level, and a
// write moves every channel with it, each keeping its distance (the panel's balance). Levels
// land on the node's steps, so what a read answers is what the headset plays.
TEST_F(VornaLibTest, TheMasterVolumeIsTheLoudestChannelAndKeepsTheBalance) {
    const DeviceIdentity render = First(0);
    namespace hs = sim::default_headset;
    ASSERT_EQ(Write(render, u"VolumeControl", -20.0f, 0), kVornaOk);
    ASSERT_EQ(Write(render, u"VolumeControl", -10.0f, 1), kVornaOk);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl"), -10.0);
    ASSERT_EQ(Write(render, u"VolumeControl", -16.0f), kVornaOk);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 0), -26.0);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 1), -16.0);
    // A channel the move takes past the floor stops there; the loudest still gets the level.
    const double floor = Number(render, u"GetMinVol");
    ASSERT_EQ(Write(render, u"VolumeControl", float(floor + 4)), kVornaOk);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 0), floor);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 1), floor + 4);

    // On the node's steps: a level between two steps goes to the nearer, a scalar too.
    const double step = Number(render, u"GetVolStep");
    ASSERT_GT(step, 0);
    ASSERT_EQ(Write(render, u"VolumeControl", float(-12 - 0.3 * step), 0), kVornaOk);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 0), -12.0);
    ASSERT_EQ(Write(render, u"VolumeScalarControl", 0.44f, 1), kVornaOk);
    const double level = Number(render, u"VolumeControl", 1);
    EXPECT_DOUBLE_EQ(std::fmod(level - floor, step), 0.0) << level;
    EXPECT_EQ(
        Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2).value_or(0),
        LONG(std::lround(level * 256)));
}

// A level asks the driver for its node's range and its channels' levels at their first use only:
// after that a write costs the sets of the channels it moves, each one round trip through the
// gateway's socket, and a read costs nothing. The headset's playback has two channels.
TEST_F(VornaLibTest, AVolumeMoveSetsOnlyTheChannelsItMoves) {
    const DeviceIdentity render = First(0);
    std::u16string text;
    const int32_t right = 1;
    const struct {
        const char* what;
        std::function<int()> access;
        uint64_t trips;
    } kAccesses[] = {
        {"the master's scalar written: each channel set (their levels are kept)",
         [&] { return Write(render, u"VolumeScalarControl", 0.4f); }, 2},
        {"the master's level written", [&] { return Write(render, u"VolumeControl", -15.0f); }, 2},
        {"one channel's scalar written: its set alone",
         [&] { return Write(render, u"VolumeScalarControl", 0.3f, 1); }, 1},
        {"the master's scalar read", [&] { return Read(render, u"VolumeScalarControl", &text); },
         0},
        {"one channel's scalar read",
         [&] { return Read(render, u"VolumeScalarControl", &text, &right, sizeof(right)); }, 0},
        {"the range's top", [&] { return Read(render, u"GetMaxVol", &text); }, 0},
        {"the range's step", [&] { return Read(render, u"GetVolStep", &text); }, 0},
        {"the mute written (the unit's master mute, one channel)",
         [&] { return Write(render, u"MuteControl", 0); }, 1},
        {"the mute read", [&] { return Read(render, u"MuteControl", &text); }, 0},
    };
    // The first round asks each node's range and levels once; the second asks none.
    for (int round = 0; round < 2; ++round) {
        for (const auto& a : kAccesses) {
            const uint64_t before = server_->RequestsServed();
            ASSERT_EQ(a.access(), kVornaOk) << a.what;
            if (round == 1) {
                EXPECT_EQ(server_->RequestsServed() - before, a.trips) << a.what;
            }
        }
    }
    // What the reads answered from the kept levels is what the driver and the headset hold.
    EXPECT_EQ(Headset()->ControlValue(sim::default_headset::kPlaybackFeatureUnit,
                                      USB_AUDIO_VOLUME_CONTROL, 2),
              LONG(std::lround(Number(render, u"VolumeControl", 1) * 256)));
}

// The levels the library keeps are forgotten when a change made elsewhere is heard: the headset's
// own buttons (the driver's change event of the node) and another program's sets through its own
// connection (the machine's word to every program that watches volumes). Once the library has
// told its caller, a read answers what the headset holds now.
TEST_F(VornaLibTest, ChangesMadeElsewhereAreReadOnceTheLibraryHeardThem) {
    namespace hs = sim::default_headset;
    const DeviceIdentity render = First(0);
    // Another program: the library's own endpoint walk and requests over a connection of its own.
    gateway::GatewayClient otherClient;
    std::string error;
    ASSERT_TRUE(otherClient.Connect(server_->SocketPath(), nullptr, &error)) << error;
    vorna::GatewayKsLink other(otherClient);
    std::vector<vorna::Endpoint> endpoints = vorna::DiscoverEndpoints(other);
    ASSERT_FALSE(endpoints.empty());
    const vorna::Endpoint& speaker = endpoints.front();
    ASSERT_EQ(speaker.identity.dataFlow, 0u);
    ASSERT_FALSE(speaker.volumeNodes.empty());
    ASSERT_FALSE(speaker.muteNodes.empty());
    auto otherSets = [&](ULONG property, LONG value) {
        const ULONG node = property == KSPROPERTY_AUDIO_MUTE ? speaker.muteNodes.front()
                                                             : speaker.volumeNodes.front();
        const LONG channels = property == KSPROPERTY_AUDIO_MUTE ? 1 : 2;
        for (LONG channel = 0; channel < channels; ++channel) {
            {
                std::lock_guard<std::mutex> guard(events_.lock);
                events_.seen.clear();
            }
            ASSERT_EQ(other.SetNodeChannel(speaker.topology, node, property, channel, value),
                      STATUS_SUCCESS);
            ASSERT_TRUE(events_.WaitFor(kVornaEventVolume, 0));
        }
    };
    auto press = [&](sim::AudioDevice10::Button button) {
        {
            std::lock_guard<std::mutex> guard(events_.lock);
            events_.seen.clear();
        }
        machine_->Bus().WithDevice(
            [&](plat::UsbDevice& d) { static_cast<sim::AudioDevice10&>(d).PressButton(button); });
        plat::AdvanceTime(80 * plat::kTicksPerMs);
        ASSERT_TRUE(events_.WaitFor(kVornaEventVolume, 0));
    };
    auto unit = [&](UCHAR selector, UCHAR channel) {
        return Headset()->ControlValue(hs::kPlaybackFeatureUnit, selector, channel).value_or(-1);
    };
    const struct {
        const char* what;
        std::function<void()> change;
    } kChanges[] = {
        {"the headset's volume-down button",
         [&] { press(sim::AudioDevice10::Button::VolumeDown); }},
        {"the headset's mute button", [&] { press(sim::AudioDevice10::Button::Mute); }},
        {"another program's volume", [&] { otherSets(KSPROPERTY_AUDIO_VOLUMELEVEL, -33 << 16); }},
        {"another program's mute",
         [&] { otherSets(KSPROPERTY_AUDIO_MUTE, unit(USB_AUDIO_MUTE_CONTROL, 0) ? 0 : 1); }},
        {"the headset's volume-up button", [&] { press(sim::AudioDevice10::Button::VolumeUp); }},
    };
    ASSERT_EQ(Write(render, u"VolumeControl", -20.0f), kVornaOk);
    for (const auto& c : kChanges) {
        SCOPED_TRACE(c.what);
        // Everything read once, then kept: reading again costs nothing.
        auto readAll = [&] {
            return std::vector<double>{Number(render, u"VolumeControl", 0),
                                       Number(render, u"VolumeControl", 1),
                                       Number(render, u"MuteControl")};
        };
        readAll();
        const uint64_t before = server_->RequestsServed();
        const std::vector<double> kept = readAll();
        EXPECT_EQ(server_->RequestsServed(), before);
        c.change();
        if (HasFatalFailure())
            return;
        // The headset's feature unit holds 1/256 dB.
        const std::vector<double> now = readAll();
        EXPECT_EQ(now[0], unit(USB_AUDIO_VOLUME_CONTROL, 1) / 256.0);
        EXPECT_EQ(now[1], unit(USB_AUDIO_VOLUME_CONTROL, 2) / 256.0);
        EXPECT_EQ(now[2], unit(USB_AUDIO_MUTE_CONTROL, 0));
        EXPECT_NE(now, kept);
    }
    vorna::CloseEndpoints(other, &endpoints);
}

// A headset plugged in place of another has ranges of its own: what the library kept of the old
// one is forgotten, and a scalar is placed across the new headset's range.
TEST_F(VornaLibTest, AHeadsetPluggedInPlaceOfAnotherIsWrittenAcrossItsOwnRange) {
    namespace hs = sim::default_headset;
    DeviceIdentity render = First(0);
    ASSERT_EQ(Write(render, u"VolumeScalarControl", 0.5f), kVornaOk);
    ASSERT_EQ(Number(render, u"GetMinVol"), -64);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    // The default headset with a narrower volume: -40 to -4 dB in whole decibels.
    auto device = std::make_unique<sim::AudioDevice10>(sim::DefaultHeadsetDescriptors().Build());
    sim::SetUpDefaultHeadset(*device);
    ASSERT_TRUE(device->SetControlRange(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL,
                                        -40 * 256, -4 * 256, 256));
    ASSERT_EQ(machine_->Plug(std::move(device)), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindArrival));
    ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    render = First(0);
    EXPECT_EQ(Number(render, u"GetMinVol"), -40);
    EXPECT_EQ(Number(render, u"GetMaxVol"), -4);
    EXPECT_EQ(Number(render, u"GetVolStep"), 1);
    ASSERT_EQ(Write(render, u"VolumeScalarControl", 0.5f), kVornaOk);
    for (UCHAR channel : {1, 2})
        EXPECT_EQ(
            Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, channel),
            -22 * 256)
            << int(channel);
    // And a level between two steps goes to the nearer of the new headset's steps.
    ASSERT_EQ(Write(render, u"VolumeControl", -10.4f, 0), kVornaOk);
    EXPECT_EQ(Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1),
              -10 * 256);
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

// Where the driver keeps a name's value: a field of one of its private records, read the way the
// record is read (a record with a selector by a set of the selector with bit 31 and then a get;
// the virtual-speaker and bass-management records also name an operation in their second word).
enum class Cell { U8, U16, U32, I32, F32 };
struct DriverPlace {
    ULONG id;
    uint32_t size;
    int32_t selector;   // -1: the record has none
    int32_t operation;  // -1: the request has no operation word
    uint32_t offset;
    Cell cell;
};

struct NameCase {
    const char16_t* name;
    uint32_t flow;
    double value;  // the panel's
    DriverPlace place;
    double raw;            // the driver's field for that value
    bool writable = true;  // else the driver's field is set and the name read
};

// The chip of the default headset has the equaliser, the room virtualiser, the magic voice, the
// microphone array and the four enhancers; the second chip the virtual speakers, the karaoke and
// the microphone echo. Between them every item a chip of this driver offers is reached.
const double kDb = 65536.0;
const NameCase kNames[] = {
    {u"Enable_EQ_GFX", 0, 1, {5, 8, 10, -1, 4, Cell::U8}, 1},
    {u"EQ_Slider1", 0, -7, {5, 8, 0, -1, 4, Cell::I32}, -7 * kDb},
    {u"EQ_Slider10", 0, 12, {5, 8, 9, -1, 4, Cell::I32}, 12 * kDb},
    {u"Enable_SS_LFX", 0, 1, {6, 20, 8, 3, 8, Cell::U8}, 1},
    // A speaker's angle keeps its distance (the default circle, 0.7180703) and its height.
    {u"SS_LF_ANGLE", 0, -30, {6, 20, 0, 0, 8, Cell::F32}, -0.35903515},
    {u"SS_C_ANGLE", 0, 90, {6, 20, 2, 0, 8, Cell::F32}, 0.7180703},
    {u"SS_RB_ANGLE", 0, 180, {6, 20, 7, 0, 16, Cell::F32}, -0.7180703},
    // A distance keeps the angle (the right front speaker stands at 45 degrees).
    {u"SS_RF_DIST", 0, 25, {6, 20, 1, 0, 8, Cell::F32}, 0.25387620},
    {u"SS_RS_DIST", 0, 100, {6, 20, 5, 0, 8, Cell::F32}, 1.4361406},
    {u"Enable_KEYSHIFT_GFX", 0, 1, {16, 8, 1, -1, 4, Cell::U8}, 1},
    {u"KEYSHIFT_LEVEL", 0, -5, {16, 8, 2, -1, 4, Cell::I32}, -5},
    {u"Enable_VOCALCANCEL_GFX", 0, 1, {16, 8, 3, -1, 4, Cell::U8}, 1},
    {u"VOCALCANCEL_LEVEL", 0, 70, {16, 8, 4, -1, 4, Cell::I32}, 70},
    {u"Enable_Channel_COPY_LFX", 0, 1, {11, 3, -1, -1, 0, Cell::U8}, 1},
    {u"Enable_SwapLfeCn_LFX", 0, 1, {11, 3, -1, -1, 1, Cell::U8}, 1},
    {u"Enable_SwapSrBk_LFX", 0, 1, {11, 3, -1, -1, 2, Cell::U8}, 1},
    // The reverb's preset word in the driver's new mode: the preset in its low byte, bit 8 on.
    // The panel's environments are the classic list after "none": 5 (living room) is the
    // driver's preset 4, 2 (padded cell) its last room, 26, and 0 its silent room.
    {u"RFX_ENVIRONMENT", 0, 5, {4, 8, -1, -1, 0, Cell::U8}, 4},
    {u"RFX_ENVIRONMENT", 0, 2, {4, 8, -1, -1, 0, Cell::U8}, 26},
    {u"RFX_ENVIRONMENT", 0, 0, {4, 8, -1, -1, 0, Cell::U8}, 0},
    {u"Enable_RFX_GFX", 0, 1, {4, 8, -1, -1, 1, Cell::U8}, 1},
    {u"RFX_ROOMSIZE", 0, 2, {4, 8, -1, -1, 4, Cell::U32}, 2},
    {u"Enable_VERDIK_HPSPK_LFX", 0, 1, {10, 16, -1, -1, 0, Cell::U32}, 1},
    {u"VERDIK_HPSPK_USEHP", 0, 1, {10, 16, -1, -1, 4, Cell::U32}, 1},
    {u"Enable_DHDVS_LFX", 0, 1, {13, 8, -1, -1, 0, Cell::U8}, 1},
    {u"Enable_MXIIX_LFX", 0, 1, {14, 20, -1, -1, 0, Cell::U32}, 1},
    {u"Enable_NEXAPC_LFX", 0, 1, {15, 16, -1, -1, 0, Cell::U32}, 1},
    {u"Enable_BM_GFX", 0, 1, {7, 20, 8, 0, 8, Cell::U32}, 1},
    {u"BM_Slider_Frequency", 0, 150, {7, 20, 8, 0, 12, Cell::U32}, 150},
    {u"BM_Slider_BassLevel", 0, 18, {7, 20, 8, 0, 16, Cell::F32}, 6},
    {u"Enable_SMART_VOLUME_GFX", 0, 1, {8, 4, -1, -1, 0, Cell::U32}, 1},
    {u"Enable_VOICECLARITY_LFX", 0, 1, {3001, 12, -1, -1, 0, Cell::U32}, 1, false},
    {u"Enable_VIRTUALBASS_LFX", 0, 1, {3002, 16, -1, -1, 0, Cell::U32}, 1, false},
    {u"Enable_ADAPTIVEVOLUME_GFX", 0, 1, {3003, 12, -1, -1, 0, Cell::U32}, 1, false},
    {u"Enable_CLARIVEX_LFX", 0, 1, {3004, 8, -1, -1, 0, Cell::U32}, 1, false},
    {u"DevSampleRateControl", 0, 44100, {2, 40, -1, -1, 4, Cell::U32}, 44100},
    {u"DevChannelNumControl", 0, 2, {2, 40, -1, -1, 2, Cell::U16}, 2},
    {u"DevBitDepthControl", 0, 16, {2, 40, -1, -1, 18, Cell::U16}, 16},
    {u"Enable_MAGICVOICE", 1, 1, {9, 8, 5, -1, 4, Cell::U8}, 1},
    // The panel's choices 0..3 are the voice changer's presets 1..4.
    {u"MagicVoice_Selection", 1, 2, {9, 8, 4, -1, 4, Cell::I32}, 3},
    {u"Enable_MICECHO", 1, 1, {9, 8, 2, -1, 4, Cell::U8}, 1},
    // Echo level 40 of 100: -12 dB.
    {u"MICECHO_Level", 1, 40, {9, 8, 3, -1, 4, Cell::I32}, -12 * kDb},
    {u"Enable_ENC_LFX", 1, 1, {12, 4, -1, -1, 0, Cell::U32}, 1},
    {u"HWENCControl", 1, 0, {12, 4, -1, -1, 0, Cell::U32}, 0},
    {u"HWENCControl", 1, 1, {12, 4, -1, -1, 0, Cell::U32}, 1},
    {u"Enable_MICARRAY_LFX", 1, 1, {18, 4, -1, -1, 0, Cell::U32}, 1, false},
};
// Records no chip of this driver offers: their names fail on every headset.
const ULONG kNoChipOffers[] = {7, 8, 13, 14, 15};

double CellAt(const std::vector<uint8_t>& r, uint32_t at, Cell cell) {
    uint32_t word = 0;
    std::memcpy(&word, r.data() + at, std::min<size_t>(4, r.size() - at));
    switch (cell) {
        case Cell::U8:
            return word & 0xFF;
        case Cell::U16:
            return word & 0xFFFF;
        case Cell::U32:
            return word;
        case Cell::I32:
            return int32_t(word);
        case Cell::F32: {
            float f;
            std::memcpy(&f, &word, 4);
            return f;
        }
    }
    return 0;
}

void PutCell(std::vector<uint8_t>& r, uint32_t at, Cell cell, double v) {
    if (cell == Cell::F32) {
        const float f = float(v);
        std::memcpy(r.data() + at, &f, 4);
    } else if (cell == Cell::U8) {
        r[at] = uint8_t(v);
    } else if (cell == Cell::U16) {
        const uint16_t h = uint16_t(v);
        std::memcpy(r.data() + at, &h, 2);
    } else {
        const int32_t w = int32_t(v);
        std::memcpy(r.data() + at, &w, 4);
    }
}

class VornaNameMapTest : public VornaLibTest {
protected:
    const char16_t* Filter(uint32_t flow) { return flow ? u"MicIn00Wave" : u"HPOut00Wave"; }
    void Head(std::vector<uint8_t>& record, const DriverPlace& p, uint32_t flag) {
        const uint32_t selector = uint32_t(p.selector) | flag;
        std::memcpy(record.data(), &selector, 4);
        if (p.operation >= 0)
            std::memcpy(record.data() + 4, &p.operation, 4);
    }
    // The record as the driver answers it, read by the record's own protocol.
    NTSTATUS DriverRecord(uint32_t flow, const DriverPlace& p, std::vector<uint8_t>* record) {
        record->assign(p.size, 0);
        if (p.selector >= 0) {
            std::vector<uint8_t> ask(p.size, 0);
            Head(ask, p, 0x80000000u);
            const NTSTATUS asked = DriverDsp(p.id, &ask, Filter(flow), KSPROPERTY_TYPE_SET);
            if (!NT_SUCCESS(asked))
                return asked;
        }
        return DriverDsp(p.id, record, Filter(flow));
    }
    NTSTATUS DriverSet(uint32_t flow, const DriverPlace& p, double raw) {
        std::vector<uint8_t> record;
        const NTSTATUS read = DriverRecord(flow, p, &record);
        if (!NT_SUCCESS(read))
            return read;
        if (p.selector >= 0)
            Head(record, p, 0);
        PutCell(record, p.offset, p.cell, raw);
        return DriverDsp(p.id, &record, Filter(flow), KSPROPERTY_TYPE_SET);
    }
    // Every row on the plugged headset; the names whose record it offers go into `offered`.
    void CheckNames(std::set<std::u16string>* offered) {
        for (const NameCase& c : kNames) {
            const std::string what = Utf8(c.name);
            SCOPED_TRACE(what);
            const DeviceIdentity id = First(c.flow);
            std::vector<uint8_t> record;
            if (!NT_SUCCESS(DriverRecord(c.flow, c.place, &record))) {
                // No record: the library fails as the driver does, and says nothing.
                std::u16string text;
                EXPECT_EQ(Read(id, c.name, &text), kVornaFailed);
                EXPECT_EQ(text, u"");
                if (c.writable) {
                    EXPECT_EQ(Write(id, c.name, int32_t(c.value)), kVornaFailed);
                }
                continue;
            }
            offered->insert(c.name);
            if (c.writable) {
                const int32_t integer = int32_t(c.value);
                const int16_t little = int16_t(c.value);
                const float real = float(c.value);
                const int type = vorna::PropertyValueTypeOf(c.name);
                const int written = type == 2   ? Write(id, c.name, real)
                                    : type == 5 ? Write(id, c.name, little)
                                                : Write(id, c.name, integer);
                ASSERT_EQ(written, kVornaOk);
            } else {
                ASSERT_EQ(DriverSet(c.flow, c.place, c.raw), STATUS_SUCCESS);
            }
            ASSERT_EQ(DriverRecord(c.flow, c.place, &record), STATUS_SUCCESS);
            EXPECT_NEAR(CellAt(record, c.place.offset, c.place.cell), c.raw,
                        std::abs(c.raw) * 1e-5 + 1e-9);
            EXPECT_NEAR(Number(id, c.name), c.value, std::abs(c.value) * 1e-4 + 1e-4);
        }
    }
    NTSTATUS PlugChipG() {
        sim::DescriptorBuilder b = sim::DefaultHeadsetDescriptors();
        b.String(sim::default_headset::kVendorStringIndex, u"QZG601");
        auto device = std::make_unique<sim::AudioDevice10>(b.Build());
        sim::SetUpDefaultHeadset(*device);
        device->SetVendorRegister(0, 0x1A, 0, {1 << 1});  // the chip's first mode
        device->SetVendorRegister(0, 0x20, 0, {0});       // not disabled
        return machine_->Plug(std::move(device));
    }
};

TEST_F(VornaNameMapTest, EveryNameReachesItsDriverFieldByTheRecordsProtocol) {
    std::set<std::u16string> offered;
    CheckNames(&offered);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    ASSERT_EQ(PlugChipG(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    CheckNames(&offered);
    for (const NameCase& c : kNames) {
        const bool noChip = std::find(std::begin(kNoChipOffers), std::end(kNoChipOffers),
                                      c.place.id) != std::end(kNoChipOffers);
        EXPECT_EQ(offered.count(c.name), noChip ? 0u : 1u) << Utf8(c.name);
    }
}

TEST_F(VornaNameMapTest, SwitchesTakeTheirPartnersAlong) {
    // The karaoke is on while either of its stages is; echo and magic voice exclude each other
    // and put the voice changer in their mode; ENC and beamforming exclude each other.
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    ASSERT_EQ(PlugChipG(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    const DriverPlace karaoke{16, 8, 0, -1, 4, Cell::U8};
    const DriverPlace mode{9, 8, 1, -1, 4, Cell::I32}, master{9, 8, 0, -1, 4, Cell::U8};
    const DriverPlace echo{9, 8, 2, -1, 4, Cell::U8}, magic{9, 8, 5, -1, 4, Cell::U8};
    auto field = [&](uint32_t flow, const DriverPlace& p) {
        std::vector<uint8_t> record;
        EXPECT_EQ(DriverRecord(flow, p, &record), STATUS_SUCCESS);
        return record.empty() ? -1 : CellAt(record, p.offset, p.cell);
    };
    const DeviceIdentity render = First(0), capture = First(1);
    ASSERT_EQ(Write(render, u"Enable_VOCALCANCEL_GFX", int32_t(1)), kVornaOk);
    EXPECT_EQ(field(0, karaoke), 1);
    ASSERT_EQ(Write(render, u"Enable_KEYSHIFT_GFX", int32_t(1)), kVornaOk);
    ASSERT_EQ(Write(render, u"Enable_VOCALCANCEL_GFX", int32_t(0)), kVornaOk);
    EXPECT_EQ(field(0, karaoke), 1);
    ASSERT_EQ(Write(render, u"Enable_KEYSHIFT_GFX", int32_t(0)), kVornaOk);
    EXPECT_EQ(field(0, karaoke), 0);

    ASSERT_EQ(Write(capture, u"Enable_MAGICVOICE", int32_t(1)), kVornaOk);
    EXPECT_EQ(field(1, mode), 1);
    EXPECT_EQ(field(1, master), 1);
    ASSERT_EQ(Write(capture, u"Enable_MICECHO", int32_t(1)), kVornaOk);
    EXPECT_EQ(field(1, mode), 0);
    EXPECT_EQ(field(1, magic), 0);
    EXPECT_EQ(field(1, echo), 1);
    ASSERT_EQ(Write(capture, u"Enable_MICECHO", int32_t(0)), kVornaOk);
    EXPECT_EQ(field(1, master), 0);
}

TEST_F(VornaNameMapTest, EchoCancellationIsOffWhereTheArrayIsAndUnknownElsewhere) {
    // The array item switches ENC, beamforming and noise reduction, never the echo canceller.
    std::u16string text;
    ASSERT_EQ(Write(First(1), u"Enable_ENC_LFX", int32_t(1)), kVornaOk);
    EXPECT_EQ(Number(First(1), u"Enable_AEC_LFX"), 0);
    EXPECT_EQ(Write(First(1), u"Enable_AEC_LFX", int32_t(1)), kVornaReadOnly);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    ASSERT_EQ(PlugChipG(), STATUS_SUCCESS);  // no array
    server_->DevicesChanged();
    ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    EXPECT_EQ(Read(First(1), u"Enable_AEC_LFX", &text), kVornaFailed);
}

// The virtual speaker page's two queries: a distance's level falls evenly from +4 dB at 19 (the
// nearest place the page's room gives) to -13 dB at 50 (its circle), the ends held beyond; a
// level's distance is the reverse, and whole decibels come back through both. A record that
// does not carry the page's constant is refused.
TEST_F(VornaLibTest, SpeakerLevelsAndDistancesConvertAlongTheRoomsRadius) {
    const DeviceIdentity render = First(0);
    auto ask = [&](const char16_t* name, int32_t value) {
        const int32_t record[2] = {28, value};
        std::u16string text;
        EXPECT_EQ(Read(render, name, &text, record, sizeof(record)), kVornaOk) << value;
        return std::stoi(Utf8(text.c_str()));
    };
    const struct {
        int32_t distance;
        int32_t level;
    } kLevels[] = {{19, 4}, {0, 4}, {-5, 4}, {50, -13}, {100, -13}, {34, -4}, {30, -2}, {41, -8}};
    for (const auto& c : kLevels)
        EXPECT_EQ(ask(u"GetSpeakerShiftVolumeLevel", c.distance), c.level) << c.distance;
    const struct {
        int32_t level;
        int32_t distance;
    } kDistances[] = {{4, 19}, {9, 19}, {-13, 50}, {-30, 50}, {-4, 34}, {0, 26}};
    for (const auto& c : kDistances)
        EXPECT_EQ(ask(u"GetSpeakerShiftDistanceByDB", c.level), c.distance) << c.level;
    for (int32_t level = -13; level <= 4; ++level)
        EXPECT_EQ(ask(u"GetSpeakerShiftVolumeLevel", ask(u"GetSpeakerShiftDistanceByDB", level)),
                  level);
    const int32_t foreign[2] = {27, 30};
    std::u16string text;
    EXPECT_EQ(Read(render, u"GetSpeakerShiftVolumeLevel", &text, foreign, sizeof(foreign)),
              kVornaInvalidArgument);
    EXPECT_EQ(Read(render, u"GetSpeakerShiftVolumeLevel", &text), kVornaInvalidArgument);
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

// Each list of endpoints enables the change events of its volume and mute nodes once, and they go
// with the list: making the list again, far more often than the server lets a client hold events,
// or after the headset went and came back, leaves the server waiting on as many events as the
// first list did, and a change on the headset is still told.
TEST_F(VornaLibTest, EachListWatchesItsNodesOnceAndTheEventsGoWithIt) {
    const size_t watched = server_->Held().pumpSources;
    for (size_t i = 0; i < 2 * sim::GatewayServer::kMaxEventsPerConnection; ++i)
        ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    EXPECT_EQ(server_->Held().pumpSources, watched);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindRemoval));
    ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    EXPECT_LT(server_->Held().pumpSources, watched);
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    server_->DevicesChanged();
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindArrival));
    ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    EXPECT_EQ(server_->Held().pumpSources, watched);
    EXPECT_TRUE(KnobDownIsTold());
}

// A client's change of a volume or a mute is told to every program that watches volumes, the
// client itself included, as the audio stack tells its own changes.
TEST_F(VornaLibTest, AVolumeSetByAClientIsToldToTheWatchers) {
    const DeviceIdentity render = First(0);
    for (const char16_t* name : {u"VolumeControl", u"MuteControl"}) {
        SCOPED_TRACE(Utf8(name));
        {
            std::lock_guard<std::mutex> guard(events_.lock);
            events_.seen.clear();
        }
        const int written = name == std::u16string(u"MuteControl") ? Write(render, name, int32_t(1))
                                                                   : Write(render, name, -18.0f);
        ASSERT_EQ(written, kVornaOk);
        EXPECT_TRUE(events_.WaitFor(kVornaEventVolume, 0));
    }
    ASSERT_EQ(Write(render, u"MuteControl", int32_t(0)), kVornaOk);
}

// Another program switching an effect of the driver (here ENC, through its own connection to the
// machine) is told to this one as a change of the driver's settings, so that a panel shows it.
TEST_F(VornaLibTest, AnotherProgramsEffectSwitchIsToldAsASettingsChange) {
    gateway::GatewayClient other;
    std::string error;
    ASSERT_TRUE(other.Connect(server_->SocketPath(), nullptr, &error)) << error;
    const std::vector<std::u16string> recorders = machine_->Interfaces(KSCATEGORY_CAPTURE);
    ASSERT_FALSE(recorders.empty());
    gateway::Request open;
    open.op = gateway::Op::Open;
    open.text = recorders.front();
    auto opened = other.Call(open);
    ASSERT_TRUE(opened && opened->status == STATUS_SUCCESS);
    gateway::Request set;
    set.op = gateway::Op::Ioctl;
    set.handle = opened->handle;
    set.code = IOCTL_KS_PROPERTY;
    set.data = plat::KsPropertyRequest(DspPropertySet, kDspPropMicEnc, KSPROPERTY_TYPE_SET);
    set.value = {1, 0, 0, 0};
    set.outputBytes = 4;
    auto answer = other.Call(set);
    ASSERT_TRUE(answer && answer->status == STATUS_SUCCESS);
    ASSERT_TRUE(events_.WaitFor(kVornaEventSettings, 0));
    std::u16string text;
    EXPECT_EQ(Read(First(1), u"HWENCControl", &text), kVornaOk);
    EXPECT_EQ(text, u"1");
}

TEST_F(VornaLibTest, TheHeadsetsKnobMovesTheDefaultPlaybackVolumeAndTellsTheLibrary) {
    // The knob is a consumer control: the system moves the default playback endpoint's volume a
    // fiftieth of its range per detent and tells the programs that watch volumes.
    const DeviceIdentity render = First(0);
    namespace hs = sim::default_headset;
    const double top = Number(render, u"GetMaxVol"), floor = Number(render, u"GetMinVol");
    const double step = (top - floor) / 50;
    auto turn = [&](int detents) {
        {
            std::lock_guard<std::mutex> guard(events_.lock);
            events_.seen.clear();
        }
        machine_->Bus().WithDevice([&](plat::UsbDevice& d) {
            static_cast<sim::AudioDevice10&>(d).Hid()->TurnKnob(detents);
        });
        plat::AdvanceTime((20 * std::abs(detents) + 50) * plat::kTicksPerMs);
    };
    // Without a default playback endpoint the knob has nothing to act on.
    ASSERT_EQ(Write(render, u"VolumeControl", -20.0f), kVornaOk);
    turn(2);
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 0), -20.0);

    ASSERT_EQ(Write(render, u"DefaultDeviceControl", int32_t(1), 0), kVornaOk);
    ASSERT_EQ(Write(render, u"VolumeControl", -10.0f, 1), kVornaOk);  // a balance to keep
    turn(3);
    ASSERT_TRUE(events_.WaitFor(kVornaEventVolume, 0));
    // The driver's node went up (it keeps levels in 1/256 dB), and the headset's feature unit
    // with it, to the unit's own steps.
    EXPECT_NEAR(Number(render, u"VolumeControl", 0), -20.0 + 3 * step, 1.0 / 256);
    EXPECT_NEAR(Number(render, u"VolumeControl", 1), -10.0 + 3 * step, 1.0 / 256);
    const auto wire =
        Headset()->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1);
    ASSERT_TRUE(wire.has_value());
    EXPECT_NEAR(*wire / 256.0, -20.0 + 3 * step, Number(render, u"GetVolStep"));  // its steps
    turn(-5);
    ASSERT_TRUE(events_.WaitFor(kVornaEventVolume, 0));
    EXPECT_NEAR(Number(render, u"VolumeControl", 0), -20.0 - 2 * step, 1.0 / 256);
    // At the top of the range a turn up holds the top (the master is the louder channel).
    ASSERT_EQ(Write(render, u"VolumeControl", float(top)), kVornaOk);
    turn(2);
    ASSERT_TRUE(events_.WaitFor(kVornaEventVolume, 0));
    EXPECT_DOUBLE_EQ(Number(render, u"VolumeControl", 1), top);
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

// A machine whose server stops and starts again is reached again without the caller asking: the
// loss is told, calls say there is no connection meanwhile, and the return is told with a device
// arrival, after which the endpoints are listed afresh, properties reach the headset and the
// driver's events (the headset's knob, another program's volume) are heard again.
TEST_F(VornaLibTest, AServerThatStartsAgainIsReachedAgainAndToldAsAnArrival) {
    ASSERT_FALSE(Listed(0).empty());
    server_.reset();
    ASSERT_TRUE(events_.WaitFor(kVornaEventConnection, kVornaConnectionLost));
    std::u16string text;
    EXPECT_EQ(Read(First(0), u"VolumeControl", &text), kVornaNoConnection);
    EXPECT_EQ(x_.createDeviceList(), kVornaNoConnection);
    {
        std::lock_guard<std::mutex> guard(events_.lock);
        events_.seen.clear();
    }
    server_ = std::make_unique<sim::GatewayServer>(*machine_);
    std::string error;
    ASSERT_TRUE(server_->Start(root_.Host("gateway.sock"), &error)) << error;
    ASSERT_TRUE(events_.WaitFor(kVornaEventConnection, kVornaConnectionRestored));
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindArrival));
    {
        // Told once each, the return before the arrival, and the loss not again.
        std::lock_guard<std::mutex> guard(events_.lock);
        const std::vector<std::pair<int, int>> expected = {
            {kVornaEventConnection, kVornaConnectionRestored},
            {kVornaEventDevice, kVornaKindArrival}};
        EXPECT_EQ(events_.seen, expected);
        events_.seen.clear();
    }

    ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    const DeviceIdentity render = First(0);
    ASSERT_EQ(Write(render, u"VolumeControl", -9.0f), kVornaOk);
    EXPECT_EQ(Headset()->ControlValue(sim::default_headset::kPlaybackFeatureUnit,
                                      USB_AUDIO_VOLUME_CONTROL, 1),
              -9 * 256);
    EXPECT_TRUE(events_.WaitFor(kVornaEventVolume, 0));  // its own change, told to watchers
    EXPECT_TRUE(KnobDownIsTold());
}

// A library initialised before the machine serves keeps trying, and tells the arrival when the
// machine is there. A caller that registers its callback only after the failed start (as the
// panel does) hears of the loss at once, as one registered before it did.
TEST_F(VornaLibTest, ALibraryStartedBeforeTheMachineFindsItWhenItComes) {
    x_.uninit();
    server_.reset();
    {
        std::lock_guard<std::mutex> guard(events_.lock);
        events_.seen.clear();
    }
    EXPECT_EQ(x_.init(&GUID_EnumPrivateInterface), kVornaNoConnection);
    EXPECT_EQ(x_.createDeviceList(), kVornaNoConnection);
    {
        std::lock_guard<std::mutex> guard(events_.lock);
        events_.seen.clear();
    }
    ASSERT_EQ(x_.registerCallback(&Events::Callback, &events_), kVornaOk);
    {
        std::lock_guard<std::mutex> guard(events_.lock);
        const std::vector<std::pair<int, int>> expected = {
            {kVornaEventConnection, kVornaConnectionLost}};
        EXPECT_EQ(events_.seen, expected);
    }
    server_ = std::make_unique<sim::GatewayServer>(*machine_);
    std::string error;
    ASSERT_TRUE(server_->Start(root_.Host("gateway.sock"), &error)) << error;
    ASSERT_TRUE(events_.WaitFor(kVornaEventDevice, kVornaKindArrival));
    ASSERT_EQ(x_.createDeviceList(), kVornaOk);
    EXPECT_FALSE(Listed(0).empty());
}

// The panel's speaker is a device's playback, whatever form its output has: headphones are the
// speaker of a device without speakers, and keep their own number beside speakers.
// Each simulated headset as the library walks its topology: the endpoints it lists, and the
// feature units their first mute stage reaches. A playback path runs with the data to its output
// terminal (variant D's playback mixer also takes the monitored microphone and line, which are not
// the speaker, and its playback feeds speakers, headphones and S/PDIF output terminals, of which
// the speakers come first); a recording path runs back to its input terminal, through a selector by
// the input the selector records (the class 2.0 headset's microphone, not its line input beside
// it).
struct WalkCase {
    const char* name;
    std::unique_ptr<sim::AudioDevice10> (*make)();
    std::vector<uint32_t> render, capture;  // endpoint types in listing order
    // 0: the mute is done on the stream (variant D's playback), so the library reads it back.
    UCHAR speakerUnit, microphoneUnit;
    friend void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }
};

std::unique_ptr<sim::AudioDevice10> MakeHiresHeadset() {
    return sim::MakeHeadset20();
}

const WalkCase kWalkCases[] = {
    {"default",
     sim::MakeDefaultHeadset,
     {1},
     {2},
     sim::default_headset::kPlaybackFeatureUnit,
     sim::default_headset::kMicrophoneFeatureUnit},
    {"surround",
     sim::MakeSurroundHeadset,
     {1},
     {2},
     sim::default_headset::kPlaybackFeatureUnit,
     sim::default_headset::kMicrophoneFeatureUnit},
    {"karaoke",
     sim::MakeKaraokeHeadset,
     {1},
     {2},
     sim::default_headset::kPlaybackFeatureUnit,
     sim::default_headset::kMicrophoneFeatureUnit},
    {"variant_b",
     sim::MakeVariantBHeadset,
     {1},
     {2},
     sim::variant_headset::kHeadphoneUnit,
     sim::variant_headset::kMicrophoneUnit},
    {"variant_c",
     sim::MakeVariantCHeadset,
     {1},
     {2},
     sim::variant_headset::kHeadphoneUnit,
     sim::variant_headset::kMicrophoneUnit},
    {"variant_d", sim::MakeVariantDHeadset, {1}, {2}, 0, sim::variant_d_headset::kMicRecordingUnit},
    {"hires",
     MakeHiresHeadset,
     {1},
     {2},
     sim::headset20::kPlaybackFeatureUnit,
     sim::headset20::kMicrophoneFeatureUnit},
};

class VornaWalkTest : public VornaLibTest, public ::testing::WithParamInterface<WalkCase> {
protected:
    NTSTATUS PlugHeadset() override { return machine_->Plug(GetParam().make()); }
    std::vector<uint32_t> Types(uint32_t flow) {
        std::vector<uint32_t> types;
        for (const DeviceIdentity& id : Listed(flow))
            types.push_back(id.endpointType);
        return types;
    }
    // The headset's own mute of `unit` after the library muted the endpoint, and after it
    // unmuted it again.
    std::pair<LONG, LONG> MuteSeen(DeviceIdentity id, UCHAR unit) {
        std::pair<LONG, LONG> seen{-1, -1};
        for (int32_t on : {1, 0}) {
            EXPECT_EQ(Write(id, u"MuteControl", on, 0), kVornaOk);
            (on ? seen.first : seen.second) =
                unit == 0 ? LONG(Number(id, u"MuteControl", 0))
                          : Headset()->ControlValue(unit, USB_AUDIO_MUTE_CONTROL, 0).value_or(-1);
        }
        return seen;
    }
};

TEST_P(VornaWalkTest, EachPathEndsAtItsOwnTerminalWithItsOwnControls) {
    const WalkCase& c = GetParam();
    ASSERT_EQ(Types(0), c.render);
    ASSERT_EQ(Types(1), c.capture);
    EXPECT_EQ(MuteSeen(First(0), c.speakerUnit), std::make_pair(LONG(1), LONG(0)));
    EXPECT_EQ(MuteSeen(First(1), c.microphoneUnit), std::make_pair(LONG(1), LONG(0)));
}

INSTANTIATE_TEST_SUITE_P(Headsets, VornaWalkTest, ::testing::ValuesIn(kWalkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VornaEndpointNumbering, HeadphonesAreTheSpeakerOfADeviceWithoutSpeakers) {
    struct Listed {
        const char16_t* device;
        uint32_t flow, type;
    };
    struct Case {
        const char* what;
        std::vector<Listed> found;
        std::vector<uint32_t> types;  // after the numbering, in the same order
    };
    const Case cases[] = {
        {"headphones and a microphone", {{u"A", 0, 7}, {u"A", 1, 2}}, {1, 2}},
        {"speakers and headphones", {{u"A", 0, 7}, {u"A", 0, 1}}, {7, 1}},
        {"two headphone outputs", {{u"A", 0, 7}, {u"A", 0, 7}}, {1, 7}},
        {"headphones beside S/PDIF", {{u"A", 0, 4}, {u"A", 0, 7}}, {4, 1}},
        {"two headsets, each with headphones", {{u"A", 0, 7}, {u"B", 0, 7}}, {1, 1}},
        {"one headset's speakers, another's headphones",
         {{u"A", 0, 1}, {u"B", 0, 7}, {u"A", 0, 7}},
         {1, 1, 7}},
        {"recording only", {{u"A", 1, 2}, {u"A", 1, 3}}, {2, 3}},
    };
    for (const Case& c : cases) {
        std::vector<vorna::Endpoint> endpoints;
        for (const Listed& l : c.found) {
            vorna::Endpoint e;
            e.deviceId = l.device;
            e.identity.dataFlow = l.flow;
            e.identity.endpointType = l.type;
            endpoints.push_back(e);
        }
        vorna::NumberMainOutputs(&endpoints);
        std::vector<uint32_t> types;
        for (const vorna::Endpoint& e : endpoints)
            types.push_back(e.identity.endpointType);
        EXPECT_EQ(types, c.types) << c.what;
    }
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
