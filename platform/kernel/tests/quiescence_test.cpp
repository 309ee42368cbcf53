// Virtual time under load: an advance must not move on while any chain of wake-ups (timer ->
// DPC -> thread -> thread, work items) is still running, and the result must not depend on the
// host's scheduling.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/kernel/work_queue.h"
#include "platform/testing/kernel_test.h"

using ktest::Relative;
using ktest::SystemThread;

namespace {

class Quiescence : public ktest::KernelTest {};

TEST_F(Quiescence, PollingThreadsSeeEveryPeriodExactly) {
    KEVENT stop;
    KeInitializeEvent(&stop, NotificationEvent, FALSE);
    constexpr int kThreads = 4;
    std::atomic<int> rounds[kThreads] = {};
    std::vector<std::unique_ptr<SystemThread>> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(std::make_unique<SystemThread>([&, i] {
            // The pattern of a poll thread: wait for the stop event with a time-out.
            for (;;) {
                LARGE_INTEGER timeout = Relative(ULONGLONG(i + 1) * plat::kTicksPerMs);
                if (KeWaitForSingleObject(&stop, Executive, KernelMode, FALSE, &timeout) !=
                    STATUS_TIMEOUT)
                    return;
                ++rounds[i];
            }
        }));
    }
    ULONGLONG elapsedMs = 0;
    for (ULONGLONG step : {1, 7, 3, 50, 13, 2, 400, 24}) {
        plat::AdvanceTime(step * plat::kTicksPerMs);
        elapsedMs += step;
        for (int i = 0; i < kThreads; ++i)
            ASSERT_EQ(rounds[i].load(), int(elapsedMs / (i + 1)))
                << "thread " << i << " at " << elapsedMs << " ms";
    }
    KeSetEvent(&stop, IO_NO_INCREMENT, FALSE);
    threads.clear();
}

TEST_F(Quiescence, ChainsOfWakeUpsFinishBeforeTimeMovesOn) {
    // Each 1 ms timer period: the DPC sets `a`; thread one takes it and sets `b`; thread two
    // takes `b` and queues a work item; the item counts. After n periods the count is n.
    struct Chain {
        KTIMER timer;
        KDPC dpc;
        KEVENT a, b, stop;
        WORK_QUEUE_ITEM item;
        std::atomic<int> count{0};
    } chain;
    KeInitializeEvent(&chain.a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&chain.b, SynchronizationEvent, FALSE);
    KeInitializeEvent(&chain.stop, NotificationEvent, FALSE);
    ExInitializeWorkItem(
        &chain.item, [](PVOID p) { ++static_cast<Chain*>(p)->count; }, &chain);
    KeInitializeDpc(
        &chain.dpc,
        [](PKDPC, PVOID p, PVOID, PVOID) {
            KeSetEvent(&static_cast<Chain*>(p)->a, IO_NO_INCREMENT, FALSE);
        },
        &chain);
    auto relay = [&chain](PKEVENT from, bool last) {
        for (;;) {
            PVOID objects[2] = {from, &chain.stop};
            if (KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                         nullptr) != STATUS_WAIT_0)
                return;
            if (last)
                ExQueueWorkItem(&chain.item, CriticalWorkQueue);
            else
                KeSetEvent(&chain.b, IO_NO_INCREMENT, FALSE);
        }
    };
    SystemThread one([&] { relay(&chain.a, false); });
    SystemThread two([&] { relay(&chain.b, true); });
    KeInitializeTimer(&chain.timer);
    KeSetTimerEx(&chain.timer, Relative(plat::kTicksPerMs), 1, &chain.dpc);
    for (int n = 1; n <= 5; ++n) {
        plat::AdvanceTime(ULONGLONG(n * 37) * plat::kTicksPerMs);
        ASSERT_EQ(chain.count.load(), 37 * n * (n + 1) / 2);
    }
    KeCancelTimer(&chain.timer);
    KeSetEvent(&chain.stop, IO_NO_INCREMENT, FALSE);
    one.Join();
    two.Join();
}

}  // namespace
