// Playback through the whole driver: application → DSP pin stream → effects engine → render
// output node → render link → USB render stream → the simulated headset's DAC.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver/engine/context/feature_interfaces.h"
#include "driver/streaming/engine_host.h"
#include "driver/streaming/tests/playback_fixture.h"

namespace playtest {
namespace {

// A programme no processing leaves in place by accident: left counts up from 1, right is its
// negation, so a lost, repeated or swapped sample shows.
std::vector<SHORT> CountingStereo(size_t frames) {
    std::vector<SHORT> samples(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        samples[2 * f] = SHORT(f % 30000 + 1);
        samples[2 * f + 1] = SHORT(-samples[2 * f]);
    }
    return samples;
}

using Playback = PlaybackTest;

TEST_F(Playback, StereoAt48kReachesTheDacSampleExact) {
    // A headset that runs at 48 kHz only: the engine renders at the stream's own rate.
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    EffectsOff();
    const std::vector<SHORT> programme = CountingStereo(48000);
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(2, 48000, 16), Pcm16(programme)), STATUS_SUCCESS);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    RunMs(1200);
    Close(&app);
    const std::vector<SHORT> heard = Samples16(Speaker().Data());
    size_t delay = 0;
    while (delay < heard.size() && heard[delay] == 0)
        ++delay;
    ASSERT_LT(delay + programme.size(), heard.size());
    // The delay is the link's ring and the transfers in flight: about 28 ms at 48 kHz.
    EXPECT_GT(delay / 2, 48u * 20);
    EXPECT_LT(delay / 2, 48u * 50);
    for (size_t i = 0; i < programme.size(); ++i)
        ASSERT_EQ(heard[delay + i], programme[i]) << "sample " << i;
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

using PlaybackRefusals = PlaybackTest;

// Pin requests the miniport must refuse, with the status each gets; nothing is made.
TEST_F(PlaybackRefusals, BadPinRequestsAreRefused) {
    ASSERT_EQ(Build(), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE nineChannels = stest::PlainPcmFormat(2, 48000, 16);
    nineChannels.Format.nChannels = 9;
    nineChannels.Format.nBlockAlign = 18;
    nineChannels.Format.nAvgBytesPerSec = 48000 * 18;
    WAVEFORMATEXTENSIBLE badAlign = stest::PlainPcmFormat(2, 48000, 16);
    badAlign.Format.nBlockAlign = 3;
    const stest::RefusedPinRequest cases[] = {
        {"9 channels", kWavePinStream, FALSE, nineChannels, STATUS_INVALID_PARAMETER},
        {"12 bits", kWavePinStream, FALSE, stest::PlainPcmFormat(2, 48000, 12),
         STATUS_INVALID_PARAMETER},
        {"250 kHz", kWavePinStream, FALSE, stest::PlainPcmFormat(2, 250000, 16),
         STATUS_INVALID_PARAMETER},
        {"block align", kWavePinStream, FALSE, badAlign, STATUS_INVALID_PARAMETER},
        {"bridge pin", kWavePinBridge, FALSE, stest::PlainPcmFormat(2, 48000, 16),
         STATUS_INVALID_PARAMETER},
        {"pin 7", 7, FALSE, stest::PlainPcmFormat(2, 48000, 16), STATUS_INVALID_PARAMETER},
    };
    ExpectPinRequestsRefused(cases);
    EXPECT_FALSE(miniport_->IsStreamManagerOpen());
}

// The port may size the cyclic buffer below the block the stream allocated; it then writes the
// application's audio round that size, so the engine's reads go round at the same place and the
// position never leaves it. A size in the middle of a frame is taken down to whole frames; none,
// or one past the block, changes nothing.
TEST_F(PlaybackRefusals, TheEnginesReadsGoRoundAtTheBufferSizeThePortSet) {
    App app;
    CMiniportWaveStreamDsp* dsp = OpenStereoStream(&app, {});
    ASSERT_NE(dsp, nullptr);
    const ULONG block = app.dma->AllocatedBufferSize();
    ASSERT_EQ(block, 48000u * 4 / 20);
    struct Case {
        ULONG asked;
        ULONG size;
    };
    const Case kCases[] = {
        {4002, 4000}, {0, 4000}, {block + 4, 4000}, {block, block}, {1000, 1000}};
    auto* base = static_cast<UCHAR*>(app.dma->SystemAddress());
    for (const Case& c : kCases) {
        app.dma->SetBufferSize(c.asked);
        EXPECT_EQ(app.dma->BufferSize(), c.size) << c.asked;
        // Inside the port's buffer every byte is 0x11, past it 0x77.
        std::vector<UCHAR> fill(block, 0x77);
        std::fill(fill.begin(), fill.begin() + c.size, 0x11);
        app.dma->CopyTo(base, fill.data(), block);
        // Three times round the buffer, 100 frames at a time, as the engine pulls.
        std::vector<UCHAR> read(400);
        for (ULONG n = 0; n < 3 * c.size / 400; ++n) {
            ASSERT_EQ(dsp->ReadData(read.data(), 100), STATUS_SUCCESS);
            ASSERT_EQ(std::count(read.begin(), read.end(), 0x11), 400) << c.asked << " read " << n;
            ULONG position = 0;
            ASSERT_EQ(app.stream->GetPosition(&position), STATUS_SUCCESS);
            ASSERT_LT(position, c.size) << c.asked;
            ASSERT_EQ(position % 4, 0u) << c.asked;
        }
    }
    Close(&app);
}

// The first stream opens the engine's stream manager and makes the output path (node, link, USB
// client); the last one closes it and the path goes with it; a later first stream opens it again.
TEST_F(PlaybackRefusals, FirstStreamOpensAndLastClosesTheEngine) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    auto* link = static_cast<CPhysRender*>(miniport_->GetRenderLink());
    for (int round = 0; round < 2; ++round) {
        App a, b;
        ASSERT_EQ(Open(&a, stest::PlainPcmFormat(2, 48000, 16), {}), STATUS_SUCCESS);
        EXPECT_TRUE(miniport_->IsStreamManagerOpen());
        EXPECT_TRUE(miniport_->IsOutputNodeActive());
        EXPECT_NE(link->GetClientRecord(), nullptr);
        EXPECT_EQ(link->GetRingSize(), 2048u * 4);
        ASSERT_EQ(Open(&b, stest::PlainPcmFormat(2, 44100, 16), {}), STATUS_SUCCESS);
        EXPECT_EQ(miniport_->GetDspStreamCount(), 2);
        Close(&a);
        EXPECT_TRUE(miniport_->IsStreamManagerOpen());
        Close(&b);
        EXPECT_FALSE(miniport_->IsStreamManagerOpen());
        EXPECT_FALSE(miniport_->IsOutputNodeActive());
        EXPECT_EQ(link->GetClientRecord(), nullptr);
        EXPECT_EQ(miniport_->GetOpenStreamCount(), 0);
    }
}

// The miniport's last reference goes with a pin still open: the pin keeps it playing, and
// closing the pin takes the miniport apart under the device lock (its port is let go with the
// lock held), after which the lock is free again.
TEST_F(PlaybackRefusals, TheLastPinTakesTheMiniportApartUnderTheDeviceLock) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(2, 48000, 16), Pcm16(CountingStereo(4800))),
              STATUS_SUCCESS);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    miniportUnknown_->Release();
    miniportUnknown_ = nullptr;
    RunMs(50);
    EXPECT_GT(Speaker().Packets().size(), 20u);  // the miniport lives on with its pin
    PKMUTEX lock = model_->GetDeviceLock();
    port_->WatchedLock = lock;
    const ULONG portReferences = port_->AddRef();
    port_->Release();
    Close(&app);
    miniport_ = nullptr;
    EXPECT_EQ(port_->AddRef(), portReferences - 1);  // the miniport let go of its port
    port_->Release();
    EXPECT_EQ(port_->releasesUnderLock, 1u);
    EXPECT_EQ(KeReadStateMutex(lock), 1);
    port_->WatchedLock = nullptr;
}

