// Reads back a capture of the bus (plat::UsbCapture's usbmon pcap file): the control requests the
// host sent, as a check that what the driver did reached the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/usb/descriptors.h"

namespace sim {

struct CapturedRequest {
    USB_DEFAULT_PIPE_SETUP_PACKET setup{};
    std::vector<uint8_t> data;  // the data stage of a host-to-device request
};

// The control requests submitted in the file, in order. False, with a one-line reason, when the
// file cannot be read or is not such a capture (a truncated last record is dropped).
bool ReadControlRequests(const std::string& path, std::vector<CapturedRequest>* requests,
                         std::string* error);

// Ends a capture whose writing stopped (a full disk) at its last whole record, so that what it
// keeps reads as a capture; with not even the file's header whole, the file is removed. The whole
// records kept; false with a one-line reason when the file cannot be read or cut.
bool CutToWholeRecords(const std::string& path, uint64_t* records, std::string* error);

}  // namespace sim
