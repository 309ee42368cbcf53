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
    // What a completed URB's data becomes: FillCaptureRing here (a class 2.0 stream delivers the
    // bytes as they came). Runs in the completion at DISPATCH_LEVEL.
    virtual void DeliverCapture(UrbContext* Context) { FillCaptureRing(Context); }
    // What a failed transfer prints after the worker was woken (nothing here).
    virtual void ReportTransferError(NTSTATUS Status, USBD_STATUS UrbStatus) {}
    void PrepareGeometry(const WAVEFORMATEXTENSIBLE& Format) override;
    ULONG TransferBufferSize(const WAVEFORMATEXTENSIBLE& Format) override;
    // Asks for a URB's packets, each in a slot of the endpoint's largest packet.
    NTSTATUS FillIsoUrb(UrbContext* Context) override;

    // A completed URB's packets as the ring takes them: the format's frame, a missing packet's
    // silence, a packet's slot, the packets to look at; false when there is no ring to fill.
    struct PacketWalk {
        const struct _URB_ISOCH_TRANSFER* iso;
        const UCHAR* buffer;
        ULONG block;
        ULONG silence;
        ULONG slot;
        ULONG packets;
    };
    bool BeginPacketWalk(UrbContext* Context, PacketWalk* Walk) const;
    // The bytes packet Index puts into the ring and where they come from (null: silence for a
    // packet that arrived empty with a good status); 0 for a packet that brings nothing.
    ULONG PacketBytes(const PacketWalk& Walk, ULONG Index, const UCHAR** Data) const;
    // Appends bytes to the ring (zeros when Data is null), wrapping at its end.
    void WriteRing(const UCHAR* Data, ULONG Bytes);
    // Hands the whole frames in the ring to the active client (processed, kind 4 per piece);
    // returns their bytes.
    ULONG DeliverWholeFrames(CyclicControlNotification* Record);
    // Hands the ring's bytes from Start on (Bytes of them) to the client, in one or two pieces
    // (the second from the ring's start), each through the software processing first.
    void DeliverRing(ULONG Start, ULONG Bytes, CyclicControlNotification* Record);
    // Whether the data endpoint of the setting declares the sampling-frequency control.
    bool DeclaresSamplingFrequency(ULONG AlternateSetting);

    KSPIN_LOCK m_RingLock = 0;
    ULONG m_RingPoolTag = USB_RING10_TAG;
};
