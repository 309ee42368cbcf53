/*
 * Wraps a Win32 critical section; each Lock needs an Unlock on the same thread.
 */
#include "panel/skin/crit_sec_lock.h"

CCritSecLock::CCritSecLock() {
    InitializeCriticalSection(&section);
}

CCritSecLock::~CCritSecLock() {
    DeleteCriticalSection(&section);
}

void CCritSecLock::Lock() {
    EnterCriticalSection(&section);
}

void CCritSecLock::Unlock() {
    LeaveCriticalSection(&section);
}
