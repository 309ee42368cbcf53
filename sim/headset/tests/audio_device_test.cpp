#include "sim/headset/audio_device10.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <numeric>
#include <optional>

#include "sim/headset/default_headset.h"

namespace {

using Bytes = std::vector<uint8_t>;
using plat::ControlResult;
using sim::AudioDevice10;
namespace hs = sim::default_headset;

constexpr UCHAR kStdDeviceIn = 0x80, kStdDeviceOut = 0x00, kStdInterfaceIn = 0x81,
                kStdInterfaceOut = 0x01, kStdEndpointIn = 0x82, kStdEndpointOut = 0x02,
                kClassInterfaceIn = 0xA1, kClassInterfaceOut = 0x21, kClassEndpointIn = 0xA2,
                kClassEndpointOut = 0x22, kVendorInterfaceIn = 0xC1, kVendorInterfaceOut = 0x41,
                kVendorOtherIn = 0xC3, kVendorDeviceOut = 0x40;

plat::ControlResult In(plat::UsbDevice& d, UCHAR type, UCHAR request, USHORT value, USHORT index,
                       USHORT length) {
    return d.Control({type, request, value, index, length}, {});
}

plat::ControlResult Out(plat::UsbDevice& d, UCHAR type, UCHAR request, USHORT value, USHORT index,
                        Bytes data = {}) {
    return d.Control({type, request, value, index, USHORT(data.size())}, data);
}

// A headset set to configuration 1, and optionally with streaming alternate settings selected.
std::unique_ptr<AudioDevice10> ConfiguredHeadset(UCHAR playbackAlt = 0, UCHAR captureAlt = 0) {
    auto d = sim::MakeDefaultHeadset();
    d->BusReset(false);
    EXPECT_FALSE(Out(*d, kStdDeviceOut, USB_REQUEST_SET_ADDRESS, 5, 0).stalled);
    EXPECT_FALSE(Out(*d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0).stalled);
    if (playbackAlt) {
        EXPECT_FALSE(Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, playbackAlt,
                         hs::kPlaybackInterface)
                         .stalled);
    }
    if (captureAlt) {
        EXPECT_FALSE(
            Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, captureAlt, hs::kCaptureInterface)
                .stalled);
    }
    return d;
}

USHORT Word(const Bytes& b) {
    return USHORT(b.at(0) | b.at(1) << 8);
}

// wIndex of a unit or terminal request on the control interface.
USHORT Entity(UCHAR id) {
    return USHORT(id << 8 | hs::kControlInterface);
}

TEST(HeadsetStandardRequests, GetDescriptorAnswersAreCutToWLength) {
    auto d = sim::MakeDefaultHeadset();
    const Bytes config = d->Descriptors().configurations[0];
    struct Case {
        const char* what;
        USHORT value, index, length;
        bool stalled;
        size_t size;
    };
    const Case cases[] = {
        {"device", 0x0100, 0, 18, false, 18},
        {"device, first 8 bytes", 0x0100, 0, 8, false, 8},
        {"configuration head", 0x0200, 0, 9, false, 9},
        {"whole configuration", 0x0200, 0, 0xFFFF, false, config.size()},
        {"configuration index 1", 0x0201, 0, 9, true, 0},
        {"languages", 0x0300, 0, 255, false, 4},
        {"vendor string", 0x0350, 0x0409, 104, false, 14},
        {"vendor string cut", 0x0350, 0x0409, 4, false, 4},
        {"no string at 0x32", 0x0332, 0x0409, 104, true, 0},
        {"product", 0x0302, 0x0409, 256, false, 2 + 2 * 13},
        {"no qualifier at full speed", 0x0600, 0, 10, true, 0},
        {"class descriptor type", 0x2100, 0, 9, true, 0},
    };
    for (const Case& c : cases) {
        plat::ControlResult r =
            In(*d, kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR, c.value, c.index, c.length);
        EXPECT_EQ(r.stalled, c.stalled) << c.what;
        EXPECT_EQ(r.data.size(), c.size) << c.what;
    }
    EXPECT_EQ(In(*d, kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 0xFFFF).data, config);
    EXPECT_EQ(In(*d, kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR, 0x0300, 0, 255).data,
              (Bytes{4, 3, 0x09, 0x04}));
    EXPECT_EQ(In(*d, kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR, 0x0350, 0x0409, 104).data,
              (Bytes{14, 3, 'Q', 0, 'Z', 0, 'F', 0, '6', 0, '0', 0, '1', 0}));
    // The wrong direction is a protocol error.
    EXPECT_TRUE(Out(*d, kStdDeviceOut, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0).stalled);
}

TEST(HeadsetStandardRequests, ConfigurationInterfacesAndStatus) {
    auto d = sim::MakeDefaultHeadset();
    d->BusReset(false);
    EXPECT_EQ(In(*d, kStdDeviceIn, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1).data, Bytes{0});
    EXPECT_TRUE(In(*d, kStdInterfaceIn, USB_REQUEST_GET_INTERFACE, 0, 1, 1).stalled);
    EXPECT_TRUE(In(*d, kClassInterfaceIn, USB_AUDIO_GET_CUR, 0x0100, Entity(2), 1).stalled);
    EXPECT_TRUE(Out(*d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 2, 0).stalled);
    EXPECT_FALSE(Out(*d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0).stalled);
    EXPECT_EQ(In(*d, kStdDeviceIn, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1).data, Bytes{1});

    EXPECT_EQ(In(*d, kStdInterfaceIn, USB_REQUEST_GET_INTERFACE, 0, 1, 1).data, Bytes{0});
    EXPECT_FALSE(Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 1, 1).stalled);
    EXPECT_EQ(In(*d, kStdInterfaceIn, USB_REQUEST_GET_INTERFACE, 0, 1, 1).data, Bytes{1});
    EXPECT_TRUE(Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 2, 1).stalled);  // no alt 2
    EXPECT_TRUE(
        Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 0, 4).stalled);  // no interface 4

    EXPECT_EQ(In(*d, kStdDeviceIn, USB_REQUEST_GET_STATUS, 0, 0, 2).data, (Bytes{0, 0}));
    EXPECT_EQ(In(*d, kStdInterfaceIn, USB_REQUEST_GET_STATUS, 0, 2, 2).data, (Bytes{0, 0}));
    EXPECT_FALSE(
        Out(*d, kStdDeviceOut, USB_REQUEST_SET_FEATURE, USB_FEATURE_REMOTE_WAKEUP, 0).stalled);
    EXPECT_EQ(In(*d, kStdDeviceIn, USB_REQUEST_GET_STATUS, 0, 0, 2).data, (Bytes{2, 0}));
    // Halting the playback endpoint, which alternate setting 1 carries.
    EXPECT_FALSE(Out(*d, kStdEndpointOut, USB_REQUEST_SET_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x01)
                     .stalled);
    EXPECT_EQ(In(*d, kStdEndpointIn, USB_REQUEST_GET_STATUS, 0, 0x01, 2).data, (Bytes{1, 0}));
    EXPECT_FALSE(
        Out(*d, kStdEndpointOut, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x01)
            .stalled);
    EXPECT_EQ(In(*d, kStdEndpointIn, USB_REQUEST_GET_STATUS, 0, 0x01, 2).data, (Bytes{0, 0}));
    EXPECT_TRUE(
        In(*d, kStdEndpointIn, USB_REQUEST_GET_STATUS, 0, 0x82, 2).stalled);  // alt 0 selected

    d->BusReset(false);
    EXPECT_FALSE(d->IsConfigured());
    EXPECT_EQ(In(*d, kStdDeviceIn, USB_REQUEST_GET_CONFIGURATION, 0, 0, 1).data, Bytes{0});
    EXPECT_TRUE(d->Control({kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0, 2}, {}).stalled)
        << "an OUT data stage shorter than wLength is refused";
}

