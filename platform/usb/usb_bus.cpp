#include "platform/usb/usb_bus.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "platform/kernel/clock.h"
#include "platform/kernel/mdl.h"
#include "platform/kernel/pnp_power.h"

namespace plat {

struct UsbBus::PdoExtension {
    UsbBus* bus = nullptr;
    PDEVICE_OBJECT self = nullptr;
    bool gone = false;
};

struct UsbBus::Pipe {
    UCHAR address = 0;
    UCHAR type = 0;
    UCHAR interval = 0;
    UCHAR interfaceNumber = 0;
    USHORT maxPacket = 0;
    bool halted = false;
    ULONG nextFrame = 0;  // isochronous: the frame after the last one scheduled
};

struct UsbBus::Transfer {
    enum class Kind { Control, SelectConfiguration, SelectInterface, BulkOrInterrupt, Iso };
    Kind kind = Kind::Control;
    PIRP irp = nullptr;
    PURB urb = nullptr;
    uint64_t seq = 0;
    uint64_t due = 0;  // microframe
    bool hung = false;
    bool cancelling = false;  // its cancel routine is running
    uintptr_t pipe = 0;       // 0: the default pipe
    UCHAR endpoint = 0;
    UCHAR xferType = UsbCapture::kControl;
    ULONG pollFrames = 1;  // interrupt and bulk IN: frames between polls
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    bool hasSetup = false;
    PUCHAR buffer = nullptr;
    ULONG length = 0;
    ULONG* lengthField = nullptr;  // the URB's TransferBufferLength
    // Isochronous.
    ULONG startFrame = 0;
    ULONG packetsPerFrame = 1;
    ULONG microframeStep = 0;
    std::vector<bool> late;
    // Select configuration: a copy of the descriptor.
    std::vector<uint8_t> configuration;

    bool In() const { return (endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0; }
};

struct UsbBus::Completion {
    PIRP irp;
    NTSTATUS status;
};

namespace {

// Every control request keeps its transfer length at the same place.
constexpr size_t kTransferBufferLengthOffset =
    offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength);
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) ==
              kTransferBufferLengthOffset);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferBufferLength) ==
              kTransferBufferLengthOffset);
static_assert(offsetof(struct _URB_CONTROL_GET_STATUS_REQUEST, TransferBufferLength) ==
              kTransferBufferLengthOffset);
static_assert(offsetof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST, TransferBufferLength) ==
              kTransferBufferLengthOffset);
static_assert(offsetof(struct _URB_CONTROL_GET_INTERFACE_REQUEST, TransferBufferLength) ==
              kTransferBufferLengthOffset);
constexpr ULONG kMaxIsoPackets = 1024;

class SpinGuard {
public:
    explicit SpinGuard(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireSpinLock(lock_, &old_); }
    ~SpinGuard() { KeReleaseSpinLock(lock_, old_); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    KSPIN_LOCK* lock_;
    KIRQL old_ = PASSIVE_LEVEL;
};

// The buffer of a transfer: the virtual address, or the one its MDL maps. False when a length is
// given without either.
bool ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, PUCHAR* out) {
    *out = nullptr;
    if (length == 0)
        return true;
    if (buffer) {
        *out = static_cast<PUCHAR>(buffer);
        return true;
    }
    if (mdl && MmGetMdlByteCount(mdl) >= length) {
        *out = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        return *out != nullptr;
    }
    return false;
}

USHORT MaxPacketOf(const USB_ENDPOINT_DESCRIPTOR* ep, bool highSpeed) {
    const USHORT w = ep->wMaxPacketSize;
    USHORT size = USB_ENDPOINT_MAX_PACKET_SIZE(w);
    if (highSpeed)
        size = USHORT(size * (1 + ((w >> 11) & 3)));
    return size;
}

// The interface descriptor (number, alternate setting) of a validated configuration and its
// endpoint descriptors; null when absent or when fewer endpoints follow than it declares.
const USB_INTERFACE_DESCRIPTOR* FindInterface(
    std::span<const uint8_t> configuration, UCHAR number, UCHAR alternate,
    std::vector<const USB_ENDPOINT_DESCRIPTOR*>* endpoints) {
    endpoints->clear();
    const uint8_t* p = configuration.data();
    const uint8_t* end = p + configuration.size();
    const USB_INTERFACE_DESCRIPTOR* found = nullptr;
    for (p += p[0]; p + 2 <= end && p[0] >= 2 && p + p[0] <= end; p += p[0]) {
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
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
    if (!found || endpoints->size() < found->bNumEndpoints)
        return nullptr;
    endpoints->resize(found->bNumEndpoints);
    return found;
}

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

UsbBus::PdoExtension* ExtensionOf(PDEVICE_OBJECT device);

}  // namespace

namespace {
UsbBus::PdoExtension* ExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<UsbBus::PdoExtension*>(device->DeviceExtension);
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Bus interface routines (BusContext: the PDO's extension).

namespace {

VOID BusInterfaceReference(PVOID) {}
VOID BusInterfaceDereference(PVOID) {}

VOID BusGetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
    if (version) {
        version->USBDI_Version = 0x600;
        version->Supported_USB_Version = 0x200;
    }
    if (capabilities)
        *capabilities = 0;
}

NTSTATUS BusSubmitIsoOutUrb(PVOID, PURB) {
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BusQueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) {
    return STATUS_NOT_SUPPORTED;
}

}  // namespace

struct UsbBusInterfaceRoutines {
    static NTSTATUS QueryBusTime(PVOID context, PULONG frame) {
        if (!context || !frame)
            return STATUS_INVALID_PARAMETER;
        *frame = static_cast<UsbBus::PdoExtension*>(context)->bus->CurrentFrame();
        return STATUS_SUCCESS;
    }
    static BOOLEAN IsDeviceHighSpeed(PVOID context) {
        return context && static_cast<UsbBus::PdoExtension*>(context)->bus->IsHighSpeed();
    }
};

// ---------------------------------------------------------------------------------------------

UsbBus::UsbBus(UCHAR busNumber) : busNumber_(busNumber) {
    KeInitializeSpinLock(&lock_);
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&dpc_, &UsbBus::TimerDpc, this);
    KeInitializeEvent(&workersIdle_, NotificationEvent, TRUE);
    epoch_ = KeQueryInterruptTime();
    std::u16string name = u"\\Driver\\usbhub";
    for (char c : std::to_string(unsigned(busNumber)))
        name += char16_t(c);
    NTSTATUS status = CreateDriverObject(name.c_str(), &driver_);
    if (!NT_SUCCESS(status))
        BugCheck("usb bus: cannot create the hub's driver object");
    for (int mj = 0; mj <= IRP_MJ_MAXIMUM_FUNCTION; ++mj)
        driver_->MajorFunction[mj] = &UsbBus::DispatchOther;
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &UsbBus::DispatchInternal;
    driver_->MajorFunction[IRP_MJ_PNP] = &UsbBus::DispatchPnp;
    driver_->MajorFunction[IRP_MJ_POWER] = &UsbBus::DispatchPower;
}

