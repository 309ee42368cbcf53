// Recording through the whole driver: the simulated headset's microphone → USB capture stream →
// capture link → capture pin stream → an application's cyclic buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/mux_node.h"
#include "driver/device/nodes/pin_node.h"
#include "driver/streaming/testing/tone_fit.h"
#include "driver/streaming/tests/capture_fixture.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/thread.h"

namespace captest {
namespace {

constexpr double kToneHz = 1000.0;
constexpr double kToneAmplitude = 0.25;
const std::vector<ULONG> kMicrophoneRates = {48000, 44100, 16000, 8000};

std::vector<float> Floats(const std::vector<UCHAR>& bytes) {
    std::vector<float> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        SHORT s;
        std::memcpy(&s, bytes.data() + 2 * i, 2);
        out[i] = float(s / 32768.0);
    }
    return out;
}

// 16-bit frames counting up from 1 (never 0, so the silence before the recording starts shows),
// the same on every channel.
std::vector<uint8_t> CountingPcm(size_t frames, USHORT channels) {
    std::vector<uint8_t> pcm(frames * channels * 2);
    for (size_t f = 0; f < frames; ++f)
        for (USHORT c = 0; c < channels; ++c) {
            const SHORT value = SHORT(f % 30000 + 1);
            std::memcpy(pcm.data() + (f * channels + c) * 2, &value, 2);
        }
    return pcm;
}

// ---------------------------------------------------------------------------------------------
// Signals.

using CaptureSignals = CaptureTest;

// A 1 kHz tone at a quarter of full scale, played by a microphone whose clock drifts, is recorded
// at every rate the microphone offers, mono and stereo: the same level, the same pitch, and one
// unbroken sine (a lost or repeated frame would leave a phase jump the fit cannot follow). The
// device runs at the stored 44.1 kHz format and 48 kHz streams are converted from it; 16 and
// 8 kHz, which the converter does not take, have the device record at their own rate.
TEST_F(CaptureSignals, EveryRateKeepsLevelPitchAndContinuity) {
    struct Case {
        USHORT channels;
        ULONG rate;
        double driftPpm;
        bool converted;
    };
    const Case cases[] = {
        {1, 48000, 400, true},   {1, 44100, -400, false}, {1, 16000, 400, false},
        {1, 8000, -400, false},  {2, 48000, -400, true},  {2, 44100, 400, false},
        {2, 16000, -400, false}, {2, 8000, 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz");
        ASSERT_EQ(Build(c.channels, kMicrophoneRates), STATUS_SUCCESS);
        headset_->Clock().SetDriftPpm(c.driftPpm);
        headset_->SetMicrophone(std::make_unique<sim::SineSource>(kToneHz, kToneAmplitude));
        App app;
        ASSERT_EQ(Open(&app, stest::PlainPcmFormat(c.channels, c.rate, 16)), STATUS_SUCCESS);
        EXPECT_EQ(app.Pin()->IsConverting(), c.converted);
        EXPECT_EQ(app.Pin()->GetDeviceFormat().nSamplesPerSec, c.converted ? 44100u : c.rate);
        ASSERT_EQ(Run(&app), STATUS_SUCCESS);
        RunMs(1100);
        const std::vector<float> heard = Floats(app.recorder->Take());
        Close(&app);
        const size_t frames = heard.size() / c.channels;
        // Everything recorded arrived: about the run's length less the link's delay.
        EXPECT_GT(frames, c.rate * 1050 / 1000);
        EXPECT_LT(frames, c.rate * 1100 / 1000);
        const size_t skip = c.rate / 5;  // the start and the converter's delay
        for (USHORT ch = 0; ch < c.channels; ++ch) {
            const stest::Fit fit = stest::FitTone(heard, c.channels, ch, c.rate, kToneHz, skip);
            EXPECT_NEAR(fit.amplitudeDb, 20 * std::log10(kToneAmplitude), 0.5) << "channel " << ch;
            EXPECT_LT(fit.residualDb, -50.0) << "channel " << ch;
            EXPECT_NEAR(stest::PeakFrequency(heard, c.channels, ch, c.rate, skip), kToneHz, 1.0)
                << "channel " << ch;
        }
        Reset();
    }
}

// A microphone clock 500 ppm off either way: the application gets every frame the microphone
// sent, once and in order, for seconds on end.
TEST_F(CaptureSignals, DriftingMicrophoneRecordsEveryFrameOnce) {
    struct Case {
        USHORT channels;
        ULONG rate;
        double driftPpm;
    };
    const Case cases[] = {{1, 44100, 500}, {2, 16000, -500}, {2, 44100, -500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.channels << " ch " << c.rate << " Hz " << c.driftPpm << " ppm");
        ASSERT_EQ(Build(c.channels, kMicrophoneRates), STATUS_SUCCESS);
        headset_->Clock().SetDriftPpm(c.driftPpm);
        constexpr ULONG kSeconds = 4;
        headset_->SetMicrophone(std::make_unique<sim::PcmBufferSource>(
            CountingPcm(c.rate * (kSeconds + 1), c.channels), false));
        App app;
        ASSERT_EQ(Open(&app, stest::PlainPcmFormat(c.channels, c.rate, 16)), STATUS_SUCCESS);
        ASSERT_EQ(Run(&app), STATUS_SUCCESS);
        RunMs(kSeconds * 1000);
        const std::vector<UCHAR> bytes = app.recorder->Take();
        Close(&app);
        std::vector<SHORT> heard(bytes.size() / 2);
        std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
        size_t start = 0;
        while (start < heard.size() && heard[start] == 0)
            ++start;
        ASSERT_EQ(start % c.channels, 0u);
        const size_t frames = (heard.size() - start) / c.channels;
        ASSERT_GT(frames, size_t(c.rate) * (kSeconds * 1000 - 60) / 1000);
        for (size_t f = 0; f < frames; ++f)
            for (USHORT ch = 0; ch < c.channels; ++ch)
                ASSERT_EQ(heard[start + f * c.channels + ch], SHORT(f % 30000 + 1))
                    << "frame " << f << " channel " << ch;
        Reset();
    }
}

// Each 2 ms service hands over what the clock has reached, not whole transfers: no step of the
// recording is much longer than a service period, and nothing arrives before it was recorded.
TEST_F(CaptureSignals, DeliveryFollowsTheClock) {
    ASSERT_EQ(Build(1, {48000}), STATUS_SUCCESS);
    headset_->SetMicrophone(std::make_unique<sim::SineSource>(kToneHz, kToneAmplitude));
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(1, 48000, 16)), STATUS_SUCCESS);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    size_t total = 0;
    size_t largest = 0;
    for (ULONG ms = 1; ms <= 200; ++ms) {
        RunMs(1);
        const size_t step = app.recorder->Take().size() / 2;
        total += step;
        largest = std::max(largest, step);
        ASSERT_LE(total, size_t(ms) * 48) << ms << " ms";
    }
    // The 5 ms transfers arrive in 2 ms pieces; the recording runs about a transfer behind.
    EXPECT_LE(largest, 3u * 48);
    EXPECT_GT(total, 190u * 48);
    Close(&app);
}

