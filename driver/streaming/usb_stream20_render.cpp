#include "driver/streaming/usb_stream20_render.h"

#include "platform/kernel/debug.h"
#include "platform/usb/usbd.h"

namespace {

// The feedback transfer: in, short transfers allowed, as soon as possible.
constexpr ULONG kFeedbackFlags =
    USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
constexpr ULONG kHighSpeedValueBytes = 4;
constexpr ULONG kFullSpeedValueBytes = 3;

// What the maker's chips send for the 44.1 kHz family and what they mean: a value a few Hz off
// the rate is the rate.
struct Snap {
    ULONG received;
    ULONG meant;
};
constexpr Snap kSnap16_16[] = {
    {0x58380, 0x58334},   {0x57380, 0x57334},   {0x59380, 0x59334},
    {0xB0640, 0xB0667},   {0xAF640, 0xAF667},   {0xB1640, 0xB1667},
    {0x160C60, 0x160CCD}, {0x15FC60, 0x15FCCD}, {0x161C60, 0x161CCD},
};
constexpr Snap kSnap10_14[] = {
    {0x2C1900, 0x2C199A}, {0x2B9900, 0x2B99A0}, {0x2C9900, 0x2C99A0},
    {0x583300, 0x583338}, {0x57B300, 0x57B338}, {0x58B300, 0x58B338},
    {0xB06600, 0xB06668}, {0xAFE600, 0xAFE668}, {0xB0E600, 0xB0E668},
};

template <size_t N>
ULONG SnapWith(const Snap (&table)[N], ULONG value) {
    for (const Snap& s : table)
        if (s.received == value)
            return s.meant;
    return value;
}

}  // namespace

CUSBStream20Render::CUSBStream20Render(PUNKNOWN UnknownOuter, ULONG InterfaceNumber,
                                       ULONG ElementId, ULONG ClockNodeId)
    : CUSBStream10Render(UnknownOuter, InterfaceNumber, ElementId), m_ClockNodeId(ClockNodeId) {
    m_RingPoolTag = USB_RING20_TAG;
    KeInitializeSpinLock(&m_FeedbackLock);
}

// ---------------------------------------------------------------------------------------------
// The feedback arithmetic.

ULONG CUSBStream20Render::SnapFeedback16_16(ULONG Value) {
    return SnapWith(kSnap16_16, Value);
}

ULONG CUSBStream20Render::SnapFeedback10_14(ULONG Value) {
    return SnapWith(kSnap10_14, Value);
}

ULONG CUSBStream20Render::FeedbackHz(ULONG Value, ULONG PacketsPerSecond) {
    return (Value >> 16) * PacketsPerSecond + (((Value & 0xFFFF) * PacketsPerSecond) >> 16);
}

void CUSBStream20Render::FeedbackAverage::Add(ULONG Hz, ULONG NominalRate) {
    const LONG off = LONG(NominalRate - Hz);
    if (off >= -kFeedbackWindowHz && off <= kFeedbackWindowHz) {
        ++count;
        sum += Hz;
    }
}

ULONG CUSBStream20Render::FeedbackAverage::Result(ULONG NominalRate, ULONG FramesPerUrb,
                                                  ULONG CurrentRate) const {
    if (count == 0)
        return CurrentRate;
    const LONG average = LONG(sum) / LONG(count);
    // A deviation of exactly one step (500 Hz over the URB's frames) is taken twice.
    const LONG step = FramesPerUrb ? LONG(kDoublingHz / FramesPerUrb) : 0;
    const LONG deviation = average - LONG(NominalRate);
    if (deviation == step || deviation == -step)
        return ULONG(average + deviation);
    return ULONG(average);
}

ULONG CUSBStream20Render::AverageFeedback(const ULONG* Hz, ULONG Count, ULONG NominalRate,
                                          ULONG FramesPerUrb, ULONG CurrentRate) {
    FeedbackAverage average;
    for (ULONG i = 0; i < Count; ++i)
        average.Add(Hz[i], NominalRate);
    return average.Result(NominalRate, FramesPerUrb, CurrentRate);
}

ULONG CUSBStream20Render::GetRateBound() const {
    return (m_SamplesPerPacket + 1) * m_PacketsPerMs * 1000;
}

