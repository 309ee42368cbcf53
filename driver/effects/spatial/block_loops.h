// The element-wise block loops the spatial stages run on every render block (copies, gains and
// sums of 128-frame channel blocks), at the widest vectors the processor has. Each frame is one
// operation whatever the width, so every width gives the same floats.
#pragma once

#include "platform/kernel/ntdef.h"

namespace spatial {

// to[t] = from[t]; the blocks do not overlap. A block copy in registers: a string move's
// start-up costs more than a render block takes.
void CopyBlock(const float* from, float* to, ULONG frames);
// block[t] *= gain.
void ScaleBlock(float* block, float gain, ULONG frames);
// out[t] += x[t]; the blocks do not overlap.
void AddBlock(float* out, const float* x, ULONG frames);

}  // namespace spatial
