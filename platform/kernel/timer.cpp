/*
 * Kernel timers and DPCs live here as two lists in one shared state, guarded by the dispatcher
 * lock; functions whose names end in Locked expect the caller to hold it. Setting a timer files it
 * by due time, and ExpireTimersLocked later takes the due ones off, signals them and queues their
 * DPCs. The first DPC queued starts a DPC thread, which then runs the routines one by one with the
 * lock released. ResetTimersAndDpcs stops that thread and empties both lists, after which the next
 * DPC starts a fresh thread.
 */
#include "platform/kernel/timer.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "platform/kernel/dispatcher.h"

namespace plat::detail {
namespace {

constexpr UCHAR kDpcObject = 19;
constexpr UCHAR kMediumImportance = 1;

// Timer resolution requests (100 ns units): the finest the layer grants and the default.
constexpr ULONG kMinimumResolution = 5000;
constexpr ULONG kMaximumResolution = 156250;

// dpcThread is null until the first DPC is queued and again after a reset; InsertQueueDpcLocked
// uses that to decide whether to start the thread.
struct TimerState {
    LIST_ENTRY timers;  // KTIMERs by due time; equal due times in the order they were set
    LIST_ENTRY dpcs;    // queued KDPCs, oldest first

    std::unique_ptr<ThreadRecord> dpcThread;
    std::thread dpcHost;
    bool dpcStop = false;
    bool dpcRunning = false;  // a DPC routine is running now

    ULONG resolution = kMaximumResolution;
    ULONG resolutionRequests = 0;
    ULONG finestRequested = kMaximumResolution;

    TimerState() {
        InitializeListHead(&timers);
        InitializeListHead(&dpcs);
    }
};

// The state is never freed, so no destructor runs at process exit: destroying a std::thread that
// is still joinable would call std::terminate.
TimerState& Timers() {
    static TimerState* state = new TimerState;
    return *state;
}

KTIMER* TimerOf(PLIST_ENTRY entry) {
    return CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
}

// Holds the dispatcher lock except while blocked or inside a routine. The stop flag is tested
// before the queue, so DPCs still queued at a stop are not run; ResetTimersAndDpcs unlinks them.
void DpcThreadMain(ThreadRecord* self) {
    BindCurrentThread(self);
    TimerState& t = Timers();
    Guard guard(DispatcherLock());
    for (;;) {
        // A loop, because a wake-up does not prove there is work: the DPC may have been removed
        // again before this thread got the lock.
        while (IsListEmpty(&t.dpcs) && !t.dpcStop)
            BlockLocked(guard, *self);
        if (t.dpcStop)
            break;
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&t.dpcs), KDPC, DpcListEntry);
        // Inserted is cleared and the fields are copied before the lock is released. From then on
        // the DPC may be queued again with new arguments, even by its own routine, or its memory
        // may be given up, so it is not read after the call.
        dpc->Inserted = FALSE;
        const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        // Set under the same hold of the lock that emptied the queue slot, so DpcsPendingLocked
        // never sees a moment when the DPC is neither queued nor running.
        t.dpcRunning = true;
        guard.unlock();
        {
            ScopedDpcContext asDpc;
            routine(dpc, context, argument1, argument2);
            if (KeGetCurrentIrql() != DISPATCH_LEVEL)
                BugCheck("IRQL_UNEXPECTED_VALUE: a DPC routine returned at IRQL %u",
                         KeGetCurrentIrql());
        }
        guard.lock();
        t.dpcRunning = false;
    }
    KernelThreadEndingLocked(*self);
}

// The record is registered as a kernel thread before the host thread exists. The new thread first
// has to take the lock the caller holds, so it finds the DPC already queued and needs no wake-up
// to see it.
void StartDpcThreadLocked(TimerState& t) {
    t.dpcThread = std::make_unique<ThreadRecord>();
    t.dpcThread->name = "DPC";
    KernelThreadStartingLocked(*t.dpcThread);
    t.dpcHost = std::thread(DpcThreadMain, t.dpcThread.get());
}

}  // namespace

