/*
 * Derives each clock value from one interrupt time: a stored count in virtual mode, the host's
 * steady clock plus a base in real mode. NotifyClockLocked starts the clock thread on first use
 * and afterwards wakes whoever should act next. In virtual mode that thread carries out advances,
 * while a waiter outside the kernel takes its own steps through StepForForeignWaiterLocked; both
 * end in StepLocked, which moves the time and expires timers. The dispatcher lock guards changes,
 * and the atomics let the time be read without it.
 */
#include "platform/kernel/clock.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/kernel/dispatcher.h"
#include "platform/kernel/thread.h"

namespace plat::detail {
namespace {

// 15.625 ms: the clock tick Windows reports by default.
constexpr ULONG kTimeIncrement = 156250;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr ULONGLONG kUnixEpochSeconds = 11644473600ULL;

struct ClockState {
    // Read without the lock by the Ke*Query* calls; written under it.
    std::atomic<TimeMode> mode{TimeMode::Virtual};
    std::atomic<ULONGLONG> virtualNow{0};
    // Interrupt time at the switch to real mode, paired with realBaseSteady, the host's steady
    // count at that same switch.
    std::atomic<ULONGLONG> realBaseInterrupt{0};
    std::atomic<std::chrono::steady_clock::rep> realBaseSteady{0};
    std::atomic<ULONGLONG> bootSystemTime{kVirtualBootSystemTime};

