/*
 * Translates between raw HID input and the headset's buttons by scanning the constant table
 * kButtons, and checks id texts. No state is kept here: the caller remembers the previous report
 * and passes it in. Returned button pointers lead into the table, so they stay valid and their
 * offset from its start is the button's index.
 */
#include "outside/qzhid/hid_buttons.h"

namespace qzhid {

HidButtonRecord RecordOf(const ButtonInfo& button, uint32_t state) {
    HidButtonRecord record{};
    record.buttonId = button.buttonId;
    record.state = state;
    record.endpointType = button.endpointType;
    record.dataFlow = button.dataFlow;
    record.hasState = 1;  // both buttons switch a feature on and off
    return record;
}

const ButtonInfo* ButtonOf(const HidButtonRecord& record) {
    for (const ButtonInfo& button : kButtons)
        if (button.buttonId == record.buttonId)
            return &button;
    return nullptr;
}

std::vector<const ButtonInfo*> Pressed(uint8_t previous, uint8_t report) {
    std::vector<const ButtonInfo*> pressed;
    // Bits set now and clear before: from 0x04 to 0x0C gives 0x0C & 0xFB = 0x08, so the held
    // button is not reported again.
    const uint8_t down = uint8_t(report & ~previous);
    for (const ButtonInfo& button : kButtons)
        if (down & button.reportBit)
            pressed.push_back(&button);
    return pressed;
}

// Characters are checked in order and the first wrong one ends the parse, so a short text is not
// read past its terminator.
std::optional<uint16_t> ParseIdText(const char16_t* text) {
    if (text == nullptr || text[0] != u'0' || (text[1] != u'x' && text[1] != u'X'))
        return std::nullopt;
    uint32_t value = 0;
    for (size_t i = 2; i < 6; ++i) {
        const char16_t c = text[i];
        uint32_t digit;
        if (c >= u'0' && c <= u'9')
            digit = uint32_t(c - u'0');
        else if (c >= u'A' && c <= u'F')
            digit = uint32_t(c - u'A' + 10);
        else if (c >= u'a' && c <= u'f')
            digit = uint32_t(c - u'a' + 10);
        else
            return std::nullopt;
        // Each digit moves the earlier ones up 4 bits: "0x3C77" gives 0x3, 0x3C, 0x3C7, 0x3C77.
        // Four digits fill exactly 16 bits.
        value = value << 4 | digit;
    }
    if (text[6] != 0)
        return std::nullopt;
    return uint16_t(value);
}

}  // namespace qzhid
