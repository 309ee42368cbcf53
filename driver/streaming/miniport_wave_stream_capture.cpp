#include "driver/streaming/miniport_wave_stream_capture.h"

#include <algorithm>
#include <cstring>

#include "driver/streaming/content_forwarding.h"
#include "driver/streaming/engine_lock_hold.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug.h"

namespace {

// The locks of a PASSIVE_LEVEL operation: the capture link's destination mutex, then the stream
// lock. The link calls FormatChange with its mutex held, and the stream's operations call into
// the link, so both are always taken in this order. The miniport makes only CPhysCapture links.
struct StreamLockHold {
    StreamLockHold(IPhysCapture* Link, CKernelMutex& StreamLock)
        : link(Link ? &static_cast<CPhysCapture*>(Link)->DestinationLock() : nullptr),
          stream(StreamLock) {}
    KernelMutexHold link;  // taken first, given back last
    KernelMutexHold stream;
};

USHORT SampleType(const WAVEFORMATEXTENSIBLE& Format) {
    return Format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
               ? USHORT(Format.SubFormat.Data1 & 0xFFFF)
               : Format.Format.wFormatTag;
}

// Two formats whose bytes mean the same samples: a plain copy carries one into the other.
bool SameSamples(const WAVEFORMATEXTENSIBLE& A, const WAVEFORMATEXTENSIBLE& B) {
    return A.Format.nSamplesPerSec == B.Format.nSamplesPerSec &&
           A.Format.nChannels == B.Format.nChannels &&
           A.Format.wBitsPerSample == B.Format.wBitsPerSample &&
           A.Format.nBlockAlign == B.Format.nBlockAlign && SampleType(A) == SampleType(B);
}

}  // namespace

CMiniportWaveStreamCapture::CMiniportWaveStreamCapture(PUNKNOWN OuterUnknown)
    : CMiniportWaveStream(OuterUnknown, WAVE_STREAM_CAPTURE_BUFFER_TAG) {}

CMiniportWaveStreamCapture::~CMiniportWaveStreamCapture() {
    // The miniport owns the link whose mutex the hold takes: its reference goes last.
    CKernelLibWaveCyclic* miniport = m_Miniport;
    {
        StreamLockHold hold(m_Link, m_StreamLock);
        ReleaseControl();
        if (miniport) {
            // Detaching stops the destination first; once it returns no service of the link is
            // inside this stream any more.
            if (m_Attached && m_Link)
                m_Link->DetachDestination(this);
            m_Attached = false;
            if (m_CountedOpen) {
                miniport->SetCaptureStreamOpen(false);
                miniport->CountStreamOut();
            }
            m_Miniport = nullptr;
            m_Link = nullptr;
        }
    }
    if (miniport)
        miniport->Release();
    delete m_Converter;
    m_Converter = nullptr;
    FreeBuffer();
}

NTSTATUS CMiniportWaveStreamCapture::SetContentId(ULONG ContentId, PCDRMRIGHTS DrmRights) {
    return ForwardContentId(m_Miniport ? m_Miniport->GetEndpoint() : nullptr, ContentId, DrmRights);
}

void CMiniportWaveStreamCapture::ReleaseControl() {
    if (m_LinkControl) {
        m_LinkControl->Release();
        m_LinkControl = nullptr;
    }
}

