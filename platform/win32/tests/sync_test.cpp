/*
 * Exercises the waitable objects, critical sections, threads and timers of the Win32 layer. The
 * fixture puts the process on a virtual clock, so a timed wait ends when a test advances that
 * clock or sleeps on the thread that drives it. Waits with a zero timeout only probe the state of
 * an object, while INFINITE ones join threads or wait for a signal that is sure to come. One test
 * leaves the process and runs a probe program on the same machine root.
 */
#include "platform/win32/sync.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "machine_fixture.h"
#include "platform/common/interlocked.h"
#include "platform/win32/last_error.h"
#include "platform/win32/mm_timer.h"
#include "platform/win32/thread.h"
#include "platform/win32/user_clock.h"

namespace {

// Tests of waits run in virtual time: nothing here depends on how fast a machine is.
class SyncTest : public TempMachineRoot {
protected:
    void SetUp() override {
        TempMachineRoot::SetUp();
        plat::UseVirtualTime(true, 5000);
    }
    void TearDown() override {
        // The clock switch is not a member of the fixture, so it is undone here to keep virtual
        // time from reaching tests that run later in the process.
        plat::UseVirtualTime(false);
        TempMachineRoot::TearDown();
    }
};

TEST_F(SyncTest, EventsAutoAndManualReset) {
    // The two flags are manual reset, then initial state: autoEvent resets itself and starts
    // signalled, manual does neither.
    HANDLE autoEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);  // consumed
    EXPECT_TRUE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays signalled
    EXPECT_TRUE(ResetEvent(manual));
    HANDLE both[] = {autoEvent, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(manual);
    // The result carries the index of the object that ended the wait, and manual sits at index 1.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
    // A wait for all must take nothing when it fails. Manual is still signalled afterwards, so
    // setting autoEvent alone is enough for the next wait for all to succeed.
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
    SetEvent(autoEvent);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    // The same handle listed twice makes a wait for all invalid, even though the event itself is
    // signalled.
    HANDLE twice[] = {manual, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x4444), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(autoEvent);
    CloseHandle(manual);
}

// Shared with the waiter thread by pointer and without a lock: the test reads the two times only
// after the thread has ended.
struct TimedWait {
    HANDLE ready;
    HANDLE object;
    uint64_t started = 0;
    uint64_t ended = 0;
};

TEST_F(SyncTest, TimeOutsFollowVirtualTime) {
    TimedWait w{CreateEventW(nullptr, TRUE, FALSE, nullptr),
                CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE waiter = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* w = static_cast<TimedWait*>(p);
            // The test may start advancing before the start time is read or the wait begins. That
            // can only lengthen the measured span, since the 500 ms count from the wait itself.
            SetEvent(w->ready);
            w->started = plat::NowMs();
            DWORD r = WaitForSingleObject(w->object, 500);
            w->ended = plat::NowMs();
            return r;
        },
        &w, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(w.ready, INFINITE), WAIT_OBJECT_0);
    // Polls the thread and moves the clock by 100 ms a pass, so at least five passes are needed
    // for the 500 ms. A waiter that is slow to begin its wait only costs more passes.
    while (WaitForSingleObject(waiter, 0) == WAIT_TIMEOUT)
        plat::AdvanceVirtualTime(100);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(waiter, &code));
    EXPECT_EQ(code, WAIT_TIMEOUT);
    // Advancing does not wait for woken threads to run, so only the lower bound is exact.
    EXPECT_GE(w.ended - w.started, 500u);
    CloseHandle(waiter);
    CloseHandle(w.ready);
    CloseHandle(w.object);
}

// The thread that drives virtual time (the test's own) sleeping moves the clock on itself, with
// the timers due on the way, instead of waiting for an advance that only it could make. A
// watchdog that finds it still asleep after a while of the real clock moves the clock for it,
// so that a sleep that waits for itself fails the test rather than hanging it.
TEST_F(SyncTest, TheClocksDriverSleepingMovesTheClockOn) {
    std::atomic<int> fired{0};
    // Due at 150 ms, inside the 200 ms sleep below, so the sleep has to fire it on its way. Being
    // one-shot, it must leave the count at exactly 1.
    const UINT timer = timeSetEvent(
        150, 1,
        [](UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
            ++*reinterpret_cast<std::atomic<int>*>(user);
        },
        DWORD_PTR(&fired), TIME_ONESHOT | TIME_CALLBACK_FUNCTION);
    ASSERT_NE(timer, 0u);
    std::mutex lock;
    std::condition_variable woke;
    bool slept = false;
    bool rescued = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        // This waits on the real clock, not the virtual one. The predicate also covers a sleep
        // that ended before the watchdog got here, whose notification would otherwise be missed.
        if (!woke.wait_for(guard, std::chrono::seconds(20), [&] { return slept; })) {
            rescued = true;
            // Released before the advance because the woken test thread needs the lock to set
            // slept.
            guard.unlock();
            plat::AdvanceVirtualTime(200);
        }
    });
    const uint64_t before = plat::NowMs();
    Sleep(200);
    {
        std::lock_guard<std::mutex> guard(lock);
        slept = true;
    }
    woke.notify_all();
    // Joining first is what lets the test read rescued without the lock.
    watchdog.join();
    EXPECT_FALSE(rescued);
    EXPECT_EQ(plat::NowMs() - before, 200u);
    EXPECT_EQ(fired.load(), 1);
}

