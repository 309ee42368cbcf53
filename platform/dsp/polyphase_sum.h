// A decimating FIR evaluated on its phase lines, each output summed in tap order.
//
// A filter that keeps one output in `factor` needs, for output j, the taps against the samples
// j x factor back and further: sample n - k lies on phase line (n - k) mod factor. With the
// input split into its phase lines beforehand (line p holding every factor-th sample of phase p,
// oldest first), the samples that neighbouring outputs read for one tap are neighbours on one
// line, so a vector of outputs takes one vector load per tap.
//
// Every path adds the products of one output from tap 0 up, each product rounded on its own
// (no fused multiply-add), starting from zero: the plain loop's sum, so the paths the processor
// chooses between give the same bits. The wide paths work on whole vectors of outputs; lanes past
// the last output are computed and dropped.
#pragma once

#include <cstddef>

namespace plat {

// out[j] for j < outputs: the sum over k = 0 .. tapCount - 1, in that order, of
// taps[k] x lines[factor - 1 - k % factor][newest + j - k / factor].
// lines[p] points at entry 0 of phase line p; tapCount is a multiple of factor, newest is at
// least tapCount / factor - 1, and every line can be read up to entry newest + outputs rounded
// up to a multiple of 16.
void PolyphaseSum(const float* const* lines, size_t factor, size_t newest, const float* taps,
                  size_t tapCount, float* out, size_t outputs);

// The number of floats PolyphaseSum works on at once: 16, 8 or 4 as the processor offers them,
// or 1 (the plain loop), within the limit below.
size_t PolyphaseSumWidth();

// Tests: the widest path PolyphaseSum may take (1, 4, 8 or 16 floats; a limit the processor
// cannot reach leaves its own widest). Returns the previous limit.
size_t LimitPolyphaseSumWidth(size_t width);

}  // namespace plat
