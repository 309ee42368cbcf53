// The calling thread's last-error code (GetLastError/SetLastError), set by the user-mode
// functions of this layer with the codes of platform/common/winerror.h.
#pragma once

#include "platform/common/winerror.h"
#include "platform/win32/windef.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace plat {

// Translates a host errno value into the Win32 code the same failure has on Windows.
DWORD Win32ErrorFromErrno(int error);

// Sets the last error and returns `result`, for one-line failure returns.
template <class T>
T FailWith(DWORD code, T result) {
    SetLastError(code);
    return result;
}

}  // namespace plat
