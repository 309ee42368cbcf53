// The class 1.0 feature unit and the nodes bound to its controls, on the simulated headset: the
// node chain built from the unit list, the requests that reach the bus for reads, writes and
// ranges, clamping and quantising of levels, values kept across a restart, and the channel
// numbering of the descriptor.
#include <gtest/gtest.h>

#include "driver/device/nodes/unit_level_node.h"
#include "driver/device/nodes/unit_switch_node.h"
#include "driver/device/settings_store.h"
#include "driver/device/units/feature_unit10.h"
#include "headset_model_fixture.h"
#include "sim/headset/default_headset.h"

namespace dmtest {
namespace {

namespace hs = sim::default_headset;
using Bytes = std::vector<uint8_t>;

// Node levels use this scale while the wire counts 1/256 dB, so one wire step is 256 here: -20 dB
// is -1310720 in a node and the word 0xEC00 on the bus.
constexpr LONG kDb = 65536;  // 1 dB in 16.16
// Both are class requests addressed to an interface; they differ in the direction bit 0x80, which
// is set when the device sends the data.
constexpr UCHAR kClassOut = 0x21, kClassIn = 0xA1;

// Node ids the default headset's model gets, in descriptor order.
enum : ULONG {
    // The ids count nodes in creation order, and a unit creates its mute before its volume. They
    // also appear in the names of stored settings: "Unit02_ 0_" belongs to kPlaybackVolume. A
    // change in creation order therefore breaks both these constants and the settings tests.
    kPlaybackPin = 0,
    kPlaybackMute = 1,
    kPlaybackVolume = 2,
    kHeadphonePin = 3,
    kMicrophonePin = 4,
    kMicrophoneMute = 5,
    kMicrophoneVolume = 6,
    kMicrophoneAgc = 7,
    kCapturePin = 8,
};

// Builds wIndex of a class request: the unit id in the high byte, the control interface in the low
// one. Unit 2 on interface 0 gives 0x0200.
constexpr USHORT Unit(UCHAR id) {
    return USHORT(id << 8 | hs::kControlInterface);
}
// Builds wValue: the control selector in the high byte, the descriptor's channel in the low one,
// where 0 is the master channel. Selector 2 on channel 1 gives 0x0201.
constexpr USHORT Control(ULONG selector, UCHAR channel) {
    return USHORT(selector << 8 | channel);
}

// Compares the setup fields and the payload; wLength and the stalled mark are left out, so a test
// that cares about them must check them itself.
bool Same(const ControlTransfer& t, UCHAR type, UCHAR request, USHORT value, USHORT index,
          const Bytes& data) {
    return t.bmRequestType == type && t.bRequest == request && t.wValue == value &&
           t.wIndex == index && t.data == data;
}

// Prints one line per transfer for failure messages. The payload is appended byte by byte, so the
// size of the line buffer sets no limit on its length.
std::string Describe(const std::vector<ControlTransfer>& transfers) {
    std::string out;
    char line[96];
    for (const ControlTransfer& t : transfers) {
        std::snprintf(line, sizeof(line), "%02X %02X %04X %04X [", t.bmRequestType, t.bRequest,
                      t.wValue, t.wIndex);
        out += line;
        for (uint8_t b : t.data) {
            std::snprintf(line, sizeof(line), " %02X", b);
            out += line;
        }
        out += " ]\n";
    }
    return out;
}

// A headset with one playback path: IT 1 (streaming, `channels`) -> FU 2 -> OT 3 (speaker).
std::unique_ptr<sim::AudioDevice10> FeatureUnitHeadset(std::vector<ULONG> controls,
                                                       UCHAR controlSize = 1, UCHAR channels = 2) {
    // Entry 0 of `controls` belongs to the master channel and the entries after it to channels 1,
    // 2 and so on. The unit ids 1, 2 and 3 are fixed here, and tests look the feature unit up as
    // 2.
    sim::DescriptorBuilder b;
    b.Device(hs::kVendorId, hs::kProductId);
    b.Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, channels, 0)
        .FeatureUnit(2, 1, std::move(controls), controlSize)
        .OutputTerminal(3, USB_AUDIO_TERMINAL_SPEAKER, 2);
    return std::make_unique<sim::AudioDevice10>(b.Build());
}

class FeatureUnit10Test : public HeadsetModelTest {};

TEST_F(FeatureUnit10Test, NodesChainInsideEachUnitAndFollowTheirSourceUnits) {
    PlugDefaultHeadset();
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    struct Expected {
        ULONG id;
        ULONG type;
        std::vector<ULONG> sources;
    };
    // Inside a unit the ids run against the signal. The microphone path is pin 4, gain 7, volume
    // 6, mute 5, capture pin 8, and each node names the one before it as its source.
    const Expected kNodes[] = {
        {kPlaybackPin, kNodeInputTerminal, {}},
        {kPlaybackMute, kNodeMute, {kPlaybackVolume}},
        {kPlaybackVolume, kNodeVolume, {kPlaybackPin}},
        {kHeadphonePin, kNodeOutputTerminal, {kPlaybackMute}},
        {kMicrophonePin, kNodeInputTerminal, {}},
        {kMicrophoneMute, kNodeMute, {kMicrophoneVolume}},
        {kMicrophoneVolume, kNodeVolume, {kMicrophoneAgc}},
        {kMicrophoneAgc, kNodeAutomaticGain, {kMicrophonePin}},
        {kCapturePin, kNodeOutputTerminal, {kMicrophoneMute}},
    };
    ASSERT_EQ(function_->GetNodeCount(), std::size(kNodes));
    for (const Expected& e : kNodes) {
        ITopologyElement* node = Node(e.id);
        ASSERT_NE(node, nullptr) << e.id;
        EXPECT_EQ(node->GetType(), e.type) << e.id;
        // The count goes in as the room in the array and comes back as the number of ids written,
        // so it has to be set again for each node.
        ULONG ids[4] = {};
        ULONG count = 4;
        ASSERT_EQ(node->GetSourceIds(&count, ids), STATUS_SUCCESS);
        EXPECT_EQ(std::vector<ULONG>(ids, ids + count), e.sources) << e.id;
    }
    // Each unit's output end is its oldest node: the mute of a feature unit.
    ULONG output = 0;
    ASSERT_EQ(function_->FindUnit(hs::kPlaybackFeatureUnit)->GetOutputNodeId(&output),
              STATUS_SUCCESS);
    EXPECT_EQ(output, ULONG(kPlaybackMute));
}

TEST_F(FeatureUnit10Test, BindingReadsEachControlAndItsRangeAndTheStartWritesThemBack) {
    PlugDefaultHeadset();
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    const UCHAR fu = hs::kPlaybackFeatureUnit, mic = hs::kMicrophoneFeatureUnit;
    // The device's defaults: headphones at -20 dB on both channels, microphone at 0 dB.
    const std::vector<std::tuple<UCHAR, UCHAR, USHORT, USHORT, Bytes>> kExpected = {
        // Binding: the current value of every channel, the range on the first channel.
        {kClassIn, 0x81, Control(kControlMute, 0), Unit(fu), {0x00}},
        {kClassIn, 0x83, Control(kControlVolume, 1), Unit(fu), {0x00, 0x00}},
        {kClassIn, 0x82, Control(kControlVolume, 1), Unit(fu), {0x00, 0xC0}},
        {kClassIn, 0x84, Control(kControlVolume, 1), Unit(fu), {0x80, 0x00}},
        {kClassIn, 0x81, Control(kControlVolume, 1), Unit(fu), {0x00, 0xEC}},
        {kClassIn, 0x81, Control(kControlVolume, 2), Unit(fu), {0x00, 0xEC}},
        {kClassIn, 0x81, Control(kControlMute, 0), Unit(mic), {0x00}},
        {kClassIn, 0x83, Control(kControlVolume, 0), Unit(mic), {0x00, 0x1E}},
        {kClassIn, 0x82, Control(kControlVolume, 0), Unit(mic), {0x00, 0xF4}},
        {kClassIn, 0x84, Control(kControlVolume, 0), Unit(mic), {0x00, 0x01}},
        {kClassIn, 0x81, Control(kControlVolume, 0), Unit(mic), {0x00, 0x00}},
        {kClassIn, 0x81, Control(kControlAutomaticGain, 0), Unit(mic), {0x00}},
        // The stored values (here the device's own) go back to the device, node by node.
        {kClassOut, 0x01, Control(kControlMute, 0), Unit(fu), {0x00}},
        {kClassOut, 0x01, Control(kControlVolume, 1), Unit(fu), {0x00, 0xEC}},
        {kClassOut, 0x01, Control(kControlVolume, 2), Unit(fu), {0x00, 0xEC}},
        {kClassOut, 0x01, Control(kControlMute, 0), Unit(mic), {0x00}},
        {kClassOut, 0x01, Control(kControlVolume, 0), Unit(mic), {0x00, 0x00}},
        {kClassOut, 0x01, Control(kControlAutomaticGain, 0), Unit(mic), {0x00}},
    };
    // Plug has already emptied the capture, so this list holds just what BuildFunction sent.
    const std::vector<ControlTransfer> seen = TakeControlTransfers();
    // The sizes must match before the loop, which uses the index of a seen transfer to pick the
    // expected one.
    ASSERT_EQ(seen.size(), kExpected.size()) << Describe(seen);
    for (size_t i = 0; i < seen.size(); ++i) {
        const auto& [type, request, value, index, data] = kExpected[i];
        EXPECT_TRUE(Same(seen[i], type, request, value, index, data)) << "transfer " << i << "\n"
                                                                      << Describe(seen);
    }
    LONG max = 0, min = 0, res = 0;
    // The same range in node units: each wire word is multiplied by 256, so 0xC000 (-16384)
    // becomes -64 * 65536 and 0x0080 becomes 32768, half a decibel.
    ASSERT_EQ(Face<ILevelNode>(Node(kPlaybackVolume), IID_ILevelNode)->GetRange(&max, &min, &res),
              STATUS_SUCCESS);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(min, -64 * kDb);
    EXPECT_EQ(res, kDb / 2);
}

TEST_F(FeatureUnit10Test, LevelsAreClampedAndQuantisedOnTheWayToTheDevice) {
    PlugDefaultHeadset();
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    // Discards the transfers of the build, so that each case below finds its own request alone.
    TakeControlTransfers();
    auto* headphones = Face<ILevelNode>(Node(kPlaybackVolume), IID_ILevelNode);
    auto* microphone = Face<ILevelNode>(Node(kMicrophoneVolume), IID_ILevelNode);
    struct Case {
        ILevelNode* node;
        ULONG channel;
        LONG level;
        Bytes wire;     // what SET_CUR carries
        LONG cached;    // what the node then reports
        LONG onDevice;  // the device's value (1/256 dB)
    };
    // Clamping changes the cached level, quantising does not: -100 dB is remembered as -64 dB, but
    // 7.6 dB stays 7.6 in the cache while the 1 dB grid sends 7. Minus infinity passes the clamp
    // untouched and travels as 0x8000, although it lies below the -64 dB minimum.
    const Case kCases[] = {
        // -10.25 dB steps down to the 0.5 dB grid toward zero; the cache keeps what was asked.
        {headphones, 0, -10 * kDb - kDb / 4, {0x00, 0xF6}, -10 * kDb - kDb / 4, -10 * 256},
        {headphones, 1, -100 * kDb, {0x00, 0xC0}, -64 * kDb, -64 * 256},
        {headphones, 1, 3 * kDb, {0x00, 0x00}, 0, 0},
        {headphones,
         0,
         kLevelMinusInfinity,
         {0x00, 0x80},
         kLevelMinusInfinity,
         LONG(SHORT(0x8000))},
        {microphone, 0, 7 * kDb + kDb * 6 / 10, {0x00, 0x07}, 7 * kDb + kDb * 6 / 10, 7 * 256},
        {microphone, 0, -30 * kDb, {0x00, 0xF4}, -12 * kDb, -12 * 256},
    };
    for (const Case& c : kCases) {
        ASSERT_EQ(c.node->SetLevel(c.channel, c.level), STATUS_SUCCESS);
        const std::vector<ControlTransfer> seen = TakeControlTransfers();
        // One level set is one SET_CUR for one channel; the other channel is not rewritten and
        // nothing is read back over the bus.
        ASSERT_EQ(seen.size(), 1u) << Describe(seen);
        EXPECT_EQ(seen[0].data, c.wire) << c.level;
        LONG cached = 0;
        ASSERT_EQ(c.node->GetLevel(c.channel, &cached), STATUS_SUCCESS);
        EXPECT_EQ(cached, c.cached) << c.level;
        const UCHAR unit =
            c.node == headphones ? hs::kPlaybackFeatureUnit : hs::kMicrophoneFeatureUnit;
        // The playback volume sits on the descriptor's channels 1 and 2, so node channel 0 is wire
        // channel 1. The microphone's volume sits on the master channel, which is 0 in both
        // numberings.
        const UCHAR channel = c.node == headphones ? UCHAR(c.channel + 1) : 0;
        EXPECT_EQ(headset_->ControlValue(unit, USB_AUDIO_VOLUME_CONTROL, channel), c.onDevice);
    }
    // A channel the node does not have never reaches the device.
    EXPECT_EQ(headphones->SetLevel(2, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(TakeControlTransfers().empty());
}

TEST_F(FeatureUnit10Test, SwitchesGoToTheirUnitAndChannel) {
    PlugDefaultHeadset();
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    TakeControlTransfers();
    struct Case {
        ULONG node;
        UCHAR unit;
        ULONG selector;
    };
    // All three switches live on the master channel, hence channel 0 in each request. The
    // microphone's two share a unit and differ just in the selector.
    for (const Case& c :
         {Case{kPlaybackMute, hs::kPlaybackFeatureUnit, kControlMute},
          Case{kMicrophoneMute, hs::kMicrophoneFeatureUnit, kControlMute},
          Case{kMicrophoneAgc, hs::kMicrophoneFeatureUnit, kControlAutomaticGain}}) {
        auto* node = Face<ISwitchNode>(Node(c.node), IID_ISwitchNode);
        ASSERT_EQ(node->SetValue(0, 1), STATUS_SUCCESS);
        const std::vector<ControlTransfer> seen = TakeControlTransfers();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(Same(seen[0], kClassOut, 0x01, Control(c.selector, 0), Unit(c.unit), {0x01}))
            << Describe(seen);
        // The simulated device is asked directly, so this shows that the write took effect, while
        // GetValue below shows what the node reports.
        EXPECT_EQ(headset_->ControlValue(c.unit, UCHAR(c.selector), 0), 1);
        UCHAR value = 0;
        EXPECT_EQ(node->GetValue(0, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, 1);
        // A switch with one channel accepts index 0 and refuses index 1.
        EXPECT_EQ(node->GetValue(1, &value), STATUS_INVALID_PARAMETER);
    }
}

TEST_F(FeatureUnit10Test, ValuesComeBackAfterARestartOfTheMachine) {
    PlugDefaultHeadset();
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    // Node channel 1 is the descriptor's channel 2. Channel 1 of the descriptor is left alone, so
    // the test can tell a restored value from an untouched one.
    Face<ILevelNode>(Node(kPlaybackVolume), IID_ILevelNode)->SetLevel(1, -6 * kDb);
    Face<ISwitchNode>(Node(kPlaybackMute), IID_ISwitchNode)->SetValue(0, 1);
    Face<ISwitchNode>(Node(kMicrophoneAgc), IID_ISwitchNode)->SetValue(0, 1);

    // A fresh headset starts at its defaults; the driver puts the stored values back.
    Restart(sim::MakeDefaultHeadset());
    // Checked before the build: the new headset still has its default on the channel that was
    // changed, so the -6 dB seen later must have come from the driver's settings.
    ASSERT_EQ(headset_->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2),
              -20 * 256);
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    EXPECT_EQ(headset_->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1),
              -20 * 256);
    EXPECT_EQ(headset_->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2),
              -6 * 256);
    EXPECT_EQ(headset_->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
    EXPECT_EQ(
        headset_->ControlValue(hs::kMicrophoneFeatureUnit, USB_AUDIO_AUTOMATIC_GAIN_CONTROL, 0), 1);
    LONG level = 0;
    // The node's own level has to be restored along with the device's, or readers would see a
    // different volume from the one in force.
    Face<ILevelNode>(Node(kPlaybackVolume), IID_ILevelNode)->GetLevel(1, &level);
    EXPECT_EQ(level, -6 * kDb);
}

// Settings are written after the plug, because they need fdo_, and before the build, because the
// build picks them up. The name holds the node id and then the endpoint kind, each padded to two
// places; the last argument is the channel.
TEST_F(FeatureUnit10Test, StoredValuesOutsideTheControlsRangeNeverReachTheDevice) {
    PlugDefaultHeadset();
    // Settings as a hand-edited registry or an INI file might leave them.
    LONG loud = 20 * kDb;
    ASSERT_EQ(
        AccessIndexedSettingsValue(fdo_, kSettingsWrite, &loud, sizeof(loud), u"Unit02_ 0_", 0),
        STATUS_SUCCESS);
    UCHAR mute = 7;
    ASSERT_EQ(AccessIndexedSettingsValue(fdo_, kSettingsWrite, &mute, 1, u"Unit01_ 0_", 0),
              STATUS_SUCCESS);
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    EXPECT_EQ(headset_->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1), 0);
    // Starts at a value other than the expected one, so that a GetLevel which wrote nothing would
    // be noticed. The 9 used for the switch below serves the same end.
    LONG level = 1;
    Face<ILevelNode>(Node(kPlaybackVolume), IID_ILevelNode)->GetLevel(0, &level);
    EXPECT_EQ(level, 0);
    // A switch is 0 or 1: the stray 7 is not taken, the device keeps its own value.
    UCHAR value = 9;
    Face<ISwitchNode>(Node(kPlaybackMute), IID_ISwitchNode)->GetValue(0, &value);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(headset_->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 0);
}

// The context is the address of the test's vector. The notification is copied into it, so the test
// can inspect it after the callback has returned.
void RecordChange(PVOID context, PVOID argument, PVOID) {
    static_cast<std::vector<AudioHalNotification>*>(context)->push_back(
        *static_cast<AudioHalNotification*>(argument));
}

TEST_F(FeatureUnit10Test, AnEndpointKindBringsItsOwnStoredValuesAndIsAnnounced) {
    PlugDefaultHeadset();
    // Kind 1 (speakers) has the microphone mute (node 5) on; kind 0, the one at start, has none.
    UCHAR on = 1;
    // Node 5 with kind 1 in the name; nothing is stored for kind 0, so there the device's own
    // value is taken up instead.
    ASSERT_EQ(AccessIndexedSettingsValue(fdo_, kSettingsWrite, &on, 1, u"Unit05_ 1_", 0),
              STATUS_SUCCESS);
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    // The mute must be off before the switch of kind, otherwise the 1 seen afterwards would prove
    // nothing.
    ASSERT_EQ(headset_->ControlValue(hs::kMicrophoneFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 0);
    std::vector<AudioHalNotification> seen;
    PVOID registration = nullptr;
    ASSERT_EQ(function_->RegisterCallback(RecordChange, &seen, &registration), STATUS_SUCCESS);
    auto* listener = Face<IEndpointKindListener>(Node(kMicrophoneMute), IID_IEndpointKindListener);
    // The callback object passed here is what carries the announcement. The later call passes null
    // and still updates the device, but adds no notification.
    ASSERT_EQ(listener->SetEndpointKind(1, function_->GetCallbackObject()), STATUS_SUCCESS);
    EXPECT_EQ(headset_->ControlValue(hs::kMicrophoneFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, 1u);
    EXPECT_EQ(seen[0].one, 1u);
    EXPECT_EQ(seen[0].elementId, ULONG(kMicrophoneMute));
    // Back on kind 0 the device follows that kind's value (the device's own, off), quietly.
    ASSERT_EQ(listener->SetEndpointKind(0, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(headset_->ControlValue(hs::kMicrophoneFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 0);
    EXPECT_EQ(seen.size(), 1u);
    // The registration holds the address of the local vector, so it must end before the vector
    // goes out of scope.
    function_->UnregisterCallback(registration);
}

// Callers count a control's channels from 0 and see just the channels that have the control. The
// unit turns such an index into the descriptor's channel, which is what goes into wValue.
TEST_F(FeatureUnit10Test, NodeChannelsMapOntoTheDescriptorsChannels) {
    struct Case {
        const char* what;
        std::vector<ULONG> controls;
        UCHAR channels;
        ULONG selector;
        ULONG expectedCount;
        ULONG index;
        UCHAR wire;  // the channel in wValue
    };
    // A master mute followed by one volume for each of eight channels, nine entries in all.
    const std::vector<ULONG> eight = {sim::kMute,   sim::kVolume, sim::kVolume,
                                      sim::kVolume, sim::kVolume, sim::kVolume,
                                      sim::kVolume, sim::kVolume, sim::kVolume};
    // Index 1 of a two-channel volume is wire channel 2, while a mute found in the master entry is
    // wire channel 0. If just entry 1 has the mute, index 0 means channel 1. With eight channels,
    // index 4 goes out as 7 and index 6 as 5, whereas index 2 keeps its natural number 3.
    const Case kCases[] = {
        {"two channels", {sim::kMute, sim::kVolume, sim::kVolume}, 2, kControlVolume, 2, 1, 2},
        {"master only", {sim::kMute, sim::kVolume, sim::kVolume}, 2, kControlMute, 1, 0, 0},
        {"channel 1 only", {sim::kVolume, sim::kMute | sim::kVolume}, 1, kControlMute, 1, 0, 1},
        {"eight: 5 goes as 7", eight, 8, kControlVolume, 8, 4, 7},
        {"eight: 7 goes as 5", eight, 8, kControlVolume, 8, 6, 5},
        {"eight: 3 stays", eight, 8, kControlVolume, 8, 2, 3},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Plug(FeatureUnitHeadset(c.controls, 1, c.channels));
        ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
        TakeControlTransfers();
        // The cast is sound because the function double makes a CFeatureUnit10 for each feature
        // unit descriptor, and unit 2 is one in this headset.
        auto* unit = static_cast<CFeatureUnit10*>(function_->FindUnit(2));
        ULONG count = 0;
        ASSERT_EQ(unit->GetChannelCount(c.selector, &count), STATUS_SUCCESS);
        EXPECT_EQ(count, c.expectedCount);
        // The type of the value has to suit the control: a level is passed as a LONG, a switch as
        // a UCHAR.
        if (c.selector == kControlVolume)
            EXPECT_EQ(unit->SetControl(c.selector, c.index, LONG(-kDb)), STATUS_SUCCESS);
        else
            EXPECT_EQ(unit->SetControl(c.selector, c.index, UCHAR(1)), STATUS_SUCCESS);
        const std::vector<ControlTransfer> seen = TakeControlTransfers();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].wValue, Control(c.selector, c.wire));
        // The count is one past the last valid index, so it must be refused whatever the control.
        EXPECT_EQ(unit->SetControl(c.selector, count, UCHAR(1)), STATUS_INVALID_PARAMETER);
        // Each round plugs a headset of its own, so the function, adapter and device objects of
        // this one must go first.
        Teardown();
    }
}

TEST_F(FeatureUnit10Test, LevelsTravelAsQuarterAndHundredTwentyEighthDecibels) {
    // A single master entry carries all three controls, so index 0 is wire channel 0 throughout.
    Plug(FeatureUnitHeadset({sim::kMute | sim::kVolume | sim::kBass}, 1, 2));
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    TakeControlTransfers();
    auto* unit = static_cast<CFeatureUnit10*>(function_->FindUnit(2));
    struct Case {
        ULONG selector;
        LONG level;
        Bytes wire;
    };
    // Volume is a word in 1/256 dB and bass a byte in quarter decibels. 0xFFFB0000 is -5 dB and
    // goes as 0xFB00; a bass of 3 dB is 12 quarters, 0x0C, and -2 dB is -8 quarters, 0xF8.
    const Case kCases[] = {
        {kControlVolume, LONG(0xFFFB0000), {0x00, 0xFB}},
        {kControlVolume, kLevelMinusInfinity, {0x00, 0x80}},
        {kControlBass, 0x00030000, {0x0C}},
        {kControlBass, -2 * kDb, {0xF8}},
    };
    for (const Case& c : kCases) {
        ASSERT_EQ(unit->SetControl(c.selector, 0, c.level), STATUS_SUCCESS);
        const std::vector<ControlTransfer> seen = TakeControlTransfers();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].data, c.wire) << c.level;
    }
    // Reads convert back: the word 0xFB00 is -5 dB, the byte 0xF8 is -2 dB.
    headset_->SetControlValue(2, USB_AUDIO_VOLUME_CONTROL, 0, LONG(SHORT(0xFB00)));
    LONG level = 0;
    ASSERT_EQ(unit->GetControl(kControlVolume, 0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, LONG(0xFFFB0000));
    // The bass byte is still the 0xF8 left by the last case above.
    ASSERT_EQ(unit->GetControl(kControlBass, 0, &level), STATUS_SUCCESS);
    EXPECT_EQ(level, LONG(0xFFFE0000));
}

TEST_F(FeatureUnit10Test, ARangeIsDeliveredWholeOrNotAtAll) {
    PlugDefaultHeadset();
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    auto* unit = static_cast<CFeatureUnit10*>(function_->FindUnit(hs::kPlaybackFeatureUnit));
    // The maximum is requested before the minimum, so it has already arrived when this stall hits.
    // The three results must be held back until all of them are in.
    bus_->InjectFault({plat::UsbFault::Kind::Stall, 0, USB_AUDIO_GET_MIN});
    LONG max = 11, min = 22, res = 33;
    EXPECT_NE(unit->GetRange(kControlVolume, &max, &min, &res), STATUS_SUCCESS);
    EXPECT_EQ(max, 11);
    EXPECT_EQ(min, 22);
    EXPECT_EQ(res, 33);
    // The playback unit has mute and volume but no treble, so there is no range to ask for.
    EXPECT_EQ(unit->GetRange(kControlTreble, &max, &min, &res), STATUS_UNSUCCESSFUL);
}

TEST_F(FeatureUnit10Test, MalformedFeatureUnitsAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> descriptor;
        NTSTATUS status;
    };
    // The bytes are length, type, subtype, unit id, source id, control size, then the control
    // entries and a string index. In the first case both entries hold 0x02, volume without the
    // mute bit 0x01. In the third the control size is 2 but one byte is left, too little for the
    // master entry.
    const Case kCases[] = {
        {"no mute", {9, 0x24, 0x06, 2, 1, 1, 0x02, 0x02, 0}, STATUS_INSUFFICIENT_RESOURCES},
        {"control size 0", {8, 0x24, 0x06, 2, 1, 0, 0x01, 0}, STATUS_INVALID_PARAMETER},
        {"no master entry", {7, 0x24, 0x06, 2, 1, 2, 0x01}, STATUS_INVALID_PARAMETER},
        {"too short", {5, 0x24, 0x06, 2, 1}, STATUS_INVALID_PARAMETER},
        {"not a feature unit", {9, 0x24, 0x05, 2, 1, 1, 0x01, 0x02, 0}, STATUS_INVALID_PARAMETER},
    };
    PlugDefaultHeadset();
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    for (const Case& c : kCases) {
        auto* unit = new (NonPagedPool, kTestTag) CFeatureUnit10(0);
        // This reference belongs to the test, and the Release at the end of the round gives it
        // back.
        unit->AddRef();
        // A refused descriptor must leave no trace: the function keeps its node count and the unit
        // holds no nodes.
        const ULONG nodes = function_->GetNodeCount();
        EXPECT_EQ(unit->Parse(c.descriptor.data(), function_, function_), c.status) << c.what;
        EXPECT_EQ(function_->GetNodeCount(), nodes) << c.what;
        EXPECT_EQ(unit->NodeCount(), 0u) << c.what;
        unit->Release();
    }
}

TEST_F(FeatureUnit10Test, EveryAllocationFailureWhileBuildingLeavesNothingBehind) {
    PlugDefaultHeadset();
    // How many allocations a whole build makes.
    const ULONGLONG before = TotalAllocations();
    ASSERT_EQ(BuildFunction(), STATUS_SUCCESS);
    const ULONGLONG allocations = TotalAllocations() - before;
    DropFunction();
    // Guards against a loop that would pass by doing next to nothing because the count came out
    // too small.
    ASSERT_GT(allocations, 40u);
    // Round n lets n - 1 allocations succeed and fails the next, so the failure point moves
    // through the whole build.
    for (ULONG nth = 1; nth <= allocations; ++nth) {
        plat::ScopedPoolFailures failures;
        plat::FailNthPoolAllocation(plat::kAnyPoolTag, nth);
        // The status is ignored on purpose: the round asks that the build survives and cleans up,
        // not how it reports the failure.
        BuildFunction();
        // Failures are switched off before the drop, so that releasing a half-built function runs
        // with a working pool.
        plat::ClearPoolFailures();
        DropFunction();
    }
    // The fixture's leak report covers every round.
}

}  // namespace
}  // namespace dmtest
