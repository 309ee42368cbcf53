/*
 * Reads and switches the input in force with class 2.0 requests: both directions use kRequestCur20
 * on the same control, where the class 1.0 unit has two request codes and a zero value.
 */
#include "driver/device/units/selector_unit20.h"

namespace {

// The high byte is the control, 1, and the low byte the channel, 0.
constexpr USHORT kSelectorControl = 0x0100;

}  // namespace

CSelectorUnit20::CSelectorUnit20(ULONG ProvisionalId) : CSelectorUnit10(ProvisionalId) {}

NTSTATUS CSelectorUnit20::GetSource(PULONG Input) {
    if (!Input || !IsSelectorDescriptor())
        return STATUS_INVALID_PARAMETER;
    UCHAR input = 0;
    const NTSTATUS status = GetExact(false, kRequestCur20, kSelectorControl, &input, 1);
    if (NT_SUCCESS(status))
        *Input = input;
    return status;
}

NTSTATUS CSelectorUnit20::SetSource(ULONG Input) {
    if (!IsSelectorDescriptor() || Input < 1 || Input > m_Descriptor[4])
        return STATUS_INVALID_PARAMETER;
    UCHAR input = UCHAR(Input);
    return SendRequest(false, false, kRequestCur20, kSelectorControl, &input, 1);
}
