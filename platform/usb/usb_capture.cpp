/*
 * Records bus events in a pcap file, flushing after each one. Open creates the file and its
 * 24-byte header; Write then has Encode build a record, puts a 16-byte record header before it and
 * passes both to WriteLocked. Open, Write and Close take lock_, while WriteLocked expects it to be
 * held. A nonzero error_ makes Write drop events until a later Open clears it.
 */
#include "platform/usb/usb_capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace plat {

namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kLinkTypeUsbLinuxMmapped = 220;
constexpr size_t kHeaderSize = 64;
constexpr size_t kIsoDescriptorSize = 16;
// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpoch100ns = 116444736000000000ULL;

template <class T>
void Put(std::vector<uint8_t>& out, size_t at, T value) {
    // There is no bounds check, so out must already be sized to at least at + sizeof(T). Callers
    // name T explicitly because it, not the argument, sets the field's width.
    std::memcpy(out.data() + at, &value, sizeof(T));  // the host is little-endian like the format
}

}  // namespace

UsbCapture::~UsbCapture() {
    Close();
}

bool UsbCapture::Open(const std::string& path, uint16_t busNumber) {
    // Must come before the guard: Close takes lock_ itself, and std::mutex is not recursive.
    Close();
    std::lock_guard guard(lock_);
    events_ = 0;
    errno = 0;
    file_ = std::fopen(path.c_str(), "wb");
    if (!file_) {
        error_ = errno ? errno : EIO;
        return false;
    }
    error_ = 0;
    bus_ = busNumber;
    std::vector<uint8_t> header(24);
    Put<uint32_t>(header, 0, kPcapMagic);
    Put<uint16_t>(header, 4, 2);
    Put<uint16_t>(header, 6, 4);
    Put<int32_t>(header, 8, 0);
    Put<uint32_t>(header, 12, 0);
    Put<uint32_t>(header, 16, kSnapLength + kHeaderSize);
    Put<uint32_t>(header, 20, kLinkTypeUsbLinuxMmapped);
    if (!WriteLocked(header, {})) {
        // Closed directly because lock_ is already held. Removing the file leaves no capture
        // without a whole header, and error_ keeps the reason.
        std::fclose(file_);
        file_ = nullptr;
        std::remove(path.c_str());
        return false;
    }
    return true;
}

bool UsbCapture::WriteLocked(const std::vector<uint8_t>& first,
                             const std::vector<uint8_t>& second) {
    errno = 0;
    // The flush makes a write failure show at the event that caused it rather than at a later one.
    if (std::fwrite(first.data(), 1, first.size(), file_) == first.size() &&
        (second.empty() || std::fwrite(second.data(), 1, second.size(), file_) == second.size()) &&
        std::fflush(file_) == 0)
        return true;
    error_ = errno ? errno : EIO;
    return false;
}

void UsbCapture::Close() {
    std::lock_guard guard(lock_);
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

std::vector<uint8_t> UsbCapture::Encode(const Event& event, uint16_t busNumber) {
    const uint32_t captured = uint32_t(std::min<size_t>(event.data.size(), kSnapLength));
    const size_t isoBytes = event.iso.size() * kIsoDescriptorSize;
    // The zero fill matters: bytes 40 to 47 stay 0 for transfers with neither a setup packet nor
    // isochronous counts. Two descriptors and 100 data bytes give 64 + 32 + 100 = 196 bytes.
    std::vector<uint8_t> out(kHeaderSize + isoBytes + captured, 0);
    // Times before 1970 become 0 instead of wrapping around.
    const uint64_t unix100ns =
        event.time100ns > kUnixEpoch100ns ? event.time100ns - kUnixEpoch100ns : 0;
    Put<uint64_t>(out, 0, event.id);
    out[8] = uint8_t(event.type);
    out[9] = event.xferType;
    out[10] = event.endpoint;
    out[11] = event.device;
    Put<uint16_t>(out, 12, busNumber);
    // flag_setup: 0 when the setup packet is present; flag_data: 0 when data follows, '<' when an
    // IN transfer's data will come with its completion, '>' when an OUT transfer's went with its
    // submission, 'E' on an error event (which carries nothing).
    out[14] = event.setup ? 0 : '-';
    const bool in = (event.endpoint & 0x80) != 0;
    if (event.type == 'E')
        out[15] = 'E';
    else if (captured > 0)
        out[15] = 0;
    else if (event.type == 'S')
        out[15] = in ? '<' : (event.length ? '>' : '=');
    else
        out[15] = in ? '<' : '>';
    Put<int64_t>(out, 16, int64_t(unix100ns / 10000000));
    // The remainder is in 100 ns units, so 12345678 units give 1 second and 234567 microseconds.
    Put<int32_t>(out, 24, int32_t((unix100ns % 10000000) / 10));
    Put<int32_t>(out, 28, event.status);
    Put<uint32_t>(out, 32, event.length);
    Put<uint32_t>(out, 36, captured);
    // Both branches share bytes 40 to 47, and a setup packet takes precedence.
    if (event.setup) {
        std::memcpy(out.data() + 40, event.setup, 8);
    } else if (event.xferType == kIsochronous) {
        Put<int32_t>(out, 40, event.errorCount);
        Put<int32_t>(out, 44, int32_t(event.iso.size()));
    }
    Put<int32_t>(out, 48, event.interval);
    Put<int32_t>(out, 52, event.startFrame);
    Put<uint32_t>(out, 56, event.transferFlags);
    Put<uint32_t>(out, 60, uint32_t(event.iso.size()));
    size_t at = kHeaderSize;
    for (const IsoDescriptor& d : event.iso) {
        Put<int32_t>(out, at, d.status);
        Put<uint32_t>(out, at + 4, d.offset);
        Put<uint32_t>(out, at + 8, d.length);
        // Only 12 of the 16 bytes are filled; the last four stay zero.
        at += kIsoDescriptorSize;
    }
    if (captured)
        std::memcpy(out.data() + at, event.data.data(), captured);
    return out;
}

void UsbCapture::Write(const Event& event) {
    std::lock_guard guard(lock_);
    // Once a write has failed, later events are skipped, so no record follows a gap.
    if (!file_ || error_ != 0)
        return;
    std::vector<uint8_t> record = Encode(event, bus_);
    const uint64_t unix100ns =
        event.time100ns > kUnixEpoch100ns ? event.time100ns - kUnixEpoch100ns : 0;
    std::vector<uint8_t> header(16);
    Put<uint32_t>(header, 0, uint32_t(unix100ns / 10000000));
    Put<uint32_t>(header, 4, uint32_t((unix100ns % 10000000) / 10));
    Put<uint32_t>(header, 8, uint32_t(record.size()));
    Put<uint32_t>(header, 12, uint32_t(record.size()));
    if (WriteLocked(header, record))
        ++events_;
}

}  // namespace plat
