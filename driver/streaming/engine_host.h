// CEngineHost: the small object through which a wave miniport's effects engine calls back into
// the miniport. The engine asks it for its output device once, while it builds its render graph,
// and the render link's 2 ms timer asks it to run one render period.
//
// The host does not own the miniport (the miniport owns the host) and does not count the output
// node it makes: the node lives as long as the engine's render mixer holds it, and clears the
// host's pointer when it goes.
#pragma once

#include "driver/engine/core/engine_host_interface.h"
#include "platform/kernel/sync.h"
#include "platform/portcls/unknown.h"

// Pool tag of the engine host ("KLEH").
#define ENGINE_HOST_TAG ((ULONG)0x48454C4B)

class CKernelLibWaveCyclic;
class CRenderOutputNode;

class CEngineHost : public IEngineHost, public CUnknown {
public:
    explicit CEngineHost(CKernelLibWaveCyclic* Miniport);

    DECLARE_STD_UNKNOWN()

    // Request 1 (the render mixer's output) makes the render output node in front of the
    // miniport's render link; every other request is STATUS_NOT_IMPLEMENTED. The format must be
    // one the output path runs (2, 4, 6 or 8 channels at a rate of the render tick's table), and
    // only one node exists at a time.
    NTSTATUS CreateOutputDevice(ULONG RequestId, IDspNodeControl** OutNode, IUnknown* Source,
                                const WAVEFORMATEX* Format, ULONG LastArgument) override;
    NTSTATUS OnSpeakerConfigChanged(ULONG SpeakerConfig) override;
    // DISPATCH_LEVEL, from the render link's timer. A period that meets passive-level work
    // holding the miniport's engine lock is skipped rather than waited for.
    NTSTATUS ServiceRenderPeriod() override;

    CRenderOutputNode* GetOutputNode() const { return m_OutputNode; }
    // The node's destructor lets go of the host's pointer.
    void ForgetOutputNode(CRenderOutputNode* Node);

private:
    CKernelLibWaveCyclic* m_Miniport;  // the owner; not counted
    KSPIN_LOCK m_RenderLock;
    CRenderOutputNode* m_OutputNode = nullptr;  // not counted
};