// A client of higher priority (the ASIO buffers) takes the USB stream in another format for a
// while: its audio never reaches the recording, which goes on as silence of the same length, and
// the microphone is heard again once the stream comes back.
TEST_F(CaptureSignals, AnotherClientsStretchBecomesSilenceOfItsLength) {
    ASSERT_EQ(Build(1, {44100, 48000}), STATUS_SUCCESS);
    headset_->SetMicrophone(std::make_unique<sim::SineSource>(kToneHz, kToneAmplitude));
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(1, 44100, 16)), STATUS_SUCCESS);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    RunMs(200);
    const std::vector<float> before = Floats(app.recorder->Take());
    stest::CTestDoubleStreamClient asio(kClientIdAsio, stest::PcmFormat(1, 48000, 16), 10, 3);
    ASSERT_EQ(asio.Play(capture_), STATUS_SUCCESS);
    RunMs(300);
    const std::vector<float> during = Floats(app.recorder->Take());
    EXPECT_GT(asio.TakeCaptured().size(), 2u * 48 * 250);
    asio.Quit();
    RunMs(300);
    const std::vector<float> after = Floats(app.recorder->Take());
    Close(&app);
    // The recording kept its pace: about 44.1 frames a millisecond throughout.
    EXPECT_NEAR(double(before.size() + during.size() + after.size()), 44.1 * 800, 44.1 * 30);
    // Silence where the other client had the stream, past the transfers still in flight.
    double loudest = 0;
    for (size_t i = 44 * 30; i < during.size(); ++i)
        loudest = std::max(loudest, double(std::fabs(during[i])));
    EXPECT_EQ(loudest, 0.0);
    const stest::Fit fit = stest::FitTone(after, 1, 0, 44100, kToneHz, 44 * 100);
    EXPECT_NEAR(fit.amplitudeDb, 20 * std::log10(kToneAmplitude), 0.5);
}

