#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/testing/refusing_allocator.h"
#include "sim/headset/speaker_sink.h"

namespace {

// A packet of `frames` stereo 16-bit frames at `rate`, received at the microframe.
void Send(sim::SpeakerSink& sink, uint64_t microframe, uint32_t rate, size_t frames) {
    static const sim::DeviceClock kClock;
    const sim::StreamFormat format{2, 2, 16, rate};
    const std::vector<uint8_t> bytes(frames * format.BlockAlign(), 1);
    const plat::BusTime time{ULONG(microframe / 8), UCHAR(microframe % 8)};
    ASSERT_TRUE(sink.Receive(time, 1, format, bytes, kClock));
}

using Holes = std::vector<std::pair<size_t, uint64_t>>;

// Packets that never arrived leave a hole in the recording where they belonged: the frame that
// follows it and the frames missing (packets missed one after the other make one hole). Packets
// that arrive late but whole leave none: nothing of the recording is missing.
TEST(SpeakerSinkHoles, PacketsThatNeverArrivedLeaveAHoleOfTheirFrames) {
    constexpr uint32_t kStereo16 = 4;
    sim::SpeakerSink sink;
    Send(sink, 0, 48000, 48);
    Send(sink, 8, 48000, 48);
    sink.Missed(kStereo16, 48 * kStereo16);
    sink.Missed(kStereo16, 48 * kStereo16);
    Send(sink, 32, 48000, 48);
    Send(sink, 80, 48000, 48);  // late, but whole
    sink.Missed(kStereo16, 44 * kStereo16);
    Send(sink, 96, 48000, 48);
    sink.Missed(kStereo16, 2);  // less than a frame: nothing
    sink.Missed(0, 48);         // no format: nothing
    EXPECT_EQ(sink.Holes(), (Holes{{96, 96}, {192, 44}}));
    // A recording cleared starts whole.
    sink.Clear();
    EXPECT_TRUE(sink.Holes().empty());
}

// A stream that stopped and started again (a host's recovery: zero bandwidth, then the setting
// again) leaves a hole missing no frames where its next packet begins, one hole where packets
// had also gone missing there; a stop before anything was recorded, a packet late enough for the
// DAC to run dry and a new rate leave none: the recording follows on there.
TEST(SpeakerSinkHoles, AStreamThatStartedAgainLeavesAHoleMissingNoFrames) {
    constexpr uint32_t kStereo16 = 4;
    sim::SpeakerSink sink;
    sink.StopDac();
    Send(sink, 0, 48000, 48);
    Send(sink, 8, 48000, 48);
    sink.StopDac();
    Send(sink, 800, 48000, 48);  // 100 ms on
    sink.Missed(kStereo16, 48 * kStereo16);
    sink.StopDac();
    for (uint64_t at = 1600; at < 1640; at += 8)
        Send(sink, at, 48000, 48);  // the prefill: the DAC plays
    Send(sink, 1800, 48000, 48);    // and ran dry meanwhile
    Send(sink, 1808, 44100, 44);
    EXPECT_GT(sink.Dac().underruns, 0u);
    EXPECT_EQ(sink.Holes(), (Holes{{96, 0}, {144, 48}}));
}

// A host with no memory for more of the recording: the packet is taken and played, the
// recording ends whole at the packet before (nothing of the refused one in any of its parts) and
// takes nothing more, though memory comes back, until it is cleared.
TEST(SpeakerSinkHoles, ARecordingRefusedMemoryEndsWholeAndTheHeadsetPlaysOn) {
    constexpr uint32_t kStereo16 = 4;
    sim::SpeakerSink sink;
    Send(sink, 0, 48000, 48);
    sink.StopDac();
    {
        static const sim::DeviceClock kClock;
        const sim::StreamFormat format{2, 2, 16, 48000};
        const std::vector<uint8_t> bytes(48 * kStereo16, 1);
        ktest::RefusedMemoryOnThisThread refused;
        // It would also have left a hole where the stream started again.
        EXPECT_TRUE(sink.Receive(plat::BusTime{1, 0}, 1, format, bytes, kClock));
    }
    EXPECT_TRUE(sink.RecordingCut());
    Send(sink, 16, 48000, 48);
    sink.Missed(kStereo16, 48 * kStereo16);
    EXPECT_EQ(sink.Packets().size(), 1u);
    EXPECT_EQ(sink.Data().size(), 48u * kStereo16);
    EXPECT_EQ(sink.Output().size(), 48u * kStereo16);
    EXPECT_TRUE(sink.Holes().empty());
    EXPECT_EQ(sink.FramesReceived(), 3u * 48);
    sink.Clear();
    EXPECT_FALSE(sink.RecordingCut());
    Send(sink, 24, 48000, 48);
    EXPECT_EQ(sink.Output().size(), 48u * kStereo16);
}

}  // namespace
