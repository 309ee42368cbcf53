/*
 * Keeps the selected input of a selector and passes each selection on to its listeners.
 * SetSourceIds must come first, because it creates the list that AddListener appends to. After
 * that, SetSource stores an input and NotifyListeners walks the list with it.
 */
#include "driver/device/nodes/mux_node.h"

#include "driver/device/audio_hal.h"

CMuxNode::CMuxNode(ULONG ElementId, ULONG TypeCode) : CTopologyElement(ElementId, TypeCode) {}

CMuxNode::~CMuxNode() {
    ReleasePointerList(m_Listeners, SELECTOR_NODE_TAG);
}

NTSTATUS CMuxNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_ISelectorNode)) {
        *Interface = static_cast<ISelectorNode*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CTopologyElement::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// A later call finds the list already there and changes only the sources, so registered listeners
// are kept.
NTSTATUS CMuxNode::SetSourceIds(ULONG Count, const ULONG* Ids) {
    if (!m_Listeners) {
        m_Listeners = NewPointerList(SELECTOR_NODE_TAG);
        if (!m_Listeners)
            return STATUS_UNSUCCESSFUL;
    }
    return CTopologyElement::SetSourceIds(Count, Ids);
}

NTSTATUS CMuxNode::GetSource(PULONG Input) {
    if (!Input)
        return STATUS_INVALID_PARAMETER;
    *Input = m_CurrentInput;
    return STATUS_SUCCESS;
}

// The upper bound is inclusive because inputs count from 1: with three sources, 3 is accepted and
// 4 refused.
NTSTATUS CMuxNode::SetSource(ULONG Input) {
    if (Input > m_SourceCount)
        return STATUS_INVALID_PARAMETER;
    // Must be stored before the notification, since NotifyListeners sends m_CurrentInput and takes
    // no argument.
    m_CurrentInput = Input;
    NotifyListeners();
    return STATUS_SUCCESS;
}

NTSTATUS CMuxNode::NotifyListeners() {
    if (!m_Listeners)
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    PointerListNode* position = m_Listeners->GetHeadPosition();
    PVOID payload = nullptr;
    // The status is tested before GetNext, so a failure ends the walk without fetching another
    // entry. The cast from PVOID is valid only because AddListener puts in ISelectorListener
    // pointers.
    while (NT_SUCCESS(status) && m_Listeners->GetNext(&position, &payload))
        status = static_cast<ISelectorListener*>(payload)->SetSelectedInput(m_CurrentInput);
    return status;
}

NTSTATUS CMuxNode::GetSourceCount(PULONG Count) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = m_SourceCount;
    return STATUS_SUCCESS;
}

// Does not tell the new listener the current input; it hears of one at the next SetSource.
NTSTATUS CMuxNode::AddListener(ISelectorListener* Listener) {
    return AppendReferenced(m_Listeners, Listener);
}