TEST(HeadsetFeatureUnit, VolumeStaysWithinMinMaxRes) {
    auto d = ConfiguredHeadset();
    const USHORT volumeLeft = USB_AUDIO_VOLUME_CONTROL << 8 | 1;
    const USHORT unit = Entity(hs::kPlaybackFeatureUnit);
    EXPECT_EQ(Word(In(*d, kClassInterfaceIn, USB_AUDIO_GET_MIN, volumeLeft, unit, 2).data),
              0xC000);  // -64 dB
    EXPECT_EQ(Word(In(*d, kClassInterfaceIn, USB_AUDIO_GET_MAX, volumeLeft, unit, 2).data), 0x0000);
    EXPECT_EQ(Word(In(*d, kClassInterfaceIn, USB_AUDIO_GET_RES, volumeLeft, unit, 2).data), 0x0080);
    EXPECT_EQ(Word(In(*d, kClassInterfaceIn, USB_AUDIO_GET_CUR, volumeLeft, unit, 2).data),
              0xEC00);  // -20 dB

    struct Case {
        USHORT set, expected;
        const char* what;
    };
    const Case cases[] = {
        {0xFB00, 0xFB00, "-5 dB is on the grid"},
        {0x0300, 0x0000, "+3 dB is clamped to the maximum"},
        {0xBA00, 0xC000, "-70 dB is clamped to the minimum"},
        {0xFAB3, 0xFA80, "-5.3 dB snaps to the nearest 0.5 dB step"},
        {0x8000, 0x8000, "silence is kept"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Out(*d, kClassInterfaceOut, USB_AUDIO_SET_CUR, volumeLeft, unit,
                         {UCHAR(c.set), UCHAR(c.set >> 8)})
                         .stalled)
            << c.what;
        EXPECT_EQ(Word(In(*d, kClassInterfaceIn, USB_AUDIO_GET_CUR, volumeLeft, unit, 2).data),
                  c.expected)
            << c.what;
    }
    // The right channel is its own control.
    EXPECT_EQ(d->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2), -20 * 256);
    EXPECT_EQ(In(*d, kClassInterfaceIn, USB_AUDIO_GET_CUR, volumeLeft, unit, 1).data.size(), 1u);

    const USHORT mute = USB_AUDIO_MUTE_CONTROL << 8;
    EXPECT_FALSE(Out(*d, kClassInterfaceOut, USB_AUDIO_SET_CUR, mute, unit, {1}).stalled);
    EXPECT_EQ(In(*d, kClassInterfaceIn, USB_AUDIO_GET_CUR, mute, unit, 1).data, Bytes{1});
    const USHORT agc = USB_AUDIO_AUTOMATIC_GAIN_CONTROL << 8;
    EXPECT_FALSE(
        Out(*d, kClassInterfaceOut, USB_AUDIO_SET_CUR, agc, Entity(hs::kMicrophoneFeatureUnit), {1})
            .stalled);
    EXPECT_EQ(d->ControlValue(hs::kMicrophoneFeatureUnit, USB_AUDIO_AUTOMATIC_GAIN_CONTROL, 0), 1);

    struct Refused {
        UCHAR type, request;
        USHORT value, index;
        Bytes data;
        const char* what;
    };
    const Refused refused[] = {
        {kClassInterfaceIn,
         USB_AUDIO_GET_CUR,
         USB_AUDIO_VOLUME_CONTROL << 8,
         unit,
         {},
         "no master volume"},
        {kClassInterfaceIn,
         USB_AUDIO_GET_CUR,
         USB_AUDIO_MUTE_CONTROL << 8 | 1,
         unit,
         {},
         "no mute on channel 1"},
        {kClassInterfaceIn,
         USB_AUDIO_GET_CUR,
         USB_AUDIO_VOLUME_CONTROL << 8 | 3,
         unit,
         {},
         "no channel 3"},
        {kClassInterfaceIn, USB_AUDIO_GET_MIN, mute, unit, {}, "mute has no range"},
        {kClassInterfaceIn, USB_AUDIO_GET_CUR, USB_AUDIO_BASS_CONTROL << 8, unit, {}, "no bass"},
        {kClassInterfaceOut, USB_AUDIO_SET_CUR, volumeLeft, unit, {0}, "one byte for a volume"},
        {kClassInterfaceOut, USB_AUDIO_SET_MIN, volumeLeft, unit, {0, 0}, "ranges are fixed"},
        {kClassInterfaceIn, USB_AUDIO_GET_MEM, volumeLeft, unit, {}, "no memory"},
        {kClassInterfaceIn,
         USB_AUDIO_GET_CUR,
         volumeLeft,
         USHORT(hs::kPlaybackFeatureUnit << 8 | 1),
         {},
         "another interface"},
        {kClassInterfaceIn, USB_AUDIO_GET_CUR, volumeLeft, Entity(9), {}, "no unit 9"},
        {kClassInterfaceIn,
         USB_AUDIO_GET_CUR,
         0x0100,
         Entity(hs::kHeadphoneTerminal),
         {},
         "terminal copy protect"},
    };
    for (const Refused& r : refused) {
        plat::ControlResult result = (r.type & 0x80)
                                         ? In(*d, r.type, r.request, r.value, r.index, 2)
                                         : Out(*d, r.type, r.request, r.value, r.index, r.data);
        EXPECT_TRUE(result.stalled) << r.what;
    }
}