    // Under the dispatcher lock.
    std::thread thread;
    bool threadStarted = false;
    bool stop = false;
    std::condition_variable wake;  // the clock thread sleeps on it
    bool advancing = false;
    ULONGLONG advanceTarget = 0;
    ULONGLONG advanceTicket = 0;     // advances begun
    ULONGLONG advanceCompleted = 0;  // advances finished
    std::condition_variable advanceDone;
};

ClockState& TheClock() {
    static ClockState* state = new ClockState;  // service threads may outlive static destructors
    return *state;
}

// Converts a steady-clock count to 100 ns units, dropping the remainder: 1,000,000 ns gives
// 10,000.
ULONGLONG SteadyTicks(std::chrono::steady_clock::rep steady) {
    using namespace std::chrono;
    return ULONGLONG(duration_cast<nanoseconds>(steady_clock::duration(steady)).count() / 100);
}

// Moves virtual time to `when` and expires what is due then.
void StepLocked(ClockState& c, ULONGLONG when) {
    // A timer may already be overdue, for instance after JumpTime. With the clock at 500 and a due
    // time of 300, the clock stays at 500 and the timer still expires.
    c.virtualNow = std::max(c.virtualNow.load(), when);
    ExpireTimersLocked(c.virtualNow);
}

// One decision of the clock thread; false when there is nothing to do until woken.
bool RunVirtualLocked(ClockState& c) {
    if (RunningKernelThreadsLocked() != 0)
        return false;
    ULONGLONG next = 0;
    const bool due = NextDueLocked(&next);
    if (c.advancing) {
        // Takes one due time per call, so that threads woken by it run before the next step. From
        // 100 with target 600 and timers at 300 and 800, the first step goes to 300; a later call
        // finishes at 600 and leaves 800 pending.
        if (due && next <= c.advanceTarget) {
            StepLocked(c, next);
        } else {
            // JumpTime may have carried the clock past the target during the advance; it must not
            // move back.
            c.virtualNow = std::max(c.virtualNow.load(), c.advanceTarget);
            c.advancing = false;
            c.advanceCompleted = c.advanceTicket;
            // Wakes all, because the caller of this advance and callers waiting for their turn
            // share the condition variable.
            c.advanceDone.notify_all();
        }
        return true;
    }
    // A thread outside the kernel is waiting and nothing else can run: let time pass.
    if (ForeignWaitersLocked() > 0 && due) {
        StepLocked(c, next);
        return true;
    }
    return false;
}

void ClockThreadMain() {
    ClockState& c = TheClock();
    Guard guard(DispatcherLock());
    while (!c.stop) {
        if (c.mode == TimeMode::Real) {
            ULONGLONG next = 0;
            const bool due = NextDueLocked(&next);
            const ULONGLONG now = InterruptTimeNow();
            if (due && next <= now) {
                ExpireTimersLocked(now);
            } else if (due) {
                // Re-checked at least hourly, so a far-off due time cannot overflow the wait.
                const ULONGLONG ticks = std::min(next - now, ULONGLONG(3600) * kTicksPerSecond);
                c.wake.wait_for(guard, std::chrono::nanoseconds(ticks * 100));
            } else {
                c.wake.wait(guard);
            }
            continue;
        }
        // After a step the loop goes round without sleeping, since more may be due at once.
        if (!RunVirtualLocked(c))
            c.wake.wait(guard);
    }
}

void StopClockThread() {
    ClockState& c = TheClock();
    Guard guard(DispatcherLock());
    if (!c.threadStarted)
        return;
    c.stop = true;
    c.wake.notify_all();
    // The clock thread needs this lock to leave its wait and see stop, so joining with it held
    // would deadlock.
    guard.unlock();
    c.thread.join();
    guard.lock();
    c.stop = false;
    c.threadStarted = false;
}

}  // namespace

ULONGLONG InterruptTimeNow() {
    ClockState& c = TheClock();
    if (c.mode.load() == TimeMode::Virtual)
        return c.virtualNow.load();
    const auto steady = std::chrono::steady_clock::now().time_since_epoch().count();
    return c.realBaseInterrupt.load() + SteadyTicks(steady - c.realBaseSteady.load());
}

ULONGLONG DueInterruptTime(LONGLONG dueTime) {
    const ULONGLONG now = InterruptTimeNow();
    if (dueTime < 0) {
        // Negating as unsigned also handles the most negative value. A dueTime of -10,000 means 1
        // ms from now; a sum that would overflow becomes the largest time.
        const ULONGLONG delta = 0ULL - ULONGLONG(dueTime);
        return delta > ~0ULL - now ? ~0ULL : now + delta;
    }
    const ULONGLONG boot = TheClock().bootSystemTime.load();
    // A positive value is a system time. One at or before boot becomes 0, which is already due;
    // boot + 5,000,000 becomes 5,000,000.
    return ULONGLONG(dueTime) <= boot ? 0 : ULONGLONG(dueTime) - boot;
}

void NotifyClockLocked() {
    ClockState& c = TheClock();
    if (!c.threadStarted) {
        c.threadStarted = true;
        c.thread = std::thread(ClockThreadMain);
    }
    // Outside an advance, virtual time moves only for a thread waiting outside the kernel, and
    // that thread moves it itself (with none waiting, the clock thread would find nothing to do).
    if (c.mode == TimeMode::Virtual && !c.advancing) {
        WakeForeignWaiterLocked();
        return;
    }
    c.wake.notify_one();
}

// Returns true if it took a step, after which the wait's condition may have changed. An advance in
// progress keeps the clock to itself, so this then does nothing.
bool StepForForeignWaiterLocked() {
    ClockState& c = TheClock();
    ULONGLONG next = 0;
    if (c.mode != TimeMode::Virtual || c.advancing || RunningKernelThreadsLocked() != 0 ||
        !NextDueLocked(&next))
        return false;
    StepLocked(c, next);
    return true;
}

}  // namespace plat::detail

using namespace plat::detail;

ULONGLONG KeQueryInterruptTime() {
    return InterruptTimeNow();
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = LONGLONG(TheClock().bootSystemTime.load() + InterruptTimeNow());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = LONGLONG(plat::kTicksPerSecond);
    LARGE_INTEGER counter;
    counter.QuadPart = LONGLONG(InterruptTimeNow());
    return counter;
}

VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount) {
    // Counts whole ticks only: 1,000,000 / 156,250 gives 6.
    CurrentCount->QuadPart = LONGLONG(InterruptTimeNow() / kTimeIncrement);
}

ULONG KeQueryTimeIncrement() {
    return kTimeIncrement;
}

namespace plat {

void SetTimeMode(TimeMode mode) {
    ClockState& c = TheClock();
    Guard guard(detail::DispatcherLock());
    if (c.mode == mode)
        return;
    // Must be read before the mode changes, as it is the value the new mode continues from.
    const ULONGLONG now = InterruptTimeNow();
    if (mode == TimeMode::Real) {
        using namespace std::chrono;
        c.realBaseInterrupt = now;
        c.realBaseSteady = steady_clock::now().time_since_epoch().count();
        const auto wall = duration_cast<nanoseconds>(system_clock::now().time_since_epoch());
        const ULONGLONG wallTicks =
            kUnixEpochSeconds * kTicksPerSecond + ULONGLONG(wall.count()) / 100;
        // Chosen so that boot plus interrupt time equals the wall clock: wall 1000 and now 300
        // give boot 700.
        c.bootSystemTime = wallTicks - now;
    } else {
        // The boot moment is left alone, so system time carries on without a jump too.
        c.virtualNow = now;
    }
    // Stored after the bases, so a reader without the lock that sees the new mode also sees the
    // values it needs.
    c.mode = mode;
    NotifyClockLocked();
}

TimeMode GetTimeMode() {
    return TheClock().mode.load();
}

void AdvanceTime(ULONGLONG duration) {
    CheckIrqlAtMost(APC_LEVEL, "plat::AdvanceTime");
    if (CurrentThread().kernel)
        BugCheck("plat::AdvanceTime called from a kernel thread (it would wait for itself)");
    ClockState& c = TheClock();
    Guard guard(DispatcherLock());
    if (c.mode == TimeMode::Real)
        BugCheck("plat::AdvanceTime needs virtual time");
    while (c.advancing)
        c.advanceDone.wait(guard);  // one advance at a time
    c.advancing = true;
    const ULONGLONG now = c.virtualNow;
    c.advanceTarget = duration > ~0ULL - now ? ~0ULL : now + duration;
    // Waiting on a ticket rather than on advancing matters because another caller may begin its
    // own advance before this thread wakes.
    const ULONGLONG ticket = ++c.advanceTicket;
    NotifyClockLocked();
    while (c.advanceCompleted < ticket)
        c.advanceDone.wait(guard);
}

void JumpTime(ULONGLONG duration) {
    ClockState& c = TheClock();
    Guard guard(DispatcherLock());
    if (c.mode == TimeMode::Real)
        BugCheck("plat::JumpTime needs virtual time");
    const ULONGLONG now = c.virtualNow;
    // Expires nothing here and leaves advanceTarget unchanged, so a jump during an advance uses up
    // part of its distance.
    c.virtualNow = duration > ~0ULL - now ? ~0ULL : now + duration;
    NotifyClockLocked();
}

void ResetKernel() {
    // AdvanceTime bugchecks in real mode, so only virtual time is settled first. This can start
    // the clock thread, hence StopClockThread comes later, and before the lock is taken below
    // because it takes that lock itself.
    if (GetTimeMode() == TimeMode::Virtual)
        RunUntilIdle();
    if (const LONG running = SystemThreadsRunning(); running != 0)
        BugCheck("plat::ResetKernel with %d system thread(s) still running", running);
    ResetWorkQueues();
    ResetTimersAndDpcs();
    ResetCallbacks();
    StopClockThread();
    ClockState& c = TheClock();
    Guard guard(DispatcherLock());
    c.mode = TimeMode::Virtual;
    c.virtualNow = 0;
    c.bootSystemTime = kVirtualBootSystemTime;
    c.advancing = false;
    c.advanceTicket = c.advanceCompleted = 0;
}

}  // namespace plat
