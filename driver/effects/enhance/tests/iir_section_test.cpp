// The stages' register-state filters against the engine's filters they stand in for: the same
// floats, to the bit, over blocks of several lengths, coefficient changes and clears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/effects/enhance/iir_section.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/zero_phase_lanes.h"
#include "driver/engine/blocks/block_filters.h"
#include "driver/engine/core/dsp_alloc.h"
#include "platform/kernel/pool.h"

namespace {

using enhance::FloatLanes;
using enhance::IirSection;
using enhance::ZeroPhaseLanes;
using enhance_test::Signal;

// Coefficient sets of the orders the stages use: b then a (a[0] = 1), zero-padded to five.
struct Coefficients {
    LONG order;
    float b[5];
    float a[5];
};
const Coefficients kSets[] = {
    {1, {0.9807407f, -0.9807407f}, {1.0f, -0.96148145f}},
    {1, {0.625f, -0.2f}, {1.0f, 0.3f}},
    {2, {0.21723115f, 0.0f, -0.21723115f}, {1.0f, -1.5144997f, 0.5655377f}},
    {2, {1.1f, -1.7f, 0.69f}, {1.0f, -1.7f, 0.79f}},
    {4,
     {0.16963324f, -0.011549674f, -0.31259364f, -0.011549674f, 0.16963324f},
     {1.0f, -1.5188876f, 1.2976114f, -0.7910471f, 0.36967155f}},
};

// Block lengths as callers cut a stream: bus blocks, engine blocks and odd pieces.
const LONG kPieces[] = {128, 256, 1, 77, 256, 300, 64};

bool SameBits(float x, float y) {
    return std::memcmp(&x, &y, sizeof(float)) == 0 || (x == 0.0f && y == 0.0f);
}

// Lane m of lanes and reference[m] set to *sets[m] (padded with zeros to the lanes' order), and
// x[m] white noise of seed + m.
void SetLanes(ZeroPhaseLanes& lanes, ZeroPhaseFilter (&reference)[ZeroPhaseLanes::kLanes],
              Signal (&x)[ZeroPhaseLanes::kLanes],
              const Coefficients* const (&sets)[ZeroPhaseLanes::kLanes], LONG lookAhead,
              unsigned seed) {
    for (LONG lane = 0; lane < ZeroPhaseLanes::kLanes; ++lane) {
        const Coefficients& set = *sets[lane];
        ASSERT_EQ(reference[lane].Init(lookAhead), STATUS_SUCCESS);
        ASSERT_EQ(reference[lane].SetCoefficients(set.b, set.order + 1, set.a, set.order + 1),
                  STATUS_SUCCESS);
        float b[5] = {}, a[5] = {};
        for (LONG j = 0; j <= set.order; ++j)
            b[j] = set.b[j], a[j] = set.a[j];
        lanes.SetLane(lane, b, a);
        x[lane] = enhance_test::WhiteNoise(1500, 6000.0, seed + unsigned(lane));
    }
}

// Feeds x[m] through lane m of the lanes and through reference[m], in pieces of kPieces' lengths
// while 300 frames are left; after each piece, piece(p, at, n, block, want) gets the piece's
// index in kPieces, where it starts, its length, the lanes' output and each lane's reference
// output. Stops at the first fatal failure.
template <class Piece>
void RunInPieces(ZeroPhaseLanes& lanes, ZeroPhaseFilter (&reference)[ZeroPhaseLanes::kLanes],
                 const Signal (&x)[ZeroPhaseLanes::kLanes], LONG capacity, Piece piece) {
    std::vector<FloatLanes> block(static_cast<size_t>(capacity));
    Signal want[ZeroPhaseLanes::kLanes];
    size_t at = 0;
    for (size_t p = 0; at + 300 <= x[0].size(); p = (p + 1) % std::size(kPieces)) {
        const LONG n = kPieces[p];
        for (LONG i = 0; i < n; ++i)
            block[size_t(i)] = FloatLanes{x[0][at + i], x[1][at + i], x[2][at + i], x[3][at + i]};
        lanes.Process(block.data(), block.data(), n);
        for (LONG lane = 0; lane < ZeroPhaseLanes::kLanes; ++lane) {
            want[lane].assign(x[lane].begin() + long(at), x[lane].begin() + long(at) + n);
            reference[lane].Process(want[lane].data(), want[lane].data(), n);
        }
        piece(p, at, n, block, want);
        if (::testing::Test::HasFatalFailure())
            return;
        at += size_t(n);
    }
}

class FilterEquivalence : public ::testing::Test {
protected:
    void SetUp() override { before = plat::TakePoolSnapshot(); }
    void TearDown() override { EXPECT_EQ(plat::PoolLeakReport(before), ""); }
    plat::PoolSnapshot before;
};

TEST_F(FilterEquivalence, SectionsAndCascadesGiveTheEngineFiltersFloats) {
    for (const Coefficients& c : kSets) {
        if (c.order > IirSection::kMaxOrder)
            continue;
        const Signal x = enhance_test::WhiteNoise(2000, 8000.0, 3);
        // One section, and a cascade of the set with two others, against DspFilters in a row.
        DspFilter reference[3];
        IirSection fast[3];
        const Coefficients* chain[3] = {&c, &kSets[2], &kSets[3]};
        for (int s = 0; s < 3; ++s) {
            reference[s].Init(chain[s]->b, chain[s]->order + 1, chain[s]->a, chain[s]->order + 1);
            ASSERT_TRUE(fast[s].Init(chain[s]->order, chain[s]->b, chain[s]->a));
        }
        IirSection* sections[3] = {&fast[0], &fast[1], &fast[2]};
        for (LONG count = 1; count <= 3; ++count) {
            Signal want = x, got = x;
            size_t at = 0;
            for (size_t p = 0; at < x.size(); p = (p + 1) % std::size(kPieces)) {
                const LONG n = std::min<LONG>(kPieces[p], LONG(x.size() - at));
                for (LONG s = 0; s < count; ++s)
                    reference[s].Process(nullptr, want.data() + at, n);
                enhance::ProcessCascade(sections, count, got.data() + at, got.data() + at, n);
                if (p == 3) {
                    // A coefficient change mid-stream keeps the states, a clear drops them.
                    const Coefficients& next = c.order == 1 ? kSets[1] : kSets[3];
                    reference[0].LoadCoefficients(next.b, next.order + 1, next.a, next.order + 1);
                    fast[0].LoadCoefficients(next.b, next.a);
                    reference[1].Clear();
                    fast[1].Clear();
                }
                at += size_t(n);
            }
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_TRUE(SameBits(got[i], want[i]))
                    << "order " << c.order << ", " << count << " sections, sample " << i << ": "
                    << got[i] << " vs " << want[i];
        }
    }
}

TEST_F(FilterEquivalence, EachLaneIsTheZeroPhaseFilterOfItsCoefficients) {
    constexpr LONG kLookAhead = 64;
    constexpr LONG kCapacity = 300;
    for (LONG order : {1, 4}) {
        ZeroPhaseLanes lanes;
        ASSERT_EQ(lanes.Init(order, kLookAhead, kCapacity), STATUS_SUCCESS);
        ZeroPhaseFilter reference[ZeroPhaseLanes::kLanes];
        Signal x[ZeroPhaseLanes::kLanes];
        // Lanes of lower order than the set run padded; the fourth-order set only fits 4.
        const Coefficients* const sets[ZeroPhaseLanes::kLanes] = {
            &kSets[order == 1 ? 0 : 4], &kSets[order == 1 ? 1 : 2], &kSets[order == 1 ? 0 : 4],
            &kSets[order == 1 ? 1 : 2]};
        ASSERT_NO_FATAL_FAILURE(SetLanes(lanes, reference, x, sets, kLookAhead, 10));
        ASSERT_NO_FATAL_FAILURE(RunInPieces(
            lanes, reference, x, kCapacity,
            [&](size_t p, size_t at, LONG n, const std::vector<FloatLanes>& block,
                const Signal(&want)[ZeroPhaseLanes::kLanes]) {
                for (LONG lane = 0; lane < ZeroPhaseLanes::kLanes; ++lane) {
                    for (LONG i = 0; i < n; ++i)
                        ASSERT_TRUE(SameBits(block[size_t(i)][lane], want[lane][size_t(i)]))
                            << "order " << order << ", lane " << lane << ", sample "
                            << at + size_t(i);
                }
                if (p == 2) {
                    // Clearing one lane leaves the others running on.
                    lanes.ClearLane(1);
                    reference[1].Clear();
                }
            }));
    }
}

TEST_F(FilterEquivalence, OverlappedFeedbackIsTheSameFilterRoundedApart) {
    // The overlapped lanes against the engine's zero-phase filter: unfused, first order to the
    // bit (one feedback product, nothing to reorder), second and fourth order within float
    // rounding of the output's peak over blocks of every length; with fused multiply-adds (where
    // the processor has them) every order within float rounding. A wrong coefficient, state or
    // look-ahead frame is far outside these.
    constexpr LONG kLookAhead = 64;
    constexpr LONG kCapacity = 300;
    struct OrderCase {
        LONG order;
        const Coefficients* sets[4];
        double tolerance;       // of the peak, unfused
        double fusedTolerance;  // fused
    };
    const OrderCase cases[] = {
        {1, {&kSets[0], &kSets[1], &kSets[0], &kSets[1]}, 0.0, 1e-6},
        {2, {&kSets[2], &kSets[3], &kSets[2], &kSets[3]}, 1e-5, 1e-5},
        {4, {&kSets[4], &kSets[2], &kSets[4], &kSets[0]}, 1e-5, 1e-5},
    };
    for (const bool fusing : {false, true}) {
        const enhance_test::FusedSwitch fused(fusing);
        if (fusing && !enhance::FusedArithmetic())
            continue;  // the processor has no fused multiply-add
        for (const OrderCase& c : cases) {
            ZeroPhaseLanes lanes;
            ASSERT_EQ(
                lanes.Init(c.order, kLookAhead, kCapacity, ZeroPhaseLanes::Feedback::kOverlapped),
                STATUS_SUCCESS);
            ZeroPhaseFilter reference[ZeroPhaseLanes::kLanes];
            Signal x[ZeroPhaseLanes::kLanes];
            ASSERT_NO_FATAL_FAILURE(SetLanes(lanes, reference, x, c.sets, kLookAhead, 20));
            std::vector<Signal> got(ZeroPhaseLanes::kLanes), want(ZeroPhaseLanes::kLanes);
            RunInPieces(lanes, reference, x, kCapacity,
                        [&](size_t, size_t, LONG n, const std::vector<FloatLanes>& block,
                            const Signal(&piece)[ZeroPhaseLanes::kLanes]) {
                            for (LONG lane = 0; lane < ZeroPhaseLanes::kLanes; ++lane) {
                                for (LONG i = 0; i < n; ++i) {
                                    got[size_t(lane)].push_back(block[size_t(i)][lane]);
                                    want[size_t(lane)].push_back(piece[lane][size_t(i)]);
                                }
                            }
                        });
            for (LONG lane = 0; lane < ZeroPhaseLanes::kLanes; ++lane) {
                double peak = 0.0, worst = 0.0;
                for (size_t i = 0; i < want[size_t(lane)].size(); ++i) {
                    peak = std::max(peak, std::abs(double(want[size_t(lane)][i])));
                    worst = std::max(worst, std::abs(double(got[size_t(lane)][i]) -
                                                     double(want[size_t(lane)][i])));
                }
                EXPECT_GT(peak, 100.0) << "order " << c.order << ", lane " << lane;
                EXPECT_LE(worst, (fusing ? c.fusedTolerance : c.tolerance) * peak)
                    << "order " << c.order << ", lane " << lane << ", fused " << fusing;
                std::printf("fused %d order %ld lane %ld: worst %.3g of the peak\n", int(fusing),
                            long(c.order), long(lane), worst / peak);
            }
        }
    }
}

}  // namespace