// A multichannel stream's volumes and levels follow its front pair: a write to the left or right
// channel (or to a rear one) is copied to the rear channels (4: 2 and 3; 6: 4 and 5, with 2 and 3
// at the louder of the pair; 8: 4, 6 and 5, 7, with 2 and 3 at the louder). A negative channel
// sets every channel; a channel past the stream's count is refused and changes nothing.
TEST_F(PlaybackRefusals, MultichannelVolumesFollowTheFrontPair) {
    constexpr LONG a = -10 * 65536, b = -4 * 65536, z = 0;
    struct Case {
        USHORT channels;
        std::vector<LONG> expected;
    };
    const Case cases[] = {
        {2, {a, b}}, {4, {a, b, a, b}}, {6, {a, b, b, b, a, b}}, {8, {a, b, b, b, a, b, a, b}}};
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channels);
        App app;
        ASSERT_EQ(Open(&app, stest::PcmFormat(c.channels, 48000, 16), {}), STATUS_SUCCESS);
        PVOID face = nullptr;
        ASSERT_EQ(app.stream->QueryInterface(IID_IWaveStreamVolume, &face), STATUS_SUCCESS);
        auto* volume = static_cast<IWaveStreamVolume*>(face);
        using Access = std::function<NTSTATUS(ULONG, LONG, PLONG)>;
        const Access accesses[] = {[&](ULONG verb, LONG channel, PLONG value) {
                                       return volume->SetChannelVolume(verb, channel, value,
                                                                       0x10000);
                                   },
                                   [&](ULONG verb, LONG channel, PLONG value) {
                                       return volume->SetChannelLevel(verb, channel, value);
                                   }};
        for (const Access& access : accesses) {
            LONG value = z;
            ASSERT_EQ(access(KSPROPERTY_TYPE_SET, -1, &value), STATUS_SUCCESS);
            value = -20 * 65536;  // a rear channel written alone still follows the front
            if (c.channels > 2) {
                ASSERT_EQ(access(KSPROPERTY_TYPE_SET, 2, &value), STATUS_SUCCESS);
            }
            value = a;
            ASSERT_EQ(access(KSPROPERTY_TYPE_SET, 0, &value), STATUS_SUCCESS);
            value = b;
            ASSERT_EQ(access(KSPROPERTY_TYPE_SET, 1, &value), STATUS_SUCCESS);
            value = 7;
            EXPECT_EQ(access(KSPROPERTY_TYPE_SET, c.channels, &value), STATUS_INVALID_PARAMETER);
            std::vector<LONG> heard;
            for (LONG channel = 0; channel < c.channels; ++channel) {
                LONG read = 1;
                EXPECT_EQ(access(KSPROPERTY_TYPE_GET, channel, &read), STATUS_SUCCESS);
                heard.push_back(read);
            }
            EXPECT_EQ(heard, c.expected);
        }
        volume->Release();
        Close(&app);
    }
}

