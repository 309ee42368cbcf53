// A headset's descriptors read from a file holding the bytes a device returns to GET_DESCRIPTOR:
// its 18-byte device descriptor, then every configuration descriptor with all that its
// wTotalLength covers. That is the layout of Linux's /sys/bus/usb/devices/<port>/descriptors, so
// the descriptor set of a real headset can be copied from there and tried on the driver.
#pragma once

#include <string>

#include "sim/headset/descriptor_builder.h"

namespace sim {

// False, with a one-line reason in *error, when the file cannot be read or is not such a set.
bool ReadDescriptorFile(const std::string& path, DeviceDescriptors* descriptors,
                        std::string* error);

}  // namespace sim
