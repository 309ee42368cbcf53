/*
 * Puts the Windows library calls on top of dlopen, dlsym and dlclose. The module handle is the
 * dlopen handle itself, so a handle from LoadLibraryW goes unchanged to the other two.
 */
#include "platform/win32/library_loader.h"

#include <dlfcn.h>

#include <string>

#include "platform/win32/last_error.h"
#include "platform/win32/windows_path.h"

namespace {

// The path must not be null. "C:file" is refused because its third character is no separator.
bool IsAbsolute(const char16_t* path) {
    // "C:\..." or "\\?\C:\...": a drive root is the only start that names one file.
    return (path[0] != 0 && path[1] == u':' && plat::IsPathSeparator(path[2])) ||
           (plat::IsPathSeparator(path[0]) && plat::IsPathSeparator(path[1]));
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR path) {
    if (path == nullptr || !IsAbsolute(path)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string host;
    if (!plat::HostPathOf(path, &host))
        return nullptr;
    // RTLD_NOW makes a library with unresolved functions fail here instead of at a later call, and
    // RTLD_LOCAL keeps its symbols out of later loads.
    void* module = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return static_cast<HMODULE>(module);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* address = dlsym(module, name);
    if (address == nullptr)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

BOOL FreeLibrary(HMODULE module) {
    if (module == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // dlopen counts its loads, so each successful LoadLibraryW needs its own FreeLibrary.
    return dlclose(module) == 0;
}