TEST(HeadsetSelectorUnit, InputsAreOneBased) {
    sim::DescriptorBuilder b;
    b.Device(1, 1).Configuration();
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(1, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
        .InputTerminal(4, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 1, 0)
        .SelectorUnit(7, {1, 4})
        .OutputTerminal(8, USB_AUDIO_TERMINAL_USB_STREAMING, 7);
    AudioDevice10 d(b.Build());
    d.BusReset(false);
    ASSERT_FALSE(Out(d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0).stalled);
    const USHORT unit = USHORT(7 << 8);
    EXPECT_EQ(In(d, kClassInterfaceIn, USB_AUDIO_GET_CUR, 0, unit, 1).data, Bytes{1});
    EXPECT_EQ(In(d, kClassInterfaceIn, USB_AUDIO_GET_MIN, 0, unit, 1).data, Bytes{1});
    EXPECT_EQ(In(d, kClassInterfaceIn, USB_AUDIO_GET_MAX, 0, unit, 1).data, Bytes{2});
    EXPECT_FALSE(Out(d, kClassInterfaceOut, USB_AUDIO_SET_CUR, 0, unit, {2}).stalled);
    EXPECT_EQ(d.SelectorInput(7), 2);
    EXPECT_TRUE(Out(d, kClassInterfaceOut, USB_AUDIO_SET_CUR, 0, unit, {3}).stalled);
    EXPECT_TRUE(Out(d, kClassInterfaceOut, USB_AUDIO_SET_CUR, 0, unit, {0}).stalled);
    EXPECT_TRUE(In(d, kClassInterfaceIn, USB_AUDIO_GET_CUR, 0x0100, unit, 1).stalled);
    EXPECT_EQ(d.SelectorInput(7), 2);
}

TEST(HeadsetEndpoint, SamplingFrequencyOfTheActiveSetting) {
    auto d = ConfiguredHeadset();
    const USHORT rate = USB_AUDIO_SAMPLING_FREQ_CONTROL << 8;
    EXPECT_TRUE(In(*d, kClassEndpointIn, USB_AUDIO_GET_CUR, rate, hs::kPlaybackEndpoint, 3).stalled)
        << "alternate setting 0 has no endpoint";
    ASSERT_FALSE(
        Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 1, hs::kPlaybackInterface).stalled);
    EXPECT_EQ(In(*d, kClassEndpointIn, USB_AUDIO_GET_CUR, rate, hs::kPlaybackEndpoint, 3).data,
              (Bytes{0x80, 0xBB, 0x00}));
    EXPECT_FALSE(Out(*d, kClassEndpointOut, USB_AUDIO_SET_CUR, rate, hs::kPlaybackEndpoint,
                     {0x44, 0xAC, 0x00})
                     .stalled);
    EXPECT_EQ(d->SamplingRate(hs::kPlaybackEndpoint), 44100u);
    EXPECT_EQ(d->ActiveFormat(hs::kPlaybackEndpoint), (sim::StreamFormat{2, 2, 16, 44100}));
    EXPECT_TRUE(Out(*d, kClassEndpointOut, USB_AUDIO_SET_CUR, rate, hs::kPlaybackEndpoint,
                    {0x00, 0x7D, 0x00})
                    .stalled)
        << "32000 Hz is not offered";
    EXPECT_EQ(In(*d, kClassEndpointIn, USB_AUDIO_GET_MIN, rate, hs::kPlaybackEndpoint, 3).data,
              (Bytes{0x44, 0xAC, 0x00}));
    EXPECT_EQ(In(*d, kClassEndpointIn, USB_AUDIO_GET_MAX, rate, hs::kPlaybackEndpoint, 3).data,
              (Bytes{0x80, 0xBB, 0x00}));
    EXPECT_TRUE(In(*d, kClassEndpointIn, USB_AUDIO_GET_CUR, USB_AUDIO_PITCH_CONTROL << 8,
                   hs::kPlaybackEndpoint, 1)
                    .stalled);

    ASSERT_FALSE(
        Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 1, hs::kCaptureInterface).stalled);
    EXPECT_TRUE(Out(*d, kClassEndpointOut, USB_AUDIO_SET_CUR, rate, hs::kCaptureEndpoint,
                    {0x44, 0xAC, 0x00})
                    .stalled);
    EXPECT_EQ(d->SamplingRate(hs::kCaptureEndpoint), 48000u);
}

TEST(HeadsetVendorRequests, TerminalTypeJacksAndPresence) {
    auto d = ConfiguredHeadset();
    const USHORT headphones = Entity(hs::kHeadphoneTerminal);
    EXPECT_EQ(In(*d, kVendorInterfaceIn, 0x81, 0x0800, headphones, 2).data, (Bytes{0x02, 0x03}));
    EXPECT_EQ(In(*d, kVendorInterfaceIn, 0x86, 0x0800, headphones, 2).data, (Bytes{1, 0}));
    EXPECT_EQ(In(*d, kVendorInterfaceIn, 0x86, 0x0800, headphones, 8).data,
              (Bytes{1, 0, 0x02, 0x03, 0, 0, 0, 0}));
    // One jack: channels 1 and 2, black, 3.5 mm, always connected.
    EXPECT_EQ(In(*d, kVendorInterfaceIn, 0x81, 0x02FF, headphones, 9).data,
              (Bytes{1, 0x03, 0, 0, 0, 0x00, 0x11, 0x01, 0x00}));
    EXPECT_EQ(In(*d, kVendorInterfaceIn, 0x81, 0x02FF, headphones, 1).data, Bytes{1});
    EXPECT_EQ(In(*d, kVendorInterfaceIn, 0x81, 0x0200, headphones, 6).data,
              (Bytes{0, 3, 0, 0, 0, 0}));
    EXPECT_FALSE(Out(*d, kVendorInterfaceOut, 0x81, 0x0800, headphones, {0x02, 0x03}).stalled);
    EXPECT_TRUE(Out(*d, kVendorInterfaceOut, 0x81, 0x0800, headphones, {0x05, 0x06}).stalled)
        << "S/PDIF is not a type this terminal accepts";
    EXPECT_TRUE(
        In(*d, kVendorInterfaceIn, 0x81, 0x0800, Entity(hs::kPlaybackInputTerminal), 2).stalled)
        << "no vendor answers for the streaming terminal";
    EXPECT_TRUE(In(*d, kVendorInterfaceIn, 0x82, 0x0800, headphones, 2).stalled);

    // A terminal that accepts three types: the jacks follow the type in force.
    sim::DescriptorBuilder b = sim::DefaultHeadsetDescriptors();
    AudioDevice10 multi(b.Build());
    sim::Jack hp{0x3, 1, 1, 0, 0, false}, left{0x1, 4, 2, 0, 0, false},
        right{0x2, 5, 2, 0, 0, false};
    sim::Jack optical{0x3, 0, 0x11, 0, 0, true};
    ASSERT_TRUE(multi.DeclareVendorTerminal(hs::kHeadphoneTerminal,
                                            {{USB_AUDIO_TERMINAL_HEADPHONES, {hp}},
                                             {USB_AUDIO_TERMINAL_SPEAKER, {left, right}},
                                             {USB_AUDIO_TERMINAL_SPDIF_INTERFACE, {optical}}},
                                            0));
    EXPECT_FALSE(multi.DeclareVendorTerminal(hs::kPlaybackFeatureUnit, {{0x0301, {}}}, 0))
        << "not a terminal";
    // The host takes a terminal that lists one type as its descriptor's type, so a device in force
    // as another would contradict itself.
    EXPECT_FALSE(multi.DeclareVendorTerminal(hs::kHeadphoneTerminal,
                                             {{USB_AUDIO_TERMINAL_SPEAKER, {left, right}}}, 0))
        << "speaker only, on a headphone terminal";
    multi.BusReset(false);
    ASSERT_FALSE(Out(multi, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0).stalled);
    EXPECT_EQ(
        In(multi, kVendorInterfaceIn, 0x86, 0x0800, headphones, 20).data,
        (Bytes{3, 0, 0x02, 0x03, 0, 0, 0, 0, 0x01, 0x03, 0, 0, 0, 0, 0x05, 0x06, 0, 0, 0, 0}));
    ASSERT_FALSE(Out(multi, kVendorInterfaceOut, 0x81, 0x0800, headphones, {0x01, 0x03}).stalled);
    EXPECT_EQ(multi.CurrentTerminalType(hs::kHeadphoneTerminal), USB_AUDIO_TERMINAL_SPEAKER);
    const Bytes jacks = In(multi, kVendorInterfaceIn, 0x81, 0x02FF, headphones, 17).data;
    ASSERT_EQ(jacks.size(), 17u);
    EXPECT_EQ(jacks[0], 2);
    EXPECT_EQ(jacks[1], 0x1);
    EXPECT_EQ(jacks[9], 0x2);
    EXPECT_EQ(jacks[15], 0x02);  // connection type of the right speaker jack

    // Configuration bytes of the chip, read through the "other" recipient.
    d->SetVendorRegister(2, 0x51, 0, {0x5A});
    EXPECT_EQ(In(*d, kVendorOtherIn, 2, 0x51, 0, 1).data, Bytes{0x5A});
    EXPECT_TRUE(In(*d, kVendorOtherIn, 0, 0x1A, 0, 1).stalled);
}

