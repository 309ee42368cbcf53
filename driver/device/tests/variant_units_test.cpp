// The register scales of the chip variants' feature units: each scale's reads and writes against
// the chip's own vectors, silence both ways, the fixed ranges, and the words a level outside a
// scale gets (saturated, never wrapped into a loud one).
#include <gtest/gtest.h>

#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/units/variant_units.h"

namespace {

constexpr LONG kDb = 0x10000;
using V = VariantLevel;

struct ReadCase {
    V scale;
    USHORT raw;
    LONG level;
};
// What a register word reads as.
const ReadCase kReads[] = {
    {V::B1, 0xFC30, LONG(0xFFFB0000)},  // -976: -5 dB
    {V::B1, 0x0000, 0},
    {V::B1, 0xFFF0, 0},  // -16, the 0 dB word
    {V::B1, USHORT(SHORT(-16 - 192 * 37)), -37 * kDb},
    {V::B2, 3456, 0},
    {V::B2, 0, LONG(0xFFF28000)},  // -13.5 dB
    {V::B2, 5760, 9 * kDb},
    {V::B3, 0x0480, 0x48000},  // 4.5 dB as 1/256 dB
    {V::B3, 0xFF00, -kDb},
    {V::C1, 0xFE00, -kDb},     // a step reads as its own row
    {V::C1, 0xFE80, -0xC000},  // between rows: the upper row, -0.75 dB
    {V::C1, 0x0000, 0},
    {V::C1, 0xFB00, -455 * 256},   // row 5
    {V::C1, 0xDB00, -9472 * 256},  // past the last row: the word itself
    {V::C2, 0xFC00, 0},
    {V::C2, 0x0B00, 0x168000},  // 22.5 dB
    {V::C2, 0xE400, -36 * kDb},
    {V::C3, 0xED00, 0},         // h = -19
    {V::C3, 0x0300, 33 * kDb},  // h = 3
    {V::C3, 0xE900, -6 * kDb},  // h = -23
};

struct WriteCase {
    V scale;
    LONG level;
    USHORT raw;
};
// The register word a level is written as.
const WriteCase kWrites[] = {
    {V::B1, LONG(0xFFFB0000), 0xFC30},
    {V::B1, 0, 0xFFF0},
    {V::B1, -37 * kDb, USHORT(SHORT(-16 - 192 * 37))},
    {V::B2, 0, 3456},
    {V::B2, 9 * kDb, 5760},
    {V::B2, LONG(0xFFF28000), 0},
    {V::B2, -40 * kDb, 0},  // below the scale: its bottom step, not a wrapped top
    {V::B3, 0x48000, 0x0480},
    {V::B3, -kDb, 0xFF00},
    {V::C1, -kDb, 0xFE00},
    {V::C1, LONG(-1.6 * kDb), 0xFB00},  // v = -410: the first row not above it is row 5
    {V::C1, 0, 0x0000},
    {V::C1, -33 * kDb, 0xDB00},   // past every curve point: the last row
    {V::C1, -200 * kDb, 0xDB00},  // saturated, not wrapped to 0 dB
    {V::C2, 0, 0xFC00},
    {V::C2, 0x168000, 0x0B00},
    {V::C2, -36 * kDb, 0xE400},
    {V::C3, 0, 0xED00},
    {V::C3, 33 * kDb, 0x0300},
    {V::C3, -6 * kDb, 0xE900},
};

TEST(VariantLevels, RegisterWordsReadAsTheChipsLevels) {
    for (const ReadCase& c : kReads) {
        EXPECT_EQ(VariantLevelFromRaw(c.scale, SHORT(c.raw)), c.level)
            << int(c.scale) << " " << std::hex << c.raw;
    }
}

TEST(VariantLevels, LevelsAreWrittenAsTheChipsRegisterWords) {
    for (const WriteCase& c : kWrites)
        EXPECT_EQ(VariantRawFromLevel(c.scale, c.level), c.raw)
            << int(c.scale) << " " << std::hex << c.level;
}

TEST(VariantLevels, EveryScaleKeepsSilenceAndItsOwnStepsRoundTrip) {
    for (V scale : {V::B1, V::B2, V::B3, V::C1, V::C2, V::C3}) {
        EXPECT_EQ(VariantLevelFromRaw(scale, SHORT(0x8000)), kLevelMinusInfinity) << int(scale);
        EXPECT_EQ(VariantRawFromLevel(scale, kLevelMinusInfinity), 0x8000) << int(scale);
        // Each step of the reported range is written and reads back as itself (C1's curve is
        // finer than its register: its steps are the curve's points, checked above).
        if (scale == V::C1)
            continue;
        const VariantRange range = VariantLevelRange(scale);
        for (LONG level = range.minimum; level <= range.maximum; level += range.resolution) {
            const USHORT raw = VariantRawFromLevel(scale, level);
            EXPECT_EQ(VariantLevelFromRaw(scale, SHORT(raw)), level)
                << int(scale) << " " << std::hex << level;
        }
    }
}

TEST(VariantLevels, RangesAreTheChipsWhateverTheDeviceAnswers) {
    struct Case {
        V scale;
        VariantRange range;
    };
    const Case kCases[] = {
        {V::B1, {0, LONG(0xFFDB0000), 0x10000}},
        {V::B2, {0x00090001, LONG(0xFFF28000), 0x18000}},
        {V::B3, {0x00168000, 0, 0x18000}},
        {V::C1, {0, LONG(0xFFDF0000), 0x2000}},
        {V::C2, {0x00168000, LONG(0xFFDC0000), 0x18000}},
        {V::C3, {0x00210000, LONG(0xFFFA0000), 0x18000}},
    };
    for (const Case& c : kCases) {
        const VariantRange r = VariantLevelRange(c.scale);
        EXPECT_EQ(r.maximum, c.range.maximum) << int(c.scale);
        EXPECT_EQ(r.minimum, c.range.minimum) << int(c.scale);
        EXPECT_EQ(r.resolution, c.range.resolution) << int(c.scale);
    }
    // The C scales leave the tone controls to the class's rules; the B scales keep them.
    EXPECT_TRUE(VariantUsesClassRules(V::C2, kControlBass));
    EXPECT_FALSE(VariantUsesClassRules(V::C2, kControlVolume));
    EXPECT_FALSE(VariantUsesClassRules(V::B3, kControlTreble));
}

}  // namespace