// A timer already in the list is unlinked first, since linking it twice would corrupt the list.
void InsertTimerLocked(PKTIMER timer, ULONGLONG due) {
    TimerState& t = Timers();
    if (timer->Inserted)
        RemoveEntryList(&timer->TimerListEntry);
    timer->DueTime.QuadPart = due;
    timer->Inserted = TRUE;
    // New timers are usually the latest: search from the tail.
    PLIST_ENTRY after = t.timers.Blink;
    // Stops at the first entry not later than the new one, so equal due times keep their setting
    // order. With 100, 200, 200 in the list, a new 200 goes last and a new 150 goes right after
    // 100.
    while (after != &t.timers && TimerOf(after)->DueTime.QuadPart > due)
        after = after->Blink;
    InsertHeadList(after, &timer->TimerListEntry);
    NotifyClockLocked();
}

// The result tells whether the timer was set, which KeCancelTimer and KeSetTimerEx pass on to
// their callers.
bool RemoveTimerLocked(PKTIMER timer) {
    if (!timer->Inserted)
        return false;
    RemoveEntryList(&timer->TimerListEntry);
    timer->Inserted = FALSE;
    return true;
}

// The list is sorted, so its head is the earliest timer. When there is none, *due is left
// unwritten.
bool NextDueLocked(ULONGLONG* due) {
    TimerState& t = Timers();
    if (IsListEmpty(&t.timers))
        return false;
    *due = TimerOf(t.timers.Flink)->DueTime.QuadPart;
    return true;
}

void ExpireTimersLocked(ULONGLONG now) {
    TimerState& t = Timers();
    while (!IsListEmpty(&t.timers)) {
        KTIMER* timer = TimerOf(t.timers.Flink);
        const ULONGLONG due = timer->DueTime.QuadPart;
        if (due > now)
            break;
        RemoveTimerLocked(timer);
        timer->Header.SignalState = 1;
        WakeWaitersLocked(&timer->Header);
        if (timer->Period > 0 && !timer->Inserted) {
            // From the due time, not from now: a periodic timer keeps its phase. A host that
            // fell more than a period behind skips the missed expirations.
            const ULONGLONG period = ULONGLONG(timer->Period) * kTicksPerMs;
            // With due 100, period 10 and now 135, next starts at 110, then gains 25 / 10 * 10 +
            // 10 = 30 and becomes 140. The result is later than now, so this loop does not meet
            // the same timer again in this pass.
            ULONGLONG next = due + period;
            if (next <= now)
                next += (now - next) / period * period + period;
            InsertTimerLocked(timer, next);
        }
        if (timer->Dpc) {
            LARGE_INTEGER systemTime;
            KeQuerySystemTime(&systemTime);
            // The routine gets the system time as two 32-bit halves. The high half goes through
            // ULONG so that it is not sign-extended in a 64-bit pointer.
            InsertQueueDpcLocked(timer->Dpc,
                                 reinterpret_cast<PVOID>(ULONG_PTR(systemTime.u.LowPart)),
                                 reinterpret_cast<PVOID>(ULONG_PTR(ULONG(systemTime.u.HighPart))));
        }
    }
}

// A DPC that is already queued keeps its place and its first pair of arguments; the new pair is
// dropped.
BOOLEAN InsertQueueDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2) {
    if (dpc->Inserted)
        return FALSE;
    TimerState& t = Timers();
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->Inserted = TRUE;
    InsertTailList(&t.dpcs, &dpc->DpcListEntry);
    if (!t.dpcThread)
        StartDpcThreadLocked(t);
    MakeRunnableLocked(*t.dpcThread);
    return TRUE;
}

bool DpcsPendingLocked() {
    TimerState& t = Timers();
    return t.dpcRunning || !IsListEmpty(&t.dpcs);
}

// Must not run on the DPC thread, which would then wait for a marker only it can run.
void FlushQueuedDpcs() {
    // DPCs run one at a time in queue order, so a marker queued last runs after all of them.
    KEVENT done;
    // The event and the marker live in this stack frame, so the wait below has no time-out:
    // returning early would leave a queued KDPC pointing into a dead frame.
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KDPC marker;
    KeInitializeDpc(
        &marker,
        [](PKDPC, PVOID event, PVOID, PVOID) {
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        },
        &done);
    KeInsertQueueDpc(&marker, nullptr, nullptr);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

void ResetTimersAndDpcs() {
    TimerState& t = Timers();
    Guard guard(DispatcherLock());
    if (t.dpcThread) {
        t.dpcStop = true;
        MakeRunnableLocked(*t.dpcThread);
        // The DPC thread needs the lock to see dpcStop and leave its loop, so joining while
        // holding it would deadlock. A routine already running finishes first.
        guard.unlock();
        t.dpcHost.join();
        guard.lock();
        ReleaseThreadObject(*t.dpcThread);
        t.dpcThread.reset();
        // Cleared only after the join; otherwise the next DPC thread would stop at once.
        t.dpcStop = false;
    }
    // Whatever is still queued belongs to a test that is over: unlink it so the objects read
    // as not queued if they are ever used again.
    while (!IsListEmpty(&t.dpcs))
        CONTAINING_RECORD(RemoveHeadList(&t.dpcs), KDPC, DpcListEntry)->Inserted = FALSE;
    while (!IsListEmpty(&t.timers))
        RemoveTimerLocked(TimerOf(t.timers.Flink));
    t.resolution = t.finestRequested = kMaximumResolution;
    t.resolutionRequests = 0;
}

}  // namespace plat::detail

