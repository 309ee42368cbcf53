// The class 2.0 streams: the feedback arithmetic against its vectors (snap tables, both value
// formats, the window and the doubling), and on the simulated class 2.0 headset started by the
// driver: the clock set at open, packets sized by the device's feedback, a lost feedback value,
// a halted feedback pipe and a failed data transfer recovered by resetting the pipes, and the
// capture stream's delivery of what each URB brought (silence for missing packets, partial frames
// carried, data across the ring's end).
#include <numeric>

#include "driver/adapter/driver_entry.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/streaming/usb_stream20_capture.h"
#include "driver/streaming/usb_stream20_render.h"
#include "platform/kernel/clock.h"
#include "platform/testing/scratch_root.h"
#include "platform/usb/audio20_descriptors.h"
#include "sim/headset/headset20.h"
#include "sim/machine/machine.h"
#include "stream_fixture.h"

namespace stest {
namespace {

namespace hs = sim::headset20;
using Render = CUSBStream20Render;

// A client that quits at the end of its scope, also when an assertion ends the test early (its
// callback must not outlive it).
class ScopedClient : public CTestDoubleStreamClient {
public:
    using CTestDoubleStreamClient::CTestDoubleStreamClient;
    ~ScopedClient() { Quit(); }
};

// ---------------------------------------------------------------------------------------------
// The arithmetic.

TEST(FeedbackValues, SnapTablesGiveTheirRatesExactly) {
    struct Case {
        ULONG received;
        bool fourBytes;
        ULONG hz;
    };
    // The right-hand values of the tables at high speed (M = 8000) and full speed (M = 1000).
    const Case cases[] = {
        {0x58380, true, 44100},    {0x57380, true, 43600},    {0x59380, true, 44600},
        {0xB0640, true, 88200},    {0xAF640, true, 87700},    {0xB1640, true, 88700},
        {0x160C60, true, 176400},  {0x15FC60, true, 175900},  {0x161C60, true, 176900},
        {0x2C1900, false, 44100},  {0x2B9900, false, 43600},  {0x2C9900, false, 44600},
        {0x583300, false, 88200},  {0x57B300, false, 87700},  {0x58B300, false, 88700},
        {0xB06600, false, 176400}, {0xAFE600, false, 175900}, {0xB0E600, false, 176900},
    };
    for (const Case& c : cases) {
        const ULONG snapped = c.fourBytes ? Render::SnapFeedback16_16(c.received)
                                          : Render::SnapFeedback10_14(c.received);
        EXPECT_NE(snapped, c.received) << std::hex << c.received;
        EXPECT_EQ(Render::FeedbackHz(snapped, c.fourBytes ? 8000 : 1000), c.hz)
            << std::hex << c.received;
        // The value as received lies a few Hz away.
        const ULONG raw = Render::FeedbackHz(c.received, c.fourBytes ? 8000 : 1000);
        EXPECT_LE(raw > c.hz ? raw - c.hz : c.hz - raw, 14u) << std::hex << c.received;
    }
    // Anything else stays.
    EXPECT_EQ(Render::SnapFeedback16_16(0x60000), 0x60000u);
    EXPECT_EQ(Render::SnapFeedback10_14(0xC0000 * 4), 0xC0000u * 4);
    // A full-speed 0x0B0640 is 0x2C1900 in 16.16 position, snapped to 44100 Hz.
    EXPECT_EQ(Render::FeedbackHz(Render::SnapFeedback10_14(0x0B0640 * 4), 1000), 44100u);
    // Unsigned 32-bit arithmetic: the biggest value does not trap.
    EXPECT_EQ(Render::FeedbackHz(0xFFFFFFFF, 8000), 0xFFFFu * 8000 + ((0xFFFFu * 8000) >> 16));
}

TEST(FeedbackValues, TheAverageOfTheWindowAndTheDoublingRule) {
    struct Case {
        const char* name;
        std::vector<ULONG> hz;
        ULONG nominal;
        ULONG framesPerUrb;
        ULONG expected;
    };
    const Case cases[] = {
        {"44.1 kHz snapped", std::vector<ULONG>(10, 44100), 44100, 10, 44100},
        {"F = 1, R + 500 doubled", {48500}, 48000, 1, 49000},
        {"F = 10, R - 50 doubled", std::vector<ULONG>(10, 47950), 48000, 10, 47900},
        {"F = 10, R - 49 kept", std::vector<ULONG>(10, 47951), 48000, 10, 47951},
        {"R + 1001 not counted", {49001}, 48000, 10, 12345},
        {"R - 1000 counted", {47000}, 48000, 10, 47000},
        {"the counted ones averaged", {47990, 60000, 48010, 0}, 48000, 10, 48000},
        {"nothing: the rate stays", {}, 48000, 10, 12345},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Render::AverageFeedback(c.hz.data(), ULONG(c.hz.size()), c.nominal,
                                          c.framesPerUrb, 12345),
                  c.expected)
            << c.name;
}

// ---------------------------------------------------------------------------------------------
// On the headset.

class Stream20Test : public ::testing::Test {
protected:
    void SetUp() override {
        pool_ = plat::TakePoolSnapshot();
        machine_ = std::make_unique<sim::Machine>();
        ASSERT_EQ(machine_->LoadDriver(DriverEntry), STATUS_SUCCESS);
    }
    void TearDown() override {
        machine_.reset();
        EXPECT_EQ(plat::PoolLeakReport(pool_), "");
        plat::ResetKernel();
    }
    void Plug(std::unique_ptr<sim::AudioDevice20> device = sim::MakeHeadset20()) {
        ASSERT_EQ(machine_->Plug(std::move(device)), STATUS_SUCCESS);
        IAudioHal* hal = GetAdapterExtension(machine_->Fdo())->adapter;
        for (ULONG i = 0; i < hal->GetEndpointCount(); ++i) {
            IStreamEngine* endpoint = nullptr;
            ASSERT_EQ(hal->GetEndpoint(i, &endpoint), STATUS_SUCCESS);
            auto* stream = static_cast<CUSBStream*>(static_cast<CStreamEngine*>(endpoint));
            if (endpoint->IsCapture())
                capture_ = static_cast<CUSBStream20Capture*>(stream);
            else
                render_ = static_cast<Render*>(stream);
        }
    }
    sim::AudioDevice20& Headset() { return *machine_->Bus().DeviceAs<sim::AudioDevice20>(); }
    sim::SpeakerSink& Speaker() { return *Headset().Speaker(hs::kPlaybackEndpoint); }
    template <class F>
    void WithHeadset(F f) {
        machine_->Bus().WithDevice(
            [&](plat::UsbDevice& d) { f(static_cast<sim::AudioDevice20&>(d)); });
    }
    static void RunMs(ULONGLONG ms) { plat::AdvanceTime(ms * plat::kTicksPerMs); }
    // The endpoints whose halt the host cleared (pipe resets) since the log was last cleared,
    // and whether it selected an interface setting.
    std::vector<USHORT> ClearedEndpoints(bool* selected = nullptr) {
        std::vector<USHORT> cleared;
        WithHeadset([&](sim::AudioDevice20& d) {
            for (const auto& r : d.ControlLog()) {
                if (r.setup.bRequest == USB_REQUEST_CLEAR_FEATURE)
                    cleared.push_back(r.setup.wIndex);
                if (selected && r.setup.bRequest == USB_REQUEST_SET_INTERFACE)
                    *selected = true;
            }
        });
        return cleared;
    }
    // Frames of the packets the headset received since `from`.
    std::vector<ULONG> PacketFrames(size_t from = 0) {
        std::vector<ULONG> frames;
        WithHeadset([&](sim::AudioDevice20&) {
            const auto& packets = Speaker().Packets();
            for (size_t i = from; i < packets.size(); ++i)
                frames.push_back(ULONG(packets[i].length / packets[i].format.BlockAlign()));
        });
        return frames;
    }

