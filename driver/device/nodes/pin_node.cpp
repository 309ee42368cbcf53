/*
 * Implements the terminal pins and the sum that can pose as one. A pin owns paged copies of its
 * type list and jack records plus one terminal description; InitInput or InitOutput fills them and
 * the ITerminal getters copy them out. The sum builds on this: setting its sources also prepares a
 * stereo-mix type and jack, and its capture-side flag decides whether callers see a sum with
 * sources or an input terminal without any.
 */
#include "driver/device/nodes/pin_node.h"

#include "driver/device/endpoint_kinds.h"

CPinNode::CPinNode(ULONG ElementId, ULONG TypeCode) : CTopologyElement(ElementId, TypeCode) {}

CPinNode::~CPinNode() {
    if (m_Types)
        ExFreePoolWithTag(m_Types, TERMINAL_NODE_TAG);
    if (m_Jacks)
        ExFreePoolWithTag(m_Jacks, TERMINAL_NODE_TAG);
}

NTSTATUS CPinNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_ITerminal)) {
        *Interface = static_cast<ITerminal*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CTopologyElement::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// Accepts one to five types and makes the first one current, so replacing the list also discards
// an earlier SelectType choice. The new copy is complete before the old list is freed, so a
// failure changes nothing.
NTSTATUS CPinNode::SetTypes(ULONG TypeCount, const ULONG* Types) {
    if (TypeCount < 1 || TypeCount > kMaxTerminalTypes || !Types)
        return STATUS_INVALID_PARAMETER;
    const SIZE_T bytes = SIZE_T(TypeCount) * sizeof(ULONG);
    auto* types = static_cast<PULONG>(ExAllocatePoolWithTag(PagedPool, bytes, TERMINAL_NODE_TAG));
    if (!types)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(types, Types, bytes);
    if (m_Types)
        ExFreePoolWithTag(m_Types, TERMINAL_NODE_TAG);
    m_Types = types;
    m_TypeCount = TypeCount;
    m_CurrentType = types[0];
    return STATUS_SUCCESS;
}

// A zero count or a null pointer is not an error: it removes the stored jacks. Two jacks take 72
// bytes.
NTSTATUS CPinNode::SetJacks(ULONG JackCount, const JackRecord* Jacks) {
    JackRecord* jacks = nullptr;
    if (JackCount != 0 && Jacks) {
        const SIZE_T bytes = SIZE_T(JackCount) * sizeof(JackRecord);
        jacks =
            static_cast<JackRecord*>(ExAllocatePoolWithTag(PagedPool, bytes, TERMINAL_NODE_TAG));
        if (!jacks)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(jacks, Jacks, bytes);
    }
    if (m_Jacks)
        ExFreePoolWithTag(m_Jacks, TERMINAL_NODE_TAG);
    m_Jacks = jacks;
    // Tied to the pointer so that a non-zero count with a null Jacks cannot leave a count without
    // records.
    m_JackCount = jacks ? JackCount : 0;
    return STATUS_SUCCESS;
}

// Each step runs only if the one before it succeeded, and earlier steps are not undone: if
// SetJacks fails, the new types are already in place. A null Info keeps the present description.
NTSTATUS CPinNode::InitInput(ULONG TypeCount, const ULONG* Types, ULONG JackCount,
                             const JackRecord* Jacks, const DeviceFeatureInfo* Info) {
    NTSTATUS status = SetTypes(TypeCount, Types);
    if (NT_SUCCESS(status))
        status = SetJacks(JackCount, Jacks);
    if (NT_SUCCESS(status))
        status = SetSourceIds(0, nullptr);
    if (NT_SUCCESS(status) && Info)
        m_Info = *Info;
    return status;
}

// Same order as InitInput, but the pin gets exactly one source, the element that feeds it.
NTSTATUS CPinNode::InitOutput(ULONG SourceId, ULONG TypeCount, const ULONG* Types, ULONG JackCount,
                              const JackRecord* Jacks, const DeviceFeatureInfo* Info) {
    NTSTATUS status = SetTypes(TypeCount, Types);
    if (NT_SUCCESS(status))
        status = SetJacks(JackCount, Jacks);
    if (NT_SUCCESS(status))
        status = SetSourceIds(1, &SourceId);
    if (NT_SUCCESS(status) && Info)
        m_Info = *Info;
    return status;
}

NTSTATUS CPinNode::GetEndpointKind(PULONG Kind) {
    if (!Kind)
        return STATUS_INVALID_PARAMETER;
    *Kind = m_CurrentType;
    return STATUS_SUCCESS;
}

NTSTATUS CPinNode::GetTypeCount(PULONG Count) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = m_TypeCount;
    return STATUS_SUCCESS;
}

