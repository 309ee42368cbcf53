// Voice clarity through its factory and control interface, as a bus runs it.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/tests/stage_fixture.h"
#include "driver/effects/enhance/voice_clarity.h"
#include "driver/effects/enhance/voice_spectral_processor.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/graph/enhance_factories.h"
#include "platform/kernel/pool.h"

namespace {

using enhance_test::Db;
using enhance_test::Signal;
using enhance_test::Tone;
using enhance_test::ToneLevel;

// Drives the stage at different rates, channel counts and levels and compares what comes out with
// a kept copy of the input, or with figures worked out by hand. Apart from the allocation check,
// the tests build the stage with Make(), which sets both levels, and those that need audio pass it
// through Run(), which overwrites the signals. Output lags input by one engine block, or by a
// further hop when stereo extraction runs, so comparisons shift by that delay first. Measurements
// of level and ratio skip the opening stretch, where filters and estimates are still settling.
constexpr LONG kBusBlock = 128;

class VoiceClarityTest : public enhance_test::StageTest<IVoiceClarity> {
protected:
    // The fixture has one stage pointer, so Drop() must come before the factory writes a new stage
    // into it. A pointer kept from an earlier Make() should be fetched again after the next one.
    CVoiceClarity* Make(ULONG rate, LONG channels, LONG level, LONG second = 0) {
        Drop();
        CreateVoiceClarity(rate, channels, &stage);
        EXPECT_NE(stage, nullptr);
        // EXPECT_NE records the failure but lets the function run on, and ASSERT_NE cannot be used
        // in a function that returns a value, so this check keeps the setters off a null stage.
        if (stage == nullptr)
            return nullptr;
        stage->SetLevel(level);
        stage->SetSecondLevel(second);
        // The getters for rates, gains and spectral stages are used through the concrete class,
        // not the interface. The cast is unchecked and relies on the factory having made a
        // CVoiceClarity.
        return static_cast<CVoiceClarity*>(stage);
    }

    // The channels through the stage in place, in bus-sized pieces.
    void Run(std::vector<Signal>& x, LONG piece = kBusBlock) {
        enhance_test::RunInPlace(stage, x, piece);
    }
};

// The largest normalised cross-correlation of y against x delayed by d, over the delays given.
std::pair<size_t, double> BestDelay(const Signal& x, const Signal& y, size_t from, size_t to,
                                    size_t first, size_t count) {
    // -1 is the lowest value a normalised correlation can take. If either signal is silent the
    // quotient is NaN, the comparison below fails, and {0, -1} is returned.
    std::pair<size_t, double> best{0, -1.0};
    for (size_t d = from; d <= to; ++d) {
        double xy = 0, xx = 0, yy = 0;
        // Needs first >= to, since x[i - d] would otherwise wrap below zero, and first + count
        // within both signals.
        for (size_t i = first; i < first + count; ++i) {
            xy += static_cast<double>(x[i - d]) * y[i];
            xx += static_cast<double>(x[i - d]) * x[i - d];
            yy += static_cast<double>(y[i]) * y[i];
        }
        // Dividing by both energies makes the result independent of gain, so a channel that was
        // lifted can still be matched with its input. Equal peaks resolve to the smallest delay.
        const double r = xy / std::sqrt(xx * yy);
        if (r > best.second)
            best = {d, r};
    }
    return best;
}

// The ratio of centre (mid) to side energy of a stereo pair over a range, in dB.
double CentreToSide(const Signal& l, const Signal& r, size_t first, size_t count) {
    // A sample pair 3 and 1 gives mid 4 and side 2, energies 16 and 4, so about 6 dB. Equally
    // strong uncorrelated channels come out near 0 dB; identical channels have no side and give
    // infinity.
    double mid = 0, side = 0;
    for (size_t i = first; i < first + count; ++i) {
        const double m = l[i] + r[i], s = l[i] - r[i];
        mid += m * m;
        side += s * s;
    }
    return 10.0 * std::log10(mid / side);
}

}  // namespace

