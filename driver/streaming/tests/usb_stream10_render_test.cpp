// The class 1.0 render stream on the simulated bus: packet sizing, the transfer pump, recovery
// from failed transfers, unplugging, and the device's clock drifting against the bus.
#include <numeric>

#include "platform/kernel/clock.h"
#include "sim/headset/default_headset.h"
#include "stream_fixture.h"

namespace stest {
namespace {

// Frames of the packets of consecutive URBs (each `packetsPerUrb` packets).
std::vector<ULONG> UrbFrames(const std::vector<ULONG>& packets, ULONG packetsPerUrb, size_t urbs) {
    std::vector<ULONG> sums;
    for (size_t u = 0; u < urbs && (u + 1) * packetsPerUrb <= packets.size(); ++u)
        sums.push_back(std::accumulate(packets.begin() + long(u * packetsPerUrb),
                                       packets.begin() + long((u + 1) * packetsPerUrb), 0u));
    return sums;
}

// Whether the recording is one unbroken ramp of 16-bit stereo frames (each sample the frame's
// index modulo 65536), starting at `first`.
::testing::AssertionResult IsRamp(const std::vector<uint8_t>& data, uint64_t first = 0) {
    const auto* samples = reinterpret_cast<const int16_t*>(data.data());
    const size_t frames = data.size() / 4;
    for (size_t f = 0; f < frames; ++f) {
        const int16_t want = int16_t(uint16_t(first + f));
        if (samples[2 * f] != want || samples[2 * f + 1] != want)
            return ::testing::AssertionFailure() << "frame " << f << " holds " << samples[2 * f]
                                                 << " where " << want << " belongs";
    }
    return ::testing::AssertionSuccess();
}

using RenderStreamTest = StreamTest;

struct PacketCase {
    ULONG rate;
    bool highSpeed;
    ULONG packetsPerMs;
    ULONG samplesPerPacket;
    std::vector<ULONG> firstUrbs;  // frames in URB 1 and URB 2 with 5 frames per URB
    ULONG transferBuffer;
    ULONG urbEntry;
};

TEST_F(RenderStreamTest, PacketSizesCarryTheNominalRate) {
    const PacketCase cases[] = {
        {48000, false, 1, 48, {240, 240}, 980, 212},  {44100, false, 1, 44, {220, 221}, 900, 212},
        {96000, false, 1, 96, {480, 480}, 1940, 212}, {48000, true, 8, 6, {240, 240}, 1120, 632},
        {44100, true, 8, 5, {220, 221}, 960, 632},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << (c.highSpeed ? " Hz at high speed" : " Hz"));
        RenderHeadsetSpec spec;
        spec.highSpeed = c.highSpeed;
        spec.maxPacket = 97 * 4;
        spec.rates = {c.rate};
        Plug(MakeRenderHeadset(spec), kPlaybackInterface, {PcmFormat(2, c.rate, 16)});
        CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, c.rate, 16), 5, 3);
        ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
        EXPECT_EQ(stream_->GetPacketsPerMs(), c.packetsPerMs);
        EXPECT_EQ(stream_->GetSamplesPerPacket(), c.samplesPerPacket);
        EXPECT_EQ(stream_->GetTransferBufferSize(), c.transferBuffer);
        EXPECT_EQ(stream_->GetUrbSize(), c.urbEntry);
        EXPECT_EQ(headset_->SamplingRate(kPlaybackEndpoint), c.rate);

