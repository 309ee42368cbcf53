#include "driver/effects/spatial/speaker_virtualizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/effects/spatial/tests/spatial_signal.h"
#include "driver/engine/core/speaker_layouts.h"

using spatial_test::Noise;
using spatial_test::SpatialEngine;
using spatial_test::ToneAmplitude;
using Words = DspParameterBlock;

namespace {

constexpr ULONG kBlock = CSpeakerVirtualizer::kBlock;

// The renderer evaluated directly in double precision from its filter tables: each input
// through its path filter at its own delay, summed per speaker, then the crosstalk matrix, then
// the centre (with the LFE) at 0.707 after 460 samples. A path reads the samples of blocks
// before its own as the renderer keeps them: truncated toward zero to whole numbers.
class RenderOracle {
public:
    // x: left, right, centre, LFE, left and right surround.
    explicit RenderOracle(const std::vector<double> (&x)[6]) : m_x(x) {}

    // The speaker sum before the crosstalk stage, at sample n (0 before the start).
    double Sum(ULONG output, long n) const {
        using F = CSpeakerVirtualizer;
        const long blockStart = n - n % long(kBlock);
        struct Path {
            ULONG input;
            F::Filter filter;
            long delay;
        };
        const Path left[] = {{0, F::kA, 459}, {1, F::kB, 470}, {4, F::kC, 459}, {5, F::kD, 480}};
        const Path right[] = {{1, F::kA, 459}, {0, F::kB, 470}, {5, F::kC, 459}, {4, F::kD, 480}};
        double sum = 0.0;
        for (const Path& p : output == 0 ? left : right) {
            const float* h = F::PathFilter(p.filter);
            for (long j = 0; j < 32; ++j)
                sum += double(h[j]) * Held(p.input, n - j - p.delay, blockStart);
        }
        return sum;
    }

    double Sample(ULONG output, long n) const {
        const float* p = CSpeakerVirtualizer::PathFilter(CSpeakerVirtualizer::kP);
        const float* q = CSpeakerVirtualizer::PathFilter(CSpeakerVirtualizer::kQ);
        double y = 0.0;
        for (long j = 0; j < 32; ++j)
            y += double(p[j]) * Sum(output, n - j) + double(q[j]) * Sum(1 - output, n - j);
        return y + 0.707 * (X(2, n - 460) + X(3, n - 460));
    }

private:
    double X(ULONG c, long n) const { return n < 0 ? 0.0 : m_x[c][size_t(n)]; }
    double Held(ULONG c, long n, long blockStart) const {
        return n < blockStart ? std::trunc(X(c, n)) : X(c, n);
    }
    const std::vector<double> (&m_x)[6];
};

// Impulse responses of the renderer: [input][output] for inputs L, R, C, LFE, SL, SR.
struct Paths {
    std::vector<double> h[6][2];
};

class SpeakerVirtualizerTest : public spatial_test::PoolLeakCheck {
protected:
    SpeakerVirtualizerTest() : engine(48000, 8, SpeakerCode::kStereo) {}

    std::unique_ptr<CSpeakerVirtualizer> Make() {
        auto v = std::make_unique<CSpeakerVirtualizer>(engine.Context());
        v->Reset();
        return v;
    }

    // Impulse responses of the renderer, one per input channel, over two blocks.
    Paths MeasurePaths() {
        Paths p;
        for (ULONG c = 0; c < 6; ++c) {
            auto v = Make();
            std::vector<float> in[6];
            for (auto& ch : in)
                ch.assign(2 * kBlock, 0.0f);
            in[c][0] = 1.0f;
            std::vector<float> out[2] = {std::vector<float>(2 * kBlock),
                                         std::vector<float>(2 * kBlock)};
            for (ULONG b = 0; b < 2; ++b) {
                const float* six[6];
                for (ULONG k = 0; k < 6; ++k)
                    six[k] = in[k].data() + b * kBlock;
                v->Render(six, out[0].data() + b * kBlock, out[1].data() + b * kBlock);
            }
            for (ULONG o = 0; o < 2; ++o)
                p.h[c][o].assign(out[o].begin(), out[o].end());
        }
        return p;
    }

