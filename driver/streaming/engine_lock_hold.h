// A kernel mutex held for a scope: the wave miniport's engine lock for a block of control calls
// into the engine, a capture link's destination mutex, a USB stream's client mutex. The locks are
// kernel mutexes, so a holder may call code that takes the same lock again.
#pragma once

#include "driver/device/kernel_mutex.h"

class KernelMutexHold {
public:
    explicit KernelMutexHold(CKernelMutex& Lock) : m_Lock(&Lock) { m_Lock->Lock(); }
    // A null lock holds nothing (an object that has no such lock).
    explicit KernelMutexHold(CKernelMutex* Lock) : m_Lock(Lock) {
        if (m_Lock)
            m_Lock->Lock();
    }
    ~KernelMutexHold() {
        if (m_Lock)
            m_Lock->Unlock();
    }
    KernelMutexHold(const KernelMutexHold&) = delete;
    KernelMutexHold& operator=(const KernelMutexHold&) = delete;

private:
    CKernelMutex* m_Lock;
};

using EngineLockHold = KernelMutexHold;