void CUSBStream20Render::ParseFeedback(UrbContext* Context, bool FourByteValues) {
    const auto& iso = Context->Urb->UrbIsochronousTransfer;
    const ULONG size = FourByteValues ? kHighSpeedValueBytes : kFullSpeedValueBytes;
    const ULONG packets =
        iso.NumberOfPackets < m_FramesPerUrb ? iso.NumberOfPackets : m_FramesPerUrb;
    const ULONG perSecond = m_PacketsPerMs * 1000;
    FeedbackAverage average;
    for (ULONG k = 0; k < packets; ++k) {
        // A value lost on the way is no value (its slot holds an old one, or nothing).
        const USBD_ISO_PACKET_DESCRIPTOR& packet = iso.IsoPacket[k];
        if (USBD_ERROR(packet.Status) || packet.Length < size)
            continue;
        const UCHAR* p = Context->Buffer + k * size;
        ULONG value = ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16;
        if (FourByteValues)
            value = SnapFeedback16_16(value | ULONG(p[3]) << 24);
        else
            value = SnapFeedback10_14(value * 4);
        average.Add(FeedbackHz(value, perSecond), m_SampleRate);
    }
    ULONG rate = average.Result(m_SampleRate, m_FramesPerUrb, m_CurrentRate);
    // The transfer buffers hold S + 1 frames a packet: a faster device plays at that bound.
    const ULONG bound = GetRateBound();
    if (rate > bound)
        rate = bound;
    m_CurrentRate = rate;
}

// ---------------------------------------------------------------------------------------------
// Open, selection, contexts.

void CUSBStream20Render::PrepareGeometry(const WAVEFORMATEXTENSIBLE& Format) {
    CUSBStream10Render::PrepareGeometry(Format);
    m_CurrentRate = m_SampleRate;
}

NTSTATUS CUSBStream20Render::BeforeSelection(const WAVEFORMATEXTENSIBLE& Format) {
    NTSTATUS status = AllocateUrbContexts(m_Feedback, m_FeedbackBusy);
    if (NT_SUCCESS(status))
        status = SetClockSourceRate(m_ClockNodeId, Format.Format.nSamplesPerSec);
    return status;
}

NTSTATUS CUSBStream20Render::SelectAlternateSetting(ULONG AlternateSetting,
                                                    CUsbStreamClient* Client) {
    NTSTATUS request = STATUS_SUCCESS;
    const NTSTATUS status = SelectInterface(AlternateSetting, Client, false, false, &request);
    m_HasFeedbackPipe = false;
    if (!NT_SUCCESS(status) || !m_InterfaceInfo)
        return status;
    // The IN pipe of the setting is its feedback endpoint (a later one replaces an earlier one).
    const ULONG room = (m_InterfaceInfo->Length - offsetof(USBD_INTERFACE_INFORMATION, Pipes)) /
                       sizeof(USBD_PIPE_INFORMATION);
    const ULONG pipes =
        m_InterfaceInfo->NumberOfPipes < room ? m_InterfaceInfo->NumberOfPipes : room;
    for (ULONG p = 0; p < pipes; ++p) {
        if (USB_ENDPOINT_DIRECTION_IN(m_InterfaceInfo->Pipes[p].EndpointAddress)) {
            m_FeedbackPipe = UCHAR(p);
            m_HasFeedbackPipe = true;
        }
    }
    return status;
}

USBD_PIPE_HANDLE CUSBStream20Render::FeedbackPipeHandle() const {
    return m_InterfaceInfo && m_HasFeedbackPipe ? m_InterfaceInfo->Pipes[m_FeedbackPipe].PipeHandle
                                                : nullptr;
}

NTSTATUS CUSBStream20Render::FreeUrbContexts() {
    CUSBStream10Render::FreeUrbContexts();
    RecycleUrbContexts(m_Feedback, m_FeedbackBusy);
    return STATUS_SUCCESS;
}

BOOLEAN CUSBStream20Render::IsAlternateSettingValid(ULONG AlternateSetting) {
    return QueryValidAlternateSetting(AlternateSetting);
}

// ---------------------------------------------------------------------------------------------
// Feedback transfers.

NTSTATUS CUSBStream20Render::BeforeIsoUrb(IUSBDevice* Usb) {
    return m_HasFeedbackPipe ? SubmitFeedbackUrb(Usb) : STATUS_SUCCESS;
}

