// CUSBStream10Capture: recording from the isochronous IN endpoint of a USB Audio Class 1.0
// streaming interface.
//
// Every URB asks for P x frames-per-URB packets, each in a slot of the endpoint's largest packet
// (wMaxPacketSize, in whole frames). When a URB completes its packets are copied in order into
// the stream's 40 ms capture ring; a packet that arrived empty with a good status stands for a
// packet the device did not send, and becomes that packet's time of silence (its frames plus
// one), so the recording keeps its length. The whole frames then in the ring go through the
// endpoint's software processing and to the active client (kind 4, in one or two pieces when the
// data wraps at the ring's end), followed by one kind 1 with their total. A partial frame waits
// in the ring for the next URB.
//
// Failed transfers are recovered by the base (wait for every URB, port check, zero bandwidth,
// restart two frames ahead with the ring emptied).
//
// Locks: the ring spin lock guards the ring and its positions from the first copy to the last
// notification, so the clients' kind-4 and kind-1 callbacks run with it held and copy the data
// out during the call. The completion lets it go before its inline send takes the send spin lock.
#pragma once

#include "driver/streaming/usb_stream.h"

class CUSBStream10Capture : public CUSBStream {
public:
    // The class 1.0 streams receive 10 frames per URB until a client's period says otherwise.
    static constexpr ULONG kDefaultFramesPerUrb = 10;
    // A client keeps at least this many milliseconds of URBs in flight.
    static constexpr ULONG kMinimumMsInFlight = 10;
    // Without the USB side a packet slot is taken as a millisecond's frames and this many more.
    static constexpr ULONG kSlotSpareFrames = 6;

    CUSBStream10Capture(PUNKNOWN UnknownOuter, ULONG InterfaceNumber, ULONG ElementId);

    NTSTATUS SelectAlternateSetting(ULONG AlternateSetting, CUsbStreamClient* Client) override;
    NTSTATUS SendStreamUrb() override;
    NTSTATUS CompleteStreamUrb(PDEVICE_OBJECT DeviceObject, PIRP Irp, UrbContext* Context) override;
    NTSTATUS OpenStream(CUsbStreamClient* Client, PULONG StartFrame) override;

    // Copies a completed URB's packets into the ring and hands the whole frames to the active
    // client. Runs in the completion at DISPATCH_LEVEL.
    void FillCaptureRing(UrbContext* Context);

    ULONG GetSamplesPerPacket() const { return m_SamplesPerPacket; }
    ULONG GetCaptureRingSize() const { return m_CaptureRingSize; }
    // Bytes in the ring not yet handed to the client (a partial frame).
    ULONG GetRingBacklog() const;

protected:
    void PrepareGeometry(const WAVEFORMATEXTENSIBLE& Format) override;
    ULONG TransferBufferSize(const WAVEFORMATEXTENSIBLE& Format) override;
    // Asks for a URB's packets, each in a slot of the endpoint's largest packet.
    NTSTATUS FillIsoUrb(UrbContext* Context) override;

    // Appends bytes to the ring (zeros when Data is null), wrapping at its end.
    void WriteRing(const UCHAR* Data, ULONG Bytes);
    // Hands the whole frames in the ring to the active client (processed, kind 4 per piece);
    // returns their bytes.
    ULONG DeliverWholeFrames(CyclicControlNotification* Record);
    // Whether the data endpoint of the setting declares the sampling-frequency control.
    bool DeclaresSamplingFrequency(ULONG AlternateSetting);

    KSPIN_LOCK m_RingLock = 0;
};
