// Decoding of submitted URBs. Two tables drive it: each URB family has one decoder, with the
// smallest header that holds the family's fields and, for the standard requests whose answer has
// a fixed size, that size; each URB function names its family and, for the functions that are
// control requests, the setup packet's request type (direction, type, recipient) and request.
// The sizes are checked against the tables before any decoder reads a field. A decoder then
// checks what depends on the values (buffers, pipes, packets, start frames) and either fills a
// transfer for the scheduler or completes the request at once.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "platform/kernel/mdl.h"
#include "platform/usb/usb_bus.h"
#include "platform/usb/usb_bus_internal.h"

namespace plat {

namespace {

// Every control request keeps its transfer length at the same place.
constexpr size_t kTransferBufferLengthOffset =
    offsetof(struct _URB_CONTROL_TRANSFER, TransferBufferLength);
// Decode and Control reach the length through this one offset whatever the family, so the asserts
// stop the build if a header's layout differs. Feature requests need no assert: they have no data
// stage, and Control takes their length as 0.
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

// The most packets one isochronous transfer may carry.
constexpr ULONG kMaxIsoPackets = 1024;

// Request-type bits of a setup packet, for the route table.
constexpr UCHAR kIn = BMREQUEST_DEVICE_TO_HOST << 7;
// Or-ed with the recipient and kIn, these give bmRequestType: 0x80 | 0x20 | 0x01 = 0xA1 is a class
// request to an interface that returns data.
constexpr UCHAR kClass = BMREQUEST_CLASS << 5;
constexpr UCHAR kVendor = BMREQUEST_VENDOR << 5;
constexpr UCHAR kToDevice = BMREQUEST_TO_DEVICE;
constexpr UCHAR kToInterface = BMREQUEST_TO_INTERFACE;
constexpr UCHAR kToEndpoint = BMREQUEST_TO_ENDPOINT;
constexpr UCHAR kToOther = BMREQUEST_TO_OTHER;

ULONG* TransferBufferLengthOf(PURB urb) {
    return reinterpret_cast<ULONG*>(reinterpret_cast<PUCHAR>(urb) + kTransferBufferLengthOffset);
}

// The buffer of a transfer: the virtual address, or the one its MDL maps. False when a length is
// given without either.
bool ResolveBuffer(PVOID buffer, PMDL mdl, ULONG length, PUCHAR* out) {
    *out = nullptr;
    // A zero length succeeds with a null buffer, even if the client passed an address, so later
    // copies must test their count first.
    if (length == 0)
        return true;
    if (buffer) {
        *out = static_cast<PUCHAR>(buffer);
        return true;
    }
    // The address wins when both are given. An MDL shorter than the transfer is refused, and so is
    // one the system cannot map at the moment.
    if (mdl && MmGetMdlByteCount(mdl) >= length) {
        *out = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        return *out != nullptr;
    }
    return false;
}

// An endpoint's period from its bInterval: an interrupt endpoint at full speed gives it in frames,
// every other periodic endpoint as the exponent of 2^(bInterval-1) frames (microframes at high
// speed).
ULONG PeriodOf(UCHAR interval, bool interrupt, bool highSpeed) {
    // A bInterval of 10 is 10 frames here; in the exponent form 4 is 2^3 = 8. An interval of 0
    // comes back as 0 from this branch, so BulkOrInterrupt raises the frame count to 1. The clamp
    // below keeps the shift between 0 and 15.
    if (interrupt && !highSpeed)
        return interval;
    return 1u << (std::clamp<UCHAR>(interval, 1, 16) - 1);
}

}  // namespace

// The decoders' contract: STATUS_PENDING means the transfer is filled in and Decode will queue it;
// another status means the request is already on the completion list and must not be queued.
struct UsbBus::UrbDecoders {
    using Decoder = NTSTATUS (*)(Submission& s);

    struct Family {
        Decoder decode;
        USHORT minimumLength;  // the header must be at least this long
        ULONG dataLength;      // the data stage must be exactly this long (0: any)
    };
    // Several functions share a family and differ only in these bytes: getting and setting a
    // descriptor run the same decoder.
    struct Route {
        USHORT function;
        const Family* family;
        UCHAR requestType;  // direction, type and recipient bits the function fixes
        UCHAR request;      // bRequest of the standard requests the function names
    };

    static const Route kRoutes[];

    static const Route* Find(USHORT function);
    static NTSTATUS Decode(UsbBus& bus, PIRP irp, PURB urb, std::vector<Completion>& done);

