// The class 2.0 headset as a host sees it on the wire: its clock's rates, validity and settling,
// the two-bit control bitmaps of its feature units, the selector, the connector control and the
// maker's terminal controls, the valid alternate settings, the 6-byte interrupt messages and the
// feedback its asynchronous playback endpoint sends.
#include "sim/headset/audio_device20.h"

#include <gtest/gtest.h>

#include "sim/headset/default_headset.h"
#include "sim/headset/headset20.h"
#include "sim/headset/tests/fuzz_seed.h"
#include "sim/testing/class20_dongle.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace hs = sim::headset20;

constexpr UCHAR kStdDeviceOut = 0x00, kStdInterfaceOut = 0x01, kClassInterfaceIn = 0xA1,
                kClassInterfaceOut = 0x21;

plat::ControlResult In(plat::UsbDevice& d, UCHAR request, USHORT value, USHORT index,
                       USHORT length) {
    return d.Control({kClassInterfaceIn, request, value, index, length}, {});
}

plat::ControlResult Out(plat::UsbDevice& d, UCHAR type, UCHAR request, USHORT value, USHORT index,
                        Bytes data = {}) {
    return d.Control({type, request, value, index, USHORT(data.size())}, data);
}

std::unique_ptr<sim::AudioDevice20> Configured(bool highSpeed = true, UCHAR playbackAlt = 0) {
    auto d = sim::MakeHeadset20();
    d->BusReset(highSpeed);
    EXPECT_FALSE(Out(*d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0).stalled);
    if (playbackAlt) {
        EXPECT_FALSE(Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, playbackAlt,
                         hs::kPlaybackInterface)
                         .stalled);
    }
    return d;
}

USHORT Entity(UCHAR id) {
    return USHORT(id << 8 | hs::kControlInterface);
}

ULONG Dword(const Bytes& b, size_t at = 0) {
    return ULONG(b.at(at)) | ULONG(b.at(at + 1)) << 8 | ULONG(b.at(at + 2)) << 16 |
           ULONG(b.at(at + 3)) << 24;
}

Bytes Le32(ULONG v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TEST(Headset20, IsAHighSpeedClass20Function) {
    auto d = Configured();
    EXPECT_TRUE(d->IsHighSpeedCapable());
    EXPECT_TRUE(d->IsHighSpeed());
    EXPECT_EQ(d->ControlInterfaceNumber(), hs::kControlInterface);
    EXPECT_EQ(d->StatusEndpoint(), hs::kStatusEndpoint);
    EXPECT_EQ(d->FeedbackEndpoint(hs::kPlaybackEndpoint), hs::kFeedbackEndpoint);
    EXPECT_EQ(d->FeedbackEndpoint(hs::kCaptureEndpoint), 0);
    // Every streaming setting's format is known, at the clock's rate.
    for (const hs::PcmSetting& s : hs::kPcmSettings) {
        ASSERT_FALSE(Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, s.alternate,
                         hs::kPlaybackInterface)
                         .stalled);
        const auto format = d->ActiveFormat(hs::kPlaybackEndpoint);
        ASSERT_TRUE(format) << int(s.alternate);
        EXPECT_EQ(format->channels, s.channels);
        EXPECT_EQ(format->subframeSize, s.subslot);
        EXPECT_EQ(format->bitResolution, s.bits);
        EXPECT_EQ(format->rate, 44100u);
    }
}

// A class 2.0 device known only by its descriptors is taken as high speed unless they rule it
// out; a class 1.0 one only where they need it.
TEST(Class20Dongle, IsHighSpeedUnlessItsDescriptorsRuleItOut) {
    struct Case {
        const char* name;
        sim::DeviceDescriptors descriptors;
        bool high;
    };
    const Case cases[] = {
        {"the dongle", sim_test::Class20DongleDescriptors().Build(), true},
        {"USB 1.10", sim_test::Class20DongleDescriptors().UsbVersion(0x0110).Build(), false},
        {"an endpoint zero of 8 bytes",
         sim_test::Class20DongleDescriptors().MaxPacketSize0(8).Build(), false},
        {"an interrupt endpoint polled every 32 frames",
         sim_test::Class20DongleDescriptors()
             .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 32)
             .Build(),
         false},
        {"a bulk endpoint of 64 bytes",
         sim_test::Class20DongleDescriptors().Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 64, 0).Build(),
         false},
        {"the maker's class 1.0 headset", sim::DefaultHeadsetDescriptors().Build(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::StandardDevice::DescriptorsShowHighSpeed(c.descriptors), c.high);
    }
}

