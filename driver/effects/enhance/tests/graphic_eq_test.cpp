// The ten-band equaliser and its level meters, on an engine's parameter block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <utility>
#include <vector>

#include "driver/effects/enhance/graphic_eq.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/testing/engine_fixture.h"
#include "platform/dsp/float_vectors.h"

namespace {

using enhance_test::Db;
using enhance_test::FusedSwitch;
using enhance_test::Signal;
using enhance_test::Tone;
using enhance_test::ToneLevel;
using Words = DspParameterBlock;

constexpr LONG kMinus96Db = -96 * 65536;
constexpr LONG kBlock = 128;

// H(e^jw) of band k of a coefficient set.
std::complex<double> Band(LONG set, LONG k, double w) {
    const double a = CGraphicEq::Coefficients(set, 0)[k];
    const double b = CGraphicEq::Coefficients(set, 1)[k];
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    return (1.0 - z2) / (1.0 + a * z1 + b * z2);
}

// The frequency (radians per sample) where C x |H| of band k peaks.
double PeakOf(LONG set, LONG k) {
    double at = 0.0;
    double lo = 0.0, hi = M_PI;
    for (int pass = 0; pass < 3; ++pass) {
        double best = 0.0;
        const double step = (hi - lo) / 2000.0;
        for (int i = 1; i < 2000; ++i) {
            const double w = lo + step * i;
            const double m = std::abs(Band(set, k, w));
            if (m > best) {
                best = m;
                at = w;
            }
        }
        lo = at - step;
        hi = at + step;
    }
    return at;
}

class GraphicEqTest : public EngineFixture {
protected:
    DspParameterBlock* WordsOf() const { return Impl()->GetParameterBlock(); }

    void SetGain(ULONG channel, ULONG band, double db) {
        WordsOf()->PutLong(Words::kEqApplied + 10 * channel + band, static_cast<LONG>(db * 65536));
        WordsOf()->SetMark(Words::kEqMark, 1u << channel);
    }

    // An equaliser at the engine's internal rate bound to eight block buffers, as the render
    // mixer binds its working channels.
    void Make(ULONG rate, LONG channels) {
        ASSERT_EQ(Impl()->SetOutputRate(rate, rate), 0);
        for (ULONG c = 0; c < 8; ++c) {
            work[c].assign(kBlock, 0.0f);
            bound[c] = work[c].data();
        }
        eq.Init(bound, channels, Impl());
        eq.ResetGainCache();
    }

    // Streams whole blocks of the signals (channel c = signals[c]) through the equaliser.
    void Stream(std::vector<Signal>& signals) {
        const size_t n = signals[0].size();
        for (size_t at = 0; at + kBlock <= n; at += kBlock) {
            for (ULONG c = 0; c < signals.size(); ++c)
                std::copy(signals[c].begin() + at, signals[c].begin() + at + kBlock,
                          work[c].begin());
            eq.Process(kBlock);
            for (ULONG c = 0; c < signals.size(); ++c)
                std::copy(work[c].begin(), work[c].end(), signals[c].begin() + at);
        }
    }

    std::vector<LONG> Meters() const {
        std::vector<LONG> out(10);
        for (ULONG k = 0; k < 10; ++k)
            out[k] = WordsOf()->GetLong(Words::kLevelMeters + k);
        return out;
    }

    Signal work[8];
    float* bound[8] = {};
    CGraphicEq eq;
};

}  // namespace

