// Objects and float arrays of the enhancement stages in engine blocks (DspAlloc), made while a
// stage is built and never while it runs.
#pragma once

#include <cstring>
#include <new>
#include <utility>

#include "driver/engine/core/dsp_alloc.h"

namespace enhance {

// Null when the engine allocator has no block for it.
template <typename T, typename... Args>
T* NewInEngineBlock(Args&&... args) {
    void* memory = DspAlloc(sizeof(T));
    return memory == nullptr ? nullptr : new (memory) T(std::forward<Args>(args)...);
}

template <typename T>
void DeleteInEngineBlock(T*& object) {
    if (object == nullptr)
        return;
    object->~T();
    DspFree(object);
    object = nullptr;
}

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
