// Plug and play and power: device nodes of physical device objects and their registry keys,
// device properties, device capabilities, and power requests.
//
// A bus driver (the simulated USB hub) creates a physical device object and gives it a device
// node with plat::SetDeviceNode: the instance path and the ids the device reports. The node lives
// in the machine's registry as Windows keeps it, so it survives restarts:
//   \Registry\Machine\SYSTEM\CurrentControlSet\Enum\<instance path>: the device key
//     (HardwareID, CompatibleIDs, Driver, ClassGUID, Service, DeviceDesc, Mfg, FriendlyName);
//   its subkey "Device Parameters": PLUGPLAY_REGKEY_DEVICE;
//   ...\Hardware Profiles\Current\System\CurrentControlSet\Enum\<instance path>:
//     PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_CURRENT_HWPROFILE;
//   ...\Control\Class\{class}\NNNN: PLUGPLAY_REGKEY_DRIVER.
// The driver key's number is chosen once per device instance and kept in the device key's
// "Driver" value.
//
// Power: PoRequestPowerIrp sends a power request to the top of a device's stack and calls the
// requester's routine when it completes; PoSetPowerState records a device's state.
#pragma once

#include <string>
#include <vector>

#include "platform/kernel/io.h"

typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyBootConfigurationTranslated = 4,
    DevicePropertyClassName = 5,
    DevicePropertyClassGuid = 6,
    DevicePropertyDriverKeyName = 7,
    DevicePropertyManufacturer = 8,
    DevicePropertyFriendlyName = 9,
    DevicePropertyLocationInformation = 10,
    DevicePropertyPhysicalDeviceObjectName = 11,
    DevicePropertyBusTypeGuid = 12,
    DevicePropertyLegacyBusType = 13,
    DevicePropertyBusNumber = 14,
    DevicePropertyEnumeratorName = 15,
    DevicePropertyAddress = 16,
    DevicePropertyUINumber = 17,
    DevicePropertyInstallState = 18,
    DevicePropertyRemovalPolicy = 19,
} DEVICE_REGISTRY_PROPERTY;

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4

#define DO_BUS_ENUMERATED_DEVICE 0x00001000

// What a device can do, as its stack reports to IRP_MN_QUERY_CAPABILITIES. SurpriseRemovalOK is
// bit 9 of the flag word that follows Size and Version.
typedef struct _DEVICE_CAPABILITIES {
    USHORT Size;
    USHORT Version;
    ULONG DeviceD1 : 1;
    ULONG DeviceD2 : 1;
    ULONG LockSupported : 1;
    ULONG EjectSupported : 1;
    ULONG Removable : 1;
    ULONG DockDevice : 1;
    ULONG UniqueID : 1;
    ULONG SilentInstall : 1;
    ULONG RawDeviceOK : 1;
    ULONG SurpriseRemovalOK : 1;
    ULONG WakeFromD0 : 1;
    ULONG WakeFromD1 : 1;
    ULONG WakeFromD2 : 1;
    ULONG WakeFromD3 : 1;
    ULONG HardwareDisabled : 1;
    ULONG NonDynamic : 1;
    ULONG WarmEjectSupported : 1;
    ULONG NoDisplayInUI : 1;
    ULONG Reserved1 : 1;
    ULONG WakeFromInterrupt : 1;
    ULONG SecureDevice : 1;
    ULONG ChildOfVgaEnabledBridge : 1;
    ULONG DecodeIoOnBoot : 1;
    ULONG Reserved : 9;
    ULONG Address;
    ULONG UINumber;
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    SYSTEM_POWER_STATE SystemWake;
    DEVICE_POWER_STATE DeviceWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
} DEVICE_CAPABILITIES;

// Device properties of a physical device object. STATUS_BUFFER_TOO_SMALL with the needed size in
// *ResultLength when the buffer is short; STATUS_INVALID_DEVICE_REQUEST for a device without a
// device node (not a physical device object).
NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength);
// Opens (creating when missing) the device's hardware or driver key; a handle for the Zw*
// registry functions.
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType,
                                 ACCESS_MASK DesiredAccess, PHANDLE DeviceRegKey);

