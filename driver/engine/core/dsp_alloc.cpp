/*
 * Serves the engine's and the primitives' memory from non-paged pool. Both aligned families go
 * through AlignedAlloc, which keeps the raw pool address just below the block it returns; DspFree
 * and IppFree read it back and free under their own tag. A block must return to the family it came
 * from, and DspPoolFree and SafeFreePool take raw pool addresses, not aligned blocks.
 */
#include "driver/engine/core/dsp_alloc.h"

#include <cstring>
#include <limits>

namespace {

// The raw block is 40 bytes larger than asked; the returned address lies 24 to 39 bytes in,
// and the raw address is kept 24 bytes below it for the free.
constexpr SIZE_T kAlignSlack = 40;
constexpr uintptr_t kRawPointerOffset = 24;

PVOID AlignedAlloc(SIZE_T size, ULONG tag) {
    if (size > std::numeric_limits<SIZE_T>::max() - kAlignSlack)
        return nullptr;
    auto* raw = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size + kAlignSlack, tag));
    if (raw == nullptr)
        return nullptr;
    // A raw address of 0x1000 gives 0x1020, 32 bytes in, with the raw address kept at 0x1008; a
    // raw 0x1008 also gives 0x1020, the least offset of 24, so the kept pointer never starts
    // before the raw block.
    const uintptr_t block = (reinterpret_cast<uintptr_t>(raw) + 39) & ~uintptr_t{15};
    PVOID rawCopy = raw;
    std::memcpy(reinterpret_cast<void*>(block - kRawPointerOffset), &rawCopy, sizeof(rawCopy));
    return reinterpret_cast<PVOID>(block);
}

PVOID RawOf(PVOID block) {
    PVOID raw = nullptr;
    std::memcpy(
        &raw, reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(block) - kRawPointerOffset),
        sizeof(raw));
    return raw;
}

PVOID NoRealloc(PVOID, SIZE_T) {
    return nullptr;
}

}  // namespace

PVOID DspPoolAlloc(SIZE_T size) {
    return ExAllocatePoolWithTag(NonPagedPool, size, kDspPoolTag);
}

VOID DspPoolFree(PVOID raw) {
    ExFreePoolWithTag(raw, kDspPoolTag);
}

PVOID DspAlloc(SIZE_T size) {
    return AlignedAlloc(size, kDspPoolTag);
}

PVOID DspAlloc(SIZE_T size, ULONG) {
    return AlignedAlloc(size, kDspPoolTag);
}

VOID DspFree(PVOID block) {
    if (block != nullptr)
        ExFreePoolWithTag(RawOf(block), kDspPoolTag);
}

PVOID IppAlloc(SIZE_T size) {
    return AlignedAlloc(size, kIppPoolTag);
}

PVOID IppAllocArray(SIZE_T count, SIZE_T size) {
    // Dividing first keeps the product from wrapping to a small block; a size of 0 skips the
    // division and asks for 0 bytes.
    if (size != 0 && count > std::numeric_limits<SIZE_T>::max() / size)
        return nullptr;
    return IppAlloc(count * size);
}

VOID IppFree(PVOID block) {
    if (block != nullptr)
        ExFreePoolWithTag(RawOf(block), kIppPoolTag);
}

const IppMemoryHooks kIppMemoryHooks = {IppAlloc, IppAllocArray, NoRealloc, IppFree, 1};

VOID SafeFreePool(PVOID block) {
    if (block != nullptr)
        ExFreePool(block);
}

PVOID AllocateZeroedPool(SIZE_T size, POOL_TYPE poolType, ULONG tag) {
    return ExAllocatePoolZero(poolType, size, tag);
}

ULONG GuidEquals(const GUID& a, const GUID& b) {
    uint64_t ha[2];
    uint64_t hb[2];
    std::memcpy(ha, &a, sizeof(ha));
    std::memcpy(hb, &b, sizeof(hb));
    return ha[0] == hb[0] && ha[1] == hb[1] ? 1 : 0;
}

ULONG DbgPrintNull(PCSTR, ...) {
    return 0;
}