    // The request ends at once: refused (a failure status), or answered without queuing.
    static NTSTATUS Refuse(Submission& s, USBD_STATUS usbd, NTSTATUS status);
    static NTSTATUS Succeed(Submission& s);
    // A transfer the host controller refuses once it has it (a halted endpoint, a start frame out
    // of reach): the capture shows its submission and the error, as a monitor does.
    static NTSTATUS RefuseTransfer(Submission& s, USBD_STATUS usbd, NTSTATUS status);
    // A control request on the default pipe; the data stage is the URB's transfer buffer when
    // `withData`, and wLength is its length.
    static NTSTATUS Control(Submission& s, UCHAR bmRequestType, UCHAR bRequest, USHORT wValue,
                            USHORT wIndex, bool withData);

    static NTSTATUS Descriptor(Submission& s);
    static NTSTATUS Status(Submission& s);
    static NTSTATUS Feature(Submission& s);
    static NTSTATUS VendorOrClass(Submission& s);
    static NTSTATUS GetConfiguration(Submission& s);
    static NTSTATUS GetInterface(Submission& s);
    static NTSTATUS ControlTransfer(Submission& s);
    static NTSTATUS SelectConfiguration(Submission& s);
    static NTSTATUS CheckInterfaceRecords(Submission& s, const USB_CONFIGURATION_DESCRIPTOR* cd);
    static NTSTATUS SelectInterface(Submission& s);
    static NTSTATUS PipeRequest(Submission& s);
    static NTSTATUS FrameNumber(Submission& s);
    static NTSTATUS BulkOrInterrupt(Submission& s);
    static NTSTATUS Isochronous(Submission& s);
    static NTSTATUS CheckIsoPackets(Submission& s, const Pipe& pipe);
    static NTSTATUS Unsupported(Submission& s);

    // The families: each decoder with the smallest header that holds its fields (what follows a
    // fixed part, such as interface records or packet descriptors, the decoder checks) and the
    // size of a data stage the request fixes.
    static constexpr Family kDescriptor{&Descriptor, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), 0};
    // GET_STATUS returns two bytes, so Decode refuses a length of 1 or 4 before the decoder runs.
    static constexpr Family kStatus{&Status, sizeof(_URB_CONTROL_GET_STATUS_REQUEST), 2};
    static constexpr Family kFeature{&Feature, sizeof(_URB_CONTROL_FEATURE_REQUEST), 0};
    static constexpr Family kVendorOrClass{&VendorOrClass,
                                           sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST), 0};
    static constexpr Family kGetConfiguration{&GetConfiguration,
                                              sizeof(_URB_CONTROL_GET_CONFIGURATION_REQUEST), 1};
    static constexpr Family kGetInterface{&GetInterface, sizeof(_URB_CONTROL_GET_INTERFACE_REQUEST),
                                          1};
    static constexpr Family kControlTransfer{&ControlTransfer, sizeof(_URB_CONTROL_TRANSFER), 0};
    // The minimum stops before the interface records, because a request without a configuration
    // descriptor need not carry one.
    static constexpr Family kSelectConfiguration{&SelectConfiguration,
                                                 offsetof(_URB_SELECT_CONFIGURATION, Interface), 0};
    // This minimum takes in the record's fixed part: the decoder reads the interface number,
    // setting and Length before it knows how many pipes must fit.
    static constexpr Family kSelectInterface{&SelectInterface,
                                             offsetof(_URB_SELECT_INTERFACE, Interface.Pipes), 0};
    static constexpr Family kPipeRequest{&PipeRequest, sizeof(_URB_PIPE_REQUEST), 0};
    static constexpr Family kFrameNumber{&FrameNumber, sizeof(_URB_GET_CURRENT_FRAME_NUMBER), 0};
    static constexpr Family kBulkOrInterrupt{&BulkOrInterrupt,
                                             sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), 0};
    static constexpr Family kIsochronous{&Isochronous, offsetof(_URB_ISOCH_TRANSFER, IsoPacket), 0};
    static constexpr Family kUnsupported{&Unsupported, sizeof(_URB_HEADER), 0};
};

// One URB being decoded, with the transfer it becomes.
struct UsbBus::Submission {
    UsbBus& bus;
    PIRP irp;
    PURB urb;
    // Null for a function the table does not list; Decode then refuses at once, so a decoder can
    // rely on it.
    const UrbDecoders::Route* route;
    // Read once, so that due times, start frames and lateness are reckoned from the same frame.
    ULONG frame;  // the bus frame at submission
    // Null until the size checks pass. Decode hands it to the queue, or it is freed with the
    // submission when the request ends at once.
    std::unique_ptr<Transfer> transfer;
    std::vector<Completion>& done;
};

