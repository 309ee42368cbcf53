// What the button library knows of the headset it serves: which bit of the HID interface's
// input report is which button, which endpoint's feature each button switches and which LED
// shows that feature's state; and the checks on what reaches the library from outside.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "outside/qzhid/qzhid.h"

namespace qzhid {

struct ButtonInfo {
    uint32_t buttonId;
    uint8_t reportBit;  // of the input report's first byte
    uint8_t ledBit;     // of the output report
    uint32_t endpointType;
    uint32_t dataFlow;
};

// The headset's two buttons: the surround switch acts on its playback, which the configuration
// library lists as the speaker (the headset has no other output), noise cancellation on the
// microphone.
inline constexpr ButtonInfo kButtons[] = {
    {kHidButtonSurround, 0x04, 0x01, 1, 0},
    {kHidButtonNoiseCancel, 0x08, 0x02, 2, 1},
};
inline constexpr size_t kButtonCount = sizeof(kButtons) / sizeof(kButtons[0]);

// The button's record as the library describes it, with the feature's last reported state.
HidButtonRecord RecordOf(const ButtonInfo& button, uint32_t state);
// The button of a record, null when the record's id is none of the headset's.
const ButtonInfo* ButtonOf(const HidButtonRecord& record);

// The buttons that went down between two input reports, in table order: holding a button is one
// press, and a report that only turns the knob presses nothing.
std::vector<const ButtonInfo*> Pressed(uint8_t previous, uint8_t report);

// "0x" and four hexadecimal digits, zero-terminated within the caller's 260-character buffer;
// anything else is not an id.
inline constexpr size_t kIdTextChars = 260;
std::optional<uint16_t> ParseIdText(const char16_t* text);

}  // namespace qzhid