TEST_F(GraphicEqTest, BandResponsesFollowTheResonatorsAtEveryRate) {
    struct RateCase {
        ULONG rate;
        LONG set;
    };
    const RateCase rates[] = {{44100, 1}, {48000, 1}, {96000, 2}, {192000, 3}};
    const double gainDb = 12.0;
    // The channels filter independently, each with its own gains: every filtered channel (all
    // but the LFE) carries one band's test at once, so a rate needs two runs, not ten.
    const ULONG channels[] = {0, 1, 2, 3, 4, 6, 7};
    for (const RateCase& r : rates) {
        for (LONG firstBand = 0; firstBand < CGraphicEq::kBands; firstBand += 7) {
            Make(r.rate, 8);
            WordsOf()->PutWord(Words::kEqOn, 1);
            // Long enough for the narrowest resonator to settle, then measured.
            const size_t n = static_cast<size_t>(r.rate / 2) / kBlock * kBlock;
            std::vector<Signal> x(8, Signal(n, 0.0f));
            std::vector<std::pair<LONG, ULONG>> tests;  // band, channel
            for (LONG k = firstBand; k < std::min<LONG>(firstBand + 7, CGraphicEq::kBands); ++k) {
                const ULONG ch = channels[k - firstBand];
                for (LONG b = 0; b < CGraphicEq::kBands; ++b)
                    SetGain(ch, static_cast<ULONG>(b), b == k ? gainDb : 0.0);
                x[ch] = Tone(PeakOf(r.set, k) * r.rate / (2.0 * M_PI), r.rate, n, 1000.0);
                tests.emplace_back(k, ch);
            }
            Stream(x);
            EXPECT_EQ(eq.GetCoefficientSet(), r.set);
            for (const auto& [k, ch] : tests) {
                const double w = PeakOf(r.set, k);
                const double hertz = w * r.rate / (2.0 * M_PI);
                const double measured = Db(ToneLevel(x[ch], hertz, r.rate, n / 2, n / 2) / 1000.0);
                const double g =
                    (std::pow(10.0, gainDb / 20.0) - 1.0) * CGraphicEq::Coefficients(r.set, 2)[k];
                const double designed = Db(std::abs(1.0 + g * Band(r.set, k, w)));
                EXPECT_NEAR(measured, designed, 0.05) << r.rate << " band " << k << " at " << hertz;
                // The set's scale puts C x |H| at about -5 dB at the centre (0.562), which makes
                // a band setting of +12 dB read about +8.5 dB there; bands 0, 8 and 9 of the
                // tables sit off that figure, by the amounts the tables give.
                const double scaled =
                    CGraphicEq::Coefficients(r.set, 2)[k] * std::abs(Band(r.set, k, w));
                if (k >= 1 && k <= 7) {
                    EXPECT_NEAR(Db(scaled), Db(0.562), 0.5) << r.rate << " band " << k;
                }
            }
        }
    }
}

TEST_F(GraphicEqTest, CentreScaleOfTheOuterBandsAtFortyFourOne) {
    // The figures the meters are built around: C x |H| at the peak of each band of set 1.
    const double expected[10] = {0.675, 0.562, 0.562, 0.562, 0.562,
                                 0.562, 0.562, 0.562, 0.506, 0.900};
    for (LONG k = 0; k < CGraphicEq::kBands; ++k) {
        const double scaled =
            CGraphicEq::Coefficients(1, 2)[k] * std::abs(Band(1, k, PeakOf(1, k)));
        EXPECT_NEAR(scaled, expected[k], 0.004) << k;
    }
}

TEST_F(GraphicEqTest, ZeroGainsPassBitExactWhileTheMetersFollow) {
    Make(48000, 2);
    WordsOf()->PutWord(Words::kEqOn, 1);
    const Signal input = enhance_test::WhiteNoise(20 * kBlock, 3000.0, 7);
    std::vector<Signal> x{input, input};
    Stream(x);
    EXPECT_EQ(x[0], input);
    EXPECT_EQ(x[1], input);
    for (LONG m : Meters())
        EXPECT_GT(m, kMinus96Db);
}

TEST_F(GraphicEqTest, MetersReadAFullScaleSineAtTheBandCentres) {
    // Equaliser off, meters on: the samples pass untouched and a full-scale sine at a band's
    // centre reads about 0 dB on that band. Bands 0, 8 and 9 sit where the tables put them
    // (band 0 high and held at 0 dB, band 8 about 0.9 dB low, band 9 corrected by its 1/1.6).
    struct Case {
        LONG band;
        double low;
        double high;
    };
    const Case cases[] = {{0, -0.01, 0.0}, {1, -0.5, 0.0},  {3, -0.5, 0.0}, {5, -0.5, 0.0},
                          {7, -0.5, 0.0},  {8, -1.4, -0.4}, {9, -0.6, 0.0}};
    for (const Case& c : cases) {
        Make(44100, 1);
        WordsOf()->PutWord(Words::kEqOn, 0);
        WordsOf()->PutWord(Words::kLevelMetersOn, 1);
        const double hertz = PeakOf(1, c.band) * 44100 / (2.0 * M_PI);
        const Signal input = Tone(hertz, 44100, 60 * kBlock, 32767.0);
        std::vector<Signal> x{input};
        Stream(x);
        EXPECT_EQ(x[0], input);
        const double db = Meters()[static_cast<size_t>(c.band)] / 65536.0;
        EXPECT_GE(db, c.low) << c.band;
        EXPECT_LE(db, c.high) << c.band;
    }
}

