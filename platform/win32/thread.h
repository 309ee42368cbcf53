// Threads of user mode: CreateThread and _beginthreadex start real threads; a thread's handle is
// signalled when it ends and keeps its exit code. Thread ids are small numbers of this layer,
// given to every thread (also ones not started here) on first use. There is no way to stop a
// thread from outside: a thread ends by returning.
#pragma once

#include <cstdint>

#include "platform/win32/sync.h"
#include "platform/win32/windef.h"

typedef DWORD(WINAPI* LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004
#define STILL_ACTIVE 259

DWORD GetCurrentThreadId();
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
// Starts a thread created with CREATE_SUSPENDED; returns the previous suspend count.
DWORD ResumeThread(HANDLE thread);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
DWORD GetThreadId(HANDLE thread);

namespace plat {
// Work a layer does when a thread ends (its message queue goes, the mutexes it holds are
// abandoned). Runs before the thread's handle is signalled, and for threads not started here
// when they exit. Hooks are added once, at start-up, and must be idempotent.
using ThreadExitHook = void (*)(DWORD threadId);
void AddThreadExitHook(ThreadExitHook hook);
}  // namespace plat

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(WINAPI* start)(void*),
                         void* argument, unsigned flags, unsigned* threadId);
