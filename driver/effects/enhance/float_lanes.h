// Four floats processed as one value, for the stages' hand-vectorised loops. Element-wise
// operations on it round exactly as the same operations on each float would, so a loop written
// on lanes gives the floats of its scalar form.
#pragma once

namespace enhance {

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

}  // namespace enhance
