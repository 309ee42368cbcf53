// The adaptive volume's loudness pieces: sections moved between rates, the K-weighting against
// the response of the 48 kHz filters as published, the band split, the low-energy ratio, the
// slope and the gated loudness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "driver/effects/enhance/loudness_primitives.h"
#include "driver/effects/enhance/tests/enhance_signals.h"

namespace {

std::complex<double> SectionResponse(double b0, double b1, double b2, double a1, double a2,
                                     double hertz, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hertz / rate);
    const std::complex<double> z2 = z1 * z1;
    return (b0 + b1 * z1 + b2 * z2) / (1.0 + a1 * z1 + a2 * z2);
}

double SectionDb(const BiquadSection& s, double hertz, double rate) {
    return 20.0 * std::log10(std::abs(SectionResponse(s.b0, s.b1, s.b2, s.a1, s.a2, hertz, rate)));
}

// The K-weighting as published for 48 kHz, in double precision from the published digits:
// the curve every rate's filters must follow.
double PublishedKWeightingDb(double hertz) {
    const std::complex<double> shelf =
        SectionResponse(1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                        0.73248077421585, hertz, 48000.0);
    const std::complex<double> highPass =
        SectionResponse(1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621, hertz, 48000.0);
    return 20.0 * std::log10(std::abs(shelf * highPass));
}

}  // namespace

TEST(LoudnessPrimitives, SectionsMoveBetweenRatesThroughTheirPrototype) {
    // Equal rates copy the coefficients bit for bit.
    float a1, a2, b0, b1, b2;
    const KWeightingDesign& s = kKWeightingStage1;
    ConvertBiquadRate(s.a[0], s.a[1], s.b[0], s.b[1], s.b[2], 48000.0f, &a1, &a2, &b0, &b1, &b2,
                      48000.0f);
    EXPECT_EQ(a1, s.a[0]);
    EXPECT_EQ(a2, s.a[1]);
    EXPECT_EQ(b0, s.b[0]);
    EXPECT_EQ(b1, s.b[1]);
    EXPECT_EQ(b2, s.b[2]);

    // The band split's Butterworth sections keep their corners (-3.01 dB) and their gain far
    // from it at every rate.
    for (ULONG rate : {32000u, 44100u, 48000u, 96000u, 192000u}) {
        for (LONG k = 0; k < kBandSplitCorners; ++k) {
            const double corner = 1000.0 * (1 << k);
            const BiquadSection low =
                MakeSectionForRate(kBandSplitLowPass[k].b, kBandSplitLowPass[k].a, rate);
            const BiquadSection high =
                MakeSectionForRate(kBandSplitHighPass[k].b, kBandSplitHighPass[k].a, rate);
            EXPECT_NEAR(SectionDb(low, corner, rate), -3.0103, 0.01) << rate << " " << corner;
            EXPECT_NEAR(SectionDb(high, corner, rate), -3.0103, 0.01) << rate << " " << corner;
            EXPECT_NEAR(SectionDb(low, corner / 20, rate), 0.0, 0.01) << rate;
            EXPECT_NEAR(SectionDb(high, std::min(corner * 8, rate * 0.45), rate), 0.0, 0.05)
                << rate;
        }
    }
}

TEST(LoudnessPrimitives, KWeightingFollowsThePublishedResponseAtEveryRate) {
    // The sections at each rate against the published 48 kHz curve, from 10 Hz to 20 kHz.
    // Below 25 Hz the high-pass's poles sit so close to 1 that single precision moves its
    // response by up to two hundredths of a decibel; everywhere else the moved sections follow
    // the curve within five thousandths.
    const double hertz[] = {10,   20,   31.5, 50,    100,   200,   500,  997,
                            2000, 4000, 8000, 10000, 12000, 16000, 20000};
    for (ULONG rate : {48000u, 44100u, 96000u}) {
        const BiquadSection stage1 =
            MakeSectionForRate(kKWeightingStage1.b, kKWeightingStage1.a, rate);
        const BiquadSection stage2 =
            MakeSectionForRate(kKWeightingStage2.b, kKWeightingStage2.a, rate);
        const auto at = [&](double f) {
            return SectionDb(stage1, f, rate) + SectionDb(stage2, f, rate);
        };
        for (double f : hertz)
            EXPECT_NEAR(at(f), PublishedKWeightingDb(f), f < 25 ? 0.02 : 0.005) << rate << " " << f;
        // The landmarks of the curve: +0.691 dB at 997 Hz (what loudness units take off), the
        // shelf's plateau near +4 dB, and -6 dB at the high-pass's corner near 38 Hz.
        EXPECT_NEAR(at(997.0), 0.691, 0.005) << rate;
        EXPECT_NEAR(at(15000.0), 4.0, 0.1) << rate;
        EXPECT_NEAR(at(38.0), -6.0, 0.05) << rate;
    }
}