NTSTATUS CMiniportWaveStreamCapture::Init(CKernelLibWaveCyclic* Miniport, ULONG Pin, BOOLEAN,
                                          PKSDATAFORMAT DataFormat) {
    StreamLockHold hold(Miniport ? Miniport->GetCaptureLink() : nullptr, m_StreamLock);
    if (!Miniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    Miniport->AddRef();
    m_Miniport = Miniport;
    m_State = KSSTATE_STOP;
    m_AllocatedSize = m_WriteOffset = m_BufferSize = 0;
    m_Pin = Pin;

    PWAVEFORMATEX wave = nullptr;
    NTSTATUS status = Miniport->ValidateFormat(DataFormat, &wave);
    m_Link = Miniport->GetCaptureLink();
    if (NT_SUCCESS(status) && !m_Link)
        status = STATUS_INVALID_DEVICE_REQUEST;  // only a recording endpoint has a link
    if (NT_SUCCESS(status)) {
        m_Converter = new (NonPagedPool, WAVE_STREAM_CAPTURE_BUFFER_TAG) CDspInterleaveSrc;
        if (!m_Converter || !m_Converter->Init())
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        m_Format = CopyFormat(wave);
        status = AllocateBuffer(m_Format.Format.nAvgBytesPerSec / 20, nullptr);
    }
    // The link gets the stream last, so a failure before leaves nothing of it there.
    if (NT_SUCCESS(status)) {
        ChooseDeviceFormat();
        status = AttachToLink();
    }
    if (NT_SUCCESS(status)) {
        Miniport->CountStreamIn();
        Miniport->SetCaptureStreamOpen(true);
        m_CountedOpen = true;
        return status;
    }
    // The creator releases a failed stream; what it holds of the miniport goes now.
    ReleaseControl();
    m_Link = nullptr;
    m_Miniport = nullptr;
    Miniport->Release();
    return status;
}

void CMiniportWaveStreamCapture::ChooseDeviceFormat() {
    m_DeviceFormat = m_Miniport->GetCurrentFormat();
    m_Converting = false;
    if (SameSamples(m_DeviceFormat, m_Format))
        return;
    if (m_Converter->SetFormat(&m_DeviceFormat, &m_Format)) {
        m_Converting = true;
        return;
    }
    // Recording in the stream's own format beats recording nothing: the endpoint lists it.
    m_DeviceFormat = m_Format;
}

NTSTATUS CMiniportWaveStreamCapture::AttachToLink() {
    NTSTATUS status = m_Link->AttachDestination(this, &m_DeviceFormat.Format);
    if (!NT_SUCCESS(status))
        return status;
    m_Attached = true;
    PVOID face = nullptr;
    status = m_Link->QueryInterface(IID_IPhysCaptureControl, &face);
    if (NT_SUCCESS(status) && face) {
        ReleaseControl();
        m_LinkControl = static_cast<IPhysCaptureControl*>(face);
        return STATUS_SUCCESS;
    }
    m_Link->DetachDestination(this);
    m_Attached = false;
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
}

// ---------------------------------------------------------------------------------------------
// IMiniportWaveCyclicStream.

NTSTATUS CMiniportWaveStreamCapture::SetFormat(PKSDATAFORMAT DataFormat) {
    StreamLockHold hold(m_Link, m_StreamLock);
    PWAVEFORMATEX wave = nullptr;
    NTSTATUS status = CheckFormatChange(m_Miniport, DataFormat, &wave);
    if (!NT_SUCCESS(status))
        return status;
    const WAVEFORMATEXTENSIBLE asked = CopyFormat(wave);
    if (SameSamples(asked, m_Format))
        return STATUS_SUCCESS;
    status = AllocateBuffer(asked.Format.nAvgBytesPerSec / 20, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    m_Format = asked;
    // The link may have to run in another format now: the stream attaches itself again.
    const WAVEFORMATEXTENSIBLE previous = m_DeviceFormat;
    ChooseDeviceFormat();
    if (!SameSamples(previous, m_DeviceFormat) && m_Attached) {
        m_Link->DetachDestination(this);
        m_Attached = false;
        status = AttachToLink();
    }
    return status;
}

NTSTATUS CMiniportWaveStreamCapture::SetState(KSSTATE State) {
    if (State < KSSTATE_STOP || State > KSSTATE_RUN)
        return STATUS_INVALID_PARAMETER;
    StreamLockHold hold(m_Link, m_StreamLock);
    if (State == m_State)
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    if (State == KSSTATE_RUN) {
        status = m_LinkControl ? m_LinkControl->StartDestination(this) : STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status))
            m_LastDataTime = KeQueryInterruptTime();
    } else if (m_State == KSSTATE_RUN) {
        status = m_LinkControl ? m_LinkControl->StopDestination(this) : STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status))
        return status;
    m_State = State;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// IDmaChannel.