// A stream's content identifier goes down through the endpoint's USB stream to the USB stack
// below, with the data pipe; the stream answers its faces and nothing else.
TEST_F(PlaybackRefusals, ContentIdsGoDownThroughTheEndpointsStream) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(2, 48000, 16), {}), STATUS_SUCCESS);
    ExpectContentIdGoesDown(app.stream, 91,
                            {&IID_IUnknown, &IID_IMiniportWaveCyclicStream, &IID_IDmaChannel,
                             &IID_IDrmAudioStream, &IID_IWaveStreamVolume},
                            IID_IUsbStreamDrm);
    Close(&app);
}

// The engine host's answers to requests it does not serve.
TEST_F(PlaybackRefusals, EngineHostServesOnlyTheMixerOutput) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    CEngineHost* host = miniport_->GetEngineHost();
    ASSERT_NE(host, nullptr);
    IDspNodeControl* node = nullptr;
    WAVEFORMATEX stereo{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    EXPECT_EQ(host->CreateOutputDevice(129, &node, miniportUnknown_, &stereo, 0),
              STATUS_NOT_IMPLEMENTED);
    WAVEFORMATEX mono = stereo;
    mono.nChannels = 1;
    WAVEFORMATEX odd = stereo;
    odd.nSamplesPerSec = 22050;
    EXPECT_EQ(host->CreateOutputDevice(1, &node, miniportUnknown_, &mono, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(host->CreateOutputDevice(1, &node, miniportUnknown_, &odd, 0), STATUS_UNSUCCESSFUL);
    // A source that is no node takes no output: nothing is left behind.
    EXPECT_EQ(host->CreateOutputDevice(1, &node, miniportUnknown_, &stereo, 0),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(host->GetOutputNode(), nullptr);
    EXPECT_FALSE(miniport_->IsOutputNodeActive());
    // With the stream manager closed a period renders nothing and returns at once.
    EXPECT_EQ(host->ServiceRenderPeriod(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A sine of `hz` at `amplitude` (of full scale) on the channels set in `mask`, `frames` long.
std::vector<SHORT> Sine(ULONG rate, ULONG channels, ULONG mask, double hz, double amplitude,
                        size_t frames) {
    std::vector<SHORT> samples(frames * channels, 0);
    for (size_t f = 0; f < frames; ++f) {
        const double v = amplitude * 32767.0 * std::sin(2 * kPi * hz * double(f) / rate);
        for (ULONG c = 0; c < channels; ++c)
            if (mask & (1u << c))
                samples[f * channels + c] = SHORT(std::lround(v));
    }
    return samples;
}

// One channel of an interleaved stereo recording, from frame `from` on, `frames` long.
std::vector<double> Channel(const std::vector<SHORT>& stereo, ULONG channel, size_t from,
                            size_t frames) {
    std::vector<double> out;
    for (size_t f = from; f < from + frames && 2 * f + channel < stereo.size(); ++f)
        out.push_back(stereo[2 * f + channel] / 32768.0);
    return out;
}

double Rms(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x)
        sum += v * v;
    return x.empty() ? 0 : std::sqrt(sum / double(x.size()));
}

// The frequency of a steady tone from its rising zero crossings, interpolated between samples:
// a converter that runs at the wrong ratio moves it by the ratio's error.
double ToneFrequency(const std::vector<double>& x, ULONG rate) {
    double first = -1, last = -1;
    ULONG crossings = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            const double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0)
                first = at;
            else
                ++crossings;
            last = at;
        }
    }
    return crossings ? crossings * double(rate) / (last - first) : 0;
}

// Peak of |sample| over the whole recording, as a fraction of full scale.
double PeakLevel(const std::vector<SHORT>& samples) {
    int peak = 0;
    for (SHORT s : samples)
        peak = std::max(peak, std::abs(int(s)));
    return peak / 32768.0;
}

class PlaybackSignals : public PlaybackTest {
protected:
    // Plays `programme` in `format` on a 48 kHz stereo headset with every effect off and returns
    // the DAC's recording.
    std::vector<SHORT> PlayOnce(const WAVEFORMATEXTENSIBLE& format, const std::vector<SHORT>& pcm,
                                ULONG ms, bool effectsOff = true) {
        EXPECT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
        if (effectsOff)
            EffectsOff();
        App app;
        EXPECT_EQ(Open(&app, format, Pcm16(pcm)), STATUS_SUCCESS);
        EXPECT_EQ(Run(&app), STATUS_SUCCESS);
        RunMs(ms);
        Close(&app);
        return Samples16(Speaker().Data());
    }
};

// A stream whose format changes before it runs: its sound buffer takes the new format, so a 1 kHz
// tone written at 44.1 kHz after the change plays at 1 kHz (taken at 48 kHz it would be heard at
// 1088 Hz). A change while it runs, and a format the endpoint cannot take, are refused and leave
// the stream as it was.
TEST_F(PlaybackSignals, ANewFormatReachesTheStreamsSoundBuffer) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    EffectsOff();
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(2, 48000, 16),
                   Pcm16(Sine(44100, 2, 3, 1000.0, 0.5, 44100))),
              STATUS_SUCCESS);
    std::vector<UCHAR> cd = DataFormat(stest::PlainPcmFormat(2, 44100, 16));
    ASSERT_EQ(app.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(cd.data())), STATUS_SUCCESS);
    std::vector<UCHAR> fast = DataFormat(stest::PlainPcmFormat(2, 400000, 16));
    EXPECT_FALSE(NT_SUCCESS(app.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(fast.data()))));
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    std::vector<UCHAR> dvd = DataFormat(stest::PlainPcmFormat(2, 48000, 16));
    EXPECT_EQ(app.stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(dvd.data())),
              STATUS_UNSUCCESSFUL);
    RunMs(700);
    Close(&app);
    const auto left = Channel(Samples16(Speaker().Data()), 0, 48 * 200, 48 * 400);
    ASSERT_EQ(left.size(), 48u * 400);
    EXPECT_NEAR(ToneFrequency(left, 48000), 1000.0, 0.5);
    EXPECT_NEAR(20 * std::log10(Rms(left) / (0.5 / std::sqrt(2.0))), 0.0, 0.5);
}