    plat::PoolSnapshot pool_;
    ptest::ScratchMachineRoot root_{"stream20-test"};
    std::unique_ptr<sim::Machine> machine_;
    Render* render_ = nullptr;
    CUSBStream20Capture* capture_ = nullptr;
};

TEST_F(Stream20Test, TheClockTakesEveryRateAndThePacketsCarryIt) {
    Plug();
    ASSERT_NE(render_, nullptr);
    for (const ULONG rate : {44100u, 48000u, 96000u, 192000u}) {
        SCOPED_TRACE(rate);
        ScopedClient client(kClientIdEngineLink, PcmFormat(2, rate, 16), 10, 3);
        ASSERT_EQ(client.Play(render_), STATUS_SUCCESS);
        EXPECT_EQ(Headset().ClockRate(hs::kClockSource), rate);
        EXPECT_EQ(render_->GetPacketsPerMs(), 8u);
        EXPECT_TRUE(render_->HasFeedbackPipe());
        RunMs(1000);
        WithHeadset([](sim::AudioDevice20& d) { d.Speaker()->Clear(); });
        RunMs(1200);
        // The device runs at its nominal rate: a second of packets carries it, give or take the
        // frames its FIFO's level asks for.
        const std::vector<ULONG> frames = PacketFrames();
        ASSERT_GE(frames.size(), 8000u);
        const ULONG second = std::accumulate(frames.begin(), frames.begin() + 8000, 0u);
        EXPECT_NEAR(double(second), double(rate), 3.0);
        EXPECT_NEAR(double(render_->GetCurrentRate()), double(rate), 2.0);
        EXPECT_GT(Headset().FeedbackPackets(), 1500u);
        EXPECT_EQ(Speaker().Dac().underruns, 0u);
        EXPECT_EQ(Speaker().Dac().overruns, 0u);
        client.Quit();
    }
}

// The device's crystal runs fast or slow: the packets follow what it reports.
TEST_F(Stream20Test, PacketSizesFollowTheFeedback) {
    for (const double ppm : {500.0, -500.0}) {
        SCOPED_TRACE(ppm);
        auto device = sim::MakeHeadset20();
        device->Clock().SetDriftPpm(ppm);
        Plug(std::move(device));
        ScopedClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
        ASSERT_EQ(client.Play(render_), STATUS_SUCCESS);
        RunMs(2000);
        WithHeadset([](sim::AudioDevice20& d) { d.Speaker()->Clear(); });
        RunMs(10000);
        const std::vector<ULONG> frames = PacketFrames();
        const double perSecond =
            double(std::accumulate(frames.begin(), frames.end(), uint64_t(0))) * 8000.0 /
            double(frames.size());
        EXPECT_NEAR(perSecond, 48000 * (1 + ppm * 1e-6), 0.5);
        EXPECT_NEAR(double(render_->GetCurrentRate()), 48000 * (1 + ppm * 1e-6), 3.0);
        for (ULONG f : frames)
            ASSERT_TRUE(f >= 5 && f <= 7) << f;
        EXPECT_EQ(Speaker().Dac().underruns, 0u);
        EXPECT_EQ(Speaker().Dac().overruns, 0u);
        client.Quit();
        ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
    }
}

// A device that reports more than the buffers carry plays at the bound; one beyond the window
// is ignored.
TEST_F(Stream20Test, FeedbackOutsideWhatTheBuffersCarryIsBounded) {
    Plug();
    ScopedClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(render_), STATUS_SUCCESS);
    RunMs(100);
    // 6.1 frames a microframe: 48800 Hz, within the window.
    WithHeadset([](sim::AudioDevice20& d) {
        d.SetFeedbackOverride(std::vector<uint8_t>{0x9A, 0x19, 0x06, 0x00});
    });
    RunMs(200);
    EXPECT_EQ(render_->GetCurrentRate(), 48800u);
    // 8 frames a microframe: 64000 Hz, far outside it; the rate stays.
    WithHeadset([](sim::AudioDevice20& d) {
        d.SetFeedbackOverride(std::vector<uint8_t>{0x00, 0x00, 0x08, 0x00});
    });
    RunMs(200);
    EXPECT_EQ(render_->GetCurrentRate(), 48800u);
    EXPECT_EQ(render_->GetRateBound(), 7u * 8000);
    client.Quit();
}

TEST_F(Stream20Test, ALostFeedbackValueIsNotCounted) {
    Plug();
    ScopedClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(render_), STATUS_SUCCESS);
    RunMs(500);
    const ULONG before = render_->GetCurrentRate();
    machine_->Bus().InjectFault(
        {plat::UsbFault::Kind::IsoPacketError, hs::kFeedbackEndpoint, -1, 0, 3});
    RunMs(500);
    EXPECT_EQ(machine_->Bus().FaultsHit(), 3u);
    EXPECT_NEAR(double(render_->GetCurrentRate()), double(before), 2.0);
    EXPECT_EQ(render_->GetState(), CUSBStream::kRunning);
    EXPECT_EQ(Speaker().Dac().underruns, 0u);
    client.Quit();
}

