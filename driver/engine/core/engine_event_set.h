// The engine's three notification events and the busy count that keeps the render tick away
// from a graph being changed.
//
// Event 0 is clear exactly while a render tick runs; a graph change raises the busy count and
// then waits for event 0, while the tick clears event 0 and then tests the count. Both sides
// order their two steps with a full barrier, so either the change waits for the running tick
// or the next tick sees the raised count and returns at once.
#pragma once

#include "platform/kernel/ntdef.h"
#include "platform/kernel/sync.h"

class EngineEventSet {
public:
    enum : ULONG { kNoTickRunning = 0, kKaraokeKey = 1, kVoiceChanger = 2, kEventCount = 3 };

    EngineEventSet() = default;
    ~EngineEventSet() { Free(); }
    EngineEventSet(const EngineEventSet&) = delete;
    EngineEventSet& operator=(const EngineEventSet&) = delete;

    // Allocates the three events (each in its own engine block), signalled. 1 on success; 0 at
    // the first failed allocation, keeping the events already made for Free.
    ULONG Create();
    void Free();
    void Set(ULONG n);
    void Clear(ULONG n);
    // PASSIVE_LEVEL only: waits for event n without time-out.
    void Wait(ULONG n);
    bool IsCreated() const { return m_events[2] != nullptr; }

private:
    KEVENT* m_events[kEventCount] = {nullptr, nullptr, nullptr};
};

class EngineBusyCount {
public:
    void Reset();
    void Enter();
    void Leave();
    // 1 when the graph may be rendered (count 0). An interlocked (fully fenced) read: the
    // tick's clear of event 0 is visible before the count is read.
    ULONG IsIdle() const;
    LONG Value() const;

private:
    volatile LONG m_count = 0;
};
