/*
 * Moves engine blocks through a ring to the USB stream, with three positions: FillRing advances
 * the write position, buffer requests the send position and completed transfers the play position.
 * The timer DPC sets the pace by notifying the port and then asking the engine host for a render
 * period. Queries from the engine combine the play position with the time since the last
 * completion, so the answer moves on between transfers. The ring lock guards the positions and the
 * reference time. A format must be set before Start, and Close is needed before another format is
 * accepted.
 */
#include "driver/streaming/phys_render.h"

#include <cstring>

#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "platform/kernel/clock.h"

// The context is passed as a CPhysRender pointer, the type both static routines cast it back to. A
// CPhysLink pointer would not do, since that base lies at another address in the object.
CPhysRender::CPhysRender(CKernelLibWaveCyclic* Miniport, IAudioHal* Hal, IStreamEngine* Endpoint)
    : CPhysLink(Miniport, Hal, Endpoint, &CPhysRender::TimerDpc, &CPhysRender::ClientCallback, this,
                PHYS_RENDER_BUFFER_TAG) {}

CPhysRender::~CPhysRender() {
    // The owner stops and closes the link first.
    CancelTimerForGood();
}

// IUnknown is answered through the IPhysRender base, so that identity query gives the same pointer
// each time. An unknown identifier clears *Interface and returns STATUS_INVALID_PARAMETER.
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

NTSTATUS CPhysRender::SetFormat(PWAVEFORMATEX Format) {
    if (!Format || !m_Endpoint)
        return STATUS_INVALID_PARAMETER;
    if (m_ClientHandle)
        return STATUS_INVALID_DEVICE_STATE;  // one registration at a time: Close first
    WAVEFORMATEXTENSIBLE accepted;
    NTSTATUS status = AcceptFormat(Format, &accepted);
    if (!NT_SUCCESS(status))
        return status;
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_INVALID_PARAMETER;
    // Set ahead of PrepareBuffers, which registers with m_Format and sets the rate crossing from
    // it.
    m_Format = accepted;
    const ULONG size = RingSizeFor(m_Format.Format);
    // The staging buffer is as large as the ring because FillRing offers the sink m_RingSize bytes
    // in one read.
    status = PrepareBuffers(stream, size, size);
    if (!NT_SUCCESS(status))
        FreeBuffers();
    stream->Release();
    return status;
}

void CPhysRender::ResetPositionsLocked() {
    m_WritePosition = m_SendPosition = m_PlayPosition = 0;
}

// The write position is left alone: StartClient has already put it at 0, and blocks may have been
// written since.
void CPhysRender::OnStreamRestartedLocked() {
    m_SendPosition = 0;
    m_PlayPosition = 0;
}

