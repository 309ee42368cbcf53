// The library's kept volume and mute values: read from the driver once per node, property and
// channel, taken from the library's own successful sets, and forgotten when a change may have made
// them wrong (the node's change event, the audio stack's word of a volume set by someone else,
// devices and connections), never kept from an answer asked before such a change or from a set
// the driver refused or whose answer was lost.
//
// The driver is a test double holding each channel's value and counting the requests it answers
// (each a round trip of the library). Like the machine, it tells a set it carried out as a volume
// set before answering it (to the library itself too); a test can add what else happens while a
// request is answered.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <tuple>

#include "outside/vornalib/node_level_cache.h"

namespace {

using vorna::NodeLevelCache;

constexpr ULONG kVolume = KSPROPERTY_AUDIO_VOLUMELEVEL;
constexpr ULONG kMute = KSPROPERTY_AUDIO_MUTE;
constexpr uint64_t kTopology = 7;
constexpr ULONG kMaster = 3, kOther = 5;

class LevelDriverDouble : public vorna::KsLink {
public:
    explicit LevelDriverDouble(NodeLevelCache& cache) : cache_(cache) {}

    std::vector<std::u16string> Interfaces(const GUID&) override { return {}; }
    uint64_t Open(const std::u16string&) override { return 0; }
    void Close(uint64_t) override {}
    NTSTATUS Send(uint64_t topology, const std::vector<uint8_t>& request,
                  std::vector<uint8_t>* value, uint32_t*) override {
        ++requests;
        KSNODEPROPERTY_AUDIO_CHANNEL asked{};
        std::memcpy(&asked, request.data(), sizeof(asked));
        const Key key{topology, asked.NodeProperty.NodeId, asked.NodeProperty.Property.Id,
                      asked.Channel};
        const bool set = (asked.NodeProperty.Property.Flags & KSPROPERTY_TYPE_SET) != 0;
        if (whileAnswering)
            whileAnswering();
        if (refuse)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (lose)
            return STATUS_UNSUCCESSFUL;  // the connection ended before the answer
        if (set) {
            std::memcpy(&values[key], value->data(), sizeof(LONG));
            cache_.VolumeSet();  // the machine's word, to every watcher, before its answer
        } else {
            std::memcpy(value->data(), &values[key], sizeof(LONG));
        }
        return STATUS_SUCCESS;
    }

    using Key = std::tuple<uint64_t, ULONG, ULONG, LONG>;
    std::map<Key, LONG> values;
    int requests = 0;
    bool refuse = false, lose = false;
    std::function<void()> whileAnswering;

private:
    NodeLevelCache& cache_;
};

// Public: the tables' cases act on the fixture.
class NodeLevelCacheTest : public ::testing::Test {
public:
    LONG Get(ULONG node, LONG channel, ULONG property = kVolume) {
        LONG value = 0;
        EXPECT_EQ(cache.Get(driver, kTopology, node, property, channel, &value), STATUS_SUCCESS);
        return value;
    }
    NTSTATUS Set(ULONG node, LONG channel, LONG value, ULONG property = kVolume) {
        return cache.Set(driver, kTopology, node, property, channel, value);
    }
    // What the driver holds, changed as another program or the headset would.
    void Hold(ULONG node, LONG channel, LONG value, ULONG property = kVolume) {
        driver.values[{kTopology, node, property, channel}] = value;
    }
    // Both channels of the master node and the other node's first, read once.
    void ReadAll() {
        Get(kMaster, 0);
        Get(kMaster, 1);
        Get(kOther, 0);
    }
    // A new endpoint list: nothing kept, both nodes' events watched under new serials, the driver
    // holding the master's channels at -10 and -12 dB and the other node at -6 dB.
    void ListAnew() {
        cache.Reset();
        masterSerial = cache.Watch(kTopology, kMaster);
        otherSerial = cache.Watch(kTopology, kOther);
        Hold(kMaster, 0, -10 << 16);
        Hold(kMaster, 1, -12 << 16);
        Hold(kOther, 0, -6 << 16);
    }
    int Trips(const std::function<void()>& access) {
        const int before = driver.requests;
        access();
        return driver.requests - before;
    }

