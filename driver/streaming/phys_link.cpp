/*
 * Carries a link through its life as a USB stream client: a format is checked, buffers are put in
 * place, the client is registered, then started and stopped, and at the end the buffers are freed.
 * The derived class supplies the position resets and the start and stop hooks, which lead back
 * into StartClient and StopClient. Buffers, positions, period and rate crossing are changed under
 * the ring lock, while calls into the stream are made outside it. Each QueryStream result is a
 * reference that the caller must release.
 */
#include "driver/streaming/phys_link.h"

#include <cstring>

#include "platform/kernel/pool.h"

namespace {

// The timer's first expiry: an absolute time long past, so it fires at once.
constexpr LONGLONG kDueAtOnce = 20000;

}  // namespace

CPhysLink::CPhysLink(CKernelLibWaveCyclic* Miniport, IAudioHal* Hal, IStreamEngine* Endpoint,
                     PKDEFERRED_ROUTINE TimerRoutine, PCALLBACK_FUNCTION ClientRoutine,
                     PVOID Context, ULONG BufferTag)
    : CUnknown(nullptr),
      m_Miniport(Miniport),
      m_Hal(Hal),
      m_Endpoint(Endpoint),
      m_ClientRoutine(ClientRoutine),
      m_Context(Context),
      m_BufferTag(BufferTag) {
    if (m_Hal)
        m_Hal->AddRef();
    if (m_Endpoint)
        m_Endpoint->AddRef();
    KeInitializeSpinLock(&m_RingLock);
    KeInitializeDpc(&m_TimerDpc, TimerRoutine, Context);
    KeInitializeTimerEx(&m_Timer, NotificationTimer);
}

CPhysLink::~CPhysLink() {
    // The timer goes first, as its routine may use the miniport and the buffers that are given up
    // below.
    CancelTimerForGood();
    if (m_Endpoint)
        m_Endpoint->Release();
    if (m_Hal)
        m_Hal->Release();
    FreeBuffers();
    m_Miniport = nullptr;
}

// KeCancelTimer does not take back a DPC that is already queued, hence the flush, which needs
// PASSIVE_LEVEL. Clearing the flag lets the base destructor repeat the call without a second
// flush.
void CPhysLink::CancelTimerForGood() {
    KeCancelTimer(&m_Timer);
    if (m_TimerArmed)
        KeFlushQueuedDpcs();
    m_TimerArmed = false;
}

// Only whole multiples of 11025 count, with at least one. 48000 Hz gives 4 blocks, so 2048 frames,
// or 8192 bytes at 4 bytes a frame; 8000 Hz gives 512 frames.
ULONG CPhysLink::RingSizeFor(const WAVEFORMATEX& Format) {
    const ULONG rate = Format.nSamplesPerSec;
    const ULONG blocks = rate <= 11025 ? 1 : rate / 11025;
    return ULONG(Format.nBlockAlign) * blocks * 512;
}

IUsbAudioStream* CPhysLink::QueryStream() {
    PVOID face = nullptr;
    if (!m_Endpoint || !NT_SUCCESS(m_Endpoint->QueryInterface(IID_IUsbAudioStream, &face)))
        return nullptr;
    return static_cast<IUsbAudioStream*>(face);
}

