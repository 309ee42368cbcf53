// The driver's settings store: values under the subkey "Settings" of the device's driver (software)
// key, or under a further subkey of "Settings". Every setting the driver keeps across restarts is
// read and written through these two routines.
#pragma once

#include "platform/kernel/io.h"

// Modes of AccessSettingsValue.
inline constexpr ULONG kSettingsRead = 1;
inline constexpr ULONG kSettingsWrite = 2;

// The longest value name AccessIndexedSettingsValue composes, in characters.
inline constexpr ULONG kSettingsIndexedNameMax = 49;

// Reads or writes one value. `DeviceObject` is the functional device object (any device of the
// stack will do); `SubkeyName` may be null. Value types 1 (REG_SZ), 3 (REG_BINARY) and 4
// (REG_DWORD) are accepted; the type is used when writing, reading does not compare it.
// A read copies the stored bytes to the start of the buffer (a shorter value overwrites only its
// own length) and fails without touching the buffer when the stored value is longer than it:
// STATUS_BUFFER_OVERFLOW when the value does not even fit the buffer plus 16 bytes, else
// STATUS_UNSUCCESSFUL. A missing value gives STATUS_OBJECT_NAME_NOT_FOUND. Another type is refused
// with STATUS_UNSUCCESSFUL before any key is opened; another mode does nothing after opening.
NTSTATUS AccessSettingsValue(PDEVICE_OBJECT DeviceObject, ULONG Mode, PCWSTR SubkeyName,
                             PCWSTR ValueName, ULONG ValueType, PVOID Buffer, ULONG BufferLength);

// The same for a REG_BINARY value directly under "Settings" whose name is `ValueName` followed by
// the decimal instance number ("%s%d"): an endpoint's instance is its kind << 8 plus its index.
NTSTATUS AccessIndexedSettingsValue(PDEVICE_OBJECT DeviceObject, ULONG Mode, PVOID Buffer,
                                    ULONG BufferLength, PCWSTR ValueName, LONG Instance);