    NodeLevelCache cache;
    LevelDriverDouble driver{cache};
    uint32_t masterSerial = 0, otherSerial = 0;  // the nodes' events, once watched
};

TEST_F(NodeLevelCacheTest, EachChannelIsReadOnceForEachNodeAndProperty) {
    Hold(kMaster, 0, -10 << 16);
    Hold(kMaster, 1, -12 << 16);
    Hold(kMaster, 0, 1, kMute);
    EXPECT_EQ(Trips([&] {
                  EXPECT_EQ(Get(kMaster, 0), -10 << 16);
                  EXPECT_EQ(Get(kMaster, 1), -12 << 16);
                  EXPECT_EQ(Get(kMaster, 0, kMute), 1);
              }),
              3);
    EXPECT_EQ(Trips([&] {
                  for (int again = 0; again < 3; ++again) {
                      EXPECT_EQ(Get(kMaster, 0), -10 << 16);
                      EXPECT_EQ(Get(kMaster, 1), -12 << 16);
                      EXPECT_EQ(Get(kMaster, 0, kMute), 1);
                  }
              }),
              0);
    // The same node of another topology filter is another node.
    LONG value = 0;
    EXPECT_EQ(Trips([&] { cache.Get(driver, kTopology + 1, kMaster, kVolume, 0, &value); }), 1);
    EXPECT_EQ(cache.Kept(), 4u);
}

TEST_F(NodeLevelCacheTest, AFailedReadIsAskedAgain) {
    driver.refuse = true;
    LONG value = 0;
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(cache.Get(driver, kTopology, kMaster, kVolume, 0, &value),
                  STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(driver.requests, 2);
    EXPECT_EQ(cache.Kept(), 0u);
}

// A set the driver carried out is kept, and the machine's word of it (heard before the set's
// answer) forgets nothing: a move of both channels is followed by reads that cost nothing.
TEST_F(NodeLevelCacheTest, TheLibrarysOwnSetsAreKeptThroughTheirOwnWord) {
    ReadAll();
    EXPECT_EQ(Trips([&] {
                  EXPECT_EQ(Set(kMaster, 0, -20 << 16), STATUS_SUCCESS);
                  EXPECT_EQ(Set(kMaster, 1, -22 << 16), STATUS_SUCCESS);
                  EXPECT_EQ(Set(kMaster, 0, 1, kMute), STATUS_SUCCESS);
              }),
              3);
    EXPECT_EQ(Trips([&] {
                  EXPECT_EQ(Get(kMaster, 0), -20 << 16);
                  EXPECT_EQ(Get(kMaster, 1), -22 << 16);
                  EXPECT_EQ(Get(kMaster, 0, kMute), 1);
                  Get(kOther, 0);
              }),
              0);
}

// What happens while a set is answered, and what the next reads then cost and answer.
TEST_F(NodeLevelCacheTest, ASetKeepsNothingThatMayBeWrong) {
    const struct {
        const char* what;
        bool refuse, lose;
        std::function<void(NodeLevelCacheTest&)> meanwhile;
        int tripsAfter;        // of re-reading the three values
        LONG masterLeftAfter;  // what the set channel then reads
    } kCases[] = {
        {"nothing else: the set's own word", false, false, nullptr, 0, -30 << 16},
        {"refused by the driver", true, false, nullptr, 1, -10 << 16},
        {"its answer lost", false, true, nullptr, 1, -10 << 16},
        {"another program set a volume too: its word beside the set's own", false, false,
         [](NodeLevelCacheTest& t) {
             t.Hold(kOther, 0, -40 << 16);
             t.cache.VolumeSet();
         },
         3, -30 << 16},
        {"refused, and another program's word came meanwhile", true, false,
         [](NodeLevelCacheTest& t) {
             t.Hold(kOther, 0, -40 << 16);
             t.cache.VolumeSet();
         },
         3, -10 << 16},
        {"the node's change event (the headset's own button)", false, false,
         [](NodeLevelCacheTest& t) { t.cache.EventFired(t.masterSerial); }, 2, -30 << 16},
        {"another node's change event", false, false,
         [](NodeLevelCacheTest& t) { t.cache.EventFired(t.otherSerial); }, 1, -30 << 16},
        {"the devices changed", false, false, [](NodeLevelCacheTest& t) { t.cache.Forget(); }, 3,
         -30 << 16},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ListAnew();
        ReadAll();
        driver.refuse = c.refuse;
        driver.lose = c.lose;
        driver.whileAnswering = c.meanwhile ? [&] { c.meanwhile(*this); } : std::function<void()>();
        const NTSTATUS status = Set(kMaster, 0, -30 << 16);
        EXPECT_EQ(NT_SUCCESS(status), !c.refuse && !c.lose);
        driver.refuse = driver.lose = false;
        driver.whileAnswering = nullptr;
        LONG left = 0, other = 0;
        EXPECT_EQ(Trips([&] {
                      left = Get(kMaster, 0);
                      Get(kMaster, 1);
                      other = Get(kOther, 0);
                  }),
                  c.tripsAfter);
        EXPECT_EQ(left, c.masterLeftAfter);
        EXPECT_EQ(other, (driver.values[{kTopology, kOther, kVolume, 0}]));
        EXPECT_EQ(Trips([&] { ReadAll(); }), 0);
    }
}

// A change while the driver answers a read: the caller gets that answer, but it is not kept when
// the change may be newer than it.
TEST_F(NodeLevelCacheTest, AnAnswerFromBeforeAChangeOfItsNodeIsNotKept) {
    const struct {
        const char* what;
        std::function<void(NodeLevelCacheTest&)> meanwhile;
        bool kept;
    } kCases[] = {
        {"another program's volume set", [](NodeLevelCacheTest& t) { t.cache.VolumeSet(); }, false},
        {"the node's change event",
         [](NodeLevelCacheTest& t) { t.cache.EventFired(t.masterSerial); }, false},
        {"an event of a node of an earlier list",
         [](NodeLevelCacheTest& t) { t.cache.EventFired(t.otherSerial + 100); }, false},
        {"the devices changed", [](NodeLevelCacheTest& t) { t.cache.Forget(); }, false},
        {"another node's change event",
         [](NodeLevelCacheTest& t) { t.cache.EventFired(t.otherSerial); }, true},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ListAnew();
        driver.whileAnswering = [&] { c.meanwhile(*this); };
        EXPECT_EQ(Get(kMaster, 0), -10 << 16);
        driver.whileAnswering = nullptr;
        Hold(kMaster, 0, -16 << 16);  // what the change made of it
        EXPECT_EQ(Trips([&] { EXPECT_EQ(Get(kMaster, 0), c.kept ? -10 << 16 : -16 << 16); }),
                  c.kept ? 0 : 1);
        EXPECT_EQ(Trips([&] { Get(kMaster, 0); }), 0);
    }
}

// Between calls: a node's event forgets its values alone (both properties, every channel), the
// audio stack's word and the devices' changes forget every value; an event whose serial the
// cache does not know (enabled for an endpoint list made before) forgets every value too.
TEST_F(NodeLevelCacheTest, ChangesHeardBetweenCallsForgetWhatTheyMayHaveChanged) {
    const struct {
        const char* what;
        std::function<void(NodeLevelCacheTest&)> change;
        int trips;  // of reading the four values again
    } kCases[] = {
        {"the master node's event",
         [](NodeLevelCacheTest& t) { t.cache.EventFired(t.masterSerial); }, 3},
        {"the other node's event", [](NodeLevelCacheTest& t) { t.cache.EventFired(t.otherSerial); },
         1},
        {"an unknown serial", [](NodeLevelCacheTest& t) { t.cache.EventFired(0x7FFFFFFF); }, 4},
        {"a volume set", [](NodeLevelCacheTest& t) { t.cache.VolumeSet(); }, 4},
        {"devices", [](NodeLevelCacheTest& t) { t.cache.Forget(); }, 4},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        ListAnew();
        ASSERT_NE(masterSerial, otherSerial);
        auto readFour = [&] {
            ReadAll();
            Get(kMaster, 0, kMute);
        };
        readFour();
        EXPECT_EQ(cache.Kept(), 4u);
        c.change(*this);
        EXPECT_EQ(Trips(readFour), c.trips);
    }
    // A list made anew forgets the serials: the old master serial is unknown now.
    cache.Reset();
    ReadAll();
    cache.EventFired(masterSerial);
    EXPECT_EQ(cache.Kept(), 0u);
}

TEST_F(NodeLevelCacheTest, SerialsAreNeverZeroAndFitTheCookie) {
    for (int i = 0; i < 1000; ++i) {
        const uint32_t serial = cache.Watch(kTopology, ULONG(i));
        EXPECT_NE(serial, 0u);
        EXPECT_LT(serial, 0x80000000u);
    }
}

}  // namespace
