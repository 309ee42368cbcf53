// The PCM layout of an isochronous audio stream as the device's descriptors set it.
#pragma once

#include <cstdint>

namespace sim {

struct StreamFormat {
    uint8_t channels = 0;
    uint8_t subframeSize = 0;   // bytes per sample
    uint8_t bitResolution = 0;  // significant bits, left-justified in the subframe
    uint32_t rate = 0;

    uint32_t BlockAlign() const { return uint32_t(channels) * subframeSize; }
    bool operator==(const StreamFormat&) const = default;
};

}  // namespace sim
