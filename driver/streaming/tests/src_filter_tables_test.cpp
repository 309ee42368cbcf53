// The rate converter's filter tables as committed: shapes, sums, and the pass and stop bands
// each design promises (fractions of the lower rate a stage meets; of the input rate for the
// polyphase banks).
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "driver/streaming/src_filter_tables.h"

namespace {

// |H(f)| of taps running at `grid` times the reference rate, f a fraction of that rate, divided
// by `gain` (the DC gain a flat response has).
double GainDb(const std::vector<double>& h, int grid, double f, double gain) {
    double re = 0, im = 0;
    const double w = 2 * M_PI * f / grid;
    for (size_t n = 0; n < h.size(); ++n) {
        re += h[n] * std::cos(w * double(n));
        im -= h[n] * std::sin(w * double(n));
    }
    return 20 * std::log10(std::hypot(re, im) / gain + 1e-30);
}

struct Response {
    double passMin = 1e9, passMax = -1e9, stopMax = -1e9;
};

Response Measure(const std::vector<double>& h, int grid, double gain, double passEdge,
                 double stopEdge) {
    Response r;
    for (int i = 0; i <= 300; ++i) {
        const double db = GainDb(h, grid, passEdge * i / 300, gain);
        r.passMin = std::min(r.passMin, db);
        r.passMax = std::max(r.passMax, db);
    }
    // Up to the grid's half rate: every image and alias band the stage must suppress; densely
    // next to the edge, where the highest side lobes are.
    const double top = grid / 2.0;
    const double nearEnd = std::min(top, stopEdge + 0.5);
    for (int i = 0; i <= 1000; ++i)
        r.stopMax =
            std::max(r.stopMax, GainDb(h, grid, stopEdge + (nearEnd - stopEdge) * i / 1000, gain));
    for (int i = 0; i <= 2000; ++i)
        r.stopMax =
            std::max(r.stopMax, GainDb(h, grid, nearEnd + (top - nearEnd) * i / 2000, gain));
    return r;
}

template <size_t N>
std::vector<double> Taps(const float (&t)[N]) {
    return std::vector<double>(t, t + N);
}

// A bank's prototype: row p holds taps p, p + phases, p + 2 phases ...
template <size_t P, size_t T>
std::vector<double> Prototype(const float (&bank)[P][T]) {
    std::vector<double> h(P * T);
    for (size_t p = 0; p < P; ++p)
        for (size_t j = 0; j < T; ++j)
            h[p + j * P] = bank[p][j];
    return h;
}

TEST(SrcFilterTables, BandFiltersAreSymmetricAndSumTo1001) {
    for (const auto& taps : {Taps(kSrcHalfBandTaps), Taps(kSrcQuarterBandTaps)}) {
        for (size_t i = 0; i < taps.size(); ++i)
            EXPECT_EQ(taps[i], taps[taps.size() - 1 - i]) << i;
        EXPECT_NEAR(std::accumulate(taps.begin(), taps.end(), 0.0), 1.001, 1e-6);
    }
    EXPECT_NEAR(kSrcHalfBandTaps[32], 0.45694, 5e-5);
    EXPECT_NEAR(kSrcHalfBandTaps[31], 0.14219, 5e-5);
}

TEST(SrcFilterTables, EveryBankRowSumsToOne) {
    for (const auto& row : kSrcInterpolationBank)
        EXPECT_NEAR(std::accumulate(std::begin(row), std::end(row), 0.0), 1.0, 1e-6);
    for (const auto& row : kSrcDecimationBank)
        EXPECT_NEAR(std::accumulate(std::begin(row), std::end(row), 0.0), 1.0, 1e-6);
}

struct BandCase {
    const char* name;
    std::vector<double> taps;
    int grid;
    double gain;  // the prototype's flat DC gain
    double passEdge, passLow, passHigh;
    double stopEdge, stopDb;
};

TEST(SrcFilterTables, PassAndStopBandsHoldTheirPromise) {
    const BandCase cases[] = {
        {"half-band", Taps(kSrcHalfBandTaps), 2, 1.0, 0.44, -0.01, 0.02, 0.60, -78},
        {"quarter-band", Taps(kSrcQuarterBandTaps), 4, 1.0, 0.44, -0.01, 0.02, 0.60, -78},
        {"interpolation", Prototype(kSrcInterpolationBank), kSrcInterpolationPhases,
         kSrcInterpolationPhases, 0.40, -0.01, 0.01, 0.60, -63},
        {"decimation", Prototype(kSrcDecimationBank), kSrcDecimationPhases, kSrcDecimationPhases,
         0.375, -0.01, 0.01, 0.54, -64},
    };
    for (const auto& c : cases) {
        const Response r = Measure(c.taps, c.grid, c.gain, c.passEdge, c.stopEdge);
        EXPECT_GE(r.passMin, c.passLow) << c.name;
        EXPECT_LE(r.passMax, c.passHigh) << c.name;
        EXPECT_LE(r.stopMax, c.stopDb) << c.name;
    }
}

}  // namespace
