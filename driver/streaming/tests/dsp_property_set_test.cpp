// The private property set from user mode: a configuration client finds the wave filters under
// the driver's enumeration interface class, opens one through the device-interface gateway and
// sends filter-level get and set requests, as the configuration library does. The default
// headset offers the equaliser and the room virtualiser on its headphones; what a client sets is
// stored and is there again after the headset is unplugged and plugged in, and after a restart.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "contract/device_feature_info.h"
#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "driver/device/settings_store.h"
#include "driver/streaming/dsp_property_set.h"
#include "driver/streaming/items/dsp_property_item.h"
#include "driver/streaming/items/effect_params_item.h"
#include "driver/streaming/items/sound_effect_items.h"
#include "driver/streaming/items/speaker_effect_items.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ksmedia.h"
#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/machine.h"

namespace {

// The headphones of the default headset: endpoint 0 of kind 2, so its values are stored under
// instance 2 << 8.
constexpr char16_t kRenderReference[] = u"HPOut00Wave";
constexpr LONG kInstance = 2 << 8;

class DspPropertySetTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::SetRegistryStore(nullptr);
        pool_ = plat::TakePoolSnapshot();
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        Open();
    }
    void TearDown() override {
        if (filter_)
            machine_->ClientGateway().CloseHandle(filter_);
        machine_.reset();
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetDeviceInterfaceStates();
        plat::SetRegistryStore(nullptr);
        plat::ResetKernel();
    }

    // The render filter, found as a configuration client finds it: among the filters of the
    // driver's enumeration interface class.
    void Open() {
        filter_ = 0;
        const std::u16string link =
            machine_->FindInterface(GUID_EnumPrivateInterface, kRenderReference);
        ASSERT_FALSE(link.empty());
        ASSERT_EQ(machine_->ClientGateway().CreateFile(link, &filter_), STATUS_SUCCESS);
        ASSERT_NE(filter_, 0u);
    }
    void Replug() {
        machine_->ClientGateway().CloseHandle(filter_);
        filter_ = 0;
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        Open();
    }

    NTSTATUS Send(ULONG id, ULONG verb, void* value, ULONG size, ULONG* returned = nullptr) {
        KSPROPERTY request{DspPropertySet, id, verb};
        ULONG bytes = 0;
        const NTSTATUS status = machine_->ClientGateway().DeviceIoControl(
            filter_, IOCTL_KS_PROPERTY, &request, sizeof(request), value, size, &bytes);
        if (returned)
            *returned = bytes;
        return status;
    }
    template <class T>
    NTSTATUS Set(ULONG id, T value) {
        return Send(id, KSPROPERTY_TYPE_SET, &value, sizeof(value));
    }
    template <class T>
    NTSTATUS Get(ULONG id, T* value, ULONG* returned = nullptr) {
        return Send(id, KSPROPERTY_TYPE_GET, value, sizeof(*value), returned);
    }
    // A read through the item's read selector: a set with bit 31, then a get.
    template <class T>
    T Read(ULONG id, T selector) {
        reinterpret_cast<ULONG*>(&selector)[0] |= kReadSelectorFlag;
        EXPECT_EQ(Set(id, selector), STATUS_SUCCESS);
        T answer{};
        EXPECT_EQ(Get(id, &answer), STATUS_SUCCESS);
        return answer;
    }
    // A stored value of the render endpoint's instance, read as the driver reads it.
    std::vector<uint8_t> Stored(const char16_t* name, ULONG size) {
        std::vector<uint8_t> bytes(size, 0xEE);
        if (!NT_SUCCESS(AccessIndexedSettingsValue(machine_->Fdo(), kSettingsRead, bytes.data(),
                                                   size, name, kInstance)))
            bytes.clear();
        return bytes;
    }

    ptest::ScratchMachineRoot root_{"dsp-property-set"};
    plat::PoolSnapshot pool_;
    std::unique_ptr<sim::Machine> machine_;
    uint64_t filter_ = 0;
};

