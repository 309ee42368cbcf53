// Carrying out transfers against the device when they are due: control requests, the
// configuration and interface selections (which also make the pipes), bulk and interrupt polls,
// and isochronous packets in their frames and microframes. Each routine leaves its result in
// the URB header and the IRP's status; the scheduler completes the request.
#include <algorithm>
#include <cstring>

#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_bus_internal.h"

namespace plat {

namespace {

// The bytes an endpoint moves per frame, or per microframe at high speed. There, bits 11 and 12 of
// wMaxPacketSize give the extra transactions in one microframe: 0x1400 is a size of 1024 with 2
// extra, so 3072.
USHORT MaxPacketOf(const USB_ENDPOINT_DESCRIPTOR* ep, bool highSpeed) {
    const USHORT w = ep->wMaxPacketSize;
    USHORT size = USB_ENDPOINT_MAX_PACKET_SIZE(w);
    if (highSpeed)
        size = USHORT(size * (1 + ((w >> 11) & 3)));
    return size;
}

// The execute routines leave their result in the URB header and the IRP's status.
void SetResult(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
    irp->IoStatus.Status = status;
    urb->UrbHeader.Status = usbd;
}

}  // namespace

// Walks the raw configuration for one interface and alternate setting and gathers its endpoints.
// The results point into the caller's bytes and last only as long as those do. The span must not
// be empty, since its first byte gives the step past the configuration header. On null, the
// endpoint list may hold a partial set and is not to be used.
const USB_INTERFACE_DESCRIPTOR* FindInterface(
    std::span<const uint8_t> configuration, UCHAR number, UCHAR alternate,
    std::vector<const USB_ENDPOINT_DESCRIPTOR*>* endpoints) {
    endpoints->clear();
    const uint8_t* p = configuration.data();
    const uint8_t* end = p + configuration.size();
    const USB_INTERFACE_DESCRIPTOR* found = nullptr;
    // A length below 2 ends the walk, since a length of 0 would never advance, and so does a
    // descriptor that runs past the end of the bytes.
    for (p += p[0]; p + 2 <= end && p[0] >= 2 && p + p[0] <= end; p += p[0]) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            // The next interface descriptor closes the one found, even when it is another
            // alternate setting of the same interface; otherwise its endpoints would join the
            // list.
            if (found)
                break;
            auto* id = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
            if (id->bInterfaceNumber == number && id->bAlternateSetting == alternate)
                found = id;
        } else if (found && p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   p[0] >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            endpoints->push_back(reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p));
        }
    }
    // Too few endpoints counts as not found and surplus ones are cut off, so on success the list
    // has exactly bNumEndpoints entries. The size checks at submission and the loop in
    // FillInterface depend on that match.
    if (!found || endpoints->size() < found->bNumEndpoints)
        return nullptr;
    endpoints->resize(found->bNumEndpoints);
    return found;
}

