// The topology filter from user mode: a client opens GlobalTopo through the device-interface
// gateway and sends kernel-streaming property requests, as the audio stack and the control
// panel's library do. Volumes and mutes reach the simulated headset's feature units, read back,
// are checked before any handler runs (sizes, node numbers, channels, verbs), are clamped to the
// device's range, and come back after the headset is unplugged and plugged in again.
#include <algorithm>
#include <cstring>

#include "contract/topology_property_sets.h"
#include "machine_fixture.h"
#include "platform/ks/ksmedia.h"
#include "platform/usb/audio_descriptors.h"

namespace mtest {
namespace {

using namespace sim::default_headset;

constexpr LONG kDb = 0x10000;  // 1 dB in 16.16

class TopologyPropertyTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
        filter_ = OpenTopology();
        ASSERT_NE(filter_, 0u);
        FindNodes();
    }

    sim::AudioDevice10& Headset() { return *machine_->Bus().DeviceAs<sim::AudioDevice10>(); }

    // The items of one of the filter's topology lists (KSMULTIPLE_ITEM answers).
    template <class Item>
    std::vector<Item> TopologyList(ULONG id) {
        KSPROPERTY request{KSPROPSETID_Topology, id, KSPROPERTY_TYPE_GET};
        std::vector<uint8_t> answer(4096);
        ULONG bytes = 0;
        std::vector<Item> items;
        EXPECT_EQ(machine_->ClientGateway().DeviceIoControl(filter_, IOCTL_KS_PROPERTY, &request,
                                                            sizeof(request), answer.data(),
                                                            ULONG(answer.size()), &bytes),
                  STATUS_SUCCESS);
        KSMULTIPLE_ITEM header;
        std::memcpy(&header, answer.data(), sizeof(header));
        EXPECT_EQ(header.Size, sizeof(header) + header.Count * sizeof(Item));
        items.resize(header.Count);
        std::memcpy(items.data(), answer.data() + sizeof(header), header.Count * sizeof(Item));
        return items;
    }
    // The node numbers of the filter by type, from the filter's own node list.
    void FindNodes() { types_ = TopologyList<GUID>(KSPROPERTY_TOPOLOGY_NODES); }
    std::vector<ULONG> NodesOf(const GUID& type) const {
        std::vector<ULONG> nodes;
        for (ULONG i = 0; i < types_.size(); ++i)
            if (IsEqualGUID(types_[i], type))
                nodes.push_back(i);
        return nodes;
    }
    // The headphone and microphone nodes of a type: the headphones' volume has two channels.
    ULONG ChannelCount(ULONG node, ULONG id) {
        std::vector<uint8_t> answer(256);
        ULONG bytes = 0;
        if (!NT_SUCCESS(NodeProperty(filter_, KSPROPSETID_Audio, id, KSPROPERTY_TYPE_BASICSUPPORT,
                                     node, 0, answer.data(), ULONG(answer.size()), &bytes)))
            return 0;
        KSPROPERTY_MEMBERSHEADER members;
        std::memcpy(&members, answer.data() + sizeof(KSPROPERTY_DESCRIPTION), sizeof(members));
        return members.MembersCount;
    }
    ULONG NodeWithChannels(const GUID& type, ULONG id, ULONG channels) {
        for (ULONG node : NodesOf(type))
            if (ChannelCount(node, id) == channels)
                return node;
        ADD_FAILURE() << "no node with " << channels << " channels";
        return 0;
    }
    ULONG SpeakerVolume() {
        return NodeWithChannels(KSNODETYPE_VOLUME, KSPROPERTY_AUDIO_VOLUMELEVEL, 2);
    }
    ULONG MicrophoneVolume() {
        return NodeWithChannels(KSNODETYPE_VOLUME, KSPROPERTY_AUDIO_VOLUMELEVEL, 1);
    }
    // The microphone's mute node: the one of the mute nodes that is not on the two-channel path.
    ULONG MicrophoneMute() { return NodeWithChannels(KSNODETYPE_MUTE, KSPROPERTY_AUDIO_MUTE, 1); }

