#include "platform/kernel/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/testing/kernel_test.h"

using namespace std::chrono_literals;
using ktest::Relative;

namespace {

class Timer : public ktest::KernelTest {};
class TimerDeathTest : public ktest::KernelDeathTest {};

// A DPC that records when (and where) it ran.
struct DpcLog {
    KDPC dpc;
    std::vector<ULONGLONG> times;
    std::vector<KIRQL> levels;
    std::thread::id thread;

    DpcLog() { KeInitializeDpc(&dpc, &DpcLog::Run, this); }

    static VOID Run(PKDPC, PVOID context, PVOID, PVOID) {
        auto* log = static_cast<DpcLog*>(context);
        log->times.push_back(KeQueryInterruptTime());
        log->levels.push_back(KeGetCurrentIrql());
        log->thread = std::this_thread::get_id();
    }
};

TEST_F(Timer, PeriodicTimerFiresOncePerPeriodAndNeverEarly) {
    DpcLog log;
    KTIMER timer;
    KeInitializeTimerEx(&timer, NotificationTimer);
    const ULONGLONG start = KeQueryInterruptTime();
    const ULONGLONG period = 2 * plat::kTicksPerMs;
    KeSetTimerEx(&timer, Relative(period), 2, &log.dpc);

    // Several advances of uneven length, none a multiple of the period.
    for (int i = 0; i < 7; ++i)
        plat::AdvanceTime(ULONGLONG(143) * plat::kTicksPerMs);
    plat::AdvanceTime(ULONGLONG(999) * plat::kTicksPerMs);
    const ULONGLONG elapsed = KeQueryInterruptTime() - start;
    EXPECT_EQ(elapsed, ULONGLONG(7 * 143 + 999) * plat::kTicksPerMs);

    ASSERT_EQ(log.times.size(), elapsed / period);
    for (size_t i = 0; i < log.times.size(); ++i) {
        ASSERT_EQ(log.times[i], start + (i + 1) * period) << "expiration " << i;
        ASSERT_EQ(log.levels[i], DISPATCH_LEVEL);
    }
    EXPECT_NE(log.thread, std::this_thread::get_id());
    EXPECT_TRUE(KeCancelTimer(&timer));
    plat::AdvanceTime(10ms);
    EXPECT_EQ(log.times.size(), elapsed / period);
}

TEST_F(Timer, DueTimesRelativeAbsoluteAndPast) {
    struct Case {
        const char* name;
        LONGLONG dueTime;        // as given to KeSetTimer
        ULONGLONG expectedFire;  // interrupt time it fires at
    };
    plat::AdvanceTime(5 * plat::kTicksPerSecond);
    const ULONGLONG now = KeQueryInterruptTime();
    LARGE_INTEGER systemNow;
    KeQuerySystemTime(&systemNow);
    const Case cases[] = {
        {"relative 30 ms", -LONGLONG(30 * plat::kTicksPerMs), now + 30 * plat::kTicksPerMs},
        {"absolute in 70 ms", systemNow.QuadPart + LONGLONG(70 * plat::kTicksPerMs),
         now + 70 * plat::kTicksPerMs},
        {"absolute in the past", systemNow.QuadPart - LONGLONG(plat::kTicksPerSecond), now},
        {"zero", 0, now},
    };
    for (const Case& c : cases) {
        DpcLog log;
        KTIMER timer;
        KeInitializeTimer(&timer);
        LARGE_INTEGER due;
        due.QuadPart = c.dueTime;
        EXPECT_FALSE(KeSetTimer(&timer, due, &log.dpc)) << c.name;
        plat::AdvanceTime(100ms);
        ASSERT_EQ(log.times.size(), 1u) << c.name;
        EXPECT_EQ(log.times[0], c.expectedFire) << c.name;
        EXPECT_TRUE(KeReadStateTimer(&timer)) << c.name;
        plat::ResetKernel();  // back to the start for the next case
        plat::AdvanceTime(5 * plat::kTicksPerSecond);
    }
}

TEST_F(Timer, TimersDueTogetherExpireInTheOrderTheyWereSet) {
    std::vector<int> order;
    struct Entry {
        KDPC dpc;
        KTIMER timer;
        int id;
        std::vector<int>* order;
    };
    Entry entries[4];
    const int ids[] = {3, 1, 4, 2};
    for (int i = 0; i < 4; ++i) {
        entries[i].id = ids[i];
        entries[i].order = &order;
        KeInitializeDpc(
            &entries[i].dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) {
                auto* e = static_cast<Entry*>(context);
                e->order->push_back(e->id);
            },
            &entries[i]);
        KeInitializeTimer(&entries[i].timer);
    }
    // Two due at 10 ms (set in the order 3, 1), one at 5 ms, one at 10 ms set last.
    KeSetTimer(&entries[0].timer, Relative(10 * plat::kTicksPerMs), &entries[0].dpc);
    KeSetTimer(&entries[1].timer, Relative(10 * plat::kTicksPerMs), &entries[1].dpc);
    KeSetTimer(&entries[2].timer, Relative(5 * plat::kTicksPerMs), &entries[2].dpc);
    KeSetTimer(&entries[3].timer, Relative(10 * plat::kTicksPerMs), &entries[3].dpc);
    plat::AdvanceTime(20ms);
    EXPECT_EQ(order, (std::vector<int>{4, 3, 1, 2}));
}

