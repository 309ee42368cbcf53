// The port-class adapter's power interface: the port-class driver tells the adapter of device
// power changes through it, and asks it first.
#pragma once

#include "platform/kernel/io.h"
#include "platform/portcls/unknown.h"

// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
inline constexpr GUID IID_IAdapterPowerManagement = {
    0x793417D0, 0x35FE, 0x11D1, {0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1, 0xB0}};

struct IAdapterPowerManagement : public IUnknown {
    // The device has entered NewState (a device power state).
    virtual void PowerChangeState(POWER_STATE NewState) = 0;
    // Whether the device may enter NewStateQuery.
    virtual NTSTATUS QueryPowerChangeState(POWER_STATE NewStateQuery) = 0;
    // Adjusts the capabilities the stack reports.
    virtual NTSTATUS QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) = 0;
};
using PADAPTERPOWERMANAGEMENT = IAdapterPowerManagement*;
