// CLevelNode: the base of the level nodes (volume, bass, mid, treble, device-specific level): one
// cached 16.16 dB level per channel (and one more slot), the range the control reports, and the
// endpoint kind the node serves. The unit-bound subclasses (unit_level_node.h) write the device
// and the settings.
#pragma once

#include "driver/device/nodes/switch_node.h"

class CLevelNode : public ILevelNode, public IEndpointKindListener, public CTopologyElement {
public:
    CLevelNode(ULONG ElementId, ULONG TypeCode);
    ~CLevelNode() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetLevel(ULONG Channel, PLONG Level) override;
    NTSTATUS SetLevel(ULONG Channel, LONG Level) override;
    NTSTATUS GetRange(PLONG Maximum, PLONG Minimum, PLONG Resolution) override;
    NTSTATUS GetChannelCount(PULONG Count) override;
    NTSTATUS Init(ULONG SourceId, ULONG ChannelCount, LONG Maximum, LONG Minimum,
                  LONG Resolution) override;
    NTSTATUS SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT Callback) override;

protected:
    ULONG m_ChannelCount = 0;
    PLONG m_Levels = nullptr;  // channel count + 1, paged
    LONG m_Maximum = 0;
    LONG m_Minimum = 0;
    LONG m_Resolution = 0;
    ULONG m_EndpointKind = 0;
};
