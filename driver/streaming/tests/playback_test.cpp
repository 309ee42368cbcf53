// Playback through the whole driver: application → DSP pin stream → effects engine → render
// output node → render link → USB render stream → the simulated headset's DAC.
#include <gtest/gtest.h>

#include "driver/streaming/engine_host.h"
#include "driver/streaming/tests/playback_fixture.h"

namespace ptest {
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
}  // namespace ptest

namespace ptest {
namespace {

using PlaybackRefusals = PlaybackTest;

// Pin requests the miniport must refuse, with the status each gets; nothing is made.
TEST_F(PlaybackRefusals, BadPinRequestsAreRefused) {
    ASSERT_EQ(Build(), STATUS_SUCCESS);
    struct Case {
        const char* what;
        ULONG pin;
        BOOLEAN capture;
        WAVEFORMATEXTENSIBLE format;
        NTSTATUS status;
    };
    WAVEFORMATEXTENSIBLE nineChannels = stest::PlainPcmFormat(2, 48000, 16);
    nineChannels.Format.nChannels = 9;
    nineChannels.Format.nBlockAlign = 18;
    nineChannels.Format.nAvgBytesPerSec = 48000 * 18;
    WAVEFORMATEXTENSIBLE badAlign = stest::PlainPcmFormat(2, 48000, 16);
    badAlign.Format.nBlockAlign = 3;
    const Case cases[] = {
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<UCHAR> dataFormat = DataFormat(c.format);
        PMINIPORTWAVECYCLICSTREAM stream = nullptr;
        PDMACHANNEL dma = nullptr;
        PSERVICEGROUP group = nullptr;
        EXPECT_EQ(
            miniport_->NewStream(&stream, nullptr, NonPagedPool, c.pin, c.capture,
                                 reinterpret_cast<PKSDATAFORMAT>(dataFormat.data()), &dma, &group),
            c.status);
        EXPECT_EQ(stream, nullptr);
        EXPECT_EQ(dma, nullptr);
        EXPECT_EQ(miniport_->GetOpenStreamCount(), 0);
    }
    EXPECT_FALSE(miniport_->IsStreamManagerOpen());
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
}  // namespace ptest
