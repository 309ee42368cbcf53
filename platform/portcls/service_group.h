// Service groups: a set of service sinks that one notification serves together, optionally after
// a delay on a kernel timer.
#pragma once

#include <vector>

#include "platform/portcls/portcls.h"

namespace plat {

class CServiceGroup : public IServiceGroup, public CUnknown {
public:
    explicit CServiceGroup(PUNKNOWN OuterUnknown);
    ~CServiceGroup() override;

    DECLARE_STD_UNKNOWN()

    void RequestService() override;
    NTSTATUS AddMember(PSERVICESINK pServiceSink) override;
    void RemoveMember(PSERVICESINK pServiceSink) override;
    void SupportDelayedService() override;
    void RequestDelayedService(ULONGLONG ullDelay) override;
    void CancelDelayedService() override;

private:
    static VOID TimerDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID);

    // Sinks are served in at most this many per notification (the group's fixed table).
    static constexpr ULONG kMaxMembers = 64;

    KSPIN_LOCK m_Lock;
    PSERVICESINK m_Members[kMaxMembers] = {};
    ULONG m_MemberCount = 0;
    bool m_DelayedSupported = false;
    KTIMER m_Timer;
    KDPC m_Dpc;
};

}  // namespace plat
