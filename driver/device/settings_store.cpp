/*
 * Reads or writes one registry value under the device's driver key, in its Settings subkey or one
 * level below. AccessSettingsValue opens the keys from the top down, each step only if the one
 * before worked, then queries or sets the value and cleans up at a single exit.
 * AccessIndexedSettingsValue appends a number to the value name and passes the request on as
 * binary data. The registry calls require PASSIVE_LEVEL.
 */
#include "driver/device/settings_store.h"

#include <cstddef>

#include "platform/kernel/pnp_power.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/rtl_string.h"

namespace {

constexpr ULONG kSettingsTag = plat::PoolTag("Temp");

// Opens or creates `name` below `parent` (a non-volatile key).
NTSTATUS CreateSubkey(HANDLE parent, PCWSTR name, PHANDLE key) {
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, name);
    OBJECT_ATTRIBUTES attributes;
    // The parent handle makes the name relative to it, and OBJ_KERNEL_HANDLE keeps the new handle
    // out of the current process's handle table.
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               parent, nullptr);
    return ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       nullptr);
}

// The driver software key of the device the object belongs to.
NTSTATUS OpenDriverKey(PDEVICE_OBJECT DeviceObject, PHANDLE key) {
    // Returns the lowest device of the stack, the one IoOpenDeviceRegistryKey expects, with a
    // reference that is dropped below whether or not the key opened.
    PDEVICE_OBJECT physical = IoGetDeviceAttachmentBaseRef(DeviceObject);
    NTSTATUS status =
        IoOpenDeviceRegistryKey(physical, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, key);
    ObDereferenceObject(physical);
    return status;
}

}  // namespace

NTSTATUS AccessSettingsValue(PDEVICE_OBJECT DeviceObject, ULONG Mode, PCWSTR SubkeyName,
                             PCWSTR ValueName, ULONG ValueType, PVOID Buffer, ULONG BufferLength) {
    if (ValueType != REG_SZ && ValueType != REG_BINARY && ValueType != REG_DWORD)
        return STATUS_UNSUCCESSFUL;
    // All start as null so that the cleanup at the end can tell what was really opened or
    // allocated.
    HANDLE driverKey = nullptr, settingsKey = nullptr, subKey = nullptr;
    PVOID block = nullptr;
    NTSTATUS status = OpenDriverKey(DeviceObject, &driverKey);
    // Reads come through here too, so reading from a device without settings creates the empty key
    // and then fails at the value query.
    if (NT_SUCCESS(status))
        status = CreateSubkey(driverKey, u"Settings", &settingsKey);
    if (NT_SUCCESS(status) && SubkeyName != nullptr)
        status = CreateSubkey(settingsKey, SubkeyName, &subKey);
    if (NT_SUCCESS(status)) {
        HANDLE key = subKey != nullptr ? subKey : settingsKey;
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, ValueName);
        if (Mode == kSettingsRead) {
            // Room for the record header and a little more than the caller's buffer, so a value
            // slightly longer than expected is told apart from one far too long.
            ULONG blockLength = BufferLength + 16;
            // The record header takes 12 of the 16 extra bytes. For a 4-byte buffer the block is
            // 20 bytes and has room for 8 bytes of data: a 6-byte value is fetched and then
            // refused by the length check, while a 9-byte one already fails in the query with
            // STATUS_BUFFER_OVERFLOW.
            block = ExAllocatePoolWithTag(PagedPool, blockLength, kSettingsTag);
            if (block == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                ULONG resultLength = 0;
                status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, block, blockLength,
                                         &resultLength);
                if (NT_SUCCESS(status)) {
                    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(block);
                    if (info->DataLength > BufferLength) {
                        status = STATUS_UNSUCCESSFUL;
                    } else {
                        // A shorter value fills only the start of the buffer and its length is not
                        // reported, so the remaining bytes keep what the caller put there.
                        RtlCopyMemory(Buffer, info->Data, info->DataLength);
                    }
                }
            }
        } else if (Mode == kSettingsWrite) {
            status = ZwSetValueKey(key, &name, 0, ValueType, Buffer, BufferLength);
        }
    }
    // Reached on success and on failure once the type is accepted; keys are closed in the reverse
    // order of opening.
    if (subKey != nullptr)
        ZwClose(subKey);
    if (settingsKey != nullptr)
        ZwClose(settingsKey);
    if (driverKey != nullptr)
        ZwClose(driverKey);
    if (block != nullptr)
        ExFreePoolWithTag(block, kSettingsTag);
    return status;
}

NTSTATUS AccessIndexedSettingsValue(PDEVICE_OBJECT DeviceObject, ULONG Mode, PVOID Buffer,
                                    ULONG BufferLength, PCWSTR ValueName, LONG Instance) {
    WCHAR name[kSettingsIndexedNameMax + 1];
    // A name that does not fit is refused rather than cut: a cut name would be another setting.
    NTSTATUS status = RtlStringCbPrintfW(name, sizeof(name), u"%s%d", ValueName, Instance);
    if (!NT_SUCCESS(status))
        return status;
    // No subkey is given, so indexed values sit directly under Settings. A ValueName of "Level"
    // with Instance 3 is kept as "Level3".
    return AccessSettingsValue(DeviceObject, Mode, nullptr, name, REG_BINARY, Buffer, BufferLength);
}
