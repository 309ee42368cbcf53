// CUnitTerminalNode: the pin of a terminal (input terminal code 0, or output terminal code 1 for
// one of the types the terminal can take). It copies the terminal's endpoint kind and jack
// records and the feature record of its kind, and refreshes the jacks when the device reports a
// change (SaveState).
//
// CUnitProcessingNode: the choice among the types of an output terminal that can take two or
// more. A new choice switches the terminal, has the function re-register its endpoints, moves the
// nodes upstream to the new kind's values and is remembered in the settings.
//
// CUnitClockNode: the node of a class 2.0 clock source; rates go to the clock source.
#pragma once

#include "driver/device/nodes/clock_node.h"
#include "driver/device/nodes/pin_node.h"
#include "driver/device/nodes/processing_node.h"

class CUnitTerminalNode : public CPinNode {
public:
    // Code 0 for an input terminal, 1 for an output terminal's type TypeIndex.
    CUnitTerminalNode(ULONG ElementId, ULONG TypeCode, ULONG TypeIndex = 0);

    // STATUS_INSUFFICIENT_RESOURCES for a terminal with no types or more than kMaxTerminalTypes.
    NTSTATUS Bind(PUNKNOWN Terminal, const DeviceFeatureInfo* Info);
    NTSTATUS SaveState() override;

protected:
    // The terminal's jack records of the node's type, into the node.
    NTSTATUS RefreshJacks();

    ITerminal* m_Terminal = nullptr;  // the terminal's face; the terminal outlives its use
    ULONG m_TypeIndex = 0;
};

class CUnitProcessingNode : public CProcessingNode {
public:
    explicit CUnitProcessingNode(ULONG ElementId);

    // The terminal's kinds become the choices; the one in force is the terminal's, replaced by a
    // stored one that is among the choices.
    NTSTATUS Bind(PUNKNOWN Terminal, PDEVICE_OBJECT DeviceObject, IUnknown* Function);

    NTSTATUS GetEndpointKind(PULONG Kind) override;
    NTSTATUS SelectKind(ULONG Kind) override;
    NTSTATUS RestoreState() override;
    NTSTATUS SaveState() override;

protected:
    ITerminal* m_Terminal = nullptr;  // the terminal's face; the terminal outlives its use
    ULONG m_TerminalId = 0;
    IUnknown* m_Function = nullptr;  // not referenced: the function owns the node
    PDEVICE_OBJECT m_DeviceObject = nullptr;
};

class CUnitClockNode : public CClockNode {
public:
    explicit CUnitClockNode(ULONG ElementId);

    NTSTATUS Bind(PUNKNOWN ClockSource, ULONG Count, const ULONG* Rates);
    // The clock source takes the rate first; the node remembers it when it did.
    NTSTATUS SetCurrentRate(ULONG Rate) override;
    NTSTATUS IsClockValid(PULONG Valid) override;

protected:
    IClockSource* m_Clock = nullptr;  // the clock source's face; it outlives its use
};