// Its clock answers the rates its one setting carries at the speed it runs at: 49 frames of 32-bit
// stereo a microframe hold up to 384 kHz, a millisecond's up to 48 kHz.
TEST(Class20Dongle, TheClockOffersTheRatesItsSettingCarries) {
    for (const bool high : {true, false}) {
        SCOPED_TRACE(high);
        auto d = sim::MakeAudio20Device(
            sim_test::Class20DongleDescriptors().Build(),
            high ? sim::StandardDevice::Speed::FromDescriptors : sim::StandardDevice::Speed::Full);
        d->BusReset(true);
        ASSERT_FALSE(Out(*d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0).stalled);
        const auto range = In(*d, USB_AUDIO20_RANGE, 0x0100, USHORT(1 << 8 | 0), 256);
        ASSERT_FALSE(range.stalled);
        std::vector<ULONG> rates;
        for (size_t i = 0; i < size_t(range.data[0] | range.data[1] << 8); ++i)
            rates.push_back(Dword(range.data, 2 + 12 * i));
        const std::vector<ULONG> expected =
            high ? std::vector<ULONG>{44100, 48000, 88200, 96000, 176400, 192000, 352800, 384000}
                 : std::vector<ULONG>{44100, 48000};
        EXPECT_EQ(rates, expected);
    }
}

TEST(Headset20, TheClockListsItsRatesAndSettlesAfterAChange) {
    auto d = Configured();
    const USHORT clock = Entity(hs::kClockSource);
    auto range = In(*d, USB_AUDIO20_RANGE, 0x0100, clock, 256);
    ASSERT_FALSE(range.stalled);
    ASSERT_EQ(range.data.size(), 2u + 12 * 6);
    EXPECT_EQ(range.data[0] | range.data[1] << 8, 6);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(Dword(range.data, 2 + 12 * i), sim::AudioDevice20::kDefaultRates[i]);
        EXPECT_EQ(Dword(range.data, 6 + 12 * i), sim::AudioDevice20::kDefaultRates[i]);
        EXPECT_EQ(Dword(range.data, 10 + 12 * i), 0u);
    }
    // A host that reads only the head learns the count.
    EXPECT_EQ(In(*d, USB_AUDIO20_RANGE, 0x0100, clock, 14).data.size(), 14u);

    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, clock, 1).data, Bytes{1});
    EXPECT_FALSE(Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, clock, Le32(96000)).stalled);
    EXPECT_EQ(Dword(In(*d, USB_AUDIO20_CUR, 0x0100, clock, 4).data), 96000u);
    EXPECT_EQ(d->ActiveFormat(hs::kPlaybackEndpoint), std::nullopt);
    EXPECT_EQ(d->SamplingRate(hs::kPlaybackEndpoint), 96000u);
    EXPECT_EQ(d->SamplingRate(hs::kCaptureEndpoint), 96000u);
    // Invalid while it settles, then valid.
    EXPECT_FALSE(d->ClockValid(hs::kClockSource));
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, clock, 1).data, Bytes{0});
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, clock, 1).data, Bytes{0});
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, clock, 1).data, Bytes{1});
    EXPECT_TRUE(d->ClockValid(hs::kClockSource));
    // The same rate again does not unsettle it; a rate it does not offer is refused.
    EXPECT_FALSE(Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, clock, Le32(96000)).stalled);
    EXPECT_TRUE(d->ClockValid(hs::kClockSource));
    EXPECT_TRUE(Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, clock, Le32(32000)).stalled);
    EXPECT_TRUE(
        Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, clock, {0x00, 0x77, 0x01}).stalled);
    EXPECT_EQ(d->ClockRate(hs::kClockSource), 96000u);
}

