#include "driver/streaming/usb_stream10_render.h"

#include "platform/kernel/debug.h"

CUSBStream10Render::CUSBStream10Render(PUNKNOWN UnknownOuter, ULONG InterfaceNumber,
                                       ULONG ElementId)
    : CUSBStream(UnknownOuter, InterfaceNumber, ElementId) {
    m_FramesPerUrb = kDefaultFramesPerUrb;
}

NTSTATUS CUSBStream10Render::SelectAlternateSetting(ULONG AlternateSetting,
                                                    CUsbStreamClient* Client) {
    // The rate request's own answer does not matter: a device with one fixed rate may refuse it.
    NTSTATUS request = STATUS_SUCCESS;
    return SelectInterface(AlternateSetting, Client, false, true, &request);
}

NTSTATUS CUSBStream10Render::OpenStream(CUsbStreamClient* Client, PULONG StartFrame) {
    return OpenStreamCommon(Client, StartFrame, m_RingPoolTag);
}

void CUSBStream10Render::PrepareGeometry(const WAVEFORMATEXTENSIBLE& Format) {
    m_SampleRate = Format.Format.nSamplesPerSec;
    m_SamplesPerPacket = m_SampleRate / (m_PacketsPerMs * 1000);
}

ULONG CUSBStream10Render::TransferBufferSize(const WAVEFORMATEXTENSIBLE& Format) {
    // Room for S + 1 frames in every packet.
    return (m_SampleRate / 1000 / m_PacketsPerMs + 1) * Format.Format.nBlockAlign * m_FramesPerUrb *
           m_PacketsPerMs;
}

void CUSBStream10Render::ResetCounters() {
    m_Accumulator = 0;
}

NTSTATUS CUSBStream10Render::SendStreamUrb() {
    return SendIsoUrb();
}

NTSTATUS CUSBStream10Render::FillIsoUrb(UrbContext* Context) {
    auto& iso = BeginIsoUrb(Context, USBD_TRANSFER_DIRECTION_OUT);
    const ULONG block = m_CurrentWaveFormat.Format.nBlockAlign;
    const LONG perSecond = LONG(m_PacketsPerMs * 1000);
    const LONG increment = LONG(SizingRate()) - LONG(m_SamplesPerPacket) * perSecond;
    ULONG offset = 0;
    for (ULONG k = 0; k < iso.NumberOfPackets; ++k) {
        m_Accumulator += increment;
        const LONG extra = m_Accumulator / perSecond;
        m_Accumulator %= perSecond;
        const ULONG length = (m_SamplesPerPacket + ULONG(extra)) * block;
        iso.IsoPacket[k].Offset = offset;
        iso.IsoPacket[k].Length = length;
        offset += length;
    }
    // The buffer was sized for the open format; a larger frame cannot go out in it.
    if (offset > m_TransferBufferSize)
        return STATUS_INVALID_PARAMETER;
    iso.TransferBufferLength = offset;
    // Silence unless the client writes: a client with nothing to give must not replay what the
    // buffer held before.
    RtlZeroMemory(Context->Buffer, offset);
    CyclicControlNotification request{};
    request.Client = m_ActiveClient;
    request.Kind = kNotifyRenderRequest;
    request.Payload.Buffer = Context->Buffer;
    request.Bytes = offset;
    Notify(&request);
    ProcessBuffer(Context->Buffer, offset);
    Context->Bytes = offset;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBStream10Render::CompleteStreamUrb(PDEVICE_OBJECT, PIRP Irp, UrbContext* Context) {
    if (GetState() != kRunning) {
        NotifyTransferDone(Context->Bytes);
        ReleaseUrbContext(Context);
        DropPending();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE)
        InterlockedExchange(&m_DeviceGone, TRUE);
    NotifyTransferDone(Context->Bytes);
    if (status == STATUS_CANCELLED) {
        ReleaseUrbContext(Context);
    } else {
        const auto& iso = Context->Urb->UrbIsochronousTransfer;
        USBD_STATUS urbStatus = iso.Hdr.Status;
        // A packet that failed makes the transfer a failure even when the request succeeded.
        const ULONG packets = iso.NumberOfPackets < m_PacketsPerMs * m_FramesPerUrb
                                  ? iso.NumberOfPackets
                                  : m_PacketsPerMs * m_FramesPerUrb;
        for (ULONG k = 0; CountsPacketErrors() && USBD_SUCCESS(urbStatus) && k < packets; ++k)
            if (USBD_ERROR(iso.IsoPacket[k].Status))
                urbStatus = iso.IsoPacket[k].Status;
        if (NT_SUCCESS(status) && USBD_SUCCESS(urbStatus)) {
            ReleaseUrbContext(Context);
            // The next URB goes down before this one's pending count drops, so the count never
            // reaches zero while the stream runs.
            if (ReadAcquire(&m_PumpRequest) == kPumpNone)
                SendStreamUrb();
        } else {
            ReleaseUrbContext(Context);
            RequestRecovery();
            ReportTransferError(status, urbStatus);
        }
    }
    DropPending();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUSBStream10Render::ReportTransferError(NTSTATUS Status, USBD_STATUS UrbStatus) {
    DbgPrint("Transfer Error ntStatus = %x, URB Status = %x\n", unsigned(Status),
             unsigned(UrbStatus));
}

NTSTATUS CUSBStream10Render::RestartStreaming() {
    // The packet pattern starts over with the transfers.
    return RestartWith(true);
}

NTSTATUS CUSBStream10Render::RecoverFromError() {
    Recovery outcome;
    const NTSTATUS status = RecoverWith(&outcome);
    switch (outcome) {
        case Recovery::Gone:
            break;
        case Recovery::CycledAfterSelections:
            DbgPrint("Render ReCyclicPort lCount == %d\n", int(kRecoverySelections));
            break;
        case Recovery::Restarted:
        case Recovery::CycledAfterRestart:
            DbgPrint("Render RecoverStart = %x\n", unsigned(status));
            if (outcome == Recovery::CycledAfterRestart)
                DbgPrint("Render ReCyclicPort\n");
            break;
    }
    return status;
}
