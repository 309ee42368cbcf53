// The eight speaker test sounds as the generator writes them: each is a file the configuration
// library plays (mono 16-bit PCM), one second long with a fade at both ends, at the calibration
// level; the full-range bursts are pink (the same energy in every octave) and the subwoofer's
// keeps to its band; no two speakers get the same noise.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "outside/vornalib/test_tone.h"
#include "platform/testing/scratch_root.h"
#include "tools/test-tones/test_tone_design.h"
#include "tools/tolvan-sim/signal_analysis.h"

namespace {

using test_tones::kToneFiles;

sim::Signal SignalOf(const std::vector<int16_t>& samples) {
    sim::Signal s;
    s.rate = test_tones::kRate;
    s.channels = 1;
    for (int16_t v : samples)
        s.samples.push_back(float(v) / 32768.0f);
    return s;
}

// RMS level in dB of a full-scale sine's, as the sounds are calibrated.
double RmsDb(const std::vector<int16_t>& samples, size_t from, size_t to) {
    double power = 0;
    for (size_t i = from; i < to; ++i)
        power += double(samples[i]) * samples[i];
    return 10 * std::log10(power / double(to - from) / (32767.0 * 32767.0 / 2));
}

TEST(TestToneDesign, EveryFileIsAWaveTheLibraryPlaysAtTheCalibrationLevel) {
    ptest::ScratchFolder folder("test-tones");
    std::set<std::string> names;
    std::set<std::vector<int16_t>> bursts;
    for (const auto& tone : kToneFiles) {
        SCOPED_TRACE(tone.file);
        names.insert(tone.file);
        const std::vector<int16_t> samples = test_tones::Design(tone);
        bursts.insert(samples);
        const std::string path = folder.Host(tone.file);
        std::string error;
        ASSERT_TRUE(test_tones::WriteWave(path, samples, test_tones::kRate, &error)) << error;
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        vorna::WaveSamples wave;
        ASSERT_TRUE(vorna::ParseWave(bytes, &wave, &error)) << error;
        EXPECT_EQ(wave.rate, test_tones::kRate);
        EXPECT_EQ(wave.channels, 1);
        EXPECT_EQ(wave.samples, samples);

        ASSERT_EQ(samples.size(), size_t(test_tones::kSeconds * test_tones::kRate));
        EXPECT_NEAR(RmsDb(samples, 0, samples.size()), test_tones::kLevelDb, 0.02);
        int peak = 0;
        for (int16_t s : samples)
            peak = std::max(peak, std::abs(int(s)));
        EXPECT_LT(peak, 32767 / 2) << "the peaks stay 6 dB below full scale";
        // The fades: quiet at both ends, the full level a fade's length inside.
        const size_t fade = size_t(test_tones::kFadeSeconds * test_tones::kRate);
        EXPECT_LT(RmsDb(samples, 0, fade / 8), test_tones::kLevelDb - 20);
        EXPECT_LT(RmsDb(samples, samples.size() - fade / 8, samples.size()),
                  test_tones::kLevelDb - 20);
        EXPECT_NEAR(RmsDb(samples, fade, samples.size() - fade), test_tones::kLevelDb, 0.5);
    }
    EXPECT_EQ(names.size(), 8u);
    EXPECT_EQ(bursts.size(), 8u) << "every speaker has noise of its own";
    for (int channel = 0; channel < 8; ++channel)
        EXPECT_EQ(kToneFiles[channel].channel, channel);
}

TEST(TestToneDesign, FullRangeBurstsArePinkAndTheSubwoofersKeepsToItsBand) {
    constexpr size_t kFft = 8192;
    for (const auto& tone : kToneFiles) {
        SCOPED_TRACE(tone.file);
        const sim::Signal s = SignalOf(test_tones::Design(tone));
        const auto spectrum = sim::AverageSpectrum(s, kFft, 0, s.Frames());
        auto band = [&](double low, double high) {
            return sim::BandLevelDb(spectrum, s.rate, kFft, low, high);
        };
        if (tone.lowBand) {
            const double inside = band(test_tones::kLowBandLowHz, test_tones::kLowBandHighHz);
            EXPECT_LT(band(300, 24000), inside - 30);
            EXPECT_LT(band(0, 6), inside - 30);
            continue;
        }
        // Pink noise has the same power in every octave: within 2 dB from 125 Hz to 8 kHz (a second
        // of noise leaves the lowest octave a decibel or so of chance).
        std::vector<double> octaves;
        for (double low = 125; low < 16000; low *= 2)
            octaves.push_back(band(low / std::sqrt(2.0), low * std::sqrt(2.0)));
        for (size_t i = 1; i < octaves.size(); ++i)
            EXPECT_NEAR(octaves[i], octaves[0], 2.0) << "octave " << i;
        EXPECT_LT(band(0, 12), octaves[0] - 20) << "no rumble below the band";
    }
}

}  // namespace
