#include "driver/streaming/usb_stream10_capture.h"

#include "platform/usb/audio_descriptors.h"

CUSBStream10Capture::CUSBStream10Capture(PUNKNOWN UnknownOuter, ULONG InterfaceNumber,
                                         ULONG ElementId)
    : CUSBStream(UnknownOuter, InterfaceNumber, ElementId) {
    KeInitializeSpinLock(&m_RingLock);
    m_FramesPerUrb = kDefaultFramesPerUrb;
}

bool CUSBStream10Capture::DeclaresSamplingFrequency(ULONG AlternateSetting) {
    IUSBDevice* usb = GetUsbDevice();
    if (!usb)
        return false;
    bool declared = false;
    const USB_ENDPOINT_DESCRIPTOR* ep = FindEndpoint(usb, AlternateSetting, true);
    const UCHAR* general = ep ? FindDescriptor(usb, AlternateSetting, USB_AUDIO_CS_ENDPOINT,
                                               reinterpret_cast<const UCHAR*>(ep))
                              : nullptr;
    if (general && general[0] >= 4 && general[2] == USB_AUDIO_EP_GENERAL)
        declared = (general[3] & USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ) != 0;
    usb->Release();
    return declared;
}

NTSTATUS CUSBStream10Capture::SelectAlternateSetting(ULONG AlternateSetting,
                                                     CUsbStreamClient* Client) {
    NTSTATUS request = STATUS_SUCCESS;
    const NTSTATUS status = SelectInterface(AlternateSetting, Client, true, true, &request);
    if (!NT_SUCCESS(status))
        return status;
    // A refused rate is a failed open, unless the endpoint never offered the control: a
    // microphone with one fixed rate rightly stalls the request and still records.
    return Client && DeclaresSamplingFrequency(AlternateSetting) ? request : status;
}

NTSTATUS CUSBStream10Capture::OpenStream(CUsbStreamClient* Client, PULONG StartFrame) {
    if (Client && Client->Period != 0 && Client->Period * Client->UrbCount < kMinimumMsInFlight) {
        // The client sees the raised count in its record.
        Client->UrbCount =
            kMinimumMsInFlight / Client->Period + (kMinimumMsInFlight % Client->Period ? 1 : 0);
    }
    return OpenStreamCommon(Client, StartFrame, m_RingPoolTag);
}

void CUSBStream10Capture::PrepareGeometry(const WAVEFORMATEXTENSIBLE& Format) {
    const ULONG block = Format.Format.nBlockAlign;
    IUSBDevice* usb = GetUsbDevice();
    if (!usb) {
        m_SamplesPerPacket =
            Format.Format.nSamplesPerSec / (m_PacketsPerMs * 1000) + kSlotSpareFrames;
        return;
    }
    ULONG alternate = 0;
    const USB_ENDPOINT_DESCRIPTOR* ep = NT_SUCCESS(FindAlternateSetting(&Format.Format, &alternate))
                                            ? FindEndpoint(usb, alternate, false)
                                            : nullptr;
    m_SamplesPerPacket = ep ? ep->wMaxPacketSize / block : 0;
    usb->Release();
}

ULONG CUSBStream10Capture::TransferBufferSize(const WAVEFORMATEXTENSIBLE& Format) {
    return Format.Format.nBlockAlign * m_FramesPerUrb * m_PacketsPerMs * m_SamplesPerPacket;
}

NTSTATUS CUSBStream10Capture::SendStreamUrb() {
    return SendIsoUrb();
}

