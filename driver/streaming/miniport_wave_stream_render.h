// CMiniportWaveStreamRender: the pin stream of the S/PDIF pass-through pin 2 of a playback filter
// (one at a time per endpoint). Its formats are the endpoint's non-PCM ones (AC-3 and the like in
// IEC 61937 bursts), which no effect may touch, so it bypasses the effects engine: while it runs
// it is a client of the endpoint's USB stream of its own (id 3, above the engine's link, so the
// engine's output pauses until it stops), and the USB stream asks it directly for the bytes of
// every outgoing transfer, which it copies out of its cyclic buffer unchanged.
//
// Positions: every finished transfer advances the play position by the bytes of this stream it
// carried (turned into the stream's own bytes when another client's format owns the stream):
// transfers that were on their way when the stream took the endpoint over carry none of its
// bytes, and counting them would let the port refill the buffer before the bytes there went
// out; GetPosition moves smoothly
// through the last transfer's bytes by the time since it finished, rather than jumping at each
// transfer, and the port is notified on the miniport's second service group after each one.
//
// Locking: the USB stream's notifications (up to DISPATCH_LEVEL), GetPosition and the port's
// copies take the stream's spin lock; SetState's client calls run at PASSIVE_LEVEL without it.
#pragma once

#include "driver/device/stream_engine.h"
#include "driver/streaming/miniport_wave_stream.h"
#include "driver/streaming/rate_crossing.h"
#include "driver/streaming/usb_audio_stream_interface.h"

// Pool tags of the stream ("KLPT") and of its cyclic buffer ("KLPU").
#define WAVE_STREAM_RENDER_TAG ((ULONG)0x54504C4B)
#define WAVE_STREAM_RENDER_BUFFER_TAG ((ULONG)0x55504C4B)

class CKernelLibWaveCyclic;

class CMiniportWaveStreamRender : public CMiniportWaveStream {
public:
    // The USB stream's period for the stream until it reports its own, and the URBs it keeps.
    static constexpr ULONG kInitialPeriod = 5;
    static constexpr ULONG kUrbCount = 3;

    explicit CMiniportWaveStreamRender(PUNKNOWN OuterUnknown);
    ~CMiniportWaveStreamRender() override;

    // Takes the miniport (not counted: it outlives its streams) and its endpoint, checks and
    // copies the format and allocates the cyclic buffer (a twentieth of a second); then counts
    // itself into the miniport's streams and marks the pass-through pin taken.
    NTSTATUS Init(CKernelLibWaveCyclic* Miniport, PKSDATAFORMAT DataFormat);

    // IMiniportWaveCyclicStream.
    // STATUS_UNSUCCESSFUL while running.
    NTSTATUS SetFormat(PKSDATAFORMAT DataFormat) override;
    NTSTATUS SetState(KSSTATE State) override;
    NTSTATUS GetPosition(PULONG Position) override;

    // IDmaChannel (software_dma_channel.h): the port's copies take the stream's spin lock, as
    // the USB stream's requests do. The positions wrap where the port's buffer does: at the size
    // it set (whole frames), else at the block's.
    void SetBufferSize(ULONG Size) override;

    // IDrmAudioStream: the content identifier goes to the endpoint's USB stream.
    NTSTATUS SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) override;

    // The USB stream's notifications (registered with the stream as the client's callback).
    static VOID ClientCallback(PVOID Context, PVOID Argument1, PVOID Argument2);

    ULONG GetPeriod() const { return m_Period; }
    bool IsRegistered() const { return m_ClientRecord != nullptr; }
    // Bytes of the stream played since the last stop.
    ULONG GetBytesPlayed() const { return m_ByteCounter; }

private:
    void ResetOffsetLocked() override {
        m_CopyOffset = m_PlayPosition = m_LastReported = m_InFlight = 0;
    }
    ULONG WrapSizeLocked() const { return m_BufferSize ? m_BufferSize : m_AllocatedSize; }
    IUsbAudioStream* QueryStream();
    // Registers, prepares and starts the client; unregisters it again when the start fails.
    NTSTATUS StartClient(IUsbAudioStream* Stream);
    // Stops, releases and unregisters the client: the last call's status.
    NTSTATUS StopClient(IUsbAudioStream* Stream);
    NTSTATUS StepState(KSSTATE State);
    void ResetPositionsLocked();
    // Notifies the port on the miniport's second service group (the pass-through pin's).
    void RequestService();

    // The notifications, under the spin lock.
    void OnTransferComplete(ULONG Bytes, const WAVEFORMATEX& Device);
    void OnClientChange(ULONG Period, const WAVEFORMATEX& Device);
    void OnBufferRequest(PUCHAR Destination, ULONG Bytes, bool Addressed,
                         const WAVEFORMATEX& Device);
    // The performance counter in 10-us units.
    static ULONGLONG Now();

    CKernelLibWaveCyclic* m_Miniport = nullptr;  // not counted
    IStreamEngine* m_Endpoint = nullptr;         // counted
    ULONG m_Period = kInitialPeriod;
    PVOID m_ClientHandle = nullptr;
    CUsbStreamClient* m_ClientRecord = nullptr;

    // Under m_Lock.
    ULONG m_PlayPosition = 0;
    ULONG m_LastReported = 0;
    ULONG m_CopyOffset = 0;
    ULONG m_ByteCounter = 0;
    ULONGLONG m_LastTransferTime = 0;
    ULONG m_LastChunk = 0;
    // Bytes of the buffer handed to transfers that have not finished yet.
    ULONG m_InFlight = 0;
    CRateCrossing m_Crossing;

    bool m_Counted = false;
};