        RunMs(1100);
        const std::vector<ULONG> frames = PacketFrames();
        const ULONG perSecond = c.packetsPerMs * 1000;
        ASSERT_GE(frames.size(), perSecond);
        EXPECT_EQ(UrbFrames(frames, 5 * c.packetsPerMs, 2), c.firstUrbs);
        // Every packet carries S or S + 1 frames, and any second of packets exactly the rate.
        for (ULONG f : frames)
            ASSERT_TRUE(f == c.samplesPerPacket || f == c.samplesPerPacket + 1) << f;
        for (size_t start : {size_t(0), size_t(7), frames.size() - perSecond})
            EXPECT_EQ(std::accumulate(frames.begin() + long(start),
                                      frames.begin() + long(start + perSecond), 0u),
                      c.rate)
                << "from packet " << start;
        EXPECT_TRUE(IsRamp(Speaker().Data()));
        client.Quit();
        EXPECT_EQ(stream_->GetState(), CUSBStream::kClosed);
        Unplug();
    }
}

TEST_F(RenderStreamTest, PatternsOfTheFractionalRates) {
    // 44.1 kHz at full speed: every tenth packet carries 45 frames; at high speed 41 of every 80
    // packets carry 6 frames and the rest 5.
    struct Case {
        bool highSpeed;
        size_t window;
        ULONG big;
        size_t bigCount;
    } const cases[] = {{false, 10, 45, 1}, {true, 80, 6, 41}};
    for (const Case& c : cases) {
        RenderHeadsetSpec spec;
        spec.highSpeed = c.highSpeed;
        spec.rates = {44100};
        Plug(MakeRenderHeadset(spec), kPlaybackInterface, {PcmFormat(2, 44100, 16)});
        CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 44100, 16), 10, 3);
        ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
        RunMs(200);
        const std::vector<ULONG> frames = PacketFrames();
        ASSERT_GE(frames.size(), 2 * c.window);
        for (size_t w = 0; w + c.window <= frames.size(); w += c.window)
            EXPECT_EQ(size_t(std::count(frames.begin() + long(w),
                                        frames.begin() + long(w + c.window), c.big)),
                      c.bigCount)
                << "window at " << w;
        // The first packet after open carries the smaller count: the accumulator starts at 0.
        EXPECT_EQ(frames[0], c.big - 1);
        client.Quit();
        Unplug();
    }
}

TEST_F(RenderStreamTest, TwoMinutesAgainstDriftingClocks) {
    // The class 1.0 stream sends the nominal rate per frame of the bus whatever the clocks do:
    // every packet carries 48 frames and the recording is one unbroken ramp. What the DAC (4 ms
    // prefill, 8 ms FIFO) makes of it depends on what clocks it:
    // - the default headset's speaker is adaptive: it locks to the data, so neither its own
    //   crystal nor a bus frame clock that drifts from the host's makes it run dry or over;
    // - an asynchronous speaker plays at its own crystal, which class 1.0 render, having no
    //   feedback to read, cannot follow: 500 ppm fast it runs dry every 6 s, 500 ppm slow it
    //   overflows every 8 s.
    struct Case {
        UCHAR sync;
        double crystalPpm;
        double frameClockPpm;
        uint64_t underruns;
        uint64_t overruns;
    } const cases[] = {
        {USB_ENDPOINT_SYNC_ADAPTIVE, 0, 0, 0, 0},
        {USB_ENDPOINT_SYNC_ADAPTIVE, 500, 0, 0, 0},
        {USB_ENDPOINT_SYNC_ADAPTIVE, -500, 0, 0, 0},
        {USB_ENDPOINT_SYNC_ADAPTIVE, 0, 500, 0, 0},
        {USB_ENDPOINT_SYNC_ADAPTIVE, 0, -500, 0, 0},
        {USB_ENDPOINT_SYNC_ASYNCHRONOUS, 500, 0, 20, 0},
        {USB_ENDPOINT_SYNC_ASYNCHRONOUS, -500, 0, 0, 15},
    };
    constexpr ULONG kChunkMs = 10000;
    constexpr ULONG kChunks = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sync " << int(c.sync) << ", crystal " << c.crystalPpm
                                        << " ppm, frames " << c.frameClockPpm << " ppm");
        Plug(sim::MakeDefaultHeadsetWithSpeakerSync(c.sync), kPlaybackInterface,
             {PcmFormat(2, 48000, 16)});
        headset_->Clock().SetDriftPpm(c.crystalPpm);
        ASSERT_EQ(bus_->SetFrameClockDriftPpm(c.frameClockPpm), STATUS_SUCCESS);
        CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
        ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
        uint64_t frames = 0;
        for (ULONG chunk = 0; chunk < kChunks; ++chunk) {
            RunMs(kChunkMs);
            ASSERT_TRUE(IsRamp(Speaker().Data(), frames)) << "chunk " << chunk;
            for (ULONG f : PacketFrames())
                ASSERT_EQ(f, 48u) << "chunk " << chunk;
            frames += Speaker().Data().size() / 4;
            Speaker().Clear();
        }
        // 48 frames in every frame of the bus; up to three URBs of 10 ms are in flight.
        EXPECT_NEAR(double(frames), kChunks * kChunkMs * 48 * (1 + c.frameClockPpm * 1e-6),
                    3 * 480);
        const sim::SpeakerSink::DacFigures& dac = Speaker().Dac();
        EXPECT_NEAR(double(dac.underruns), double(c.underruns), 1);
        EXPECT_NEAR(double(dac.overruns), double(c.overruns), 1);
        EXPECT_EQ(dac.badPackets, 0u);
        client.Quit();
        Unplug();
    }
}

