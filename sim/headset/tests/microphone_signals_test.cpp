// What the simulated microphones play: a recorded signal in whatever format the stream runs, and
// the generated speech-like signal.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "driver/streaming/testing/tone_fit.h"
#include "sim/headset/signal_source.h"
#include "sim/headset/speech_like.h"

namespace sim {
namespace {

std::vector<float> Render(SignalSource& source, const StreamFormat& format, size_t frames) {
    std::vector<uint8_t> bytes(frames * format.BlockAlign());
    // In packet-sized pieces, as the device asks for them.
    for (size_t done = 0; done < frames;) {
        const size_t piece = std::min<size_t>(frames - done, 49);
        source.Render(format, done, piece, bytes.data() + done * format.BlockAlign());
        done += piece;
    }
    std::vector<float> out(frames * format.channels);
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t s;
        std::memcpy(&s, bytes.data() + 2 * i, 2);
        out[i] = float(s / 32768.0);
    }
    return out;
}

// A 1 kHz tone recorded at 44.1 kHz stereo, heard by microphones at other rates and channel
// counts: the same level and pitch, and nothing else above the converter's noise.
TEST(RecordedSource, PlaysInTheStreamsRateAndChannels) {
    constexpr uint32_t kRate = 44100;
    std::vector<float> tone = stest::Tone(kRate, 1000.0, 0.5, 0.2, 2);
    struct Case {
        uint8_t channels;
        uint32_t rate;
    };
    const Case cases[] = {{1, 48000}, {2, 16000}, {1, 8000}, {2, 96000}, {2, 44100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.channels) << " ch " << c.rate << " Hz");
        RecordedSource source(tone, kRate, 2);
        const StreamFormat format{c.channels, 2, 16, c.rate};
        const std::vector<float> heard = Render(source, format, c.rate / 8);
        for (uint8_t ch = 0; ch < c.channels; ++ch) {
            const stest::Fit fit =
                stest::FitTone(heard, c.channels, ch, c.rate, 1000.0, c.rate / 40);
            EXPECT_NEAR(fit.amplitudeDb, 20 * std::log10(0.5), 0.1);
            EXPECT_LT(fit.residualDb, -60.0);
        }
    }
}

// Played once: past its end the microphone is silent.
TEST(RecordedSource, IsSilentAfterItsEnd) {
    RecordedSource source(std::vector<float>(480, 0.5f), 48000, 1);
    const std::vector<float> heard = Render(source, StreamFormat{1, 2, 16, 48000}, 2000);
    EXPECT_NEAR(heard[240], 0.5, 0.01);
    for (size_t i = 600; i < heard.size(); ++i)
        ASSERT_EQ(heard[i], 0.0f) << i;
}

// The speech-like signal: the same every time, at its stated peak, with pauses between words and
// its energy in the voice band.
TEST(SpeechLikeSignal, HasTheShapeOfSpeech) {
    const std::vector<float> a = SpeechLikeSignal(48000, 4.0);
    EXPECT_EQ(a, SpeechLikeSignal(48000, 4.0));
    ASSERT_EQ(a.size(), 4u * 48000);
    float peak = 0;
    for (float v : a)
        peak = std::max(peak, std::fabs(v));
    EXPECT_NEAR(peak, 0.5f, 1e-3);
    // Silent and loud 50 ms stretches both occur.
    size_t quiet = 0, loud = 0;
    for (size_t at = 0; at + 2400 <= a.size(); at += 2400) {
        double energy = 0;
        for (size_t i = at; i < at + 2400; ++i)
            energy += double(a[i]) * a[i];
        const double rms = std::sqrt(energy / 2400);
        quiet += rms < 1e-4 ? 1 : 0;
        loud += rms > 0.05 ? 1 : 0;
    }
    EXPECT_GE(quiet, 8u);
    EXPECT_GE(loud, 20u);
    // Its strongest component lies where a voice's does.
    const double peakHz = stest::PeakFrequency(a, 1, 0, 48000, 0);
    EXPECT_GT(peakHz, 80.0);
    EXPECT_LT(peakHz, 3500.0);
}

}  // namespace
}  // namespace sim
