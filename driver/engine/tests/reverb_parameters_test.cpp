/*
 * Exercises the path from a sound's reverb properties to its attached send voice. Setters store
 * values, and Apply turns them into direct and send levels, each with its own high-frequency
 * level, and hands the voice its gains and filters. EAX 2 fields take an extra step: they stay
 * pending until CommitEax2, except the flags word, whereas the mix and an I3DL2 record need only
 * Apply. Levels are hundredths of a decibel, with -10000 for silence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/reverb_parameters.h"
#include "driver/engine/context/voice_source.h"
#include "driver/engine/core/db_to_gain.h"

namespace {

// A parameter object attached to a send voice at 44.1 kHz, as a sound buffer sets them up.
class ReverbParametersTest : public ::testing::Test {
protected:
    void SetUp() override {
        voice = new CVoiceSource;
        voice->Reset();
        ASSERT_EQ(voice->Init(44100, 128, CVoiceSource::kMono), 1u);
        params = new CReverbParameters(nullptr);
        params->Attach(voice);
    }
    void TearDown() override {
        // The parameter object goes first, since it may still be attached to the voice.
        delete params;
        voice->Release();
    }

    // The argument's type picks the overload and so the type of the bytes passed by address, which
    // is why callers write LONG{...} for levels. A failed assertion leaves only this helper, not
    // the calling test.
    void SetField(ULONG id, LONG value) { ASSERT_EQ(params->SetEax2Field(id, &value), S_OK) << id; }
    void SetField(ULONG id, float value) {
        ASSERT_EQ(params->SetEax2Field(id, &value), S_OK) << id;
    }

    // Both start null because TearDown also runs when the Init assertion ends SetUp early, before
    // params exists.
    CVoiceSource* voice = nullptr;
    CReverbParameters* params = nullptr;
};

// The table fits adding a half, cutting toward zero, then subtracting one if the result is
// negative: -1.6 becomes -1.1, -1, then -2, while -0.6 becomes -0.1 and stays at 0.
TEST(LevelFromFloat, RoundsHalfUpThenStepsNegativeResultsDown) {
    const struct {
        double x;
        LONG expected;
    } cases[] = {{-250.0, -250}, {-249.6, -250}, {-602.06, -602}, {0.4, 0},
                 {0.5, 1},       {-0.6, 0},      {-1.6, -2}};
    for (const auto& c : cases)
        EXPECT_EQ(LevelFromFloat(c.x), c.expected) << c.x;
}

TEST_F(ReverbParametersTest, Eax1MixGivesDirectAndSendLevels) {
    // The send follows the mix and the direct path follows twice the remainder, capped at full:
    // 0.75 sends 2000 log10(0.75) = -250 and leaves 2 x 0.25 = 0.5 direct, or -602. A negative mix
    // takes the send from the distance instead and keeps the direct path full.
    const struct {
        float mix;
        float distance;
        LONG direct;
        LONG send;
    } cases[] = {
        {1.0f, 0.0f, -10000, 0},  {0.5f, 0.0f, 0, -602},  {0.75f, 0.0f, -602, -250},
        {0.0f, 0.0f, 0, -10000},  {-1.0f, 4.0f, 0, -602}, {-1.0f, 0.5f, 0, 0},
        {-0.5f, 36.0f, 0, -2000},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(params->SetMix(c.mix), S_OK);
        ASSERT_EQ(params->SetDistance(c.distance), 1u);
        params->Apply();
        EXPECT_EQ(params->GetDirectLevel(), c.direct) << c.mix << " at " << c.distance;
        EXPECT_EQ(params->GetSendLevel(), c.send) << c.mix << " at " << c.distance;
        EXPECT_EQ(params->GetMode(), CVoiceSendParams::kModeEax1);
    }
    // Refused values, NaN included, leave the last table row's mix and distance in place.
    EXPECT_EQ(params->SetMix(1.5f), E_INVALIDARG);
    EXPECT_EQ(params->SetMix(std::nanf("")), E_INVALIDARG);
    EXPECT_EQ(params->GetMix(), -0.5f);
    EXPECT_EQ(params->SetDistance(-1.0f), 0u);
    EXPECT_EQ(params->GetDistance(), 36.0f);
}

TEST_F(ReverbParametersTest, Eax2OcclusionAndConeReachTheFourLevels) {
    params->ResetEax2();
    SetField(9, LONG{-1000});  // Occlusion
    SetField(10, 0.25f);       // OcclusionLFRatio
    SetField(11, 0.5f);        // OcclusionRoomRatio
    params->CommitEax2();
    params->Apply();
    // Occlusion is split by the low-frequency ratio: -1000 x 0.25 = -250 for the level and the
    // other -750 for the highs. The send takes 1 + 0.5 times as much, giving -375 and -1125.
    EXPECT_EQ(params->GetDirectLevel(), -250);
    EXPECT_EQ(params->GetDirectHFLevel(), -750);
    EXPECT_EQ(params->GetSendLevel(), -375);
    EXPECT_EQ(params->GetSendHFLevel(), -1125);

    params->ResetEax2();
    SetField(12, LONG{-1000});  // OutsideVolumeHF; the default flags add it to both HF paths
    params->CommitEax2();
    params->SetConeFraction(1.0f);
    params->Apply();
    EXPECT_EQ(params->GetDirectHFLevel(), -1000);
    EXPECT_EQ(params->GetSendHFLevel(), -1000);
    // The cone fraction scales the outside volume, 0.5 x -1000 = -500, and needs no commit.
    params->SetConeFraction(0.5f);
    params->Apply();
    EXPECT_EQ(params->GetDirectHFLevel(), -500);

    // Without the auto flags the cone leaves the HF levels alone; the flags word is in force at
    // once and its levels follow at the commit.
    const ULONG flags = 0;
    ASSERT_EQ(params->SetEax2Field(14, &flags), S_OK);
    EXPECT_EQ(params->GetRecord().Flags, 0u);
    params->CommitEax2();
    params->Apply();
    EXPECT_EQ(params->GetDirectHFLevel(), 0);
    EXPECT_EQ(params->GetSendHFLevel(), 0);
}

TEST_F(ReverbParametersTest, Eax2SetsWaitForTheCommitAndRefuseValuesOutOfRange) {
    params->ResetEax2();
    params->Apply();
    SetField(2, LONG{-500});  // Direct
    params->Apply();
    EXPECT_EQ(params->GetDirectLevel(), 0) << "pending until committed";
    LONG pending = 0;
    ASSERT_EQ(params->GetEax2Field(2, &pending), S_OK);
    EXPECT_EQ(pending, -500);

    const struct {
        ULONG id;
        float value;
        bool isLevel;
    } refused[] = {
        {2, 2000, true},    {3, 1, true},      {4, -10001, true},
        {6, 10.5f, false},  {8, -0.1f, false}, {10, std::nanf(""), false},
        {13, 11.0f, false},
    };
    for (const auto& r : refused) {
        // Level fields are read as LONG and ratios as float, so the pointer must refer to a value
        // of the matching type.
        const LONG level = static_cast<LONG>(r.value);
        const void* value = r.isLevel ? static_cast<const void*>(&level) : &r.value;
        EXPECT_EQ(params->SetEax2Field(r.id, value), E_INVALIDARG) << r.id;
    }
    EXPECT_EQ(params->SetEax2Field(1, &pending), E_INVALIDARG);
    EXPECT_EQ(params->SetEax2Field(15, &pending), E_INVALIDARG);
    ASSERT_EQ(params->GetEax2Field(2, &pending), S_OK);
    EXPECT_EQ(pending, -500);

    params->CommitEax2();
    params->Apply();
    EXPECT_EQ(params->GetDirectLevel(), -500);

    // The whole record stops at its first bad field; the fields before it stay stored.
    Eax2BufferRecord record = kEax2BufferDefaults;
    record.Room = -700;
    record.Obstruction = 5;
    EXPECT_EQ(params->SetEax2All(&record), E_INVALIDARG);
    EXPECT_EQ(params->GetPendingRecord().Room, -700);
    EXPECT_EQ(params->GetPendingRecord().Obstruction, 0);
}

TEST_F(ReverbParametersTest, I3dl2RecordGoesStraightIntoForceAndDistanceRollsOffWithTheScale) {
    params->ResetI3dl2();
    EXPECT_EQ(params->GetMode(), CVoiceSendParams::kModeI3dl2);
    Eax2BufferRecord record = kEax2BufferDefaults;
    record.Room = -300;
    record.Obstruction = -800;
    record.ObstructionLFRatio = 0.5f;
    ASSERT_EQ(params->SetI3dl2All(&record), S_OK);
    params->SetDistance(10.0f);
    params->Apply();
    // Obstruction of -800 at ratio 0.5 puts -400 on the direct level and -400 on its highs; the
    // send keeps the room level.
    EXPECT_EQ(params->GetDirectLevel(), -400);
    EXPECT_EQ(params->GetDirectHFLevel(), -400);
    // Without an owner the room-rolloff scale is 0: distance does not lower the send.
    EXPECT_EQ(params->GetSendLevel(), -300);
    EXPECT_EQ(params->GetReference(), 5000.0f);
    record.DirectHF = 1;
    EXPECT_EQ(params->SetI3dl2All(&record), E_INVALIDARG);
}

TEST_F(ReverbParametersTest, PushHandsGainsDirectionVolumesAndFiltersToTheSendVoice) {
    params->ResetEax1();
    ASSERT_EQ(params->SetMix(0.5f), S_OK);
    const float direction[3] = {3.0f, 7.0f, 4.0f};
    ASSERT_EQ(params->SetDirection(direction), S_OK);
    // Only x and z set the length: sqrt(9 + 16) = 5 gives 0.6 and 0.8, whatever y holds.
    EXPECT_NEAR(params->GetDirection()[0], 0.6f, 1e-6);
    EXPECT_NEAR(params->GetDirection()[2], 0.8f, 1e-6);
    EXPECT_EQ(params->SetDirection(nullptr), E_INVALIDARG);
    params->SetVolumes(65535, 32767);
    ASSERT_EQ(params->Apply(), 1u);
    EXPECT_EQ(params->GetDirty(), 0u);
    EXPECT_NEAR(voice->GetLevel(), std::pow(10.0, -602 / 2000.0), 1e-6);
    voice->ComputeGains2();
    // The x component pans the send: 1 - 0.6 = 0.4 on the first channel and 1 + 0.6 = 1.6 on the
    // second, which also carries its volume of about one half.
    EXPECT_NEAR(voice->GetGains()[0], 0.4f * voice->GetLevel(), 1e-6);
    EXPECT_NEAR(voice->GetGains()[1], 1.6f * voice->GetLevel() * 32767 / 65535, 1e-6);
    EXPECT_EQ(voice->GetDirectFilter().design.mode, OnePoleFilter::kPass);

    params->ResetEax2();
    SetField(5, LONG{-600});  // RoomHF
    params->CommitEax2();
    params->Apply();
    EXPECT_EQ(voice->GetSendFilter().design.mode, OnePoleFilter::kLowPass);
    // Same coefficient as the filter test's case of levels 0 and -600 with a 5000 Hz reference at
    // 44100 Hz.
    EXPECT_NEAR(voice->GetSendFilter().design.a, 0.50381f, 1e-5);

    // A silent send gives the voice a level of 0; without a target nothing is computed.
    SetField(4, LONG{-10000});
    params->CommitEax2();
    params->Apply();
    EXPECT_EQ(voice->GetLevel(), 0.0f);
    params->Attach(nullptr);
    EXPECT_EQ(params->Apply(), 1u);
    // Apply reports success even without a voice, so the dirty bits are what show that the work is
    // still outstanding.
    EXPECT_NE(params->GetDirty(), 0u);
}

// The constructor adds the object to its environment's sources and the destructor removes it, so
// the environment has to outlive it. Deleting by hand lets the count be checked afterwards.
TEST(ReverbParametersOwner, RegistersWithTheEnvironmentWhileItLives) {
    CEnvironmentReverb environment(nullptr, nullptr);
    auto* params = new CReverbParameters(&environment);
    EXPECT_EQ(params->GetOwner(), &environment);
    EXPECT_EQ(environment.GetSourceCount(), 1u);
    delete params;
    EXPECT_EQ(environment.GetSourceCount(), 0u);
}

}  // namespace
