#include "driver/device/attenuation_to_linear_gain.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr LONG dB(double decibels) {
    return LONG(decibels * 65536);
}

TEST(AttenuationToLinearGain, EdgeCases) {
    struct Case {
        LONG level1;
        LONG level2;
        ULONG gain;
    };
    const Case cases[] = {
        {0, 0, 65535},
        {dB(-6), 0, 32845},  // table entry 6 * 256 / 65536, rounded down
        {0, dB(-6), 32845},
        {dB(-20), 0, 6553},
        {dB(-48), dB(-48), 1},  // -96 dB: entry 96 is 266
        {dB(-96), 0, 1},
        {dB(-97), 0, 0},        // entry 97 is 237
        {dB(-50), dB(-50), 0},  // the sum reaches -100 dB
        {dB(-100), 0, 0},
        {0, dB(-100), 0},
        {LONG(0x80000000), 0, 0},  // minus infinity
        {dB(-99.5), 0, 0},         // between entry 99 (188) and 100 (0): 94 / 256
        {dB(-0.5), 0, 61972},      // halfway between entries 0 and 1
        {dB(-1) - 256, 0, 58384},  // 1/256 dB past entry 1
        {-1, 0, 65535},            // less than 1/256 dB: the remainder is dropped
    };
    for (const Case& c : cases)
        EXPECT_EQ(AttenuationToLinearGain(c.level1, c.level2), c.gain)
            << c.level1 << " + " << c.level2;
}

TEST(AttenuationToLinearGain, FollowsTheDecibelCurveOnWholeDecibels) {
    for (int d = 0; d < 100; ++d) {
        const double expected =
            std::floor(std::floor(16777215.0 * std::pow(10.0, -d / 20.0) + 0.5) * 256.0 / 65536.0);
        EXPECT_EQ(AttenuationToLinearGain(dB(-d), 0), ULONG(std::min(expected, 65535.0))) << d;
    }
}

TEST(AttenuationToLinearGain, FallsMonotonicallyWithAttenuation) {
    ULONG previous = 65535;
    for (LONG level = 0; level > dB(-100); level -= 4096) {
        const ULONG gain = AttenuationToLinearGain(level, 0);
        EXPECT_LE(gain, previous) << level;
        previous = gain;
    }
}

TEST(AttenuationToLinearGain, LevelsAboveFullScaleStayAtUnity) {
    // Levels are meant to be 0 or below; a positive one must not read before the table or
    // wrap around.
    EXPECT_EQ(AttenuationToLinearGain(dB(6), 0), 65535u);
    EXPECT_EQ(AttenuationToLinearGain(dB(6), dB(-3)), 65535u);
    EXPECT_EQ(AttenuationToLinearGain(0x7FFFFFFF, 0x7FFFFFFF), 65535u);
    EXPECT_EQ(AttenuationToLinearGain(dB(10), dB(-16)), AttenuationToLinearGain(dB(-6), 0));
}

}  // namespace
