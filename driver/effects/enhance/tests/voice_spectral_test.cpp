// The voice-clarity spectral pieces: noise tracker, smoothing along frequency, band smoother,
// gain estimator and the spectral processor around them.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/voice_gain_estimator.h"
#include "driver/effects/enhance/voice_noise_tracker.h"
#include "driver/effects/enhance/voice_spectral_processor.h"
#include "driver/engine/core/dsp_alloc.h"
#include "platform/kernel/pool.h"

namespace {

using enhance_test::Db;
using enhance_test::Signal;
using enhance_test::Tone;
using enhance_test::ToneLevel;

constexpr float kScale = 32768.0f;

class VoiceSpectralTest : public ::testing::Test {
protected:
    void SetUp() override { before = plat::TakePoolSnapshot(); }
    void TearDown() override { EXPECT_EQ(plat::PoolLeakReport(before), ""); }
    plat::PoolSnapshot before;
};

// Runs a processor over whole hops of its inputs.
Signal RunHops(CVoiceSpectralProcessor& p, const Signal& x1, const Signal* x2, LONG hop) {
    Signal out(x1.size(), 0.0f);
    for (size_t at = 0; at + static_cast<size_t>(hop) <= x1.size(); at += static_cast<size_t>(hop))
        p.Process(out.data() + at, x1.data() + at, x2 != nullptr ? x2->data() + at : nullptr);
    return out;
}

// A windowed-sinc low-pass at 6 kHz (48 kHz), 127 taps.
Signal LowPass(const Signal& x) {
    constexpr int kHalf = 63;
    std::vector<double> h(2 * kHalf + 1);
    for (int k = -kHalf; k <= kHalf; ++k) {
        const double fc = 6000.0 / 48000.0;
        const double sinc = k == 0 ? 2 * fc : std::sin(2 * M_PI * fc * k) / (M_PI * k);
        h[static_cast<size_t>(k + kHalf)] = sinc * (0.54 + 0.46 * std::cos(M_PI * k / kHalf));
    }
    Signal out(x.size(), 0.0f);
    for (size_t i = h.size(); i < x.size(); ++i) {
        double sum = 0.0;
        for (size_t t = 0; t < h.size(); ++t)
            sum += h[t] * x[i - t];
        out[i] = static_cast<float>(sum);
    }
    return out;
}

}  // namespace

TEST_F(VoiceSpectralTest, SubWindowsCoverAboutOneAndAHalfSeconds) {
    struct Case {
        float hopMs;
        LONG length;
    };
    const Case cases[] = {{256 * 1000.0f / 48000, 36},
                          {256 * 1000.0f / 44100, 33},
                          {256 * 1000.0f / 32000, 24},
                          {128 * 1000.0f / 16000, 24},
                          {64 * 1000.0f / 8000, 24}};
    for (const Case& c : cases) {
        CVoiceNoiseTracker tracker(64, c.hopMs, kScale);
        ASSERT_EQ(tracker.IsValid(), 1u);
        EXPECT_EQ(tracker.GetSubWindowLength(), c.length) << c.hopMs;
    }
}

TEST_F(VoiceSpectralTest, TrackerFollowsAConstantAndRisesSlowlyAfterAJump) {
    const LONG bins = 40;
    CVoiceNoiseTracker tracker(bins, 256 * 1000.0f / 48000, kScale);
    std::vector<float> y(bins, 1.0e6f);
    for (int frame = 0; frame < 100; ++frame) {
        tracker.Process(y.data());
        for (LONG k = 2; k < bins; ++k)
            ASSERT_FLOAT_EQ(tracker.Noise()[k], 1.0e6f) << frame << " " << k;
    }
    // 20 dB more from now on: the noise estimate may at most double until the jump has lasted
    // through all eight sub-windows (8 x 36 frames), and follows the new level after that.
    std::fill(y.begin(), y.end(), 1.0e8f);
    int followed = -1;
    for (int frame = 0; frame < 400; ++frame) {
        tracker.Process(y.data());
        const float n = tracker.Noise()[10];
        if (frame < 8 * 36 - 36) {
            ASSERT_LE(n, 2.0e6f * 1.001f) << frame;
        }
        if (followed < 0 && n > 0.9e8f)
            followed = frame;
    }
    EXPECT_GE(followed, 8 * 36 - 36);
    EXPECT_LE(followed, 8 * 36 + 36);
}

