#include "driver/streaming/phys_render.h"

#include <cstring>

#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "platform/kernel/clock.h"

namespace {

// The timer's first expiry: an absolute time long past, so it fires at once.
constexpr LONGLONG kDueAtOnce = 20000;

// Copies Bytes out of a ring from Offset, wrapping at Size.
void CopyOutOfRing(PUCHAR Destination, const UCHAR* Ring, ULONG Size, ULONG Offset, ULONG Bytes) {
    const ULONG first = Bytes < Size - Offset ? Bytes : Size - Offset;
    std::memcpy(Destination, Ring + Offset, first);
    if (Bytes > first)
        std::memcpy(Destination + first, Ring, Bytes - first);
}

void CopyIntoRing(PUCHAR Ring, ULONG Size, ULONG Offset, const UCHAR* Source, ULONG Bytes) {
    const ULONG first = Bytes < Size - Offset ? Bytes : Size - Offset;
    std::memcpy(Ring + Offset, Source, first);
    if (Bytes > first)
        std::memcpy(Ring, Source + first, Bytes - first);
}

}  // namespace

CPhysRender::CPhysRender(CKernelLibWaveCyclic* Miniport, IAudioHal* Hal, IStreamEngine* Endpoint)
    : CUnknown(nullptr), m_Miniport(Miniport), m_Hal(Hal), m_Endpoint(Endpoint) {
    if (m_Hal)
        m_Hal->AddRef();
    if (m_Endpoint)
        m_Endpoint->AddRef();
    KeInitializeSpinLock(&m_RingLock);
    KeInitializeDpc(&m_TimerDpc, &CPhysRender::TimerDpc, this);
    KeInitializeTimerEx(&m_Timer, NotificationTimer);
}

CPhysRender::~CPhysRender() {
    // The owner stops and closes the link first; a timer still set (a start whose client was
    // refused) must not fire into a freed link.
    KeCancelTimer(&m_Timer);
    if (m_TimerArmed)
        KeFlushQueuedDpcs();
    if (m_Endpoint)
        m_Endpoint->Release();
    if (m_Hal)
        m_Hal->Release();
    FreeBuffers();
    m_Miniport = nullptr;
}

NTSTATUS CPhysRender::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IPhysRender) ||
        IsEqualGUID(InterfaceId, IID_IPhysRenderLink) ||
        IsEqualGUID(InterfaceId, IID_IPhysRenderDevice))
        *Interface = static_cast<IPhysRender*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IDspNodeControl))
        *Interface = static_cast<IDspNodeControl*>(this);
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

ULONG CPhysRender::RingSizeFor(const WAVEFORMATEX& Format) {
    const ULONG rate = Format.nSamplesPerSec;
    const ULONG blocks = rate <= 11025 ? 1 : rate / 11025;
    return ULONG(Format.nBlockAlign) * blocks * 512;
}

IUsbAudioStream* CPhysRender::QueryStream() {
    PVOID face = nullptr;
    if (!m_Endpoint || !NT_SUCCESS(m_Endpoint->QueryInterface(IID_IUsbAudioStream, &face)))
        return nullptr;
    return static_cast<IUsbAudioStream*>(face);
}

void CPhysRender::FreeBuffers() {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    PUCHAR ring = m_Ring;
    PUCHAR staging = m_Staging;
    m_Ring = m_Staging = nullptr;
    KeReleaseSpinLock(&m_RingLock, irql);
    if (ring)
        ExFreePoolWithTag(ring, PHYS_RENDER_BUFFER_TAG);
    if (staging)
        ExFreePoolWithTag(staging, PHYS_RENDER_BUFFER_TAG);
}

NTSTATUS CPhysRender::Register(IUsbAudioStream* Stream, ULONG Period) {
    WAVEFORMATEXTENSIBLE format = m_Format;
    CUsbStreamClient* record = nullptr;
    const NTSTATUS status =
        Stream->RegisterClient(kClientIdEngineLink, &format, Period, kLinkUrbCount,
                               &CPhysRender::ClientCallback, this, &record);
    if (NT_SUCCESS(status) && record) {
        m_ClientRecord = record;
        m_ClientHandle = record->ClientHandle;
    }
    return NT_SUCCESS(status) && !record ? STATUS_UNSUCCESSFUL : status;
}

