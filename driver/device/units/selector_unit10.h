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

class CMixerUnit10 : public CUnit {
public:
    // Length, type, subtype, unit, input count, then the inputs.
    static constexpr ULONG kFixedLength = 5;

    explicit CMixerUnit10(ULONG ProvisionalId);

    // One sum node with as many sources as the unit has inputs; no request reaches the device.
    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);
};

// Sets the unit's sources: the inputs its descriptor lists from offset 5.
NTSTATUS TakeUnitInputs(CTopologyElement* Unit, const UCHAR* Descriptor);
