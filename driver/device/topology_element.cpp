/*
 * Keeps one graph element's id, type code and list of source ids, and hands them out through
 * ITopologyElement. SetSourceIds stores a private copy in paged pool, which GetSourceIds copies
 * from and the destructor frees. The constructor's id and type are only starting values where a
 * derived unit overwrites them from its descriptor.
 */
#include "driver/device/topology_element.h"

CTopologyElement::CTopologyElement(ULONG ElementId, ULONG TypeCode)
    : CUnknown(nullptr), m_ElementId(ElementId), m_TypeCode(TypeCode) {}

CTopologyElement::~CTopologyElement() {
    if (m_SourceIds)
        ExFreePoolWithTag(m_SourceIds, TOPOLOGY_ELEMENT_TAG);
}

NTSTATUS CTopologyElement::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_ITopologyElement)) {
        *Interface = static_cast<ITopologyElement*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

ULONG CTopologyElement::GetId() {
    return m_ElementId;
}

ULONG CTopologyElement::GetType() {
    return m_TypeCode;
}

ULONG CTopologyElement::GetSourceCount() {
    return m_SourceCount;
}

// With three stored ids, a capacity of 8 comes back as 3, while a capacity of 2 copies the first
// two.
NTSTATUS CTopologyElement::GetSourceIds(PULONG Count, PULONG Ids) {
    if (!Count || !Ids)
        return STATUS_INVALID_PARAMETER;
    if (*Count > m_SourceCount)
        *Count = m_SourceCount;
    for (ULONG i = 0; i < *Count; ++i)
        Ids[i] = m_SourceIds[i];
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyElement::RestoreState() {
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyElement::SaveState() {
    return STATUS_SUCCESS;
}

NTSTATUS CTopologyElement::SetSourceIds(ULONG Count, const ULONG* Ids) {
    if (Count != 0 && !Ids)
        return STATUS_INVALID_PARAMETER;
    // The new array is filled before the old one is freed, so a failed allocation leaves the
    // stored list and count unchanged.
    PULONG copy = nullptr;
    if (Count != 0) {
        copy = static_cast<PULONG>(
            ExAllocatePoolWithTag(PagedPool, SIZE_T(Count) * sizeof(ULONG), TOPOLOGY_ELEMENT_TAG));
        if (!copy)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(copy, Ids, SIZE_T(Count) * sizeof(ULONG));
    }
    // A second call replaces the earlier list; its array is given back, not leaked.
    if (m_SourceIds)
        ExFreePoolWithTag(m_SourceIds, TOPOLOGY_ELEMENT_TAG);
    m_SourceIds = copy;
    m_SourceCount = Count;
    return STATUS_SUCCESS;
}