NTSTATUS CPhysRender::SetFormat(PWAVEFORMATEX Format) {
    if (!Format || !m_Endpoint)
        return STATUS_INVALID_PARAMETER;
    if (m_ClientHandle)
        return STATUS_INVALID_DEVICE_STATE;  // one registration at a time: Close first
    // The endpoint check may rewrite a plain format into its own form, so it works on a copy.
    WAVEFORMATEXTENSIBLE candidate{};
    const ULONG length = Format->wFormatTag == WAVE_FORMAT_EXTENSIBLE
                             ? ULONG(sizeof(WAVEFORMATEXTENSIBLE))
                             : ULONG(sizeof(WAVEFORMATEX));
    std::memcpy(&candidate, Format, length);
    if (candidate.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        candidate.Format.cbSize = 0;
    NTSTATUS status = m_Endpoint->FindFormat(&candidate.Format);
    if (!NT_SUCCESS(status))
        return status;
    if (candidate.Format.nBlockAlign == 0 || candidate.Format.nSamplesPerSec == 0)
        return STATUS_INVALID_PARAMETER;
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_INVALID_PARAMETER;
    m_Format = WAVEFORMATEXTENSIBLE{};
    std::memcpy(&m_Format, Format, length);
    if (m_Format.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE)
        m_Format.Format.cbSize = 0;

    const ULONG size = RingSizeFor(m_Format.Format);
    auto* ring =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, PHYS_RENDER_BUFFER_TAG));
    auto* staging =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, PHYS_RENDER_BUFFER_TAG));
    if (!ring || !staging) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        RtlZeroMemory(ring, size);
        RtlZeroMemory(staging, size);
        KIRQL irql;
        KeAcquireSpinLock(&m_RingLock, &irql);
        m_Ring = ring;
        m_Staging = staging;
        m_RingSize = size;
        m_WritePosition = m_SendPosition = m_PlayPosition = 0;
        m_Period = kLinkPeriod;
        m_Crossing.SetLink(m_Format.Format.nAvgBytesPerSec);
        KeReleaseSpinLock(&m_RingLock, irql);
        ring = staging = nullptr;
        status = Register(stream, kLinkPeriod);
    }
    if (ring)
        ExFreePoolWithTag(ring, PHYS_RENDER_BUFFER_TAG);
    if (staging)
        ExFreePoolWithTag(staging, PHYS_RENDER_BUFFER_TAG);
    if (!NT_SUCCESS(status))
        FreeBuffers();
    stream->Release();
    return status;
}

