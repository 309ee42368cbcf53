/*
 * Drives the reverb control through its EAX 2.0, EAX 1.0 and I3DL2 properties and checks what
 * reaches the engine parameters, the property records and the saved environment. An EAX 2.0 Set is
 * first pending, then committed, then applied, while EAX 1.0 and I3DL2 changes are applied by
 * Update. Out-of-range values are limited on the way, and the limited values can be read back from
 * the records. Only one test attaches a real engine; the others read the parameters from the
 * control itself. The fixture compares pool snapshots around each test, so a leaked allocation
 * fails the test that made it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/reverb_engine.h"
#include "platform/kernel/pool.h"

namespace {

// Gives each test a new control that is tied to the saved record by address from construction on.
// The control writes the environment there when one is applied, so saved has to outlive it, which
// TearDown ensures by deleting the control while the fixture still exists.
class EnvironmentReverbTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The snapshot has to come before the control is created; otherwise the control's own
        // allocations would count as already present and a leak of them would go unnoticed.
        m_before = plat::TakePoolSnapshot();
        reverb = new CEnvironmentReverb(nullptr, &saved);
        ASSERT_NE(reverb, nullptr);
    }
    void TearDown() override {
        // The control goes first because a test may leave the engine attached to it. The engine is
        // freed by hand, since its destructor runs only after TearDown, too late for the leak
        // report below.
        delete reverb;
        engine.Free();
        EXPECT_EQ(plat::PoolLeakReport(m_before), "");
    }

    // An EAX 2.0 Set followed by the commit that a non-deferred request makes.
    void CommitEax2() {
        // CommitPending moves the pending bits to the committed ones and Commit applies what is
        // committed. In the opposite order Commit would not yet see the new Sets, and they would
        // wait for the next Commit.
        reverb->CommitPending();
        reverb->Commit();
    }

    CEnvironmentReverb* reverb = nullptr;
    ReverbEnvironment saved = {};
    // Most tests never call Init on this engine, yet TearDown calls Free on it all the same, so
    // Free has to accept an engine that was never set up.
    CReverbEngine engine;

private:
    plat::PoolSnapshot m_before;
};

// Columns of the two preset tables, one row per environment.
struct Eax2Row {
    LONG roomHF;
    float decayTime;
    LONG reflections;
    LONG reverb;
    float size;
    // The rows hold either 0x3F or 0x1F. Bits 0x1F choose which values follow the environment
    // size, and bit 0x20 lets the air absorption lower the HF limit; rows 8, 17, 20, 23, 24 and 25
    // lack that last bit.
    ULONG flags;
};
// The row number is the environment index, so the order matters. Values that are the same for all
// 26 environments, such as the room level of -1000, have no column and are checked as constants in
// the test.
const Eax2Row kEax2Rows[26] = {
    {-100, 1.49f, -2602, 200, 7.5f, 0x3F},    {-6000, 0.17f, -1204, 207, 1.4f, 0x3F},
    {-454, 0.4f, -1646, 53, 1.9f, 0x3F},      {-1200, 1.49f, -370, 1030, 1.4f, 0x3F},
    {-6000, 0.5f, -1376, -1104, 2.5f, 0x3F},  {-300, 2.31f, -711, 83, 11.6f, 0x3F},
    {-476, 4.32f, -789, -289, 21.6f, 0x3F},   {-500, 3.92f, -1230, -2, 19.6f, 0x3F},
    {0, 2.91f, -602, -302, 14.6f, 0x1F},      {-698, 7.24f, -1166, 16, 36.2f, 0x3F},
    {-1000, 10.05f, -602, 198, 50.3f, 0x3F},  {-4000, 0.3f, -1831, -1630, 1.9f, 0x3F},
    {-300, 1.49f, -1219, 441, 1.8f, 0x3F},    {-237, 2.7f, -1214, 395, 13.5f, 0x3F},
    {-270, 1.49f, -1214, -4, 7.5f, 0x3F},     {-3300, 1.49f, -2560, -229, 38.0f, 0x3F},
    {-800, 1.49f, -2273, -1691, 7.5f, 0x3F},  {-2500, 1.49f, -2780, -1434, 100.0f, 0x1F},
    {-1000, 1.49f, -10000, 500, 17.5f, 0x3F}, {-2000, 1.49f, -2466, -1926, 42.5f, 0x3F},
    {0, 1.65f, -1363, -1153, 8.3f, 0x1F},     {-1000, 2.81f, 429, 1023, 1.7f, 0x3F},
    {-4000, 1.49f, -449, 1700, 1.8f, 0x3F},   {0, 8.39f, -115, 1485, 1.9f, 0x1F},
    {-400, 17.23f, -1713, -113, 1.8f, 0x1F},  {-151, 7.56f, -626, 1374, 1.0f, 0x1F},
};

struct Eax1Row {
    LONG room;
    float decayTime;
    float damping;
    LONG reverb;
    // Volume is the linear form of room, rounded to two decimals: -602 millibels give
    // 10^(-602/2000) = 0.5. Some rows differ a little, as row 2 does with 0.41 where the formula
    // gives 0.417.
    float volume;
};
const Eax1Row kEax1Rows[26] = {
    {-602, 1.49f, 0.83f, -520, 0.5f},    {-1204, 0.17f, 0.1f, -1410, 0.25f},
    {-760, 0.4f, 0.83f, -810, 0.41f},    {-370, 1.49f, 0.54f, -1120, 0.65f},
    {-1364, 0.5f, 0.1f, -260, 0.2f},     {-602, 2.31f, 0.64f, -20, 0.5f},
    {-789, 4.32f, 0.59f, -10, 0.4f},     {-602, 3.92f, 0.7f, -20, 0.5f},
    {-602, 2.91f, 1.3f, -120, 0.5f},     {-885, 7.24f, 0.33f, -80, 0.36f},
    {-602, 10.05f, 0.23f, -70, 0.5f},    {-1631, 0.3f, 0.1f, -560, 0.15f},
    {-885, 1.49f, 0.59f, -500, 0.36f},   {-705, 2.7f, 0.79f, -650, 0.44f},
    {-1204, 1.49f, 0.86f, -310, 0.25f},  {-1909, 1.49f, 0.54f, -220, 0.11f},
    {-1909, 1.49f, 0.67f, -220, 0.11f},  {-1424, 1.49f, 0.21f, -10000, 0.19f},
    {0, 1.49f, 0.83f, -290, 1.0f},       {-2026, 1.49f, 0.83f, -10000, 0.09f},
    {-1364, 1.65f, 1.5f, -210, 0.2f},    {-372, 2.81f, 0.14f, -590, 0.65f},
    {0, 1.49f, 0.1f, -790, 1.0f},        {-116, 8.39f, 1.39f, -640, 0.87f},
    {-1714, 17.23f, 0.56f, -740, 0.13f}, {-627, 7.56f, 0.91f, -840, 0.48f},
};

TEST_F(EnvironmentReverbTest, Eax2EnvironmentsGiveTheirPresetRows) {
    reverb->SetEax2Defaults();
    for (ULONG index = 0; index < 26; ++index) {
        // Defaults are loaded once, before the loop, so each preset has to replace all the checked
        // values of the one before it. A value that a preset failed to load would show up as the
        // previous row's number.
        reverb->SetEnvironmentPreset(index);
        CommitEax2();
        const ReverbEngineParams& p = reverb->GetParams();
        const Eax2Row& row = kEax2Rows[index];
        EXPECT_EQ(p.Room, -1000) << index;
        EXPECT_EQ(p.RoomHF, row.roomHF) << index;
        EXPECT_FLOAT_EQ(p.DecayTime, row.decayTime) << index;
        EXPECT_EQ(p.Reflections, row.reflections) << index;
        EXPECT_EQ(p.Reverb, row.reverb) << index;
        EXPECT_FLOAT_EQ(p.EnvironmentSize, row.size) << index;
        EXPECT_EQ(p.Flags, row.flags) << index;
        // A preset brings its own HF limit of 2.0, even in rows with 0x3F and an absorption of -5.
        // The limit is worked out from the absorption only when the flags or the absorption are
        // set one by one, as a later test does.
        EXPECT_FLOAT_EQ(p.HfLimit, 2.0f) << index;
        EXPECT_FLOAT_EQ(p.AirAbsorptionHF, -5.0f) << index;
        EXPECT_FLOAT_EQ(p.HFReference, 5000.0f) << index;
        // The listener record reads back the preset's values.
        EXPECT_EQ(reverb->GetEax2Record().Environment, index);
        EXPECT_EQ(reverb->GetEax2Record().Reflections, row.reflections) << index;
        // Both masks must be empty again after the commit. A bit left behind would apply the same
        // change a second time at the next commit.
        EXPECT_EQ(reverb->GetEax2Pending() | reverb->GetEax2Committed(), 0u);
    }
}

TEST_F(EnvironmentReverbTest, Eax1EnvironmentsGiveTheirPresetRows) {
    reverb->SetEax1Defaults();
    for (ULONG index = 0; index < 26; ++index) {
        reverb->SetEax1Environment(index);
        // Read before Update on purpose: at this point the record still holds the table's rounded
        // volume. Update then rewrites it from the room level, so row 2 reads 0.41 here and about
        // 0.417 at the end of the loop.
        EXPECT_FLOAT_EQ(reverb->GetEax1Record().Volume, kEax1Rows[index].volume) << index;
        reverb->Update();
        const ReverbEngineParams& p = reverb->GetParams();
        const Eax1Row& row = kEax1Rows[index];
        // The room level goes through the volume and back: within one millibel of the row.
        EXPECT_NEAR(p.Room, row.room, 1) << index;
        EXPECT_FLOAT_EQ(p.DecayTime, row.decayTime) << index;
        EXPECT_FLOAT_EQ(p.DecayHFRatio, row.damping) << index;
        EXPECT_EQ(p.Reverb, row.reverb) << index;
        EXPECT_EQ(p.Flags, 0u);
        // The volume is now derived from the room level: -1204 gives 10^(-0.602) = 0.25. The
        // tolerance leaves room for the one millibel that the room level itself may be off.
        EXPECT_NEAR(reverb->GetEax1Record().Volume, std::pow(10.0, row.room / 2000.0), 1e-3)
            << index;
    }
}

TEST_F(EnvironmentReverbTest, EnvironmentIndexPastTheTablesTakesTheLastRow) {
    // 26 is the first index past the end, and 0xFFFFFFFF would be -1 if the index were ever
    // compared as a signed number; it would then pass an upper check and read in front of the
    // table.
    for (ULONG index : {26u, 1000u, 0xFFFFFFFFu}) {
        reverb->SetEax2Defaults();
        reverb->SetEnvironmentPreset(index);
        // The index is limited by the Set itself, so the record already shows 25 before the
        // commit. Whole records behave differently, as the end of this test shows.
        EXPECT_EQ(reverb->GetEax2Record().Environment, 25u);
        EXPECT_FLOAT_EQ(reverb->GetEax2Record().DecayTime, 7.56f);
        CommitEax2();
        EXPECT_FLOAT_EQ(reverb->GetParams().DecayTime, 7.56f);

        reverb->SetEax1Environment(index);
        EXPECT_EQ(reverb->GetEax1Record().Environment, 25u);
        EXPECT_FLOAT_EQ(reverb->GetEax1Record().Volume, 0.48f);
        reverb->Update();
        EXPECT_EQ(reverb->GetParams().Room, -627);
    }
    // A whole record with a bad index is limited when it is applied.
    const Eax1ListenerRecord record = {77, 0.5f, 1.0f, 1.0f};
    reverb->SetEax1All(&record);
    reverb->Update();
    EXPECT_EQ(reverb->GetEax1Record().Environment, 25u);
    Eax2ListenerRecord all = kEax2ListenerDefaults;
    all.Environment = 300;
    reverb->SetAllProperties(&all);
    CommitEax2();
    EXPECT_EQ(reverb->GetEax2Record().Environment, 25u);
}

TEST_F(EnvironmentReverbTest, EnvironmentSizeScalesTimesAndLevels) {
    struct Case {
        float size;
        ULONG flags;
        float decayTime;
        LONG reflections;
        float reflectionsDelay;
        LONG reverbLevel;
        float reverbDelay;
    };
    const Case cases[] = {
        {15.0f, 0x3F, 2.98f, -3204, 0.014f, -402, 0.022f},
        {100.0f, 0x3F, 19.8667f, -4852, 0.09333f, -2050, 0.1f},  // the delay limited
        {3.75f, 0x3F, 0.745f, -2000, 0.0035f, 802, 0.0055f},
        {1.0f, 0x3F, 0.19867f, -852, 0.000933f, 1950, 0.0014667f},
        {0.5f, 0x3F, 0.19867f, -852, 0.000933f, 1950, 0.0014667f},  // limited to 1 m
        {15.0f, 0x01, 2.98f, -2602, 0.007f, 200, 0.011f},
        {15.0f, 0x0A, 1.49f, -3204, 0.007f, -402, 0.011f},
        {15.0f, 0x20, 1.49f, -2602, 0.007f, 200, 0.011f},
        {std::numeric_limits<float>::quiet_NaN(), 0x3F, 1.49f, -2602, 0.007f, 200,
         0.011f},  // taken as 7.5
    };
    for (const Case& c : cases) {
        reverb->SetEax2Defaults();
        // The flags have to be set before the size, since the size change consults them at once.
        // They count from the Set on, without waiting for a commit, as the record is read here
        // before one is made.
        reverb->SetFlags(&c.flags);
        reverb->SetEnvironmentSize(c.size);
        const Eax2ListenerRecord& l = reverb->GetEax2Record();
        EXPECT_NEAR(l.DecayTime, c.decayTime, 1e-4) << c.size << " " << c.flags;
        EXPECT_EQ(l.Reflections, c.reflections) << c.size << " " << c.flags;
        EXPECT_NEAR(l.ReflectionsDelay, c.reflectionsDelay, 1e-5) << c.size << " " << c.flags;
        EXPECT_EQ(l.Reverb, c.reverbLevel) << c.size << " " << c.flags;
        EXPECT_NEAR(l.ReverbDelay, c.reverbDelay, 1e-5) << c.size << " " << c.flags;
        // The pending bits follow the flags and not the outcome. With a NaN size no value changes,
        // but flags 0x3F still mark the scaled properties pending; with 0x20 none of these five
        // bits is set.
        const ULONG scaled =
            reverb->GetEax2Pending() & (kEax2DecayTime | kEax2Reflections | kEax2ReflectionsDelay |
                                        kEax2Reverb | kEax2ReverbDelay);
        EXPECT_EQ(scaled != 0, (c.flags & 0x1F) != 0) << c.size;
        CommitEax2();
        EXPECT_NEAR(reverb->GetParams().DecayTime, c.decayTime, 1e-4) << c.size;
    }
    // Scaling starts from the values last set directly, not from the scaled ones.
    reverb->SetEax2Defaults();
    reverb->SetEnvironmentSize(15.0f);
    reverb->SetEnvironmentSize(7.5f);
    EXPECT_FLOAT_EQ(reverb->GetEax2Record().DecayTime, 1.49f);
    const float decay = 3.0f;
    reverb->SetDecayTime(&decay);  // the new reference, at the size then in force
    reverb->SetEnvironmentSize(3.75f);
    // 3.0 x 3.75 / 7.5 = 1.5. If the direct Set had not replaced the reference, the old 1.49 would
    // have been scaled instead and the result would be 0.745.
    EXPECT_NEAR(reverb->GetEax2Record().DecayTime, 3.0f * 3.75f / 7.5f, 1e-5);
}

// Each row gives a whole record and what must remain of it: first everything too high, then too
// low, then NaN. NaN ends at the lower limit, except for the environment size, which falls back to
// 7.5. The size in a whole record does not rescale the levels: 1500 becomes the limit 1000 and is
// not lowered for the 150 m.
TEST_F(EnvironmentReverbTest, Eax2ValuesAreLimitedWhenApplied) {
    struct Case {
        Eax2ListenerRecord given;
        Eax2ListenerRecord applied;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{5, 100, 25.0f, 30.0f, 3.0f, 1500, 0.5f, 2500, 0.2f, 0, 150.0f, 2.0f, 10.0f, 0x3F},
         {0, 0, 10.0f, 20.0f, 2.0f, 1000, 0.3f, 2000, 0.1f, 0, 100.0f, 1.0f, 0.0f, 0x3F}},
        {{-20000, -20000, -1.0f, 0.0f, 0.0f, -20000, -1.0f, -20000, -1.0f, 0, 0.5f, -1.0f, -200.0f,
          0x3F},
         {-10000, -10000, 0.0f, 0.1f, 0.1f, -10000, 0.0f, -10000, 0.0f, 0, 1.0f, 0.0f, -100.0f,
          0x3F}},
        {{-1000, -100, nan, nan, nan, -2602, nan, 200, nan, 0, nan, nan, nan, 0x3F},
         {-1000, -100, 0.0f, 0.1f, 0.1f, -2602, 0.0f, 200, 0.0f, 0, 7.5f, 0.0f, -100.0f, 0x3F}},
    };
    for (const Case& c : cases) {
        reverb->SetEax2Defaults();
        reverb->SetAllProperties(&c.given);
        CommitEax2();
        const Eax2ListenerRecord& l = reverb->GetEax2Record();
        const ReverbEngineParams& p = reverb->GetParams();
        // Room is compared in both the record and the parameters, to show that the limited value
        // is stored back and not just passed on. The other fields are checked in one place or the
        // other.
        EXPECT_EQ(l.Room, c.applied.Room);
        EXPECT_EQ(p.Room, c.applied.Room);
        EXPECT_EQ(l.RoomHF, c.applied.RoomHF);
        EXPECT_FLOAT_EQ(l.RoomRolloffFactor, c.applied.RoomRolloffFactor);
        EXPECT_FLOAT_EQ(p.DecayTime, c.applied.DecayTime);
        EXPECT_FLOAT_EQ(l.DecayHFRatio, c.applied.DecayHFRatio);
        EXPECT_EQ(p.Reflections, c.applied.Reflections);
        EXPECT_FLOAT_EQ(p.ReflectionsDelay, c.applied.ReflectionsDelay);
        EXPECT_EQ(p.Reverb, c.applied.Reverb);
        EXPECT_FLOAT_EQ(p.ReverbDelay, c.applied.ReverbDelay);
        EXPECT_FLOAT_EQ(p.EnvironmentSize, c.applied.EnvironmentSize);
        EXPECT_FLOAT_EQ(p.Diffusion, c.applied.EnvironmentDiffusion);
        EXPECT_FLOAT_EQ(l.AirAbsorptionHF, c.applied.AirAbsorptionHF);
        EXPECT_FLOAT_EQ(p.AirAbsorptionHF, c.applied.AirAbsorptionHF);
    }
}

TEST_F(EnvironmentReverbTest, AirAbsorptionSetsTheHfLimitUnderItsFlag) {
    struct Case {
        ULONG flags;
        float absorption;
        float limit;
    };
    // With bit 0x20 set the limit is 20 x 10^(absorption / 10): -5 gives 20 x 0.316 = 6.32, -10
    // gives 2.0 and 0 gives the full 20. Without the bit it stays at 20, whatever the absorption.
    const Case cases[] = {{0x3F, -5.0f, 20.0f * 0.316227766f},
                          {0x1F, -5.0f, 20.0f},
                          {0x20, 0.0f, 20.0f},
                          {0x20, -10.0f, 2.0f}};
    for (const Case& c : cases) {
        reverb->SetEax2Defaults();
        // Committing the defaults first clears the preset's own pending bits, so the second commit
        // carries just the flags and the absorption.
        CommitEax2();
        reverb->SetFlags(&c.flags);
        reverb->SetAirAbsorptionHF(&c.absorption);
        CommitEax2();
        EXPECT_NEAR(reverb->GetParams().HfLimit, c.limit, 1e-4) << c.flags << " " << c.absorption;
        EXPECT_FLOAT_EQ(reverb->GetParams().AirAbsorptionHF, c.absorption);
        // The flags word of the record itself is left as the preset set it.
        EXPECT_EQ(reverb->GetParams().Flags, 0x3Fu);
    }
}

TEST_F(EnvironmentReverbTest, Eax1VolumeBecomesTheRoomLevel) {
    struct Case {
        float volume;
        LONG room;
        float stored;
    };
    // The room level is 2000 x log10(volume): 0.25 gives -1204 and 0.5 gives -602. Zero has no
    // finite logarithm and maps to the floor of -10000. Volumes outside 0 to 1 are limited first,
    // and the limited volume is what the record keeps.
    const Case cases[] = {{0.25f, -1204, 0.25f}, {0.0f, -10000, 0.0f},  {1.0f, 0, 1.0f},
                          {1.5f, 0, 1.0f},       {-0.5f, -10000, 0.0f}, {0.5f, -602, 0.5f}};
    reverb->SetEax1Defaults();
    reverb->Update();
    for (const Case& c : cases) {
        reverb->SetEax1Volume(c.volume);
        reverb->Update();
        EXPECT_EQ(reverb->GetParams().Room, c.room) << c.volume;
        EXPECT_FLOAT_EQ(reverb->GetEax1Record().Volume, c.stored) << c.volume;
    }
    struct Limits {
        float decayTime, damping, appliedDecay, appliedDamping;
    };
    // The decay time is held to 0.1 to 20 and the damping to 0 to 2. The lower end differs from
    // EAX 2.0, where the matching ratio stops at 0.1.
    const Limits limits[] = {
        {30.0f, 3.0f, 20.0f, 2.0f}, {0.0f, -1.0f, 0.1f, 0.0f}, {2.5f, 1.2f, 2.5f, 1.2f}};
    for (const Limits& l : limits) {
        reverb->SetEax1DecayTime(l.decayTime);
        reverb->SetEax1Damping(l.damping);
        reverb->Update();
        EXPECT_FLOAT_EQ(reverb->GetParams().DecayTime, l.appliedDecay);
        EXPECT_FLOAT_EQ(reverb->GetParams().DecayHFRatio, l.appliedDamping);
    }
}

TEST_F(EnvironmentReverbTest, Eax1WholeRecordKeepsItsOwnVolumeDecayAndDamping) {
    reverb->SetEax1Defaults();
    reverb->Update();
    const Eax1ListenerRecord record = {5, 0.25f, 3.0f, 0.5f};
    reverb->SetEax1All(&record);
    reverb->Update();
    const ReverbEngineParams& p = reverb->GetParams();
    // Environment 5 alone would give a room level of -602, a decay of 2.31 and a ratio of 0.64.
    // The record's own volume of 0.25, decay of 3.0 and damping of 0.5 win over the row.
    EXPECT_EQ(p.Room, -1204);
    EXPECT_FLOAT_EQ(p.DecayTime, 3.0f);
    EXPECT_FLOAT_EQ(p.DecayHFRatio, 0.5f);
    EXPECT_EQ(p.Reverb, -20);  // the rest from row 5
    EXPECT_FLOAT_EQ(p.EnvironmentSize, 11.6f);
}

TEST_F(EnvironmentReverbTest, I3dl2EnvironmentsAreLimitedAndMapped) {
    struct Case {
        ReverbEnvironment given;
        float size;
        ReverbEnvironment applied;
    };
    const Case cases[] = {
        {{-1000, -100, 0.0f, 3.0f, 0.83f, -2602, 0.007f, 200, 0.011f, 80.0f, 100.0f, 5000.0f},
         10.0f,
         {-1000, -100, 0.0f, 3.0f, 0.83f, -2602, 0.007f, 200, 0.011f, 80.0f, 100.0f, 5000.0f}},
        {{-1000, -100, 25.0f, 1.0f, 0.83f, -2602, 0.007f, 200, 0.011f, 100.0f, -5.0f, 5000.0f},
         1.0f,  // (2 - 0) x 5 x 0 limited to 1
         {-1000, -100, 10.0f, 1.0f, 0.83f, -2602, 0.007f, 200, 0.011f, 100.0f, 0.0f, 5000.0f}},
        {{500, 500, -1.0f, 30.0f, 5.0f, 2000, 1.0f, 3000, 1.0f, 200.0f, 200.0f, 30000.0f},
         60.0f,
         {0, 0, 0.0f, 20.0f, 2.0f, 1000, 0.3f, 2000, 0.1f, 100.0f, 100.0f, 20000.0f}},
        {{-20000, -20000, 0.0f, 0.0f, 0.0f, -20000, -1.0f, -20000, -1.0f, -1.0f, 50.0f, 0.0f},
         1.0f,
         {-10000, -10000, 0.0f, 0.1f, 0.1f, -10000, 0.0f, -10000, 0.0f, 0.0f, 50.0f, 20.0f}},
    };
    for (const Case& c : cases) {
        reverb->ResetMode2();
        reverb->SetPendingEnvironment(c.given);
        reverb->Update();
        const ReverbEngineParams& p = reverb->GetParams();
        const ReverbEnvironment& e = reverb->GetPendingEnvironment();
        const ReverbEnvironment& a = c.applied;
        EXPECT_EQ(p.Room, a.Room);
        EXPECT_EQ(p.RoomHF, a.RoomHF);
        EXPECT_FLOAT_EQ(p.RoomRolloffFactor, a.RoomRolloffFactor);
        EXPECT_FLOAT_EQ(p.DecayTime, a.DecayTime);
        EXPECT_FLOAT_EQ(p.DecayHFRatio, a.DecayHFRatio);
        EXPECT_EQ(p.Reflections, a.Reflections);
        EXPECT_FLOAT_EQ(p.ReflectionsDelay, a.ReflectionsDelay);
        EXPECT_EQ(p.Reverb, a.Reverb);
        EXPECT_FLOAT_EQ(p.ReverbDelay, a.ReverbDelay);
        // Diffusion is a percentage in the I3DL2 record and a fraction in the engine parameters,
        // so 80 arrives as 0.8. The value is limited to 0 to 100 before the division.
        EXPECT_FLOAT_EQ(p.Diffusion, a.Diffusion / 100.0f);
        EXPECT_FLOAT_EQ(p.HFReference, a.HFReference);
        EXPECT_FLOAT_EQ(p.EnvironmentSize, c.size);
        // The limited values are written back.
        EXPECT_FLOAT_EQ(e.RoomRolloffFactor, a.RoomRolloffFactor);
        EXPECT_FLOAT_EQ(e.Density, a.Density);
        EXPECT_EQ(e.Reflections, a.Reflections);
        EXPECT_EQ(reverb->GetEnvironmentPending(), 0u);
        // The EAX 1.0 view follows.
        EXPECT_NEAR(reverb->GetEax1Record().Volume, std::pow(10.0, a.Room / 2000.0), 1e-6);
    }
}

TEST_F(EnvironmentReverbTest, LockedGlobalEnvironmentHoldsAgainstApplicationChanges) {
    ReverbEnvironment global = kDefaultReverbEnvironment;
    global.Room = -500;
    global.DecayTime = 4.0f;
    global.Reverb = -300;
    global.Diffusion = 50.0f;
    reverb->SetMode(CReverbControl::kModeGlobal);
    // The second argument is the lock. With 1 the environment stays in force against later
    // application changes until it is set again with 0.
    reverb->SetEnvironment(global, 1);
    reverb->Update();
    EXPECT_EQ(reverb->IsCurrentPending(), 0u);
    EXPECT_EQ(reverb->GetParams().Room, -500);
    EXPECT_FLOAT_EQ(reverb->GetParams().DecayTime, 4.0f);
    // The saved copy carries the environment with its diffusion.
    EXPECT_EQ(saved.Room, -500);
    EXPECT_FLOAT_EQ(saved.Diffusion, 50.0f);

    // EAX 2.0 and 1.0 Sets are stored but not applied while locked.
    const LONG room = -3000;
    reverb->SetRoom(&room);
    reverb->SetEnvironmentPreset(10);
    CommitEax2();
    // The presets go into the record even while locked: row 10 has replaced the -3000 here,
    // although the parameters checked below still hold the global values.
    EXPECT_EQ(reverb->GetEax2Record().Room, -1000);  // the preset loaded over the Set
    reverb->SetEax1Volume(0.1f);
    reverb->Update();
    reverb->ResetMode2();
    reverb->Update();
    EXPECT_EQ(reverb->GetParams().Room, -500);
    EXPECT_FLOAT_EQ(reverb->GetParams().DecayTime, 4.0f);
    EXPECT_EQ(reverb->GetParams().Reverb, -300);

    // Unlocked, the committed change goes through.
    reverb->SetEnvironment(global, 0);
    reverb->Update();
    CommitEax2();
    EXPECT_FLOAT_EQ(reverb->GetParams().DecayTime, 10.05f);
}

TEST_F(EnvironmentReverbTest, CurrentEnvironmentBecomesThePendingOneAndIsSaved) {
    ReverbEnvironment pending = kDefaultReverbEnvironment;
    pending.Density = 40.0f;
    reverb->SetPendingEnvironment(pending);
    ReverbEnvironment current = kDefaultReverbEnvironment;
    current.Room = -800;
    current.RoomRolloffFactor = 12.0f;
    current.Diffusion = 75.0f;
    current.Density = 90.0f;
    reverb->SetEnvironment(current, 0);
    reverb->Update();
    const ReverbEnvironment& now = reverb->GetPendingEnvironment();
    EXPECT_EQ(now.Room, -800);
    EXPECT_FLOAT_EQ(now.RoomRolloffFactor, 10.0f);
    EXPECT_FLOAT_EQ(now.Diffusion, 75.0f);
    // The current environment brought a density of 90, but the pending record's 40 stays. Its
    // rolloff factor of 12 is limited to 10 in both records.
    EXPECT_FLOAT_EQ(now.Density, 40.0f);  // kept from the pending record
    EXPECT_FLOAT_EQ(reverb->GetCurrentEnvironment().RoomRolloffFactor, 10.0f);
    EXPECT_EQ(saved.Room, -800);
    // No bit may be set outside the mask that follows a reset.
    EXPECT_EQ(reverb->GetParamsMask() & kReverbMaskAfterReset, reverb->GetParamsMask());
    // An EAX 2.0 commit rebuilds the I3DL2 view and saves it.
    reverb->SetEax2Defaults();
    reverb->SetEnvironmentPreset(3);
    CommitEax2();
    EXPECT_EQ(saved.Room, -1000);
    EXPECT_EQ(saved.Reflections, -370);
    // The preset's diffusion is saved as a percentage, 100. The density of 40 survives the EAX 2.0
    // commit, since the commit does not replace it.
    EXPECT_FLOAT_EQ(saved.Diffusion, 100.0f);
    EXPECT_FLOAT_EQ(saved.Density, 40.0f);
}

// Clearing the pending changes drops every change not yet applied: EAX 2.0 Sets still pending,
// EAX 2.0 changes committed by a deferred request but not yet applied, and the I3DL2 ones. A
// preset applied next (the microphone effect's reverb mode does this) is then the preset alone.
TEST_F(EnvironmentReverbTest, ClearPendingDropsEveryChangeNotYetApplied) {
    // The defaults are committed first, so what is pending or committed later comes from the Sets
    // below alone. Room HF is taken as far as committed, while the room level and decay time stay
    // pending, so both stages hold something to drop.
    reverb->SetEax2Defaults();
    CommitEax2();
    const LONG roomHF = -5000;
    reverb->SetRoomHF(&roomHF);
    reverb->CommitPending();  // a deferred request's commit: applied only by the next Commit
    const LONG room = -9000;
    reverb->SetRoom(&room);
    const float decayTime = 19.0f;
    reverb->SetDecayTime(&decayTime);
    reverb->SetPendingEnvironment(kDefaultReverbEnvironment);
    // Without these two checks the test would also pass if the Sets had left nothing to clear.
    ASSERT_NE(reverb->GetEax2Pending(), 0u);
    ASSERT_NE(reverb->GetEax2Committed(), 0u);

    reverb->ClearPending();
    EXPECT_EQ(reverb->GetEax2Pending(), 0u);
    EXPECT_EQ(reverb->GetEax2Committed(), 0u);
    EXPECT_EQ(reverb->GetEnvironmentPending(), 0u);
    EXPECT_EQ(reverb->IsCurrentPending(), 0u);

    reverb->SetEnvironmentPreset(3);
    CommitEax2();
    const ReverbEngineParams& p = reverb->GetParams();
    // Row 3 has to come out untouched. A surviving Set would show as -9000 for the room level,
    // -5000 for room HF or 19.0 for the decay time.
    EXPECT_EQ(p.Room, -1000);
    EXPECT_EQ(p.RoomHF, -1200);
    EXPECT_FLOAT_EQ(p.DecayTime, 1.49f);
    EXPECT_EQ(p.Reflections, -370);
    EXPECT_EQ(reverb->GetEax2Record().Room, -1000);
}

TEST_F(EnvironmentReverbTest, UpdatePushesToTheAttachedEngineOnly) {
    ASSERT_EQ(engine.Init(44100, 1, 128), 0);
    reverb->AttachEngine(&engine);
    reverb->SetEax2Defaults();
    CommitEax2();
    // 1.49 s with a ratio below 1: 1.25 x 1.49 x 44100 / 128 + 0.5.
    EXPECT_EQ(engine.GetTailLength(), 642u);
    // A push clears the bits it has handled; at most those in 0x13022 may stay set.
    EXPECT_EQ(reverb->GetParamsMask() & ~0x13022u, 0u);

    // Torn down: the engine is gone, later Sets must not reach it.
    reverb->DetachEngine();
    engine.Free();
    reverb->SetEnvironmentPreset(10);
    CommitEax2();
    EXPECT_EQ(engine.GetTailLength(), 0u);
    // With no engine to take them, the changed bits stay set and the change is not lost.
    EXPECT_NE(reverb->GetParamsMask(), 0u);

    // A new graph attaches a new engine: the record is reset and pushed at the next update.
    ASSERT_EQ(engine.Init(44100, 1, 128), 0);
    reverb->AttachEngine(&engine);
    EXPECT_EQ(reverb->GetParamsMask(), kReverbMaskAfterReset);
    reverb->SetEnvironmentPreset(10);
    CommitEax2();
    // 1.25 x 10.05 x 44100 / 128 + 0.5 is 4328.67, so the cast gives 4328 blocks.
    EXPECT_EQ(engine.GetTailLength(), static_cast<ULONG>(1.25 * 10.05 * 44100 / 128 + 0.5));
}

TEST_F(EnvironmentReverbTest, NullRecordsAreRefused) {
    reverb->SetEax2Defaults();
    // After this commit nothing is pending, so the zero masks at the end prove that the refused
    // calls marked no property as changed.
    CommitEax2();
    EXPECT_EQ(reverb->SetRoom(nullptr), E_POINTER);
    EXPECT_EQ(reverb->SetDecayTime(nullptr), E_POINTER);
    EXPECT_EQ(reverb->SetFlags(nullptr), E_POINTER);
    EXPECT_EQ(reverb->SetAllProperties(nullptr), E_POINTER);
    EXPECT_EQ(reverb->SetEax1All(nullptr), E_POINTER);
    EXPECT_EQ(reverb->GetEax2Pending(), 0u);
    EXPECT_EQ(reverb->GetEax1Pending(), 0u);
}

TEST_F(EnvironmentReverbTest, SourcesRegisterAtTheFrontAndLeaveOneByOne) {
    // These addresses point to no object. They serve as identities to compare, so registering and
    // unregistering must not read through them.
    auto* a = reinterpret_cast<CReverbParameters*>(0x10);
    auto* b = reinterpret_cast<CReverbParameters*>(0x20);
    EXPECT_EQ(reverb->RegisterSource(a), 1u);
    EXPECT_EQ(reverb->RegisterSource(b), 1u);
    EXPECT_EQ(reverb->RegisterSource(a), 1u);
    EXPECT_EQ(reverb->GetSourceCount(), 3u);
    // Source a is registered twice, and one call takes out just one of its entries: three become
    // two. An unknown pointer, as below, changes nothing.
    reverb->UnregisterSource(a);
    EXPECT_EQ(reverb->GetSourceCount(), 2u);
    reverb->UnregisterSource(reinterpret_cast<CReverbParameters*>(0x30));
    EXPECT_EQ(reverb->GetSourceCount(), 2u);
    {
        plat::ScopedPoolFailures failures;
        plat::FailAllPoolAllocations(plat::PoolTag("S3DN"));
        // When the entry cannot be allocated, the call answers 0 and the list stays as it was. The
        // braces keep the failure to this one registration.
        EXPECT_EQ(reverb->RegisterSource(b), 0u);
    }
    EXPECT_EQ(reverb->GetSourceCount(), 2u);
    // The rest go with the object (the fixture checks the pool).
}

}  // namespace
