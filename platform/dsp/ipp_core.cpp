/*
 * Routes allocation and release through one atomically published hook table, which is looked up
 * afresh on each call.
 */
#include "platform/dsp/ipp_core.h"

#include <atomic>

namespace {
std::atomic<const IppMemoryHooks*> g_hooks{nullptr};

void* HookAlloc(size_t bytes) {
    const IppMemoryHooks* hooks = g_hooks.load(std::memory_order_acquire);
    if (hooks == nullptr || hooks->alloc == nullptr)
        return nullptr;
    return hooks->alloc(bytes);
}
}  // namespace

IppStatus ippInit() {
    return ippStsNoErr;
}

void ippSetMemoryHooks(const IppMemoryHooks* hooks) {
    // The installed word is tested only here, so clearing it later does not detach the table.
    // Release pairs with the acquire loads, making the table's earlier writes visible to readers.
    g_hooks.store(hooks != nullptr && hooks->installed != 0 ? hooks : nullptr,
                  std::memory_order_release);
}

const IppMemoryHooks* ippGetMemoryHooks() {
    return g_hooks.load(std::memory_order_acquire);
}

Ipp8u* ippsMalloc_8u(int len) {
    if (len <= 0)
        return nullptr;
    return static_cast<Ipp8u*>(HookAlloc(static_cast<size_t>(len)));
}

Ipp32f* ippsMalloc_32f(int len) {
    if (len <= 0)
        return nullptr;
    // Computed in size_t: 536870912 floats request 2147483648 bytes, past int's range.
    return static_cast<Ipp32f*>(HookAlloc(static_cast<size_t>(len) * sizeof(Ipp32f)));
}

void ippsFree(void* ptr) {
    if (ptr == nullptr)
        return;
    const IppMemoryHooks* hooks = g_hooks.load(std::memory_order_acquire);
    // With no table the block stays allocated, so free blocks before removing the hooks.
    if (hooks != nullptr && hooks->free != nullptr)
        hooks->free(ptr);
}
