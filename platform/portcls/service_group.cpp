#include "platform/portcls/service_group.h"

#include "platform/portcls/port_internal.h"

namespace plat {

CServiceGroup::CServiceGroup(PUNKNOWN outer) : CUnknown(outer) {
    KeInitializeSpinLock(&m_Lock);
}

CServiceGroup::~CServiceGroup() {
    if (m_DelayedSupported)
        KeCancelTimer(&m_Timer);
    for (ULONG i = 0; i < m_MemberCount; i++)
        m_Members[i]->Release();
}

NTSTATUS CServiceGroup::NonDelegatingQueryInterface(REFIID id, PVOID* out) {
    if (out && (IsEqualGUID(id, IID_IServiceGroup) || IsEqualGUID(id, IID_IServiceSink))) {
        *out = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    return CUnknown::NonDelegatingQueryInterface(id, out);
}

void CServiceGroup::RequestService() {
    // Members are served outside the lock (a sink may remove itself), each held by a reference.
    PSERVICESINK members[kMaxMembers];
    ULONG count = 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    for (ULONG i = 0; i < m_MemberCount; i++) {
        members[count] = m_Members[i];
        members[count++]->AddRef();
    }
    KeReleaseSpinLock(&m_Lock, irql);
    for (ULONG i = 0; i < count; i++) {
        members[i]->RequestService();
        members[i]->Release();
    }
}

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
            m_Members[i] = m_Members[--m_MemberCount];
            m_Members[m_MemberCount] = nullptr;
            break;
        }
    }
    KeReleaseSpinLock(&m_Lock, irql);
    if (removed)
        removed->Release();
}

void CServiceGroup::SupportDelayedService() {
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
    due.QuadPart = LONGLONG(delay);
    if (KeSetTimer(&m_Timer, due, &m_Dpc))
        Release();  // it was armed already and kept its reference
}

void CServiceGroup::CancelDelayedService() {
    if (m_DelayedSupported && KeCancelTimer(&m_Timer))
        Release();
}

VOID CServiceGroup::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* group = static_cast<CServiceGroup*>(context);
    group->RequestService();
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
    group->NonDelegatingAddRef();
    *OutServiceGroup = group;
    return STATUS_SUCCESS;
}
