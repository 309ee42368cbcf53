// Device interfaces: named ways into a device that clients find by class identifier.
//
// A registration is kept in the machine's registry, as Windows keeps it, so it is found again at
// the device's next start and after a restart of the machine:
//   \Registry\Machine\SYSTEM\CurrentControlSet\Control\DeviceClasses\{class}
//     \##?#<instance path with '#' for '\'>#{class}         DeviceInstance = instance path
//           #<reference string>                             SymbolicLink = "\\?\...", and below
//               Device Parameters                           IoOpenDeviceInterfaceRegistryKey
// Whether an interface is enabled is not kept: every interface starts disabled, and the driver
// enables it at each start. Deleting the physical device object disables its interfaces.
//
// Symbolic links have the kernel form "\??\USB#VID_2E7A&PID_0D40&MI_00#6&1a2b&0&0000#{class}\Ref";
// the user-mode form "\\?\..." names the same interface.
#pragma once

#include <string>

#include "platform/kernel/io.h"

// IoGetDeviceInterfaces: list disabled interfaces too.
#define DEVICE_INTERFACE_INCLUDE_NONACTIVE 0x00000001

// Registers (or finds the registration of) an interface of a physical device object. The link
// name is allocated (RtlFreeUnicodeString frees it). STATUS_INVALID_DEVICE_REQUEST for a device
// that is not a physical device object; STATUS_INVALID_PARAMETER for a reference string with a
// path separator.
NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName);
// Enables or disables a registered interface. Enabling an enabled one gives
// STATUS_OBJECT_NAME_EXISTS; disabling a disabled one STATUS_OBJECT_NAME_NOT_FOUND, as for an
// unknown link.
NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);
// The links of a class (of one device when PhysicalDeviceObject is given) as a list of terminated
// strings ended by an empty one, allocated from paged pool (ExFreePool frees it). Only enabled
// interfaces unless Flags has DEVICE_INTERFACE_INCLUDE_NONACTIVE.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject,
                               ULONG Flags, PWSTR* SymbolicLinkList);
// Opens (creating when missing) the interface's "Device Parameters" key.
NTSTATUS IoOpenDeviceInterfaceRegistryKey(PUNICODE_STRING SymbolicLinkName,
                                          ACCESS_MASK DesiredAccess, PHANDLE DeviceInterfaceKey);

// Plug-and-play notification of interface arrival and removal, as the plug-and-play manager tells
// those who registered for a class (and, through them, user mode): each enable and disable of an
// interface of the class, including those of a deleted device, reaches the callback once, at
// PASSIVE_LEVEL, on the thread that changed the state, after the change. A callback must not
// register or unregister notifications.
typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
    EventCategoryReserved,
    EventCategoryHardwareProfileChange,
    EventCategoryDeviceInterfaceChange,
    EventCategoryTargetDeviceChange,
} IO_NOTIFICATION_EVENT_CATEGORY;

// The callback is also called at once for every interface of the class enabled already.
#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001

inline constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};

typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;  // GUID_DEVICE_INTERFACE_ARRIVAL or GUID_DEVICE_INTERFACE_REMOVAL
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName;  // the kernel form; valid during the call only
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;

typedef NTSTATUS (*PDRIVER_NOTIFICATION_CALLBACK_ROUTINE)(PVOID NotificationStructure,
                                                          PVOID Context);

// Only EventCategoryDeviceInterfaceChange is offered (STATUS_NOT_SUPPORTED otherwise);
// EventCategoryData is the interface class. STATUS_INVALID_PARAMETER for a null class, callback
// or entry, or an unknown flag. DriverObject may be null for the machine's own listeners.
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
                                        ULONG EventCategoryFlags, PVOID EventCategoryData,
                                        PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine,
                                        PVOID Context, PVOID* NotificationEntry);
// After it returns the callback is not running and is not called again.
NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry);

namespace plat {

// Inside the layer: resolves a name a client opens. For an enabled interface's link, the physical
// device object (referenced) and the file name "\" + reference string (empty without one); for a
// named device object, the object and an empty file name.
NTSTATUS ResolveDeviceName(PCWSTR name, PDEVICE_OBJECT* device, std::u16string* fileName);
// Inside the layer: a device object is being deleted; its interfaces are disabled.
void DeviceObjectDeleted(PDEVICE_OBJECT device);
// Forgets every enabled interface (the machine is restarting; registrations stay in the registry).
void ResetDeviceInterfaceStates();

}  // namespace plat
