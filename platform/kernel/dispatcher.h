// Inside the kernel layer only (not for drivers): the dispatcher lock, the per-thread records that
// waits block on, and the hooks by which the clock, the timer and DPC queues, the work queues and
// system threads keep the count of running kernel threads that virtual time depends on.
//
// One lock guards every dispatcher object, the timer and DPC queues, the work queues and the
// thread counts. It is a leaf for driver code: no driver routine (DPC, work item, callback,
// thread routine) ever runs while it is held.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/timer.h"

namespace plat::detail {

using Guard = std::unique_lock<std::mutex>;

std::mutex& DispatcherLock();

// What the dispatcher knows of one host thread.
struct ThreadRecord {
    std::condition_variable cv;
    bool kernel = false;       // started by the layer: counts for quiescence
    bool blocked = false;      // asleep in BlockLocked until someone makes it runnable
    LIST_ENTRY foreignLink{};  // among the waiting threads the layer did not start

    // The wait in progress.
    PKWAIT_BLOCK waitBlocks = nullptr;
    ULONG waitCount = 0;
    WAIT_TYPE waitType = WaitAny;
    MutexOwner* waitOwner = nullptr;  // acquires the mutexes the wait takes
    bool timed = false;               // waitTimer is part of the wait
    NTSTATUS waitStatus = STATUS_SUCCESS;
    KTIMER waitTimer{};
    KWAIT_BLOCK timerBlock{};
    KWAIT_BLOCK ownBlocks[THREAD_WAIT_OBJECTS]{};

    MutexOwner owner;  // the thread as a mutex owner
    HANDLE id;         // its thread id
    // Its thread object: an object of the object manager for a system thread; for other threads
    // plainObject, set up when first asked for (thread.cpp).
    PETHREAD object = nullptr;
    ETHREAD plainObject{};
    const char* name = "thread";

    ThreadRecord();
    ~ThreadRecord();
    ThreadRecord(const ThreadRecord&) = delete;
    ThreadRecord& operator=(const ThreadRecord&) = delete;
};

// The calling thread's record (made on first use for threads the layer did not start).
ThreadRecord& CurrentThread();
// A thread the layer starts binds its record at its start.
void BindCurrentThread(ThreadRecord* record);

// Counts a kernel thread as running from now (call before its host thread starts).
void KernelThreadStartingLocked(ThreadRecord& record);
// The kernel thread is ending (it is running, so the running count drops).
void KernelThreadEndingLocked(ThreadRecord& record);
// Puts the calling thread to sleep until MakeRunnableLocked; a kernel thread stops counting as
// running, a thread outside the kernel may let virtual time run meanwhile.
void BlockLocked(Guard& guard, ThreadRecord& self);
// Wakes a blocked thread (no effect on one that is not blocked).
void MakeRunnableLocked(ThreadRecord& record);
// Kernel threads running now, and threads outside the kernel asleep in a kernel wait.
int RunningKernelThreadsLocked();
int ForeignWaitersLocked();
// Wakes one thread outside the kernel asleep in a kernel wait so that it can move virtual time
// itself; false when there is none.
bool WakeForeignWaiterLocked();

// Frees a thread object the record owns (thread.cpp).
void ReleaseThreadObject(ThreadRecord& record);

// Dispatcher objects.
void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState);
// Ends the waits that the object's new signal state satisfies, in the order they began.
void WakeWaitersLocked(DISPATCHER_HEADER* header);

// The clock (clock.cpp).
ULONGLONG InterruptTimeNow();
// Converts a time-out or due time (negative relative, positive absolute system time) into the
// interrupt time it falls due at.
ULONGLONG DueInterruptTime(LONGLONG dueTime);
// Tells the clock that something it may be waiting for changed (a timer set, a thread blocked).
void NotifyClockLocked();
// Called by a thread outside the kernel asleep in a kernel wait: in virtual time, with no advance
// under way and every kernel thread blocked, moves the clock to the next due timer or time-out
// and expires what is due there. False when it did not move the clock.
bool StepForForeignWaiterLocked();

// The timer queue and DPCs (timer.cpp).
void InsertTimerLocked(PKTIMER timer, ULONGLONG due);
bool RemoveTimerLocked(PKTIMER timer);
// The earliest due time in the queue; false when empty.
bool NextDueLocked(ULONGLONG* due);
// Expires every timer due at or before `now`, in due order.
void ExpireTimersLocked(ULONGLONG now);
BOOLEAN InsertQueueDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2);
// A DPC is queued or running.
bool DpcsPendingLocked();
// Returns once every DPC queued before the call, and the one running, has finished (without the
// lock; any IRQL below DISPATCH_LEVEL).
void FlushQueuedDpcs();
// A wait on nothing but the time-out (sync.cpp).
NTSTATUS DelayCurrentThread(PLARGE_INTEGER interval);

// Shutting the layer down between tests (each takes the lock itself).
void ResetTimersAndDpcs();
void ResetWorkQueues();
void ResetCallbacks();

}  // namespace plat::detail