NTSTATUS CPhysRender::Close() {
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_INVALID_PARAMETER;
    // A link closed while it runs stops first: its timer must not outlive the registration.
    if (m_Started && m_ClientHandle) {
        StopStreaming();
        m_Started = 0;
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (m_ClientHandle)
        status = stream->UnregisterClient(m_ClientHandle);
    m_ClientRecord = nullptr;
    m_ClientHandle = nullptr;
    FreeBuffers();
    stream->Release();
    return status;
}

NTSTATUS CPhysRender::RegisterSink(REFIID Id, IDspNode* Sink) {
    if (!IsEqualGUID(Id, IID_IDspNode))
        return STATUS_UNSUCCESSFUL;
    if (Sink) {
        if (m_Sink)
            return STATUS_UNSUCCESSFUL;
        m_Sink = Sink;
        Sink->ConnectOutput(static_cast<IDspNodeControl*>(this));
        return STATUS_SUCCESS;
    }
    if (!m_Sink)
        return STATUS_UNSUCCESSFUL;
    IDspNode* held = m_Sink;
    m_Sink = nullptr;
    held->ConnectOutput(nullptr);
    return STATUS_SUCCESS;
}

void CPhysRender::OnDeviceStateChange(ULONG Kind, PULONG State) {
    if (Kind != 1 || !State)
        return;
    if (*State == PowerDeviceD0) {
        if (!m_Started || !m_DeviceGone)
            return;
        IUsbAudioStream* stream = QueryStream();
        if (!stream)
            return;
        // Without a new registration the link stays withdrawn until it is formatted again.
        if (NT_SUCCESS(Register(stream, m_Period ? m_Period : kLinkPeriod))) {
            StartStreaming();
            m_DeviceGone = 0;
        }
        stream->Release();
        return;
    }
    if (!m_Started || m_DeviceGone)
        return;
    StopStreaming();
    if (IUsbAudioStream* stream = QueryStream()) {
        if (m_ClientHandle)
            stream->UnregisterClient(m_ClientHandle);
        stream->Release();
    }
    m_ClientRecord = nullptr;
    m_ClientHandle = nullptr;
    m_DeviceGone = 1;
}

NTSTATUS CPhysRender::Start() {
    if (m_Started)
        return STATUS_SUCCESS;
    const NTSTATUS status = StartStreaming();
    if (NT_SUCCESS(status)) {
        m_Started = 1;
        m_ReferenceTime = KeQueryInterruptTime();
    }
    return status;
}

NTSTATUS CPhysRender::Stop() {
    if (m_ClientHandle && m_Started) {
        StopStreaming();
        m_Started = 0;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPhysRender::StartStreaming() {
    if (!m_ClientHandle || !m_Ring)
        return STATUS_UNSUCCESSFUL;
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    m_WritePosition = 0;
    RtlZeroMemory(m_Ring, m_RingSize);
    KeReleaseSpinLock(&m_RingLock, irql);
    ULONG period = m_Period;
    ULONG startFrame = 0;
    stream->PrepareClient(m_ClientHandle, &period, &startFrame);
    const NTSTATUS status = stream->StartClient(m_ClientHandle, startFrame + 2, &period);
    if (!NT_SUCCESS(status)) {
        stream->UnregisterClient(m_ClientHandle);
        m_ClientRecord = nullptr;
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

NTSTATUS CPhysRender::StopStreaming() {
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    if (m_ClientHandle) {
        KeCancelTimer(&m_Timer);
        stream->StopClient(m_ClientHandle);
        status = stream->ReleaseClient(m_ClientHandle);
        if (NT_SUCCESS(status))
            status = STATUS_SUCCESS;
    }
    stream->Release();
    return status;
}

VOID CPhysRender::TimerDpc(PKDPC, PVOID Context, PVOID, PVOID) {
    auto* link = static_cast<CPhysRender*>(Context);
    CKernelLibWaveCyclic* miniport = link->m_Miniport;
    if (!miniport || !miniport->IsStreamManagerOpen())
        return;
    if (PPORTWAVECYCLIC port = miniport->GetPort())
        port->Notify(miniport->GetServiceGroup());
    PVOID face = nullptr;
    if (NT_SUCCESS(miniport->QueryInterface(IID_IEngineHost, &face)) && face) {
        auto* host = static_cast<IEngineHost*>(face);
        if (link->m_Started)
            host->ServiceRenderPeriod();
        host->Release();
    }
}

NTSTATUS CPhysRender::FillRing() {
    if (!m_Ring || !m_Sink || !m_Staging)
        return STATUS_UNSUCCESSFUL;
    ULONG offset = 0;
    m_Sink->Read(m_Staging, m_RingSize, &offset);
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (m_Ring) {
        const ULONG bytes = offset % m_RingSize ? offset % m_RingSize : m_RingSize;
        CopyIntoRing(m_Ring, m_RingSize, m_WritePosition, m_Staging, bytes);
        m_WritePosition = (m_WritePosition + bytes) % m_RingSize;
    }
    KeReleaseSpinLock(&m_RingLock, irql);
    return STATUS_SUCCESS;
}

ULONG CPhysRender::PlayedByClockLocked() const {
    const ULONGLONG elapsed = (KeQueryInterruptTime() - m_ReferenceTime) / 1000;  // 100 us units
    return ULONG(elapsed * m_Format.Format.nAvgBytesPerSec) / 10000;
}

ULONG CPhysRender::ClockPositionLocked() const {
    ULONG played = PlayedByClockLocked();
    // Between completions the clock may carry the position at most one period less a
    // millisecond on: the next completion is due by then.
    const ULONG cap = ((m_Period ? m_Period - 1 : 0) * m_Format.Format.nAvgBytesPerSec) / 1000;
    if (played > cap)
        played = cap;
    const ULONG align = m_Format.Format.nBlockAlign;
    return ((m_PlayPosition + played) / align * align) % m_RingSize;
}

NTSTATUS CPhysRender::IsWritable(ULONG Frames) {
    if (!m_ClientHandle)
        return 0;
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    NTSTATUS writable = 0;
    if (m_Ring && m_RingSize) {
        const ULONG position = ClockPositionLocked();
        const ULONG space = position >= m_WritePosition ? position - m_WritePosition
                                                        : position + m_RingSize - m_WritePosition;
        writable = ULONGLONG(space) >= ULONGLONG(Frames) * m_Format.Format.nBlockAlign ? 1 : 0;
    }
    KeReleaseSpinLock(&m_RingLock, irql);
    return writable;
}

NTSTATUS CPhysRender::GetPosition(PULONG Frames) {
    if (!Frames)
        return STATUS_INVALID_PARAMETER;
    *Frames = 0;
    if (!m_ClientHandle)
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (m_Ring && m_RingSize) {
        const ULONG position = ClockPositionLocked();
        *Frames =
            ((m_WritePosition + m_RingSize - position) % m_RingSize) / m_Format.Format.nBlockAlign;
    }
    KeReleaseSpinLock(&m_RingLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS CPhysRender::SetPosition(ULONG Frames) {
    if (!m_ClientHandle)
        return STATUS_UNSUCCESSFUL;
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (m_Ring && m_RingSize) {
        const ULONG align = m_Format.Format.nBlockAlign;
        const ULONG played = PlayedByClockLocked();
        m_WritePosition =
            ULONG((ULONGLONG(played / align + Frames) * align + m_PlayPosition) % m_RingSize);
    }
    KeReleaseSpinLock(&m_RingLock, irql);
    return STATUS_SUCCESS;
}

VOID CPhysRender::ClientCallback(PVOID Context, PVOID Argument1, PVOID) {
    auto* link = static_cast<CPhysRender*>(Context);
    const auto* n = static_cast<const CyclicControlNotification*>(Argument1);
    if (!link || !n || !link->m_ClientRecord || !n->Client)
        return;
    const WAVEFORMATEX& active = n->Client->Format.Format;
    KIRQL irql;
    switch (n->Kind) {
        case kNotifyTransferDone:
            if (!link->m_ClientRecord->Started)
                return;
            KeAcquireSpinLock(&link->m_RingLock, &irql);
            link->OnTransferComplete(n->Payload.Value.Low, active);
            KeReleaseSpinLock(&link->m_RingLock, irql);
            return;
        case kNotifyClientChange:
            KeAcquireSpinLock(&link->m_RingLock, &irql);
            if (n->Client == link->m_ClientRecord &&
                (n->Payload.Value.Low & kPeriodStreamRestarted)) {
                link->m_SendPosition = 0;
                link->m_PlayPosition = 0;
            }
            link->OnFormatChange(n->Payload.Value.Low & ~kPeriodStreamRestarted, active);
            KeReleaseSpinLock(&link->m_RingLock, irql);
            return;
        case kNotifyRenderRequest:
            if (!link->m_ClientRecord->Started)
                return;
            KeAcquireSpinLock(&link->m_RingLock, &irql);
            link->OnBufferRequest(*n, n->Client->ClientHandle == link->m_ClientHandle, active);
            KeReleaseSpinLock(&link->m_RingLock, irql);
            return;
        default:
            return;
    }
}

void CPhysRender::OnTransferComplete(ULONG Bytes, const WAVEFORMATEX& Active) {
    if (!m_RingSize)
        return;
    ULONG advance = Bytes;
    // The transfer becomes elapsed time, and the time link bytes, fractions carried.
    if (Active.nAvgBytesPerSec != m_Format.Format.nAvgBytesPerSec)
        advance = m_Crossing.ToLinkBytes(Bytes);
    m_PlayPosition = ULONG((ULONGLONG(m_PlayPosition) + advance) % m_RingSize);
    m_ReferenceTime = KeQueryInterruptTime();
}

void CPhysRender::OnFormatChange(ULONG Period, const WAVEFORMATEX& Active) {
    m_Crossing.SetLink(m_Format.Format.nAvgBytesPerSec);
    if (Active.nAvgBytesPerSec != m_Format.Format.nAvgBytesPerSec)
        m_Crossing.SetDevice(Active.nAvgBytesPerSec);
    m_Period = Period;
}

void CPhysRender::OnBufferRequest(const CyclicControlNotification& Request, bool Copy,
                                  const WAVEFORMATEX& Active) {
    if (!m_Ring || !m_RingSize)
        return;
    if (Active.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec) {
        const ULONG count = Request.Bytes;
        if (count >= m_RingSize)
            return;
        if (Copy && Request.Payload.Buffer)
            CopyOutOfRing(Request.Payload.Buffer, m_Ring, m_RingSize, m_SendPosition, count);
        m_SendPosition = (m_SendPosition + count) % m_RingSize;
        return;
    }
    // Another client's format owns the stream: the link's send position keeps pace by whole
    // frames of one period.
    const ULONG align = m_Format.Format.nBlockAlign;
    const ULONG frames =
        ULONG(ULONGLONG(m_Period) * m_Format.Format.nAvgBytesPerSec / (align * 1000ull));
    m_SendPosition = ULONG((ULONGLONG(m_SendPosition) + ULONGLONG(frames) * align) % m_RingSize);
}
