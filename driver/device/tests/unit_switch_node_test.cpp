// Switch nodes whose device refuses a write: the refusal reaches the caller and the node, like its
// settings, keeps the value the device holds, whatever the switch (mute, automatic gain, loudness,
// the device's own switch); a restore goes on past a refused channel.
#include <gtest/gtest.h>

#include <vector>

#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/nodes/node_settings.h"
#include "driver/device/nodes/unit_switch_node.h"
#include "driver/device/tests/refusing_control_fixture.h"

namespace {

using dtest::kRefused;
constexpr ULONG kTag = dtest::kRefusingTag;
constexpr ULONG kElement = 5;
constexpr ULONG kSpeakerKind = 1;  // an endpoint kind whose nodes show every channel

// A feature unit's switch control of three channels, all off, that refuses writes to the channels
// listed.
class CTestDoubleRefusingSwitch : public dtest::CSwitchControlDouble {
public:
    CTestDoubleRefusingSwitch() : CFeatureControlDouble(3, 0) {}
};

class RefusedSwitchTest
    : public dtest::RefusingControlTest<CTestDoubleRefusingSwitch, CUnitSwitchNode> {
protected:
    CUnitSwitchNode* Node(ULONG type, ULONG element = kElement) {
        return Bound(new (NonPagedPool, kTag) CUnitSwitchNode(element, type), 1);
    }
    std::vector<UCHAR> Values(CUnitSwitchNode* node) const {
        return ChannelReads<UCHAR>(
            [node](ULONG channel, UCHAR* value) { return node->GetValue(channel, value); }, 0xEE);
    }
    // What the settings hold for a channel (kind 0), or 0xEE when they hold nothing.
    UCHAR Stored(ULONG channel, ULONG element = kElement) {
        UCHAR value = 0xEE;
        ReadNodeChannelValue(fdo_, element, 0, channel, &value, 1);
        return value;
    }
};

TEST_F(RefusedSwitchTest, ARefusedSetFailsWithTheDevicesStatusAndKeepsWhatTheDeviceHolds) {
    struct Case {
        const char* what;
        ULONG type;
    };
    const Case kCases[] = {
        {"mute", kNodeMute},
        {"automatic gain", kNodeAutomaticGain},
        {"loudness", kNodeLoudness},
        {"the device's switch", kNodeDeviceSwitch},
    };
    ULONG element = kElement;
    for (const Case& c : kCases) {
        CUnitSwitchNode* node = Node(c.type, ++element);
        control_->refused = {1};
        EXPECT_EQ(node->SetValue(1, 1), kRefused) << c.what;
        EXPECT_EQ(control_->writes, std::vector<ULONG>{1}) << c.what;
        EXPECT_EQ(Values(node), (std::vector<UCHAR>{0, 0, 0})) << c.what;
        EXPECT_EQ(Stored(1, element), 0xEE) << c.what;
        // The channels the device takes still change, and report it.
        EXPECT_EQ(node->SetValue(2, 1), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Values(node), (std::vector<UCHAR>{0, 0, 1})) << c.what;
        EXPECT_EQ(Stored(2, element), 1) << c.what;
        control_->refused.clear();
        EXPECT_EQ(node->SetValue(1, 1), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Values(node)[1], 1) << c.what;
        EXPECT_EQ(Stored(1, element), 1) << c.what;
        // The next switch starts from a device at off.
        for (ULONG channel = 0; channel < 3; ++channel)
            ASSERT_EQ(node->SetValue(channel, 0), STATUS_SUCCESS);
    }
}

TEST_F(RefusedSwitchTest, AKindsStoredValueTheDeviceRefusesIsNotTaken) {
    CUnitSwitchNode* node = Node(kNodeMute);
    // The speakers' kind holds every channel muted.
    const UCHAR muted = 1;
    for (ULONG channel = 0; channel < 3; ++channel)
        WriteNodeChannelValue(fdo_, kElement, kSpeakerKind, channel, &muted, 1);
    control_->refused = {1};
    EXPECT_EQ(node->SetEndpointKind(kSpeakerKind, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(control_->writes, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(Values(node), (std::vector<UCHAR>{1, 0, 1}));
    EXPECT_EQ(control_->device[1], 0);
    // The kind keeps its value for the channel, which comes when the device takes it.
    UCHAR stored = 0xEE;
    ASSERT_TRUE(ReadNodeChannelValue(fdo_, kElement, kSpeakerKind, 1, &stored, 1));
    EXPECT_EQ(stored, 1);
    control_->refused.clear();
    EXPECT_EQ(node->SetEndpointKind(kSpeakerKind, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Values(node), (std::vector<UCHAR>{1, 1, 1}));
    EXPECT_EQ(control_->device[1], 1);
}

TEST_F(RefusedSwitchTest, ARestoreGoesOnPastARefusedChannel) {
    CUnitSwitchNode* node = Node(kNodeMute);
    ASSERT_EQ(node->SetValue(0, 1), STATUS_SUCCESS);
    ASSERT_EQ(node->SetValue(2, 1), STATUS_SUCCESS);
    // A headset that woke up unmuted and will not take channel 0 any more.
    control_->device[0] = control_->device[2] = 0;
    control_->refused = {0};
    control_->writes.clear();
    EXPECT_EQ(node->RestoreState(), STATUS_SUCCESS);
    EXPECT_EQ(control_->writes, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(control_->device[2], 1);
    // The refused channel keeps its value for the next restore.
    EXPECT_EQ(Values(node), (std::vector<UCHAR>{1, 0, 1}));
    control_->refused.clear();
    EXPECT_EQ(node->RestoreState(), STATUS_SUCCESS);
    EXPECT_EQ(control_->device[0], 1);
}

}  // namespace
