/*
 * Drives the matrix core directly with correlated noise and checks its steering, balance and
 * output routing without the decoder around it. CoreRun owns one core and eight work arrays; each
 * block zeroes the arrays, lets a source fill left and right, and runs the core in place on them.
 * The results go into per-channel captures, while the gains and counters are read from the core
 * itself. Core state and the frame count carry on from one Run call to the next, so a test can
 * settle the core with one signal and then change to another.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "driver/effects/spatial/mx2x_core.h"
#include "driver/effects/spatial/tests/spatial_engine.h"

using spatial_test::Noise;

namespace {

// These numbers index the core's arrays and are also the bit positions in LayoutMask. The order
// differs from the decoder's output slots, where the centre comes after the surrounds.
enum Channel : ULONG { kL = 0, kC = 1, kR = 2, kLS = 3, kRS = 4, kLfe = 5, kLB = 6, kRB = 7 };

// The core on eight arrays of 128 doubles, as the decoder drives it.
struct CoreRun {
    // The layout sits in the low bits, the mode from bit 5 and the rate code from bit 12: mode 3,
    // layout 7 and rate code 2 give 0x2067.
    explicit CoreRun(ULONG mode, ULONG layout, ULONG control2 = 0, ULONG rateCode = 2)
        : control1(rateCode << 12 | mode << 5 | layout), control2(control2) {}

    // source(frame, left, right) in the core's scale (full scale 1.0).
    template <typename Source>
    void Run(size_t blocks, Source source) {
        for (size_t b = 0; b < blocks; ++b) {
            Mx2xCoreParams params = {};
            // Input and output share one array, so without the clearing the previous block's
            // outputs would come back as inputs on the six channels the source does not write.
            for (ULONG c = 0; c < 8; ++c) {
                for (double& v : work[c])
                    v = 0.0;
                params.inputs[c] = params.outputs[c] = work[c];
                params.inputStrides[c] = params.outputStrides[c] = 1;
            }
            for (ULONG n = 0; n < 128; ++n)
                source(frame + n, work[kL][n], work[kR][n]);
            params.control1 = control1;
            params.control2 = control2;
            // 16 steps over 128 frames make one control step per eight frames; the balance test
            // counts in these steps.
            params.steps = 16;
            params.outputGain = 1.0;
            EXPECT_EQ(core->Run(CMx2xCore::kProcess, params), 0);
            if (capture) {
                for (ULONG c = 0; c < 8; ++c)
                    out[c].insert(out[c].end(), work[c], work[c] + 128);
            }
            frame += 128;
        }
    }

    std::unique_ptr<CMx2xCore> core = std::make_unique<CMx2xCore>();
    ULONG control1, control2;
    double work[8][128] = {};
    std::vector<double> out[8];
    bool capture = true;
    size_t frame = 0;
};

// Both channels carry the same noise sample, so the two gains alone set the coded direction. The
// generator is held by shared pointer because Run takes the source by value: a source passed to
// several runs continues its sequence instead of restarting it.
auto NoisePair(double left, double right, uint32_t seed = 5) {
    auto noise = std::make_shared<Noise>(seed);
    return [=](size_t, double& l, double& r) {
        const double x = 0.25 * noise->Next();
        l = left * x;
        r = right * x;
    };
}

void Silence(size_t, double& l, double& r) {
    l = r = 0.0;
}

}  // namespace

TEST(CMx2xCoreTest, CommandsResetProcessAndRefuseOthers) {
    CoreRun run(3, 7);
    // A new core is still unmarked; the first processed block initialises it.
    EXPECT_EQ(run.core->Marker(), 0u);
    run.Run(1, Silence);
    EXPECT_EQ(run.core->Marker(), CMx2xCore::kInitialisedMarker);
    Mx2xCoreParams params = {};
    // A refused code must also leave the state alone, which the unchanged marker shows.
    for (LONG code : {1, 9, 11, -1})
        EXPECT_EQ(run.core->Run(code, params), -1) << code;
    EXPECT_EQ(run.core->Marker(), CMx2xCore::kInitialisedMarker);
    EXPECT_EQ(run.core->Run(CMx2xCore::kReset, params), 0);
    EXPECT_EQ(run.core->Marker(), 0u);
}

TEST(CMx2xCoreTest, ServoGainsSettleOnSilenceAndFollowALeftOnlyInput) {
    struct Case {
        const char* name;
        double left, right;
        double gL, gR, gM, gS, tolerance;
    };
    const double rest = CMx2xCore::kRestingGain;
    // NAN marks gains that a case does not pin down. The left-only case then checks the left/right
    // steering value instead, which has to come close to 1.
    const Case cases[] = {
        {"silence", 0.0, 0.0, rest, rest, rest, rest, 1e-9},
        {"left only", 1.0, 0.0, 0.97335, 0.0050036, NAN, NAN, 1e-4},
    };
    for (ULONG rateCode : {1u, 2u}) {
        for (const Case& c : cases) {
            CoreRun run(3, 7, 0, rateCode);
            run.Run(60, NoisePair(c.left, c.right));
            const CMx2xCore& core = *run.core;
            EXPECT_NEAR(core.SteeringGain(CMx2xCore::kGL), c.gL, c.tolerance) << c.name;
            // The right gain is held ten times tighter, to 1e-5 in the left-only case, because its
            // target there is only about 0.005.
            EXPECT_NEAR(core.SteeringGain(CMx2xCore::kGR), c.gR, c.tolerance * 0.1) << c.name;
            if (!std::isnan(c.gM)) {
                EXPECT_NEAR(core.SteeringGain(CMx2xCore::kGM), c.gM, c.tolerance) << c.name;
                EXPECT_NEAR(core.SteeringGain(CMx2xCore::kGS), c.gS, c.tolerance) << c.name;
                EXPECT_NEAR(core.SteeringLr(), 0.0, 1e-12) << c.name;
                EXPECT_NEAR(core.SteeringCs(), 0.0, 1e-12) << c.name;
            } else {
                EXPECT_NEAR(core.SteeringLr(), 0.999987, 1e-5) << c.name;
            }
        }
    }
}

TEST(CMx2xCoreTest, ModeZeroFeedsOneSurroundSignalAndNoBacks) {
    CoreRun run(0, 9);
    run.Run(20, NoisePair(1.0, -0.6));
    // Compared sample for sample without tolerance: both surrounds must be the same signal. The
    // level check below keeps two silent channels from passing.
    EXPECT_EQ(run.out[kLS], run.out[kRS]);
    double level = 0.0;
    for (double v : run.out[kLS])
        level = std::max(level, std::fabs(v));
    EXPECT_GT(level, 0.01);
    for (ULONG ch : {kLB, kRB, kLfe}) {
        for (double v : run.out[ch])
            ASSERT_EQ(v, 0.0) << ch;
    }
}

TEST(CMx2xCoreTest, LayoutsWithoutCentreFoldItIntoLeftAndRight) {
    // Steering does not depend on the layout: with and without a centre output the same state
    // gives outputs that differ by exactly the folded centre.
    for (ULONG layout : {0u, 2u, 4u, 6u}) {
        // Each run gets its own generator with the same default seed, so both cores see identical
        // input and stay in the same steering state.
        CoreRun with(1, 7), without(1, layout);
        with.Run(12, NoisePair(1.0, 0.4));
        without.Run(12, NoisePair(1.0, 0.4));
        const ULONG mask = CMx2xCore::LayoutMask(layout);
        for (size_t n = 0; n < with.out[kL].size(); ++n) {
            ASSERT_NEAR(without.out[kL][n], with.out[kL][n] + 0.707106781 * with.out[kC][n], 1e-12)
                << layout;
            ASSERT_NEAR(without.out[kR][n], with.out[kR][n] + 0.707106781 * with.out[kC][n], 1e-12)
                << layout;
            ASSERT_EQ(without.out[kC][n], 0.0) << layout;
            // Surrounds are compared only where the layout has a left surround output.
            if (mask & (1u << kLS)) {
                ASSERT_NEAR(without.out[kLS][n], with.out[kLS][n], 1e-12) << layout;
            }
        }
    }
}

TEST(CMx2xCoreTest, AutomaticBalanceLeansAgainstALeftCentreThenHoldsAndReturns) {
    // Mode 3 with the balance-hold bit clear lets the input balance move.
    CoreRun run(3, 7, 0);
    // The test runs more than 9000 blocks and reads only gains and counters; capturing them would
    // take some 75 MB.
    run.capture = false;
    const Mx2xRateSet& rate = CMx2xCore::RateSet(2);
    const double s = rate.balanceStep;
    // A quiet centre-heavy signal leaning left: one step of s per eight frames once the centre
    // dominates, until the balanced inputs no longer lean.
    auto lean = NoisePair(0.004, 0.0034);
    // The first 100 blocks let the steering settle, so that the next 100 move the gain on every
    // step: 100 blocks of 16 steps are the 1600 expected below.
    run.Run(100, lean);
    const double before = run.core->BalanceGain(0);
    run.Run(100, lean);
    EXPECT_NEAR(before - run.core->BalanceGain(0), 1600 * s, 1e-9);
    EXPECT_EQ(run.core->BalanceHoldCounter(), rate.balanceHold);
    run.Run(4000, lean);
    // The lean ends when left gain times 0.004 equals right gain times 0.0034, a gain ratio of
    // 0.85.
    EXPECT_NEAR(run.core->BalanceGain(0) / run.core->BalanceGain(1), 0.85, 0.005);
    // A stronger lean, reached in stages so that the balanced centre keeps dominating, stops
    // at the floor of the left gain.
    run.Run(2500, NoisePair(0.004, 0.0029));
    // Full balance would need a ratio of 0.6. With the gains summing to 1.41421 that puts the left
    // gain at 0.5303, below the floor of 0.5466, so the floor is what stops it.
    run.Run(2500, NoisePair(0.004, 0.0024));
    EXPECT_NEAR(run.core->BalanceGain(0), 0.546576867, s);
    EXPECT_NEAR(run.core->BalanceGain(0) + run.core->BalanceGain(1), 2 * 0.707106781, 1e-9);
    const double held = run.core->BalanceGain(0);

    // When the centre dominance has ended the gains stay put for the hold count of steps (60 s),
    // then move back towards each other.
    size_t steps = 0;
    // The counter stays at its full value while the centre still dominates. It is looked at once
    // per block, so up to 16 steps of the hold may have passed when the loop ends.
    while (run.core->BalanceHoldCounter() == rate.balanceHold) {
        run.Run(1, Silence);
        steps += 16;
        ASSERT_LT(steps, 200000u);
    }
    // Stops about 256 steps short of the end of the hold, enough to cover those 16 steps. The 32
    // blocks after it are 512 steps, which use up the rest and leave time for the gains to move.
    run.Run((rate.balanceHold - 16 * 16) / 16, Silence);
    EXPECT_EQ(run.core->BalanceGain(0), held);
    EXPECT_GT(run.core->BalanceHoldCounter(), 0u);
    run.Run(32, Silence);
    EXPECT_EQ(run.core->BalanceHoldCounter(), 0u);
    EXPECT_GT(run.core->BalanceGain(0), held);
    EXPECT_NEAR(run.core->BalanceGain(0) + run.core->BalanceGain(1), 2 * 0.707106781, 1e-9);
}

TEST(CMx2xCoreTest, BalanceHoldKeepsTheInputGainsEqual) {
    // Bit 0 of the second control word is the hold. The input leans by the same 0.85 as above, yet
    // the gains must keep their exact starting value.
    CoreRun run(3, 7, 1);
    run.Run(200, NoisePair(1.0, 0.85));
    EXPECT_EQ(run.core->BalanceGain(0), 0.707106781);
    EXPECT_EQ(run.core->BalanceGain(1), 0.707106781);
}
