/*
 * Feeds a cyclic buffer to a USB audio stream byte for byte and works out how far playback has
 * got. StepState drives the lifecycle: entering run registers and starts a client on the USB
 * stream, and leaving run for pause stops and unregisters it. In between, ClientCallback carries
 * the traffic: buffer requests move the copy offset and add to the bytes in flight, while finished
 * transfers use those bytes up, move the play position and ask the port for service. GetPosition
 * refines the play position with the time since the last transfer. The callback and the port's
 * calls share these offsets, so they change under m_Lock.
 */
#include "driver/streaming/miniport_wave_stream_render.h"

#include <algorithm>
#include <cstring>

#include "driver/streaming/content_forwarding.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "platform/kernel/clock.h"

namespace {

// Holds the lock for the enclosing scope and gives back the IRQL saved on entry. Code under it
// runs at DISPATCH_LEVEL, so it must not wait or touch pageable memory.
struct SpinLockHold {
    explicit SpinLockHold(KSPIN_LOCK& Lock) : lock(Lock) { KeAcquireSpinLock(&lock, &irql); }
    ~SpinLockHold() { KeReleaseSpinLock(&lock, irql); }
    KSPIN_LOCK& lock;
    KIRQL irql;
};

}  // namespace

CMiniportWaveStreamRender::CMiniportWaveStreamRender(PUNKNOWN OuterUnknown)
    : CMiniportWaveStream(OuterUnknown, WAVE_STREAM_RENDER_BUFFER_TAG) {}

CMiniportWaveStreamRender::~CMiniportWaveStreamRender() {
    // Down one state at a time, so a running stream leaves the USB stream as a stop would; a
    // step that fails does not keep the rest of the teardown from running.
    while (m_State != KSSTATE_STOP) {
        // From RUN (3) this visits PAUSE, ACQUIRE and STOP. Taking the state over even after a
        // failed step is what guarantees that the loop ends.
        const KSSTATE next = KSSTATE(m_State - 1);
        if (!NT_SUCCESS(StepState(next)))
            m_State = next;
    }
    if (m_ClientRecord) {
        // A stop that could not unregister: the registration must not outlive the stream whose
        // callback it names.
        if (IUsbAudioStream* stream = QueryStream()) {
            stream->UnregisterClient(m_ClientHandle);
            stream->Release();
        }
        m_ClientRecord = nullptr;
        m_ClientHandle = nullptr;
    }
    // The buffer goes after the client is unregistered, because the callback copies out of it, and
    // the endpoint goes after the last QueryStream that needs it.
    FreeBuffer();
    if (m_Endpoint)
        m_Endpoint->Release();
    m_Endpoint = nullptr;
    // m_Counted is set at the very end of Init, so a stream whose Init failed leaves the
    // miniport's count and the pin's mark alone.
    if (m_Miniport && m_Counted) {
        m_Miniport->SetPassThroughStreamOpen(false);
        m_Miniport->CountStreamOut();
    }
    m_Miniport = nullptr;
}

NTSTATUS CMiniportWaveStreamRender::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    return ForwardContentId(m_Endpoint, ContentId, DrmRights);
}

void CMiniportWaveStreamRender::SetBufferSize(ULONG Size) {
    const ULONG align = m_Format.Format.nBlockAlign ? m_Format.Format.nBlockAlign : 1;
    // Rounds down to whole frames: with 4-byte frames, 1001 becomes 1000. A size that ends up zero
    // or exceeds the allocated block is ignored and the old wrap stays.
    Size = Size / align * align;
    SpinLockHold hold(m_Lock);
    if (Size && Size <= m_AllocatedSize) {
        m_BufferSize = Size;
        // The offsets are folded into the new size, since the copies index the buffer with them
        // and a stale one would lie past the wrap.
        m_CopyOffset %= Size;
        m_PlayPosition %= Size;
        m_LastReported %= Size;
    }
}