TEST_F(GraphicEqTest, MetersScaleWithTheGainAndTheSmartVolume) {
    Make(48000, 1);
    WordsOf()->PutWord(Words::kEqOn, 1);
    WordsOf()->PutWord(Words::kLevelMetersOn, 1);
    const double hertz = PeakOf(1, 4) * 48000 / (2.0 * M_PI);
    std::vector<Signal> quiet{Tone(hertz, 48000, 40 * kBlock, 3276.7)};
    Stream(quiet);
    const double flat = Meters()[4] / 65536.0;
    EXPECT_NEAR(flat, -20.0, 0.5);
    // The meter weights the band by C + g: +6 dB on band 4 of channel 0 reads about 6 dB more
    // of that band (C x 10^(6/20) over C).
    SetGain(0, 4, 6.0);
    std::vector<Signal> boosted{Tone(hertz, 48000, 40 * kBlock, 3276.7)};
    eq.ResetGainCache();
    Stream(boosted);
    EXPECT_NEAR(Meters()[4] / 65536.0 - flat, 6.0, 0.3);
    // The smart volume's published gain of the peak's channel scales every reading.
    SetGain(0, 4, 0.0);
    WordsOf()->PutFloat(Words::kEnhancementState0, 0.5f);
    std::vector<Signal> halved{Tone(hertz, 48000, 40 * kBlock, 3276.7)};
    eq.ResetGainCache();
    Stream(halved);
    EXPECT_NEAR(Meters()[4] / 65536.0 - flat, Db(0.5), 0.1);
}

TEST_F(GraphicEqTest, LowFrequencyEffectsChannelIsLeftAlone) {
    Make(48000, 6);
    WordsOf()->PutWord(Words::kEqOn, 1);
    WordsOf()->PutWord(Words::kLevelMetersOn, 1);
    for (ULONG c = 0; c < 6; ++c)
        SetGain(c, 1, 12.0);
    std::vector<Signal> x(6, Signal(20 * kBlock, 0.0f));
    const Signal lfe = Tone(60.0, 48000, 20 * kBlock, 20000.0);
    x[5] = lfe;
    Stream(x);
    EXPECT_EQ(x[5], lfe);
    for (LONG m : Meters())
        EXPECT_EQ(m, kMinus96Db);
    EXPECT_EQ(eq.GetBandGain(5, 1), eq.GetBandGain(0, 1));  // its gains are kept, never used
}

TEST_F(GraphicEqTest, WithBothWordsOffNothingChanges) {
    Make(48000, 1);
    WordsOf()->PutWord(Words::kEqOn, 1);
    WordsOf()->PutWord(Words::kLevelMetersOn, 1);
    SetGain(0, 6, -12.0);
    std::vector<Signal> x{Tone(1000.0, 48000, 4 * kBlock, 8000.0)};
    Stream(x);
    const std::vector<LONG> meters = Meters();
    WordsOf()->PutWord(Words::kEqOn, 0);
    WordsOf()->PutWord(Words::kLevelMetersOn, 0);
    SetGain(0, 6, 3.0);
    const Signal input = Tone(2000.0, 48000, 4 * kBlock, 8000.0);
    std::vector<Signal> y{input};
    Stream(y);
    EXPECT_EQ(y[0], input);
    EXPECT_EQ(Meters(), meters);
    // The mark waits for the next block that runs.
    EXPECT_NE(WordsOf()->GetWord(Words::kEqMark) & 1u, 0u);
}

