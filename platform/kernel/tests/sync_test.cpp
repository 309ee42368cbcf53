/*
 * Exercises events, mutexes, semaphores, spin locks, interlocked operations and the waits on one
 * or several objects. Typically a SystemThread blocks on an object while the test thread calls
 * plat::RunUntilIdle, signals the object, runs until idle again and reads the outcome through
 * atomics; the first call matters because it lets the thread reach its wait before the signal.
 * Time-outs run on a virtual clock, so end times are compared exactly. Reading an object's state
 * after a wait shows whether the wait consumed the signal. Misuse is covered by death tests that
 * match the bugcheck text.
 */
#include "platform/kernel/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/timer.h"
#include "platform/testing/kernel_test.h"

using namespace std::chrono_literals;
using ktest::Relative;
using ktest::SystemThread;

namespace {

class Sync : public ktest::KernelTest {};
class SyncDeathTest : public ktest::KernelDeathTest {};

// A zero time-out makes a wait test the object and return at once. Waits take the time-out by
// pointer, so callers keep the value in a local variable.
LARGE_INTEGER Poll() {
    return LARGE_INTEGER{};
}

// Without a time-out this blocks until the object is signalled, so the test thread may call it
// that way only when the object is already available.
NTSTATUS Wait(PVOID object, LARGE_INTEGER* timeout = nullptr) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
}

TEST_F(Sync, NotificationEventReleasesEveryWaiterAndStaysSignalled) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> woken{0};
    {
        SystemThread a([&] {
            Wait(&event);
            ++woken;
        });
        SystemThread b([&] {
            Wait(&event);
            ++woken;
        });
        SystemThread c([&] {
            Wait(&event);
            ++woken;
        });
        plat::RunUntilIdle();
        // Shows that all three are really blocked; otherwise the count of 3 below would prove
        // nothing about the set.
        EXPECT_EQ(woken.load(), 0);
        // KeSetEvent returns the state before the call: 0 here, and 1 for the second set further
        // down, because three satisfied waits did not clear the event.
        EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
        plat::RunUntilIdle();
        EXPECT_EQ(woken.load(), 3);
    }
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    LARGE_INTEGER poll = Poll();
    // After the reset a poll finds nothing, so the event was cleared by KeResetEvent and not by
    // the waits.
    EXPECT_EQ(Wait(&event, &poll), STATUS_TIMEOUT);
}

TEST_F(Sync, SynchronizationEventReleasesOneWaiterPerSet) {
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> woken{0};
    {
        SystemThread a([&] {
            Wait(&event);
            ++woken;
        });
        SystemThread b([&] {
            Wait(&event);
            ++woken;
        });
        plat::RunUntilIdle();
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        plat::RunUntilIdle();
        // Either thread may be the one released, so only the count is checked.
        EXPECT_EQ(woken.load(), 1);
        EXPECT_EQ(KeReadStateEvent(&event), 0);  // the released waiter reset it
        KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        plat::RunUntilIdle();
        EXPECT_EQ(woken.load(), 2);
    }
    // With nobody waiting it stays set until one wait takes it.
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER poll = Poll();
    EXPECT_EQ(Wait(&event, &poll), STATUS_SUCCESS);
    // The poll before this one consumed the signal, so the second finds the event clear.
    EXPECT_EQ(Wait(&event, &poll), STATUS_TIMEOUT);
}

TEST_F(Sync, HalfSecondTimeoutEndsAtHalfASecondOfVirtualTime) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    const ULONGLONG halfSecond = plat::kTicksPerSecond / 2;

    // On a test thread the wait itself lets the time pass.
    ULONGLONG start = KeQueryInterruptTime();
    LARGE_INTEGER timeout = Relative(halfSecond);
    EXPECT_EQ(Wait(&never, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryInterruptTime() - start, halfSecond);

    // On a system thread it ends exactly when the test's advance reaches it.
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    std::atomic<ULONGLONG> endedAt{0};
    start = KeQueryInterruptTime();
    SystemThread thread([&] {
        LARGE_INTEGER t = Relative(halfSecond);
        status = Wait(&never, &t);
        // Read straight after the wait, so it records the virtual time at which the thread was
        // released.
        endedAt = KeQueryInterruptTime();
    });
    // Stops one tick short, which must not end the wait; the single tick that follows must.
    plat::AdvanceTime(halfSecond - 1);
    EXPECT_EQ(status.load(), STATUS_PENDING);
    plat::AdvanceTime(1);
    EXPECT_EQ(status.load(), STATUS_TIMEOUT);
    EXPECT_EQ(endedAt.load(), start + halfSecond);
}

