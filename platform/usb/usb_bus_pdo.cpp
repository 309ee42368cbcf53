// The PDO's dispatch routines: internal device-control requests (URBs go to the decoders, port
// requests to the port operations), plug-and-play with the bus interface (BusContext: the PDO's
// extension), power, and the refusal of everything else.
#include "platform/kernel/pnp_power.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_bus_internal.h"

namespace plat {

namespace {

// Neither call counts anything. The interface carries a plain pointer to the PDO extension, so
// holding a reference does not prolong that extension's life.
VOID BusInterfaceReference(PVOID) {}
VOID BusInterfaceDereference(PVOID) {}

// Either output may be null and is then skipped. The versions are binary-coded decimal: 0x600 is
// USBDI 6.0 and 0x200 is USB 2.0, reported whatever speed the bus runs at.
VOID BusGetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
    if (version) {
        version->USBDI_Version = 0x600;
        version->Supported_USB_Version = 0x200;
    }
    if (capabilities)
        *capabilities = 0;
}

// This and BusQueryBusInformation exist so that a client calling through the table reaches a
// refusal, not an unfilled pointer.
NTSTATUS BusSubmitIsoOutUrb(PVOID, PURB) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BusQueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BusQueryBusTime(PVOID context, PULONG frame) {
    if (!context || !frame)
        return STATUS_INVALID_PARAMETER;
    *frame = static_cast<UsbBus::PdoExtension*>(context)->bus->CurrentFrame();
    return STATUS_SUCCESS;
}

// A null context answers FALSE, since this signature has no way to return an error.
BOOLEAN BusIsDeviceHighSpeed(PVOID context) {
    return context && static_cast<UsbBus::PdoExtension*>(context)->bus->IsHighSpeed();
}

}  // namespace

// Exactly one party completes the request. SubmitUrb, PortStatus and SubmitIdle are handed the IRP
// and answer for it, perhaps later with STATUS_PENDING; ResetPort and CyclePort only return a
// status, so CompleteNow finishes the IRP here. It must not be touched after that.
NTSTATUS UsbBus::DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
    PdoExtension* pdo = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return pdo->bus->SubmitUrb(pdo, irp,
                                       static_cast<PURB>(stack->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
            return pdo->bus->PortStatus(pdo, irp);
        case IOCTL_INTERNAL_USB_RESET_PORT:
            return CompleteNow(irp, pdo->bus->ResetPort(pdo));
        case IOCTL_INTERNAL_USB_CYCLE_PORT:
            return CompleteNow(irp, pdo->bus->CyclePort(pdo));
        case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
            return pdo->bus->SubmitIdle(pdo, irp);
        default:
            return CompleteNow(irp, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS UsbBus::QueryInterface(PdoExtension* pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& q = stack->Parameters.QueryInterface;
    if (!q.InterfaceType || !IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID))
        return CompleteNow(irp, irp->IoStatus.Status);  // not ours: left as it came
    if (!q.Interface || q.Version > USB_BUSIF_USBDI_VERSION_1)
        return CompleteNow(irp, STATUS_NOT_SUPPORTED);
    // The size demanded follows the version asked for, so a version 0 client may pass a buffer
    // that ends where the V0 structure does.
    const USHORT needed = q.Version == USB_BUSIF_USBDI_VERSION_0
                              ? USHORT(sizeof(USB_BUS_INTERFACE_USBDI_V0))
                              : USHORT(sizeof(USB_BUS_INTERFACE_USBDI_V1));
    if (q.Size < needed)
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    // The V1 structure begins with V0's fields, so one pointer type fills both.
    auto* bi = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    // Size tells the client how many bytes are valid, which may be fewer than it offered.
    bi->Size = needed;
    bi->Version = q.Version;
    bi->BusContext = pdo;
    bi->InterfaceReference = &BusInterfaceReference;
    bi->InterfaceDereference = &BusInterfaceDereference;
    bi->GetUSBDIVersion = &BusGetUsbdiVersion;
    bi->QueryBusTime = &BusQueryBusTime;
    bi->SubmitIsoOutUrb = &BusSubmitIsoOutUrb;
    bi->QueryBusInformation = &BusQueryBusInformation;
    // This field lies past the end of a V0 structure; writing it for version 0 would overrun the
    // client's buffer.
    if (q.Version == USB_BUSIF_USBDI_VERSION_1)
        bi->IsDeviceHighSpeed = &BusIsDeviceHighSpeed;
    return CompleteNow(irp, STATUS_SUCCESS);
}

NTSTATUS UsbBus::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PdoExtension* pdo = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_INTERFACE:
            return pdo->bus->QueryInterface(pdo, irp);
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (caps) {
                caps->Removable = 1;
                caps->SurpriseRemovalOK = 1;
                // Zero means the instance ID is unique only under its parent bus, so the PnP
                // manager qualifies it.
                caps->UniqueID = 0;
            }
            return CompleteNow(irp, STATUS_SUCCESS);
        }
        // These succeed without touching the bus's state or its queued transfers.
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            return CompleteNow(irp, STATUS_SUCCESS);
        default:
            // A minor function not handled here keeps the status it arrived with, as PnP requires
            // of a bus driver.
            return CompleteNow(irp, irp->IoStatus.Status);
    }
}

NTSTATUS UsbBus::DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER &&
        stack->Parameters.Power.Type == ::DevicePowerState) {
        // A device its driver takes out of D0 is suspended on its port.
        PdoExtension* pdo = ExtensionOf(device);
        UsbBus* bus = pdo->bus;
        // The guard ends with this block, so the IRP is completed below without the bus lock held.
        SpinGuard guard(&bus->lock_);
        // An extension that is no longer current must not change the state of the device now on
        // the port. For the current one, D3 sets the flag and D0 clears it.
        if (pdo == bus->current_)
            bus->suspended_ = stack->Parameters.Power.State.DeviceState != PowerDeviceD0;
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        return CompleteNow(irp, STATUS_SUCCESS);
    // Other power requests, such as wait-wake, are refused.
    return CompleteNow(irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS UsbBus::DispatchOther(PDEVICE_OBJECT, PIRP irp) {
    return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace plat