TEST_F(VoiceSpectralTest, SmoothingKernelsAndTheirEdges) {
    for (LONG i = 0; i < 4; ++i) {
        const SmoothingKernel k = GetSmoothingKernel(i);
        ASSERT_NE(k.taps, nullptr);
        // The kernels as tabled sum to 1 within about 1 %.
        EXPECT_NEAR(std::accumulate(k.taps, k.taps + k.length, 0.0), 1.0, 0.012) << i;
    }
    EXPECT_EQ(GetSmoothingKernel(4).taps, nullptr);
    std::vector<float> in(20), out(20, -1.0f);
    std::iota(in.begin(), in.end(), 0.0f);
    in[10] = 100.0f;
    SmoothAcrossBins(out.data(), in.data(), GetSmoothingKernel(1).taps, 3, 20);
    for (int i : {0, 1, 2, 17, 18, 19})
        EXPECT_EQ(out[i], in[i]) << i;
    // Bin i is the kernel over bins i - 3 .. i + 3.
    const float* k1 = GetSmoothingKernel(1).taps;
    for (int i : {5, 7, 10, 13}) {
        double expected = 0.0;
        for (int t = 0; t < 7; ++t)
            expected += k1[t] * in[static_cast<size_t>(i - 3 + t)];
        EXPECT_NEAR(out[static_cast<size_t>(i)], expected, 1e-3) << i;
    }
}

TEST_F(VoiceSpectralTest, BandSmootherGeometry) {
    struct Case {
        LONG rate;
        LONG fft;
        LONG bands;
        std::vector<LONG> firstBinOfBand;  // band index -> first bin it expands to
    };
    const Case cases[] = {{16000, 256, 41, {0, 15, 16, 18, 32, 36, 64, 72}},
                          {8000, 128, 33, {0, 15, 16, 18, 32, 36}}};
    for (const Case& c : cases) {
        CVoiceBandSmoother smoother(c.rate, c.fft);
        ASSERT_EQ(smoother.IsValid(), 1u);
        EXPECT_EQ(smoother.GetBandCount(), c.bands);
        const LONG bins = c.fft / 2 + 1;
        // A flat spectrum stays flat.
        std::vector<float> flat(static_cast<size_t>(bins), 3.0f),
            bands(static_cast<size_t>(c.bands));
        smoother.Analyse(bands.data(), flat.data());
        for (float v : bands)
            EXPECT_NEAR(v, 3.0f, 0.036f) << c.rate;
        // Expansion: band b covers bins from its first bin up to the next band's.
        std::vector<float> index(static_cast<size_t>(c.bands)),
            expanded(static_cast<size_t>(bins), -1.0f);
        std::iota(index.begin(), index.end(), 0.0f);
        smoother.ExpandToBins(expanded.data(), index.data());
        const std::vector<LONG> bandsAt = {0, 15, 16, 17, 24, 25, 32, 33};
        for (size_t i = 0; i < c.firstBinOfBand.size(); ++i)
            EXPECT_EQ(expanded[static_cast<size_t>(c.firstBinOfBand[i])],
                      static_cast<float>(bandsAt[i]))
                << c.rate << " bin " << c.firstBinOfBand[i];
        EXPECT_EQ(expanded[static_cast<size_t>(c.fft / 2)], static_cast<float>(c.bands - 1));
        for (float v : expanded)
            EXPECT_GE(v, 0.0f);
    }
}

TEST_F(VoiceSpectralTest, EstimatorFiguresOfTheFirstFrames) {
    // Noise mode, first frame: the tracker's SNR is 1 everywhere, so the a-priori SNR is 0.92.
    {
        CVoiceGainEstimator noise(CVoiceGainEstimator::kNoise, 1024, 48000, 256, kScale);
        ASSERT_EQ(noise.IsValid(), 1u);
        EXPECT_EQ(noise.GetEndBin(), 171);  // the 8 kHz bin
        std::vector<float> power(513, 1.0e7f);
        noise.ProcessFrame(power.data(), nullptr);
        for (LONG k = 2; k < noise.GetEndBin(); ++k)
            ASSERT_FLOAT_EQ(noise.PrioriSnr()[k], 0.92f) << k;
        EXPECT_NEAR(0.92 / 1.92, 0.479, 1e-3);
        // Bins above 8 kHz pass.
        EXPECT_EQ(noise.OutputGains()[400], 1.0f);
        noise.SetGainFloor(0.001f);
        EXPECT_EQ(noise.GetGainFloor(), 0.01f);
    }
    // Centre mode at 48 kHz: bins 2 to 72, gains smoothed in time below bin 11.
    CVoiceCenterEstimator centre(1024, 48000, 256, kScale);
    ASSERT_EQ(centre.IsValid(), 1u);
    EXPECT_EQ(centre.GetEndBin(), 73);
    EXPECT_EQ(centre.GetBin500(), 11);
    // A bin whose indicator stays at 1 (side as strong as mid) drives the absence probability
    // towards 0.99 and never past it.
    std::vector<float> mid(513, 1.0e8f), side(513, 1.0e8f);
    for (int frame = 0; frame < 400; ++frame)
        centre.ProcessFrame(mid.data(), side.data());
    EXPECT_FLOAT_EQ(centre.AbsenceProbability()[30], 0.99f);
    EXPECT_NEAR(centre.OutputGains()[30], 0.1f, 1e-6f);
}