TEST_F(Sync, AbsoluteTimeoutAndSignalBeforeTimeout) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER deadline;
    // Unlike the relative time-outs, this is a point in system time, three seconds after the value
    // just read.
    deadline.QuadPart = now.QuadPart + LONGLONG(3 * plat::kTicksPerSecond);
    const ULONGLONG start = KeQueryInterruptTime();
    EXPECT_EQ(Wait(&event, &deadline), STATUS_TIMEOUT);
    EXPECT_EQ(KeQueryInterruptTime() - start, 3 * plat::kTicksPerSecond);
    EXPECT_EQ(Wait(&event, &deadline), STATUS_TIMEOUT);  // already past: at once
    // The clock has not moved since the first wait, so the expired deadline cost no virtual time.
    EXPECT_EQ(KeQueryInterruptTime() - start, 3 * plat::kTicksPerSecond);

    // A signal from a timer DPC at 200 ms ends a 1 s wait at 200 ms.
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    // The lambda captures nothing, so it converts to a plain function pointer; the event reaches
    // it through the context argument.
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
        },
        &event);
    KeSetTimer(&timer, Relative(200 * plat::kTicksPerMs), &dpc);
    LARGE_INTEGER second = Relative(plat::kTicksPerSecond);
    // Waiting on the test thread moves the virtual clock, which lets the timer expire and its DPC
    // set the event before the second is over.
    EXPECT_EQ(Wait(&event, &second), STATUS_SUCCESS);
    // The total since start is 3 s for the deadline plus 200 ms for the timer, not 4 s.
    EXPECT_EQ(KeQueryInterruptTime() - start, 3 * plat::kTicksPerSecond + 200 * plat::kTicksPerMs);
}

TEST_F(Sync, WaitAnyReportsTheFirstSignalledObject) {
    // Synchronization events are used because a wait clears the one it takes, which makes visible
    // which one was consumed.
    KEVENT events[3];
    for (KEVENT& e : events)
        KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    PVOID objects[3] = {&events[0], &events[1], &events[2]};
    LARGE_INTEGER poll = Poll();
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
        STATUS_TIMEOUT);
    // Event 2 is set before event 1, so the result below shows that the index decides and not the
    // order of signalling.
    KeSetEvent(&events[2], IO_NO_INCREMENT, FALSE);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    // The lowest index wins and only that event is taken.
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
        STATUS_WAIT_1);
    // Event 2 was signalled too but not taken, so the next poll can still return it as
    // STATUS_WAIT_2.
    EXPECT_EQ(KeReadStateEvent(&events[2]), 1);
    EXPECT_EQ(
        KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
        STATUS_WAIT_2);

    // A blocked WaitAny ends with the index of the object that was signalled.
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    SystemThread thread([&] {
        status = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE,
                                          nullptr, nullptr);
    });
    plat::RunUntilIdle();
    EXPECT_EQ(status.load(), STATUS_PENDING);
    KeSetEvent(&events[1], IO_NO_INCREMENT, FALSE);
    plat::RunUntilIdle();
    EXPECT_EQ(status.load(), STATUS_WAIT_1);
    // A wait that had to block consumes the event just as a poll does.
    EXPECT_EQ(KeReadStateEvent(&events[1]), 0);
}

