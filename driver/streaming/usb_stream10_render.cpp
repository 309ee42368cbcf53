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
    return OpenStreamCommon(Client, StartFrame, USB_RING10_TAG);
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
    KIRQL irql;
    KeAcquireSpinLock(&m_SendLock, &irql);
    IUSBDevice* usb = GetUsbDevice();
    if (!usb) {
        KeReleaseSpinLock(&m_SendLock, irql);
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = STATUS_SUCCESS;
    UrbContext* context = nullptr;
    if (m_DeviceGone || m_State != kRunning) {
        // Nothing to send, which is not an error.
    } else if (!(context = AcquireUrbContext())) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        const ULONG packets = m_PacketsPerMs * m_FramesPerUrb;
        const ULONG urbLength = IsoUrbSize(packets);
        const ULONG block = m_CurrentWaveFormat.Format.nBlockAlign;
        const LONG perSecond = LONG(m_PacketsPerMs * 1000);
        const LONG increment = LONG(m_SampleRate) - LONG(m_SamplesPerPacket) * perSecond;
        RtlZeroMemory(context->Urb, urbLength);
        auto& iso = context->Urb->UrbIsochronousTransfer;
        iso.Hdr.Length = USHORT(urbLength);
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = DataPipeHandle();
        iso.TransferFlags = USBD_TRANSFER_DIRECTION_OUT |
                            (m_ExplicitStartFrames ? 0 : USBD_START_ISO_TRANSFER_ASAP);
        iso.TransferBuffer = context->Buffer;
        ULONG offset = 0;
        for (ULONG k = 0; k < packets; ++k) {
            m_Accumulator += increment;
            const LONG extra = m_Accumulator / perSecond;
            m_Accumulator %= perSecond;
            const ULONG length = (m_SamplesPerPacket + ULONG(extra)) * block;
            iso.IsoPacket[k].Offset = offset;
            iso.IsoPacket[k].Length = length;
            offset += length;
        }
        if (offset > m_TransferBufferSize) {
            // The buffer was sized for the open format; a larger frame cannot go out in it.
            ReleaseUrbContext(context);
            status = STATUS_INVALID_PARAMETER;
        } else {
            iso.TransferBufferLength = offset;
            iso.NumberOfPackets = packets;
            // Silence unless the client writes: a client with nothing to give must not replay
            // what the buffer held before.
            RtlZeroMemory(context->Buffer, offset);
            CyclicControlNotification request{};
            request.Client = m_ActiveClient;
            request.Kind = kNotifyRenderRequest;
            request.Payload.Buffer = context->Buffer;
            request.Bytes = offset;
            Notify(&request);
            ProcessBuffer(context->Buffer, offset);
            context->Bytes = offset;
            if (m_ExplicitStartFrames) {
                iso.StartFrame = m_NextStartFrame;
                m_NextStartFrame += m_FramesPerUrb;
            }
            status = SubmitUrb(usb, context);
        }
    }
    usb->Release();
    KeReleaseSpinLock(&m_SendLock, irql);
    return status;
}

NTSTATUS CUSBStream10Render::CompleteStreamUrb(PDEVICE_OBJECT, PIRP Irp, UrbContext* Context) {
    if (m_State != kRunning) {
        NotifyTransferDone(Context->Bytes);
        ReleaseUrbContext(Context);
        DropPending();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const NTSTATUS status = Irp->IoStatus.Status;
    if (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE)
        m_DeviceGone = TRUE;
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
        for (ULONG k = 0; USBD_SUCCESS(urbStatus) && k < packets; ++k)
            if (USBD_ERROR(iso.IsoPacket[k].Status))
                urbStatus = iso.IsoPacket[k].Status;
        if (NT_SUCCESS(status) && USBD_SUCCESS(urbStatus)) {
            ReleaseUrbContext(Context);
            // The next URB goes down before this one's pending count drops, so the count never
            // reaches zero while the stream runs.
            if (m_PumpRequest == kPumpNone)
                SendStreamUrb();
        } else {
            DbgPrint("Transfer Error ntStatus = %x, URB Status = %x\n", unsigned(status),
                     unsigned(urbStatus));
            ReleaseUrbContext(Context);
            RequestRecovery();
        }
    }
    DropPending();
    return STATUS_MORE_PROCESSING_REQUIRED;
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
