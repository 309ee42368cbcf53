#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "driver/effects/spatial/allpass_crossover.h"
#include "driver/effects/spatial/dsp_no_op.h"
#include "driver/effects/spatial/one_pole_lowpass.h"
#include "driver/effects/spatial/tests/spatial_signal.h"
#include "platform/dsp/float_vectors.h"

using spatial_test::Db;
using spatial_test::Sine;
using spatial_test::ToneAmplitude;

namespace {

constexpr double kRate = 48000.0;

struct BandLevels {
    double lowDb;
    double highDb;
};

// One second to settle, one second measured: whole periods of every test tone.
BandLevels MeasureCrossover(float cutoff, double frequency) {
    CAllpassCrossover crossover(cutoff, static_cast<float>(kRate));
    const size_t frames = 2 * static_cast<size_t>(kRate);
    std::vector<float> input = Sine(frequency, kRate, frames);
    std::vector<float> high(frames), low(frames);
    crossover.Process(input.data(), high.data(), low.data(), static_cast<ULONG>(frames));
    const size_t half = frames / 2;
    return {Db(ToneAmplitude(low.data(), half, half, frequency, kRate)),
            Db(ToneAmplitude(high.data(), half, half, frequency, kRate))};
}

}  // namespace

TEST(CAllpassCrossoverTest, BandsArePowerComplementaryWithTheirFigures) {
    struct Case {
        double frequency;
        double lowDb;  // NAN: only the complement is checked
        double highDb;
    };
    const Case cases[] = {
        {80.0, -3.0103, -3.0103},  // the cut-off
        {40.0, -0.0017, -33.98},   // an octave below
        {160.0, -33.98, -0.0017},  // an octave above
        {20.0, NAN, NAN},         {1000.0, NAN, NAN}, {12000.0, NAN, NAN},
    };
    for (const Case& c : cases) {
        const BandLevels levels = MeasureCrossover(80.0f, c.frequency);
        const double power =
            std::pow(10.0, levels.lowDb / 10.0) + std::pow(10.0, levels.highDb / 10.0);
        EXPECT_NEAR(power, 1.0, 1e-4) << c.frequency;
        if (!std::isnan(c.lowDb)) {
            EXPECT_NEAR(levels.lowDb, c.lowDb, 0.02) << c.frequency;
            EXPECT_NEAR(levels.highDb, c.highDb, 0.02) << c.frequency;
        }
    }
}

TEST(CAllpassCrossoverTest, ConstantInputGoesToTheLowBandWithItsOffset) {
    CAllpassCrossover crossover(80.0f, 48000.0f);
    std::vector<float> input(48000, 0.25f), high(48000), low(48000);
    crossover.Process(input.data(), high.data(), low.data(), 48000);
    EXPECT_NEAR(low.back(), 0.25f + 1e-5f, 1e-7f);
    EXPECT_NEAR(high.back(), 0.0f, 1e-7f);
}

TEST(CAllpassCrossoverTest, InPlaceHighBandAndZeroFrames) {
    const std::vector<float> input = Sine(440.0, kRate, 512);
    CAllpassCrossover separate(80.0f, 48000.0f), inPlace(80.0f, 48000.0f);
    std::vector<float> high(512), low(512), buffer = input, lowInPlace(512);
    separate.Process(input.data(), high.data(), low.data(), 512);
    inPlace.Process(buffer.data(), buffer.data(), lowInPlace.data(), 0);
    EXPECT_EQ(buffer, input);
    inPlace.Process(buffer.data(), buffer.data(), lowInPlace.data(), 512);
    EXPECT_EQ(buffer, high);
    EXPECT_EQ(lowInPlace, low);
}