TEST_F(Sync, WaitAllTakesNothingUntilEverythingIsSignalled) {
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, NotificationEvent, FALSE);
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // Three kinds of outcome in one wait: the synchronization event is cleared, the notification
    // event stays set and the mutex becomes owned. The mutex is free from the start, so only the
    // two events hold the wait back.
    PVOID objects[3] = {&a, &b, &mutex};
    std::atomic<NTSTATUS> status{STATUS_PENDING};
    {
        SystemThread thread([&] {
            status = KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE,
                                              nullptr, nullptr);
            // Completing the WaitAll made this thread the owner, so it has to release the mutex;
            // the later check for a state of 1 depends on it.
            KeReleaseMutex(&mutex, FALSE);
        });
        plat::RunUntilIdle();
        KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
        plat::RunUntilIdle();
        EXPECT_EQ(status.load(), STATUS_PENDING);
        EXPECT_EQ(KeReadStateEvent(&a), 1);  // not consumed by a wait that cannot finish
        KeSetEvent(&b, IO_NO_INCREMENT, FALSE);
        plat::RunUntilIdle();
        EXPECT_EQ(status.load(), STATUS_WAIT_0);
        EXPECT_EQ(KeReadStateEvent(&a), 0);  // the synchronization event was taken
        EXPECT_EQ(KeReadStateEvent(&b), 1);
    }
    // A WaitAll with a time-out that passes leaves the objects alone.
    KeSetEvent(&a, IO_NO_INCREMENT, FALSE);
    // Clearing b leaves exactly one object missing, while a and the mutex could be taken at any
    // moment.
    KeResetEvent(&b);
    LARGE_INTEGER timeout = Relative(10 * plat::kTicksPerMs);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &timeout,
                                       nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&a), 1);
    // 1 means free: the timed-out wait did not keep the mutex although it was available
    // throughout.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(Sync, ManyObjectsNeedAWaitBlockArray) {
    KEVENT events[5];
    PVOID objects[5];
    for (int i = 0; i < 5; ++i) {
        // Only the last event starts signalled, so the expected index is 4.
        KeInitializeEvent(&events[i], NotificationEvent, i == 4);
        objects[i] = &events[i];
    }
    // A Windows thread has built-in wait blocks for three objects; a wait on more needs an array
    // from the caller with one block for each object.
    KWAIT_BLOCK blocks[5];
    EXPECT_EQ(KeWaitForMultipleObjects(5, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                       blocks),
              STATUS_WAIT_0 + 4);
}

TEST_F(Sync, MutexIsRecursiveForItsOwner) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(Wait(&mutex), STATUS_SUCCESS);
    EXPECT_EQ(Wait(&mutex), STATUS_SUCCESS);
    // A free mutex reads 1 and each acquisition takes one off: 1, 0, -1. Two releases are
    // therefore needed before another thread can have it.
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    std::atomic<NTSTATUS> tryStatus{STATUS_PENDING};
    std::atomic<bool> acquired{false};
    {
        // The poll first shows that another thread is shut out, then the blocking wait shows when
        // it is let in.
        SystemThread other([&] {
            LARGE_INTEGER poll = Poll();
            tryStatus = Wait(&mutex, &poll);
            Wait(&mutex);
            acquired = true;
            KeReleaseMutex(&mutex, FALSE);
        });
        plat::RunUntilIdle();
        EXPECT_EQ(tryStatus.load(), STATUS_TIMEOUT);
        // Moves the state from -1 to 0, which still means owned.
        KeReleaseMutex(&mutex, FALSE);
        plat::RunUntilIdle();
        EXPECT_FALSE(acquired.load());  // still held once
        KeReleaseMutex(&mutex, FALSE);
        plat::RunUntilIdle();
        EXPECT_TRUE(acquired.load());
    }
    // The other thread released what it took, so the mutex ends up free.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(Sync, DpcTryLockFailsWhileAThreadHoldsTheMutex) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(Wait(&mutex), STATUS_SUCCESS);

    // DPC code on the holding thread itself is another owner.
    {
        // The same host thread now counts as a DPC. Were ownership tied to the thread alone, this
        // poll would succeed as a recursive acquisition. It has to be a poll, since blocking is
        // not allowed here.
        plat::ScopedDpcContext dpc;
        LARGE_INTEGER poll = Poll();
        EXPECT_EQ(Wait(&mutex, &poll), STATUS_TIMEOUT);
    }

    // So is a DPC on the DPC thread.
    struct Context {
        KMUTEX* mutex;
        // Starts as pending, so a DPC that never ran could not pass for one that timed out.
        NTSTATUS status = STATUS_PENDING;
    } context{&mutex};
    KDPC dpc;
    auto tryLock = [](PKDPC, PVOID c, PVOID, PVOID) {
        auto* ctx = static_cast<Context*>(c);
        LARGE_INTEGER poll{};
        ctx->status = KeWaitForSingleObject(ctx->mutex, Executive, KernelMode, FALSE, &poll);
        // A DPC must give the mutex back before it ends; otherwise it bugchecks with
        // MUTEX_HELD_AT_DPC_END, as a death test below shows.
        if (ctx->status == STATUS_SUCCESS)
            KeReleaseMutex(ctx->mutex, FALSE);
    };
    KeInitializeDpc(&dpc, tryLock, &context);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    plat::RunUntilIdle();
    EXPECT_EQ(context.status, STATUS_TIMEOUT);

    // With the mutex free, the same DPC now succeeds, so the earlier time-out was due to the owner
    // and not to running as a DPC.
    KeReleaseMutex(&mutex, FALSE);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    plat::RunUntilIdle();
    EXPECT_EQ(context.status, STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(Sync, SemaphoreCountsReleases) {
    KSEMAPHORE semaphore;
    // Starts at 1 with a limit of 3, so one poll succeeds and the next times out.
    KeInitializeSemaphore(&semaphore, 1, 3);
    LARGE_INTEGER poll = Poll();
    EXPECT_EQ(Wait(&semaphore, &poll), STATUS_SUCCESS);
    EXPECT_EQ(Wait(&semaphore, &poll), STATUS_TIMEOUT);
    // Returns the count before the release, 0, and raises it by 3 to exactly the limit, which is
    // still allowed.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, SEMAPHORE_INCREMENT, 3, FALSE), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Wait(&semaphore, &poll), STATUS_SUCCESS);
    EXPECT_EQ(Wait(&semaphore, &poll), STATUS_TIMEOUT);
}

TEST_F(Sync, SpinLockRaisesToDispatchAndExcludes) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Preset to a level the test does not run at, so the check for PASSIVE_LEVEL proves that the
    // acquire stored the old level.
    KIRQL old = HIGH_LEVEL;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Plain increments under the lock from several host threads lose nothing.
    long counter = 0;
    // Each thread keeps its saved level in its own local variable; only the counter and the lock
    // are shared. 4 * 20000 increments give 80000, and fewer would mean two threads were inside at
    // once.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                KIRQL level;
                KeAcquireSpinLock(&lock, &level);
                ++counter;
                KeReleaseSpinLock(&lock, level);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 80000);

    // The AtDpcLevel pair does not change the IRQL, so the caller has to be at DISPATCH_LEVEL
    // already and still is after acquiring.
    plat::ScopedIrql dpc(DISPATCH_LEVEL);
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(lock, 0u);
}

