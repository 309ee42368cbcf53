/*
 * Reads and switches the input of a class 1.0 selector unit, and puts selector, mixer and
 * extension units into the topology as one node each. Parse checks that the announced inputs fit
 * the descriptor's length and hands it to ParseWith. BuildNodes works from m_Descriptor, so that
 * must be set by then: it takes the unit's id and sources, then binds a node to the unit and
 * registers it with the hal. Only the selector has requests of its own, behind its ISelectorNode
 * methods.
 */
#include "driver/device/units/selector_unit10.h"

#include "driver/device/nodes/unit_selector_node.h"
#include "driver/device/units/feature_unit10.h"

namespace {

// The descriptor holds every input it announces (and the byte after them).
bool HoldsInputs(const UCHAR* descriptor, ULONG fixedLength) {
    // The first test makes sure byte 4 lies inside the descriptor before the second reads it. With
    // a fixed length of 6, three inputs need at least 9 bytes.
    return descriptor[0] >= fixedLength && descriptor[0] >= fixedLength + descriptor[4];
}

}  // namespace

NTSTATUS TakeUnitInputs(CTopologyElement* Unit, const UCHAR* Descriptor) {
    return TakeUnitInputsAt(Unit, Descriptor, 4);
}

NTSTATUS TakeUnitInputsAt(CTopologyElement* Unit, const UCHAR* Descriptor, ULONG CountOffset) {
    const ULONG inputs = Descriptor[CountOffset];
    PULONG ids = nullptr;
    // A unit with no inputs passes a count of 0 and a null list. Otherwise each one-byte id is
    // widened to a ULONG: with CountOffset 4 and a count of 2, bytes 5 and 6 become the sources.
    if (inputs) {
        ids = static_cast<PULONG>(
            ExAllocatePoolWithTag(PagedPool, SIZE_T(inputs) * sizeof(ULONG), UAC10_TAG));
        if (!ids)
            return STATUS_INSUFFICIENT_RESOURCES;
        for (ULONG i = 0; i < inputs; ++i)
            ids[i] = Descriptor[CountOffset + 1 + i];
    }
    const NTSTATUS status = Unit->SetSourceIds(inputs, ids);
    if (ids)
        ExFreePoolWithTag(ids, UAC10_TAG);
    return status;
}

CSelectorUnit10::CSelectorUnit10(ULONG ProvisionalId) : CUnit(ProvisionalId) {}

NTSTATUS CSelectorUnit10::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (Interface && IsEqualGUID(InterfaceId, IID_ISelectorNode)) {
        *Interface = static_cast<ISelectorNode*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnit::NonDelegatingQueryInterface(InterfaceId, Interface);
}

bool CSelectorUnit10::IsSelectorDescriptor() const {
    return m_Descriptor && m_Descriptor[1] == kCsInterface && m_Descriptor[2] == kAcSelectorUnit &&
           HoldsInputs(m_Descriptor, kFixedLength);
}

NTSTATUS CSelectorUnit10::GetSource(PULONG Input) {
    if (!Input || !IsSelectorDescriptor())
        return STATUS_INVALID_PARAMETER;
    UCHAR input = 0;
    const NTSTATUS status = GetExact(false, kRequestGetCur, 0, &input, 1);
    if (NT_SUCCESS(status))
        *Input = input;
    return status;
}

NTSTATUS CSelectorUnit10::SetSource(ULONG Input) {
    // The descriptor check comes first because it guards the read of byte 4. The count is a byte,
    // so an input that passes also fits the UCHAR below.
    if (!IsSelectorDescriptor() || Input < 1 || Input > m_Descriptor[4])
        return STATUS_INVALID_PARAMETER;
    UCHAR input = UCHAR(Input);
    return SendRequest(false, false, kRequestSetCur, 0, &input, 1);
}

NTSTATUS CSelectorUnit10::GetSourceCount(PULONG Count) {
    if (!Count || !IsSelectorDescriptor())
        return STATUS_INVALID_PARAMETER;
    *Count = m_Descriptor[4];
    return STATUS_SUCCESS;
}

NTSTATUS CSelectorUnit10::AddListener(ISelectorListener*) {
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CSelectorUnit10::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    // A null Descriptor skips the length check and is left to ParseWith.
    if (Descriptor && (Descriptor[0] < kFixedLength || !HoldsInputs(Descriptor, kFixedLength)))
        return STATUS_INVALID_PARAMETER;
    return ParseWith(Descriptor, Owner, Hal, kAcSelectorUnit, kFixedLength);
}

NTSTATUS CSelectorUnit10::BuildNodes(IAudioHal* Hal) {
    m_ElementId = m_Descriptor[3];
    m_TypeCode = kAcSelectorUnit;
    NTSTATUS status = TakeUnitInputs(this, m_Descriptor);
    if (!NT_SUCCESS(status))
        return status;
    auto* node = new (NonPagedPool, UAC10_TAG) CUnitSelectorNode(Hal->GetNodeCount());
    if (!node)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This reference keeps the node alive through Bind and RegisterNode. The Release below drops
    // it on either outcome, so a node nobody else holds goes away with it.
    node->AddRef();
    status = node->Bind(static_cast<ISelectorNode*>(this), Hal->GetDeviceObject());
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, node);
    node->Release();
    return status;
}

// ---------------------------------------------------------------------------------------------

CMixerUnit10::CMixerUnit10(ULONG ProvisionalId, UCHAR Subtype, ULONG InputCountOffset)
    : CUnit(ProvisionalId), m_Subtype(Subtype), m_InputCountOffset(InputCountOffset) {}

NTSTATUS CMixerUnit10::Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal) {
    // The descriptor holds every input it announces (and the byte after them).
    const ULONG fixed = m_InputCountOffset + 1;
    // The count is the last of the fixed bytes. At offset 4, fixed is 5 and two inputs need 7
    // bytes; at offset 6, fixed is 7 and they need 9.
    if (Descriptor && (Descriptor[0] < fixed || Descriptor[0] < fixed + Descriptor[fixed - 1]))
        return STATUS_INVALID_PARAMETER;
    return ParseWith(Descriptor, Owner, Hal, m_Subtype, fixed);
}

NTSTATUS CMixerUnit10::BuildNodes(IAudioHal* Hal) {
    m_ElementId = m_Descriptor[3];
    m_TypeCode = m_Subtype;
    NTSTATUS status = TakeUnitInputsAt(this, m_Descriptor, m_InputCountOffset);
    if (!NT_SUCCESS(status))
        return status;
    auto* node = new (NonPagedPool, UAC10_TAG) CUnitSumNode(Hal->GetNodeCount());
    if (!node)
        return STATUS_INSUFFICIENT_RESOURCES;
    node->AddRef();
    status = node->Bind(this);
    if (NT_SUCCESS(status))
        status = RegisterNode(Hal, node);
    node->Release();
    return status;
}
