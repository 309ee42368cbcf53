#include "driver/adapter/driver_entry.h"

#include "driver/adapter/asio_request_decoder.h"
#include "driver/adapter/functions/endpoint_classes.h"
#include "driver/adapter/usb_adapter.h"
#include "driver/device/asio_private_interface.h"
#include "driver/device/endpoint_stream.h"
#include "driver/device/stream_engine.h"
#include "driver/device/usb_device_interface.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/usb_stream_factory.h"
#include "platform/kernel/os_version.h"

namespace {

// The global strings, built once by DriverEntry and read-only afterwards.
UNICODE_STRING g_asioReference;
UNICODE_STRING g_asioFileName;
UNICODE_STRING g_enumReference;

bool IsAsioFile(PIRP Irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    return file != nullptr && file->FileName.Buffer != nullptr &&
           RtlEqualUnicodeString(&file->FileName, &g_asioFileName, TRUE);
}

// Wakes a started device before its request goes anywhere.
IAudioHal* WakeIfStarted(AdapterExtension* extension) {
    IAudioHal* adapter = StartedAdapter(extension);
    if (adapter != nullptr)
        adapter->WakeDevice();
    return adapter;
}

// A request that comes once the device's removal has begun is refused, not let in.
NTSTATUS RefuseRemoved(PIRP Irp, NTSTATUS status) {
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// Stops the status-interrupt thread and unregisters every endpoint's wave subdevice, up to the
// first failure.
void UnregisterEndpoints(PDEVICE_OBJECT DeviceObject, IAudioHal* adapter, bool report) {
    adapter->StopInterruptThread();
    const ULONG count = adapter->GetEndpointCount();
    for (ULONG index = 0; index < count; index++) {
        IStreamEngine* endpoint = nullptr;
        NTSTATUS status = adapter->GetEndpoint(index, &endpoint);
        if (NT_SUCCESS(status))
            status = endpoint->UnregisterSubdevice(DeviceObject);
        if (!NT_SUCCESS(status)) {
            if (report)
                DbgPrint("Remove Miniport Failed StreamEngine ulIdx = %d\n", index);
            break;
        }
    }
}

// Every endpoint is a stream the audio function made through the endpoint classes. Each lets
// the device go (its transfers and its worker thread end) while the adapter is still whole: a
// worker that is still recovering holds the adapter for a moment, and must not be the one that
// lets it go last.
// The driver's own USB adapter (it answers IUSBDevice), or null for another adapter.
CUSBAdapter* UsbAdapterOf(IAudioHal* adapter) {
    PVOID usb = nullptr;
    if (adapter == nullptr || !NT_SUCCESS(adapter->QueryInterface(IID_IUSBDevice, &usb)) || !usb)
        return nullptr;
    static_cast<PUNKNOWN>(usb)->Release();
    return static_cast<CUSBAdapter*>(adapter);
}

void DetachEndpoints(IAudioHal* adapter) {
    // Only the driver's own USB adapter has endpoint streams.
    if (UsbAdapterOf(adapter) == nullptr)
        return;
    const ULONG count = adapter->GetEndpointCount();
    for (ULONG index = 0; index < count; index++) {
        IStreamEngine* endpoint = nullptr;
        if (NT_SUCCESS(adapter->GetEndpoint(index, &endpoint)) && endpoint)
            static_cast<CEndpointStream*>(static_cast<CStreamEngine*>(endpoint))->Detach();
    }
}

void DisableInterface(UCHAR* enabled, PUNICODE_STRING link) {
    if (*enabled) {
        IoSetDeviceInterfaceState(link, FALSE);
        *enabled = FALSE;
    }
}

void FreeInterface(UCHAR* registered, PUNICODE_STRING link) {
    if (*registered) {
        RtlFreeUnicodeString(link);
        *registered = FALSE;
    }
}

// An ASIO client's create or close reaches the adapter's IAsioPrivate.
NTSTATUS AsioOpenClose(IAudioHal* adapter, PIRP Irp, bool open) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    PVOID face = nullptr;
    NTSTATUS status = adapter->QueryInterface(IID_IAsioPrivate, &face);
    if (NT_SUCCESS(status)) {
        auto* asio = static_cast<PASIOPRIVATE>(face);
        status = open ? asio->Open(file) : asio->Close(file);
        asio->Release();
    }
    if (!NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
        Irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
    }
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCreateOrCloseLocked(PDEVICE_OBJECT DeviceObject, PIRP Irp, bool open,
                                     AdapterExtension* extension) {
    IAudioHal* adapter = WakeIfStarted(extension);
    if (adapter != nullptr && IsAsioFile(Irp))
        return AsioOpenClose(adapter, Irp, open);
    return PcDispatchIrp(DeviceObject, Irp);
}

NTSTATUS DispatchCreateOrClose(PDEVICE_OBJECT DeviceObject, PIRP Irp, bool open) {
    AdapterExtension* extension = GetAdapterExtension(DeviceObject);
    if (extension == nullptr)
        return PcDispatchIrp(DeviceObject, Irp);
    const NTSTATUS locked = IoAcquireRemoveLock(&extension->removeLock, Irp);
    // A close is let through even once the removal has begun, to the port-class driver alone
    // (the adapter is being taken down): refused, the file's port context would never go.
    if (!NT_SUCCESS(locked))
        return open ? RefuseRemoved(Irp, locked) : PcDispatchIrp(DeviceObject, Irp);
    const NTSTATUS status = DispatchCreateOrCloseLocked(DeviceObject, Irp, open, extension);
    IoReleaseRemoveLock(&extension->removeLock, Irp);
    return status;
}

NTSTATUS DispatchDeviceControlLocked(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                     AdapterExtension* extension) {
    IAudioHal* adapter = WakeIfStarted(extension);
    if (adapter == nullptr || !IsAsioFile(Irp))
        return PcDispatchIrp(DeviceObject, Irp);
    // The ASIO client's requests are the adapter's.
    Irp->IoStatus.Information = 0;
    PVOID face = nullptr;
    NTSTATUS status = adapter->QueryInterface(IID_IAsioPrivate, &face);
    if (!NT_SUCCESS(status) || !face) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        AsioRequest request{};
        request.fileObject = stack->FileObject;
        request.code = stack->Parameters.DeviceIoControl.IoControlCode;
        request.buffer = Irp->AssociatedIrp.SystemBuffer;
        request.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        request.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        request.is32Bit = IoIs32bitProcess(Irp) != FALSE;
        request.irp = Irp;
        ULONG_PTR information = 0;
        status = DecodeAsioRequest(static_cast<PASIOPRIVATE>(face), request, &information);
        static_cast<PASIOPRIVATE>(face)->Release();
        // A parked stop is completed when the device is back.
        if (status == STATUS_PENDING)
            return status;
        Irp->IoStatus.Information = information;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchPnpLocked(PDEVICE_OBJECT DeviceObject, PIRP Irp, AdapterExtension* extension) {
    const UCHAR minor = IoGetCurrentIrpStackLocation(Irp)->MinorFunction;
    IAudioHal* adapter = StartedAdapter(extension);
    if (minor != IRP_MN_START_DEVICE && adapter != nullptr)
        adapter->WakeDevice();

    if (minor == IRP_MN_STOP_DEVICE) {
        // A stopped device starts again from scratch with an adapter of its own: the adapter of
        // the last start stops and goes now, as at removal, and the interfaces wait, disabled
        // but registered, for the start to enable them again.
        if (adapter != nullptr) {
            UnregisterEndpoints(DeviceObject, adapter, true);
            DetachEndpoints(adapter);
        }
        DisableInterface(&extension->asioInterfaceEnabled, &extension->asioInterfaceLink);
        DisableInterface(&extension->enumInterfaceEnabled, &extension->enumInterfaceLink);
        const NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
        if (adapter != nullptr) {
            PublishAdapter(extension, nullptr);
            adapter->Release();
        }
        return status;
    }
    if (minor == IRP_MN_SURPRISE_REMOVAL) {
        if (adapter != nullptr)
            UnregisterEndpoints(DeviceObject, adapter, false);
        const NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
        DisableInterface(&extension->asioInterfaceEnabled, &extension->asioInterfaceLink);
        DisableInterface(&extension->enumInterfaceEnabled, &extension->enumInterfaceLink);
        return status;
    }
    return PcDispatchIrp(DeviceObject, Irp);
}

// The removal, once no other request is inside the driver and none can enter.
NTSTATUS RemoveDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, AdapterExtension* extension) {
    PDEVICE_OBJECT lower = extension->lowerDeviceObject;
    IAudioHal* adapter = StartedAdapter(extension);
    if (adapter != nullptr)
        adapter->WakeDevice();
    DisableInterface(&extension->asioInterfaceEnabled, &extension->asioInterfaceLink);
    FreeInterface(&extension->asioInterfaceRegistered, &extension->asioInterfaceLink);
    DisableInterface(&extension->enumInterfaceEnabled, &extension->enumInterfaceLink);
    FreeInterface(&extension->enumInterfaceRegistered, &extension->enumInterfaceLink);
    if (adapter != nullptr) {
        UnregisterEndpoints(DeviceObject, adapter, true);
        DetachEndpoints(adapter);
    }
    // The port-class driver deletes the device object (and this extension) on success.
    const NTSTATUS status = PcDispatchIrp(DeviceObject, Irp);
    if (!NT_SUCCESS(status))
        return status;
    if (lower != nullptr)
        ObDereferenceObject(lower);
    if (adapter != nullptr)
        adapter->Release();
    return status;
}

}  // namespace

AdapterExtension* GetAdapterExtension(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == nullptr || DeviceObject->DeviceExtension == nullptr ||
        DeviceObject->DriverObject == nullptr ||
        DeviceObject->DriverObject->MajorFunction[IRP_MJ_PNP] != DispatchPnp)
        return nullptr;
    return reinterpret_cast<AdapterExtension*>(static_cast<BYTE*>(DeviceObject->DeviceExtension) +
                                               PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    ULONG major = 0, minor = 0;
    const bool supported =
        RtlIsNtDdiVersionAvailable(NTDDI_WINXP) ||
        (PsGetVersion(&major, &minor, nullptr, nullptr), major > 5 || (major == 5 && minor >= 1));
    if (!supported)
        return STATUS_UNSUCCESSFUL;
    // The endpoints' USB streams and wave miniports, before any device can start.
    EndpointClasses classes;
    classes.CreateStream10 = CreateUsbStream10;
    classes.CreateStream10Spdif = CreateUsbStream10Spdif;
    classes.CreateStream20 = CreateUsbStream20;
    classes.CreateWaveMiniport = CKernelLibWaveCyclic::Create;
    SetEndpointClasses(classes);
    const NTSTATUS status = PcInitializeAdapterDriver(DriverObject, RegistryPath, AddDevice);
    if (NT_SUCCESS(status)) {
        DriverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
        DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
        DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
        DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    }
    RtlInitUnicodeString(&g_asioReference, kAsioReferenceString);
    RtlInitUnicodeString(&g_asioFileName, kAsioFileName);
    RtlInitUnicodeString(&g_enumReference, kEnumReferenceString);
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject) {
    PDEVICE_OBJECT lower = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    NTSTATUS status =
        PcAddAdapterDevice(DriverObject, PhysicalDeviceObject, StartAdapterDevice, 20,
                           PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(AdapterExtension));
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(lower);
        return status;
    }
    PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(PhysicalDeviceObject);
    AdapterExtension* extension = GetAdapterExtension(fdo);
    RtlZeroMemory(extension, sizeof(*extension));
    extension->functionalDeviceObject = fdo;
    extension->lowerDeviceObject = lower;
    extension->physicalDeviceObject = PhysicalDeviceObject;
    KeInitializeMutex(&extension->deviceLock, 0);
    IoInitializeRemoveLock(&extension->removeLock, 0, 0, 0);
    ObDereferenceObject(fdo);

