// The critical section the panel shares between its threads, and the guard that holds it for a
// scope, so that a lock is always left through the object that took it.
#pragma once

#include "platform/win32/sync.h"

// A critical section: construction initialises it, destruction deletes it. Re-entrant for the
// thread that holds it.
class CCritSecLock {
public:
    CCritSecLock();
    ~CCritSecLock();
    CCritSecLock(const CCritSecLock&) = delete;
    CCritSecLock& operator=(const CCritSecLock&) = delete;
    void Lock();
    void Unlock();

    CRITICAL_SECTION section;
};

// Holds a CCritSecLock from construction to the end of the scope.
class CCritSecHold {
public:
    explicit CCritSecHold(CCritSecLock& lock) : lock_(lock) { lock_.Lock(); }
    ~CCritSecHold() { lock_.Unlock(); }
    CCritSecHold(const CCritSecHold&) = delete;
    CCritSecHold& operator=(const CCritSecHold&) = delete;

private:
    CCritSecLock& lock_;
};