    NTSTATUS Get(ULONG id, ULONG node, LONG channel, LONG* value) {
        return NodeProperty(filter_, KSPROPSETID_Audio, id, KSPROPERTY_TYPE_GET, node, channel,
                            value, sizeof(*value));
    }
    NTSTATUS Set(ULONG id, ULONG node, LONG channel, LONG value) {
        return NodeProperty(filter_, KSPROPSETID_Audio, id, KSPROPERTY_TYPE_SET, node, channel,
                            &value, sizeof(value));
    }

    uint64_t filter_ = 0;
    std::vector<GUID> types_;
};

TEST_F(TopologyPropertyTest, TheFilterHasTheNodesOfBothPaths) {
    // Headphones: mute and volume; microphone: mute, volume and automatic gain control.
    EXPECT_EQ(NodesOf(KSNODETYPE_MUTE).size(), 2u);
    EXPECT_EQ(NodesOf(KSNODETYPE_VOLUME).size(), 2u);
    EXPECT_EQ(NodesOf(KSNODETYPE_AGC).size(), 1u);
    EXPECT_EQ(types_.size(), 5u);
}

TEST_F(TopologyPropertyTest, VolumeAndMuteReachTheHeadsetAndReadBack) {
    const ULONG volume = SpeakerVolume();
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 0, -10 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 1, -12 * kDb - kDb / 2), STATUS_SUCCESS);
    // Channel indexes 0 and 1 are the device's channels 1 and 2, in 1/256 dB.
    EXPECT_EQ(Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1), -10 * 256);
    EXPECT_EQ(Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2),
              -12 * 256 - 128);
    LONG level = 0;
    ASSERT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 1, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, -12 * kDb - kDb / 2);

    const ULONG mute = MicrophoneMute();
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_MUTE, mute, 0, 1), STATUS_SUCCESS);
    EXPECT_EQ(Headset().ControlValue(kMicrophoneFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
    LONG muted = 0;
    ASSERT_EQ(Get(KSPROPERTY_AUDIO_MUTE, mute, 0, &muted), STATUS_SUCCESS);
    EXPECT_EQ(muted, 1);
}

TEST_F(TopologyPropertyTest, ALevelTheHeadsetRefusesFailsAndReadsBackAsTheHeadsetHoldsIt) {
    const ULONG volume = SpeakerVolume();
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 1, -15 * kDb), STATUS_SUCCESS);
    // The headset now stalls every write to its right channel (device channel 2).
    ASSERT_TRUE(Headset().RefuseControlWrites(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2));
    struct Case {
        const char* what;
        GUID set;
        ULONG id;
    };
    const Case kCases[] = {
        {"the audio set", KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL},
        {"the set with its change event", TopologyPropertySet, kTopologyLevelWithEvent},
    };
    for (const Case& c : kCases) {
        LONG level = -4 * kDb;
        EXPECT_FALSE(NT_SUCCESS(NodeProperty(filter_, c.set, c.id, KSPROPERTY_TYPE_SET, volume, 1,
                                             &level, sizeof(level))))
            << c.what;
        EXPECT_EQ(Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2),
                  -15 * 256)
            << c.what;
        LONG read = 0;
        ASSERT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 1, &read), STATUS_SUCCESS);
        EXPECT_EQ(read, -15 * kDb) << c.what;
    }
    // The left channel still takes its level, and the right one once the headset takes it again.
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 0, -6 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1), -6 * 256);
    ASSERT_TRUE(
        Headset().RefuseControlWrites(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2, false));
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 1, -4 * kDb), STATUS_SUCCESS);
    LONG read = 0;
    ASSERT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 1, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, -4 * kDb);
    // A control the headset does not have cannot be made to refuse.
    EXPECT_FALSE(Headset().RefuseControlWrites(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 3));
}

