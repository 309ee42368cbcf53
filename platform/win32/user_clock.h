// The clock of the user-mode layer: tick counts, sleeps, wait time-outs, window timers and
// multimedia timers all read it. It runs in real time (CLOCK_MONOTONIC) or, for tests, in
// virtual time that only moves when AdvanceVirtualTime is called: the multimedia timers that
// fall due are run in order on their timer thread, and every waiting thread sees the new time.
//
// All blocking in this layer (object waits, message waits, sleeps) waits on one process-wide
// condition under one lock, so a change of time or of any object's state wakes every waiter,
// which re-checks its own condition. The panel has a handful of threads, so this stays cheap
// and leaves no lost wake-up between different kinds of objects.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/win32/windef.h"

namespace plat {

inline constexpr uint64_t kNoDeadline = UINT64_MAX;

// Switches to virtual time starting at startMs, or back to real time. Meant for the start of a
// test, before timers exist. The thread that switches it on drives the clock: a Sleep of its own
// moves the clock on as AdvanceVirtualTime does (nothing else would), where another thread's
// Sleep waits until the clock has moved on.
void UseVirtualTime(bool enable, uint64_t startMs = 1000000);
bool IsVirtualTime();
// Virtual time is on and the calling thread drives it.
bool IsVirtualTimeDriver();
// Milliseconds of the clock (since boot in real time).
uint64_t NowMs();
// Moves virtual time forward by ms: each multimedia timer due on the way fires at its due time,
// on the timer thread, before time moves further; returns when the last of them has returned.
// Does nothing in real time.
void AdvanceVirtualTime(uint64_t ms);

// Sets virtual time and wakes every waiter; for the timer scheduler, with SyncMutex() held.
void SetVirtualNowLocked(uint64_t ms);

// The lock and condition of every wait in this layer.
std::mutex& SyncMutex();
// Wakes every waiter; the caller holds SyncMutex().
void NotifyAllLocked();
// Waits, with SyncMutex() held through `lock`, until ready() or the clock reaches deadlineMs.
// Returns ready() as it is at the end.
bool WaitUntilLocked(std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
                     const std::function<bool()>& ready);
// Deadline for a time-out in milliseconds (INFINITE gives kNoDeadline).
uint64_t DeadlineAfter(DWORD timeoutMs);

}  // namespace plat

DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Suspends the calling thread; in virtual time until the clock has moved on by ms (the clock's
// driver moves it on itself). Sleep(0) yields.
void Sleep(DWORD ms);
// A 10 MHz counter on the same clock.
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
