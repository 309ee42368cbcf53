// The forward and backward passes of ZeroPhaseLanes over one call, on a step of the caller's:
// included by the file of the plain steps and by the one built for fused multiply-adds, so that
// each builds the passes around its own steps. Everything here has internal linkage, one copy
// per file.
#pragma once

#include <cstring>

#include "driver/effects/enhance/zero_phase_lanes.h"

namespace enhance {
namespace {

// Steps is a type with Step<Order>(b, a, x, y, input): one step of the recursion on the states
// x and y (newest first, moved one place), giving the output.
template <int Order, typename Steps>
[[gnu::always_inline]] inline void RunZeroPhasePasses(const ZeroPhaseRun& run, FloatLanes* out,
                                                      const FloatLanes* in, LONG n) {
    FloatLanes b[Order + 1];
    FloatLanes a[Order + 1];
#pragma GCC unroll 5
    for (int j = 0; j <= Order; ++j) {
        b[j] = run.b[j];
        a[j] = run.a[j];
    }
    // The states live in locals for the loops, so they stay in registers.
    FloatLanes x[Order];
    FloatLanes y[Order];
#pragma GCC unroll 4
    for (int j = 0; j < Order; ++j) {
        x[j] = run.forward->x[j];
        y[j] = run.forward->y[j];
    }
    FloatLanes* forward = run.work + run.lookAhead;
    for (LONG i = 0; i < n; ++i)
        forward[i] = Steps::template Step<Order>(b, a, x, y, in[i]);
#pragma GCC unroll 4
    for (int j = 0; j < Order; ++j) {
        run.forward->x[j] = x[j];
        run.forward->y[j] = y[j];
        x[j] = run.backward->x[j];
        y[j] = run.backward->y[j];
    }
    // Backwards from the newest frame: the look-ahead frames only run the recursion in, the
    // older ones are this call's output.
    const LONG span = run.lookAhead + n;
    for (LONG i = span - 1; i >= n; --i)
        Steps::template Step<Order>(b, a, x, y, run.work[i]);
    for (LONG i = n - 1; i >= 0; --i)
        out[i] = Steps::template Step<Order>(b, a, x, y, run.work[i]);
#pragma GCC unroll 4
    for (int j = 0; j < Order; ++j) {
        run.backward->x[j] = x[j];
        run.backward->y[j] = y[j];
    }
    std::memmove(static_cast<void*>(run.work), run.work + n,
                 sizeof(FloatLanes) * static_cast<size_t>(run.lookAhead));
}

// The passes of order 1 to 4 (4 for any other).
template <typename Steps>
void RunZeroPhaseOrder(LONG order, const ZeroPhaseRun& run, FloatLanes* out, const FloatLanes* in,
                       LONG n) {
    switch (order) {
        case 1:
            RunZeroPhasePasses<1, Steps>(run, out, in, n);
            break;
        case 2:
            RunZeroPhasePasses<2, Steps>(run, out, in, n);
            break;
        case 3:
            RunZeroPhasePasses<3, Steps>(run, out, in, n);
            break;
        default:
            RunZeroPhasePasses<4, Steps>(run, out, in, n);
            break;
    }
}

}  // namespace
}  // namespace enhance
