// What tolvan-sim shows of the headset's controls: a user-mode client (through the
// device-interface gateway, as the configuration library does) sets the speaker volume and the
// microphone mute with kernel-streaming property requests on the topology filter; the report
// shows them read back, on the device's feature units, in the driver's stored settings, on the
// wire (the bus capture), and back on the headset after it is unplugged and plugged in again.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/kernel/ntddk.h"
#include "platform/usb/usb_capture.h"
#include "sim/headset/audio_device10.h"
#include "sim/machine/machine.h"

namespace sim {

class ControlsCheck {
public:
    // The speaker volume goes to this on both channels (16.16 dB), or to 2 dB less when it is
    // there already; the microphone mute is toggled. PutBack returns both to what they were.
    static constexpr LONG kSpeakerVolume = -12 * 0x10000;
    static constexpr LONG kVolumeStep = -2 * 0x10000;

    // capturePath: the capture the bus writes (read back for the requests on the wire); a
    // capture that stopped (a full disk) leaves the requests on the wire unknown, and the check
    // says so rather than read a missing request as a control the driver keeps in software.
    ControlsCheck(Machine& machine, std::string capturePath, const plat::UsbCapture& capture)
        : machine_(machine), capturePath_(std::move(capturePath)), capture_(capture) {}

    // Sets the controls a configuration client finds for the endpoints (the speaker's volume, the
    // microphone's mute; one the headset lacks is skipped and said so) through the started
    // device's topology filter and reports what came of it: read back, the class requests on the
    // wire, the device's feature units, the stored settings. A control the driver applies in
    // software sends no class request. False when something did not arrive (or the headset has
    // neither control).
    bool SetAndReport();
    // After a replug: whether the new headset and the driver have the values set before, reported
    // (a class 2.0 headset's after it went to sleep and woke, since its function keeps the device's
    // own values when it starts).
    bool ReportRestored();
    // Sets every control SetAndReport changed back to the value it found there, through the
    // driver as a client does, so that the driver stores those again and the next run on this
    // machine finds the headset as this one did (a microphone left muted would record nothing).
    // False when one did not take its value.
    bool PutBack();

private:
    struct Control {
        UCHAR unit = 0, selector = 0, channel = 0;
        LONG wire = 0;  // as the device holds it
    };

    // Whether the headset holds the values set, reported as seen `when`.
    bool ReportValues(const char* when);
    // What the headset's feature unit holds for the control (0 and false when it has none).
    static bool HeadsetValue(AudioDevice10* headset, const Control& c, LONG* value);
    uint64_t OpenTopology();
    ULONG ChannelCount(uint64_t filter, ULONG node, ULONG id);
    // Sets a control's value and reads it back, the read made whether the set was taken or not;
    // *outcome says both ("STATUS, reads back VALUE"). True when the value holds.
    bool SetAndReadBack(uint64_t filter, ULONG id, ULONG node, LONG channel, LONG value,
                        std::string* outcome);
    NTSTATUS Property(uint64_t filter, ULONG id, ULONG flags, ULONG node, LONG channel,
                      LONG* value);
    std::vector<std::pair<std::u16string, std::vector<uint8_t>>> StoredSettings();
    // The feature-unit SET_CUR requests in the capture from request `from` on.
    std::vector<Control> FeatureRequests(size_t from, size_t* total);

    // A value set through the gateway.
    struct DriverValue {
        const char* what;
        ULONG id, node;
        LONG channel, value;
        bool onTheWire;  // the set sent a class request (false: a software control)
        bool read;       // the value before the set was read, and is `found`
        LONG found;
    };

    Machine& machine_;
    std::string capturePath_;
    const plat::UsbCapture& capture_;
    bool captureLost_ = false;  // the capture stopped: the wire is not known
    std::vector<Control> set_;  // what reached the device
    std::vector<DriverValue> driverSet_;
};

}  // namespace sim