// A mute or an automatic gain the headset refuses fails, and reads back as the headset holds it:
// a mute kept by the driver while the headset plays on would be a microphone said to be muted
// that still records.
TEST_F(TopologyPropertyTest, ASwitchTheHeadsetRefusesFailsAndReadsBackAsTheHeadsetHoldsIt) {
    struct Case {
        const char* what;
        ULONG id;
        ULONG node;
        UCHAR selector;
    };
    const Case kCases[] = {
        {"microphone mute", KSPROPERTY_AUDIO_MUTE, MicrophoneMute(), USB_AUDIO_MUTE_CONTROL},
        {"automatic gain", KSPROPERTY_AUDIO_AGC, NodesOf(KSNODETYPE_AGC).at(0),
         USB_AUDIO_AUTOMATIC_GAIN_CONTROL},
    };
    for (const Case& c : kCases) {
        ASSERT_EQ(Set(c.id, c.node, 0, 0), STATUS_SUCCESS) << c.what;
        ASSERT_TRUE(Headset().RefuseControlWrites(kMicrophoneFeatureUnit, c.selector, 0)) << c.what;
        EXPECT_FALSE(NT_SUCCESS(Set(c.id, c.node, 0, 1))) << c.what;
        EXPECT_EQ(Headset().ControlValue(kMicrophoneFeatureUnit, c.selector, 0), 0) << c.what;
        LONG read = -1;
        ASSERT_EQ(Get(c.id, c.node, 0, &read), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(read, 0) << c.what;
        // Once the headset takes it again the switch moves.
        ASSERT_TRUE(Headset().RefuseControlWrites(kMicrophoneFeatureUnit, c.selector, 0, false));
        ASSERT_EQ(Set(c.id, c.node, 0, 1), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Headset().ControlValue(kMicrophoneFeatureUnit, c.selector, 0), 1) << c.what;
        ASSERT_EQ(Get(c.id, c.node, 0, &read), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(read, 1) << c.what;
    }
}

TEST_F(TopologyPropertyTest, LevelsOutsideTheDevicesRangeAreClamped) {
    const ULONG volume = MicrophoneVolume();
    // The microphone takes -12 dB to +30 dB in 1 dB steps.
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 0, 45 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(Headset().ControlValue(kMicrophoneFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 0),
              30 * 256);
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 0, -40 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(Headset().ControlValue(kMicrophoneFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 0),
              -12 * 256);
    // Minus infinity is silence, which the class sends as such.
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 0, LONG(0x80000000)), STATUS_SUCCESS);
    EXPECT_EQ(Headset().ControlValue(kMicrophoneFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 0), -0x8000);
}

TEST_F(TopologyPropertyTest, BasicSupportOfAVolumeAnswersAsMuchAsTheBufferHolds) {
    const ULONG volume = SpeakerVolume();
    struct Case {
        ULONG size;
        NTSTATUS status;
        ULONG returned;
    };
    // 40 bytes of description, 16 of members header, 16 per channel.
    const Case cases[] = {{2, STATUS_BUFFER_TOO_SMALL, 88}, {4, STATUS_SUCCESS, 4},
                          {39, STATUS_SUCCESS, 4},          {40, STATUS_SUCCESS, 40},
                          {87, STATUS_SUCCESS, 40},         {88, STATUS_SUCCESS, 88},
                          {200, STATUS_SUCCESS, 88}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> answer(c.size);
        ULONG returned = 0;
        EXPECT_EQ(
            NodeProperty(filter_, KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                         KSPROPERTY_TYPE_BASICSUPPORT, volume, 0, answer.data(), c.size, &returned),
            c.status);
        EXPECT_EQ(returned, c.returned);
        if (c.size >= 88) {
            KSPROPERTY_STEPPING_LONG range;
            std::memcpy(&range, answer.data() + 56, sizeof(range));
            // -64 dB to 0 dB in 0.5 dB steps.
            EXPECT_EQ(range.SteppingDelta, ULONG(kDb / 2));
            EXPECT_EQ(range.Bounds.SignedMinimum, -64 * kDb);
            EXPECT_EQ(range.Bounds.SignedMaximum, 0);
        }
    }
}

