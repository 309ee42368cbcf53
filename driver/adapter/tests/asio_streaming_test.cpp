// ASIO shared buffers and streaming: the buffers a client gets, what it plays reaching the
// headset and what the microphone hears reaching it at each buffer size, start, stop and dispose,
// a client that dies holding the buffers, a second client, and suspend and resume around a
// running client.
#include <atomic>
#include <cmath>

#include "driver/adapter/tests/asio_fixture.h"
#include "driver/adapter/tests/asio_streaming_thread.h"
#include "outside/asio/asio_streamer.h"
#include "platform/kernel/clock.h"
#include "platform/testing/kernel_test.h"
#include "sim/headset/default_headset.h"

namespace mtest {
namespace {

constexpr ULONGLONG kMs = 10000;

class AsioStreamingTest : public AsioTest {
protected:
    // Creates buffers for every channel and starts them; the client's event is referenced.
    void CreateAndStart(AsioClient& client, ULONG frames) {
        ASSERT_EQ(client.CreateBuffers(frames, kAllChannels, 2, &buffers_), STATUS_SUCCESS);
        ASSERT_EQ(buffers_.size(), 2u);
        const HANDLE handle = client.CreateEvent();
        event_ = client.ReferenceEvent(handle);
        ASSERT_EQ(client.WithHandle(asio::kStart, handle), STATUS_SUCCESS);
    }
    asio::SharedBufferHeader* Render() { return buffers_[0]->isInput ? buffers_[1] : buffers_[0]; }
    asio::SharedBufferHeader* Capture() { return buffers_[0]->isInput ? buffers_[0] : buffers_[1]; }
    void TearDown() override {
        if (event_)
            ObDereferenceObject(event_);
        AsioTest::TearDown();
    }
    size_t SpeakerRamp() {
        return LongestRamp(Headset()->Speaker(sim::default_headset::kPlaybackEndpoint)->Data());
    }

