// Echo cancellation: level control and limiter, the echo-delay estimator and delay line, the
// far-end detector and the echo canceller on generated far-end speech through changing echo
// paths, with double talk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/voice/aec_array.h"
#include "driver/voice/echo_canceller.h"
#include "driver/voice/echo_delay_estimator.h"
#include "driver/voice/fir_lanes.h"
#include "driver/voice/flush_denormals.h"
#include "driver/voice/testing/voice_test_support.h"
#include "driver/voice/voice_agc.h"
#include "driver/voice/voice_transforms.h"
#include "platform/dsp/ipp_fft.h"

namespace {

constexpr float kFullScale = 32768.0f;

TEST(VoiceAgc, LevelsTowardsTheTargetAndRestsBelowTheGate) {
    CVoiceAgc agc(16000, 16.0f, -20.0f, kFullScale);
    ASSERT_TRUE(agc.IsValid());
    EXPECT_NEAR(agc.TargetLevel(), 70.309f, 1e-3f);
    EXPECT_NEAR(agc.GateLevel(), 50.309f, 1e-3f);
    std::vector<float> hop(256, 0.0f);
    agc.Process(hop.data(), hop.data(), 256);
    EXPECT_EQ(agc.Gain(), 1.0f);
    // A steady square wave just above the gate level (RMS 330 against 327.68) is driven towards
    // the target, 19.94 dB up; one just below it leaves the gain at 1.
    std::vector<float> steady(256);
    for (int i = 0; i < 256; ++i)
        steady[size_t(i)] = i % 2 ? 330.0f : -330.0f;
    for (int h = 0; h < 200; ++h) {
        std::vector<float> x = steady;
        agc.Process(x.data(), x.data(), 256);
    }
    EXPECT_NEAR(agc.Gain(), std::pow(10.0f, (70.309f - 20.0f * std::log10(330.0f)) / 20.0f), 0.05f);
    CVoiceAgc below(16000, 16.0f, -20.0f, kFullScale);
    for (int h = 0; h < 50; ++h) {
        std::vector<float> x(256);
        for (int i = 0; i < 256; ++i)
            x[size_t(i)] = i % 2 ? 320.0f : -320.0f;
        below.Process(x.data(), x.data(), 256);
    }
    EXPECT_EQ(below.Gain(), 1.0f);
    // Below the gate a raised gain decays by 0.9 per 4 ms and then rests at exactly 1.
    for (int h = 0; h < 20; ++h) {
        std::vector<float> quiet(256, 1.0f);
        agc.Process(quiet.data(), quiet.data(), 256);
    }
    EXPECT_EQ(agc.Gain(), 1.0f);
}

TEST(PeakLimiter, HoldsPeaksAndDelaysByTheLookAhead) {
    CPeakLimiter limiter(16000, kFullScale);
    EXPECT_EQ(limiter.GetLookAhead(), 16);
    EXPECT_NEAR(limiter.GetThreshold(), 0.85f * kFullScale, 1e-2f);
    // Below the threshold: gain exactly 1, sixteen samples late.
    std::vector<float> x(64);
    for (int i = 0; i < 64; ++i)
        x[size_t(i)] = float(100 * (i + 1));
    std::vector<float> y = x;
    limiter.Process(y.data(), 64);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(y[size_t(i)], 0.0f);
    for (int i = 16; i < 64; ++i)
        EXPECT_EQ(y[size_t(i)], x[size_t(i - 16)]);
    // One full-scale sample after silence leaves at 0.851 of full scale: the envelope has
    // covered 99 % of the step when the sample leaves the ring.
    CPeakLimiter fresh(16000, kFullScale);
    std::vector<float> impulse(40, 0.0f);
    impulse[0] = kFullScale;
    fresh.Process(impulse.data(), 40);
    EXPECT_NEAR(impulse[16] / kFullScale, 0.8513f, 0.001f);
}

TEST(PeakLimiter, NeverPassesItsCeiling) {
    CPeakLimiter limiter(16000, kFullScale);
    // Bursts of clipped full-scale noise, single spikes and a loud sine.
    std::vector<float> x = voicetest::WhiteNoise(16000 * 3, 30000.0f, 41);
    for (size_t i = 0; i < x.size(); ++i) {
        if ((i / 800) % 3 == 1)
            x[i] = std::clamp(x[i] * 3.0f, -kFullScale, kFullScale);
        if (i % 4001 == 0)
            x[i] = kFullScale;
        if (i > 32000)
            x[i] = kFullScale * float(std::sin(0.05 * double(i)));
    }
    limiter.Process(x.data(), LONG(x.size()));
    float peak = 0.0f;
    for (float v : x)
        peak = std::max(peak, std::fabs(v));
    std::printf("limiter: largest output %.4f of full scale (threshold 0.85)\n", peak / kFullScale);
    // The ceiling: the threshold over the 99 % the envelope covers in the look-ahead.
    EXPECT_LE(peak, 0.85f / 0.99f * kFullScale);
}

// The microphone is the reference delayed by `delay` samples at 16 kHz.
float EstimateDelay(LONG delaySamples, float referenceRms, int frames) {
    CVoiceTransforms t;
    CEchoDelayEstimator estimator(&t, 16000, kFullScale);
    const size_t n = size_t(frames) * 4096;
    const std::vector<float> reference = voicetest::WhiteNoise(n, referenceRms, 42);
    std::vector<float> mic(n, 0.0f);
    for (size_t i = size_t(delaySamples); i < n; ++i)
        mic[i] = reference[i - size_t(delaySamples)];
    float result = 0.0f;
    for (size_t i = 0; i + 256 <= n; i += 256)
        result = estimator.Feed(reference.data() + i, mic.data() + i, 256);
    return result;
}

TEST(EchoDelayEstimator, FindsTheEchoDelayInWholeMilliseconds) {
    EXPECT_EQ(EstimateDelay(160, 3000.0f, 12), 10.0f);  // 40 samples at 4 kHz
    EXPECT_EQ(EstimateDelay(192, 3000.0f, 12), 12.0f);
    EXPECT_EQ(EstimateDelay(160, 0.0f, 12), 0.0f);  // a silent reference gives nothing
    // Lags outside the 32 ms the history covers (none, or 40 ms) are never counted.
    for (size_t lag : {size_t(0), size_t(640)}) {
        CVoiceTransforms t;
        CEchoDelayEstimator estimator(&t, 16000, kFullScale);
        const std::vector<float> ref = voicetest::WhiteNoise(4096 * 12, 3000.0f, 43);
        const std::vector<float> mic = voicetest::Delayed(ref, double(lag));
        float result = 0.0f;
        for (size_t i = 0; i + 256 <= ref.size(); i += 256)
            result = estimator.Feed(ref.data() + i, mic.data() + i, 256);
        EXPECT_EQ(estimator.AcceptedCount(), 0) << lag;
        EXPECT_EQ(result, 0.0f) << lag;
    }
}

TEST(DelayLine, DelaysByWholeSamples) {
    for (LONG d : {0, 5, 300}) {
        CDelayLine line(d, 256);
        ASSERT_TRUE(line.IsValid());
        std::vector<float> x(1024);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = float(i + 1);
        std::vector<float> y;
        for (size_t i = 0; i < x.size(); i += 256) {
            const float* out = line.Run(x.data() + i, 256);
            y.insert(y.end(), out, out + 256);
        }
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_EQ(y[i], i >= size_t(d) ? x[i - size_t(d)] : 0.0f) << d << " " << i;
    }
}

TEST(FarEndDetector, SwitchesOnWithinOneSampleAndOffInSilence) {
    CFarEndDetector detector(16000, kFullScale);
    EXPECT_EQ(detector.Update(0.0f), 0);
    EXPECT_EQ(detector.Update(kFullScale), 1);
    for (int i = 0; i < 16000; ++i)
        detector.Update(0.0f);
    EXPECT_EQ(detector.State(), 0);
}

TEST(EchoCanceller, PresetsFollowTheMode) {
    CVoiceTransforms t;
    CEchoCanceller canceller(&t, 0, 16000, 32.0f, 16.0f, 32.0f, 0, kFullScale);
    ASSERT_TRUE(canceller.IsValid());
    EXPECT_EQ(canceller.PathFilter()->Taps(), 512);
    EXPECT_NEAR(canceller.PathFilter()->Step(), 0.4f / 512.0f, 1e-9f);
    EXPECT_EQ(canceller.PathFilter()->ErrorWeight(), 5.0f);
    EXPECT_NEAR(canceller.PathFilter()->Alpha(), std::exp(-1.0f / 512.0f), 1e-7f);
    canceller.SetAecMode(3);
    EXPECT_NEAR(canceller.PathFilter()->Step(), 0.7f / 512.0f, 1e-9f);
    EXPECT_EQ(canceller.PathFilter()->ErrorWeight(), 0.75f);
    // Only modes 0 and 1 have a far-end detector: any other mode does not build.
    CEchoCanceller other(&t, 2, 16000, 32.0f, 16.0f, 32.0f, 0, kFullScale);
    EXPECT_FALSE(other.IsValid());
}

TEST(EchoCanceller, SilentReferencePassesTheMicrophone) {
    CVoiceTransforms t;
    CEchoCanceller canceller(&t, 0, 16000, 32.0f, 16.0f, 32.0f, 0, kFullScale);
    canceller.SetPostFilter(0);
    canceller.SetInputHighPass(0);
    const std::vector<float> mic = voicetest::WhiteNoise(16000, 1000.0f, 44);
    std::vector<float> zeros(16000, 0.0f), out(16000);
    canceller.ProcessBlock(16000, out.data(), zeros.data(), mic.data(), nullptr);
    for (size_t i = 256; i < 16000; ++i)
        ASSERT_NEAR(out[i], mic[i - 256], 0.05f) << i;
}

TEST(EchoCanceller, DelayEstimationAppliesTheDelayLessThreeMilliseconds) {
    CVoiceTransforms t;
    CEchoCanceller canceller(&t, 0, 16000, 32.0f, 16.0f, 32.0f, 0, kFullScale);
    canceller.SetDelayEstimation(1);
    const size_t n = 16000 * 4;
    const std::vector<float> far = voicetest::WhiteNoise(n, 3000.0f, 45);
    std::vector<float> mic(n, 0.0f), out(n);
    for (size_t i = 192; i < n; ++i)
        mic[i] = 0.5f * far[i - 192];  // 12 ms
    canceller.ProcessBlock(LONG(n), out.data(), far.data(), mic.data(), nullptr);
    EXPECT_EQ(canceller.DelayState(), 1);
    EXPECT_EQ(canceller.EchoDelayMs(), 9.0f);
    EXPECT_EQ(canceller.DelaySamples(), 144);
}

struct EchoRun {
    std::vector<float> far, echo, near, mic, out;
};

// Far-end speech through a 15 ms echo path after 5 ms of delay; the path changes at 6 s; near-end
// speech joins from 8 to 10 s.
EchoRun RunEchoScene(ULONG postFilter, BOOLEAN doubleTalk) {
    const ULONG rate = 16000;
    const size_t n = rate * 12;
    EchoRun r;
    r.far = voicetest::TestSpeech(n, rate, 4000.0f, nullptr);
    const std::vector<float> h1 = voicetest::EchoPath(80, 240, 0.5f, 46);
    const std::vector<float> h2 = voicetest::EchoPath(40, 240, 0.7f, 47);
    const std::vector<float> e1 = voicetest::Convolve(r.far, h1);
    const std::vector<float> e2 = voicetest::Convolve(r.far, h2);
    r.echo.resize(n);
    for (size_t i = 0; i < n; ++i)
        r.echo[i] = i < 6 * rate ? e1[i] : e2[i];
    r.near.assign(n, 0.0f);
    if (doubleTalk) {
        const std::vector<float> talker = voicetest::SyntheticSpeech(n, rate, 1500.0f, 48);
        for (size_t i = 8 * rate; i < 10 * rate; ++i)
            r.near[i] = talker[i];
    }
    const std::vector<float> floor = voicetest::WhiteNoise(n, 3.0f, 49);
    r.mic.resize(n);
    for (size_t i = 0; i < n; ++i)
        r.mic[i] = r.echo[i] + r.near[i] + floor[i];
    CVoiceTransforms t;
    CEchoCanceller canceller(&t, 0, rate, 32.0f, 16.0f, 32.0f, 0, kFullScale);
    canceller.SetPostFilter(postFilter);
    r.out.resize(n);
    canceller.ProcessBlock(LONG(n), r.out.data(), r.far.data(), r.mic.data(), nullptr);
    // Align the output with the microphone: one hop of framing, one more with the post-filter.
    const size_t delay = postFilter ? 512 : 256;
    r.out.erase(r.out.begin(), r.out.begin() + long(delay));
    r.out.resize(n, 0.0f);
    return r;
}

// Time until the ERLE over 100 ms windows with far-end speech first stays above `level`.
double ConvergenceSeconds(const EchoRun& r, size_t from, size_t to, double level) {
    const size_t window = 1600;
    size_t since = to;
    for (size_t start = from; start + window <= to; start += window) {
        if (voicetest::Rms(r.echo.data() + start, window) < 100.0f)
            continue;
        if (voicetest::Erle(r.mic, r.out, start, start + window) >= level) {
            if (since == to)
                since = start;
        } else {
            since = to;
        }
    }
    return double(since - from) / 16000.0;
}

TEST(EchoCanceller, ConvergesAndReconvergesAfterThePathChanges) {
    const EchoRun linear = RunEchoScene(0, FALSE);
    const EchoRun full = RunEchoScene(1, FALSE);
    const ULONG rate = 16000;
    const double erleLinear1 = voicetest::Erle(linear.mic, linear.out, 4 * rate, 6 * rate);
    const double erleLinear2 = voicetest::Erle(linear.mic, linear.out, 10 * rate, 12 * rate);
    const double erleFull1 = voicetest::Erle(full.mic, full.out, 4 * rate, 6 * rate);
    const double erleFull2 = voicetest::Erle(full.mic, full.out, 10 * rate, 12 * rate);
    const double converge1 = ConvergenceSeconds(linear, 0, 6 * rate, 10.0);
    const double converge2 = ConvergenceSeconds(linear, 6 * rate, 12 * rate, 10.0);
    std::printf(
        "echo canceller: ERLE after convergence %.1f dB (filter) %.1f dB (with post-filter);"
        " after the path change %.1f / %.1f dB; 10 dB reached after %.2f s and %.2f s\n",
        erleLinear1, erleFull1, erleLinear2, erleFull2, converge1, converge2);
    EXPECT_GE(erleLinear1, 12.0);
    EXPECT_GE(erleLinear2, 12.0);
    EXPECT_GE(erleFull1, 25.0);
    EXPECT_GE(erleFull2, 25.0);
    EXPECT_LT(converge1, 3.0);
    EXPECT_LT(converge2, 3.0);
}

TEST(EchoCanceller, DoubleTalkKeepsTheNearEndAndDoesNotDiverge) {
    const EchoRun r = RunEchoScene(0, TRUE);
    const ULONG rate = 16000;
    // During double talk the output keeps the near-end talker: its segmental SNR against the
    // near-end speech improves on the microphone's.
    // The canceller high-passes its inputs; the near-end reference goes through the same filter.
    std::vector<float> nearFiltered = r.near;
    CIirFilter highPass(0, rate);
    highPass.Filter(nearFiltered.data(), LONG(nearFiltered.size()));
    std::vector<float> nearOnly(nearFiltered.begin() + 8 * rate, nearFiltered.begin() + 10 * rate);
    std::vector<float> micPart(r.mic.begin() + 8 * rate, r.mic.begin() + 10 * rate);
    std::vector<float> outPart(r.out.begin() + 8 * rate, r.out.begin() + 10 * rate);
    const double before = voicetest::SegmentalSnr(nearOnly, micPart, 0, 320, 0);
    const double after = voicetest::SegmentalSnr(nearOnly, outPart, 0, 320, 0);
    const double erleAfter = voicetest::Erle(r.mic, r.out, size_t(10.5 * rate), 12 * rate);
    std::printf(
        "echo canceller, double talk: near-end segmental SNR %.1f -> %.1f dB; ERLE after "
        "it %.1f dB\n",
        before, after, erleAfter);
    EXPECT_GT(after, before + 3.0);
    EXPECT_GE(erleAfter, 10.0);
}

TEST(AecArray, KeepsTheSpacingAndTheBeamformerItWasBuiltWith) {
    struct Case {
        ULONG endfire;
        float spacingMm;
    };
    const Case cases[] = {{1, 21.0f}, {0, 30.0f}};
    CVoiceTransforms t;
    for (const Case& c : cases) {
        CAecArray array(&t, c.endfire, 0, 16000, 32.0f, 16.0f, 32.0f, c.spacingMm, 0, kFullScale);
        ASSERT_TRUE(array.IsValid()) << c.endfire;
        EXPECT_EQ(array.SpacingMm(), c.spacingMm);
        EXPECT_EQ(array.EndfireFlag(), c.endfire);
        EXPECT_EQ(array.Broadside() == nullptr, c.endfire == 1);
    }
}

// Far-end speech that stops after a second, its echo alone at the microphone: in the silence the
// input high-pass, the emphasis filters and the echo path's model all decay through the range
// below the smallest normal float, where the canceller flushes results to zero.
struct SilencingRun {
    std::vector<float> out;
    std::vector<float> estimate;  // the echo estimate of each hop
};

SilencingRun RunFarEndFallingSilent() {
    const ULONG rate = 16000;
    const size_t n = 2 * rate;
    std::vector<float> far = voicetest::SyntheticSpeech(n, rate, 4000.0f, 21);
    std::fill(far.begin() + rate, far.end(), 0.0f);
    const std::vector<float> mic = voicetest::Convolve(far, voicetest::EchoPath(80, 240, 0.5f, 22));
    CVoiceTransforms t;
    CEchoCanceller canceller(&t, 0, rate, 32.0f, 16.0f, 32.0f, 0, kFullScale);
    SilencingRun r;
    r.out.resize(n);
    r.estimate.resize(n);
    for (size_t i = 0; i < n; i += 256) {
        canceller.ProcessBlock(256, r.out.data() + i, far.data() + i, mic.data() + i, nullptr);
        std::memcpy(r.estimate.data() + i, canceller.EchoEstimate(), 256 * sizeof(float));
    }
    return r;
}

size_t SubnormalCount(const std::vector<float>& x) {
    return size_t(std::count_if(x.begin(), x.end(),
                                [](float v) { return std::fpclassify(v) == FP_SUBNORMAL; }));
}

class EchoCancellerFlush : public testing::Test {
protected:
    void SetUp() override {
        voicetest::InstallLibraryHooks();
        previousFftWidth = plat::LimitFftVectorWidth(4);
    }
    void TearDown() override { plat::LimitFftVectorWidth(previousFftWidth); }
    size_t previousFftWidth = 0;
};

// Flushed, the silence holds no subnormal value, and no sample of the output or the echo estimate
// moves by as much as 10^-35 (a 16-bit step is 1) from the exact arithmetic's, which leaves
// thousands of subnormal samples in the same scene: with the filters' plain loops and with their
// lanes. Each of the 512 products of the echo estimate can lose less than the smallest normal
// float (1.2 x 10^-38), and the de-emphasis multiplies a difference by up to 20.
TEST_F(EchoCancellerFlush, ChangesOnlyResultsBelowTheNormalRange) {
    const size_t widest = voice::FirVectorWidth();
    for (size_t width : {size_t(1), widest}) {
        const size_t previousWidth = voice::LimitFirVectorWidth(width);
        const bool previousFlush = voice::SetDenormalFlush(false);
        const SilencingRun exact = RunFarEndFallingSilent();
        voice::SetDenormalFlush(true);
        const SilencingRun flushed = RunFarEndFallingSilent();
        voice::SetDenormalFlush(previousFlush);
        voice::LimitFirVectorWidth(previousWidth);
        EXPECT_GT(SubnormalCount(exact.out), 1000u) << width;
        EXPECT_GT(SubnormalCount(exact.estimate), 1000u) << width;
        EXPECT_EQ(SubnormalCount(flushed.out), 0u) << width;
        EXPECT_EQ(SubnormalCount(flushed.estimate), 0u) << width;
        double worstOut = 0.0;
        double worstEstimate = 0.0;
        for (size_t i = 0; i < exact.out.size(); ++i) {
            worstOut = std::max(worstOut, std::fabs(double(flushed.out[i]) - double(exact.out[i])));
            worstEstimate = std::max(
                worstEstimate, std::fabs(double(flushed.estimate[i]) - double(exact.estimate[i])));
        }
        std::printf(
            "flushed against exact, width %zu: worst output difference %.3g, echo "
            "estimate %.3g\n",
            width, worstOut, worstEstimate);
        const double bound = 1e-35;
        EXPECT_LT(worstOut, bound) << width;
        EXPECT_LT(worstEstimate, bound) << width;
    }
}

// The products of two small normal floats: subnormal in exact arithmetic, zero flushed. The
// operands are read through volatile so that the compiler cannot fold the product.
float SmallProduct() {
    volatile float a = 1e-30f;
    volatile float b = 1e-10f;
    return a * b;
}

TEST_F(EchoCancellerFlush, LeavesTheCallersModeAsItFoundIt) {
#if !defined(__x86_64__) && !defined(__i386__) && !defined(__aarch64__)
    GTEST_SKIP() << "the processor's mode is kept as it is on this architecture";
#endif
    ASSERT_EQ(std::fpclassify(SmallProduct()), FP_SUBNORMAL);
    {
        const CFlushDenormals outer;
        EXPECT_EQ(SmallProduct(), 0.0f);
        {
            const CFlushDenormals inner;
            EXPECT_EQ(SmallProduct(), 0.0f);
        }
        EXPECT_EQ(SmallProduct(), 0.0f) << "an inner guard turned the outer one's flush off";
    }
    EXPECT_EQ(std::fpclassify(SmallProduct()), FP_SUBNORMAL);
    // The canceller and the array canceller flush only inside their own processing.
    CVoiceTransforms t;
    CEchoCanceller canceller(&t, 0, 16000, 32.0f, 16.0f, 32.0f, 0, kFullScale);
    CAecArray array(&t, 1, 0, 16000, 32.0f, 16.0f, 32.0f, 21.0f, 0, kFullScale);
    ASSERT_TRUE(canceller.IsValid());
    ASSERT_TRUE(array.IsBuilt());
    const std::vector<float> far = voicetest::SyntheticSpeech(1024, 16000, 4000.0f, 23);
    std::vector<float> out(1024);
    canceller.ProcessBlock(1024, out.data(), far.data(), far.data(), nullptr);
    EXPECT_EQ(std::fpclassify(SmallProduct()), FP_SUBNORMAL);
    array.ProcessBlock(1024, out.data(), far.data(), far.data(), far.data());
    EXPECT_EQ(std::fpclassify(SmallProduct()), FP_SUBNORMAL);
    {
        // A caller that flushes already keeps flushing after the call.
        const CFlushDenormals caller;
        canceller.ProcessBlock(1024, out.data(), far.data(), far.data(), nullptr);
        EXPECT_EQ(SmallProduct(), 0.0f);
    }
}

}  // namespace