NTSTATUS CPhysLink::AcceptFormat(PWAVEFORMATEX Format, WAVEFORMATEXTENSIBLE* Accepted) {
    const ULONG length = Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE
                             ? ULONG(sizeof(WAVEFORMATEXTENSIBLE))
                             : ULONG(sizeof(WAVEFORMATEX));
    WAVEFORMATEXTENSIBLE candidate{};
    std::memcpy(&candidate, Format, length);
    if (candidate.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        candidate.Format.cbSize = 0;
    const NTSTATUS status = m_Endpoint->FindFormat(&candidate.Format);
    if (!NT_SUCCESS(status))
        return status;
    // A block alignment of 0 would give a ring of size 0 and a division by zero in the position
    // arithmetic.
    if (candidate.Format.nBlockAlign == 0 || candidate.Format.nSamplesPerSec == 0)
        return STATUS_INVALID_PARAMETER;
    *Accepted = WAVEFORMATEXTENSIBLE{};
    std::memcpy(Accepted, Format, length);
    if (Accepted->Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        Accepted->Format.cbSize = 0;
    return STATUS_SUCCESS;
}

// m_Format must be set before the call, as both the rate crossing and the registration read it. If
// only the registration fails, the new buffers stay in the members and the caller has to call
// FreeBuffers.
NTSTATUS CPhysLink::PrepareBuffers(IUsbAudioStream* Stream, ULONG RingSize, ULONG StagingSize) {
    // Nonpaged, because the buffers are touched under the spin lock at DISPATCH_LEVEL.
    auto* ring = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, RingSize, m_BufferTag));
    auto* staging =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, StagingSize, m_BufferTag));
    NTSTATUS status;
    if (!ring || !staging) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(ring, RingSize);
        RtlZeroMemory(staging, StagingSize);
        KIRQL irql;
        KeAcquireSpinLock(&m_RingLock, &irql);
        m_Ring = ring;
        m_Staging = staging;
        m_RingSize = RingSize;
        m_StagingSize = StagingSize;
        ResetPositionsLocked();
        m_Period = kLinkPeriod;
        m_Crossing.SetLink(m_Format.Format.nAvgBytesPerSec);
        KeReleaseSpinLock(&m_RingLock, irql);
        // The members own the buffers now; clearing the locals keeps the clean-up below from
        // freeing them.
        ring = staging = nullptr;
        status = Register(Stream, kLinkPeriod);
    }
    if (ring)
        ExFreePoolWithTag(ring, m_BufferTag);
    if (staging)
        ExFreePoolWithTag(staging, m_BufferTag);
    return status;
}

// The pointers are detached under the lock, so code that takes the lock later finds a null ring
// and size 0; the memory itself is freed outside it. A repeated call finds nulls and does nothing.
void CPhysLink::FreeBuffers() {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    PUCHAR ring = m_Ring;
    PUCHAR staging = m_Staging;
    m_Ring = m_Staging = nullptr;
    m_RingSize = m_StagingSize = 0;
    KeReleaseSpinLock(&m_RingLock, irql);
    if (ring)
        ExFreePoolWithTag(ring, m_BufferTag);
    if (staging)
        ExFreePoolWithTag(staging, m_BufferTag);
}

// The stream gets a copy of the format, so the call cannot alter m_Format. Record and handle are
// set together, and a success without a record is turned into a failure.
NTSTATUS CPhysLink::Register(IUsbAudioStream* Stream, ULONG Period) {
    WAVEFORMATEXTENSIBLE format = m_Format;
    CUsbStreamClient* record = nullptr;
    const NTSTATUS status = Stream->RegisterClient(
        kClientIdEngineLink, &format, Period, kLinkUrbCount, m_ClientRoutine, m_Context, &record);
    if (NT_SUCCESS(status) && record) {
        m_ClientRecord = record;
        m_ClientHandle = record->ClientHandle;
    }
    return NT_SUCCESS(status) && !record ? STATUS_UNSUCCESSFUL : status;
}

NTSTATUS CPhysLink::StartClient(bool AllPositions) {
    if (!m_ClientHandle || !m_Ring)
        return STATUS_UNSUCCESSFUL;
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (AllPositions)
        ResetPositionsLocked();
    else
        m_WritePosition = 0;
    RtlZeroMemory(m_Ring, m_RingSize);
    KeReleaseSpinLock(&m_RingLock, irql);
    // A local copy, so a period written back by the stream does not reach m_Period, which follows
    // the client-change notification instead.
    ULONG period = m_Period;
    ULONG startFrame = 0;
    stream->PrepareClient(m_ClientHandle, &period, &startFrame);
    const NTSTATUS status = stream->StartClient(m_ClientHandle, startFrame + 2, &period);
    if (!NT_SUCCESS(status)) {
        stream->UnregisterClient(m_ClientHandle);
        m_ClientRecord = nullptr;
        m_ClientHandle = nullptr;
    } else {
        // From a time long past, so the first period runs at once.
        LARGE_INTEGER due;
        due.QuadPart = kDueAtOnce;
        KeSetTimerEx(&m_Timer, due, kTimerPeriod, &m_TimerDpc);
        m_TimerArmed = true;
    }
    stream->Release();
    return status;
}

