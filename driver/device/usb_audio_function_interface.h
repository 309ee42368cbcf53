// IUSBAudioFunction: the parsing and endpoint interface of a USB audio function object (the
// adapter answers it for the function it aggregates). The terminal-type choice uses it to have
// the endpoints re-evaluated and to reach the device's callback object.
#pragma once

#include "platform/kernel/callback.h"
#include "platform/portcls/unknown.h"
#include "platform/usb/usb.h"

// {B00C6788-253F-4638-9460-336A8BE6EE9A}
inline constexpr GUID IID_IUSBAudioFunction = {
    0xB00C6788, 0x253F, 0x4638, {0x94, 0x60, 0x33, 0x6A, 0x8B, 0xE6, 0xEE, 0x9A}};

struct IUSBAudioFunction : public IUnknown {
    // Re-registers every endpoint whose terminal type changed (TerminalId: the terminal that
    // changed; only some functions use it).
    virtual NTSTATUS UpdateEndpoints(ULONG TerminalId) = 0;
    // The device's callback object; STATUS_UNSUCCESSFUL for a null pointer.
    virtual NTSTATUS GetNotificationCallback(PCALLBACK_OBJECT* Callback) = 0;
    // Length: the bytes from the interface descriptor to the end of the configuration.
    virtual NTSTATUS ParseControlInterface(PUSB_INTERFACE_DESCRIPTOR Interface, ULONG Length) = 0;
    virtual NTSTATUS ParseStreamingInterfaces(PUSB_CONFIGURATION_DESCRIPTOR Configuration,
                                              PUSB_INTERFACE_DESCRIPTOR Interface,
                                              ULONG Length) = 0;
    // Replays the device state a function keeps of its own after the device returns to D0.
    virtual NTSTATUS ApplyDeviceState() = 0;
};
using PUSBAUDIOFUNCTION = IUSBAudioFunction*;
