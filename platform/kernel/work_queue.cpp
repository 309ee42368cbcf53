/*
 * Runs driver work items on two queues, critical and delayed, each with a worker thread of its own
 * that is started by the first item queued. ExQueueWorkItem links an item under the dispatcher
 * lock, and the worker takes items in order and calls their routines with the lock released.
 * ResetWorkQueues stops both workers and unlinks what is left, so a later item starts a new
 * worker.
 */
#include "platform/kernel/work_queue.h"

#include <memory>
#include <thread>

#include "platform/kernel/dispatcher.h"

namespace plat::detail {
namespace {

struct WorkQueue {
    const char* name;
    LIST_ENTRY items;
    std::unique_ptr<ThreadRecord> worker;
    std::thread host;
    bool stop = false;
    bool running = false;  // an item's routine is running
    // The worker is asleep waiting for items. Only then may queuing an item wake it: while an
    // item's routine waits (on an event, a delay), the worker's thread is blocked in that wait,
    // and waking it would end the wait early without its object being signalled.
    bool idle = false;

    explicit WorkQueue(const char* queueName) : name(queueName) { InitializeListHead(&items); }
};

struct WorkQueues {
    WorkQueue critical{"critical work queue"};
    WorkQueue delayed{"delayed work queue"};
};

// Never freed, so that no std::thread still joinable is destroyed at process exit.
WorkQueues& Queues() {
    static WorkQueues* queues = new WorkQueues;
    return *queues;
}

// Hyper-critical items share the critical queue. An unknown type would land there too, which is
// why ExQueueWorkItem checks the type first.
WorkQueue& QueueFor(WORK_QUEUE_TYPE type) {
    return type == DelayedWorkQueue ? Queues().delayed : Queues().critical;
}

void WorkerMain(WorkQueue* queue) {
    ThreadRecord* self = queue->worker.get();
    BindCurrentThread(self);
    Guard guard(DispatcherLock());
    for (;;) {
        while (IsListEmpty(&queue->items) && !queue->stop) {
            queue->idle = true;
            BlockLocked(guard, *self);
            queue->idle = false;
        }
        // Stop wins over waiting items; StopQueue unlinks those without running them.
        if (queue->stop)
            break;
        auto* item = CONTAINING_RECORD(RemoveHeadList(&queue->items), WORK_QUEUE_ITEM, List);
        // Null links mark the item as not queued. They are cleared, and the routine and parameter
        // copied, before the lock is released, so the routine may queue the same item again or
        // free it.
        item->List.Flink = item->List.Blink = nullptr;
        const PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        queue->running = true;
        guard.unlock();
        routine(parameter);
        // The thread is reused, so a raised IRQL or a held mutex would carry over into the next
        // item; both are checked after each one.
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            BugCheck("WORKER_THREAD_RETURNED_AT_BAD_IRQL: a work item returned at IRQL %u",
                     KeGetCurrentIrql());
        if (self->owner.held != 0)
            BugCheck(
                "WORKER_THREAD_RETURNED_WITH_HELD_MUTEX: a work item returned holding %d "
                "kernel mutex(es)",
                self->owner.held);
        guard.lock();
        queue->running = false;
    }
    KernelThreadEndingLocked(*self);
}

void StopQueue(WorkQueue& queue) {
    Guard guard(DispatcherLock());
    if (queue.worker) {
        queue.stop = true;
        MakeRunnableLocked(*queue.worker);
        // The worker needs the lock to see the stop flag and to finish, so it must be free during
        // the join.
        guard.unlock();
        queue.host.join();
        guard.lock();
        queue.worker.reset();
        queue.stop = false;
    }
    while (!IsListEmpty(&queue.items)) {
        auto* item = CONTAINING_RECORD(RemoveHeadList(&queue.items), WORK_QUEUE_ITEM, List);
        item->List.Flink = item->List.Blink = nullptr;
    }
}

// The caller holds the dispatcher lock. The running item is no longer in the list and is added
// separately: one running and two queued give 3.
LONG PendingIn(const WorkQueue& queue) {
    LONG count = queue.running ? 1 : 0;
    for (PLIST_ENTRY e = queue.items.Flink; e != &queue.items; e = e->Flink)
        ++count;
    return count;
}

}  // namespace

void ResetWorkQueues() {
    StopQueue(Queues().critical);
    StopQueue(Queues().delayed);
}

}  // namespace plat::detail

using namespace plat;
using namespace plat::detail;

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType) {
    CheckIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    if (!WorkItem->WorkerRoutine)
        BugCheck("WORKER_INVALID: ExQueueWorkItem of an item without a routine");
    if (QueueType != CriticalWorkQueue && QueueType != DelayedWorkQueue &&
        QueueType != HyperCriticalWorkQueue)
        BugCheck("INVALID_PARAMETER: ExQueueWorkItem to queue %d", int(QueueType));
    WorkQueue& queue = QueueFor(QueueType);
    Guard guard(DispatcherLock());
    // Relies on the null link an unqueued item carries; linking an item twice would corrupt the
    // list.
    if (WorkItem->List.Flink)
        BugCheck("WORKER_INVALID: ExQueueWorkItem of an item that is already queued");
    InsertTailList(&queue.items, &WorkItem->List);
    if (!queue.worker) {
        queue.worker = std::make_unique<ThreadRecord>();
        queue.worker->name = queue.name;
        KernelThreadStartingLocked(*queue.worker);
        // A new worker needs no wake-up: it waits for the lock held here and then finds the item.
        // A busy worker finds it when its current routine returns.
        queue.host = std::thread(WorkerMain, &queue);
    } else if (queue.idle) {
        MakeRunnableLocked(*queue.worker);
    }
}

namespace plat {

// Both queues are counted under one hold of the lock, so the sum describes a single moment.
LONG WorkItemsPending() {
    Guard guard(DispatcherLock());
    return PendingIn(Queues().critical) + PendingIn(Queues().delayed);
}

}  // namespace plat
