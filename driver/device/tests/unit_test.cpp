// The unit base: the descriptor copy, the chain inside a unit, feeding a unit from outside, its
// output end and the node a status change names.
#include <gtest/gtest.h>

#include <vector>

#include "driver/device/nodes/mux_node.h"
#include "driver/device/nodes/pin_node.h"
#include "driver/device/units/unit.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kTag = 0x74736554;  // "Test"
// The first byte, 8, equals the array's size, which DescriptorLength() is expected to report, so
// the two must change together.
const UCHAR kDescriptor[] = {8, 0x24, 0x06, 2, 1, 1, 0x03, 0};

// Gives each test a fresh owner and an empty unit, each held by one reference of the fixture's
// own, and checks at the end that releasing both returns everything to the pool.
class UnitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Taken before the first allocation, so that the report in TearDown covers the owner, the
        // unit and the nodes added to it.
        pool_ = plat::TakePoolSnapshot();
        owner_ = new (NonPagedPool, kTag) CAudioHal(nullptr);
        owner_->AddRef();
        unit_ = new (NonPagedPool, kTag) CUnit(0);
        unit_->AddRef();
    }
    void TearDown() override {
        unit_->Release();
        owner_->Release();
        // Must follow both releases, or objects still alive would be reported as leaks.
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetKernel();
    }
    // Adds nodes to the unit in creation order (the unit keeps them newest first).
    std::vector<ITopologyElement*> AddNodes(std::vector<std::pair<ULONG, ULONG>> idAndType) {
        // These pointers carry no reference of their own: they are good only as long as the unit
        // keeps the nodes.
        std::vector<ITopologyElement*> nodes;
        for (auto [id, type] : idAndType) {
            ITopologyElement* node = nullptr;
            if (type == kNodeSelector) {
                node = new (NonPagedPool, kTag) CMuxNode(id);
                // Three zero ids fix the selector's list size at 3 and show up unchanged when a
                // later list is ignored.
                const ULONG sources[3] = {};
                node->SetSourceIds(3, sources);
            } else {
                node = new (NonPagedPool, kTag) CTopologyElement(id, type);
                // No node here has the id 99, so reading it back means that nothing has relinked
                // the node. An input terminal gets no source and reads back an empty list.
                const ULONG initial = 99;
                if (type != kNodeInputTerminal)
                    node->SetSourceIds(1, &initial);
            }
            // Holds the node across AddNode; after the Release below, the unit's reference is what
            // keeps it alive.
            node->AddRef();
            EXPECT_EQ(unit_->AddNode(node), STATUS_SUCCESS);
            node->Release();
            nodes.push_back(node);
        }
        return nodes;
    }
    static std::vector<ULONG> Sources(ITopologyElement* node) {
        ULONG ids[8] = {};
        // Goes in as the room in ids and comes back as the number of sources, which sizes the
        // result.
        ULONG count = 8;
        node->GetSourceIds(&count, ids);
        return std::vector<ULONG>(ids, ids + count);
    }

    CAudioHal* owner_ = nullptr;
    CUnit* unit_ = nullptr;
    plat::PoolSnapshot pool_;
};

