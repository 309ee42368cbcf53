/*
 * Builds a simulated USB audio class 1.0 headset with one playback and two capture streams. The
 * descriptors are laid down first, in the order the host reads them: device, configuration, the
 * control interface with its terminals and units, then three streaming interfaces made by one
 * shared helper. The device object is created from the finished set, and only then receives its
 * volume ranges, jacks, buttons, test signals and chip registers. Unit numbers and endpoint
 * addresses tie the two halves together, so each constant must mean the same in both.
 */
#include "sim/headset/studio_headset.h"

#include "sim/headset/default_headset.h"

namespace sim {

using namespace studio_headset;

namespace {

constexpr UCHAR kControlInterface = 0;
constexpr UCHAR kStatusEndpoint = 0x81;
// Terminals and units share one number space within the audio function, so these nine values must
// stay distinct.
constexpr UCHAR kPlaybackInputTerminal = 1;
constexpr UCHAR kPlaybackFeatureUnit = 2;
constexpr UCHAR kHeadphoneTerminal = 3;
constexpr UCHAR kMicrophoneTerminal = 4;
constexpr UCHAR kMicrophoneFeatureUnit = 5;
constexpr UCHAR kMicrophoneOutputTerminal = 6;
constexpr UCHAR kLineTerminal = 7;
constexpr UCHAR kLineFeatureUnit = 8;
constexpr UCHAR kLineOutputTerminal = 9;
// Two position bits, matching the two channels declared beside it.
constexpr USHORT kStereo = USB_AUDIO_CHANNEL_LEFT_FRONT | USB_AUDIO_CHANNEL_RIGHT_FRONT;

// One streaming interface with every PCM setting; room for 49 frames a packet (48 kHz and one
// more for the host's rate pattern).
void StreamingInterface(DescriptorBuilder& b, UCHAR number, UCHAR terminal, UCHAR endpoint,
                        UCHAR synchronization) {
    // Alternate 0 has no endpoint, so an idle stream reserves no bus bandwidth.
    b.Interface(number, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    // The settings can share one endpoint address because only one alternate is in force at a
    // time. Packet sizes come to 196, 294 and 392 bytes for subframes of 2, 3 and 4 bytes.
    for (const PcmSetting& s : kPcmSettings)
        b.Interface(number, s.alternate, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
            .AsGeneral(terminal, 1, USB_AUDIO_FORMAT_PCM)
            .FormatTypeI(kChannels, s.subframe, s.bits, {kRate})
            .AudioEndpoint(endpoint, UCHAR(USB_ENDPOINT_TYPE_ISOCHRONOUS | synchronization),
                           USHORT(49 * s.subframe * kChannels), 1)
            .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
}

}  // namespace

std::unique_ptr<AudioDevice10> MakeStudioHeadset(USHORT vendorId, USHORT productId) {
    namespace chip = karaoke_headset;
    DescriptorBuilder b;
    // Declaring USB 1.10 keeps the device at full speed when its descriptors decide, so a packet
    // covers one millisecond: 48 frames at 48 kHz.
    b.Device(vendorId, productId)
        .UsbVersion(0x0110)
        .MaxPacketSize0(64)
        .DeviceRelease(0x0100)
        .Manufacturer(default_headset::kManufacturer)
        .Product(kProduct)
        .String(default_headset::kVendorStringIndex, chip::kVendorString);
    b.Configuration(1, USB_CONFIG_BUS_POWERED, 50);
    // A feature unit's list starts with the master channel, followed by channels 1 and 2. The
    // status endpoint must be added before the next interface begins, or it would belong to that
    // one; at full speed it is polled every 32 ms.
    b.Interface(kControlInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(kPlaybackInputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING, kChannels, kStereo)
        .FeatureUnit(kPlaybackFeatureUnit, kPlaybackInputTerminal, {kMute, kVolume, kVolume})
        .OutputTerminal(kHeadphoneTerminal, USB_AUDIO_TERMINAL_HEADPHONES, kPlaybackFeatureUnit)
        .InputTerminal(kMicrophoneTerminal, USB_AUDIO_TERMINAL_MICROPHONE, kChannels, kStereo)
        .FeatureUnit(kMicrophoneFeatureUnit, kMicrophoneTerminal, {kMute | kVolume, 0, 0})
        .OutputTerminal(kMicrophoneOutputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING,
                        kMicrophoneFeatureUnit)
        .InputTerminal(kLineTerminal, USB_AUDIO_TERMINAL_LINE_CONNECTOR, kChannels, kStereo)
        .FeatureUnit(kLineFeatureUnit, kLineTerminal, {kMute | kVolume, 0, 0})
        .OutputTerminal(kLineOutputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING, kLineFeatureUnit)
        .AudioEndpoint(kStatusEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 2, 32);
    // Playback links to the input terminal, where USB audio enters the function.
    StreamingInterface(b, kPlaybackInterface, kPlaybackInputTerminal, kPlaybackEndpoint,
                       USB_ENDPOINT_SYNC_ADAPTIVE);
    // Capture links to the output terminal, where audio leaves for the host.
    StreamingInterface(b, kMicrophoneInterface, kMicrophoneOutputTerminal, kMicrophoneEndpoint,
                       USB_ENDPOINT_SYNC_ASYNCHRONOUS);
    StreamingInterface(b, kLineInterface, kLineOutputTerminal, kLineEndpoint,
                       USB_ENDPOINT_SYNC_ASYNCHRONOUS);

    auto device = std::make_unique<AudioDevice10>(b.Build());
    // Playback from -64 dB to 0 dB at -20 dB; the microphone and the line input pass their
    // signals unchanged (0 dB).
    device->SetControlRange(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, -64 * 256, 0, 128);
    // This unit has no master volume, so each channel is set; values count 1/256 dB, making -20 dB
    // -5120.
    for (UCHAR channel : {1, 2})
        device->SetControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, channel, -20 * 256);
    // Both capture units have volume on the master only, hence channel 0, from -12 to +30 dB in 1
    // dB steps.
    for (UCHAR unit : {kMicrophoneFeatureUnit, kLineFeatureUnit}) {
        device->SetControlRange(unit, USB_AUDIO_VOLUME_CONTROL, -12 * 256, 30 * 256, 256);
        device->SetControlValue(unit, USB_AUDIO_VOLUME_CONTROL, 0, 0);
    }
    // The terminals answer the maker's vendor requests: headphones on an always-connected jack,
    // the boom microphone and the line input plugged in.
    device->DeclareVendorTerminal(
        kHeadphoneTerminal, {{USB_AUDIO_TERMINAL_HEADPHONES, {Jack{0x3, 1, 1, 0, 0, true}}}}, 0x3);
    device->DeclareVendorTerminal(kMicrophoneTerminal,
                                  {{USB_AUDIO_TERMINAL_MICROPHONE, {Jack{0x1, 1, 1, 0, 0, false}}}},
                                  0x1);
    device->DeclareVendorTerminal(
        kLineTerminal, {{USB_AUDIO_TERMINAL_LINE_CONNECTOR, {Jack{0x3, 2, 1, 0, 0, false}}}}, 0x3);
    device->MapButton(AudioDevice10::Button::VolumeUp, kPlaybackFeatureUnit);
    device->MapButton(AudioDevice10::Button::VolumeDown, kPlaybackFeatureUnit);
    device->MapButton(AudioDevice10::Button::Mute, kPlaybackFeatureUnit);
    device->MapButton(AudioDevice10::Button::MicrophoneMute, kMicrophoneFeatureUnit);
    // Signals are assigned by capture endpoint, and the differing tones let a test tell the two
    // streams apart.
    device->SetMicrophone(std::make_unique<SineSource>(1000.0, 0.25), kMicrophoneEndpoint);
    device->SetMicrophone(std::make_unique<SineSource>(440.0, 0.25), kLineEndpoint);
    // The chip in its second mode, nothing disabled.
    device->SetVendorRegister(chip::kModeRequest, chip::kModeValue, 0, {chip::kSecondMode << 1});
    device->SetVendorRegister(chip::kModeRequest, chip::kDisableValue, 0, {0});
    return device;
}

}  // namespace sim
