// CPhysRender: the render link of a playback endpoint. It carries the effects engine's output to
// the endpoint's USB stream: the engine writes finished blocks into the link's ring (pulled
// through the render output node), and the USB stream takes bytes out of the ring whenever it
// fills an isochronous transfer. Between them the link keeps a play position that follows the
// completed transfers and, between completions, the clock. Its 2 ms timer drives the whole
// render side: the port services the wave pin streams, then the engine host runs one render
// period.
//
//   engine render mixer --Read--> CRenderOutputNode --Read--> CPhysRender::FillRing --> ring
//   ring --kind-3 buffer request--> USB stream --> isochronous OUT packets
//
// The link is the USB stream's client with id 2. While another client with a different byte rate
// owns the stream, completed transfers still move the link's play position by the same duration
// in the link's bytes (with the fractions carried), so the engine keeps its pace.
//
// All positions and sizes are bytes of the link's format; positions move modulo the ring size.
#pragma once

#include "driver/engine/core/dsp_node_interfaces.h"
#include "driver/streaming/phys_link.h"

// {8E37B365-9801-487D-824A-45A64ECA04BE}
inline constexpr GUID IID_IPhysRender = {
    0x8E37B365, 0x9801, 0x487D, {0x82, 0x4A, 0x45, 0xA6, 0x4E, 0xCA, 0x04, 0xBE}};
// Further identifiers the link answers with its IPhysRender table.
// {4896880A-4973-409C-8D63-9FCCBD9683B5}
inline constexpr GUID IID_IPhysRenderLink = {
    0x4896880A, 0x4973, 0x409C, {0x8D, 0x63, 0x9F, 0xCC, 0xBD, 0x96, 0x83, 0xB5}};
// {57F44E55-E64A-475D-BDDC-C58A29CCE72F}
inline constexpr GUID IID_IPhysRenderDevice = {
    0x57F44E55, 0xE64A, 0x475D, {0xBD, 0xDC, 0xC5, 0x8A, 0x29, 0xCC, 0xE7, 0x2F}};

// Pool tags of the link ("KLRL") and its ring and staging buffers ("KLRB").
#define PHYS_RENDER_TAG ((ULONG)0x4C524C4B)
#define PHYS_RENDER_BUFFER_TAG ((ULONG)0x42524C4B)

// The render link's interface, also fronted by the render output node for the engine.
struct IPhysRender : public IUnknown {
    // A WAVEFORMATEX or WAVEFORMATEXTENSIBLE (40 readable bytes) the endpoint lists.
    virtual NTSTATUS SetFormat(PWAVEFORMATEX Format) = 0;  // 3
    virtual NTSTATUS Close() = 0;                          // 4
    // Id must be IID_IDspNode; a sink to pull from, or null to let go of the held one.
    virtual NTSTATUS RegisterSink(REFIID Id, IDspNode* Sink) = 0;  // 5
    // Kind 1: a device power-state change to *State (1 working .. 4).
    virtual void OnDeviceStateChange(ULONG Kind, PULONG State) = 0;  // 6
};
using PPHYSRENDER = IPhysRender*;

class CPhysRender : public IPhysRender, public IDspNodeControl, public CPhysLink {
public:
    CPhysRender(CKernelLibWaveCyclic* Miniport, IAudioHal* Hal, IStreamEngine* Endpoint);
    ~CPhysRender() override;

    DECLARE_STD_UNKNOWN()

    // IPhysRender.
    NTSTATUS SetFormat(PWAVEFORMATEX Format) override;
    NTSTATUS Close() override;
    NTSTATUS RegisterSink(REFIID Id, IDspNode* Sink) override;
    void OnDeviceStateChange(ULONG Kind, PULONG State) override;

    // IDspNodeControl, as the engine reaches it through the output node.
    NTSTATUS Start() override;
    NTSTATUS Stop() override;
    NTSTATUS Service() override { return FillRing(); }
    NTSTATUS GetPosition(PULONG Frames) override;
    NTSTATUS SetPosition(ULONG Frames) override;
    NTSTATUS IsSpaceAvailable(ULONG Frames) override { return IsWritable(Frames); }

    // Pulls one block from the sink into the ring at the write position.
    NTSTATUS FillRing();
    // 1 when Frames whole frames fit between the write position and the play position.
    NTSTATUS IsWritable(ULONG Frames);

    // For tests and the machine's report.
    ULONG GetSendPosition() const { return m_SendPosition; }
    ULONG GetPlayPosition() const { return m_PlayPosition; }
    // Written at PASSIVE_LEVEL by the engine's start and stop; the timer's DPC reads it as an
    // interlocked variable.
    bool IsStarted() const { return ReadAcquire(&m_Started) != 0; }
    // The bytes the clock says were played since the last completion, under the ring lock.
    ULONG GetPlayedByClock();

    static VOID ClientCallback(PVOID Context, PVOID Argument1, PVOID Argument2);
    static VOID TimerDpc(PKDPC Dpc, PVOID Context, PVOID SystemArgument1, PVOID SystemArgument2);

private:
    void ResetPositionsLocked() override;
    void OnStreamRestartedLocked() override;
    NTSTATUS StartStreaming() override;
    NTSTATUS StopStreaming() override;
    // Under the ring lock.
    void OnTransferComplete(ULONG Bytes, const WAVEFORMATEX& Active);
    void OnBufferRequest(const CyclicControlNotification& Request, bool Copy,
                         const WAVEFORMATEX& Active);
    // The bytes played since the reference time by the clock, at most 2^32 - 1.
    ULONG PlayedByClockLocked() const;
    ULONG ClockPositionLocked() const;

    IDspNode* m_Sink = nullptr;  // not counted
    ULONGLONG m_ReferenceTime = 0;
    ULONG m_SendPosition = 0;
    ULONG m_PlayPosition = 0;
    volatile LONG m_Started = 0;
};