TEST_F(GraphicEqTest, MeterHoldsItsPeakForTwentyBlocks) {
    Make(48000, 1);
    WordsOf()->PutWord(Words::kLevelMetersOn, 1);
    std::vector<Signal> loud{Tone(1000.0, 48000, kBlock, 16000.0)};
    Stream(loud);
    const LONG held = Meters()[5];
    EXPECT_GT(held, -10 * 65536);
    // Silence after the tone: the resonators ring down, but the peak is held for 20 blocks in
    // all, the loud one included, and then falls.
    std::vector<LONG> band5;
    for (int b = 0; b < 25; ++b) {
        std::vector<Signal> silent{Signal(kBlock, 0.0f)};
        Stream(silent);
        band5.push_back(Meters()[5]);
    }
    for (int b = 0; b < 19; ++b)
        EXPECT_EQ(band5[static_cast<size_t>(b)], held) << b;
    EXPECT_LT(band5[19], held);
    EXPECT_EQ(band5[24], kMinus96Db);
}

TEST_F(GraphicEqTest, CoefficientSetFollowsTheInternalRate) {
    const std::pair<ULONG, LONG> cases[] = {{44100, 1}, {48000, 1}, {96000, 2}, {192000, 3}};
    for (const auto& c : cases) {
        Make(c.first, 2);
        EXPECT_EQ(eq.GetCoefficientSet(), c.second) << c.first;
    }
}

TEST_F(GraphicEqTest, AGainChangeRecomputesOnlyItsChannel) {
    Make(48000, 2);
    WordsOf()->PutWord(Words::kEqOn, 1);
    std::vector<Signal> x(2, Signal(kBlock, 0.0f));
    Stream(x);
    // Init marked every channel of the count; the first block took both.
    EXPECT_EQ(WordsOf()->GetWord(Words::kEqMark), 0u);
    WordsOf()->PutLong(Words::kEqApplied + 0 * 10 + 2, 6 * 65536);
    WordsOf()->PutLong(Words::kEqApplied + 1 * 10 + 2, 6 * 65536);
    WordsOf()->SetMark(Words::kEqMark, 0x2 | 0x40);  // channel 1, and channel 6 beyond the count
    Stream(x);
    EXPECT_EQ(eq.GetBandGain(0, 2), 0.0f);
    EXPECT_FLOAT_EQ(eq.GetBandGain(1, 2), static_cast<float>((std::pow(10.0, 6.0 / 20) - 1) *
                                                             CGraphicEq::Coefficients(1, 2)[2]));
    EXPECT_EQ(WordsOf()->GetWord(Words::kEqMark), 0x40u);
}

namespace {

// The equaliser one channel and one sample at a time, as the lanes must compute it: the same
// operations in the same order, so the floats and meters agree exactly.
struct ChannelByChannelEq {
    float s1[8][10] = {};
    float s2[8][10] = {};

    static LONG MeterDb(float v) {
        if (v == 0.0f)
            return kMinus96Db;
        if (v >= 1.0f)
            return 0;
        const double d = 20.0 * std::log10(static_cast<double>(v));
        return d < -96.0 ? kMinus96Db : static_cast<LONG>(d * 65536.0);
    }

    // Filters the block in place and gives the meters of the block alone.
    std::vector<LONG> Process(const CGraphicEq& eq, const DspParameterBlock& words,
                              std::vector<Signal>& x, size_t frames, bool equalising) {
        const LONG set = eq.GetCoefficientSet();
        const float* a = CGraphicEq::Coefficients(set, 0);
        const float* b = CGraphicEq::Coefficients(set, 1);
        const float* c = CGraphicEq::Coefficients(set, 2);
        float peaks[10] = {};
        LONG peakChannels[10] = {};
        for (LONG n = 0; n < static_cast<LONG>(x.size()); ++n) {
            if (n == CGraphicEq::kLfeChannel)
                continue;
            float peak[10] = {};
            for (size_t i = 0; i < frames; ++i) {
                const float in = x[size_t(n)][i];
                float sum = 0.0f;
                for (LONG k = 0; k < 10; ++k) {
                    const float w = (in - s1[n][k] * a[k]) - s2[n][k] * b[k];
                    const float band = w - s2[n][k];
                    peak[k] = band > peak[k] ? band : peak[k];
                    s2[n][k] = s1[n][k];
                    s1[n][k] = w;
                    sum += eq.GetBandGain(n, k) * band;
                }
                if (equalising)
                    x[size_t(n)][i] = in + sum;
            }
            for (LONG k = 0; k < 10; ++k) {
                if (peak[k] > peaks[k]) {
                    peaks[k] = peak[k];
                    peakChannels[k] = n;
                }
            }
        }
        std::vector<LONG> meters(10);
        for (LONG k = 0; k < 10; ++k) {
            float p = k == 9 ? peaks[k] / 1.6f : peaks[k];
            p *= equalising ? c[k] + eq.GetBandGain(0, k) : c[k];
            const float smart =
                words.GetFloat(Words::kEnhancementState0 + static_cast<ULONG>(peakChannels[k]));
            meters[size_t(k)] = MeterDb(p / 18360.0f * smart);
        }
        return meters;
    }
};

}  // namespace

