/*
 * Holds a level node's cached levels and its range in memory. Init allocates the array and sets
 * the range, and until it has succeeded GetLevel and SetLevel refuse every call. The array is in
 * paged pool, so code that touches it must run below DISPATCH_LEVEL.
 */
#include "driver/device/nodes/level_node.h"

CLevelNode::CLevelNode(ULONG ElementId, ULONG TypeCode) : CTopologyElement(ElementId, TypeCode) {}

CLevelNode::~CLevelNode() {
    if (m_Levels)
        ExFreePoolWithTag(m_Levels, LEVEL_NODE_TAG);
}

NTSTATUS CLevelNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // Each interface is a separate base with its own address inside the object, so the cast must
    // name the base asked for before the pointer becomes a PVOID. Both matches share the AddRef
    // below; other ids return through the base class without reaching it.
    if (IsEqualGUID(InterfaceId, IID_ILevelNode))
        *Interface = static_cast<ILevelNode*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IEndpointKindListener))
        *Interface = static_cast<IEndpointKindListener*>(this);
    else
        return CTopologyElement::NonDelegatingQueryInterface(InterfaceId, Interface);
    AddRef();
    return STATUS_SUCCESS;
}

// Two channels get three LONGs, 12 bytes, all starting at 0, which is 0 dB. The members change
// only after both the allocation and SetSourceIds have succeeded, so a failure keeps the old
// levels and range.
NTSTATUS CLevelNode::Init(ULONG SourceId, ULONG ChannelCount, LONG Maximum, LONG Minimum,
                          LONG Resolution) {
    const SIZE_T bytes = (SIZE_T(ChannelCount) + 1) * sizeof(LONG);
    auto* levels = static_cast<PLONG>(ExAllocatePoolWithTag(PagedPool, bytes, LEVEL_NODE_TAG));
    if (!levels)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(levels, bytes);
    const NTSTATUS status = SetSourceIds(1, &SourceId);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(levels, LEVEL_NODE_TAG);
        return status;
    }
    if (m_Levels)
        ExFreePoolWithTag(m_Levels, LEVEL_NODE_TAG);
    m_Levels = levels;
    m_ChannelCount = ChannelCount;
    m_Maximum = Maximum;
    m_Minimum = Minimum;
    m_Resolution = Resolution;
    return STATUS_SUCCESS;
}

// The test is "above", not "at or above", because the array has one slot more than there are
// channels: with two channels, 0, 1 and 2 are valid.
NTSTATUS CLevelNode::GetLevel(ULONG Channel, PLONG Level) {
    if (Channel > m_ChannelCount || !Level || !m_Levels)
        return STATUS_INVALID_PARAMETER;
    *Level = m_Levels[Channel];
    return STATUS_SUCCESS;
}

// Stores the level as given; the range from Init plays no part here.
NTSTATUS CLevelNode::SetLevel(ULONG Channel, LONG Level) {
    if (Channel > m_ChannelCount || !m_Levels)
        return STATUS_INVALID_PARAMETER;
    m_Levels[Channel] = Level;
    return STATUS_SUCCESS;
}

NTSTATUS CLevelNode::GetRange(PLONG Maximum, PLONG Minimum, PLONG Resolution) {
    if (!Maximum || !Minimum || !Resolution)
        return STATUS_INVALID_PARAMETER;
    *Maximum = m_Maximum;
    *Minimum = m_Minimum;
    *Resolution = m_Resolution;
    return STATUS_SUCCESS;
}

// The reported count depends on the endpoint kind and may be lower than m_ChannelCount, while
// GetLevel and SetLevel still check against the full count.
NTSTATUS CLevelNode::GetChannelCount(PULONG Count) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = CappedChannelCount(m_ChannelCount, m_EndpointKind);
    return STATUS_SUCCESS;
}

// Only the kind changes here: the cached levels stay as they are and the callback is not used.
NTSTATUS CLevelNode::SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT) {
    m_EndpointKind = Kind;
    return STATUS_SUCCESS;
}
