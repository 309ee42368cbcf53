/*
 * Relays between an audio source and a link that consumes it, without holding audio itself.
 * SetFormat comes first, because it compares the engine's frames with the device's and clears
 * m_Source. RegisterSink then wires both directions; until it has run, Read fails. Start, Stop,
 * Service and the position calls need the consumer that ConnectOutput stores.
 */
#include "driver/streaming/render_output_node.h"

#include <cstring>

#include "driver/streaming/engine_host.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"

CRenderOutputNode::CRenderOutputNode(CKernelLibWaveCyclic* Miniport, CEngineHost* Host,
                                     IPhysRender* Link)
    : CUnknown(nullptr), m_Miniport(Miniport), m_Host(Host), m_Link(Link) {
    // Only the link is counted; the miniport and the host are plain pointers, so both must outlive
    // the node.
    if (m_Link)
        m_Link->AddRef();
}

CRenderOutputNode::~CRenderOutputNode() {
    if (m_Host)
        m_Host->ForgetOutputNode(this);
    if (m_Link) {
        // The link lets go of this node's IDspNode and, through ConnectOutput(null), of its
        // control face that this node holds.
        m_Link->RegisterSink(IID_IDspNode, nullptr);
        m_Link->Close();
        m_Link->Release();
        m_Link = nullptr;
    }
    // The unwiring above normally clears this through ConnectOutput(null); a consumer that is
    // still attached gets its reference back here.
    if (m_Consumer) {
        m_Consumer->Release();
        m_Consumer = nullptr;
    }
    if (m_Miniport)
        m_Miniport->SetOutputNodeActive(false);
}

NTSTATUS CRenderOutputNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // Several bases carry an IUnknown, so one face, IPhysRender, is chosen to answer for it: a COM
    // object must return the same IUnknown pointer each time.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IPhysRender) ||
        IsEqualGUID(InterfaceId, IID_IPhysRenderOutput))
        *Interface = static_cast<IPhysRender*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IDspNodeControl))
        *Interface = static_cast<IDspNodeControl*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IDspNode))
        *Interface = static_cast<IDspNode*>(this);
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CRenderOutputNode::SetFormat(PWAVEFORMATEX Format) {
    if (!Format || !m_Miniport || !m_Link)
        return STATUS_INVALID_PARAMETER;
    // The old source goes before the new format is examined, so even a refused format leaves Read
    // failing until RegisterSink is called again.
    m_Source = nullptr;
    m_Started = 0;
    std::memcpy(&m_EngineFormat, Format, sizeof(WAVEFORMATEX));
    const ULONG channels = m_EngineFormat.nChannels;
    if (channels != 2 && channels != 4 && channels != 6 && channels != 8)
        return STATUS_INVALID_PARAMETER;
    m_DeviceFormat = m_Miniport->GetCurrentFormat();
    const NTSTATUS status = m_Link->SetFormat(&m_DeviceFormat.Format);
    if (!NT_SUCCESS(status))
        return status;
    // The engine writes the ring in its own frames: they must be the device's frames, or every
    // byte the headset receives would be misplaced.
    if (m_EngineFormat.nSamplesPerSec != m_DeviceFormat.Format.nSamplesPerSec ||
        m_EngineFormat.nBlockAlign != m_DeviceFormat.Format.nBlockAlign) {
        // The link has already accepted the device's format, so it is closed again. Engine frames
        // of 8 bytes against device frames of 4 end here even if both run at 48000 Hz.
        m_Link->Close();
        return STATUS_INVALID_PARAMETER;
    }
    ULONG map[8];
    m_Miniport->BuildChannelMap(map);
    if (IWdmDriverContext* engine = m_Miniport->GetEngine())
        engine->SetChannelMap(map);
    m_Miniport->SetOutputNodeActive(true);
    return STATUS_SUCCESS;
}

NTSTATUS CRenderOutputNode::RegisterSink(REFIID Id, IDspNode* Source) {
    if (!IsEqualGUID(Id, IID_IDspNode) || !Source || !m_Link)
        return STATUS_UNSUCCESSFUL;
    m_Source = Source;
    // The source gets this node as its consumer and the link gets it as its source, so control
    // calls and pulls both pass through here.
    Source->ConnectOutput(static_cast<IDspNodeControl*>(this));
    return m_Link->RegisterSink(IID_IDspNode, static_cast<IDspNode*>(this));
}

NTSTATUS CRenderOutputNode::ConnectOutput(IDspNodeControl* Consumer) {
    if (Consumer) {
        // One consumer at a time: another is refused until the first is detached with null.
        if (m_Consumer)
            return STATUS_UNSUCCESSFUL;
        Consumer->AddRef();
        m_Consumer = Consumer;
        return STATUS_SUCCESS;
    }
    if (!m_Consumer)
        return STATUS_UNSUCCESSFUL;
    // The member is cleared before the release, so nothing that Release runs can find the old
    // pointer here.
    IDspNodeControl* held = m_Consumer;
    m_Consumer = nullptr;
    held->Release();
    return STATUS_SUCCESS;
}

NTSTATUS CRenderOutputNode::Read(PUCHAR Buffer, ULONG Size, PULONG Offset) {
    return m_Source ? m_Source->Read(Buffer, Size, Offset) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRenderOutputNode::Start() {
    if (!m_Consumer)
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS status = m_Consumer->Start();
    // The flag changes only when the consumer succeeds, so a failed start leaves IsStarted as it
    // was.
    if (NT_SUCCESS(status))
        m_Started = 1;
    return status;
}

NTSTATUS CRenderOutputNode::Stop() {
    if (!m_Consumer)
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS status = m_Consumer->Stop();
    if (NT_SUCCESS(status))
        m_Started = 0;
    return status;
}

NTSTATUS CRenderOutputNode::Service() {
    return m_Consumer ? m_Consumer->Service() : STATUS_UNSUCCESSFUL;
}

NTSTATUS CRenderOutputNode::IsSpaceAvailable(ULONG Frames) {
    return m_Consumer ? m_Consumer->IsSpaceAvailable(Frames) : 0;
}

NTSTATUS CRenderOutputNode::GetPosition(PULONG Frames) {
    if (!Frames)
        return STATUS_INVALID_PARAMETER;
    *Frames = 0;
    if (!m_Consumer)
        return STATUS_UNSUCCESSFUL;
    // A local takes the answer, so a failed call leaves the caller with 0.
    ULONG frames = 0;
    const NTSTATUS status = m_Consumer->GetPosition(&frames);
    if (NT_SUCCESS(status))
        *Frames = frames;
    return status;
}

NTSTATUS CRenderOutputNode::SetPosition(ULONG Frames) {
    return m_Consumer ? m_Consumer->SetPosition(Frames) : STATUS_UNSUCCESSFUL;
}