TEST_F(DspPropertySetTest, FeatureRecordIsTheEndpointsAndShortBuffersAreRefused) {
    DeviceFeatureInfo info{};
    ULONG returned = 0;
    ASSERT_EQ(Get(kDspPropCapabilities, &info, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(info));
    EXPECT_TRUE(info.featureMask & kFeatureEqualiser);
    EXPECT_TRUE(info.featureMask & kFeatureDecodersOff);
    UCHAR small[16] = {};
    EXPECT_EQ(Send(kDspPropCapabilities, KSPROPERTY_TYPE_GET, small, sizeof(small)),
              STATUS_INVALID_DEVICE_REQUEST);
}

// Requests a client gets wrong are refused with a clear status and change nothing.
TEST_F(DspPropertySetTest, BadRequestsAreRefused) {
    struct Case {
        const char* what;
        ULONG id;
        ULONG verb;
        ULONG size;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"format too short", kDspPropCurrentFormat, KSPROPERTY_TYPE_GET, 20,
         STATUS_INVALID_PARAMETER},
        {"test format too short", kDspPropTestFormat, KSPROPERTY_TYPE_SET, 39,
         STATUS_INVALID_PARAMETER},
        {"reverb too short", kDspPropGlobalReverb, KSPROPERTY_TYPE_SET, 4,
         STATUS_INVALID_PARAMETER},
        {"environment too short", kDspPropEnvironment, KSPROPERTY_TYPE_SET, 2,
         STATUS_INVALID_PARAMETER},
        {"equaliser request too short", ULONG(kItemEq), KSPROPERTY_TYPE_SET, 4,
         STATUS_UNSUCCESSFUL},
        {"no virtual speakers here", ULONG(kItemVirtualSpeaker), KSPROPERTY_TYPE_SET, 20,
         STATUS_INVALID_PARAMETER},
        {"no karaoke here", ULONG(kItemKaraoke), KSPROPERTY_TYPE_GET, 8, STATUS_INVALID_PARAMETER},
        {"no microphone array on playback", kDspPropMicEnc, KSPROPERTY_TYPE_SET, 4,
         STATUS_INVALID_PARAMETER},
        {"capabilities cannot be set", kDspPropCapabilities, KSPROPERTY_TYPE_SET, 32,
         STATUS_INVALID_DEVICE_REQUEST},
        {"unknown id", 99, KSPROPERTY_TYPE_GET, 8, STATUS_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> value(c.size, 0);
        EXPECT_EQ(Send(c.id, c.verb, value.data(), c.size), c.expected);
    }
}

TEST_F(DspPropertySetTest, EqualiserIsSwitchedTunedAndKeptAcrossUnplugAndRestart) {
    ASSERT_EQ(Set(kItemEq, EqRequest{CEqItem::kSelectorEnable, 1}), STATUS_SUCCESS);
    ASSERT_EQ(Set(kItemEq, EqRequest{3, 6 << 16}), STATUS_SUCCESS);
    EXPECT_EQ(Read(kItemEq, EqRequest{3, 0}).Value, 6 << 16);
    EXPECT_EQ(Read(kItemEq, EqRequest{CEqItem::kSelectorEnable, 0}).Value & 0xFF, 1);
    // The band is kept for all eight channels.
    const auto gains = Stored(u"EqGain", 320);
    ASSERT_EQ(gains.size(), 320u);
    for (ULONG c = 0; c < 8; ++c) {
        LONG gain = 0;
        std::memcpy(&gain, &gains[4 * (10 * c + 3)], 4);
        EXPECT_EQ(gain, 6 << 16) << c;
    }
    // A get without a fresh selector fails: the first one was consumed.
    EqRequest stale{};
    EXPECT_EQ(Get(kItemEq, &stale), STATUS_UNSUCCESSFUL);

    Replug();
    EXPECT_EQ(Read(kItemEq, EqRequest{3, 0}).Value, 6 << 16);
    EXPECT_EQ(Read(kItemEq, EqRequest{CEqItem::kSelectorEnable, 0}).Value & 0xFF, 1);

    machine_->ClientGateway().CloseHandle(filter_);
    filter_ = 0;
    ASSERT_EQ(machine_->Restart(sim::MakeDefaultHeadset()), STATUS_SUCCESS);
    Open();
    EXPECT_EQ(Read(kItemEq, EqRequest{3, 0}).Value, 6 << 16);
}

// The room virtualiser and the enhancers of the default headset, switched as the panel's pages
// switch them, are there again after an unplug.
TEST_F(DspPropertySetTest, RoomVirtualiserAndEnhancersKeptAcrossUnplug) {
    const SfxEffectRecord room{1, 1, 2, 2, 3, 1, 1, 0, 4.5f};
    ASSERT_EQ(Set(kItemSfxEffectEx, room), STATUS_SUCCESS);
    ASSERT_EQ(Set(kDspPropVoiceClarity, VoiceClarityParam{1, 9, 2}), STATUS_SUCCESS);
    ASSERT_EQ(Set(kDspPropVirtualBass, VirtualBassParam{1, 0, 6, 120}), STATUS_SUCCESS);
    Replug();
    SfxEffectRecord roomBack{};
    ASSERT_EQ(Get(kItemSfxEffectEx, &roomBack), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&roomBack, &room, sizeof(room)), 0);
    VoiceClarityParam clarity{};
    ASSERT_EQ(Get(kDspPropVoiceClarity, &clarity), STATUS_SUCCESS);
    EXPECT_EQ(clarity.Level, 9u);
    VirtualBassParam bass{};
    ASSERT_EQ(Get(kDspPropVirtualBass, &bass), STATUS_SUCCESS);
    EXPECT_EQ(bass.Frequency, 120u);
}

