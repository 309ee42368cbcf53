// Deferred procedure calls and kernel timers.
//
// DPCs run one at a time, in the order they were queued, on the layer's DPC thread at
// DISPATCH_LEVEL, each as a mutex owner of its own (see sync.h). The DPC thread is a kernel thread
// for the virtual clock: an advance of time returns only once every queued DPC has run. As a
// processor runs its queued DPCs before a thread that a time-out made ready, a wait on objects
// that ends by its time-out returns only after the DPCs queued or running at that moment have
// finished (in real time; in virtual time the clock moves only once they have).
//
// Timers are waitable dispatcher objects kept in one queue ordered by due time (interrupt time,
// see clock.h); timers due at the same moment expire in the order they were set. An expiring
// timer is signalled (a synchronization timer releases one waiter and resets), queues its DPC
// and, when periodic, is set again one period after its previous due time, so a periodic timer
// never drifts and never fires early. A DPC still queued from the previous period is not queued
// twice (as on Windows). Cancelling a timer does not remove a DPC it already queued.
#pragma once

#include "platform/kernel/sync.h"

typedef struct _KDPC* PKDPC;
typedef struct _KDPC* PRKDPC;
using PKDEFERRED_ROUTINE = VOID (*)(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                                    PVOID SystemArgument2);

typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile BOOLEAN Inserted;  // in the DPC queue
    UCHAR Reserved;
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
} KDPC;

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
// Queues the DPC with the two arguments; FALSE (and nothing changes) when it is already queued.
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
// Takes a queued DPC out of the queue; FALSE when it was not queued (it may be running).
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
// Returns once every DPC queued before the call, and the one running, has finished: what a
// driver does after cancelling its timers so no DPC outlives the object it uses. PASSIVE_LEVEL.
VOID KeFlushQueuedDpcs();

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // interrupt time at which it expires next
    LIST_ENTRY TimerListEntry;
    PKDPC Dpc;
    LONG Period;                // milliseconds; 0 for a one-shot timer
    volatile BOOLEAN Inserted;  // in the timer queue
    UCHAR Reserved[3];
} KTIMER, *PKTIMER, *PRKTIMER;

// A notification timer.
VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
// Sets (or resets) the timer: DueTime negative is relative (100 ns units), positive an absolute
// system time, zero or past "now". The timer becomes not signalled. TRUE when it was already set.
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
// Takes the timer out of the queue; TRUE when it was set. The signal state is left alone.
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// Puts the calling thread to sleep for Interval (negative relative, positive absolute). Always
// STATUS_SUCCESS. A zero interval returns at once.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval);

// Asks for a timer resolution (100 ns units) or drops the request; returns the resolution in
// force afterwards. Recorded only: timers here always expire at their exact due time.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

namespace plat {

// The resolution ExSetTimerResolution left in force, and the number of requests outstanding.
ULONG TimerResolution();
ULONG TimerResolutionRequests();

}  // namespace plat
