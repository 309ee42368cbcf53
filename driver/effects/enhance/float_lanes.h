// Four floats processed as one value, for the stages' hand-vectorised loops. Element-wise
// operations on it round exactly as the same operations on each float would, so a loop written
// on lanes gives the floats of its scalar form.
#pragma once

#include "platform/dsp/float_vectors.h"
#include "platform/kernel/ntdef.h"

namespace enhance {

// Whether the stages take their fused multiply-add paths: the processor has FMA and the tests'
// switch allows them. A fused path rounds each product into its sum once instead of twice, so
// its floats differ from the unfused paths' by a bounded rounding (each stage says how much).
bool FusedArithmetic();
// Tests: false keeps every stage on its unfused paths, so that they can be compared with their
// plain forms exactly. Returns the previous setting.
bool AllowFusedArithmetic(bool allow);

using FloatLanes = float __attribute__((vector_size(16)));
using LaneMask = int __attribute__((vector_size(16)));

// Four rows of four floats become four columns (row j, lane m -> row m, lane j); applied twice
// it gives the rows back. Only moves floats.
inline void Transpose4(FloatLanes& r0, FloatLanes& r1, FloatLanes& r2, FloatLanes& r3) {
    const FloatLanes t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
    const FloatLanes t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const FloatLanes t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const FloatLanes t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Eight rows of eight floats become eight columns (row j, lane m -> row m, lane j); applied
// twice it gives the rows back. Only moves floats; inlined into the functions built for AVX.
[[gnu::always_inline]] inline void Transpose8(plat::vec::v8 (&r)[8]) {
    using Lanes8 = plat::vec::v8;
    Lanes8 t[8];
#pragma GCC unroll 4
    for (int j = 0; j < 8; j += 2) {
        t[j] = __builtin_shufflevector(r[j], r[j + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[j + 1] = __builtin_shufflevector(r[j], r[j + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    Lanes8 u[8];
#pragma GCC unroll 2
    for (int h = 0; h < 8; h += 4) {
        u[h] = __builtin_shufflevector(t[h], t[h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
        u[h + 1] = __builtin_shufflevector(t[h], t[h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        u[h + 2] = __builtin_shufflevector(t[h + 1], t[h + 3], 0, 1, 8, 9, 4, 5, 12, 13);
        u[h + 3] = __builtin_shufflevector(t[h + 1], t[h + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 4
    for (int m = 0; m < 4; ++m) {
        r[m] = __builtin_shufflevector(u[m], u[m + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[m + 4] = __builtin_shufflevector(u[m], u[m + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// The channels' sum, halved, frame by frame: four frames at a time in vector lanes, each lane
// adding the channels in order from zero as one frame at a time does, so the floats are the same.
inline void HalfSum(const float* const* inputs, LONG channels, float* out, LONG frames) {
    LONG i = 0;
    for (; i + 4 <= frames; i += 4) {
        FloatLanes sum = {};
        for (LONG c = 0; c < channels; ++c) {
            FloatLanes v;
            __builtin_memcpy(&v, inputs[c] + i, sizeof(v));
            sum += v;
        }
        sum *= 0.5f;
        __builtin_memcpy(out + i, &sum, sizeof(sum));
    }
    for (; i < frames; ++i) {
        float sum = 0.0f;
        for (LONG c = 0; c < channels; ++c)
            sum += inputs[c][i];
        out[i] = sum * 0.5f;
    }
}

}  // namespace enhance