NTSTATUS CUSBStream10Capture::FillIsoUrb(UrbContext* Context) {
    auto& iso = BeginIsoUrb(Context, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    const ULONG slot = m_CurrentWaveFormat.Format.nBlockAlign * m_SamplesPerPacket;
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
        iso.IsoPacket[k].Offset = k * slot;
        iso.IsoPacket[k].Length = 0;
    }
    iso.TransferBufferLength = iso.NumberOfPackets * slot;
    Context->Bytes = iso.TransferBufferLength;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream10Capture::CompleteStreamUrb(PDEVICE_OBJECT, PIRP Irp, UrbContext* Context) {
    const NTSTATUS status = Irp->IoStatus.Status;
    // What arrived is delivered before the transfer's own status is looked at.
    if (NT_SUCCESS(status))
        DeliverCapture(Context);
    if (GetState() != kRunning || status == STATUS_CANCELLED) {
        ReleaseUrbContext(Context);
    } else if (NT_SUCCESS(status) && USBD_SUCCESS(Context->Urb->UrbHeader.Status)) {
        ReleaseUrbContext(Context);
        // The next URB goes down before this one's pending count drops, so the count never
        // reaches zero while the stream runs.
        if (ReadAcquire(&m_PumpRequest) == kPumpNone)
            SendStreamUrb();
    } else {
        const USBD_STATUS urbStatus = Context->Urb->UrbHeader.Status;
        ReleaseUrbContext(Context);
        RequestRecovery();
        ReportTransferError(status, urbStatus);
    }
    DropPending();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUSBStream10Capture::WriteRing(const UCHAR* Data, ULONG Bytes) {
    // In pieces up to the ring's end: a packet may even be longer than the whole ring.
    while (Bytes > 0) {
        const ULONG room = m_CaptureRingSize - m_RingWrite;
        const ULONG piece = Bytes < room ? Bytes : room;
        if (Data) {
            RtlCopyMemory(m_CaptureRing + m_RingWrite, Data, piece);
            Data += piece;
        } else {
            RtlZeroMemory(m_CaptureRing + m_RingWrite, piece);
        }
        m_RingWrite = (m_RingWrite + piece) % m_CaptureRingSize;
        Bytes -= piece;
    }
}

ULONG CUSBStream10Capture::DeliverWholeFrames(CyclicControlNotification* Record) {
    const ULONG block = m_CurrentWaveFormat.Format.nBlockAlign;
    const ULONG available = GetRingBacklog();
    const ULONG deliver = available - available % block;
    if (deliver == 0)
        return 0;
    DeliverRing(m_RingRead, deliver, Record);
    m_RingRead = (m_RingRead + deliver) % m_CaptureRingSize;
    return deliver;
}

void CUSBStream10Capture::DeliverRing(ULONG Start, ULONG Bytes, CyclicControlNotification* Record) {
    ULONG first = m_CaptureRingSize - Start;
    if (first > Bytes)
        first = Bytes;
    const ULONG pieces[2][2] = {{Start, first}, {0, Bytes - first}};
    for (const auto& piece : pieces) {
        if (piece[1] == 0)
            continue;
        ProcessBuffer(m_CaptureRing + piece[0], piece[1]);
        Record->Kind = kNotifyCaptureData;
        Record->Payload.Buffer = m_CaptureRing + piece[0];
        Record->Bytes = piece[1];
        Notify(Record);
    }
}

bool CUSBStream10Capture::BeginPacketWalk(UrbContext* Context, PacketWalk* Walk) const {
    const WAVEFORMATEX& format = m_CurrentWaveFormat.Format;
    Walk->block = format.nBlockAlign;
    if (!m_CaptureRing || m_CaptureRingSize == 0 || Walk->block == 0 || m_PacketsPerMs == 0)
        return false;
    // A missing packet stands for a packet's time: its frames and one more. (Written straight
    // into the ring: at high speed a millisecond's silence would not fit the packet's slot.)
    Walk->silence = (format.nSamplesPerSec / (m_PacketsPerMs * 1000) + 1) * Walk->block;
    Walk->iso = &Context->Urb->UrbIsochronousTransfer;
    Walk->buffer = Context->Buffer;
    Walk->slot = Walk->block * m_SamplesPerPacket;
    Walk->packets = Walk->iso->NumberOfPackets < m_PacketsPerMs * m_FramesPerUrb
                        ? Walk->iso->NumberOfPackets
                        : m_PacketsPerMs * m_FramesPerUrb;
    return true;
}

ULONG CUSBStream10Capture::PacketBytes(const PacketWalk& Walk, ULONG Index,
                                       const UCHAR** Data) const {
    const USBD_ISO_PACKET_DESCRIPTOR& packet = Walk.iso->IsoPacket[Index];
    const bool missing = packet.Length == 0 && !USBD_ERROR(packet.Status);
    *Data = nullptr;
    if (missing)
        return Walk.silence;
    // The bus reports what the device sent; it never reaches past the packet's slot.
    const ULONG length = packet.Length < Walk.slot ? packet.Length : Walk.slot;
    if (packet.Offset > m_TransferBufferSize - length)
        return 0;
    *Data = Walk.buffer + packet.Offset;
    return length;
}

void CUSBStream10Capture::FillCaptureRing(UrbContext* Context) {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    PacketWalk walk;
    if (!BeginPacketWalk(Context, &walk)) {
        KeReleaseSpinLock(&m_RingLock, irql);
        return;
    }
    CyclicControlNotification record{};
    record.Client = m_ActiveClient;
    ULONG total = 0;
    for (ULONG k = 0; k < walk.packets; ++k) {
        const UCHAR* data = nullptr;
        const ULONG length = PacketBytes(walk, k, &data);
        if (length == 0)
            continue;
        // A URB longer than the ring (a client's long period) hands over what it has first
        // rather than writing over it.
        if (GetRingBacklog() + length >= m_CaptureRingSize)
            total += DeliverWholeFrames(&record);
        WriteRing(data, length);
    }
    total += DeliverWholeFrames(&record);
    if (total != 0) {
        // The transfer's total goes over the low half of the last piece's address; its count
        // stays where it was.
        record.Kind = kNotifyTransferDone;
        record.Payload.Value.Low = total;
        Notify(&record);
    }
    KeReleaseSpinLock(&m_RingLock, irql);
}

ULONG CUSBStream10Capture::GetRingBacklog() const {
    return m_CaptureRingSize ? (m_RingWrite - m_RingRead + m_CaptureRingSize) % m_CaptureRingSize
                             : 0;
}