// Find takes the first match, so a function must be listed once. The last two columns go unread
// for families that are not control requests; for class and vendor requests the request code comes
// from the URB.
const UsbBus::UrbDecoders::Route UsbBus::UrbDecoders::kRoutes[] = {
    {URB_FUNCTION_SELECT_CONFIGURATION, &kSelectConfiguration, 0, 0},
    {URB_FUNCTION_SELECT_INTERFACE, &kSelectInterface, 0, 0},
    {URB_FUNCTION_ABORT_PIPE, &kPipeRequest, 0, 0},
    {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, &kPipeRequest, 0, 0},
    {URB_FUNCTION_SYNC_RESET_PIPE, &kPipeRequest, 0, 0},
    {URB_FUNCTION_SYNC_CLEAR_STALL, &kPipeRequest, 0, 0},
    {URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL, &kUnsupported, 0, 0},
    {URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL, &kUnsupported, 0, 0},
    {URB_FUNCTION_GET_FRAME_LENGTH, &kUnsupported, 0, 0},
    {URB_FUNCTION_SET_FRAME_LENGTH, &kUnsupported, 0, 0},
    {URB_FUNCTION_GET_CURRENT_FRAME_NUMBER, &kFrameNumber, 0, 0},
    {URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, &kBulkOrInterrupt, 0, 0},
    {URB_FUNCTION_ISOCH_TRANSFER, &kIsochronous, 0, 0},
    // The whole setup packet comes with the request.
    {URB_FUNCTION_CONTROL_TRANSFER, &kControlTransfer, 0, 0},

    {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, &kDescriptor, kIn | kToDevice,
     USB_REQUEST_GET_DESCRIPTOR},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, &kDescriptor, kIn | kToInterface,
     USB_REQUEST_GET_DESCRIPTOR},
    {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT, &kDescriptor, kIn | kToEndpoint,
     USB_REQUEST_GET_DESCRIPTOR},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE, &kDescriptor, kToDevice, USB_REQUEST_SET_DESCRIPTOR},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE, &kDescriptor, kToInterface,
     USB_REQUEST_SET_DESCRIPTOR},
    {URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT, &kDescriptor, kToEndpoint,
     USB_REQUEST_SET_DESCRIPTOR},

    {URB_FUNCTION_GET_STATUS_FROM_DEVICE, &kStatus, kIn | kToDevice, USB_REQUEST_GET_STATUS},
    {URB_FUNCTION_GET_STATUS_FROM_INTERFACE, &kStatus, kIn | kToInterface, USB_REQUEST_GET_STATUS},
    {URB_FUNCTION_GET_STATUS_FROM_ENDPOINT, &kStatus, kIn | kToEndpoint, USB_REQUEST_GET_STATUS},
    {URB_FUNCTION_GET_STATUS_FROM_OTHER, &kStatus, kIn | kToOther, USB_REQUEST_GET_STATUS},

    {URB_FUNCTION_SET_FEATURE_TO_DEVICE, &kFeature, kToDevice, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_INTERFACE, &kFeature, kToInterface, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_ENDPOINT, &kFeature, kToEndpoint, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_SET_FEATURE_TO_OTHER, &kFeature, kToOther, USB_REQUEST_SET_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE, &kFeature, kToDevice, USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE, &kFeature, kToInterface, USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT, &kFeature, kToEndpoint, USB_REQUEST_CLEAR_FEATURE},
    {URB_FUNCTION_CLEAR_FEATURE_TO_OTHER, &kFeature, kToOther, USB_REQUEST_CLEAR_FEATURE},

    // Class and vendor requests take their direction from the transfer flags.
    {URB_FUNCTION_VENDOR_DEVICE, &kVendorOrClass, kVendor | kToDevice, 0},
    {URB_FUNCTION_VENDOR_INTERFACE, &kVendorOrClass, kVendor | kToInterface, 0},
    {URB_FUNCTION_VENDOR_ENDPOINT, &kVendorOrClass, kVendor | kToEndpoint, 0},
    {URB_FUNCTION_VENDOR_OTHER, &kVendorOrClass, kVendor | kToOther, 0},
    {URB_FUNCTION_CLASS_DEVICE, &kVendorOrClass, kClass | kToDevice, 0},
    {URB_FUNCTION_CLASS_INTERFACE, &kVendorOrClass, kClass | kToInterface, 0},
    {URB_FUNCTION_CLASS_ENDPOINT, &kVendorOrClass, kClass | kToEndpoint, 0},
    {URB_FUNCTION_CLASS_OTHER, &kVendorOrClass, kClass | kToOther, 0},

    {URB_FUNCTION_GET_CONFIGURATION, &kGetConfiguration, kIn | kToDevice,
     USB_REQUEST_GET_CONFIGURATION},
    {URB_FUNCTION_GET_INTERFACE, &kGetInterface, kIn | kToInterface, USB_REQUEST_GET_INTERFACE},
};