UsbBus::~UsbBus() {
    KeWaitForSingleObject(&workersIdle_, Executive, KernelMode, FALSE, nullptr);
    std::vector<Completion> done;
    {
        SpinGuard guard(&lock_);
        connected_ = false;
        EndDeviceInstance(done);
        KeCancelTimer(&timer_);
        timerSet_ = false;
    }
    CompleteAll(done);
    KeRemoveQueueDpc(&dpc_);
    for (PDEVICE_OBJECT pdo : pdos_) {
        ExtensionOf(pdo)->~PdoExtension();
        IoDeleteDevice(pdo);
    }
    DeleteDriverObject(driver_);
}

// ---------------------------------------------------------------------------------------------
// Port: plugging, enumeration, state.

NTSTATUS UsbBus::Plug(std::unique_ptr<UsbDevice> device) {
    if (!device)
        return STATUS_INVALID_PARAMETER;
    {
        SpinGuard guard(&lock_);
        if (connected_ || reenumerating_)
            return STATUS_DEVICE_BUSY;
        device_ = std::move(device);
        connected_ = true;
    }
    return Enumerate();
}

NTSTATUS UsbBus::Enumerate() {
    {
        SpinGuard guard(&lock_);
        if (!connected_ || !device_)
            return STATUS_DEVICE_NOT_CONNECTED;
        highSpeed_ = device_->IsHighSpeedCapable();
        device_->BusReset(highSpeed_);
        address_ = 0;
        configuration_.clear();
        configurationValue_ = 0;
        alternates_.clear();
        pipes_.clear();
        const uint64_t id = nextSeq_++;
        // What the hub does with a new device: the first 8 bytes of the device descriptor at
        // address 0, an address, then the whole device and configuration descriptors.
        USB_DEFAULT_PIPE_SETUP_PACKET setup{
            0x80, USB_REQUEST_GET_DESCRIPTOR,
            USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_DEVICE_DESCRIPTOR_TYPE, 0), 0, 8};
        ControlResult r = DeviceControl(setup, {}, id, true);
        if (r.stalled || r.data.size() < 8)
            return STATUS_DEVICE_DATA_ERROR;
        const UCHAR address = nextAddress_;
        nextAddress_ = UCHAR(nextAddress_ % 127 + 1);
        setup = {0x00, USB_REQUEST_SET_ADDRESS, address, 0, 0};
        if (DeviceControl(setup, {}, nextSeq_++, true).stalled)
            return STATUS_DEVICE_DATA_ERROR;
        address_ = address;
        setup = {0x80, USB_REQUEST_GET_DESCRIPTOR,
                 USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_DEVICE_DESCRIPTOR_TYPE, 0), 0,
                 sizeof(USB_DEVICE_DESCRIPTOR)};
        r = DeviceControl(setup, {}, nextSeq_++, true);
        if (r.stalled || r.data.size() < sizeof(USB_DEVICE_DESCRIPTOR))
            return STATUS_DEVICE_DATA_ERROR;
        setup = {0x80, USB_REQUEST_GET_DESCRIPTOR,
                 USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0), 0,
                 sizeof(USB_CONFIGURATION_DESCRIPTOR)};
        r = DeviceControl(setup, {}, nextSeq_++, true);
        if (!r.stalled && r.data.size() >= sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
            const USHORT total = USHORT(r.data[2] | r.data[3] << 8);
            setup.wLength = total;
            DeviceControl(setup, {}, nextSeq_++, true);
        }
        ++enumerations_;
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS status = IoCreateDevice(driver_, sizeof(PdoExtension), nullptr, FILE_DEVICE_USB,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(status))
        return status;
    auto* ext = new (pdo->DeviceExtension) PdoExtension;
    ext->bus = this;
    ext->self = pdo;
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    SpinGuard guard(&lock_);
    pdos_.push_back(pdo);
    if (connected_) {
        current_ = ext;
    } else {
        ext->gone = true;  // unplugged while it was being enumerated
    }
    return STATUS_SUCCESS;
}

void UsbBus::Unplug() {
    std::vector<Completion> done;
    {
        SpinGuard guard(&lock_);
        if (!connected_)
            return;
        connected_ = false;
        if (current_)
            current_->gone = true;
        current_ = nullptr;
        EndDeviceInstance(done);
    }
    CompleteAll(done);
}

// Every transfer fails as on a vanished device; the idle request ends too.
void UsbBus::EndDeviceInstance(std::vector<Completion>& done) {
    FailAll(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE, done,
            [](const Transfer&) { return true; });
    EndIdle(STATUS_DEVICE_NOT_CONNECTED, done);
    pipes_.clear();
    ArmTimer();
}

bool UsbBus::EndIdle(NTSTATUS status, std::vector<Completion>& done) {
    if (!idleIrp_ || !IoSetCancelRoutine(idleIrp_, nullptr))
        return false;
    idleIrp_->IoStatus.Status = status;
    done.push_back({idleIrp_, status});
    idleIrp_ = nullptr;
    return true;
}

PDEVICE_OBJECT UsbBus::Pdo() const {
    SpinGuard guard(&lock_);
    return current_ ? current_->self : nullptr;
}

std::vector<PDEVICE_OBJECT> UsbBus::Pdos() const {
    SpinGuard guard(&lock_);
    return pdos_;
}

