/*
 * Loads a dumped descriptor set in two steps: the file is read into memory under a size bound,
 * then cut into the device descriptor and as many configurations as that descriptor declares. Each
 * length is checked against the bytes left before it is used. The caller's descriptors are
 * assigned only after the last check, so a refused file leaves them as they were.
 */
#include "tools/tolvan-sim/descriptor_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace sim {

namespace {

constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kConfigurationHeaderLength = 9;

bool Fail(std::string* error, std::string reason) {
    *error = std::move(reason);
    return false;
}

// The most a device can answer: its device descriptor and 255 configurations of 65,535 bytes.
constexpr size_t kMaxSetBytes = kDeviceDescriptorLength + 255 * size_t(65535);

// The file's bytes, up to one past the bound: a device file such as /dev/zero never ends, and a
// file longer than a descriptor set can be is refused before it fills the memory.
bool ReadBounded(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    // The error-code overload does not throw; a path that cannot be examined falls through to the
    // open, which reports it.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return Fail(error, path + ": is a folder, not a file of descriptors");
    // Cleared so that the message cannot carry an earlier call's error; EIO stands in when the
    // open sets none.
    errno = 0;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return Fail(error, "cannot read " + path + " (" + std::strerror(errno ? errno : EIO) + ")");
    std::vector<char> chunk(64 * 1024);
    while (bytes->size() <= kMaxSetBytes) {
        file.read(chunk.data(), std::streamsize(chunk.size()));
        bytes->insert(bytes->end(), chunk.begin(), chunk.begin() + file.gcount());
        // The last, short read also fails the stream, so its bytes are appended before this test.
        if (!file)
            break;
    }
    if (bytes->size() > kMaxSetBytes)
        return Fail(error, path + ": longer than the " + std::to_string(kMaxSetBytes) +
                               " bytes a device's descriptors can take");
    // Reaching the end sets only the eof and fail bits; bad means the read itself broke.
    if (file.bad())
        return Fail(error, "cannot read " + path);
    return true;
}

}  // namespace

bool ReadDescriptorFile(const std::string& path, DeviceDescriptors* descriptors,
                        std::string* error) {
    std::vector<uint8_t> bytes;
    if (!ReadBounded(path, &bytes, error))
        return false;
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
        // Cannot wrap: a configuration longer than what is left is refused below, so `at` never
        // passes the end.
        const size_t left = bytes.size() - at;
        if (left < kConfigurationHeaderLength || bytes[at] < kConfigurationHeaderLength ||
            bytes[at + 1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
            return Fail(error, path + ": configuration " + std::to_string(i + 1) + " of " +
                                   std::to_string(count) + " is missing at byte " +
                                   std::to_string(at));
        // Low byte first: 0x20 then 0x01 gives 0x0120, 288 bytes.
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