TEST_F(VoiceClarityTest, FormatsByRate) {
    struct Case {
        ULONG rate;
        ULONG internal;
        LONG hop;
        LONG frame;
        LONG fft;
    };
    // In this table 96 and 192 kHz come down to 48 kHz and are split, 11.025 and 22.05 kHz go up
    // to 44.1 kHz, and the rest run at their own rate. The hop is half the frame throughout; the
    // transform is twice the frame from 32 kHz up and equal to it at 8 and 16 kHz.
    const Case cases[] = {{96000, 48000, 256, 512, 1024}, {192000, 48000, 256, 512, 1024},
                          {11025, 44100, 256, 512, 1024}, {22050, 44100, 256, 512, 1024},
                          {8000, 8000, 64, 128, 128},     {16000, 16000, 128, 256, 256},
                          {44100, 44100, 256, 512, 1024}, {48000, 48000, 256, 512, 1024},
                          {32000, 32000, 256, 512, 1024}};
    for (const Case& c : cases) {
        CVoiceClarity* vc = Make(c.rate, 2, 5);
        ASSERT_NE(vc, nullptr) << c.rate;
        EXPECT_EQ(vc->GetProcessingRate(), c.internal) << c.rate;
        EXPECT_EQ(vc->GetHop(), c.hop) << c.rate;
        EXPECT_EQ(vc->GetFrame(), c.frame) << c.rate;
        EXPECT_EQ(vc->GetFftLength(), c.fft) << c.rate;
        EXPECT_EQ(vc->IsSplit(), c.rate == 96000 || c.rate == 192000) << c.rate;
    }
}

TEST_F(VoiceClarityTest, GainsFollowTheLevel) {
    struct Case {
        LONG channels;
        LONG level;
        double peakDb;
        double voiceDb;
        double midDb;
        double centreDb;
        double trackerMinDb;
        double trackerMaxDb;
    };
    // The stereo rows fit straight lines in the level: voice 2 x (level - 10) dB, so -10 at level
    // 5, and peaks 3 + 3 x (level - 3) / 7 dB, so 3.857 at level 5, held at 3 dB for level 2.
    const Case cases[] = {
        {2, 5, 3.857, -10.0, -17.0, 0.0, -4.0, 1.0},
        {2, 10, 6.0, 0.0, -10.0, 0.0, 0.0, 6.0},
        {2, 12, 6.0, 0.0, -10.0, 0.0, 0.0, 6.0},  // as level 10
        {2, 2, 3.0, -16.0, -21.2, 0.0, -4.0, -2.0},
        {6, 5, 3.0, -6.0, -6.0, 6.0, -4.0, 1.0},  // centre lift; the stereo gains keep their start
    };
    for (const Case& c : cases) {
        CVoiceClarity* vc = Make(48000, c.channels, c.level);
        ASSERT_NE(vc, nullptr);
        EXPECT_NEAR(Db(vc->GetPeakGain()), c.peakDb, 0.01) << c.level;
        EXPECT_NEAR(Db(vc->GetVoiceGain()), c.voiceDb, 0.01) << c.level;
        EXPECT_NEAR(Db(vc->GetEnhancedMidGain()), c.midDb, 0.01) << c.level;
        // The centre gain is compared for surround alone; the 0.0 in the stereo rows is a filler.
        if (c.channels > 2) {
            EXPECT_NEAR(Db(vc->GetCentreGain()), c.centreDb, 0.01) << c.level;
        }
        EXPECT_NEAR(Db(vc->GetTrackerMinimum()), c.trackerMinDb, 0.01) << c.level;
        EXPECT_NEAR(Db(vc->GetTrackerMaximum()), c.trackerMaxDb, 0.01) << c.level;
        // The level reads back as it was set: 12 stays 12 although its gains equal those of level
        // 10.
        EXPECT_EQ(stage->GetLevel(), c.level);
    }
}

