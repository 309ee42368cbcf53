/*
 * Implements waitable kernel objects (events, mutexes and semaphores), the waits on them, and spin
 * locks, on top of host threads. A wait tests its objects under the dispatcher lock and either
 * acquires them at once or queues a wait block on each object and blocks. A call that signals an
 * object changes its SignalState and walks the object's wait list, acquiring on behalf of each
 * sleeper whose wait can now end and leaving the result in that thread's record. The dispatcher
 * lock guards the wait lists, the waiters' records and mutex ownership. Spin locks stand apart:
 * each is a single atomic word tied to the IRQL rules.
 */
#include "platform/kernel/sync.h"

#include <thread>

#include "platform/kernel/dispatcher.h"

namespace plat::detail {
namespace {

thread_local MutexOwner* t_owner = nullptr;  // set while running as a DPC

// A header whose wait list was never initialised belongs to an object nobody initialised.
void CheckInitialised(const DISPATCHER_HEADER* header, const char* what) {
    // An initialised empty list points at itself, so a null Flink can only mean that
    // InitializeHeader never ran on this zeroed memory.
    if (!header || !header->WaitListHead.Flink)
        BugCheck("INVALID_DISPATCHER_OBJECT: %s on an object that was not initialised", what);
}

// A mutex also counts as signalled for the owner that already holds it, which is what lets an
// owner acquire it again. Ownership must be read under the dispatcher lock.
bool IsSignalledFor(const DISPATCHER_HEADER* header, const MutexOwner* owner) {
    if (header->Type == MutantObject)
        return header->SignalState > 0 ||
               reinterpret_cast<const KMUTANT*>(header)->OwnerThread == owner;
    return header->SignalState > 0;
}

// What satisfying a wait does to the object.
void Acquire(DISPATCHER_HEADER* header, MutexOwner* owner) {
    // Nothing is tested here: call it only after IsSignalledFor said yes, without letting go of
    // the dispatcher lock in between.
    switch (header->Type) {
        case EventSynchronizationObject:
        case TimerSynchronizationObject:
            header->SignalState = 0;
            break;
        case SemaphoreObject:
            --header->SignalState;
            break;
        case MutantObject: {
            auto* mutex = reinterpret_cast<KMUTANT*>(header);
            // A mutex's state is 1 when free, 0 when held once, -1 when held twice, and so on
            // down. `held` counts mutexes, not nested acquisitions, so it grows only on the step
            // from 1 to 0.
            if (header->SignalState == 1) {
                mutex->OwnerThread = owner;
                ++owner->held;
            }
            // Tested before the decrement, because going below MINLONG would overflow.
            if (header->SignalState == MINLONG)
                BugCheck("MUTANT_LIMIT_EXCEEDED: a kernel mutex acquired too many times");
            --header->SignalState;
            break;
        }
        default:  // notification events and timers, threads: stay signalled
            break;
    }
}

// Takes the thread off every list it waits on, so that no other object can satisfy the same wait
// again. All of the record is settled before the thread is made runnable, since it then reads
// waitStatus and its wait blocks may go out of use.
void EndWaitLocked(ThreadRecord& thread, NTSTATUS status) {
    for (ULONG i = 0; i < thread.waitCount; ++i)
        RemoveEntryList(&thread.waitBlocks[i].WaitListEntry);
    if (thread.timed) {
        RemoveEntryList(&thread.timerBlock.WaitListEntry);
        RemoveTimerLocked(&thread.waitTimer);
        thread.timed = false;
    }
    thread.waitBlocks = nullptr;
    thread.waitCount = 0;
    thread.waitStatus = status;
    MakeRunnableLocked(thread);
}

// Tries to end the wait that a block belongs to, usually from another thread than the waiter. True
// means the wait is over and all its blocks are unlinked, so the caller's saved list positions may
// be stale; false leaves everything as it was.
bool TrySatisfyLocked(KWAIT_BLOCK* block) {
    auto& thread = *static_cast<ThreadRecord*>(block->Thread);
    // The time-out is recognised by the address of its block, and it ends even a WaitAll wait
    // without acquiring anything.
    if (block == &thread.timerBlock) {
        EndWaitLocked(thread, STATUS_TIMEOUT);
        return true;
    }
    auto* header = static_cast<DISPATCHER_HEADER*>(block->Object);
    if (thread.waitType == WaitAny) {
        if (!IsSignalledFor(header, thread.waitOwner))
            return false;
        // The mutex owner is the one recorded when the wait began, not that of the thread doing
        // the signalling.
        Acquire(header, thread.waitOwner);
        // WaitKey is the object's index in the caller's array: the third object gives
        // STATUS_WAIT_0 + 2.
        EndWaitLocked(thread, STATUS_WAIT_0 + block->WaitKey);
        return true;
    }
    // All objects are tested before one is acquired. If a thread waits for a semaphore at count 2
    // and an unset event, releasing the semaphore leaves its count alone here until the event is
    // set too.
    for (ULONG i = 0; i < thread.waitCount; ++i) {
        if (!IsSignalledFor(static_cast<DISPATCHER_HEADER*>(thread.waitBlocks[i].Object),
                            thread.waitOwner))
            return false;
    }
    for (ULONG i = 0; i < thread.waitCount; ++i)
        Acquire(static_cast<DISPATCHER_HEADER*>(thread.waitBlocks[i].Object), thread.waitOwner);
    EndWaitLocked(thread, STATUS_WAIT_0);
    return true;
}

NTSTATUS Wait(ULONG count, PVOID objects[], WAIT_TYPE waitType, PLARGE_INTEGER timeout,
              PKWAIT_BLOCK blocks, const char* caller) {
    // A null time-out waits without limit; a zero one only looks and never blocks, which is why it
    // is allowed at DISPATCH_LEVEL.
    const bool poll = timeout && timeout->QuadPart == 0;
    const KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll)) {
        bool mutex = false;
        for (ULONG i = 0; i < count; ++i)
            mutex = mutex || static_cast<DISPATCHER_HEADER*>(objects[i])->Type == MutantObject;
        BugCheck(
            "IRQL_NOT_LESS_OR_EQUAL: %s %s at IRQL %u; only a zero time-out may be used at "
            "DISPATCH_LEVEL",
            caller, mutex ? "acquiring a kernel mutex" : "waiting", irql);
    }
    if (waitType != WaitAny && waitType != WaitAll)
        BugCheck("INVALID_PARAMETER: %s with wait type %d", caller, int(waitType));
    if (count > MAXIMUM_WAIT_OBJECTS)
        BugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED: %s on %u objects", caller, count);
    ThreadRecord& self = CurrentThread();
    // The thread's own blocks suffice for up to THREAD_WAIT_OBJECTS objects. A caller's array is
    // linked into the objects' lists, so it must stay valid until the wait returns.
    if (!blocks) {
        if (count > THREAD_WAIT_OBJECTS)
            BugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED: %s on %u objects without a wait block array",
                     caller, count);
        blocks = self.ownBlocks;
    }
    MutexOwner* owner = CurrentMutexOwner();

    // Held from the first test until the thread is queued and blocks. Were it dropped in between,
    // an object signalled at that moment would find no waiter, and the thread would sleep through
    // the signal.
    Guard guard(DispatcherLock());
    for (ULONG i = 0; i < count; ++i)
        CheckInitialised(static_cast<DISPATCHER_HEADER*>(objects[i]), caller);

    // The lowest signalled index wins and the others are left alone: with objects 1 and 2 both
    // signalled, object 1 is acquired and STATUS_WAIT_0 + 1 returned.
    if (waitType == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
            if (IsSignalledFor(header, owner)) {
                Acquire(header, owner);
                return STATUS_WAIT_0 + NTSTATUS(i);
            }
        }
    } else if (count > 0) {
        bool all = true;
        for (ULONG i = 0; i < count && all; ++i)
            all = IsSignalledFor(static_cast<DISPATCHER_HEADER*>(objects[i]), owner);
        if (all) {
            for (ULONG i = 0; i < count; ++i)
                Acquire(static_cast<DISPATCHER_HEADER*>(objects[i]), owner);
            return STATUS_WAIT_0;
        }
    }

    // The time-out is looked at only after the objects, so a signalled object wins over a time-out
    // that is zero or already past.
    ULONGLONG due = 0;
    if (timeout) {
        if (poll)
            return STATUS_TIMEOUT;
        due = DueInterruptTime(timeout->QuadPart);
        if (due <= InterruptTimeNow())
            return STATUS_TIMEOUT;
    }

    // Blocks join at the tail and WakeWaitersLocked starts at the head, so the longest waiter is
    // tried first.
    for (ULONG i = 0; i < count; ++i) {
        auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
        blocks[i].Thread = &self;
        blocks[i].Object = header;
        blocks[i].WaitKey = USHORT(i);
        blocks[i].WaitType = UCHAR(waitType);
        InsertTailList(&header->WaitListHead, &blocks[i].WaitListEntry);
    }
    self.waitBlocks = blocks;
    self.waitCount = count;
    self.waitType = waitType;
    self.waitOwner = owner;
    self.timed = timeout != nullptr;
    if (self.timed) {
        // The same timer serves each timed wait of this thread, so its state is cleared before it
        // is armed again.
        self.waitTimer.Header.SignalState = 0;
        self.timerBlock.Thread = &self;
        self.timerBlock.Object = &self.waitTimer;
        self.timerBlock.WaitKey = USHORT(STATUS_TIMEOUT);
        self.timerBlock.WaitType = UCHAR(WaitAny);
        InsertTailList(&self.waitTimer.Header.WaitListHead, &self.timerBlock.WaitListEntry);
        InsertTimerLocked(&self.waitTimer, due);
    }
    BlockLocked(guard, self);
    // Whoever ended the wait has already acquired the objects and unlinked the blocks; only the
    // status is left to pick up.
    const NTSTATUS status = self.waitStatus;
    // On a processor, the DPCs queued when a time-out expired run before the thread it woke: a
    // request completed by a DPC that fell due before the time-out is complete when its waiter
    // looks. In real time the clock and the DPC thread run beside the waiter, so the waiter lets
    // the DPCs pending at its time-out finish first (in virtual time they already have: the
    // clock moves only when every kernel thread is blocked).
    if (status == STATUS_TIMEOUT && count > 0 && GetTimeMode() == TimeMode::Real &&
        DpcsPendingLocked()) {
        // The lock must go first, because a DPC that signals an object takes it too. The result
        // stays STATUS_TIMEOUT even if one of these DPCs signals an object waited for.
        guard.unlock();
        FlushQueuedDpcs();
    }
    return status;
}

}  // namespace

