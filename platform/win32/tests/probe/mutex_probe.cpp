// The other process of the named-mutex test (sync_test.cpp): started on the same machine root,
// it asks for the mutex by the name and answers by its exit code whether it already existed (0)
// or not (1). A program of its own, so that it is never listed or run as a test.
#include "platform/win32/handle_table.h"
#include "platform/win32/last_error.h"
#include "platform/win32/sync.h"

int main() {
    HANDLE h = CreateMutexW(nullptr, FALSE, u"Single instance");
    const bool existed = h != nullptr && GetLastError() == DWORD(ERROR_ALREADY_EXISTS);
    if (h != nullptr)
        CloseHandle(h);
    return existed ? 0 : 1;
}