// A halted feedback pipe fails its transfer: the worker resets both pipes and the transfers go
// on, the rate following the device again.
TEST_F(Stream20Test, AHaltedFeedbackPipeIsResetAndStreamingGoesOn) {
    auto device = sim::MakeHeadset20();
    device->Clock().SetDriftPpm(300);
    Plug(std::move(device));
    ScopedClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(render_), STATUS_SUCCESS);
    RunMs(500);
    WithHeadset([](sim::AudioDevice20& d) { d.ClearControlLog(); });
    machine_->Bus().InjectFault({plat::UsbFault::Kind::Stall, hs::kFeedbackEndpoint, -1, 0, 1});
    RunMs(500);
    WithHeadset([](sim::AudioDevice20& d) { d.Speaker()->Clear(); });
    // Both pipes were reset (CLEAR_FEATURE ENDPOINT_HALT to each), nothing else was selected.
    bool selected = false;
    EXPECT_EQ(ClearedEndpoints(&selected),
              (std::vector<USHORT>{hs::kPlaybackEndpoint, hs::kFeedbackEndpoint}));
    EXPECT_FALSE(selected);
    const uint64_t feedback = Headset().FeedbackPackets();
    // The DAC lost frames while the pipes were reset; the device asks for them back and then
    // settles on its crystal's rate.
    RunMs(8000);
    EXPECT_GT(Headset().FeedbackPackets(), feedback + 7000);
    EXPECT_EQ(render_->GetState(), CUSBStream::kRunning);
    EXPECT_NEAR(double(render_->GetCurrentRate()), 48000 * 1.0003, 3.0);
    EXPECT_GE(PacketFrames().size(), 8 * 8000u);
    client.Quit();
}

