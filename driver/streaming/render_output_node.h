// CRenderOutputNode: the effects engine's output device, the node the render mixer hands its
// output to. It stands between the mixer and the render link: it checks the engine's output
// format and gives the link the endpoint's format, passes the link's pulls (IDspNode::Read) up to
// the mixer, and passes the engine's node-control calls (start, stop, service, positions, space)
// down to the link.
//
// The engine host makes it for the engine; the mixer's ConnectOutput takes the reference that
// keeps it. When the engine lets go of it, it unwires and closes the link (the USB client goes,
// and with it the ring).
#pragma once

#include "driver/streaming/phys_render.h"

// {6F80FF3E-6A30-4409-8456-E46C2CB4BEDD}: a further identifier of the node's IPhysRender table.
inline constexpr GUID IID_IPhysRenderOutput = {
    0x6F80FF3E, 0x6A30, 0x4409, {0x84, 0x56, 0xE4, 0x6C, 0x2C, 0xB4, 0xBE, 0xDD}};

// Pool tag of the node ("KLON").
#define RENDER_OUTPUT_NODE_TAG ((ULONG)0x4E4F4C4B)

class CKernelLibWaveCyclic;
class CEngineHost;

class CRenderOutputNode : public IPhysRender,
                          public IDspNode,
                          public IDspNodeControl,
                          public CUnknown {
public:
    CRenderOutputNode(CKernelLibWaveCyclic* Miniport, CEngineHost* Host, IPhysRender* Link);
    ~CRenderOutputNode() override;

    DECLARE_STD_UNKNOWN()

    // IPhysRender. Format: a 40-byte buffer whose first 18 bytes are the engine's output format.
    NTSTATUS SetFormat(PWAVEFORMATEX Format) override;
    NTSTATUS Close() override { return STATUS_NOT_IMPLEMENTED; }
    NTSTATUS RegisterSink(REFIID Id, IDspNode* Source) override;
    void OnDeviceStateChange(ULONG, PULONG) override {}

    // IDspNode.
    NTSTATUS ConnectOutput(IDspNodeControl* Consumer) override;
    NTSTATUS Read(PUCHAR Buffer, ULONG Size, PULONG Offset) override;

    // IDspNodeControl.
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override;
    NTSTATUS GetPosition(PULONG Frames) override;
    NTSTATUS SetPosition(ULONG Frames) override;
    NTSTATUS IsSpaceAvailable(ULONG Frames) override;

    bool IsStarted() const { return m_Started != 0; }

private:
    CKernelLibWaveCyclic* m_Miniport;       // not counted
    CEngineHost* m_Host;                    // not counted
    IPhysRender* m_Link;                    // counted
    IDspNode* m_Source = nullptr;           // the render mixer; not counted
    IDspNodeControl* m_Consumer = nullptr;  // the link's control face; counted
    WAVEFORMATEX m_EngineFormat{};
    WAVEFORMATEXTENSIBLE m_DeviceFormat{};
    UCHAR m_Started = 0;
};