// ---------------------------------------------------------------------------------------------
// Requests the miniport and the pin stream refuse.

using CaptureRefusals = CaptureTest;

TEST_F(CaptureRefusals, BadPinRequestsAreRefused) {
    ASSERT_EQ(Build(1, {48000, 44100}), STATUS_SUCCESS);
    const stest::RefusedPinRequest cases[] = {
        {"a rate the microphone lacks", kWavePinStream, TRUE, stest::PlainPcmFormat(1, 32000, 16),
         STATUS_INVALID_PARAMETER},
        {"stereo on a mono microphone", kWavePinStream, TRUE, stest::PlainPcmFormat(2, 48000, 16),
         STATUS_INVALID_PARAMETER},
        {"24 bits", kWavePinStream, TRUE, stest::PlainPcmFormat(1, 48000, 24),
         STATUS_INVALID_PARAMETER},
        {"the bridge pin", kWavePinBridge, TRUE, stest::PlainPcmFormat(1, 48000, 16),
         STATUS_INVALID_PARAMETER},
        {"playback on a recording filter", kWavePinStream, FALSE,
         stest::PlainPcmFormat(1, 48000, 16), STATUS_INVALID_PARAMETER},
        {"pin 2", kWavePinPassThrough, TRUE, stest::PlainPcmFormat(1, 48000, 16),
         STATUS_INVALID_PARAMETER},
    };
    ExpectPinRequestsRefused(cases, [&] { EXPECT_EQ(Link()->GetDestinationCount(), 0u); });
    // A data format cut short of its wave format.
    std::vector<UCHAR> shortFormat = stest::DataFormat(stest::PlainPcmFormat(1, 48000, 16));
    reinterpret_cast<PKSDATAFORMAT>(shortFormat.data())->FormatSize = 70;
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
    EXPECT_EQ(
        miniport_->NewStream(&stream, nullptr, NonPagedPool, kWavePinStream, TRUE,
                             reinterpret_cast<PKSDATAFORMAT>(shortFormat.data()), &dma, &group),
        STATUS_INVALID_PARAMETER);
}

// One recording stream at a time; the second is refused while the first exists and made once it
// has gone.
TEST_F(CaptureRefusals, SecondRecordingStreamWaitsForTheFirst) {
    ASSERT_EQ(Build(1, {48000}), STATUS_SUCCESS);
    App first, second;
    ASSERT_EQ(Open(&first, stest::PlainPcmFormat(1, 48000, 16)), STATUS_SUCCESS);
    EXPECT_TRUE(miniport_->IsCaptureStreamOpen());
    EXPECT_EQ(Open(&second, stest::PlainPcmFormat(1, 48000, 16)), STATUS_INSUFFICIENT_RESOURCES);
    Close(&first);
    EXPECT_FALSE(miniport_->IsCaptureStreamOpen());
    EXPECT_EQ(miniport_->GetOpenStreamCount(), 0);
    ASSERT_EQ(Open(&second, stest::PlainPcmFormat(1, 48000, 16)), STATUS_SUCCESS);
    Close(&second);
}