void UsbBus::ExecuteControl(Transfer& t) {
    const bool in = USB_REQUEST_TYPE_DIRECTION(t.setup.bmRequestType) == BMREQUEST_DEVICE_TO_HOST;
    ControlResult r;
    if (MatchFault(UsbFault::Kind::Stall, 0, t.setup.bRequest)) {
        r = ControlResult::Stall();
    } else {
        std::span<const uint8_t> out;
        if (!in && t.buffer)
            out = {t.buffer, t.length};
        r = device_->Control(t.setup, out);
    }
    if (r.stalled) {
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        return;
    }
    if (in) {
        // The device may answer with more than was asked for: 18 bytes against a length of 8
        // copies 8. A length of 0 comes with a null buffer, hence the test before the copy.
        const ULONG n = ULONG(std::min<size_t>(r.data.size(), t.length));
        if (n)
            std::memcpy(t.buffer, r.data.data(), n);
        *t.lengthField = n;
    }
    SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// Records the interface's pipes (new handles) and fills the client's interface record.
void UsbBus::FillInterface(PUSBD_INTERFACE_INFORMATION info, const USB_INTERFACE_DESCRIPTOR* id,
                           const std::vector<const USB_ENDPOINT_DESCRIPTOR*>& endpoints) {
    info->Class = id->bInterfaceClass;
    info->SubClass = id->bInterfaceSubClass;
    info->Protocol = id->bInterfaceProtocol;
    // The handle packs the configuration token above the interface number: token 2 with interface
    // 1 gives 0x20101. The token must therefore be raised before this runs for a new
    // configuration.
    info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(
        uintptr_t(configurationToken_) << 16 | 0x100 | info->InterfaceNumber);
    info->NumberOfPipes = id->bNumEndpoints;
    for (ULONG p = 0; p < endpoints.size(); ++p) {
        Pipe pipe;
        pipe.address = endpoints[p]->bEndpointAddress;
        pipe.type = endpoints[p]->bmAttributes & USB_ENDPOINT_TYPE_MASK;
        pipe.interval = endpoints[p]->bInterval;
        pipe.interfaceNumber = info->InterfaceNumber;
        pipe.maxPacket = MaxPacketOf(endpoints[p], highSpeed_);
        // Handles come from a running counter, so an endpoint selected again gets a new handle and
        // transfers still holding the old one no longer find a pipe.
        const uintptr_t handle = nextPipeHandle_++;
        pipes_[handle] = pipe;
        USBD_PIPE_INFORMATION& pi = info->Pipes[p];
        pi.MaximumPacketSize = pipe.maxPacket;
        pi.EndpointAddress = pipe.address;
        pi.Interval = pipe.interval;
        pi.PipeType = USBD_PIPE_TYPE(pipe.type);
        pi.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(handle);
    }
}

void UsbBus::ExecuteSelectConfiguration(Transfer& t) {
    auto& sc = t.urb->UrbSelectConfiguration;
    // An empty copy stands for a request without a descriptor and takes the device back to
    // unconfigured. The token is left alone here, which is why the SelectInterface decoder tests
    // configuration_ for emptiness besides comparing handles.
    if (t.configuration.empty()) {
        USB_DEFAULT_PIPE_SETUP_PACKET setup{0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
        DeviceRequest(setup);
        configuration_.clear();
        configurationValue_ = 0;
        alternates_.clear();
        pipes_.clear();
        sc.ConfigurationHandle = nullptr;
        SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        return;
    }
    auto* cd = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(t.configuration.data());
    USB_DEFAULT_PIPE_SETUP_PACKET setup{0x00, USB_REQUEST_SET_CONFIGURATION,
                                        cd->bConfigurationValue, 0, 0};
    // This routine has changed no bus state yet, so a stall leaves the former configuration and
    // its pipes in place.
    if (DeviceRequest(setup).stalled) {
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED);
        return;
    }
    configuration_ = t.configuration;
    configurationValue_ = cd->bConfigurationValue;
    // A new token makes the former configuration's handle stale, and both FillInterface and
    // ConfigurationHandleFor below build on it. With the old pipes dropped, bulk and interrupt
    // transfers still queued on them end as cancelled at their next poll.
    ++configurationToken_;
    alternates_.clear();
    pipes_.clear();
    auto* info = &sc.Interface;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
    for (UCHAR i = 0; i < cd->bNumInterfaces; ++i) {
        const USB_INTERFACE_DESCRIPTOR* id =
            FindInterface(configuration_, info->InterfaceNumber, info->AlternateSetting, &eps);
        if (!id) {  // checked at submission; the configuration cannot have changed since
            SetResult(t.irp, t.urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND);
            return;
        }
        // SET_CONFIGURATION puts the interfaces at alternate setting 0, so just the other settings
        // need a request of their own.
        if (info->AlternateSetting != 0) {
            setup = {0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber,
                     0};
            if (DeviceRequest(setup).stalled) {
                SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED);
                return;
            }
        }
        alternates_[info->InterfaceNumber] = info->AlternateSetting;
        FillInterface(info, id, eps);
        // Records vary in size with their pipe count, so the next one is found through Length, the
        // same walk CheckInterfaceRecords made at submission.
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) +
                                                             info->Length);
    }
    sc.ConfigurationHandle =
        reinterpret_cast<USBD_CONFIGURATION_HANDLE>(ConfigurationHandleFor(configurationToken_));
    SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