using REQUEST_POWER_COMPLETE = VOID(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                    POWER_STATE PowerState, PVOID Context,
                                    PIO_STATUS_BLOCK IoStatus);
using PREQUEST_POWER_COMPLETE = REQUEST_POWER_COMPLETE*;

// Sends IRP_MN_SET_POWER, IRP_MN_QUERY_POWER or IRP_MN_WAIT_WAKE for a device power state to
// the top of the stack of `DeviceObject` (a physical device object). The completion function
// runs when the request completes; the request is freed afterwards. STATUS_PENDING when sent.
NTSTATUS PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                           PREQUEST_POWER_COMPLETE CompletionFunction, PVOID Context, PIRP* Irp);
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State);
VOID PoStartNextPowerIrp(PIRP Irp);
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);

namespace plat {

// The device-class identifier of audio, video and game controllers, where the headset's driver
// key lives.
inline constexpr GUID kMediaClassGuid = {
    0x4D36E96C, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

struct DeviceNodeInfo {
    // The device id (one of the hardware ids, as the USB enumerator makes it), '\', the instance
    // id: "USB\VID_2E7A&PID_0D40&MI_00\6&1A2B3C4D&0&0000".
    std::u16string instancePath;
    std::vector<std::u16string> hardwareIds;  // most specific first
    std::vector<std::u16string> compatibleIds;
    GUID classGuid = kMediaClassGuid;
    std::u16string service;       // the driver's service name, e.g. "TOLVANMZ4"
    std::u16string description;   // DeviceDesc
    std::u16string manufacturer;  // Mfg
};

// Makes `pdo` the physical device object of a device node and records the node in the registry
// (keeping what an earlier start of the same instance stored there). STATUS_INVALID_PARAMETER
// for an empty or malformed instance path or no hardware id.
NTSTATUS SetDeviceNode(PDEVICE_OBJECT pdo, const DeviceNodeInfo& info);
// The instance path of a physical device object; empty for other devices.
std::u16string DeviceInstancePath(PDEVICE_OBJECT device);
// The device's current power state as its driver last set it.
DEVICE_POWER_STATE DevicePowerState(PDEVICE_OBJECT device);

// Sends a plug-and-play request to the top of a device's stack as the plug-and-play manager does
// (the status starts as STATUS_NOT_SUPPORTED) and waits for it; PASSIVE_LEVEL. `parameters` (may
// be null) gives the stack location's Parameters. The final status; *information (optional)
// receives IoStatus.Information.
NTSTATUS SendPnpRequest(PDEVICE_OBJECT device, UCHAR minorFunction,
                        const IO_STACK_LOCATION* parameters, ULONG_PTR* information = nullptr);
// IRP_MN_QUERY_CAPABILITIES with a record prepared as the plug-and-play manager prepares it.
NTSTATUS QueryDeviceCapabilities(PDEVICE_OBJECT device, PDEVICE_CAPABILITIES capabilities);

// Inside the layer: drops a device object's node when the object goes.
void ReleaseDeviceNode(PDEVICE_OBJECT device);
// Inside the layer: the physical device object that has a node for this instance now (no
// reference), or null.
PDEVICE_OBJECT FindDeviceByInstancePath(const std::u16string& instancePath);
// Inside the layer: opens or creates a key below \Registry\Machine (with its parents) for the
// Zw* registry functions.
NTSTATUS CreateMachineKeyHandle(const std::u16string& path, ACCESS_MASK access, PHANDLE handle);
// Registry paths below \Registry\Machine.
std::u16string EnumKeyPath(const std::u16string& instancePath);
std::u16string GuidText(const GUID& guid);  // "{4D36E96C-E325-11CE-BFC1-08002BE10318}"

}  // namespace plat