using namespace plat;
using namespace plat::detail;

// Not for a DPC that is still queued: this wipes its links while its neighbours in the list still
// point to it.
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = kDpcObject;
    Dpc->Importance = kMediumImportance;
    Dpc->Inserted = FALSE;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = nullptr;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    if (Dpc->Type != kDpcObject || !Dpc->DeferredRoutine)
        BugCheck("INVALID_DPC: KeInsertQueueDpc of a DPC that was not initialised");
    Guard guard(DispatcherLock());
    return InsertQueueDpcLocked(Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    Guard guard(DispatcherLock());
    if (!Dpc->Inserted)
        return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->Inserted = FALSE;
    return TRUE;
}

VOID KeFlushQueuedDpcs() {
    CheckIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    FlushQueuedDpcs();
}

VOID KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

// Not for a timer that is set, because its list entry would be reset while still linked in the
// queue.
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    InitializeHeader(
        &Timer->Header,
        Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject, 0);
    Timer->DueTime.QuadPart = 0;
    InitializeListHead(&Timer->TimerListEntry);
    Timer->Dpc = nullptr;
    Timer->Period = 0;
    Timer->Inserted = FALSE;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    if (Period < 0)
        BugCheck("INVALID_PARAMETER: KeSetTimerEx with period %d", Period);
    Guard guard(DispatcherLock());
    // A header that was zero-filled and never initialised has a null wait list link.
    if (!Timer->Header.WaitListHead.Flink)
        BugCheck("INVALID_DISPATCHER_OBJECT: KeSetTimerEx of a timer that was not initialised");
    // Unlinking, clearing the signal and storing the new Dpc and Period happen under one hold of
    // the lock, so an expiry sees either the old setting or the new one, not a mix.
    const BOOLEAN wasSet = RemoveTimerLocked(Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    InsertTimerLocked(Timer, DueInterruptTime(DueTime.QuadPart));
    return wasSet;
}

// Period and Dpc keep their values, but only an expiry uses them, so a cancelled periodic timer
// stays off until it is set again.
BOOLEAN KeCancelTimer(PKTIMER Timer) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    Guard guard(DispatcherLock());
    return RemoveTimerLocked(Timer);
}

// Reads without the lock and consumes nothing, so the answer may be out of date by the time the
// caller acts on it.
BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    return __atomic_load_n(&Timer->Header.SignalState, __ATOMIC_SEQ_CST) > 0;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
    CheckIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
    if (Interval->QuadPart == 0) {
        std::this_thread::yield();
        return STATUS_SUCCESS;
    }
    DelayCurrentThread(Interval);
    return STATUS_SUCCESS;
}

// Single requests are not remembered, only their count and the finest value. From the default,
// asking for 10000 and then 1000 gives 10000 and then 5000 (clamped); one drop leaves 5000, and
// the second returns to 156250. A drop with no request outstanding changes nothing.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution) {
    TimerState& t = Timers();
    Guard guard(DispatcherLock());
    if (SetResolution) {
        ++t.resolutionRequests;
        t.finestRequested = std::min(
            t.finestRequested, std::clamp(DesiredTime, kMinimumResolution, kMaximumResolution));
        t.resolution = t.finestRequested;
    } else if (t.resolutionRequests > 0 && --t.resolutionRequests == 0) {
        t.resolution = t.finestRequested = kMaximumResolution;
    }
    return t.resolution;
}

namespace plat {

ULONG TimerResolution() {
    Guard guard(DispatcherLock());
    return Timers().resolution;
}

ULONG TimerResolutionRequests() {
    Guard guard(DispatcherLock());
    return Timers().resolutionRequests;
}

}  // namespace plat
