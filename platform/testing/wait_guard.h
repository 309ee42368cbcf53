// The guard of the tests' waits on what they caused (a window shown, a value read back, a program
// ended), on the real clock.
#pragma once

#include <chrono>
#include <thread>

namespace plat_test {

// How long a wait on something a test caused may last before it is taken for one that will never
// end. It is a guard, not a time the machine must keep: each wait ends as soon as what it waits
// for has happened. It is generous because a loaded machine stretches every step of the X server
// and the program, and the sanitizers' cost several times over (a long text typed key by key, a
// spin whose stop waits behind its queued driver writes).
inline std::chrono::seconds WaitGuard() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return std::chrono::seconds(180);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return std::chrono::seconds(180);
#else
    return std::chrono::seconds(60);
#endif
#else
    return std::chrono::seconds(60);
#endif
}

// Waits on the real clock until `done` holds, for at most the guard: for a thread that is not
// the kernel layer's, whose waits virtual time does not see. What `done` holds in the end.
template <class Done>
bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + WaitGuard();
    while (!done() && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    return done();
}

}  // namespace plat_test
