// CPhysLink: what the render link (CPhysRender) and the capture link (CPhysCapture) share. Each is
// the USB stream's client with id 2 for its endpoint, keeps a ring of the link's format between
// the stream and the engine or the recording pins, and runs a 2 ms timer while it streams.
//
// The base holds the endpoint and the device it belongs to (one reference each), the ring and its
// staging buffer with the ring lock, the client registration, the period, the link's format, the
// rate crossing and the timer. It does the steps both links take alike: checking a format against
// the endpoint, putting buffers in place, registering, starting and stopping the client, leaving
// and coming back across a power-state change. What each link does with the ring stays in its
// own class.
//
// All positions and sizes are bytes of the link's format; positions move modulo the ring size.
#pragma once

#include "driver/device/audio_hal.h"
#include "driver/device/stream_engine.h"
#include "driver/streaming/rate_crossing.h"
#include "driver/streaming/usb_audio_stream_interface.h"
#include "platform/kernel/timer.h"
#include "platform/portcls/unknown.h"

class CKernelLibWaveCyclic;

class CPhysLink : public CUnknown {
public:
    // The link's URB period (ms) and URBs in flight.
    static constexpr ULONG kLinkPeriod = 5;
    static constexpr ULONG kLinkUrbCount = 3;
    // The timer's period (ms).
    static constexpr LONG kTimerPeriod = 2;

    // The ring's size for a format: 512 frames per started 11025 Hz of rate.
    static ULONG RingSizeFor(const WAVEFORMATEX& Format);

    // For tests and the machine's report.
    ULONG GetRingSize() const { return m_RingSize; }
    ULONG GetWritePosition() const { return m_WritePosition; }
    ULONG GetPeriod() const { return m_Period; }
    bool IsDeviceGone() const { return m_DeviceGone != 0; }
    CUsbStreamClient* GetClientRecord() const { return m_ClientRecord; }
    PVOID GetClientHandle() const { return m_ClientHandle; }

protected:
    // Counts Hal and Endpoint. The timer runs TimerRoutine and the USB stream calls
    // ClientRoutine, both with Context: the link as its own class, which its routines cast back.
    // Ring and staging buffer are allocated under BufferTag.
    CPhysLink(CKernelLibWaveCyclic* Miniport, IAudioHal* Hal, IStreamEngine* Endpoint,
              PKDEFERRED_ROUTINE TimerRoutine, PCALLBACK_FUNCTION ClientRoutine, PVOID Context,
              ULONG BufferTag);
    ~CPhysLink() override;

    // A link's own destructor calls this first: a timer still set (a start whose client was
    // refused) must not fire into a link that is being taken apart.
    void CancelTimerForGood();

    // The endpoint's stream (one reference), or null.
    IUsbAudioStream* QueryStream();
    // Checks Format (40 readable bytes for an extensible one) against the endpoint's list on a
    // copy, as the check may rewrite a plain format into the endpoint's own form; *Accepted
    // receives Format itself, its extra size 0 when it is plain.
    NTSTATUS AcceptFormat(PWAVEFORMATEX Format, WAVEFORMATEXTENSIBLE* Accepted);
    // Allocates a zeroed ring and staging buffer and, under the ring lock, puts them in place
    // with every position at 0 (ResetPositionsLocked), the period of a new registration and the
    // rate crossing set for the link's format. Then registers the link with Stream.
    NTSTATUS PrepareBuffers(IUsbAudioStream* Stream, ULONG RingSize, ULONG StagingSize);
    void FreeBuffers();
    // Registers the link's client with the link's format.
    NTSTATUS Register(IUsbAudioStream* Stream, ULONG Period);
    // Zeroes the ring with the write position at 0 (every position with AllPositions), then
    // prepares and starts the client and arms the timer, due at once. STATUS_UNSUCCESSFUL without
    // a registration or a ring; a refused start gives the registration up (record and handle
    // are forgotten, so nothing unregisters them again) and leaves the timer alone.
    NTSTATUS StartClient(bool AllPositions);
    // Cancels the timer (and, with FlushTimer, waits for a service already queued), stops and
    // releases the client.
    NTSTATUS StopClient(bool FlushTimer);
    // A power-state change while the link runs: below full power the link stops and withdraws
    // its registration; back at full power it registers again and starts where it was withdrawn.
    void ChangePowerState(ULONG State);
    // The stream's client-change notification (kind 2), under the ring lock: a restart of the
    // link's own client (OnStreamRestartedLocked) drops what the old transfers left; then the
    // link takes the client's period and, while another client's format owns the stream, the
    // device's byte rate.
    void OnClientChange(const CyclicControlNotification& Notification);

    // Every position of the link at 0, under the ring lock.
    virtual void ResetPositionsLocked() = 0;
    // The positions the stream's transfers drive back at 0, under the ring lock.
    virtual void OnStreamRestartedLocked() = 0;
    virtual NTSTATUS StartStreaming() = 0;
    virtual NTSTATUS StopStreaming() = 0;

    // Ring copies, wrapping at Size.
    static void CopyIntoRing(PUCHAR Ring, ULONG Size, ULONG Offset, const UCHAR* Source,
                             ULONG Bytes);
    static void CopyOutOfRing(PUCHAR Destination, const UCHAR* Ring, ULONG Size, ULONG Offset,
                              ULONG Bytes);

    CKernelLibWaveCyclic* m_Miniport;  // the owner; not counted
    IAudioHal* m_Hal;
    IStreamEngine* m_Endpoint;
    KSPIN_LOCK m_RingLock;
    PUCHAR m_Ring = nullptr;
    PUCHAR m_Staging = nullptr;
    ULONG m_RingSize = 0;
    ULONG m_StagingSize = 0;
    ULONG m_WritePosition = 0;
    PVOID m_ClientHandle = nullptr;
    CUsbStreamClient* m_ClientRecord = nullptr;
    ULONG m_Period = 0;
    WAVEFORMATEXTENSIBLE m_Format{};
    UCHAR m_DeviceGone = 0;
    KTIMER m_Timer;
    KDPC m_TimerDpc;
    bool m_TimerArmed = false;
    CRateCrossing m_Crossing;

private:
    PCALLBACK_FUNCTION m_ClientRoutine;
    PVOID m_Context;
    ULONG m_BufferTag;
};