size_t UsbBus::DeleteGonePdos() {
    std::vector<PDEVICE_OBJECT> gone;
    {
        SpinGuard guard(&lock_);
        for (auto it = pdos_.begin(); it != pdos_.end();) {
            PdoExtension* ext = ExtensionOf(*it);
            if (ext->gone && ext != current_ && ext != cycledPdo_ && !(*it)->AttachedDevice) {
                gone.push_back(*it);
                it = pdos_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (PDEVICE_OBJECT pdo : gone) {
        ExtensionOf(pdo)->~PdoExtension();
        IoDeleteDevice(pdo);
    }
    return gone.size();
}

void UsbBus::SetArrivalListener(ArrivalListener listener) {
    SpinGuard guard(&lock_);
    listener_ = std::move(listener);
}

void UsbBus::WithDevice(const std::function<void(UsbDevice&)>& action) {
    SpinGuard guard(&lock_);
    if (device_)
        action(*device_);
}

bool UsbBus::IsConnected() const {
    SpinGuard guard(&lock_);
    return connected_;
}

ULONG UsbBus::FrameLocked() const {
    return ULONG((KeQueryInterruptTime() - epoch_) / 10000);
}

uint64_t UsbBus::MicroframeLocked() const {
    return (KeQueryInterruptTime() - epoch_) / 1250;
}

ULONG UsbBus::CurrentFrame() const {
    return FrameLocked();
}

BusTime UsbBus::Now() const {
    const uint64_t mf = MicroframeLocked();
    return {ULONG(mf / 8), highSpeed_ ? UCHAR(mf % 8) : UCHAR(0)};
}

void UsbBus::InjectFault(const UsbFault& fault) {
    SpinGuard guard(&lock_);
    faults_.push_back(fault);
}

void UsbBus::ClearFaults() {
    SpinGuard guard(&lock_);
    faults_.clear();
    failPortStatus_ = 0;
    refuseIdle_ = false;
}

void UsbBus::FailPortStatus(ULONG times) {
    SpinGuard guard(&lock_);
    failPortStatus_ = times;
}

void UsbBus::RefuseIdleNotification(bool refuse) {
    SpinGuard guard(&lock_);
    refuseIdle_ = refuse;
}

bool UsbBus::IdleNotificationPending() const {
    SpinGuard guard(&lock_);
    return idleIrp_ != nullptr;
}

bool UsbBus::ResumeFromIdle() {
    std::vector<Completion> done;
    {
        SpinGuard guard(&lock_);
        if (!EndIdle(STATUS_SUCCESS, done))
            return false;
    }
    CompleteAll(done);
    return true;
}

void UsbBus::SetCapture(UsbCapture* capture) {
    SpinGuard guard(&lock_);
    capture_ = capture;
}

size_t UsbBus::PendingTransfers() const {
    SpinGuard guard(&lock_);
    return queue_.size();
}

bool UsbBus::PdoIsLive(const PdoExtension* pdo) const {
    return connected_ && pdo == current_ && !pdo->gone;
}

const UsbFault* UsbBus::MatchFault(UsbFault::Kind kind, int endpoint, int request) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        UsbFault& f = *it;
        if (f.kind != kind || (f.endpoint >= 0 && f.endpoint != endpoint) ||
            (f.request >= 0 && f.request != request) || f.count == 0)
            continue;
        if (f.skip > 0) {
            --f.skip;
            return nullptr;
        }
        --f.count;
        return &f;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Device access and capture.

ControlResult UsbBus::DeviceControl(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                    std::span<const uint8_t> out, uint64_t id, bool capture) {
    const bool in = USB_REQUEST_TYPE_DIRECTION(setup.bmRequestType) == BMREQUEST_DEVICE_TO_HOST;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    if (capture && capture_) {
        UsbCapture::Event e;
        e.id = id;
        e.type = 'S';
        e.xferType = UsbCapture::kControl;
        e.endpoint = in ? 0x80 : 0x00;
        e.device = address_;
        e.time100ns = ULONGLONG(now.QuadPart);
        e.status = UsbCapture::kInProgress;
        e.length = setup.wLength;
        e.setup = &setup;
        if (!in)
            e.data = out;
        capture_->Write(e);
    }
    ControlResult r = device_->Control(setup, out);
    if (capture && capture_) {
        UsbCapture::Event e;
        e.id = id;
        e.type = 'C';
        e.xferType = UsbCapture::kControl;
        e.endpoint = in ? 0x80 : 0x00;
        e.device = address_;
        e.time100ns = ULONGLONG(now.QuadPart);
        e.status = r.stalled ? UsbCapture::kStall : 0;
        e.length = in ? ULONG(r.data.size()) : ULONG(out.size());
        if (in)
            e.data = r.data;
        capture_->Write(e);
    }
    return r;
}

// The bytes between an isochronous packet's offset and the next one's (or the buffer's end).
static ULONG IsoSlot(const struct _URB_ISOCH_TRANSFER& u, ULONG k, ULONG length) {
    return (k + 1 < u.NumberOfPackets ? u.IsoPacket[k + 1].Offset : length) - u.IsoPacket[k].Offset;
}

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

// ---------------------------------------------------------------------------------------------
// Queue and timer.

void UsbBus::ArmTimer() {
    uint64_t earliest = UINT64_MAX;
    for (const auto& t : queue_)
        if (!t->hung && !t->cancelling)
            earliest = std::min(earliest, t->due);
    if (earliest == UINT64_MAX) {
        if (timerSet_)
            KeCancelTimer(&timer_);
        timerSet_ = false;
        return;
    }
    if (timerSet_ && timerDue_ == earliest)
        return;
    const ULONGLONG dueTime = epoch_ + earliest * 1250;
    const ULONGLONG now = KeQueryInterruptTime();
    LARGE_INTEGER relative;
    relative.QuadPart = dueTime > now ? -LONGLONG(dueTime - now) : 0;
    KeSetTimer(&timer_, relative, &dpc_);
    timerSet_ = true;
    timerDue_ = earliest;
}

void UsbBus::Queue(std::unique_ptr<Transfer> transfer) {
    transfer->seq = nextSeq_++;
    CaptureSubmit(*transfer);
    IoMarkIrpPending(transfer->irp);
    queue_.push_back(std::move(transfer));
    ArmTimer();
}

VOID UsbBus::TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
    auto* bus = static_cast<UsbBus*>(context);
    std::vector<Completion> done;
    {
        SpinGuard guard(&bus->lock_);
        bus->timerSet_ = false;
        const uint64_t now = bus->MicroframeLocked();
        for (;;) {
            auto best = bus->queue_.end();
            for (auto it = bus->queue_.begin(); it != bus->queue_.end(); ++it) {
                const Transfer& t = **it;
                if (t.hung || t.cancelling || t.due > now)
                    continue;
                if (best == bus->queue_.end() || t.due < (*best)->due ||
                    (t.due == (*best)->due && t.seq < (*best)->seq))
                    best = it;
            }
            if (best == bus->queue_.end())
                break;
            Transfer& t = **best;
            if (!IoSetCancelRoutine(t.irp, nullptr)) {
                t.cancelling = true;  // its cancel routine takes it
                continue;
            }
            bus->Execute(t, done);
        }
        bus->ArmTimer();
    }
    CompleteAll(done);
}

void UsbBus::Finish(std::unique_ptr<Transfer> t, NTSTATUS status, USBD_STATUS usbd,
                    std::vector<Completion>& done) {
    t->urb->UrbHeader.Status = usbd;
    if (!NT_SUCCESS(status) && t->lengthField && t->kind != Transfer::Kind::Iso)
        *t->lengthField = 0;
    CaptureComplete(*t, status);
    t->irp->IoStatus.Status = status;
    t->irp->IoStatus.Information = 0;
    done.push_back({t->irp, status});
}

void UsbBus::CompleteAll(std::vector<Completion>& done) {
    if (done.empty())
        return;
    // Completion routines run at DISPATCH_LEVEL, as a host controller's DPC calls them.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (const Completion& c : done)
        IoCompleteRequest(c.irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
    done.clear();
}

void UsbBus::FailAll(NTSTATUS status, USBD_STATUS usbd, std::vector<Completion>& done,
                     const std::function<bool(const Transfer&)>& which) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        Transfer& t = **it;
        if (t.cancelling || !which(t) || !IoSetCancelRoutine(t.irp, nullptr)) {
            if (which(t))
                t.cancelling = true;
            ++it;
            continue;
        }
        std::unique_ptr<Transfer> owned = std::move(*it);
        it = queue_.erase(it);
        Finish(std::move(owned), status, usbd, done);
    }
}

void UsbBus::Execute(Transfer& t, std::vector<Completion>& done) {
    NTSTATUS status = STATUS_SUCCESS;
    USBD_STATUS usbd = USBD_STATUS_SUCCESS;
    bool finished = true;
    switch (t.kind) {
        case Transfer::Kind::Control:
            finished = ExecuteControl(t);
            break;
        case Transfer::Kind::SelectConfiguration:
            ExecuteSelectConfiguration(t);
            break;
        case Transfer::Kind::SelectInterface:
            ExecuteSelectInterface(t);
            break;
        case Transfer::Kind::BulkOrInterrupt:
            finished = ExecuteBulkOrInterrupt(t);
            break;
        case Transfer::Kind::Iso:
            ExecuteIso(t);
            break;
    }
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [&](const std::unique_ptr<Transfer>& p) { return p.get() == &t; });
    if (!finished) {
        // Polled again later; cancellable meanwhile.
        t.due += uint64_t(t.pollFrames) * 8;
        IoSetCancelRoutine(t.irp, &UsbBus::CancelTransfer);
        if (t.irp->Cancel && IoSetCancelRoutine(t.irp, nullptr)) {
            std::unique_ptr<Transfer> owned = std::move(*it);
            queue_.erase(it);
            Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
        }
        return;
    }
    usbd = t.urb->UrbHeader.Status;
    status = t.irp->IoStatus.Status;
    std::unique_ptr<Transfer> owned = std::move(*it);
    queue_.erase(it);
    // A select request may have retired pipes: their transfers end as cancelled.
    if (owned->kind == Transfer::Kind::SelectConfiguration ||
        owned->kind == Transfer::Kind::SelectInterface)
        FailAll(STATUS_CANCELLED, USBD_STATUS_CANCELED, done,
                [this](const Transfer& q) { return q.pipe != 0 && pipes_.count(q.pipe) == 0; });
    Finish(std::move(owned), status, usbd, done);
}

