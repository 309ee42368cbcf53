/*
 * Keeps a list of endpoint kinds with one of them current, and passes a change of the current kind
 * on to registered listeners. Init comes first: it copies the kinds, makes the first one current
 * and creates the list that AddListener appends to. SelectKind checks a kind against the copied
 * ones, stores it, raises the changed flag and calls the listeners before it returns; the flag
 * then stays up until ClearChanged.
 */
#include "driver/device/nodes/processing_node.h"

#include "driver/device/audio_hal.h"

CProcessingNode::CProcessingNode(ULONG ElementId) : CTopologyElement(ElementId, kNodeProcessing) {}

CProcessingNode::~CProcessingNode() {
    if (m_Values)
        ExFreePoolWithTag(m_Values, TERMINAL_NODE_TAG);
    ReleasePointerList(m_Listeners, TERMINAL_NODE_TAG);
}

NTSTATUS CProcessingNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_ITerminalTypeSelector)) {
        *Interface = static_cast<ITerminalTypeSelector*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CTopologyElement::NonDelegatingQueryInterface(InterfaceId, Interface);
}

NTSTATUS CProcessingNode::Init(ULONG SourceId, ULONG Count, const ULONG* Kinds) {
    if (Count < 1 || Count > kMaxTerminalTypes || !Kinds)
        return STATUS_INVALID_PARAMETER;
    const SIZE_T bytes = SIZE_T(Count) * sizeof(ULONG);
    // The steps that can fail all come before the old array is freed, so a failed Init leaves the
    // previous kinds, count and current kind as they were.
    auto* values = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, bytes, TERMINAL_NODE_TAG));
    if (!values)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A repeated Init keeps the existing list, and with it the listeners already added.
    if (!m_Listeners) {
        m_Listeners = NewPointerList(TERMINAL_NODE_TAG);
        if (!m_Listeners) {
            ExFreePoolWithTag(values, TERMINAL_NODE_TAG);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    const NTSTATUS status = SetSourceIds(1, &SourceId);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(values, TERMINAL_NODE_TAG);
        return status;
    }
    RtlCopyMemory(values, Kinds, bytes);
    if (m_Values)
        ExFreePoolWithTag(m_Values, TERMINAL_NODE_TAG);
    m_Values = values;
    m_ValueCount = Count;
    // This neither raises m_Changed nor calls the listeners. After an Init with kinds {3, 5},
    // SelectKind(3) does nothing, while SelectKind(5) does both.
    m_Current = values[0];
    return STATUS_SUCCESS;
}

bool CProcessingNode::Offers(ULONG Kind) const {
    for (ULONG i = 0; i < m_ValueCount; ++i)
        if (m_Values[i] == Kind)
            return true;
    return false;
}

NTSTATUS CProcessingNode::GetEndpointKind(PULONG Kind) {
    if (!Kind)
        return STATUS_INVALID_PARAMETER;
    *Kind = m_Current;
    return STATUS_SUCCESS;
}

NTSTATUS CProcessingNode::GetKindCount(PULONG Count) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = m_ValueCount;
    return STATUS_SUCCESS;
}

NTSTATUS CProcessingNode::GetKinds(PULONG Kinds) {
    if (!Kinds)
        return STATUS_INVALID_PARAMETER;
    // Writes m_ValueCount entries without knowing the buffer's size, so the caller must provide
    // room for the count that GetKindCount reports.
    for (ULONG i = 0; i < m_ValueCount; ++i)
        Kinds[i] = m_Values[i];
    return STATUS_SUCCESS;
}

NTSTATUS CProcessingNode::TellListeners(ULONG Kind, PCALLBACK_OBJECT Callback) {
    if (!m_Listeners)
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    PointerListNode* position = m_Listeners->GetHeadPosition();
    PVOID payload = nullptr;
    // The status is tested before GetNext, so the walk ends at a failure without fetching another
    // listener.
    while (NT_SUCCESS(status) && m_Listeners->GetNext(&position, &payload))
        status = static_cast<IEndpointKindListener*>(payload)->SetEndpointKind(Kind, Callback);
    return status;
}

NTSTATUS CProcessingNode::SelectKind(ULONG Kind) {
    if (!Offers(Kind))
        return STATUS_INVALID_PARAMETER;
    if (Kind == m_Current)
        return STATUS_SUCCESS;
    // Stored before the listeners run, so one that calls GetEndpointKind from its callback already
    // reads the new kind.
    m_Current = Kind;
    m_Changed = TRUE;
    TellListeners(Kind, nullptr);
    return STATUS_SUCCESS;
}

BOOLEAN CProcessingNode::IsChanged() {
    return m_Changed;
}

NTSTATUS CProcessingNode::ClearChanged() {
    m_Changed = FALSE;
    return STATUS_SUCCESS;
}

NTSTATUS CProcessingNode::AddListener(IEndpointKindListener* Listener) {
    return AppendReferenced(m_Listeners, Listener);
}
