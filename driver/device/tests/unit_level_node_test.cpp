// Level nodes whose device refuses a write: the refusal reaches the caller and the node keeps the
// level the device holds (a master set stops at the refused channel), a restore goes on past it,
// and the software volume, whose gain plays the level whatever the device says, keeps the level
// it plays.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/nodes/unit_level_node.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"
constexpr LONG kDb = 65536;         // 1 dB in 16.16
constexpr LONG kStart = -20 * kDb;  // every channel's level when the node binds
constexpr NTSTATUS kRefused = STATUS_DEVICE_DATA_ERROR;

// A feature unit's level control of three channels that refuses writes to the channels listed.
class CTestDoubleRefusingControl : public IFeatureLevelControl, public CUnknown {
public:
    CTestDoubleRefusingControl() : CUnknown(nullptr) {}
    DECLARE_STD_UNKNOWN()
    NTSTATUS GetControl(ULONG, ULONG channel, PLONG level) override {
        *level = device[channel];
        return STATUS_SUCCESS;
    }
    NTSTATUS SetControl(ULONG, ULONG channel, LONG level) override {
        writes.push_back(channel);
        if (refused.count(channel))
            return kRefused;
        device[channel] = level;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetRange(ULONG, PLONG max, PLONG min, PLONG res) override {
        *max = 0;
        *min = -64 * kDb;
        *res = kDb / 2;
        return STATUS_SUCCESS;
    }
    NTSTATUS GetChannelCount(ULONG, PULONG count) override {
        *count = 3;
        return STATUS_SUCCESS;
    }
    LONG device[3] = {kStart, kStart, kStart};
    std::set<ULONG> refused;
    std::vector<ULONG> writes;  // channels, in the order the node wrote them
};
NTSTATUS CTestDoubleRefusingControl::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && IsEqualGUID(id, IID_IFeatureLevelControl)) {
        *out = static_cast<IFeatureLevelControl*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

class RefusedLevelTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = plat::TakePoolSnapshot();
        control_ = new (NonPagedPool, kTag) CTestDoubleRefusingControl();
        control_->AddRef();
    }
    void TearDown() override {
        for (CUnitLevelNode* node : nodes_)
            node->Release();
        control_->Release();
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetKernel();
    }
    template <class T>
    T* Bound(T* node) {
        node->AddRef();
        nodes_.push_back(node);
        EXPECT_EQ(node->Bind(static_cast<IFeatureLevelControl*>(control_), 2, nullptr),
                  STATUS_SUCCESS);
        control_->writes.clear();
        return node;
    }
    CUnitLevelNode* Node(ULONG type) {
        return Bound(new (NonPagedPool, kTag) CUnitLevelNode(1, type));
    }
    std::vector<LONG> Levels(CUnitLevelNode* node) {
        std::vector<LONG> levels;
        for (ULONG c = 0; c < 3; ++c) {
            LONG level = 0;
            EXPECT_EQ(node->GetLevel(c, &level), STATUS_SUCCESS);
            levels.push_back(level);
        }
        return levels;
    }

    CTestDoubleRefusingControl* control_ = nullptr;
    std::vector<CUnitLevelNode*> nodes_;
    plat::PoolSnapshot pool_;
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