TEST(Interlocked, OperationsReturnWhatWindowsReturns) {
    // Increment and decrement return the new value, the rest the old one. The value runs 5, 6, 5,
    // 9, 12, then 12 again as 7 does not match, 1, 1 | 6 = 7, and 7 & 3 = 3.
    volatile LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    EXPECT_EQ(InterlockedDecrement(&value), 5);
    EXPECT_EQ(InterlockedExchange(&value, 9), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 7), 12);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&value, 1, 12), 12);
    EXPECT_EQ(InterlockedOr(&value, 6), 1);
    EXPECT_EQ(InterlockedAnd(&value, 3), 7);
    EXPECT_EQ(value, 3);

    // Bits 40 and 50 lie above the low 32, so an operation that handled only half of the value
    // would fail here.
    volatile LONG64 wide = LONG64(1) << 40;
    EXPECT_EQ(InterlockedIncrement64(&wide), (LONG64(1) << 40) + 1);
    EXPECT_EQ(InterlockedOr64(&wide, LONG64(1) << 50), (LONG64(1) << 40) + 1);
    EXPECT_EQ(InterlockedAnd64(&wide, LONG64(1) << 50), (LONG64(1) << 50) + (LONG64(1) << 40) + 1);
    // The AND left just bit 50, which matches the comparand, so 2 is stored and the old value
    // returned.
    EXPECT_EQ(InterlockedCompareExchange64(&wide, 2, LONG64(1) << 50), LONG64(1) << 50);
    EXPECT_EQ(wide, 2);

    int a = 0, b = 0;
    PVOID volatile pointer = &a;
    EXPECT_EQ(InterlockedExchangePointer(&pointer, &b), &a);
    // The pointer already holds &b, so the comparand &a does not match and nothing is stored.
    EXPECT_EQ(InterlockedCompareExchangePointer(&pointer, &a, &a), &b);
    EXPECT_EQ(pointer, &b);
}

TEST_F(SyncDeathTest, WaitingAtDispatchLevelBugchecks) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The statement runs in a child process, so the raised IRQL and the bugcheck do not affect
    // this process. The time-out is not zero, so this is a real wait and not a poll.
    EXPECT_DEATH(
        {
            plat::ScopedIrql dpc(DISPATCH_LEVEL);
            LARGE_INTEGER timeout = Relative(plat::kTicksPerMs);
            Wait(&event, &timeout);
        },
        "BUGCHECK: IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject waiting at IRQL 2");
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_DEATH(
        {
            plat::ScopedIrql dpc(DISPATCH_LEVEL);
            Wait(&mutex);  // free, but taking it this way is still a wait at DISPATCH_LEVEL
        },
        "BUGCHECK: IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject acquiring a kernel mutex at "
        "IRQL 2");
}