// The execute routines leave their result in the URB header and the IRP's status.
static void SetResult(PIRP irp, PURB urb, NTSTATUS status, USBD_STATUS usbd) {
    irp->IoStatus.Status = status;
    urb->UrbHeader.Status = usbd;
}

bool UsbBus::ExecuteControl(Transfer& t) {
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
        return true;
    }
    if (in) {
        const ULONG n = ULONG(std::min<size_t>(r.data.size(), t.length));
        if (n)
            std::memcpy(t.buffer, r.data.data(), n);
        *t.lengthField = n;
    }
    SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return true;
}

// Records the interface's pipes (new handles) and fills the client's interface record.
void UsbBus::FillInterface(PUSBD_INTERFACE_INFORMATION info, const USB_INTERFACE_DESCRIPTOR* id,
                           const std::vector<const USB_ENDPOINT_DESCRIPTOR*>& endpoints) {
    info->Class = id->bInterfaceClass;
    info->SubClass = id->bInterfaceSubClass;
    info->Protocol = id->bInterfaceProtocol;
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

bool UsbBus::ExecuteSelectConfiguration(Transfer& t) {
    auto& sc = t.urb->UrbSelectConfiguration;
    if (t.configuration.empty()) {
        USB_DEFAULT_PIPE_SETUP_PACKET setup{0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
        DeviceControl(setup, {}, nextSeq_++, true);
        configuration_.clear();
        configurationValue_ = 0;
        alternates_.clear();
        pipes_.clear();
        sc.ConfigurationHandle = nullptr;
        SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        return true;
    }
    auto* cd = reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(t.configuration.data());
    USB_DEFAULT_PIPE_SETUP_PACKET setup{0x00, USB_REQUEST_SET_CONFIGURATION,
                                        cd->bConfigurationValue, 0, 0};
    if (DeviceControl(setup, {}, nextSeq_++, true).stalled) {
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED);
        return true;
    }
    configuration_ = t.configuration;
    configurationValue_ = cd->bConfigurationValue;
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
            return true;
        }
        if (info->AlternateSetting != 0) {
            setup = {0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting, info->InterfaceNumber,
                     0};
            if (DeviceControl(setup, {}, nextSeq_++, true).stalled) {
                SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_SET_CONFIG_FAILED);
                return true;
            }
        }
        alternates_[info->InterfaceNumber] = info->AlternateSetting;
        FillInterface(info, id, eps);
        info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(info) +
                                                             info->Length);
    }
    sc.ConfigurationHandle =
        reinterpret_cast<USBD_CONFIGURATION_HANDLE>(uintptr_t(0xC0F00000) + configurationToken_);
    SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return true;
}

bool UsbBus::ExecuteSelectInterface(Transfer& t) {
    auto& si = t.urb->UrbSelectInterface;
    auto* info = &si.Interface;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
    const USB_INTERFACE_DESCRIPTOR* id =
        FindInterface(configuration_, info->InterfaceNumber, info->AlternateSetting, &eps);
    if (!id) {
        SetResult(t.irp, t.urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INTERFACE_NOT_FOUND);
        return true;
    }
    USB_DEFAULT_PIPE_SETUP_PACKET setup{0x01, USB_REQUEST_SET_INTERFACE, info->AlternateSetting,
                                        info->InterfaceNumber, 0};
    if (MatchFault(UsbFault::Kind::Stall, 0, USB_REQUEST_SET_INTERFACE) ||
        DeviceControl(setup, {}, nextSeq_++, true).stalled) {
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        return true;
    }
    for (auto it = pipes_.begin(); it != pipes_.end();)
        it = it->second.interfaceNumber == info->InterfaceNumber ? pipes_.erase(it) : std::next(it);
    alternates_[info->InterfaceNumber] = info->AlternateSetting;
    FillInterface(info, id, eps);
    SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return true;
}

