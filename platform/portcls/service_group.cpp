/*
 * Serves every sink in a fixed table in one pass, either on the caller's thread or from a timer's
 * DPC. m_Lock guards the table, the list of running passes and the count of waiting removers, and
 * it is dropped while a sink runs. RequestService publishes the sink it is inside through its
 * Pass, and RemoveMember reads that to decide whether it must wait. An armed timer owns one
 * reference, which goes back in the DPC, in a successful cancel or on a repeated arming.
 */
#include "platform/portcls/service_group.h"

#include <thread>

#include "platform/portcls/port_internal.h"

namespace plat {

CServiceGroup::CServiceGroup(PUNKNOWN outer) : CUnknown(outer) {
    KeInitializeSpinLock(&m_Lock);
    // A notification event stays set until cleared, so one set can wake several waiting removers.
    KeInitializeEvent(&m_SinkServed, NotificationEvent, FALSE);
}

CServiceGroup::~CServiceGroup() {
    // The timer is initialised only by SupportDelayedService, so the flag must be tested before
    // touching it.
    if (m_DelayedSupported)
        KeCancelTimer(&m_Timer);
    for (ULONG i = 0; i < m_MemberCount; i++)
        m_Members[i]->Release();
}

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && (IsEqualGUID(id, IID_IServiceGroup) || IsEqualGUID(id, IID_IServiceSink))) {
        *out = static_cast<IServiceGroup*>(this);
        // This is the delegating AddRef: with an outer object the new face counts there, not on
        // the group.
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

void CServiceGroup::RequestService() {
    // The members of the moment are served once each; one removed meanwhile is skipped. The lock
    // is held only between sinks, so a sink runs at the caller's level and may change the group.
    PSERVICESINK members[kMaxMembers];
    Pass pass;
    pass.thread = KeGetCurrentThread();
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    const ULONG count = m_MemberCount;
    // The copied pointers carry no reference. Each is only compared with the table until
    // IsMemberLocked finds it still there.
    for (ULONG i = 0; i < count; i++)
        members[i] = m_Members[i];
    pass.next = m_Passes;
    m_Passes = &pass;
    for (ULONG i = 0; i < count; i++) {
        if (!IsMemberLocked(members[i]))
            continue;
        pass.sink = members[i];
        // pass.sink was set before the lock is dropped, so a remover on another thread sees the
        // sink as busy from here on.
        KeReleaseSpinLock(&m_Lock, irql);
        pass.sink->RequestService();
        KeAcquireSpinLock(&m_Lock, &irql);
        pass.sink = nullptr;
        if (m_Removers > 0)
            KeSetEvent(&m_SinkServed, IO_NO_INCREMENT, FALSE);
    }
    // The Pass lives on this stack frame, so it must leave the list before the function returns.
    UnlinkLocked(&pass);
    KeReleaseSpinLock(&m_Lock, irql);
}

bool CServiceGroup::IsMemberLocked(PSERVICESINK sink) const {
    for (ULONG i = 0; i < m_MemberCount; i++)
        if (m_Members[i] == sink)
            return true;
    return false;
}

// Passes of the calling thread don't count; otherwise a sink removing itself from its own
// RequestService would wait for itself for ever.
bool CServiceGroup::IsServedElsewhereLocked(PSERVICESINK sink) const {
    const PKTHREAD self = KeGetCurrentThread();
    for (const Pass* pass = m_Passes; pass; pass = pass->next)
        if (pass->sink == sink && pass->thread != self)
            return true;
    return false;
}

// Passes may end in any order, so the one to unlink need not be the head. The walk goes over the
// links themselves, which makes head and middle the same case.
void CServiceGroup::UnlinkLocked(Pass* pass) {
    for (Pass** link = &m_Passes; *link; link = &(*link)->next) {
        if (*link == pass) {
            *link = pass->next;
            return;
        }
    }
}

// Each successful call takes a slot and a reference, even for a sink already present. With all 64
// slots taken it fails and takes no reference.
NTSTATUS CServiceGroup::AddMember(PSERVICESINK sink) {
    if (sink == nullptr)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (m_MemberCount < kMaxMembers) {
        sink->AddRef();
        m_Members[m_MemberCount++] = sink;
        status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&m_Lock, irql);
    return status;
}

void CServiceGroup::RemoveMember(PSERVICESINK sink) {
    PSERVICESINK removed = nullptr;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    for (ULONG i = 0; i < m_MemberCount; i++) {
        if (m_Members[i] == sink) {
            removed = sink;
            // The last member fills the gap, so order is not kept: removing a from {a, b, c}
            // leaves {c, b}.
            m_Members[i] = m_Members[--m_MemberCount];
            m_Members[m_MemberCount] = nullptr;
            break;
        }
    }
    // A pass on another thread that is inside this sink finishes with it first. Below
    // DISPATCH_LEVEL the remover sleeps until a pass leaves a sink; at DISPATCH_LEVEL it spins.
    while (removed && IsServedElsewhereLocked(removed)) {
        // irql is the level saved from before the lock, which is the level the wait will run at.
        const bool sleep = irql < DISPATCH_LEVEL;
        if (sleep) {
            // Counting itself and clearing the event under the lock means that a pass leaving its
            // sink just after the unlock sees a remover and sets the event.
            ++m_Removers;
            KeClearEvent(&m_SinkServed);
        }
        KeReleaseSpinLock(&m_Lock, irql);
        if (sleep)
            KeWaitForSingleObject(&m_SinkServed, Executive, KernelMode, FALSE, nullptr);
        else
            std::this_thread::yield();
        KeAcquireSpinLock(&m_Lock, &irql);
        if (sleep)
            --m_Removers;
    }
    // The group's reference goes after the unlock, since it may be the last and run the sink's
    // destructor.
    KeReleaseSpinLock(&m_Lock, irql);
    if (removed)
        removed->Release();
}

void CServiceGroup::SupportDelayedService() {
    // A second call must not initialise a timer that may be armed.
    if (m_DelayedSupported)
        return;
    KeInitializeTimer(&m_Timer);
    KeInitializeDpc(&m_Dpc, TimerDpc, this);
    m_DelayedSupported = true;
}

void CServiceGroup::RequestDelayedService(ULONGLONG delay) {
    if (!m_DelayedSupported) {
        RequestService();
        return;
    }
    // The armed timer holds a reference, so the group outlives its DPC.
    AddRef();
    LARGE_INTEGER due;
    // The unsigned delay carries a signed due time in 100 ns units, negative meaning relative:
    // -100000 is 10 ms from now.
    due.QuadPart = LONGLONG(delay);
    if (KeSetTimer(&m_Timer, due, &m_Dpc))
        Release();  // it was armed already and kept its reference
}

void CServiceGroup::CancelDelayedService() {
    // Cancelling succeeds only while the timer is queued. Once it has expired, the reference
    // belongs to TimerDpc.
    if (m_DelayedSupported && KeCancelTimer(&m_Timer))
        Release();
}

VOID CServiceGroup::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* group = static_cast<CServiceGroup*>(context);
    group->RequestService();
    // Gives back the armed timer's reference; it may be the last, so nothing touches the group
    // afterwards.
    group->Release();
}

}  // namespace plat

using namespace plat;

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    if (OutServiceGroup == nullptr)
        return STATUS_INVALID_PARAMETER;
    *OutServiceGroup = nullptr;
    auto* group = new (NonPagedPool, kPcTag) CServiceGroup(OuterUnknown);
    if (group == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The creation reference counts on the group itself even when it has an outer object.
    group->NonDelegatingAddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
