/*
 * Lists the HID interfaces of the device on a USB bus and carries their input reports to readers.
 * Find parses the device's descriptors afresh for every link lookup, so a link is matched against
 * what is plugged in now. Open lists a reader and starts the shared timer if it is idle; the
 * timer's DPC runs Poll, which puts each report into the readers' queues and sets their events,
 * and Take empties a queue. The mutex lock_ orders Open, Close and the timer's state, while the
 * spin lock readersLock_ guards the list that the DPC also reads.
 */
#include "sim/machine/hid_class.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/common/utf.h"
#include "platform/kernel/object.h"
#include "platform/kernel/sync.h"

namespace sim {
namespace {

constexpr UCHAR kHidClassCode = 0x03;
constexpr UCHAR kHidSetReport = 0x09;
constexpr USHORT kOutputReportValue = 0x0200;  // report type 2 (output), report id 0
constexpr UCHAR kReportDescriptorType = 0x22;
// More than a report descriptor of a few buttons and a knob needs; a device's answer is cut here.
constexpr USHORT kMaxReportDescriptorBytes = 4096;

// A standard IN request to the device, answered at once by the device's model.
std::vector<uint8_t> GetDescriptor(plat::UsbDevice& device, UCHAR type, USHORT length) {
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    setup.bmRequestType = 0x80;  // device to host, standard, device
    setup.bRequest = USB_REQUEST_GET_DESCRIPTOR;
    // The descriptor type goes in the high byte and index 0 in the low one: type 2 gives 0x0200.
    setup.wValue = USHORT(type << 8);
    setup.wLength = length;
    plat::ControlResult result = device.Control(setup, {});
    return result.stalled ? std::vector<uint8_t>() : std::move(result.data);
}

// Gives 0 for a device that is not configured and also for one that stalls or answers with no
// bytes, so Find treats all three as having no interfaces.
UCHAR Configuration(plat::UsbDevice& device) {
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    setup.bmRequestType = 0x80;
    setup.bRequest = USB_REQUEST_GET_CONFIGURATION;
    setup.wLength = 1;
    const plat::ControlResult result = device.Control(setup, {});
    return result.stalled || result.data.empty() ? 0 : result.data[0];
}

// Built from the ids and interface number alone, so the same device plugged in again gets the same
// link. Vendor 0x1234, product 0x00AB, interface 3 gives \\?\HID#VID_1234&PID_00AB&MI_03#1&0&03#
// and then the class GUID.
std::u16string LinkOf(const HidClass::Attributes& a, UCHAR interfaceNumber) {
    char text[128];
    std::snprintf(text, sizeof(text),
                  "\\\\?\\HID#VID_%04X&PID_%04X&MI_%02X#1&0&%02X#{4d1e55b2-f16f-11cf-88cb-"
                  "001111000030}",
                  a.vendorId, a.productId, interfaceNumber, interfaceNumber);
    return plat::Utf8ToUtf16(text);
}

}  // namespace

HidClass::Reader::Reader(PKEVENT ready) : ready_(ready) {
    KeInitializeSpinLock(&lock_);
    // The reader's own reference keeps the event alive for Put, even if the opener lets go of its
    // own first.
    ObReferenceObject(ready_);
}

HidClass::Reader::~Reader() {
    ObDereferenceObject(ready_);
}

// Hands out the oldest report, or returns false and leaves *report untouched when none waits.
// Several Puts can set the event before a waiter runs, so one wake may stand for several reports:
// call this until it returns false.
bool HidClass::Reader::Take(std::vector<uint8_t>* report) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    const bool any = !reports_.empty();
    if (any) {
        *report = std::move(reports_.front());
        reports_.pop_front();
    }
    KeReleaseSpinLock(&lock_, old);
    return any;
}

void HidClass::Reader::Put(const std::vector<uint8_t>& report) {
    KIRQL old;
    KeAcquireSpinLock(&lock_, &old);
    // A full queue loses its oldest report to make room, so a slow reader keeps the latest
    // kInputBuffers reports and memory stays bounded.
    if (reports_.size() == kInputBuffers)
        reports_.pop_front();
    reports_.push_back(report);
    KeReleaseSpinLock(&lock_, old);
    // Set after the report is queued and the lock released, so a woken thread finds the report
    // there.
    KeSetEvent(ready_, IO_NO_INCREMENT, FALSE);
}

HidClass::HidClass(plat::UsbBus& bus) : bus_(bus) {
    KeInitializeSpinLock(&readersLock_);
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&dpc_, PollDpc, this);
}