// Format changes while running are refused and leave the stream as it was; a state outside the
// four is refused; stopping from run stops the link.
TEST_F(CaptureRefusals, StateAndFormatChanges) {
    ASSERT_EQ(Build(1, {48000, 44100}), STATUS_SUCCESS);
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(1, 48000, 16)), STATUS_SUCCESS);
    std::vector<UCHAR> other = stest::DataFormat(stest::PlainPcmFormat(1, 44100, 16));
    std::vector<UCHAR> bad = stest::DataFormat(stest::PlainPcmFormat(1, 32000, 16));
    EXPECT_EQ(app.stream->SetState(KSSTATE(7)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(app.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(bad.data())),
              STATUS_INVALID_PARAMETER);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    EXPECT_TRUE(Link()->IsStreaming());
    EXPECT_EQ(app.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(other.data())),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(app.Pin()->GetFormat().nSamplesPerSec, 48000u);
    EXPECT_EQ(app.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_FALSE(Link()->IsStreaming());
    // Paused, the format may change: the stream now records at 44.1 kHz.
    EXPECT_EQ(app.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(other.data())), STATUS_SUCCESS);
    EXPECT_EQ(app.Pin()->GetFormat().nSamplesPerSec, 44100u);
    EXPECT_EQ(app.dma->BufferSize(), 44100u * 2 / 20);
    ULONG framing = 0;
    EXPECT_EQ(app.stream->SetNotificationFreq(25, &framing), 10u);
    EXPECT_EQ(framing, 441u * 2);
    Close(&app);
    EXPECT_EQ(Link()->GetDestinationCount(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The pin stream's buffer.

using CapturePin = CaptureTest;

// Bytes in the device's own format go in unchanged, round the buffer; a write that ends exactly
// at the buffer's end leaves the offset at 0.
TEST_F(CapturePin, WritesWrapAtTheBufferEnd) {
    ASSERT_EQ(Build(1, {44100, 48000}), STATUS_SUCCESS);
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(1, 44100, 16)), STATUS_SUCCESS);
    ASSERT_FALSE(app.Pin()->IsConverting());
    const ULONG size = app.dma->BufferSize();
    ASSERT_EQ(size, 4410u);
    std::vector<UCHAR> data(size + 100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = UCHAR(i * 7 + 1);
    ULONG position = 1;
    ASSERT_EQ(app.Pin()->WriteCaptureData(data.data(), 1000), STATUS_SUCCESS);
    app.stream->GetPosition(&position);
    EXPECT_EQ(position, 1000u);
    ASSERT_EQ(app.Pin()->WriteCaptureData(data.data() + 1000, size - 1000), STATUS_SUCCESS);
    app.stream->GetPosition(&position);
    EXPECT_EQ(position, 0u);
    const auto* buffer = static_cast<const UCHAR*>(app.dma->SystemAddress());
    EXPECT_EQ(std::memcmp(buffer, data.data(), size), 0);
    // Longer than the buffer: it goes round, the newest bytes last.
    ASSERT_EQ(app.Pin()->WriteCaptureData(data.data(), size + 100), STATUS_SUCCESS);
    app.stream->GetPosition(&position);
    EXPECT_EQ(position, 100u);
    EXPECT_EQ(std::memcmp(buffer, data.data() + size, 100), 0);
    // The port's notification follows every write.
    EXPECT_GE(port_->notifies, 3u);
    Close(&app);
}

// A device format change while running: the stream stops on the link, attaches again in the
// miniport's format and runs on; the recording goes on.
TEST_F(CapturePin, FormatChangeWhileRunningReattaches) {
    ASSERT_EQ(Build(1, {44100, 48000}), STATUS_SUCCESS);
    headset_->SetMicrophone(std::make_unique<sim::SineSource>(kToneHz, kToneAmplitude));
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(1, 44100, 16)), STATUS_SUCCESS);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    RunMs(100);
    const size_t before = app.recorder->Take().size();
    EXPECT_GT(before, 0u);
    EXPECT_EQ(app.Pin()->FormatChange(), STATUS_SUCCESS);
    EXPECT_TRUE(Link()->IsStreaming());
    EXPECT_EQ(Link()->GetDestinationCount(), 1u);
    RunMs(300);
    const std::vector<float> after = Floats(app.recorder->Take());
    EXPECT_GT(after.size(), 44100u * 280 / 1000);
    const stest::Fit fit = stest::FitTone(after, 1, 0, 44100, kToneHz, 44100 / 10);
    EXPECT_NEAR(fit.amplitudeDb, 20 * std::log10(kToneAmplitude), 0.5);
    Close(&app);
}

// The device leaving full power withdraws the link from the USB stream; back at D0 it registers
// again and the recording goes on.
TEST_F(CapturePin, PowerDownAndUpResumesRecording) {
    ASSERT_EQ(Build(1, {48000}), STATUS_SUCCESS);
    headset_->SetMicrophone(std::make_unique<sim::SineSource>(kToneHz, kToneAmplitude));
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(1, 48000, 16)), STATUS_SUCCESS);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    RunMs(100);
    EXPECT_GT(app.recorder->Take().size(), 0u);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    miniport_->PowerChangeNotify(state);
    EXPECT_TRUE(Link()->IsDeviceGone());
    EXPECT_EQ(Link()->GetClientRecord(), nullptr);
    RunMs(50);
    app.recorder->Take();
    RunMs(50);
    EXPECT_EQ(app.recorder->Take().size(), 0u);
    state.DeviceState = PowerDeviceD0;
    miniport_->PowerChangeNotify(state);
    EXPECT_FALSE(Link()->IsDeviceGone());
    RunMs(200);
    const std::vector<float> after = Floats(app.recorder->Take());
    EXPECT_GT(after.size(), 48u * 180);
    Close(&app);
}