TEST_F(Timer, SettingAgainReplacesAndCancelStops) {
    DpcLog log;
    KTIMER timer;
    KeInitializeTimer(&timer);
    const ULONGLONG start = KeQueryInterruptTime();
    EXPECT_FALSE(KeSetTimer(&timer, Relative(10 * plat::kTicksPerMs), &log.dpc));
    EXPECT_TRUE(KeSetTimer(&timer, Relative(30 * plat::kTicksPerMs), &log.dpc));
    plat::AdvanceTime(20ms);
    EXPECT_TRUE(log.times.empty());
    plat::AdvanceTime(20ms);
    ASSERT_EQ(log.times.size(), 1u);
    EXPECT_EQ(log.times[0], start + 30 * plat::kTicksPerMs);
    EXPECT_FALSE(KeCancelTimer(&timer));  // a one-shot timer that expired is no longer set

    // A periodic timer cancelled between expirations fires no more; setting it resets the
    // signal state.
    KeSetTimerEx(&timer, Relative(plat::kTicksPerMs), 5, &log.dpc);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    plat::AdvanceTime(12ms);  // 1 and 6 and 11 ms
    EXPECT_EQ(log.times.size(), 4u);
    EXPECT_TRUE(KeCancelTimer(&timer));
    plat::AdvanceTime(100ms);
    EXPECT_EQ(log.times.size(), 4u);
}

TEST_F(Timer, SynchronizationTimerReleasesOneWaiterAndResets) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    std::atomic<int> woken{0};
    KeSetTimer(&timer, Relative(10 * plat::kTicksPerMs), nullptr);
    {
        ktest::SystemThread a([&] {
            KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
            ++woken;
        });
        ktest::SystemThread b([&] {
            KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
            ++woken;
        });
        plat::AdvanceTime(10ms);
        EXPECT_EQ(woken.load(), 1);
        EXPECT_FALSE(KeReadStateTimer(&timer));
        KeSetTimer(&timer, Relative(10 * plat::kTicksPerMs), nullptr);
        plat::AdvanceTime(10ms);
        EXPECT_EQ(woken.load(), 2);
    }

    // A notification timer stays signalled: every wait on it ends.
    KeInitializeTimerEx(&timer, NotificationTimer);
    KeSetTimer(&timer, Relative(plat::kTicksPerMs), nullptr);
    plat::AdvanceTime(1ms);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
}

