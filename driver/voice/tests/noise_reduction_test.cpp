// Spectral gain, minima-controlled noise estimation and the single-microphone noise reducer,
// including its quality on generated speech in noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "driver/voice/noise_reducer.h"
#include "driver/voice/spectral_gain.h"
#include "driver/voice/testing/voice_test_support.h"
#include "driver/voice/voice_transforms.h"

namespace {

TEST(SpectralGain, ExponentialIntegralPiecesMeetAtTheirEdges) {
    // v = r * gamma; with xi large r -> 1, so v ~ gamma.
    struct Case {
        float xi;
        float gamma;
        float expect;
    };
    const float r = 1e6f / (1.0f + 1e6f);
    const Case cases[] = {
        {1e6f, 1.0f / r, r * std::exp(0.5f * 0.166f)},  // v = 1: log branch
        {1e6f, 2.0f, r * std::exp(0.5f * std::pow(10.0f, -0.52f * 2.0f * r - 0.26f))},
        {1e6f, 0.01f, r * std::exp(0.5f * (-2.31f * std::log10(0.01f * r) - 0.6f))},
        {0.0f, 5.0f, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(LsaGain(c.xi, c.gamma), c.expect, 1e-4f) << c.xi << " " << c.gamma;
}

// The gain as written out in full, each v below 1e-5 raised to it first.
float LsaGainInFull(float snrPrio, float snrPost) {
    const float r = snrPrio / (1.0f + snrPrio);
    float v = r * snrPost;
    if (v < 1e-5f)
        v = 1e-5f;
    float e1;
    if (v <= 1.0f) {
        const float l = std::log10(v);
        e1 = l < -1.0f ? -2.31f * l - 0.6f : 0.166f - 1.544f * l;
    } else {
        e1 = std::pow(10.0f, -0.52f * v - 0.26f);
    }
    return r * std::exp(0.5f * e1);
}

// The shortcuts (one factor for every v below 1e-5, none above 20) give the full formula's bits,
// over a-priori and a-posteriori SNRs from far below to far above 1.
TEST(SpectralGain, GainKeepsTheFullFormulasBitsAcrossItsRange) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> exponent(-12.0f, 4.0f);
    size_t below = 0;
    for (int i = 0; i < 200000; ++i) {
        const float xi = std::pow(10.0f, exponent(random));
        const float gamma = std::pow(10.0f, exponent(random));
        const float got = LsaGain(xi, gamma);
        const float want = LsaGainInFull(xi, gamma);
        if (xi / (1.0f + xi) * gamma < 1e-5f)
            ++below;
        if (std::memcmp(&got, &want, sizeof got) != 0) {
            ADD_FAILURE() << "xi " << xi << ", gamma " << gamma << ": " << got << " against "
                          << want;
            break;
        }
    }
    EXPECT_GT(below, 10000u);
    for (float v : {0.0f, 1e-30f, 9.99999e-6f, 1e-5f, 1.0f, 20.0f, 20.5f, 1e30f}) {
        const float got = LsaGain(1e30f, v);
        const float want = LsaGainInFull(1e30f, v);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << v;
    }
}

TEST(McraEstimator, FirstFrameOnlyInitialisesAndThresholdsRise) {
    CVoiceTransforms t;
    CMcraEstimator mcra(&t, 0, 32.0f, 16.0f, 16000);
    ASSERT_TRUE(mcra.IsValid());
    EXPECT_EQ(mcra.SubWindowFrames(), 12);
    const float* delta = mcra.Threshold();
    EXPECT_EQ(delta[31], 2.0f);
    EXPECT_EQ(delta[32], 2.0f);
    EXPECT_NEAR(delta[95], 2.0f + 3.0f * 63.0f / 64.0f, 1e-5f);
    EXPECT_EQ(delta[96], 5.0f);
    std::vector<float> x(257, 100.0f), gain(257);
    x[10] = 0.0f;
    mcra.Process(x.data(), nullptr);
    mcra.GetGain(gain.data());
    for (float g : gain)
        ASSERT_NEAR(g, 1.0f, 1e-6f);
    // A zero noise estimate counts as 1e-5: the next frame's SNR stays finite.
    x[10] = 100.0f;
    mcra.Process(x.data(), nullptr);
    EXPECT_TRUE(std::isfinite(mcra.SnrPost()[10]));
    EXPECT_GT(mcra.SnrPost()[10], 1e5f);
}

TEST(McraEstimator, NoiseFollowsStationaryNoiseAndGainDrops) {
    CVoiceTransforms t;
    CMcraEstimator mcra(&t, 0, 32.0f, 16.0f, 16000);
    mcra.SetUp(3, 128.0f, 0.3f);
    std::vector<float> gain(257);
    for (int frame = 0; frame < 300; ++frame) {
        std::vector<float> x = voicetest::WhiteNoise(257, 1.0f, uint32_t(frame));
        for (auto& v : x)
            v = 1000.0f * v * v;
        mcra.Process(x.data(), nullptr);
    }
    mcra.GetGain(gain.data());
    double meanNoise = 0.0;
    double meanGain = 0.0;
    for (int k = 10; k < 250; ++k) {
        meanNoise += mcra.NoisePower()[k];
        meanGain += gain[size_t(k)];
    }
    // The mean of a chi-square power with one degree of freedom times 1000.
    EXPECT_NEAR(meanNoise / 240.0, 1000.0, 300.0);
    EXPECT_LT(meanGain / 240.0, 0.3);
    EXPECT_GE(meanGain / 240.0, 0.1 - 1e-6);
}

TEST(McraEstimator, GainOffKeepsTheGainAtItsReset) {
    CVoiceTransforms t;
    CMcraEstimator tracker(&t, 1, 32.0f, 16.0f, 16000);
    std::vector<float> x(257, 10.0f);
    for (int i = 0; i < 20; ++i)
        tracker.Process(x.data(), nullptr);
    for (int k = 0; k < 257; ++k) {
        ASSERT_EQ(tracker.Gain()[k], 1.0f);
        ASSERT_EQ(tracker.SnrPrio()[k], 0.0f);
    }
    EXPECT_NEAR(tracker.NoisePower()[100], 10.0f, 1e-3f);
}

TEST(NoiseReducer, FirstHopSilentThenSignalAndSilenceStaysSilent) {
    CVoiceTransforms t;
    CNoiseReducer nr(&t, 16000, 32.0f, 16.0f, 0, 32768.0f);
    ASSERT_TRUE(nr.IsValid());
    EXPECT_EQ(nr.GetInputHighPass(), 0u);
    std::vector<float> tone(256 * 3), out(256 * 3);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = 1000.0f * float(std::sin(0.2 * double(i)));
    nr.ProcessBlock(LONG(tone.size()), out.data(), tone.data(), nullptr, nullptr);
    // Hop 0 is the frame base's empty hop, hop 1 the module's silent first hop; hop 2 carries
    // the first input hop: the tail of the first frame (gain 1 in every bin) and the head of
    // the second.
    for (size_t i = 0; i < 512; ++i)
        ASSERT_NEAR(out[i], 0.0f, 1e-3f) << i;
    for (size_t i = 512; i < 512 + 8; ++i)
        ASSERT_NEAR(out[i], tone[i - 512], 20.0f) << i;
    const float level = voicetest::Rms(out.data() + 512, 256) / voicetest::Rms(tone.data(), 256);
    EXPECT_GT(level, 0.5f);
    EXPECT_LT(level, 1.05f);
    CNoiseReducer quiet(&t, 16000, 32.0f, 16.0f, 0, 32768.0f);
    std::vector<float> zeros(4096, 0.0f), zout(4096, 1.0f);
    quiet.ProcessBlock(4096, zout.data(), zeros.data(), nullptr, nullptr);
    for (float v : zout)
        ASSERT_EQ(v, 0.0f);
}

struct SnrCase {
    const char* noise;
    double inputSnrDb;
    double minSegSnrGainDb;
    double minNoiseReductionDb;
};

// Speech at -26 dBFS in stationary and babble-like noise at stated SNRs.
TEST(NoiseReducer, ImprovesSpeechInNoise) {
    const ULONG rate = 16000;
    const size_t n = 16000 * 8;
    std::string source;
    const std::vector<float> clean = voicetest::TestSpeech(n, rate, 1600.0f, &source);
    const SnrCase cases[] = {
        {"white", 0.0, 4.0, 10.0}, {"white", 5.0, 3.0, 10.0},  {"white", 10.0, 2.0, 10.0},
        {"brown", 5.0, 2.0, 8.0},  {"babble", 10.0, 0.0, 2.0},
    };
    for (const auto& c : cases) {
        const float noiseRms = 1600.0f * float(std::pow(10.0, -c.inputSnrDb / 20.0));
        std::vector<float> noise;
        if (std::string(c.noise) == "white")
            noise = voicetest::WhiteNoise(n, noiseRms, 11);
        else if (std::string(c.noise) == "brown")
            noise = voicetest::BrownishNoise(n, noiseRms, 12);
        else
            noise = voicetest::Babble(n, rate, noiseRms, 13);
        std::vector<float> noisy(n), out(n);
        for (size_t i = 0; i < n; ++i)
            noisy[i] = clean[i] + noise[i];
        CVoiceTransforms t;
        CNoiseReducer nr(&t, rate, 32.0f, 16.0f, 0, 32768.0f);
        nr.SetInputHighPass(1);
        nr.ProcessBlock(LONG(n), out.data(), noisy.data(), nullptr, nullptr);
        // The module high-passes its input; the reference speech goes through the same filter.
        std::vector<float> reference = clean;
        CIirFilter highPass(0, rate);
        highPass.Filter(reference.data(), LONG(n));
        const size_t delay = 512;  // one hop of framing, one of overlap
        const size_t skip = rate * 2;
        const double before = voicetest::SegmentalSnr(clean, noisy, 0, 320, skip);
        const double after = voicetest::SegmentalSnr(reference, out, delay, 320, skip);
        const double reduction = voicetest::NoiseReductionDb(clean, noisy, out, delay, 320, skip);
        RecordProperty(std::string(c.noise) + "_" + std::to_string(int(c.inputSnrDb)) + "dB",
                       std::to_string(after - before) + " dB segSNR, " + std::to_string(reduction) +
                           " dB noise reduction");
        std::printf(
            "noise reducer, %s noise at %.0f dB (%s): segmental SNR %.1f -> %.1f dB, "
            "noise in pauses -%.1f dB\n",
            c.noise, c.inputSnrDb, source.c_str(), before, after, reduction);
        EXPECT_GE(after - before, c.minSegSnrGainDb) << c.noise << " " << c.inputSnrDb;
        EXPECT_GE(reduction, c.minNoiseReductionDb) << c.noise << " " << c.inputSnrDb;
    }
}

}  // namespace