TEST(CAllpassCrossoverTest, RetuningKeepsTheHistories) {
    const std::vector<float> input = Sine(100.0, kRate, 1024);
    CAllpassCrossover steady(80.0f, 48000.0f), retuned(80.0f, 48000.0f), moved(80.0f, 48000.0f);
    std::vector<float> highA(1024), lowA(1024), highB(1024), lowB(1024), highC(1024), lowC(1024);
    steady.Process(input.data(), highA.data(), lowA.data(), 1024);
    retuned.Process(input.data(), highB.data(), lowB.data(), 512);
    moved.Process(input.data(), highC.data(), lowC.data(), 512);
    // The same tuning again must not disturb a running splitter.
    retuned.Design(80.0f, 48000.0f);
    retuned.Process(input.data() + 512, highB.data() + 512, lowB.data() + 512, 512);
    EXPECT_EQ(highA, highB);
    EXPECT_EQ(lowA, lowB);
    // A new tuning continues from the state: no restart transient in the high band.
    moved.Design(200.0f, 48000.0f);
    moved.Process(input.data() + 512, highC.data() + 512, lowC.data() + 512, 512);
    CAllpassCrossover fresh(200.0f, 48000.0f);
    std::vector<float> highD(512), lowD(512);
    fresh.Process(input.data() + 512, highD.data(), lowD.data(), 512);
    EXPECT_NE(highC[512], highD[0]);
    EXPECT_NEAR(highC[512], highC[511], 0.05f);
}

// The channels side by side against each channel's own Process, call after call (the histories
// carry over), for every count of channels the lanes split differently (pairs of pairs, a pair,
// one left) and frame counts with and without a remainder of the four-frame steps. Every channel
// has a tuning of its own, so a lane that took its neighbour's coefficients or history shows.
TEST(CAllpassCrossoverTest, ChannelsSideBySideGiveEachChannelsOwnBands) {
    // Past eight: a full register and the rest in a second one.
    constexpr ULONG kMaxChannels = 11;
    const ULONG frameCounts[] = {128, 7, 1, 0, 64, 130};
    // Two channels to a register, four where the processor has AVX, eight (fused) with AVX-512.
    for (const size_t width : {4, 8, 16}) {
        const size_t previousWidth = plat::vec::LimitFloatWidth(width);
        for (ULONG count = 1; count <= kMaxChannels; ++count) {
            std::vector<CAllpassCrossover> lanes, alone;
            for (ULONG c = 0; c < count; ++c) {
                const float cutoff = 60.0f + 45.0f * static_cast<float>(c);
                lanes.emplace_back(cutoff, 48000.0f);
                alone.emplace_back(cutoff, 48000.0f);
            }
            size_t start = 0;
            for (const ULONG frames : frameCounts) {
                std::vector<std::vector<float>> input(count), high(count), low(count);
                CAllpassCrossover* crossovers[kMaxChannels];
                const float* inputs[kMaxChannels];
                float* highs[kMaxChannels];
                float* lows[kMaxChannels];
                for (ULONG c = 0; c < count; ++c) {
                    input[c] = Sine(50.0 + 300.0 * c, kRate, frames, 0.8, start);
                    high[c].assign(frames, -1.0f);
                    low[c].assign(frames, -1.0f);
                    crossovers[c] = &lanes[c];
                    inputs[c] = input[c].data();
                    highs[c] = high[c].data();
                    lows[c] = low[c].data();
                }
                // The first channel in place, as the decoders run it.
                std::vector<float> inPlace = input[0];
                inputs[0] = highs[0] = inPlace.data();
                CAllpassCrossover::ProcessChannels(crossovers, inputs, highs, lows, count, frames);
                for (ULONG c = 0; c < count; ++c) {
                    std::vector<float> h(frames), l(frames);
                    alone[c].Process(input[c].data(), h.data(), l.data(), frames);
                    EXPECT_EQ(c == 0 ? inPlace : high[c], h)
                        << "width " << width << ", " << count << " " << c << " " << frames;
                    EXPECT_EQ(low[c], l)
                        << "width " << width << ", " << count << " " << c << " " << frames;
                }
                start += frames;
            }
        }
        plat::vec::LimitFloatWidth(previousWidth);
    }
}

