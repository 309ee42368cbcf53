// The attachment of one producer (a voice, a secondary bus, an upmix node or the reverb node)
// to the slot-0 module of a rate group. The producer is only run while its connection module
// is active; the producer's own Start and Stop switch it, through the module's control
// interface, which the producer holds as its consumer.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/engine/core/dsp_unknown.h"

class CRateGroupModule;
class CRenderMixer;

class CConnectionModule : public CDspUnknown, public IDspNodeControl {
public:
    // The passes that run a producer: a voice in the plain or 3D pass of its own bus, a
    // secondary bus or node in the second plain pass of the bus it feeds.
    enum Kind : ULONG { kVoice = 0, kNode = 1 };
    // A narrow producer mixes integers, which the group turns to floats before the wide ones
    // (floats) add theirs.
    enum Width : ULONG { kNarrow = 0, kWide = 1 };

    DSP_DELEGATING_UNKNOWN

    // Allocates a connection module (inactive), appends it to module's producer list and hands
    // it to the producer's ConnectOutput; returns that result (E_OUTOFMEMORY without memory).
    static NTSTATUS Connect(CRateGroupModule* module, IDspNode* producer, ULONG kind, ULONG wide);
    // The render mixer's high-rate merge: no list, producer = the high-rate bus, kind 1, wide 1;
    // lent to the mixer in *merge; the bus holds it as its consumer (its only reference).
    static NTSTATUS ConnectMixer(CConnectionModule** merge, IDspNode* highRateBus);

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override { return 0; }
    NTSTATUS SetFrequency(ULONG) override { return E_NOTIMPL; }
    NTSTATUS SetParameterPair(const ULONG*) override { return E_NOTIMPL; }
    NTSTATUS GetPosition(PULONG) override { return E_NOTIMPL; }
    NTSTATUS SetPosition(ULONG) override { return E_NOTIMPL; }
    NTSTATUS ControlReserved10() override { return E_NOTIMPL; }
    NTSTATUS ControlReserved11() override { return E_NOTIMPL; }
    NTSTATUS IsSpaceAvailable(ULONG) override { return 1; }

    // The mixer's merge: the producer's Process1 with the caller's arguments while active.
    NTSTATUS ProcessIfActive(const DspBufferTriple& pair, ULONG frames, LONG pass);

    IDspNode* GetProducer() const { return m_producer; }
    ULONG IsActive() const { return m_active; }
    ULONG GetKind() const { return m_kind; }
    ULONG IsWide() const { return m_wide; }
    CConnectionModule* GetNext() const { return m_next; }

protected:
    ~CConnectionModule() override;

private:
    friend class CRateGroupModule;
    CConnectionModule(CRateGroupModule* module, IDspNode* producer, ULONG kind, ULONG wide);

    CConnectionModule* m_next = nullptr;
    CConnectionModule* m_previous = nullptr;
    CRateGroupModule* m_module;
    IDspNode* m_producer;  // not counted: the producer holds this module, not the other way
    volatile ULONG m_active = 0;
    ULONG m_kind;
    ULONG m_wide;
};
