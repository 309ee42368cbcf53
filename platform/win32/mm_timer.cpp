/*
 * Runs timers on one detached thread, which picks the entry due first, calls it with the lock
 * released, and otherwise sleeps until the next due time or a change. The timers, the running id
 * and the generation counter are shared under SyncMutex(). Setting or killing a timer raises the
 * generation and notifies, so the thread looks again. AdvanceVirtualTime moves the clock from one
 * due time to the next and lets the thread finish its work between steps.
 */
#include "platform/win32/mm_timer.h"

#include <map>
#include <thread>

#include "platform/win32/sync.h"
#include "platform/win32/thread.h"
#include "platform/win32/user_clock.h"

namespace {

constexpr UINT kMaxDelayMs = 1000000;

struct MmTimer {
    // An absolute time in milliseconds on the clock of NowMs().
    uint64_t due;
    UINT period;  // 0 for a one-shot timer
    LPTIMECALLBACK callback;
    DWORD_PTR user;
    UINT flags;
};

// Guarded by SyncMutex(); never destroyed, since the timer thread outlives static objects.
struct Scheduler {
    std::map<UINT, MmTimer> timers;
    UINT nextId = 1;
    UINT running = 0;  // the timer whose callback runs now
    uint64_t generation = 0;
    bool threadStarted = false;
    DWORD threadId = 0;
};

Scheduler& Timers() {
    static Scheduler* scheduler = new Scheduler;
    return *scheduler;
}

// The timer due first; false when there is none.
bool EarliestLocked(UINT* id, uint64_t* due) {
    bool found = false;
    for (const auto& [timerId, t] : Timers().timers) {
        // The map runs in id order and the comparison is strict, so of two timers due together the
        // lower id goes first.
        if (!found || t.due < *due) {
            *id = timerId;
            *due = t.due;
            found = true;
        }
    }
    return found;
}

void TimerThread() {
    Scheduler& s = Timers();
    std::unique_lock<std::mutex> lock(plat::SyncMutex());
    s.threadId = GetCurrentThreadId();
    for (;;) {
        UINT id = 0;
        uint64_t due = 0;
        bool any = EarliestLocked(&id, &due);
        if (any && due <= plat::NowMs()) {
            // A copy, because the entry may be erased while the lock is released for the callback.
            MmTimer t = s.timers[id];
            if (t.period) {
                // Counted from the old due time, so lateness does not add up: a 10 ms timer due at
                // 100 but served at 104 is next due at 110.
                s.timers[id].due = due + t.period;
            } else {
                s.timers.erase(id);
            }
            // Set before unlocking, so that timeKillEvent and IdleLocked still see a one-shot
            // timer that has already left the map.
            s.running = id;
            lock.unlock();
            if (t.flags & TIME_CALLBACK_EVENT_SET) {
                SetEvent(reinterpret_cast<HANDLE>(t.callback));
            } else {
                t.callback(id, 0, t.user, 0, 0);
            }
            lock.lock();
            s.running = 0;
            plat::NotifyAllLocked();
            continue;
        }
        // Taken under the lock that covered the search, so a timer added after it changes the
        // generation and ends the wait.
        uint64_t seen = s.generation;
        plat::WaitUntilLocked(lock, any ? due : plat::kNoDeadline,
                              [&] { return s.generation != seen; });
    }
}

// Whether the timer thread has nothing to run at the current time.
bool IdleLocked() {
    UINT id;
    uint64_t due;
    // A timer that is due but not yet picked up counts as work, otherwise the clock could move on
    // before its callback ran.
    return Timers().running == 0 && !(EarliestLocked(&id, &due) && due <= plat::NowMs());
}

}  // namespace

namespace plat {

// Must not be called from a timer callback, since it waits for that callback to end. Example: at
// time 0 with a 10 ms periodic timer, advancing by 25 stops at 10 and 20, then at 25.
void AdvanceVirtualTime(uint64_t ms) {
    if (!IsVirtualTime())
        return;
    static std::mutex advancing;
    std::lock_guard<std::mutex> one(advancing);
    std::unique_lock<std::mutex> lock(SyncMutex());
    uint64_t target = NowMs() + ms;
    for (;;) {
        WaitUntilLocked(lock, kNoDeadline, IdleLocked);
        UINT id;
        uint64_t due;
        bool any = EarliestLocked(&id, &due);
        if (any && due <= target) {
            // The larger of the two keeps the clock from running backwards.
            SetVirtualNowLocked(due > NowMs() ? due : NowMs());
            continue;
        }
        if (NowMs() == target)
            break;
        SetVirtualNowLocked(target);
    }
}

}  // namespace plat

MMRESULT timeSetEvent(UINT delayMs, UINT resolutionMs, LPTIMECALLBACK callback, DWORD_PTR user,
                      UINT flags) {
    if (delayMs == 0 || delayMs > kMaxDelayMs || !callback)
        return 0;
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    Scheduler& s = Timers();
    if (!s.threadStarted) {
        std::thread(TimerThread).detach();
        s.threadStarted = true;
    }
    UINT id = s.nextId++;
    // After the counter wraps, 0 is skipped because it means failure, and so are ids still in use.
    while (!id || s.timers.count(id))
        id = s.nextId++;
    UINT period = (flags & TIME_PERIODIC) ? delayMs : 0;
    s.timers[id] = MmTimer{plat::NowMs() + delayMs, period, callback, user, flags};
    ++s.generation;
    plat::NotifyAllLocked();
    return id;
}

MMRESULT timeKillEvent(UINT timerId) {
    std::unique_lock<std::mutex> lock(plat::SyncMutex());
    Scheduler& s = Timers();
    if (!s.timers.erase(timerId) && s.running != timerId)
        return MMSYSERR_INVALPARAM;
    ++s.generation;
    plat::NotifyAllLocked();
    // A callback of this timer that is running finishes before the timer is gone, unless it is
    // the caller itself.
    if (GetCurrentThreadId() != s.threadId) {
        plat::WaitUntilLocked(lock, plat::kNoDeadline, [&] { return s.running != timerId; });
    }
    return TIMERR_NOERROR;
}

MMRESULT timeBeginPeriod(UINT periodMs) {
    return periodMs ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

MMRESULT timeEndPeriod(UINT periodMs) {
    return periodMs ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

MMRESULT timeGetDevCaps(LPTIMECAPS caps, UINT size) {
    if (!caps || size < sizeof(TIMECAPS))
        return MMSYSERR_INVALPARAM;
    caps->wPeriodMin = 1;
    caps->wPeriodMax = kMaxDelayMs;
    return TIMERR_NOERROR;
}

DWORD timeGetTime() {
    // The cut to 32 bits makes the value wrap after about 49.7 days, so compare times by unsigned
    // subtraction.
    return DWORD(plat::NowMs());
}
