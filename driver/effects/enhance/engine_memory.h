// Objects and float arrays of the enhancement stages in engine blocks (DspAlloc), made while a
// stage is built and never while it runs.
#pragma once

#include <cstring>

#include "driver/engine/core/dsp_alloc.h"

namespace enhance {

// The objects: the engine's own pair of helpers.
using ::DeleteInEngineBlock;
using ::NewInEngineBlock;

// count zeroed floats, or null.
inline float* AllocateFloats(LONG count) {
    if (count <= 0)
        return nullptr;
    auto* data = static_cast<float*>(DspAlloc(sizeof(float) * static_cast<size_t>(count)));
    if (data != nullptr)
        std::memset(data, 0, sizeof(float) * static_cast<size_t>(count));
    return data;
}

inline void FreeFloats(float*& data) {
    if (data != nullptr)
        DspFree(data);
    data = nullptr;
}

}  // namespace enhance