// The global reverb's preset word in the old and the new mode.
TEST_F(DspPropertySetTest, GlobalReverbSequences) {
    struct Step {
        ULONG verb;
        ULONG preset;
        ULONG room;
        NTSTATUS expected;
        ULONG gotPreset;  // for gets
        ULONG gotRoom;
    };
    const Step steps[] = {
        {KSPROPERTY_TYPE_SET, 0x105, 2, STATUS_SUCCESS, 0, 0},
        {KSPROPERTY_TYPE_GET, 0, 0, STATUS_SUCCESS, 0x105, 2},
        {KSPROPERTY_TYPE_SET, 0x21C, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {KSPROPERTY_TYPE_SET, 0x305, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {KSPROPERTY_TYPE_SET, 28, 0, STATUS_SUCCESS, 0, 0},  // old mode: off
        {KSPROPERTY_TYPE_GET, 0, 0, STATUS_SUCCESS, 28, 0},
        {KSPROPERTY_TYPE_SET, 0, 0, STATUS_SUCCESS, 0, 0},  // the last preset comes back
        {KSPROPERTY_TYPE_GET, 0, 0, STATUS_SUCCESS, 5, 0},
        {KSPROPERTY_TYPE_SET, 0x400, 0, STATUS_SUCCESS, 0, 0},  // new mode alone
        {KSPROPERTY_TYPE_GET, 0, 0, STATUS_SUCCESS, 0x105, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(i);
        ULONG words[2] = {s.preset, s.room};
        EXPECT_EQ(Send(kDspPropGlobalReverb, s.verb, words, sizeof(words)), s.expected);
        if (s.verb == KSPROPERTY_TYPE_GET && NT_SUCCESS(s.expected)) {
            EXPECT_EQ(words[0], s.gotPreset);
            EXPECT_EQ(words[1], s.gotRoom);
        }
    }
    Replug();
    ULONG words[2] = {};
    ASSERT_EQ(Send(kDspPropGlobalReverb, KSPROPERTY_TYPE_GET, words, sizeof(words)),
              STATUS_SUCCESS);
    EXPECT_EQ(words[0], 0x105u);
}

// The preset the driver keeps while the reverb is off (preset 1 on a new machine, or the last one
// played) switches the reverb on when it is asked for again, in every room size; asking for what
// already plays changes nothing.
TEST_F(DspPropertySetTest, APresetKeptWhileTheReverbIsOffSwitchesItOn) {
    using Words = std::pair<ULONG, ULONG>;  // preset word, room size
    auto get = [&] {
        ULONG words[2] = {};
        EXPECT_EQ(Send(kDspPropGlobalReverb, KSPROPERTY_TYPE_GET, words, sizeof(words)),
                  STATUS_SUCCESS);
        return Words{words[0], words[1]};
    };
    auto set = [&](ULONG preset, ULONG room) {
        ULONG words[2] = {preset, room};
        EXPECT_EQ(Send(kDspPropGlobalReverb, KSPROPERTY_TYPE_SET, words, sizeof(words)),
                  STATUS_SUCCESS);
    };
    EXPECT_EQ(get(), Words(kReverbOffPreset, 0));
    for (ULONG room = 0; room < 3; ++room) {
        SCOPED_TRACE(room);
        set(kReverbOffPreset, room);
        EXPECT_EQ(get(), Words(kReverbOffPreset, room));
        set(1, room);
        EXPECT_EQ(get(), Words(1, room));
        set(1, room);
        EXPECT_EQ(get(), Words(1, room));
    }
    Replug();
    EXPECT_EQ(get(), Words(1, 2));
}

TEST_F(DspPropertySetTest, FormatAndEnvironment) {
    WAVEFORMATEXTENSIBLE format{};
    ULONG returned = 0;
    ASSERT_EQ(Get(kDspPropCurrentFormat, &format, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, sizeof(format));
    // A format the headphones lack is refused and the stored one stays.
    WAVEFORMATEXTENSIBLE lacking = format;
    lacking.Format.nSamplesPerSec = 12345;
    EXPECT_EQ(Set(kDspPropCurrentFormat, lacking), STATUS_NO_MATCH);
    EXPECT_EQ(Set(kDspPropTestFormat, lacking), STATUS_NO_MATCH);
    EXPECT_EQ(Set(kDspPropTestFormat, format), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE again{};
    ASSERT_EQ(Get(kDspPropCurrentFormat, &again), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&again, &format, sizeof(format)), 0);

    struct Environment {
        UCHAR bytes[3];
    };
    Environment environment{};
    ASSERT_EQ(Get(kDspPropEnvironment, &environment, &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 3u);
    const Environment swapped{{environment.bytes[0], 1, 0}};
    EXPECT_EQ(Set(kDspPropEnvironment, swapped), STATUS_SUCCESS);
    EXPECT_EQ(Set(kDspPropEnvironment, swapped), STATUS_SUCCESS);  // the same again: no change
    Replug();
    Environment kept{};
    ASSERT_EQ(Get(kDspPropEnvironment, &kept), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(kept.bytes, swapped.bytes, 3), 0);
}

}  // namespace