    std::vector<asio::SharedBufferHeader*> buffers_;
    PKEVENT event_ = nullptr;
};

TEST_F(AsioStreamingTest, EachBufferSizePlaysAndRecordsWithoutALateSwitch) {
    for (ULONG frames : {64u, 128u, 256u}) {
        SCOPED_TRACE(frames);
        for (bool is32Bit : {false, true}) {
            AsioClient client(link_, is32Bit);
            CreateAndStart(client, frames);
            asio::SharedBufferHeader* render = Render();
            asio::SharedBufferHeader* capture = Capture();
            if (is32Bit) {
                EXPECT_LT(reinterpret_cast<ULONG_PTR>(render), 1ull << 32);
                EXPECT_LT(reinterpret_cast<ULONG_PTR>(capture), 1ull << 32);
            }
            EXPECT_EQ(render->size, kRingBytes);
            EXPECT_EQ(capture->size, kRingBytes);
            EXPECT_EQ(render->channels, 2u);
            EXPECT_EQ(render->firstChannel, 0u);
            EXPECT_EQ(render->inUse, 1u);
            EXPECT_EQ(capture->inUse, 1u);
            EXPECT_EQ(capture->notifier, 1u);  // the capture endpoint in use
            EXPECT_EQ(render->notifier, 0u);
            EXPECT_EQ(client.Get(asio::kIsBufferOwned), 1u);
            Headset()->Speaker(sim::default_headset::kPlaybackEndpoint)->Clear();
            {
                StreamingThread thread(event_, render, capture, frames);
                plat::AdvanceTime(500 * kMs);
                thread.Quit();
                const asioclient::StreamFigures& f = thread.Figures();
                EXPECT_EQ(f.lateSwitches, 0u);
                EXPECT_EQ(f.underrunFrames, 0u);
                EXPECT_EQ(f.overrunFrames, 0u);
                // Half a second of 48 kHz in buffers, less the 5 ms before the first transfer
                // (the last ones still ahead of the USB side).
                EXPECT_GE(f.bufferSwitches, (24000 - 5 * 48) / frames - 2);
                EXPECT_LE(f.bufferSwitches, 24000 / frames + 4);
                EXPECT_GT(thread.Peak(), 4000);  // the microphone's quarter-scale sine
            }
            EXPECT_GT(render->transferCount, 100u);
            // What the client played reached the headset whole, frame after frame.
            EXPECT_GT(SpeakerRamp(), 20000u);

            ASSERT_EQ(client.Set(asio::kStop, 0), STATUS_SUCCESS);
            EXPECT_EQ(KeReadStateEvent(event_), 0);
            // Stopped buffers are silent, and a second stop finds nothing to stop.
            std::vector<uint8_t> silence(kRingBytes, 0);
            EXPECT_EQ(std::memcmp(render + 1, silence.data(), kRingBytes), 0);
            EXPECT_EQ(client.Set(asio::kStop, 0), STATUS_INVALID_PARAMETER);
            ASSERT_EQ(client.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
            EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
            EXPECT_EQ(client.Get(asio::kIsBufferOwned), 0u);
            ObDereferenceObject(event_);
            event_ = nullptr;
        }
    }
}

// A busy host holds the machine off its processors now and then for a few milliseconds, longer
// than the transfers a 64-frame stream queues ahead: the stream plays on, whole, without a
// restart of its USB streams (which would leave a gap of a tenth of a second at the headset).
TEST_F(AsioStreamingTest, AMachineTheHostHoldsUpStreamsOnWithoutARestart) {
    AsioClient client(link_);
    CreateAndStart(client, 64);
    sim::SpeakerSink* speaker = Headset()->Speaker(sim::default_headset::kPlaybackEndpoint);
    speaker->Clear();
    {
        StreamingThread thread(event_, Render(), Capture(), 64);
        plat::AdvanceTime(100 * kMs);
        for (int i = 0; i < 5; ++i) {
            plat::JumpTime(5 * kMs);
            plat::AdvanceTime(50 * kMs);
        }
        thread.Quit();
        EXPECT_EQ(thread.Figures().underrunFrames, 0u);
    }
    EXPECT_TRUE(speaker->Holes().empty());
    // What the client played in the 350 ms reached the headset in one piece.
    EXPECT_GT(SpeakerRamp(), 300u * 48);
    ASSERT_EQ(client.Set(asio::kStop, 0), STATUS_SUCCESS);
    ASSERT_EQ(client.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
}

TEST_F(AsioStreamingTest, TheRenderSideStartsAheadByTheTransfersItQueues) {
    struct Case {
        ULONG frames;
        ULONG position;
        ULONG lead;
    };
    // F: the bytes of 1 ms of 16-bit stereo at 48 kHz.
    constexpr ULONG F = 48 * kFrameBytes;
    for (const Case& c : {Case{480, 0, 4 * 2 * F}, Case{96, kRingBytes - 2 * F, 2 * F},
                          Case{64, kRingBytes - 2 * F, 2 * F}, Case{256, 0, 4 * F}}) {
        SCOPED_TRACE(c.frames);
        AsioClient client(link_);
        CreateAndStart(client, c.frames);
        EXPECT_EQ(Render()->startPosition, c.position);
        EXPECT_EQ(Render()->leadBytes, c.lead);
        EXPECT_EQ(Capture()->leadBytes, 0u);
        ASSERT_EQ(client.Set(asio::kStop, 0), STATUS_SUCCESS);
        ASSERT_EQ(client.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
        ObDereferenceObject(event_);
        event_ = nullptr;
    }
}

TEST_F(AsioStreamingTest, ChannelsNotAskedForLeaveTheirEndpointOutOfStreaming) {
    AsioClient client(link_);
    ASSERT_EQ(client.CreateBuffers(128, {{0, 0}, {0, 1}}, 2, &buffers_), STATUS_SUCCESS);
    EXPECT_EQ(Render()->inUse, 1u);
    EXPECT_EQ(Capture()->inUse, 0u);  // created and mapped all the same
    EXPECT_EQ(Capture()->size, kRingBytes);
    EXPECT_EQ(Render()->notifier, 1u);
    EXPECT_EQ(Capture()->notifier, 0u);
    ASSERT_EQ(client.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
}

TEST_F(AsioStreamingTest, BadBufferRequestsAreRefusedAndLeaveNoOwner) {
    AsioClient client(link_), other(link_);
    struct Case {
        const char* name;
        ULONG frames;
        std::vector<asio::BufferRequestEntry> channels;
        ULONG endpoints;  // the reply's room, in addresses
        ULONG inputCut;   // bytes left off the request's end
    };
    const Case cases[] = {
        {"an entry cut short", 128, kAllChannels, 2, 4},
        {"no frames", 0, kAllChannels, 2, 0},
        {"room for one address", 128, kAllChannels, 1, 0},
        {"room for three", 128, kAllChannels, 3, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> request(12 + 8 * c.channels.size());
        asio::BufferRequestHeader header{0, ULONG(c.channels.size()), c.frames};
        std::memcpy(request.data(), &header, 12);
        std::memcpy(request.data() + 12, c.channels.data(), 8 * c.channels.size());
        std::vector<uint8_t> reply(8 * c.endpoints);
        EXPECT_EQ(
            client.Request(asio::kCreateBuffers, request.data(), ULONG(request.size() - c.inputCut),
                           reply.data(), ULONG(reply.size())),
            STATUS_INVALID_PARAMETER)
            << c.name;
        EXPECT_EQ(client.Get(asio::kIsBufferOwned), 0u) << c.name;
    }
    // An entry count far past the request's bytes.
    asio::BufferRequestHeader lying{0, 0x10000000, 128};
    std::vector<uint8_t> reply(16);
    EXPECT_EQ(client.Request(asio::kCreateBuffers, &lying, sizeof(lying), reply.data(), 16),
              STATUS_INVALID_PARAMETER);
    // Nobody holds the buffers after the failures: another client may have them.
    ASSERT_EQ(other.CreateBuffers(128, kAllChannels, 2, &buffers_), STATUS_SUCCESS);
    ASSERT_EQ(other.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
}

TEST_F(AsioStreamingTest, ASecondClientIsRefusedTheBuffersAndCannotTouchTheOwners) {
    AsioClient owner(link_), second(link_);
    CreateAndStart(owner, 128);
    // The second client sees the buffers are held and may read and change the settings.
    EXPECT_EQ(second.Get(asio::kIsBufferOwned), 1u);
    asio::ChannelInfo info{0, 0};
    ASSERT_EQ(second.Request(asio::kGetChannelInfo, &info, 52, &info, 52), STATUS_SUCCESS);
    EXPECT_EQ(info.isActive, 1);
    EXPECT_EQ(second.Set(asio::kSetLatency, 5), STATUS_SUCCESS);
    std::vector<asio::SharedBufferHeader*> none;
    EXPECT_EQ(second.CreateBuffers(128, kAllChannels, 2, &none), STATUS_INVALID_PARAMETER);
    // Nor can it start, stop or free what the owner holds, with its own event or the owner's.
    const HANDLE secondsEvent = second.CreateEvent();
    EXPECT_EQ(second.WithHandle(asio::kStart, secondsEvent), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second.Set(asio::kStop, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(second.Set(asio::kDisposeBuffers, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(owner.Get(asio::kIsBufferOwned), 1u);
    EXPECT_EQ(Render()->inUse, 1u);
    // The owner cannot make a second set over its first.
    EXPECT_EQ(owner.CreateBuffers(128, kAllChannels, 2, &none), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(owner.Set(asio::kStop, 0), STATUS_SUCCESS);
    ASSERT_EQ(owner.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
    // Freed, the buffers are the second client's for the asking.
    ASSERT_EQ(second.CreateBuffers(128, kAllChannels, 2, &none), STATUS_SUCCESS);
    ASSERT_EQ(second.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
}

TEST_F(AsioStreamingTest, AClientThatDiesHoldingTheBuffersLetsEverythingGo) {
    {
        AsioClient client(link_, true);
        CreateAndStart(client, 64);
        StreamingThread thread(event_, Render(), Capture(), 64);
        plat::AdvanceTime(50 * kMs);
        thread.Quit();
        // The process ends with its file open, its buffers mapped and streaming.
    }
    EXPECT_EQ(plat::OutstandingUserMappings(), 0u);
    ObDereferenceObject(event_);
    event_ = nullptr;
    // Nothing of it is left in the adapter (the pool is checked when the device goes).
    EXPECT_EQ(Usb()->GetAsioState().owner, nullptr);
    EXPECT_EQ(Usb()->GetAsioState().recordCount, 0u);
    EXPECT_EQ(Usb()->GetAsioState().streaming, 0);
    // The next client has the device to itself, and what it plays reaches the headset.
    AsioClient next(link_);
    EXPECT_EQ(next.Get(asio::kIsBufferOwned), 0u);
    CreateAndStart(next, 128);
    Headset()->Speaker(sim::default_headset::kPlaybackEndpoint)->Clear();
    {
        StreamingThread thread(event_, Render(), Capture(), 128);
        plat::AdvanceTime(200 * kMs);
        thread.Quit();
        EXPECT_EQ(thread.Figures().lateSwitches, 0u);
    }
    EXPECT_GT(SpeakerRamp(), 8000u);
    ASSERT_EQ(next.Set(asio::kStop, 0), STATUS_SUCCESS);
    ASSERT_EQ(next.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
}

TEST_F(AsioStreamingTest, SuspendAndResumeAroundARunningClient) {
    AsioClient client(link_);
    CreateAndStart(client, 128);
    {
        StreamingThread thread(event_, Render(), Capture(), 128);
        plat::AdvanceTime(100 * kMs);
        thread.Quit();
    }
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(Usb()->GetAsioState().streaming, 0);
    EXPECT_EQ(Usb()->GetAsioState().restartOnD0, 1);
    const ULONG transfers = Render()->transferCount;
    plat::AdvanceTime(100 * kMs);
    EXPECT_EQ(Render()->transferCount, transfers);  // nothing streams while suspended

    // A stop asked for while suspended waits for the device, and is done when it is back.
    std::atomic<NTSTATUS> stopped{STATUS_PENDING};
    ktest::SystemThread stopper([&] { stopped = client.Set(asio::kStop, 0); });
    plat::AdvanceTime(10 * kMs);
    EXPECT_EQ(stopped.load(), STATUS_PENDING);
    EXPECT_EQ(client.Set(asio::kStop, 0), STATUS_INVALID_PARAMETER);  // one at a time
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    stopper.Join();
    EXPECT_EQ(stopped.load(), STATUS_SUCCESS);
    EXPECT_EQ(Usb()->GetAsioState().streaming, 0);

    // Started again, suspended and resumed: streaming comes back by itself.
    ObDereferenceObject(event_);
    const HANDLE handle = client.CreateEvent();
    event_ = client.ReferenceEvent(handle);
    ASSERT_EQ(client.WithHandle(asio::kStart, handle), STATUS_SUCCESS);
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Usb()->GetAsioState().streaming, 1);
    EXPECT_EQ(Usb()->GetAsioState().restartOnD0, 0);
    Headset()->Speaker(sim::default_headset::kPlaybackEndpoint)->Clear();
    {
        StreamingThread thread(event_, Render(), Capture(), 128);
        plat::AdvanceTime(200 * kMs);
        thread.Quit();
        EXPECT_EQ(thread.Figures().lateSwitches, 0u);
        EXPECT_GT(thread.Figures().bufferSwitches, 60u);
    }
    EXPECT_GT(SpeakerRamp(), 8000u);
    ASSERT_EQ(client.Set(asio::kStop, 0), STATUS_SUCCESS);
    ASSERT_EQ(client.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
}

// A stop waiting for the device holds the device's remove lock until it is answered, as every
// request inside the driver does. The removal answers it before it waits for the requests inside
// (the device will not come back), and the client's close after the removal still goes through.
TEST_F(AsioStreamingTest, AStopWaitingForTheDeviceHoldsTheRemoveLockUntilTheRemovalAnswersIt) {
    AsioClient client(link_);
    CreateAndStart(client, 128);
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    PIO_REMOVE_LOCK lock = &GetAdapterExtension(machine_->Fdo())->removeLock;
    const LONG idle = __atomic_load_n(&lock->IoCount, __ATOMIC_SEQ_CST);
    std::atomic<NTSTATUS> stopped{STATUS_PENDING};
    ktest::SystemThread stopper([&] { stopped = client.Set(asio::kStop, 0); });
    plat::AdvanceTime(10 * kMs);
    ASSERT_EQ(stopped.load(), STATUS_PENDING);
    EXPECT_EQ(__atomic_load_n(&lock->IoCount, __ATOMIC_SEQ_CST), idle + 1)
        << "the waiting stop let the remove lock go";
    ASSERT_EQ(machine_->RemoveDevice(), STATUS_SUCCESS);
    stopper.Join();
    EXPECT_EQ(stopped.load(), STATUS_DELETE_PENDING);
    client.Close();
}

// A stop asked for while the device is suspended waits for it to come back. Cancelled (as the
// system cancels the requests of a thread or process that ends), it is answered at once and nothing
// is done for it at D0; a client that closes its file ends its waiting stop with it.
TEST_F(AsioStreamingTest, AStopWaitingForTheDeviceIsCancelledWithItsRequestOrItsFile) {
    AsioClient client(link_);
    CreateAndStart(client, 128);
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    std::atomic<NTSTATUS> stopped{STATUS_PENDING};
    auto waitingStop = [&] {
        stopped = STATUS_PENDING;
        return std::make_unique<ktest::SystemThread>([&] { stopped = client.Set(asio::kStop, 0); });
    };
    auto stopper = waitingStop();
    plat::AdvanceTime(10 * kMs);
    ASSERT_EQ(stopped.load(), STATUS_PENDING);
    // Nobody but the owner can take its place while it waits.
    AsioClient other(link_);
    EXPECT_EQ(other.Set(asio::kStop, 0), STATUS_INVALID_PARAMETER);

    // Cancelled: answered at once, and at D0 the owner streams on as if it had never been asked.
    PIRP parked = Usb()->GetAsioState().parkedStop;
    ASSERT_NE(parked, nullptr);
    const bool cancelled = IoCancelIrp(parked);
    // (A stop that cannot be cancelled ends only at D0.)
    if (!cancelled)
        machine_->SetDevicePower(PowerDeviceD0);
    stopper->Join();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(stopped.load(), STATUS_CANCELLED);
    EXPECT_EQ(Usb()->GetAsioState().parkedStop, nullptr);
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Usb()->GetAsioState().streaming, 1);
    Headset()->Speaker(sim::default_headset::kPlaybackEndpoint)->Clear();
    {
        StreamingThread thread(event_, Render(), Capture(), 128);
        plat::AdvanceTime(100 * kMs);
        thread.Quit();
        EXPECT_GT(thread.Figures().bufferSwitches, 30u);
    }
    EXPECT_GT(SpeakerRamp(), 4000u);

    // The file closes while its stop waits (the client process ended): the stop ends with it,
    // and D0 finds nothing to answer for a file that is gone.
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD3), STATUS_SUCCESS);
    stopper = waitingStop();
    plat::AdvanceTime(10 * kMs);
    ASSERT_EQ(stopped.load(), STATUS_PENDING);
    client.Close();
    plat::AdvanceTime(kMs);
    const bool ended = stopped.load() != STATUS_PENDING;
    if (!ended)
        machine_->SetDevicePower(PowerDeviceD0);
    stopper->Join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(stopped.load(), STATUS_CANCELLED);
    EXPECT_EQ(Usb()->GetAsioState().parkedStop, nullptr);
    EXPECT_EQ(Usb()->GetAsioState().owner, nullptr);
    // Counted while the device sleeps, when none of its own requests are pending: the cancelled
    // stop's request is gone. (At D0 the device's own requests come and go as the bus runs.)
    EXPECT_EQ(plat::OutstandingIrpCount(), 0);
    ASSERT_EQ(machine_->SetDevicePower(PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(Usb()->GetAsioState().streaming, 0);
    // The device is the next client's.
    ObDereferenceObject(event_);
    event_ = nullptr;
    CreateAndStart(other, 128);
    ASSERT_EQ(other.Set(asio::kStop, 0), STATUS_SUCCESS);
    ASSERT_EQ(other.Set(asio::kDisposeBuffers, 0), STATUS_SUCCESS);
}

}  // namespace
}  // namespace mtest
