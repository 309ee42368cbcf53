#include "platform/kernel/dispatcher.h"

#include <atomic>
#include <memory>

namespace plat::detail {
namespace {

struct Counts {
    int runningKernelThreads = 0;
    int foreignWaiters = 0;  // threads outside the kernel asleep in BlockLocked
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
    } else {
        ++counts().foreignWaiters;
        NotifyClockLocked();
    }
    while (self.blocked)
        self.cv.wait(guard);
}

void MakeRunnableLocked(ThreadRecord& record) {
    if (!record.blocked)
        return;
    record.blocked = false;
    if (record.kernel)
        ++counts().runningKernelThreads;
    else
        --counts().foreignWaiters;
    record.cv.notify_one();
}

int RunningKernelThreadsLocked() {
    return counts().runningKernelThreads;
}
int ForeignWaitersLocked() {
    return counts().foreignWaiters;
}

}  // namespace plat::detail
