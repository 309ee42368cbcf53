// The process's table of kernel-object handles (files, find searches, events, mutexes,
// semaphores, threads). A handle keeps its object alive until CloseHandle; a call that is
// using an object keeps it alive too, so closing a handle on another thread is safe.
#pragma once

#include <memory>

#include "platform/win32/windef.h"

namespace plat {

class CWin32Object {
public:
    virtual ~CWin32Object() = default;
};

HANDLE InsertHandle(std::shared_ptr<CWin32Object> object);
std::shared_ptr<CWin32Object> LookupHandle(HANDLE handle);
// Removes the handle; false when it is not in the table.
bool RemoveHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

}  // namespace plat

// Closes a kernel-object handle (window handles are not in this table).
BOOL CloseHandle(HANDLE handle);
