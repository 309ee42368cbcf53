// ASIO clients through the gateway's socket, each a process of its own (64-bit or 32-bit): the
// requests and their answers, the events the client makes and waits on as descriptors, the shared
// buffers it gets as memory of their own and streams through, what one client cannot reach of
// another's, and a client whose connection ends while it streams.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "contract/asio_requests.h"
#include "outside/asio/asio_device.h"
#include "outside/asio/asio_streamer.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/mdl.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/client_process.h"
#include "sim/machine/tests/served_asio_machine.h"

namespace {

constexpr ULONGLONG kMs = 10000;
const std::vector<asio::BufferRequestEntry> kAllChannels = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};

// Plays frame numbers (as 16-bit samples on both channels) and notes the loudest input.
class Counting : public asioclient::AudioCallbacks {
public:
    void Produce(uint64_t first, uint8_t* out, size_t frames) override {
        for (size_t i = 0; i < frames; ++i) {
            const int16_t v = int16_t((first + i) % 30000 + 1);
            std::memcpy(out + 4 * i, &v, 2);
            std::memcpy(out + 4 * i + 2, &v, 2);
        }
    }
    void Consume(uint64_t, const uint8_t* in, size_t frames) override {
        for (size_t i = 0; i < frames; ++i) {
            int16_t v = 0;
            std::memcpy(&v, in + 4 * i, 2);
            peak = std::max(peak, std::abs(int(v)));
        }
    }
    int peak = 0;
};

class GatewayAsioTest : public stest::ServedAsioMachineTest {
protected:
    GatewayAsioTest() : ServedAsioMachineTest("gateway-asio") {}
    void Open(asioclient::AsioDevice& device, bool is32Bit) {
        std::string error;
        ASSERT_TRUE(device.Open(SocketPath(), is32Bit, &error)) << error;
    }
    // Streams for `ms` of virtual time, the client taking each switch its descriptor shows.
    void Stream(int event, asioclient::AsioStreamer& streamer, Counting& audio, int ms) {
        for (int i = 0; i < ms; ++i) {
            plat::AdvanceTime(kMs);
            uint64_t count = 0;
            pollfd p{event, POLLIN, 0};
            if (poll(&p, 1, 0) == 1 && read(event, &count, 8) == 8)
                streamer.Switch(audio);
        }
    }
};

TEST_F(GatewayAsioTest, AClientProcessStreamsThroughBuffersItMapsItself) {
    for (bool is32Bit : {false, true}) {
        SCOPED_TRACE(is32Bit ? "32-bit" : "64-bit");
        asioclient::AsioDevice device;
        Open(device, is32Bit);
        EXPECT_EQ(device.Get(asio::kGetSampleRate), 48000u);
        // A question without room for its answer is refused, not answered.
        std::vector<uint8_t> shortAnswer(15);
        EXPECT_EQ(device.Request(asio::kGetChannelCounts, {}, &shortAnswer),
                  STATUS_BUFFER_TOO_SMALL);
        std::vector<asio::SharedBufferHeader*> buffers;
        ASSERT_EQ(device.CreateBuffers(128, kAllChannels, 2, &buffers), STATUS_SUCCESS);
        ASSERT_EQ(buffers.size(), 2u);
        asio::SharedBufferHeader* render = buffers[0]->isInput ? buffers[1] : buffers[0];
        asio::SharedBufferHeader* capture = buffers[0]->isInput ? buffers[0] : buffers[1];
        EXPECT_EQ(render->size, 7680u);
        // The client's memory is the buffer's pages alone, zero beyond what the driver wrote.
        const auto* bytes = reinterpret_cast<const uint8_t*>(render);
        for (size_t i = sizeof(asio::SharedBufferHeader); i < 8192; ++i)
            ASSERT_EQ(bytes[i], 0) << i;
        uint64_t handle = 0;
        const int event = device.CreateEvent(&handle);
        ASSERT_GE(event, 0);
        ASSERT_EQ(device.WithHandle(asio::kStart, handle), STATUS_SUCCESS);
        Counting audio;
        asioclient::AsioStreamer streamer(render, capture, 128, 2);
        streamer.Begin(audio);
        Stream(event, streamer, audio, 300);
        EXPECT_EQ(streamer.Figures().lateSwitches, 0u);
        EXPECT_GT(streamer.Figures().bufferSwitches, 100u);
        EXPECT_GT(audio.peak, 4000);  // the microphone's sine
        // What the client wrote in its own mapping is what the headset received.
        auto* headset = machine_->Bus().DeviceAs<sim::AudioDevice10>();
        const std::vector<uint8_t>& played =
            headset->Speaker(sim::default_headset::kPlaybackEndpoint)->Data();
        size_t ramp = 0, best = 0;
        int16_t last = 0;
        for (size_t at = 0; at + 4 <= played.size(); at += 4) {
            int16_t v = 0;
            std::memcpy(&v, played.data() + at, 2);
            ramp = (v != 0 && v == int16_t(last + 1)) ? ramp + 1 : 0;
            best = std::max(best, ramp);
            last = v;
        }
        EXPECT_GT(best, 10000u);
        ASSERT_EQ(device.Set(asio::kStop, 0), STATUS_SUCCESS);
        ASSERT_EQ(device.DisposeBuffers(), STATUS_SUCCESS);
        headset->Speaker(sim::default_headset::kPlaybackEndpoint)->Clear();
    }
}

