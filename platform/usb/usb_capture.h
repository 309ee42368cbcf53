// A log of the traffic on a simulated bus in the format of the Linux USB monitor's binary
// interface (pcap link type 220, 64-byte event headers), so a test run can be opened in Wireshark
// or decoded with tshark. Every transfer gives a submission event ('S') and a completion event
// ('C'), or an error event ('E') when the host controller refuses it; control events carry the
// setup packet, isochronous ones their packet descriptors ahead of the data.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/usb/urb.h"

namespace plat {

class UsbCapture {
public:
    // Transfer types of the event header.
    enum XferType : uint8_t { kIsochronous = 0, kInterrupt = 1, kControl = 2, kBulk = 3 };

    struct IsoDescriptor {
        int32_t status = 0;  // 0 or a negative errno
        uint32_t offset = 0;
        uint32_t length = 0;
    };

    struct Event {
        uint64_t id = 0;  // the same for a transfer's submission and completion
        char type = 'S';  // 'S' submission, 'C' completion, 'E' submission error
        uint8_t xferType = kControl;
        uint8_t endpoint = 0;  // address with the direction bit
        uint8_t device = 0;
        uint64_t time100ns = 0;  // system time (100 ns since 1601)
        int32_t status = 0;      // -EINPROGRESS on submission, else 0 or a negative errno
        uint32_t length = 0;     // bytes asked for (submission) or moved (completion)
        const USB_DEFAULT_PIPE_SETUP_PACKET* setup = nullptr;
        int32_t interval = 0;    // interrupt and isochronous: frames (microframes at high speed)
        int32_t startFrame = 0;  // isochronous
        int32_t errorCount = 0;  // isochronous: packets that failed
        uint32_t transferFlags = 0;  // kIsoAsap, kDirIn
        std::span<const IsoDescriptor> iso;
        std::span<const uint8_t> data;  // the bytes captured with the event
    };

    // Transfer flags (the Linux URB flags the monitor copies): an isochronous transfer started
    // as soon as possible, and a transfer toward the host.
    static constexpr uint32_t kIsoAsap = 0x0002;
    static constexpr uint32_t kDirIn = 0x0200;

    // errno values the monitor reports.
    static constexpr int32_t kInProgress = -115;  // -EINPROGRESS: submitted
    static constexpr int32_t kStall = -32;        // -EPIPE
    static constexpr int32_t kUnlinked = -2;      // -ENOENT: cancelled
    static constexpr int32_t kShutdown = -108;    // -ESHUTDOWN: device gone
    static constexpr int32_t kProtocol = -71;     // -EPROTO
    static constexpr int32_t kOverflow = -75;     // -EOVERFLOW: more data than room for it
    static constexpr int32_t kNotDone = -18;      // -EXDEV: an isochronous packet that did not
                                                  // (or has not yet) moved
    static constexpr int32_t kTooFar = -27;       // -EFBIG: a start frame out of reach
    static constexpr int32_t kInvalid = -22;      // -EINVAL

    UsbCapture() = default;
    ~UsbCapture();
    UsbCapture(const UsbCapture&) = delete;
    UsbCapture& operator=(const UsbCapture&) = delete;

    // Creates (truncates) the file and writes the pcap header. False when it cannot be opened or
    // the header cannot be written (Error() says why).
    bool Open(const std::string& path, uint16_t busNumber = 1);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

    // Writes the event's record. The first record that cannot be written (a full disk) stops the
    // capture: the file keeps the events before it, and Error() keeps the system's reason.
    void Write(const Event& event);
    // The events written to the file.
    uint64_t EventCount() const { return events_; }
    // The errno of the write that stopped the capture; 0 while every event was written.
    int Error() const { return error_; }

    // The bytes of one event record as written to the file (without the pcap record header).
    static std::vector<uint8_t> Encode(const Event& event, uint16_t busNumber);

    // At most this many data bytes are kept per event.
    static constexpr uint32_t kSnapLength = 65535;

private:
    // Writes both blocks and flushes them; false with error_ set when the file did not take them.
    bool WriteLocked(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second);

    std::mutex lock_;
    std::FILE* file_ = nullptr;
    uint16_t bus_ = 1;
    uint64_t events_ = 0;
    int error_ = 0;
};

}  // namespace plat