// The splitter written plainly, each product rounded and added in the order of the branches'
// difference equations, in double precision: the reference the fast forms are held to.
class PlainCrossover {
public:
    PlainCrossover(double cutoff, double rate) {
        const double r = static_cast<double>(static_cast<float>(cutoff) / static_cast<float>(rate));
        const double t =
            std::sin(std::numbers::pi * (0.25 - r)) / std::sin(std::numbers::pi * (0.25 + r));
        const double t2 = t * t;
        m_c[0] = (t2 + 0.12) / (1.0 + 0.12 * t2);
        m_c[1] = -2.0 * 1.12 * t / (1.0 + 0.12 * t2);
        const double d = 1.0 + 0.5545 * t2;
        m_c[2] = -t * (t2 + 0.5545) / d;
        m_c[3] = (4.109 * t2 + 0.5545) / d;
        m_c[4] = -t * (0.5545 * t2 + 4.109) / d;
    }
    void Process(const float* input, float* high, float* low, size_t frames) {
        const double* c = m_c;
        for (size_t n = 0; n < frames; ++n) {
            const double x = static_cast<double>(input[n]) + 1e-5;
            const double a = c[0] * x + c[1] * m_x[0] + m_x[1] - c[1] * m_a[0] - c[0] * m_a[1];
            const double b = c[2] * x + c[3] * m_x[0] + c[4] * m_x[1] + m_x[2] - c[4] * m_b[0] -
                             c[3] * m_b[1] - c[2] * m_b[2];
            m_x[2] = m_x[1];
            m_x[1] = m_x[0];
            m_x[0] = x;
            m_a[1] = m_a[0];
            m_a[0] = a;
            m_b[2] = m_b[1];
            m_b[1] = m_b[0];
            m_b[0] = b;
            high[n] = static_cast<float>((a - b) * 0.5);
            low[n] = static_cast<float>((a + b) * 0.5);
        }
    }

private:
    double m_c[5];
    double m_x[3] = {};
    double m_a[2] = {};
    double m_b[3] = {};
};

// Against the plain form, at every width, over corners from the lowest bass management takes to
// its highest and rates from 8 to 192 kHz, on full-scale noise, a low tone and a tone near the
// corner, two seconds each in the render mixer's blocks. Without fused multiply-adds the bands
// are the plain form's to the bit. Fused, each product is rounded once with its sum and the
// newest outputs are taken in last: the bands may then differ by rounding alone, at most
// kFusedBound of full scale (the largest seen is 1.2e-7, one float step of a sample between 1
// and 2: 0.004 of a 16-bit LSB, 0.5 of a 24-bit one), with the difference's energy more than
// 140 dB below the band's (151 dB and more seen).
TEST(CAllpassCrossoverTest, BandsHoldThePlainFormAtEveryWidth) {
    constexpr double kFusedBound = 2.4e-7;  // two float steps at full scale
    struct Tuning {
        float cutoff;
        float rate;
    };
    const Tuning tunings[] = {{40.0f, 48000.0f}, {80.0f, 44100.0f},   {120.0f, 96000.0f},
                              {250.0f, 8000.0f}, {1000.0f, 48000.0f}, {40.0f, 192000.0f}};
    for (const size_t width : {4, 8, 16}) {
        const size_t previousWidth = plat::vec::LimitFloatWidth(width);
        const bool fused = CAllpassCrossover::Fuses();
        for (const Tuning& tuning : tunings) {
            const size_t frames = static_cast<size_t>(2.0f * tuning.rate);
            std::vector<std::vector<float>> signals;
            std::mt19937 rng(17);
            std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
            std::vector<float> n(frames);
            for (float& v : n)
                v = noise(rng);
            signals.push_back(n);
            signals.push_back(Sine(31.0, tuning.rate, frames, 0.99));
            signals.push_back(Sine(tuning.cutoff * 1.1, tuning.rate, frames, 0.99));
            for (const std::vector<float>& input : signals) {
                PlainCrossover plain(tuning.cutoff, tuning.rate);
                CAllpassCrossover crossover(tuning.cutoff, tuning.rate);
                std::vector<float> high(frames), low(frames), plainHigh(frames), plainLow(frames);
                plain.Process(input.data(), plainHigh.data(), plainLow.data(), frames);
                for (size_t at = 0; at < frames; at += 128) {
                    const auto count = static_cast<ULONG>(std::min<size_t>(128, frames - at));
                    crossover.Process(input.data() + at, high.data() + at, low.data() + at, count);
                }
                double worst = 0.0, error = 0.0, energy = 0.0;
                for (size_t i = 0; i < frames; ++i) {
                    const double dh = double(high[i]) - plainHigh[i];
                    const double dl = double(low[i]) - plainLow[i];
                    worst = std::max({worst, std::fabs(dh), std::fabs(dl)});
                    error += dh * dh + dl * dl;
                    energy +=
                        double(plainHigh[i]) * plainHigh[i] + double(plainLow[i]) * plainLow[i];
                }
                const std::string where = "width " + std::to_string(width) + ", corner " +
                                          std::to_string(tuning.cutoff) + " at " +
                                          std::to_string(tuning.rate);
                if (!fused) {
                    EXPECT_EQ(high, plainHigh) << where;
                    EXPECT_EQ(low, plainLow) << where;
                    continue;
                }
                EXPECT_LE(worst, kFusedBound) << where;
                EXPECT_LT(Db(std::sqrt(error / energy)), -140.0) << where;
            }
        }
        plat::vec::LimitFloatWidth(previousWidth);
    }
}

