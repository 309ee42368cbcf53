// Run-time loading of shared libraries by path, as LoadLibraryW does on Windows. Only a full path
// is loaded: a bare or relative name would be looked up along search paths that another user may
// control, so it is refused. The path is a Windows path on the simulated machine's disk.
#pragma once

#include "platform/win32/windef.h"

using FARPROC = void*;

// The library at the path, or null (GetLastError: ERROR_MOD_NOT_FOUND when it cannot be loaded,
// ERROR_INVALID_PARAMETER for a path that is not absolute).
HMODULE LoadLibraryW(LPCWSTR path);
// The export of that name, or null (ERROR_PROC_NOT_FOUND).
FARPROC GetProcAddress(HMODULE module, const char* name);
BOOL FreeLibrary(HMODULE module);
