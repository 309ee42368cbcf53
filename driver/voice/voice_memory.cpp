/*
 * Serves zero-filled blocks from two allocators, the pool and the signal-processing library; a
 * block must go back through the free function of its own side.
 */
#include "driver/voice/voice_memory.h"

#include <limits>

#include "platform/dsp/ipp_core.h"

namespace voice {

PVOID PoolAllocZeroed(SIZE_T bytes, ULONG tag) {
    // Zero bytes are asked for as one, so null here means a refusal, not an empty request.
    return ExAllocatePoolZero(NonPagedPool, bytes != 0 ? bytes : 1, tag);
}

float* PoolFloats(SIZE_T count, ULONG tag) {
    if (count > std::numeric_limits<SIZE_T>::max() / sizeof(float))
        return nullptr;
    return static_cast<float*>(PoolAllocZeroed(count * sizeof(float), tag));
}

VOID PoolFree(PVOID block) {
    if (block != nullptr)
        ExFreePool(block);
}

float* LibraryFloats(SIZE_T count) {
    if (count == 0 || count > SIZE_T(std::numeric_limits<int>::max()))
        return nullptr;
    float* block = ippsMalloc_32f(int(count));
    if (block != nullptr)
        RtlZeroMemory(block, count * sizeof(float));
    return block;
}

VOID LibraryFree(PVOID block) {
    if (block != nullptr)
        ippsFree(block);
}

}  // namespace voice