// Streams at other rates are converted by the engine: a 1 kHz tone at half scale comes out at
// 1 kHz and at its level, whatever the stream's rate.
TEST_F(PlaybackSignals, OtherRatesKeepLevelAndPitch) {
    for (ULONG rate : {44100u, 96000u, 48000u}) {
        SCOPED_TRACE(rate);
        const auto heard =
            PlayOnce(stest::PlainPcmFormat(2, rate, 16), Sine(rate, 2, 3, 1000.0, 0.5, rate), 700);
        // A steady stretch well after the start (the ring and the converter's delay).
        const auto left = Channel(heard, 0, 48 * 200, 48 * 400);
        ASSERT_EQ(left.size(), 48u * 400);
        EXPECT_NEAR(20 * std::log10(Rms(left) / (0.5 / std::sqrt(2.0))), 0.0, 0.5);
        EXPECT_NEAR(ToneFrequency(left, 48000), 1000.0, 0.5);
        Reset();
    }
}

// A multichannel programme on a stereo headset is folded down: each front side stays on its
// side, the centre lands on both equally, the surround and back channels on their own side
// first; nothing clips.
TEST_F(PlaybackSignals, MultichannelFoldsDownToStereo) {
    struct Case {
        const char* what;
        ULONG channels;
        ULONG channel;
        int side;  // -1 left louder, 0 equal, 1 right louder
    };
    const Case cases[] = {
        {"5.1 front left", 6, 0, -1},    {"5.1 front right", 6, 1, 1},    {"5.1 centre", 6, 2, 0},
        {"5.1 surround left", 6, 4, -1}, {"5.1 surround right", 6, 5, 1}, {"7.1 centre", 8, 2, 0},
        {"7.1 back left", 8, 4, -1},     {"7.1 side right", 8, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WAVEFORMATEXTENSIBLE format = stest::PcmFormat(USHORT(c.channels), 48000, 16);
        // 5.1: FL FR FC LFE BL BR; 7.1: FL FR FC LFE BL BR SL SR.
        format.dwChannelMask = c.channels == 6 ? 0x3Fu : 0x63Fu;
        const auto heard =
            PlayOnce(format, Sine(48000, c.channels, 1u << c.channel, 1000.0, 0.5, 48000), 500);
        const double left = Rms(Channel(heard, 0, 48 * 150, 48 * 300));
        const double right = Rms(Channel(heard, 1, 48 * 150, 48 * 300));
        EXPECT_GT(left + right, 0.05);
        EXPECT_LT(PeakLevel(heard), 0.999);
        if (c.side == 0)
            EXPECT_NEAR(left, right, 0.01 * left);
        else if (c.side < 0)
            EXPECT_GT(left, right * 1.5);
        else
            EXPECT_GT(right, left * 1.5);
        Reset();
    }
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

using PlaybackMix = PlaybackTest;

// Two applications are mixed: while both play the output is the sum of their samples, and when
// one stops mid-stream the other goes on without a lost, repeated or changed sample.
TEST_F(PlaybackMix, TwoApplicationsMixAndOneStoppingLeavesTheOther) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    EffectsOff();
    const std::vector<SHORT> counting = CountingStereo(48000);
    constexpr SHORT kOffset = 1000;
    App b, a;
    ASSERT_EQ(Open(&b, stest::PlainPcmFormat(2, 48000, 16), Pcm16(counting)), STATUS_SUCCESS);
    ASSERT_EQ(Run(&b), STATUS_SUCCESS);
    RunMs(200);
    ASSERT_EQ(Open(&a, stest::PlainPcmFormat(2, 48000, 16),
                   Pcm16(std::vector<SHORT>(2 * 48000, kOffset))),
              STATUS_SUCCESS);
    ASSERT_EQ(Run(&a), STATUS_SUCCESS);
    RunMs(300);
    Close(&a);
    RunMs(300);
    Close(&b);
    const std::vector<SHORT> heard = Samples16(Speaker().Data());
    size_t delay = 0;
    while (delay < heard.size() && heard[delay] == 0)
        delay += 2;
    ASSERT_LT(delay + 2 * 48 * 700, heard.size());
    // Each frame is b's frame, alone or with a's constant on both sides; only the two short
    // hand-overs of a's start and stop (a block each way) may lie between.
    size_t alone = 0, mixed = 0, between = 0;
    for (size_t i = 0; i < 2 * 48 * 700; i += 2) {
        const int left = heard[delay + i] - counting[i];
        const int right = heard[delay + i + 1] - counting[i + 1];
        if (left == 0 && right == 0)
            ++alone;
        else if (left == kOffset && right == kOffset)
            ++mixed;
        else
            ++between;
    }
    EXPECT_GT(alone, 48u * 330);
    EXPECT_GT(mixed, 48u * 250);
    EXPECT_LE(between, 2u * 512);
}

// The headset's power leaves the working state mid-stream: the link withdraws from the USB
// stream and nothing reaches the device; back in D0 it registers again and the stream plays on.
TEST_F(PlaybackMix, PowerDownWithdrawsAndPowerUpPlaysAgain) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    EffectsOff();
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(2, 48000, 16), Pcm16(CountingStereo(48000))),
              STATUS_SUCCESS);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    RunMs(100);
    auto* link = static_cast<CPhysRender*>(miniport_->GetRenderLink());
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    miniport_->PowerChangeNotify(state);
    EXPECT_TRUE(link->IsDeviceGone());
    EXPECT_EQ(link->GetClientRecord(), nullptr);
    RunMs(50);
    const size_t before = Speaker().Packets().size();
    RunMs(100);
    EXPECT_EQ(Speaker().Packets().size(), before);
    state.DeviceState = PowerDeviceD0;
    miniport_->PowerChangeNotify(state);
    EXPECT_FALSE(link->IsDeviceGone());
    EXPECT_NE(link->GetClientRecord(), nullptr);
    RunMs(100);
    EXPECT_GT(Speaker().Packets().size(), before + 80);
    Close(&app);
    EXPECT_FALSE(miniport_->IsStreamManagerOpen());
}

