/*
 * Turns what the command line chose into a simulated device, and plugs a device into the machine
 * with the driver's answer put into words. The parsers fill the choice, CheckRefusedWrites tries
 * it on a device of its own, and Make then builds the one that PlugHeadset hands over. PlugHeadset
 * listens to the driver's debug output during the start and takes the causes of a refusal from it
 * through DriverCauses.
 */
#include "tools/tolvan-sim/headset_choice.h"

#include <cstring>

#include "driver/device/device_refusal.h"
#include "platform/kernel/debug.h"
#include "sim/headset/headset20.h"

namespace sim {

// Each call builds a new device, and plugging gives it away, so a replug needs another call.
// Without descriptors `make` must not be null.
std::unique_ptr<AudioDevice10> HeadsetChoice::Make() const {
    // A file's class 2.0 device is the class 2.0 model, with the maker's answers when it is the
    // maker's class 2.0 headset.
    std::unique_ptr<AudioDevice10> device = !descriptors ? make()
                                            : IsAudio20Device(*descriptors)
                                                ? MakeAudio20Device(*descriptors, speed)
                                                : std::make_unique<AudioDevice10>(*descriptors);
    device->SetSpeed(speed);
    for (const ControlAddress& control : refusedWrites)
        device->RefuseControlWrites(control.unit, control.selector, control.channel);
    return device;
}

std::string HeadsetChoice::CheckRefusedWrites() const {
    if (refusedWrites.empty())
        return "";
    // This device serves only the lookup and is dropped on return; the first control it lacks ends
    // the check.
    const std::unique_ptr<AudioDevice10> device = Make();
    for (const ControlAddress& control : refusedWrites)
        if (!device->ControlValue(control.unit, control.selector, control.channel))
            return "the headset has no control " + std::to_string(control.selector) +
                   " on channel " + std::to_string(control.channel) + " of unit " +
                   std::to_string(control.unit) + " to refuse writes to";
    return "";
}

bool ParseControlAddress(const std::string& text, ControlAddress* address) {
    UCHAR parts[3] = {};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        // The first two numbers must end at a colon and the third at the end of the text, so "2:2"
        // and "2:2:1:" are both refused.
        const bool separated = i == 2 ? end == text.size() : end < text.size() && text[end] == ':';
        // Checked before std::stoi, which would throw on an empty part or on a number too long for
        // an int.
        if (end == at || end - at > 3 || !separated)
            return false;
        const int value = std::stoi(text.substr(at, end - at));
        if (value > 255)
            return false;
        parts[i] = UCHAR(value);
        // Steps over the colon: in "2:2:1" the parts start at 0, 2 and 4.
        at = end + 1;
    }
    *address = ControlAddress{parts[0], parts[1], parts[2]};
    return true;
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

std::string DriverCauses(const plat::ScopedDebugCapture& debug, const char* prefix) {
    std::string causes;
    const size_t length = std::strlen(prefix);
    for (const std::string& line : debug.Lines()) {
        if (line.compare(0, length, prefix) != 0)
            continue;
        std::string cause = line.substr(length);
        // The line's own ending goes, so that joined causes stay on one line.
        while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r'))
            cause.pop_back();
        causes += (causes.empty() ? "" : "; ") + cause;
    }
    return causes;
}

NTSTATUS PlugHeadset(Machine& machine, std::unique_ptr<AudioDevice10> headset,
                     std::string* refusal) {
    refusal->clear();
    // Must exist before Plug, since the driver gives its causes while the device starts.
    plat::ScopedDebugCapture debug;
    NTSTATUS status = machine.Plug(std::move(headset));
    if (machine.DeviceStarted())
        return status;
    // A plug can report success and still leave no started device; the caller must not get a
    // success status then.
    if (NT_SUCCESS(status))
        status = STATUS_UNSUCCESSFUL;
    const std::string causes = DriverCauses(debug, TOLVAN_REFUSED);
    *refusal = StatusText(status) + ": " + (causes.empty() ? "the driver gave no reason" : causes);
    return status;
}

}  // namespace sim