    SpatialEngine engine;
};

// The paths themselves: same-side filters at 459 samples, front cross at 470, surround cross at
// 480, centre and LFE at 460 on both sides at 0.707; the crosstalk matrix shapes the sums.
TEST_F(SpeakerVirtualizerTest, PathsHaveTheirDelays) {
    const Paths p = MeasurePaths();
    const auto first = [](const std::vector<double>& h) {
        for (size_t k = 0; k < h.size(); ++k) {
            if (std::fabs(h[k]) > 1e-9)
                return k;
        }
        return h.size();
    };
    EXPECT_EQ(first(p.h[0][0]), 459u);  // left onto left
    EXPECT_EQ(first(p.h[1][0]), 459u);  // right onto left: the crosstalk's Q meets B at 470
    EXPECT_EQ(first(p.h[4][0]), 459u);  // left surround onto left
    EXPECT_EQ(first(p.h[2][0]), 460u);  // centre
    EXPECT_EQ(first(p.h[3][1]), 460u);  // LFE into the centre feed
    EXPECT_NEAR(p.h[2][0][460], 0.707, 1e-6);
    EXPECT_NEAR(p.h[2][1][460], 0.707, 1e-6);
    // Without the crosstalk stage the first tap of A appears alone at 459: P[0] x A[0].
    EXPECT_NEAR(p.h[0][0][459], 0.7683675 * 0.2252957, 1e-6);
}

// Noise on every channel over several blocks: the block renderer equals the direct evaluation,
// sample for sample, to float precision. Whole-number samples keep the stored history exact.
TEST_F(SpeakerVirtualizerTest, RendererMatchesDirectConvolution) {
    constexpr ULONG kBlocks = 5;
    std::vector<double> x[6];
    Noise noise(7);
    for (auto& ch : x) {
        ch.resize(kBlocks * kBlock);
        for (double& v : ch)
            v = std::round(noise.Next() * 8000.0);
    }
    auto v = Make();
    std::vector<float> out[2] = {std::vector<float>(kBlocks * kBlock),
                                 std::vector<float>(kBlocks * kBlock)};
    std::vector<float> in[6];
    for (ULONG c = 0; c < 6; ++c)
        in[c].assign(x[c].begin(), x[c].end());
    for (ULONG b = 0; b < kBlocks; ++b) {
        const float* six[6];
        for (ULONG c = 0; c < 6; ++c)
            six[c] = in[c].data() + b * kBlock;
        v->Render(six, out[0].data() + b * kBlock, out[1].data() + b * kBlock);
    }
    const RenderOracle oracle(x);
    double worst = 0.0;
    for (ULONG o = 0; o < 2; ++o) {
        for (size_t n = 0; n < kBlocks * kBlock; n += 7)
            worst = std::max(worst, std::fabs(out[o][n] - oracle.Sample(o, long(n))));
    }
    // Sums of about 100 products of samples up to 8000: float rounding stays far below 0.1.
    EXPECT_LT(worst, 0.05);
}

// The whole path of Process on all eight channels in 128-frame calls, with samples that are not
// whole numbers: the trims (-2.5 dB on the five main channels, -4 dB on the LFE), the backs
// joining their sides, then the renderer as the oracle evaluates it; the output trails by 384
// frames. Float sums of samples up to 8000 stay far below 0.05 of the double ones.
TEST_F(SpeakerVirtualizerTest, ProcessMatchesDirectEvaluationOfEveryChannel) {
    auto v = Make();
    std::vector<float> in[8];
    spatial_test::FillNoise(in, 5 * kBlock, 8000.0f, 29);
    std::vector<float> out[2];
    spatial_test::ProcessInCalls(*v, in, out);
    // The renderer's inputs in float, as the frame makes them: left, right, centre, LFE, left
    // surround with the left back, right surround with the right back.
    const float trim = std::sqrt(std::pow(10.0f, -0.5f));
    const float lfeTrim = std::sqrt(std::pow(10.0f, -0.8f));
    std::vector<double> x[6];
    for (size_t n = 0; n < in[0].size(); ++n) {
        x[0].push_back(in[0][n] * trim);
        x[1].push_back(in[1][n] * trim);
        x[2].push_back(in[4][n] * trim);
        x[3].push_back(in[5][n] * lfeTrim);
        x[4].push_back(in[2][n] * trim + in[6][n]);
        x[5].push_back(in[3][n] * trim + in[7][n]);
    }
    const RenderOracle oracle(x);
    double worst = 0.0, peak = 0.0;
    for (ULONG o = 0; o < 2; ++o) {
        for (size_t n = 0; n + 384 < out[o].size(); n += 7) {
            const double expected = oracle.Sample(o, long(n));
            worst = std::max(worst, std::fabs(out[o][n + 384] - expected));
            peak = std::max(peak, std::fabs(expected));
        }
    }
    EXPECT_GT(peak, 1000.0);
    EXPECT_LT(worst, 0.05) << "peak " << peak;
}

// With 128-frame calls the output trails by 384 frames: three calls of the cleared buffers,
// then the first quarter of the rendered block.
TEST_F(SpeakerVirtualizerTest, OutputTrailsTheInputByOneBlockLessOneCall) {
    auto v = Make();
    std::vector<float> data(8 * 128, 0.0f);
    float* channels[8];
    for (ULONG c = 0; c < 8; ++c)
        channels[c] = data.data() + c * 128;
    std::vector<float> left;
    for (ULONG call = 0; call < 8; ++call) {
        std::fill(data.begin(), data.end(), 0.0f);
        if (call == 0)
            channels[4][0] = 1000.0f;  // the centre reaches both speakers after 460 samples
        ASSERT_EQ(v->Process(channels, channels, 128), 1u);
        left.insert(left.end(), channels[0], channels[0] + 128);
    }
    for (ULONG n = 0; n < 384; ++n)
        ASSERT_EQ(left[n], 0.0f) << n;
    const float trim = std::sqrt(std::pow(10.0f, -0.5f));
    EXPECT_NEAR(left[384 + 460], 1000.0f * trim * 0.707f, 1e-2);
}

TEST_F(SpeakerVirtualizerTest, RefusesCallsThatDoNotFitTheBlock) {
    auto v = Make();
    std::vector<float> data(8 * 1024, 5.0f);
    float* channels[8];
    for (ULONG c = 0; c < 8; ++c)
        channels[c] = data.data() + c * 1024;
    for (ULONG frames : {0u, 100u, 1024u})
        EXPECT_EQ(v->Process(channels, channels, frames), 0u) << frames;
    ASSERT_EQ(v->Process(channels, channels, 384), 0u);  // 384 does not divide 512
    for (float s : data)
        ASSERT_EQ(s, 5.0f);
}

// Front spread 1 moves the fronts entirely into the surround paths; beyond 1 it is held at 1.
TEST_F(SpeakerVirtualizerTest, FrontSpreadMovesTheFrontsIntoTheSurroundPaths) {
    const auto run = [&](float spread, ULONG channel) {
        engine.Parameters()->PutFloat(Words::kSpeakerFrontSpread, spread);
        auto v = Make();
        std::vector<float> data(8 * 512, 0.0f);
        float* channels[8];
        for (ULONG c = 0; c < 8; ++c)
            channels[c] = data.data() + c * 512;
        channels[channel][0] = 1000.0f;
        v->Process(channels, channels, 512);
        return std::vector<float>(channels[0], channels[0] + 512);
    };
    const std::vector<float> spreadFront = run(1.0f, 0);
    const std::vector<float> surround = run(0.0f, 2);
    const std::vector<float> tooWide = run(10.0f, 0);
    for (ULONG n = 0; n < 512; ++n) {
        ASSERT_NEAR(spreadFront[n], surround[n], 1e-3) << n;
        ASSERT_NEAR(tooWide[n], surround[n], 1e-3) << n;
    }
}

// The centre extractor follows the correlation of left and right: a mono signal drives it to
// its fastest smoothers and the gains (0.707, 0.707); silence keeps it near (0.5, 0.5).
TEST(VirtualizerModules, CentreExtractorGainsFollowCorrelation) {
    struct Case {
        const char* name;
        double rightSign;  // +1 mono, 0 silence on the right too
        bool silent;
        float gain;
    };
    const Case cases[] = {{"mono", 1.0, false, 0.707f}, {"silence", 0.0, true, 0.5f}};
    for (const Case& c : cases) {
        virtualizer::CentreExtractor extractor;
        extractor.Reset();
        extractor.SetLevel(1.0f);
        float x[512], y[512], out[512];
        for (ULONG b = 0; b < (c.silent ? 2000 : 40); ++b) {
            for (ULONG i = 0; i < 512; ++i) {
                const double s =
                    c.silent
                        ? 0.0
                        : 5000.0 * std::sin(2 * std::numbers::pi * 1000.0 * (b * 512 + i) / 48000);
                x[i] = float(s);
                y[i] = float(s * c.rightSign);
            }
            extractor.Process(x, y, out);
        }
        if (c.silent) {
            // The slow smoother has not reached its target after one block but does in the end.
            EXPECT_NEAR(extractor.GainX(), c.gain, 0.01) << c.name;
        } else {
            EXPECT_NEAR(extractor.GainX(), c.gain, 0.01) << c.name;
            EXPECT_NEAR(extractor.GainY(), c.gain, 0.01) << c.name;
        }
    }
}

// A loud low tone gains harmonics and stays below the limiter's ceiling.
TEST(VirtualizerModules, BassEnhancerAddsHarmonicsWithinTheLimit) {
    virtualizer::BassEnhancer bass;
    bass.Reset(32768.0f);
    bass.SetLevel(1.0f);
    std::vector<float> left, right;
    float l[512], r[512];
    for (ULONG b = 0; b < 60; ++b) {
        for (ULONG i = 0; i < 512; ++i)
            l[i] = r[i] =
                float(30000.0 * std::sin(2 * std::numbers::pi * 60.0 * (b * 512 + i) / 48000));
        bass.Process(l, r);
        left.insert(left.end(), l, l + 512);
    }
    const size_t from = 48000 / 2, count = 4800;
    double peak = 0.0;
    for (size_t n = from; n < left.size(); ++n)
        peak = std::max(peak, double(std::fabs(left[n])));
    EXPECT_LT(peak, 32768.0 * 0.95);
    const double fundamental = ToneAmplitude(left.data(), from, count, 60.0, 48000);
    const double second = ToneAmplitude(left.data(), from, count, 120.0, 48000);
    EXPECT_GT(fundamental, 10000.0);
    EXPECT_GT(second, fundamental * 0.01);
}

// The limiter against a plain evaluation of its rule: the peak of both channels over samples
// i to i + 32 drives the envelope (fast up, slow down), the mean of the last 32 envelopes sets
// the gain min(1, 0.85 full scale / mean), applied to the sample 32 behind.
TEST(VirtualizerModules, PeakLimiterFollowsItsRule) {
    constexpr ULONG kBlocks = 4, kLook = virtualizer::PeakLimiter::kLookAhead;
    constexpr ULONG kN = kBlocks * 512;
    std::vector<float> in[2] = {std::vector<float>(kN), std::vector<float>(kN)};
    Noise noise(3);
    for (ULONG n = 0; n < kN; ++n) {
        const float loud = (n / 300) % 2 == 0 ? 60000.0f : 8000.0f;  // bursts above the ceiling
        in[0][n] = loud * noise.Next();
        in[1][n] = loud * noise.Next();
    }
    virtualizer::PeakLimiter limiter;
    limiter.Reset(32768.0f);
    std::vector<float> out[2] = {in[0], in[1]};
    for (ULONG b = 0; b < kBlocks; ++b)
        limiter.Process(out[0].data() + b * 512, out[1].data() + b * 512);

    // The reference, sample by sample over the delayed signal (32 zeros first).
    const auto delayed = [&](ULONG c, long n) {
        return n < long(kLook) ? 0.0 : double(in[c][n - kLook]);
    };
    double envelope = 0.0, mean = 0.0;
    double ring[kLook] = {};
    ULONG index = 0;
    double worst = 0.0;
    for (ULONG i = 0; i < kN; ++i) {
        double p = 0.0;
        for (ULONG j = i; j <= i + kLook; ++j)
            p = std::max({p, std::fabs(delayed(0, long(j))), std::fabs(delayed(1, long(j)))});
        envelope = p > envelope ? 0.8 * envelope + 0.2 * p : 0.99 * envelope + 0.01 * p;
        mean = std::max(mean + (envelope - ring[index]) / kLook, 1e-11);
        ring[index] = envelope;
        index = (index + 1) % kLook;
        const double gain = std::min(1.0, 27852.8 / mean);
        for (ULONG c = 0; c < 2; ++c)
            worst = std::max(worst, std::fabs(out[c][i] - gain * delayed(c, long(i))));
    }
    EXPECT_LT(worst, 0.05);
}

}  // namespace
