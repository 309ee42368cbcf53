// The class 2.0 input and output terminals. They do the job of the class 1.0 ones
// (terminal10.h) with class 2.0's controls: the connector control of the descriptor's bmControls
// says whether the terminal has jacks at all, its CUR tells which channels are plugged in, and the
// maker's terminal-type and jack-description controls are class requests (CUR and RANGE of
// controls 8 and 0x02FF). A terminal that declares the connector control must describe its
// jacks: a failed read fails its start. A terminal names the clock source it runs on
// (ITerminalClock).
#pragma once

#include "driver/device/units/terminal10.h"
#include "driver/device/units/terminal_clock_interface.h"

// Pool tag of the class 2.0 units and their buffers ("UA20").
#define UAC20_TAG ((ULONG)0x30324155)

class CInputTerminal20 : public CInputTerminal10, public ITerminalClock {
public:
    // Up to bmControls.
    static constexpr ULONG kMinimumLength = 16;

    explicit CInputTerminal20(ULONG ProvisionalId);

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetClockSourceId(PULONG Id) override;
    NTSTATUS GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);
    // Only the connector control (selector 2, channel 0) is reported by a terminal.
    NTSTATUS ReadStatusChange(ULONG ControlSelector, ULONG Channel, PULONG NodeId) override;

    bool HasConnector() const;

protected:
    bool HasJackControls() const override;
};

class COutputTerminal20 : public COutputTerminal10, public ITerminalClock {
public:
    // Up to bmControls.
    static constexpr ULONG kMinimumLength = 11;

    explicit COutputTerminal20(ULONG ProvisionalId);

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetClockSourceId(PULONG Id) override;
    NTSTATUS GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);
    // The connector (2) and the terminal type (8): a new type becomes the kind in force, and the
    // type choice and the pins refresh themselves.
    NTSTATUS ReadStatusChange(ULONG ControlSelector, ULONG Channel, PULONG NodeId) override;

    bool HasConnector() const;

protected:
    bool HasTypeControls() const override;
};
