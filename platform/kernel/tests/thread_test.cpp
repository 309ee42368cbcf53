/*
 * Checks system threads from creation to exit: handle and object lookups, priority, ids, exit
 * status, and waits on the thread object itself. The main test and its routine share one context
 * struct; the routine publishes what it sees, then blocks on an event so the test can inspect a
 * live thread before letting it end. Other tests cover threads that were not created as system
 * threads, including one started while allocations are refused, and the bugcheck for exiting with
 * a mutex held.
 */
#include "platform/kernel/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

#include "platform/kernel/pool.h"
#include "platform/testing/kernel_test.h"
#include "platform/testing/refusing_allocator.h"

using ktest::Relative;

namespace {

class SystemThreads : public ktest::KernelTest {};
class SystemThreadsDeathTest : public ktest::KernelDeathTest {};

struct Work {
    KEVENT go;
    // The starting values are ones the routine does not store, so a passing check shows that the
    // routine really wrote the field.
    std::atomic<int> stage{0};
    std::atomic<KIRQL> level{HIGH_LEVEL};
    std::atomic<HANDLE> id{nullptr};
    bool terminate = false;
};

VOID Routine(PVOID context) {
    auto* work = static_cast<Work*>(context);
    work->level = KeGetCurrentIrql();
    work->id = PsGetCurrentThreadId();
    // Stored after level and id, so a reader that sees stage 1 also sees both of those.
    work->stage = 1;
    KeWaitForSingleObject(&work->go, Executive, KernelMode, FALSE, nullptr);
    work->stage = 2;
    // With terminate false the routine simply returns and the exit status is STATUS_SUCCESS; with
    // true the status comes from the explicit call, STATUS_CANCELLED.
    if (work->terminate) {
        PsTerminateSystemThread(STATUS_CANCELLED);
        work->stage = 3;  // never reached
    }
}

TEST_F(SystemThreads, ThreadObjectIsSignalledWhenTheThreadEnds) {
    // Taken before the loop, so the final comparison covers both ways of ending a thread.
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    for (bool terminate : {false, true}) {
        Work work;
        work.terminate = terminate;
        KeInitializeEvent(&work.go, NotificationEvent, FALSE);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle = nullptr;
        CLIENT_ID client{};
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, &client,
                                       Routine, &work),
                  STATUS_SUCCESS);
        // A kernel handle: the high bits are set.
        EXPECT_NE(reinterpret_cast<ULONG_PTR>(handle) & (ULONG_PTR(1) << 63), 0u);

        // This reference keeps the thread object usable after the handle is closed below, and is
        // dropped at the end of the pass.
        PVOID object = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                            &object, nullptr),
                  STATUS_SUCCESS);
        // The failed lookup yields no reference, so nothing has to be released for it.
        PVOID wrongType = nullptr;
        EXPECT_EQ(ObReferenceObjectByHandle(handle, 0, *ExEventObjectType, KernelMode, &wrongType,
                                            nullptr),
                  STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
        auto* thread = static_cast<PETHREAD>(object);

        // The call returns the previous priority, so 8 is what the new thread started with.
        EXPECT_EQ(KeSetPriorityThread(&thread->Tcb, LOW_REALTIME_PRIORITY), 8);
        EXPECT_EQ(KeQueryPriorityThread(&thread->Tcb), LOW_REALTIME_PRIORITY);

        // Lets the new thread run up to its wait on the event; stage then stays at 1 until the
        // event is set.
        plat::RunUntilIdle();
        EXPECT_EQ(work.stage.load(), 1);
        EXPECT_EQ(work.level.load(), PASSIVE_LEVEL);
        EXPECT_EQ(work.id.load(), client.UniqueThread);
        EXPECT_EQ(PsGetThreadId(thread), client.UniqueThread);
        EXPECT_NE(work.id.load(), PsGetCurrentThreadId());
        EXPECT_EQ(plat::SystemThreadsRunning(), 1);
        // A zero timeout polls: the wait returns at once instead of blocking on a thread that is
        // still running.
        LARGE_INTEGER poll{};
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll),
                  STATUS_TIMEOUT);

        KeSetEvent(&work.go, IO_NO_INCREMENT, FALSE);
        // Waiting without a timeout orders the checks below after the thread's end, and work, a
        // local the routine uses, must outlive it.
        EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(work.stage.load(), 2);
        EXPECT_EQ(thread->ExitStatus, terminate ? STATUS_CANCELLED : STATUS_SUCCESS);
        EXPECT_EQ(plat::SystemThreadsRunning(), 0);
        ObDereferenceObject(thread);
    }
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

TEST_F(SystemThreads, OtherThreadsHaveAThreadObjectButCannotTerminate) {
    PKTHREAD self = KeGetCurrentThread();
    EXPECT_EQ(self, &PsGetCurrentThread()->Tcb);
    EXPECT_EQ(PsGetThreadId(PsGetCurrentThread()), PsGetCurrentThreadId());
    EXPECT_FALSE(PsIsSystemThread(PsGetCurrentThread()));
    // Here the call returns an error and the calling thread carries on, unlike in Routine.
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
    const KPRIORITY old = KeSetPriorityThread(self, 12);
    EXPECT_EQ(KeQueryPriorityThread(self), 12);
    KeSetPriorityThread(self, old);
}

// A thread the layer did not start, started when the process has no memory left, still has its
// record, its thread object and its waits: its first call into the layer may come at raised IRQL
// (a lock a completion took), where a refused allocation could not be answered.
TEST_F(SystemThreads, AThreadStartedWithNoMemoryLeftStillWaitsAndIsKnown) {
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    // The layer's own state is made by the machine's start, long before such a thread comes.
    LARGE_INTEGER started = Relative(10000);
    ASSERT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &started),
              STATUS_TIMEOUT);
    std::atomic<bool> threw{false};
    std::atomic<HANDLE> id{nullptr};
    std::atomic<NTSTATUS> waited{STATUS_PENDING};
    // Starts below LOW_PRIORITY, so the check at the end fails if the thread never stored a
    // priority.
    std::atomic<KPRIORITY> priority{-1};
    std::thread thread([&] {
        try {
            ktest::RefusedMemoryOnThisThread refused;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            PKTHREAD self = KeGetCurrentThread();
            priority = KeQueryPriorityThread(self);
            id = PsGetCurrentThreadId();
            // The wait below has a nonzero timeout and may block, which is not allowed at
            // DISPATCH_LEVEL.
            KeLowerIrql(old);
            LARGE_INTEGER timeout = Relative(10000);
            waited = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    });
    thread.join();
    EXPECT_FALSE(threw.load());
    EXPECT_EQ(waited.load(), STATUS_TIMEOUT);
    EXPECT_GE(priority.load(), LOW_PRIORITY);
    EXPECT_NE(id.load(), nullptr);
}

TEST_F(SystemThreadsDeathTest, EndingWhileHoldingAMutexBugchecks) {
    // Static storage lets the captureless lambda below name the mutex.
    static KMUTEX mutex;
    // A mutex starts out unowned, so the thread's wait acquires it at once and the thread then
    // returns still owning it.
    KeInitializeMutex(&mutex, 0);
    EXPECT_DEATH(
        {
            ktest::SystemThread thread(
                [] { KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr); });
            thread.Join();
        },
        "BUGCHECK: THREAD_TERMINATE_HELD_MUTEX");
}

}  // namespace