// The headset is pulled out mid-stream with two applications playing: the USB stream finds the
// device gone, both streams close cleanly (nothing leaks, nothing waits forever).
TEST_F(PlaybackMix, UnplugMidStreamClosesBothCleanly) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    App a, b;
    ASSERT_EQ(Open(&a, stest::PlainPcmFormat(2, 48000, 16), Pcm16(CountingStereo(48000))),
              STATUS_SUCCESS);
    ASSERT_EQ(Open(&b, stest::PlainPcmFormat(2, 44100, 16), Pcm16(CountingStereo(44100))),
              STATUS_SUCCESS);
    ASSERT_EQ(Run(&a), STATUS_SUCCESS);
    ASSERT_EQ(Run(&b), STATUS_SUCCESS);
    RunMs(100);
    bus_->Unplug();
    RunMs(2000);
    Close(&a);
    Close(&b);
    EXPECT_FALSE(miniport_->IsStreamManagerOpen());
    EXPECT_EQ(miniport_->GetOpenStreamCount(), 0);
}

// A transfer that fails mid-stream (a packet lost on the wire; the same with the device refusing
// the re-selection a few times first) is recovered by the USB stream, and the engine plays on:
// the programme comes back at the DAC in order after the gap, nothing is left pending.
TEST_F(PlaybackMix, ARecoveredTransferErrorLeavesTheEngineAudible) {
    struct Case {
        const char* what;
        ULONG refusedSelections;
    };
    const Case cases[] = {{"a lost packet", 0}, {"a lost packet, then 3 refused selections", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
        EffectsOff();
        const std::vector<SHORT> programme = CountingStereo(48000 * 2);
        App app;
        ASSERT_EQ(Open(&app, stest::PlainPcmFormat(2, 48000, 16), Pcm16(programme)),
                  STATUS_SUCCESS);
        ASSERT_EQ(Run(&app), STATUS_SUCCESS);
        RunMs(200);
        if (c.refusedSelections)
            bus_->InjectFault({plat::UsbFault::Kind::Stall, 0, USB_REQUEST_SET_INTERFACE, 0,
                               c.refusedSelections});
        bus_->InjectFault(
            {plat::UsbFault::Kind::IsoPacketError, stest::kPlaybackEndpoint, -1, 0, 1});
        RunMs(1000);
        auto* link = static_cast<CPhysRender*>(miniport_->GetRenderLink());
        EXPECT_FALSE(link->IsDeviceGone());
        // The last 300 ms heard are the programme, frame after frame, wherever it had got to.
        const std::vector<SHORT> heard = Samples16(Speaker().Data());
        ASSERT_GT(heard.size(), 2u * 48 * 300);
        const size_t from = heard.size() - 2 * 48 * 300;
        ASSERT_NE(heard[from], 0);
        for (size_t i = from; i + 2 < heard.size(); i += 2) {
            ASSERT_EQ(heard[i + 2], SHORT(heard[i] % 30000 + 1)) << "sample " << i;
            ASSERT_EQ(heard[i + 1], SHORT(-heard[i])) << "sample " << i;
        }
        Close(&app);
        RunMs(20);
        EXPECT_EQ(bus_->PendingTransfers(), 0u);
        Reset();
    }
}

// The headset stops completing transfers mid-stream: the link's clock counts the bytes played
// since the last completion on and on however long the stall lasts (at 192 kB/s a 32-bit clock
// product wraps after about 2.24 s and the count fell back to nothing), so the position it
// carries stays one period less a millisecond past the last completion.
TEST_F(PlaybackMix, TheClockKeepsCountingThroughALongStall) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    EffectsOff();
    App app;
    ASSERT_EQ(Open(&app, stest::PlainPcmFormat(2, 48000, 16), Pcm16(CountingStereo(48000 * 4))),
              STATUS_SUCCESS);
    ASSERT_EQ(Run(&app), STATUS_SUCCESS);
    RunMs(200);
    auto* link = static_cast<CPhysRender*>(miniport_->GetRenderLink());
    bus_->Unplug();
    RunMs(100);
    const ULONG play = link->GetPlayPosition();
    ULONG last = link->GetPlayedByClock();
    ULONG fallbacks = 0;
    for (ULONG ms = 100; ms < 2600; ms += ms < 2000 ? 100 : 1) {
        RunMs(ms < 2000 ? 100 : 1);
        const ULONG played = link->GetPlayedByClock();
        fallbacks += played < last ? 1 : 0;
        last = played;
    }
    EXPECT_EQ(link->GetPlayPosition(), play);  // no completion came
    EXPECT_EQ(fallbacks, 0u);
    EXPECT_GT(last, 192000u * 2);
    Close(&app);
}

