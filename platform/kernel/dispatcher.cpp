#include "platform/kernel/dispatcher.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace plat::detail {
namespace {

struct Counts {
    int runningKernelThreads = 0;
    int foreignWaiters = 0;              // threads outside the kernel asleep in BlockLocked
    std::vector<ThreadRecord*> foreign;  // those threads, in the order they blocked
};

Counts& counts() {
    static Counts* c = new Counts;  // lives for the whole program, like the lock
    return *c;
}

thread_local ThreadRecord* t_current = nullptr;
thread_local std::unique_ptr<ThreadRecord> t_foreign;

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
        t_foreign = std::make_unique<ThreadRecord>();
        t_current = t_foreign.get();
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
    counts().foreign.push_back(&self);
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
        auto& foreign = counts().foreign;
        foreign.erase(std::find(foreign.begin(), foreign.end(), &record));
    }
    record.cv.notify_one();
}

bool WakeForeignWaiterLocked() {
    if (counts().foreign.empty())
        return false;
    counts().foreign.front()->cv.notify_one();
    return true;
}

int RunningKernelThreadsLocked() {
    return counts().runningKernelThreads;
}
int ForeignWaitersLocked() {
    return counts().foreignWaiters;
}

}  // namespace plat::detail