TEST(COnePoleLowpassTest, PassesConstantRemovesNyquistAndIsThreeDbDownAtCutOff) {
    COnePoleLowpass lowpass;
    lowpass.Design(48000, 5000);
    std::vector<float> constant(256, 0.5f);
    lowpass.Process(constant.data(), constant.data(), 256);
    EXPECT_NEAR(constant.back(), 0.5f, 1e-6f);

    lowpass.Design(48000, 5000);
    std::vector<float> alternating(256);
    for (size_t n = 0; n < alternating.size(); ++n)
        alternating[n] = n % 2 == 0 ? 1.0f : -1.0f;
    lowpass.Process(alternating.data(), alternating.data(), 256);
    EXPECT_NEAR(alternating.back(), 0.0f, 1e-5f);

    struct Case {
        ULONG rate;
        ULONG cutoff;
    };
    for (const Case c : {Case{48000, 5000}, Case{44100, 1000}, Case{16000, 3000}}) {
        lowpass.Design(c.rate, c.cutoff);
        const size_t frames = 2 * c.rate;
        std::vector<float> tone = Sine(c.cutoff, c.rate, frames);
        lowpass.Process(tone.data(), tone.data(), static_cast<ULONG>(frames));
        EXPECT_NEAR(ToneAmplitude(tone.data(), frames / 2, frames / 2, c.cutoff, c.rate),
                    std::sqrt(0.5), 2e-5)
            << c.rate;
    }
}

TEST(COnePoleLowpassTest, DesignClearsTheHistoryAndOneSampleCallsMatchABlock) {
    const std::vector<float> input = Sine(700.0, kRate, 64);
    COnePoleLowpass block, single;
    block.Design(48000, 2000);
    single.Design(48000, 2000);
    std::vector<float> a(64), b(64);
    block.Process(input.data(), a.data(), 64);
    for (size_t n = 0; n < 64; ++n)
        single.Process(&input[n], &b[n], 1);
    EXPECT_EQ(a, b);
    block.Design(48000, 2000);
    block.Process(input.data(), b.data(), 64);
    EXPECT_EQ(a, b);
}

// The no-op stands in for a destructor and for empty table slots: an object in mid-stream that
// passes through it keeps every byte of its state and goes on exactly as its twin does.
TEST(DspNoOpTest, AcceptsAnyObjectAndNull) {
    COnePoleLowpass touched;
    COnePoleLowpass twin;
    touched.Design(48000, 1000);
    twin.Design(48000, 1000);
    const std::vector<float> input = Sine(440.0, kRate, 256);
    std::vector<float> a(input.size()), b(input.size());
    touched.Process(input.data(), a.data(), 128);
    twin.Process(input.data(), b.data(), 128);

    unsigned char before[sizeof(COnePoleLowpass)];
    std::memcpy(before, &touched, sizeof(touched));
    DspNoOp(&touched);
    DspNoOp(nullptr);
    EXPECT_EQ(std::memcmp(before, &touched, sizeof(touched)), 0);

    touched.Process(input.data() + 128, a.data() + 128, 128);
    twin.Process(input.data() + 128, b.data() + 128, 128);
    EXPECT_EQ(a, b);
}
