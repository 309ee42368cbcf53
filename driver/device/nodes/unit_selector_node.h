// CUnitSelectorNode: the selector node of a selector unit. Its inputs are the unit's (source ids
// wired by the function); the input in force goes to the device, the settings and the listeners.
//
// CUnitSumNode: the sum node of a mixer unit, with as many sources as the unit has inputs.
#pragma once

#include "driver/device/nodes/mux_node.h"
#include "driver/device/nodes/pin_node.h"

class CUnitSelectorNode : public CMuxNode {
public:
    explicit CUnitSelectorNode(ULONG ElementId);

    // The unit's input count gives the node as many sources (0 until wired); the input in force
    // is the unit's, replaced by a stored one (an input above the count is lowered to it).
    NTSTATUS Bind(PUNKNOWN Unit, PDEVICE_OBJECT DeviceObject);

    // STATUS_INVALID_PARAMETER unless 1 <= Input <= the input count.
    NTSTATUS SetSource(ULONG Input) override;
    NTSTATUS RestoreState() override;
    NTSTATUS SaveState() override;

protected:
    ISelectorNode* m_Unit = nullptr;  // the unit's face; the unit outlives its use
    PDEVICE_OBJECT m_DeviceObject = nullptr;
};

class CUnitSumNode : public CSumNode {
public:
    explicit CUnitSumNode(ULONG ElementId);

    // As many sources (0 until wired) as the mixer unit has.
    NTSTATUS Bind(ITopologyElement* Unit);
};

// A list of Count zero ids set as an element's sources (the function wires them later).
NTSTATUS SetUnwiredSources(ITopologyElement* Element, ULONG Count);
