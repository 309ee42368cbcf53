// The class 1.0 capture stream on the simulated bus: packet slots and URBs in flight, the
// capture ring (silence for missing packets, partial frames carried, data wrapping at the ring's
// end), the microphone recorded without a gap, recovery from failed transfers and unplugging.
#include <numeric>

#include "platform/kernel/clock.h"
#include "platform/usb/audio_descriptors.h"
#include "sim/headset/default_headset.h"
#include "stream_fixture.h"

namespace stest {
namespace {

using CaptureStreamTest = StreamTest;

// 16-bit PCM counting up: sample n of the signal is n modulo 65536, on every channel.
std::vector<uint8_t> Ramp(size_t frames, ULONG channels) {
    std::vector<uint8_t> pcm(frames * channels * 2);
    for (size_t f = 0; f < frames; ++f)
        for (ULONG c = 0; c < channels; ++c) {
            pcm[(f * channels + c) * 2] = uint8_t(f);
            pcm[(f * channels + c) * 2 + 1] = uint8_t(f >> 8);
        }
    return pcm;
}

// Whether the bytes are the ramp from frame `first` on, whole frames only.
::testing::AssertionResult IsRamp(const std::vector<uint8_t>& data, ULONG channels,
                                  uint64_t first = 0) {
    const auto* samples = reinterpret_cast<const int16_t*>(data.data());
    const size_t frames = data.size() / (2 * channels);
    for (size_t f = 0; f < frames; ++f)
        for (ULONG c = 0; c < channels; ++c) {
            const int16_t want = int16_t(uint16_t(first + f));
            if (samples[f * channels + c] != want)
                return ::testing::AssertionFailure()
                       << "frame " << f << " holds " << samples[f * channels + c] << " where "
                       << want << " belongs";
        }
    return ::testing::AssertionSuccess();
}

// A completed URB made by hand, for feeding the ring packet by packet: packet k sits at k times
// the slot and reports the length given (-1: a failed packet that delivered nothing); the
// buffer holds bytes counting up from `firstByte`.
class HandMadeUrb {
public:
    HandMadeUrb(CUSBStream10Capture* stream, const std::vector<LONG>& lengths, ULONG slot,
                UCHAR firstByte = 0)
        : urb_(IsoUrbSize(ULONG(lengths.size()))), buffer_(lengths.size() * slot) {
        for (size_t i = 0; i < buffer_.size(); ++i)
            buffer_[i] = UCHAR(firstByte + i);
        auto& iso = reinterpret_cast<PURB>(urb_.data())->UrbIsochronousTransfer;
        iso.NumberOfPackets = ULONG(lengths.size());
        for (size_t k = 0; k < lengths.size(); ++k) {
            iso.IsoPacket[k].Offset = ULONG(k * slot);
            iso.IsoPacket[k].Length = lengths[k] < 0 ? 0 : ULONG(lengths[k]);
            iso.IsoPacket[k].Status =
                lengths[k] < 0 ? USBD_STATUS_ISO_TD_ERROR : USBD_STATUS_SUCCESS;
        }
        context_.Urb = reinterpret_cast<PURB>(urb_.data());
        context_.Buffer = buffer_.data();
        context_.Stream = stream;
    }
    UrbContext* Context() { return &context_; }
    const std::vector<UCHAR>& Buffer() const { return buffer_; }

private:
    std::vector<uint8_t> urb_;
    std::vector<UCHAR> buffer_;
    UrbContext context_{};
};

// The bytes of the kind-4 and kind-1 notifications heard.
struct Deliveries {
    std::vector<ULONG> pieces;  // kind 4
    std::vector<ULONG> totals;  // kind 1
};
Deliveries DeliveriesOf(const std::vector<Heard>& heard) {
    Deliveries d;
    for (const Heard& h : heard) {
        if (h.kind == kNotifyCaptureData)
            d.pieces.push_back(h.bytes);
        else if (h.kind == kNotifyTransferDone)
            d.totals.push_back(h.low);
    }
    return d;
}

TEST_F(CaptureStreamTest, SlotsComeFromTheLargestPacketAndTenMillisecondsStayInFlight) {
    struct Case {
        ULONG period, urbCount;
        ULONG expectedCount;
    } const cases[] = {{5, 3, 3}, {2, 3, 5}, {1, 3, 10}, {3, 3, 4}, {10, 1, 1}};
    PlugCapture(MakeCaptureHeadset({}), kCaptureInterface, {PcmFormat(2, 48000, 16)});
    for (const Case& c : cases) {
        CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), c.period,
                                       c.urbCount);
        ASSERT_EQ(client.Register(capture_), STATUS_SUCCESS);
        ASSERT_EQ(client.Prepare(), STATUS_SUCCESS);
        // The client reads the raised count in its record.
        EXPECT_EQ(client.Record()->UrbCount, c.expectedCount) << "period " << c.period;
        EXPECT_EQ(capture_->GetUrbCount(), c.expectedCount);
        // 196-byte packets of 16-bit stereo: 49 frames to a slot.
        EXPECT_EQ(capture_->GetSamplesPerPacket(), 49u);
        EXPECT_EQ(capture_->GetTransferBufferSize(), 196u * c.period);
        // 40 ms of the format.
        EXPECT_EQ(capture_->GetCaptureRingSize(), 7680u);
        client.Quit();
    }
}