const UsbBus::UrbDecoders::Route* UsbBus::UrbDecoders::Find(USHORT function) {
    for (const Route& route : kRoutes)
        if (route.function == function)
            return &route;
    return nullptr;
}

// Decodes under the bus lock but merely lists the requests that are finished. CompleteAll runs
// after the guard's scope has closed, so the listed requests do not complete with the lock held.
NTSTATUS UsbBus::SubmitUrb(PdoExtension* pdo, PIRP irp, PURB urb) {
    if (!urb)
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    if (urb->UrbHeader.Length < sizeof(struct _URB_HEADER)) {
        urb->UrbHeader.Status = USBD_STATUS_INVALID_PARAMETER;
        return CompleteNow(irp, STATUS_INVALID_PARAMETER);
    }
    std::vector<Completion> done;
    NTSTATUS result = STATUS_PENDING;
    {
        SpinGuard guard(&lock_);
        // Liveness is tested in the same hold of the lock that decodes and queues. No Submission
        // exists yet, so the result is written out here in the way Refuse does it.
        if (!PdoIsLive(pdo)) {
            urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
            irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
            done.push_back({irp, STATUS_DEVICE_NOT_CONNECTED});
            result = STATUS_DEVICE_NOT_CONNECTED;
        } else {
            result = UrbDecoders::Decode(*this, irp, urb, done);
        }
    }
    // The status is kept in a local because the IRP may be gone once it has been completed.
    CompleteAll(done);
    return result;
}

