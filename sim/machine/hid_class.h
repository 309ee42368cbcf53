// The machine's HID class: what Windows' HID stack does for the HID interface of a composite USB
// device. On Windows the composite device's parent driver gives that interface a device node of
// its own, the HID class driver polls its interrupt endpoint, keeps the input reports that came
// in for each open handle, and lists the interface under the HID device-interface class, where a
// user-mode library finds it by vendor and product id, reads its reports and sends output reports.
//
// Here the bus has one device node, the audio driver's, so the HID class reaches the interface on
// the device itself: it reads the descriptors with standard requests to find the interfaces of
// the HID class, polls the interrupt IN endpoint of each interface that has a reader at the
// endpoint's interval on a kernel timer (virtual time in tests), and sends output reports as
// SET_REPORT on the control pipe. Nothing is polled while nobody reads.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "outside/gateway/gateway_wire.h"
#include "platform/kernel/ntddk.h"
#include "platform/kernel/timer.h"
#include "platform/usb/usb_bus.h"

namespace sim {

// The HID device-interface class its links are listed under.
using gateway::kHidInterfaceClass;

class HidClass {
public:
    // Input reports kept per reader until it takes them (the HID class's default ring); a reader
    // that falls behind loses the oldest.
    static constexpr size_t kInputBuffers = 32;
    static constexpr size_t kMaxReportBytes = 64;

    struct Attributes {
        USHORT vendorId = 0;
        USHORT productId = 0;
        USHORT version = 0;
    };

    // One open handle: the reports that came in since it was opened.
    class Reader {
    public:
        // `ready` is signalled whenever a report is queued; the reader holds a reference to it.
        explicit Reader(PKEVENT ready);
        ~Reader();
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        // The oldest report waiting; false when none.
        bool Take(std::vector<uint8_t>* report);

    private:
        friend class HidClass;
        void Put(const std::vector<uint8_t>& report);

        PKEVENT ready_;
        KSPIN_LOCK lock_;
        std::deque<std::vector<uint8_t>> reports_;
        UCHAR interface_ = 0;
        UCHAR endpoint_ = 0;
        USHORT maxPacket_ = 0;
    };

    explicit HidClass(plat::UsbBus& bus);
    // Stops polling; readers still held elsewhere get nothing more.
    ~HidClass();
    HidClass(const HidClass&) = delete;
    HidClass& operator=(const HidClass&) = delete;

    // The links of the HID interfaces of the device on the bus, once it is configured.
    std::vector<std::u16string> Links();
    // The report descriptor of a link's interface; empty when the link is not one of them or the
    // device does not give it.
    std::vector<uint8_t> ReportDescriptor(const std::u16string& link);
    // Opens a reader on one of the links; null with STATUS_OBJECT_NAME_NOT_FOUND when the link
    // is not (or no longer) one of them.
    NTSTATUS Open(const std::u16string& link, PKEVENT ready, std::shared_ptr<Reader>* reader,
                  Attributes* attributes);
    void Close(const std::shared_ptr<Reader>& reader);
    // An output report to the reader's interface. STATUS_INVALID_PARAMETER for an empty or
    // oversized report; STATUS_DEVICE_NOT_CONNECTED when the device is gone; STATUS_UNSUCCESSFUL
    // when the device refused it.
    NTSTATUS SetOutputReport(const Reader& reader, const std::vector<uint8_t>& report);

private:
    struct Found {
        std::u16string link;
        Attributes attributes;
        UCHAR interfaceNumber = 0;
        UCHAR endpoint = 0;
        USHORT maxPacket = 0;
        UCHAR interval = 0;
    };
    std::vector<Found> Find();
    static VOID PollDpc(PKDPC dpc, PVOID context, PVOID, PVOID);
    void Poll();

    plat::UsbBus& bus_;
    std::mutex lock_;  // readers' membership and the timer's state, at PASSIVE_LEVEL
    KSPIN_LOCK readersLock_;
    std::vector<std::shared_ptr<Reader>> readers_;
    KTIMER timer_;
    KDPC dpc_;
    bool polling_ = false;
};

}  // namespace sim