// Takes no lock and empties the wait list, so it must not be run on an object that threads are
// waiting on: they would be lost from the list.
void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type, LONG signalState) {
    header->Type = type;
    header->SignalState = signalState;
    InitializeListHead(&header->WaitListHead);
}

void WakeWaitersLocked(DISPATCHER_HEADER* header) {
    // Each satisfied wait takes its blocks off this list, so start again from the head after one.
    PLIST_ENTRY entry = header->WaitListHead.Flink;
    // Stops once the signal is used up. A semaphore released by 2 with three single waiters wakes
    // two; a synchronization event wakes one, a notification event all whose waits can end. A
    // WaitAll still lacking another object is passed over and stays queued.
    while (entry != &header->WaitListHead && header->SignalState > 0) {
        PLIST_ENTRY next = entry->Flink;
        if (TrySatisfyLocked(CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry)))
            entry = header->WaitListHead.Flink;
        else
            entry = next;
    }
}

}  // namespace plat::detail

using namespace plat;
using namespace plat::detail;

// Events.

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    InitializeHeader(
        &Event->Header,
        Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject,
        State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    Guard guard(DispatcherLock());
    CheckInitialised(&Event->Header, "KeSetEvent");
    const LONG previous = Event->Header.SignalState;
    // Setting an event that is already signalled changes no state, so no further wait could be
    // satisfied by it.
    if (previous == 0) {
        Event->Header.SignalState = 1;
        WakeWaitersLocked(&Event->Header);
    }
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    Guard guard(DispatcherLock());
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event) {
    // Read without the dispatcher lock: a snapshot that may be out of date by the time the caller
    // uses it.
    return __atomic_load_n(&Event->Header.SignalState, __ATOMIC_SEQ_CST);
}

NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess,
                       POBJECT_ATTRIBUTES ObjectAttributes, EVENT_TYPE EventType,
                       BOOLEAN InitialState) {
    CheckIrqlAtMost(PASSIVE_LEVEL, "ZwCreateEvent");
    if (!EventHandle)
        return STATUS_INVALID_PARAMETER;
    if (EventType != NotificationEvent && EventType != SynchronizationEvent)
        return STATUS_INVALID_PARAMETER;
    // A name that is taken is an error here, not an open.
    OBJECT_ATTRIBUTES attributes{};
    if (ObjectAttributes) {
        // Changed in a copy, so the caller's own structure keeps its flags.
        attributes = *ObjectAttributes;
        attributes.Attributes &= ~ULONG(OBJ_OPENIF);
    }
    PVOID body = nullptr;
    NTSTATUS status = CreateObject(*ExEventObjectType, sizeof(KEVENT),
                                   ObjectAttributes ? &attributes : nullptr, &body);
    if (!NT_SUCCESS(status))
        return status;
    // The event is made ready before InsertHandle gives out a handle through which it could be
    // used.
    KeInitializeEvent(static_cast<PRKEVENT>(body), EventType, InitialState);
    status =
        InsertHandle(body, DesiredAccess, attributes.Attributes & OBJ_KERNEL_HANDLE, EventHandle);
    ObDereferenceObject(body);  // the handle holds the object now (or nothing does)
    return status;
}

