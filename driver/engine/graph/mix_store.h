// How a producer puts samples into a line of a pair: the first producer of a block writes, those
// after it add. The write and the add are separate loops, so the choice is made once per line
// rather than once per sample, each over whole vectors: 4 floats everywhere, 8 where the processor
// has AVX. Every sample gets the same single multiply and add as before, in
// the same order, rounded on its own at every width.
#pragma once

#include "platform/kernel/ntdef.h"

// out[i] = x[i] * gain, or out[i] += x[i] * gain with add.
void StoreScaled(float* __restrict out, const float* __restrict x, float gain, ULONG frames,
                 bool add);

// out[i] = x[i], or out[i] += x[i] with add.
void StoreCopy(float* __restrict out, const float* __restrict x, ULONG frames, bool add);

// out[i] += +0.0: what adding a line of silence does (a -0.0 becomes +0.0, nothing else changes).
void AddSilence(float* out, ULONG frames);