// With the bus lock held: the route, the sizes the tables give, then the family's decoder.
NTSTATUS UsbBus::UrbDecoders::Decode(UsbBus& bus, PIRP irp, PURB urb,
                                     std::vector<Completion>& done) {
    Submission s{bus, irp, urb, Find(urb->UrbHeader.Function), bus.FrameLocked(), nullptr, done};
    if (!s.route)
        return Refuse(s, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
    const Family& family = *s.route->family;
    // This test has to come first: the length field read below, and the fixed fields the decoder
    // reads, lie inside the URB only once it has passed.
    if (urb->UrbHeader.Length < family.minimumLength)
        return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    if (family.dataLength != 0 && *TransferBufferLengthOf(urb) != family.dataLength)
        return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    s.transfer = std::make_unique<Transfer>();
    s.transfer->irp = irp;
    s.transfer->urb = urb;
    // Times are counted in microframes, 8 to a frame: submitted in frame 100, due at 101 * 8 =
    // 808. Bulk transfers keep this value; interrupt and isochronous ones set their own.
    s.transfer->due = uint64_t(s.frame + 1) * 8;  // control requests finish at the next frame
    const NTSTATUS status = family.decode(s);
    if (status != STATUS_PENDING)
        return status;
    return bus.Enqueue(std::move(s.transfer), done);
}

// Records the failure in the URB and the IRP and lists the request for completion. It returns the
// status so that a decoder can refuse in one return statement. Calling it twice for one request
// would list the IRP twice.
NTSTATUS UsbBus::UrbDecoders::Refuse(Submission& s, USBD_STATUS usbd, NTSTATUS status) {
    s.urb->UrbHeader.Status = usbd;
    s.irp->IoStatus.Status = status;
    s.done.push_back({s.irp, status});
    return status;
}

NTSTATUS UsbBus::UrbDecoders::Succeed(Submission& s) {
    s.urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    s.irp->IoStatus.Status = STATUS_SUCCESS;
    s.done.push_back({s.irp, STATUS_SUCCESS});
    return STATUS_SUCCESS;
}

// Callers must have filled in the transfer's pipe, endpoint, type and length by now, because the
// capture is given that transfer. It takes a number from the shared sequence although it is not
// queued.
NTSTATUS UsbBus::UrbDecoders::RefuseTransfer(Submission& s, USBD_STATUS usbd, NTSTATUS status) {
    s.transfer->seq = s.bus.nextSeq_++;
    s.bus.CaptureRefused(*s.transfer, status, usbd);
    return Refuse(s, usbd, status);
}

// Where the control decoders meet: it resolves the data buffer and builds the setup packet that
// ExecuteControl later hands to the device.
NTSTATUS UsbBus::UrbDecoders::Control(Submission& s, UCHAR bmRequestType, UCHAR bRequest,
                                      USHORT wValue, USHORT wIndex, bool withData) {
    Transfer& t = *s.transfer;
    auto& c = s.urb->UrbControlTransfer;  // the transfer fields share one layout
    t.lengthField = TransferBufferLengthOf(s.urb);
    t.length = withData ? c.TransferBufferLength : 0;
    // wLength has 16 bits, so a length of 65536 would turn into 0; it is refused instead.
    if (t.length > 0xFFFF)
        return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    if (!ResolveBuffer(c.TransferBuffer, c.TransferBufferMDL, t.length, &t.buffer))
        return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    t.setup = {bmRequestType, bRequest, wValue, wIndex, USHORT(t.length)};
    t.hasSetup = true;
    t.endpoint = (bmRequestType & kIn) ? 0x80 : 0x00;
    t.xferType = UsbCapture::kControl;
    // A matching fault does not refuse the request: it goes on to the queue with the mark set.
    t.hung = s.bus.MatchFault(UsbFault::Kind::NeverComplete, 0, bRequest) != nullptr;
    return STATUS_PENDING;
}

// wValue holds the type in its high byte and the index in its low byte: a configuration
// descriptor, type 2, with index 1 is 0x0201. Getting and setting both have a data stage; the
// route's request type gives the direction.
NTSTATUS UsbBus::UrbDecoders::Descriptor(Submission& s) {
    auto& d = s.urb->UrbControlDescriptorRequest;
    return Control(s, s.route->requestType, s.route->request,
                   USB_DESCRIPTOR_MAKE_TYPE_AND_INDEX(d.DescriptorType, d.Index), d.LanguageId,
                   true);
}

NTSTATUS UsbBus::UrbDecoders::Status(Submission& s) {
    return Control(s, s.route->requestType, s.route->request, 0,
                   s.urb->UrbControlGetStatusRequest.Index, true);
}

// No data stage: wLength is 0, and a length or buffer in the URB is ignored.
NTSTATUS UsbBus::UrbDecoders::Feature(Submission& s) {
    auto& f = s.urb->UrbControlFeatureRequest;
    return Control(s, s.route->requestType, s.route->request, f.FeatureSelector, f.Index, false);
}

NTSTATUS UsbBus::UrbDecoders::VendorOrClass(Submission& s) {
    auto& v = s.urb->UrbControlVendorClassRequest;
    // The route fixes type and recipient and the flags add the direction bit: a vendor request to
    // the device is 0xC0 for IN and 0x40 for OUT.
    const UCHAR direction = USBD_TRANSFER_DIRECTION(v.TransferFlags) ? kIn : 0;
    return Control(s, UCHAR(direction | s.route->requestType), v.Request, v.Value, v.Index, true);
}

NTSTATUS UsbBus::UrbDecoders::GetConfiguration(Submission& s) {
    return Control(s, s.route->requestType, s.route->request, 0, 0, true);
}

NTSTATUS UsbBus::UrbDecoders::GetInterface(Submission& s) {
    return Control(s, s.route->requestType, s.route->request, 0,
                   s.urb->UrbControlGetInterfaceRequest.Interface, true);
}

NTSTATUS UsbBus::UrbDecoders::ControlTransfer(Submission& s) {
    auto& c = s.urb->UrbControlTransfer;
    // The client brings its own setup packet here, but only for the default pipe; a request that
    // names another pipe is refused.
    if (!(c.TransferFlags & USBD_DEFAULT_PIPE_TRANSFER))
        return Refuse(s, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    USB_DEFAULT_PIPE_SETUP_PACKET setup;
    std::memcpy(&setup, c.SetupPacket, sizeof setup);
    // A buffer longer than wLength is refused. A shorter one is accepted, and Control writes its
    // length into wLength: 64 with a buffer of 18 goes to the device as 18.
    if (setup.wLength < c.TransferBufferLength)
        return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    return Control(s, setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, true);
}

NTSTATUS UsbBus::UrbDecoders::SelectConfiguration(Submission& s) {
    auto& sc = s.urb->UrbSelectConfiguration;
    Transfer& t = *s.transfer;
    t.kind = Transfer::Kind::SelectConfiguration;
    // No descriptor: back to the unconfigured state.
    if (sc.ConfigurationDescriptor) {
        auto* cd = sc.ConfigurationDescriptor;
        // The header's own length and type are tested before wTotalLength is relied on for the
        // whole descriptor set.
        if (cd->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
            cd->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
            !IsConfigurationDescriptorValid(cd, cd->wTotalLength))
            return Refuse(s, USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR,
                          STATUS_INVALID_PARAMETER);
        // The transfer keeps its own copy, so execution does not read the client's descriptor. It
        // has to be made before CheckInterfaceRecords, which searches the copy. Without a
        // descriptor it stays empty, the sign ExecuteSelectConfiguration goes by.
        t.configuration.assign(reinterpret_cast<const uint8_t*>(cd),
                               reinterpret_cast<const uint8_t*>(cd) + cd->wTotalLength);
        const NTSTATUS status = CheckInterfaceRecords(s, cd);
        if (status != STATUS_PENDING)
            return status;
    }
    t.hung = s.bus.MatchFault(UsbFault::Kind::NeverComplete, 0, USB_REQUEST_SET_CONFIGURATION) !=
             nullptr;
    return STATUS_PENDING;
}

// Every interface record must lie inside the request and name an interface of the configuration
// with room for all its pipes.
NTSTATUS UsbBus::UrbDecoders::CheckInterfaceRecords(Submission& s,
                                                    const USB_CONFIGURATION_DESCRIPTOR* cd) {
    const USHORT length = s.urb->UrbHeader.Length;
    size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
    for (UCHAR i = 0; i < cd->bNumInterfaces; ++i) {
        // The record's fixed part must lie inside the URB before its number, setting and Length
        // are read.
        if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > length)
            return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
        auto* info =
            reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<PUCHAR>(s.urb) + offset);
        const USB_INTERFACE_DESCRIPTOR* id = FindInterface(
            s.transfer->configuration, info->InterfaceNumber, info->AlternateSetting, &eps);
        if (!id)
            return Refuse(s, USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER);
        // Length must have room for the setting's pipes, which FillInterface will write, and must
        // end inside the URB. The minimum also makes sure that the offset moves on.
        // ExecuteSelectConfiguration later makes the same walk and relies on this.
        if (info->Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints) ||
            offset + info->Length > length)
            return Refuse(s, USBD_STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER);
        offset += info->Length;
    }
    return STATUS_PENDING;
}

