// The wave miniport's engine lock held for a block of control calls into the engine. The lock is
// a kernel mutex, so a holder may call code that takes it again.
#pragma once

#include "driver/device/kernel_mutex.h"

class EngineLockHold {
public:
    explicit EngineLockHold(CKernelMutex& Lock) : m_Lock(Lock) { m_Lock.Lock(); }
    ~EngineLockHold() { m_Lock.Unlock(); }
    EngineLockHold(const EngineLockHold&) = delete;
    EngineLockHold& operator=(const EngineLockHold&) = delete;

private:
    CKernelMutex& m_Lock;
};
