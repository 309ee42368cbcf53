// The standard properties of the playback filter's nodes from user mode: an application opens
// the headphones' wave filter and a pin on it through the device-interface gateway and sends node
// requests as the audio stack does. On the filter the miniport keeps volumes and speaker
// settings of its own; on a pin the requests reach the pin's stream, and the 3D node's sets reach
// the engine's 3D source behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "contract/device_interface_classes.h"
#include "driver/adapter/driver_entry.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/reverb_records.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "platform/kernel/device_interface.h"
#include "platform/kernel/pool.h"
#include "platform/ks/ks_request.h"
#include "platform/portcls/pin_client.h"
#include "platform/testing/scratch_root.h"
#include "sim/machine/machine.h"

namespace {

// The reference string that FindInterface matches to pick the wave filter's interface link; the
// fixture opens its client handle from that link.
constexpr char16_t kRenderReference[] = u"HPOut00Wave";
// Node numbers travel inside the requests, so they have to match the filter's own node order.
// Nodes 0 and 3 both hold volumes; 2, 5, 7 and 8 have no property table, as the last test checks.
constexpr ULONG kNodeVolume = 0, kNode3D = 1, kNodeLevel = 3, kNodeSrc = 4, kNodeDac = 6;
// Volumes are decibels in 16.16 fixed point, so one decibel is 65536 and -6 dB travels as -393216.
constexpr LONG kDb = 0x10000;
// The verbs are bit flags. A basic-support answer is the OR of the verbs an item takes, which is
// why the tests compare it with sums such as kSet | kSupport.
constexpr ULONG kGet = KSPROPERTY_TYPE_GET, kSet = KSPROPERTY_TYPE_SET,
                kSupport = KSPROPERTY_TYPE_BASICSUPPORT;

// The DirectSound 3D buffer record of the kernel-streaming sets (the engine's without its size).
struct Ds3dBufferAll {
    float position[3];
    float velocity[3];
    ULONG insideConeAngle;
    ULONG outsideConeAngle;
    float coneOrientation[3];
    LONG coneOutsideVolume;
    float minDistance;
    float maxDistance;
    ULONG mode;
};
// The record crosses as raw bytes, so its size is part of the contract. All members are four bytes
// wide and leave no padding: three vectors of 12 bytes and six single words of 4 make 60.
static_assert(sizeof(Ds3dBufferAll) == 60);

// Each test gets a fresh simulated machine with the driver loaded, a headset plugged in and the
// wave filter open as a client handle. The request helpers all funnel into Node, which builds the
// node request and sends it through the gateway, so a test sees the same status and byte count an
// application would.
class AudioPropertyTest : public ::testing::Test {
protected:
    // The order matters: the pool snapshot comes before the machine, so whatever the driver
    // allocates and does not free counts as a leak. A failed ASSERT here makes the test framework
    // skip the test body, but TearDown still runs.
    void SetUp() override {
        pool_ = plat::TakePoolSnapshot();
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        link_ = machine_->FindInterface(GUID_EnumPrivateInterface, kRenderReference);
        ASSERT_FALSE(link_.empty());
        ASSERT_EQ(Gateway().CreateFile(link_, &filter_), STATUS_SUCCESS);
    }
    // Handles are closed while the machine still exists, then the machine goes, and only then is
    // the pool compared with the snapshot. Comparing earlier would report live driver objects as
    // leaks. The resets at the end keep interface and kernel state from reaching the next test.
    void TearDown() override {
        Gateway().CloseAll();
        machine_.reset();
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetDeviceInterfaceStates();
        plat::ResetKernel();
    }
    sim::Gateway& Gateway() { return machine_->ClientGateway(); }