bool UsbBus::ExecuteBulkOrInterrupt(Transfer& t) {
    Pipe* pipe = FindPipe(reinterpret_cast<USBD_PIPE_HANDLE>(t.pipe));
    if (!pipe) {  // retired meanwhile
        SetResult(t.irp, t.urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return true;
    }
    if (MatchFault(UsbFault::Kind::Stall, t.endpoint, -1)) {
        pipe->halted = true;
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        return true;
    }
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
    const ULONG n = ULONG(std::min<size_t>(r.data.size(), t.length));
    if (n)
        std::memcpy(t.buffer, r.data.data(), n);
    *t.lengthField = n;
    SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    return true;
}

void UsbBus::ExecuteIso(Transfer& t) {
    auto& u = t.urb->UrbIsochronousTransfer;
    Pipe* pipe = FindPipe(reinterpret_cast<USBD_PIPE_HANDLE>(t.pipe));
    const USHORT maxPacket = pipe ? pipe->maxPacket : 0;
    ULONG errors = 0;
    std::vector<uint8_t> data;
    for (ULONG k = 0; k < u.NumberOfPackets; ++k) {
        USBD_ISO_PACKET_DESCRIPTOR& pk = u.IsoPacket[k];
        const ULONG slot = IsoSlot(u, k, t.length);
        if (t.late[k] || !pipe) {
            pk.Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
            if (t.In())
                pk.Length = 0;
            ++errors;
            continue;
        }
        if (MatchFault(UsbFault::Kind::IsoPacketError, t.endpoint, -1)) {
            pk.Status = USBD_STATUS_ISO_TD_ERROR;
            if (t.In())
                pk.Length = 0;
            ++errors;
            continue;
        }
        const BusTime time{t.startFrame + k / t.packetsPerFrame,
                           UCHAR(highSpeed_ ? (k % t.packetsPerFrame) * t.microframeStep : 0)};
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
            ++errors;
            continue;
        }
        if (data.size() > slot) {
            pk.Status = USBD_STATUS_DATA_OVERRUN;
            pk.Length = 0;
            ++errors;
            continue;
        }
        const ULONG n = ULONG(std::min<size_t>(data.size(), slot));
        if (n)
            std::memcpy(t.buffer + pk.Offset, data.data(), n);
        pk.Length = n;
        pk.Status = USBD_STATUS_SUCCESS;
    }
    u.ErrorCount = errors;
    if (errors == u.NumberOfPackets)
        SetResult(t.irp, t.urb, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED);
    else
        SetResult(t.irp, t.urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

UsbBus::Pipe* UsbBus::FindPipe(USBD_PIPE_HANDLE handle) {
    auto it = pipes_.find(reinterpret_cast<uintptr_t>(handle));
    return it == pipes_.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// Requests.

namespace {

NTSTATUS CompleteNow(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

VOID UsbBus::CancelTransfer(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbBus* bus = ExtensionOf(device)->bus;
    std::vector<Completion> done;
    {
        SpinGuard guard(&bus->lock_);
        auto it = std::find_if(bus->queue_.begin(), bus->queue_.end(),
                               [&](const std::unique_ptr<Transfer>& t) { return t->irp == irp; });
        if (it != bus->queue_.end()) {
            std::unique_ptr<Transfer> owned = std::move(*it);
            bus->queue_.erase(it);
            bus->Finish(std::move(owned), STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
            bus->ArmTimer();
        }
    }
    CompleteAll(done);
}

NTSTATUS UsbBus::DispatchInternal(PDEVICE_OBJECT device, PIRP irp) {
    PdoExtension* pdo = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
        case IOCTL_INTERNAL_USB_SUBMIT_URB:
            return pdo->bus->SubmitUrb(pdo, irp,
                                       static_cast<PURB>(stack->Parameters.Others.Argument1));
        case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
            return pdo->bus->PortStatus(pdo, irp);
        case IOCTL_INTERNAL_USB_RESET_PORT:
            return CompleteNow(irp, pdo->bus->ResetPort(pdo));
        case IOCTL_INTERNAL_USB_CYCLE_PORT:
            return CompleteNow(irp, pdo->bus->CyclePort(pdo));
        case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
            return pdo->bus->SubmitIdle(pdo, irp);
        default:
            return CompleteNow(irp, STATUS_NOT_SUPPORTED);
    }
}

NTSTATUS UsbBus::SubmitUrb(PdoExtension* pdo, PIRP irp, PURB urb) {
    if (!urb)
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    auto reject = [&](USBD_STATUS usbd, NTSTATUS status) {
        urb->UrbHeader.Status = usbd;
        return CompleteNow(irp, status);
    };
    if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER))
        return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);

    std::vector<Completion> done;
    NTSTATUS result = STATUS_PENDING;
    {
        SpinGuard guard(&lock_);
        if (!PdoIsLive(pdo)) {
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            done.push_back({irp, STATUS_DEVICE_NOT_CONNECTED});
            result = STATUS_DEVICE_NOT_CONNECTED;
        } else {
            result = SubmitLocked(pdo, irp, urb, done);
        }
    }
    CompleteAll(done);
    return result;
}

NTSTATUS UsbBus::SubmitLocked(PdoExtension* pdo, PIRP irp, PURB urb,
                              std::vector<Completion>& done) {
    auto reject = [&](USBD_STATUS usbd, NTSTATUS status) {
        urb->UrbHeader.Status = usbd;
        irp->IoStatus.Status = status;
        done.push_back({irp, status});
        return status;
    };
    const USHORT length = urb->UrbHeader.Length;
    const USHORT function = urb->UrbHeader.Function;
    auto t = std::make_unique<Transfer>();
    t->irp = irp;
    t->urb = urb;
    const ULONG frame = FrameLocked();
    t->due = uint64_t(frame + 1) * 8;  // control requests finish at the next frame boundary

    // Control requests that map onto a setup packet.
    auto control = [&](USHORT minimum, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue,
                       USHORT wIndex, bool withData) -> NTSTATUS {
        if (length < minimum)
            return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        auto& c = urb->UrbControlTransfer;  // the transfer fields share one layout
        t->lengthField =
            reinterpret_cast<ULONG*>(reinterpret_cast<PUCHAR>(urb) + kTransferBufferLengthOffset);
        t->length = withData ? c.TransferBufferLength : 0;
        if (t->length > 0xFFFF)
            return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        if (!ResolveBuffer(c.TransferBuffer, c.TransferBufferMDL, t->length, &t->buffer))
            return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        t->setup = {bmRequestType, bRequest, wValue, wIndex, USHORT(t->length)};
        t->hasSetup = true;
        t->endpoint = (bmRequestType & 0x80) ? 0x80 : 0x00;
        t->xferType = UsbCapture::kControl;
        t->hung = MatchFault(UsbFault::Kind::NeverComplete, 0, bRequest) != nullptr;
        return STATUS_PENDING;
    };
    auto recipientOf = [](USHORT f) -> UCHAR {
        switch (f) {
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
            case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
            case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
            case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
            case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
            case URB_FUNCTION_VENDOR_INTERFACE:
            case URB_FUNCTION_CLASS_INTERFACE:
                return BMREQUEST_TO_INTERFACE;
            case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
            case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT:
            case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
            case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
            case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
            case URB_FUNCTION_VENDOR_ENDPOINT:
            case URB_FUNCTION_CLASS_ENDPOINT:
                return BMREQUEST_TO_ENDPOINT;
            case URB_FUNCTION_VENDOR_OTHER:
            case URB_FUNCTION_CLASS_OTHER:
            case URB_FUNCTION_GET_STATUS_FROM_OTHER:
            case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER:
            case URB_FUNCTION_SET_FEATURE_TO_OTHER:
                return BMREQUEST_TO_OTHER;
            default:
                return BMREQUEST_TO_DEVICE;
        }
    };

    NTSTATUS status = STATUS_PENDING;
    switch (function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT: {
            auto& d = urb->UrbControlDescriptorRequest;
            status = control(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                             UCHAR(0x80 | recipientOf(function)), USB_REQUEST_GET_DESCRIPTOR,
                             USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index),
                             d.LanguageId, true);
            break;
        }
        case URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE:
        case URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE:
        case URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT: {
            auto& d = urb->UrbControlDescriptorRequest;
            status = control(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), recipientOf(function),
                             USB_REQUEST_SET_DESCRIPTOR,
                             USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index),
                             d.LanguageId, true);
            break;
        }
        case URB_FUNCTION_GET_STATUS_FROM_DEVICE:
        case URB_FUNCTION_GET_STATUS_FROM_INTERFACE:
        case URB_FUNCTION_GET_STATUS_FROM_ENDPOINT:
        case URB_FUNCTION_GET_STATUS_FROM_OTHER: {
            auto& g = urb->UrbControlGetStatusRequest;
            if (length >= sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST) &&
                g.TransferBufferLength != 2)
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            status = control(sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST),
                             UCHAR(0x80 | recipientOf(function)), USB_REQUEST_GET_STATUS, 0,
                             g.Index, true);
            break;
        }
        case URB_FUNCTION_SET_FEATURE_TO_DEVICE:
        case URB_FUNCTION_SET_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_SET_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_SET_FEATURE_TO_OTHER:
        case URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE:
        case URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT:
        case URB_FUNCTION_CLEAR_FEATURE_TO_OTHER: {
            auto& f = urb->UrbControlFeatureRequest;
            const bool set = function == URB_FUNCTION_SET_FEATURE_TO_DEVICE ||
                             function == URB_FUNCTION_SET_FEATURE_TO_INTERFACE ||
                             function == URB_FUNCTION_SET_FEATURE_TO_ENDPOINT ||
                             function == URB_FUNCTION_SET_FEATURE_TO_OTHER;
            status = control(sizeof(struct _URB_CONTROL_FEATURE_REQUEST), recipientOf(function),
                             set ? USB_REQUEST_SET_FEATURE : USB_REQUEST_CLEAR_FEATURE,
                             f.FeatureSelector, f.Index, false);
            break;
        }
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_VENDOR_OTHER:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CLASS_INTERFACE:
        case URB_FUNCTION_CLASS_ENDPOINT:
        case URB_FUNCTION_CLASS_OTHER: {
            auto& v = urb->UrbControlVendorClassRequest;
            const bool vendor = function == URB_FUNCTION_VENDOR_DEVICE ||
                                function == URB_FUNCTION_VENDOR_INTERFACE ||
                                function == URB_FUNCTION_VENDOR_ENDPOINT ||
                                function == URB_FUNCTION_VENDOR_OTHER;
            const UCHAR type = UCHAR((vendor ? BMREQUEST_VENDOR : BMREQUEST_CLASS) << 5);
            const UCHAR dir = USBD_TRANSFER_DIRECTION(v.TransferFlags) ? 0x80 : 0x00;
            status = control(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                             UCHAR(dir | type | recipientOf(function)), v.Request, v.Value, v.Index,
                             true);
            break;
        }
        case URB_FUNCTION_GET_CONFIGURATION: {
            auto& g = urb->UrbControlGetConfigurationRequest;
            if (length >= sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST) &&
                g.TransferBufferLength != 1)
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            status = control(sizeof(struct _URB_CONTROL_GET_CONFIGURATION_REQUEST), 0x80,
                             USB_REQUEST_GET_CONFIGURATION, 0, 0, true);
            break;
        }
        case URB_FUNCTION_GET_INTERFACE: {
            auto& g = urb->UrbControlGetInterfaceRequest;
            if (length >= sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST) &&
                g.TransferBufferLength != 1)
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            status = control(sizeof(struct _URB_CONTROL_GET_INTERFACE_REQUEST), 0x81,
                             USB_REQUEST_GET_INTERFACE, 0, g.Interface, true);
            break;
        }
        case URB_FUNCTION_CONTROL_TRANSFER: {
            if (length < sizeof(struct _URB_CONTROL_TRANSFER))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            auto& c = urb->UrbControlTransfer;
            if (!(c.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER))
                return reject(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
            USB_DEFAULT_PIPE_SETUP_PACKET setup;
            std::memcpy(&setup, c.SetupPacket, sizeof setup);
            if (setup.wLength < c.TransferBufferLength)
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            status = control(sizeof(struct _URB_CONTROL_TRANSFER), setup.bmRequestType,
                             setup.bRequest, setup.wValue, setup.wIndex, true);
            break;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            if (length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            auto& sc = urb->UrbSelectConfiguration;
            t->kind = Transfer::Kind::SelectConfiguration;
            if (sc.ConfigurationDescriptor) {
                auto* cd = sc.ConfigurationDescriptor;
                if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
                    cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
                    !IsConfigurationDescriptorValid(cd, cd->wTotalLength))
                    return reject(USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR,
                                  STATUS_INVALID_PARAMETER);
                t->configuration.assign(reinterpret_cast<const uint8_t*>(cd),
                                        reinterpret_cast<const uint8_t*>(cd) + cd->wTotalLength);
                // Every interface record must lie inside the request and name an interface of the
                // configuration with room for all its pipes.
                size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
                std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
                for (UCHAR i = 0; i < cd->bNumInterfaces; ++i) {
                    if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > length)
                        return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
                    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(
                        reinterpret_cast<PUCHAR>(urb) + offset);
                    const USB_INTERFACE_DESCRIPTOR* id = FindInterface(
                        t->configuration, info->InterfaceNumber, info->AlternateSetting, &eps);
                    if (!id)
                        return reject(USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER);
                    if (info->Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints) ||
                        offset + info->Length > length)
                        return reject(USBD_STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER);
                    offset += info->Length;
                }
            }
            t->hung = MatchFault(UsbFault::Kind::NeverComplete, 0, USB_REQUEST_SET_CONFIGURATION);
            break;
        }
        case URB_FUNCTION_SELECT_INTERFACE: {
            if (length < offsetof(struct _URB_SELECT_INTERFACE, Interface.Pipes))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            auto& si = urb->UrbSelectInterface;
            const uintptr_t handle = uintptr_t(0xC0F00000) + configurationToken_;
            if (configuration_.empty() ||
                reinterpret_cast<uintptr_t>(si.ConfigurationHandle) != handle)
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
            const USB_INTERFACE_DESCRIPTOR* id = FindInterface(
                configuration_, si.Interface.InterfaceNumber, si.Interface.AlternateSetting, &eps);
            if (!id)
                return reject(USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER);
            if (si.Interface.Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints) ||
                offsetof(struct _URB_SELECT_INTERFACE, Interface) + si.Interface.Length > length)
                return reject(USBD_STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER);
            t->kind = Transfer::Kind::SelectInterface;
            t->hung = MatchFault(UsbFault::Kind::NeverComplete, 0, USB_REQUEST_SET_INTERFACE);
            break;
        }
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        case URB_FUNCTION_SYNC_RESET_PIPE:
        case URB_FUNCTION_SYNC_CLEAR_STALL: {
            if (length < sizeof(struct _URB_PIPE_REQUEST))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            const uintptr_t handle = reinterpret_cast<uintptr_t>(urb->UrbPipeRequest.PipeHandle);
            Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
            if (!pipe)
                return reject(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
            if (function == URB_FUNCTION_ABORT_PIPE) {
                FailAll(STATUS_CANCELLED, USBD_STATUS_CANCELED, done,
                        [handle](const Transfer& q) { return q.pipe == handle; });
                ArmTimer();
            } else {
                pipe->halted = false;
                pipe->nextFrame = 0;
                if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
                    USB_DEFAULT_PIPE_SETUP_PACKET setup{0x02, USB_REQUEST_CLEAR_FEATURE,
                                                        USB_FEATURE_ENDPOINT_STALL, pipe->address,
                                                        0};
                    DeviceControl(setup, {}, nextSeq_++, true);
                }
            }
            return reject(USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        }
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER:
            if (length < sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            urb->UrbGetCurrentFrameNumber.FrameNumber = frame;
            return reject(USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            if (length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            auto& b = urb->UrbBulkOrInterruptTransfer;
            Pipe* pipe = FindPipe(b.PipeHandle);
            if (!pipe ||
                (pipe->type != USB_ENDPOINT_TYPE_BULK && pipe->type != USB_ENDPOINT_TYPE_INTERRUPT))
                return reject(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
            if (pipe->halted)
                return reject(USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL);
            if (!ResolveBuffer(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength,
                               &t->buffer))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            t->kind = Transfer::Kind::BulkOrInterrupt;
            t->pipe = reinterpret_cast<uintptr_t>(b.PipeHandle);
            t->endpoint = pipe->address;
            t->length = b.TransferBufferLength;
            t->lengthField = &b.TransferBufferLength;
            t->xferType =
                pipe->type == USB_ENDPOINT_TYPE_BULK ? UsbCapture::kBulk : UsbCapture::kInterrupt;
            if (pipe->type == USB_ENDPOINT_TYPE_INTERRUPT) {
                // Polled at the endpoint's interval, on frame boundaries that are multiples of it.
                ULONG frames =
                    highSpeed_
                        ? (1u << std::min<UCHAR>(std::max<UCHAR>(pipe->interval, 1) - 1, 15)) / 8
                        : pipe->interval;
                t->pollFrames = std::max<ULONG>(frames, 1);
                t->due = uint64_t((frame / t->pollFrames + 1) * t->pollFrames) * 8;
            }
            t->hung = MatchFault(UsbFault::Kind::NeverComplete, pipe->address, -1) != nullptr;
            break;
        }
        case URB_FUNCTION_ISOCH_TRANSFER: {
            if (length < offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            auto& u = urb->UrbIsochronousTransfer;
            const ULONG n = u.NumberOfPackets;
            if (n == 0 || n > kMaxIsoPackets || length < GET_ISO_URB_SIZE(n))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            Pipe* pipe = FindPipe(u.PipeHandle);
            if (!pipe || pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS)
                return reject(USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
            if (pipe->halted)
                return reject(USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL);
            if (!ResolveBuffer(u.TransferBuffer, u.TransferBufferMDL, u.TransferBufferLength,
                               &t->buffer))
                return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            const bool in = (pipe->address & USB_ENDPOINT_DIRECTION_MASK) != 0;
            for (ULONG k = 0; k < n; ++k) {
                const ULONG offset = u.IsoPacket[k].Offset;
                const ULONG end = k + 1 < n ? u.IsoPacket[k + 1].Offset : u.TransferBufferLength;
                if (offset > u.TransferBufferLength || end < offset ||
                    end > u.TransferBufferLength || (!in && end - offset > pipe->maxPacket))
                    return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            }
            t->packetsPerFrame = 1;
            t->microframeStep = 0;
            if (highSpeed_) {
                const ULONG period = 1u
                                     << std::min<UCHAR>(std::max<UCHAR>(pipe->interval, 1) - 1, 3);
                t->packetsPerFrame = 8 / period;
                t->microframeStep = period;
                if (n % t->packetsPerFrame != 0)
                    return reject(USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
            }
            const ULONG frames = (n + t->packetsPerFrame - 1) / t->packetsPerFrame;
            const uintptr_t handle = reinterpret_cast<uintptr_t>(u.PipeHandle);
            ULONG start;
            if (u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
                const bool streaming = std::any_of(
                    queue_.begin(), queue_.end(), [&](const auto& q) { return q->pipe == handle; });
                start = streaming ? pipe->nextFrame : frame + 1;
            } else {
                start = u.StartFrame;
                const LONG distance = LONG(start - frame);
                if (distance > LONG(kStartFrameRange) || distance < -LONG(kStartFrameRange))
                    return reject(USBD_STATUS_BAD_START_FRAME, STATUS_UNSUCCESSFUL);
            }
            u.StartFrame = start;
            u.ErrorCount = 0;
            t->late.resize(n);
            for (ULONG k = 0; k < n; ++k) {
                t->late[k] = LONG(start + k / t->packetsPerFrame - frame) <= 0;
                u.IsoPacket[k].Status = USBD_STATUS_PENDING;
                if (in)
                    u.IsoPacket[k].Length = 0;
            }
            pipe->nextFrame = start + frames;
            t->kind = Transfer::Kind::Iso;
            t->pipe = handle;
            t->endpoint = pipe->address;
            t->length = u.TransferBufferLength;
            t->lengthField = &u.TransferBufferLength;
            t->xferType = UsbCapture::kIsochronous;
            t->startFrame = start;
            // Finishes at the end of its last frame, never before the next frame boundary.
            t->due = uint64_t(frame + std::max<LONG>(LONG(start + frames - frame), 1)) * 8;
            break;
        }
        case URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL:
        case URB_FUNCTION_GET_FRAME_LENGTH:
        case URB_FUNCTION_SET_FRAME_LENGTH:
            return reject(USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
        default:
            return reject(USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
    }
    if (status != STATUS_PENDING)
        return status;
    (void)pdo;
    urb->UrbHeader.Status = USBD_STATUS_PENDING;
    // The cancel routine is set before the request becomes visible to the frame DPC.
    IoSetCancelRoutine(irp, &UsbBus::CancelTransfer);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        t->seq = nextSeq_++;
        Finish(std::move(t), STATUS_CANCELLED, USBD_STATUS_CANCELED, done);
        return STATUS_CANCELLED;
    }
    Queue(std::move(t));
    return STATUS_PENDING;
}

NTSTATUS UsbBus::PortStatus(PdoExtension* pdo, PIRP irp) {
    auto* out = static_cast<PULONG>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (!out)
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    NTSTATUS status = STATUS_SUCCESS;
    {
        SpinGuard guard(&lock_);
        if (failPortStatus_ > 0) {
            --failPortStatus_;
            status = STATUS_NO_SUCH_DEVICE;
        } else if (reenumerating_) {
            status = STATUS_NO_SUCH_DEVICE;
        } else {
            *out = PdoIsLive(pdo) ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
        }
    }
    return CompleteNow(irp, status);
}

NTSTATUS UsbBus::ResetPort(PdoExtension* pdo) {
    std::vector<Completion> done;
    {
        SpinGuard guard(&lock_);
        if (!PdoIsLive(pdo))
            return STATUS_DEVICE_NOT_CONNECTED;
        // Transfers in flight are lost with the reset; the configuration and the alternate
        // settings are restored, so the pipes stay valid.
        FailAll(STATUS_CANCELLED, USBD_STATUS_CANCELED, done, [](const Transfer&) { return true; });
        device_->BusReset(highSpeed_);
        USB_DEFAULT_PIPE_SETUP_PACKET setup{0x00, USB_REQUEST_SET_ADDRESS, address_, 0, 0};
        const UCHAR address = address_;
        address_ = 0;
        DeviceControl(setup, {}, nextSeq_++, true);
        address_ = address;
        if (configurationValue_) {
            setup = {0x00, USB_REQUEST_SET_CONFIGURATION, configurationValue_, 0, 0};
            DeviceControl(setup, {}, nextSeq_++, true);
            for (auto [number, alternate] : alternates_) {
                if (alternate == 0)
                    continue;
                setup = {0x01, USB_REQUEST_SET_INTERFACE, alternate, number, 0};
                DeviceControl(setup, {}, nextSeq_++, true);
            }
        }
        for (auto& [handle, pipe] : pipes_) {
            pipe.halted = false;
            pipe.nextFrame = 0;
        }
        ++portResets_;
        ArmTimer();
    }
    CompleteAll(done);
    return STATUS_SUCCESS;
}

NTSTATUS UsbBus::CyclePort(PdoExtension* pdo) {
    std::vector<Completion> done;
    {
        SpinGuard guard(&lock_);
        if (!PdoIsLive(pdo))
            return STATUS_DEVICE_NOT_CONNECTED;
        // The device instance ends here; it comes back on a new PDO after re-enumeration.
        pdo->gone = true;
        current_ = nullptr;
        reenumerating_ = true;
        cycledPdo_ = pdo;
        EndDeviceInstance(done);
        ++portCycles_;
        if (workers_++ == 0)
            KeClearEvent(&workersIdle_);
        ExInitializeWorkItem(&cycleItem_, &UsbBus::CycleWorker, this);
        ExQueueWorkItem(&cycleItem_, DelayedWorkQueue);
    }
    CompleteAll(done);
    return STATUS_SUCCESS;
}

VOID UsbBus::CycleWorker(PVOID context) {
    auto* bus = static_cast<UsbBus*>(context);
    LARGE_INTEGER delay;
    delay.QuadPart = -LONGLONG(kReenumerationDelay);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    {
        SpinGuard guard(&bus->lock_);
        bus->reenumerating_ = false;
    }
    PDEVICE_OBJECT oldPdo = bus->cycledPdo_ ? bus->cycledPdo_->self : nullptr;
    if (NT_SUCCESS(bus->Enumerate())) {
        ArrivalListener listener;
        PDEVICE_OBJECT newPdo = nullptr;
        {
            SpinGuard guard(&bus->lock_);
            listener = bus->listener_;
            newPdo = bus->current_ ? bus->current_->self : nullptr;
        }
        if (listener && newPdo)
            listener(newPdo, oldPdo);
    }
    SpinGuard guard(&bus->lock_);
    bus->cycledPdo_ = nullptr;
    if (--bus->workers_ == 0)
        KeSetEvent(&bus->workersIdle_, IO_NO_INCREMENT, FALSE);
}

NTSTATUS UsbBus::SubmitIdle(PdoExtension* pdo, PIRP irp) {
    auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
        IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    if (!info || !info->IdleCallback)
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    NTSTATUS status = STATUS_PENDING;
    {
        SpinGuard guard(&lock_);
        if (!PdoIsLive(pdo)) {
            status = STATUS_DEVICE_NOT_CONNECTED;
        } else if (refuseIdle_) {
            status = STATUS_NOT_SUPPORTED;
        } else if (idleIrp_) {
            status = STATUS_DEVICE_BUSY;
        } else {
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, &UsbBus::CancelIdle);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
                status = STATUS_CANCELLED;
            } else {
                idleIrp_ = irp;
                idleInfo_ = *info;
                // The hub is ready to suspend the device at once: it calls back from a worker.
                if (!idleWorkerQueued_) {
                    idleWorkerQueued_ = true;
                    if (workers_++ == 0)
                        KeClearEvent(&workersIdle_);
                    ExInitializeWorkItem(&idleItem_, &UsbBus::IdleWorker, this);
                    ExQueueWorkItem(&idleItem_, DelayedWorkQueue);
                }
            }
        }
    }
    if (status == STATUS_PENDING)
        return STATUS_PENDING;
    CompleteNow(irp, status);
    return status == STATUS_CANCELLED ? STATUS_PENDING : status;
}

VOID UsbBus::IdleWorker(PVOID context) {
    auto* bus = static_cast<UsbBus*>(context);
    USB_IDLE_CALLBACK_INFO info{};
    {
        SpinGuard guard(&bus->lock_);
        bus->idleWorkerQueued_ = false;
        if (bus->idleIrp_)
            info = bus->idleInfo_;
    }
    if (info.IdleCallback)
        info.IdleCallback(info.IdleContext);
    SpinGuard guard(&bus->lock_);
    if (--bus->workers_ == 0)
        KeSetEvent(&bus->workersIdle_, IO_NO_INCREMENT, FALSE);
}

VOID UsbBus::CancelIdle(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    UsbBus* bus = ExtensionOf(device)->bus;
    {
        SpinGuard guard(&bus->lock_);
        if (bus->idleIrp_ == irp)
            bus->idleIrp_ = nullptr;
    }
    CompleteNow(irp, STATUS_CANCELLED);
}

NTSTATUS UsbBus::QueryInterface(PdoExtension* pdo, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& q = stack->Parameters.QueryInterface;
    if (!q.InterfaceType || !IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID))
        return CompleteNow(irp, irp->IoStatus.Status);  // not ours: left as it came
    if (!q.Interface || q.Version > USB_BUSIF_USBDI_VERSION_1)
        return CompleteNow(irp, STATUS_NOT_SUPPORTED);
    const USHORT needed = q.Version == USB_BUSIF_USBDI_VERSION_0
                              ? USHORT(sizeof(USB_BUS_INTERFACE_USBDI_V0))
                              : USHORT(sizeof(USB_BUS_INTERFACE_USBDI_V1));
    if (q.Size < needed)
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    auto* bi = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    bi->Size = needed;
    bi->Version = q.Version;
    bi->BusContext = pdo;
    bi->InterfaceReference = &BusInterfaceReference;
    bi->InterfaceDereference = &BusInterfaceDereference;
    bi->GetUSBDIVersion = &BusGetUsbdiVersion;
    bi->QueryBusTime = &UsbBusInterfaceRoutines::QueryBusTime;
    bi->SubmitIsoOutUrb = &BusSubmitIsoOutUrb;
    bi->QueryBusInformation = &BusQueryBusInformation;
    if (q.Version == USB_BUSIF_USBDI_VERSION_1)
        bi->IsDeviceHighSpeed = &UsbBusInterfaceRoutines::IsDeviceHighSpeed;
    return CompleteNow(irp, STATUS_SUCCESS);
}

NTSTATUS UsbBus::DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    PdoExtension* pdo = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
        case IRP_MN_QUERY_INTERFACE:
            return pdo->bus->QueryInterface(pdo, irp);
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
            if (caps) {
                caps->Removable = 1;
                caps->SurpriseRemovalOK = 1;
                caps->UniqueID = 0;
            }
            return CompleteNow(irp, STATUS_SUCCESS);
        }
        case IRP_MN_START_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
            return CompleteNow(irp, STATUS_SUCCESS);
        default:
            return CompleteNow(irp, irp->IoStatus.Status);
    }
}

NTSTATUS UsbBus::DispatchPower(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        return CompleteNow(irp, STATUS_SUCCESS);
    return CompleteNow(irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS UsbBus::DispatchOther(PDEVICE_OBJECT, PIRP irp) {
    return CompleteNow(irp, STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace plat
