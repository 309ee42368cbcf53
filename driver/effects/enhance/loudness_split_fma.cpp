// WeightAndSplit's sections with fused multiply-adds (this file is built for them, see
// CMakeLists.txt); called only on processors that have them.
#include "driver/effects/enhance/loudness_split_passes.h"

#if defined(__FMA__)
#include <immintrin.h>

namespace {

// y = b0 x + s1, s1 = (b1 x + s2) - a1 y and s2 = b2 x - a2 y, each product fused into its sum.
struct FusedSectionSteps {
    [[gnu::always_inline]] static void Section(FloatLanes b0, FloatLanes b1, FloatLanes b2,
                                               FloatLanes a1, FloatLanes a2, FloatLanes s1,
                                               FloatLanes s2, FloatLanes x, FloatLanes& y,
                                               FloatLanes& nextS1, FloatLanes& nextS2) {
        y = _mm_fmadd_ps(b0, x, s1);
        nextS1 = _mm_fnmadd_ps(a1, y, _mm_fmadd_ps(b1, x, s2));
        nextS2 = _mm_fnmadd_ps(a2, y, b2 * x);
    }
};

}  // namespace

void WeightAndSplitFused(float* x, float* const bands[4], LONG n, BiquadSection* const k[2],
                         BiquadSection* const split[6]) {
    RunWeightAndSplit<FusedSectionSteps>(x, bands, n, k, split);
}

#endif
