/*
 * Walks a usbmon pcap file record by record, either to collect the control requests submitted or
 * to shorten the file to its last whole record. Reading loads the whole file and checks its header
 * first; cutting seeks from one record header to the next and looks at sizes only. Both step by
 * the length stored in each record header and stop at the first record that runs past the end.
 */
#include "tools/tolvan-sim/usb_pcap.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kLinkTypeUsbMmapped = 220;
constexpr size_t kFileHeader = 24;
constexpr size_t kRecordHeader = 16;
// The usbmon event header: type at 8, transfer type at 9, flag_setup at 14, the setup packet at
// 40, the captured length at 36; its data (after any isochronous descriptors) at 64.
constexpr size_t kEventHeader = 64;
constexpr uint8_t kControl = 2;

// Copies because a field may lie unaligned. The caller must have checked that the value lies
// within the bytes.
template <class T>
T Get(const std::vector<uint8_t>& bytes, size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

}  // namespace

bool ReadControlRequests(const std::string& path, std::vector<CapturedRequest>* requests,
                         std::string* error) {
    requests->clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *error = "cannot read " + path;
        return false;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>()};
    // The size test comes first, so the two header reads stay in bounds.
    if (bytes.size() < kFileHeader || Get<uint32_t>(bytes, 0) != kPcapMagic ||
        Get<uint32_t>(bytes, 20) != kLinkTypeUsbMmapped) {
        *error = path + " is not a capture of a USB bus (usbmon pcap)";
        return false;
    }
    for (size_t at = kFileHeader; at + kRecordHeader <= bytes.size();) {
        const size_t length = Get<uint32_t>(bytes, at + 8);
        const size_t event = at + kRecordHeader;
        // The loop condition keeps event within the file, so this subtraction cannot wrap.
        if (length > bytes.size() - event)
            break;  // cut off while it was written
        // Moves on before the filter below, so a skipped record still advances the walk.
        at = event + length;
        if (length < kEventHeader || bytes[event + 8] != 'S' || bytes[event + 9] != kControl ||
            bytes[event + 14] != 0)
            continue;
        CapturedRequest request;
        std::memcpy(&request.setup, bytes.data() + event + 40, sizeof(request.setup));
        // A request whose captured length exceeds its record is kept, with empty data.
        const size_t captured = Get<uint32_t>(bytes, event + 36);
        if ((request.setup.bmRequestType & 0x80) == 0 && captured <= length - kEventHeader)
            request.data.assign(bytes.begin() + long(event + kEventHeader),
                                bytes.begin() + long(event + kEventHeader + captured));
        requests->push_back(std::move(request));
    }
    return true;
}

bool CutToWholeRecords(const std::string& path, uint64_t* records, std::string* error) {
    *records = 0;
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) {
        *error = "cannot read " + path;
        return false;
    }
    const uint64_t size = uint64_t(file.tellg());
    uint64_t end = 0;
    if (size >= kFileHeader) {
        end = kFileHeader;
        std::vector<uint8_t> header(kRecordHeader);
        while (end + kRecordHeader <= size) {
            file.seekg(std::streamoff(end));
            if (!file.read(reinterpret_cast<char*>(header.data()), kRecordHeader))
                break;
            // With 100 bytes, a first record of length 30 ends at 24 + 16 + 30 = 70; a second of
            // length 40 would end at 126, so the cut falls at 70.
            const uint64_t next = end + kRecordHeader + Get<uint32_t>(header, 8);
            if (next > size)
                break;
            end = next;
            ++*records;
        }
    }
    file.close();
    if (end == 0 ? std::remove(path.c_str()) != 0 : truncate(path.c_str(), off_t(end)) != 0) {
        *error = "cannot cut " + path + " to its whole records (" + std::strerror(errno) + ")";
        return false;
    }
    return true;
}

}  // namespace sim