TEST_F(VoiceClarityTest, BothStagesOffCopy) {
    for (LONG channels : {2L, 6L}) {
        Make(48000, channels, 0, 0);
        std::vector<Signal> input;
        for (LONG c = 0; c < channels; ++c)
            input.push_back(enhance_test::WhiteNoise(40 * kBusBlock, 3000.0, 20 + c));
        std::vector<Signal> x = input;
        Run(x);
        // One engine block (256) late, with the engine's denormal guard added.
        for (LONG c = 0; c < channels; ++c) {
            // Starting at 256 keeps i - 256 from wrapping and leaves out the first block, which
            // has no input to match.
            for (size_t i = 256; i < x[0].size(); ++i)
                ASSERT_NEAR(x[c][i], input[c][i - 256], 1e-4) << channels << " " << c << " " << i;
        }
    }
}

TEST_F(VoiceClarityTest, SecondStageAloneWithItsFloor) {
    struct Case {
        LONG second;
        double floorDb;
    };
    // The floor is minus the second level in dB, but at least 6 dB down: 8 gives -8, 12 gives -12,
    // and 3 gives -6.
    for (const Case& c : {Case{8, -8.0}, Case{3, -6.0}, Case{12, -12.0}}) {
        CVoiceClarity* vc = Make(48000, 2, 0, c.second);
        ASSERT_NE(vc, nullptr);
        EXPECT_NEAR(Db(vc->GetSecondStage(0)->GetGainFloor()), c.floorDb, 1e-3);
        EXPECT_NEAR(Db(vc->GetSecondStage(1)->GetGainFloor()), c.floorDb, 1e-3);
    }
    // Stationary noise on both channels is pulled down towards the floor (below 8 kHz, where
    // the reducer works).
    Make(48000, 2, 0, 10);
    const size_t n = 700 * kBusBlock;
    std::vector<Signal> x{Tone(500.0, 48000, n, 1.0), Tone(500.0, 48000, n, 1.0)};
    const Signal noiseL = enhance_test::WhiteNoise(n, 400.0, 5);
    const Signal noiseR = enhance_test::WhiteNoise(n, 400.0, 6);
    for (size_t i = 0; i < n; ++i) {
        x[0][i] = noiseL[i];
        x[1][i] = noiseR[i];
    }
    const Signal probe = Tone(1000.0, 48000, n, 1.0);
    Run(x);
    // The level of the noise around 1 kHz, before and after.
    const double before1k = ToneLevel(noiseL, 1000.0, 48000, n / 2, n / 2);
    // The window starts 512 samples later to allow for block plus hop (256 + 256), and is 512
    // shorter so that it still ends at n.
    const double after1k = ToneLevel(x[0], 1000.0, 48000, n / 2 + 512, n / 2 - 512);
    (void)probe;
    // The limit is loose because white noise at 48 kHz has only a third of its power below 8 kHz.
    // With that third at the -10 dB floor, 0.667 + 0.033 = 0.7 of the power remains, about -1.5
    // dB.
    EXPECT_LT(Db(enhance_test::Rms(x[0], n / 2, n / 2) / enhance_test::Rms(noiseL, n / 2, n / 2)),
              -1.0);
    EXPECT_LT(Db(after1k / before1k), -5.0);
}

TEST_F(VoiceClarityTest, MonoGetsOnlyThePresencePeaksWithoutDelay) {
    Make(48000, 1, 5);
    auto* vc = static_cast<CVoiceClarity*>(stage);
    const size_t n = 100 * kBusBlock;
    for (double hertz : {300.0, 1750.0, 3250.0, 8000.0}) {
        // A new stage for each tone starts with clear filter memory, and vc must then be fetched
        // again because the lambda reads its peak gain.
        Make(48000, 1, 5);
        vc = static_cast<CVoiceClarity*>(stage);
        const Signal input = Tone(hertz, 48000, n, 1000.0);
        std::vector<Signal> x{input};
        Run(x);
        // The two peaking sections at 48 kHz, evaluated directly.
        auto peak = [&](double f0) {
            // t sets a bandwidth of half the centre frequency, 875 Hz for the 1750 Hz peak. The
            // section has gain g at f0 and gain 1 at 0 Hz and at half the sample rate.
            const double w0 = 2 * M_PI * f0 / 48000, g = vc->GetPeakGain();
            const double t = std::tan(w0 / 4), k = (1 - t) / (1 + t), c = std::cos(w0);
            const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hertz / 48000),
                                       z2 = z1 * z1;
            return (((1 - k) * g + (1 + k)) * 0.5 - c * (1 + k) * z1 +
                    ((1 + k) - (1 - k) * g) * 0.5 * z2) /
                   (1.0 - c * (1 + k) * z1 + k * z2);
        };
        const std::complex<double> h = peak(1750.0) * peak(3250.0);
        const auto wet = enhance_test::ToneAt(x[0], hertz, 48000, n / 2, n / 2);
        Signal late(n, 0.0f);
        std::copy(input.begin(), input.end() - 256, late.begin() + 256);
        const auto dry = enhance_test::ToneAt(late, hertz, 48000, n / 2, n / 2);
        EXPECT_NEAR(std::abs(wet / dry), std::abs(h), 0.01) << hertz;
        // One sample of extra delay would turn the phase by 2 pi x 300 / 48000 = 0.039 rad even at
        // the lowest tone, so 0.01 rad shows any whole-sample slip.
        EXPECT_NEAR(std::arg(wet / dry), std::arg(h), 0.01) << hertz;  // only the block's delay
    }
}

