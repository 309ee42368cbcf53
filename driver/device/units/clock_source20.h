// CClockSource20: a class 2.0 clock source, the entity whose sampling-frequency control sets the
// rate of every terminal (and stream) that runs on it. Its rates are the discrete subranges of the
// control's RANGE; it builds one clock node (code 12) holding them, through which the streams set
// the rate.
#pragma once

#include "driver/device/units/unit.h"

class CClockSource20 : public IClockSource, public CUnit {
public:
    // Length, type, subtype, id, bmAttributes, bmControls, bAssocTerminal, iClockSource.
    static constexpr ULONG kLength = 8;
    // The most subranges a RANGE answer is read for.
    static constexpr ULONG kMaxRates = 255;

    explicit CClockSource20(ULONG ProvisionalId);

    DECLARE_STD_UNKNOWN()

    // *Count is the capacity of Rates on the way in and the device's rate count (at most the
    // capacity) on the way out. A subrange that is not one discrete rate makes the answer
    // STATUS_INVALID_PARAMETER (the others are still written).
    NTSTATUS GetRates(PULONG Count, PULONG Rates) override;
    NTSTATUS GetRateCount(PULONG Count) override;
    NTSTATUS SetCurrentRate(ULONG Rate) override;
    NTSTATUS GetCurrentRate(PULONG Rate) override;
    // Non-zero when the clock is valid (locked).
    NTSTATUS IsClockValid(PULONG Valid) override;
    // The clock node answers Init; the clock source has no rates of its own to set.
    NTSTATUS Init(ULONG Count, const ULONG* Rates) override;

    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);
};
