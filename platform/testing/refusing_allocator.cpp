#include "platform/testing/refusing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

constinit thread_local bool t_refused = false;

void* Allocate(std::size_t bytes) {
    if (t_refused)
        return nullptr;
    return std::malloc(bytes != 0 ? bytes : 1);
}

}  // namespace

namespace ktest {

RefusedMemoryOnThisThread::RefusedMemoryOnThisThread() {
    t_refused = true;
}

RefusedMemoryOnThisThread::~RefusedMemoryOnThisThread() {
    t_refused = false;
}

}  // namespace ktest

// The forms of operator new and delete a program may replace, all of them on malloc and free so
// that the sanitizers see one allocator.
void* operator new(std::size_t bytes) {
    if (void* memory = Allocate(bytes))
        return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t bytes) {
    return operator new(bytes);
}
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return Allocate(bytes);
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    return Allocate(bytes);
}
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