TEST_F(VoiceClarityTest, SurroundOnlyTheCentreChangesWithoutDelay) {
    Make(48000, 6, 7);
    std::vector<Signal> input;
    for (unsigned c = 0; c < 6; ++c)
        input.push_back(enhance_test::WhiteNoise(40 * kBusBlock, 2000.0, 30 + c));
    std::vector<Signal> x = input;
    Run(x);
    for (size_t c = 0; c < 6; ++c) {
        // Index 2 is the centre, checked separately below.
        if (c == 2)
            continue;
        for (size_t i = 256; i < x[0].size(); ++i)
            ASSERT_NEAR(x[c][i], input[c][i - 256], 1e-3) << c << " " << i;
    }
    // The centre: lifted by 12 x 7/10 dB and through the peaks, still one block late.
    const auto best = BestDelay(input[2], x[2], 250, 262, 2048, 2048);
    EXPECT_EQ(best.first, 256u);
    // The input window starts at 2048 - 256 = 1792 to cover the same material. The lift alone is
    // 8.4 dB, and the peaks can only add to it.
    EXPECT_GT(Db(enhance_test::Rms(x[2], 2048, 2048) / enhance_test::Rms(input[2], 1792, 2048)),
              8.0);
}

TEST_F(VoiceClarityTest, StereoLagsOneHopMoreThanTheBlock) {
    // Side-only material (L = -R) has no mid: nothing is extracted or added, and the output is
    // the input delayed by the engine block and the hop, 256 + 256 at 48 kHz. At 96 kHz: the
    // 512-sample stream block, the converters' look-ahead (64 each way) and the hop (512 at the
    // stream rate); the band above 24 kHz, kept aside, meets the processed band there.
    for (ULONG rate : {48000u, 96000u}) {
        Make(rate, 2, 5);
        const Signal side = enhance_test::WhiteNoise(80 * kBusBlock, 3000.0, 40);
        Signal negated = side;
        for (float& v : negated)
            v = -v;
        std::vector<Signal> x{side, negated};
        Run(x);
        const size_t expected = rate == 48000 ? 512 : 512 + 128 + 512;
        // Delays up to 1232 are tried at 96 kHz, so starting at sample 4096 keeps the look-back
        // inside the signal.
        const auto best = BestDelay(side, x[0], expected - 80, expected + 80, 4096, 4096);
        EXPECT_EQ(best.first, expected) << rate;
        // At 96 kHz half the noise power lies above 24 kHz. If that band met the other at the
        // wrong delay, the correlation would fall to about 0.5.
        EXPECT_GT(best.second, 0.9) << rate;
    }
}

