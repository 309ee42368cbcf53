#include "driver/streaming/usb_stream20_capture.h"

#include "platform/kernel/debug.h"

CUSBStream20Capture::CUSBStream20Capture(PUNKNOWN UnknownOuter, ULONG InterfaceNumber,
                                         ULONG ElementId, ULONG ClockNodeId)
    : CUSBStream10Capture(UnknownOuter, InterfaceNumber, ElementId), m_ClockNodeId(ClockNodeId) {
    m_RingPoolTag = USB_RING20_TAG;
}

NTSTATUS CUSBStream20Capture::SelectAlternateSetting(ULONG AlternateSetting,
                                                     CUsbStreamClient* Client) {
    // The rate lives on the clock source; nothing goes to the endpoint.
    NTSTATUS request = STATUS_SUCCESS;
    return SelectInterface(AlternateSetting, Client, true, false, &request);
}

BOOLEAN CUSBStream20Capture::IsAlternateSettingValid(ULONG AlternateSetting) {
    return QueryValidAlternateSetting(AlternateSetting);
}

NTSTATUS CUSBStream20Capture::BeforeSelection(const WAVEFORMATEXTENSIBLE& Format) {
    return SetClockSourceRate(m_ClockNodeId, Format.Format.nSamplesPerSec);
}

void CUSBStream20Capture::ReportTransferError(NTSTATUS Status, USBD_STATUS UrbStatus) {
    DbgPrint("URB Status = %x ntStatus = %x\n", unsigned(UrbStatus), unsigned(Status));
}

void CUSBStream20Capture::CompleteCaptureData(UrbContext* Context) {
    KIRQL irql;
    KeAcquireSpinLock(&m_RingLock, &irql);
    PacketWalk walk;
    if (!BeginPacketWalk(Context, &walk)) {
        KeReleaseSpinLock(&m_RingLock, irql);
        return;
    }
    CyclicControlNotification record{};
    record.Client = m_ActiveClient;
    ULONG start = m_RingWrite;
    ULONG pending = 0;
    ULONG total = 0;
    for (ULONG k = 0; k < walk.packets; ++k) {
        const UCHAR* data = nullptr;
        const ULONG length = PacketBytes(walk, k, &data);
        if (length == 0)
            continue;
        // What the ring cannot hold on top of what waits is handed on first.
        if (pending + length > m_CaptureRingSize) {
            DeliverRing(start, pending, &record);
            start = m_RingWrite;
            pending = 0;
        }
        WriteRing(data, length);
        pending += length;
        total += length;
    }
    m_RingRead = m_RingWrite;
    if (total != 0) {
        DeliverRing(start, pending, &record);
        record.Kind = kNotifyTransferDone;
        record.Payload.Value.Low = total;
        Notify(&record);
    }
    KeReleaseSpinLock(&m_RingLock, irql);
}
