#include "driver/engine/core/engine_event_set.h"

#include "driver/engine/core/dsp_alloc.h"

ULONG EngineEventSet::Create() {
    for (ULONG n = 0; n < kEventCount; ++n) {
        m_events[n] = NewInEngineBlock<KEVENT>();
        if (m_events[n] == nullptr)
            return 0;
        KeInitializeEvent(m_events[n], NotificationEvent, TRUE);
    }
    return 1;
}

void EngineEventSet::Free() {
    for (KEVENT*& event : m_events)
        DeleteInEngineBlock(event);
}

void EngineEventSet::Set(ULONG n) {
    KeSetEvent(m_events[n], 0, FALSE);
}

void EngineEventSet::Clear(ULONG n) {
    KeClearEvent(m_events[n]);
}

void EngineEventSet::Wait(ULONG n) {
    // Not alertable: an alert must never let a graph change pass a running tick.
    KeWaitForSingleObject(m_events[n], Executive, KernelMode, FALSE, nullptr);
}

void EngineBusyCount::Reset() {
    __atomic_store_n(&m_count, 0, __ATOMIC_SEQ_CST);
}

void EngineBusyCount::Enter() {
    InterlockedIncrement(&m_count);
}

void EngineBusyCount::Leave() {
    InterlockedDecrement(&m_count);
}

ULONG EngineBusyCount::IsIdle() const {
    // An interlocked read: a full barrier, so the tick's clear of event 0 is visible before it.
    return InterlockedCompareExchange(const_cast<volatile LONG*>(&m_count), 0, 0) == 0 ? 1 : 0;
}

LONG EngineBusyCount::Value() const {
    return __atomic_load_n(&m_count, __ATOMIC_SEQ_CST);
}
