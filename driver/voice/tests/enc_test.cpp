// Environmental noise cancellation: the band scale, the band trackers, the adaptive stages, the
// post-filter and the module on a generated two-microphone scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/voice/band_gain.h"
#include "driver/voice/echo_path_filter.h"
#include "driver/voice/enc_input_pass.h"
#include "driver/voice/enc_post_filter.h"
#include "driver/voice/enc_processor.h"
#include "driver/voice/fir_lanes.h"
#include "driver/voice/flush_denormals.h"
#include "driver/voice/frame_processor.h"
#include "driver/voice/testing/voice_test_support.h"
#include "driver/voice/voice_transforms.h"
#include "platform/dsp/float_vectors.h"

namespace {

TEST(BandAnalyzer, BandsFollowTheNonUniformScale) {
    CBandAnalyzer analyzer;
    ASSERT_TRUE(analyzer.SetUp(16000, 512));
    EXPECT_EQ(analyzer.BandCount(), 129);
    std::vector<float> flat(257, 2.0f), bands(129);
    analyzer.Analyze(bands.data(), flat.data());
    for (int b = 0; b < 64; ++b)
        ASSERT_EQ(bands[size_t(b)], 2.0f) << b;
    for (int b = 64; b < 129; ++b)
        ASSERT_NEAR(bands[size_t(b)], 2.0f * 1.01f, 0.02f) << b;
    std::vector<float> values(129), bins(257);
    for (int b = 0; b < 129; ++b)
        values[size_t(b)] = float(b);
    analyzer.Expand(bins.data(), values.data());
    EXPECT_EQ(bins[63], 63.0f);
    EXPECT_EQ(bins[64], 64.0f);
    EXPECT_EQ(bins[65], 64.0f);
    for (int k = 128; k < 132; ++k)
        EXPECT_EQ(bins[size_t(k)], 96.0f) << k;
    EXPECT_EQ(bins[256], 128.0f);
    const std::pair<float, LONG> frequencies[] = {
        {500.0f, 16}, {2000.0f, 64}, {3400.0f, 86}, {4000.0f, 96}, {6000.0f, 112}};
    for (const auto& [f, band] : frequencies)
        EXPECT_EQ(analyzer.BandOfFrequency(f), band) << f;
    CBandAnalyzer narrow;
    ASSERT_TRUE(narrow.SetUp(8000, 256));
    EXPECT_EQ(narrow.BandCount(), 97);
}

TEST(BandAnalyzer, BandsInLanesAreTheBandsOneAtATime) {
    // Four bands of a stage share one pass in vector lanes, and a stage's bands are expanded to
    // bins a stretch at a time: the same floats as the plain loops (the width limited to one),
    // for powers over a wide range, at both rates and for a longer frame.
    const struct {
        LONG rate;
        LONG frame;
    } setups[] = {{16000, 512}, {8000, 256}, {16000, 1024}, {8000, 512}};
    for (const auto& setup : setups) {
        CBandAnalyzer analyzer;
        ASSERT_TRUE(analyzer.SetUp(setup.rate, setup.frame));
        const size_t bins = size_t(analyzer.BinCount());
        const size_t bands = size_t(analyzer.BandCount());
        std::vector<float> spectrum(bins);
        uint32_t seed = 12345;
        for (float& p : spectrum) {
            seed = seed * 1664525u + 1013904223u;
            p = std::ldexp(float(seed >> 8) / 16777216.0f, int(seed % 40));
        }
        std::vector<float> lanes(bands), plain(bands), lanesBins(bins), plainBins(bins);
        analyzer.Analyze(lanes.data(), spectrum.data());
        analyzer.Expand(lanesBins.data(), lanes.data());
        const size_t previous = plat::vec::LimitFloatWidth(1);
        analyzer.Analyze(plain.data(), spectrum.data());
        analyzer.Expand(plainBins.data(), plain.data());
        plat::vec::LimitFloatWidth(previous);
        for (size_t b = 0; b < bands; ++b)
            ASSERT_EQ(lanes[b], plain[b]) << setup.rate << "/" << setup.frame << ", band " << b;
        for (size_t k = 0; k < bins; ++k)
            ASSERT_EQ(lanesBins[k], plainBins[k])
                << setup.rate << "/" << setup.frame << ", bin " << k;
    }
}

TEST(MinStatTracker, ConstantInputSettlesAtTwiceItsPower) {
    CMinStatTracker tracker(1, 32.0f, 16.0f, 16000);
    ASSERT_TRUE(tracker.IsValid());
    EXPECT_EQ(tracker.SubWindowFrames(), 15);
    tracker.SetBandMode(0);
    std::vector<float> x(129, 5000.0f);
    for (int f = 0; f < 400; ++f)
        tracker.Process(x.data(), nullptr);
    for (int b = 3; b < 129; ++b) {
        ASSERT_NEAR(tracker.SmoothPower()[b], 5000.0f, 1.0f) << b;
        ASSERT_NEAR(tracker.NoisePower()[b], 10000.0f, 2.0f) << b;
        ASSERT_NEAR(tracker.SnrPost()[b], 0.5f, 1e-3f) << b;
    }
    // Bands below the first processed band keep what the first frame gave them.
    EXPECT_EQ(tracker.SnrPost()[0], 1.0f);
}

TEST(MinStatTracker, FallingLevelsAreFollowedAtOnceRisingOnesLater) {
    CMinStatTracker tracker(1, 32.0f, 16.0f, 16000);
    tracker.SetBandMode(0);
    std::vector<float> loud(129, 1e6f), quiet(129, 1e4f);
    for (int f = 0; f < 200; ++f)
        tracker.Process(loud.data(), nullptr);
    for (int f = 0; f < 10; ++f)
        tracker.Process(quiet.data(), nullptr);
    EXPECT_LT(tracker.NoisePower()[50], 1e6f);  // within the same sub-window
    for (int f = 0; f < 200; ++f)
        tracker.Process(quiet.data(), nullptr);
    for (int f = 0; f < 30; ++f)
        tracker.Process(loud.data(), nullptr);
    EXPECT_LT(tracker.NoisePower()[50], 1e5f);  // a rise waits for the window to pass
    for (int f = 0; f < 150; ++f)
        tracker.Process(loud.data(), nullptr);
    EXPECT_GT(tracker.NoisePower()[50], 1e6f);
    for (int b = 3; b < 129; ++b) {
        ASSERT_GE(tracker.SnrPost()[b], 0.01f);
        ASSERT_LE(tracker.SnrPost()[b], 100.0f);
        ASSERT_GE(tracker.SnrPrio()[b], 0.01f);
        ASSERT_LE(tracker.SnrPrio()[b], 100.0f);
    }
}

TEST(EncAdaptiveFilter, WeightsGateAdaptationAndTheCheckRestoresTheReference) {
    CEncAdaptiveFilter stage(16000, 1.5f, 16.0f, 32768.0f);
    ASSERT_TRUE(stage.IsValid());
    EXPECT_EQ(stage.Taps(), 24);
    EXPECT_EQ(stage.Delay(), 6);
    stage.SetAdaptation(0.5f, 16.0f, 1);
    EXPECT_EQ(stage.Step(), 0.01f);
    const float* table = EncReferenceResponse(1, 16000);
    stage.LoadReference(table, 24);
    EXPECT_EQ(stage.Coefficients()[23], table[0]);
    EXPECT_EQ(stage.Coefficients()[0], table[23]);
    const std::vector<float> x = voicetest::WhiteNoise(256, 3000.0f, 1);
    std::vector<float> d(256, 0.0f), e(256), y(256);
    // Weight 0: the filter only filters.
    for (int i = 0; i < 256; ++i)
        stage.Weight()[i] = 0.0f;
    stage.Run(x.data(), d.data(), e.data(), y.data(), 256);
    for (int k = 0; k < 24; ++k)
        ASSERT_EQ(stage.Coefficients()[k], table[23 - k]);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(e[size_t(i)], -y[size_t(i)]);
    // Coefficients turned against the reference are put back at the check.
    for (int k = 0; k < 24; ++k)
        stage.MutableCoefficients()[k] = -stage.Coefficients()[k];
    stage.CheckAgainstReference(1);
    EXPECT_EQ(stage.Coefficients()[23], table[0]);
    // Mode 0 keeps a peak 5 to 8 taps from the newest sample at 16 kHz.
    for (int k = 0; k < 24; ++k)
        stage.MutableCoefficients()[k] = 0.0f;
    stage.MutableCoefficients()[24 - 6] = 0.15f;
    stage.CheckAgainstReference(0);
    EXPECT_EQ(stage.Coefficients()[18], 0.15f);
    stage.MutableCoefficients()[18] = 0.0f;
    stage.MutableCoefficients()[23] = 0.15f;
    stage.CheckAgainstReference(0);
    EXPECT_EQ(stage.Coefficients()[23], table[0]);
}

// The check runs on every 16000th sample at 16 kHz, whatever the sizes of the blocks: with the
// coefficients turned against the reference before each block, they come back exactly in the
// blocks that hold such a sample.
TEST(EncAdaptiveFilter, TheCheckComesOncePerSecondAcrossBlocksOfAnySize) {
    CEncAdaptiveFilter stage(16000, 1.5f, 16.0f, 32768.0f);
    ASSERT_TRUE(stage.IsValid());
    const float* table = EncReferenceResponse(1, 16000);
    stage.LoadReference(table, 24);
    stage.SetCheck(1, 1);
    for (int i = 0; i < 256; ++i)
        stage.Weight()[i] = 0.0f;
    const std::vector<float> x = voicetest::WhiteNoise(256, 3000.0f, 2);
    std::vector<float> d(256, 0.0f), e(256), y(256);
    const LONG sizes[] = {256, 100, 37, 1, 255, 256, 64};
    long start = 0;
    int restored = 0;
    for (int block = 0; start < 50000; ++block) {
        const LONG n = sizes[block % 7];
        for (int k = 0; k < 24; ++k)
            stage.MutableCoefficients()[k] = -table[23 - k];
        stage.Run(x.data(), d.data(), e.data(), y.data(), n);
        bool due = false;
        for (long g = start; g < start + n; ++g)
            due = due || (g + 1) % 16000 == 0;
        ASSERT_EQ(stage.Coefficients()[23] == table[0], due) << "block from sample " << start;
        restored += due ? 1 : 0;
        start += n;
    }
    EXPECT_EQ(restored, 3);
}

TEST(EncAdaptiveFilter, PosteriorErrorFollowsTheUpdate) {
    CEncAdaptiveFilter stage(16000, 12.0f, 16.0f, 32768.0f);
    stage.SetAdaptation(0.01f, 1.0f, 1);
    for (int i = 0; i < 256; ++i)
        stage.Weight()[i] = 1.0f;
    const std::vector<float> x = voicetest::WhiteNoise(256, 3000.0f, 2);
    std::vector<float> e(256), y(256);
    stage.Run(x.data(), x.data(), e.data(), y.data(), 256);
    for (int i = 0; i < 256; ++i)
        ASSERT_NEAR(e[size_t(i)], x[size_t(i)] - y[size_t(i)], 1e-2f) << i;
}

// With the vector lanes a stage forms its step's normaliser from the part known before the
// error plus the error's share; the plain loops keep the powers' recursion. Both stages' lengths,
// loud input and input below the power floor (where the floor sets the step): the two forms' errors
// stay within rounding of each other, and the floor is kept in both.
TEST(EncAdaptiveFilter, TheLanesStepFollowsThePlainLoopsWithinRounding) {
    struct Case {
        float filterMs;
        float level;  // of the reference; the desired signal follows it through a short path
    };
    for (const Case c :
         {Case{12.0f, 3000.0f}, Case{1.5f, 3000.0f}, Case{12.0f, 4.0f}, Case{1.5f, 4.0f}}) {
        const size_t total = 16 * 256;
        const std::vector<float> x = voicetest::WhiteNoise(total, c.level, 41);
        const std::vector<float> noise = voicetest::WhiteNoise(total, c.level * 0.05f, 42);
        std::vector<float> d(total);
        for (size_t i = 0; i < total; ++i)
            d[i] = 0.6f * x[i] + (i >= 3 ? -0.3f * x[i - 3] : 0.0f) + noise[i];
        const auto run = [&](size_t width) {
            const size_t previous = voice::LimitFirVectorWidth(width);
            CEncAdaptiveFilter stage(16000, c.filterMs, 16.0f, 32768.0f);
            stage.SetAdaptation(0.004f, 10.0f, 1);
            std::vector<float> e(total), y(total);
            for (size_t start = 0; start < total; start += 256) {
                // Hops that adapt fully, on a ramp, and not at all.
                for (int i = 0; i < 256; ++i)
                    stage.Weight()[i] = (start / 256) % 3 == 0   ? 1.0f
                                        : (start / 256) % 3 == 1 ? float(i) / 255.0f
                                                                 : 0.0f;
                stage.Run(x.data() + start, d.data() + start, e.data() + start, y.data() + start,
                          256);
            }
            voice::LimitFirVectorWidth(previous);
            return e;
        };
        const std::vector<float> plain = run(1);
        const std::vector<float> lanes = run(16);
        double worst = 0.0;
        double difference = 0.0;
        double power = 0.0;
        for (size_t i = 0; i < total; ++i) {
            worst = std::max(worst, std::fabs(double(lanes[i]) - double(plain[i])));
            difference +=
                (double(lanes[i]) - double(plain[i])) * (double(lanes[i]) - double(plain[i]));
            power += double(plain[i]) * double(plain[i]);
        }
        EXPECT_LT(worst, 1e-4 * c.level) << c.filterMs << " ms at " << c.level;
        EXPECT_LT(difference, 1e-10 * power) << c.filterMs << " ms at " << c.level;
    }
}

// A two-microphone headset scene at 16 kHz: the talker's speech reaches the second microphone
// through the measured speech path (about 0.35 of the level, four samples later); a far noise
// source reaches both microphones at equal level, the first two samples after the second.
struct Scene {
    std::vector<float> clean, mic1, mic2;
};

Scene MakeScene(size_t n, const std::vector<float>& speech, const std::vector<float>& noise) {
    Scene s;
    s.clean = speech;
    s.mic1.resize(n);
    s.mic2.resize(n);
    const float* path = EncReferenceResponse(1, 16000);
    for (size_t i = 0; i < n; ++i) {
        float viaPath = 0.0f;
        for (size_t k = 0; k < 24 && k <= i; ++k)
            viaPath += path[k] * speech[i - k];
        s.mic1[i] = speech[i] + (i >= 2 ? noise[i - 2] : 0.0f);
        s.mic2[i] = viaPath + noise[i];
    }
    return s;
}

// The module's output over the scene, in one band or two, fed in blocks of at most `block`
// samples; `configure` sets the module up before the first block.
void RunEnc(const Scene& scene, ULONG rate, ULONG twoBand, size_t block, std::vector<float>& out,
            const std::function<void(CEncProcessor&)>& configure = nullptr) {
    CVoiceTransforms t;
    CEncProcessor enc(&t, rate, 32.0f, 16.0f, twoBand, 32768.0f);
    ASSERT_TRUE(enc.IsValid());
    if (configure)
        configure(enc);
    const size_t n = scene.mic1.size();
    out.assign(n, 0.0f);
    for (size_t i = 0; i < n; i += block)
        enc.ProcessBlock(LONG(std::min(block, n - i)), out.data() + i, scene.mic1.data() + i,
                         scene.mic2.data() + i, nullptr);
}

// Every sample of an ENC run the same to the bit as the expected run's, and the output far from
// silent.
void ExpectSameLoudSamples(const std::vector<float>& actual, const std::vector<float>& expected,
                           ULONG twoBand, ULONG highPass) {
    ASSERT_EQ(actual.size(), expected.size());
    double power = 0.0;
    for (size_t i = 0; i < actual.size(); ++i) {
        ASSERT_EQ(actual[i], expected[i])
            << "two bands " << twoBand << ", high-pass " << highPass << ", sample " << i;
        power += double(actual[i]) * double(actual[i]);
    }
    EXPECT_GT(power, 1e4 * double(actual.size())) << twoBand << " " << highPass;
}

TEST(EncProcessor, SilenceStaysSilentAndTheLevelIsZeroDb) {
    CVoiceTransforms t;
    CEncProcessor enc(&t, 16000, 32.0f, 16.0f, 0, 32768.0f);
    ASSERT_TRUE(enc.IsValid());
    EXPECT_EQ(enc.BlockStage()->Taps(), 24);
    EXPECT_EQ(enc.CancelStage()->Taps(), 192);
    EXPECT_EQ(enc.CancelStage()->Delay(), 48);
    std::vector<float> zeros(4096, 0.0f), out(4096, 1.0f);
    enc.ProcessBlock(4096, out.data(), zeros.data(), zeros.data(), nullptr);
    for (float v : out)
        ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(enc.GetOutputLevelDb(), 0.0f);
    CEncProcessor narrow(&t, 16000, 32.0f, 16.0f, 1, 32768.0f);
    ASSERT_TRUE(narrow.IsValid());
    EXPECT_EQ(narrow.BlockStage()->Taps(), 24);
    EXPECT_EQ(narrow.CancelStage()->Taps(), 128);
    EXPECT_EQ(narrow.CancelStage()->Delay(), 32);
}

TEST(EncProcessor, FarFieldNoiseLeavesTheBlockingStageAlone) {
    CVoiceTransforms t;
    CEncProcessor enc(&t, 16000, 32.0f, 16.0f, 0, 32768.0f);
    const std::vector<float> noise = voicetest::BrownishNoise(16000, 3000.0f, 5);
    std::vector<float> out(16000);
    const std::vector<float> before(enc.BlockStage()->Coefficients(),
                                    enc.BlockStage()->Coefficients() + 24);
    enc.ProcessBlock(16000, out.data(), noise.data(), noise.data(), nullptr);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(enc.BlockStage()->Weight()[i], 0.0f);
    const std::vector<float> after(enc.BlockStage()->Coefficients(),
                                   enc.BlockStage()->Coefficients() + 24);
    EXPECT_EQ(before, after);
}

struct EncCase {
    const char* noise;
    double snrDb;
    double minSegSnrGainDb;
    double minNoiseReductionDb;
};

TEST(EncProcessor, CancelsFarNoiseAroundANearTalker) {
    const ULONG rate = 16000;
    const size_t n = rate * 6;
    std::string source;
    const std::vector<float> speech = voicetest::TestSpeech(n, rate, 1600.0f, &source);
    const EncCase cases[] = {
        {"brown", 0.0, 10.0, 30.0},
        {"brown", 5.0, 10.0, 30.0},
        {"white", 5.0, 8.0, 25.0},
        {"babble", 5.0, 5.0, 30.0},
    };
    for (const auto& c : cases) {
        const float noiseRms = 1600.0f * float(std::pow(10.0, -c.snrDb / 20.0));
        std::vector<float> noise;
        if (std::string(c.noise) == "brown")
            noise = voicetest::BrownishNoise(n, noiseRms, 21);
        else if (std::string(c.noise) == "white")
            noise = voicetest::WhiteNoise(n, noiseRms, 22);
        else
            noise = voicetest::Babble(n, rate, noiseRms, 23);
        const Scene scene = MakeScene(n, speech, noise);
        std::vector<float> out;
        ASSERT_NO_FATAL_FAILURE(
            RunEnc(scene, rate, 0, n, out, [](CEncProcessor& enc) { enc.SetReferenceMode(1); }));
        std::vector<float> reference = scene.clean;
        CIirFilter highPass(0, rate);
        highPass.Filter(reference.data(), LONG(n));
        // Frame base, post-filter overlap and the noise-cancelling stage's 48-sample delay.
        const size_t delay = 256 + 256 + 48;
        const size_t skip = rate * 5 / 2;
        const double before = voicetest::SegmentalSnr(reference, scene.mic1, 0, 320, skip);
        const double after = voicetest::SegmentalSnr(reference, out, delay, 320, skip);
        const double reduction =
            voicetest::NoiseReductionDb(scene.clean, scene.mic1, out, delay, 320, skip);
        std::printf(
            "ENC, %s noise at %.0f dB (%s): segmental SNR %.1f -> %.1f dB, noise in "
            "pauses -%.1f dB\n",
            c.noise, c.snrDb, source.c_str(), before, after, reduction);
        EXPECT_GE(after - before, c.minSegSnrGainDb) << c.noise << " " << c.snrDb;
        EXPECT_GE(reduction, c.minNoiseReductionDb) << c.noise << " " << c.snrDb;
    }
}

// The module with the input high-pass left to the frame base, a separate pass over the hop
// before Process, as it ran before the module took the filter into its own first loop.
class EncHighPassedByTheBase : public CEncProcessor {
public:
    using CEncProcessor::CEncProcessor;
    void LeaveTheHighPassToTheBase() { m_highPassInProcess = 0; }
};

TEST(EncProcessor, ItsOwnInputHighPassGivesTheSamplesOfTheSeparatePass) {
    // In one band and in two, with the high-pass on and off, in blocks that do not match the
    // hop: the same samples to the bit.
    const ULONG rate = 16000;
    const size_t n = rate * 2;
    const std::vector<float> speech = voicetest::TestSpeech(n, rate, 1600.0f, nullptr);
    const Scene scene = MakeScene(n, speech, voicetest::BrownishNoise(n, 900.0f, 24));
    for (ULONG twoBand : {0u, 1u}) {
        for (ULONG highPass : {1u, 0u}) {
            CVoiceTransforms t;
            CEncProcessor inside(&t, rate, 32.0f, 16.0f, twoBand, 32768.0f);
            EncHighPassedByTheBase separate(&t, rate, 32.0f, 16.0f, twoBand, 32768.0f);
            ASSERT_TRUE(inside.IsValid() && separate.IsValid());
            separate.LeaveTheHighPassToTheBase();
            inside.SetInputHighPass(highPass);
            separate.SetInputHighPass(highPass);
            inside.SetReferenceMode(twoBand ? 0 : 1);
            separate.SetReferenceMode(twoBand ? 0 : 1);
            std::vector<float> expected(n), actual(n);
            for (size_t i = 0; i < n;) {
                const size_t count = std::min<size_t>(n - i, 100 + i % 300);
                inside.ProcessBlock(LONG(count), actual.data() + i, scene.mic1.data() + i,
                                    scene.mic2.data() + i, nullptr);
                separate.ProcessBlock(LONG(count), expected.data() + i, scene.mic1.data() + i,
                                      scene.mic2.data() + i, nullptr);
                i += count;
            }
            ExpectSameLoudSamples(actual, expected, twoBand, highPass);
        }
    }
}

TEST(EncProcessor, TheInputPassGivesTheSameSamplesWithEitherRegisterSet) {
    // The copy of the input filters built for the 512-bit set's 32 registers runs where the
    // processor has them; the base build's copy must give the same bits, in one band and in two
    // (each with its own band-pass) and with the high-pass on and off.
    const ULONG rate = 16000;
    const size_t n = rate * 2;
    const std::vector<float> speech = voicetest::TestSpeech(n, rate, 1600.0f, nullptr);
    const Scene scene = MakeScene(n, speech, voicetest::BrownishNoise(n, 900.0f, 25));
    std::printf("ENC input pass: %s\n", voice::EncInputPassWideAvailable()
                                            ? "the 32-register copy against the base one"
                                            : "no 512-bit set here, the base copy both times");
    for (ULONG twoBand : {0u, 1u}) {
        for (ULONG highPass : {1u, 0u}) {
            std::vector<float> outputs[2];
            for (bool wide : {false, true}) {
                const bool previous = voice::AllowWideEncInputPass(wide);
                ASSERT_NO_FATAL_FAILURE(
                    RunEnc(scene, rate, twoBand, n, outputs[wide ? 1 : 0], [&](CEncProcessor& enc) {
                        enc.SetInputHighPass(highPass);
                        enc.SetReferenceMode(twoBand ? 0 : 1);
                    }));
                voice::AllowWideEncInputPass(previous);
            }
            ExpectSameLoudSamples(outputs[1], outputs[0], twoBand, highPass);
        }
    }
}

TEST(EncProcessor, MicrophonesFallingSilentLeaveNoSubnormalValues) {
    // A talker and far noise for a second, then exact zeros at both microphones: in the silence
    // the input filters, the control's envelopes and both adaptive stages decay through the range
    // below the smallest normal float. Flushed, the output holds no subnormal value and moves by
    // less than 10^-30 (a 16-bit step is 1) from the exact arithmetic's, in one band and in two.
    const ULONG rate = 16000;
    const size_t n = rate * 3;
    const std::vector<float> speech = voicetest::TestSpeech(n, rate, 1600.0f, nullptr);
    Scene scene = MakeScene(n, speech, voicetest::BrownishNoise(n, 900.0f, 28));
    std::fill(scene.mic1.begin() + rate, scene.mic1.end(), 0.0f);
    std::fill(scene.mic2.begin() + rate, scene.mic2.end(), 0.0f);
    const auto subnormals = [](const std::vector<float>& x) {
        return size_t(std::count_if(x.begin(), x.end(),
                                    [](float v) { return std::fpclassify(v) == FP_SUBNORMAL; }));
    };
    for (ULONG twoBand : {0u, 1u}) {
        std::vector<float> outputs[2];
        for (bool flush : {false, true}) {
            const bool previous = voice::SetDenormalFlush(flush);
            ASSERT_NO_FATAL_FAILURE(RunEnc(scene, rate, twoBand, 256, outputs[flush ? 1 : 0]));
            voice::SetDenormalFlush(previous);
        }
        EXPECT_EQ(subnormals(outputs[1]), 0u) << twoBand;
        double worst = 0.0;
        for (size_t i = 0; i < n; ++i)
            worst = std::max(worst, std::fabs(double(outputs[1][i]) - double(outputs[0][i])));
        std::printf(
            "ENC, microphones silent, two bands %u: %zu subnormal samples exact, worst "
            "difference flushed %.3g\n",
            unsigned(twoBand), subnormals(outputs[0]), worst);
        EXPECT_LT(worst, 1e-30) << twoBand;
    }
}

TEST(EncPostFilter, NoiseDominantFramesCutTheMidBandAndSkipTheComb) {
    CEncPostFilter post(32.0f, 16.0f, 16000);
    ASSERT_TRUE(post.IsValid());
    std::vector<float> primary(257), reference(257), gain(257);
    // A voiced primary (harmonics of 200 Hz) over a flat reference.
    for (int f = 0; f < 60; ++f) {
        const bool speech = f >= 30;
        for (int k = 0; k < 257; ++k) {
            reference[size_t(k)] = 1e5f;
            primary[size_t(k)] = 1e5f;
            if (speech && k % 6 == 0 && k > 0 && k < 128)
                primary[size_t(k)] = 1e9f;
        }
        post.SetNoiseDominant(0);
        post.Process(primary.data(), reference.data());
        std::copy(primary.begin(), primary.end(), post.PrimarySpectrum());
        post.GetGain(gain.data());
    }
    EXPECT_TRUE(post.Voiced());
    EXPECT_NEAR(post.FundamentalHz(), 188.0f, 10.0f);  // bin 6 of 512 at 16 kHz
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(gain[size_t(k)], 0.05f);
    post.SetNoiseDominant(1);
    post.Process(primary.data(), reference.data());
    post.GetGain(gain.data());
    EXPECT_FALSE(post.Voiced());
    for (int k = 0; k < 257; ++k) {
        ASSERT_GE(gain[size_t(k)], 0.05f - 1e-6f) << k;
        ASSERT_LE(gain[size_t(k)], 1.0f) << k;
    }
}

}  // namespace
