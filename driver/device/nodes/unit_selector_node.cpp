/*
 * Ties a node to a selector unit's interface, or gives a sum node as many sources as its mixer
 * unit reports. Bind runs first: it borrows the interface, sets up the zeroed source list and
 * picks the starting input. Later changes pass through SetSource, which hands the input to the
 * unit, then caches, stores and announces it. RestoreState replays the cached input by the same
 * route, while SaveState only refreshes the cache from the unit.
 */
#include "driver/device/nodes/unit_selector_node.h"

#include "driver/device/nodes/node_settings.h"

NTSTATUS SetUnwiredSources(ITopologyElement* Element, ULONG Count) {
    if (Count == 0)
        return Element->SetSourceIds(0, nullptr);
    // Widened before multiplying: in 32-bit arithmetic a Count of 0x40000000 would wrap to 0
    // bytes.
    const SIZE_T bytes = SIZE_T(Count) * sizeof(ULONG);
    auto* ids = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, bytes, TOPOLOGY_ELEMENT_TAG));
    if (!ids)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(ids, bytes);
    const NTSTATUS status = Element->SetSourceIds(Count, ids);
    // Freed on success and failure alike, so the element must not hold on to this array.
    ExFreePoolWithTag(ids, TOPOLOGY_ELEMENT_TAG);
    return status;
}

CUnitSelectorNode::CUnitSelectorNode(ULONG ElementId) : CMuxNode(ElementId, kNodeSelector) {}

NTSTATUS CUnitSelectorNode::Bind(PUNKNOWN Unit, PDEVICE_OBJECT DeviceObject) {
    if (!Unit)
        return STATUS_INVALID_PARAMETER;
    PVOID face = nullptr;
    NTSTATUS status = Unit->QueryInterface(IID_ISelectorNode, &face);
    if (!NT_SUCCESS(status))
        return status;
    // The unit holds this node; a reference back would keep both alive for good.
    m_Unit = static_cast<ISelectorNode*>(face);
    m_Unit->Release();
    ULONG inputs = 0;
    status = m_Unit->GetSourceCount(&inputs);
    if (NT_SUCCESS(status))
        status = SetUnwiredSources(this, inputs);
    if (!NT_SUCCESS(status))
        return status;
    m_DeviceObject = DeviceObject;
    ULONG current = m_CurrentInput;
    if (NT_SUCCESS(m_Unit->GetSource(&current)) && current >= 1 && current <= inputs)
        m_CurrentInput = current;
    ULONG stored = 0;
    // A stored input wins over the unit's. With 3 inputs a stored 5 becomes 3, a stored 2 stays 2,
    // and 0 is ignored because inputs count from 1.
    if (ReadNodeValue(m_DeviceObject, m_ElementId, &stored) && stored >= 1)
        m_CurrentInput = stored <= inputs ? stored : inputs;
    return STATUS_SUCCESS;
}

NTSTATUS CUnitSelectorNode::SetSource(ULONG Input) {
    if (Input < 1 || Input > m_SourceCount || !m_Unit)
        return STATUS_INVALID_PARAMETER;
    m_Unit->SetSource(Input);
    m_CurrentInput = Input;
    WriteNodeValue(m_DeviceObject, m_ElementId, Input);
    NotifyListeners();
    return STATUS_SUCCESS;
}

NTSTATUS CUnitSelectorNode::RestoreState() {
    return SetSource(m_CurrentInput);
}

NTSTATUS CUnitSelectorNode::SaveState() {
    if (!m_Unit)
        return STATUS_UNSUCCESSFUL;
    ULONG current = 0;
    const NTSTATUS status = m_Unit->GetSource(&current);
    if (NT_SUCCESS(status) && current >= 1 && current <= m_SourceCount)
        m_CurrentInput = current;
    return status;
}

CUnitSumNode::CUnitSumNode(ULONG ElementId) : CSumNode(ElementId) {}

NTSTATUS CUnitSumNode::Bind(ITopologyElement* Unit) {
    if (!Unit)
        return STATUS_INVALID_PARAMETER;
    return SetUnwiredSources(this, Unit->GetSourceCount());
}