// The equaliser's vector width for one test, given back however the test ends.
struct WidthLimit {
    explicit WidthLimit(size_t width) : previous(plat::vec::LimitFloatWidth(width)) {}
    ~WidthLimit() { plat::vec::LimitFloatWidth(previous); }
    size_t previous;
};

TEST_F(GraphicEqTest, EveryChannelCountMatchesTheChannelByChannelForm) {
    // The unfused paths, exactly.
    const FusedSwitch unfused(false);
    // Blocks of every shape the lanes handle: whole groups of four samples, a remainder, one
    // sample; every channel count, so groups run full, part-filled and in pairs, and eight lanes
    // as one vector where the processor has them, and five steps of sixteen lanes where it has
    // AVX-512.
    const size_t sizes[] = {128, 37, 64, 1, 3, 128, 90, 6};
    for (const size_t width : {4, 8, 16}) {
        const WidthLimit limit(width);
        for (const ULONG rate : {48000u, 96000u}) {
            for (LONG channels = 1; channels <= 8; ++channels) {
                for (const bool equalising : {true, false}) {
                    Make(rate, channels);
                    WordsOf()->PutWord(Words::kEqOn, equalising ? 1 : 0);
                    WordsOf()->PutWord(Words::kLevelMetersOn, 1);
                    for (LONG n = 0; n < 8; ++n) {
                        for (ULONG k = 0; k < 10; ++k)
                            SetGain(ULONG(n), k, double((n * 7 + LONG(k) * 5) % 25) - 12.0);
                        WordsOf()->PutFloat(Words::kEnhancementState0 + ULONG(n),
                                            1.0f - 0.05f * float(n));
                    }
                    ChannelByChannelEq reference;
                    unsigned seed = 1;
                    for (const size_t frames : sizes) {
                        std::vector<Signal> x;
                        for (LONG n = 0; n < channels; ++n) {
                            Signal s =
                                enhance_test::WhiteNoise(frames, 2000.0 + 1500.0 * n, seed++);
                            const Signal tone = Tone(300.0 * (n + 1), rate, frames, 9000.0);
                            for (size_t i = 0; i < frames; ++i)
                                s[i] += tone[i];
                            x.push_back(s);
                        }
                        for (LONG n = 0; n < channels; ++n)
                            std::copy(x[size_t(n)].begin(), x[size_t(n)].end(), work[n].begin());
                        eq.ResetGainCache();  // so the meters read this block alone
                        eq.Process(LONG(frames));
                        const std::vector<LONG> expected =
                            reference.Process(eq, *WordsOf(), x, frames, equalising);
                        for (LONG n = 0; n < channels; ++n) {
                            const Signal got(work[n].begin(), work[n].begin() + LONG(frames));
                            ASSERT_EQ(got, x[size_t(n)])
                                << "width " << width << ", " << rate << " Hz, " << channels
                                << " channels, channel " << n << ", block of " << frames
                                << ", equalising " << equalising;
                        }
                        EXPECT_EQ(Meters(), expected) << rate << " Hz, " << channels << " channels";
                    }
                }
            }
        }
    }
}

