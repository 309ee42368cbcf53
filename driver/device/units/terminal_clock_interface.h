// ITerminalClock: the clock source a class 2.0 terminal runs on, which the streams of its
// endpoint set their rates on.
#pragma once

#include "platform/portcls/unknown.h"

// {E2FABFB5-CA88-4F28-AFF8-48505FDC234B}
inline constexpr GUID IID_ITerminalClock = {
    0xE2FABFB5, 0xCA88, 0x4F28, {0xAF, 0xF8, 0x48, 0x50, 0x5F, 0xDC, 0x23, 0x4B}};

struct ITerminalClock : public IUnknown {
    // bCSourceID of the terminal's descriptor; STATUS_INVALID_PARAMETER for a null pointer or a
    // descriptor that is no terminal.
    virtual NTSTATUS GetClockSourceId(PULONG Id) = 0;
};