TEST(LoudnessPrimitives, SectionsRunInPlaceAndCarryTheirState) {
    BiquadSection section =
        MakeSectionForRate(kBandSplitLowPass[0].b, kBandSplitLowPass[0].a, 48000);
    BiquadSection split = section;
    std::vector<float> x(300);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i * i)));
    std::vector<float> whole(x.size());
    ProcessBiquad(x.data(), whole.data(), 300, &section);
    std::vector<float> pieces = x;
    ProcessBiquad(pieces.data(), pieces.data(), 100, &split);
    ProcessBiquad(pieces.data() + 100, pieces.data() + 100, 200, &split);
    EXPECT_EQ(pieces, whole);
    // The transposed direct form II by hand, for the first samples.
    double s1 = 0, s2 = 0;
    const BiquadSection& c = split;
    for (int i = 0; i < 5; ++i) {
        const double y = c.b0 * x[i] + s1;
        s1 = c.b1 * x[i] + s2 - c.a1 * y;
        s2 = c.b2 * x[i] - c.a2 * y;
        EXPECT_NEAR(whole[i], y, 1e-7) << i;
    }
}

// A section of float coefficients run in double, from the states it is made with.
struct DoubleSection {
    double b0, b1, b2, a1, a2, s1, s2;
    explicit DoubleSection(const BiquadSection& s)
        : b0(s.b0), b1(s.b1), b2(s.b2), a1(s.a1), a2(s.a2), s1(s.s1), s2(s.s2) {}
    void Run(const std::vector<double>& in, std::vector<double>& out) {
        for (size_t i = 0; i < in.size(); ++i) {
            const double x = in[i];
            const double y = b0 * x + s1;
            s1 = b1 * x + s2 - a1 * y;
            s2 = b2 * x - a2 * y;
            out[i] = y;
        }
    }
};