TEST_F(GatewayAsioTest, AClientReachesOnlyItsOwnEventsAndBuffers) {
    asioclient::AsioDevice owner, other;
    Open(owner, false);
    Open(other, true);
    std::vector<asio::SharedBufferHeader*> buffers;
    ASSERT_EQ(owner.CreateBuffers(128, kAllChannels, 2, &buffers), STATUS_SUCCESS);
    uint64_t ownersEvent = 0, othersEvent = 0;
    ASSERT_GE(owner.CreateEvent(&ownersEvent), 0);
    ASSERT_GE(other.CreateEvent(&othersEvent), 0);
    // The other process's handle value names nothing (or something else) in the owner's.
    EXPECT_NE(owner.WithHandle(asio::kStart, othersEvent + 0x1000), STATUS_SUCCESS);
    // The other client cannot start, stop or free the owner's buffers, nor have its own.
    EXPECT_EQ(other.WithHandle(asio::kStart, othersEvent), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other.Set(asio::kStop, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other.Set(asio::kDisposeBuffers, 0), STATUS_INVALID_PARAMETER);
    std::vector<asio::SharedBufferHeader*> none;
    EXPECT_EQ(other.CreateBuffers(128, kAllChannels, 2, &none), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(other.Get(asio::kIsBufferOwned), 1u);
    ASSERT_EQ(owner.WithHandle(asio::kStart, ownersEvent), STATUS_SUCCESS);
    ASSERT_EQ(owner.Set(asio::kStop, 0), STATUS_SUCCESS);
    ASSERT_EQ(owner.DisposeBuffers(), STATUS_SUCCESS);
}

TEST_F(GatewayAsioTest, AConnectionThatEndsWhileStreamingLetsEverythingGo) {
    {
        asioclient::AsioDevice doomed;
        Open(doomed, true);
        std::vector<asio::SharedBufferHeader*> buffers;
        ASSERT_EQ(doomed.CreateBuffers(64, kAllChannels, 2, &buffers), STATUS_SUCCESS);
        uint64_t handle = 0;
        ASSERT_GE(doomed.CreateEvent(&handle), 0);
        ASSERT_EQ(doomed.WithHandle(asio::kStart, handle), STATUS_SUCCESS);
        plat::AdvanceTime(20 * kMs);
    }
    // The server notices the connection gone and closes its process's files.
    AwaitLeftClients();
    EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
    asioclient::AsioDevice next;
    Open(next, false);
    EXPECT_EQ(next.Get(asio::kIsBufferOwned), 0u);
    std::vector<asio::SharedBufferHeader*> buffers;
    ASSERT_EQ(next.CreateBuffers(128, kAllChannels, 2, &buffers), STATUS_SUCCESS);
    ASSERT_EQ(next.DisposeBuffers(), STATUS_SUCCESS);
}

TEST_F(GatewayAsioTest, AttachingIsOnceAndEventsNeedAProcess) {
    gateway::GatewayClient client;
    std::string error;
    ASSERT_TRUE(client.Connect(SocketPath(), nullptr, &error)) << error;
    gateway::Request event;
    event.op = gateway::Op::CreateEvent;
    std::optional<gateway::Response> answer = client.Call(event);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(answer->descriptors.empty());
    gateway::Request attach;
    attach.op = gateway::Op::Attach;
    attach.code = 16;
    EXPECT_EQ(client.Call(attach)->status, STATUS_INVALID_PARAMETER);
    attach.code = 64;
    EXPECT_EQ(client.Call(attach)->status, STATUS_SUCCESS);
    EXPECT_EQ(client.Call(attach)->status, STATUS_INVALID_DEVICE_REQUEST);
    answer = client.Call(event);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, STATUS_SUCCESS);
    ASSERT_EQ(answer->descriptors.size(), 1u);
    for (int fd : answer->descriptors)
        close(fd);
    // A process has so many events, and no more.
    for (size_t i = 1; i < sim::ClientProcess::kMaxEvents; ++i) {
        answer = client.Call(event);
        ASSERT_TRUE(answer && answer->status == STATUS_SUCCESS);
        for (int fd : answer->descriptors)
            close(fd);
    }
    EXPECT_EQ(client.Call(event)->status, STATUS_INSUFFICIENT_RESOURCES);
}

}  // namespace