TEST(HeadsetRequests, UnknownRequestsStall) {
    auto d = ConfiguredHeadset(1, 1);
    struct Case {
        UCHAR type, request;
        USHORT value, index;
        const char* what;
    };
    const Case cases[] = {
        {kStdEndpointIn, USB_REQUEST_SYNC_FRAME, 0, 0x01, "synch frame"},
        {kStdDeviceIn, 0x42, 0, 0, "undefined standard request"},
        {kClassInterfaceIn, USB_AUDIO_GET_STAT, 0, Entity(2), "status request"},
        {kClassInterfaceIn, USB_AUDIO_GET_CUR, 0x0100, hs::kPlaybackInterface,
         "streaming interface"},
        {kVendorDeviceOut, 7, 1, 0, "another maker's streaming switch"},
        {0xE0, 0x01, 0, 0, "reserved request type"},
        {0xA0, USB_AUDIO_GET_CUR, 0x0100, 0, "class request to the device"},
    };
    for (const Case& c : cases) {
        plat::ControlResult r = (c.type & 0x80) ? In(*d, c.type, c.request, c.value, c.index, 2)
                                                : Out(*d, c.type, c.request, c.value, c.index);
        EXPECT_TRUE(r.stalled) << c.what;
    }
    // The log keeps every request with its answer.
    ASSERT_FALSE(d->ControlLog().empty());
    EXPECT_EQ(d->ControlLog().back().setup.bmRequestType, 0xA0);
    EXPECT_TRUE(d->ControlLog().back().result.stalled);
}

TEST(HeadsetInterrupt, StatusWordsComeOutInOrder) {
    auto d = ConfiguredHeadset();
    EXPECT_EQ(d->InterruptIn(hs::kStatusEndpoint, 2).handshake, plat::Handshake::Nak);
    EXPECT_EQ(d->InterruptIn(0x82, 2).handshake, plat::Handshake::Stall);

    EXPECT_TRUE(d->PlugJack(hs::kMicrophoneTerminal, 0, false));
    EXPECT_TRUE(d->PressButton(AudioDevice10::Button::VolumeUp));
    EXPECT_TRUE(d->PressButton(AudioDevice10::Button::MicrophoneMute));
    EXPECT_TRUE(d->ChangeControl(hs::kPlaybackFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0, 1));
    EXPECT_FALSE(d->PlugJack(hs::kPlaybackInputTerminal, 0, true));
    EXPECT_EQ(d->PendingStatus(), 4u);

    const UCHAR expected[] = {hs::kMicrophoneTerminal, hs::kPlaybackFeatureUnit,
                              hs::kMicrophoneFeatureUnit, hs::kPlaybackFeatureUnit};
    for (UCHAR originator : expected) {
        plat::InterruptResult r = d->InterruptIn(hs::kStatusEndpoint, 2);
        ASSERT_EQ(r.handshake, plat::Handshake::Ack);
        EXPECT_EQ(r.data, (Bytes{0x80, originator}));
    }
    EXPECT_EQ(d->InterruptIn(hs::kStatusEndpoint, 2).handshake, plat::Handshake::Nak);

    // What the events did to the device.
    EXPECT_EQ(d->Presence(hs::kMicrophoneTerminal), 0);
    EXPECT_EQ(d->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 1),
              -20 * 256 + 128);
    EXPECT_EQ(d->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 2),
              -20 * 256 + 128);
    EXPECT_EQ(d->ControlValue(hs::kMicrophoneFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);
    EXPECT_EQ(d->ControlValue(hs::kPlaybackFeatureUnit, USB_AUDIO_MUTE_CONTROL, 0), 1);

    // A halted endpoint stalls until cleared; a bus reset drops what was queued.
    d->PlugJack(hs::kMicrophoneTerminal, 0, true);
    ASSERT_FALSE(Out(*d, kStdEndpointOut, USB_REQUEST_SET_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                     hs::kStatusEndpoint)
                     .stalled);
    EXPECT_EQ(d->InterruptIn(hs::kStatusEndpoint, 2).handshake, plat::Handshake::Stall);
    d->BusReset(false);
    EXPECT_EQ(d->PendingStatus(), 0u);
    EXPECT_EQ(d->Presence(hs::kMicrophoneTerminal), 1);
}

TEST(HeadsetIsochronous, SpeakerRecordsBytesAndFrames) {
    auto d = ConfiguredHeadset();
    Bytes packet(192);
    EXPECT_FALSE(d->IsoOut(hs::kPlaybackEndpoint, {10, 0}, packet))
        << "alternate setting 0 is selected";
    ASSERT_FALSE(
        Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 1, hs::kPlaybackInterface).stalled);

    Bytes sent;
    for (ULONG frame = 100; frame < 1100; ++frame) {
        // 44.1 kHz-like pattern: every tenth packet one frame longer.
        Bytes p(frame % 10 == 9 ? 180 : 176);
        for (size_t i = 0; i < p.size(); ++i)
            p[i] = UCHAR(frame * 7 + i);
        ASSERT_TRUE(d->IsoOut(hs::kPlaybackEndpoint, {frame, 0}, p));
        sent.insert(sent.end(), p.begin(), p.end());
    }
    EXPECT_FALSE(d->IsoOut(hs::kPlaybackEndpoint, {1100, 0}, Bytes(197, 0)))
        << "larger than wMaxPacketSize";
    EXPECT_FALSE(d->IsoOut(hs::kCaptureEndpoint, {1100, 0}, packet));

    const sim::SpeakerSink& speaker = *d->Speaker();
    EXPECT_EQ(speaker.Data(), sent);
    ASSERT_EQ(speaker.Packets().size(), 1000u);
    for (size_t i = 0; i < speaker.Packets().size(); ++i) {
        ASSERT_EQ(speaker.Packets()[i].time.frame, 100 + i);
        ASSERT_EQ(speaker.Packets()[i].alternateSetting, 1);
    }
    EXPECT_EQ(speaker.Packets()[0].format, (sim::StreamFormat{2, 2, 16, 48000}));
    EXPECT_EQ(speaker.FramesReceived(), 44100u);

    ASSERT_FALSE(
        Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 0, hs::kPlaybackInterface).stalled);
    EXPECT_FALSE(d->IsoOut(hs::kPlaybackEndpoint, {1101, 0}, packet));
}

// A speaker of each synchronisation type, configured, its DAC playing 48 kHz.
std::unique_ptr<AudioDevice10> ConfiguredSpeaker(UCHAR synchronization) {
    auto d = sim::MakeDefaultHeadsetWithSpeakerSync(synchronization);
    d->BusReset(false);
    EXPECT_FALSE(Out(*d, kStdDeviceOut, USB_REQUEST_SET_ADDRESS, 5, 0).stalled);
    EXPECT_FALSE(Out(*d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0).stalled);
    EXPECT_FALSE(
        Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 1, hs::kPlaybackInterface).stalled);
    return d;
}