// Kernel mutexes.

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    InitializeHeader(&Mutex->Header, MutantObject, 1);
    Mutex->OwnerThread = nullptr;
    Mutex->Level = UCHAR(Level);
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    MutexOwner* owner = CurrentMutexOwner();
    Guard guard(DispatcherLock());
    CheckInitialised(&Mutex->Header, "KeReleaseMutex");
    // Ownership belongs to the MutexOwner, so DPC code cannot release a mutex that the thread
    // beneath it took. A free mutex has a null owner and fails this test as well.
    if (Mutex->OwnerThread != owner)
        BugCheck(
            "THREAD_NOT_MUTEX_OWNER: KeReleaseMutex of a kernel mutex the caller does not "
            "own");
    const LONG previous = Mutex->Header.SignalState;
    // A mutex acquired twice stands at -1: the first release returns -1 and leaves it held at 0,
    // the second returns 0 and frees it. The owner must be cleared before waking, because the
    // wake-up may write the next owner there.
    if (++Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = nullptr;
        --owner->held;
        WakeWaitersLocked(&Mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    return __atomic_load_n(&Mutex->Header.SignalState, __ATOMIC_SEQ_CST);
}

// Semaphores.

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit) {
    InitializeHeader(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment,
                        BOOLEAN Wait) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    Guard guard(DispatcherLock());
    CheckInitialised(&Semaphore->Header, "KeReleaseSemaphore");
    const LONG previous = Semaphore->Header.SignalState;
    // Written as a subtraction so that a sum past the limit is never computed. With limit 5 and
    // count 4, releasing 2 fails, since 4 is greater than 3.
    if (Adjustment <= 0 || previous > Semaphore->Limit - Adjustment)
        BugCheck("SEMAPHORE_LIMIT_EXCEEDED: KeReleaseSemaphore by %d at count %d, limit %d",
                 Adjustment, previous, Semaphore->Limit);
    Semaphore->Header.SignalState = previous + Adjustment;
    WakeWaitersLocked(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore) {
    return __atomic_load_n(&Semaphore->Header.SignalState, __ATOMIC_SEQ_CST);
}

// Waits.

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout) {
    // One object under WaitAny, so success is STATUS_WAIT_0. The reason, mode and alertable
    // arguments have no effect on the wait.
    PVOID objects[1] = {Object};
    return Wait(1, objects, WaitAny, Timeout, nullptr, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                                  KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                  BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    // Wait itself accepts a count of zero, but that form is kept for DelayCurrentThread.
    if (Count == 0)
        BugCheck("INVALID_PARAMETER: KeWaitForMultipleObjects on no objects");
    return Wait(Count, Object, WaitType, Timeout, WaitBlockArray, "KeWaitForMultipleObjects");
}

namespace plat::detail {
// KeDelayExecutionThread: a wait on nothing but the time-out.
NTSTATUS DelayCurrentThread(PLARGE_INTEGER interval) {
    // With no objects to satisfy it, the wait can end only through its time-out, so a finished
    // delay returns STATUS_TIMEOUT.
    return Wait(0, nullptr, WaitAny, interval, nullptr, "KeDelayExecutionThread");
}
}  // namespace plat::detail

// Spin locks.

namespace {

// Its address tells the threads apart as spin lock holders.
thread_local char t_spinHolder;

// The lock word is 0 when free and otherwise holds the address of the holder's t_spinHolder. A
// failed exchange leaves the word's value in `expected`, which shows whether the holder is this
// same thread; waiting would then never end.
void TakeSpinLock(PKSPIN_LOCK lock, const char* caller) {
    const auto self = reinterpret_cast<ULONG_PTR>(&t_spinHolder);
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
        return;
    if (expected == self)
        plat::BugCheck("SPIN_LOCK_ALREADY_OWNED: %s of a spin lock the thread holds", caller);
    // The holder may have been preempted by the host: spin briefly, then give up the processor.
    for (unsigned spins = 0;; ++spins) {
        // A failed exchange overwrote this with the holder's address, so it must be 0 again for
        // the next try. The plain load comes first so that waiters mostly read the word instead of
        // contending to write it.
        expected = 0;
        if (__atomic_load_n(lock, __ATOMIC_RELAXED) == 0 &&
            __atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return;
        if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            std::this_thread::yield();
        }
    }
}

void DropSpinLock(PKSPIN_LOCK lock, const char* caller) {
    // A relaxed load is enough, since only this thread ever stores its own address. The release
    // store below pairs with the acquire in TakeSpinLock, so the next holder sees what was written
    // under the lock.
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != reinterpret_cast<ULONG_PTR>(&t_spinHolder))
        plat::BugCheck("SPIN_LOCK_NOT_OWNED: %s of a spin lock the thread does not hold", caller);
    __atomic_store_n(lock, ULONG_PTR(0), __ATOMIC_RELEASE);
}

void CheckAtDpcLevel(const char* caller) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        plat::BugCheck("IRQL_NOT_GREATER_OR_EQUAL: %s at IRQL %u (needs DISPATCH_LEVEL)", caller,
                       KeGetCurrentIrql());
}

}  // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    // Raised before the lock is taken and, in KeReleaseSpinLock, lowered only after it is dropped,
    // so the lock is not held below DISPATCH_LEVEL. The value stored in OldIrql is what the caller
    // passes back on release.
    KeRaiseIrql(DISPATCH_LEVEL, OldIrql);
    TakeSpinLock(SpinLock, "KeAcquireSpinLock");
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    DropSpinLock(SpinLock, "KeReleaseSpinLock");
    KeLowerIrql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    // This pair leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL or above
    // and must not pair it with KeReleaseSpinLock, which would change the IRQL.
    CheckAtDpcLevel("KeAcquireSpinLockAtDpcLevel");
    TakeSpinLock(SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    CheckAtDpcLevel("KeReleaseSpinLockFromDpcLevel");
    DropSpinLock(SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

// Mutex owners.

namespace plat {

// DPC code gets the owner of its ScopedDpcContext, other code the one in its thread's record. The
// two count as different owners even on one host thread.
MutexOwner* CurrentMutexOwner() {
    return detail::t_owner ? detail::t_owner : &CurrentThread().owner;
}

// Contexts can nest: each remembers the owner it replaced, so they must end on the same thread in
// reverse order.
ScopedDpcContext::ScopedDpcContext() : irql_(DISPATCH_LEVEL), previous_(detail::t_owner) {
    detail::t_owner = &owner_;
}

ScopedDpcContext::~ScopedDpcContext() {
    // owner_ dies with this object, so a mutex still held would be left pointing at a destroyed
    // owner that nobody could release it as.
    if (owner_.held != 0)
        BugCheck("MUTEX_HELD_AT_DPC_END: DPC code ended holding %d kernel mutex(es)", owner_.held);
    detail::t_owner = previous_;
}

}  // namespace plat