// A class 2.0 speaker of 16-bit stereo at 44.1 and 48 kHz (room for 50 frames a packet), with or
// without its feedback endpoint (every frame) and at either speed, its crystal off by `ppm`.
std::unique_ptr<sim::AudioDevice20> SmallSpeaker(bool highSpeed, bool feedback, double ppm) {
    sim::DescriptorBuilder b;
    b.Device(0x1234, 0x5678).UsbVersion(highSpeed ? 0x0200 : 0x0110).Product(u"Speaker 2.0");
    b.Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0x20)
        .AcHeader(USB_AUDIO20_BCD_ADC)
        .ClockSource(9, USB_AUDIO20_CLOCK_INTERNAL_PROGRAMMABLE, 0x07)
        .InputTerminal20(1, USB_AUDIO_TERMINAL_USB_STREAMING, 9, 2, 0x3)
        .FeatureUnit20(2, 1, {USB_AUDIO20_CONTROL_RW(USB_AUDIO_MUTE_CONTROL), 0, 0})
        .OutputTerminal20(3, USB_AUDIO_TERMINAL_SPEAKER, 2, 9);
    b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0x20);
    b.Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, 0x20)
        .AsGeneral20(1, 0, USB_AUDIO_FORMAT_TYPE_I, USB_AUDIO20_FORMAT_PCM, 2, 0x3)
        .FormatType20(USB_AUDIO_FORMAT_TYPE_I, 2, 16)
        .Endpoint(0x01,
                  USB_ENDPOINT_TYPE_ISOCHRONOUS |
                      (feedback ? USB_ENDPOINT_SYNC_ASYNCHRONOUS : USB_ENDPOINT_SYNC_ADAPTIVE),
                  200, 1)
        .AsIsoEndpoint20();
    if (feedback)
        b.Endpoint(0x81, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_USAGE_FEEDBACK,
                   highSpeed ? 4 : 3, highSpeed ? 4 : 1);
    auto device = std::make_unique<sim::AudioDevice20>(b.Build());
    // Packets of 200 bytes every frame are within full speed's reach: the speed is told.
    device->SetSpeed(highSpeed ? sim::StandardDevice::Speed::High
                               : sim::StandardDevice::Speed::Full);
    device->SetClockRates(9, {44100, 48000});
    device->Clock().SetDriftPpm(ppm);
    return device;
}

