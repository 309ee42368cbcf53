#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "driver/engine/context/reverb_engine.h"
#include "driver/engine/testing/decay_time.h"
#include "driver/engine/tests/slot_order.h"
#include "platform/kernel/pool.h"

namespace {

constexpr ULONG kRate = 44100;
constexpr ULONG kBlock = 128;
constexpr ULONG kRing = 44032;
constexpr ULONG kKL[4] = {37, 70, 131, 175};
constexpr ULONG kKR[4] = {41, 83, 109, 146};

// A record with the early path silent, the late path at 0 dB and the tail set by T alone.
ReverbEngineParams LateOnly(float decayTime, float size = 7.5f, float diffusion = 1.0f) {
    ReverbEngineParams p = {};
    p.Room = 0;
    p.DecayTime = decayTime;
    p.DecayHFRatio = 0.5f;
    p.HfLimit = 20.0f;
    p.Reflections = -10000;
    p.ReflectionsDelay = 0.007f;
    p.Reverb = 0;
    p.ReverbDelay = 0.011f;
    p.EnvironmentSize = size;
    p.Diffusion = diffusion;
    p.HFReference = 5000.0f;
    return p;
}

class ReverbEngineTest : public ::testing::Test {
protected:
    void SetUp() override { m_before = plat::TakePoolSnapshot(); }
    void TearDown() override {
        engine.Free();
        EXPECT_EQ(plat::PoolLeakReport(m_before), "");
    }

    void Configure(const ReverbEngineParams& p, ULONG rate = kRate, ULONG block = kBlock) {
        ASSERT_EQ(engine.Init(rate, 1, block), 0);
        params = p;
        ULONG mask = kReverbMaskAfterReset;
        engine.SetParams(&params, &mask);
    }

    // One block; the four outputs summed as energy per sample are appended to energy.
    ULONG Block(const float* left, const float* right, ULONG present,
                std::vector<double>* energy = nullptr) {
        const ULONG active =
            engine.RunBlock(left, right, present, out[0], out[1], out[2], out[3], 0);
        if (energy != nullptr) {
            for (ULONG i = 0; i < engine.GetBlock(); ++i) {
                double e = 0;
                for (auto& o : out)
                    e += double{o[i]} * o[i];
                energy->push_back(e);
            }
        }
        return active;
    }