TEST_F(VoiceClarityTest, CentredSpeechGainsOverTheSides) {
    // A talker in the middle of a stereo mix of uncorrelated noise: the stage adds the voice it
    // extracts to both channels, so the centre-to-side ratio rises.
    const double rate = 48000;
    const Signal speech = enhance_test::SynthesisedSpeech(rate, 6.0, 8000.0, 3);
    const Signal noiseL = enhance_test::WhiteNoise(speech.size(), 600.0, 11);
    const Signal noiseR = enhance_test::WhiteNoise(speech.size(), 600.0, 12);
    std::vector<double> gains;
    // Level 0 is the reference: its change must be near 0 dB, which shows that the measurement
    // itself adds no gain.
    for (LONG level : {0L, 5L, 10L}) {
        Make(48000, 2, level);
        std::vector<Signal> x{speech, speech};
        for (size_t i = 0; i < speech.size(); ++i) {
            x[0][i] += noiseL[i];
            x[1][i] += noiseR[i];
        }
        const double in = CentreToSide(x[0], x[1], speech.size() / 2, speech.size() / 2);
        Run(x);
        gains.push_back(CentreToSide(x[0], x[1], speech.size() / 2 + 512, speech.size() / 2 - 512) -
                        in);
    }
    EXPECT_NEAR(gains[0], 0.0, 0.1);
    EXPECT_GT(gains[1], 1.0);
    EXPECT_GT(gains[2], gains[1] + 1.0);
}

TEST_F(VoiceClarityTest, SpokenSpeechGainsOverTheSides) {
    double speechRate = 0;
    const Signal spoken = enhance_test::EspeakSpeech(
        "The quick brown fox jumps over the lazy dog, then reads the evening news aloud.",
        &speechRate);
    // The interpolation below doubles the rate, so only 22050 Hz speech arrives at the 44100 Hz
    // the stage is made for.
    if (spoken.empty() || speechRate != 22050)
        GTEST_SKIP() << "espeak-ng is not installed";
    // Twice the rate by linear interpolation; voice clarity runs at 44.1 kHz natively.
    Signal speech(2 * spoken.size());
    // Samples 10, 20 become 10, 15, 20, 20: midpoints go between neighbours and the last sample is
    // repeated.
    for (size_t i = 0; i < spoken.size(); ++i) {
        speech[2 * i] = spoken[i];
        speech[2 * i + 1] = i + 1 < spoken.size() ? 0.5f * (spoken[i] + spoken[i + 1]) : spoken[i];
    }
    const Signal noiseL = enhance_test::WhiteNoise(speech.size(), 500.0, 13);
    const Signal noiseR = enhance_test::WhiteNoise(speech.size(), 500.0, 14);
    Make(44100, 2, 7);
    std::vector<Signal> x{speech, speech};
    for (size_t i = 0; i < speech.size(); ++i) {
        x[0][i] += noiseL[i];
        x[1][i] += noiseR[i];
    }
    const size_t from = speech.size() / 4;
    const double in = CentreToSide(x[0], x[1], from, speech.size() / 2);
    Run(x);
    // The middle half of the speech is measured, so the shift by 512 needs no shorter window; the
    // last quarter leaves room for it.
    EXPECT_GT(CentreToSide(x[0], x[1], from + 512, speech.size() / 2) - in, 1.0);
}

TEST_F(VoiceClarityTest, UnknownChannelCountsPass) {
    for (LONG channels : {3L, 5L, 7L}) {
        // Both levels are above zero, so an unchanged output comes from the channel count and not
        // from stages being off. Index 2 must pass here too, unlike with six channels.
        Make(48000, channels, 7, 5);
        std::vector<Signal> input;
        for (LONG c = 0; c < channels; ++c)
            input.push_back(enhance_test::WhiteNoise(20 * kBusBlock, 2000.0, 50 + c));
        std::vector<Signal> x = input;
        Run(x);
        for (LONG c = 0; c < channels; ++c) {
            for (size_t i = 256; i < x[0].size(); ++i)
                ASSERT_NEAR(x[c][i], input[c][i - 256], 1e-3) << channels << " " << c;
        }
    }
}

TEST_F(VoiceClarityTest, CreationFailingAtAnyAllocationGivesNoStage) {
    const ULONG made = enhance_test::FirstCreationMadeAt<IVoiceClarity>(
        kDspPoolTag, 500, [](IVoiceClarity** out) { CreateVoiceClarity(48000, 2, out); });
    ASSERT_NE(made, 0u);
    // A creation reported as made while one of its first allocations failed would give a small
    // number, so the bound catches a failure that went unnoticed.
    EXPECT_GT(made, 20u);
}