NTSTATUS CUSBStream20Render::SubmitFeedbackUrb(IUSBDevice* Usb) {
    UrbContext* context = AcquireFrom(&m_FeedbackLock, m_FeedbackBusy, m_Feedback);
    if (!context)
        return STATUS_SUCCESS;  // every feedback request is out already
    const ULONG size = Usb->IsHighSpeed() ? kHighSpeedValueBytes : kFullSpeedValueBytes;
    const ULONG packets = m_FramesPerUrb;
    const ULONG urbLength = IsoUrbSize(packets);
    RtlZeroMemory(context->Urb, urbLength);
    auto& iso = context->Urb->UrbIsochronousTransfer;
    iso.Hdr.Length = USHORT(urbLength);
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = FeedbackPipeHandle();
    iso.TransferFlags = kFeedbackFlags;
    iso.TransferBuffer = context->Buffer;
    iso.NumberOfPackets = packets;
    for (ULONG k = 0; k < packets; ++k) {
        iso.IsoPacket[k].Offset = k * size;
        iso.IsoPacket[k].Length = size;
    }
    iso.TransferBufferLength = packets * size;
    context->Bytes = packets * size;
    return SubmitUrb(Usb, context, &CUSBStream20Render::FeedbackCompletion);
}

NTSTATUS CUSBStream20Render::FeedbackCompletion(PDEVICE_OBJECT DeviceObject, PIRP Irp,
                                                PVOID Context) {
    auto* context = static_cast<UrbContext*>(Context);
    return static_cast<CUSBStream20Render*>(context->Stream)
        ->CompleteFeedbackUrb(DeviceObject, Irp, context);
}

NTSTATUS CUSBStream20Render::CompleteFeedbackUrb(PDEVICE_OBJECT, PIRP Irp, UrbContext* Context) {
    const NTSTATUS status = Irp->IoStatus.Status;
    if (GetState() == kRunning && status != STATUS_CANCELLED) {
        const USBD_STATUS urbStatus = Context->Urb->UrbHeader.Status;
        if (!NT_SUCCESS(status) || USBD_ERROR(urbStatus)) {
            RequestRecovery();
            DbgPrint("FeedbackUrb URB Status = %x ntStatus = %x\n", unsigned(urbStatus),
                     unsigned(status));
        } else {
            ParseFeedback(Context, Context->Bytes == m_FramesPerUrb * kHighSpeedValueBytes);
        }
    }
    // Back in its slot before the stream may count itself drained: a close waiting for the drain
    // frees the slots' contexts, and one put back after that would be left behind.
    ReturnTo(&m_FeedbackLock, m_FeedbackBusy, m_Feedback, Context);
    DropPending();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUSBStream20Render::ReportTransferError(NTSTATUS Status, USBD_STATUS UrbStatus) {
    DbgPrint("URB Status = %x ntStatus = %x\n", unsigned(UrbStatus), unsigned(Status));
}

// ---------------------------------------------------------------------------------------------
// Recovery.

NTSTATUS CUSBStream20Render::AbortPipe() {
    const NTSTATUS status = CUSBStream10Render::AbortPipe();
    if (!NT_SUCCESS(status) || !m_HasFeedbackPipe)
        return status;
    return PipeRequest(URB_FUNCTION_ABORT_PIPE, FeedbackPipeHandle());
}

NTSTATUS CUSBStream20Render::RestartStreaming() {
    return CUSBStream::RestartStreaming();
}

NTSTATUS CUSBStream20Render::RecoverFromError() {
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = KeWaitForSingleObject(&m_DrainEvent, Executive, KernelMode, FALSE, nullptr);
    InterlockedExchange(&m_PumpRequest, kPumpNone);
    if (NT_SUCCESS(status)) {
        const BOOLEAN gone = usb->CheckPortConnected();
        InterlockedExchange(&m_DeviceGone, gone ? TRUE : FALSE);
        if (gone)
            status = STATUS_DEVICE_NOT_CONNECTED;
    }
    if (!NT_SUCCESS(status)) {
        usb->Release();
        return status;
    }
    // The pipes start over; the interface keeps its setting and the clients are not told.
    status = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, DataPipeHandle());
    if (NT_SUCCESS(status) && m_HasFeedbackPipe)
        status = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, FeedbackPipeHandle());
    ULONG frame = 0;
    usb->GetCurrentFrameNumber(&frame);
    usb->Release();
    m_NextStartFrame = frame + 2;
    for (ULONG i = 0; NT_SUCCESS(status) && i < kRecoveryUrbs; ++i)
        status = SendStreamUrb();
    return status == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : status;
}