TEST(Headset20, FeatureUnitControlsFollowTheirTwoBitBitmaps) {
    auto d = Configured();
    const USHORT fu = Entity(hs::kPlaybackFeatureUnit);
    // Volume RANGE: one subrange of words.
    const auto range = In(*d, USB_AUDIO20_RANGE, 0x0201, fu, 8);
    ASSERT_FALSE(range.stalled);
    EXPECT_EQ(range.data, (Bytes{1, 0, 0x00, 0xC0, 0, 0, 0x80, 0}));  // -64 dB, 0 dB, 0.5 dB
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0201, fu, 2).data, (Bytes{0x00, 0xEC}));  // -20 dB
    EXPECT_FALSE(Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0205, fu, {0x80, 0xF6}).stalled);
    EXPECT_EQ(d->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 5),
              -9 * 256 - 128);
    // Mute only on the master; no mute on channel 1, no control 3 anywhere.
    EXPECT_FALSE(Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, fu, {1}).stalled);
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0100, fu, 1).data, Bytes{1});
    EXPECT_TRUE(In(*d, USB_AUDIO20_CUR, 0x0101, fu, 1).stalled);
    EXPECT_TRUE(In(*d, USB_AUDIO20_CUR, 0x0300, fu, 1).stalled);
    EXPECT_TRUE(In(*d, USB_AUDIO20_RANGE, 0x0100, fu, 8).stalled);  // a switch has no range
    EXPECT_TRUE(In(*d, USB_AUDIO20_MEM, 0x0010, fu, 2).stalled);    // no vendor control map

    // A read-only control refuses a write.
    auto readOnly = [] {
        sim::DescriptorBuilder b;
        b.Device(0x1234, 1).UsbVersion(0x0200);
        b.Configuration();
        b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL, 0x20)
            .AcHeader(USB_AUDIO20_BCD_ADC)
            .ClockSource(9, USB_AUDIO20_CLOCK_INTERNAL_FIXED, 0x05)
            .InputTerminal20(1, USB_AUDIO_TERMINAL_USB_STREAMING, 9, 2, 3)
            .FeatureUnit20(2, 1, {USB_AUDIO20_CONTROL_READ(USB_AUDIO_MUTE_CONTROL), 0, 0})
            .OutputTerminal20(3, USB_AUDIO_TERMINAL_SPEAKER, 2, 9);
        return std::make_unique<sim::AudioDevice20>(b.Build());
    }();
    readOnly->BusReset(true);
    ASSERT_FALSE(Out(*readOnly, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0).stalled);
    EXPECT_FALSE(In(*readOnly, USB_AUDIO20_CUR, 0x0100, 0x0200, 1).stalled);
    EXPECT_TRUE(Out(*readOnly, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, 0x0200, {1}).stalled);
    // A fixed clock is read but not set.
    EXPECT_FALSE(In(*readOnly, USB_AUDIO20_CUR, 0x0100, 0x0900, 4).stalled);
    EXPECT_TRUE(
        Out(*readOnly, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, 0x0900, Le32(48000)).stalled);
}

TEST(Headset20, TheVendorControlMapIsReadThroughMemory) {
    auto d = Configured();
    // Length 22 at bytes 16-17; the master's bitmap declares vendor control 2 (0x82) writable.
    Bytes map(22, 0);
    map[16] = 22;
    map[18] = uint8_t(USB_AUDIO20_CONTROL_RW(USB_AUDIO_VOLUME_CONTROL));
    d->SetVendorControlMap(hs::kPlaybackFeatureUnit, map);
    const USHORT fu = Entity(hs::kPlaybackFeatureUnit);
    EXPECT_EQ(In(*d, USB_AUDIO20_MEM, 0x0010, fu, 2).data, (Bytes{22, 0}));
    EXPECT_EQ(In(*d, USB_AUDIO20_MEM, 0x0000, fu, 22).data, map);
    EXPECT_FALSE(Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x8200, fu, {0x00, 0xF6}).stalled);
    EXPECT_EQ(d->ControlValue(hs::kPlaybackFeatureUnit, 0x82, 0), -10 * 256);
    EXPECT_TRUE(In(*d, USB_AUDIO20_CUR, 0x8201, fu, 2).stalled);  // the master's only
}

