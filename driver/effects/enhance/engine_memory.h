// Objects and float arrays of the enhancement stages in engine blocks (DspAlloc), made while a
// stage is built and never while it runs.
#pragma once

#include "driver/engine/core/dsp_alloc.h"

namespace enhance {

// The objects: the engine's own pair of helpers.
using ::DeleteInEngineBlock;
using ::NewInEngineBlock;

// count zeroed floats, or null.
inline float* AllocateFloats(LONG count) {
    return count <= 0 ? nullptr : DspAllocZeroed<float>(static_cast<size_t>(count));
}

}  // namespace enhance
