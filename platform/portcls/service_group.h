// Service groups: a set of service sinks that one notification serves together, optionally after
// a delay on a kernel timer.
//
// A pass serves its sinks at the caller's level (a DPC's, usually) and holds no reference to
// them: a reference the pass let go last would destroy a pin's stream at DISPATCH_LEVEL, where
// its teardown may not wait for a lock. Instead RemoveMember returns only once no other thread
// is inside the removed sink's RequestService, so the remover's own Release is the one that
// counts; a sink may still remove itself (or another one) from its own RequestService.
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
    // One running pass: which sink it is inside, on which thread. Linked while the pass runs.
    struct Pass {
        PSERVICESINK sink = nullptr;
        PKTHREAD thread = nullptr;
        Pass* next = nullptr;
    };

    static VOID TimerDpc(PKDPC Dpc, PVOID Context, PVOID, PVOID);
    bool IsMemberLocked(PSERVICESINK sink) const;
    bool IsServedElsewhereLocked(PSERVICESINK sink) const;
    void UnlinkLocked(Pass* pass);

    // Sinks are served in at most this many per notification (the group's fixed table).
    static constexpr ULONG kMaxMembers = 64;

    KSPIN_LOCK m_Lock;
    PSERVICESINK m_Members[kMaxMembers] = {};
    ULONG m_MemberCount = 0;
    Pass* m_Passes = nullptr;
    LONG m_Removers = 0;  // removals waiting for a pass to leave their sink
    KEVENT m_SinkServed;  // set when a pass leaves a sink while a removal waits
    bool m_DelayedSupported = false;
    KTIMER m_Timer;
    KDPC m_Dpc;
};

}  // namespace plat
