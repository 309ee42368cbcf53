/*
 * Checks the filter bank in two layers: first its building blocks (the fast transform and the
 * prototype window), then complete analysis and synthesis runs. The signal tests share RunBank,
 * which feeds a signal through hop by hop, hands the band values on unchanged and keeps a copy of
 * the output and of each hop's bands. Tests of the round trip read the output, while the tone test
 * reads the bands. Filter memory lives in the analysis and synthesis states, not in the bank
 * argument, which is const, so one bank can serve several independent runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "driver/effects/spatial/nexa_filter_bank.h"
#include "platform/testing/uniform_noise.h"

namespace {

constexpr size_t kBands = CNexaFilterBank::kBands;
constexpr size_t kTaps = CNexaFilterBank::kTaps;
// Together with kOutputGain this makes 2965820.8 / 65536 = 45.254834, the numerator of the
// pass-through gain of 45.254834 / 64 = 0.7071 expected below.
constexpr double kInputScale = 2965820.799975424;
constexpr double kOutputGain = 1.0 / 65536.0;

constexpr auto WhiteNoise = ptest::UniformNoise<double>;

// Runs one channel through analysis and synthesis hop by hop with the decoder's scale factors,
// passing the band values unchanged and keeping them.
struct BankRun {
    std::vector<float> output;
    std::vector<std::vector<double>> bands;  // per hop
};

// The input should be a whole number of hops: a shorter remainder is not processed and its output
// samples stay zero.
BankRun RunBank(const CNexaFilterBank& bank, const std::vector<double>& input) {
    // Each run starts from cleared states, so its first kTaps samples of history still contain
    // zeros; tests that measure a steady signal skip that stretch.
    auto analysis = std::make_unique<CNexaFilterBank::AnalysisState>();
    auto synthesis = std::make_unique<CNexaFilterBank::SynthesisState>();
    *analysis = {};
    *synthesis = {};
    BankRun run;
    run.output.resize(input.size());
    // The order within a hop matters: the new samples fill the last kBands places of the history
    // before Analyse reads it, and ShiftHistory runs only afterwards to make room for the next
    // hop.
    for (size_t hop = 0; hop + kBands <= input.size(); hop += kBands) {
        for (size_t i = 0; i < kBands; ++i)
            analysis->history[kTaps - kBands + i] = input[hop + i] * kInputScale;
        std::vector<double> bands(kBands);
        bank.Analyse(*analysis, bands.data());
        bank.Synthesise(*synthesis, bands.data(), kOutputGain, run.output.data() + hop);
        CNexaFilterBank::ShiftHistory(*analysis);
        run.bands.push_back(std::move(bands));
    }
    return run;
}

// Because the prototype is symmetric about 255.5, the midpoint of 512 taps, the sine terms cancel
// and the cosine sum alone gives the magnitude. Dividing by the sum at zero frequency puts DC at 0
// dB.
double PrototypeResponseDb(const double* window, double omega) {
    // The window is the symmetric prototype with the sign of every other 64-sample group flipped.
    double at = 0.0;
    double dc = 0.0;
    for (size_t n = 0; n < kTaps; ++n) {
        const double p = window[n] * ((n / 64) % 2 == 0 ? 1.0 : -1.0);
        at += p * std::cos(omega * (static_cast<double>(n) - 255.5));
        dc += p;
    }
    return 20.0 * std::log10(std::fabs(at) / std::fabs(dc));
}

}  // namespace

TEST(CNexaFilterBankTest, Dct4MatchesTheDirectSum) {
    CNexaFilterBank bank;
    std::vector<std::vector<double>> signals;
    // Impulses pick out single columns of the transform, including the first and last; the ramp
    // and the noise then exercise all inputs at once.
    for (size_t at : {size_t{0}, size_t{1}, size_t{17}, size_t{31}}) {
        std::vector<double> impulse(kBands, 0.0);
        impulse[at] = 1.0;
        signals.push_back(impulse);
    }
    std::vector<double> ramp(kBands);
    for (size_t n = 0; n < kBands; ++n)
        ramp[n] = static_cast<double>(n) - 15.5;
    signals.push_back(ramp);
    signals.push_back(WhiteNoise(kBands, 7));

    for (size_t s = 0; s < signals.size(); ++s) {
        std::vector<double> fast(kBands);
        bank.Dct4(signals[s].data(), fast.data());
        for (size_t k = 0; k < kBands; ++k) {
            // The unscaled DCT-IV sum for 32 points: the divisor 128 is 4 x 32, with no
            // normalising factor.
            double direct = 0.0;
            for (size_t n = 0; n < kBands; ++n) {
                direct += signals[s][n] *
                          std::cos(std::numbers::pi *
                                   static_cast<double>((2 * n + 1) * (2 * k + 1)) / 128.0);
            }
            EXPECT_NEAR(fast[k], direct, 1e-12) << "signal " << s << " bin " << k;
        }
    }
}

TEST(CNexaFilterBankTest, PrototypeHasTheStatedShape) {
    CNexaFilterBank bank;
    const double* w = bank.Window();
    double squares = 0.0;
    size_t largest = 0;
    for (size_t n = 0; n < kTaps; ++n) {
        // Mirrored taps lie in groups of opposite sign (tap 0 in group 0, tap 511 in group 7), so
        // a symmetric prototype gives an antisymmetric window.
        EXPECT_EQ(w[kTaps - 1 - n], -w[n]) << n;
        squares += w[n] * w[n];
        if (std::fabs(w[n]) > std::fabs(w[largest]))
            largest = n;
    }
    EXPECT_NEAR(squares, 1.0 / 64.0, 1e-15);
    // The strict comparison above keeps the first of two equal magnitudes, hence 255 and not 256.
    // Tap 255 is in group 3, an odd one, so the positive peak of the prototype appears negative
    // here.
    EXPECT_EQ(largest, 255u);  // and 256, its mirror
    EXPECT_LT(w[255], 0.0);
    EXPECT_NEAR(std::fabs(w[255]), 0.0179, 0.0005);
    EXPECT_LT(w[0], 0.0);
    EXPECT_LT(std::fabs(w[0]), 1e-6);

    // Stopband: beyond twice a band's half width the prototype is far down, so a band only ever
    // aliases with its neighbours (whose aliasing the bank cancels).
    double worst = -1000.0;
    for (double omega = std::numbers::pi / 32.0; omega < std::numbers::pi;
         omega += std::numbers::pi / 2048.0) {
        worst = std::max(worst, PrototypeResponseDb(w, omega));
    }
    EXPECT_LT(worst, -85.0);
    // Adjacent bands cross at half power.
    EXPECT_NEAR(PrototypeResponseDb(w, std::numbers::pi / 64.0), -3.01, 0.05);
}

// The comparison is exact: zero input must not pick up even a tiny offset.
TEST(CNexaFilterBankTest, SilenceGivesZeroBandsAndSilentOutput) {
    CNexaFilterBank bank;
    const BankRun run = RunBank(bank, std::vector<double>(4 * kTaps, 0.0));
    for (const auto& bands : run.bands) {
        for (double v : bands)
            EXPECT_EQ(v, 0.0);
    }
    for (float v : run.output)
        EXPECT_EQ(v, 0.0f);
}

TEST(CNexaFilterBankTest, PassThroughIsTheInputScaledAndDelayed) {
    CNexaFilterBank bank;
    const std::vector<double> input = WhiteNoise(64 * kBands + kTaps, 11);
    const BankRun run = RunBank(bank, input);
    const double gain = 45.254833984 / 64.0;
    double error = 0.0;
    double signal = 0.0;
    // Starts once the delay and a full window length have passed, so the start-up from cleared
    // states does not count as error.
    for (size_t n = CNexaFilterBank::kDelay + kTaps; n < input.size(); ++n) {
        const double expected = gain * input[n - CNexaFilterBank::kDelay];
        error += (run.output[n] - expected) * (run.output[n] - expected);
        signal += expected * expected;
    }
    EXPECT_LT(10.0 * std::log10(error / signal), -85.0);

    // An impulse comes out as its main peak exactly kDelay samples later, wherever in a hop it
    // enters.
    for (size_t at : {size_t{0}, size_t{5}, size_t{31}, size_t{32}}) {
        std::vector<double> impulse(3 * kTaps, 0.0);
        impulse[at] = 1.0;
        const BankRun response = RunBank(bank, impulse);
        // Compares magnitudes, so a peak of either sign would be found.
        const size_t peak = static_cast<size_t>(
            std::max_element(response.output.begin(), response.output.end(),
                             [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
            response.output.begin());
        EXPECT_EQ(peak, at + CNexaFilterBank::kDelay);
    }
}

TEST(CNexaFilterBankTest, ToneLandsInItsBandWithLowestBandFirst) {
    CNexaFilterBank bank;
    struct Case {
        size_t band;
    };
    const Case cases[] = {{0}, {3}, {16}, {31}};
    for (const auto& c : cases) {
        // The centre of band k is (k + 1/2) / 64 of the sampling rate.
        const double omega = std::numbers::pi * (static_cast<double>(c.band) + 0.5) / 32.0;
        std::vector<double> input(40 * kBands);
        for (size_t n = 0; n < input.size(); ++n)
            input[n] = std::sin(omega * static_cast<double>(n));
        const BankRun run = RunBank(bank, input);
        std::vector<double> energy(kBands, 0.0);
        // Leaves out the first 512 / 32 = 16 hops, in which the tone's onset spreads energy into
        // other bands; 24 of the 40 hops remain.
        for (size_t hop = kTaps / kBands; hop < run.bands.size(); ++hop) {
            for (size_t k = 0; k < kBands; ++k)
                energy[k] += run.bands[hop][k] * run.bands[hop][k];
        }
        const size_t loudest =
            static_cast<size_t>(std::max_element(energy.begin(), energy.end()) - energy.begin());
        EXPECT_EQ(loudest, c.band);
        for (size_t k = 0; k < kBands; ++k) {
            // Direct neighbours are exempt because adjacent bands overlap: for band 3, bands 2 and
            // 4 are skipped. Writing k + 1 < c.band instead of k < c.band - 1 avoids unsigned
            // wrap-around for band 0.
            if (k + 1 < c.band || k > c.band + 1) {
                EXPECT_LT(10.0 * std::log10(energy[k] / energy[c.band]), -80.0)
                    << c.band << " in " << k;
            }
        }
    }
}