TEST(Headset20, SelectorTerminalsAndStreamingInterfaces) {
    auto d = Configured();
    const USHORT su = Entity(hs::kRecordingSelector);
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0100, su, 1).data, Bytes{1});
    EXPECT_FALSE(Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, su, {2}).stalled);
    EXPECT_EQ(d->SelectorInput(hs::kRecordingSelector), 2);
    EXPECT_TRUE(Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, su, {3}).stalled);
    EXPECT_TRUE(In(*d, USB_AUDIO20_CUR, 0x0000, su, 1).stalled);

    // The speaker: connector (the cable's channels), type and jacks as class controls.
    const USHORT ot = Entity(hs::kSpeakerTerminal);
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, ot, 6).data, (Bytes{8, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0800, ot, 2).data, (Bytes{0x01, 0x03}));
    EXPECT_EQ(In(*d, USB_AUDIO20_RANGE, 0x0800, ot, 8).data,
              (Bytes{1, 0, 0x01, 0x03, 0x01, 0x03, 0, 0}));
    const auto jacks = In(*d, USB_AUDIO20_CUR, 0x02FF, ot, 9);
    EXPECT_EQ(jacks.data, (Bytes{1, 0xFF, 0, 0, 0, 0x00, 0x10, 0x01, 0x00}));
    // The line input has no connector control; the streaming terminal neither.
    EXPECT_TRUE(In(*d, USB_AUDIO20_CUR, 0x0200, Entity(hs::kLineInputTerminal), 6).stalled);
    EXPECT_TRUE(In(*d, USB_AUDIO20_CUR, 0x0200, Entity(hs::kPlaybackInputTerminal), 6).stalled);

    // Valid alternate settings: at 44.1 kHz all but the 32-bit DSD one (the 64-bit ones are);
    // at 88.2 kHz every one. The capture interface has eight settings, playback nine.
    const auto valid = In(*d, USB_AUDIO20_CUR, 0x0200, hs::kPlaybackInterface, 5);
    EXPECT_EQ(valid.data, (Bytes{2, 0x7F, 0x01}));
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, hs::kCaptureInterface, 5).data, (Bytes{1, 0xFF}));
    ASSERT_FALSE(
        Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, Entity(hs::kClockSource), Le32(88200))
            .stalled);
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, hs::kPlaybackInterface, 5).data,
              (Bytes{2, 0xFF, 0x01}));
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, hs::kCaptureInterface, 5).data, (Bytes{1, 0xFF}));
    // At 96 kHz neither DSD setting.
    ASSERT_FALSE(
        Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, Entity(hs::kClockSource), Le32(96000))
            .stalled);
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, hs::kPlaybackInterface, 5).data,
              (Bytes{2, 0x7F, 0x00}));
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, hs::kCaptureInterface, 5).data, (Bytes{1, 0x7F}));
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0100, hs::kPlaybackInterface, 1).data, Bytes{0});
}

TEST(Headset20, ChangesComeOutAsClass20Messages) {
    auto d = Configured();
    ASSERT_TRUE(d->PlugJack(hs::kMicrophoneTerminal, 0, false));
    ASSERT_TRUE(d->ChangeControl(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 0, -30 * 256));
    ASSERT_TRUE(d->PressButton(sim::AudioDevice10::Button::Mute));
    auto poll = [&] { return d->InterruptIn(hs::kStatusEndpoint, 6); };
    EXPECT_EQ(poll().data, (Bytes{0, 1, 0, 2, 0, hs::kMicrophoneTerminal}));
    EXPECT_EQ(poll().data, (Bytes{0, 1, 0, 2, 0, hs::kPlaybackFeatureUnit}));
    EXPECT_EQ(poll().data, (Bytes{0, 1, 0, 1, 0, hs::kPlaybackFeatureUnit}));
    EXPECT_EQ(poll().handshake, plat::Handshake::Nak);
    // Unplugged, the boom's channel is gone from the connector.
    EXPECT_EQ(In(*d, USB_AUDIO20_CUR, 0x0200, Entity(hs::kMicrophoneTerminal), 6).data,
              (Bytes{0, 0, 0, 0, 0, 0}));
}

