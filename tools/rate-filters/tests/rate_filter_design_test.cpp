// The committed filter tables are what the design gives: rerunning the generator would not
// change them.
#include <gtest/gtest.h>

#include <sstream>

#include "driver/streaming/src_filter_tables.h"
#include "tools/rate-filters/rate_filter_design.h"

namespace {

using namespace rate_filters;

// The design works in doubles and the tables hold floats, so each value is narrowed first and then
// compared exactly, with no tolerance: a change in the last bit of a float fails. The sizes are
// asserted, not just expected, because the loops index the committed arrays by them.
TEST(RateFilterDesign, CommittedTablesAreTheDesignsOutput) {
    const auto half = BandTaps(kHalfBand);
    ASSERT_EQ(half.size(), size_t(kSrcHalfBandLength));
    for (size_t i = 0; i < half.size(); ++i)
        EXPECT_EQ(float(half[i]), kSrcHalfBandTaps[i]) << i;

    const auto quarter = BandTaps(kQuarterBand);
    ASSERT_EQ(quarter.size(), size_t(kSrcQuarterBandLength));
    for (size_t i = 0; i < quarter.size(); ++i)
        EXPECT_EQ(float(quarter[i]), kSrcQuarterBandTaps[i]) << i;

    const auto up = PolyphaseBank(kInterpolation);
    ASSERT_EQ(up.size(), size_t(kSrcInterpolationPhases));
    for (int p = 0; p < kSrcInterpolationPhases; ++p) {
        ASSERT_EQ(up[p].size(), size_t(kSrcInterpolationTaps));
        // Stops at the first wrong tap, where the band filters above list each one: a changed
        // design could otherwise report thousands of lines (160 phases of 20 taps are 3200
        // values).
        for (int j = 0; j < kSrcInterpolationTaps; ++j)
            ASSERT_EQ(float(up[p][j]), kSrcInterpolationBank[p][j]) << p << "," << j;
    }

    const auto down = PolyphaseBank(kDecimation);
    ASSERT_EQ(down.size(), size_t(kSrcDecimationPhases));
    for (int p = 0; p < kSrcDecimationPhases; ++p) {
        ASSERT_EQ(down[p].size(), size_t(kSrcDecimationTaps));
        for (int j = 0; j < kSrcDecimationTaps; ++j)
            ASSERT_EQ(float(down[p][j]), kSrcDecimationBank[p][j]) << p << "," << j;
    }
}

// Looks only for text, compiling nothing: each array's declaration with its dimensions, and the
// command that regenerates the file.
TEST(RateFilterDesign, WritesACompilableSourceWithEveryTable) {
    std::ostringstream out;
    WriteTables(out);
    const std::string text = out.str();
    for (const char* name : {"kSrcHalfBandTaps[66]", "kSrcQuarterBandTaps[132]",
                             "kSrcInterpolationBank[160][20]", "kSrcDecimationBank[147][24]"})
        EXPECT_NE(text.find(name), std::string::npos) << name;
    EXPECT_NE(text.find("rate-filter-design > driver/streaming/src_filter_tables.cpp"),
              std::string::npos);
    // No line of the output may end in a blank.
    EXPECT_EQ(text.find(" \n"), std::string::npos);
}

}  // namespace
