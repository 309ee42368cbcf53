// CUSBStream10Render: playback to the isochronous OUT endpoint of a USB Audio Class 1.0
// streaming interface.
//
// The device plays whatever each packet carries at its own pace, so the host decides how many
// sample frames go into every packet. With P packets per millisecond (D = 1000 P per second) and
// the rate R, every packet carries S = R / D frames, and a fractional accumulator adds one more
// whenever the part of R that D does not divide has built up a whole frame: each packet carries
// S or S + 1 frames and any D consecutive packets carry exactly R. The accumulator starts at 0
// on every open and restart and otherwise carries over from URB to URB, so consecutive URBs
// continue the pattern without a seam.
//
// Each URB's buffer is filled by the active client during the kind-3 notification (it starts
// out silent, so a client with nothing to give plays silence rather than old data); the
// endpoint's software processing then runs over it in place and the URB goes down.
#pragma once

#include "driver/streaming/usb_stream.h"

class CUSBStream10Render : public CUSBStream {
public:
    // The class 1.0 streams send 10 frames per URB until a client's period says otherwise.
    static constexpr ULONG kDefaultFramesPerUrb = 10;

    CUSBStream10Render(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ElementId);

    NTSTATUS SelectAlternateSetting(ULONG AlternateSetting, CUsbStreamClient* Client) override;
    NTSTATUS RecoverFromError() override;
    NTSTATUS RestartStreaming() override;
    NTSTATUS SendStreamUrb() override;
    NTSTATUS CompleteStreamUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp, UrbContext* Context) override;
    NTSTATUS OpenStream(CUsbStreamClient* Client, PULONG StartFrame) override;

    ULONG GetSampleRate() const { return m_SampleRate; }
    LONG GetAccumulator() const { return m_Accumulator; }
    ULONG GetSamplesPerPacket() const { return m_SamplesPerPacket; }

protected:
    // The rate the packets are sized for: the nominal rate here (a class 2.0 stream's follows its
    // device's feedback).
    virtual ULONG SizingRate() const { return m_SampleRate; }
    // Whether a packet that failed fails the transfer (a class 2.0 stream looks at the URB's own
    // status only), and what a failed transfer prints after the worker was woken.
    virtual bool CountsPacketErrors() const { return true; }
    virtual void ReportTransferError(NTSTATUS Status, USBD_STATUS UrbStatus);
    void PrepareGeometry(const WAVEFORMATEXTENSIBLE& Format) override;
    ULONG TransferBufferSize(const WAVEFORMATEXTENSIBLE& Format) override;
    void ResetCounters() override;
    // Sizes the packets, has the active client write them and runs the software processing.
    NTSTATUS FillIsoUrb(UrbContext* Context) override;

    ULONG m_SampleRate = 0;
    LONG m_Accumulator = 0;  // 0 .. packets per second - 1
    ULONG m_RingPoolTag = USB_RING10_TAG;
};
