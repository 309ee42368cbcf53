/*
 * Drives a recursive kernel mutex from its holding thread, from a second thread and from DPC code.
 * The contention tests share one path: take the mutex, let the other party run through
 * RunUntilIdle or AdvanceTime, check that it was kept out, then release and check that it gets in.
 * Blocking locks are for code below DISPATCH_LEVEL; code at that level has to use the try-lock and
 * do without the mutex when it fails.
 */
#include "driver/device/kernel_mutex.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/testing/kernel_test.h"

namespace {

class KernelMutex : public ktest::KernelTest {};
class KernelMutexDeathTest : public ktest::KernelDeathTest {};

// Whether another owner (DPC code, here on this same thread) could take the mutex now.
bool FreeForOthers(CKernelMutex& mutex) {
    // The holder's own try-lock would succeed, so without the DPC context a mutex held by this
    // thread would look free.
    plat::ScopedDpcContext dpc;
    if (!mutex.TryLock())
        return false;
    mutex.Unlock();
    return true;
}

TEST_F(KernelMutex, TryLockFromASecondThreadFailsAtOnceWhileHeld) {
    CKernelMutex mutex;
    EXPECT_TRUE(mutex.Lock());
    // -1 stands for a thread that has not run yet, so a 0 read later is a real refusal.
    std::atomic<int> result{-1};
    {
        ktest::SystemThread other([&] { result = mutex.TryLock() ? 1 : 0; });
        plat::RunUntilIdle();
        EXPECT_EQ(result.load(), 0);
    }
    EXPECT_TRUE(mutex.Unlock());
    {
        ktest::SystemThread other([&] {
            result = mutex.TryLock() ? 1 : 0;
            if (result == 1)
                mutex.Unlock();
        });
    }
    EXPECT_EQ(result.load(), 1);
}

TEST_F(KernelMutex, HolderMayLockAgainAndMustUnlockAsOften) {
    CKernelMutex mutex;
    EXPECT_TRUE(mutex.Lock());
    EXPECT_TRUE(mutex.Lock());
    EXPECT_TRUE(mutex.TryLock());  // the holder's own try-lock succeeds too
    std::atomic<bool> acquired{false};
    ktest::SystemThread waiter([&] {
        mutex.Lock();
        acquired = true;
        mutex.Unlock();
    });
    plat::RunUntilIdle();
    EXPECT_TRUE(mutex.Unlock());
    EXPECT_TRUE(mutex.ReleaseLock());  // the sixth operation releases as Unlock does
    plat::RunUntilIdle();
    // Three acquisitions and two releases leave one hold, so the waiter is still blocked here.
    EXPECT_FALSE(acquired.load());
    EXPECT_TRUE(mutex.Unlock());
    waiter.Join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(FreeForOthers(mutex));
}

TEST_F(KernelMutex, SecondAndFourthOperationsNeverChangeTheMutex) {
    CKernelMutex mutex;
    EXPECT_FALSE(mutex.Reserved1());
    EXPECT_FALSE(mutex.Reserved2());
    EXPECT_TRUE(FreeForOthers(mutex));  // still free
    mutex.Lock();
    EXPECT_FALSE(mutex.Reserved1());
    EXPECT_FALSE(mutex.Reserved2());
    EXPECT_FALSE(FreeForOthers(mutex));  // still held, once
    mutex.Unlock();
    EXPECT_TRUE(FreeForOthers(mutex));
}

TEST_F(KernelMutex, ADpcSkipsItsWorkWhileAThreadHoldsTheMutex) {
    struct Context {
        CKernelMutex mutex;
        KDPC dpc;
        KTIMER timer;
        int skipped = 0;
        int worked = 0;
    } context;
    KeInitializeDpc(
        &context.dpc,
        [](PKDPC, PVOID p, PVOID, PVOID) {
            auto* c = static_cast<Context*>(p);
            if (!c->mutex.TryLock()) {
                ++c->skipped;
                return;
            }
            ++c->worked;
            c->mutex.Unlock();  // at DISPATCH_LEVEL, after a successful try-lock
        },
        &context);
    KeInitializeTimer(&context.timer);
    KeSetTimerEx(&context.timer, ktest::Relative(plat::kTicksPerMs), 1, &context.dpc);
    // The timer expires at 1, 2 and 3 ms with the mutex free, at 4 and 5 ms with it held, and at 6
    // and 7 ms with it free again: 3 + 2 = 5 worked, 2 skipped.
    plat::AdvanceTime(3 * plat::kTicksPerMs);
    context.mutex.Lock();
    plat::AdvanceTime(2 * plat::kTicksPerMs);
    context.mutex.Unlock();
    plat::AdvanceTime(2 * plat::kTicksPerMs);
    // The timer and its DPC live in this stack frame, so the timer has to stop before the test
    // returns.
    KeCancelTimer(&context.timer);
    EXPECT_EQ(context.worked, 5);
    EXPECT_EQ(context.skipped, 2);
}

TEST_F(KernelMutexDeathTest, LockAtDispatchLevelBugchecks) {
    static CKernelMutex mutex;
    EXPECT_DEATH(
        {
            plat::ScopedIrql dpc(DISPATCH_LEVEL);
            mutex.Lock();
        },
        "BUGCHECK: IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject acquiring a kernel mutex");
}

}  // namespace
