// CPoolObject: a base for the streaming code's plain classes (not reference-counted objects)
// that are created with `new (PoolType, Tag)` from the driver's pool and zero-filled, as the
// port-class objects are.
#pragma once

#include "platform/kernel/pool.h"

class CPoolObject {
public:
    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
        return ExAllocatePoolZero(PoolType, Size, Tag);
    }
    static void operator delete(void* Block) noexcept {
        if (Block)
            ExFreePool(Block);
    }
    // Used only when a constructor fails by exception (none do).
    static void operator delete(void* Block, POOL_TYPE, ULONG) noexcept { operator delete(Block); }
};