HidClass::~HidClass() {
    // The order matters: once the timer is cancelled it queues no further DPC, and the flush then
    // waits for one already queued or running, which still uses this object.
    KeCancelTimer(&timer_);
    KeFlushQueuedDpcs();
}

std::vector<HidClass::Found> HidClass::Find() {
    std::vector<Found> found;
    if (!bus_.IsConnected())
        return found;
    bus_.WithDevice([&](plat::UsbDevice& device) {
        if (Configuration(device) == 0)
            return;
        const std::vector<uint8_t> dd =
            GetDescriptor(device, USB_DEVICE_DESCRIPTOR_TYPE, sizeof(USB_DEVICE_DESCRIPTOR));
        // The first 9 bytes hold the total length of the whole set, low byte first in bytes 2 and
        // 3: 0x22, 0x01 means 0x0122, 290 bytes, which the second request asks for.
        const std::vector<uint8_t> head =
            GetDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, 9);
        if (dd.size() < sizeof(USB_DEVICE_DESCRIPTOR) || head.size() < 9)
            return;
        USB_DEVICE_DESCRIPTOR d;
        std::memcpy(&d, dd.data(), sizeof(d));
        const Attributes attributes{d.idVendor, d.idProduct, d.bcdDevice};
        const USHORT total = USHORT(head[2] | head[3] << 8);
        const std::vector<uint8_t> cd =
            GetDescriptor(device, USB_CONFIGURATION_DESCRIPTOR_TYPE, total);
        // Every descriptor is checked against what is left before it is read: the device's
        // bytes are outside input to the class driver as to any other.
        Found* current = nullptr;
        // A length below 2 ends the walk, since 0 would never advance it. With 34 bytes and at =
        // 25, a length of 9 just fits and the walk ends at 34; a length of 10 stops it before the
        // descriptor is read.
        for (size_t at = 0; at + 2 <= cd.size() && cd[at] >= 2 && cd[at] <= cd.size() - at;
             at += cd[at]) {
            const uint8_t length = cd[at], type = cd[at + 1];
            if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9) {
                // Cleared at every interface descriptor, so endpoints of another class or
                // alternate setting are not credited to the HID interface before them. It points
                // into the vector, which may move when it grows, so it is taken again after each
                // push.
                current = nullptr;
                if (cd[at + 3] == 0 && cd[at + 5] == kHidClassCode) {  // alternate 0, class HID
                    found.push_back({LinkOf(attributes, cd[at + 2]), attributes, cd[at + 2]});
                    current = &found.back();
                }
            } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= 7 && current &&
                       current->endpoint == 0 && (cd[at + 2] & 0x80) &&
                       (cd[at + 3] & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_INTERRUPT) {
                // The first interrupt IN endpoint wins: once this is set, later ones of the
                // interface are skipped.
                current->endpoint = cd[at + 2];
                current->maxPacket = USHORT(cd[at + 4] | cd[at + 5] << 8);
                current->interval = cd[at + 6];
            }
        }
    });
    // An interface without an interrupt IN endpoint has no reports to read.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [](const Found& f) { return f.endpoint == 0 || f.maxPacket == 0; }),
                found.end());
    return found;
}

std::vector<std::u16string> HidClass::Links() {
    std::vector<std::u16string> links;
    for (const Found& f : Find())
        links.push_back(f.link);
    return links;
}

// Empty when no interface has the link or the device stalls the request.
std::vector<uint8_t> HidClass::ReportDescriptor(const std::u16string& link) {
    std::vector<uint8_t> descriptor;
    for (const Found& f : Find()) {
        if (f.link != link)
            continue;
        bus_.WithDevice([&](plat::UsbDevice& device) {
            USB_DEFAULT_PIPE_SETUP_PACKET setup{};
            setup.bmRequestType = 0x81;  // device to host, standard, interface
            setup.bRequest = USB_REQUEST_GET_DESCRIPTOR;
            setup.wValue = USHORT(kReportDescriptorType << 8);
            setup.wIndex = f.interfaceNumber;
            setup.wLength = kMaxReportDescriptorBytes;
            plat::ControlResult result = device.Control(setup, {});
            if (!result.stalled)
                descriptor = std::move(result.data);
        });
    }
    return descriptor;
}

