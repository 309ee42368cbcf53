// The class 1.0 selector unit (chooses one of its inputs, typically the recording source) and
// mixer unit (sums its inputs; its mixer controls are not used). Inputs are numbered from 1:
// input n is baSourceID[n].
#pragma once

#include "driver/device/units/unit.h"

class CSelectorUnit10 : public ISelectorNode, public CUnit {
public:
    // Length, type, subtype, unit, input count, then the inputs and iSelector.
    static constexpr ULONG kFixedLength = 6;

    explicit CSelectorUnit10(ULONG ProvisionalId);

    DECLARE_STD_UNKNOWN()

    // The input in force on the device (GET_CUR, no selector or channel in wValue).
    NTSTATUS GetSource(PULONG Input) override;
    // STATUS_INVALID_PARAMETER outside 1 to the input count; nothing reaches the device then.
    NTSTATUS SetSource(ULONG Input) override;
    NTSTATUS GetSourceCount(PULONG Count) override;
    // Listeners register on the selector node instead: STATUS_NOT_IMPLEMENTED.
    NTSTATUS AddListener(ISelectorListener* Listener) override;

    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);

protected:
    bool IsSelectorDescriptor() const;
};

// A class 2.0 extension unit (the maker's own processing, whose controls are not used) stands in
// the graph the same way, as a sum of its inputs: its subtype is 0x09 and its input count at
// offset 6, after wExtensionCode.
class CMixerUnit10 : public CUnit {
public:
    // Length, type, subtype, unit, input count, then the inputs.
    static constexpr ULONG kFixedLength = 5;

    explicit CMixerUnit10(ULONG ProvisionalId, UCHAR Subtype = kAcMixerUnit,
                          ULONG InputCountOffset = kFixedLength - 1);

    // One sum node with as many sources as the unit has inputs; no request reaches the device.
    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);

private:
    UCHAR m_Subtype;
    ULONG m_InputCountOffset;
};

// Sets the unit's sources: the inputs its descriptor lists from offset 5.
NTSTATUS TakeUnitInputs(CTopologyElement* Unit, const UCHAR* Descriptor);
// The same for a descriptor whose input count is at CountOffset, the inputs after it; the caller
// has checked that the descriptor holds them.
NTSTATUS TakeUnitInputsAt(CTopologyElement* Unit, const UCHAR* Descriptor, ULONG CountOffset);