NTSTATUS UsbBus::UrbDecoders::SelectInterface(Submission& s) {
    auto& si = s.urb->UrbSelectInterface;
    UsbBus& bus = s.bus;
    // The handle must come from the configuration now in force: a new selection raises the token,
    // so an older handle no longer matches. The emptiness test covers the unconfigured state,
    // where the token keeps its last value.
    if (bus.configuration_.empty() || reinterpret_cast<uintptr_t>(si.ConfigurationHandle) !=
                                          ConfigurationHandleFor(bus.configurationToken_))
        return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> eps;
    const USB_INTERFACE_DESCRIPTOR* id = FindInterface(
        bus.configuration_, si.Interface.InterfaceNumber, si.Interface.AlternateSetting, &eps);
    if (!id)
        return Refuse(s, USBD_STATUS_INTERFACE_NOT_FOUND, STATUS_INVALID_PARAMETER);
    // FillInterface writes one entry per endpoint when the transfer runs, so the room is checked
    // now, against both the record's own length and the URB's.
    if (si.Interface.Length < GET_USBD_INTERFACE_SIZE(id->bNumEndpoints) ||
        offsetof(struct _URB_SELECT_INTERFACE, Interface) + si.Interface.Length >
            s.urb->UrbHeader.Length)
        return Refuse(s, USBD_STATUS_BUFFER_TOO_SMALL, STATUS_INVALID_PARAMETER);
    s.transfer->kind = Transfer::Kind::SelectInterface;
    s.transfer->hung =
        bus.MatchFault(UsbFault::Kind::NeverComplete, 0, USB_REQUEST_SET_INTERFACE) != nullptr;
    return STATUS_PENDING;
}

