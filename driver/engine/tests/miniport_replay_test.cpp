// Replays the wave miniport's calls into the engine in the miniport's order: initialisation,
// the first stream's open, render periods, a format change, the last stream's close.
#include <gtest/gtest.h>

#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/render_mixer.h"
#include "driver/engine/testing/engine_fixture.h"

namespace {

// The miniport's rules for the values it passes.
ULONG MiniportSampleFormatCode(const WAVEFORMATEX& format) {
    if (format.wFormatTag != WAVE_FORMAT_PCM)
        return 2;
    if (format.wBitsPerSample < 24)
        return 0;
    return format.wBitsPerSample < 32 ? 1 : 2;
}

ULONG MiniportSpeakerCode(ULONG channels) {
    switch (channels) {
        case 4:
            return 3;
        case 6:
            return 6;
        case 8:
            return 7;
        default:
            return 4;
    }
}

struct StreamCase {
    WAVEFORMATEX first;
    WAVEFORMATEX changed;
};

WAVEFORMATEX Format(WORD tag, WORD channels, DWORD rate, WORD bits) {
    const WORD align = static_cast<WORD>(channels * bits / 8);
    return WAVEFORMATEX{tag, channels, rate, rate * align, align, bits, 0};
}

using MiniportReplay = EngineFixture;

TEST_F(MiniportReplay, CallOrderOfTheWaveMiniport) {
    const StreamCase cases[] = {
        {Format(WAVE_FORMAT_PCM, 2, 48000, 16), Format(WAVE_FORMAT_PCM, 6, 48000, 24)},
        {Format(WAVE_FORMAT_PCM, 8, 44100, 24), Format(WAVE_FORMAT_PCM, 2, 96000, 16)},
        {Format(WAVE_FORMAT_PCM, 6, 96000, 32), Format(WAVE_FORMAT_IEEE_FLOAT, 4, 88200, 32)},
    };
    // Initialisation: configuration in the miniport's order.
    ConfigureLikeMiniport();
    for (const auto& c : cases) {
        // The first render stream opens the stream manager.
        host->LockEngine();
        ASSERT_EQ(engine->SetOutputSampleFormat(MiniportSampleFormatCode(c.first)), S_OK);
        ASSERT_EQ(engine->OpenStreamManager(ULONG{c.first.nSamplesPerSec},
                                            MiniportSpeakerCode(ULONG{c.first.nChannels}), 0),
                  S_OK);
        host->SetEngineOpen(true);
        IVoiceOptionsControl* voice = nullptr;
        ASSERT_EQ(
            engine->QueryInterface(IID_IVoiceOptionsControl, reinterpret_cast<PVOID*>(&voice)),
            S_OK);
        EXPECT_EQ(voice->SetVoiceOption(1), S_OK);
        voice->Release();
        host->UnlockEngine();
        ASSERT_NE(host->OutputNode(), nullptr);
        EXPECT_EQ(ULONG{host->OutputNode()->Format().nChannels}, ULONG{c.first.nChannels});
        EXPECT_EQ(ULONG{host->OutputNode()->Format().wBitsPerSample},
                  ULONG{c.first.wBitsPerSample});
        for (int i = 0; i < 10; ++i)
            Tick();
        EXPECT_GT(host->OutputNode()->Services(), 0u);

        // A format change: sample format, channel map, then the output format.
        host->LockEngine();
        ASSERT_EQ(engine->SetOutputSampleFormat(MiniportSampleFormatCode(c.changed)), S_OK);
        const ULONG map[8] = {0, 1, 4, 5, 2, 3, 6, 7};
        ASSERT_EQ(engine->SetChannelMap(map), S_OK);
        ASSERT_EQ(engine->SetOutputFormat(MiniportSpeakerCode(ULONG{c.changed.nChannels}),
                                          ULONG{c.changed.nSamplesPerSec}),
                  S_OK);
        host->UnlockEngine();
        ASSERT_NE(host->OutputNode(), nullptr);
        EXPECT_EQ(ULONG{host->OutputNode()->Format().nSamplesPerSec},
                  ULONG{c.changed.nSamplesPerSec});
        EXPECT_EQ(ULONG{host->OutputNode()->Format().nChannels}, ULONG{c.changed.nChannels});
        for (int i = 0; i < 10; ++i)
            Tick();
        EXPECT_GT(host->OutputNode()->Services(), 0u);
        EXPECT_EQ(host->OutputNode()->Overruns(), 0u);

        // The last stream closes it; the timer keeps firing harmlessly.
        Close();
        Tick();
        EXPECT_EQ(host->OutputNode(), nullptr);
    }
    EXPECT_EQ(host->outputDevicesRefused, 0u);
    EXPECT_EQ(host->outputDevicesCreated, 6u);
}

}  // namespace