NTSTATUS HidClass::Open(const std::u16string& link, PKEVENT ready, std::shared_ptr<Reader>* reader,
                        Attributes* attributes) {
    for (const Found& f : Find()) {
        if (f.link != link)
            continue;
        auto opened = std::make_shared<Reader>(ready);
        opened->interface_ = f.interfaceNumber;
        opened->endpoint_ = f.endpoint;
        opened->maxPacket_ = std::min<USHORT>(f.maxPacket, kMaxReportBytes);
        // Held across both the list change and the timer's start, so that a Close of the last
        // reader cannot stop the timer just as this reader counts on it. The reader's fields are
        // filled in beforehand because Poll may use them as soon as it is listed.
        std::lock_guard<std::mutex> guard(lock_);
        KIRQL old;
        KeAcquireSpinLock(&readersLock_, &old);
        readers_.push_back(opened);
        KeReleaseSpinLock(&readersLock_, old);
        if (!polling_) {
            // Full speed: bInterval is in frames of 1 ms.
            const LONG period = std::max<LONG>(1, f.interval);
            // A negative due time is relative, in units of 100 ns: an interval of 10 gives
            // -100000, 10 ms from now. The period is at least 1 because 0 would make the timer
            // fire once only. It stays as the starting reader set it until Close stops the timer.
            LARGE_INTEGER due;
            due.QuadPart = -LONGLONG(period) * 10000;
            KeSetTimerEx(&timer_, due, period, &dpc_);
            polling_ = true;
        }
        *reader = opened;
        *attributes = f.attributes;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// A Poll already under way works on its own copy of the list, so it may still put a report into
// this reader after Close returns; the shared pointer keeps the reader alive for that.
void HidClass::Close(const std::shared_ptr<Reader>& reader) {
    std::lock_guard<std::mutex> guard(lock_);
    KIRQL old;
    KeAcquireSpinLock(&readersLock_, &old);
    readers_.erase(std::remove(readers_.begin(), readers_.end(), reader), readers_.end());
    const bool none = readers_.empty();
    KeReleaseSpinLock(&readersLock_, old);
    if (none && polling_) {
        KeCancelTimer(&timer_);
        polling_ = false;
    }
}

NTSTATUS HidClass::SetOutputReport(const Reader& reader, const std::vector<uint8_t>& report) {
    if (report.empty() || report.size() > kMaxReportBytes)
        return STATUS_INVALID_PARAMETER;
    if (!bus_.IsConnected())
        return STATUS_DEVICE_NOT_CONNECTED;
    // Starts as true so that only a request the device has accepted counts as success.
    bool stalled = true;
    bus_.WithDevice([&](plat::UsbDevice& device) {
        USB_DEFAULT_PIPE_SETUP_PACKET setup{};
        setup.bmRequestType = 0x21;  // host to device, class, interface
        setup.bRequest = kHidSetReport;
        setup.wValue = kOutputReportValue;
        setup.wIndex = reader.interface_;
        setup.wLength = USHORT(report.size());
        stalled = device.Control(setup, report).stalled;
    });
    return stalled ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

VOID HidClass::PollDpc(PKDPC, PVOID context, PVOID, PVOID) {
    static_cast<HidClass*>(context)->Poll();
}

void HidClass::Poll() {
    std::vector<std::shared_ptr<Reader>> readers;
    KIRQL old;
    KeAcquireSpinLock(&readersLock_, &old);
    // Copied so that the spin lock is not held while the device is asked; the copy also keeps each
    // reader alive to the end of this poll.
    readers = readers_;
    KeReleaseSpinLock(&readersLock_, old);
    if (readers.empty() || !bus_.IsConnected())
        return;
    // One poll per interface a reader has open; every reader of it gets the report.
    std::vector<UCHAR> polled;
    for (const auto& reader : readers) {
        // Reading an interrupt endpoint consumes the report, so a second read would split the
        // reports between readers. With readers on 0x81, 0x81 and 0x83, the first pass reads 0x81
        // for both, the second is skipped and the third reads 0x83.
        if (std::find(polled.begin(), polled.end(), reader->endpoint_) != polled.end())
            continue;
        polled.push_back(reader->endpoint_);
        plat::InterruptResult result;
        bus_.WithDevice([&](plat::UsbDevice& device) {
            result = device.InterruptIn(reader->endpoint_, reader->maxPacket_);
        });
        // Without an Ack there is no new report, which is usual for an idle device; the other
        // endpoints are still polled.
        if (result.handshake != plat::Handshake::Ack || result.data.empty())
            continue;
        for (const auto& r : readers)
            if (r->endpoint_ == reader->endpoint_)
                r->Put(result.data);
    }
}

}  // namespace sim
