// The headset's HID interface: the buttons that switch its own features and the volume knob,
// reported as HID input reports on an interrupt IN endpoint, and the two LEDs beside the buttons,
// set with output reports. It is the part of the device a HID class driver talks to; the audio
// function never sees it.
//
//   interface 3  HID (no boot protocol), HID descriptor (HID 1.11, one report descriptor),
//                interrupt IN endpoint 0x83 (1 byte, every 10 ms)
//   input report  (1 byte, no report id):
//     bit 0  volume increment (consumer page 0x0C, usage 0xE9)   one report set, one clear per
//     bit 1  volume decrement (consumer page 0x0C, usage 0xEA)   detent of the knob
//     bit 2  surround button      (vendor page 0xFF00, usage 1)  set while held
//     bit 3  noise-cancel button  (vendor page 0xFF00, usage 2)
//   output report (1 byte): bit 0 surround LED, bit 1 noise-cancel LED
//
// Requests: GET_DESCRIPTOR of the HID and report descriptors to the interface, GET_REPORT (input
// and output), SET_REPORT (output), GET_IDLE and SET_IDLE; anything else stalls. The interrupt
// endpoint NAKs while nothing changed.
#pragma once

#include <deque>
#include <span>
#include <vector>

#include "platform/usb/usb_device.h"

namespace sim {

namespace hid {
inline constexpr UCHAR kInterfaceClass = 0x03;
inline constexpr UCHAR kHidDescriptorType = 0x21;
inline constexpr UCHAR kReportDescriptorType = 0x22;
inline constexpr UCHAR kGetReport = 0x01;
inline constexpr UCHAR kGetIdle = 0x02;
inline constexpr UCHAR kSetReport = 0x09;
inline constexpr UCHAR kSetIdle = 0x0A;
inline constexpr UCHAR kInputReport = 0x01;  // high byte of wValue in GET_REPORT / SET_REPORT
inline constexpr UCHAR kOutputReport = 0x02;

// Bits of the input report.
inline constexpr uint8_t kVolumeUpBit = 0x01;
inline constexpr uint8_t kVolumeDownBit = 0x02;
inline constexpr uint8_t kSurroundButtonBit = 0x04;
inline constexpr uint8_t kNoiseCancelButtonBit = 0x08;
// Bits of the output report.
inline constexpr uint8_t kSurroundLedBit = 0x01;
inline constexpr uint8_t kNoiseCancelLedBit = 0x02;
}  // namespace hid

class HidFunction {
public:
    enum class Button { Surround, NoiseCancel };

    // Reports waiting for the host; a host that stops polling loses the oldest, as a device with
    // a small report queue does.
    static constexpr size_t kMaxQueuedReports = 32;

    HidFunction(UCHAR interfaceNumber, UCHAR endpointAddress);

    // The report descriptor and the 9-byte HID descriptor that names it (for the configuration).
    static std::vector<uint8_t> ReportDescriptor();
    static std::vector<uint8_t> HidDescriptor();

    UCHAR InterfaceNumber() const { return interface_; }
    UCHAR EndpointAddress() const { return endpoint_; }

    // A person at the headset: a button pressed and let go (two reports), or the knob turned by
    // `detents` (positive louder), one report with the direction's bit and one without per detent.
    void Click(Button button);
    void Press(Button button);
    void Release(Button button);
    void TurnKnob(int detents);
    uint8_t Leds() const { return leds_; }
    uint8_t State() const { return state_; }
    size_t QueuedReports() const { return queue_.size(); }

    // The device's side of the wire.
    plat::InterruptResult Poll(size_t maxBytes);
    // Class requests to the interface (wIndex low byte = the interface).
    plat::ControlResult ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                     std::span<const uint8_t> outData);
    // GET_DESCRIPTOR to the interface.
    plat::ControlResult DescriptorRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup);
    // A bus reset: reports waiting are gone, the LEDs go dark.
    void Reset();

private:
    void Queue(uint8_t report);

    UCHAR interface_;
    UCHAR endpoint_;
    uint8_t state_ = 0;  // the input report in force
    uint8_t leds_ = 0;
    uint8_t idle_ = 0;
    std::deque<uint8_t> queue_;
};

}  // namespace sim
