// CSwitchNode: the base of the switch nodes (mute, automatic gain, loudness, device-specific
// switches): one cached byte per channel and the endpoint kind the node serves. The base only
// caches; the unit-bound subclasses (unit_switch_node.h) write the device and the settings.
#pragma once

#include "driver/device/nodes/node_interfaces.h"

// The channel count that controls show on an endpoint of `Kind`: at most two, except on the
// streaming, speaker, HDMI and line endpoints.
ULONG CappedChannelCount(ULONG ChannelCount, ULONG Kind);

class CSwitchNode : public ISwitchNode, public IEndpointKindListener, public CTopologyElement {
public:
    CSwitchNode(ULONG ElementId, ULONG TypeCode);
    ~CSwitchNode() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetValue(ULONG Channel, PUCHAR Value) override;
    NTSTATUS SetValue(ULONG Channel, UCHAR Value) override;
    NTSTATUS GetChannelCount(PULONG Count) override;
    // The value array (channel count + 1 bytes, zeroed) and the single source id.
    NTSTATUS Init(ULONG SourceId, ULONG ChannelCount) override;
    NTSTATUS SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT Callback) override;

    ULONG GetEndpointKindValue() const { return m_EndpointKind; }

protected:
    // Allocates the value array of `Bytes` bytes from the pool under the tag.
    NTSTATUS AllocateValues(POOL_TYPE Pool, SIZE_T Bytes, ULONG Tag);

    ULONG m_ChannelCount = 0;
    PUCHAR m_Values = nullptr;
    ULONG m_ValuesTag = SWITCH_NODE_TAG;
    ULONG m_EndpointKind = 0;
};
