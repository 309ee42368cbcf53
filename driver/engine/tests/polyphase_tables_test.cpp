#include <gtest/gtest.h>

#include <cmath>

#include "driver/engine/graph/polyphase_tables.h"

namespace {

using namespace engine_tables;

TEST(PolyphaseTables, Upsampler44To48MatchesItsPublishedValues) {
    const H1Table& h1 = Upsample44To48();
    EXPECT_NEAR(h1[0][10], 1.03f, 1e-6);
    EXPECT_NEAR(h1[0][9], -0.02856f, 5e-6);
    EXPECT_NEAR(h1[0][11], -0.02856f, 5e-6);
    EXPECT_NEAR(h1[80][9], 0.6284f, 5e-5);
    EXPECT_NEAR(h1[80][10], 0.6284f, 5e-5);
    // Every phase passes a constant at (close to) unity.
    for (int f = 0; f < kH1Phases; ++f) {
        double sum = 0;
        for (int k = 0; k < kH1Taps; ++k)
            sum += h1[f][k];
        EXPECT_NEAR(sum, 1.0, 2e-5) << f;
    }
    // Phase f and the mirrored phase 160 - f are time reverses of each other.
    for (int k = 0; k < kH1Taps; ++k)
        EXPECT_NEAR(h1[40][k], h1[120][kH1Taps - 1 - k], 1e-6) << k;
}

TEST(PolyphaseTables, Downsampler48To44MatchesItsPublishedValuesAndSumsToOne) {
    const H2Table& h2 = Downsample48To44();
    // Published to four places; the design stays within 0.0002 of the original entries.
    EXPECT_NEAR(h2[0][10], 0.1710f, 0.00025);
    EXPECT_NEAR(h2[0][11], 0.9273f, 0.00025);
    EXPECT_NEAR(h2[0][12], -0.0473f, 0.00025);
    for (int f = 0; f < kH2Phases; ++f) {
        double sum = 0;
        for (int k = 0; k < kH2Taps; ++k)
            sum += h2[f][k];
        EXPECT_NEAR(sum, 1.0, 1e-6) << f;
        // The peak sits next to the row's centre (1600 - f) / 147.
        int peak = 0;
        for (int k = 1; k < kH2Taps; ++k)
            if (h2[f][k] > h2[f][peak])
                peak = k;
        EXPECT_LE(std::fabs(peak - (1600.0 - f) / 147.0), 0.5 + 1e-9) << f;
    }
}

}  // namespace