TEST_F(SyncTest, MutexOwnershipRecursionAndAbandonment) {
    // Created already owned, which counts as one acquisition; the wait below makes two. Two
    // releases therefore succeed and the third finds no owner.
    HANDLE m = CreateMutexW(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // recursive for its owner
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));

    // A thread that ends holding the mutex abandons it.
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID h) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(h), INFINITE); }, m,
        0, nullptr);
    // The thread must have ended before the next check, as a mutex it still held would give a
    // timeout instead of an abandoned result.
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    // An abandoned result still hands over ownership, which is why the release that follows
    // succeeds.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m));
    CloseHandle(t);
    CloseHandle(m);
}

TEST_F(SyncTest, NamedObjectsAreShared) {
    HANDLE a = CreateMutexW(nullptr, FALSE, u"Tolvan Skarrow KD240 Control Panel");
    // Both creations return a usable handle, so only the last error tells a new object from an
    // existing one. It has to be read before another call can change it.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    HANDLE b = CreateMutexW(nullptr, FALSE, u"Tolvan Skarrow KD240 Control Panel");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    // The probe needs a second thread: a mutex is recursive for its owner, so waiting on b from
    // this thread would succeed and prove nothing.
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID h) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(h), 0); }, b, 0,
        nullptr);
    WaitForSingleObject(t, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, WAIT_TIMEOUT);  // the same mutex, owned by this thread
    // Events and mutexes share one set of names, so a name held by a mutex cannot be used for an
    // event.
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"Tolvan Skarrow KD240 Control Panel"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    ReleaseMutex(a);
    CloseHandle(t);
    CloseHandle(a);
    CloseHandle(b);
    // With every handle closed, the name is free again.
    HANDLE c = CreateMutexW(nullptr, FALSE, u"Tolvan Skarrow KD240 Control Panel");
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    CloseHandle(c);
}

// Runs the probe program as another process on the same machine root; it reports through its
// exit code whether the mutex already existed.
bool OtherProcessFindsMutex(const std::string& root) {
    pid_t child = fork();
    if (child == 0) {
        setenv("TOLVAN_ROOT", root.c_str(), 1);
        // execl returns only when it fails. The child then leaves through _exit, which skips the
        // exit handlers copied from the test process, and its code 3 counts as "not found". The
        // expected true in the test below is what shows that the probe really ran.
        execl(TOLVAN_MUTEX_PROBE, "mutex_probe", static_cast<char*>(nullptr));
        _exit(3);
    }
    // This start value does not decode as a normal exit, so a waitpid that fails and leaves it
    // untouched gives false.
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(SyncTest, ANamedMutexIsSeenByAnotherProcessOnTheSameMachine) {
    HANDLE mine = CreateMutexW(nullptr, FALSE, u"Single instance");
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(OtherProcessFindsMutex(root_));
    // Closing the only handle in this process must also remove the name for other processes.
    CloseHandle(mine);
    EXPECT_FALSE(OtherProcessFindsMutex(root_));
}

TEST_F(SyncTest, SemaphoresCount) {
    // Starts at 1 with a maximum of 2, so the first wait takes the count to 0 and the second times
    // out.
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    LONG previous = -1;
    // Raises the count from 0 to its maximum of 2 and reports the 0. One more release would make 3
    // and is refused.
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 0);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_POSTS));
    EXPECT_EQ(CreateSemaphoreW(nullptr, 3, 2, nullptr), nullptr);
    CloseHandle(s);
}

TEST_F(SyncTest, CriticalSectionsAndThreads) {
    // Static because the thread body must capture nothing to convert to a plain function pointer.
    // The counter is reset by hand since statics outlive one run of the test.
    static CRITICAL_SECTION section;
    static LONG counter;
    counter = 0;
    InitializeCriticalSection(&section);
    auto body = [](LPVOID) -> DWORD {
        for (int i = 0; i < 1000; ++i) {
            EnterCriticalSection(&section);
            EnterCriticalSection(&section);  // re-entrant
            ++counter;
            LeaveCriticalSection(&section);
            LeaveCriticalSection(&section);
        }
        return 7;
    };
    HANDLE threads[4];
    for (auto& t : threads)
        t = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(4, threads, TRUE, INFINITE), WAIT_OBJECT_0);
    // Four threads add 1000 each with a plain increment, so a lock that let two in at once could
    // lose some of them.
    EXPECT_EQ(counter, 4000);
    LeaveCriticalSection(&section);  // not held: ignored
    // Shows that the unmatched leave did not upset the lock: it can still be taken and released.
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
    for (auto t : threads)
        CloseHandle(t);

    // Increment returns the new value, the other two the old one. The value goes 0 to 1, then to 5
    // because it matches the comparand 1, then to 7.
    LONG value = 0;
    EXPECT_EQ(InterlockedIncrement(&value), 1);
    EXPECT_EQ(InterlockedCompareExchange(&value, 5, 1), 1);
    EXPECT_EQ(InterlockedExchangeAdd(&value, 2), 5);
    EXPECT_EQ(value, 7);
}

TEST_F(SyncTest, SuspendedThreadsStartOnResume) {
    static std::atomic<bool> ran;
    ran = false;
    DWORD id = 0;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            ran = true;
            return GetCurrentThreadId();
        },
        nullptr, CREATE_SUSPENDED, &id);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, DWORD(STILL_ACTIVE));
    EXPECT_FALSE(ran);
    // The return value is the suspend count before the call, and 1 means that this call let the
    // thread go.
    EXPECT_EQ(ResumeThread(t), 1u);
    WaitForSingleObject(t, INFINITE);
    GetExitCodeThread(t, &code);
    EXPECT_EQ(code, id);  // the id the thread sees is the one CreateThread reported
    EXPECT_NE(id, GetCurrentThreadId());
    CloseHandle(t);
}

}  // namespace
