// What the button library reads from outside: the server's frames (a HID report pushed among
// them) and the id texts and button records its caller hands it. Any bytes decode to a frame or
// to nothing; a report presses each of the headset's buttons at most once and only on a bit that
// went from clear to set; an id text is four hexadecimal digits after "0x" or no id; a record
// names one of the headset's buttons or none.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "outside/gateway/gateway_wire.h"
#include "outside/qzhid/hid_buttons.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qzhid;
    if (size == 0)
        return 0;
    // As a server frame: the reports it carries, read as the library reads them.
    const std::optional<gateway::ServerFrame> frame = gateway::DecodeServerFrame(data, size);
    uint8_t previous = 0;
    std::vector<uint8_t> reports(data, data + size);
    if (frame && !frame->isResponse && frame->notification.kind == gateway::Push::HidReport)
        reports = frame->notification.data;
    for (uint8_t report : reports) {
        const std::vector<const ButtonInfo*> pressed = Pressed(previous, report);
        if (pressed.size() > kButtonCount)
            abort();
        for (const ButtonInfo* button : pressed)
            if ((report & button->reportBit) == 0 || (previous & button->reportBit) != 0)
                abort();
        previous = report;
    }
    // As an id text of up to 260 characters, always ended within the caller's buffer.
    char16_t text[kIdTextChars] = {};
    std::memcpy(text, data, std::min(size, sizeof(text) - sizeof(char16_t)));
    if (const std::optional<uint16_t> id = ParseIdText(text))
        if (text[0] != u'0' || text[6] != 0)
            abort();
    // As a button record.
    HidButtonRecord record{};
    std::memcpy(&record, data, std::min(size, sizeof(record)));
    if (const ButtonInfo* button = ButtonOf(record))
        if (button->buttonId != record.buttonId)
            abort();
    return 0;
}
