#include "tools/tolvan-sim/headset_choice.h"

namespace sim {

std::unique_ptr<AudioDevice10> HeadsetChoice::Make() const {
    std::unique_ptr<AudioDevice10> device =
        descriptors ? std::make_unique<AudioDevice10>(*descriptors) : make();
    device->SetSpeed(speed);
    return device;
}

bool ParseSpeed(const std::string& text, StandardDevice::Speed* speed) {
    if (text == "full")
        *speed = StandardDevice::Speed::Full;
    else if (text == "high")
        *speed = StandardDevice::Speed::High;
    else
        return false;
    return true;
}

}  // namespace sim