void UsbBus::ExecuteSelectInterface(Transfer& t) {
    auto& si = t.urb->UrbSelectInterface;
    auto* info = &si.Interface;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
    // Looked up afresh, since a configuration selected between submission and now may lack this
    // interface or setting.
    const USB_INTERFACE_DESCRIPTOR* id =
        FindInterface(configuration_, info->InterfaceNumber, info->AlternateSetting, &eps);
    if (!id) {
        SetResult(t.irp, t.urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND);
        return;
    }
    USB_DEFAULT_PIPE_SETUP_PACKET setup{0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting,
                                        info->InterfaceNumber, 0};
    if (MatchFault(UsbFault::Kind::Stall, 0, USB_REQUEST_SET_INTERFACE) ||
        DeviceRequest(setup).stalled) {
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        return;
    }
    // The old pipes go only once the device has accepted the new setting, so a stall keeps them.
    // They must go before FillInterface runs, because its new pipes carry the same interface
    // number and would be erased too.
    for (auto it = pipes_.begin(); it != pipes_.end();)
        it = it->second.interfaceNumber == info->InterfaceNumber ? pipes_.erase(it) : std::next(it);
    alternates_[info->InterfaceNumber] = info->AlternateSetting;
    FillInterface(info, id, eps);
    SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

// One poll of the device. True means the result is set and the request can be completed; false
// means it stays pending for a later poll, as on a NAK or while the bus is suspended.
bool UsbBus::PollBulkOrInterrupt(Transfer& t) {
    Pipe* pipe = FindPipe(reinterpret_cast<USBD_PIPE_HANDLE>(t.pipe));
    if (!pipe) {  // retired meanwhile
        SetResult(t.irp, t.urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return true;
    }
    if (MatchFault(UsbFault::Kind::Stall, t.endpoint, -1)) {
        // The halt outlives this transfer: BulkOrInterrupt refuses new submissions on the pipe
        // until a reset or clear-stall request lifts it.
        pipe->halted = true;
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        return true;
    }
    if (suspended_)
        return false;
    if (!t.In()) {
        *t.lengthField = t.length;  // the simulated devices have no bulk or interrupt OUT sink
        SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        return true;
    }
    InterruptResult r = device_->InterruptIn(t.endpoint, t.length);
    if (r.handshake == Handshake::Nak)
        return false;
    if (r.handshake == Handshake::Stall) {
        pipe->halted = true;
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        return true;
    }
    // A longer answer is cut to the client's length and still succeeds, unlike an isochronous
    // packet, which is reported as an overrun.
    const ULONG n = ULONG(std::min<size_t>(r.data.size(), t.length));
    if (n)
        std::memcpy(t.buffer, r.data.data(), n);
    *t.lengthField = n;
    SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return true;
}

// Runs the packets whose time has passed by `now` and keeps its place in t.executed. CatchUpIso
// can therefore run part of a transfer early and ExecuteIso the remainder, with no packet run
// twice.
void UsbBus::RunIsoPackets(Transfer& t, uint64_t now) {
    auto& u = t.urb->UrbIsochronousTransfer;
    Pipe* pipe = FindPipe(reinterpret_cast<USBD_PIPE_HANDLE>(t.pipe));
    const USHORT maxPacket = pipe ? pipe->maxPacket : 0;
    std::vector<uint8_t> data;
    for (; t.executed < u.NumberOfPackets && t.PacketDone(t.executed) <= now; ++t.executed) {
        const ULONG k = t.executed;
        USBD_ISO_PACKET_DESCRIPTOR& pk = u.IsoPacket[k];
        const ULONG slot = IsoSlot(u, k, t.length);
        // Packets marked late at submission are skipped, and so is whatever remains once the pipe
        // is gone. The device hears of a missed OUT packet only while the pipe exists.
        if (t.late[k] || !pipe) {
            pk.Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
            if (t.In())
                pk.Length = 0;
            else if (pipe)
                device_->IsoOutMissed(
                    t.endpoint,
                    {t.startFrame + k / t.packetsPerFrame,
                     UCHAR(highSpeed_ ? (k % t.packetsPerFrame) * t.microframeStep : 0)},
                    slot);
            ++t.errors;
            continue;
        }
        // A halted isochronous pipe: this packet and the rest of the transfer fail, and the host
        // controller takes no further transfer on it until the pipe is reset.
        if (pipe->halted || MatchFault(UsbFault::Kind::Stall, t.endpoint, -1)) {
            pipe->halted = true;
            pk.Status = USBD_STATUS_STALL_PID;
            if (t.In())
                pk.Length = 0;
            ++t.errors;
            continue;
        }
        // Frame and microframe of packet k: with 4 packets per frame and a step of 2, packet 5
        // falls in the transfer's second frame, microframe 2.
        const BusTime time{t.startFrame + k / t.packetsPerFrame,
                           UCHAR(highSpeed_ ? (k % t.packetsPerFrame) * t.microframeStep : 0)};
        if (MatchFault(UsbFault::Kind::IsoPacketError, t.endpoint, -1)) {
            // Lost on the wire: an IN packet was sent by the device all the same (its data is
            // gone), an OUT packet never reached it.
            if (t.In()) {
                data.clear();
                device_->IsoIn(t.endpoint, time, maxPacket, data);
                pk.Length = 0;
            } else {
                device_->IsoOutMissed(t.endpoint, time, slot);
            }
            pk.Status = USBD_STATUS_ISO_TD_ERROR;
            ++t.errors;
            continue;
        }
        if (!t.In()) {
            // An OUT packet has no handshake: the host cannot tell whether the device took it.
            device_->IsoOut(t.endpoint, time, {t.buffer ? t.buffer + pk.Offset : nullptr, slot});
            pk.Status = USBD_STATUS_SUCCESS;
            continue;
        }
        data.clear();
        // The device may send up to its maximum packet size whatever room the client left; a
        // packet larger than its slot in the buffer is an overrun and is lost.
        if (!device_->IsoIn(t.endpoint, time, maxPacket, data)) {
            pk.Status = USBD_STATUS_ISO_TD_ERROR;  // no answer to the IN token
            pk.Length = 0;
            ++t.errors;
            continue;
        }
        if (data.size() > slot) {
            pk.Status = USBD_STATUS_DATA_OVERRUN;
            pk.Length = 0;
            ++t.errors;
            continue;
        }
        const ULONG n = ULONG(std::min<size_t>(data.size(), slot));
        if (n)
            std::memcpy(t.buffer + pk.Offset, data.data(), n);
        pk.Length = n;
        pk.Status = USBD_STATUS_SUCCESS;
    }
}

// Brings the chosen isochronous transfers up to the present without completing them. Hung ones are
// passed over, and one reading of the clock serves the whole queue.
void UsbBus::CatchUpIso(const std::function<bool(const Transfer&)>& which) {
    const uint64_t now = MicroframeLocked();
    for (const auto& t : queue_)
        if (t->kind == Transfer::Kind::Iso && !t->hung && which(*t))
            RunIsoPackets(*t, now);
}

// The largest possible time makes the packets still left due at once. The request fails only when
// no packet got through: 7 errors in 8 packets is still a success, with an ErrorCount of 7.
void UsbBus::ExecuteIso(Transfer& t) {
    RunIsoPackets(t, UINT64_MAX);
    auto& u = t.urb->UrbIsochronousTransfer;
    u.ErrorCount = t.errors;
    if (t.errors == u.NumberOfPackets)
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
    else
        SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

}  // namespace plat
