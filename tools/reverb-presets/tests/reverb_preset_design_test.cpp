// The committed preset tables are what the design writes, and the rows the rooms are built
// around come out exactly: silence in every size and the reference room's three sizes.
#include <gtest/gtest.h>

#include <cmath>

#include "driver/streaming/reverb_presets.h"
#include "tools/reverb-presets/reverb_preset_design.h"

namespace {

void ExpectRecord(const ReverbEnvironment& a, const ReverbEnvironment& b) {
    EXPECT_EQ(a.Room, b.Room);
    EXPECT_EQ(a.RoomHF, b.RoomHF);
    EXPECT_EQ(a.Reflections, b.Reflections);
    EXPECT_EQ(a.Reverb, b.Reverb);
    const float fa[] = {a.RoomRolloffFactor, a.DecayTime, a.DecayHFRatio, a.ReflectionsDelay,
                        a.ReverbDelay,       a.Diffusion, a.Density,      a.HFReference};
    const float fb[] = {b.RoomRolloffFactor, b.DecayTime, b.DecayHFRatio, b.ReflectionsDelay,
                        b.ReverbDelay,       b.Diffusion, b.Density,      b.HFReference};
    for (size_t i = 0; i < std::size(fa); ++i)
        EXPECT_NEAR(fa[i], fb[i], 1e-4f) << "field " << i;
}

TEST(ReverbPresetDesign, CommittedTablesAreTheDesign) {
    const auto design = reverb_presets::Design();
    for (int size = 0; size < reverb_presets::kRoomSizes; ++size)
        for (int p = 0; p < reverb_presets::kPresets; ++p) {
            SCOPED_TRACE(testing::Message() << "size " << size << " preset " << p);
            ExpectRecord(kGlobalReverbPresets[size][p], design[size][p]);
        }
}

TEST(ReverbPresetDesign, SilenceAndTheReferenceRoomAreExact) {
    const ReverbEnvironment silence = {-10000, -10000, 0.0f,   0.1f,   0.5f,   -10000,
                                       0.02f,  -10000, 0.001f, 100.0f, 100.0f, 5000.0f};
    const ReverbEnvironment reference[3] = {
        {-1000, -100, 0.0f, 0.755f, 0.83f, -889, 0.01f, 790, 0.015f, 100, 100, 5000},
        {-1000, -100, 0.0f, 1.49f, 0.83f, -1479, 0.02f, 200, 0.03f, 100, 100, 5000},
        {-1000, -100, 0.0f, 3.246f, 0.83f, -2155, 0.044f, -476, 0.065f, 100, 100, 5000},
    };
    for (int size = 0; size < 3; ++size) {
        SCOPED_TRACE(size);
        ExpectRecord(kGlobalReverbPresets[size][0], silence);
        ExpectRecord(kGlobalReverbPresets[size][1], reference[size]);
    }
}

// Small rooms decay in about half the medium time and large ones in about twice, every value
// stays inside the I3DL2 listener ranges.
TEST(ReverbPresetDesign, SizesScaleDecayAndStayInRange) {
    for (ULONG p = 1; p < kReverbPresets; ++p) {
        SCOPED_TRACE(p);
        const float small = kGlobalReverbPresets[0][p].DecayTime;
        const float medium = kGlobalReverbPresets[1][p].DecayTime;
        const float large = kGlobalReverbPresets[2][p].DecayTime;
        if (small > 0.1f && medium < 9.0f) {  // neither end at a limit
            EXPECT_NEAR(small / medium, 0.5, 0.05);
            EXPECT_NEAR(large / medium, 2.2, 0.1);
        }
        for (ULONG s = 0; s < kReverbRoomSizes; ++s) {
            const ReverbEnvironment& e = kGlobalReverbPresets[s][p];
            EXPECT_GE(e.DecayTime, 0.1f);
            EXPECT_LE(e.DecayTime, 20.0f);
            EXPECT_LE(e.Reflections, 1000);
            EXPECT_LE(e.Reverb, 2000);
            EXPECT_LE(e.ReflectionsDelay, 0.3f);
            EXPECT_LE(e.ReverbDelay, 0.1f);
        }
    }
}

}  // namespace
