// IUSBDevice: the USB side of the device as the adapter offers it to the whole device model.
// Every unit, node, interrupt thread and USB stream reaches the headset through it: the
// configuration, synchronous URBs, the lower driver for asynchronous requests, the bus's frame
// number, and the port checks.
#pragma once

#include "platform/kernel/io.h"
#include "platform/portcls/unknown.h"
#include "platform/usb/usb.h"

// {4E0BFAF2-66CC-40AC-8203-C3C4D08CD4FF}
inline constexpr GUID IID_IUSBDevice = {
    0x4E0BFAF2, 0x66CC, 0x40AC, {0x82, 0x03, 0xC3, 0xC4, 0xD0, 0x8C, 0xD4, 0xFF}};

struct IUSBDevice : public IUnknown {
    // The whole configuration descriptor (owned by the adapter), null before it was read.
    virtual PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() = 0;
    virtual USBD_CONFIGURATION_HANDLE GetConfigurationHandle() = 0;
    virtual UCHAR GetControlInterfaceNumber() = 0;
    virtual NTSTATUS SetDeviceConnected(BOOLEAN Connected) = 0;
    // Passes a request to the lower device object; its status. DISPATCH_LEVEL allowed.
    virtual NTSTATUS CallLowerDriver(PIRP Irp) = 0;
    // Submits a URB and waits for it (PASSIVE_LEVEL): at most 0.5 s, then the request is
    // cancelled and waited for. STATUS_UNSUCCESSFUL at once once the device is found gone.
    virtual NTSTATUS SubmitUrbSync(PURB Urb) = 0;
    // Stores the bus's current frame number (0 when it cannot be had) and always reports
    // STATUS_INVALID_PARAMETER: callers use only the out value. DISPATCH_LEVEL allowed.
    virtual NTSTATUS GetCurrentFrameNumber(PULONG FrameNumber) = 0;
    // A request with room for the adapter and the stack below it, or null.
    virtual PIRP AllocateIrp() = 0;
    virtual NTSTATUS FreeIrp(PIRP Irp) = 0;
    virtual BOOLEAN IsHighSpeed() = 0;
    // True when the device is gone, false while it is connected (PASSIVE_LEVEL).
    virtual BOOLEAN CheckPortConnected() = 0;
    // Cycles the port, once per adapter; true when the device is gone (PASSIVE_LEVEL).
    virtual BOOLEAN CyclePort() = 0;
    virtual PDEVICE_OBJECT GetLowerDeviceObject() = 0;
    // The activity count of selective suspend; the new count.
    virtual LONG AddActivity() = 0;
    virtual LONG ReleaseActivity() = 0;
    // Creates the USB audio function object.
    virtual NTSTATUS CreateDeviceFunction() = 0;
};
using PUSBDEVICE = IUSBDevice*;
