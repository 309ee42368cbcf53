// The library's kept node ranges: asked of the driver once per node and property, asked again
// after the devices changed, never kept when the answer failed or came from before the change.
// The driver is a test double that counts the requests it answers (each a round trip of the
// library) and answers a basic-support request with its current range for the node.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>

#include "outside/vornalib/node_range_cache.h"

namespace {

using vorna::NodeRange;
using vorna::NodeRangeCache;

// KSNODEPROPERTY's node id, after the KSPROPERTY.
constexpr size_t kNodeOffset = sizeof(KSPROPERTY);

class CountingKsLinkDouble : public vorna::KsLink {
public:
    std::vector<std::u16string> Interfaces(const GUID&) override { return {}; }
    uint64_t Open(const std::u16string&) override { return 0; }
    void Close(uint64_t) override {}
    NTSTATUS Send(uint64_t, const std::vector<uint8_t>& request, std::vector<uint8_t>* value,
                  uint32_t* returned) override {
        ++requests;
        if (whileAnswering)
            whileAnswering();
        ULONG node = 0;
        std::memcpy(&node, request.data() + kNodeOffset, sizeof(node));
        const auto range = ranges.find(node);
        if (range == ranges.end())
            return STATUS_NOT_FOUND;
        KSPROPERTY_MEMBERSHEADER members{KSPROPERTY_MEMBER_STEPPEDRANGES,
                                         sizeof(KSPROPERTY_STEPPING_LONG), range->second.channels,
                                         0};
        KSPROPERTY_STEPPING_LONG stepping{};
        stepping.SteppingDelta = ULONG(range->second.step);
        stepping.Bounds.SignedMinimum = range->second.floor;
        stepping.Bounds.SignedMaximum = range->second.top;
        uint8_t* at = value->data() + sizeof(KSPROPERTY_DESCRIPTION);
        std::memcpy(at, &members, sizeof(members));
        std::memcpy(at + sizeof(members), &stepping, sizeof(stepping));
        if (returned)
            *returned = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(members) + sizeof(stepping);
        return STATUS_SUCCESS;
    }

    int requests = 0;
    std::map<ULONG, NodeRange> ranges;  // by node; a node not here fails
    std::function<void()> whileAnswering;
};

constexpr ULONG kVolume = KSPROPERTY_AUDIO_VOLUMELEVEL;
const NodeRange kWide{2, -64 * 65536, 0, 32768};
const NodeRange kNarrow{2, -40 * 65536, -4 * 65536, 65536};

class NodeRangeCacheTest : public ::testing::Test {
protected:
    NodeRange Query(uint64_t topology, ULONG node, ULONG property = kVolume) {
        NodeRange range;
        EXPECT_EQ(cache.Query(driver, topology, node, property, &range), STATUS_SUCCESS);
        return range;
    }
    CountingKsLinkDouble driver;
    NodeRangeCache cache;
};

TEST_F(NodeRangeCacheTest, EachNodeIsAskedOnceForEachPropertyAndFilter) {
    driver.ranges = {{3, kWide}, {5, kNarrow}};
    EXPECT_EQ(Query(7, 3), kWide);
    EXPECT_EQ(driver.requests, 1);
    for (int again = 0; again < 3; ++again)
        EXPECT_EQ(Query(7, 3), kWide);
    EXPECT_EQ(driver.requests, 1);
    // Another node, another property of the node, the node of another topology filter.
    EXPECT_EQ(Query(7, 5), kNarrow);
    Query(7, 3, KSPROPERTY_AUDIO_MUTE);
    Query(8, 3);
    EXPECT_EQ(driver.requests, 4);
    EXPECT_EQ(cache.Kept(), 4u);
}

TEST_F(NodeRangeCacheTest, AFailedQueryIsAskedAgain) {
    NodeRange range;
    EXPECT_EQ(cache.Query(driver, 7, 3, kVolume, &range), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(cache.Query(driver, 7, 3, kVolume, &range), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(driver.requests, 2);
    EXPECT_EQ(cache.Kept(), 0u);
    driver.ranges = {{3, kWide}};
    EXPECT_EQ(Query(7, 3), kWide);
}

// A headset plugged in place of another answers with its own ranges, on the same handle and
// node numbers.
TEST_F(NodeRangeCacheTest, AfterTheDevicesChangedTheNewRangeIsAsked) {
    driver.ranges = {{3, kWide}};
    EXPECT_EQ(Query(7, 3), kWide);
    driver.ranges = {{3, kNarrow}};
    cache.Forget();
    EXPECT_EQ(cache.Kept(), 0u);
    EXPECT_EQ(Query(7, 3), kNarrow);
    EXPECT_EQ(Query(7, 3), kNarrow);
    EXPECT_EQ(driver.requests, 2);
}

// The devices change while the driver is answering: the caller gets that answer, but it is not
// kept for later calls, which ask the device that is there now.
TEST_F(NodeRangeCacheTest, AnAnswerFromBeforeAChangeIsNotKept) {
    driver.ranges = {{3, kWide}};
    driver.whileAnswering = [&] { cache.Forget(); };
    EXPECT_EQ(Query(7, 3), kWide);
    EXPECT_EQ(cache.Kept(), 0u);
    driver.whileAnswering = nullptr;
    driver.ranges = {{3, kNarrow}};
    EXPECT_EQ(Query(7, 3), kNarrow);
    EXPECT_EQ(Query(7, 3), kNarrow);
    EXPECT_EQ(driver.requests, 2);
}

}  // namespace
