// Level nodes whose device refuses a write: the refusal reaches the caller and the node keeps the
// level the device holds (a master set stops at the refused channel), a restore goes on past it,
// and the software volume, whose gain plays the level whatever the device says, keeps the level
// it plays.
#include <gtest/gtest.h>

#include <vector>

#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/nodes/node_settings.h"
#include "driver/device/nodes/unit_level_node.h"
#include "driver/device/tests/refusing_control_fixture.h"

namespace {

using dtest::kRefused;
constexpr ULONG kTag = dtest::kRefusingTag;
constexpr LONG kDb = 65536;         // 1 dB in 16.16
constexpr LONG kStart = -20 * kDb;  // every channel's level when the node binds
constexpr ULONG kSpeakerKind = 1;   // an endpoint kind whose nodes show every channel

// A feature unit's level control of three channels that refuses writes to the channels listed.
class CTestDoubleRefusingControl : public dtest::CLevelControlDouble {
public:
    CTestDoubleRefusingControl() : CLevelControlDouble(3, kStart, -64 * kDb, 0, kDb / 2) {}
};

class RefusedLevelTest
    : public dtest::RefusingControlTest<CTestDoubleRefusingControl, CUnitLevelNode> {
protected:
    template <class T>
    T* Bound(T* node) {
        return RefusingControlTest::Bound(node, 2);
    }
    // Each node its own element, so that none finds another's stored levels.
    CUnitLevelNode* Node(ULONG type) {
        return Bound(new (NonPagedPool, kTag) CUnitLevelNode(nextElement_++, type));
    }
    std::vector<LONG> Levels(CUnitLevelNode* node) const {
        return ChannelReads<LONG>(
            [node](ULONG channel, LONG* level) { return node->GetLevel(channel, level); }, 0);
    }

    ULONG nextElement_ = 1;
};

TEST_F(RefusedLevelTest, ARefusedSetFailsWithTheDevicesStatusAndKeepsTheLevelTheDeviceHolds) {
    struct Case {
        const char* what;
        ULONG type;
        LONG level;
    };
    const Case kCases[] = {
        {"volume", kNodeVolume, -10 * kDb},
        {"volume to silence", kNodeVolume, kLevelMinusInfinity},
        {"volume beyond the range", kNodeVolume, 30 * kDb},
        {"treble to its bottom", kNodeTreble, kLevelMinusInfinity},
        {"one channel of a device level", kNodeDeviceLevel, -3 * kDb},
    };
    for (const Case& c : kCases) {
        CUnitLevelNode* node = Node(c.type);
        control_->refused = {1};
        EXPECT_EQ(node->SetLevel(1, c.level), kRefused) << c.what;
        EXPECT_EQ(control_->writes, std::vector<ULONG>{1}) << c.what;
        EXPECT_EQ(Levels(node), (std::vector<LONG>{kStart, kStart, kStart})) << c.what;
        // The channels the device takes still change, and report it.
        EXPECT_EQ(node->SetLevel(2, -7 * kDb), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Levels(node), (std::vector<LONG>{kStart, kStart, -7 * kDb})) << c.what;
        control_->refused.clear();
        EXPECT_EQ(node->SetLevel(1, -7 * kDb), STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Levels(node)[1], -7 * kDb) << c.what;
        control_->device[1] = control_->device[2] = kStart;
    }
}

TEST_F(RefusedLevelTest, AMasterSetStopsAtTheFirstRefusedChannelAndReportsIt) {
    CUnitLevelNode* node = Node(kNodeDeviceLevel);
    control_->refused = {1};
    EXPECT_EQ(node->SetLevel(kMasterChannel, -9 * kDb), kRefused);
    // Channel 0 took the level and keeps it; the refused one and those after it never changed.
    EXPECT_EQ(control_->writes, (std::vector<ULONG>{0, 1}));
    EXPECT_EQ(Levels(node), (std::vector<LONG>{-9 * kDb, kStart, kStart}));
    EXPECT_EQ(control_->device[2], kStart);

    control_->refused = {0};
    control_->writes.clear();
    EXPECT_EQ(node->SetLevel(kMasterChannel, -4 * kDb), kRefused);
    EXPECT_EQ(control_->writes, std::vector<ULONG>{0});
    EXPECT_EQ(Levels(node), (std::vector<LONG>{-9 * kDb, kStart, kStart}));

    control_->refused.clear();
    EXPECT_EQ(node->SetLevel(kMasterChannel, -4 * kDb), STATUS_SUCCESS);
    EXPECT_EQ(Levels(node), (std::vector<LONG>{-4 * kDb, -4 * kDb, -4 * kDb}));
}

TEST_F(RefusedLevelTest, AKindsStoredLevelTheDeviceRefusesIsNotTaken) {
    CUnitLevelNode* node = Node(kNodeVolume);
    const LONG speakers = -8 * kDb;
    for (ULONG channel = 0; channel < 3; ++channel)
        WriteNodeChannelValue(fdo_, node->GetId(), kSpeakerKind, channel, &speakers,
                              sizeof(speakers));
    control_->refused = {1};
    EXPECT_EQ(node->SetEndpointKind(kSpeakerKind, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(control_->writes, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(Levels(node), (std::vector<LONG>{speakers, kStart, speakers}));
    EXPECT_EQ(control_->device[1], kStart);
    // The kind keeps its level for the channel, which comes when the device takes it.
    LONG stored = 0;
    ASSERT_TRUE(
        ReadNodeChannelValue(fdo_, node->GetId(), kSpeakerKind, 1, &stored, sizeof(stored)));
    EXPECT_EQ(stored, speakers);
    control_->refused.clear();
    EXPECT_EQ(node->SetEndpointKind(kSpeakerKind, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Levels(node), (std::vector<LONG>{speakers, speakers, speakers}));
}

TEST_F(RefusedLevelTest, ARestoreGoesOnPastARefusedChannel) {
    CUnitLevelNode* node = Node(kNodeVolume);
    ASSERT_EQ(node->SetLevel(0, -5 * kDb), STATUS_SUCCESS);
    ASSERT_EQ(node->SetLevel(2, -6 * kDb), STATUS_SUCCESS);
    // A headset that woke up at its defaults and will not take channel 0 any more.
    control_->device[0] = control_->device[2] = kStart;
    control_->refused = {0};
    control_->writes.clear();
    EXPECT_EQ(node->RestoreState(), STATUS_SUCCESS);
    EXPECT_EQ(control_->writes, (std::vector<ULONG>{0, 1, 2}));
    EXPECT_EQ(control_->device[2], -6 * kDb);
    // The refused channel keeps its level for the next restore.
    EXPECT_EQ(Levels(node), (std::vector<LONG>{-5 * kDb, kStart, -6 * kDb}));
}

TEST_F(RefusedLevelTest, TheSoftwareVolumePlaysAndKeepsALevelItsDeviceRefuses) {
    auto* volume = Bound(new (NonPagedPool, kTag) CSoftwareVolumeNode(1));
    ASSERT_EQ(volume->InitGains(), STATUS_SUCCESS);
    control_->refused = {1};
    struct Case {
        LONG level;
        LONG kept;
        float gain;
    };
    const Case kCases[] = {
        {-6 * kDb, -6 * kDb, 0.501187f},
        {12 * kDb, 0, 1.0f},
        {kLevelMinusInfinity, kLevelMinusInfinity, 0.0f},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(volume->SetLevel(1, c.level), STATUS_SUCCESS) << c.level;
        LONG level = 0;
        ASSERT_EQ(volume->GetLevel(1, &level), STATUS_SUCCESS);
        EXPECT_EQ(level, c.kept);
        EXPECT_NEAR(volume->Gain(1), c.gain, 1e-5) << c.level;
        EXPECT_EQ(control_->device[1], kStart);
    }
    EXPECT_EQ(volume->SetLevel(3, 0), STATUS_INVALID_PARAMETER);
}

}  // namespace