    if (NT_SUCCESS(IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_EnumPrivateInterface,
                                             &g_enumReference, &extension->enumInterfaceLink)))
        extension->enumInterfaceRegistered = TRUE;
    status = IoRegisterDeviceInterface(PhysicalDeviceObject, &GUID_AsioPrivateInterface,
                                       &g_asioReference, &extension->asioInterfaceLink);
    if (NT_SUCCESS(status))
        extension->asioInterfaceRegistered = TRUE;
    return status;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return DispatchCreateOrClose(DeviceObject, Irp, true);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return DispatchCreateOrClose(DeviceObject, Irp, false);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    AdapterExtension* extension = GetAdapterExtension(DeviceObject);
    if (extension == nullptr)
        return PcDispatchIrp(DeviceObject, Irp);
    const NTSTATUS locked = IoAcquireRemoveLock(&extension->removeLock, Irp);
    if (!NT_SUCCESS(locked))
        return RefuseRemoved(Irp, locked);
    const NTSTATUS status = DispatchDeviceControlLocked(DeviceObject, Irp, extension);
    // A request the driver keeps (the ASIO stop that waits for D0) holds the lock until it
    // completes: the adapter lets it go then (CUSBAdapter::CompleteParkedStop).
    if (status != STATUS_PENDING)
        IoReleaseRemoveLock(&extension->removeLock, Irp);
    return status;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    AdapterExtension* extension = GetAdapterExtension(DeviceObject);
    if (extension == nullptr)
        return PcDispatchIrp(DeviceObject, Irp);
    const NTSTATUS locked = IoAcquireRemoveLock(&extension->removeLock, Irp);
    if (!NT_SUCCESS(locked))
        return RefuseRemoved(Irp, locked);
    if (IoGetCurrentIrpStackLocation(Irp)->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // The requests already inside finish first; the ones after this are refused. A stop
        // waiting for D0 would wait for ever: it is answered now, and none waits after it.
        if (CUSBAdapter* usb = UsbAdapterOf(StartedAdapter(extension)))
            usb->EndStopWaits();
        IoReleaseRemoveLockAndWait(&extension->removeLock, Irp);
        return RemoveDevice(DeviceObject, Irp, extension);
    }
    const NTSTATUS status = DispatchPnpLocked(DeviceObject, Irp, extension);
    IoReleaseRemoveLock(&extension->removeLock, Irp);
    return status;
}