// Takes no capacity, so the buffer must hold as many entries as GetTypeCount gives;
// kMaxTerminalTypes entries are enough for any pin.
NTSTATUS CPinNode::GetTypes(PULONG Kinds) {
    if (!Kinds)
        return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < m_TypeCount; ++i)
        Kinds[i] = m_Types[i];
    return STATUS_SUCCESS;
}

// Only a type from the stored list can become current; any other value fails and leaves the
// current type as it was.
NTSTATUS CPinNode::SelectType(ULONG Kind) {
    for (ULONG i = 0; i < m_TypeCount; ++i) {
        if (m_Types[i] == Kind) {
            m_CurrentType = Kind;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

// The type index is ignored: one jack list serves all types of the pin.
NTSTATUS CPinNode::GetJackCount(PULONG Count, ULONG) {
    if (!Count)
        return STATUS_INVALID_PARAMETER;
    *Count = m_JackCount;
    return STATUS_SUCCESS;
}

NTSTATUS CPinNode::GetJackRecords(ULONG Bytes, PVOID Records, ULONG) {
    if (!Records || Bytes == 0 || m_JackCount == 0 || !m_Jacks)
        return STATUS_INVALID_PARAMETER;
    const SIZE_T all = SIZE_T(m_JackCount) * sizeof(JackRecord);
    // A short buffer gets a cut-off copy and still success: with two jacks stored, 40 bytes
    // receive the first record and 4 bytes of the second. The number of bytes copied is not
    // reported.
    RtlCopyMemory(Records, m_Jacks, Bytes < all ? Bytes : all);
    return STATUS_SUCCESS;
}

NTSTATUS CPinNode::GetTerminalInfo(DeviceFeatureInfo* Info) {
    if (!Info)
        return STATUS_INVALID_PARAMETER;
    *Info = m_Info;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------

CSumNode::CSumNode(ULONG ElementId) : CPinNode(ElementId, kNodeSum) {}

NTSTATUS CSumNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_ISumNodeMode)) {
        *Interface = static_cast<ISumNodeMode*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    // A sum answers ITerminal only while it presents itself as a source pin.
    if (IsEqualGUID(InterfaceId, IID_ITerminal) && !m_CaptureSide) {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // Reached for ITerminal only on the capture side; other ids go to the base class in either
    // mode.
    return CPinNode::NonDelegatingQueryInterface(InterfaceId, Interface);
}

// Flips only the flag. The stored sources, types and jack stay, so clearing it brings the sum back
// with its sources and no new setup.
NTSTATUS CSumNode::SetCaptureSide(BOOLEAN CaptureSide) {
    m_CaptureSide = CaptureSide ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

ULONG CSumNode::GetType() {
    return m_CaptureSide ? kNodeInputTerminal : kNodeSum;
}

ULONG CSumNode::GetSourceCount() {
    return m_CaptureSide ? 0 : m_SourceCount;
}

// Must agree with GetSourceCount, so the capture side reports zero ids here too. Both pointers are
// required even then, although Ids is not written.
NTSTATUS CSumNode::GetSourceIds(PULONG Count, PULONG Ids) {
    if (!Count || !Ids)
        return STATUS_INVALID_PARAMETER;
    if (m_CaptureSide) {
        *Count = 0;
        return STATUS_SUCCESS;
    }
    return CPinNode::GetSourceIds(Count, Ids);
}

// Prepares the source-pin data together with the sources, so SetCaptureSide has nothing to
// allocate. Calling it again is fine, because SetTypes and SetJacks free the arrays they replace.
NTSTATUS CSumNode::SetSourceIds(ULONG Count, const ULONG* Ids) {
    NTSTATUS status = CPinNode::SetSourceIds(Count, Ids);
    if (!NT_SUCCESS(status))
        return status;
    // As a source pin the mix is a stereo-mix input whose one jack is always there.
    const ULONG stereoMix = kKindStereoMix;
    // The values follow the field order of JackRecord; the last two are connected 1 and
    // presenceDetect 0, a jack reported as plugged in with no means of detecting it.
    const JackRecord jack{0x3, 0, 7, 14, 1, 1, 0, 1, 0};
    // This also makes stereo mix the current type, which is what GetEndpointKind then returns.
    status = SetTypes(1, &stereoMix);
    if (NT_SUCCESS(status))
        status = SetJacks(1, &jack);
    return status;
}
