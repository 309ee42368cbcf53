/*
 * Keeps one process-wide map from window handles to their records and answers the window look-up,
 * text and window-long calls from it. RegisterWindow adds a record and makes its handle;
 * UnregisterWindow, or ForgetThreadWindowsLocked for a whole thread, takes it out again. The calls
 * outside the namespace work on copies from GetWindowRecord, or change a record in place through
 * UpdateWindowRecord, and turn a failed look-up into a last-error code. The map is touched only
 * under SyncMutex(), and functions ending in Locked expect their caller to hold it.
 */
#include "platform/win32user/window_registry.h"

#include <unistd.h>

#include <cstring>
#include <map>

#include "platform/win32/last_error.h"
#include "platform/win32/thread.h"
#include "platform/win32/user_clock.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/window_backend_interface.h"

namespace plat {

namespace {

struct Windows {
    std::map<uintptr_t, WindowRecord> records;  // handle values grow, so this is creation order
    uintptr_t next = 0x10010;
};

// Guarded by SyncMutex(), like the message queues, so a message and its window are looked up
// together. Never destroyed: threads may post while the process exits.
Windows& Table() {
    static Windows* windows = new Windows;
    return *windows;
}

// The pointer leads into the map: it is good only while the lock is held and the entry is not
// erased.
WindowRecord* FindLocked(HWND hwnd) {
    auto it = Table().records.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == Table().records.end() ? nullptr : &it->second;
}

}  // namespace

HWND RegisterWindow(WindowRecord record) {
    if (!record.threadId)
        record.threadId = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(SyncMutex());
    // A queue is set up only for the calling thread; a record that names another thread gets none
    // here.
    if (record.threadId == GetCurrentThreadId())
        EnsureQueueLocked();
    // Handles go 0x10010, 0x10012, 0x10014 and are not reused after a window goes, so a stale
    // handle does not reach a newer window. Staying even keeps them apart from
    // kOtherProgramsWindow, 0x10001.
    uintptr_t value = Table().next;
    Table().next += 2;
    Table().records.emplace(value, std::move(record));
    return reinterpret_cast<HWND>(value);
}

bool UnregisterWindow(HWND hwnd) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowRecord* record = FindLocked(hwnd);
    if (!record)
        return false;
    // Must come before the erase, since `record` points into the entry and its threadId is read
    // here.
    PurgeWindowLocked(hwnd, record->threadId);
    Table().records.erase(reinterpret_cast<uintptr_t>(hwnd));
    NotifyAllLocked();
    return true;
}

// Takes no lock itself: SyncMutex() is not recursive, so locking again under the caller's hold
// would deadlock.
void ForgetThreadWindowsLocked(DWORD threadId) {
    std::erase_if(Table().records,
                  [&](const auto& entry) { return entry.second.threadId == threadId; });
}

// Copies the whole record under the lock, so the caller can read it afterwards while other threads
// change or remove the window. A null `record` only tests that the handle exists.
bool GetWindowRecord(HWND hwnd, WindowRecord* record) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowRecord* found = FindLocked(hwnd);
    if (!found)
        return false;
    if (record)
        *record = *found;
    return true;
}

// `change` runs with SyncMutex() held, so it must not call anything that takes that lock,
// GetWindowRecord included. It is not called for an unknown handle.
bool UpdateWindowRecord(HWND hwnd, const std::function<void(WindowRecord&)>& change) {
    std::lock_guard<std::mutex> lock(SyncMutex());
    WindowRecord* found = FindLocked(hwnd);
    if (!found)
        return false;
    change(*found);
    return true;
}

std::vector<HWND> TopLevelWindows() {
    std::lock_guard<std::mutex> lock(SyncMutex());
    std::vector<HWND> list;
    for (const auto& [value, record] : Table().records) {
        // Only `parent` counts: a window with an owner but no parent is still top-level.
        if (!record.parent)
            list.push_back(reinterpret_cast<HWND>(value));
    }
    return list;
}

HWND CreateHeadlessWindow(WNDPROC proc, LPCWSTR title, LPCWSTR className) {
    WindowRecord record;
    record.proc = proc;
    record.title = title ? title : u"";
    record.className = className ? className : u"";
    return RegisterWindow(std::move(record));
}

BOOL DestroyHeadlessWindow(HWND hwnd) {
    if (!UnregisterWindow(hwnd))
        return FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    return TRUE;
}

}  // namespace plat

namespace {

// Runs a read of a window's record; false (and ERROR_INVALID_WINDOW_HANDLE) for a stale handle.
bool ReadWindow(HWND hwnd, plat::WindowRecord* record) {
    if (plat::GetWindowRecord(hwnd, record))
        return true;
    return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, false);
}

}  // namespace

