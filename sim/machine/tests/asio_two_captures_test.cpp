// ASIO on a headset with two capture endpoints (the studio headset's microphone and line input),
// from a client process of its own (asio_puppet) against the served machine, on virtual time:
// the inputs of both endpoints are numbered on from one to the next and named by their endpoint;
// the buffer switch follows the last capture endpoint in use (in the driver's endpoint order), or
// the last render endpoint when no capture endpoint is; and each capture buffer carries its own
// endpoint's signal, frame after frame, while the other's streams beside it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/clock.h"
#include "sim/headset/signal_source.h"
#include "sim/headset/studio_headset.h"
#include "sim/machine/tests/asio_puppet.h"
#include "sim/machine/tests/served_asio_machine.h"

namespace {

namespace studio = sim::studio_headset;

constexpr ULONGLONG kMs = 10000;
constexpr uint32_t kRingBytes = 7680;  // 40 ms of 16-bit stereo at 48 kHz
// The signals' loop: 100 ms of frames whose left sample counts up from the endpoint's first value
// and whose right sample is the left's negative. The two endpoints' values never meet.
constexpr int kLoopFrames = 4800;
constexpr int kMicrophoneFirst = 1;
constexpr int kLineFirst = 10001;

std::vector<uint8_t> CountingSignal(int first) {
    std::vector<uint8_t> pcm(kLoopFrames * 4);
    for (int n = 0; n < kLoopFrames; ++n) {
        const int16_t left = int16_t(first + n), right = int16_t(-(first + n));
        std::memcpy(&pcm[n * 4], &left, 2);
        std::memcpy(&pcm[n * 4 + 2], &right, 2);
    }
    return pcm;
}

// How a capture ring holds an endpoint's counting signal: the frames that are the signal's
// (left in its range, right the left's negative), and the places where a frame does not follow
// the one before it (the write position, and the loop's turn).
struct RingReading {
    size_t signalFrames = 0;
    size_t breaks = 0;
};
RingReading ReadRing(const std::vector<uint8_t>& ring, int first) {
    RingReading r;
    const size_t frames = ring.size() / 4;
    for (size_t i = 0; i < frames; ++i) {
        int16_t left = 0, right = 0, before = 0;
        std::memcpy(&left, &ring[i * 4], 2);
        std::memcpy(&right, &ring[i * 4 + 2], 2);
        std::memcpy(&before, &ring[((i + frames - 1) % frames) * 4], 2);
        if (left >= first && left < first + kLoopFrames && right == -left)
            ++r.signalFrames;
        if (left != before + 1)
            ++r.breaks;
    }
    return r;
}

class AsioTwoCapturesTest : public stest::ServedAsioMachineTest {
protected:
    AsioTwoCapturesTest() : ServedAsioMachineTest("asio-two-captures") {}
    std::unique_ptr<plat::UsbDevice> MakeHeadset() override {
        auto headset = sim::MakeStudioHeadset();
        headset->SetMicrophone(
            std::make_unique<sim::PcmBufferSource>(CountingSignal(kMicrophoneFirst), true),
            studio::kMicrophoneEndpoint);
        headset->SetMicrophone(
            std::make_unique<sim::PcmBufferSource>(CountingSignal(kLineFirst), true),
            studio::kLineEndpoint);
        return headset;
    }
};

TEST_F(AsioTwoCapturesTest, TheSwitchFollowsTheLastCaptureInUseAndEachCaptureCarriesItsOwn) {
    stest::Puppet client(ASIO_PUPPET);
    ASSERT_EQ(client.Ask("open " + SocketPath() + " 64"), "ok");
    ASSERT_EQ(client.Ask("counts"), "endpoints 3 outputs 2 inputs 4");
    // The driver's endpoint order: the headphones, the microphone, the line input.
    const char* const inputs[] = {"MicIn00_00 ch", "MicIn00_01 ch", "LineIn00_00 ch",
                                  "LineIn00_01 ch"};
    for (int input = 0; input < 4; ++input)
        EXPECT_EQ(client.Ask("info " + std::to_string(input) + " 1"),
                  std::string("type 16 name ") + inputs[input]);
    EXPECT_EQ(client.Ask("info 4 1"), stest::StatusAnswer(STATUS_INVALID_PARAMETER));
    constexpr size_t kRender = 0, kMicrophone = 1, kLine = 2;

    struct Case {
        const char* channels;  // as the client names them; none: every channel
        bool inUse[3];         // render, microphone, line
        size_t notifier;
    };
    const Case cases[] = {
        {"", {true, true, true}, kLine},
        {"o0 o1 i0 i1", {true, true, false}, kMicrophone},
        {"i1 o1", {true, true, false}, kMicrophone},
        {"i2 i3", {false, false, true}, kLine},
        {"i0 i3", {false, true, true}, kLine},
        {"o0 o1", {true, false, false}, kRender},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("channels: ") + c.channels);
        ASSERT_EQ(client.Ask(std::string("create 480 ") + c.channels),
                  "status 0x00000000 endpoints 3");
        std::vector<stest::Look> looks = stest::ParseLooks(client.Ask("look"));
        ASSERT_EQ(looks.size(), 3u);
        EXPECT_EQ(looks[kRender].isInput, 0u);
        EXPECT_EQ(looks[kMicrophone].isInput, 1u);
        EXPECT_EQ(looks[kMicrophone].firstChannel, 0u);
        EXPECT_EQ(looks[kLine].isInput, 1u);
        EXPECT_EQ(looks[kLine].firstChannel, 2u);
        for (size_t i = 0; i < looks.size(); ++i) {
            EXPECT_EQ(looks[i].inUse, c.inUse[i] ? 1u : 0u) << i;
            EXPECT_EQ(looks[i].notifier, i == c.notifier ? 1u : 0u) << i;
        }

        ASSERT_EQ(client.Ask("start"), stest::StatusAnswer(STATUS_SUCCESS));
        plat::AdvanceTime(100 * kMs);
        looks = stest::ParseLooks(client.Ask("look"));
        ASSERT_EQ(looks.size(), 3u);
        // Every switch came from a transfer of the notifying endpoint.
        const std::string switches = client.Ask("switches");
        const unsigned long count = std::stoul(switches.substr(switches.find(' ') + 1));
        EXPECT_GE(count, 1u) << switches;
        EXPECT_LE(count, looks[c.notifier].transferCount) << switches;
        for (size_t i = 0; i < looks.size(); ++i) {
            if (!c.inUse[i]) {
                // Out of streaming: no transfer, and its ring as it was made.
                EXPECT_EQ(looks[i].transferCount, 0u) << i;
                EXPECT_TRUE(looks[i].silent) << i;
                continue;
            }
            EXPECT_GT(looks[i].transferCount, 10u) << i;
            if (i == kRender)
                continue;
            // The last 40 ms of the endpoint's own signal, whole: the only frame that does not
            // follow the one before it is at the write position (or the signal's loop).
            const std::vector<uint8_t> ring =
                stest::FromHex(client.Ask("dump " + std::to_string(i)));
            ASSERT_EQ(ring.size(), kRingBytes);
            const RingReading own =
                ReadRing(ring, i == kMicrophone ? kMicrophoneFirst : kLineFirst);
            EXPECT_EQ(own.signalFrames, kRingBytes / 4) << i;
            EXPECT_GE(own.breaks, 1u) << i;
            EXPECT_LE(own.breaks, 2u) << i;
        }
        ASSERT_EQ(client.Ask("stop"), stest::StatusAnswer(STATUS_SUCCESS));
        ASSERT_EQ(client.Ask("dispose"), stest::StatusAnswer(STATUS_SUCCESS));
    }
}

}  // namespace
