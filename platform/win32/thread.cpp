/*
 * Runs each thread as a detached std::thread whose closure shares a CThreadObject with the handle
 * given to the caller. CreateThread and _beginthreadex both go through StartThread, where the new
 * thread waits while suspended, runs the body, then the exit hooks, and last publishes its exit
 * code and signals. Once the thread runs, changes to that state are made under plat::SyncMutex()
 * and followed by NotifyAllLocked(), so waiters look again. Ids come from one atomic counter, at
 * the start or on a foreign thread's first GetCurrentThreadId().
 */
#include "platform/win32/thread.h"

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32/last_error.h"

namespace {

class CThreadObject : public plat::CWaitable {
public:
    bool IsSignaled(DWORD) const override { return exited; }
    DWORD id = 0;
    bool exited = false;
    bool suspended = false;
    DWORD exitCode = STILL_ACTIVE;
};

// Steps by 4: 0x1000, 0x1004, 0x1008. Zero is left to mean "no id yet" in t_threadId.
std::atomic<DWORD> g_nextThreadId{0x1000};
thread_local DWORD t_threadId = 0;

struct Hooks {
    std::mutex mutex;
    std::vector<plat::ThreadExitHook> hooks;
};

Hooks& ExitHooks() {
    static Hooks* hooks = new Hooks;  // used by threads that exit during process exit
    return *hooks;
}

void RunThreadExitHooks(DWORD threadId) {
    std::vector<plat::ThreadExitHook> hooks;
    {
        std::lock_guard<std::mutex> lock(ExitHooks().mutex);
        // Copied under the lock but called without it, so a hook may itself call AddThreadExitHook
        // without a deadlock.
        hooks = ExitHooks().hooks;
    }
    for (auto hook : hooks)
        hook(threadId);
}

// Runs the exit hooks for threads that were not started by this layer.
struct ThreadExitGuard {
    ~ThreadExitGuard() {
        if (t_threadId)
            RunThreadExitHooks(t_threadId);
    }
};
thread_local ThreadExitGuard t_exitGuard;

HANDLE StartThread(std::function<DWORD()> body, DWORD flags, DWORD* threadId) {
    auto object = std::make_shared<CThreadObject>();
    object->id = g_nextThreadId.fetch_add(4);
    object->suspended = (flags & CREATE_SUSPENDED) != 0;
    // The handle exists before the thread does, so a failed start has to take it out again below.
    HANDLE handle = plat::InsertHandle(object);
    try {
        std::thread([object, body = std::move(body)] {
            t_threadId = object->id;
            {
                std::unique_lock<std::mutex> lock(plat::SyncMutex());
                plat::WaitUntilLocked(lock, plat::kNoDeadline, [&] { return !object->suspended; });
            }
            DWORD code = body();
            RunThreadExitHooks(object->id);
            std::lock_guard<std::mutex> lock(plat::SyncMutex());
            // Code and flag change under one lock: a waiter that sees exited also reads the final
            // code.
            object->exitCode = code;
            object->exited = true;
            plat::NotifyAllLocked();
        }).detach();
    } catch (const std::system_error&) {
        plat::RemoveHandle(handle);
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY, HANDLE(nullptr));
    }
    // The new thread may already be running by now, so its body must not rely on *threadId being
    // set.
    if (threadId)
        *threadId = object->id;
    return handle;
}

}  // namespace

DWORD GetCurrentThreadId() {
    if (!t_threadId) {
        t_threadId = g_nextThreadId.fetch_add(4);
        (void)&t_exitGuard;  // makes sure the guard exists for this thread
    }
    return t_threadId;
}

namespace plat {

void AddThreadExitHook(ThreadExitHook hook) {
    std::lock_guard<std::mutex> lock(ExitHooks().mutex);
    ExitHooks().hooks.push_back(hook);
}

}  // namespace plat

HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
    if (!start)
        return plat::FailWith(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    return StartThread([start, parameter] { return start(parameter); }, flags, threadId);
}

DWORD ResumeThread(HANDLE thread) {
    auto object = plat::LookupHandleAs<CThreadObject>(thread);
    if (!object)
        return plat::FailWith(ERROR_INVALID_HANDLE, DWORD(-1));
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    // Suspension is a flag, not a count: the first resume returns 1, a second one 0.
    DWORD previous = object->suspended ? 1 : 0;
    object->suspended = false;
    plat::NotifyAllLocked();
    return previous;
}

// Gives STILL_ACTIVE (259) until the thread has ended, so a body that returns 259 itself looks as
// if it were still running.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    auto object = plat::LookupHandleAs<CThreadObject>(thread);
    if (!object || !exitCode)
        return plat::FailWith(ERROR_INVALID_HANDLE, FALSE);
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    *exitCode = object->exitCode;
    return TRUE;
}

DWORD GetThreadId(HANDLE thread) {
    auto object = plat::LookupHandleAs<CThreadObject>(thread);
    if (!object)
        return plat::FailWith(ERROR_INVALID_HANDLE, DWORD(0));
    // Needs no lock: the id is set before the handle exists and does not change.
    return object->id;
}

uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned(WINAPI* start)(void*),
                         void* argument, unsigned flags, unsigned* threadId) {
    if (!start)
        return 0;
    DWORD id = 0;
    HANDLE h = StartThread([start, argument] { return DWORD(start(argument)); }, flags, &id);
    // A failed start leaves id at 0, and that is what the caller gets along with the 0 handle.
    if (threadId)
        *threadId = id;
    return reinterpret_cast<uintptr_t>(h);
}
