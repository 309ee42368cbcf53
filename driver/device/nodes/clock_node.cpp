/*
 * Keeps a private copy of a clock's sampling rates and remembers which rate was last set. Init
 * fills the list and may be called again to replace it; the getters hand out what it left. Nothing
 * here takes a lock or reaches the hardware.
 */
#include "driver/device/nodes/clock_node.h"

CClockNode::CClockNode(ULONG ElementId) : CTopologyElement(ElementId, kNodeClock) {}

CClockNode::~CClockNode() {
    if (m_Rates)
        ExFreePoolWithTag(m_Rates, CLOCK_NODE_TAG);
}

NTSTATUS CClockNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_IClockSource)) {
        *Interface = static_cast<IClockSource*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CTopologyElement::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// Takes at most 30 rates. A count of 0 with a valid pointer is accepted and still allocates one
// ULONG, so the pool request is never empty. The current rate is left alone.
NTSTATUS CClockNode::Init(ULONG Count, const ULONG* Rates) {
    if (!Rates || Count >= kMaxClockRates)
        return STATUS_INSUFFICIENT_RESOURCES;
    const SIZE_T bytes = (Count ? SIZE_T(Count) : 1) * sizeof(ULONG);
    auto* rates = static_cast<PULONG>(ExAllocatePoolWithTag(NonPagedPool, bytes, CLOCK_NODE_TAG));
    if (!rates)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(rates, Rates, SIZE_T(Count) * sizeof(ULONG));
    // The old list goes only after the new one is allocated and filled, so a failed allocation
    // leaves the previous rates in use.
    if (m_Rates)
        ExFreePoolWithTag(m_Rates, CLOCK_NODE_TAG);
    m_Rates = rates;
    m_RateCount = Count;
    return SetSourceIds(0, nullptr);
}

// With three rates stored, a capacity of 8 copies 12 bytes and sets *Count to 3; a capacity of 2
// fails and leaves *Count at 2, so the size needed has to come from GetRateCount.
NTSTATUS CClockNode::GetRates(PULONG Count, PULONG Rates) {
    if (!Count || !Rates || *Count < m_RateCount)
        return STATUS_INVALID_PARAMETER;
    *Count = m_RateCount;
    RtlCopyMemory(Rates, m_Rates, SIZE_T(m_RateCount) * sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS CClockNode::GetRateCount(PULONG Count) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = m_RateCount;
    return STATUS_SUCCESS;
}

// Records the rate without looking it up in m_Rates; until the first call GetCurrentRate gives 0.
NTSTATUS CClockNode::SetCurrentRate(ULONG Rate) {
    m_CurrentRate = Rate;
    return STATUS_SUCCESS;
}

NTSTATUS CClockNode::GetCurrentRate(PULONG Rate) {
    if (!Rate)
        return STATUS_INVALID_PARAMETER;
    *Rate = m_CurrentRate;
    return STATUS_SUCCESS;
}

NTSTATUS CClockNode::IsClockValid(PULONG Valid) {
    if (!Valid)
        return STATUS_INVALID_PARAMETER;
    *Valid = 1;
    return STATUS_SUCCESS;
}
