// The variant D chip's volume scales: the mild (x 3/2) and steep (x 3/8) scales of its monitor and
// recording units and the 38-point curve of its playback unit, both ways, against the chip's own
// vectors; silence passes both ways, and words past a scale saturate rather than wrap.
#include <gtest/gtest.h>

#include "driver/device/units/variant_d_units.h"

namespace {

using S = VariantDScale;
constexpr SHORT kSilence = SHORT(-32768);

struct Case {
    S scale;
    SHORT from;
    SHORT to;
};

// Device word -> reported level, both in 1/256 dB.
const Case kReads[] = {
    {S::Mild, -256, -384},  // -1 dB reads as -1.5 dB
    {S::Mild, 256, 768},
    {S::Mild, 0, 0},
    {S::Mild, 20000, 32767},  // x 3 past the word: saturated
    {S::Steep, -256, -96},
    {S::Steep, -2048, -768},
    {S::Steep, 512, 1536},
    {S::Curve, 0, 0},
    {S::Curve, -256, -62},  // a step reads as its own row
    {S::Curve, -300, -62},  // between -256 and -512: the row above
    {S::Curve, -512, -128},
    {S::Curve, -4864, -1657},
    {S::Curve, -9216, -8500},
    {S::Curve, -9472, kSilence},  // the last step, -37 dB, is the curve's silence
    {S::Curve, 256, 0},           // above the top row: 0 dB
    {S::Mild, kSilence, kSilence},
    {S::Steep, kSilence, kSilence},
    {S::Curve, kSilence, kSilence},
};

// Requested level -> device word.
const Case kWrites[] = {
    {S::Mild, 768, 256},  // +3 dB sends +1 dB
    {S::Mild, -384, -256},
    {S::Mild, -32000, -21333},
    {S::Steep, -96, -256},
    {S::Steep, -12288, -32767},  // x 8/3 past the word: saturated, not wrapped to a loud one
    {S::Steep, 1536, 512},
    {S::Curve, -100, -512},  // the first row at or below -100 is {-128, -512}
    {S::Curve, 0, 0},
    {S::Curve, 100, 0},
    {S::Curve, -62, -256},
    {S::Curve, -63, -512},
    {S::Curve, -8500, -9216},
    {S::Curve, -9000, -9472},
    {S::Mild, kSilence, kSilence},
    {S::Steep, kSilence, kSilence},
    {S::Curve, kSilence, kSilence},
};

TEST(VariantDScales, DeviceWordsReadAsTheChipsVectorsSay) {
    for (const Case& c : kReads)
        EXPECT_EQ(VariantDReported(c.scale, c.from), c.to) << int(c.scale) << " device " << c.from;
}

TEST(VariantDScales, RequestedLevelsSendTheChipsWords) {
    for (const Case& c : kWrites)
        EXPECT_EQ(VariantDDevice(c.scale, c.from), c.to) << int(c.scale) << " request " << c.from;
}

// Every step of the curve written and read back gives its own reported level: the table's two
// columns agree with each other.
TEST(VariantDScales, EveryCurveStepRoundTrips) {
    for (SHORT step = 0; step >= -36 * 256; step = SHORT(step - 256)) {
        const SHORT reported = VariantDReported(S::Curve, step);
        EXPECT_EQ(VariantDDevice(S::Curve, reported), step) << step;
    }
}

}  // namespace