    CReverbEngine engine;
    ReverbEngineParams params = {};
    float out[4][256] = {};
    float silence[256] = {};

private:
    plat::PoolSnapshot m_before;
};

TEST(ReverbEngineBaseTest, OperationsKeepTheirTableOrder) {
    // After the destructor's two entries: the ten operations in their fixed order.
    EXPECT_EQ(SlotOf(&CReverbEngineBase::Init), 2);
    EXPECT_EQ(SlotOf(&CReverbEngineBase::Free), 3);
    EXPECT_EQ(SlotOf(&CReverbEngineBase::SetParams), 4);
    EXPECT_EQ(SlotOf(&CReverbEngineBase::Reset), 5);
    EXPECT_EQ(SlotOf(&CReverbEngineBase::WriteInput), 6);
    EXPECT_EQ(SlotOf(&CReverbEngineBase::FeedLines), 7);
    EXPECT_EQ(SlotOf(&CReverbEngineBase::DecayLines), 8);
    EXPECT_EQ(SlotOf(&CReverbEngineBase::ReadLines), 9);
    EXPECT_EQ(SlotOf(&CReverbEngineBase::Output2), 10);
    EXPECT_EQ(SlotOf(&CReverbEngineBase::Output4), 11);
    // The base's block steps do nothing.
    CReverbEngineBase base;
    float x[4] = {};
    EXPECT_EQ(base.Init(44100, 1, 128), 0);
    EXPECT_EQ(base.WriteInput(x, x, 1), 0);
    EXPECT_EQ(base.Output4(x, x, x, x, 0), 0);
}

TEST_F(ReverbEngineTest, InitSizesTheRingsByRateAndBlock) {
    struct Case {
        ULONG rate, block;
        LONG result;
        ULONG ring;
    };
    const Case cases[] = {
        {44100, 128, 0, 44032},
        {22050, 64, 0, 22016},
        {48000, 139, 0, 47955},  // an odd block: the kernels run sample by sample
        {44100, 0, CReverbEngine::kInitFailed, 0},
        {0, 128, CReverbEngine::kInitFailed, 0},
        {100, 128, CReverbEngine::kInitFailed, 0},
    };
    for (const Case& c : cases) {
        CReverbEngine e;
        EXPECT_EQ(e.Init(c.rate, 1, c.block), c.result) << c.rate << " " << c.block;
        EXPECT_EQ(e.GetRingLength(), c.result == 0 ? c.ring : e.GetRingLength()) << c.rate;
        e.Free();
        EXPECT_EQ(e.GetRingLength(), 0u);
    }
}

TEST_F(ReverbEngineTest, FailedAllocationIsReportedAndLeavesNothingBehind) {
    for (ULONG nth = 1; nth <= 10; ++nth) {
        CReverbEngine e;
        plat::ScopedPoolFailures failures;
        plat::FailNthPoolAllocation(plat::PoolTag("S3DN"), nth);
        EXPECT_EQ(e.Init(kRate, 1, kBlock), CReverbEngine::kInitFailed) << nth;
        plat::ClearPoolFailures();
        e.Free();
    }
}

TEST_F(ReverbEngineTest, ImpulseResponseDecaysBySixtyDecibelsInDecayTime) {
    struct Case {
        float decayTime, size, diffusion;
    };
    const Case cases[] = {
        {0.5f, 2.0f, 1.0f}, {1.49f, 7.5f, 1.0f}, {3.0f, 20.0f, 0.5f}, {7.24f, 36.2f, 0.0f}};
    for (const Case& c : cases) {
        Configure(LateOnly(c.decayTime, c.size, c.diffusion));
        float impulse[kBlock] = {32767.0f};
        std::vector<double> energy;
        Block(impulse, silence, 1, &energy);
        while (Block(silence, silence, 0, &energy) != 0) {
        }
        // The loop gains are matched to the loop lengths and the feedback matrix is lossless,
        // so every mode of the network decays at exactly -60 dB per DecayTime; what is left is
        // the measurement's own error: a fit over a finite, truncated response whose echo
        // density is still low for short times (a few dozen recirculations for 0.5 s), within
        // 5 %.
        EXPECT_NEAR(Rt60FromEnergy(energy, kRate), c.decayTime, 0.05 * c.decayTime) << c.decayTime;
        engine.Free();
    }
}

TEST_F(ReverbEngineTest, TailLengthFollowsDecayTimeAndHfRatio) {
    struct Case {
        float decayTime, ratio;
        ULONG blocks;
    };
    // 1.25 x T x rate / B + 0.5, T stretched by a ratio of 1 or more.
    const Case cases[] = {
        {1.49f, 0.83f, 642}, {2.0f, 1.5f, 1292}, {0.1f, 2.0f, 86}, {0.0f, 1.0f, 0}};
    for (const Case& c : cases) {
        ReverbEngineParams p = LateOnly(c.decayTime);
        p.DecayHFRatio = c.ratio;
        Configure(p);
        EXPECT_EQ(engine.GetTailLength(), c.blocks) << c.decayTime << " " << c.ratio;
        engine.Free();
    }
}

TEST_F(ReverbEngineTest, TapsAndInputTapsSitBehindTheWritePositionBySpreadDelays) {
    ReverbEngineParams p = LateOnly(1.49f);
    p.ReflectionsDelay = 0.02f;
    p.ReverbDelay = 0.03f;
    Configure(p);
    const double d = 0.02 * kRate;
    const double d2 = (0.03 + 0.02) * kRate;
    for (ULONG i = 0; i < 4; ++i) {
        const double lo = 4 * kKL[i] * 0.95, hi = 4 * kKL[i] * 1.05;
        for (ULONG tap : {engine.GetEarlyTapLeft(i), engine.GetLineInputTap(i)}) {
            EXPECT_EQ(tap % 16, 0u) << i;
            EXPECT_LT(tap, kRing);
        }
        const double behind = kRing - engine.GetEarlyTapLeft(i);
        EXPECT_GE(behind, lo + d - 1) << i;
        EXPECT_LE(behind, hi + d + 16) << i;
        const double lateBehind = kRing - engine.GetLineInputTap(i);
        EXPECT_GE(lateBehind, lo + d2 - 1) << i;
        EXPECT_LE(lateBehind, hi + d2 + 16) << i;
    }
}

TEST_F(ReverbEngineTest, LineLengthsFollowTheEnvironmentSize) {
    struct Case {
        float size;
        ULONG loop;  // without diffusion every line has the same loop, one block included
    };
    const Case cases[] = {
        {1.0f, 1464},  // 10 m: 1336 samples
        {2.5f, 2472},  // 17.5 m from either formula: 2339 samples, read aligned to 8
        {2.4999f, 2472}, {20.0f, 4808},  // 35 m: 4677 samples
        {59.83f, 10128},
    };
    for (const Case& c : cases) {
        Configure(LateOnly(1.49f, c.size, 0.0f));
        for (ULONG i = 0; i < 4; ++i) {
            EXPECT_EQ(engine.GetLineReadPosition(i) % 8, 0u);
            EXPECT_EQ(engine.GetLoopLength(i), c.loop) << c.size << " line " << i;
            // Each loop decays by 60 dB in DecayTime.
            EXPECT_NEAR(engine.GetDecayGain(i), std::pow(10.0, -3.0 * c.loop / kRate / 1.49), 1e-6)
                << c.size;
        }
        engine.Free();
    }
    // Diffusion spreads the lines: line i is longer by about Diffusion x S(i).
    const float spread[4] = {0.477f, 0.891f, 0.153f, 0.633f};
    Configure(LateOnly(1.49f, 20.0f, 1.0f));
    for (ULONG i = 0; i < 4; ++i) {
        const double base = 35.0 / 330.0 * kRate;
        EXPECT_NEAR(engine.GetLoopLength(i) - kBlock, base * (1 + spread[i]),
                    base * spread[i] * 0.05 + 8)
            << i;
    }
}

TEST_F(ReverbEngineTest, GainsFollowTheLevels) {
    struct Case {
        LONG room, reflections, reverb;
    };
    const Case cases[] = {{0, 0, 0}, {-1000, -1000, 200}, {-10000, 0, 0}, {-10000, 1000, 2000}};
    for (const Case& c : cases) {
        ReverbEngineParams p = LateOnly(1.49f);
        p.Room = c.room;
        p.Reflections = c.reflections;
        p.Reverb = c.reverb;
        Configure(p);
        const double early = std::pow(10.0, (c.room + c.reflections) / 2000.0);
        const double late = std::pow(10.0, (c.room + c.reverb) / 2000.0);
        for (ULONG i = 0; i < 4; ++i) {
            EXPECT_FLOAT_EQ(engine.GetInputGain(i), static_cast<float>(i % 2 == 0 ? late : -late));
            // Tap weights fall with the tap spacing; the random spread and the sign go together.
            const double baseLeft = (1.0 - (kKL[i] - 37.0) * 0.5 / 138.0) * early;
            const float gl = engine.GetEarlyGainLeft(i);
            if (gl > 0) {
                EXPECT_GE(gl, baseLeft * 0.9999) << i;
            } else {
                EXPECT_LE(-gl, baseLeft * 1.0001) << i;
            }
            EXPECT_NEAR(std::fabs(gl), baseLeft, baseLeft * 0.0501) << i;
            // The right taps take the opposite sign for the same spread.
            const double baseRight = (1.0 - (kKR[i] - 41.0) * 0.5 / 105.0) * early;
            const float gr = engine.GetEarlyGainRight(i);
            if (gr < 0) {
                EXPECT_GE(-gr, baseRight * 0.9999) << i;
            } else {
                EXPECT_LE(gr, baseRight * 1.0001) << i;
            }
            EXPECT_NEAR(std::fabs(gr), baseRight, baseRight * 0.0501) << i;
        }
        EXPECT_FLOAT_EQ(engine.GetDiagonalGain(), -0.5f);
        EXPECT_FLOAT_EQ(engine.GetOffDiagonalGain(), 0.5f);
        engine.Free();
    }
}

TEST_F(ReverbEngineTest, SetParamsClearsTheBitsItHandled) {
    Configure(LateOnly(1.49f));
    struct Case {
        ULONG in, out;
    };
    const Case cases[] = {
        {kReverbMaskAfterReset, 0x13022},  // the words the engine does not use stay marked
        {kReverbMaskLevels, 0},            // levels become bit 0
        {1u << 7, 0},                      // early taps also re-draw the input taps
        {1u << 4, 0},                      // a tail-length change is handled once
        {(1u << 14) | (1u << 1), 1u << 1},
    };
    for (const Case& c : cases) {
        ULONG mask = c.in;
        engine.SetParams(&params, &mask);
        EXPECT_EQ(mask, c.out) << std::hex << c.in;
    }
}

TEST_F(ReverbEngineTest, TailRunsOutAfterExactlyTailLengthBlocksAndStaysSilent) {
    Configure(LateOnly(0.5f));
    std::vector<float> noise(kBlock);
    for (ULONG i = 0; i < kBlock; ++i)
        noise[i] = static_cast<float>((i * 7919) % 2000) - 1000.0f;
    for (int b = 0; b < 20; ++b)
        Block(noise.data(), noise.data(), 1);
    const ULONG tail = engine.GetTailLength();
    ASSERT_GT(tail, 0u);
    for (ULONG b = 1; b < tail; ++b) {
        ASSERT_EQ(Block(silence, silence, 0), 1u) << b;
        // Parameter pushes between blocks (the unused words stay marked) must not restart it.
        ULONG leftover = 0x13022;
        engine.SetParams(&params, &leftover);
    }
    EXPECT_EQ(Block(silence, silence, 0), 0u);
    for (int b = 0; b < 3; ++b) {
        const ULONG input = engine.GetInputPosition();
        const ULONG line = engine.GetLinePosition();
        const ULONG read = engine.GetLineReadPosition(0);
        const ULONG lateTap = engine.GetLineInputTap(0);
        EXPECT_EQ(Block(silence, silence, 0), 0u);
        for (auto& o : out)
            EXPECT_TRUE(std::all_of(o, o + kBlock, [](float x) { return x == 0.0f; }));
        // Silent: the lines neither take input nor move, the rest moves on.
        EXPECT_EQ(engine.GetLinePosition(), line);
        EXPECT_EQ(engine.GetLineInputTap(0), lateTap);
        EXPECT_EQ(engine.GetInputPosition(), (input + kBlock) % kRing);
        EXPECT_EQ(engine.GetLineReadPosition(0), (read + kBlock) % kRing);
    }
}

TEST_F(ReverbEngineTest, InputReturningAfterTheTailDoesNotReplayOldAudio) {
    ReverbEngineParams p = LateOnly(0.17f, 1.4f);
    p.Reflections = 0;  // early taps audible
    Configure(p);
    std::vector<float> loud(kBlock, 20000.0f);
    for (int b = 0; b < 300; ++b)
        Block(loud.data(), loud.data(), 1);
    ULONG loops[4];
    for (ULONG i = 0; i < 4; ++i)
        loops[i] = engine.GetLoopLength(i);
    while (Block(silence, silence, 0) != 0) {
    }
    for (int b = 0; b < 50; ++b)
        Block(silence, silence, 0);
    EXPECT_NE(engine.GetLoopLength(0), loops[0]);  // the reads moved on, the writes stood still
    // Silence plays again: nothing of the earlier signal may come back through the taps, and
    // the loops are as long as the decay gains were made for.
    for (int b = 0; b < 20; ++b) {
        ASSERT_EQ(Block(silence, silence, 1), 1u);
        for (auto& o : out) {
            for (ULONG i = 0; i < kBlock; ++i)
                ASSERT_LT(std::fabs(o[i]), 1e-6f) << b << " " << i;
        }
        for (ULONG i = 0; i < 4; ++i)
            ASSERT_EQ(engine.GetLoopLength(i), loops[i]) << b << " " << i;
    }
}

TEST_F(ReverbEngineTest, DecayAfterAPauseStillFollowsDecayTime) {
    Configure(LateOnly(1.0f, 5.0f));
    float impulse[kBlock] = {32767.0f};
    while (Block(impulse, silence, 0) != 0) {
    }
    for (int b = 0; b < 123; ++b)
        Block(silence, silence, 0);
    std::vector<double> energy;
    Block(impulse, silence, 1, &energy);
    while (Block(silence, silence, 0, &energy) != 0) {
    }
    EXPECT_NEAR(Rt60FromEnergy(energy, kRate), 1.0, 0.05);
}

TEST_F(ReverbEngineTest, TwoChannelOutputIsTheFourChannelOutputFolded) {
    ReverbEngineParams p = LateOnly(1.0f);
    p.Reflections = 0;
    Configure(p);
    std::vector<float> left(kBlock), right(kBlock);
    for (int b = 0; b < 40; ++b) {
        for (ULONG i = 0; i < kBlock; ++i) {
            left[i] = std::sin(0.01f * (b * kBlock + i)) * 1000.0f;
            right[i] = std::cos(0.023f * (b * kBlock + i)) * 1000.0f;
        }
        engine.WriteInput(left.data(), right.data(), 1);
        engine.FeedLines();
        engine.DecayLines();
        float two[2][kBlock];
        engine.Output4(out[0], out[1], out[2], out[3], 0);
        engine.Output2(two[0], two[1]);
        for (ULONG i = 0; i < kBlock; ++i) {
            ASSERT_NEAR(two[0][i], out[0][i] + out[2][i], 1e-2f) << b << " " << i;
            ASSERT_NEAR(two[1][i], out[1][i] + out[3][i], 1e-2f) << b << " " << i;
        }
        // Accumulating adds the same again.
        engine.Output4(out[0], out[1], out[2], out[3], 1);
        for (ULONG i = 0; i < kBlock; ++i)
            ASSERT_NEAR(out[0][i] + out[2][i], 2 * two[0][i], 2e-2f);
        engine.ReadLines();
    }
}

}  // namespace
