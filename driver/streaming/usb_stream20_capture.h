// CUSBStream20Capture: recording from the isochronous IN endpoint of a USB Audio Class 2.0
// streaming interface. It sends and recovers exactly as the class 1.0 capture stream
// (usb_stream10_capture.h) and sets its rate on the interface's clock source when it opens, like
// the class 2.0 render stream. What a completed URB brought goes to the active client as it
// came (CompleteCaptureData): no trimming to whole frames, nothing kept back for the next URB.
// A packet that arrived empty with a good status stands for a packet the device did not send: a
// packet's share of a millisecond and one frame more of silence.
#pragma once

#include "driver/streaming/usb_stream10_capture.h"

class CUSBStream20Capture : public CUSBStream10Capture {
public:
    CUSBStream20Capture(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ElementId,
                        ULONG ClockNodeId);

    NTSTATUS SelectAlternateSetting(ULONG AlternateSetting, CUsbStreamClient* Client) override;
    BOOLEAN IsAlternateSettingValid(ULONG AlternateSetting) override;

    // Copies the URB's packets into the ring and hands them on, holding the ring spin lock at
    // DISPATCH_LEVEL: every piece through the software processing and to the client (kind 4),
    // then their total (kind 1). A URB that brings more than the ring holds is handed on in
    // pieces of at most the ring rather than writing over what it has not handed on.
    void CompleteCaptureData(UrbContext* Context);

    ULONG GetClockNodeId() const { return m_ClockNodeId; }

protected:
    void DeliverCapture(UrbContext* Context) override { CompleteCaptureData(Context); }
    void ReportTransferError(NTSTATUS Status, USBD_STATUS UrbStatus) override;
    NTSTATUS BeforeSelection(const WAVEFORMATEXTENSIBLE& Format) override;

    ULONG m_ClockNodeId;
};
