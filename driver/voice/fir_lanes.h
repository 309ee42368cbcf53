// The inner loops of the adaptive FIR in vector lanes: the coefficient update and the filter's
// sum over its window, fused into one pass over the coefficients.
//
// The sum runs in 32 lanes, lane j adding the products of taps j, j + 32, j + 64 ... in turn,
// and the lanes are added pairwise at the end (j and j + 16, then j + 8, j + 4, j + 2, j + 1).
// Every vector width (16, 8 or 4 floats, whichever the processor has) keeps exactly these lanes.
// Where the processor has fused multiply-adds, every width takes each product into its lane and
// makes each update w += step * x with one rounding; elsewhere the product is rounded first, as
// the plain loop rounds it. So the bits depend on the processor's instruction set, never on the
// width or the build; they differ from one running sum over the taps only in rounding.
#pragma once

#include <cstddef>

#include "platform/kernel/ntdef.h"

namespace voice {

// The sum of w[k] * x[k] for k < n.
float FirSum(const float* w, const float* x, LONG n);
// w[k] += step * previous[k], then the sum of w[k] * x[k], in one pass.
float FirUpdateAndSum(float* w, const float* previous, float step, const float* x, LONG n);
// w[k] += step * x[k].
void FirUpdate(float* w, const float* x, float step, LONG n);
// out[j] = the sum of w[k] * x[j + k] for k < n, for each j < count: several windows per pass
// over the coefficients, each summed in its lanes as FirSum sums it.
void FirSumEach(const float* w, const float* x, LONG n, LONG count, float* out);

// The operations above as built for one vector width, for callers that choose it once per block.
struct FirKernels {
    float (*sum)(const float* w, const float* x, LONG n);
    // The updates w[k] += steps[u] * previous[u][k] for u < updates (at most 2) in turn, then
    // the sum against x.
    float (*updateAndSum)(float* w, const float* const* previous, const float* steps, LONG updates,
                          const float* x, LONG n);
    void (*update)(float* w, const float* x, float step, LONG n);
    void (*sumEach)(const float* w, const float* x, LONG n, LONG count, float* out);
    // The updates as updateAndSum makes them, then out[0] = the sum against x and out[1] the
    // sum against x + 1, in one pass.
    void (*sumPair)(float* w, const float* const* previous, const float* steps, LONG updates,
                    const float* x, LONG n, float* out);
};
// The lanes of the current width; null when the plain loops are chosen (width 1).
const FirKernels* CurrentFirKernels();
// The lanes of the current width or of `widest` floats (4, 8 or 16) where that is narrower: the
// same bits at every width, for filters that run faster on narrower vectors. Null when the plain
// loops are chosen.
const FirKernels* CurrentFirKernels(size_t widest);
// Whether the lanes fuse each product into its sum or update with one rounding (on processors
// with fused multiply-adds, at every width), rather than rounding the product first.
bool FirLanesFuse();

// The widest vectors the lanes use: 16 or 8 floats as the processor offers them, else 4; 1 when
// the adaptive FIR runs its plain loops (one running sum, each update applied when it is made),
// the reference the lanes are tested against.
size_t FirVectorWidth();
// Tests: limits the width (1 selects the plain loops). Returns the previous limit.
size_t LimitFirVectorWidth(size_t width);

}  // namespace voice
