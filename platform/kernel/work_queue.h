// The system work queues: routines that code at DISPATCH_LEVEL (a DPC, a completion routine)
// hands to a worker thread so they run at PASSIVE_LEVEL and may wait.
//
// Each queue (critical, delayed; hyper-critical shares the critical one) has one worker thread
// that runs its items one at a time in the order they were queued, so work is deterministic in
// virtual time. Worker threads are kernel threads for the virtual clock: an advance returns
// only when every queued item has run. A routine that returns above PASSIVE_LEVEL or holding a
// kernel mutex is a bugcheck, as is queuing an item that is already queued.
//
// Device work items (IoAllocateWorkItem / IoQueueWorkItem) are built on this: the I/O manager
// embeds a WORK_QUEUE_ITEM in its IO_WORKITEM and queues it with ExQueueWorkItem, its own
// routine taking care of the device reference.
#pragma once

#include "platform/kernel/sync.h"

typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
} WORK_QUEUE_TYPE;

using PWORKER_THREAD_ROUTINE = VOID (*)(PVOID Parameter);

typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;  // Flink is null while the item is not queued
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID volatile Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

inline VOID ExInitializeWorkItem(PWORK_QUEUE_ITEM Item, PWORKER_THREAD_ROUTINE Routine,
                                 PVOID Parameter) {
    Item->List.Flink = nullptr;
    Item->List.Blink = nullptr;
    Item->WorkerRoutine = Routine;
    Item->Parameter = Parameter;
}

// Queues the item; its routine runs once on the queue's worker thread with its parameter. The
// item may be queued again from its own routine.
VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);

namespace plat {

// Items queued or running over all queues (zero once a test's work is done).
LONG WorkItemsPending();

}  // namespace plat