    // Opens a pin on pin factory 0. A failure is recorded without stopping the test and leaves the
    // handle 0, so callers assert that it is not 0 before using it.
    uint64_t OpenPin(WORD channels, DWORD rate, WORD bits) {
        const auto format = plat::KsPcmFormat(channels, rate, bits);
        uint64_t pin = 0;
        EXPECT_EQ(Gateway().OpenPin(filter_, 0, &format, sizeof(format), &pin), STATUS_SUCCESS);
        return pin;
    }
    // A node request on the filter or a pin; `channel` is sent as the instance word.
    NTSTATUS Node(uint64_t handle, const GUID& set, ULONG id, ULONG verb, ULONG node, void* value,
                  ULONG size, ULONG* returned = nullptr, LONG channel = -2) {
        // -2 stands for "no channel" and selects the plain node request. It cannot be -1, because
        // that is a real channel value, meaning every channel on a stream.
        const auto request = channel == -2
                                 ? plat::KsNodePropertyRequest(set, id, verb, node)
                                 : plat::KsChannelPropertyRequest(set, id, verb, node, channel);
        ULONG bytes = 0;
        const NTSTATUS status = Gateway().DeviceIoControl(
            handle, IOCTL_KS_PROPERTY, request.data(), ULONG(request.size()), value, size, &bytes);
        // The byte count is handed back whatever the status, so a caller has to check the status
        // before relying on it.
        if (returned)
            *returned = bytes;
        return status;
    }
    // The value is a by-value parameter, so its address can be sent as the request's data without
    // touching the caller's variable.
    NTSTATUS SetVolume(uint64_t handle, ULONG node, LONG channel, LONG value) {
        return Node(handle, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSet, node, &value,
                    sizeof(value), nullptr, channel);
    }
    NTSTATUS GetVolume(uint64_t handle, ULONG node, LONG channel, LONG* value) {
        return Node(handle, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGet, node, value,
                    sizeof(*value), nullptr, channel);
    }
    // The type of the argument decides how many bytes are sent, so callers spell it out:
    // ULONG(44100) sends four bytes and a Ds3dBufferAll sends 60.
    template <class T>
    NTSTATUS Set(uint64_t handle, const GUID& set, ULONG id, ULONG node, T value) {
        return Node(handle, set, id, kSet, node, &value, sizeof(value));
    }
    template <class T>
    NTSTATUS Get(uint64_t handle, const GUID& set, ULONG id, ULONG node, T* value,
                 ULONG* returned = nullptr) {
        return Node(handle, set, id, kGet, node, value, sizeof(*value), returned);
    }

