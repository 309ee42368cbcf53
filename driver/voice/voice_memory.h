// Memory of the voice engine. Every object and buffer comes from non-paged pool, because modules
// are created inside the capture processing call at dispatch level; each class keeps its own
// four-character tag so that a leak points at its owner. Buffers of the signal-processing
// primitives come from the primitives' allocator, which the driver routes to its pool through
// the allocation hooks it installs before any engine exists.
#pragma once

#include <new>
#include <utility>

#include "platform/kernel/pool.h"

namespace voice {

inline constexpr ULONG kTagVoip = plat::PoolTag("VOIP");  // engine, modules, transform objects
inline constexpr ULONG kTagPrep = plat::PoolTag("PREP");  // frame-processor buffers
inline constexpr ULONG kTagIirf = plat::PoolTag("IIRF");  // IIR coefficients and histories
inline constexpr ULONG kTagIppf = plat::PoolTag("IPPF");  // companion of the shared work buffer
inline constexpr ULONG kTagGaus = plat::PoolTag("GAUS");  // spectral-gain bins
inline constexpr ULONG kTagConf = plat::PoolTag("CONF");  // minima-controlled estimator
inline constexpr ULONG kTagSpxe = plat::PoolTag("SPXE");  // noise reducer
inline constexpr ULONG kTagTdbn = plat::PoolTag("TDBN");  // echo-path and ENC adaptive filters
inline constexpr ULONG kTagHea1 = plat::PoolTag("HEA1");  // ENC module
inline constexpr ULONG kTagHea3 = plat::PoolTag("HEA3");  // band minimum-statistics tracker
inline constexpr ULONG kTagHea4 = plat::PoolTag("HEA4");  // band gain
inline constexpr ULONG kTagHea5 = plat::PoolTag("HEA5");  // ENC post-filter
inline constexpr ULONG kTagHae2 = plat::PoolTag("HAE2");  // band analyzer

// Zero-filled non-paged block; null when the pool refuses or the size overflows.
PVOID PoolAllocZeroed(SIZE_T bytes, ULONG tag);
float* PoolFloats(SIZE_T count, ULONG tag);
// Returns a block of PoolAllocZeroed; null is ignored.
VOID PoolFree(PVOID block);

// Float buffers of the primitives' allocator (zero-filled here, whatever the allocator gives);
// null without installed hooks or when the allocator refuses.
float* LibraryFloats(SIZE_T count);
VOID LibraryFree(PVOID block);

// An object constructed in a zeroed pool block, and its destruction.
template <class T, class... Args>
T* PoolNew(ULONG tag, Args&&... args) {
    PVOID block = PoolAllocZeroed(sizeof(T), tag);
    if (block == nullptr)
        return nullptr;
    return new (block) T(std::forward<Args>(args)...);
}

template <class T>
void PoolDelete(T*& object) {
    if (object == nullptr)
        return;
    object->~T();
    PoolFree(object);
    object = nullptr;
}

}  // namespace voice