TEST_F(Timer, DpcIsQueuedOnceAndCanBeRemoved) {
    // The DPC thread runs as soon as something is queued, so a gate DPC holds it until the
    // test has queued and removed what it checks; everything below stays queued behind it.
    struct Gate {
        KDPC dpc;
        KEVENT open;
    } gate;
    KeInitializeEvent(&gate.open, NotificationEvent, FALSE);
    KeInitializeDpc(
        &gate.dpc,
        [](PKDPC, PVOID p, PVOID, PVOID) {
            LARGE_INTEGER poll{};
            while (KeWaitForSingleObject(&static_cast<Gate*>(p)->open, Executive, KernelMode, FALSE,
                                         &poll) != STATUS_SUCCESS)
                std::this_thread::yield();
        },
        &gate);
    DpcLog removed;
    std::vector<std::pair<PVOID, PVOID>> arguments;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID a, PVOID b) {
            static_cast<std::vector<std::pair<PVOID, PVOID>>*>(context)->push_back({a, b});
        },
        &arguments);
    EXPECT_TRUE(KeInsertQueueDpc(&gate.dpc, nullptr, nullptr));
    int x = 0, y = 0;
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &x, &y));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, &y, &x));
    EXPECT_TRUE(KeInsertQueueDpc(&removed.dpc, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&removed.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&removed.dpc));
    KeSetEvent(&gate.open, IO_NO_INCREMENT, FALSE);
    plat::RunUntilIdle();
    ASSERT_EQ(arguments.size(), 1u);
    EXPECT_EQ(arguments[0], (std::pair<PVOID, PVOID>{&x, &y}));
    EXPECT_TRUE(removed.times.empty());
    // Once it has run it can be queued again.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &y, &x));
    plat::RunUntilIdle();
    ASSERT_EQ(arguments.size(), 2u);
    EXPECT_EQ(arguments[1], (std::pair<PVOID, PVOID>{&y, &x}));
}

TEST_F(Timer, FlushWaitsForQueuedAndRunningDpcs) {
    // A DPC that keeps running until a system thread lets it go, and one queued behind it.
    struct Slow {
        KDPC dpc;
        KEVENT entered;
        KEVENT release;
        std::atomic<bool> finished{false};
    } slow;
    KeInitializeEvent(&slow.entered, NotificationEvent, FALSE);
    KeInitializeEvent(&slow.release, NotificationEvent, FALSE);
    KeInitializeDpc(
        &slow.dpc,
        [](PKDPC, PVOID p, PVOID, PVOID) {
            auto* s = static_cast<Slow*>(p);
            KeSetEvent(&s->entered, IO_NO_INCREMENT, FALSE);
            LARGE_INTEGER poll{};
            while (KeWaitForSingleObject(&s->release, Executive, KernelMode, FALSE, &poll) !=
                   STATUS_SUCCESS)
                std::this_thread::yield();
            s->finished = true;
        },
        &slow);
    DpcLog queued;
    KeInsertQueueDpc(&slow.dpc, nullptr, nullptr);
    KeInsertQueueDpc(&queued.dpc, nullptr, nullptr);
    ktest::SystemThread releaser([&] {
        KeWaitForSingleObject(&slow.entered, Executive, KernelMode, FALSE, nullptr);
        KeSetEvent(&slow.release, IO_NO_INCREMENT, FALSE);
    });
    KeFlushQueuedDpcs();
    EXPECT_TRUE(slow.finished.load());
    EXPECT_EQ(queued.times.size(), 1u);
}

TEST_F(Timer, DelayOnATestThreadLetsExactlyThatMuchVirtualTimePass) {
    const ULONGLONG start = KeQueryInterruptTime();
    LARGE_INTEGER interval = Relative(100 * plat::kTicksPerMs);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(KeQueryInterruptTime(), start + 100 * plat::kTicksPerMs);

    // A system thread's delay ends only when the test advances past it.
    std::atomic<bool> done{false};
    ktest::SystemThread thread([&] {
        LARGE_INTEGER delay = Relative(50 * plat::kTicksPerMs);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        done = true;
    });
    plat::AdvanceTime(ULONGLONG(50 * plat::kTicksPerMs - 1));
    EXPECT_FALSE(done.load());
    plat::AdvanceTime(1);
    EXPECT_TRUE(done.load());
}