TEST_F(VoiceSpectralTest, FloorLevels) {
    CVoiceSpectralProcessor p(CVoiceSpectralProcessor::kNoise, 48000, 1024, 512, 256, kScale);
    ASSERT_EQ(p.IsValid(), 1u);
    EXPECT_NEAR(Db(p.GetGainFloor()), -30.0, 1e-4);
    const std::pair<float, double> cases[] = {
        {3.0f, -6.0}, {6.0f, -6.0}, {12.0f, -12.0}, {20.0f, -20.0}};
    for (const auto& c : cases) {
        p.SetFloorLevel(c.first);
        EXPECT_NEAR(Db(p.GetGainFloor()), c.second, 1e-4) << c.first;
        EXPECT_FLOAT_EQ(p.Estimator()->GetGainFloor(), p.GetGainFloor());
    }
}

TEST_F(VoiceSpectralTest, CentreModeKeepsALoudMidAloneInTheVoiceBand) {
    // Side silent, mid loud: bins 2 up to 3.4 kHz pass almost unchanged, the rest sits at the
    // -20 dB floor; the output is the input one overlap (256 samples) late.
    CVoiceSpectralProcessor* p =
        CVoiceSpectralProcessor::CreateCenterMode(48000, 1024, 512, 256, kScale);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->IsValid(), 1u);
    const size_t n = 256 * 120;
    const Signal silent(n, 0.0f);
    struct Case {
        double hertz;
        double db;
        double tolerance;
    };
    for (const Case& c :
         {Case{1000.0, 0.0, 1.0}, Case{2500.0, 0.0, 1.0}, Case{6000.0, -20.0, 1.0}}) {
        p->ResetAll();
        const Signal mid = Tone(c.hertz, 48000, n, 8000.0);
        const Signal out = RunHops(*p, mid, &silent, 256);
        EXPECT_NEAR(Db(ToneLevel(out, c.hertz, 48000, n / 2, n / 2) / 8000.0), c.db, c.tolerance)
            << c.hertz;
        if (c.db == 0.0) {
            // In phase with the input 256 samples earlier.
            const auto wet = enhance_test::ToneAt(out, c.hertz, 48000, n / 2, n / 2);
            Signal late(n, 0.0f);
            std::copy(mid.begin(), mid.end() - 256, late.begin() + 256);
            const auto dry = enhance_test::ToneAt(late, c.hertz, 48000, n / 2, n / 2);
            EXPECT_NEAR(std::arg(wet / dry), 0.0, 0.05) << c.hertz;
        }
    }
    enhance::DeleteInEngineBlock(p);
}

TEST_F(VoiceSpectralTest, NoiseModeLowersStationaryNoiseAndKeepsATone) {
    CVoiceSpectralProcessor p(CVoiceSpectralProcessor::kNoise, 48000, 1024, 512, 256, kScale);
    p.SetFloorLevel(12.0f);
    const size_t n = 256 * 600;
    const Signal noise = enhance_test::WhiteNoise(n, 300.0, 9);
    Signal x = noise;
    const Signal tone = Tone(1000.0, 48000, n, 6000.0);
    for (size_t i = n / 2; i < n; ++i)
        x[i] += tone[i];
    const Signal out = RunHops(p, x, nullptr, 256);
    // Noise alone, after the tracker has settled: down towards the -12 dB floor in the band it
    // works on (up to 8 kHz; above, bins pass).
    const double before = enhance_test::Rms(LowPass(noise), n / 4, n / 4);
    const double after = enhance_test::Rms(LowPass(out), n / 4 + 256, n / 4);
    EXPECT_LT(Db(after / before), -8.0);
    // With the tone: the tone comes through.
    EXPECT_NEAR(Db(ToneLevel(out, 1000.0, 48000, 3 * n / 4, n / 4) / 6000.0), 0.0, 1.0);
}

TEST_F(VoiceSpectralTest, EveryFailedAllocationLeavesAnInvalidProcessorThatPasses) {
    for (ULONG nth = 1; nth < 40; ++nth) {
        plat::ScopedPoolFailures failures;
        plat::FailNthPoolAllocation(kDspPoolTag, nth);
        CVoiceSpectralProcessor* p =
            nth % 2 == 0 ? CVoiceSpectralProcessor::CreateCenterMode(16000, 256, 256, 128, kScale)
                         : enhance::NewInEngineBlock<CVoiceSpectralProcessor>(
                               static_cast<ULONG>(CVoiceSpectralProcessor::kNoise), 16000L, 256L,
                               256L, 128L, kScale);
        if (p == nullptr)
            continue;
        if (p->IsValid() == 0) {
            Signal in = Tone(500.0, 16000, 128, 1000.0), out(128, 0.0f);
            p->Process(out.data(), in.data(), in.data());
            EXPECT_EQ(out, in) << nth;
        }
        enhance::DeleteInEngineBlock(p);
    }
}
