#include "platform/kernel/work_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/testing/kernel_test.h"

using namespace std::chrono_literals;
using ktest::Relative;

namespace {

class WorkQueue : public ktest::KernelTest {};
class WorkQueueDeathTest : public ktest::KernelDeathTest {};

struct Item {
    WORK_QUEUE_ITEM item;
    int id;
    std::vector<int>* log;
    KIRQL level = HIGH_LEVEL;
    ULONGLONG ranAt = 0;
    std::thread::id thread;
};

VOID RecordItem(PVOID parameter) {
    auto* item = static_cast<Item*>(parameter);
    item->level = KeGetCurrentIrql();
    item->ranAt = KeQueryInterruptTime();
    item->thread = std::this_thread::get_id();
    item->log->push_back(item->id);
}

// A work item that holds its queue's worker in a wait until the test opens it, so what is queued
// behind it stays queued for as long as the test needs.
struct Gate {
    Gate() {
        KeInitializeEvent(&open, NotificationEvent, FALSE);
        ExInitializeWorkItem(
            &item,
            [](PVOID p) {
                KeWaitForSingleObject(&static_cast<Gate*>(p)->open, Executive, KernelMode, FALSE,
                                      nullptr);
            },
            this);
    }
    WORK_QUEUE_ITEM item;
    KEVENT open;
};

TEST_F(WorkQueue, ItemsRunInOrderAtPassiveLevelOnAWorker) {
    // The worker runs as soon as something is queued: the gate holds it until the test has
    // counted what is pending (the gate itself counts while it runs).
    Gate gate;
    ExQueueWorkItem(&gate.item, DelayedWorkQueue);
    std::vector<int> log;
    Item items[3];
    for (int i = 0; i < 3; ++i) {
        items[i].id = i;
        items[i].log = &log;
        ExInitializeWorkItem(&items[i].item, RecordItem, &items[i]);
        ExQueueWorkItem(&items[i].item, DelayedWorkQueue);
    }
    EXPECT_EQ(plat::WorkItemsPending(), 4);
    KeSetEvent(&gate.open, IO_NO_INCREMENT, FALSE);
    plat::RunUntilIdle();
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(plat::WorkItemsPending(), 0);
    for (const Item& item : items) {
        EXPECT_EQ(item.level, PASSIVE_LEVEL);
        EXPECT_NE(item.thread, std::this_thread::get_id());
    }
    // Once run, an item may be queued again.
    ExQueueWorkItem(&items[0].item, CriticalWorkQueue);
    plat::RunUntilIdle();
    EXPECT_EQ(log, (std::vector<int>{0, 1, 2, 0}));
}

TEST_F(WorkQueue, ADpcHandsWorkToAWorkerThatMayWait) {
    // The pattern of an idle timer: the DPC queues an item, the item waits (here 20 ms).
    struct Context {
        KTIMER timer;
        KDPC dpc;
        WORK_QUEUE_ITEM item;
        ULONGLONG queuedAt = 0;
        ULONGLONG finishedAt = 0;
    } context;
    KeInitializeTimer(&context.timer);
    ExInitializeWorkItem(
        &context.item,
        [](PVOID p) {
            auto* c = static_cast<Context*>(p);
            LARGE_INTEGER delay = Relative(20 * plat::kTicksPerMs);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            c->finishedAt = KeQueryInterruptTime();
        },
        &context);
    KeInitializeDpc(
        &context.dpc,
        [](PKDPC, PVOID p, PVOID, PVOID) {
            auto* c = static_cast<Context*>(p);
            c->queuedAt = KeQueryInterruptTime();
            ExQueueWorkItem(&c->item, DelayedWorkQueue);
        },
        &context);
    KeSetTimer(&context.timer, Relative(5 * plat::kTicksPerMs), &context.dpc);
    plat::AdvanceTime(10ms);
    EXPECT_EQ(context.queuedAt, 5 * plat::kTicksPerMs);
    EXPECT_EQ(context.finishedAt, 0u);
    EXPECT_EQ(plat::WorkItemsPending(), 1);  // running, asleep in its delay
    plat::AdvanceTime(15ms);
    EXPECT_EQ(context.finishedAt, 25 * plat::kTicksPerMs);
    EXPECT_EQ(plat::WorkItemsPending(), 0);
}

TEST_F(WorkQueue, QueuingBehindAWaitingItemLeavesItsWaitAlone) {
    // An item asleep in a 20 ms delay holds the queue's worker; what is queued meanwhile runs
    // only when the delay ends, and the delay is not cut short by the queuing.
    struct Context {
        WORK_QUEUE_ITEM sleeper;
        WORK_QUEUE_ITEM next;
        ULONGLONG sleeperDoneAt = 0;
        ULONGLONG nextRanAt = 0;
    } context;
    ExInitializeWorkItem(
        &context.sleeper,
        [](PVOID p) {
            LARGE_INTEGER delay = Relative(20 * plat::kTicksPerMs);
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
            static_cast<Context*>(p)->sleeperDoneAt = KeQueryInterruptTime();
        },
        &context);
    ExInitializeWorkItem(
        &context.next,
        [](PVOID p) { static_cast<Context*>(p)->nextRanAt = KeQueryInterruptTime(); }, &context);
    ExQueueWorkItem(&context.sleeper, DelayedWorkQueue);
    plat::AdvanceTime(5ms);  // time moves only once the worker sleeps in the delay
    ExQueueWorkItem(&context.next, DelayedWorkQueue);
    plat::AdvanceTime(5ms);
    EXPECT_EQ(context.sleeperDoneAt, 0u);
    EXPECT_EQ(context.nextRanAt, 0u);
    EXPECT_EQ(plat::WorkItemsPending(), 2);
    plat::AdvanceTime(15ms);
    EXPECT_EQ(context.sleeperDoneAt, 20 * plat::kTicksPerMs);
    EXPECT_EQ(context.nextRanAt, 20 * plat::kTicksPerMs);
    EXPECT_EQ(plat::WorkItemsPending(), 0);
}

TEST_F(WorkQueueDeathTest, QueuingAQueuedItemBugchecks) {
    EXPECT_DEATH(
        {
            // Behind the gate the item cannot be taken by the worker between the two calls.
            static Gate gate;
            static WORK_QUEUE_ITEM item;
            ExInitializeWorkItem(
                &item, [](PVOID) {}, nullptr);
            ExQueueWorkItem(&gate.item, DelayedWorkQueue);
            ExQueueWorkItem(&item, DelayedWorkQueue);
            ExQueueWorkItem(&item, DelayedWorkQueue);
        },
        "BUGCHECK: WORKER_INVALID: ExQueueWorkItem of an item that is already queued");
}

TEST_F(WorkQueueDeathTest, ReturningAtDispatchLevelBugchecks) {
    static WORK_QUEUE_ITEM item;
    ExInitializeWorkItem(
        &item, [](PVOID) { KeRaiseIrqlToDpcLevel(); }, nullptr);
    EXPECT_DEATH(
        {
            ExQueueWorkItem(&item, CriticalWorkQueue);
            plat::RunUntilIdle();
        },
        "BUGCHECK: WORKER_THREAD_RETURNED_AT_BAD_IRQL");
}

}  // namespace
