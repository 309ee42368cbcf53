// What each global reverb preset sounds like: its record goes through the environment reverb (as
// the global environment, locked) into the reverb engine at 48 kHz, and the decay of the
// impulse response is measured. Every room decays in the decay time its record gives, in each
// of the three sizes: the small rooms in about half the medium time, the large ones in about
// twice (the panel's psychotic room, preset 25: 3.8, 7.5 and 16.3 s; underwater, preset 22:
// 0.76, 1.5 and 3.27 s).
#include <gtest/gtest.h>

#include <vector>

#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/reverb_engine.h"
#include "driver/engine/testing/decay_time.h"
#include "driver/streaming/reverb_presets.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kBlock = 128;

// The energy per sample of the four outputs for an impulse, until the engine's tail runs out.
std::vector<double> ImpulseEnergy(const ReverbEnvironment& record) {
    std::vector<double> energy;
    CReverbEngine engine;
    if (engine.Init(kRate, 1, kBlock) != 0)
        return energy;
    ReverbEnvironment saved{};
    auto* reverb = new CEnvironmentReverb(nullptr, &saved);
    reverb->AttachEngine(&engine);
    reverb->SetEnvironment(record, 1);
    reverb->Update();
    float out[4][kBlock] = {};
    float impulse[kBlock] = {32767.0f};
    const float silence[kBlock] = {};
    const float* input = impulse;
    ULONG present = 1;
    do {
        if (engine.RunBlock(input, silence, present, out[0], out[1], out[2], out[3], 0) == 0)
            break;
        for (ULONG i = 0; i < kBlock; ++i) {
            double e = 0;
            for (const auto& o : out)
                e += double{o[i]} * o[i];
            energy.push_back(e);
        }
        input = silence;
        present = 0;
    } while (true);
    delete reverb;
    engine.Free();
    return energy;
}

class ReverbPresetDecay : public ::testing::TestWithParam<ULONG> {
protected:
    void SetUp() override { pool_ = plat::TakePoolSnapshot(); }
    void TearDown() override { EXPECT_EQ(plat::PoolLeakReport(pool_), ""); }

private:
    plat::PoolSnapshot pool_;
};

// Rooms of 0.3 s and longer within 4 %. Shorter ones hold too few recirculations for a line
// fitted over 30 dB, and the shortest tail is cut off at 1.25 times its decay time: the
// measurement reads them long, but not past 0.35 s.
TEST_P(ReverbPresetDecay, EachRoomDecaysInItsDecayTime) {
    const ULONG size = GetParam();
    for (ULONG p = 1; p < kReverbPresets; ++p) {
        const ReverbEnvironment& record = kGlobalReverbPresets[size][p];
        SCOPED_TRACE(testing::Message()
                     << "size " << size << " preset " << p << ", " << record.DecayTime << " s");
        const std::vector<double> energy = ImpulseEnergy(record);
        ASSERT_FALSE(energy.empty());
        const double rt60 = Rt60FromEnergy(energy, kRate);
        if (record.DecayTime >= 0.3f)
            EXPECT_NEAR(rt60, record.DecayTime, 0.04 * record.DecayTime);
        else
            EXPECT_TRUE(rt60 >= record.DecayTime && rt60 < 0.35) << rt60;
    }
}

INSTANTIATE_TEST_SUITE_P(RoomSizes, ReverbPresetDecay, ::testing::Values(0u, 1u, 2u));

}  // namespace