TEST_F(CaptureStreamTest, AMissingPacketBecomesItsTimeOfSilence) {
    struct Case {
        bool highSpeed;
        UCHAR interval;
        USHORT maxPacket;
        ULONG rate;
        ULONG silenceBytes;  // for one empty packet of 16-bit stereo
    } const cases[] = {
        {false, 1, 196, 48000, 196},  // 49 frames: a millisecond and one
        {false, 1, 196, 44100, 180},  // 45 frames
        {true, 1, 28, 48000, 28},     // 8 packets a millisecond: 7 frames, within the slot
        {true, 4, 196, 48000, 196},   // one packet a millisecond at high speed
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, max packet " << c.maxPacket);
        CaptureHeadsetSpec spec;
        spec.highSpeed = c.highSpeed;
        spec.interval = c.interval;
        spec.maxPacket = c.maxPacket;
        PlugCapture(MakeCaptureHeadset(spec), kCaptureInterface, {PcmFormat(2, c.rate, 16)});
        CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, c.rate, 16), 5, 3);
        ASSERT_EQ(client.Register(capture_), STATUS_SUCCESS);
        ASSERT_EQ(client.Prepare(), STATUS_SUCCESS);
        const ULONG slot = c.maxPacket;
        // Full, empty, full: the empty one is zeros between the two.
        HandMadeUrb urb(capture_, {LONG(slot), 0, LONG(slot)}, slot, 1);
        capture_->FillCaptureRing(urb.Context());
        const std::vector<uint8_t> data = client.TakeCaptured();
        ASSERT_EQ(data.size(), 2 * slot + c.silenceBytes);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + slot, urb.Buffer().begin()));
        EXPECT_TRUE(std::all_of(data.begin() + slot, data.begin() + slot + c.silenceBytes,
                                [](uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::equal(data.end() - slot, data.end(), urb.Buffer().begin() + 2 * slot));
        // A failed packet delivers nothing in its place.
        HandMadeUrb failed(capture_, {-1}, slot);
        capture_->FillCaptureRing(failed.Context());
        EXPECT_TRUE(client.TakeCaptured().empty());
        client.Quit();
        Unplug();
    }
}

TEST_F(CaptureStreamTest, APartialFrameWaitsForTheNextUrbAndTheRingWraps) {
    PlugCapture(MakeCaptureHeadset({}), kCaptureInterface, {PcmFormat(2, 48000, 16)});
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 5, 3);
    ASSERT_EQ(client.Register(capture_), STATUS_SUCCESS);
    ASSERT_EQ(client.Prepare(), STATUS_SUCCESS);
    client.TakeHeard();

    // Three bytes past whole frames stay in the ring until the next URB completes the frame.
    HandMadeUrb first(capture_, {195}, 196, 0);
    capture_->FillCaptureRing(first.Context());
    Deliveries d = DeliveriesOf(client.TakeHeard());
    EXPECT_EQ(d.pieces, std::vector<ULONG>{192});
    EXPECT_EQ(d.totals, std::vector<ULONG>{192});
    EXPECT_EQ(capture_->GetRingBacklog(), 3u);
    HandMadeUrb second(capture_, {1}, 196, 195);
    capture_->FillCaptureRing(second.Context());
    d = DeliveriesOf(client.TakeHeard());
    EXPECT_EQ(d.totals, std::vector<ULONG>{4});
    std::vector<uint8_t> data = client.TakeCaptured();
    ASSERT_EQ(data.size(), 196u);
    for (size_t i = 0; i < data.size(); ++i)
        ASSERT_EQ(data[i], uint8_t(i)) << i;

    // 980 bytes a URB into a 7680-byte ring that now starts at 196: the eighth URB ends past
    // the ring's end and arrives in two pieces with one total.
    for (int u = 0; u < 7; ++u) {
        HandMadeUrb urb(capture_, {196, 196, 196, 196, 196}, 196);
        capture_->FillCaptureRing(urb.Context());
    }
    client.TakeHeard();
    HandMadeUrb wrapping(capture_, {196, 196, 196, 196, 196}, 196);
    capture_->FillCaptureRing(wrapping.Context());
    d = DeliveriesOf(client.TakeHeard());
    EXPECT_EQ(d.pieces, (std::vector<ULONG>{7680 - 196 - 7 * 980, 980 - (7680 - 196 - 7 * 980)}));
    EXPECT_EQ(d.totals, std::vector<ULONG>{980});
    data = client.TakeCaptured();
    ASSERT_EQ(data.size(), 8u * 980);
    EXPECT_TRUE(std::equal(data.end() - 980, data.end(), wrapping.Buffer().begin()));

    client.Quit();

    // A client with a long period has URBs longer than the whole ring (40 ms): each hands over
    // what it has as it goes, losing nothing.
    CTestDoubleStreamClient slow(kClientIdEngineLink, PcmFormat(2, 48000, 16), 50, 1);
    ASSERT_EQ(slow.Register(capture_), STATUS_SUCCESS);
    ASSERT_EQ(slow.Prepare(), STATUS_SUCCESS);
    HandMadeUrb along(capture_, std::vector<LONG>(50, 196), 196);
    capture_->FillCaptureRing(along.Context());
    d = DeliveriesOf(slow.TakeHeard());
    EXPECT_EQ(d.totals, std::vector<ULONG>{50 * 196});
    EXPECT_EQ(slow.TakeCaptured(), std::vector<uint8_t>(along.Buffer()));
    slow.Quit();
}

