// CPinNode: the terminal pins of the topology filter (input terminal code 0, output terminal code
// 1). A pin knows the endpoint kinds its terminal can take (1 to kMaxTerminalTypes, the first
// current), its jack records and the feature record of its endpoint kind, all given at Init.
//
// CSumNode: a mixer's sum (code 5). On the capture side of a class 2.0 device it can present
// itself as a source pin instead: then it reports code 0 and no sources and answers ITerminal as
// a stereo-mix input with one always-connected jack.
#pragma once

#include "driver/device/nodes/node_interfaces.h"

class CPinNode : public ITerminal, public CTopologyElement {
public:
    CPinNode(ULONG ElementId, ULONG TypeCode);
    ~CPinNode() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetEndpointKind(PULONG Kind) override;
    NTSTATUS GetTypeCount(PULONG Count) override;
    NTSTATUS GetTypes(PULONG Kinds) override;
    // STATUS_INVALID_PARAMETER unless the kind is one of the pin's.
    NTSTATUS SelectType(ULONG Kind) override;
    // The type index is ignored: a pin has the jacks of one type.
    NTSTATUS GetJackCount(PULONG Count, ULONG TypeIndex) override;
    NTSTATUS GetJackRecords(ULONG Bytes, PVOID Records, ULONG TypeIndex) override;
    NTSTATUS GetTerminalInfo(DeviceFeatureInfo* Info) override;

    // An input pin (no sources) / an output pin fed by SourceId. STATUS_INVALID_PARAMETER for a
    // type count outside 1 to kMaxTerminalTypes or no types.
    NTSTATUS InitInput(ULONG TypeCount, const ULONG* Types, ULONG JackCount,
                       const JackRecord* Jacks, const DeviceFeatureInfo* Info);
    NTSTATUS InitOutput(ULONG SourceId, ULONG TypeCount, const ULONG* Types, ULONG JackCount,
                        const JackRecord* Jacks, const DeviceFeatureInfo* Info);

protected:
    NTSTATUS SetTypes(ULONG TypeCount, const ULONG* Types);
    // Replaces the jack records (a count of 0 leaves none).
    NTSTATUS SetJacks(ULONG JackCount, const JackRecord* Jacks);

    ULONG m_TypeCount = 0;
    PULONG m_Types = nullptr;
    ULONG m_CurrentType = 0;
    ULONG m_JackCount = 0;
    JackRecord* m_Jacks = nullptr;
    DeviceFeatureInfo m_Info{};
};

class CSumNode : public ISumNodeMode, public CPinNode {
public:
    explicit CSumNode(ULONG ElementId);

    DECLARE_STD_UNKNOWN()

    NTSTATUS SetCaptureSide(BOOLEAN CaptureSide) override;
    ULONG GetType() override;
    ULONG GetSourceCount() override;
    NTSTATUS GetSourceIds(PULONG Count, PULONG Ids) override;
    // Also fixes the stereo-mix terminal data the node shows on the capture side.
    NTSTATUS SetSourceIds(ULONG Count, const ULONG* Ids) override;

protected:
    BOOLEAN m_CaptureSide = FALSE;
};