// A start the USB stream refuses (the headset stalls every choice of its streaming interface)
// gives the link's registration up whole: no record and no handle are kept for the close to
// unregister a second time (a freed registration, or another client's made since in its place).
TEST_F(PlaybackMix, ARefusedStartKeepsNoRegistration) {
    ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
    auto* link = static_cast<CPhysRender*>(miniport_->GetRenderLink());
    WAVEFORMATEXTENSIBLE format = stest::PcmFormat(2, 48000, 16);
    ASSERT_EQ(link->SetFormat(&format.Format), STATUS_SUCCESS);
    ASSERT_NE(link->GetClientHandle(), nullptr);
    bus_->InjectFault({plat::UsbFault::Kind::Stall, 0, USB_REQUEST_SET_INTERFACE, 0, 1000000});
    EXPECT_FALSE(NT_SUCCESS(link->Start()));
    EXPECT_FALSE(link->IsStarted());
    EXPECT_EQ(link->GetClientRecord(), nullptr);
    EXPECT_EQ(link->GetClientHandle(), nullptr);
    EXPECT_EQ(link->Close(), STATUS_SUCCESS);
    bus_->ClearFaults();
    // The link registers and plays again.
    ASSERT_EQ(link->SetFormat(&format.Format), STATUS_SUCCESS);
    EXPECT_EQ(link->Start(), STATUS_SUCCESS);
    EXPECT_EQ(link->Stop(), STATUS_SUCCESS);
    EXPECT_EQ(link->Close(), STATUS_SUCCESS);
}

// The host's clocks and the bus's frame clock are two crystals that never quite agree. With the
// frames 500 ppm fast or slow against the kernel's clock (which times the render link's 2 ms
// periods and the application's service), the render link paces the engine by the transfers the
// frames complete: every packet carries the nominal 48 frames of a frame, the default headset's
// DAC (adaptive: it locks to the data it receives, whatever its own crystal does) never runs dry
// or over, and the headphones hear the application's programme unbroken, frame after frame.
// (render_link_drift_test.cpp holds the link to this for an hour.)
TEST_F(PlaybackMix, FrameClockDriftReachesTheHeadphonesUnbroken) {
    constexpr ULONG kChunkMs = 20000;
    constexpr ULONG kChunks = 3;
    struct Case {
        double frameClockPpm;
        double headsetCrystalPpm;
    } const cases[] = {{500, -500}, {-500, 500}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frameClockPpm);
        ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
        ASSERT_EQ(bus_->SetFrameClockDriftPpm(c.frameClockPpm), STATUS_SUCCESS);
        headset_->Clock().SetDriftPpm(c.headsetCrystalPpm);
        EffectsOff();
        // The counting programme repeats seamlessly every 30000 frames.
        App app;
        ASSERT_EQ(
            Open(&app, stest::PlainPcmFormat(2, 48000, 16), Pcm16(CountingStereo(30000)), true),
            STATUS_SUCCESS);
        ASSERT_EQ(Run(&app), STATUS_SUCCESS);
        const ULONGLONG began = KeQueryInterruptTime();
        SHORT previous = 0;  // the last left sample heard; 0 before the programme arrived
        uint64_t heardFrames = 0;
        for (ULONG chunk = 0; chunk < kChunks; ++chunk) {
            RunMs(kChunkMs);
            for (ULONG frames : PacketFrames())
                ASSERT_EQ(frames, 48u) << "chunk " << chunk;
            const std::vector<SHORT> heard = Samples16(Speaker().Data());
            Speaker().Clear();
            for (size_t i = 0; i + 1 < heard.size(); i += 2) {
                if (previous == 0 && heard[i] == 0)
                    continue;  // the silence before the programme's first frame
                if (previous != 0) {
                    ASSERT_EQ(heard[i], SHORT(previous % 30000 + 1))
                        << "chunk " << chunk << ", sample " << i;
                }
                ASSERT_EQ(heard[i + 1], SHORT(-heard[i])) << "chunk " << chunk;
                previous = heard[i];
                ++heardFrames;
            }
        }
        const sim::SpeakerSink::DacFigures& dac = Speaker().Dac();
        EXPECT_EQ(dac.underruns, 0u);
        EXPECT_EQ(dac.overruns, 0u);
        EXPECT_EQ(dac.badPackets, 0u);
        // The frames heard are the bus's frames' worth, not the kernel clock's.
        const double seconds = double(KeQueryInterruptTime() - began) / plat::kTicksPerSecond;
        EXPECT_NEAR(double(heardFrames), seconds * 48000 * (1 + c.frameClockPpm * 1e-6), 48 * 60);
        Close(&app);
        Reset();
    }
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

using PlaybackLevel = PlaybackSignals;