TEST(HeadsetIsochronous, TheDacIsClockedAsItsEndpointsSynchronisationSays) {
    // 30 s of packets, one every millisecond of bus time, from a host that sends 48 frames a
    // millisecond and, for `hostPpm`, one frame more (or less) every so often. The DAC fills 4 ms
    // before it plays and holds 8 ms, so just before each packet it holds 3 ms.
    // - An asynchronous speaker plays at its own crystal: 500 ppm fast it drains 24 frames a
    //   second more than it gets and runs dry every 6 s; 500 ppm slow it overflows every 8 s.
    // - A synchronous one plays the bus's frames, whatever its crystal does.
    // - An adaptive one locks to the data: a host 500 ppm off the bus is followed; one 3000 ppm
    //   off is beyond its lock range (1000 ppm): the 2000 ppm (96 frames a second) it cannot
    //   follow fill the 4 ms above the prefill in about 2 s, or empty the 3 ms below it in 1.5 s.
    struct Case {
        UCHAR sync;
        double devicePpm;
        double hostPpm;
        uint64_t underruns;
        uint64_t overruns;
    } const cases[] = {
        {USB_ENDPOINT_SYNC_ASYNCHRONOUS, 0, 0, 0, 0},
        {USB_ENDPOINT_SYNC_ASYNCHRONOUS, 500, 0, 4, 0},
        {USB_ENDPOINT_SYNC_ASYNCHRONOUS, -500, 0, 0, 3},
        {USB_ENDPOINT_SYNC_ASYNCHRONOUS, 100, 0, 0, 0},
        {USB_ENDPOINT_SYNC_SYNCHRONOUS, 500, 0, 0, 0},
        {USB_ENDPOINT_SYNC_SYNCHRONOUS, -500, 0, 0, 0},
        {USB_ENDPOINT_SYNC_ADAPTIVE, 500, 0, 0, 0},
        {USB_ENDPOINT_SYNC_ADAPTIVE, -500, 0, 0, 0},
        {USB_ENDPOINT_SYNC_ADAPTIVE, 0, 500, 0, 0},
        {USB_ENDPOINT_SYNC_ADAPTIVE, 0, -500, 0, 0},
        {USB_ENDPOINT_SYNC_ADAPTIVE, 0, 3000, 0, 15},
        {USB_ENDPOINT_SYNC_ADAPTIVE, 0, -3000, 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sync " << int(c.sync) << ", device " << c.devicePpm
                                        << " ppm, host " << c.hostPpm << " ppm");
        auto d = ConfiguredSpeaker(c.sync);
        d->Clock().SetDriftPpm(c.devicePpm);
        sim::DeviceClock host;
        host.SetDriftPpm(c.hostPpm);
        uint64_t sent = 0;
        for (ULONG frame = 0; frame < 30000; ++frame) {
            const uint64_t due = host.FramesIn(48000, uint64_t(frame + 1) * 8);
            ASSERT_TRUE(d->IsoOut(hs::kPlaybackEndpoint, {frame, 0}, Bytes((due - sent) * 4)));
            sent = due;
        }
        const sim::SpeakerSink::DacFigures& dac = d->Speaker()->Dac();
        EXPECT_EQ(dac.underruns, c.underruns);
        EXPECT_EQ(dac.overruns, c.overruns);
        EXPECT_EQ(dac.badPackets, 0u);
        // What the DAC did not play is still in its FIFO, or was dropped.
        EXPECT_LE(dac.playedFrames + dac.droppedFrames, sent);
        EXPECT_GE(dac.playedFrames + dac.droppedFrames, sent - 8 * 48);
        if (c.sync == USB_ENDPOINT_SYNC_ADAPTIVE && std::abs(c.hostPpm) < 1000) {
            // Locked: the DAC's pull is the host's offset (within a frame's worth of the loop).
            const double pulledPpm = double(d->Speaker()->AdaptiveCorrectionPpb()) / 1000.0;
            EXPECT_NEAR(pulledPpm, c.hostPpm, 25.0);
        }
    }
}

TEST(HeadsetIsochronous, PacketsADacCannotPlayAreCountedAsErrors) {
    auto d = ConfiguredHeadset(1);
    struct Case {
        size_t bytes;
        bool taken;
    } const cases[] = {{192, true}, {190, false}, {1, false}, {196, true}, {200, false}, {0, true}};
    ULONG frame = 10;
    uint64_t errors = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(d->IsoOut(hs::kPlaybackEndpoint, {frame++, 0}, Bytes(c.bytes)), c.taken)
            << c.bytes;
        errors += c.taken ? 0 : 1;
        EXPECT_EQ(d->Speaker()->Dac().badPackets, errors) << c.bytes;
    }
    // Only the packets the DAC could play were recorded.
    EXPECT_EQ(d->Speaker()->Data().size(), 192u + 196u);
    // Leaving the setting stops the DAC; the recording stays.
    ASSERT_FALSE(
        Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 0, hs::kPlaybackInterface).stalled);
    EXPECT_EQ(d->Speaker()->Packets().size(), 3u);
}

// The headphones play what the DAC gets through the playback feature unit: the channels' volume
// in 1/256 dB, the silence setting and the mute act from the next packet on, while the received
// bytes stay as they came.
TEST(HeadsetIsochronous, TheHeadphonesPlayAtTheFeatureUnitsVolumeAndMute) {
    auto d = ConfiguredHeadset(1);
    const UCHAR fu = hs::kPlaybackFeatureUnit;
    struct Case {
        const char* what;
        LONG left, right;  // volume, 1/256 dB
        LONG mute;
        int16_t heardLeft, heardRight;  // of 10000 and -10000
    } const cases[] = {
        {"the headset's default, -20 dB", -20 * 256, -20 * 256, 0, 1000, -1000},
        {"0 dB plays the samples as they came", 0, 0, 0, 10000, -10000},
        {"-6 dB and -64 dB", -6 * 256, -64 * 256, 0, 5012, -6},
        {"-0.5 dB, the step", -128, 0, 0, 9441, -10000},
        {"silence on the left", USB_AUDIO_VOLUME_SILENCE, 0, 0, 0, -10000},
        {"muted", 0, 0, 1, 0, 0},
        {"unmuted again", -20 * 256, 0, 0, 1000, -10000},
    };
    Bytes sent;
    ULONG frame = 10;
    for (const Case& c : cases) {
        ASSERT_TRUE(d->SetControlValue(fu, USB_AUDIO_VOLUME_CONTROL, 1, c.left));
        ASSERT_TRUE(d->SetControlValue(fu, USB_AUDIO_VOLUME_CONTROL, 2, c.right));
        ASSERT_TRUE(d->SetControlValue(fu, USB_AUDIO_MUTE_CONTROL, 0, c.mute));
        Bytes packet;
        for (int i = 0; i < 48; ++i)
            for (int16_t v : {int16_t(10000), int16_t(-10000)})
                packet.insert(packet.end(), {uint8_t(v), uint8_t(uint16_t(v) >> 8)});
        ASSERT_TRUE(d->IsoOut(hs::kPlaybackEndpoint, {frame++, 0}, packet));
        sent.insert(sent.end(), packet.begin(), packet.end());
        const sim::SpeakerSink& speaker = *d->Speaker();
        ASSERT_EQ(speaker.Output().size(), sent.size()) << c.what;
        const uint8_t* last = speaker.Output().data() + speaker.Output().size() - 4;
        EXPECT_EQ(int16_t(last[0] | last[1] << 8), c.heardLeft) << c.what;
        EXPECT_EQ(int16_t(last[2] | last[3] << 8), c.heardRight) << c.what;
    }
    EXPECT_EQ(d->Speaker()->Data(), sent);
    d->Speaker()->Clear();
    EXPECT_TRUE(d->Speaker()->Output().empty());
}

