// IMiniportPrivate: what the device's topology miniport and every wave miniport tell the rest of
// the driver: the name of their subdevice, and the pin at which an element of the device model
// meets their filter.
#pragma once

#include "platform/portcls/unknown.h"

// {1C704CEB-6111-4878-A9AF-0575E1C79F76}
inline constexpr GUID IID_IMiniportPrivate = {
    0x1C704CEB, 0x6111, 0x4878, {0xA9, 0xAF, 0x05, 0x75, 0xE1, 0xC7, 0x9F, 0x76}};

struct IMiniportPrivate : public IUnknown {
    // The topology miniport: the pin of the terminal with that element id (cleared first;
    // STATUS_UNSUCCESSFUL when there is none). A wave miniport: the element id of its endpoint's
    // streaming terminal, or *Result unchanged when it has none; always success.
    virtual NTSTATUS GetConnectionPin(ULONG ElementId, PULONG Result) = 0;
    // The name the subdevice is registered under; STATUS_INVALID_PARAMETER for a null pointer.
    virtual NTSTATUS GetSubdeviceName(PWSTR* Name) = 0;
};
using PMINIPORTPRIVATE = IMiniportPrivate*;
