// The driver's outermost frame: DriverEntry, AddDevice with the driver's part of the device
// extension, and the create, close, device-control and plug-and-play hooks that run in front of
// the port-class driver. Two private device interfaces are registered for every device: the
// ASIO interface (the ASIO client's requests) and the enumeration interface (how configuration
// clients find the device).
#pragma once

#include "driver/device/audio_hal.h"
#include "platform/portcls/portcls.h"

// {405D00C4-25F6-46C5-928A-C208D19BA95E}
inline constexpr GUID GUID_AsioPrivateInterface = {
    0x405D00C4, 0x25F6, 0x46C5, {0x92, 0x8A, 0xC2, 0x08, 0xD1, 0x9B, 0xA9, 0x5E}};
// {075E194A-0067-4B96-8E3E-B1EC22B5A25C}
inline constexpr GUID GUID_EnumPrivateInterface = {
    0x075E194A, 0x0067, 0x4B96, {0x8E, 0x3E, 0xB1, 0xEC, 0x22, 0xB5, 0xA2, 0x5C}};

inline constexpr char16_t kAsioReferenceString[] = u"QZASIOPrivateInterface";
inline constexpr char16_t kAsioFileName[] = u"\\QZASIOPrivateInterface";
inline constexpr char16_t kEnumReferenceString[] = u"QZEnumPrivateInterface";

// Endpoint kinds that name subdevices (index 0 to 21).
inline constexpr ULONG kEndpointKindSlots = 22;

// The driver's part of the functional device object's extension, after the port-class part.
struct AdapterExtension {
    IAudioHal* adapter;  // set by a successful start; one reference
    PDEVICE_OBJECT functionalDeviceObject;
    PDEVICE_OBJECT lowerDeviceObject;  // one object reference until removal
    PDEVICE_OBJECT physicalDeviceObject;
    UCHAR renderNameCount[kEndpointKindSlots];
    UCHAR captureNameCount[kEndpointKindSlots];
    UCHAR asioInterfaceRegistered;
    UNICODE_STRING asioInterfaceLink;
    UCHAR asioInterfaceEnabled;
    UCHAR enumInterfaceRegistered;
    UNICODE_STRING enumInterfaceLink;
    UCHAR enumInterfaceEnabled;
};

// The driver's part of a device's extension (null for a device that is not the driver's FDO).
AdapterExtension* GetAdapterExtension(PDEVICE_OBJECT DeviceObject);

// The start-device routine handed to the port-class driver (the adapter start-up).
NTSTATUS StartAdapterDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp);