TEST_F(TopologyPropertyTest, BadRequestsAreRefusedAndChangeNothing) {
    const ULONG volume = SpeakerVolume();
    const ULONG mute = MicrophoneMute();
    const LONG before = *Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1);
    struct Case {
        const char* name;
        ULONG id;
        ULONG node;
        LONG channel;
        ULONG valueSize;
    };
    const Case cases[] = {
        {"a node the filter does not have", KSPROPERTY_AUDIO_VOLUMELEVEL, 99, 0, 4},
        {"a channel the node does not have", KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 2, 4},
        {"a negative channel", KSPROPERTY_AUDIO_VOLUMELEVEL, volume, -5, 4},
        {"a value too short", KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 0, 2},
        {"bass on a volume node", KSPROPERTY_AUDIO_BASS, volume, 0, 4},
        {"volume on a mute node", KSPROPERTY_AUDIO_VOLUMELEVEL, mute, 0, 4},
        {"mute on a volume node", KSPROPERTY_AUDIO_MUTE, volume, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LONG value = -3 * kDb;
        EXPECT_FALSE(NT_SUCCESS(NodeProperty(filter_, KSPROPSETID_Audio, c.id, KSPROPERTY_TYPE_SET,
                                             c.node, c.channel, &value, c.valueSize)));
        EXPECT_FALSE(NT_SUCCESS(NodeProperty(filter_, KSPROPSETID_Audio, c.id, KSPROPERTY_TYPE_GET,
                                             c.node, c.channel, &value, c.valueSize)));
    }
    EXPECT_EQ(Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1), before);
    EXPECT_EQ(Headset().ControlValue(kMicrophoneFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 0);
}

TEST_F(TopologyPropertyTest, ThePinsReportTheirJacks) {
    // Pin numbers: the streaming pins come first; find the headphone pin by asking every pin.
    bool found = false;
    for (ULONG pin = 0; pin < 4; ++pin) {
        std::vector<uint8_t> answer(256);
        ULONG returned = 0;
        if (!NT_SUCCESS(PinProperty(filter_, TopologyPropertySet, kTopologyJackDescriptions,
                                    KSPROPERTY_TYPE_GET, pin, answer.data(), ULONG(answer.size()),
                                    &returned)))
            continue;
        ULONG header[2];
        std::memcpy(header, answer.data(), sizeof(header));
        EXPECT_EQ(header[0], 8 + 28 * header[1]);
        EXPECT_EQ(returned, header[0]);
        ULONG record[7];
        std::memcpy(record, answer.data() + 8, sizeof(record));
        if (record[0] == 0x3) {
            // The headphone jack: both channels, black, 3.5 mm, always connected.
            EXPECT_EQ(header[1], 1u);
            EXPECT_EQ(record[1], 0x000000u);
            EXPECT_EQ(record[2], 1u);
            EXPECT_EQ(record[6], 1u);
            found = true;
        }
    }
    EXPECT_TRUE(found);
    // A pin number past the filter's pins.
    ULONG value[16];
    EXPECT_EQ(PinProperty(filter_, TopologyPropertySet, kTopologyJackDescriptions,
                          KSPROPERTY_TYPE_GET, 40, value, sizeof(value)),
              STATUS_INVALID_DEVICE_REQUEST);
}