// Places where a channel sits at the rail for two frames running: a tone's peak touches it once,
// a clipped one stays.
size_t ClippedRuns(const std::vector<SHORT>& stereo) {
    size_t runs = 0;
    for (size_t i = 2; i < stereo.size(); ++i) {
        const bool rail = stereo[i] >= 32767 || stereo[i] <= -32767;
        const bool before = stereo[i - 2] >= 32767 || stereo[i - 2] <= -32767;
        runs += rail && before;
    }
    return runs;
}

// A full-scale programme does not clip, at the driver's defaults and with the engine's
// environment on (its own default): the environment's spread of the pair folded back into the
// stereo headset keeps its proportions (left alone gives 1977 : 378 of left and right) at a level
// where the worst case, the same sample on both sides, reaches full scale and no further.
TEST_F(PlaybackLevel, FullScaleDoesNotClipAtTheDefaults) {
    struct Case {
        const char* what;
        bool environment;
        ULONG mask;  // sides carrying the programme
    };
    const Case cases[] = {
        {"defaults, left", false, 1},
        {"defaults, both", false, 3},
        {"environment, left", true, 1},
        {"environment, both", true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
        if (c.environment) {
            miniport_->GetEngineLock().Lock();
            EXPECT_EQ(miniport_->GetEngine()->EnableEnvironment(1), S_OK);
            miniport_->GetEngineLock().Unlock();
        }
        App app;
        ASSERT_EQ(Open(&app, stest::PlainPcmFormat(2, 48000, 16),
                       Pcm16(Sine(48000, 2, c.mask, 1000.0, 1.0, 48000))),
                  STATUS_SUCCESS);
        ASSERT_EQ(Run(&app), STATUS_SUCCESS);
        RunMs(500);
        Close(&app);
        const auto heard = Samples16(Speaker().Data());
        EXPECT_EQ(ClippedRuns(heard), 0u);
        const double left = Rms(Channel(heard, 0, 48 * 150, 48 * 300));
        const double right = Rms(Channel(heard, 1, 48 * 150, 48 * 300));
        EXPECT_GT(left, 0.5);  // the excess goes, not the programme
        if (c.environment && c.mask == 1) {
            EXPECT_NEAR(right / left, 378.0 / 1977.0, 0.005);
        }
        Reset();
    }
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

// The enhancement stages of the output chain, switched through the engine's feature interfaces
// as the effect items do, heard in the DAC's recording.
class PlaybackStages : public PlaybackSignals {
public:
    // Runs `change` on the engine under its lock, as a property set does.
    template <class Face, class Change>
    void Switch(const GUID& id, Change change) {
        miniport_->GetEngineLock().Lock();
        Face* face = nullptr;
        ASSERT_EQ(miniport_->GetEngine()->QueryInterface(id, reinterpret_cast<PVOID*>(&face)),
                  S_OK);
        EXPECT_EQ(change(face), S_OK);
        face->Release();
        miniport_->GetEngineLock().Unlock();
    }
};

// A programme every stage has something to work on: a 1 kHz and a 6 kHz tone (cosines, so the
// first sample is not silent) at -12 and -18 dBFS, with a slow level change.
std::vector<SHORT> StageProgramme(size_t frames) {
    std::vector<SHORT> samples(frames * 2);
    for (size_t f = 0; f < frames; ++f) {
        const double t = double(f) / 48000;
        const double swell = 0.75 + 0.25 * std::sin(2 * kPi * 0.5 * t);
        const double v =
            swell * (0.25 * std::cos(2 * kPi * 1000 * t) + 0.125 * std::cos(2 * kPi * 6000 * t));
        samples[2 * f] = samples[2 * f + 1] = SHORT(std::lround(v * 32767));
    }
    return samples;
}

// Each stage switched on changes what the headset plays, and switched off again the output
// returns to the programme bit for bit (after the stage's hand-over). The equaliser's 1 kHz band
// at +6 dB lifts the 1 kHz tone, by no more than that band's share of the boost (the gains are
// played relative to their mean, so +5.4 dB on the band; the neighbouring bands' -0.6 dB take
// some of it back).
TEST_F(PlaybackStages, EachStageChangesThePlaybackAndOffIsBitExact) {
    struct Case {
        const char* what;
        std::function<void(PlaybackStages*, bool)> set;
    };
    const Case cases[] = {
        {"equaliser",
         [](PlaybackStages* t, bool on) {
             t->Switch<IEqControl>(IID_IEqControl, [on](IEqControl* eq) {
                 const HRESULT gain = eq->SetBandGain(5, on ? 6 << 16 : 0);
                 return gain != S_OK ? gain : eq->EnableEq(on);
             });
         }},
        {"smart volume",
         [](PlaybackStages* t, bool on) {
             t->Switch<ISmartVolumeControl>(IID_ISmartVolumeControl, [on](ISmartVolumeControl* s) {
                 return s->SetSmartVolume(on ? 1 : 0);
             });
         }},
        {"voice clarity",
         [](PlaybackStages* t, bool on) {
             t->Switch<IEffectParamControl>(IID_IEffectParamControl, [on](IEffectParamControl* p) {
                 return p->SetVoiceClarityEnable(on);
             });
         }},
        {"enhancer",
         [](PlaybackStages* t, bool on) {
             t->Switch<IEffectParamControl>(IID_IEffectParamControl, [on](IEffectParamControl* p) {
                 const HRESULT level = p->SetClarivexLevel(10);
                 return level != S_OK ? level : p->SetClarivexEnable(on);
             });
         }},
    };
    const std::vector<SHORT> programme = StageProgramme(48000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(Build({stest::PcmFormat(2, 48000, 16)}), STATUS_SUCCESS);
        EffectsOff();
        c.set(this, true);
        App app;
        ASSERT_EQ(Open(&app, stest::PlainPcmFormat(2, 48000, 16), Pcm16(programme)),
                  STATUS_SUCCESS);
        ASSERT_EQ(Run(&app), STATUS_SUCCESS);
        RunMs(400);
        c.set(this, false);
        RunMs(400);
        Close(&app);
        const auto heard = Samples16(Speaker().Data());
        // The path's own delay, as the first sample of sound shows it.
        size_t delay = 0;
        while (delay < heard.size() && heard[delay] == 0)
            delay += 2;
        delay /= 2;
        // While on (well inside the first 400 ms): the output is not the programme.
        double changed = 0, level = 0;
        for (size_t f = 48 * 100; f < 48 * 300; ++f) {
            const double d = heard[2 * (delay + f)] - programme[2 * f];
            changed += d * d;
            level += double(programme[2 * f]) * programme[2 * f];
        }
        EXPECT_GT(changed, level * 1e-4) << "the stage left the programme as it was";
        // Off again, after the hand-over: the programme, bit for bit.
        size_t mismatches = 0;
        for (size_t f = 48 * 600; f < 48 * 740; ++f)
            mismatches += heard[2 * (delay + f)] != programme[2 * f] ||
                          heard[2 * (delay + f) + 1] != programme[2 * f + 1];
        EXPECT_EQ(mismatches, 0u);
        if (std::string(c.what) == "equaliser") {
            const auto on = Channel(heard, 0, delay + 48 * 150, 48 * 200);
            std::vector<double> dry;
            for (size_t f = 48 * 150; f < 48 * 350; ++f)
                dry.push_back(programme[2 * f] / 32768.0);
            // The 1 kHz tone's level (a DFT bin) against the programme's.
            auto tone = [](const std::vector<double>& x, double hz) {
                double re = 0, im = 0;
                for (size_t i = 0; i < x.size(); ++i) {
                    re += x[i] * std::cos(2 * kPi * hz * double(i) / 48000);
                    im += x[i] * std::sin(2 * kPi * hz * double(i) / 48000);
                }
                return std::sqrt(re * re + im * im);
            };
            const double lift = 20 * std::log10(tone(on, 1000) / tone(dry, 1000));
            std::printf("equaliser: 1 kHz band at +6 dB lifts the 1 kHz tone by %.2f dB\n", lift);
            EXPECT_GT(lift, 2.0);
            EXPECT_LT(lift, 5.4 + 0.5);
        }
        Reset();
    }
}

}  // namespace
}  // namespace playtest

