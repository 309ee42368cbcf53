// The driver's outermost frame: DriverEntry, AddDevice with the driver's part of the device
// extension, and the create, close, device-control and plug-and-play hooks that run in front of
// the port-class driver. Two private device interfaces are registered for every device: the
// ASIO interface (the ASIO client's requests) and the enumeration interface (how configuration
// clients find the device).
#pragma once

#include "contract/device_interface_classes.h"
#include "driver/device/audio_hal.h"
#include "platform/portcls/portcls.h"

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
    // The device lock (CAudioHal::GetDeviceLock), made when the device is added.
    KMUTEX deviceLock;
    // Held by every request inside the driver's dispatch routines: the removal waits for them
    // before it takes the device down, and refuses the ones that come after it began.
    IO_REMOVE_LOCK removeLock;
};

// The adapter of a started device, or null. A client's create may come while the start is
// still registering subdevices, so the start publishes the adapter only when it is whole.
inline IAudioHal* StartedAdapter(const AdapterExtension* extension) {
    return __atomic_load_n(&extension->adapter, __ATOMIC_ACQUIRE);
}
inline void PublishAdapter(AdapterExtension* extension, IAudioHal* adapter) {
    __atomic_store_n(&extension->adapter, adapter, __ATOMIC_RELEASE);
}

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
