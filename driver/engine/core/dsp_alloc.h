// The engine's memory: 16-byte-aligned blocks from non-paged pool under the engine's own tag,
// the allocation hooks of the signal-processing primitives, and small pool helpers shared by
// the driver.
#pragma once

#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "platform/dsp/ipp_core.h"
#include "platform/kernel/pool.h"

// Every engine block, whatever it holds, carries this tag; the primitives' blocks the other.
inline constexpr ULONG kDspPoolTag = plat::PoolTag("S3DN");
inline constexpr ULONG kIppPoolTag = plat::PoolTag("IPP ");

// Raw non-paged blocks beneath DspAlloc.
PVOID DspPoolAlloc(SIZE_T size);
VOID DspPoolFree(PVOID raw);

// A block of at least size bytes, 16-byte aligned, not zeroed; null when the pool is exhausted.
PVOID DspAlloc(SIZE_T size);
// The tagged variant keeps the engine's single tag whatever it is given.
PVOID DspAlloc(SIZE_T size, ULONG ignoredTag);
// Releases a block of DspAlloc; a null block is left alone.
VOID DspFree(PVOID block);

// count zeroed elements of T in one engine block; null when the pool has no block for them.
template <typename T>
T* DspAllocZeroed(SIZE_T count) {
    if (count > std::numeric_limits<SIZE_T>::max() / sizeof(T))
        return nullptr;
    auto* block = static_cast<T*>(DspAlloc(count * sizeof(T)));
    if (block != nullptr)
        std::memset(static_cast<void*>(block), 0, count * sizeof(T));
    return block;
}

// Frees a block of DspAlloc and forgets it.
template <typename T>
void DspFreeAndClear(T*& block) {
    DspFree(block);
    block = nullptr;
}

// A plain object (a stage, a filter, a converter) in an engine block of its own: null when the
// pool has no block for it, never an exception.
template <typename T, typename... Args>
T* NewInEngineBlock(Args&&... args) {
    void* memory = DspAlloc(sizeof(T));
    return memory == nullptr ? nullptr : new (memory) T(std::forward<Args>(args)...);
}

// Destroys an object of NewInEngineBlock, frees its block and forgets the pointer; null is left
// alone.
template <typename T>
void DeleteInEngineBlock(T*& object) {
    if (object == nullptr)
        return;
    object->~T();
    DspFree(object);
    object = nullptr;
}

// Hooks handed to the signal-processing primitives so their buffers come from non-paged pool.
PVOID IppAlloc(SIZE_T size);
PVOID IppAllocArray(SIZE_T count, SIZE_T size);
VOID IppFree(PVOID block);
extern const IppMemoryHooks kIppMemoryHooks;

VOID SafeFreePool(PVOID block);
PVOID AllocateZeroedPool(SIZE_T size, POOL_TYPE poolType, ULONG tag);
ULONG GuidEquals(const GUID& a, const GUID& b);
ULONG DbgPrintNull(PCSTR format, ...);