// The order matters: stopping needs the handle, so it comes before the unregistration, and the
// ring is freed last. Handle and buffers are given up even when UnregisterClient fails; its status
// is still returned.
NTSTATUS CPhysRender::Close() {
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_INVALID_PARAMETER;
    // A link closed while it runs stops first: its timer must not outlive the registration.
    if (IsStarted() && m_ClientHandle) {
        StopStreaming();
        InterlockedExchange(&m_Started, 0);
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

// Holds one sink at a time: a second is refused until the first is let go with null, and letting
// go without a held sink fails too.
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

// A link that is not started ignores power changes. m_Started is not touched by the change itself,
// so the link still counts as started when full power returns.
void CPhysRender::OnDeviceStateChange(ULONG Kind, PULONG State) {
    if (Kind != 1 || !State || !IsStarted())
        return;
    ChangePowerState(*State);
}

NTSTATUS CPhysRender::Start() {
    if (IsStarted())
        return STATUS_SUCCESS;
    const NTSTATUS status = StartStreaming();
    if (NT_SUCCESS(status)) {
        // The completions move the reference time under the ring lock as well.
        KIRQL irql;
        KeAcquireSpinLock(&m_RingLock, &irql);
        m_ReferenceTime = KeQueryInterruptTime();
        KeReleaseSpinLock(&m_RingLock, irql);
        // Set last: the timer is already running by now, and TimerDpc leaves the engine's render
        // period out until it sees this flag.
        InterlockedExchange(&m_Started, 1);
    }
    return status;
}

NTSTATUS CPhysRender::Stop() {
    if (m_ClientHandle && IsStarted()) {
        StopStreaming();
        InterlockedExchange(&m_Started, 0);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CPhysRender::StartStreaming() {
    // The play and send positions start again with the stream's restart notification.
    return StartClient(false);
}

NTSTATUS CPhysRender::StopStreaming() {
    return StopClient(false);
}

// Runs at DISPATCH_LEVEL, so nothing called from here may block. While the stream manager is
// closed the tick does nothing, but the timer goes on.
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
        if (link->IsStarted())
            host->ServiceRenderPeriod();
        host->Release();
    }
}

NTSTATUS CPhysRender::FillRing() {
    if (!m_Ring || !m_Sink || !m_Staging)
        return STATUS_UNSUCCESSFUL;
    ULONG offset = 0;
    // The sink reads into staging without the ring lock, which is then held only for the copy. The
    // ring is tested again under the lock because FreeBuffers may have detached it meanwhile.
    m_Sink->Read(m_Staging, m_RingSize, &offset);
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    if (m_Ring) {
        // An offset of 0 or a multiple of the ring size counts as a whole ring. With 8192 bytes,
        // an offset of 1920 copies 1920 bytes, while 8192 copies everything and leaves the write
        // position where it was.
        const ULONG bytes = offset % m_RingSize ? offset % m_RingSize : m_RingSize;
        CopyIntoRing(m_Ring, m_RingSize, m_WritePosition, m_Staging, bytes);
        m_WritePosition = (m_WritePosition + bytes) % m_RingSize;
    }
    KeReleaseSpinLock(&m_RingLock, irql);
    return STATUS_SUCCESS;
}

// Interrupt time counts 100 ns units. At 192000 bytes per second, 3 ms is 30000 units, so elapsed
// is 30 and played is 30 * 192000 / 10000 = 576 bytes.
ULONG CPhysRender::PlayedByClockLocked() const {
    const ULONGLONG elapsed = (KeQueryInterruptTime() - m_ReferenceTime) / 1000;  // 100 us units
    // In 64 bits: a 32-bit product wraps after about two seconds without a completion at
    // 192 kB/s, and the clock would then carry the position backwards.
    const ULONGLONG played = elapsed * m_Format.Format.nAvgBytesPerSec / 10000;
    return played > ULONG(-1) ? ULONG(-1) : ULONG(played);
}

ULONG CPhysRender::GetPlayedByClock() {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    const ULONG played = PlayedByClockLocked();
    KeReleaseSpinLock(&m_RingLock, irql);
    return played;
}

// With a period of 5 ms at 192000 bytes per second the cap is 768 bytes, so 10 ms without a
// completion adds 768 and not 1920. A play position of 8000 with 576 played gives 8576, which
// wraps to 384 in an 8192-byte ring. The sum is rounded down to a whole frame.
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

// The result is 1 or 0, not a status; 0 equals STATUS_SUCCESS, so NT_SUCCESS cannot tell the two
// apart. With the clock position at 384, the write position at 2304 and a ring of 8192, the space
// is 6272 bytes, or 1568 frames of 4 bytes. Equal positions give no space.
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

// Reports the frames written but not yet played: write position 2304 and clock position 384 leave
// 1920 bytes, or 480 frames of 4 bytes. Equal positions report 0.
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

// Puts the write position Frames ahead of what the clock says is playing, without the cap of
// ClockPositionLocked. With 576 bytes played (144 frames), Frames 480 and a play position of 8000,
// the sum is 624 * 4 + 8000 = 10496, which wraps to 2304; GetPosition then reports 480.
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

// Notifications that arrive without a registration record are dropped, and transfers and buffer
// requests also wait until the link's own client has started.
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
            // Called without the ring lock, because OnClientChange takes it itself and a spin lock
            // cannot be taken twice.
            link->OnClientChange(*n);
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

// Size 0 means the buffers are gone, and the modulo below would divide by zero. Renewing the
// reference time restarts the clock's share from this completion, so the same bytes are not
// counted twice.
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

void CPhysRender::OnBufferRequest(const CyclicControlNotification& Request, bool Copy,
                                  const WAVEFORMATEX& Active) {
    if (!m_Ring || !m_RingSize)
        return;
    if (Active.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec) {
        const ULONG count = Request.Bytes;
        // A request as large as the ring or larger is neither copied nor counted, which also keeps
        // within what CopyOutOfRing can wrap.
        if (count >= m_RingSize)
            return;
        if (Copy && Request.Payload.Buffer)
            CopyOutOfRing(Request.Payload.Buffer, m_Ring, m_RingSize, m_SendPosition, count);
        // The position advances without a copy too, so requests made for another client of equal
        // byte rate keep the link in step.
        m_SendPosition = (m_SendPosition + count) % m_RingSize;
        return;
    }
    // Another client's format owns the stream: the link's send position keeps pace by whole
    // frames of one period.
    const ULONG align = m_Format.Format.nBlockAlign;
    // A 5 ms period at 48000 Hz and 4 bytes a frame gives 240 frames, or 960 bytes. The division
    // rounds down: 44100 Hz gives 220. Nothing is copied on this path.
    const ULONG frames =
        ULONG(ULONGLONG(m_Period) * m_Format.Format.nAvgBytesPerSec / (align * 1000ull));
    m_SendPosition = ULONG((ULONGLONG(m_SendPosition) + ULONGLONG(frames) * align) % m_RingSize);
}
