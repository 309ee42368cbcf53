// The system's reading of a HID device's consumer controls: where a report descriptor puts the
// volume usages (or that it has none the system can read), and which reports are presses.
#include "sim/machine/consumer_control.h"

#include <gtest/gtest.h>

#include "sim/headset/hid_function.h"

namespace {

// One report descriptor and the places where the volume usages must be found in it. A row names
// itself in `what`, the only thing that tells a failing row from the others.
struct DescriptorCase {
    const char* what;
    std::vector<uint8_t> descriptor;
    // Bit offsets from the start of the report, counted from the lowest bit of byte 0; -1 when
    // that usage has no bit to read. Each stands alone, so one may be found while the other is -1.
    int increment, decrement;
};

// The first row takes the headset's own descriptor from its code, so moving its volume keys fails
// here. In the second, 4 bits of padding and 8 of vendor data come first, so the two usages land
// on bits 12 and 13, decrement first as declared there.
const DescriptorCase kDescriptors[] = {
    {"the headset's", sim::HidFunction::ReportDescriptor(), 0, 1},
    {"behind four bits of padding and a vendor byte",
     {0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x01, 0x95, 0x04, 0x81, 0x03,
      0x06, 0x00, 0xFF, 0x09, 0x01, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02, 0x05,
      0x0C, 0x75, 0x01, 0x95, 0x02, 0x09, 0xEA, 0x09, 0xE9, 0x81, 0x02, 0xC0},
     13,
     12},
    {"as a usage range",
     {0x05, 0x0C, 0x75, 0x01, 0x95, 0x02, 0x19, 0xE9, 0x29, 0xEA, 0x81, 0x02},
     0,
     1},
    {"as four-byte usages under a vendor page",
     {0x06, 0x00, 0xFF, 0x75, 0x01, 0x95, 0x01, 0x0B, 0xE9, 0x00, 0x0C, 0x00, 0x81, 0x02},
     0,
     -1},
    {"the usages in a field of a byte (a level, not a key)",
     {0x05, 0x0C, 0x75, 0x08, 0x95, 0x01, 0x09, 0xE9, 0x81, 0x02},
     -1,
     -1},
    {"an array of usages",
     {0x05, 0x0C, 0x75, 0x01, 0x95, 0x02, 0x09, 0xE9, 0x09, 0xEA, 0x81, 0x00},
     -1,
     -1},
    {"with report ids",
     {0x05, 0x0C, 0x85, 0x01, 0x75, 0x01, 0x95, 0x02, 0x09, 0xE9, 0x09, 0xEA, 0x81, 0x02},
     -1,
     -1},
    {"cut off inside an item", {0x05, 0x0C, 0x75, 0x01, 0x95, 0x02, 0x09, 0xE9, 0x81}, -1, -1},
    {"a long item that runs past the end", {0xFE, 0x40, 0x00, 0x05, 0x0C}, -1, -1},
    {"only vendor buttons",
     {0x06, 0x00, 0xFF, 0x75, 0x01, 0x95, 0x02, 0x19, 0x01, 0x29, 0x02, 0x81, 0x02},
     -1,
     -1},
    {"empty", {}, -1, -1},
    // Counts and sizes are the device's: none makes the reading run on or wrap.
    {"four thousand million fields of no bits",
     {0x05, 0x0C, 0x75, 0x00, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x09, 0xE9, 0x81, 0x02},
     -1,
     -1},
    {"a field size that would wrap the bit count back into the report",
     {0x05, 0x0C, 0x75, 0x01, 0x96, 0xFF, 0x01, 0x81, 0x03, 0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97,
      0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x03, 0x75, 0x01, 0x95, 0x01, 0x09, 0xE9, 0x81, 0x02},
     -1,
     -1},
};

TEST(ConsumerControl, TheReportDescriptorSaysWhereTheVolumeKeysAre) {
    for (const DescriptorCase& c : kDescriptors) {
        const sim::ConsumerVolumeBits bits = sim::FindConsumerVolumeBits(c.descriptor);
        EXPECT_EQ(bits.increment, c.increment) << c.what;
        EXPECT_EQ(bits.decrement, c.decrement) << c.what;
    }
}

TEST(ConsumerControl, AUsageThatGoesFromClearToSetIsOnePress) {
    struct Case {
        const char* what;
        std::vector<std::vector<uint8_t>> reports;
        // One entry per report, 1 for up, -1 for down, 0 for neither; the vectors are compared
        // whole, so the lengths must match too.
        std::vector<int> steps;
    };
    const Case cases[] = {
        {"two detents up", {{0x01}, {0x00}, {0x01}, {0x00}}, {1, 0, 1, 0}},
        {"a key held", {{0x02}, {0x02}, {0x02}, {0x00}}, {-1, 0, 0, 0}},
        {"both at once cancel", {{0x03}, {0x00}}, {0, 0}},
        {"from down to up without a release", {{0x02}, {0x01}}, {-1, 1}},
        {"a report of other buttons", {{0x0C}, {0x00}}, {0, 0}},
        {"an empty report", {{}}, {0}},
    };
    for (const Case& c : cases) {
        // Made anew for each case, because the keys remember the report before: a bit left set by
        // one case would hide a press in the next. Bit 0 is up and bit 1 down, so 0x02 then 0x01
        // gives -1, then 1.
        sim::ConsumerVolumeKeys keys({0, 1});
        std::vector<int> steps;
        for (const auto& report : c.reports)
            steps.push_back(keys.Take(report));
        EXPECT_EQ(steps, c.steps) << c.what;
    }
    // A key past the end of a short report is not pressed.
    sim::ConsumerVolumeKeys far({12, -1});
    // Bit 12 is bit 4 of the second byte. A report of one byte doesn't reach it, so 0xFF gives 0
    // and leaves the key clear; 0x10 in the second byte is then a fresh press.
    EXPECT_EQ(far.Take({0xFF}), 0);
    EXPECT_EQ(far.Take({0x00, 0x10}), 1);
}

}  // namespace
