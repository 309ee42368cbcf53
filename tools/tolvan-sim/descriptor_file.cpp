#include "tools/tolvan-sim/descriptor_file.h"

#include <fstream>
#include <iterator>
#include <vector>

namespace sim {

namespace {

constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kConfigurationHeaderLength = 9;

bool Fail(std::string* error, std::string reason) {
    *error = std::move(reason);
    return false;
}

}  // namespace

bool ReadDescriptorFile(const std::string& path, DeviceDescriptors* descriptors,
                        std::string* error) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return Fail(error, "cannot read " + path);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    if (bytes.size() < kDeviceDescriptorLength || bytes[0] != kDeviceDescriptorLength ||
        bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE)
        return Fail(error, path + ": does not begin with an 18-byte device descriptor");
    const size_t count = bytes[kDeviceDescriptorLength - 1];  // bNumConfigurations
    if (count == 0)
        return Fail(error, path + ": the device descriptor declares no configuration");
    DeviceDescriptors read;
    read.device.assign(bytes.begin(), bytes.begin() + kDeviceDescriptorLength);
    size_t at = kDeviceDescriptorLength;
    for (size_t i = 0; i < count; ++i) {
        const size_t left = bytes.size() - at;
        if (left < kConfigurationHeaderLength || bytes[at] < kConfigurationHeaderLength ||
            bytes[at + 1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
            return Fail(error, path + ": configuration " + std::to_string(i + 1) + " of " +
                                   std::to_string(count) + " is missing at byte " +
                                   std::to_string(at));
        const size_t total = bytes[at + 2] | bytes[at + 3] << 8;  // wTotalLength
        if (total < kConfigurationHeaderLength || total > left)
            return Fail(error, path + ": configuration " + std::to_string(i + 1) + " declares " +
                                   std::to_string(total) + " bytes, " + std::to_string(left) +
                                   " are left");
        read.configurations.emplace_back(bytes.begin() + at, bytes.begin() + at + total);
        at += total;
    }
    if (at != bytes.size())
        return Fail(error, path + ": " + std::to_string(bytes.size() - at) +
                               " bytes follow the last configuration");
    *descriptors = std::move(read);
    return true;
}

}  // namespace sim