// Abort, reset and clear-stall: carried out at once.
NTSTATUS UsbBus::UrbDecoders::PipeRequest(Submission& s) {
    UsbBus& bus = s.bus;
    const USHORT function = s.urb->UrbHeader.Function;
    const uintptr_t handle = reinterpret_cast<uintptr_t>(s.urb->UrbPipeRequest.PipeHandle);
    Pipe* pipe = bus.FindPipe(s.urb->UrbPipeRequest.PipeHandle);
    if (!pipe)
        return Refuse(s, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    // Aborting fails the transfers queued on this handle and leaves the pipe's halt as it was. The
    // abort itself succeeds even when nothing was queued.
    if (function == URB_FUNCTION_ABORT_PIPE) {
        bus.FailAll(STATUS_CANCELLED, USBD_STATUS_CANCELED, s.done,
                    [handle](const Transfer& q) { return q.pipe == handle; });
        bus.ArmTimer();
        return Succeed(s);
    }
    // The three remaining functions all lift the host's halt, which lets BulkOrInterrupt and
    // Isochronous accept transfers on the pipe again.
    pipe->halted = false;
    pipe->nextFrame = 0;
    // SYNC_RESET_PIPE stops at the host's side. The other two also send the device a request to
    // clear its endpoint halt, with the endpoint address in wIndex.
    if (function != URB_FUNCTION_SYNC_RESET_PIPE) {
        const USB_DEFAULT_PIPE_SETUP_PACKET setup{0x02, USB_REQUEST_CLEAR_FEATURE,
                                                  USB_FEATURE_ENDPOINT_STALL, pipe->address, 0};
        bus.DeviceRequest(setup);
    }
    return Succeed(s);
}

NTSTATUS UsbBus::UrbDecoders::FrameNumber(Submission& s) {
    s.urb->UrbGetCurrentFrameNumber.FrameNumber = s.frame;
    return Succeed(s);
}

NTSTATUS UsbBus::UrbDecoders::BulkOrInterrupt(Submission& s) {
    UsbBus& bus = s.bus;
    Transfer& t = *s.transfer;
    auto& b = s.urb->UrbBulkOrInterruptTransfer;
    Pipe* pipe = bus.FindPipe(b.PipeHandle);
    if (!pipe ||
        (pipe->type != USB_ENDPOINT_TYPE_BULK && pipe->type != USB_ENDPOINT_TYPE_INTERRUPT))
        return Refuse(s, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    if (!ResolveBuffer(b.TransferBuffer, b.TransferBufferMDL, b.TransferBufferLength, &t.buffer))
        return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    t.kind = Transfer::Kind::BulkOrInterrupt;
    t.pipe = reinterpret_cast<uintptr_t>(b.PipeHandle);
    t.endpoint = pipe->address;
    t.length = b.TransferBufferLength;
    // Points into the URB, so the poll can replace the requested length by the number of bytes
    // moved.
    t.lengthField = &b.TransferBufferLength;
    t.xferType = pipe->type == USB_ENDPOINT_TYPE_BULK ? UsbCapture::kBulk : UsbCapture::kInterrupt;
    if (pipe->type == USB_ENDPOINT_TYPE_INTERRUPT) {
        // Polled at the endpoint's interval, on frame boundaries that are multiples of it.
        t.period = PeriodOf(pipe->interval, true, bus.highSpeed_);
        // At high speed the period is in microframes; bInterval 1 to 3 gives 1, 2 or 4, which
        // divide to 0 frames and are raised to 1. The first poll falls on the next multiple after
        // the current frame: with a period of 10 frames, frame 103 gives 110 and frame 110 gives
        // 120.
        t.pollFrames = std::max<ULONG>(bus.highSpeed_ ? t.period / 8 : t.period, 1);
        t.due = uint64_t((s.frame / t.pollFrames + 1) * t.pollFrames) * 8;
    }
    // Tested after the fields are filled in, because RefuseTransfer hands the transfer to the
    // capture.
    if (pipe->halted)
        return RefuseTransfer(s, USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL);
    t.hung = bus.MatchFault(UsbFault::Kind::NeverComplete, pipe->address, -1) != nullptr;
    return STATUS_PENDING;
}

// Packets in order inside the buffer, an OUT packet no larger than the endpoint takes, and at
// high speed whole frames of packets.
NTSTATUS UsbBus::UrbDecoders::CheckIsoPackets(Submission& s, const Pipe& pipe) {
    auto& u = s.urb->UrbIsochronousTransfer;
    const ULONG n = u.NumberOfPackets;
    const bool in = (pipe.address & USB_ENDPOINT_DIRECTION_MASK) != 0;
    // A packet ends where the next one begins, and the last at the end of the buffer: offsets 0,
    // 192 and 384 in 576 bytes make three packets of 192. Equal offsets are allowed and give an
    // empty packet.
    for (ULONG k = 0; k < n; ++k) {
        const ULONG offset = u.IsoPacket[k].Offset;
        const ULONG end = k + 1 < n ? u.IsoPacket[k + 1].Offset : u.TransferBufferLength;
        // Offsets that go backwards or leave the buffer are refused. An IN slot may be larger than
        // the endpoint's maximum; one that is too small shows up as an overrun when the packet
        // runs.
        if (offset > u.TransferBufferLength || end < offset || end > u.TransferBufferLength ||
            (!in && end - offset > pipe.maxPacket))
            return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    Transfer& t = *s.transfer;
    t.packetsPerFrame = 1;
    t.microframeStep = 0;
    if (s.bus.highSpeed_) {
        // The step in microframes, capped at 8: bInterval 1, 2 and 3 give 1, 2 and 4, and so 8, 4
        // and 2 packets a frame; 4 and above give one packet. An interval of 0 is taken as 1. With
        // 8 packets a frame, a count of 12 would end in mid-frame and is refused.
        const ULONG period = 1u << std::min<UCHAR>(std::max<UCHAR>(pipe.interval, 1) - 1, 3);
        t.packetsPerFrame = 8 / period;
        t.microframeStep = period;
        if (n % t.packetsPerFrame != 0)
            return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    return STATUS_PENDING;
}

NTSTATUS UsbBus::UrbDecoders::Isochronous(Submission& s) {
    UsbBus& bus = s.bus;
    Transfer& t = *s.transfer;
    auto& u = s.urb->UrbIsochronousTransfer;
    const ULONG n = u.NumberOfPackets;
    // The bound on the count comes before the size is worked out from it, so the product stays
    // small. After this test the descriptors of all n packets lie inside the URB's stated length.
    if (n == 0 || n > kMaxIsoPackets || s.urb->UrbHeader.Length < GET_ISO_URB_SIZE(n))
        return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    Pipe* pipe = bus.FindPipe(u.PipeHandle);
    if (!pipe || pipe->type != USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return Refuse(s, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    if (!ResolveBuffer(u.TransferBuffer, u.TransferBufferMDL, u.TransferBufferLength, &t.buffer))
        return Refuse(s, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    if (const NTSTATUS status = CheckIsoPackets(s, *pipe); status != STATUS_PENDING)
        return status;
    t.kind = Transfer::Kind::Iso;
    t.pipe = reinterpret_cast<uintptr_t>(u.PipeHandle);
    t.endpoint = pipe->address;
    t.length = u.TransferBufferLength;
    t.lengthField = &u.TransferBufferLength;
    t.xferType = UsbCapture::kIsochronous;
    t.period = PeriodOf(pipe->interval, false, bus.highSpeed_);
    t.asap = (u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) != 0;
    t.startFrame = u.StartFrame;
    if (pipe->halted)
        return RefuseTransfer(s, USBD_STATUS_ENDPOINT_HALTED, STATUS_UNSUCCESSFUL);
    if (t.asap) {
        // Right after the pipe's previous transfer, or the next frame when the pipe is idle.
        const bool streaming = std::any_of(bus.queue_.begin(), bus.queue_.end(),
                                           [&](const auto& q) { return q->pipe == t.pipe; });
        // A transfer still queued on the pipe means nextFrame follows on from it, and starting
        // there leaves no gap. On an idle pipe nextFrame may be long past, so the current frame
        // decides.
        t.startFrame = streaming ? pipe->nextFrame : s.frame + 1;
    } else {
        // The signed difference holds across a wrap of the 32-bit frame counter: start 5 against
        // frame 0xFFFFFFFE is 7 ahead. A start in the past but within range is accepted; the
        // packets it has missed are marked late below.
        const LONG distance = LONG(t.startFrame - s.frame);
        if (distance > LONG(kStartFrameRange) || distance < -LONG(kStartFrameRange))
            return RefuseTransfer(s, USBD_STATUS_BAD_START_FRAME, STATUS_UNSUCCESSFUL);
    }
    const ULONG start = t.startFrame;
    const ULONG frames = (n + t.packetsPerFrame - 1) / t.packetsPerFrame;
    // Written back so that the client learns the frame chosen for an ASAP transfer.
    u.StartFrame = start;
    u.ErrorCount = 0;
    t.late.resize(n);
    for (ULONG k = 0; k < n; ++k) {
        // A packet is late when its frame is the current one or earlier. At full speed, with start
        // 100 and current frame 101, packets 0 and 1 are late and packet 2 is the first to run.
        t.late[k] = LONG(start + k / t.packetsPerFrame - s.frame) <= 0;
        u.IsoPacket[k].Status = USBD_STATUS_PENDING;
        if (t.In())
            u.IsoPacket[k].Length = 0;
    }
    // The next ASAP transfer continues here while this one is queued. The due time below comes
    // from the same frame: start 105 with 4 frames, submitted in frame 101, is due at 109 * 8 =
    // 872.
    pipe->nextFrame = start + frames;
    // Finishes at the end of its last frame, never before the next frame boundary.
    t.due = uint64_t(s.frame + std::max<LONG>(LONG(start + frames - s.frame), 1)) * 8;
    return STATUS_PENDING;
}

// The frame-length functions are routed here so that they answer STATUS_NOT_SUPPORTED, where an
// unlisted function gets STATUS_INVALID_PARAMETER.
NTSTATUS UsbBus::UrbDecoders::Unsupported(Submission& s) {
    return Refuse(s, USBD_STATUS_NOT_SUPPORTED, STATUS_NOT_SUPPORTED);
}

}  // namespace plat