// The port hands the pin stream the content identifier of protected audio; it goes down to the
// endpoint's USB stream, which forwards it under its data pipe. The stream answers the faces it
// has and refuses others.
TEST_F(CapturePin, ContentIdsGoDownThroughTheEndpointsStream) {
    ASSERT_EQ(Build(1, {48000}), STATUS_SUCCESS);
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(1, 48000, 16)), STATUS_SUCCESS);
    ExpectContentIdGoesDown(
        app.stream, 17,
        {&IID_IUnknown, &IID_IMiniportWaveCyclicStream, &IID_IDmaChannel, &IID_IDrmAudioStream},
        IID_IPhysCapture);
    Close(&app);
}

// A broadcast of the link calls into the pin stream while the pin stream's own operations call
// into the link. Lined up the worst way: one system thread is inside the link's destination
// mutex, as a broadcast is before it reaches the pin, when another stops the running stream;
// then the broadcast goes on. Neither may end up waiting for the other (a deadlock leaves both
// threads blocked, and virtual time runs on to the test's time-out).
struct LockRace {
    CMiniportWaveStreamCapture* pin = nullptr;
    CPhysCapture* link = nullptr;
    KEVENT holding;    // the broadcasting thread holds the destination mutex
    KEVENT go;         // and may broadcast now
    KEVENT broadcast;  // it has
    KEVENT stopped;    // the other thread has stopped the stream
    NTSTATUS stopStatus = STATUS_PENDING;
};

VOID BroadcastFromInsideTheLink(PVOID Context) {
    auto* race = static_cast<LockRace*>(Context);
    race->link->DestinationLock().Lock();
    KeSetEvent(&race->holding, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&race->go, Executive, KernelMode, FALSE, nullptr);
    race->link->BroadcastToDestinations(0);
    race->link->DestinationLock().Unlock();
    KeSetEvent(&race->broadcast, IO_NO_INCREMENT, FALSE);
}

VOID StopThePin(PVOID Context) {
    auto* race = static_cast<LockRace*>(Context);
    race->stopStatus = race->pin->SetState(KSSTATE_STOP);
    KeSetEvent(&race->stopped, IO_NO_INCREMENT, FALSE);
}

void WaitForThreadToEnd(HANDLE thread) {
    PVOID object = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(thread, 0, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
    ZwClose(thread);
}

TEST_F(CapturePin, ABroadcastMeetingAStopDoesNotDeadlock) {
    ASSERT_EQ(Build(1, {44100, 48000}), STATUS_SUCCESS);
    headset_->SetMicrophone(std::make_unique<sim::SineSource>(kToneHz, kToneAmplitude));
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(1, 44100, 16)), STATUS_SUCCESS);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    RunMs(50);
    LockRace race;
    race.pin = app.Pin();
    race.link = Link();
    for (KEVENT* event : {&race.holding, &race.go, &race.broadcast, &race.stopped})
        KeInitializeEvent(event, NotificationEvent, FALSE);
    HANDLE broadcaster = nullptr, stopper = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&broadcaster, 0, nullptr, nullptr, nullptr,
                                   BroadcastFromInsideTheLink, &race),
              STATUS_SUCCESS);
    KeWaitForSingleObject(&race.holding, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(PsCreateSystemThread(&stopper, 0, nullptr, nullptr, nullptr, StopThePin, &race),
              STATUS_SUCCESS);
    // The stop goes as far as it can while the broadcast holds the link.
    plat::RunUntilIdle();
    EXPECT_EQ(KeReadStateEvent(&race.stopped), 0);
    KeSetEvent(&race.go, IO_NO_INCREMENT, FALSE);
    PVOID done[] = {&race.broadcast, &race.stopped};
    LARGE_INTEGER limit;
    limit.QuadPart = -LONGLONG(5 * plat::kTicksPerSecond);
    const NTSTATUS waited =
        KeWaitForMultipleObjects(2, done, WaitAll, Executive, KernelMode, FALSE, &limit, nullptr);
    if (waited != STATUS_SUCCESS) {
        // The threads hold each other's locks for good; nothing can be torn down after that.
        std::fprintf(stderr, "the pin stream and the capture link deadlocked\n");
        std::_Exit(1);
    }
    WaitForThreadToEnd(broadcaster);
    WaitForThreadToEnd(stopper);
    EXPECT_EQ(race.stopStatus, STATUS_SUCCESS);
    EXPECT_EQ(app.Pin()->GetState(), KSSTATE_STOP);
    EXPECT_FALSE(Link()->IsStreaming());
    // The stream is attached once and records again.
    EXPECT_EQ(Link()->GetDestinationCount(), 1u);
    app.recorder->Take();
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    RunMs(200);
    EXPECT_GT(app.recorder->Take().size(), 44u * 2 * 150);
    Close(&app);
}

