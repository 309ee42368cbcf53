// The events the bus writes to its usbmon capture, with what a host controller knows of each
// transfer: a submission and a completion for every transfer a client queues (interval, start
// frame, transfer flags; for isochronous transfers each packet's result and the bytes it moved),
// a submission and an error event for one the bus refuses once it has the endpoint (a halted
// endpoint, a start frame out of reach), and the same pair of events for each request the bus
// makes of its own accord.
#include <algorithm>

#include "platform/kernel/clock.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_bus_internal.h"

namespace plat {

namespace {

// The errno a monitor shows for a transfer's result.
int32_t CaptureStatus(NTSTATUS status, USBD_STATUS usbd) {
    if (NT_SUCCESS(status))
        return 0;
    if (status == STATUS_CANCELLED)
        return UsbCapture::kUnlinked;
    if (status == STATUS_DEVICE_NOT_CONNECTED)
        return UsbCapture::kShutdown;
    if (usbd == USBD_STATUS_STALL_PID || usbd == USBD_STATUS_ENDPOINT_HALTED)
        return UsbCapture::kStall;
    if (usbd == USBD_STATUS_BAD_START_FRAME)
        return UsbCapture::kTooFar;
    if (status == STATUS_INVALID_PARAMETER)
        return UsbCapture::kInvalid;
    return UsbCapture::kProtocol;
}

// An isochronous transfer's own status: what ended it early (cancelled, device gone); otherwise
// success, since each packet carries its own result and the error count says how many failed.
int32_t IsoCaptureStatus(NTSTATUS status, USBD_STATUS usbd) {
    if (usbd == USBD_STATUS_ISOCH_REQUEST_FAILED)
        return 0;
    return CaptureStatus(status, usbd);
}

// The errno of one isochronous packet.
int32_t PacketStatus(USBD_STATUS status) {
    switch (status) {
        case USBD_STATUS_PENDING:
        case USBD_STATUS_ISO_NOT_ACCESSED_BY_HW:
        case USBD_STATUS_ISO_NA_LATE_USBPORT:
        case USBD_STATUS_ISO_NOT_ACCESSED_LATE:
            return UsbCapture::kNotDone;
        case USBD_STATUS_DATA_OVERRUN:
            return UsbCapture::kOverflow;
        default:
            return USBD_SUCCESS(status) ? 0 : UsbCapture::kProtocol;
    }
}

// An event of a request the bus makes itself on the default pipe.
UsbCapture::Event RequestEvent(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint64_t id,
                               UCHAR device, ULONGLONG time, char type) {
    const bool in = USB_REQUEST_TYPE_DIRECTION(setup.bmRequestType) == BMREQUEST_DEVICE_TO_HOST;
    UsbCapture::Event e;
    e.id = id;
    e.type = type;
    e.xferType = UsbCapture::kControl;
    e.endpoint = in ? 0x80 : 0x00;
    e.device = device;
    e.time100ns = time;
    return e;
}

}  // namespace

UsbCapture::Event UsbBus::EventFor(const Transfer& t, char type) const {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    UsbCapture::Event e;
    e.id = t.seq;
    e.type = type;
    e.xferType = t.xferType;
    e.endpoint = t.endpoint;
    e.device = address_;
    e.time100ns = ULONGLONG(now.QuadPart);
    if (type == 'E')
        return e;  // an error event says nothing more
    if (t.xferType == UsbCapture::kInterrupt || t.xferType == UsbCapture::kIsochronous)
        e.interval = int32_t(t.period);
    if (t.kind == Transfer::Kind::Iso)
        e.startFrame = int32_t(t.startFrame);
    e.transferFlags = (t.In() ? UsbCapture::kDirIn : 0) | (t.asap ? UsbCapture::kIsoAsap : 0);
    return e;
}

void UsbBus::CaptureSubmit(const Transfer& t) {
    if (!capture_ || t.kind == Transfer::Kind::SelectConfiguration ||
        t.kind == Transfer::Kind::SelectInterface)
        return;
    UsbCapture::Event e = EventFor(t, 'S');
    e.status = UsbCapture::kInProgress;
    e.length = t.length;
    e.setup = t.hasSetup ? &t.setup : nullptr;
    std::vector<UsbCapture::IsoDescriptor> iso;
    if (t.kind == Transfer::Kind::Iso) {
        // Each packet with the room it asks for, not moved yet.
        const auto& u = t.urb->UrbIsochronousTransfer;
        for (ULONG k = 0; k < u.NumberOfPackets; ++k)
            iso.push_back({UsbCapture::kNotDone, u.IsoPacket[k].Offset, IsoSlot(u, k, t.length)});
        e.iso = iso;
    }
    if (!t.In() && t.buffer)
        e.data = {t.buffer, t.length};
    capture_->Write(e);
}

void UsbBus::CaptureComplete(const Transfer& t, NTSTATUS status) {
    if (!capture_ || t.kind == Transfer::Kind::SelectConfiguration ||
        t.kind == Transfer::Kind::SelectInterface)
        return;
    UsbCapture::Event e = EventFor(t, 'C');
    const USBD_STATUS usbd = t.urb->UrbHeader.Status;
    e.status = CaptureStatus(status, usbd);
    e.length = t.lengthField ? *t.lengthField : 0;
    std::vector<UsbCapture::IsoDescriptor> iso;
    if (t.kind == Transfer::Kind::Iso) {
        // Each packet's result and the bytes it moved; the transfer moved their sum, and an IN
        // transfer's data reaches to the end of the last packet that brought any.
        const auto& u = t.urb->UrbIsochronousTransfer;
        ULONG moved = 0, end = 0;
        for (ULONG k = 0; k < u.NumberOfPackets; ++k) {
            const int32_t result = PacketStatus(u.IsoPacket[k].Status);
            const ULONG length = result != 0 ? 0
                                 : t.In()    ? u.IsoPacket[k].Length
                                             : IsoSlot(u, k, t.length);
            iso.push_back({result, u.IsoPacket[k].Offset, length});
            moved += length;
            if (length)
                end = std::max(end, u.IsoPacket[k].Offset + length);
        }
        e.status = IsoCaptureStatus(status, usbd);
        e.errorCount = int32_t(u.ErrorCount);
        e.iso = iso;
        e.length = moved;
        if (t.In() && t.buffer)
            e.data = {t.buffer, end};
    } else if (t.In() && t.buffer && NT_SUCCESS(status)) {
        e.data = {t.buffer, e.length};
    }
    capture_->Write(e);
}

void UsbBus::CaptureRefused(const Transfer& t, NTSTATUS status, USBD_STATUS usbd) {
    if (!capture_)
        return;
    CaptureSubmit(t);
    UsbCapture::Event e = EventFor(t, 'E');
    e.status = CaptureStatus(status, usbd);
    capture_->Write(e);
}

void UsbBus::CaptureRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, uint64_t id,
                            ULONGLONG time) const {
    if (!capture_)
        return;
    UsbCapture::Event e = RequestEvent(setup, id, address_, time, 'S');
    e.status = UsbCapture::kInProgress;
    e.length = setup.wLength;
    e.setup = &setup;
    capture_->Write(e);
}

void UsbBus::CaptureAnswer(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, const ControlResult& answer,
                           uint64_t id, ULONGLONG time) const {
    if (!capture_)
        return;
    UsbCapture::Event e = RequestEvent(setup, id, address_, time, 'C');
    e.status = answer.stalled ? UsbCapture::kStall : 0;
    if (e.endpoint & USB_ENDPOINT_DIRECTION_MASK) {
        e.length = ULONG(answer.data.size());
        e.data = answer.data;
    }
    capture_->Write(e);
}

}  // namespace plat
