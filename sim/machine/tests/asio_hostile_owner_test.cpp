// An ASIO client process of its own that holds the buffers and attacks them: it writes garbage
// into every field of the shared headers before the start, while the headset streams and before
// the stop, and it truncates, grows, unmaps and maps again the memory it was given. The machine
// serves it through the gateway's socket on virtual time, which moves only between the client's
// commands. Whatever the client writes, the driver streams as its own record says: the headset
// hears the client's audio in order, the driver writes nothing past a buffer's data area, the
// client reads the driver's values back, and the machine goes on serving the next client.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract/asio_requests.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/mdl.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/tests/asio_puppet.h"
#include "sim/machine/tests/served_asio_machine.h"

namespace {

constexpr ULONGLONG kMs = 10000;
constexpr uint32_t kRingBytes = 7680;  // 40 ms of 16-bit stereo at 48 kHz
constexpr uint32_t kRingFrames = kRingBytes / 4;

class AsioHostileOwnerTest : public stest::ServedAsioMachineTest {
protected:
    AsioHostileOwnerTest() : ServedAsioMachineTest("asio-hostile-owner") {}
    // An owner with buffers for every channel, its render buffer holding a ramp of the ring's
    // frames (1 to 1920 on both channels); the driver's first values of the headers.
    std::vector<stest::Look> OpenOwner(stest::Puppet& owner) {
        EXPECT_EQ(owner.Ask("open " + SocketPath() + " 64"), "ok");
        EXPECT_EQ(owner.Ask("create 128"), "status 0x00000000 endpoints 2");
        EXPECT_EQ(owner.Ask("ramp"), "ok");
        return stest::ParseLooks(owner.Ask("look"));
    }
    // The headset's recording, copied and cleared under the bus lock: the bus's DPCs write it
    // while the owner streams.
    std::vector<uint8_t> Speaker() {
        std::vector<uint8_t> copy;
        machine_->Bus().WithDevice([&](plat::UsbDevice& device) {
            copy = dynamic_cast<sim::AudioDevice10&>(device)
                       .Speaker(sim::default_headset::kPlaybackEndpoint)
                       ->Data();
        });
        return copy;
    }
    void ClearSpeaker() {
        machine_->Bus().WithDevice([](plat::UsbDevice& device) {
            dynamic_cast<sim::AudioDevice10&>(device)
                .Speaker(sim::default_headset::kPlaybackEndpoint)
                ->Clear();
        });
    }
    // The longest run of frames in the headset's recording that follow the ring's ramp in order.
    size_t RampRun() {
        const std::vector<uint8_t> data = Speaker();
        size_t best = 0, run = 0;
        int16_t last = 0;
        for (size_t at = 0; at + 4 <= data.size(); at += 4) {
            int16_t left = 0, right = 0;
            std::memcpy(&left, data.data() + at, 2);
            std::memcpy(&right, data.data() + at + 2, 2);
            const bool next = left == right && left == int16_t(last % kRingFrames + 1);
            run = next ? run + 1 : 0;
            best = std::max(best, run);
            last = left;
        }
        return best;
    }
    // The driver's values, as the client reads them back after the driver's next transfers.
    static void ExpectDriversValues(const std::vector<stest::Look>& now,
                                    const std::vector<stest::Look>& first) {
        ASSERT_EQ(now.size(), first.size());
        for (size_t i = 0; i < now.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(now[i].isInput, first[i].isInput);
            EXPECT_EQ(now[i].inUse, first[i].inUse);
            EXPECT_EQ(now[i].channels, first[i].channels);
            EXPECT_EQ(now[i].size, first[i].size);
            EXPECT_EQ(now[i].notifier, first[i].notifier);
            EXPECT_LT(now[i].position, first[i].size);
            EXPECT_LT(now[i].startPosition, first[i].size);
            EXPECT_LT(now[i].leadBytes, first[i].size);
            // Nothing was written past the data area.
            EXPECT_TRUE(now[i].tailClean);
        }
    }
};

TEST_F(AsioHostileOwnerTest, GarbageInTheHeadersChangesNothingTheDriverDoes) {
    stest::Puppet owner(ASIO_PUPPET);
    const std::vector<stest::Look> first = OpenOwner(owner);
    ASSERT_EQ(first.size(), 2u);
    for (const stest::Look& l : first) {
        EXPECT_EQ(l.size, kRingBytes);
        EXPECT_EQ(l.channels, 2u);
        EXPECT_EQ(l.inUse, 1u);
        EXPECT_EQ(l.notifier, l.isInput);  // the capture endpoint in use signals the switch
        EXPECT_TRUE(l.tailClean);
    }

    // Before the start: a ring of no bytes, every buffer a render one.
    ASSERT_EQ(owner.Ask("garbage 0"), "ok");
    ASSERT_EQ(owner.Ask("start"), "status 0x00000000");
    ClearSpeaker();
    plat::AdvanceTime(200 * kMs);
    std::vector<stest::Look> now = stest::ParseLooks(owner.Ask("look"));
    ExpectDriversValues(now, first);
    uint32_t transfers = 0;
    for (const stest::Look& l : now) {
        EXPECT_GT(l.transferCount, 150u);
        transfers = std::max(transfers, l.transferCount);
    }
    // The client's ring, frame after frame, for nearly the whole time.
    EXPECT_GT(RampRun(), 180u * 48);

    // While the headset streams (a ring of 256 MiB, one of three bytes, nothing at all): the
    // transfers go on from the driver's own positions.
    for (int row : {1, 2, 4}) {
        SCOPED_TRACE(row);
        ASSERT_EQ(owner.Ask("garbage " + std::to_string(row)), "ok");
        ClearSpeaker();
        plat::AdvanceTime(100 * kMs);
        now = stest::ParseLooks(owner.Ask("look"));
        ExpectDriversValues(now, first);
        for (const stest::Look& l : now)
            EXPECT_GT(l.transferCount, transfers + 90);
        transfers = now[0].transferCount;
        EXPECT_GT(RampRun(), 99u * 48);
    }

    // Before the stop (a ring as large as the counters go): the silence fills the data areas the
    // driver made, and nothing past them.
    ASSERT_EQ(owner.Ask("garbage 3"), "ok");
    ASSERT_EQ(owner.Ask("stop"), "status 0x00000000");
    now = stest::ParseLooks(owner.Ask("look"));
    ExpectDriversValues(now, first);
    for (const stest::Look& l : now)
        EXPECT_TRUE(l.silent);

    // The owner starts again and dies holding everything; the machine serves the next client.
    ASSERT_EQ(owner.Ask("garbage 0"), "ok");
    ASSERT_EQ(owner.Ask("start"), "status 0x00000000");
    plat::AdvanceTime(50 * kMs);
    owner.Exit();
    AwaitLeftClients();
    EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
    stest::Puppet next(ASIO_PUPPET);
    OpenOwner(next);
    ASSERT_EQ(next.Ask("start"), "status 0x00000000");
    ClearSpeaker();
    plat::AdvanceTime(100 * kMs);
    EXPECT_GT(RampRun(), 90u * 48);
    EXPECT_EQ(next.Ask("stop"), "status 0x00000000");
    EXPECT_EQ(next.Ask("dispose"), "status 0x00000000");
}

TEST_F(AsioHostileOwnerTest, TheMemoryGivenCannotBeResizedAndMappingItAgainShowsTheSameBuffer) {
    stest::Puppet owner(ASIO_PUPPET);
    const std::vector<stest::Look> first = OpenOwner(owner);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(owner.Ask("start"), "status 0x00000000");
    plat::AdvanceTime(50 * kMs);

    // Neither shrinking nor growing is allowed, while the headset streams from the pages.
    EXPECT_EQ(owner.Ask("resize 0"), "buffer 0 EPERM length 8192;buffer 1 EPERM length 8192");
    plat::AdvanceTime(100 * kMs);
    EXPECT_EQ(owner.Ask("resize 1048576"), "buffer 0 EPERM length 8192;buffer 1 EPERM length 8192");
    plat::AdvanceTime(100 * kMs);
    // The client's view goes and comes back.
    EXPECT_EQ(owner.Ask("remap"), "buffer 0 mapped;buffer 1 mapped");
    ClearSpeaker();
    plat::AdvanceTime(200 * kMs);
    // The driver kept streaming through the same pages, and the client sees them again.
    const std::vector<stest::Look> now = stest::ParseLooks(owner.Ask("look"));
    ExpectDriversValues(now, first);
    for (const stest::Look& l : now)
        EXPECT_GT(l.transferCount, 200u);
    EXPECT_GT(RampRun(), 190u * 48);
    ASSERT_EQ(owner.Ask("stop"), "status 0x00000000");
    ASSERT_EQ(owner.Ask("dispose"), "status 0x00000000");
    // The pages went with the buffers, however the client treated them.
    EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
}

}  // namespace