void CMiniportWaveStreamCapture::SetBufferSize(ULONG Size) {
    const ULONG align = m_Format.Format.nBlockAlign ? m_Format.Format.nBlockAlign : 1;
    Size = Size / align * align;
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    if (Size && Size <= m_AllocatedSize) {
        m_BufferSize = Size;
        m_WriteOffset %= Size;
    }
    KeReleaseSpinLock(&m_Lock, irql);
}

// ---------------------------------------------------------------------------------------------
// ICaptureDestination.

ULONG CMiniportWaveStreamCapture::WrapSizeLocked() const {
    const ULONG align = m_Format.Format.nBlockAlign ? m_Format.Format.nBlockAlign : 1;
    const ULONG size = m_BufferSize ? m_BufferSize : m_AllocatedSize;
    return size / align * align;
}

NTSTATUS CMiniportWaveStreamCapture::WriteCaptureData(PUCHAR Data, ULONG ByteCount) {
    KIRQL irql;
    KeAcquireSpinLock(&m_Lock, &irql);
    const ULONG size = WrapSizeLocked();
    if (m_Buffer && size && Data) {
        if (!m_Converting) {
            // The bytes as they come, round the buffer as often as they need.
            for (ULONG done = 0; done < ByteCount;) {
                const ULONG piece = std::min(ByteCount - done, size - m_WriteOffset);
                std::memcpy(m_Buffer + m_WriteOffset, Data + done, piece);
                m_WriteOffset = (m_WriteOffset + piece) % size;
                done += piece;
            }
        } else {
            const ULONG inAlign = m_DeviceFormat.Format.nBlockAlign;
            const ULONG outAlign = m_Format.Format.nBlockAlign;
            const UCHAR* in = Data;
            ULONG frames = inAlign ? ByteCount / inAlign : 0;
            while (frames > 0) {
                ULONG taken = frames;
                ULONG space = (size - m_WriteOffset) / outAlign;
                m_Converter->Process(in, &taken, m_Buffer + m_WriteOffset, &space);
                in += taken * inAlign;
                frames -= taken;
                m_WriteOffset += space * outAlign;
                if (m_WriteOffset + outAlign > size)
                    m_WriteOffset = 0;
                if (taken == 0 && space == 0) {
                    // The converter took nothing and gave nothing: what is left cannot go in.
                    m_DroppedBytes += frames * inAlign;
                    break;
                }
            }
        }
    }
    m_LastDataTime = KeQueryInterruptTime();
    KeReleaseSpinLock(&m_Lock, irql);
    // The port's service reads the position under this stream's lock, so it is told afterwards.
    if (m_Miniport) {
        if (PPORTWAVECYCLIC port = m_Miniport->GetPort())
            port->Notify(m_Miniport->GetServiceGroup());
    }
    return STATUS_SUCCESS;
}

NTSTATUS CMiniportWaveStreamCapture::FormatChange() {
    StreamLockHold hold(m_Link, m_StreamLock);
    if (!m_Miniport || !m_Link)
        return STATUS_UNSUCCESSFUL;
    const bool running = m_State == KSSTATE_RUN;
    NTSTATUS status = STATUS_SUCCESS;
    if (running && m_LinkControl)
        m_LinkControl->StopDestination(this);
    if (m_Attached)
        m_Link->DetachDestination(this);
    m_Attached = false;
    ChooseDeviceFormat();
    status = m_Link->AttachDestination(this, &m_DeviceFormat.Format);
    if (!NT_SUCCESS(status)) {
        DbgPrint("CMiniportWaveStreamCapture::FormatChange Allocate Error ntStatus = %x\n", status);
        return status;
    }
    m_Attached = true;
    PVOID face = nullptr;
    status = m_Link->QueryInterface(IID_IPhysCaptureControl, &face);
    if (!NT_SUCCESS(status) || !face) {
        DbgPrint(
            "CMiniportWaveStreamCapture::FormatChange QueryInterface for m_pDestination Error "
            "ntStatus = %x\n",
            status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    ReleaseControl();
    m_LinkControl = static_cast<IPhysCaptureControl*>(face);
    if (running) {
        status = m_LinkControl->StartDestination(this);
        m_LastDataTime = KeQueryInterruptTime();
    }
    return status;
}
