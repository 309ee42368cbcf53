/*
 * Turns button presses and knob turns into a queue of one-byte input reports and answers a host's
 * HID requests. Held buttons are bits in state_; each event queues a whole report made from it,
 * and Poll hands these out one at a time, oldest first. GET_REPORT reads state_ directly, so it
 * can be ahead of reports still waiting. The LEDs and the idle value come from the host and stay
 * until overwritten or Reset.
 */
#include "sim/headset/hid_function.h"

namespace sim {

using plat::ControlResult;
using plat::Handshake;
using plat::InterruptResult;

namespace {

uint8_t ButtonBit(HidFunction::Button button) {
    return button == HidFunction::Button::Surround ? hid::kSurroundButtonBit
                                                   : hid::kNoiseCancelButtonBit;
}

}  // namespace

HidFunction::HidFunction(UCHAR interfaceNumber, UCHAR endpointAddress)
    : interface_(interfaceNumber), endpoint_(endpointAddress) {}

// Each report has to fill a whole byte: input 2 + 2 + 4 bits, output 2 + 6. Field order sets the
// bit numbers, so it must agree with the masks in namespace hid. Usage page, logical range and
// report size stay in force until changed; usages end with each input or output item, so the LEDs
// state theirs again.
std::vector<uint8_t> HidFunction::ReportDescriptor() {
    return {
        0x05, 0x0C,        // usage page: consumer
        0x09, 0x01,        // usage: consumer control
        0xA1, 0x01,        // collection: application
        0x15, 0x00,        //   logical minimum 0
        0x25, 0x01,        //   logical maximum 1
        0x75, 0x01,        //   report size 1
        0x95, 0x02,        //   report count 2
        0x09, 0xE9,        //   usage: volume increment
        0x09, 0xEA,        //   usage: volume decrement
        0x81, 0x02,        //   input: data, variable, absolute
        0x06, 0x00, 0xFF,  //   usage page: vendor 0xFF00
        0x19, 0x01,        //   usage minimum 1 (surround button)
        0x29, 0x02,        //   usage maximum 2 (noise-cancel button)
        0x95, 0x02,        //   report count 2
        0x81, 0x02,        //   input: data, variable, absolute
        0x95, 0x04,        //   report count 4
        0x81, 0x03,        //   input: constant (padding)
        0x19, 0x01,        //   usage minimum 1 (surround LED)
        0x29, 0x02,        //   usage maximum 2 (noise-cancel LED)
        0x95, 0x02,        //   report count 2
        0x91, 0x02,        //   output: data, variable, absolute
        0x95, 0x06,        //   report count 6
        0x91, 0x03,        //   output: constant (padding)
        0xC0,              // end collection
    };
}

std::vector<uint8_t> HidFunction::HidDescriptor() {
    // Measured from the descriptor itself, so the two cannot disagree; its 48 bytes go out low
    // byte first, as 48, 0.
    const size_t reportLength = ReportDescriptor().size();
    return {9,
            hid::kHidDescriptorType,
            0x11,
            0x01,  // HID 1.11
            0,     // not localised
            1,
            hid::kReportDescriptorType,
            uint8_t(reportLength),
            uint8_t(reportLength >> 8)};
}

void HidFunction::Queue(uint8_t report) {
    if (queue_.size() == kMaxQueuedReports)
        queue_.pop_front();
    queue_.push_back(report);
}

void HidFunction::Press(Button button) {
    state_ |= ButtonBit(button);
    Queue(state_);
}

void HidFunction::Release(Button button) {
    state_ &= uint8_t(~ButtonBit(button));
    Queue(state_);
}

void HidFunction::Click(Button button) {
    Press(button);
    Release(button);
}

// The knob's bit goes into queued reports but not into state_. With surround held, one detent up
// queues 0x05, then 0x04; the clear lets the next detent count as a new one. 17 detents make 34
// reports, so even an empty queue of 32 loses the first detent.
void HidFunction::TurnKnob(int detents) {
    const uint8_t bit = detents > 0 ? hid::kVolumeUpBit : hid::kVolumeDownBit;
    for (int i = 0; i < (detents > 0 ? detents : -detents); ++i) {
        Queue(state_ | bit);
        Queue(state_);
    }
}

InterruptResult HidFunction::Poll(size_t maxBytes) {
    // With no room for a byte, the report stays queued for a later poll.
    if (queue_.empty() || maxBytes == 0)
        return {Handshake::Nak, {}};
    const uint8_t report = queue_.front();
    queue_.pop_front();
    return {Handshake::Ack, {report}};
}

ControlResult HidFunction::ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                        std::span<const uint8_t> outData) {
    const bool in = USB_REQUEST_TYPE_DIRECTION(setup.bmRequestType) == BMREQUEST_DEVICE_TO_HOST;
    const UCHAR reportType = UCHAR(setup.wValue >> 8);
    const UCHAR reportId = UCHAR(setup.wValue);
    // A case that breaks ends in the stall at the bottom with nothing stored. The report id must
    // be 0 because the report descriptor declares none.
    switch (setup.bRequest) {
        case hid::kGetReport:
            if (!in || reportId != 0)
                break;
            if (reportType == hid::kInputReport)
                return ControlResult::In({state_}, setup.wLength);
            if (reportType == hid::kOutputReport)
                return ControlResult::In({leds_}, setup.wLength);
            break;
        case hid::kSetReport:
            if (in || reportId != 0 || reportType != hid::kOutputReport || outData.size() != 1)
                break;
            // Padding bits are dropped: 0xFF is stored as 0x03.
            leds_ = outData[0] & (hid::kSurroundLedBit | hid::kNoiseCancelLedBit);
            return ControlResult::Ack();
        case hid::kGetIdle:
            if (!in)
                break;
            return ControlResult::In({idle_}, setup.wLength);
        case hid::kSetIdle:
            if (in)
                break;
            idle_ = UCHAR(setup.wValue >> 8);
            return ControlResult::Ack();
        default:
            break;
    }
    return ControlResult::Stall();
}

ControlResult HidFunction::DescriptorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup) {
    switch (UCHAR(setup.wValue >> 8)) {
        case hid::kHidDescriptorType:
            return ControlResult::In(HidDescriptor(), setup.wLength);
        case hid::kReportDescriptorType:
            return ControlResult::In(ReportDescriptor(), setup.wLength);
        default:
            return ControlResult::Stall();
    }
}

// A button held across the reset counts as released, and no report is queued to say so.
void HidFunction::Reset() {
    queue_.clear();
    state_ = 0;
    leds_ = 0;
    idle_ = 0;
}

}  // namespace sim
