// DSD through the ASIO interface, from a client process of its own (asio_puppet) against the
// served machine with the class 2.0 headset, on virtual time: in DSD mode every channel reports
// the DSD sample type and the endpoints their DSD channels, the buffer sizes and range follow the
// DSD bit rate, a new buffer holds the DSD idle byte 0x69, what the client puts in its render
// buffer reaches the headset bit for bit in 64-bit frames, the microphone's bytes reach the
// capture buffer, and a stop leaves the buffers holding 0x96. Rates the headset has no DSD setting
// for are refused, and the same client streams PCM again afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract/asio_requests.h"
#include "platform/kernel/clock.h"
#include "sim/headset/headset20.h"
#include "sim/machine/tests/asio_puppet.h"
#include "sim/machine/tests/served_asio_machine.h"

namespace {

namespace hs = sim::headset20;

constexpr ULONGLONG kMs = 10000;

class AsioDsdTest : public stest::ServedAsioMachineTest {
protected:
    AsioDsdTest() : ServedAsioMachineTest("asio-dsd") {}
    std::unique_ptr<plat::UsbDevice> MakeHeadset() override { return sim::MakeHeadset20(); }
    // The headset's recording is written by the bus's DPCs while the client streams: it is read
    // and cleared under the bus lock.
    template <class F>
    void WithSpeaker(F&& f) {
        machine_->Bus().WithDevice([&](plat::UsbDevice& device) {
            f(*dynamic_cast<sim::AudioDevice20&>(device).Speaker(hs::kPlaybackEndpoint));
        });
    }
    void ClearSpeaker() {
        WithSpeaker([](sim::SpeakerSink& sink) { sink.Clear(); });
    }
};

TEST_F(AsioDsdTest, AClientProcessStreamsDsdBitForBit) {
    stest::Puppet client(ASIO_PUPPET);
    ASSERT_EQ(client.Ask("open " + SocketPath() + " 64"), "ok");
    // PCM: eight channels each way. DSD: two each way.
    EXPECT_EQ(client.Ask("counts"), "endpoints 2 outputs 8 inputs 8");
    EXPECT_EQ(client.Ask("info 0 0").substr(0, 8), "type 16 ");
    ASSERT_EQ(client.Ask("mode 1"), stest::StatusAnswer(STATUS_SUCCESS));
    EXPECT_EQ(client.Ask("counts"), "endpoints 2 outputs 2 inputs 2");
    for (const char* channel : {"info 0 0", "info 1 0", "info 0 1", "info 1 1"})
        EXPECT_EQ(client.Ask(channel).substr(0, 8), "type 33 ") << channel;
    EXPECT_EQ(client.Ask("info 2 0"), stest::StatusAnswer(STATUS_INVALID_PARAMETER));

    // A PCM rate is no DSD rate; DSD256 has no setting on the headset, nor a rate that is not a
    // whole number of 64-bit frames a second, nor one whose frames the headset does not take.
    EXPECT_EQ(client.Ask("rate 48000"), stest::StatusAnswer(STATUS_INVALID_PARAMETER));
    for (const char* rate : {"rate 11289600", "rate 2822401", "rate 2822464"})
        EXPECT_EQ(client.Ask(rate), stest::StatusAnswer(STATUS_UNSUCCESSFUL)) << rate;

    struct Case {
        ULONG rate;
        const char* sizes;  // at the default latency, 10 ms
        ULONG ringBytes;    // 40 ms of 64-bit frames on two channels
    };
    const Case cases[] = {
        {2822400, "sizes 28160 56320 range 11264 140800 28160 64", 28224},
        {3072000, "sizes 30720 61440 range 12288 153600 30720 64", 30720},
        {5644800, "sizes 56320 112640 range 22528 281600 56320 128", 56448},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(client.Ask("rate " + std::to_string(c.rate)),
                  stest::StatusAnswer(STATUS_SUCCESS));
        EXPECT_EQ(client.Ask("sizes"), c.sizes);
        const std::string frames =
            std::string(c.sizes).substr(6, std::string(c.sizes).find(' ', 6) - 6);
        ASSERT_EQ(client.Ask("create " + frames), "status 0x00000000 endpoints 2");
        // New buffers hold the DSD idle byte.
        ASSERT_EQ(client.Ask("silent 105"), "ok");
        std::vector<stest::Look> looks = stest::ParseLooks(client.Ask("look"));
        ASSERT_EQ(looks.size(), 2u);
        size_t render = 0;
        for (size_t i = 0; i < looks.size(); ++i) {
            EXPECT_EQ(looks[i].size, c.ringBytes);
            EXPECT_EQ(looks[i].channels, 2u);
            EXPECT_TRUE(looks[i].silent) << i;
            if (!looks[i].isInput)
                render = i;
        }
        ASSERT_EQ(client.Ask("pattern"), "ok");
        const std::vector<uint8_t> ring =
            stest::FromHex(client.Ask("dump " + std::to_string(render)));
        ASSERT_EQ(ring.size(), c.ringBytes);

        ClearSpeaker();
        ASSERT_EQ(client.Ask("start"), stest::StatusAnswer(STATUS_SUCCESS));
        plat::AdvanceTime(100 * kMs);
        looks = stest::ParseLooks(client.Ask("look"));
        ASSERT_EQ(looks.size(), 2u);
        // The headset received the ring in order, bit for bit, in its 64-bit raw setting: first
        // what the transfers queued at the start took (from the ring's start, before the driver
        // set the positions up), then from the start position on.
        std::vector<uint8_t> played;
        std::vector<sim::SpeakerSink::Packet> packets;
        size_t badPackets = 0;
        WithSpeaker([&](sim::SpeakerSink& sink) {
            played = sink.Data();
            packets = sink.Packets();
            badPackets = sink.Dac().badPackets;
        });
        EXPECT_GT(played.size(), size_t(c.rate / 8 * 2 / 1000 * 80));  // 80 ms of the 100
        size_t queued = 0;
        while (queued < played.size() && queued < ring.size() && played[queued] == ring[queued])
            ++queued;
        EXPECT_GT(queued, 0u);
        size_t differing = 0;
        for (size_t i = queued; i < played.size(); ++i)
            differing +=
                played[i] != ring[(looks[render].startPosition + i - queued) % ring.size()];
        EXPECT_EQ(differing, 0u) << "after " << queued << " bytes of " << played.size();
        for (const sim::SpeakerSink::Packet& p : packets) {
            EXPECT_EQ(p.alternateSetting, hs::kDsd64PlaybackAlternate);
            EXPECT_EQ(p.format.subframeSize, 8);
            EXPECT_EQ(p.format.rate, c.rate / 64);
        }
        EXPECT_EQ(badPackets, 0u);
        // The microphone's bytes replaced the capture buffer's idle byte.
        EXPECT_FALSE(looks[1 - render].silent);
        EXPECT_GT(looks[1 - render].transferCount, 10u);

        // Stopped, both buffers hold the DSD idle byte of a stop.
        ASSERT_EQ(client.Ask("stop"), stest::StatusAnswer(STATUS_SUCCESS));
        ASSERT_EQ(client.Ask("silent 150"), "ok");
        for (const stest::Look& l : stest::ParseLooks(client.Ask("look")))
            EXPECT_TRUE(l.silent);
        ASSERT_EQ(client.Ask("dispose"), stest::StatusAnswer(STATUS_SUCCESS));
    }

    // Back to PCM: the 7.1 speakers stream 16-bit samples at 48 kHz.
    ASSERT_EQ(client.Ask("mode 0"), stest::StatusAnswer(STATUS_SUCCESS));
    ASSERT_EQ(client.Ask("rate 48000"), stest::StatusAnswer(STATUS_SUCCESS));
    ASSERT_EQ(client.Ask("create 480"), "status 0x00000000 endpoints 2");
    ASSERT_EQ(client.Ask("start"), stest::StatusAnswer(STATUS_SUCCESS));
    ClearSpeaker();
    plat::AdvanceTime(50 * kMs);
    for (const stest::Look& l : stest::ParseLooks(client.Ask("look")))
        EXPECT_GT(l.transferCount, 5u);
    size_t playedBytes = 0;
    WithSpeaker([&](sim::SpeakerSink& sink) { playedBytes = sink.Data().size(); });
    EXPECT_GT(playedBytes, 40u * 48 * 16);
    EXPECT_EQ(client.Ask("stop"), stest::StatusAnswer(STATUS_SUCCESS));
    EXPECT_EQ(client.Ask("dispose"), stest::StatusAnswer(STATUS_SUCCESS));
}

}  // namespace
