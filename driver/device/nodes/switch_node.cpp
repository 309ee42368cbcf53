/*
 * Caches one switch byte per channel and serves it through GetValue and SetValue. Init allocates
 * the zeroed bytes and sets the channel count, which bounds every later access. The endpoint kind
 * set by SetEndpointKind affects only the count that GetChannelCount reports, not the stored
 * values.
 */
#include "driver/device/nodes/switch_node.h"

#include "driver/device/endpoint_kinds.h"

ULONG CappedChannelCount(ULONG ChannelCount, ULONG Kind) {
    // Six channels stay 6 for kKindSpeaker but become 2 for a kind outside these four; a count of
    // 1 is never raised.
    const bool uncapped =
        Kind == kKindStream || Kind == kKindSpeaker || Kind == kKindHdmi || Kind == kKindLine;
    return uncapped || ChannelCount <= 2 ? ChannelCount : 2;
}

CSwitchNode::CSwitchNode(ULONG ElementId, ULONG TypeCode) : CTopologyElement(ElementId, TypeCode) {}

CSwitchNode::~CSwitchNode() {
    // A subclass may allocate under its own tag, so the array is freed with the tag remembered
    // from its allocation.
    if (m_Values)
        ExFreePoolWithTag(m_Values, m_ValuesTag);
}

NTSTATUS CSwitchNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_ISwitchNode))
        *Interface = static_cast<ISwitchNode*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IEndpointKindListener))
        *Interface = static_cast<IEndpointKindListener*>(this);
    else
        return CTopologyElement::NonDelegatingQueryInterface(InterfaceId, Interface);
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CSwitchNode::AllocateValues(POOL_TYPE Pool, SIZE_T Bytes, ULONG Tag) {
    // The new array is obtained before the old one is freed, so a failure here leaves the node's
    // values intact.
    auto* values = static_cast<PUCHAR>(ExAllocatePoolWithTag(Pool, Bytes, Tag));
    if (!values)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(values, Bytes);
    if (m_Values)
        ExFreePoolWithTag(m_Values, m_ValuesTag);
    m_Values = values;
    m_ValuesTag = Tag;
    return STATUS_SUCCESS;
}

NTSTATUS CSwitchNode::Init(ULONG SourceId, ULONG ChannelCount) {
    // Widening before the addition keeps the sum from wrapping in 32 bits on a 64-bit build.
    NTSTATUS status = AllocateValues(NonPagedPool, SIZE_T(ChannelCount) + 1, SWITCH_NODE_TAG);
    if (NT_SUCCESS(status))
        status = SetSourceIds(1, &SourceId);
    if (NT_SUCCESS(status))
        m_ChannelCount = ChannelCount;
    return status;
}

NTSTATUS CSwitchNode::GetValue(ULONG Channel, PUCHAR Value) {
    // The limit is the full m_ChannelCount, not the capped one: a node with 6 channels that
    // reports 2 still accepts channel 5.
    if (Channel >= m_ChannelCount || !Value || !m_Values)
        return STATUS_INVALID_PARAMETER;
    *Value = m_Values[Channel];
    return STATUS_SUCCESS;
}

NTSTATUS CSwitchNode::SetValue(ULONG Channel, UCHAR Value) {
    if (Channel >= m_ChannelCount || !m_Values)
        return STATUS_INVALID_PARAMETER;
    m_Values[Channel] = Value;
    return STATUS_SUCCESS;
}

NTSTATUS CSwitchNode::GetChannelCount(PULONG Count) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = CappedChannelCount(m_ChannelCount, m_EndpointKind);
    return STATUS_SUCCESS;
}

NTSTATUS CSwitchNode::SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT) {
    m_EndpointKind = Kind;
    return STATUS_SUCCESS;
}