TEST_F(RenderStreamTest, TransferDoneAndRenderRequestsReachTheClient) {
    PlugDefault();
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
    RunMs(100);
    client.Stop();
    uint64_t requested = 0, done = 0;
    for (const Heard& h : client.TakeHeard()) {
        if (h.kind == kNotifyRenderRequest) {
            EXPECT_EQ(h.client, client.Record());
            EXPECT_EQ(h.bytes, 1920u);
            requested += h.bytes;
        } else if (h.kind == kNotifyTransferDone) {
            EXPECT_EQ(h.client, client.Record());
            done += h.low;
        }
    }
    // Every URB that went down came back, and the device got what the client wrote.
    EXPECT_EQ(done, requested);
    EXPECT_EQ(Speaker().Data().size(), requested);
    EXPECT_EQ(client.FramesWritten() * 4, requested);
    EXPECT_EQ(stream_->GetPendingUrbs(), 0);
    client.Quit();
}

TEST_F(RenderStreamTest, AStarvedClientPlaysSilenceNotOldData) {
    PlugDefault();
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
    RunMs(50);
    client.SetStarved(true);
    const size_t from = Speaker().Data().size();
    RunMs(300);
    const std::vector<uint8_t>& data = Speaker().Data();
    ASSERT_GT(data.size(), from + 25 * 1920);  // 1920 bytes: one URB of 10 ms
    // URBs already filled when the client starved still carry its audio; later ones are silent.
    EXPECT_TRUE(std::all_of(data.end() - 20 * 1920, data.end(), [](uint8_t b) { return b == 0; }));
    client.Quit();
}

TEST_F(RenderStreamTest, AFailedPacketIsRecoveredAndTheStreamGoesOn) {
    PlugDefault();
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
    RunMs(100);
    client.TakeHeard();
    // One packet fails inside an otherwise successful transfer.
    bus_->InjectFault({plat::UsbFault::Kind::IsoPacketError, kPlaybackEndpoint, -1, 3, 1});
    RunMs(500);
    std::vector<Heard> heard = client.TakeHeard();
    const auto restart = std::find_if(heard.begin(), heard.end(),
                                      [](const Heard& h) { return h.kind == kNotifyClientChange; });
    ASSERT_NE(restart, heard.end());
    EXPECT_EQ(restart->low, 10u | kPeriodStreamRestarted);
    EXPECT_EQ(restart->high, 3u);
    EXPECT_EQ(stream_->GetState(), CUSBStream::kRunning);
    EXPECT_FALSE(stream_->IsDeviceGone());
    // Audio flows again after the restart: later packets keep arriving at the full rate.
    const size_t before = Speaker().Packets().size();
    RunMs(200);
    EXPECT_GE(Speaker().Packets().size() - before, 190u);
    EXPECT_EQ(headset_->ActiveFormat(kPlaybackEndpoint)->rate, 48000u);
    client.Quit();
    EXPECT_EQ(bus_->PendingTransfers(), 0u);
}

