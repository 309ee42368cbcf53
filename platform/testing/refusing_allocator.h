// A test double of the host's allocator for this test program: operator new refuses every
// allocation (throws std::bad_alloc) on a thread that asked it to, and serves as ever elsewhere.
#pragma once

namespace ktest {

// Until the scope ends, every operator new on the calling thread throws std::bad_alloc.
class RefusedMemoryOnThisThread {
public:
    RefusedMemoryOnThisThread();
    ~RefusedMemoryOnThisThread();
    RefusedMemoryOnThisThread(const RefusedMemoryOnThisThread&) = delete;
    RefusedMemoryOnThisThread& operator=(const RefusedMemoryOnThisThread&) = delete;
};

}  // namespace ktest