// A setting without a feedback endpoint sends data only, and its recovery resets the data pipe.
TEST_F(Stream20Test, WithoutAFeedbackEndpointOnlyTheDataPipeIsReset) {
    Plug(SmallSpeaker(true, false, 0));
    ScopedClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(render_), STATUS_SUCCESS);
    EXPECT_FALSE(render_->HasFeedbackPipe());
    RunMs(200);
    EXPECT_EQ(Headset().FeedbackPackets(), 0u);
    WithHeadset([](sim::AudioDevice20& d) { d.ClearControlLog(); });
    machine_->Bus().InjectFault({plat::UsbFault::Kind::Stall, 0x01, -1, 0, 1});
    RunMs(300);
    EXPECT_EQ(ClearedEndpoints(), std::vector<USHORT>{0x01});
    EXPECT_EQ(render_->GetState(), CUSBStream::kRunning);
    const size_t before = PacketFrames().size();
    RunMs(100);
    EXPECT_GT(PacketFrames().size(), before + 700);
    client.Quit();
}

// Whether the 16-bit stereo recording continues the client's ramp from `next` (each sample of
// frame n is n modulo 65536); moves `next` past it.
::testing::AssertionResult ContinuesRamp(const std::vector<uint8_t>& data, uint16_t* next) {
    const auto* samples = reinterpret_cast<const int16_t*>(data.data());
    for (size_t f = 0; f < data.size() / 4; ++f, ++*next) {
        if (uint16_t(samples[2 * f]) != *next || uint16_t(samples[2 * f + 1]) != *next)
            return ::testing::AssertionFailure() << "frame " << f << " holds " << samples[2 * f]
                                                 << " where " << *next << " belongs";
    }
    return ::testing::AssertionSuccess();
}

// One hour against a crystal 500 ppm fast and one 500 ppm slow (full speed, 10.14 feedback):
// every frame the client wrote reaches the DAC in order, the DAC never runs dry or over, and the
// frames a second follow the device's rate.
// Each offset is a test of its own, so that the two hours run side by side.
class Hour20Test : public Stream20Test, public ::testing::WithParamInterface<double> {};

