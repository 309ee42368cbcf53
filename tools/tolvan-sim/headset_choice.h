// The headset tolvan-sim plugs in: one of the simulated ones (the default, or one named with
// --headset), or one whose descriptors were read from a file (--descriptors), at the speed its
// descriptors show or the one forced with --speed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/debug.h"
#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"
#include "sim/machine/machine.h"

namespace sim {

// A control of a feature unit as the wire names it: unit id, control selector, channel (0 the
// master).
struct ControlAddress {
    UCHAR unit = 0;
    UCHAR selector = 0;
    UCHAR channel = 0;
};

struct HeadsetChoice {
    std::optional<DeviceDescriptors> descriptors;  // none: the one `make` makes
    std::unique_ptr<AudioDevice10> (*make)() = MakeDefaultHeadset;
    StandardDevice::Speed speed = StandardDevice::Speed::FromDescriptors;
    // Controls whose writes the headset stalls (--refuse-writes), as a chip does with a register
    // it will not take; reads still answer.
    std::vector<ControlAddress> refusedWrites;

    std::unique_ptr<AudioDevice10> Make() const;
    // Empty when every refused control is one the headset has; else what is wrong, in words.
    std::string CheckRefusedWrites() const;
};

// --refuse-writes's value: "UNIT:SELECTOR:CHANNEL", three numbers 0 to 255. False for anything
// else.
bool ParseControlAddress(const std::string& text, ControlAddress* address);

// --speed's value: "full" or "high". False for anything else.
bool ParseSpeed(const std::string& text, StandardDevice::Speed* speed);

// The causes the driver gave in its debug output on lines beginning with `prefix` (a device
// refused, a stream refused), without the prefix, joined with "; ".
std::string DriverCauses(const plat::ScopedDebugCapture& debug, const char* prefix);

// Plugs the headset into the machine and returns the start's status. When the driver refuses
// the headset, *refusal says why: the status, and the causes the driver gave in words in its
// debug output ("0xC000009A STATUS_INSUFFICIENT_RESOURCES: feature unit 2 has a volume control
// but no mute").
NTSTATUS PlugHeadset(Machine& machine, std::unique_ptr<AudioDevice10> headset,
                     std::string* refusal);

}  // namespace sim