TEST_F(Timer, TimerResolutionIsRecorded) {
    EXPECT_EQ(plat::TimerResolution(), 156250u);
    EXPECT_EQ(ExSetTimerResolution(10000, TRUE), 10000u);
    EXPECT_EQ(ExSetTimerResolution(1, TRUE), 5000u);  // the finest granted
    EXPECT_EQ(plat::TimerResolutionRequests(), 2u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 5000u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);
    EXPECT_EQ(ExSetTimerResolution(0, FALSE), 156250u);  // no request left: no change
    EXPECT_EQ(plat::TimerResolutionRequests(), 0u);
}

// In real time a DPC can run late (a slow DPC before it, a loaded host). A timer due in 1 ms
// queues its DPC behind one that runs until past the waiting thread's time-out; a thread waiting
// 5 ms for the event that DPC sets times out, as it should, but it resumes only once the DPCs
// pending at its time-out have run, as a processor runs its queued DPCs before the thread a
// time-out woke: the event is set by then. (A driver that cancels a request on a time-out thus
// finds it completed when a DPC that fell due first completed it, rather than cancelling it under
// the DPC.) The slow DPC ends on the waiter's own deadline, not on a fixed span, so a host that
// stalls the test thread between setting the timer and waiting cannot let the event be set first.
TEST_F(Timer, InRealTimeAWaitThatTimesOutResumesAfterTheDpcsDueBeforeIt) {
    plat::SetTimeMode(plat::TimeMode::Real);
    struct Stall {
        KDPC dpc;
        std::atomic<ULONGLONG> waitEnds{0};  // 0 until the test thread is about to wait
        ULONGLONG giveUp = 0;
    } stall;
    stall.giveUp = KeQueryInterruptTime() + 5000 * plat::kTicksPerMs;
    KeInitializeDpc(
        &stall.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            // A bounded spin on the clock: the slow DPC, running until well past the wait's end.
            auto* s = static_cast<Stall*>(context);
            for (;;) {
                const ULONGLONG now = KeQueryInterruptTime();
                const ULONGLONG ends = s->waitEnds.load();
                if (now >= s->giveUp || (ends != 0 && now >= ends + 100 * plat::kTicksPerMs)) {
                    return;
                }
            }
        },
        &stall);
    struct Signal {
        KDPC dpc;
        KEVENT event;
    } signal;
    KeInitializeEvent(&signal.event, NotificationEvent, FALSE);
    KeInitializeDpc(
        &signal.dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            KeSetEvent(&static_cast<Signal*>(context)->event, IO_NO_INCREMENT, FALSE);
        },
        &signal);
    KTIMER timer;
    KeInitializeTimer(&timer);
    ASSERT_TRUE(KeInsertQueueDpc(&stall.dpc, nullptr, nullptr));
    KeSetTimer(&timer, Relative(plat::kTicksPerMs), &signal.dpc);
    LARGE_INTEGER timeout = Relative(5 * plat::kTicksPerMs);
    stall.waitEnds.store(KeQueryInterruptTime() + 5 * plat::kTicksPerMs);
    EXPECT_EQ(KeWaitForSingleObject(&signal.event, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&signal.event), 1) << "resumed before the timer's DPC ran";
    KeFlushQueuedDpcs();
    plat::SetTimeMode(plat::TimeMode::Virtual);
}

TEST_F(TimerDeathTest, DpcReturningAtAnotherLevelBugchecks) {
    EXPECT_DEATH(
        {
            KDPC dpc;
            KeInitializeDpc(
                &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, nullptr);
            KeInsertQueueDpc(&dpc, nullptr, nullptr);
            plat::RunUntilIdle();
        },
        "BUGCHECK: IRQL_UNEXPECTED_VALUE: a DPC routine returned at IRQL 0");
}

TEST_F(TimerDeathTest, DelayAtDispatchLevelBugchecks) {
    EXPECT_DEATH(
        {
            plat::ScopedIrql dpc(DISPATCH_LEVEL);
            LARGE_INTEGER interval = Relative(plat::kTicksPerMs);
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        },
        "BUGCHECK: IRQL_NOT_LESS_OR_EQUAL: KeDelayExecutionThread at IRQL 2");
}

}  // namespace