// Every linear sample coding is scaled within its range by the units between the streaming
// terminal and the output terminal, their volumes adding up; a coding that is not linear PCM is
// played as received.
TEST(HeadsetIsochronous, TheHeadphonesScaleEveryLinearCoding) {
    struct Case {
        const char* what;
        USHORT formatTag;
        UCHAR subframe, bits;
        LONG volumeDb;  // of both units together
        Bytes sample, heard;
    } const cases[] = {
        {"24-bit PCM, -20 dB",
         USB_AUDIO_FORMAT_PCM,
         3,
         24,
         -20,
         {0x00, 0x00, 0x80},
         {0x33, 0x33, 0xF3}},  // -8388608 -> -838861
        {"32-bit PCM, -20 dB",
         USB_AUDIO_FORMAT_PCM,
         4,
         32,
         -20,
         {0x00, 0x00, 0x00, 0x40},
         {0x66, 0x66, 0x66, 0x06}},  // 2^30 -> 107374182
        {"8-bit PCM about 128, -20 dB", USB_AUDIO_FORMAT_PCM8, 1, 8, -20, {0x00}, {0x73}},
        {"float, -20 dB",
         USB_AUDIO_FORMAT_IEEE_FLOAT,
         4,
         32,
         -20,
         {0x00, 0x00, 0x00, 0x3F},
         {0xCD, 0xCC, 0x4C, 0x3D}},  // 0.5 -> 0.05
        {"16-bit PCM, +12 dB, clipped",
         USB_AUDIO_FORMAT_PCM,
         2,
         16,
         12,
         {0x30, 0x75},
         {0xFF, 0x7F}},  // 30000 -> 32767
        {"A-law, as received", USB_AUDIO_FORMAT_ALAW, 1, 8, -20, {0x55}, {0x55}},
    };
    for (const Case& c : cases) {
        sim::DescriptorBuilder b;
        b.Device(hs::kVendorId, hs::kProductId).UsbVersion(0x0110);
        b.Configuration();
        b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
            .AcHeader()
            .InputTerminal(1, USB_AUDIO_TERMINAL_USB_STREAMING, 1, 0)
            .FeatureUnit(2, 1, {sim::kMute | sim::kVolume})
            .FeatureUnit(3, 2, {0, sim::kVolume})
            .OutputTerminal(4, USB_AUDIO_TERMINAL_HEADPHONES, 3);
        b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
        b.Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
            .AsGeneral(1, 1, c.formatTag)
            .FormatTypeI(1, c.subframe, c.bits, {48000})
            .AudioEndpoint(0x01, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE, 200,
                           1);
        sim::AudioDevice10 d(b.Build());
        d.BusReset(false);
        ASSERT_FALSE(Out(d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0).stalled);
        ASSERT_FALSE(Out(d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 1, 1).stalled);
        ASSERT_TRUE(d.SetControlRange(2, USB_AUDIO_VOLUME_CONTROL, -60 * 256, 12 * 256, 256));
        ASSERT_TRUE(d.SetControlValue(2, USB_AUDIO_VOLUME_CONTROL, 0, c.volumeDb * 256 / 2));
        ASSERT_TRUE(d.SetControlRange(3, USB_AUDIO_VOLUME_CONTROL, -60 * 256, 12 * 256, 256));
        ASSERT_TRUE(d.SetControlValue(3, USB_AUDIO_VOLUME_CONTROL, 1, c.volumeDb * 256 / 2));
        ASSERT_TRUE(d.IsoOut(0x01, {10, 0}, c.sample)) << c.what;
        EXPECT_EQ(d.Speaker()->Output(), c.heard) << c.what;
        EXPECT_EQ(d.Speaker()->Data(), c.sample) << c.what;
    }
}

TEST(HeadsetIsochronous, MicrophoneDeliversItsSignalAtTheDeviceRate) {
    // 16-bit frames of the microphone's channels; a slot has room for 49 of them.
    constexpr size_t kFrame = 2 * hs::kMicrophoneChannels;
    constexpr ULONG kSlot = 49 * kFrame;
    auto d = ConfiguredHeadset(0, 1);
    Bytes ramp(kFrame * 60000);
    for (size_t i = 0; i < ramp.size() / 2; ++i) {
        ramp[2 * i] = UCHAR(i);
        ramp[2 * i + 1] = UCHAR(i >> 8);
    }
    ASSERT_TRUE(d->SetMicrophone(std::make_unique<sim::PcmBufferSource>(ramp, false)));
    d->Clock().SetDriftPpm(1000);  // large, to see the extra samples within one second

    Bytes received, packet;
    size_t longest = 0;
    for (ULONG frame = 50; frame < 1050; ++frame) {
        ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {frame, 0}, kSlot, packet));
        longest = std::max(longest, packet.size());
        received.insert(received.end(), packet.begin(), packet.end());
    }
    // 48000 * 1.001 frames in one second, never more than one extra frame in a packet.
    EXPECT_EQ(received.size(), kFrame * 48048u);
    EXPECT_EQ(longest, kSlot);
    EXPECT_TRUE(std::equal(received.begin(), received.end(), ramp.begin()))
        << "no sample lost or repeated";

    // A sine at 48 kHz with no drift: 48 frames in every packet, continuous across packets.
    auto sine = ConfiguredHeadset(0, 1);
    ASSERT_TRUE(sine->IsoIn(hs::kCaptureEndpoint, {7, 0}, kSlot, packet));
    EXPECT_EQ(packet.size(), 48 * kFrame);
    EXPECT_FALSE(sine->IsoIn(hs::kPlaybackEndpoint, {8, 0}, kSlot, packet));
}

// The microphone hears a world that runs on with the headset's clock: a stream that stops and
// starts again (the interface set to zero bandwidth and back, as a host's recovery does) hears the
// signal where it has got to, every frame of the gap skipped and none repeated; the signal begins
// again from its start only when it is set anew or started again on purpose, at the next packet.
TEST(HeadsetIsochronous, TheMicrophonesSignalRunsOnThroughARestartOfTheStream) {
    constexpr size_t kFrame = 2 * hs::kMicrophoneChannels;
    constexpr ULONG kSlot = 49 * kFrame;
    auto d = ConfiguredHeadset(0, 1);
    Bytes ramp(kFrame * 60000);
    for (size_t i = 0; i < ramp.size() / 2; ++i) {
        ramp[2 * i] = UCHAR(i / hs::kMicrophoneChannels);
        ramp[2 * i + 1] = UCHAR(i / hs::kMicrophoneChannels >> 8);
    }
    ASSERT_TRUE(d->SetMicrophone(std::make_unique<sim::PcmBufferSource>(ramp, false)));
    // The frame of the signal that a packet starts with.
    auto firstFrame = [](const Bytes& packet) { return size_t(packet[0] | packet[1] << 8); };
    auto reselect = [&](UCHAR alt) {
        return !Out(*d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, alt, hs::kCaptureInterface)
                    .stalled;
    };

    Bytes packet;
    ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {100, 0}, kSlot, packet));
    EXPECT_EQ(firstFrame(packet), 0u) << "the signal begins with the first packet";
    ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {101, 0}, kSlot, packet));
    EXPECT_EQ(firstFrame(packet), 48u);

    // Stopped for 20 ms and started again: 22 ms after the signal began, the packet starts 22 ms
    // of frames into it, and the next follows on.
    ASSERT_TRUE(reselect(0));
    ASSERT_TRUE(reselect(1));
    ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {122, 0}, kSlot, packet));
    EXPECT_EQ(firstFrame(packet), 22u * 48);
    EXPECT_EQ(packet.size(), 48 * kFrame);
    ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {123, 0}, kSlot, packet));
    EXPECT_EQ(firstFrame(packet), 23u * 48);

    // Started again on purpose, in the middle of the stream and after a stop alike.
    ASSERT_TRUE(d->RestartMicrophoneSignal());
    ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {124, 0}, kSlot, packet));
    EXPECT_EQ(firstFrame(packet), 0u);
    ASSERT_TRUE(reselect(0));
    ASSERT_TRUE(d->RestartMicrophoneSignal());
    ASSERT_TRUE(reselect(1));
    ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {200, 0}, kSlot, packet));
    EXPECT_EQ(firstFrame(packet), 0u);
    // Set anew, it begins with the next packet too.
    ASSERT_TRUE(d->SetMicrophone(std::make_unique<sim::PcmBufferSource>(ramp, false)));
    ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {201, 0}, kSlot, packet));
    EXPECT_EQ(firstFrame(packet), 0u);

    // A bus that counts its frames from anew says nothing of the time between: the signal goes
    // on from where the last packet left it.
    ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {5, 0}, kSlot, packet));
    EXPECT_EQ(firstFrame(packet), 48u);
    ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {6, 0}, kSlot, packet));
    EXPECT_EQ(firstFrame(packet), 96u);

    EXPECT_FALSE(d->RestartMicrophoneSignal(hs::kPlaybackEndpoint)) << "no microphone there";
}

