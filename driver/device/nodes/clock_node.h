// CClockNode: a clock of the device with the sampling rates it offers (fewer than kMaxClockRates)
// and the rate in force. A clock node has no sources.
#pragma once

#include "driver/device/nodes/node_interfaces.h"

class CClockNode : public IClockSource, public CTopologyElement {
public:
    static constexpr ULONG kMaxClockRates = 31;

    explicit CClockNode(ULONG ElementId);
    ~CClockNode() override;

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetRates(PULONG Count, PULONG Rates) override;
    NTSTATUS GetRateCount(PULONG Count) override;
    NTSTATUS SetCurrentRate(ULONG Rate) override;
    NTSTATUS GetCurrentRate(PULONG Rate) override;
    NTSTATUS IsClockValid(PULONG Valid) override;
    // STATUS_INSUFFICIENT_RESOURCES for no rates or kMaxClockRates or more.
    NTSTATUS Init(ULONG Count, const ULONG* Rates) override;

protected:
    ULONG m_RateCount = 0;
    PULONG m_Rates = nullptr;  // non-paged
    ULONG m_CurrentRate = 0;
};