// ---------------------------------------------------------------------------------------------
// The capture link on its own.

// A destination that keeps what it is given.
class CTestDoubleDestination : public ICaptureDestination {
public:
    NTSTATUS WriteCaptureData(PUCHAR Data, ULONG ByteCount) override {
        bytes.insert(bytes.end(), Data, Data + ByteCount);
        return STATUS_SUCCESS;
    }
    NTSTATUS FormatChange() override {
        ++formatChanges;
        return STATUS_SUCCESS;
    }
    std::vector<UCHAR> bytes;
    ULONG formatChanges = 0;
};

using CaptureLink = CaptureTest;

// Ring and staging sizes: 512 frames per started 11025 Hz of rate; the staging buffer holds a
// mono ring twice, as stereo.
TEST_F(CaptureLink, RingAndStagingSizes) {
    struct Case {
        USHORT channels;
        ULONG rate;
        ULONG ring;
        ULONG staging;
    };
    const Case cases[] = {{1, 48000, 4096, 8192},
                          {2, 44100, 8192, 8192},
                          {1, 8000, 1024, 2048},
                          {2, 16000, 2048, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz");
        ASSERT_EQ(Build(c.channels, {c.rate}), STATUS_SUCCESS);
        CTestDoubleDestination destination;
        WAVEFORMATEXTENSIBLE format = stest::PcmFormat(c.channels, c.rate, 16);
        ASSERT_EQ(Link()->AttachDestination(&destination, &format.Format), STATUS_SUCCESS);
        EXPECT_EQ(Link()->GetRingSize(), c.ring);
        EXPECT_EQ(Link()->GetStagingSize(), c.staging);
        EXPECT_EQ(Link()->GetPeriod(), CPhysCapture::kLinkPeriod);
        EXPECT_EQ(Link()->DetachDestination(&destination), STATUS_SUCCESS);
        EXPECT_EQ(Link()->GetRingSize(), 0u);
        EXPECT_EQ(Link()->GetClientRecord(), nullptr);
        Reset();
    }
}

// Eight destinations share the link in its format; a ninth, one in another format, one attached
// twice, and detaching one that is not there are refused.
TEST_F(CaptureLink, DestinationLimits) {
    ASSERT_EQ(Build(1, {48000, 44100}), STATUS_SUCCESS);
    CTestDoubleDestination destinations[CPhysCapture::kMaxDestinations + 1];
    WAVEFORMATEXTENSIBLE format = stest::PcmFormat(1, 48000, 16);
    WAVEFORMATEXTENSIBLE other = stest::PcmFormat(1, 44100, 16);
    WAVEFORMATEXTENSIBLE missing = stest::PcmFormat(1, 96000, 16);
    EXPECT_EQ(Link()->AttachDestination(&destinations[0], &missing.Format), STATUS_NO_MATCH);
    for (ULONG i = 0; i < CPhysCapture::kMaxDestinations; ++i)
        ASSERT_EQ(Link()->AttachDestination(&destinations[i], &format.Format), STATUS_SUCCESS) << i;
    EXPECT_EQ(Link()->AttachDestination(&destinations[8], &format.Format),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Link()->AttachDestination(&destinations[0], &format.Format),
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Link()->DetachDestination(&destinations[8]), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Link()->DetachDestination(&destinations[7]), STATUS_SUCCESS);
    EXPECT_EQ(Link()->AttachDestination(&destinations[8], &other.Format),
              STATUS_INVALID_DEVICE_STATE);
    // Every started destination hears the same recording.
    PVOID face = nullptr;
    ASSERT_EQ(Link()->QueryInterface(IID_IPhysCaptureControl, &face), STATUS_SUCCESS);
    auto* control = static_cast<IPhysCaptureControl*>(face);
    ASSERT_EQ(control->StartDestination(&destinations[0]), STATUS_SUCCESS);
    ASSERT_EQ(control->StartDestination(&destinations[1]), STATUS_SUCCESS);
    RunMs(50);
    ASSERT_EQ(control->StopDestination(&destinations[0]), STATUS_SUCCESS);
    EXPECT_TRUE(Link()->IsStreaming());
    ASSERT_EQ(control->StopDestination(&destinations[1]), STATUS_SUCCESS);
    EXPECT_FALSE(Link()->IsStreaming());
    EXPECT_GT(destinations[0].bytes.size(), 0u);
    EXPECT_EQ(destinations[0].bytes, destinations[2].bytes);
    control->Release();
    for (ULONG i = 0; i < 7; ++i)
        EXPECT_EQ(Link()->DetachDestination(&destinations[i]), STATUS_SUCCESS);
    EXPECT_EQ(Link()->GetClientRecord(), nullptr);
}

// The link's microphone processing through a test double: it is handed interleaved 16-bit
// stereo (a mono microphone duplicated), converted to the 48 kHz work format where the link runs
// at another rate, at most 10 ms at a time, and what it does comes back (the left channel for a
// mono microphone). Formats the work converters cannot carry pass through untouched.
class CMicrophoneDoubleLink : public CPhysCapture {
public:
    using CPhysCapture::CPhysCapture;
    bool HasMicrophoneProcessing() const override { return true; }
    void ProcessMicrophone(SHORT* Frames, ULONG FrameCount) override {
        ++calls;
        largest = std::max(largest, FrameCount);
        for (ULONG i = 0; i < FrameCount; ++i) {
            if (Frames[2 * i] != Frames[2 * i + 1])
                ++unequalPairs;
            Frames[2 * i] = SHORT(-Frames[2 * i]);  // the left side inverted
            Frames[2 * i + 1] = 0;                  // the right side silenced
        }
    }
    ULONG calls = 0;
    ULONG largest = 0;
    ULONG unequalPairs = 0;
};

TEST_F(CaptureLink, MicrophoneProcessingSeesStereoWorkFrames) {
    enum class Path { kAsRecorded, kConverted, kPassedThrough };
    struct Case {
        USHORT channels;
        ULONG rate;
        Path path;
    };
    const Case cases[] = {{1, 48000, Path::kAsRecorded},
                          {2, 44100, Path::kAsRecorded},
                          {1, 96000, Path::kConverted},
                          {2, 16000, Path::kPassedThrough}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " ch " << c.rate << " Hz");
        ASSERT_EQ(Build(c.channels, {c.rate}), STATUS_SUCCESS);
        headset_->SetMicrophone(std::make_unique<sim::SineSource>(kToneHz, kToneAmplitude));
        auto* link = new (NonPagedPool, wtest::kTestTag)
            CMicrophoneDoubleLink(miniport_, static_cast<IAudioHal*>(model_), capture_);
        link->AddRef();
        ASSERT_EQ(link->Init(), STATUS_SUCCESS);
        EXPECT_EQ(link->GetMicrophoneInput(), CPhysCapture::kDefaultInput);
        CTestDoubleDestination destination;
        WAVEFORMATEXTENSIBLE format = stest::PcmFormat(c.channels, c.rate, 16);
        ASSERT_EQ(link->AttachDestination(&destination, &format.Format), STATUS_SUCCESS);
        ASSERT_EQ(link->StartDestination(&destination), STATUS_SUCCESS);
        RunMs(600);
        ASSERT_EQ(link->StopDestination(&destination), STATUS_SUCCESS);
        ASSERT_EQ(link->DetachDestination(&destination), STATUS_SUCCESS);
        const std::vector<float> heard = Floats(destination.bytes);
        const size_t skip = c.rate / 5;
        const stest::Fit left = stest::FitTone(heard, c.channels, 0, c.rate, kToneHz, skip);
        EXPECT_NEAR(left.amplitudeDb, 20 * std::log10(kToneAmplitude), 0.5);
        EXPECT_LT(left.residualDb, -40.0);
        EXPECT_EQ(link->GetUnprocessedSpans(), 0u);
        if (c.path == Path::kPassedThrough) {
            EXPECT_EQ(link->calls, 0u);
        } else {
            EXPECT_GT(link->calls, 100u);
            EXPECT_EQ(link->unequalPairs, 0u);
            EXPECT_LE(link->largest,
                      c.path == Path::kConverted ? CPhysCapture::kWorkFrames : c.rate / 100);
        }
        if (c.path != Path::kPassedThrough && c.channels == 2) {
            const stest::Fit right = stest::FitTone(heard, 2, 1, c.rate, kToneHz, skip);
            EXPECT_LT(right.amplitudeDb, -60.0);
        }
        if (c.path == Path::kAsRecorded) {
            // Without converters in the way the left side comes back inverted, sample for sample.
            double dot = 0;
            const size_t frames = heard.size() / c.channels;
            for (size_t f = skip; f < frames; ++f)
                dot += heard[f * c.channels] * std::sin(2 * M_PI * kToneHz * double(f) / c.rate);
            EXPECT_LT(dot, 0.0);
        }
        link->Release();
        Reset();
    }
}