// The microphone's feature unit acts on what the headset sends, as the playback unit acts on what
// it plays: the master volume in 1/256 dB (the unit has no channel volumes) and the mute.
TEST(HeadsetIsochronous, TheMicrophoneSendsAtItsFeatureUnitsVolumeAndMute) {
    constexpr size_t kFrame = 2 * hs::kMicrophoneChannels;
    auto d = ConfiguredHeadset(0, 1);
    Bytes steady(kFrame * 48000);
    for (size_t i = 0; i < steady.size() / 2; ++i) {
        steady[2 * i] = uint8_t(10000 & 0xFF);
        steady[2 * i + 1] = uint8_t(10000 >> 8);
    }
    ASSERT_TRUE(d->SetMicrophone(std::make_unique<sim::PcmBufferSource>(steady, true)));
    const UCHAR fu = hs::kMicrophoneFeatureUnit;
    const struct {
        const char* what;
        LONG volume, mute;
        int16_t sent;
    } kCases[] = {
        {"0 dB, the headset's own", 0, 0, 10000},
        {"-6 dB", -6 * 256, 0, 5012},
        {"+6 dB", 6 * 256, 0, 19953},
        {"muted", 0, 1, 0},
    };
    ULONG frame = 10;
    for (const auto& c : kCases) {
        ASSERT_TRUE(d->SetControlValue(fu, USB_AUDIO_VOLUME_CONTROL, 0, c.volume)) << c.what;
        ASSERT_TRUE(d->SetControlValue(fu, USB_AUDIO_MUTE_CONTROL, 0, c.mute)) << c.what;
        Bytes packet;
        ASSERT_TRUE(d->IsoIn(hs::kCaptureEndpoint, {frame++, 0}, 49 * kFrame, packet));
        ASSERT_GE(packet.size(), kFrame) << c.what;
        for (size_t at : {size_t(0), packet.size() - 2})
            EXPECT_EQ(int16_t(packet[at] | packet[at + 1] << 8), c.sent) << c.what;
    }
}

TEST(DeviceClock, DriftChangesTheSampleCount) {
    struct Case {
        ULONG rate;
        double ppm;
        uint64_t microframes;
        uint64_t frames;
    };
    const Case cases[] = {
        {48000, 0, 8000, 48000},
        {48000, 100, 8000, 48004},        // 48004.8: +100 ppm over 1 s is 4.8 samples
        {48000, 100, 80000, 480048},      // over 10 s exactly 48
        {44100, -100, 8000, 44095},       // 44095.59
        {48000, 0.5, 8000000, 48000024},  // half a ppm over 1000 s
        {44100, 0, 1, 5},                 // 5.5125 samples in one microframe
    };
    for (const Case& c : cases) {
        sim::DeviceClock clock;
        clock.SetDriftPpm(c.ppm);
        EXPECT_EQ(clock.FramesIn(c.rate, c.microframes), c.frames) << c.rate << " " << c.ppm;
    }

    // A speaker fed at the nominal rate falls behind a fast device clock.
    auto d = ConfiguredHeadset(1);
    d->Clock().SetDriftPpm(100);
    for (ULONG frame = 0; frame < 1000; ++frame)
        ASSERT_TRUE(d->IsoOut(hs::kPlaybackEndpoint, {frame, 0}, Bytes(192)));
    EXPECT_EQ(d->Speaker()->Backlog(d->Clock(), {1000, 0}), -4);
    d->Clock().SetDriftPpm(0);
    EXPECT_EQ(d->Speaker()->Backlog(d->Clock(), {1000, 0}), 0);
}

// What a device answered in one round of requests and packets.
struct Round {
    std::vector<ControlResult> control;
    bool configured = false;
    std::vector<UCHAR> alternates;  // interfaces 0..2 after SET_INTERFACE 1 (0xFF: none)
    bool isoOut = false;
    size_t speakerPackets = 0;
    bool isoIn = false;
    size_t inBytes = 0;
    bool pressed = false;
    plat::InterruptResult interrupt;
    bool volumeAnswered = false;  // GET_CUR volume of the playback feature unit
};

// Enumerates, configures and selects, asks every entity for its volume, range and vendor data,
// reads the endpoint's rate, sends and takes a packet and polls the status endpoint; checks on
// the way that each answer agrees with the state the device reports and with the request.
Round Exercise(AudioDevice10& d, const Bytes& configuration) {
    Round r;
    sim::SetUpDefaultHeadset(d);
    d.BusReset(false);
    const ControlResult served = In(d, kStdDeviceIn, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 0xFFFF);
    EXPECT_FALSE(served.stalled);
    EXPECT_EQ(served.data, configuration);  // served exactly as built, however broken
    r.control.push_back(Out(d, kStdDeviceOut, USB_REQUEST_SET_CONFIGURATION, 1, 0));
    r.configured = d.IsConfigured();
    EXPECT_EQ(r.configured, !r.control.back().stalled);
    for (UCHAR i = 0; i < 3; ++i) {
        r.control.push_back(Out(d, kStdInterfaceOut, USB_REQUEST_SET_INTERFACE, 1, i));
        const auto* info = d.Interface(i);
        r.alternates.push_back(info ? info->current : 0xFF);
        if (!r.control.back().stalled) {
            EXPECT_EQ(r.alternates.back(), 1) << int(i);
        }
    }
    for (UCHAR id = 0; id < 8; ++id) {
        const ControlResult volume = In(d, kClassInterfaceIn, USB_AUDIO_GET_CUR,
                                        USB_AUDIO_VOLUME_CONTROL << 8 | 1, Entity(id), 2);
        // Answered exactly when the unit the descriptors declare has the control; the value is
        // the one the device holds.
        const std::optional<LONG> value = d.ControlValue(id, USB_AUDIO_VOLUME_CONTROL, 1);
        const bool declared =
            value && d.IsConfigured() &&
            d.ControlInterfaceNumber() == std::optional<UCHAR>(hs::kControlInterface);
        EXPECT_EQ(volume.stalled, !declared) << int(id);
        if (!volume.stalled && value) {
            EXPECT_EQ(volume.data.size(), 2u) << int(id);
            EXPECT_EQ(SHORT(Word(volume.data)), *value) << int(id);
        }
        if (id == hs::kPlaybackFeatureUnit)
            r.volumeAnswered = !volume.stalled;
        r.control.push_back(volume);
        r.control.push_back(In(d, kClassInterfaceIn, USB_AUDIO_GET_MAX, 0, Entity(id), 1));
        r.control.push_back(In(d, kVendorInterfaceIn, 0x81, 0x02FF, Entity(id), 64));
        EXPECT_LE(r.control.back().data.size(), 64u);
    }
    const ControlResult rate = In(d, kClassEndpointIn, USB_AUDIO_GET_CUR,
                                  USB_AUDIO_SAMPLING_FREQ_CONTROL << 8, hs::kPlaybackEndpoint, 3);
    if (!rate.stalled) {
        EXPECT_EQ(rate.data.size(), 3u);
        EXPECT_EQ(UsbAudioReadSampleRate(rate.data.data()),
                  d.SamplingRate(hs::kPlaybackEndpoint).value_or(0));
    }
    r.control.push_back(rate);
    r.isoOut = d.IsoOut(hs::kPlaybackEndpoint, {1, 0}, Bytes(192));
    const sim::SpeakerSink* speaker = d.Speaker(hs::kPlaybackEndpoint);
    r.speakerPackets = speaker ? speaker->Packets().size() : 0;
    EXPECT_EQ(r.speakerPackets, r.isoOut ? 1u : 0u);  // a packet is kept exactly when taken
    Bytes packet;
    r.isoIn = d.IsoIn(hs::kCaptureEndpoint, {1, 0}, 98, packet);
    r.inBytes = packet.size();
    EXPECT_LE(r.inBytes, 98u);
    r.pressed = d.PressButton(AudioDevice10::Button::VolumeUp);
    r.interrupt = d.InterruptIn(hs::kStatusEndpoint, 2);
    if (r.interrupt.handshake == plat::Handshake::Ack) {
        EXPECT_TRUE(r.pressed);  // the only status word there is to send
        EXPECT_EQ(r.interrupt.data, (Bytes{USB_AUDIO_STATUS_INTERRUPT_PENDING |
                                               USB_AUDIO_STATUS_ORIGINATOR_AC_INTERFACE,
                                           hs::kPlaybackFeatureUnit}));
    }
    return r;
}

