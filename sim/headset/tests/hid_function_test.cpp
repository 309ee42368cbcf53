// The default headset's HID interface: its descriptors as a HID class driver reads them, the
// reports its buttons and knob send on the interrupt endpoint, the LEDs its output reports set,
// and the requests it stalls.
#include "sim/headset/hid_function.h"

#include <gtest/gtest.h>

#include "sim/headset/audio_device10.h"
#include "sim/headset/default_headset.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace hs = sim::default_headset;
using Button = sim::HidFunction::Button;

// Bit 7 is the direction (set for device to host), bits 5 and 6 the type (0 standard, 1 class),
// the low bits the recipient. 0xA1 is thus a class request that reads from an interface.
constexpr UCHAR kStdDeviceOut = 0x00, kStdInterfaceIn = 0x81, kClassInterfaceIn = 0xA1,
                kClassInterfaceOut = 0x21;

// `length` goes into the setup packet as wLength, apart from the size of `data`: for a read it is
// the most the host will accept, and `data` stays empty.
plat::ControlResult Control(plat::UsbDevice& d, UCHAR type, UCHAR request, USHORT value,
                            USHORT index, USHORT length, Bytes data = {}) {
    return d.Control({type, request, value, index, length}, data);
}

// A configuration has to be set before the interrupt endpoint answers; after a bus reset alone it
// stalls. EXPECT is used because gtest's ASSERT cannot leave a function that returns a value.
std::unique_ptr<sim::AudioDevice10> ConfiguredHeadset() {
    auto d = sim::MakeDefaultHeadset();
    d->BusReset(false);
    EXPECT_FALSE(Control(*d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0).stalled);
    return d;
}

// Every report waiting on the interrupt endpoint.
std::vector<uint8_t> Drain(sim::AudioDevice10& d) {
    // Each acknowledged poll takes one report off the queue, so the loop ends at the first other
    // handshake and leaves the queue empty for the next caller.
    std::vector<uint8_t> reports;
    for (;;) {
        const plat::InterruptResult r = d.InterruptIn(hs::kHidEndpoint, 1);
        if (r.handshake != plat::Handshake::Ack)
            break;
        EXPECT_EQ(r.data.size(), 1u);
        reports.push_back(r.data.at(0));
    }
    return reports;
}

TEST(HeadsetHid, TheConfigurationNamesTheHidInterfaceAndItsDescriptors) {
    auto d = ConfiguredHeadset();
    const sim::StandardDevice::InterfaceInfo* hid = d->Interface(hs::kHidInterface);
    ASSERT_NE(hid, nullptr);
    const sim::StandardDevice::AltSetting* alt = hid->Current();
    ASSERT_NE(alt, nullptr);
    EXPECT_EQ(alt->descriptor.bInterfaceClass, sim::hid::kInterfaceClass);
    ASSERT_EQ(alt->endpoints.size(), 1u);
    EXPECT_EQ(alt->endpoints[0].address, hs::kHidEndpoint);
    EXPECT_EQ(alt->endpoints[0].Type(), USB_ENDPOINT_TYPE_INTERRUPT);
    EXPECT_EQ(alt->endpoints[0].interval, hs::kHidIntervalMs);
    // The HID descriptor sits between the interface and its endpoint and gives the report
    // descriptor's length.
    ASSERT_FALSE(alt->descriptors.empty());
    const auto& hidDescriptor = alt->descriptors.front();
    ASSERT_EQ(hidDescriptor.size(), 9u);
    EXPECT_EQ(hidDescriptor[1], sim::hid::kHidDescriptorType);
    // The length is a little-endian word at bytes 7 and 8; the shift binds tighter than the or.
    const size_t reportLength = size_t(hidDescriptor[7] | hidDescriptor[8] << 8);

    // 0xFF asks for more than the descriptor should hold, so the size of the answer is the
    // descriptor's own, and a HID descriptor that states another length fails the comparison.
    const auto report =
        Control(*d, kStdInterfaceIn, USB_REQUEST_GET_DESCRIPTOR,
                USHORT(sim::hid::kReportDescriptorType << 8), hs::kHidInterface, 0xFF);
    ASSERT_FALSE(report.stalled);
    EXPECT_EQ(report.data.size(), reportLength);
    EXPECT_EQ(report.data, sim::HidFunction::ReportDescriptor());
    EXPECT_EQ(report.data.back(), 0xC0);  // the collection is closed

    // The audio interfaces have no class descriptors to give this way.
    EXPECT_TRUE(Control(*d, kStdInterfaceIn, USB_REQUEST_GET_DESCRIPTOR,
                        USHORT(sim::hid::kReportDescriptorType << 8), hs::kControlInterface, 0xFF)
                    .stalled);
}

