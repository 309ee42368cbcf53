// Dispatcher objects and the ways kernel code waits on them: events, kernel mutexes, semaphores,
// spin locks, interlocked operations, KeWaitForSingleObject and KeWaitForMultipleObjects.
//
// Every dispatcher object starts with a DISPATCHER_HEADER (its kind, its signal state and the
// list of waits blocked on it). All objects share one dispatcher lock inside the layer; the
// structures are plain data, so drivers embed them in zeroed memory and initialise them with the
// Ke*Initialize* call before use, as on Windows.
//
// Rules kept from the real kernel (breaking them is a bugcheck, a programming error):
// - a wait at DISPATCH_LEVEL must use a zero time-out (a poll); anything else, including taking a
//   kernel mutex by waiting, stops the program;
// - only the owner releases a kernel mutex, as often as it acquired it;
// - a spin lock is not taken twice by one thread, nor released by a thread that does not hold it.
//
// Mutex owners: each thread is one owner. Code that runs as a DPC (on the DPC thread, or under
// plat::ScopedDpcContext, e.g. a completion routine delivered by the bus) is an owner of its own,
// so a zero-time-out try-lock from a DPC fails while any thread holds the mutex, even the thread
// the DPC "interrupted".
#pragma once

#include "platform/common/interlocked.h"
#include "platform/kernel/irql.h"
#include "platform/kernel/object.h"

// Kinds of dispatcher objects (DISPATCHER_HEADER::Type).
enum : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    SemaphoreObject = 5,
    ThreadObject = 6,
    TimerNotificationObject = 8,
    TimerSynchronizationObject = 9,
};

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    LONG SignalState;         // > 0 signalled; for a mutex 1 = free, 0 = held once, -1 twice...
    LIST_ENTRY WaitListHead;  // KWAIT_BLOCKs of the waits blocked on the object
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PVOID Thread;  // the waiting thread's record inside the layer
    PVOID Object;
    USHORT WaitKey;  // index of the object in the wait (the status it ends the wait with)
    UCHAR WaitType;
    UCHAR Reserved;
} KWAIT_BLOCK, *PKWAIT_BLOCK;

// Without a WaitBlockArray a thread may wait on this many objects at once; with one, up to
// MAXIMUM_WAIT_OBJECTS.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    PVOID OwnerThread;  // the owner (a thread or a DPC run), null while free
    UCHAR Level;
    UCHAR Reserved[7];
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// Priority increments given to a thread a signal wakes (accepted and ignored: threads here are
// scheduled by the host).
#ifndef IO_NO_INCREMENT
#define IO_NO_INCREMENT 0
#endif
#define EVENT_INCREMENT 1
#define SEMAPHORE_INCREMENT 1
#define MUTANT_INCREMENT 1
#define IO_SOUND_INCREMENT 8

// Events.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Signals the event and returns its previous state. A notification event releases every waiter
// and stays signalled; a synchronization event releases one waiter and is reset by it.
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
// An event object (a KEVENT body of type *ExEventObjectType) and a handle to it, in the current
// process's table or, with OBJ_KERNEL_HANDLE, the system process's; ObjectAttributes may name it.
// This is how a client process makes the events it hands to a driver by handle.
NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                       POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                       BOOLEAN InitialState);

// Kernel mutexes (recursive per owner; Level is recorded only).
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
// Releases one acquisition; returns the previous signal state.
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);

// Semaphores.
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
// Adds Adjustment to the count (passing Limit is a bugcheck); returns the previous count.
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Waits. Timeout: null waits without limit; 0 polls; negative is relative (100 ns units);
// positive is an absolute system time. Result: STATUS_WAIT_0 + i for the object that ended a
// WaitAny (or STATUS_WAIT_0 for WaitAll), STATUS_TIMEOUT when the time-out passed first.
// WaitReason, WaitMode and Alertable are accepted and ignored.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
#define KeWaitForMutexObject KeWaitForSingleObject

// Spin locks. Acquiring raises to DISPATCH_LEVEL (the AtDpcLevel forms expect to be there
// already); releasing lowers to the level given.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// Interlocked operations (the shared set, plus the 64-bit Or and And that kernel code uses).
inline LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}

namespace plat {

// A mutex owner: every thread has one; each DPC run and each plat::ScopedDpcContext is another.
// `held` counts the mutexes it owns (recursion counts once), so a DPC that returns or a thread
// that ends while holding one is caught.
struct MutexOwner {
    LONG held = 0;
};

// Runs a scope as DPC code on the calling thread: raised to DISPATCH_LEVEL, with a mutex owner of
// its own. The bus delivers completion routines this way; tests use it to act as a DPC. Ending
// the scope while it still holds a kernel mutex is a bugcheck.
class ScopedDpcContext {
public:
    ScopedDpcContext();
    ~ScopedDpcContext();
    ScopedDpcContext(const ScopedDpcContext&) = delete;
    ScopedDpcContext& operator=(const ScopedDpcContext&) = delete;

private:
    ScopedIrql irql_;
    MutexOwner owner_;
    MutexOwner* previous_;
};

// The mutex owner the calling code runs as.
MutexOwner* CurrentMutexOwner();

}  // namespace plat