TEST_F(RenderStreamTest, UnplugMidStreamEndsTheWorkerAndLeavesNothingPending) {
    PlugDefault();
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
    RunMs(100);
    const LONG threads = plat::SystemThreadsRunning();
    bus_->Unplug();
    RunMs(3000);
    EXPECT_TRUE(stream_->IsDeviceGone());
    EXPECT_EQ(stream_->GetPendingUrbs(), 0);
    EXPECT_EQ(bus_->PendingTransfers(), 0u);
    // The worker ends once recovery finds the device gone.
    EXPECT_EQ(plat::SystemThreadsRunning(), threads - 1);
    // The client leaves as usual; closing a stream on a gone device succeeds.
    EXPECT_EQ(client.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(client.Release(), STATUS_SUCCESS);
    EXPECT_EQ(stream_->GetState(), CUSBStream::kClosed);
    EXPECT_EQ(client.Unregister(), STATUS_SUCCESS);
}

// A device pulled out while a recovery waits between its zero-bandwidth attempts ends the
// recovery at the next attempt: the stream is not held for the 5 s the attempts would take, so a
// removal waiting for it goes on, and the port of a device that is gone is not cycled.
TEST_F(RenderStreamTest, ADeviceUnpluggedDuringARecoveryEndsItAtTheNextAttempt) {
    PlugDefault();
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
    RunMs(50);
    const LONG threads = plat::SystemThreadsRunning();
    bus_->InjectFault({plat::UsbFault::Kind::Stall, 0, USB_REQUEST_SET_INTERFACE, 0, 50});
    bus_->InjectFault({plat::UsbFault::Kind::IsoPacketError, kPlaybackEndpoint, -1, 0, 1});
    RunMs(350);  // three attempts refused
    EXPECT_FALSE(stream_->IsDeviceGone());
    bus_->Unplug();
    RunMs(150);
    EXPECT_TRUE(stream_->IsDeviceGone());
    EXPECT_EQ(plat::SystemThreadsRunning(), threads - 1);
    RunMs(6000);
    EXPECT_EQ(bus_->PortCycles(), 0u);
    EXPECT_EQ(client.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(client.Release(), STATUS_SUCCESS);
    EXPECT_EQ(client.Unregister(), STATUS_SUCCESS);
}

TEST_F(RenderStreamTest, ADeviceThatRefusesZeroBandwidthHasItsPortCycled) {
    PlugDefault();
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
    RunMs(50);
    bus_->InjectFault({plat::UsbFault::Kind::Stall, 0, USB_REQUEST_SET_INTERFACE, 0, 50});
    bus_->InjectFault({plat::UsbFault::Kind::IsoPacketError, kPlaybackEndpoint, -1, 0, 1});
    RunMs(6000);
    EXPECT_EQ(bus_->PortCycles(), 1u);
    // The stream stays running without transfers until the device comes back.
    EXPECT_EQ(stream_->GetState(), CUSBStream::kRunning);
    EXPECT_EQ(stream_->GetPendingUrbs(), 0);
    client.Quit();
}

TEST_F(RenderStreamTest, OpenStartAndSendRefuseTheWrongState) {
    PlugDefault();
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 10);
    ASSERT_EQ(client.Register(stream_), STATUS_SUCCESS);
    // A closed stream does not start.
    EXPECT_EQ(stream_->StartStream(0, FALSE), STATUS_UNSUCCESSFUL);
    ULONG frame = 0;
    ASSERT_EQ(client.Prepare(&frame), STATUS_SUCCESS);
    ULONG ignored = 0;
    // An open stream does not open again, and stays as it was.
    EXPECT_EQ(stream_->OpenStream(client.Record(), &ignored), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(stream_->GetState(), CUSBStream::kOpen);
    ASSERT_EQ(client.Start(frame + 2), STATUS_SUCCESS);
    EXPECT_EQ(stream_->OpenStream(client.Record(), &ignored), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(stream_->GetState(), CUSBStream::kRunning);
    // All ten contexts are in flight: no eleventh URB.
    EXPECT_EQ(stream_->GetPendingUrbs(), 10);
    EXPECT_EQ(stream_->SendStreamUrb(), STATUS_BUFFER_TOO_SMALL);
    client.Quit();
}

TEST_F(RenderStreamTest, PacketsPerMillisecondFollowTheHighSpeedInterval) {
    struct Case {
        bool highSpeed;
        UCHAR interval;
        ULONG packets;
    } const cases[] = {{true, 1, 8},  {true, 2, 4}, {true, 3, 2}, {true, 4, 1},
                       {false, 1, 1}, {true, 0, 8}, {true, 9, 1}};
    for (const Case& c : cases) {
        RenderHeadsetSpec spec;
        spec.highSpeed = c.highSpeed;
        spec.interval = c.interval;
        Plug(MakeRenderHeadset(spec), kPlaybackInterface, {PcmFormat(2, 48000, 16)});
        EXPECT_EQ(stream_->GetPacketsPerMillisecond(1), c.packets)
            << "bInterval " << int(c.interval) << (c.highSpeed ? " at high speed" : "");
        // The zero-bandwidth setting has no data endpoint.
        EXPECT_EQ(stream_->GetPacketsPerMillisecond(0), 1u);
        Unplug();
    }
}

TEST_F(RenderStreamTest, InterfaceNumbersComeFromTheDescriptors) {
    // AudioControl on interface 3, playback on 4.
    RenderHeadsetSpec spec;
    spec.controlInterface = 3;
    Plug(MakeRenderHeadset(spec), 4, {PcmFormat(2, 48000, 16)});
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
    RunMs(100);
    EXPECT_GE(Speaker().Packets().size(), 90u);
    EXPECT_TRUE(IsRamp(Speaker().Data()));
    client.Quit();
}

}  // namespace
}  // namespace stest

namespace stest {
namespace {

TEST_F(RenderStreamTest, ContentIdsGoToTheLowerDeviceWithTheDataPipe) {
    PlugDefault();
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(stream_), STATUS_SUCCESS);
    PVOID face = nullptr;
    ASSERT_EQ(stream_->QueryInterface(IID_IUsbStreamDrm, &face), STATUS_SUCCESS);
    auto* drm = static_cast<IUsbStreamDrm*>(face);
    const ULONG before = plat::LastContentForward().count;
    EXPECT_EQ(drm->SetContentId(77, nullptr), STATUS_SUCCESS);
    const plat::ContentForward forward = plat::LastContentForward();
    EXPECT_EQ(forward.count, before + 1);
    EXPECT_EQ(forward.contentId, 77u);
    EXPECT_EQ(forward.forward.DeviceObject, lower_);
    EXPECT_NE(forward.forward.Context, nullptr);
    EXPECT_EQ(static_cast<PVOID>(forward.forward.FileObject), forward.forward.Context);
    drm->Release();
    // The stream answers its three faces and nothing else.
    for (const GUID* id : {&IID_IUnknown, &IID_IStreamEngine, &IID_IUsbAudioStream}) {
        ASSERT_EQ(stream_->QueryInterface(*id, &face), STATUS_SUCCESS);
        static_cast<PUNKNOWN>(face)->Release();
    }
    face = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(stream_->QueryInterface(IID_IUSBDevice, &face), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(face, nullptr);
    client.Quit();
}

}  // namespace
}  // namespace stest