TEST(HeadsetHid, ButtonsAndTheKnobSendTheirReports) {
    auto d = ConfiguredHeadset();
    EXPECT_EQ(d->InterruptIn(hs::kHidEndpoint, 1).handshake, plat::Handshake::Nak);
    sim::HidFunction& hid = *d->Hid();
    // The cases run in turn on one device, so each must end with everything released. A report
    // holds the whole state: 0x01 knob up, 0x02 knob down, 0x04 surround, 0x08 noise cancel.
    const struct {
        const char* what;
        std::function<void()> act;
        std::vector<uint8_t> reports;
    } cases[] = {
        {"surround clicked", [&] { hid.Click(Button::Surround); }, {0x04, 0x00}},
        {"noise cancel clicked", [&] { hid.Click(Button::NoiseCancel); }, {0x08, 0x00}},
        {"surround held, noise cancel clicked",
         [&] {
             // The press sends 0x04, the click adds 0x08 and takes it away again (0x0C, 0x04), and
             // the release sends 0x00.
             hid.Press(Button::Surround);
             hid.Click(Button::NoiseCancel);
             hid.Release(Button::Surround);
         },
         {0x04, 0x0C, 0x04, 0x00}},
        {"knob up two detents", [&] { hid.TurnKnob(2); }, {0x01, 0x00, 0x01, 0x00}},
        {"knob down one detent", [&] { hid.TurnKnob(-1); }, {0x02, 0x00}},
        {"knob turned while a button is held",
         [&] {
             // A detent is a pulse of two reports, bit on and bit off, and the held button stays
             // in both: 0x09, then 0x08.
             hid.Press(Button::NoiseCancel);
             hid.TurnKnob(1);
             hid.Release(Button::NoiseCancel);
         },
         {0x08, 0x09, 0x08, 0x00}},
    };
    for (const auto& c : cases) {
        c.act();
        EXPECT_EQ(Drain(*d), c.reports) << c.what;
    }
    // GET_REPORT answers the state in force.
    hid.Press(Button::Surround);
    // The high byte of wValue is the report type, the low byte the report id, 0 here.
    const auto input = Control(*d, kClassInterfaceIn, sim::hid::kGetReport,
                               USHORT(sim::hid::kInputReport << 8), hs::kHidInterface, 1);
    ASSERT_FALSE(input.stalled);
    EXPECT_EQ(input.data, Bytes{0x04});
}

TEST(HeadsetHid, AHostThatStopsPollingLosesTheOldestReports) {
    auto d = ConfiguredHeadset();
    // Twenty clicks, each a press and a release, offer the queue 40 reports with no poll in
    // between.
    for (int i = 0; i < 20; ++i)
        d->Hid()->Click(i % 2 ? Button::NoiseCancel : Button::Surround);
    const std::vector<uint8_t> reports = Drain(*d);
    ASSERT_EQ(reports.size(), sim::HidFunction::kMaxQueuedReports);
    EXPECT_EQ(reports.back(), 0x00);  // the last release is kept
}

TEST(HeadsetHid, OutputReportsSetTheLedsAndOtherRequestsStall) {
    auto d = ConfiguredHeadset();
    const USHORT output = USHORT(sim::hid::kOutputReport << 8);
    EXPECT_FALSE(
        Control(*d, kClassInterfaceOut, sim::hid::kSetReport, output, hs::kHidInterface, 1, {0x03})
            .stalled);
    EXPECT_EQ(d->Hid()->Leds(), sim::hid::kSurroundLedBit | sim::hid::kNoiseCancelLedBit);
    // Bits without an LED are not kept.
    EXPECT_FALSE(
        Control(*d, kClassInterfaceOut, sim::hid::kSetReport, output, hs::kHidInterface, 1, {0xFE})
            .stalled);
    // 0xFE clears bit 0 and sets the rest; of those only bit 1 has an LED, which leaves 0x02.
    EXPECT_EQ(d->Hid()->Leds(), sim::hid::kNoiseCancelLedBit);
    const auto back =
        Control(*d, kClassInterfaceIn, sim::hid::kGetReport, output, hs::kHidInterface, 1);
    ASSERT_FALSE(back.stalled);
    EXPECT_EQ(back.data, Bytes{sim::hid::kNoiseCancelLedBit});
    // SET_IDLE carries the duration in the high byte of wValue, so 0x0400 reads back as the single
    // byte 0x04.
    EXPECT_FALSE(
        Control(*d, kClassInterfaceOut, sim::hid::kSetIdle, 0x0400, hs::kHidInterface, 0).stalled);
    EXPECT_EQ(Control(*d, kClassInterfaceIn, sim::hid::kGetIdle, 0, hs::kHidInterface, 1).data,
              Bytes{0x04});

    // Each of the first four differs from an accepted request in one respect: length, report type
    // or report id.
    const struct {
        const char* what;
        UCHAR type, request;
        USHORT value, index, length;
        Bytes data;
    } stalls[] = {
        {"two-byte output report",
         kClassInterfaceOut,
         sim::hid::kSetReport,
         output,
         hs::kHidInterface,
         2,
         {1, 2}},
        {"input report set",
         kClassInterfaceOut,
         sim::hid::kSetReport,
         USHORT(sim::hid::kInputReport << 8),
         hs::kHidInterface,
         1,
         {1}},
        {"report id 1",
         kClassInterfaceIn,
         sim::hid::kGetReport,
         USHORT(sim::hid::kInputReport << 8 | 1),
         hs::kHidInterface,
         1,
         {}},
        {"feature report",
         kClassInterfaceIn,
         sim::hid::kGetReport,
         0x0300,
         hs::kHidInterface,
         1,
         {}},
        {"unknown request", kClassInterfaceOut, 0x0B, 0, hs::kHidInterface, 0, {}},
    };
    for (const auto& c : stalls)
        EXPECT_TRUE(Control(*d, c.type, c.request, c.value, c.index, c.length, c.data).stalled)
            << c.what;
    // The refused reports changed nothing. The two-byte one began with 1, which would have lit the
    // surround LED alone.
    EXPECT_EQ(d->Hid()->Leds(), sim::hid::kNoiseCancelLedBit);

    // A bus reset forgets the LEDs and the reports waiting; unconfigured, the endpoint stalls.
    d->Hid()->Click(Button::Surround);
    // The click leaves reports waiting and the noise cancel LED is still lit, so the zeros after
    // the reset show that both were really cleared.
    d->BusReset(false);
    EXPECT_EQ(d->Hid()->Leds(), 0);
    EXPECT_EQ(d->Hid()->QueuedReports(), 0u);
    EXPECT_EQ(d->InterruptIn(hs::kHidEndpoint, 1).handshake, plat::Handshake::Stall);
}

}  // namespace
