/*
 * Checks the coefficients DesignOnePole produces for the recursion y = b x + a y. One test
 * compares mode and coefficients with a table covering pass, flat gain, silence and low pass; the
 * other evaluates the low-pass response at zero frequency and at the reference. Levels are
 * hundredths of a decibel, so a gain is 10^(level / 2000).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "driver/engine/context/one_pole_design.h"

namespace {

// |H| of y = b x + a y at frequency f.
double Magnitude(const OnePoleFilter& filter, double f, double fs) {
    // A delay of one sample, e^(-jw), so the fed-back output becomes the term a z in the
    // denominator.
    const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * f / fs);
    return std::abs(double{filter.b} / (1.0 - double{filter.a} * z));
}

TEST(ReverbOnePoleTest, ModesFollowTheLevels) {
    struct Case {
        LONG flat, hf;
        ULONG mode;
        float a, b;
    };
    const Case cases[] = {
        {0, 0, OnePoleFilter::kPass, 0.0f, 1.0f},
        {-600, 0, OnePoleFilter::kFlatGain, 0.0f, 0.50119f},
        {-10000, -600, OnePoleFilter::kSilent, 0.0f, 0.0f},
        {-12000, 0, OnePoleFilter::kSilent, 0.0f, 0.0f},
        {0, -600, OnePoleFilter::kLowPass, 0.50381f, 0.49619f},
        {0, -10010, OnePoleFilter::kSilent, 0.0f, 0.0f},  // no highs left: silent, not a held value
        {0, -20000, OnePoleFilter::kSilent, 0.0f, 0.0f},
        {-300, 500, OnePoleFilter::kFlatGain, 0.0f, 0.70795f},  // cannot lift the highs
    };
    for (const Case& c : cases) {
        // Starts from coefficients no case expects, so one left unwritten fails the comparison.
        OnePoleFilter filter = {9.0f, 9.0f, 9};
        DesignOnePole(c.flat, c.hf, 5000.0f, 44100, &filter);
        EXPECT_EQ(filter.mode, c.mode) << c.flat << " " << c.hf;
        EXPECT_NEAR(filter.a, c.a, 1e-5) << c.flat << " " << c.hf;
        EXPECT_NEAR(filter.b, c.b, 1e-5) << c.flat << " " << c.hf;
    }
}

TEST(ReverbOnePoleTest, LowPassMeetsItsLevelsAtZeroAndAtTheReference) {
    struct Case {
        LONG flat, hf;
        float reference;
        ULONG rate;
    };
    const Case cases[] = {
        {0, -600, 5000.0f, 44100},   {-400, -1200, 5000.0f, 44100},  {0, -100, 20.0f, 48000},
        {0, -3000, 20000.0f, 44100}, {-1000, -9999, 8000.0f, 22050}, {0, -10000, 5000.0f, 44100},
    };
    for (const Case& c : cases) {
        OnePoleFilter filter;
        DesignOnePole(c.flat, c.hf, c.reference, c.rate, &filter);
        ASSERT_EQ(filter.mode, OnePoleFilter::kLowPass);
        ASSERT_LT(std::fabs(filter.a), 1.0f);  // stable
        const double g0 = std::pow(10.0, c.flat / 2000.0);
        // At -10000 the filter is designed for -9990; in the table above, -10010 is already
        // silent.
        const LONG designed = c.hf <= -10000 ? c.hf + 10 : c.hf;
        const double g = std::pow(10.0, designed / 2000.0);
        EXPECT_NEAR(Magnitude(filter, 0.0, c.rate), g0, 1e-4 * g0) << c.hf;
        const double f = std::min<double>(c.reference, c.rate / 2.0);
        // The reference gets half the high-frequency level: -600 gives sqrt(0.501) = 0.708, which
        // is -300.
        EXPECT_NEAR(Magnitude(filter, f, c.rate), g0 * std::sqrt(g), 2e-3 * g0)
            << c.hf << " " << c.reference;
    }
}

}  // namespace