TEST_F(SyncDeathTest, MisusedLocksBugcheck) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_DEATH(KeReleaseMutex(&mutex, FALSE), "BUGCHECK: THREAD_NOT_MUTEX_OWNER");
    // Changes made in a child process are lost with it, so the mutex is free again at the start of
    // each of these blocks.
    EXPECT_DEATH(
        {
            Wait(&mutex);
            plat::ScopedDpcContext dpc;
            KeReleaseMutex(&mutex, FALSE);  // the DPC does not own what its thread took
        },
        "BUGCHECK: THREAD_NOT_MUTEX_OWNER");
    // The poll succeeds because the mutex is free; the bugcheck comes when the DPC context ends
    // with the mutex still held.
    EXPECT_DEATH(
        {
            plat::ScopedDpcContext dpc;
            LARGE_INTEGER poll{};
            Wait(&mutex, &poll);
        },
        "BUGCHECK: MUTEX_HELD_AT_DPC_END");
    // The first Wait makes this thread the owner, so the second takes the recursive path, where
    // the count would have to go below MINLONG.
    EXPECT_DEATH(
        {
            Wait(&mutex);
            // As though taken recursively 2^31 times: one more would wrap the count.
            mutex.Header.SignalState = MINLONG;
            Wait(&mutex);
        },
        "BUGCHECK: MUTANT_LIMIT_EXCEEDED");
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The first acquire raises to DISPATCH_LEVEL, so the second passes the level check and fails
    // on ownership. The next case makes the same call at PASSIVE_LEVEL and fails on the level.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLockAtDpcLevel(&lock);
        },
        "BUGCHECK: SPIN_LOCK_ALREADY_OWNED");
    EXPECT_DEATH(KeAcquireSpinLockAtDpcLevel(&lock), "BUGCHECK: IRQL_NOT_GREATER_OR_EQUAL");
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 2, 2);
    // The count is already at its limit of 2, so releasing even one more is an error.
    EXPECT_DEATH(KeReleaseSemaphore(&semaphore, 0, 1, FALSE), "BUGCHECK: SEMAPHORE_LIMIT_EXCEEDED");
    // Zeroed memory is not an event until KeInitializeEvent has run, and setting it is caught.
    KEVENT uninitialised{};
    EXPECT_DEATH(KeSetEvent(&uninitialised, 0, FALSE), "BUGCHECK: INVALID_DISPATCHER_OBJECT");
}

}  // namespace

namespace {

TEST_F(Sync, ClientEventsReachTheKernelByHandle) {
    // Taken before the client process exists, so the final comparison covers the process, its
    // handle and the event.
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    PEPROCESS client = plat::CreateUserProcess(true);
    HANDLE handle = nullptr;
    {
        // The handle is created, resolved and closed in the client's context, which ends before
        // the client itself is dereferenced.
        plat::ScopedProcessContext inClient(client);
        ASSERT_EQ(ZwCreateEvent(&handle, EVENT_ALL_ACCESS, nullptr, SynchronizationEvent, FALSE),
                  STATUS_SUCCESS);
        // A driver called from the client turns the handle into the event.
        PVOID object = nullptr;
        // Passing the event type restricts the lookup to events, which is what makes the cast
        // below valid.
        ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                            UserMode, &object, nullptr),
                  STATUS_SUCCESS);
        auto* event = static_cast<PKEVENT>(object);
        KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
        LARGE_INTEGER poll{};
        EXPECT_EQ(KeWaitForSingleObject(event, Executive, UserMode, FALSE, &poll), STATUS_SUCCESS);
        EXPECT_EQ(KeReadStateEvent(event), 0);  // a synchronization event
        // The reference and the handle each keep the event alive, so both have to go before the
        // leak check.
        ObDereferenceObject(object);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    }
    HANDLE bad = nullptr;
    // 7 is neither of the two event types, so the call fails.
    EXPECT_EQ(ZwCreateEvent(&bad, EVENT_ALL_ACCESS, nullptr, EVENT_TYPE(7), FALSE),
              STATUS_INVALID_PARAMETER);
    // Gives up the reference from CreateUserProcess; it must come before the leak report, which
    // would otherwise list the process.
    ObDereferenceObject(client);
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

}  // namespace