// An endpoint whose recording path has a selector between a line input (input 1) and the
// microphone behind a volume node (input 2): the link finds the microphone on input 2, processes
// only while the selector is on it, and follows the selector while it runs.
TEST_F(CaptureLink, TheSelectorDecidesWhetherTheMicrophoneIsProcessed) {
    ASSERT_EQ(Build(2, {48000}), STATUS_SUCCESS);
    headset_->SetMicrophone(std::make_unique<sim::SineSource>(kToneHz, kToneAmplitude));
    const ULONG line = kKindLine;
    const ULONG microphone = kKindMicrophone;
    auto* lineIn = new (NonPagedPool, wtest::kTestTag) CPinNode(30, kNodeInputTerminal);
    auto* micIn = new (NonPagedPool, wtest::kTestTag) CPinNode(32, kNodeInputTerminal);
    auto* volume = new (NonPagedPool, wtest::kTestTag) CTopologyElement(31, kNodeVolume);
    auto* selector = new (NonPagedPool, wtest::kTestTag) CMuxNode(20);
    ITopologyElement* elements[] = {lineIn, micIn, volume, selector};
    for (ITopologyElement* element : elements)
        element->AddRef();
    ASSERT_EQ(lineIn->InitInput(1, &line, 0, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(micIn->InitInput(1, &microphone, 0, nullptr, nullptr), STATUS_SUCCESS);
    const ULONG micSource = 32;
    ASSERT_EQ(volume->SetSourceIds(1, &micSource), STATUS_SUCCESS);
    const ULONG inputs[] = {30, 31};
    ASSERT_EQ(selector->SetSourceIds(2, inputs), STATUS_SUCCESS);
    for (ITopologyElement* element : elements)
        ASSERT_EQ(capture_->AddElement(element), STATUS_SUCCESS);

    auto* link = new (NonPagedPool, wtest::kTestTag)
        CMicrophoneDoubleLink(miniport_, static_cast<IAudioHal*>(model_), capture_);
    link->AddRef();
    ASSERT_EQ(link->Init(), STATUS_SUCCESS);
    EXPECT_EQ(link->GetMicrophoneInput(), 2u);
    EXPECT_EQ(link->GetCurrentInput(), 1u);
    CTestDoubleDestination destination;
    WAVEFORMATEXTENSIBLE format = stest::PcmFormat(2, 48000, 16);
    ASSERT_EQ(link->AttachDestination(&destination, &format.Format), STATUS_SUCCESS);
    ASSERT_EQ(link->StartDestination(&destination), STATUS_SUCCESS);
    RunMs(100);
    EXPECT_EQ(link->calls, 0u);  // the line input passes through
    ASSERT_EQ(selector->SetSource(2), STATUS_SUCCESS);
    RunMs(100);
    EXPECT_EQ(link->GetCurrentInput(), 2u);
    EXPECT_GT(link->calls, 40u);
    const ULONG processed = link->calls;
    ASSERT_EQ(selector->SetSource(1), STATUS_SUCCESS);
    RunMs(100);
    EXPECT_LE(link->calls, processed + 1);
    ASSERT_EQ(link->StopDestination(&destination), STATUS_SUCCESS);
    ASSERT_EQ(link->DetachDestination(&destination), STATUS_SUCCESS);
    link->Release();
    for (ITopologyElement* element : elements)
        element->Release();
}

}  // namespace
}  // namespace captest
