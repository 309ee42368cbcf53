// The K-weighting and band split of one frame as a pipeline of section lanes, on a step of the
// caller's: included by the file of the plain steps and by the one built for fused
// multiply-adds, so that each builds the pipeline around its own steps. Everything here but
// WeightAndSplitFused has internal linkage, one copy per file.
#pragma once

#include <algorithm>

#include "driver/effects/enhance/float_lanes.h"
#include "driver/effects/enhance/loudness_primitives.h"

// WeightAndSplit with fused multiply-adds in its sections: y = b0 x + s1 and the feedback
// products fused into the states' sums, so a step waits on the one before through two fused
// operations instead of two products and two sums. Built only for x86 processors and called
// only where enhance::FusedArithmetic() says they have FMA.
void WeightAndSplitFused(float* x, float* const bands[4], LONG n, BiquadSection* const k[2],
                         BiquadSection* const split[6]);

namespace {

using enhance::FloatLanes;
using enhance::LaneMask;

// Eight sections as two rows of four lanes, one section in each lane, with their coefficients
// and states; a step runs every lane's section on its own input. Steps::Section(b0, b1, b2, a1,
// a2, s1, s2, x, y, nextS1, nextS2) computes one step of the lanes' sections.
template <typename Steps>
struct SectionLanes {
    FloatLanes b0, b1, b2, a1, a2, s1, s2;

    void Load(BiquadSection* const (&sections)[4]) {
        for (LONG j = 0; j < 4; ++j) {
            b0[j] = sections[j]->b0;
            b1[j] = sections[j]->b1;
            b2[j] = sections[j]->b2;
            a1[j] = sections[j]->a1;
            a2[j] = sections[j]->a2;
            s1[j] = sections[j]->s1;
            s2[j] = sections[j]->s2;
        }
    }
    void Store(BiquadSection* const (&sections)[4]) const {
        for (LONG j = 0; j < 4; ++j) {
            sections[j]->s1 = s1[j];
            sections[j]->s2 = s2[j];
        }
    }
    // The lanes in `live` (all ones) move on; the others keep their states.
    template <bool Masked>
    [[gnu::always_inline]] FloatLanes Step(FloatLanes x, LaneMask live) {
        FloatLanes y, nextS1, nextS2;
        Steps::Section(b0, b1, b2, a1, a2, s1, s2, x, y, nextS1, nextS2);
        if constexpr (Masked) {
            s1 = live != 0 ? nextS1 : s1;
            s2 = live != 0 ? nextS2 : s2;
        } else {
            s1 = nextS1;
            s2 = nextS2;
        }
        return y;
    }
};

// The sections form a pipeline: at step t the first weighting section takes sample t, the
// second the first's output of sample t - 1, the four sections on the weighted signal its
// sample t - 2, and the two sections behind high-passes their sample t - 3. So every section
// of a step has its input from the step before, and the eight run as two four-lane sections.
// Row one holds k[0], k[1], split[2], split[4]; row two split[0], split[1], split[3], split[5].
template <typename Steps>
struct SplitPipeline {
    SectionLanes<Steps> first, second;
    FloatLanes out1 = {}, out2 = {};  // the rows' outputs of the last step

    template <bool Masked>
    [[gnu::always_inline]] void Step(float x, LaneMask live1, LaneMask live2) {
        FloatLanes in1 = __builtin_shufflevector(out1, out2, 0, 0, 5, 6);
        in1[0] = x;
        const FloatLanes in2 = __builtin_shufflevector(out1, out1, 1, 1, 1, 1);
        out1 = first.template Step<Masked>(in1, live1);
        out2 = second.template Step<Masked>(in2, live2);
    }
};

// The K-weighting and band split of WeightAndSplit with the sections' steps of Steps.
template <typename Steps>
void RunWeightAndSplit(float* x, float* const bands[4], LONG n, BiquadSection* const k[2],
                       BiquadSection* const split[6]) {
    if (n <= 0)
        return;
    BiquadSection* const row1[4] = {k[0], k[1], split[2], split[4]};
    BiquadSection* const row2[4] = {split[0], split[1], split[3], split[5]};
    SplitPipeline<Steps> p;
    p.first.Load(row1);
    p.second.Load(row2);
    float* band0 = bands[0];
    float* band1 = bands[1];
    float* band2 = bands[2];
    float* band3 = bands[3];
    // Step t writes weighted sample t - 1, bands 0 and 3 of sample t - 2 and bands 1 and 2 of
    // sample t - 3, each only once its section has run on that sample.
    const auto edgeSteps = [&](LONG from, LONG to) {
        for (LONG t = from; t < to; ++t) {
            const LaneMask live1 = {t < n ? -1 : 0, t >= 1 && t <= n ? -1 : 0,
                                    t >= 3 && t <= n + 2 ? -1 : 0, t >= 3 && t <= n + 2 ? -1 : 0};
            const int level2 = t >= 2 && t <= n + 1 ? -1 : 0;
            const LaneMask live2 = {level2, level2, level2, level2};
            p.template Step<true>(t < n ? x[t] : 0.0f, live1, live2);
            if (t >= 1 && t <= n)
                x[t - 1] = p.out1[1];
            if (t >= 2 && t <= n + 1) {
                band0[t - 2] = p.out2[0];
                band3[t - 2] = p.out2[3];
            }
            if (t >= 3) {
                band1[t - 3] = p.out1[2];
                band2[t - 3] = p.out1[3];
            }
        }
    };
    // Every section is busy from step 3 to step n - 1; only the steps around them hold lanes.
    const LONG fullFrom = 3;
    const LONG fullTo = std::max<LONG>(n, fullFrom);
    edgeSteps(0, std::min<LONG>(fullFrom, n + 3));
    if (n > fullFrom) {
        const LaneMask all = {-1, -1, -1, -1};
        for (LONG t = fullFrom; t < n; ++t) {
            p.template Step<false>(x[t], all, all);
            x[t - 1] = p.out1[1];
            band0[t - 2] = p.out2[0];
            band3[t - 2] = p.out2[3];
            band1[t - 3] = p.out1[2];
            band2[t - 3] = p.out1[3];
        }
    }
    edgeSteps(fullTo, n + 3);
    p.first.Store(row1);
    p.second.Store(row2);
}

}  // namespace