// The equaliser in double from the same float coefficients and gains: the filter both the
// fused and the unfused float paths round. The narrow low bands' states reach about 60000 times
// their input, and a band is the difference of two such states, so either float path is some
// tenths of a 16-bit step from this form; the fused one must be no further from it.
struct DoubleEq {
    double s1[8][10] = {};
    double s2[8][10] = {};

    void Process(const CGraphicEq& eq, std::vector<std::vector<double>>& x, size_t frames) {
        const LONG set = eq.GetCoefficientSet();
        const float* a = CGraphicEq::Coefficients(set, 0);
        const float* b = CGraphicEq::Coefficients(set, 1);
        for (LONG n = 0; n < static_cast<LONG>(x.size()); ++n) {
            if (n == CGraphicEq::kLfeChannel)
                continue;
            for (size_t i = 0; i < frames; ++i) {
                const double in = x[size_t(n)][i];
                double sum = 0.0;
                for (LONG k = 0; k < 10; ++k) {
                    const double w = in - s1[n][k] * double(a[k]) - s2[n][k] * double(b[k]);
                    sum += double(eq.GetBandGain(n, k)) * (w - s2[n][k]);
                    s2[n][k] = s1[n][k];
                    s1[n][k] = w;
                }
                x[size_t(n)][i] = in + sum;
            }
        }
    }
};

// Where the processor has AVX-512 and FMA, the sixteen-lane path fuses each product into its
// subtraction or sum. Over a long run of loud noise and low tones at every gain from -12 to
// +12 dB, with the states carried over blocks of every shape, its output is no further from the
// double form than the unfused path's (about half as far), and within 4 steps at 48 kHz, 16 at
// 96 kHz, where the bands are narrower; a wrong coefficient, band, gain or order of the states
// is far outside that.
TEST_F(GraphicEqTest, FusedPathsStayAsCloseToTheDoubleFormAsTheUnfusedOnes) {
    if (plat::vec::ProcessorFloatWidth() < 16 || !enhance::FusedArithmetic())
        GTEST_SKIP() << "the processor has no fused 512-bit arithmetic";
    const size_t sizes[] = {128, 37, 64, 1, 3, 128, 90, 6, 128, 128};
    for (const ULONG rate : {48000u, 96000u}) {
        double worst[2] = {};
        for (const bool fusing : {false, true}) {
            const FusedSwitch fused(fusing);
            Make(rate, 8);
            WordsOf()->PutWord(Words::kEqOn, 1);
            for (LONG n = 0; n < 8; ++n) {
                for (ULONG k = 0; k < 10; ++k)
                    SetGain(ULONG(n), k, double((n * 7 + LONG(k) * 5) % 25) - 12.0);
            }
            DoubleEq reference;
            unsigned seed = 1;
            for (int round = 0; round < 40; ++round) {
                for (const size_t frames : sizes) {
                    std::vector<std::vector<double>> x;
                    for (LONG n = 0; n < 8; ++n) {
                        Signal s = enhance_test::WhiteNoise(frames, 3000.0 + 1500.0 * n, seed++);
                        const Signal tone = Tone(40.0 * (n + 1), rate, frames, 12000.0);
                        for (size_t i = 0; i < frames; ++i)
                            s[i] += tone[i];
                        std::copy(s.begin(), s.end(), work[n].begin());
                        x.emplace_back(s.begin(), s.end());
                    }
                    eq.Process(LONG(frames));
                    reference.Process(eq, x, frames);
                    for (LONG n = 0; n < 8; ++n) {
                        for (size_t i = 0; i < frames; ++i) {
                            const double d = std::abs(double(work[n][i]) - x[size_t(n)][i]);
                            // A NaN counts as the worst.
                            worst[fusing] = d <= worst[fusing] ? worst[fusing] : d;
                        }
                    }
                }
            }
        }
        // In 16-bit steps: the engine's floats are on that scale.
        std::printf("%u Hz: worst from the double form, unfused %.3g, fused %.3g (16-bit steps)\n",
                    rate, worst[0], worst[1]);
        EXPECT_LE(worst[1], worst[0]) << rate << " Hz";
        EXPECT_LE(worst[1], rate == 48000u ? 4.0 : 16.0) << rate << " Hz";
    }
}
