// The user-mode registry functions (Reg*) on the machine's registry store, the same store the
// kernel's Zw* functions use: a value written by the driver under \Registry\Machine\X is read here
// under HKEY_LOCAL_MACHINE\X and the other way round.
//
// Predefined keys: HKEY_LOCAL_MACHINE and HKEY_USERS are the two hives; HKEY_CURRENT_USER is the
// simulated user's key below HKEY_USERS (plat::kCurrentUserSid); HKEY_CLASSES_ROOT is
// HKEY_LOCAL_MACHINE\SOFTWARE\Classes. Results are Win32 error codes (winerror.h).
#pragma once

#include "platform/common/winerror.h"
#include "platform/common/wintypes.h"
#include "platform/registry/registry_defs.h"

struct HKEY__ {
    int unused;
};
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = ACCESS_MASK;
using LSTATUS = LONG;
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;

// The predefined keys have the values Windows gives them (sign-extended 32-bit constants).
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCloseKey(HKEY hKey);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
                         LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName,
                      LPDWORD lpReserved, LPWSTR lpClass, LPDWORD lpcchClass,
                      PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);

namespace plat {

// The simulated user whose key HKEY_CURRENT_USER is.
inline constexpr char16_t kCurrentUserSid[] = u"S-1-5-21-1004336348-1177238915-682003330-1001";

// Whether the program runs with administrative rights. Without them (as a panel started by a
// plain user), HKEY_LOCAL_MACHINE is read-only to Reg*: opening or creating a key below it with
// a right to change it, and writing through the predefined handle, fail with
// ERROR_ACCESS_DENIED. Defaults to true; the kernel side is never restricted.
void SetRegistryAdministrator(bool administrator);
bool IsRegistryAdministrator();

// Registry handles open in this process (predefined keys not counted), for leak checks.
size_t OpenRegistryKeyCount();

}  // namespace plat