TEST_F(CaptureStreamTest, TheMicrophoneIsRecordedWithoutAGap) {
    constexpr UCHAR kChannels = sim::default_headset::kMicrophoneChannels;
    PlugCapture(sim::MakeDefaultHeadset(), sim::default_headset::kCaptureInterface,
                {PcmFormat(kChannels, 48000, 16)});
    headset_->SetMicrophone(std::make_unique<sim::PcmBufferSource>(Ramp(65536, kChannels), true),
                            sim::default_headset::kCaptureEndpoint);
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(kChannels, 48000, 16), 5, 3);
    ASSERT_EQ(client.Play(capture_), STATUS_SUCCESS);
    // The default microphone's packets have room for 49 frames.
    EXPECT_EQ(capture_->GetSamplesPerPacket(), 49u);
    EXPECT_EQ(headset_->ActiveFormat(sim::default_headset::kCaptureEndpoint)->rate, 48000u);
    RunMs(1000);
    const std::vector<uint8_t> data = client.TakeCaptured();
    // A second of the device's clock, less the URBs still in flight.
    EXPECT_GE(data.size(), 2u * kChannels * 48000 * 980 / 1000);
    EXPECT_LE(data.size(), 2u * kChannels * 48000);
    EXPECT_TRUE(IsRamp(data, kChannels));
    // Every transfer's total is what its kind-4 pieces carried.
    const Deliveries d = DeliveriesOf(client.TakeHeard());
    EXPECT_EQ(std::accumulate(d.pieces.begin(), d.pieces.end(), size_t(0)),
              std::accumulate(d.totals.begin(), d.totals.end(), size_t(0)));
    EXPECT_EQ(std::accumulate(d.pieces.begin(), d.pieces.end(), size_t(0)), data.size());
    client.Quit();
    EXPECT_EQ(capture_->GetState(), CUSBStream::kClosed);
    EXPECT_FALSE(headset_->ActiveFormat(sim::default_headset::kCaptureEndpoint).has_value());
}

