// How a producer puts samples into a line of a pair: the first producer of a block writes, those
// after it add. The write and the add are separate loops, so the choice is made once per line
// rather than once per sample, and each loop is a plain element-wise one the compiler
// vectorises. Every sample gets the same single multiply and add as before, in the same order.
#pragma once

#include <cstring>

#include "platform/kernel/ntdef.h"

// out[i] = x[i] * gain, or out[i] += x[i] * gain with add.
inline void StoreScaled(float* __restrict out, const float* __restrict x, float gain, ULONG frames,
                        bool add) {
    if (add) {
        for (ULONG i = 0; i < frames; ++i)
            out[i] += x[i] * gain;
    } else {
        for (ULONG i = 0; i < frames; ++i)
            out[i] = x[i] * gain;
    }
}

// out[i] = x[i], or out[i] += x[i] with add.
inline void StoreCopy(float* __restrict out, const float* __restrict x, ULONG frames, bool add) {
    if (add) {
        for (ULONG i = 0; i < frames; ++i)
            out[i] += x[i];
    } else {
        std::memcpy(out, x, frames * sizeof(float));
    }
}
