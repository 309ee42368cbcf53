// The kernel's registry functions (Zw*) on the machine's registry store, the same store the
// user-mode Reg* functions use. "\Registry\Machine\..." is HKEY_LOCAL_MACHINE and
// "\Registry\User\..." is HKEY_USERS of the user-mode side.
//
// Keys are objects of type *CmKeyObjectType: ZwOpenKey / ZwCreateKey put one in a handle table
// and ZwClose closes it. A name is absolute ("\Registry\...") or, with RootDirectory, relative to
// an open key. Names are counted strings; they are checked (even length, within bounds, no NUL,
// no empty component, at most 255 characters per component) before use. Every function runs at
// PASSIVE_LEVEL only, as on Windows.
//
// Information records follow the Windows layouts. A buffer smaller than a record's fixed part
// gets STATUS_BUFFER_TOO_SMALL; one that holds the fixed part but not the names or data gets the
// fixed part and STATUS_BUFFER_OVERFLOW. Either way *ResultLength receives the size needed.
#pragma once

#include <cstddef>

#include "platform/kernel/ntdef.h"
#include "platform/kernel/object.h"
#include "platform/registry/registry_defs.h"

// The information classes are numbers a caller chooses, and any number can arrive: as on
// Windows, the type holds every int (not only the listed values), and the functions refuse the
// numbers they do not know.
typedef enum _KEY_INFORMATION_CLASS : int {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;  // from the start of the record; 0xFFFFFFFF without a class
    ULONG ClassLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;   // bytes
    ULONG MaxClassLen;  // bytes
    ULONG Values;
    ULONG MaxValueNameLen;  // bytes
    ULONG MaxValueDataLen;  // bytes
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

// The key's full path, "\REGISTRY\MACHINE\...".
typedef struct _KEY_NAME_INFORMATION {
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;

typedef enum _KEY_VALUE_INFORMATION_CLASS : int {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;  // from the start of the record, 4-byte aligned after the name
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// ZwCreateKey's disposition values are REG_CREATED_NEW_KEY / REG_OPENED_EXISTING_KEY.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                   POBJECT_ATTRIBUTES ObjectAttributes);
// Creates the last component of the name when it is missing; the keys above it must exist.
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess,
                     POBJECT_ATTRIBUTES ObjectAttributes, ULONG TitleIndex, PUNICODE_STRING Class,
                     ULONG CreateOptions, PULONG Disposition);
// Deletes a key without subkeys (STATUS_CANNOT_DELETE otherwise); the handle stays open and
// further use of it gets STATUS_KEY_DELETED.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass,
                    PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
                       PVOID Data, ULONG DataSize);
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                         PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                             PVOID KeyValueInformation, ULONG Length, PULONG ResultLength);

namespace plat {

enum class RegResult;

// The kernel status for a result of the registry store, as the Zw* functions give it for keys
// (for kernel parts that work on the store directly): STATUS_OBJECT_NAME_NOT_FOUND,
// STATUS_KEY_DELETED, STATUS_OBJECT_NAME_INVALID, STATUS_CANNOT_DELETE, STATUS_NO_MORE_ENTRIES,
// STATUS_REGISTRY_IO_FAILED, ...
NTSTATUS RegistryStatus(RegResult result);

// Opens the key at an absolute registry path ("\Registry\Machine\..."), creating every missing
// key on the way, as the I/O manager and the port driver do for the keys they hand to drivers
// (device keys, interface keys, the driver's software key). `handleAttributes` takes
// OBJ_KERNEL_HANDLE. *disposition (optional) tells whether the last key was created.
NTSTATUS CreateRegistryKeyPath(PCUNICODE_STRING path, ACCESS_MASK desiredAccess,
                               ULONG handleAttributes, PHANDLE keyHandle,
                               PULONG disposition = nullptr);

}  // namespace plat
