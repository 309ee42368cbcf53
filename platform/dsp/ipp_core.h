// Types, status codes and allocation of the signal-processing primitives. The driver installs
// its own allocation hooks so that every buffer the primitives allocate comes from its pool
// (tagged and counted like any other driver block); without hooks nothing can be allocated.
#pragma once

#include <cstddef>
#include <cstdint>

using Ipp8u = uint8_t;
using Ipp16s = int16_t;
using Ipp32s = int32_t;
using Ipp32u = uint32_t;
using Ipp32f = float;
using Ipp64f = double;

enum IppStatus : int {
    ippStsNoErr = 0,
    ippStsNullPtrErr = -8,
    ippStsSizeErr = -6,
    ippStsMemAllocErr = -9,
};

// The allocator table the driver hands over, in this order: allocate, allocate an array,
// re-allocate, free, and a word that is non-zero while the table is in use.
struct IppMemoryHooks {
    void* (*alloc)(size_t size);
    void* (*allocArray)(size_t count, size_t size);
    void* (*realloc)(void* block, size_t size);
    void (*free)(void* block);
    int installed;
};

// CPU-dispatch initialisation; there is one plain code path, so it only reports success.
IppStatus ippInit();

// Installs the driver's hooks (a table whose installed word is 0, or null, removes them).
// The table is kept by pointer and must outlive every allocation made through it.
void ippSetMemoryHooks(const IppMemoryHooks* hooks);
const IppMemoryHooks* ippGetMemoryHooks();

// Blocks of the primitives, through the installed hooks; null when none are installed or the
// hook fails. The hooks are expected to return 16-byte-aligned blocks.
Ipp8u* ippsMalloc_8u(int len);
Ipp32f* ippsMalloc_32f(int len);
void ippsFree(void* ptr);