TEST_F(UnitTest, TheDescriptorIsCopiedOnlyWithAnOwner) {
    // The fixture's own snapshot predates the owner and the unit, so it could not show that the
    // refused calls allocate nothing.
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    EXPECT_EQ(unit_->SetDescriptor(kDescriptor, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit_->SetDescriptor(nullptr, owner_), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(plat::PoolLeakReport(before), "");  // nothing allocated
    EXPECT_EQ(unit_->AddNode(nullptr), STATUS_INVALID_PARAMETER);
    ULONG id = 0;
    EXPECT_EQ(unit_->GetOutputNodeId(&id), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(unit_->SetDescriptor(kDescriptor, owner_), STATUS_SUCCESS);
    EXPECT_EQ(unit_->DescriptorLength(), sizeof(kDescriptor));
    EXPECT_EQ(unit_->Owner(), owner_);
    // A descriptor alone gives the unit no ends: without nodes there is neither an output to name
    // nor an input to feed.
    EXPECT_EQ(unit_->GetOutputNodeId(&id), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(unit_->SetInputSources(1, &id), STATUS_UNSUCCESSFUL);
}

TEST_F(UnitTest, TheNewestNodeIsTheInputEndOfTheChain) {
    ASSERT_EQ(unit_->SetDescriptor(kDescriptor, owner_), STATUS_SUCCESS);
    // Created as 1, 2, 3 and kept as 3, 2, 1: each node is fed by the one created just after it,
    // the last keeps its source, and the first is the output end.
    auto nodes = AddNodes({{1, kNodeMute}, {2, kNodeVolume}, {3, kNodeTreble}});
    ASSERT_EQ(unit_->LinkNodes(), STATUS_SUCCESS);
    EXPECT_EQ(Sources(nodes[0]), std::vector<ULONG>{2});   // mute <- volume
    EXPECT_EQ(Sources(nodes[1]), std::vector<ULONG>{3});   // volume <- treble
    EXPECT_EQ(Sources(nodes[2]), std::vector<ULONG>{99});  // treble as it was
    ULONG output = 0;
    ASSERT_EQ(unit_->GetOutputNodeId(&output), STATUS_SUCCESS);
    EXPECT_EQ(output, 1u);
}

TEST_F(UnitTest, OutputPinsHangSideBySideBehindTheTypeChoice) {
    ASSERT_EQ(unit_->SetDescriptor(kDescriptor, owner_), STATUS_SUCCESS);
    // In a plain chain 5 would be fed by 6; as output terminals both take 7 instead, and the first
    // created, 5, still names the output.
    auto nodes =
        AddNodes({{5, kNodeOutputTerminal}, {6, kNodeOutputTerminal}, {7, kNodeProcessing}});
    ASSERT_EQ(unit_->LinkNodes(), STATUS_SUCCESS);
    EXPECT_EQ(Sources(nodes[0]), std::vector<ULONG>{7});
    EXPECT_EQ(Sources(nodes[1]), std::vector<ULONG>{7});
    ULONG output = 0;
    unit_->GetOutputNodeId(&output);
    EXPECT_EQ(output, 5u);
}

TEST_F(UnitTest, FeedingAUnitFromOutside) {
    struct Case {
        const char* what;
        ULONG headType;
        std::vector<ULONG> ids;
        std::vector<ULONG> expected;
    };
    const Case kCases[] = {
        {"a selector takes a list of its size", kNodeSelector, {4, 5, 6}, {4, 5, 6}},
        {"a selector ignores another size", kNodeSelector, {4, 5}, {0, 0, 0}},
        {"a chained node takes the first", kNodeVolume, {8, 9}, {8}},
        {"a terminal pin takes nothing", kNodeInputTerminal, {8}, {}},
    };
    // Each case needs a unit whose only node is the one under test. Ignored ids also return
    // STATUS_SUCCESS, so only the sources read back tell the cases apart.
    for (const Case& c : kCases) {
        unit_->Release();
        unit_ = new (NonPagedPool, kTag) CUnit(0);
        unit_->AddRef();
        ASSERT_EQ(unit_->SetDescriptor(kDescriptor, owner_), STATUS_SUCCESS);
        auto nodes = AddNodes({{1, c.headType}});
        EXPECT_EQ(unit_->SetInputSources(ULONG(c.ids.size()), c.ids.data()), STATUS_SUCCESS)
            << c.what;
        EXPECT_EQ(Sources(nodes[0]), c.expected) << c.what;
    }
}

// The node is named only while there is exactly one: the call fails with none, and again once a
// second makes the choice ambiguous.
TEST_F(UnitTest, AStatusChangeNamesTheOnlyNode) {
    ASSERT_EQ(unit_->SetDescriptor(kDescriptor, owner_), STATUS_SUCCESS);
    ULONG id = 0;
    EXPECT_EQ(unit_->ReadStatusChange(1, 0, &id), STATUS_UNSUCCESSFUL);
    AddNodes({{4, kNodeMute}});
    EXPECT_EQ(unit_->ReadStatusChange(1, 0, nullptr), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(unit_->ReadStatusChange(1, 0, &id), STATUS_SUCCESS);
    EXPECT_EQ(id, 4u);
    AddNodes({{5, kNodeVolume}});
    EXPECT_EQ(unit_->ReadStatusChange(1, 0, &id), STATUS_UNSUCCESSFUL);
}

}  // namespace
