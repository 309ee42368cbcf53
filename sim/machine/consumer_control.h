// What Windows does with the consumer controls of a HID device: the system keeps the consumer
// collection of every HID interface open, and a press of its Volume Increment or Volume
// Decrement usage (consumer page 0x0C, usages 0xE9 and 0xEA) moves the default playback
// endpoint's volume one step, as the volume keys of a keyboard do: two points of the hundred of
// the system's volume slider, a fiftieth of the endpoint's volume range on each channel. The
// programs that watch endpoint volumes are then told, as the endpoint volume's notification
// tells them on Windows (the gateway server does that part).
//
// The report descriptor says where the usages are. Its short items are read for reports without
// report ids, the layout of the simulated devices; a descriptor with report ids, or without the
// two usages, gives no volume keys. A descriptor is the device's input: every item is bounded by
// what is left of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/ntdef.h"

namespace sim {

class Machine;

struct ConsumerVolumeBits {
    int increment = -1;  // the usage's bit in the input report; -1: the report has none
    int decrement = -1;
    bool Any() const { return increment >= 0 || decrement >= 0; }
};
ConsumerVolumeBits FindConsumerVolumeBits(const std::vector<uint8_t>& reportDescriptor);

// Presses in a stream of input reports: a usage that goes from clear to set is one press.
class ConsumerVolumeKeys {
public:
    explicit ConsumerVolumeKeys(ConsumerVolumeBits bits) : bits_(bits) {}
    // +1 for a press of the increment usage, -1 for one of the decrement usage, 0 else.
    int Take(const std::vector<uint8_t>& report);

private:
    ConsumerVolumeBits bits_;
    bool increment_ = false;
    bool decrement_ = false;
};

// Steps of a volume key across an endpoint's whole volume range.
inline constexpr int kVolumeKeySteps = 50;

// Moves the volume of the endpoint whose wave filter has the link `waveLink` (under any of the
// classes the filter is listed under) by `steps` volume-key steps, negative quieter: every
// channel of the first volume node on the endpoint's path, held inside the node's range.
// STATUS_NOT_FOUND when no endpoint has that filter or its path has no volume node.
NTSTATUS StepEndpointVolume(Machine& machine, const std::u16string& waveLink, int steps);

}  // namespace sim
