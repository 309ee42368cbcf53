// Ten minutes of ASIO streaming at 48 kHz in 64-frame buffers, on virtual time: every buffer
// switch in time, nothing played that the client did not write, nothing recorded lost, and the
// headset heard the client's ramp whole.
#include "driver/adapter/tests/asio_fixture.h"
#include "driver/adapter/tests/asio_streaming_thread.h"
#include "platform/kernel/clock.h"
#include "sim/headset/default_headset.h"

namespace mtest {
namespace {

using AsioEnduranceTest = AsioTest;

TEST_F(AsioEnduranceTest, TenMinutesOf64FrameBuffersWithoutALateSwitch) {
    constexpr ULONGLONG kSecond = 10000000;
    constexpr ULONG kFrames = 64;
    AsioClient client(link_);
    std::vector<asio::SharedBufferHeader*> buffers;
    ASSERT_EQ(client.CreateBuffers(kFrames, kAllChannels, 2, &buffers), STATUS_SUCCESS);
    asio::SharedBufferHeader* render = buffers[0]->isInput ? buffers[1] : buffers[0];
    asio::SharedBufferHeader* capture = buffers[0]->isInput ? buffers[0] : buffers[1];
    const HANDLE handle = client.CreateEvent();
    PKEVENT event = client.ReferenceEvent(handle);
    ASSERT_EQ(client.WithHandle(asio::kStart, handle), STATUS_SUCCESS);
    sim::SpeakerSink* speaker = Headset()->Speaker(sim::default_headset::kPlaybackEndpoint);
    size_t longestRamp = 0;
    {
        StreamingThread thread(event, render, capture, kFrames);
        // A minute at a time, the headset's recording read and let go as it goes.
        for (int minute = 0; minute < 10; ++minute) {
            speaker->Clear();
            plat::AdvanceTime(60 * kSecond);
            longestRamp = std::max(longestRamp, LongestRamp(speaker->Data()));
        }
        thread.Quit();
        const asioclient::StreamFigures& f = thread.Figures();
        EXPECT_EQ(f.lateSwitches, 0u);
        EXPECT_EQ(f.underrunFrames, 0u);
        EXPECT_EQ(f.overrunFrames, 0u);
        // 600 s of 48 kHz in 64-frame buffers, less the first transfer's 5 ms.
        EXPECT_GE(f.bufferSwitches, 450000u - 4);
        EXPECT_LE(f.bufferSwitches, 450000u + 4);
        EXPECT_GE(f.captureFrames, 600u * 48000 - 48 * 8);
    }
    // A minute's recording is one unbroken ramp (it starts again at each minute's clearing).
    EXPECT_GE(longestRamp, size_t(59 * 48000));
    ASSERT_EQ(client.Set(asio::kStop, 0), STATUS_SUCCESS);
    ASSERT_EQ(client.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
    ObDereferenceObject(event);
}

}  // namespace
}  // namespace mtest