// The filter's fixed value (TopologyPropertySet 2), a level set through TopologyPropertySet 3
// (which reaches the headset as the standard set does), and each pin's terminal information
// (TerminalInfoPropertySet 1: asked for by size, then filled with the pin's feature record).
TEST_F(TopologyPropertyTest, ThePrivateSetsAnswerFromTheDevice) {
    KSPROPERTY fixed{TopologyPropertySet, kTopologyFixedValue, KSPROPERTY_TYPE_GET};
    ULONG value = 0, bytes = 0;
    ASSERT_EQ(machine_->ClientGateway().DeviceIoControl(
                  filter_, IOCTL_KS_PROPERTY, &fixed, sizeof(fixed), &value, sizeof(value), &bytes),
              STATUS_SUCCESS);
    EXPECT_EQ(value, kTopologyFixedAnswer);
    EXPECT_EQ(bytes, sizeof(ULONG));
    fixed.Flags = KSPROPERTY_TYPE_SET;
    EXPECT_FALSE(NT_SUCCESS(machine_->ClientGateway().DeviceIoControl(
        filter_, IOCTL_KS_PROPERTY, &fixed, sizeof(fixed), &value, sizeof(value), &bytes)));

    const ULONG volume = SpeakerVolume();
    LONG level = -9 * kDb;
    ASSERT_EQ(NodeProperty(filter_, TopologyPropertySet, kTopologyLevelWithEvent,
                           KSPROPERTY_TYPE_SET, volume, 1, &level, sizeof(level)),
              STATUS_SUCCESS);
    EXPECT_EQ(Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2), -9 * 256);
    LONG read = 0;
    ASSERT_EQ(Get(KSPROPERTY_AUDIO_VOLUMELEVEL, volume, 1, &read), STATUS_SUCCESS);
    EXPECT_EQ(read, -9 * kDb);
    // Only level nodes take it, and only as a set.
    EXPECT_FALSE(
        NT_SUCCESS(NodeProperty(filter_, TopologyPropertySet, kTopologyLevelWithEvent,
                                KSPROPERTY_TYPE_SET, MicrophoneMute(), 0, &level, sizeof(level))));
    EXPECT_FALSE(NT_SUCCESS(NodeProperty(filter_, TopologyPropertySet, kTopologyLevelWithEvent,
                                         KSPROPERTY_TYPE_GET, volume, 1, &read, sizeof(read))));

    ULONG records = 0;
    for (ULONG pin = 0; pin < 8; ++pin) {
        ULONG needed = 0;
        if (PinProperty(filter_, TerminalInfoPropertySet, kTerminalInfo, KSPROPERTY_TYPE_GET, pin,
                        nullptr, 0, &needed) != STATUS_BUFFER_OVERFLOW)
            continue;
        SCOPED_TRACE(pin);
        EXPECT_EQ(needed, sizeof(DeviceFeatureInfo));
        uint8_t small[sizeof(DeviceFeatureInfo) - 1] = {};
        EXPECT_EQ(PinProperty(filter_, TerminalInfoPropertySet, kTerminalInfo, KSPROPERTY_TYPE_GET,
                              pin, small, sizeof(small)),
                  STATUS_BUFFER_TOO_SMALL);
        DeviceFeatureInfo info{};
        ASSERT_EQ(PinProperty(filter_, TerminalInfoPropertySet, kTerminalInfo, KSPROPERTY_TYPE_GET,
                              pin, &info, sizeof(info), &bytes),
                  STATUS_SUCCESS);
        EXPECT_EQ(bytes, sizeof(DeviceFeatureInfo));
        ++records;
    }
    EXPECT_EQ(records, 4u);  // both streaming pins and both jacks
    EXPECT_EQ(PinProperty(filter_, TerminalInfoPropertySet, kTerminalInfo, KSPROPERTY_TYPE_GET, 40,
                          nullptr, 0),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(TopologyPropertyTest, SettingsComeBackAfterTheHeadsetIsPluggedInAgain) {
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, SpeakerVolume(), 0, -7 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, SpeakerVolume(), 1, -9 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_MUTE, MicrophoneMute(), 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    filter_ = 0;

    // A new headset comes with its own defaults (-20 dB, microphone on).
    ASSERT_EQ(machine_->PlugDefaultHeadset(), STATUS_SUCCESS);
    EXPECT_EQ(Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1), -7 * 256);
    EXPECT_EQ(Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2), -9 * 256);
    EXPECT_EQ(Headset().ControlValue(kMicrophoneFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
}

TEST_F(TopologyPropertyTest, PinsAndConnectionsFollowTheHeadsetsPaths) {
    // Four pins: the two streaming terminals first, then the headphones and the microphone.
    std::vector<GUID> categories;
    std::vector<ULONG> flows;
    for (ULONG pin = 0; pin < 4; ++pin) {
        GUID category{};
        ULONG flow = 0;
        ASSERT_EQ(PinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_CATEGORY,
                              KSPROPERTY_TYPE_GET, pin, &category, sizeof(category)),
                  STATUS_SUCCESS);
        ASSERT_EQ(PinProperty(filter_, KSPROPSETID_Pin, KSPROPERTY_PIN_DATAFLOW,
                              KSPROPERTY_TYPE_GET, pin, &flow, sizeof(flow)),
                  STATUS_SUCCESS);
        categories.push_back(category);
        flows.push_back(flow);
    }
    EXPECT_TRUE(IsEqualGUID(categories[0], KSCATEGORY_AUDIO));
    EXPECT_TRUE(IsEqualGUID(categories[1], KSCATEGORY_AUDIO));
    EXPECT_TRUE(IsEqualGUID(categories[2], KSNODETYPE_HEADPHONES) ||
                IsEqualGUID(categories[3], KSNODETYPE_HEADPHONES));
    EXPECT_TRUE(IsEqualGUID(categories[2], KSNODETYPE_MICROPHONE) ||
                IsEqualGUID(categories[3], KSNODETYPE_MICROPHONE));
    // Each path enters on one pin and leaves on another: two pins in, two out.
    EXPECT_EQ(std::count(flows.begin(), flows.end(), ULONG(KSPIN_DATAFLOW_IN)), 2);
    EXPECT_EQ(std::count(flows.begin(), flows.end(), ULONG(KSPIN_DATAFLOW_OUT)), 2);

    // Playback: streaming pin -> volume -> mute -> headphone pin; recording: microphone pin ->
    // automatic gain -> volume -> mute -> streaming pin. Every node is entered and left once.
    const std::vector<KSTOPOLOGY_CONNECTION> connections =
        TopologyList<KSTOPOLOGY_CONNECTION>(KSPROPERTY_TOPOLOGY_CONNECTIONS);
    ASSERT_EQ(connections.size(), 7u);
    std::vector<int> into(types_.size()), outOf(types_.size());
    for (const KSTOPOLOGY_CONNECTION& c : connections) {
        if (c.ToNode != KSFILTER_NODE)
            ++into.at(c.ToNode);
        else
            EXPECT_EQ(flows.at(c.ToNodePin), ULONG(KSPIN_DATAFLOW_OUT));
        if (c.FromNode != KSFILTER_NODE)
            ++outOf.at(c.FromNode);
        else
            EXPECT_EQ(flows.at(c.FromNodePin), ULONG(KSPIN_DATAFLOW_IN));
    }
    EXPECT_EQ(into, std::vector<int>(types_.size(), 1));
    EXPECT_EQ(outOf, std::vector<int>(types_.size(), 1));
}

TEST_F(TopologyPropertyTest, ReturningToFullPowerPutsTheSettingsBackOnTheDevice) {
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_VOLUMELEVEL, SpeakerVolume(), 0, -5 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(Set(KSPROPERTY_AUDIO_MUTE, MicrophoneMute(), 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    // The headset lost its state while it was powered down.
    Headset().SetControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1, -30 * 256);
    Headset().SetControlValue(kMicrophoneFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0, 0);
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Headset().ControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1), -5 * 256);
    EXPECT_EQ(Headset().ControlValue(kMicrophoneFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
}

}  // namespace
}  // namespace mtest