TEST(LoudnessPrimitives, WeightAndSplitIsTheEightSectionsInTurn) {
    // The one-pass K-weighting and band split gives what the sections give one after another,
    // and carries the same states from frame to frame: unfused bit for bit. With fused
    // multiply-adds (where the processor has them) each of its five outputs is no further from
    // the sections run in double than the float sections in turn are (their poles near 1 carry
    // the rounding on from sample to sample, about 1e-3 of full scale in the weighted signal);
    // a wrong coefficient, state or pipeline step is far outside that.
    for (const bool fusing : {false, true}) {
        const enhance_test::FusedSwitch fused(fusing);
        if (fusing && !enhance::FusedArithmetic())
            continue;  // the processor has no fused multiply-add
        // Worst distance from the double form of the weighted signal and the four bands: of the
        // sections in turn, and of WeightAndSplit.
        double inTurn[5] = {}, together[5] = {};
        const auto further = [](double& worst, double d) { worst = d <= worst ? worst : d; };
        for (ULONG rate : {44100u, 48000u, 96000u}) {
            BiquadSection sequential[8], joined[8];
            sequential[0] = MakeSectionForRate(kKWeightingStage1.b, kKWeightingStage1.a, rate);
            sequential[1] = MakeSectionForRate(kKWeightingStage2.b, kKWeightingStage2.a, rate);
            for (LONG c = 0; c < kBandSplitCorners; ++c) {
                sequential[2 + 2 * c] =
                    MakeSectionForRate(kBandSplitLowPass[c].b, kBandSplitLowPass[c].a, rate);
                sequential[3 + 2 * c] =
                    MakeSectionForRate(kBandSplitHighPass[c].b, kBandSplitHighPass[c].a, rate);
            }
            std::copy(std::begin(sequential), std::end(sequential), std::begin(joined));
            std::vector<DoubleSection> exact(std::begin(sequential), std::end(sequential));
            // Frames shorter than the sections' pipeline as well as whole 10 ms frames, then a
            // second of them.
            std::vector<size_t> lengths = {480, 1, 2, 3, 4, 7, 441};
            lengths.insert(lengths.end(), 100, 480);
            int frame = 0;
            for (size_t length : lengths) {
                ++frame;
                std::vector<float> x(length);
                for (size_t i = 0; i < x.size(); ++i)
                    x[i] =
                        static_cast<float>(std::sin(0.003 * static_cast<double>(i * (i + frame))));
                std::vector<float> y = x;
                std::vector<double> w(x.begin(), x.end());
                std::vector<std::vector<float>> expected(4, std::vector<float>(x.size()));
                std::vector<std::vector<float>> got = expected;
                std::vector<std::vector<double>> bandsInDouble(4, std::vector<double>(x.size()));
                const LONG n = static_cast<LONG>(x.size());
                ProcessBiquad(x.data(), x.data(), n, &sequential[0]);
                ProcessBiquad(x.data(), x.data(), n, &sequential[1]);
                ProcessBiquad(x.data(), expected[0].data(), n, &sequential[2]);
                ProcessBiquad(x.data(), expected[1].data(), n, &sequential[3]);
                ProcessBiquad(expected[1].data(), expected[1].data(), n, &sequential[4]);
                ProcessBiquad(x.data(), expected[2].data(), n, &sequential[5]);
                ProcessBiquad(expected[2].data(), expected[2].data(), n, &sequential[6]);
                ProcessBiquad(x.data(), expected[3].data(), n, &sequential[7]);
                exact[0].Run(w, w);
                exact[1].Run(w, w);
                exact[2].Run(w, bandsInDouble[0]);
                exact[3].Run(w, bandsInDouble[1]);
                exact[4].Run(bandsInDouble[1], bandsInDouble[1]);
                exact[5].Run(w, bandsInDouble[2]);
                exact[6].Run(bandsInDouble[2], bandsInDouble[2]);
                exact[7].Run(w, bandsInDouble[3]);
                float* const bands[4] = {got[0].data(), got[1].data(), got[2].data(),
                                         got[3].data()};
                BiquadSection* const k[2] = {&joined[0], &joined[1]};
                BiquadSection* const split[6] = {&joined[2], &joined[3], &joined[4],
                                                 &joined[5], &joined[6], &joined[7]};
                WeightAndSplit(y.data(), bands, n, k, split);
                if (!fusing) {
                    EXPECT_EQ(y, x) << rate << " frame " << frame;
                    EXPECT_EQ(got, expected) << rate << " frame " << frame;
                    continue;
                }
                for (size_t i = 0; i < x.size(); ++i) {
                    further(inTurn[0], std::abs(double(x[i]) - w[i]));
                    further(together[0], std::abs(double(y[i]) - w[i]));
                    for (size_t b = 0; b < 4; ++b) {
                        const double want = bandsInDouble[b][i];
                        further(inTurn[1 + b], std::abs(double(expected[b][i]) - want));
                        further(together[1 + b], std::abs(double(got[b][i]) - want));
                    }
                }
            }
        }
        for (size_t out = 0; fusing && out < 5; ++out) {
            std::printf("output %zu: %.3g of full scale from the double form, in turn %.3g\n", out,
                        together[out], inTurn[out]);
            EXPECT_LE(together[out], inTurn[out]) << "output " << out;
            EXPECT_LE(together[out], out <= 1 ? 1e-3 : 2e-5) << "output " << out;
        }
    }
}

TEST(LoudnessPrimitives, LowEnergyRatioOfWindows) {
    constexpr LONG H = 1002;
    struct Case {
        const char* name;
        std::vector<float> window;  // oldest first, ending at the end slot
        float ratio;
        float mean;
    };
    std::vector<float> spike(100, 0.0f);
    spike[40] = 1.0f;
    std::vector<float> halves(100, 1.0f);
    for (size_t i = 0; i < 30; ++i)
        halves[i] = 0.2f;  // mean 0.76: 0.2 is below 0.38
    const Case cases[] = {
        {"all equal", std::vector<float>(100, 0.25f), 0.0f, 0.25f},
        {"one frame of energy", spike, 0.99f, 0.01f},
        {"silence", std::vector<float>(100, 0.0f), 0.0f, 0.0f},
        {"thirty low frames", halves, 0.3f, 0.76f},
    };
    for (const Case& c : cases) {
        // Placed across the ring's end, so the window wraps.
        std::vector<float> ring(H, 7.0f);
        const LONG end = 30;
        for (LONG k = 0; k < 100; ++k)
            ring[static_cast<size_t>((end - 99 + k + H) % H)] = c.window[static_cast<size_t>(k)];
        const LowEnergyRatio ler = cb_STE2LER(ring.data(), H, end, 100);
        EXPECT_NEAR(ler.ratio, c.ratio, 1e-6) << c.name;
        EXPECT_NEAR(ler.mean, c.mean, 1e-6) << c.name;
    }
    const std::vector<float> ring(H, 1.0f);
    EXPECT_EQ(cb_STE2LER(ring.data(), 0, 0, 100).ratio, -1.0f);
    EXPECT_EQ(cb_STE2LER(ring.data(), H, 0, 0).ratio, -1.0f);
}

