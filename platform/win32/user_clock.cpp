/*
 * Reads time from the steady clock or from a stored virtual value, and owns the mutex and
 * condition variable that waits share. NowMs() makes the choice, and deadlines and tick counts
 * build on it. WaitUntilLocked checks its predicate and the clock again after each wake-up, so
 * code that changes what a waiter looks at must do so under SyncMutex() and then notify.
 */
#include "platform/win32/user_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace plat {

namespace {

struct ClockState {
    std::mutex mutex;
    std::condition_variable condition;
    // Atomic because NowMs() reads these without the mutex, also when called from WaitUntilLocked,
    // whose caller already holds it.
    std::atomic<bool> virtualTime{false};
    std::atomic<uint64_t> virtualNowMs{0};
    // The thread that switched virtual time on: it drives the clock.
    std::atomic<std::thread::id> driver{};
};

// Never destroyed: threads may still wait on it while the process exits.
ClockState& State() {
    static ClockState* state = new ClockState;
    return *state;
}

uint64_t RealNowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

}  // namespace

void UseVirtualTime(bool enable, uint64_t startMs) {
    std::lock_guard<std::mutex> lock(State().mutex);
    // Set before the flag, so a reader without the lock that sees virtual time on does not get the
    // earlier value.
    State().virtualNowMs = startMs;
    State().virtualTime = enable;
    State().driver = enable ? std::this_thread::get_id() : std::thread::id();
    State().condition.notify_all();
}

bool IsVirtualTime() {
    return State().virtualTime;
}

bool IsVirtualTimeDriver() {
    return State().virtualTime && State().driver.load() == std::this_thread::get_id();
}

uint64_t NowMs() {
    return State().virtualTime ? State().virtualNowMs.load() : RealNowNs() / 1000000;
}

// Called by the multimedia timer scheduler with SyncMutex() held.
void SetVirtualNowLocked(uint64_t ms) {
    State().virtualNowMs = ms;
    State().condition.notify_all();
}

std::mutex& SyncMutex() {
    return State().mutex;
}

void NotifyAllLocked() {
    State().condition.notify_all();
}

bool WaitUntilLocked(std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
                     const std::function<bool()>& ready) {
    for (;;) {
        // Asked before the deadline is looked at, so a time-out of 0 works as a poll and a ready
        // object wins over an expired deadline.
        if (ready())
            return true;
        uint64_t now = NowMs();
        if (deadlineMs != kNoDeadline && now >= deadlineMs)
            return false;
        if (State().virtualTime || deadlineMs == kNoDeadline) {
            // Virtual time moves only under this lock, with a notification.
            State().condition.wait(lock);
        } else {
            // Only the rest is waited for: with deadline 1500 and now 1200 that is 300 ms, worked
            // out afresh after a wake-up meant for someone else.
            State().condition.wait_for(lock, std::chrono::milliseconds(deadlineMs - now));
        }
    }
}

uint64_t DeadlineAfter(DWORD timeoutMs) {
    return timeoutMs == INFINITE ? kNoDeadline : NowMs() + timeoutMs;
}

}  // namespace plat

DWORD GetTickCount() {
    // Keeps the low 32 bits, so it wraps after about 49.7 days; unsigned differences stay right
    // across the wrap.
    return DWORD(plat::NowMs());
}

ULONGLONG GetTickCount64() {
    return plat::NowMs();
}

void Sleep(DWORD ms) {
    if (ms == 0) {
        std::this_thread::yield();
        return;
    }
    if (!plat::IsVirtualTime()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    // The clock's own driver sleeping would wait for itself: its sleep is the time moving on.
    if (plat::IsVirtualTimeDriver()) {
        plat::AdvanceVirtualTime(ms);
        return;
    }
    std::unique_lock<std::mutex> lock(plat::SyncMutex());
    // The predicate never holds, so notifications only make it read the clock again and the
    // deadline alone ends the sleep.
    plat::WaitUntilLocked(lock, plat::DeadlineAfter(ms), [] { return false; });
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count)
        return FALSE;
    // Both branches count units of 100 ns: a virtual millisecond is 10000 of them, matching the
    // frequency of 10000000 below.
    count->QuadPart =
        plat::IsVirtualTime() ? LONGLONG(plat::NowMs() * 10000) : LONGLONG(plat::RealNowNs() / 100);
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency)
        return FALSE;
    frequency->QuadPart = 10000000;
    return TRUE;
}