    // Declared first, so it is built before the machine and destroyed after it; members are
    // destroyed in reverse order.
    ptest::ScratchMachineRoot root_{"audio-property"};
    plat::PoolSnapshot pool_;
    std::unique_ptr<sim::Machine> machine_;
    std::u16string link_;
    uint64_t filter_ = 0;
};

TEST_F(AudioPropertyTest, FilterVolumesAreKeptInWholeDecibelsWithinTheirRange) {
    struct Case {
        ULONG node;
        LONG channel;
        LONG set;
        LONG stored;
    };
    // Values are clamped to -96..0 dB and rounded down to a whole decibel. For example -10.5 dB is
    // sent as -688128 and stored as -720896, which is -11 dB, so the rounding goes away from zero.
    // The two INT32 extremes check that the rounding does not overflow before the clamp.
    const Case cases[] = {
        {kNodeVolume, 0, 3 * kDb, 0},
        {kNodeVolume, 1, -100 * kDb, -96 * kDb},
        {kNodeVolume, 2, -10 * kDb - kDb / 2, -11 * kDb},
        {kNodeLevel, 7, -20 * kDb, -20 * kDb},
        {kNodeLevel, 0, INT32_MIN, -96 * kDb},
        {kNodeLevel, 1, INT32_MAX, 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SetVolume(filter_, c.node, c.channel, c.set), STATUS_SUCCESS) << c.set;
        // Starts at 1, which is outside the range of stored volumes, so a get that succeeds
        // without writing anything fails the comparison.
        LONG value = 1;
        ASSERT_EQ(GetVolume(filter_, c.node, c.channel, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, c.stored) << c.set;
    }
    // Node 0 and node 3 keep their own values.
    LONG value = 1;
    // Channel 7 was set to -20 dB on node 3 alone, so 0 here shows that node 0 did not share the
    // write.
    ASSERT_EQ(GetVolume(filter_, kNodeVolume, 7, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    // Channels past the eighth, and a volume on a node without volume, are refused.
    EXPECT_EQ(GetVolume(filter_, kNodeVolume, 8, &value), STATUS_INVALID_PARAMETER);
    // The filter refuses -1, although a stream accepts it as "every channel".
    EXPECT_EQ(SetVolume(filter_, kNodeLevel, -1, 0), STATUS_INVALID_PARAMETER);
    // A node that lacks the property answers "not found", which differs from the "invalid
    // parameter" given for a bad channel on a node that has it.
    EXPECT_EQ(GetVolume(filter_, kNodeSrc, 0, &value), STATUS_NOT_FOUND);
}

TEST_F(AudioPropertyTest, VolumeBasicSupportDescribesTheSteppedRangeAsFarAsTheBufferHolds) {
    // The full answer, laid out as it is sent: a 40-byte description, a 16-byte members header and
    // a 16-byte stepping range, 72 bytes together. The test asks with room for 4, 40 and 72 bytes
    // and expects exactly that much back.
    struct Answer {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_STEPPING_LONG stepping;
    };
    for (ULONG node : {kNodeVolume, kNodeLevel}) {
        ULONG access = 0, returned = 0;
        ASSERT_EQ(Node(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSupport, node,
                       &access, sizeof(access), &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(access, kGet | kSet | kSupport);
        EXPECT_EQ(returned, 4u);
        Answer answer{};
        ASSERT_EQ(Node(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSupport, node,
                       &answer, sizeof(KSPROPERTY_DESCRIPTION), &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, 40u);
        // The description names the full 72 bytes even when only its own 40 fit, so a caller can
        // learn from it how large a buffer to bring.
        EXPECT_EQ(answer.description.DescriptionSize, 72u);
        EXPECT_EQ(answer.members.MembersCount, 0u);  // not sent
        ASSERT_EQ(Node(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kSupport, node,
                       &answer, sizeof(answer), &returned),
                  STATUS_SUCCESS);
        EXPECT_EQ(returned, 72u);
        EXPECT_EQ(answer.description.PropTypeSet.Id, ULONG(VT_I4));
        EXPECT_EQ(answer.description.MembersListCount, 1u);
        EXPECT_EQ(answer.members.MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
        EXPECT_EQ(answer.stepping.SteppingDelta, ULONG(kDb));
        EXPECT_EQ(answer.stepping.Bounds.SignedMinimum, -96 * kDb);
        EXPECT_EQ(answer.stepping.Bounds.SignedMaximum, 0);
    }
}

TEST_F(AudioPropertyTest, AStreamsVolumeLevelAndRateAreTheStreamsOwn) {
    const uint64_t pin = OpenPin(2, 48000, 16);
    ASSERT_NE(pin, 0u);
    ASSERT_EQ(SetVolume(pin, kNodeVolume, 1, -6 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(SetVolume(pin, kNodeLevel, 0, -3 * kDb), STATUS_SUCCESS);
    LONG value = 0;
    ASSERT_EQ(GetVolume(pin, kNodeVolume, 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -6 * kDb);
    ASSERT_EQ(GetVolume(pin, kNodeLevel, 0, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, -3 * kDb);
    // The filter's own values are not the stream's.
    ASSERT_EQ(GetVolume(filter_, kNodeVolume, 1, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    // A stereo stream has no fifth channel to read.
    EXPECT_EQ(GetVolume(pin, kNodeVolume, 4, &value), STATUS_INVALID_PARAMETER);

    ULONG rate = 0;
    // Before any set, the stream reports the rate of the format the pin was opened with.
    ASSERT_EQ(Get(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kNodeSrc, &rate),
              STATUS_SUCCESS);
    EXPECT_EQ(rate, 48000u);
    ASSERT_EQ(Set(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kNodeSrc, ULONG(44100)),
              STATUS_SUCCESS);
    ASSERT_EQ(Get(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kNodeSrc, &rate),
              STATUS_SUCCESS);
    EXPECT_EQ(rate, 44100u);
    // The rate is a stream's: the filter has none.
    EXPECT_EQ(Get(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kNodeSrc, &rate),
              STATUS_INVALID_PARAMETER);
}

// A stream's volume or level set for a channel it does not have (a mono stream counts as two)
// is refused and changes none of its channels; its own channels and "every channel" (-1) are
// set.
TEST_F(AudioPropertyTest, AStreamRefusesAVolumeForAChannelItDoesNotHave) {
    struct ChannelCase {
        WORD formatChannels;
        LONG channel;
        NTSTATUS expected;
    };
    // A stream's limit is its own channel count, not the filter's eight: channel 7 is fine on the
    // filter but refused on a stereo stream. Mono accepts channels 0 and 1 and refuses 2. The
    // largest positive LONG checks that the bound holds far past the end of the table.
    const ChannelCase kCases[] = {
        {1, 0, STATUS_SUCCESS},
        {1, 1, STATUS_SUCCESS},
        {1, 2, STATUS_INVALID_PARAMETER},
        {2, -1, STATUS_SUCCESS},
        {2, 1, STATUS_SUCCESS},
        {2, 2, STATUS_INVALID_PARAMETER},
        {2, 7, STATUS_INVALID_PARAMETER},
        {2, 8, STATUS_INVALID_PARAMETER},
        {2, 0x7FFFFFFF, STATUS_INVALID_PARAMETER},
        {6, 1, STATUS_SUCCESS},
        {6, 6, STATUS_INVALID_PARAMETER},
        {8, 0, STATUS_SUCCESS},
        {8, 8, STATUS_INVALID_PARAMETER},
    };
    for (const ChannelCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.formatChannels << " channels, channel " << c.channel);
        const uint64_t pin = OpenPin(c.formatChannels, 48000, 16);
        ASSERT_NE(pin, 0u);
        // Mono counts as two channels here too, so both are written and read back.
        const LONG channels = std::max<LONG>(c.formatChannels, 2);
        for (const ULONG node : {kNodeVolume, kNodeLevel}) {
            // Distinct values first, so a stray write or a layout copy would show.
            for (LONG ch = 0; ch < channels; ++ch)
                ASSERT_EQ(SetVolume(pin, node, ch, -(ch + 1) * kDb), STATUS_SUCCESS);
            // The starting values are read back, not assumed to be -1 dB, -2 dB and so on, because
            // setting one channel may move others. A refusal must then leave exactly these values.
            std::vector<LONG> before(size_t(channels), 0);
            for (LONG ch = 0; ch < channels; ++ch)
                ASSERT_EQ(GetVolume(pin, node, ch, &before[size_t(ch)]), STATUS_SUCCESS);
            EXPECT_EQ(SetVolume(pin, node, c.channel, -20 * kDb), c.expected) << "node " << node;
            for (LONG ch = 0; ch < channels; ++ch) {
                LONG value = 0;
                ASSERT_EQ(GetVolume(pin, node, ch, &value), STATUS_SUCCESS);
                // A set channel holds the value (others may follow the front pair); after a
                // refusal every channel holds what it held.
                if (c.expected != STATUS_SUCCESS) {
                    EXPECT_EQ(value, before[size_t(ch)]) << "node " << node << " channel " << ch;
                } else if (c.channel < 0 || c.channel == ch) {
                    // On a success, just the addressed channel is checked, or all of them for -1;
                    // channels that may follow the front pair are left out.
                    EXPECT_EQ(value, -20 * kDb) << "node " << node << " channel " << ch;
                }
            }
        }
        ASSERT_EQ(Gateway().CloseHandle(pin), STATUS_SUCCESS);
    }
}

TEST_F(AudioPropertyTest, ProcessingIsNotTheHostsOnEveryNodeThatAsks) {
    for (ULONG node : {kNodeVolume, kNode3D, kNodeLevel, kNodeSrc}) {
        ULONG resources = 0xFFFF, returned = 0;
        ASSERT_EQ(Get(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, node, &resources,
                      &returned),
                  STATUS_SUCCESS)
            << node;
        EXPECT_EQ(resources, ULONG(KSPROPERTY_AUDIO_CPU_RESOURCES_NOT_HOST_CPU));
        EXPECT_EQ(returned, 4u);
    }
}

TEST_F(AudioPropertyTest, SpeakerSettingsAreKeptForTheFilterAndGeometriesAreChecked) {
    LONG value = 0;
    // These first two reads check the defaults, so they have to come before any set.
    ASSERT_EQ(Get(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kNodeDac, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 4);
    ASSERT_EQ(
        Get(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kNodeDac, &value),
        STATUS_SUCCESS);
    EXPECT_EQ(value, 180);
    struct Case {
        LONG geometry;
        bool accepted;
    };
    // Only the listed discrete settings are accepted, not a range: 15 lies between 10 and 20 and
    // is still refused. The order matters too, since 180 is the last accepted value and is what
    // the three refused ones must leave in place.
    const Case cases[] = {{-1, true},  {5, true},   {10, true}, {20, true},
                          {180, true}, {15, false}, {0, false}, {181, false}};
    for (const Case& c : cases) {
        const NTSTATUS status = Set(filter_, KSPROPSETID_Audio,
                                    KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kNodeDac, c.geometry);
        EXPECT_EQ(status, c.accepted ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER) << c.geometry;
        // The 3D node shows the same setting as the DAC.
        ASSERT_EQ(Get(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kNode3D,
                      &value),
                  STATUS_SUCCESS);
        if (c.accepted) {
            EXPECT_EQ(value, c.geometry);
        } else {
            EXPECT_NE(value, c.geometry);
        }
    }
    // This goes the other way round from the geometry loop: set through the 3D node, read through
    // the DAC, so the two nodes share the setting in both directions.
    ASSERT_EQ(
        Set(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kNode3D, LONG(0x63F)),
        STATUS_SUCCESS);
    ASSERT_EQ(Get(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kNodeDac, &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0x63F);
}

TEST_F(AudioPropertyTest, DirectSound3DRequestsMakeTheStreamA3DSourceAndReachIt) {
    // On the filter there is no source: the request is taken and changes nothing.
    Ds3dBufferAll all{};
    ASSERT_EQ(Get(filter_, KSPROPSETID_DirectSound3DBuffer, 0, kNode3D, &all), STATUS_SUCCESS);

    const uint64_t pin = OpenPin(1, 48000, 16);
    ASSERT_NE(pin, 0u);
    const float position[3] = {1.0f, 2.0f, -3.0f};
    // This first request turns the stream into a 3D source, which a mono 16-bit stream may become.
    // Item 1 of the set is the position and item 0 the whole record. The cast is needed because
    // Node has one non-const pointer for gets and sets.
    ASSERT_EQ(Node(pin, KSPROPSETID_DirectSound3DBuffer, 1, kSet, kNode3D, (void*)position,
                   sizeof(position)),
              STATUS_SUCCESS);
    ULONG returned = 0;
    ASSERT_EQ(Get(pin, KSPROPSETID_DirectSound3DBuffer, 0, kNode3D, &all, &returned),
              STATUS_SUCCESS);
    // The record without the engine's size word.
    EXPECT_EQ(returned, 60u);
    EXPECT_EQ(all.position[0], 1.0f);
    EXPECT_EQ(all.position[1], 2.0f);
    EXPECT_EQ(all.position[2], -3.0f);
    // The whole record set back with a new distance range reads back field by field.
    all.minDistance = 2.0f;
    all.maxDistance = 50.0f;
    // The record came from the get above with two fields changed, so the rest of it holds values
    // the engine itself supplied. Item 6 then reads the minimum distance on its own.
    ASSERT_EQ(Set(pin, KSPROPSETID_DirectSound3DBuffer, 0, kNode3D, all), STATUS_SUCCESS);
    float distance = 0;
    ASSERT_EQ(Get(pin, KSPROPSETID_DirectSound3DBuffer, 6, kNode3D, &distance), STATUS_SUCCESS);
    EXPECT_EQ(distance, 2.0f);
    // An "all" record shorter than the record is refused before the engine sees it.
    UCHAR shortRecord[59] = {};
    EXPECT_EQ(Node(pin, KSPROPSETID_DirectSound3DBuffer, 0, kSet, kNode3D, shortRecord,
                   sizeof(shortRecord)),
              STATUS_BUFFER_TOO_SMALL);
    // The listener of the same source.
    float factor = 0;
    ASSERT_EQ(Set(pin, KSPROPSETID_DirectSound3DListener, 4, kNode3D, 2.5f), STATUS_SUCCESS);
    ASSERT_EQ(Get(pin, KSPROPSETID_DirectSound3DListener, 4, kNode3D, &factor), STATUS_SUCCESS);
    EXPECT_EQ(factor, 2.5f);
    // DirectSound 3D on another node is not the 3D node's.
    EXPECT_EQ(Get(pin, KSPROPSETID_DirectSound3DBuffer, 0, kNodeVolume, &all), STATUS_NOT_FOUND);
}

TEST_F(AudioPropertyTest, StreamsThatCannotBe3DSourcesRefuse3DRequests) {
    struct Case {
        const char* what;
        WORD channels;
        WORD bits;
        bool rateFirst;
    };
    // Each row breaks one condition for becoming a 3D source while keeping to the others: no 2D
    // source yet, at most two channels, at most 16 bits.
    const Case cases[] = {
        {"a stream whose 2D source exists", 1, 16, true},
        {"more than two channels", 4, 16, false},
        {"more than 16 bits", 2, 24, false},
    };
    for (const Case& c : cases) {
        const uint64_t pin = OpenPin(c.channels, 48000, c.bits);
        ASSERT_NE(pin, 0u) << c.what;
        // Setting the rate makes the stream's 2D source, even though the value equals the format's
        // rate. After that the stream can no longer become a 3D one.
        if (c.rateFirst) {
            ASSERT_EQ(
                Set(pin, KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kNodeSrc, ULONG(48000)),
                STATUS_SUCCESS);
        }
        float position[3] = {};
        // Even a get is refused, because a DirectSound 3D request of either kind first needs the
        // 3D source.
        EXPECT_EQ(Get(pin, KSPROPSETID_DirectSound3DBuffer, 1, kNode3D, &position),
                  STATUS_UNSUCCESSFUL)
            << c.what;
        Gateway().CloseHandle(pin);
    }
}

TEST_F(AudioPropertyTest, EnvironmentSetsWaitForThe3DSource) {
    const uint64_t pin = OpenPin(2, 44100, 16);
    ASSERT_NE(pin, 0u);
    ULONG environment = 0;
    // Unlike DirectSound 3D requests, environment requests do not create the source. Until it
    // exists a get fails, while basic support succeeds with no access flags, which tells the
    // caller that nothing can be read or set yet.
    EXPECT_EQ(Get(pin, DSPROPSETID_EAX20_ListenerProperties, 9, kNode3D, &environment),
              STATUS_UNSUCCESSFUL);
    KSPROPERTY_DESCRIPTION description{};
    ULONG returned = 0;
    ASSERT_EQ(Node(pin, DSPROPSETID_I3DL2_ListenerProperties, 1, kSupport, kNode3D, &description,
                   sizeof(description), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 40u);
    EXPECT_EQ(description.AccessFlags, 0u);

    // A DirectSound 3D request makes the source; then the engine answers for itself.
    float position[3] = {};
    // A get is enough to make the source; the position itself is not looked at.
    ASSERT_EQ(Get(pin, KSPROPSETID_DirectSound3DBuffer, 1, kNode3D, &position), STATUS_SUCCESS);
    ULONG access = 0;
    ASSERT_EQ(Node(pin, DSPROPSETID_EAX20_ListenerProperties, 9, kSupport, kNode3D, &access,
                   sizeof(access), &returned),
              STATUS_SUCCESS);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(access, kSupport | kGet | kSet);
    ASSERT_EQ(Set(pin, DSPROPSETID_EAX20_ListenerProperties, 9, kNode3D, ULONG(5)), STATUS_SUCCESS);
    ASSERT_EQ(Get(pin, DSPROPSETID_EAX20_ListenerProperties, 9, kNode3D, &environment),
              STATUS_SUCCESS);
    EXPECT_EQ(environment, 5u);
    // The audio-format question of the 3D node has no value.
    ULONG none = 0;
    EXPECT_EQ(Get(pin, KSPROPSETID_Audio2, 1, kNode3D, &none), STATUS_SUCCESS);
}

TEST_F(AudioPropertyTest, TheGlobalReverbEnvironmentOfAStreamReachesTheEngineWhenItIsSound) {
    // Opened in this process, so the test can look at the engine behind the pin.
    PFILE_OBJECT filter = nullptr, pin = nullptr;
    ASSERT_EQ(machine_->OpenFilter(link_, &filter), STATUS_SUCCESS);
    const auto format = plat::KsPcmFormat(2, 48000, 16);
    ASSERT_EQ(machine_->OpenPin(filter, 0, &format, sizeof(format), &pin), STATUS_SUCCESS);
    auto* stream = static_cast<CMiniportWaveStreamDsp*>(plat::PcPinStream(pin));
    ASSERT_NE(stream, nullptr);
    auto* engine = static_cast<CWdmDriverContext*>(stream->GetMiniport()->GetEngine());
    struct Request {
        ReverbEnvironment environment;
        ULONG locked;
    };
    // Twelve four-byte environment fields make 48 bytes and the lock word brings the request to
    // 52. With no padding in between, the byte comparison further down is meaningful.
    static_assert(sizeof(Request) == 52);
    const Request hall = {
        {-1000, -300, 0.0f, 2.5f, 0.8f, -1200, 0.02f, 200, 0.03f, 100.0f, 90.0f, 5000.0f}, 1};
    // Sends a private copy of the value, since the property call takes a writable buffer. The hall
    // record therefore stays intact for the later comparison with the engine.
    auto send = [&](ULONG verb, const void* value, ULONG size) {
        std::vector<UCHAR> bytes(static_cast<const UCHAR*>(value),
                                 static_cast<const UCHAR*>(value) + size);
        return plat::KsSendProperty(
            pin, plat::KsNodePropertyRequest(KSPROPSETID_StreamSet, 6, verb, kNode3D), bytes.data(),
            size);
    };
    // Not a 3D source yet.
    EXPECT_EQ(send(kSet, &hall, sizeof(hall)), STATUS_UNSUCCESSFUL);
    ULONG flag = 1;
    // Makes the 3D source directly on the stream, without a DirectSound 3D request. The flag is
    // cleared before it is read back, so the 1 has to come from the stream.
    ASSERT_EQ(stream->Set3DEnable(kSet, &flag), STATUS_SUCCESS);
    flag = 0;
    ASSERT_EQ(stream->Set3DEnable(kGet, &flag), STATUS_SUCCESS);
    EXPECT_EQ(flag, 1u);

    // Each bad request differs from the good one in a single field. NaN is the awkward case: every
    // ordered comparison with it is false, so a check written as "below minimum or above maximum"
    // would let it through.
    Request bad = hall;
    bad.environment.DecayTime = std::nanf("");
    Request loud = hall;
    loud.environment.Reverb = 5000;
    EXPECT_EQ(send(kSet, &hall, sizeof(hall) - 1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(send(kSet, &bad, sizeof(bad)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(send(kSet, &loud, sizeof(loud)), STATUS_INVALID_PARAMETER);
    // It is only ever set: the filter's table offers no get.
    EXPECT_EQ(send(kGet, &hall, sizeof(hall)), STATUS_INVALID_DEVICE_REQUEST);
    // Checked before the good request is sent, so a refused one that had still reached the engine
    // would show here and not be hidden by the later success.
    EXPECT_NE(engine->GetGlobalEnvironment().DecayTime, 2.5f);
    ASSERT_EQ(send(kSet, &hall, sizeof(hall)), STATUS_SUCCESS);
    // Compares the 48 environment bytes; the lock word is not part of them.
    EXPECT_EQ(
        std::memcmp(&engine->GetGlobalEnvironment(), &hall.environment, sizeof(ReverbEnvironment)),
        0);
    ULONG access = 0;
    ASSERT_EQ(plat::KsSendProperty(
                  pin, plat::KsNodePropertyRequest(KSPROPSETID_StreamSet, 6, kSupport, kNode3D),
                  &access, sizeof(access)),
              STATUS_SUCCESS);
    EXPECT_EQ(access, kSet | kSupport);
    // These two were opened on the machine and not through the gateway, so the test closes them
    // itself, the pin before the filter it was opened on.
    machine_->Close(pin);
    machine_->Close(filter);
}

TEST_F(AudioPropertyTest, TheThreeDNodeListsEveryItemOnce) {
    const PCAUTOMATION_TABLE* table = CKernelLibWaveCyclic::PlaybackNodeAutomation(kNode3D);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->PropertyCount, 130u);
    // Compares every pair once. Sets are held by pointer, so the GUIDs behind them are compared;
    // two entries may share a set or an item number, but not both.
    for (ULONG i = 0; i < table->PropertyCount; ++i)
        for (ULONG j = i + 1; j < table->PropertyCount; ++j)
            EXPECT_FALSE(IsEqualGUID(*table->Properties[i].Set, *table->Properties[j].Set) &&
                         table->Properties[i].Id == table->Properties[j].Id)
                << i << " " << j;
    // Nodes without handlers have no table.
    for (ULONG node : {2u, 5u, 7u, 8u})
        EXPECT_EQ(CKernelLibWaveCyclic::PlaybackNodeAutomation(node), nullptr);
}

}  // namespace