// The registration and m_TimerArmed both survive a stop: the client can be started again, and
// CancelTimerForGood still waits for a DPC that was not flushed here.
NTSTATUS CPhysLink::StopClient(bool FlushTimer) {
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    if (m_ClientHandle) {
        KeCancelTimer(&m_Timer);
        if (FlushTimer)
            KeFlushQueuedDpcs();
        stream->StopClient(m_ClientHandle);
        status = stream->ReleaseClient(m_ClientHandle);
        // Other success codes are reduced to plain STATUS_SUCCESS.
        if (NT_SUCCESS(status))
            status = STATUS_SUCCESS;
    }
    stream->Release();
    return status;
}

// m_DeviceGone makes each direction run once: going from D2 on to D3 does not stop the link again.
// The buffers are kept meanwhile, so StartClient still finds a ring after the new registration.
void CPhysLink::ChangePowerState(ULONG State) {
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return;
    if (State == PowerDeviceD0) {
        // Without a new registration the link stays withdrawn until it is formatted again.
        if (m_DeviceGone && NT_SUCCESS(Register(stream, m_Period ? m_Period : kLinkPeriod))) {
            StartStreaming();
            m_DeviceGone = 0;
        }
    } else if (!m_DeviceGone) {
        StopStreaming();
        if (m_ClientHandle)
            stream->UnregisterClient(m_ClientHandle);
        m_ClientRecord = nullptr;
        m_ClientHandle = nullptr;
        m_DeviceGone = 1;
    }
    stream->Release();
}

void CPhysLink::OnClientChange(const CyclicControlNotification& Notification) {
    const ULONG payload = Notification.Payload.Value.Low;
    const WAVEFORMATEX& active = Notification.Client->Format.Format;
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (Notification.Client == m_ClientRecord && (payload & kPeriodStreamRestarted))
        OnStreamRestartedLocked();
    m_Crossing.SetLink(m_Format.Format.nAvgBytesPerSec);
    if (active.nAvgBytesPerSec != m_Format.Format.nAvgBytesPerSec)
        m_Crossing.SetDevice(active.nAvgBytesPerSec);
    // The payload is the period with the restart flag mixed in, so the flag must be masked off
    // before the value is used in byte arithmetic.
    m_Period = payload & ~kPeriodStreamRestarted;
    KeReleaseSpinLock(&m_RingLock, irql);
}

// Offset must be below Size and Bytes at most Size. With Size 8192, Offset 8000 and Bytes 500, 192
// bytes go to the end and 308 to the start.
void CPhysLink::CopyIntoRing(PUCHAR Ring, ULONG Size, ULONG Offset, const UCHAR* Source,
                             ULONG Bytes) {
    const ULONG first = Bytes < Size - Offset ? Bytes : Size - Offset;
    std::memcpy(Ring + Offset, Source, first);
    if (Bytes > first)
        std::memcpy(Ring, Source + first, Bytes - first);
}

void CPhysLink::CopyOutOfRing(PUCHAR Destination, const UCHAR* Ring, ULONG Size, ULONG Offset,
                              ULONG Bytes) {
    const ULONG first = Bytes < Size - Offset ? Bytes : Size - Offset;
    std::memcpy(Destination, Ring + Offset, first);
    if (Bytes > first)
        std::memcpy(Destination + first, Ring, Bytes - first);
}
