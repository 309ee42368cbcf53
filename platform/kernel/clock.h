// The one clock of the kernel side: interrupt time, system time, the performance counter, timer
// due times, delays and wait time-outs all read it. Units are 100 ns throughout.
//
// Interrupt time counts from boot; system time is the boot moment plus interrupt time (100 ns
// units since 1601-01-01 UTC); the performance counter is interrupt time at 10 MHz.
//
// Two modes:
// - Real time (tolvan-sim): the clock follows the host's monotonic clock and a clock thread
//   expires timers when they fall due.
// - Virtual time (the default, for tests): the clock stands still until it is driven, and then
//   moves only from one due timer or time-out to the next. It is driven in two ways:
//   * plat::AdvanceTime(d) moves it forward by d. Each step goes to the earliest due timer or
//     wait time-out, expires everything due at that moment (signals timers, queues their DPCs,
//     ends timed-out waits), and waits for QUIESCENCE before the next step. The call returns
//     when the clock has reached now + d and the kernel is quiescent again.
//   * A thread that is not a kernel thread (a test's own thread) blocking in a kernel wait lets
//     time run: once the kernel is quiescent, the clock steps to the next due timer or time-out,
//     again and again, until the wait ends. So driver code called directly from a test may wait
//     for a time-out or a timer and simply finds that much virtual time passed. The waiting
//     thread makes those steps itself, so a synchronous request costs no trip through the clock
//     thread.
//
// QUIESCENCE: every kernel thread is blocked in a kernel wait. Kernel threads are the threads
// the layer starts: system threads (PsCreateSystemThread), the DPC thread and the work-queue
// threads. A kernel thread counts as running from the moment something wakes it (a signal, a
// queued DPC or work item, an expired time-out) until it blocks again in a kernel wait (or
// ends), so an advance cannot slip between a wake-up and the work it causes. A kernel thread
// that blocks outside the kernel (on a host lock, a socket, a sleep) or spins polling still
// counts as running: time stands still until it blocks in a kernel wait.
// Threads the layer did not start never count; tests that need a thread to wait while the test
// acts use system threads, because a test's own thread blocking in a wait lets time run.
//
// Between tests: plat::ResetKernel() stops the service threads (clock, DPC, work queues), empties
// the timer, DPC and work queues, and puts the clock back to virtual time at boot. Tests that use
// timers, DPCs, threads or work items call it in TearDown (system threads they started must have
// ended). Each CTest case runs in a process of its own in any case.
#pragma once

#include <chrono>

#include "platform/kernel/ntdef.h"

ULONGLONG KeQueryInterruptTime();
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// The counter in ticks; Frequency (may be null) receives ticks per second (10 MHz).
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
// Clock ticks since boot (interrupt time / KeQueryTimeIncrement()).
VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount);
// The clock tick, 100 ns units (15.625 ms).
ULONG KeQueryTimeIncrement();

namespace plat {

enum class TimeMode { Virtual, Real };

// 100 ns units per millisecond and per second.
inline constexpr ULONGLONG kTicksPerMs = 10000;
inline constexpr ULONGLONG kTicksPerSecond = 10000000;
// The system time at boot in virtual time: 2026-01-01 00:00:00 UTC.
inline constexpr ULONGLONG kVirtualBootSystemTime = 134116992000000000ULL;

// Switches the clock's mode. Interrupt time never jumps: it carries on from its current value.
// In real time, system time follows the host's wall clock (the boot moment is set to match).
// Switch while nothing is waiting on time (at start-up, or in a test's set-up).
void SetTimeMode(TimeMode mode);
TimeMode GetTimeMode();

// Virtual time only (a bugcheck otherwise, from a kernel thread or above APC_LEVEL): moves the
// clock forward by `duration` (100 ns units) as described above and returns at quiescence.
// AdvanceTime(0) runs everything due now and waits for quiescence.
void AdvanceTime(ULONGLONG duration);
template <class Rep, class Period>
void AdvanceTime(std::chrono::duration<Rep, Period> duration) {
    AdvanceTime(ULONGLONG(
        std::chrono::duration_cast<std::chrono::duration<LONGLONG, std::ratio<1, 10000000>>>(
            duration)
            .count()));
}
// Virtual time only: the clock jumps forward by `duration` (100 ns units) at once, as a host's
// clock does for a machine the host held off its processors that long: nothing runs at the times
// in between, and whatever fell due meanwhile runs late, at the clock's next step (during an
// advance, as soon as the kernel is quiescent). Any thread may call it at any IRQL: a DPC or a
// completion routine calling it is held up halfway.
void JumpTime(ULONGLONG duration);
// Lets the kernel threads run until all are blocked again, without moving the clock (timers
// already due still expire).
inline void RunUntilIdle() {
    AdvanceTime(0);
}

// Stops the service threads, empties the timer, DPC and work queues, resets the timer resolution
// and named callback objects, and puts the clock back to virtual time at boot. A bugcheck while a
// system thread is still running.
void ResetKernel();

}  // namespace plat