bool SameAnswers(const Round& a, const Round& b) {
    if (a.control.size() != b.control.size())
        return false;
    for (size_t i = 0; i < a.control.size(); ++i)
        if (a.control[i].stalled != b.control[i].stalled || a.control[i].data != b.control[i].data)
            return false;
    return a.configured == b.configured && a.alternates == b.alternates && a.isoOut == b.isoOut &&
           a.isoIn == b.isoIn && a.inBytes == b.inBytes && a.pressed == b.pressed &&
           a.interrupt.handshake == b.interrupt.handshake && a.interrupt.data == b.interrupt.data &&
           a.volumeAnswered == b.volumeAnswered;
}

// Every byte of the default configuration set to a few hostile values, then a round of requests
// and packets: the device answers what its (broken) descriptors declare and nothing else, and a
// byte set to the value it had changes no answer. That the device model never reads outside the
// descriptors is shown by the sanitizer build (AddressSanitizer stops at the first stray read);
// the release build checks the answers only.
TEST(HeadsetRobustness, BrokenDescriptorSetsGetAnswersTheirDescriptorsDeclare) {
    const sim::DeviceDescriptors good = sim::DefaultHeadsetDescriptors().Build();
    const Bytes& original = good.configurations[0];
    AudioDevice10 intact(good);
    const Round baseline = Exercise(intact, original);
    ASSERT_TRUE(baseline.configured);
    ASSERT_TRUE(baseline.isoOut);
    ASSERT_EQ(baseline.interrupt.handshake, plat::Handshake::Ack);

    size_t configured = 0, unconfigured = 0, volumeAnswered = 0, packetsTaken = 0, changed = 0;
    for (size_t at = 0; at < original.size(); ++at) {
        for (UCHAR value : {UCHAR(0), UCHAR(1), UCHAR(2), UCHAR(0xFF)}) {
            sim::DeviceDescriptors broken = good;
            broken.configurations[0][at] = value;
            AudioDevice10 d(broken);
            const Round r = Exercise(d, broken.configurations[0]);
            // Only the configuration value decides whether SET_CONFIGURATION 1 is taken.
            EXPECT_EQ(
                r.configured,
                at != offsetof(USB_CONFIGURATION_DESCRIPTOR, bConfigurationValue) || value == 1)
                << "byte " << at << " = " << int(value);
            if (value == original[at]) {
                EXPECT_TRUE(SameAnswers(r, baseline)) << "byte " << at << " unchanged";
            } else if (!SameAnswers(r, baseline)) {
                ++changed;
            }
            (r.configured ? configured : unconfigured)++;
            volumeAnswered += r.volumeAnswered;
            packetsTaken += r.isoOut;
        }
    }
    // The hostile values reach every path: refused and accepted configurations, units that
    // vanish and units that stay, streams that go and streams that stay.
    EXPECT_GT(configured, 0u);
    EXPECT_GT(unconfigured, 0u);
    EXPECT_GT(volumeAnswered, 0u);
    EXPECT_LT(volumeAnswered, configured);
    EXPECT_GT(packetsTaken, 0u);
    EXPECT_LT(packetsTaken, configured);
    EXPECT_GT(changed, 0u);
}

}  // namespace

namespace {

// A device with one interface of one endpoint, declaring USB `bcdUSB`.
sim::DeviceDescriptors OneEndpoint(USHORT bcdUSB, bool audio, UCHAR type, USHORT maxPacketSize,
                                   UCHAR interval) {
    sim::DescriptorBuilder b;
    b.Device(0x1234, 0x5678).UsbVersion(bcdUSB).Configuration();
    if (audio)
        b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    else
        b.Interface(0, 0, 0xFF, 0);
    b.Endpoint(0x81, type, maxPacketSize, interval);
    return b.Build();
}

// A device runs at high speed only where its descriptors show it: USB 2.00 or later and an
// endpoint that full speed cannot have (a packet over full speed's bound, several transactions a
// microframe, an audio endpoint that does not send every frame). Most full-speed headsets declare
// 2.00 too. A speed can be forced either way.
TEST(HeadsetSpeed, HighSpeedOnlyWhereTheDescriptorsShowIt) {
    constexpr UCHAR kIso = USB_ENDPOINT_TYPE_ISOCHRONOUS, kInt = USB_ENDPOINT_TYPE_INTERRUPT,
                    kBulk = USB_ENDPOINT_TYPE_BULK;
    const struct {
        const char* what;
        sim::DeviceDescriptors descriptors;
        bool high;
    } cases[] = {
        {"the default headset", sim::DefaultHeadsetDescriptors().Build(), false},
        {"the default headset declaring 2.00",
         sim::DefaultHeadsetDescriptors().UsbVersion(0x0200).Build(), false},
        {"an isochronous packet of 1023 bytes", OneEndpoint(0x0200, true, kIso, 1023, 1), false},
        {"an isochronous packet of 1024 bytes", OneEndpoint(0x0200, true, kIso, 1024, 1), true},
        {"three transactions a microframe", OneEndpoint(0x0200, true, kIso, 0x1000 | 200, 1), true},
        {"an audio endpoint every eighth microframe", OneEndpoint(0x0200, true, kIso, 200, 4),
         true},
        {"another class's isochronous interval", OneEndpoint(0x0200, false, kIso, 200, 4), false},
        {"an interrupt packet of 64 bytes", OneEndpoint(0x0200, false, kInt, 64, 10), false},
        {"an interrupt packet of 512 bytes", OneEndpoint(0x0200, false, kInt, 512, 4), true},
        {"a bulk packet of 64 bytes", OneEndpoint(0x0200, false, kBulk, 64, 0), false},
        {"a bulk packet of 512 bytes", OneEndpoint(0x0200, false, kBulk, 512, 0), true},
        {"high-speed sizes on a USB 1.10 device", OneEndpoint(0x0110, true, kIso, 1024, 4), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sim::StandardDevice::DescriptorsShowHighSpeed(c.descriptors), c.high);
        sim::AudioDevice10 device(c.descriptors);
        EXPECT_EQ(device.IsHighSpeedCapable(), c.high);
        device.BusReset(true);
        EXPECT_EQ(device.IsHighSpeed(), c.high);
        device.SetSpeed(sim::StandardDevice::Speed::Full);
        device.BusReset(true);
        EXPECT_FALSE(device.IsHighSpeed());
        device.SetSpeed(sim::StandardDevice::Speed::High);
        device.BusReset(true);
        EXPECT_TRUE(device.IsHighSpeed());
        device.BusReset(false);  // a full-speed port
        EXPECT_FALSE(device.IsHighSpeed());
    }
}

}  // namespace
