/*
 * Makes the render output node that the engine's mixer feeds, and runs the engine's render tick
 * for each timer period. CreateOutputDevice checks the request, builds the node over the
 * miniport's render link, wires it to the source and hands it out only if something took a
 * reference to it. The remembered node pointer blocks a second node until ForgetOutputNode clears
 * it. ServiceRenderPeriod enters the engine holding both the host's spin lock and the miniport's
 * engine lock.
 */
#include "driver/streaming/engine_host.h"

#include <cstring>

#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/render_output_node.h"

namespace {

// The output rates the render tick has a block size for.
constexpr ULONG kOutputRates[] = {96000, 88200, 48000, 44100, 192000, 176400, 8000};

bool IsOutputFormat(const WAVEFORMATEX& Format) {
    bool rate = false;
    for (ULONG r : kOutputRates)
        rate = rate || Format.nSamplesPerSec == r;
    // Only rate and channel count decide here: 6 channels at 48000 pass, while 1 channel or a rate
    // of 32000 is refused.
    const ULONG channels = Format.nChannels;
    return rate && (channels == 2 || channels == 4 || channels == 6 || channels == 8);
}

}  // namespace

CEngineHost::CEngineHost(CKernelLibWaveCyclic* Miniport) : CUnknown(nullptr), m_Miniport(Miniport) {
    KeInitializeSpinLock(&m_RenderLock);
}

NTSTATUS CEngineHost::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IEngineHost)) {
        *Interface = static_cast<IEngineHost*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *Interface = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS CEngineHost::CreateOutputDevice(ULONG RequestId, IDspNodeControl** OutNode,
                                         IUnknown* Source, const WAVEFORMATEX* Format, ULONG) {
    if (RequestId != 1)
        return STATUS_NOT_IMPLEMENTED;
    if (!OutNode || !Source || !Format || m_Miniport->IsOutputNodeActive() || m_OutputNode ||
        !IsOutputFormat(*Format) || !m_Miniport->GetRenderLink())
        return STATUS_UNSUCCESSFUL;
    auto* node = new (NonPagedPool, RENDER_OUTPUT_NODE_TAG)
        CRenderOutputNode(m_Miniport, this, m_Miniport->GetRenderLink());
    if (!node)
        return STATUS_UNSUCCESSFUL;
    // Only the base WAVEFORMATEX is read from the caller; the extension fields stay zero.
    WAVEFORMATEXTENSIBLE format{};
    std::memcpy(&format, Format, sizeof(WAVEFORMATEX));
    NTSTATUS status = node->SetFormat(&format.Format);
    if (!NT_SUCCESS(status)) {
        // Nothing has counted or remembered the node yet, so it is deleted directly.
        delete node;
        return status;
    }
    m_OutputNode = node;
    // Held while the mixer is wired, so that a mixer that refuses the node cannot leave it
    // orphaned: then the last reference goes here and the request fails.
    node->NonDelegatingAddRef();
    IDspNode* source = nullptr;
    if (NT_SUCCESS(Source->QueryInterface(IID_IDspNode, reinterpret_cast<PVOID*>(&source))) &&
        source) {
        node->RegisterSink(IID_IDspNode, source);
        source->Release();
    }
    // The host's own reference makes the count 1, and a mixer that keeps the node makes it at
    // least 2. At 1 the release below destroys the node, so OutNode is not written.
    const bool held = node->GetReferenceCount() > 1;
    if (held)
        *OutNode = static_cast<IDspNodeControl*>(node);
    else
        status = STATUS_UNSUCCESSFUL;
    node->NonDelegatingRelease();
    return status;
}

void CEngineHost::ForgetOutputNode(CRenderOutputNode* Node) {
    if (m_OutputNode == Node)
        m_OutputNode = nullptr;
}

NTSTATUS CEngineHost::OnSpeakerConfigChanged(ULONG) {
    return STATUS_SUCCESS;
}

NTSTATUS CEngineHost::ServiceRenderPeriod() {
    KIRQL irql;
    KeAcquireSpinLock(&m_RenderLock, &irql);
    CKernelMutex& lock = m_Miniport->GetEngineLock();
    // The spin lock has raised the IRQL to DISPATCH_LEVEL, where a thread must not block on a
    // mutex, hence the try.
    if (lock.TryLock()) {
        if (m_Miniport->IsStreamManagerOpen() && m_Miniport->GetEngine())
            m_Miniport->GetEngine()->RenderTick();
        lock.Unlock();
    }
    KeReleaseSpinLock(&m_RenderLock, irql);
    return STATUS_SUCCESS;
}