TEST_P(Hour20Test, AnHourAgainstADriftingCrystal) {
    const double ppm = GetParam();
    Plug(SmallSpeaker(false, true, ppm));
    ASSERT_FALSE(machine_->Bus().IsHighSpeed());
    ScopedClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Play(render_), STATUS_SUCCESS);
    uint16_t next = 0;
    uint64_t frames = 0, packets = 0;
    for (int minute = 0; minute < 60; ++minute) {
        RunMs(60 * 1000);
        std::vector<uint8_t> played;
        WithHeadset([&](sim::AudioDevice20& d) {
            played = d.Speaker()->Data();
            packets += d.Speaker()->Packets().size();
            d.Speaker()->Clear();
        });
        frames += played.size() / 4;
        ASSERT_TRUE(ContinuesRamp(played, &next)) << "minute " << minute;
    }
    const sim::SpeakerSink::DacFigures dac = Speaker().Dac();
    EXPECT_EQ(dac.underruns, 0u);
    EXPECT_EQ(dac.overruns, 0u);
    EXPECT_EQ(dac.badPackets, 0u);
    // Frames per packet (a millisecond) as the crystal runs, within the FIFO's start-up.
    EXPECT_NEAR(double(frames) / double(packets), 48.0 * (1 + ppm * 1e-6), 48.0 * 1e-6);
    EXPECT_NEAR(double(render_->GetCurrentRate()), 48000 * (1 + ppm * 1e-6), 3.0);
    // What was written and not yet played is what the URBs in flight hold (3 of 10 ms).
    EXPECT_GE(client.FramesWritten(), frames);
    EXPECT_LE(client.FramesWritten() - frames, 3u * 10 * 49);
    client.Quit();
    ASSERT_EQ(machine_->Unplug(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Crystal, Hour20Test, ::testing::Values(500.0, -500.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return info.param > 0 ? std::string("Fast500ppm")
                                                   : std::string("Slow500ppm");
                         });

// ---------------------------------------------------------------------------------------------
// Capture.

class Capture20Test : public Stream20Test {
protected:
    // A completed URB of the given packet lengths (0xFFFFFFFF: an empty packet that failed),
    // filled with the bytes 1, 2, 3 ...
    struct FakeUrb {
        std::vector<uint8_t> urb;
        std::vector<uint8_t> buffer;
        UrbContext context{};
    };
    std::unique_ptr<FakeUrb> MakeUrb(const std::vector<ULONG>& lengths, ULONG slot) {
        auto f = std::make_unique<FakeUrb>();
        f->urb.assign(IsoUrbSize(ULONG(lengths.size())), 0);
        f->buffer.assign(lengths.size() * slot, 0);
        for (size_t i = 0; i < f->buffer.size(); ++i)
            f->buffer[i] = uint8_t(i + 1);
        auto* urb = reinterpret_cast<PURB>(f->urb.data());
        auto& iso = urb->UrbIsochronousTransfer;
        iso.NumberOfPackets = ULONG(lengths.size());
        for (size_t k = 0; k < lengths.size(); ++k) {
            iso.IsoPacket[k].Offset = ULONG(k * slot);
            const bool failed = lengths[k] == 0xFFFFFFFF;
            iso.IsoPacket[k].Length = failed ? 0 : lengths[k];
            iso.IsoPacket[k].Status = failed ? USBD_STATUS_ISO_TD_ERROR : USBD_STATUS_SUCCESS;
        }
        f->context.Urb = urb;
        f->context.Buffer = f->buffer.data();
        return f;
    }
};

TEST_F(Capture20Test, TheMicrophoneIsRecordedAtTheClocksRate) {
    Plug();
    ASSERT_NE(capture_, nullptr);
    ScopedClient client(kClientIdEngineLink, PcmFormat(2, 96000, 16), 10, 3);
    ASSERT_EQ(client.Play(capture_), STATUS_SUCCESS);
    EXPECT_EQ(Headset().ClockRate(hs::kClockSource), 96000u);
    RunMs(20);
    client.TakeCaptured();
    RunMs(1000);
    EXPECT_NEAR(double(client.TakeCaptured().size()) / 4, 96000.0, 96000 * 0.011);
    client.Quit();
}

TEST_F(Capture20Test, EveryUrbIsDeliveredAsItCame) {
    Plug();
    ScopedClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Register(capture_), STATUS_SUCCESS);
    ASSERT_EQ(client.Prepare(), STATUS_SUCCESS);
    client.TakeHeard();
    const ULONG slot = capture_->GetSamplesPerPacket() * 4;
    ASSERT_EQ(slot, ULONG(hs::kPacketFrames) * 4);
    // The kind-4 pieces and the kind-1 total of one URB.
    auto captured = [&](const std::vector<ULONG>& lengths) {
        auto urb = MakeUrb(lengths, slot);
        capture_->CompleteCaptureData(&urb->context);
        std::vector<ULONG> pieces;
        ULONG total = 0;
        for (const Heard& h : client.TakeHeard()) {
            if (h.kind == kNotifyCaptureData)
                pieces.push_back(h.bytes);
            if (h.kind == kNotifyTransferDone)
                total = h.low;
        }
        pieces.push_back(total);
        return pieces;
    };
    // At high speed an empty packet is a microframe's share (6 frames) and one more: 7 frames.
    EXPECT_EQ(captured({24, 0, 24}), (std::vector<ULONG>{24 + 28 + 24, 24 + 28 + 24}));
    std::vector<uint8_t> data = client.TakeCaptured();
    ASSERT_EQ(data.size(), 76u);
    EXPECT_TRUE(
        std::all_of(data.begin() + 24, data.begin() + 52, [](uint8_t b) { return b == 0; }));
    // A packet that failed and is empty is no data.
    EXPECT_EQ(captured({24, 0xFFFFFFFF, 24}), (std::vector<ULONG>{48, 48}));
    // Three bytes more than whole frames are delivered; the next URB goes on from there.
    client.TakeCaptured();
    EXPECT_EQ(captured({27}), (std::vector<ULONG>{27, 27}));
    EXPECT_EQ(captured({24}), (std::vector<ULONG>{24, 24}));
    data = client.TakeCaptured();
    ASSERT_EQ(data.size(), 51u);
    EXPECT_EQ(data[27], 1);  // the second URB's first byte, three bytes into a frame
    // Data across the ring's end: two pieces and their sum. 175 bytes are in; the next URB
    // leaves 48 bytes to the end.
    const ULONG ring = capture_->GetCaptureRingSize();
    const ULONG fill = ring - 48 - 175;
    std::vector<ULONG> lengths(fill / slot, slot);
    lengths.push_back(fill % slot);
    EXPECT_EQ(captured(lengths).back(), fill);
    EXPECT_EQ(captured({24, 24, 24, 24}), (std::vector<ULONG>{48, 48, 96}));
    client.Quit();
}

TEST_F(Capture20Test, AUrbLongerThanTheRingIsHandedOnInPieces) {
    Plug();
    ScopedClient client(kClientIdEngineLink, PcmFormat(2, 48000, 16), 10, 3);
    ASSERT_EQ(client.Register(capture_), STATUS_SUCCESS);
    ASSERT_EQ(client.Prepare(), STATUS_SUCCESS);
    client.TakeHeard();
    const ULONG slot = capture_->GetSamplesPerPacket() * 4;
    const ULONG ring = capture_->GetCaptureRingSize();
    // More packets of whole slots than the ring holds (and no more than a URB has).
    std::vector<ULONG> lengths(ring / slot + 4, slot);
    ASSERT_LE(lengths.size(), 80u);
    auto urb = MakeUrb(lengths, slot);
    capture_->CompleteCaptureData(&urb->context);
    ULONG total = 0;
    for (const Heard& h : client.TakeHeard())
        if (h.kind == kNotifyTransferDone)
            total = h.low;
    EXPECT_EQ(total, ULONG(lengths.size() * slot));
    EXPECT_EQ(client.TakeCaptured(), urb->buffer);
    client.Quit();
}

}  // namespace
}  // namespace stest