BOOL IsWindow(HWND hwnd) {
    // Skips ReadWindow, so a false answer is not reported as ERROR_INVALID_WINDOW_HANDLE.
    return plat::GetWindowRecord(hwnd, nullptr) ? TRUE : FALSE;
}

DWORD GetCurrentProcessId() {
    return DWORD(getpid());
}

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
    plat::WindowRecord record;
    // kOtherProgramsWindow has no record, so it fails here like a stale handle.
    if (!ReadWindow(hwnd, &record))
        return 0;
    if (processId)
        *processId = GetCurrentProcessId();
    return record.threadId;
}

HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
    for (HWND hwnd : plat::TopLevelWindows()) {
        plat::WindowRecord record;
        // The list is a snapshot and the lock is released between calls, so a window may have gone
        // since; it is passed over. Among several matches the oldest window wins.
        if (!plat::GetWindowRecord(hwnd, &record))
            continue;
        if (className && record.className != className)
            continue;
        if (windowName && record.title != windowName)
            continue;
        return hwnd;
    }
    // Another program's window can only be named: its handle stands for it, but no call of this
    // program's window layer acts on it.
    if (!className && windowName && plat::WindowBackend().OtherProgramHasWindow(windowName))
        return plat::kOtherProgramsWindow;
    // Finding nothing is not an error, hence null with ERROR_SUCCESS.
    return plat::FailWith(ERROR_SUCCESS, HWND(nullptr));
}

int GetWindowTextW(HWND hwnd, LPWSTR text, int maxCount) {
    if (!text || maxCount <= 0)
        return 0;
    plat::WindowRecord record;
    // Done before the look-up, so a stale handle leaves an empty string in the buffer.
    text[0] = 0;
    if (!ReadWindow(hwnd, &record))
        return 0;
    // Leaves room for the terminator: a 5-unit title with maxCount 6 is copied whole, while with
    // maxCount 5 the test 5 < 5 fails and 4 units are copied, the zero going to text[4].
    size_t n = record.title.size() < size_t(maxCount) ? record.title.size() : size_t(maxCount - 1);
    memcpy(text, record.title.data(), n * sizeof(char16_t));
    text[n] = 0;
    return int(n);
}

int GetWindowTextLengthW(HWND hwnd) {
    plat::WindowRecord record;
    return ReadWindow(hwnd, &record) ? int(record.title.size()) : 0;
}

BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
    // A null text clears the title.
    std::u16string title = text ? text : u"";
    if (!plat::UpdateWindowRecord(hwnd, [&](plat::WindowRecord& r) { r.title = title; })) {
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, FALSE);
    }
    return TRUE;
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    plat::WindowRecord record;
    if (!ReadWindow(hwnd, &record))
        return 0;
    switch (index) {
        case GWLP_WNDPROC:
            return reinterpret_cast<LONG_PTR>(record.proc);
        case GWLP_USERDATA:
            return record.userData;
        case GWLP_HWNDPARENT:
            // Despite its name, this index reads the owner; `parent` is not reachable through it.
            return reinterpret_cast<LONG_PTR>(record.owner);
        default:
            return plat::FailWith(ERROR_INVALID_INDEX, LONG_PTR(0));
    }
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    LONG_PTR previous = 0;
    bool validIndex = true;
    // Old value and new are swapped under one hold of the lock, so `previous` is exactly what was
    // replaced. The lambda only notes a bad index; the error is set after the lock is released.
    bool found = plat::UpdateWindowRecord(hwnd, [&](plat::WindowRecord& r) {
        switch (index) {
            case GWLP_WNDPROC:
                previous = reinterpret_cast<LONG_PTR>(r.proc);
                r.proc = reinterpret_cast<WNDPROC>(value);
                break;
            case GWLP_USERDATA:
                previous = r.userData;
                r.userData = value;
                break;
            case GWLP_HWNDPARENT:
                previous = reinterpret_cast<LONG_PTR>(r.owner);
                r.owner = reinterpret_cast<HWND>(value);
                break;
            default:
                validIndex = false;
        }
    });
    if (!found)
        return plat::FailWith(ERROR_INVALID_WINDOW_HANDLE, LONG_PTR(0));
    if (!validIndex)
        return plat::FailWith(ERROR_INVALID_INDEX, LONG_PTR(0));
    // The previous value may itself be 0, so the cleared last error tells that success from a
    // failure.
    SetLastError(ERROR_SUCCESS);
    return previous;
}
