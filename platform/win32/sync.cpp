/*
 * Builds Win32 critical sections on heap-allocated recursive mutexes, and events, mutexes and
 * semaphores on waitable objects that share one lock, SyncMutex(). The create functions find a
 * live object by name or make one, and hand out a handle to it. Functions that make an object
 * available change its state under the lock and call NotifyAllLocked; waits go through
 * WaitForObjectsLocked, which tests IsSignaled and calls Acquire under that same lock, so no other
 * thread can take the object in between. Handles are turned into shared pointers first, which
 * keeps an object alive for the length of a call. A thread exit hook frees the mutexes that an
 * ending thread still owns.
 */
#include "platform/win32/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/common/machine_root.h"
#include "platform/common/utf.h"
#include "platform/win32/last_error.h"
#include "platform/win32/thread.h"

namespace {

using plat::CWaitable;
using plat::FailWith;

// An auto-reset event is cleared by the wait it satisfies, so one SetEvent lets one waiter
// through. A manual one stays signalled until ResetEvent.
class CEventObject : public CWaitable {
public:
    CEventObject(bool manual, bool signaled) : manual(manual), signaled(signaled) {}
    bool IsSignaled(DWORD) const override { return signaled; }
    bool Acquire(DWORD) override {
        if (!manual)
            signaled = false;
        return false;
    }
    bool manual;
    bool signaled;
};

// A mutex is free while owner is 0. Its owner may take it again, and recursion counts how many
// releases are then due.
class CMutexObject : public CWaitable {
public:
    ~CMutexObject() override {
        if (lockFd >= 0)
            close(lockFd);  // also releases the machine-wide lock
    }
    bool IsSignaled(DWORD threadId) const override { return owner == 0 || owner == threadId; }
    bool Acquire(DWORD threadId) override {
        // The flag is read and cleared in one step, so just the first new owner learns that the
        // mutex was abandoned.
        bool wasAbandoned = abandoned;
        abandoned = false;
        owner = threadId;
        ++recursion;
        return wasAbandoned;
    }
    DWORD owner = 0;
    LONG recursion = 0;
    bool abandoned = false;
    // Held open for the life of the object, since closing it gives up the machine-wide name; -1
    // when there is no lock file.
    int lockFd = -1;
};

// Acquire does not check the count itself. It must follow a true IsSignaled under the same lock,
// or the count would drop below zero.
class CSemaphoreObject : public CWaitable {
public:
    CSemaphoreObject(LONG count, LONG maximum) : count(count), maximum(maximum) {}
    bool IsSignaled(DWORD) const override { return count > 0; }
    bool Acquire(DWORD) override {
        --count;
        return false;
    }
    LONG count;
    LONG maximum;
};

// Process-wide state; never destroyed, since threads may end while the process exits.
struct SyncObjects {
    // Weak, so a name does not keep its object alive. An expired entry counts as absent and is
    // overwritten by the next create.
    std::map<std::u16string, std::weak_ptr<CWaitable>> named;
    // Lets AbandonMutexes find the mutexes of a thread; expired entries are removed there.
    std::vector<std::weak_ptr<CMutexObject>> mutexes;
};

SyncObjects& Objects() {
    static SyncObjects* objects = new SyncObjects;
    return *objects;
}

// A thread that ends while owning mutexes abandons them: the next waiter gets them with
// WAIT_ABANDONED.
void AbandonMutexes(DWORD threadId) {
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    auto& list = Objects().mutexes;
    for (auto it = list.begin(); it != list.end();) {
        auto m = it->lock();
        if (!m) {
            it = list.erase(it);
            continue;
        }
        if (m->owner == threadId) {
            m->owner = 0;
            m->recursion = 0;
            m->abandoned = true;
        }
        ++it;
    }
    // Waiters must test again, as a mutex may just have become free.
    plat::NotifyAllLocked();
}

// The comma expression registers the hook during static initialisation; the value itself carries
// nothing.
const bool g_hookAdded = (plat::AddThreadExitHook(&AbandonMutexes), true);

// Opens the handle of a named object, or creates the object. The caller holds SyncMutex().
template <class T, class Make>
HANDLE OpenOrCreate(LPCWSTR name, Make make, std::shared_ptr<T>* created) {
    if (name && *name) {
        auto it = Objects().named.find(name);
        if (it != Objects().named.end()) {
            if (auto existing = it->second.lock()) {
                // All object types share one set of names, so asking for a mutex under the name of
                // a live event fails.
                auto typed = std::dynamic_pointer_cast<T>(existing);
                if (!typed)
                    return FailWith(ERROR_INVALID_HANDLE, HANDLE(nullptr));
                HANDLE h = plat::InsertHandle(typed);
                // Set after the handle is inserted, so that call cannot overwrite it. created
                // stays empty on this path, which is how CreateMutexW recognises an existing
                // object.
                SetLastError(ERROR_ALREADY_EXISTS);
                return h;
            }
        }
    }
    auto object = make();
    if (name && *name)
        Objects().named[name] = object;
    *created = object;
    // Clears any older code, since callers test for ERROR_ALREADY_EXISTS even after success.
    SetLastError(ERROR_SUCCESS);
    return plat::InsertHandle(object);
}

// Another process on the same machine root holding a mutex of this name is seen through a
// lock file named by a hash of the name (names may hold any character).
bool TakeMachineWideName(LPCWSTR name, int* fd) {
    std::string utf8 = plat::Utf16ToUtf8(name);
    // FNV-1a over the UTF-8 bytes, with intended wrap-around at 64 bits. The result must be the
    // same in every process, or they would open different lock files for one name.
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : utf8)
        hash = (hash ^ c) * 1099511628211ull;
    std::string folder = plat::MachineRoot() + "/.named-objects";
    plat::PrepareMachineRoot();
    mkdir(folder.c_str(), 0777);
    char file[64];
    snprintf(file, sizeof(file), "/mutex-%016llx", static_cast<unsigned long long>(hash));
    *fd = open((folder + file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (*fd < 0)
        return true;  // no shared folder: behave as the only process
    // The attempt must not block, because the caller holds SyncMutex(). The system drops the lock
    // when the descriptor closes, also when the process dies, so a leftover file does not keep the
    // name taken.
    if (flock(*fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    close(*fd);
    *fd = -1;
    return false;
}

// Sets the last error itself, so callers just return FALSE on null.
template <class T>
std::shared_ptr<T> Lookup(HANDLE handle) {
    auto object = plat::LookupHandleAs<T>(handle);
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    // The mutex lives on the heap behind a void pointer, so the public record needs no C++ type.
    // Each section must be initialised before use and deleted once.
    section->Lock = new std::recursive_mutex;
    section->OwningThread = 0;
    section->RecursionCount = 0;
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
    InitializeCriticalSection(section);
    return TRUE;
}

// No thread may hold or wait for the section here, as destroying a locked mutex is undefined.
void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    delete static_cast<std::recursive_mutex*>(section->Lock);
    section->Lock = nullptr;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    static_cast<std::recursive_mutex*>(section->Lock)->lock();
    // Written only once the lock is held, so threads cannot overwrite each other's entries.
    section->OwningThread = GetCurrentThreadId();
    ++section->RecursionCount;
}

BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    if (!static_cast<std::recursive_mutex*>(section->Lock)->try_lock())
        return FALSE;
    // A thread already inside gets in again and owes one more LeaveCriticalSection.
    section->OwningThread = GetCurrentThreadId();
    ++section->RecursionCount;
    return TRUE;
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (section->OwningThread != GetCurrentThreadId() || section->RecursionCount <= 0)
        return;
    // The record is updated before the unlock; afterwards the next owner may already have written
    // its own id.
    if (--section->RecursionCount == 0)
        section->OwningThread = 0;
    static_cast<std::recursive_mutex*>(section->Lock)->unlock();
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    std::shared_ptr<CEventObject> created;
    // The factory runs only for a new object, so manualReset and initialState have no effect on an
    // existing one.
    return OpenOrCreate<CEventObject>(
        name, [&] { return std::make_shared<CEventObject>(manualReset, initialState); }, &created);
}

BOOL SetEvent(HANDLE event) {
    auto e = Lookup<CEventObject>(event);
    if (!e)
        return FALSE;
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    // The signal is a flag, not a count: setting it twice before a wait still releases an
    // auto-reset event once, and it persists if nobody is waiting.
    e->signaled = true;
    plat::NotifyAllLocked();
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    auto e = Lookup<CEventObject>(event);
    if (!e)
        return FALSE;
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    e->signaled = false;
    return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name) {
    DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    std::shared_ptr<CMutexObject> created;
    HANDLE h = OpenOrCreate<CMutexObject>(
        name, [] { return std::make_shared<CMutexObject>(); }, &created);
    if (!created)
        return h;  // an existing object (or a failure): ownership is not requested
    Objects().mutexes.push_back(created);
    // Still under the lock, so no other thread can take the new mutex first.
    if (initialOwner)
        created->Acquire(self);
    // Comes last so that its error code replaces the ERROR_SUCCESS of OpenOrCreate. The handle
    // stays valid either way, and the caller learns of the other process from the last error
    // alone.
    if (name && *name && !TakeMachineWideName(name, &created->lockFd))
        SetLastError(ERROR_ALREADY_EXISTS);
    return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
    auto m = Lookup<CMutexObject>(mutex);
    if (!m)
        return FALSE;
    DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    if (m->owner != self)
        return FailWith(ERROR_NOT_OWNER, FALSE);
    // A mutex taken twice needs two releases; waiters are woken only when the count reaches 0.
    if (--m->recursion == 0) {
        m->owner = 0;
        plat::NotifyAllLocked();
    }
    return TRUE;
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES security, LONG initialCount, LONG maximumCount,
                        LPCWSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        return FailWith(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    }
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    std::shared_ptr<CSemaphoreObject> created;
    return OpenOrCreate<CSemaphoreObject>(
        name, [&] { return std::make_shared<CSemaphoreObject>(initialCount, maximumCount); },
        &created);
}

BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
    auto s = Lookup<CSemaphoreObject>(semaphore);
    if (!s)
        return FALSE;
    if (releaseCount <= 0)
        return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard<std::mutex> lock(plat::SyncMutex());
    // Written as a subtraction because count plus releaseCount could overflow. With maximum 5 and
    // count 3, releasing 3 exceeds the 2 left and fails, changing neither count nor previousCount.
    if (releaseCount > s->maximum - s->count)
        return FailWith(ERROR_TOO_MANY_POSTS, FALSE);
    if (previousCount)
        *previousCount = s->count;
    s->count += releaseCount;
    plat::NotifyAllLocked();
    return TRUE;
}

namespace plat {

DWORD WaitForObjectsLocked(std::unique_lock<std::mutex>& lock, DWORD count,
                           CWaitable* const* objects, bool waitAll, uint64_t deadlineMs,
                           const std::function<bool()>& ready) {
    DWORD self = GetCurrentThreadId();
    DWORD result = WAIT_TIMEOUT;
    // Tests and takes in one step. Until it succeeds, result keeps WAIT_TIMEOUT, which is what a
    // passed deadline returns.
    auto satisfied = [&] {
        if (waitAll) {
            bool all = std::all_of(objects, objects + count,
                                   [&](CWaitable* o) { return o->IsSignaled(self); });
            // Nothing is acquired until all are signalled, so a waiter never holds part of the
            // set. An empty set would pass all_of, hence the count test; it can then end only
            // through ready or the deadline.
            if (all && count > 0) {
                DWORD abandoned = WAIT_FAILED;
                for (DWORD i = 0; i < count; ++i) {
                    // Acquire stands first in the condition because it must run for each object,
                    // even after an abandoned one was found. The lowest abandoned index is
                    // reported.
                    if (objects[i]->Acquire(self) && abandoned == WAIT_FAILED)
                        abandoned = i;
                }
                result = abandoned == WAIT_FAILED ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
                return true;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                if (objects[i]->IsSignaled(self)) {
                    // The lowest signalled index wins, and only that object is taken. An abandoned
                    // mutex at index 2 gives 0x82.
                    result = (objects[i]->Acquire(self) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
                    return true;
                }
            }
        }
        // Asked after the objects, so a signalled object takes precedence.
        if (ready && ready()) {
            result = WAIT_OBJECT_0 + count;
            return true;
        }
        return false;
    };
    WaitUntilLocked(lock, deadlineMs, satisfied);
    return result;
}

}  // namespace plat

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD timeoutMs) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !objects) {
        return FailWith(ERROR_INVALID_PARAMETER, DWORD(WAIT_FAILED));
    }
    // Owns the objects during the wait, so the raw pointers stay valid even if another thread
    // closes a handle.
    std::vector<std::shared_ptr<CWaitable>> held;
    std::vector<CWaitable*> raw;
    for (DWORD i = 0; i < count; ++i) {
        auto w = plat::LookupHandleAs<CWaitable>(objects[i]);
        if (!w)
            return FailWith(ERROR_INVALID_HANDLE, DWORD(WAIT_FAILED));
        // Objects are compared, not handles, so two handles to one object are caught too. A
        // semaphore with count 1 listed twice would pass both tests and then be decremented to -1.
        if (waitAll && std::find(raw.begin(), raw.end(), w.get()) != raw.end()) {
            return FailWith(ERROR_INVALID_PARAMETER, DWORD(WAIT_FAILED));
        }
        raw.push_back(w.get());
        held.push_back(std::move(w));
    }
    // Fixed before the lock is taken, so time spent waiting for the lock counts towards the
    // timeout.
    uint64_t deadline = plat::DeadlineAfter(timeoutMs);
    std::unique_lock<std::mutex> lock(plat::SyncMutex());
    return plat::WaitForObjectsLocked(lock, count, raw.data(), waitAll, deadline, nullptr);
}

DWORD WaitForSingleObject(HANDLE object, DWORD timeoutMs) {
    return WaitForMultipleObjects(1, &object, FALSE, timeoutMs);
}
