#include "platform/kernel/dispatcher.h"

#include <pthread.h>

#include <atomic>
#include <new>

namespace plat::detail {
namespace {

struct Counts {
    int runningKernelThreads = 0;
    int foreignWaiters = 0;  // threads outside the kernel asleep in BlockLocked
    // Those threads, in the order they blocked, linked through their records: a wait needs no
    // memory.
    LIST_ENTRY foreign;
    Counts() { InitializeListHead(&foreign); }
};

Counts& counts() {
    static Counts* c = new Counts;  // lives for the whole program, like the lock
    return *c;
}

thread_local ThreadRecord* t_current = nullptr;

// The record of a thread the layer did not start lives in that thread's own static storage and is
// made in place on its first call into the layer: taking it needs no memory, so a thread the host
// started with its memory all but gone still finds its record (a refused allocation there would
// fail whatever kernel routine the thread happened to call first, at any IRQL), and no
// thread-local destructor is registered, which the C library does with memory of its own and ends
// the process when refused. A key of the host's thread-specific data, whose slots take no memory,
// ends the record with its thread.
alignas(ThreadRecord) thread_local unsigned char t_foreignRecord[sizeof(ThreadRecord)];

void EndForeignRecord(void* record) {
    static_cast<ThreadRecord*>(record)->~ThreadRecord();
    t_current = nullptr;
}

pthread_key_t ForeignRecordKey() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        if (pthread_key_create(&made, EndForeignRecord) != 0)
            BugCheck("no thread-specific key left for the records of threads");
        return made;
    }();
    return key;
}

}  // namespace

std::mutex& DispatcherLock() {
    // Never destroyed: service threads may still hold or wait on it while the program exits.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

ThreadRecord::ThreadRecord() {
    // Thread ids are multiples of four, as on Windows, from a range that reads as a thread id.
    static std::atomic<ULONG_PTR> nextId{0x1000};
    id = reinterpret_cast<HANDLE>(nextId.fetch_add(4));
    InitializeHeader(&waitTimer.Header, TimerNotificationObject, 0);
    waitTimer.TimerListEntry.Flink = waitTimer.TimerListEntry.Blink = &waitTimer.TimerListEntry;
}

ThreadRecord::~ThreadRecord() {
    ReleaseThreadObject(*this);
}

ThreadRecord& CurrentThread() {
    if (!t_current) {
        const pthread_key_t key = ForeignRecordKey();
        t_current = new (t_foreignRecord) ThreadRecord;
        // Without a slot (the host has no memory for its slots above the first few) the record is
        // not ended with its thread; it holds nothing beyond its storage.
        (void)pthread_setspecific(key, t_current);
    }
    return *t_current;
}

void BindCurrentThread(ThreadRecord* record) {
    t_current = record;
}

void KernelThreadStartingLocked(ThreadRecord& record) {
    record.kernel = true;
    record.blocked = false;
    ++counts().runningKernelThreads;
}

void KernelThreadEndingLocked(ThreadRecord& record) {
    if (--counts().runningKernelThreads == 0)
        NotifyClockLocked();
}

void BlockLocked(Guard& guard, ThreadRecord& self) {
    self.blocked = true;
    if (self.kernel) {
        if (--counts().runningKernelThreads == 0)
            NotifyClockLocked();
        while (self.blocked)
            self.cv.wait(guard);
        return;
    }
    ++counts().foreignWaiters;
    InsertTailList(&counts().foreign, &self.foreignLink);
    NotifyClockLocked();
    // The waiting thread moves time itself whenever the kernel falls quiet: a synchronous
    // request then wakes only the kernel thread that completes it and this one, not the clock
    // thread in between as well.
    while (self.blocked) {
        if (!StepForForeignWaiterLocked())
            self.cv.wait(guard);
    }
}

void MakeRunnableLocked(ThreadRecord& record) {
    if (!record.blocked)
        return;
    record.blocked = false;
    if (record.kernel) {
        ++counts().runningKernelThreads;
    } else {
        --counts().foreignWaiters;
        RemoveEntryList(&record.foreignLink);
    }
    record.cv.notify_one();
}

bool WakeForeignWaiterLocked() {
    if (IsListEmpty(&counts().foreign))
        return false;
    CONTAINING_RECORD(counts().foreign.Flink, ThreadRecord, foreignLink)->cv.notify_one();
    return true;
}

int RunningKernelThreadsLocked() {
    return counts().runningKernelThreads;
}
int ForeignWaitersLocked() {
    return counts().foreignWaiters;
}

}  // namespace plat::detail
