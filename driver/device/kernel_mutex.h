// The driver's lock for code that runs at PASSIVE_LEVEL and may wait: a kernel mutex behind a
// small table of operations, embedded in its owner (no allocation, no destructor work).
//
// Because it is a kernel mutex, the thread that holds it may take it again and must release it
// as often. Lock may only be used at PASSIVE_LEVEL or APC_LEVEL; code at DISPATCH_LEVEL uses only
// TryLock (a zero time-out, never a wait) and, when that succeeded, Unlock. A DPC is an owner of
// its own: its TryLock fails while any thread holds the mutex.
#pragma once

#include "platform/kernel/sync.h"

class CKernelMutex {
public:
    // Sets the table and initialises the mutex (level 0).
    CKernelMutex();
    CKernelMutex(const CKernelMutex&) = delete;
    CKernelMutex& operator=(const CKernelMutex&) = delete;

    // The table, in its order.
    // Waits for the mutex without a time limit; true.
    virtual bool Lock();
    // Does nothing; false.
    virtual bool Reserved1();
    // Releases one acquisition; true.
    virtual bool Unlock();
    // Does nothing; false.
    virtual bool Reserved2();
    // Takes the mutex only if that needs no waiting: true when acquired, false when another
    // owner holds it.
    virtual bool TryLock();
    // Releases one acquisition exactly as Unlock; true.
    virtual bool ReleaseLock();

private:
    KMUTEX mutex_;
};