TEST_F(CaptureStreamTest, AFailedPacketLeavesAGapAndAFailedTransferIsRecovered) {
    PlugCapture(MakeCaptureHeadset({}), kCaptureInterface, {PcmFormat(2, 48000, 16)});
    headset_->SetMicrophone(std::make_unique<sim::PcmBufferSource>(Ramp(65536, 2), true),
                            kCaptureEndpoint);
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 5, 3);
    ASSERT_EQ(client.Play(capture_), STATUS_SUCCESS);
    RunMs(100);
    client.TakeHeard();
    std::vector<uint8_t> before = client.TakeCaptured();
    ASSERT_TRUE(IsRamp(before, 2));

    // One packet inside a good transfer: its frames are missing, the stream runs on.
    bus_->InjectFault({plat::UsbFault::Kind::IsoPacketError, kCaptureEndpoint, -1, 2, 1});
    RunMs(100);
    std::vector<Heard> heard = client.TakeHeard();
    EXPECT_TRUE(std::none_of(heard.begin(), heard.end(),
                             [](const Heard& h) { return h.kind == kNotifyClientChange; }));
    std::vector<uint8_t> data = client.TakeCaptured();
    EXPECT_FALSE(IsRamp(data, 2, before.size() / 4));

    // Every packet of a transfer fails: the transfer fails, recovery restarts the stream and
    // says so, and the microphone is heard again. The device's interface stalls twice on the
    // way back to zero bandwidth.
    bus_->InjectFault({plat::UsbFault::Kind::IsoPacketError, kCaptureEndpoint, -1, 0, 5});
    bus_->InjectFault({plat::UsbFault::Kind::Stall, 0, USB_REQUEST_SET_INTERFACE, 0, 2});
    RunMs(1000);
    heard = client.TakeHeard();
    const auto restart = std::find_if(heard.begin(), heard.end(),
                                      [](const Heard& h) { return h.kind == kNotifyClientChange; });
    ASSERT_NE(restart, heard.end());
    EXPECT_EQ(restart->low, 5u | kPeriodStreamRestarted);
    EXPECT_EQ(restart->high, 3u);
    EXPECT_EQ(capture_->GetState(), CUSBStream::kRunning);
    client.TakeCaptured();
    RunMs(100);
    EXPECT_GE(client.TakeCaptured().size(), 4u * 90 * 48);
    EXPECT_EQ(bus_->PortCycles(), 0u);
    client.Quit();
    EXPECT_EQ(bus_->PendingTransfers(), 0u);
}

TEST_F(CaptureStreamTest, UnplugMidStreamEndsTheWorkerAndLeavesNothingPending) {
    PlugCapture(MakeCaptureHeadset({}), kCaptureInterface, {PcmFormat(2, 48000, 16)});
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 5, 3);
    ASSERT_EQ(client.Play(capture_), STATUS_SUCCESS);
    RunMs(100);
    const LONG threads = plat::SystemThreadsRunning();
    bus_->Unplug();
    RunMs(3000);
    EXPECT_TRUE(capture_->IsDeviceGone());
    EXPECT_EQ(capture_->GetPendingUrbs(), 0);
    EXPECT_EQ(bus_->PendingTransfers(), 0u);
    EXPECT_EQ(plat::SystemThreadsRunning(), threads - 1);
    EXPECT_EQ(client.Stop(), STATUS_SUCCESS);
    EXPECT_EQ(client.Release(), STATUS_SUCCESS);
    EXPECT_EQ(capture_->GetState(), CUSBStream::kClosed);
    EXPECT_EQ(client.Unregister(), STATUS_SUCCESS);
}

TEST_F(CaptureStreamTest, ARefusedRateFailsTheOpenOnlyWhenTheEndpointOffersTheControl) {
    // A microphone with one fixed rate has no sampling-frequency control and stalls the
    // request: it still records.
    CaptureHeadsetSpec fixed;
    fixed.rates = {48000};
    fixed.samplingFrequencyControl = false;
    PlugCapture(MakeCaptureHeadset(fixed), kCaptureInterface, {PcmFormat(2, 48000, 16)});
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 5, 3);
    ASSERT_EQ(client.Play(capture_), STATUS_SUCCESS);
    RunMs(50);
    EXPECT_FALSE(client.TakeCaptured().empty());
    client.Quit();
    Unplug();

    // One that offers the control and refuses the rate is not recording at that rate.
    PlugCapture(MakeCaptureHeadset({}), kCaptureInterface, {PcmFormat(2, 48000, 16)});
    CTestDoubleStreamClient refused(kClientIdEngineLink, PcmFormat(2, 48000, 16), 5, 3);
    ASSERT_EQ(refused.Register(capture_), STATUS_SUCCESS);
    bus_->InjectFault({plat::UsbFault::Kind::Stall, 0, USB_AUDIO_SET_CUR, 0, 1});
    EXPECT_FALSE(NT_SUCCESS(refused.Prepare()));
    EXPECT_EQ(capture_->GetState(), CUSBStream::kClosed);
    EXPECT_EQ(refused.Unregister(), STATUS_SUCCESS);
}

TEST_F(CaptureStreamTest, AnEndpointWhosePacketsHoldNoFrameDoesNotOpen) {
    CaptureHeadsetSpec spec;
    spec.maxPacket = 2;  // less than one 16-bit stereo frame
    PlugCapture(MakeCaptureHeadset(spec), kCaptureInterface, {PcmFormat(2, 48000, 16)});
    CTestDoubleStreamClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 5, 3);
    ASSERT_EQ(client.Register(capture_), STATUS_SUCCESS);
    EXPECT_EQ(client.Prepare(), STATUS_DEVICE_CONFIGURATION_ERROR);
    EXPECT_EQ(capture_->GetState(), CUSBStream::kClosed);
    EXPECT_EQ(client.Unregister(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace stest
