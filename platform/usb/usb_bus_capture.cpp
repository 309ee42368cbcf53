// The events the bus writes to its usbmon capture: a submission and a completion for every
// transfer a client queues, and the same pair for each request the bus makes of its own accord.
#include "platform/kernel/clock.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_bus_internal.h"

namespace plat {

namespace {

int32_t CaptureStatus(NTSTATUS status, USBD_STATUS usbd) {
    if (NT_SUCCESS(status))
        return 0;
    if (status == STATUS_CANCELLED)
        return UsbCapture::kUnlinked;
    if (status == STATUS_DEVICE_NOT_CONNECTED)
        return UsbCapture::kShutdown;
    if (usbd == USBD_STATUS_STALL_PID || usbd == USBD_STATUS_ENDPOINT_HALTED)
        return UsbCapture::kStall;
    if (status == STATUS_INVALID_PARAMETER)
        return UsbCapture::kInvalid;
    return UsbCapture::kProtocol;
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
    if (t.kind == Transfer::Kind::Iso) {
    }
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
        const auto& u = t.urb->UrbIsochronousTransfer;
        for (ULONG k = 0; k < u.NumberOfPackets; ++k)
            iso.push_back({UsbCapture::kInProgress, u.IsoPacket[k].Offset,
                           t.In() ? 0 : IsoSlot(u, k, t.length)});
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
    e.status = CaptureStatus(status, t.urb->UrbHeader.Status);
    e.length = t.lengthField ? *t.lengthField : 0;
    std::vector<UsbCapture::IsoDescriptor> iso;
    if (t.kind == Transfer::Kind::Iso) {
        const auto& u = t.urb->UrbIsochronousTransfer;
        e.errorCount = int32_t(u.ErrorCount);
        for (ULONG k = 0; k < u.NumberOfPackets; ++k) {
            const USBD_STATUS s = u.IsoPacket[k].Status;
            const int32_t st = USBD_SUCCESS(s)                          ? 0
                               : s == USBD_STATUS_ISO_NOT_ACCESSED_LATE ? UsbCapture::kPartial
                                                                        : UsbCapture::kProtocol;
            const ULONG len = t.In() ? u.IsoPacket[k].Length : IsoSlot(u, k, t.length);
            iso.push_back({st, u.IsoPacket[k].Offset, len});
        }
        if (e.status == 0 && u.ErrorCount)
            e.status = UsbCapture::kPartial;
        e.iso = iso;
        e.length = t.length;
    }
    if (t.In() && t.buffer && NT_SUCCESS(status))
        e.data = {t.buffer, t.kind == Transfer::Kind::Iso ? t.length : e.length};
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