TEST(LoudnessPrimitives, FourRingsSideBySideAreEachRingAlone) {
    // Energies of every size (below the floor, zeros, large, a NaN), windows of every length up
    // to the whole ring, ends that make the window wrap, and the refused sizes: each ring's
    // ratio and mean are the floats cb_STE2LER gives it alone.
    constexpr LONG H = 1002;
    std::vector<float> rings(4 * H);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> exponent(-12.0f, 9.0f), tiny(-12.0f, -7.2f);
    for (size_t i = 0; i < rings.size(); ++i) {
        // The third ring so quiet that the floor decides what is low.
        const float e = i / H == 2 ? tiny(rng) : exponent(rng);
        rings[i] = i % 97 == 0 ? 0.0f : std::pow(10.0f, e);
    }
    rings[H + 17] = std::nanf("");
    const auto same = [](float x, float y) { return std::memcmp(&x, &y, sizeof x) == 0; };
    for (const LONG window : {1, 2, 99, 100, 101, 1001, 1002}) {
        for (const LONG end : {0, 30, 99, 500, 1001, 1002, -5}) {
            LowEnergyRatio four[4];
            cb_STE2LER4(rings.data(), H, end, window, four);
            for (LONG b = 0; b < 4; ++b) {
                const LowEnergyRatio alone = cb_STE2LER(rings.data() + b * H, H, end, window);
                EXPECT_TRUE(same(four[b].ratio, alone.ratio) && same(four[b].mean, alone.mean))
                    << "ring " << b << ", window " << window << ", end " << end << ": "
                    << four[b].ratio << " " << four[b].mean << " against " << alone.ratio << " "
                    << alone.mean;
            }
        }
    }
    LowEnergyRatio refused[4];
    cb_STE2LER4(rings.data(), 0, 0, 100, refused);
    EXPECT_EQ(refused[3].ratio, -1.0f);
    cb_STE2LER4(rings.data(), H, 0, 0, refused);
    EXPECT_EQ(refused[0].ratio, -1.0f);
}

TEST(LoudnessPrimitives, SlopeOfAHistory) {
    constexpr LONG H = 1002;
    std::vector<float> rising(H);
    for (LONG k = 0; k < H; ++k)
        rising[static_cast<size_t>(k)] = -40.0f + static_cast<float>((k + 5) % H);
    // 1 dB per slot gives 2.0; centred on slot 0 the span wraps to slots H-2 and H-1.
    EXPECT_NEAR(LoudnessSlope(rising.data(), H, 500, 2), 2.0f, 1e-5);
    std::vector<float> flat(H, -23.0f);
    EXPECT_EQ(LoudnessSlope(flat.data(), H, 0, 2), 0.0f);
    std::vector<float> wrapped(H, 0.0f);
    for (LONG k = -2; k <= 2; ++k)
        wrapped[static_cast<size_t>((k + H) % H)] = static_cast<float>(3 * k);
    EXPECT_NEAR(LoudnessSlope(wrapped.data(), H, 0, 2), 6.0f, 1e-5);
}

TEST(LoudnessPrimitives, GatedLoudnessOfSpans) {
    constexpr LONG H = 1002;
    const auto dbOf = [](double p) { return 10.0 * std::log10(p + 2.220446e-16); };
    struct Case {
        const char* name;
        std::vector<double> powers;
        double expected;
    };
    const double loud = 1e-2, quiet = 1e-4, silent = 1e-9;
    const Case cases[] = {
        // Every value at or below -70 dB: the plain mean of all powers.
        {"all below the absolute gate", {silent, 2 * silent, silent, 0.9e-7}, dbOf(23.5e-9)},
        // The absolute gate drops the silent slots; 10 log10(mean) - 8 is above the quiet slots
        // (-40 dB against -20 - 8 = -28 dB), so only the loud ones count.
        {"relative gate drops quiet slots", {loud, loud, quiet, quiet, silent}, dbOf(loud)},
        // Quiet within 8 dB of the gated mean stays in.
        {"within the relative gate", {loud, 0.3 * loud, silent}, dbOf(0.65 * loud)},
    };
    for (const Case& c : cases) {
        std::vector<float> powers(H, 0.5f), loudness(H, 10.0f);
        const LONG start = H - 2;  // the span wraps
        for (size_t k = 0; k < c.powers.size(); ++k) {
            const size_t slot = (static_cast<size_t>(start) + k) % H;
            powers[slot] = static_cast<float>(c.powers[k]);
            loudness[slot] = static_cast<float>(dbOf(c.powers[k]));
        }
        const LONG end = static_cast<LONG>((static_cast<size_t>(start) + c.powers.size() - 1) % H);
        EXPECT_NEAR(GatedLoudness(powers.data(), loudness.data(), H, start, end), c.expected, 1e-4)
            << c.name;
    }
}
