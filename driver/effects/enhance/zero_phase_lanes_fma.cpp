// ZeroPhaseLanes' overlapped passes with fused multiply-adds (this file is built for them, see
// CMakeLists.txt); called only on processors that have them.
#include "driver/effects/enhance/iir_section.h"
#include "driver/effects/enhance/zero_phase_passes.h"

#if defined(__FMA__)
#include <immintrin.h>

namespace enhance {
namespace {

struct FusedSteps {
    // acc = b0 x + b1 x[n-1] + ... fused in turn, then the feedback subtracted oldest output
    // first, each product fused into the subtraction: the newest output's comes last.
    template <int Order>
    [[gnu::always_inline]] static FloatLanes Step(const FloatLanes* b, const FloatLanes* a,
                                                  FloatLanes* x, FloatLanes* y, FloatLanes input) {
        FloatLanes acc = b[0] * input;
#pragma GCC unroll 4
        for (int j = 1; j <= Order; ++j)
            acc = _mm_fmadd_ps(b[j], x[j - 1], acc);
#pragma GCC unroll 4
        for (int j = Order; j >= 1; --j)
            acc = _mm_fnmadd_ps(a[j], y[j - 1], acc);
        ShiftIn<Order>(x, y, input, acc);
        return acc;
    }
};

}  // namespace

void RunZeroPhaseFused(LONG order, const ZeroPhaseRun& run, FloatLanes* out, const FloatLanes* in,
                       LONG n) {
    RunZeroPhaseOrder<FusedSteps>(order, run, out, in, n);
}

}  // namespace enhance

#endif