// An early return undoes nothing here: the endpoint reference already taken is given back by the
// destructor.
NTSTATUS CMiniportWaveStreamRender::Init(CKernelLibWaveCyclic* Miniport, PKSDATAFORMAT DataFormat) {
    if (!Miniport || !Miniport->GetEndpoint())
        return STATUS_INSUFFICIENT_RESOURCES;
    m_Miniport = Miniport;
    m_Endpoint = Miniport->GetEndpoint();
    m_Endpoint->AddRef();
    m_State = KSSTATE_STOP;
    m_Period = kInitialPeriod;
    PWAVEFORMATEX wave = nullptr;
    NTSTATUS status = Miniport->ValidateFormat(DataFormat, &wave);
    if (!NT_SUCCESS(status))
        return status;
    m_Format = CopyFormat(wave);
    status = AllocateBuffer(m_Format.Format.nAvgBytesPerSec / 20, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    Miniport->CountStreamIn();
    m_Counted = true;
    Miniport->SetPassThroughStreamOpen(true);
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveStreamRender::SetFormat(PKSDATAFORMAT DataFormat) {
    PWAVEFORMATEX wave = nullptr;
    NTSTATUS status = CheckFormatChange(m_Miniport, DataFormat, &wave);
    if (!NT_SUCCESS(status) || PlaysAsNow(*wave))
        return status;
    const WAVEFORMATEXTENSIBLE format = CopyFormat(wave);
    status = AllocateBuffer(format.Format.nAvgBytesPerSec / 20, nullptr);
    // The format is replaced after the allocation has succeeded, so a failed change leaves the old
    // format in force for the position arithmetic.
    if (NT_SUCCESS(status))
        m_Format = format;
    return status;
}

// The pointer comes back with a reference that the caller must release; it is null when there is
// no endpoint or the endpoint lacks the interface.
IUsbAudioStream* CMiniportWaveStreamRender::QueryStream() {
    PVOID face = nullptr;
    if (!m_Endpoint || !NT_SUCCESS(m_Endpoint->QueryInterface(IID_IUsbAudioStream, &face)))
        return nullptr;
    return static_cast<IUsbAudioStream*>(face);
}

void CMiniportWaveStreamRender::ResetPositionsLocked() {
    m_PlayPosition = m_ByteCounter = m_LastChunk = m_LastReported = m_CopyOffset = 0;
    m_InFlight = 0;
}

NTSTATUS CMiniportWaveStreamRender::StartClient(IUsbAudioStream* Stream) {
    {
        SpinLockHold hold(m_Lock);
        // Set before registering, because notifications can arrive as soon as the client is known
        // to the stream.
        m_Crossing.SetLink(m_Format.Format.nAvgBytesPerSec);
    }
    WAVEFORMATEXTENSIBLE format = m_Format;
    CUsbStreamClient* record = nullptr;
    NTSTATUS status =
        Stream->RegisterClient(kClientIdPassThrough, &format, m_Period, kUrbCount,
                               &CMiniportWaveStreamRender::ClientCallback, this, &record);
    // Success without a record counts as a failure, as the handle needed by every later call is
    // read from the record.
    if (NT_SUCCESS(status) && !record)
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status))
        return status;
    m_ClientRecord = record;
    m_ClientHandle = record->ClientHandle;
    ULONG period = m_Period;
    ULONG startFrame = 0;
    Stream->PrepareClient(m_ClientHandle, &period, &startFrame);
    // The start lies two frames after the one PrepareClient reported: 100 gives 102.
    status = Stream->StartClient(m_ClientHandle, startFrame + 2, &period);
    if (!NT_SUCCESS(status)) {
        Stream->UnregisterClient(m_ClientHandle);
        m_ClientRecord = nullptr;
        m_ClientHandle = nullptr;
        return status;
    }
    SpinLockHold hold(m_Lock);
    m_LastTransferTime = Now();
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveStreamRender::StopClient(IUsbAudioStream* Stream) {
    if (!m_ClientHandle)
        return STATUS_SUCCESS;
    Stream->StopClient(m_ClientHandle);
    Stream->ReleaseClient(m_ClientHandle);
    const NTSTATUS status = Stream->UnregisterClient(m_ClientHandle);
    m_ClientRecord = nullptr;
    m_ClientHandle = nullptr;
    SpinLockHold hold(m_Lock);
    // StepState copies this zero into m_LastReported right afterwards, so a stream paused from
    // running reports position 0.
    m_PlayPosition = 0;
    return status;
}

// The client is stopped in the PAUSE case alone, and just when coming from RUN. Stop and acquire
// merely reset positions, which is why the destructor walks down one state at a time.
NTSTATUS CMiniportWaveStreamRender::StepState(KSSTATE State) {
    IUsbAudioStream* stream = QueryStream();
    if (!stream)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    switch (State) {
        case KSSTATE_STOP:
        case KSSTATE_ACQUIRE: {
            SpinLockHold hold(m_Lock);
            ResetPositionsLocked();
            break;
        }
        case KSSTATE_PAUSE: {
            if (m_State == KSSTATE_RUN)
                status = StopClient(stream);
            SpinLockHold hold(m_Lock);
            m_LastReported = m_PlayPosition;
            break;
        }
        case KSSTATE_RUN:
            if (!m_Buffer) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            // The port is asked to fill the buffer first: the first transfers read it as soon as
            // the client starts, and nothing else would have put the application's bytes there.
            RequestService();
            status = StartClient(stream);
            break;
    }
    // The state changes after the work is done, so until StartClient has returned GetPosition
    // still gives the last reported value and finished transfers do not notify the port.
    if (NT_SUCCESS(status))
        m_State = State;
    stream->Release();
    return status;
}

NTSTATUS CMiniportWaveStreamRender::SetState(KSSTATE State) {
    if (State == m_State)
        return STATUS_SUCCESS;
    if (State < KSSTATE_STOP || State > KSSTATE_RUN)
        return STATUS_INVALID_PARAMETER;
    return StepState(State);
}

// With a frequency of 10,000,000 and a counter of 25,000,000, the whole seconds give 200,000 and
// the remainder 50,000: 250,000 units, or 2.5 seconds.
ULONGLONG CMiniportWaveStreamRender::Now() {
    LARGE_INTEGER frequency;
    const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    const ULONGLONG f = frequency.QuadPart > 0 ? ULONGLONG(frequency.QuadPart) : 1;
    const ULONGLONG c = ULONGLONG(counter.QuadPart);
    // In two parts, so that the product cannot overflow however long the machine has run.
    return c / f * 100000 + c % f * 100000 / f;
}

NTSTATUS CMiniportWaveStreamRender::GetPosition(PULONG Position) {
    if (!Position)
        return STATUS_INVALID_PARAMETER;
    SpinLockHold hold(m_Lock);
    const ULONG wrap = WrapSizeLocked();
    if (m_State != KSSTATE_RUN || !wrap) {
        *Position = m_LastReported;
        return STATUS_SUCCESS;
    }
    // How far the last transfer has played by now, in whole frames, never past its end.
    const ULONGLONG elapsed = Now() - m_LastTransferTime;
    // At 192,000 bytes per second, 200 units (2 ms) after a 960-byte transfer finished, 384 bytes
    // have played. The cap at m_LastChunk also keeps the subtraction below from going under zero.
    const ULONGLONG played =
        std::min<ULONGLONG>(elapsed * m_Format.Format.nAvgBytesPerSec / 100000, m_LastChunk);
    const ULONG align = m_Format.Format.nBlockAlign ? m_Format.Format.nBlockAlign : 1;
    const ULONG behind = (m_LastChunk - ULONG(played)) / align * align;
    // Adding the wrap first keeps the unsigned result from underflowing: with a wrap of 9600, a
    // play position of 100 and 576 bytes behind, the position is 9124.
    const ULONG position = ULONG((ULONGLONG(wrap) + m_PlayPosition - behind % wrap) % wrap);
    m_LastReported = position;
    *Position = position;
    return STATUS_SUCCESS;
}

VOID CMiniportWaveStreamRender::ClientCallback(PVOID Context, PVOID Argument1, PVOID) {
    auto* self = static_cast<CMiniportWaveStreamRender*>(Context);
    const auto* n = static_cast<const CyclicControlNotification*>(Argument1);
    // Notifications that arrive before StartClient has stored the record are dropped here.
    if (!self || !n || !self->m_ClientRecord || !n->Client)
        return;
    const WAVEFORMATEX& device = n->Client->Format.Format;
    switch (n->Kind) {
        case kNotifyTransferDone: {
            if (!self->m_ClientRecord->Started)
                return;
            {
                SpinLockHold hold(self->m_Lock);
                self->OnTransferComplete(n->Payload.Value.Low, device);
            }
            // Done after the spin lock is released: the lock cannot be taken twice on one
            // processor, and the port's own calls into the stream, such as GetPosition, take it.
            if (self->m_State == KSSTATE_RUN)
                self->RequestService();
            return;
        }
        case kNotifyClientChange: {
            const ULONG payload = n->Payload.Value.Low;
            SpinLockHold hold(self->m_Lock);
            // The stream (re)started for this client: transfers on their way were dropped, so
            // the copies start again where playing stopped. Positions stay where they are (the
            // port's buffer and its reading of the position go on), so nothing the application
            // wrote is skipped or played twice.
            if (n->Client == self->m_ClientRecord && (payload & kPeriodStreamRestarted)) {
                self->m_CopyOffset = self->m_PlayPosition;
                self->m_InFlight = 0;
                self->m_LastChunk = 0;
            }
            // The restart flag shares the payload with the period, so it is masked out before the
            // rest is stored as the period.
            self->OnClientChange(payload & ~kPeriodStreamRestarted, device);
            return;
        }
        case kNotifyRenderRequest: {
            if (!self->m_ClientRecord->Started)
                return;
            SpinLockHold hold(self->m_Lock);
            self->OnBufferRequest(n->Payload.Buffer, n->Bytes,
                                  n->Client->ClientHandle == self->m_ClientHandle, device);
            return;
        }
        default:
            return;
    }
}

void CMiniportWaveStreamRender::RequestService() {
    PPORTWAVECYCLIC port = m_Miniport ? m_Miniport->GetPort() : nullptr;
    PSERVICEGROUP group = m_Miniport ? m_Miniport->GetSecondServiceGroup() : nullptr;
    if (port && group)
        port->Notify(group);
}

void CMiniportWaveStreamRender::OnClientChange(ULONG Period, const WAVEFORMATEX& Device) {
    m_Crossing.SetLink(m_Format.Format.nAvgBytesPerSec);
    // With equal rates the crossing is not consulted, because transfers and requests then count
    // the stream's own bytes directly.
    if (Device.nAvgBytesPerSec != m_Format.Format.nAvgBytesPerSec)
        m_Crossing.SetDevice(Device.nAvgBytesPerSec);
    m_Period = Period;
}

void CMiniportWaveStreamRender::OnTransferComplete(ULONG Bytes, const WAVEFORMATEX& Device) {
    const ULONG wrap = WrapSizeLocked();
    if (!wrap)
        return;
    // In another client's format the transfer is first turned into the time it played; in the
    // stream's own, it played what of the stream's bytes it carried.
    ULONG advance = 0;
    if (Device.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec) {
        // If 960 bytes finish but just 600 were copied from this buffer, the position moves by
        // 600.
        advance = std::min(Bytes, m_InFlight);
        m_InFlight -= advance;
    } else {
        advance = m_Crossing.ToLinkBytes(Bytes);
    }
    m_PlayPosition = ULONG((ULONGLONG(m_PlayPosition) + advance) % wrap);
    // The chunk and its time are stored together, as GetPosition interpolates from the pair.
    // m_ByteCounter does not wrap with the buffer.
    m_LastChunk = advance;
    m_LastTransferTime = Now();
    m_ByteCounter += advance;
}

void CMiniportWaveStreamRender::OnBufferRequest(PUCHAR Destination, ULONG Bytes, bool Addressed,
                                                const WAVEFORMATEX& Device) {
    const ULONG wrap = WrapSizeLocked();
    if (!m_Buffer || !wrap)
        return;
    if (Device.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec) {
        // More than the whole buffer cannot be a request for this stream's data.
        if (Bytes >= wrap)
            return;
        if (Addressed && Destination) {
            // With a wrap of 9600, an offset of 9000 and 960 bytes asked for, 600 come from the
            // end and 360 from the start. One split is enough because Bytes is below the wrap.
            const ULONG first = std::min(Bytes, wrap - m_CopyOffset);
            std::memcpy(Destination, m_Buffer + m_CopyOffset, first);
            if (Bytes > first)
                std::memcpy(Destination + first, m_Buffer, Bytes - first);
            m_InFlight = std::min(m_InFlight + Bytes, wrap);
        }
        // The offset moves on even when nothing was copied, so a request addressed to another
        // client still keeps it in step.
        m_CopyOffset = (m_CopyOffset + Bytes) % wrap;
        return;
    }
    // Another client's format owns the stream: the copy offset keeps pace by the whole frames
    // of one period, as the play position does through the transfers.
    const ULONG align = m_Format.Format.nBlockAlign ? m_Format.Format.nBlockAlign : 1;
    // For a period of 5, 192,000 bytes per second and 4-byte frames this gives 240 frames; the
    // step below adds one more, so the offset moves by 964 bytes.
    const ULONGLONG frames =
        ULONGLONG(m_Period) * m_Format.Format.nAvgBytesPerSec / (align * 1000ull);
    m_CopyOffset = ULONG((ULONGLONG(m_CopyOffset) + (frames + 1) * align) % wrap);
}
