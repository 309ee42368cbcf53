// The client's streaming logic against buffers whose positions a test moves as the driver would:
// the output written a buffer at a time two buffers ahead of the render position (after the
// driver's lead), the input read a buffer at a time behind the capture position, and late
// switches, underruns and overruns counted when the positions got away.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "outside/asio/asio_streamer.h"

namespace {

constexpr uint32_t kFrameBytes = 4;  // 16-bit stereo
constexpr uint32_t kRing = 7680;     // 1920 frames

// A header and its ring, as the driver lays them out.
struct Buffer {
    explicit Buffer(bool input, uint32_t start = 0, uint32_t lead = 0)
        : bytes(sizeof(asio::SharedBufferHeader) + kRing) {
        Header()->isInput = input;
        Header()->channels = 2;
        Header()->size = kRing;
        Header()->position = Header()->startPosition = start;
        Header()->leadBytes = lead;
    }
    asio::SharedBufferHeader* Header() {
        return reinterpret_cast<asio::SharedBufferHeader*>(bytes.data());
    }
    uint8_t* Data() { return bytes.data() + sizeof(asio::SharedBufferHeader); }
    // The driver moves on by `frames`.
    void Advance(uint32_t frames) {
        Header()->position = (Header()->position + frames * kFrameBytes) % kRing;
    }
    std::vector<uint8_t> bytes;
};

class Recorder : public asioclient::AudioCallbacks {
public:
    void Produce(uint64_t first, uint8_t* out, size_t frames) override {
        produced.push_back(first);
        std::memset(out, 0x5A, frames * kFrameBytes);
    }
    void Consume(uint64_t first, const uint8_t*, size_t) override { consumed.push_back(first); }
    std::vector<uint64_t> produced;
    std::vector<uint64_t> consumed;
};

TEST(AsioStreamerTest, OutputStaysTwoBuffersAheadAfterTheLead) {
    // 96-frame buffers; the driver starts 2 ms (96 frames) before the ring's end, 96 frames ahead.
    Buffer render(false, kRing - 96 * kFrameBytes, 96 * kFrameBytes);
    Recorder audio;
    asioclient::AsioStreamer streamer(render.Header(), nullptr, 96, 2);
    streamer.Begin(audio);
    // The client's first buffer follows the lead: frames 96 and 192.
    EXPECT_EQ(audio.produced, (std::vector<uint64_t>{96, 192}));
    // Its bytes went where the driver reads after the lead: the ring's start.
    EXPECT_EQ(render.Data()[0], 0x5A);
    EXPECT_EQ(render.Data()[kRing - 1], 0);
    for (int i = 0; i < 20; ++i) {
        render.Advance(48);
        streamer.Switch(audio);
    }
    EXPECT_EQ(streamer.Figures().lateSwitches, 0u);
    EXPECT_EQ(streamer.Figures().underrunFrames, 0u);
    // 960 frames consumed: the client has written up to two buffers past them.
    const uint64_t written = audio.produced.back() + 96;
    EXPECT_GE(written, 960u + 2 * 96 - 96);
    EXPECT_LE(written, 960u + 3 * 96);
    EXPECT_EQ(streamer.RenderConsumedFrames(), 960u);
}

TEST(AsioStreamerTest, AStalledClientCountsALateSwitchAndTheFramesItMissed) {
    Buffer render(false);
    Recorder audio;
    asioclient::AsioStreamer streamer(render.Header(), nullptr, 64, 2);
    streamer.Begin(audio);  // 128 frames written
    render.Advance(448);    // the driver read 320 frames the client never wrote
    streamer.Switch(audio);
    EXPECT_EQ(streamer.Figures().lateSwitches, 1u);
    EXPECT_EQ(streamer.Figures().underrunFrames, 320u);
    render.Advance(48);
    streamer.Switch(audio);
    EXPECT_EQ(streamer.Figures().lateSwitches, 1u);  // back in step
}

TEST(AsioStreamerTest, InputIsTakenInWholeBuffersAndALappedRingIsAnOverrun) {
    Buffer capture(true);
    Recorder audio;
    asioclient::AsioStreamer streamer(nullptr, capture.Header(), 96, 2);
    streamer.Begin(audio);
    // Transfers of 48 frames, one at a time.
    auto transfer = [&](int n) {
        capture.Advance(48 * n);
        capture.Header()->transferCount += n;
    };
    transfer(1);
    streamer.Switch(audio);
    EXPECT_TRUE(audio.consumed.empty());  // not a whole buffer yet
    transfer(3);
    streamer.Switch(audio);
    EXPECT_EQ(audio.consumed, (std::vector<uint64_t>{0, 96}));
    EXPECT_EQ(streamer.Figures().bufferSwitches, 2u);
    EXPECT_EQ(streamer.Figures().lateSwitches, 0u);
    // The client sleeps through 100 transfers (4800 frames): the ring (1920) went round twice
    // over what it had not read.
    transfer(100);
    streamer.Switch(audio);
    EXPECT_EQ(streamer.Figures().lateSwitches, 1u);
    EXPECT_EQ(streamer.Figures().overrunFrames, 4800u - 1920);
    // Back in step, every later buffer is read.
    transfer(2);
    streamer.Switch(audio);
    EXPECT_EQ(streamer.Figures().lateSwitches, 1u);
    EXPECT_EQ(streamer.Figures().captureFrames % 96, 0u);
}

}  // namespace