namespace playtest {
namespace {

using PlaybackThreads = PlaybackTest;

// The engine reads the playback stream on its own thread whatever the application does with the
// pin: a stream started and paused again and again on the application's thread, while another
// thread reads it as the engine does, keeps what both change under the stream's lock, and every
// start and pause succeeds.
TEST_F(PlaybackThreads, StartsAndPausesBesideTheEnginesReadsAreRaceFree) {
    App app;
    CMiniportWaveStreamDsp* dsp = OpenStereoStream(&app, Pcm16(std::vector<SHORT>(9600, 5)));
    ASSERT_NE(dsp, nullptr);
    ASSERT_EQ(app.stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);
    ASSERT_EQ(app.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    std::atomic<bool> done{false};
    std::thread engine([&] {
        std::vector<UCHAR> frames(4 * 128);
        while (!done.load())
            dsp->ReadData(frames.data(), 128);
    });
    int refused = 0;
    for (int i = 0; i < 100; ++i) {
        refused += !NT_SUCCESS(app.stream->SetState(KSSTATE_RUN));
        refused += !NT_SUCCESS(app.stream->SetState(KSSTATE_PAUSE));
    }
    done = true;
    engine.join();
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(dsp->GetState(), KSSTATE_PAUSE);
    Close(&app);
}

// The port sizes the cyclic buffer on its own thread while its service asks for the size and the
// engine reads the stream on the timer's: the size and the read offset change only under the
// stream's lock (the ThreadSanitizer build sees any that does not), and no read or position
// leaves the block (the sanitizer build sees a copy that would).
TEST_F(PlaybackThreads, TheBufferSizeChangesBesideTheServiceAndTheEnginesReadsRaceFree) {
    App app;
    CMiniportWaveStreamDsp* dsp = OpenStereoStream(&app, Pcm16(std::vector<SHORT>(9600, 5)));
    ASSERT_NE(dsp, nullptr);
    const ULONG block = app.dma->AllocatedBufferSize();
    std::atomic<bool> done{false};
    std::atomic<int> outside{0};
    std::thread timer([&] {
        std::vector<UCHAR> frames(4 * 128);
        while (!done.load()) {
            const ULONG size = app.dma->BufferSize();
            dsp->ReadData(frames.data(), 128);
            ULONG position = 0;
            app.stream->GetPosition(&position);
            if (size == 0 || size > block || position >= block)
                ++outside;
        }
    });
    for (int i = 0; i < 2000; ++i)
        app.dma->SetBufferSize(i % 2 ? block : 1000 + 4 * ULONG(i % 500));
    done = true;
    timer.join();
    EXPECT_EQ(outside.load(), 0);
    Close(&app);
}

}  // namespace
}  // namespace playtest
