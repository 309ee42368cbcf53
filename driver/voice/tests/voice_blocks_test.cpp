// Rate converters, input filters, windows, transforms and signal blocks of the voice engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "driver/voice/fir_lanes.h"
#include "driver/voice/frame_processor.h"
#include "driver/voice/signal_block.h"
#include "driver/voice/testing/voice_test_support.h"
#include "driver/voice/voice_resampler.h"
#include "driver/voice/voice_transforms.h"

namespace {

class LibraryHooks : public testing::Environment {
public:
    void SetUp() override { voicetest::InstallLibraryHooks(); }
};
const testing::Environment* const kHooks = testing::AddGlobalTestEnvironment(new LibraryHooks);

// Magnitude response of an IIR set at frequency f through a long sine.
double ToneGainDb(CIirFilter& filter, double f, double rate) {
    std::vector<float> x(8000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(std::sin(2.0 * M_PI * f * double(i) / rate));
    filter.Filter(x.data(), LONG(x.size()));
    const float out = voicetest::Rms(x.data() + 4000, 4000);
    return 20.0 * std::log10(out / std::sqrt(0.5));
}

TEST(VoiceResampler, TableIsAKaiserSincWithUnitGain) {
    const float* h = CVoiceResampler::Coefficients();
    EXPECT_NEAR(h[35], 1.0f / 3.0f, 1e-7f);
    for (int k = 35 + 3; k < 71; k += 3) {
        EXPECT_NEAR(h[k], 0.0f, 1e-7f) << k;
        EXPECT_NEAR(h[70 - k], 0.0f, 1e-7f) << k;
    }
    EXPECT_NEAR(std::accumulate(h, h + 71, 0.0), 0.99966, 2e-4);
}

TEST(VoiceResampler, ConstantSettlesThroughBothDirections) {
    CVoiceResampler down;
    CVoiceResampler up;
    std::vector<float> ones(3 * 200, 1.0f);
    std::vector<float> low(200);
    std::vector<float> high(600);
    down.Decimate(ones.data(), low.data(), LONG(ones.size()));
    EXPECT_NEAR(low.back(), 1.0f, 1e-3f);
    up.Interpolate(low.data(), high.data(), LONG(low.size()));
    for (int i = 500; i < 600; ++i)
        EXPECT_NEAR(high[size_t(i)], 1.0f, 3e-3f) << i;
    // A count of 0 writes nothing and changes nothing.
    float untouched = 42.0f;
    down.Decimate(ones.data(), &untouched, 0);
    up.Interpolate(ones.data(), &untouched, 0);
    EXPECT_EQ(untouched, 42.0f);
}

TEST(VoiceResampler, BlocksFilterAsOneSignalAcrossTheRingWrap) {
    // One call and many small calls (the ring wraps many times) give the same samples.
    std::vector<float> x = voicetest::WhiteNoise(3 * 1000, 1000.0f, 3);
    CVoiceResampler whole;
    CVoiceResampler pieces;
    std::vector<float> a(1000);
    std::vector<float> b(1000);
    whole.Decimate(x.data(), a.data(), 3000);
    for (int i = 0; i < 1000; i += 10)
        pieces.Decimate(x.data() + 3 * i, b.data() + i, 30);
    EXPECT_EQ(a, b);
}

TEST(IirFilter, BuiltInSetsHaveTheirResponses) {
    struct Case {
        LONG kind;
        ULONG filterRate;
        double rate;
        double frequency;
        double expectDb;
        double tolerance;
    };
    const Case cases[] = {
        {0, 16000, 16000.0, 100.0, -4.3, 0.3},   {0, 8000, 8000.0, 100.0, -4.3, 0.3},
        {0, 16000, 16000.0, 1000.0, 0.0, 0.1},   {1, 16000, 16000.0, 3800.0, -12.8, 0.5},
        {1, 16000, 16000.0, 4000.0, -29.2, 1.0}, {1, 16000, 16000.0, 1000.0, 0.0, 0.6},
        {7, 16000, 16000.0, 1000.0, 0.0, 1e-4},
    };
    for (const auto& c : cases) {
        CIirFilter filter(c.kind, c.filterRate);
        EXPECT_NEAR(ToneGainDb(filter, c.frequency, c.rate), c.expectDb, c.tolerance)
            << "kind " << c.kind << " at " << c.frequency;
    }
}

TEST(IirFilter, SideBySideLanesGiveEveryFilterThePlainLoopsSamples) {
    // Up to four filters of one order (each with its own coefficients) side by side, against the
    // plain loop on twins of them, over blocks of uneven lengths so that the histories pass
    // between calls; to the bit. Order 3 has no lanes and takes the plain loop.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (LONG order : {3, 4, 6, 7, 9, 10, 11}) {
        for (LONG count = 1; count <= 4; ++count) {
            std::vector<std::unique_ptr<CIirFilter>> lanes, plain;
            std::vector<std::vector<float>> signals;
            for (LONG c = 0; c < count; ++c) {
                // A stable feedback: small coefficients after the leading 1.
                std::vector<float> b(static_cast<size_t>(order));
                std::vector<float> a(static_cast<size_t>(order));
                for (LONG k = 0; k < order; ++k) {
                    b[size_t(k)] = u(rng);
                    a[size_t(k)] = k == 0 ? 1.0f : 0.3f * u(rng) / float(order);
                }
                lanes.push_back(std::make_unique<CIirFilter>());
                plain.push_back(std::make_unique<CIirFilter>());
                lanes.back()->SetCoefficients(b.data(), order, a.data(), order);
                plain.back()->SetCoefficients(b.data(), order, a.data(), order);
                signals.push_back(voicetest::WhiteNoise(700, 1000.0f, uint32_t(20 + c)));
            }
            std::vector<std::vector<float>> outLanes = signals, outPlain = signals;
            LONG at = 0;
            for (LONG block : {1, 5, 64, 130, 500}) {
                CIirFilter* filters[4] = {};
                float* inputs[4] = {};
                float* outputs[4] = {};
                for (LONG c = 0; c < count; ++c) {
                    filters[c] = lanes[size_t(c)].get();
                    inputs[c] = signals[size_t(c)].data() + at;
                    // Half the filters write elsewhere, half in place.
                    outputs[c] = c % 2 ? nullptr : outLanes[size_t(c)].data() + at;
                    plain[size_t(c)]->FilterPlain(signals[size_t(c)].data() + at, block,
                                                  outPlain[size_t(c)].data() + at);
                }
                std::vector<std::vector<float>> before = signals;
                CIirFilter::FilterSideBySide(filters, inputs, outputs, count, block);
                for (LONG c = 1; c < count; c += 2)
                    std::copy_n(signals[size_t(c)].begin() + at, block,
                                outLanes[size_t(c)].begin() + at);
                signals = before;
                at += block;
            }
            EXPECT_EQ(outLanes, outPlain) << "order " << order << ", " << count << " filters";
        }
    }
}

TEST(Windows, SqrtHannRampsArePowerComplementary) {
    std::vector<float> w(512);
    MakeSqrtHannWindow(w.data(), 256, 512);
    EXPECT_NEAR(w[0], std::sin(M_PI / 512.0), 1e-6);
    EXPECT_EQ(w[511], 0.0f);
    for (int j = 0; j < 256; ++j)
        EXPECT_NEAR(w[size_t(j)] * w[size_t(j)] + w[size_t(256 + j)] * w[size_t(256 + j)], 1.0,
                    1e-6)
            << j;
    std::vector<float> flat(10);
    MakeSqrtHannWindow(flat.data(), 2, 10);
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(flat[size_t(i)], 1.0f);
    std::vector<float> hann(7);
    MakeHannWindow(hann.data(), 7);
    EXPECT_NEAR(hann[3], 1.0f, 1e-6f);
    EXPECT_GT(hann[0], 0.0f);
}

TEST(VoiceTransforms, ForwardUsesThePositiveExponentAndInverseUndoesIt) {
    CVoiceTransforms t;
    const LONG n = 64;
    std::vector<float> re(n, 0.0f), im(n, 0.0f);
    re[1] = 1.0f;
    t.ForwardFft(re.data(), im.data(), n);
    for (LONG k = 0; k < n; ++k) {
        EXPECT_NEAR(re[size_t(k)], std::cos(2.0 * M_PI * k / n), 1e-5) << k;
        EXPECT_NEAR(im[size_t(k)], std::sin(2.0 * M_PI * k / n), 1e-5) << k;
    }
    std::vector<float> frame = voicetest::WhiteNoise(512, 1000.0f, 9);
    std::vector<float> r = frame, i(512);
    t.ForwardFft(r.data(), i.data(), 512);
    t.InverseFft(r.data(), i.data(), 512);
    for (size_t k = 0; k < 512; ++k)
        EXPECT_NEAR(r[k], frame[k], 1e-2f) << k;
}

TEST(VoiceTransforms, CacheMovesSizesInUseToTheFront) {
    CVoiceTransforms t;
    std::vector<float> re(1024, 1.0f), im(1024, 0.0f);
    ASSERT_EQ(t.TransformCached(re.data(), im.data(), re.data(), im.data(), 1024), 1024);
    EXPECT_EQ(t.SizeAt(0), 1024u);
    EXPECT_EQ(t.SizeAt(7), 512u);  // the others moved down one place
    ASSERT_EQ(t.TransformCached(re.data(), im.data(), re.data(), im.data(), 512), 512);
    EXPECT_EQ(t.SizeAt(0), 512u);
    EXPECT_EQ(t.SizeAt(1), 1024u);
    // A size within the first five places stays where it is.
    ASSERT_EQ(t.TransformCached(re.data(), im.data(), re.data(), im.data(), 8), 8);
    EXPECT_EQ(t.SizeAt(0), 512u);
    // A size outside the thirteen computes nothing.
    std::vector<float> before = re;
    EXPECT_EQ(t.TransformCached(re.data(), im.data(), re.data(), im.data(), 320), 0);
    EXPECT_EQ(re, before);
}

TEST(VoiceTransforms, VectorHelpersKeepTheirOperandOrder) {
    const float a[3] = {1.0f, 2.0f, 3.0f};
    const float b[3] = {4.0f, 8.0f, 0.5f};
    float d[3];
    VectorSubtract(a, b, d, 3);
    EXPECT_EQ(d[0], 3.0f);  // b - a
    VectorDivide(a, b, d, 3);
    EXPECT_EQ(d[1], 0.25f);
    CVoiceTransforms t;
    t.DivideWithFloor(a, b, d, 1.0f, 3);
    EXPECT_EQ(d[2], 3.0f);
    float x[3] = {0.0f, 4.0f, 9.0f};
    const float y[3] = {2.0f, 0.5f, 0.5f};
    VectorPower(x, y, 3);
    EXPECT_NEAR(x[0], 1e-10f, 1e-12f);  // raised to 1e-5 before the power
    EXPECT_NEAR(x[1], 2.0f, 1e-5f);
    float neg[2] = {-2.0f, 4.0f};
    const float two[2] = {2.0f, 0.5f};
    VectorPower(neg, two, 2);
    EXPECT_NEAR(neg[0], 4.0f, 1e-5f);
    EXPECT_NEAR(neg[1], 2.0f, 1e-5f);
}

// The power is exp(y log x) as the maths library gives it, to the bit, whatever the size of the
// exponent: the smallest exponents, whose powers are exactly 1, skip the library's calls.
TEST(VoiceTransforms, PowersKeepTheLibrarysBitsDownToTheSmallestExponents) {
    const float bases[] = {0.0f, 1e-5f, 3e-4f,  0.1f,  0.999f, 1.0f,
                           1.5f, 10.0f, 340.0f, 1e20f, 3.4e38f};
    const float exponents[] = {0.0f,     -0.0f,  1e-45f,  1e-38f,  1e-20f, 1.5e-10f,
                               1.6e-10f, 2e-10f, 1e-9f,   1e-8f,   3e-8f,  1e-7f,
                               0.3f,     1.0f,   -1e-12f, -2e-10f, -0.5f};
    std::vector<float> x;
    std::vector<float> y;
    for (float b : bases) {
        for (float e : exponents) {
            x.push_back(b);
            y.push_back(e);
        }
    }
    std::vector<float> expected(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const float base = x[i] < 1e-5f ? 1e-5f : x[i];
        expected[i] = std::exp(y[i] * std::log(base));
    }
    VectorPower(x.data(), y.data(), LONG(x.size()));
    for (size_t i = 0; i < x.size(); ++i) {
        uint32_t got = 0;
        uint32_t want = 0;
        std::memcpy(&got, &x[i], sizeof got);
        std::memcpy(&want, &expected[i], sizeof want);
        EXPECT_EQ(got, want) << "base " << bases[i / std::size(exponents)] << ", exponent " << y[i];
    }
    // An infinite base keeps the library's answer even under the smallest exponent.
    float inf[2] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
    const float tiny[2] = {1e-12f, 0.0f};
    VectorPower(inf, tiny, 2);
    EXPECT_EQ(inf[0], std::exp(1e-12f * std::log(std::numeric_limits<float>::infinity())));
    EXPECT_TRUE(std::isnan(inf[1]));  // 0 * log(inf)
}

TEST(FftTransform, SizeChangesRebuildOnlyWhenNeeded) {
    CFftTransform fft;
    EXPECT_EQ(fft.SetSize(512), 512);
    EXPECT_EQ(fft.Prepare(), 0);
    EXPECT_EQ(fft.SetSize(512), 9);  // nothing changed: the order comes back
    EXPECT_EQ(fft.Prepare(), -1);
    EXPECT_EQ(fft.SetSize(600), 9);  // the next lower power of two
    EXPECT_EQ(fft.SetSize(1024), 1024);
    EXPECT_EQ(fft.Size(), 1024);
    EXPECT_EQ(fft.SetSize(1), 10);
}

TEST(AdaptiveFir, LineMovesBackWithoutABreakInTheOutput) {
    const LONG L = 8;
    CAdaptiveFir fir(L);
    ASSERT_TRUE(fir.IsValid());
    fir.Push(1.0f);
    EXPECT_EQ(fir.Output(), 0.0f);
    fir.Advance();
    for (LONG i = 0; i < L; ++i)
        fir.Coefficients()[i] = float(i + 1);
    // A ramp input: the output is a fixed function of the last L samples, whatever the place of
    // the window in the line; run past several moves and compare with a direct sum.
    std::vector<float> x;
    x.push_back(1.0f);
    for (int n = 1; n < 200; ++n) {
        const float v = std::sin(0.1f * float(n));
        x.push_back(v);
        fir.Push(v);
        const float y = fir.Output();
        float expect = 0.0f;
        for (LONG k = 0; k < L; ++k) {
            const long idx = long(x.size()) - long(L) + k;
            if (idx >= 0)
                expect += float(k + 1) * x[size_t(idx)];
        }
        ASSERT_NEAR(y, expect, 1e-4f) << n;
        float energy = 0.0f;
        for (LONG k = 0; k < L; ++k) {
            const long idx = long(x.size()) - long(L) + k;
            if (idx >= 0)
                energy += x[size_t(idx)] * x[size_t(idx)];
        }
        ASSERT_NEAR(fir.Energy(), energy, 1e-3f) << n;
        fir.Advance();
    }
}

TEST(AdaptiveFir, DivergenceCompareTheOlderHalfWithTheNewer) {
    CAdaptiveFir fir(8);
    EXPECT_EQ(fir.IsDiverged(), 0);  // all zero: 0 > 0 is false
    float* w = fir.Coefficients();
    w[6] = 1.0f;
    w[1] = 0.4f;
    EXPECT_EQ(fir.IsDiverged(), 0);
    w[1] = -0.6f;
    EXPECT_EQ(fir.IsDiverged(), -1);
}

// The lanes' sum against the exact one and across vector widths; the update to the bit.
TEST(FirLanes, EveryWidthSumsTheSameLanesAndUpdatesLikeThePlainLoop) {
    const LONG lengths[] = {1, 3, 8, 24, 31, 32, 40, 96, 192, 512, 1000, 1024};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (LONG n : lengths) {
        std::vector<float> w(static_cast<size_t>(n));
        std::vector<float> x(static_cast<size_t>(n) + 1);
        for (auto& v : w)
            v = u(rng) * 0.1f;
        for (auto& v : x)
            v = u(rng) * 3000.0f;
        const float step = 1e-7f;
        // previous window = x, window = x + 1, as in the delay line.
        std::vector<float> updated(static_cast<size_t>(n));
        double exact = 0.0;
        double magnitude = 0.0;
        for (LONG k = 0; k < n; ++k) {
            // With fused multiply-adds the update rounds once.
            updated[size_t(k)] = voice::FirLanesFuse() ? std::fma(step, x[size_t(k)], w[size_t(k)])
                                                       : w[size_t(k)] + step * x[size_t(k)];
            exact += double(updated[size_t(k)]) * double(x[size_t(k) + 1]);
            magnitude += std::fabs(double(updated[size_t(k)]) * double(x[size_t(k) + 1]));
        }
        // A lane adds ceil(n / 32) products in turn, then five pairwise steps.
        const double bound = (double(n + 31) / 32.0 + 6.0) * std::ldexp(1.0, -24) * magnitude;
        std::vector<uint32_t> first;
        for (size_t width : {size_t(4), size_t(8), size_t(16)}) {
            const size_t previous = voice::LimitFirVectorWidth(width);
            const bool available = voice::FirVectorWidth() == width;
            std::vector<float> lanes = w;
            const float fused =
                available ? voice::FirUpdateAndSum(lanes.data(), x.data(), step, x.data() + 1, n)
                          : 0.0f;
            const float sum = available ? voice::FirSum(updated.data(), x.data() + 1, n) : 0.0f;
            std::vector<float> apart = w;
            if (available)
                voice::FirUpdate(apart.data(), x.data(), step, n);
            voice::LimitFirVectorWidth(previous);
            if (!available)
                continue;
            EXPECT_EQ(lanes, updated) << n << " taps, width " << width;
            EXPECT_EQ(apart, updated) << n << " taps, width " << width;
            EXPECT_EQ(fused, sum) << n << " taps, width " << width;
            EXPECT_NEAR(sum, exact, bound) << n << " taps, width " << width;
            uint32_t bits = 0;
            std::memcpy(&bits, &sum, sizeof bits);
            first.push_back(bits);
            EXPECT_EQ(bits, first.front()) << n << " taps, width " << width;
        }
    }
}

TEST(AdaptiveFir, LanesFollowThePlainLoopsWithinTheirRounding) {
    // The same pushes and steps through the plain loops and through the lanes, across several
    // moves of the line, adapting on two samples of three: each prior output differs by no more
    // than the sums' rounding, and the coefficients by no more than the updates' (equal to the
    // bit where the lanes do not fuse the update).
    for (LONG taps : {LONG(24), LONG(96), LONG(512)}) {
        CAdaptiveFir plain(taps);
        CAdaptiveFir lanes(taps);
        const std::vector<float> x = voicetest::WhiteNoise(size_t(8 * taps), 3000.0f, 5);
        const std::vector<float> steps = voicetest::WhiteNoise(x.size(), 1e-9f, 6);
        for (size_t n = 0; n < x.size(); ++n) {
            const size_t previous = voice::LimitFirVectorWidth(1);
            plain.Push(x[n]);
            const float yPlain = plain.Output();
            double magnitude = 0.0;
            for (LONG k = 0; k < taps; ++k)
                magnitude += std::fabs(double(plain.Window()[k]) * double(plain.Coefficients()[k]));
            if (n % 3 != 0)
                plain.Adapt(steps[n]);
            plain.Advance();
            voice::LimitFirVectorWidth(previous);
            lanes.Push(x[n]);
            const float yLanes = lanes.Output();
            if (n % 3 != 0)
                lanes.Adapt(steps[n]);
            lanes.Advance();
            const double error = std::fabs(double(yLanes) - double(yPlain));
            ASSERT_LE(error, double(taps) * std::ldexp(1.0, -23) * magnitude + 1e-30)
                << taps << " taps, sample " << n;
        }
        const std::vector<float> a(plain.Coefficients(), plain.Coefficients() + taps);
        const std::vector<float> b(lanes.Coefficients(), lanes.Coefficients() + taps);
        if (voice::FirLanesFuse()) {
            double scale = 1e-30;
            for (float v : a)
                scale = std::max(scale, double(std::fabs(v)));
            const double updates = double(x.size()) * 2.0 / 3.0;
            for (LONG k = 0; k < taps; ++k)
                ASSERT_NEAR(a[size_t(k)], b[size_t(k)], updates * std::ldexp(1.0, -23) * scale)
                    << taps << " taps, coefficient " << k;
        } else {
            EXPECT_EQ(a, b) << taps << " taps";
        }
        EXPECT_EQ(plain.Energy(), lanes.Energy()) << taps << " taps";
    }
}

// Several windows per pass: each sum has the bits FirSum gives it, for every count and length.
TEST(FirLanes, SumsOverConsecutiveWindowsEachRoundAsALoneSum) {
    const LONG lengths[] = {1, 5, 24, 33, 192, 512};
    const LONG counts[] = {1, 2, 3, 4, 5, 7, 9, 64};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (size_t width : {size_t(4), size_t(8), size_t(16)}) {
        const size_t previous = voice::LimitFirVectorWidth(width);
        if (voice::FirVectorWidth() != width) {
            voice::LimitFirVectorWidth(previous);
            continue;
        }
        for (LONG n : lengths) {
            std::vector<float> w(static_cast<size_t>(n));
            std::vector<float> x(static_cast<size_t>(n + 64));
            for (auto& v : w)
                v = u(rng) * 0.1f;
            for (auto& v : x)
                v = u(rng) * 3000.0f;
            for (LONG count : counts) {
                std::vector<float> each(static_cast<size_t>(count));
                voice::FirSumEach(w.data(), x.data(), n, count, each.data());
                for (LONG j = 0; j < count; ++j)
                    EXPECT_EQ(each[size_t(j)], voice::FirSum(w.data(), x.data() + j, n))
                        << n << " taps, window " << j << " of " << count << ", width " << width;
            }
        }
        voice::LimitFirVectorWidth(previous);
    }
}

// A block run makes the updates that Push, Output, Adapt and Advance make one sample at a time,
// to the bit: adapting samples alone and in runs, stretches without updates long and short,
// samples that replace a coefficient between their output and their update, across moves of
// the line, at every width and with the plain loops. The outputs are the same to the bit with
// the plain loops; in the lanes, the second sample of a shared pass has its output from the
// first one's step and the windows' cross sum, within the sums' rounding.
TEST(AdaptiveFir, BlockRunsFollowTheSampleBySampleCalls) {
    for (size_t width : {size_t(1), size_t(4), size_t(8), size_t(16)}) {
        const size_t previous = voice::LimitFirVectorWidth(width);
        if (width != 1 && voice::FirVectorWidth() != width) {
            voice::LimitFirVectorWidth(previous);
            continue;
        }
        for (LONG taps : {LONG(3), LONG(24), LONG(192), LONG(512)}) {
            CAdaptiveFir single(taps);
            CAdaptiveFir block(taps);
            const size_t total = size_t(6 * taps + 700);
            const std::vector<float> x = voicetest::WhiteNoise(total, 3000.0f, 21);
            const std::vector<float> steps = voicetest::WhiteNoise(total, 1e-9f, 22);
            // Adapting on samples whose position in a slow pattern says so: alone, in runs
            // and with long gaps; every 50th sample halves the first coefficient after its
            // output.
            const auto adapts = [](size_t n) { return n % 97 < 40 ? n % 3 != 0 : n % 11 == 0; };
            const auto replaces = [](size_t n) { return n % 50 == 49; };
            std::vector<float> expected(total);
            std::vector<double> bound(total);
            float lastStep = 0.0f;
            for (size_t n = 0; n < total; ++n) {
                single.Push(x[n]);
                expected[n] = single.Output();
                double magnitude = 0.0;
                for (LONG k = 0; k < taps; ++k)
                    magnitude +=
                        std::fabs(double(single.Window()[k]) * double(single.Coefficients()[k]));
                bound[n] = double(taps) * std::ldexp(1.0, -23) *
                               (magnitude + std::fabs(double(lastStep)) * single.Energy()) +
                           std::ldexp(std::fabs(double(expected[n])), -22) + 1e-30;
                if (replaces(n))
                    single.Coefficients()[0] *= 0.5f;
                lastStep = adapts(n) ? steps[n] : 0.0f;
                if (adapts(n))
                    expected[n] = single.Adapt(steps[n]);
                single.Advance();
            }
            std::vector<float> got(total);
            size_t start = 0;
            for (size_t length : {size_t(1), size_t(255), size_t(64), size_t(3), size_t(256)}) {
                while (start < total) {
                    const LONG n = LONG(std::min(length, total - start));
                    block.Run(
                        x.data() + start, n,
                        [&](LONG i) {
                            const size_t at = start + size_t(i);
                            if (replaces(at))
                                return int(CAdaptiveFir::kAlone);
                            return adapts(at) ? int(CAdaptiveFir::kMayUpdate)
                                              : int(CAdaptiveFir::kHolds);
                        },
                        [&](LONG i, float prior, float energy, bool adapting, float& step) {
                            const size_t at = start + size_t(i);
                            got[at] = prior;
                            if (replaces(at))
                                block.Coefficients()[0] *= 0.5f;
                            if (!adapting || !adapts(at))
                                return false;
                            step = steps[at];
                            got[at] = prior + step * energy;
                            return true;
                        });
                    start += size_t(n);
                    if (length != 256)
                        break;
                }
            }
            if (width == 1) {
                EXPECT_EQ(got, expected) << taps << " taps";
            } else {
                for (size_t n = 0; n < total; ++n)
                    ASSERT_NEAR(got[n], expected[n], bound[n])
                        << taps << " taps, width " << width << ", sample " << n;
            }
            const std::vector<float> a(single.Coefficients(), single.Coefficients() + taps);
            const std::vector<float> b(block.Coefficients(), block.Coefficients() + taps);
            EXPECT_EQ(a, b) << taps << " taps, width " << width;
        }
        voice::LimitFirVectorWidth(previous);
    }
}

// A filter whose block runs are held to narrower vectors gives the same outputs and coefficients,
// bit for bit, as one on the widest vectors the processor has.
TEST(AdaptiveFir, BlockRunsOnNarrowerLanesKeepEveryBit) {
    for (LONG taps : {LONG(24), LONG(40), LONG(192)}) {
        const size_t total = size_t(8 * taps + 600);
        const std::vector<float> x = voicetest::WhiteNoise(total, 3000.0f, 31);
        const std::vector<float> steps = voicetest::WhiteNoise(total, 1e-9f, 32);
        const auto run = [&](size_t widest, std::vector<float>& out) {
            CAdaptiveFir fir(taps);
            if (widest != 0)
                fir.LimitLanes(widest);
            out.assign(total, 0.0f);
            for (size_t start = 0; start < total; start += 256) {
                const LONG n = LONG(std::min(size_t(256), total - start));
                fir.Run(
                    x.data() + start, n,
                    [&](LONG i) {
                        const size_t at = start + size_t(i);
                        return at % 89 < 50 ? int(CAdaptiveFir::kMayUpdate)
                                            : int(CAdaptiveFir::kHolds);
                    },
                    [&](LONG i, float prior, float energy, bool adapting, float& step) {
                        const size_t at = start + size_t(i);
                        out[at] = prior;
                        if (!adapting)
                            return false;
                        step = steps[at];
                        out[at] = prior + step * energy;
                        return true;
                    });
            }
            return std::vector<float>(fir.Coefficients(), fir.Coefficients() + taps);
        };
        std::vector<float> widestOut;
        const std::vector<float> widest = run(0, widestOut);
        for (size_t limit : {size_t(8), size_t(4)}) {
            std::vector<float> out;
            const std::vector<float> coefficients = run(limit, out);
            EXPECT_EQ(0, std::memcmp(out.data(), widestOut.data(), sizeof(float) * total))
                << taps << " taps, at most " << limit << " floats";
            EXPECT_EQ(0, std::memcmp(coefficients.data(), widest.data(), sizeof(float) * taps))
                << taps << " taps, at most " << limit << " floats";
        }
    }
}

class CountingProcessor : public CFrameProcessor {
public:
    CountingProcessor(CVoiceTransforms* t, ULONG rate, ULONG twoBand)
        : CFrameProcessor(t, rate, 1, 32.0f, 16.0f, twoBand, 1000.0f) {}
    void Process(float* output, float* input0, float*, float*) override {
        ++hops;
        for (LONG i = 0; i < m_hopPerBand; ++i)
            output[i] = input0[i];
        m_fillPosition = 0;
    }
    int hops = 0;
    float FullScale() const { return m_fullScale; }
};

TEST(FrameProcessor, HopsAreGatheredAndReturnedOneHopLate) {
    CVoiceTransforms t;
    CountingProcessor p(&t, 16000, 0);
    ASSERT_TRUE(p.IsBuilt());
    EXPECT_EQ(p.FullScale(), 32768.0f);
    p.SetInputHighPass(0);
    std::vector<float> in(600);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = float(i + 1);
    std::vector<float> out(600, -1.0f);
    EXPECT_EQ(p.ProcessBlock(100, out.data(), in.data(), nullptr, nullptr), 0);
    EXPECT_EQ(out[99], 0.0f);  // the previous (empty) hop
    EXPECT_EQ(p.ProcessBlock(500, out.data() + 100, in.data() + 100, nullptr, nullptr), 2);
    EXPECT_EQ(p.hops, 2);
    // Sample i of the output is input sample i - 256.
    for (size_t i = 256; i < 600; ++i)
        ASSERT_EQ(out[i], in[i - 256]) << i;
}

TEST(FrameProcessor, TwoBandModeHalvesTheRateOnlyAt16k) {
    CVoiceTransforms t;
    CountingProcessor two(&t, 16000, 1);
    EXPECT_EQ(two.BandRate(), 8000u);
    EXPECT_EQ(two.HopLength(), 128);
    EXPECT_EQ(two.FrameLength(), 256);
    CountingProcessor other(&t, 8000, 1);
    EXPECT_EQ(other.BandRate(), 8000u);
    EXPECT_EQ(other.BandCount(), 1u);
    EXPECT_EQ(other.HopLength(), 128);
    // A 1 kHz tone passes the band split at its level; a 6 kHz tone is dropped.
    for (double f : {1000.0, 6000.0}) {
        CountingProcessor p(&t, 16000, 1);
        p.SetInputHighPass(0);
        std::vector<float> in(16000), out(16000);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = float(std::sin(2.0 * M_PI * f * double(i) / 16000.0));
        p.ProcessBlock(16000, out.data(), in.data(), nullptr, nullptr);
        const float level = voicetest::Rms(out.data() + 8000, 8000) / std::sqrt(0.5f);
        if (f < 4000.0)
            EXPECT_NEAR(level, 1.0f, 0.1f);
        else
            EXPECT_LT(level, 0.05f);
    }
}

}  // namespace