// The feedback value: the crystal's rate off by its drift, as 16.16 frames per microframe at
// high speed and 10.14 frames per frame at full speed.
TEST(Headset20, FeedbackReportsTheCrystalsRate) {
    struct Case {
        bool highSpeed;
        ULONG rate;
        double ppm;
        size_t bytes;
        ULONG value;
    };
    const Case cases[] = {
        {true, 48000, 0, 4, 0x60000},
        {true, 44100, 0, 4, 0x58333},      // 5.5125 frames per microframe
        {true, 192000, 500, 4, 0x180312},  // 24.012
        {true, 48000, -500, 4, 0x5FF3B},
        {false, 48000, 0, 3, 0xC0000},
        {false, 44100, 0, 3, 0xB0666},
    };
    for (const Case& c : cases) {
        auto d = Configured(c.highSpeed, 1);
        d->Clock().SetDriftPpm(c.ppm);
        ASSERT_FALSE(Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, Entity(hs::kClockSource),
                         Le32(c.rate))
                         .stalled);
        std::vector<uint8_t> data;
        ASSERT_TRUE(d->IsoIn(hs::kFeedbackEndpoint, {10, 0}, 4, data));
        ASSERT_EQ(data.size(), c.bytes) << c.rate;
        ULONG value = 0;
        for (size_t i = 0; i < data.size(); ++i)
            value |= ULONG(data[i]) << (8 * i);
        EXPECT_EQ(value, c.value) << c.rate << " Hz, " << c.ppm << " ppm";
        EXPECT_NEAR(d->LastFeedbackHz(), c.rate * (1 + c.ppm * 1e-6), 1e-6);
    }
    // Not while the setting with the endpoint is not selected.
    auto idle = Configured(true, 0);
    std::vector<uint8_t> data;
    EXPECT_FALSE(idle->IsoIn(hs::kFeedbackEndpoint, {10, 0}, 4, data));
}

// Once the DAC plays, a FIFO below the level it started at asks for more frames.
TEST(Headset20, FeedbackKeepsTheFifoAtItsStartingLevel) {
    auto d = Configured(true, 1);
    ASSERT_FALSE(
        Out(*d, kClassInterfaceOut, USB_AUDIO20_CUR, 0x0100, Entity(hs::kClockSource), Le32(48000))
            .stalled);
    const std::vector<uint8_t> packet(6 * 4, 0);
    uint64_t microframe = 8;
    // 4 ms of frames start the DAC; then the host sends one frame less per packet than it plays.
    for (int i = 0; i < 32; ++i, ++microframe)
        d->IsoOut(hs::kPlaybackEndpoint, {ULONG(microframe / 8), UCHAR(microframe % 8)}, packet);
    const std::vector<uint8_t> shortPacket(5 * 4, 0);
    for (int i = 0; i < 40; ++i, ++microframe)
        d->IsoOut(hs::kPlaybackEndpoint, {ULONG(microframe / 8), UCHAR(microframe % 8)},
                  shortPacket);
    std::vector<uint8_t> data;
    ASSERT_TRUE(d->IsoIn(hs::kFeedbackEndpoint, {ULONG(microframe / 8), 0}, 4, data));
    const uint64_t level = d->Speaker()->FifoFrames();
    EXPECT_LT(level, 192u);
    EXPECT_NEAR(d->LastFeedbackHz(), 48000 + (192.0 - double(level)) * 0.5, 1e-6);
    EXPECT_GT(d->LastFeedbackHz(), 48000);
}

// The class 2.0 start's fuzz target starts from the headset's configuration.
TEST(Headset20, WritesFuzzSeeds) {
    sim_test::CheckFuzzSeed(sim::Headset20Descriptors().Build().configurations.at(0),
                            "driver/adapter/tests/data/start20", "headset20.bin");
}

}  // namespace
