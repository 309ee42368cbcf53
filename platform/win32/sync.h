// Critical sections and the waitable kernel objects of user mode: events, mutexes and
// semaphores, with WaitForSingleObject/WaitForMultipleObjects on the layer's clock (virtual
// time in tests). A named object is shared by every handle the process opens with that name.
// A named mutex is also visible to other processes on the same machine root, so a second
// instance of a program sees ERROR_ALREADY_EXISTS for its single-instance mutex.
#pragma once

#include <functional>
#include <mutex>

#include "platform/win32/handle_table.h"
#include "platform/win32/user_clock.h"
#include "platform/win32/windef.h"

// Re-entrant; leaving a section the caller does not hold is ignored rather than corrupting it.
typedef struct _RTL_CRITICAL_SECTION {
    void* Lock;  // the layer's lock object, created by InitializeCriticalSection
    DWORD OwningThread;
    LONG RecursionCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void DeleteCriticalSection(LPCRITICAL_SECTION section);
void EnterCriticalSection(LPCRITICAL_SECTION section);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define WAIT_ABANDONED WAIT_ABANDONED_0
#define MAXIMUM_WAIT_OBJECTS 64

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount,
                        LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD timeoutMs);

namespace plat {

// A kernel object that can be waited for. Every method runs with SyncMutex() held.
class CWaitable : public CWin32Object {
public:
    virtual bool IsSignaled(DWORD threadId) const = 0;
    // Takes the object for a satisfied wait (auto-reset, ownership, count); true when it was an
    // abandoned mutex.
    virtual bool Acquire(DWORD threadId) { return false; }
};

// The waiting core, shared with the message functions: waits until the objects are signalled
// (one or all), ready() holds (then count is returned), or the deadline passes.
DWORD WaitForObjectsLocked(std::unique_lock<std::mutex>& lock, DWORD count,
                           CWaitable* const* objects, bool waitAll, uint64_t deadlineMs,
                           const std::function<bool()>& ready);

}  // namespace plat
