/*
 * Builds descriptor sets for a family of simulated USB Audio Class 1.0 headsets and turns them
 * into ready devices. One function describes the whole headset, with parameters for the playback
 * layout, the speaker's synchronisation and a microphone boost. Most makers follow one path: take
 * a descriptor builder, change it if the variant needs it, build the device from it, then run the
 * shared set-up that gives controls, jacks, buttons, microphone and HID their starting state. That
 * set-up finds what differs by asking the device, so one routine serves the stereo, surround and
 * boosted variants. The recording-only headset has its own topology and stays off this path.
 */
#include "sim/headset/default_headset.h"

namespace sim {

using namespace default_headset;

namespace {

// The playback side that differs between the stereo headset and its 7.1 variant.
struct PlaybackLayout {
    UCHAR channels;
    // Needs as many bits set as there are channels: both go into the same input terminal
    // descriptor.
    USHORT channelConfig;
    // Besides going into the output terminal descriptor, this decides in SetUpDefaultHeadset which
    // jacks the device declares.
    USHORT outputType;
};
constexpr PlaybackLayout kStereoHeadphones{
    2, USB_AUDIO_CHANNEL_LEFT_FRONT | USB_AUDIO_CHANNEL_RIGHT_FRONT, USB_AUDIO_TERMINAL_HEADPHONES};
constexpr PlaybackLayout kSurroundSpeakers{
    8,
    USB_AUDIO_CHANNEL_LEFT_FRONT | USB_AUDIO_CHANNEL_RIGHT_FRONT | USB_AUDIO_CHANNEL_CENTER_FRONT |
        USB_AUDIO_CHANNEL_LOW_FREQUENCY_ENHANCEMENT | USB_AUDIO_CHANNEL_LEFT_SURROUND |
        USB_AUDIO_CHANNEL_RIGHT_SURROUND | USB_AUDIO_CHANNEL_SIDE_LEFT |
        USB_AUDIO_CHANNEL_SIDE_RIGHT,
    USB_AUDIO_TERMINAL_SPEAKER};

// The result is an unbuilt builder, so a variant can still replace strings or identity before
// calling Build(). The boost changes only the microphone's chain; the speaker's synchronisation
// changes only the playback endpoint's attributes.
DescriptorBuilder HeadsetDescriptors(const PlaybackLayout& playback,
                                     UCHAR speakerSync = USB_ENDPOINT_SYNC_ADAPTIVE,
                                     bool microphoneBoost = false) {
    DescriptorBuilder b;
    b.Device(kVendorId, kProductId)
        .UsbVersion(0x0110)
        .MaxPacketSize0(64)
        .DeviceRelease(0x0100)
        .Manufacturer(kManufacturer)
        .Product(kProduct)
        .String(kVendorStringIndex, kVendorString);
    b.Configuration(1, USB_CONFIG_BUS_POWERED, 50);
    // Master mute, and volume on every channel.
    std::vector<ULONG> playbackControls(size_t(playback.channels) + 1, kVolume);
    // Entry 0 is the master channel and entry n is channel n, hence the extra element: stereo
    // gives {mute, volume, volume}, 7.1 gives mute and eight volumes.
    playbackControls[0] = kMute;

    // Units and terminals are chained by the source id each one names, so an id changed here must
    // change in its consumers and in SetUpDefaultHeadset too.
    b.Interface(kControlInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(kPlaybackInputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING, playback.channels,
                       playback.channelConfig)
        .FeatureUnit(kPlaybackFeatureUnit, kPlaybackInputTerminal, playbackControls)
        .OutputTerminal(kHeadphoneTerminal, playback.outputType, kPlaybackFeatureUnit)
        .InputTerminal(kMicrophoneTerminal, USB_AUDIO_TERMINAL_MICROPHONE, kMicrophoneChannels,
                       kMicrophoneChannelConfig);
    // The boost goes between the capsules and the microphone's own unit. This condition and the
    // source chosen for that unit below must agree: with the boost the chain is 4, 7, 5, 6,
    // without it 4, 5, 6.
    if (microphoneBoost)
        b.FeatureUnit(boost_headset::kBoostFeatureUnit, kMicrophoneTerminal,
                      {kMute, kVolume, kVolume});
    // Master controls only: the two capsules are muted, set and levelled together.
    b.FeatureUnit(kMicrophoneFeatureUnit,
                  microphoneBoost ? boost_headset::kBoostFeatureUnit : kMicrophoneTerminal,
                  {kMute | kVolume | kAutomaticGain, 0, 0})
        .OutputTerminal(kCaptureOutputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING,
                        kMicrophoneFeatureUnit)
        // The audio class gives its status endpoint the class's 9-byte endpoint form too
        // (bRefresh and bSynchAddress 0).
        .AudioEndpoint(kStatusEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 2, 32);

    // 48 kHz needs 48 frames per 1 ms frame; room for one more absorbs the host's rate pattern.
    b.Interface(kPlaybackInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    // Setting 0 has no endpoint and so takes no bus bandwidth while idle; the stream exists only
    // in this setting. At 44.1 kHz packets hold 44 or 45 frames, so the size set by 48 kHz covers
    // both rates.
    b.Interface(kPlaybackInterface, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(kPlaybackInputTerminal, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(playback.channels, 2, 16, {48000, 44100})
        .AudioEndpoint(kPlaybackEndpoint, UCHAR(USB_ENDPOINT_TYPE_ISOCHRONOUS | speakerSync),
                       USHORT(49 * 2 * playback.channels), 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);

    b.Interface(kCaptureInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    // Capture stays asynchronous whatever speakerSync says.
    b.Interface(kCaptureInterface, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(kCaptureOutputTerminal, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(kMicrophoneChannels, 2, 16, {48000})
        .AudioEndpoint(kCaptureEndpoint,
                       USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS,
                       49 * 2 * kMicrophoneChannels, 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);

    // The interface and endpoint must be the ones SetUpDefaultHeadset passes to AttachHid.
    b.Interface(kHidInterface, 0, hid::kInterfaceClass, 0)
        .Raw(HidFunction::HidDescriptor())
        .Endpoint(kHidEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, 1, kHidIntervalMs);
    return b;
}

}  // namespace

DescriptorBuilder DefaultHeadsetDescriptors() {
    return HeadsetDescriptors(kStereoHeadphones);
}

DescriptorBuilder SurroundHeadsetDescriptors() {
    return HeadsetDescriptors(kSurroundSpeakers);
}

// The adaptive type is the default, spelled out only to reach the last parameter.
DescriptorBuilder BoostHeadsetDescriptors() {
    return HeadsetDescriptors(kStereoHeadphones, USB_ENDPOINT_SYNC_ADAPTIVE, true);
}

// Volumes are in 1/256 dB: -64 dB is -16384, -20 dB is -5120, and a step of 128 is 0.5 dB.
void SetUpDefaultHeadset(AudioDevice10& device) {
    // Playback: -64 dB to 0 dB in 0.5 dB steps, every channel at -20 dB; microphone: -12 dB to
    // +30 dB in 1 dB steps.
    device.SetControlRange(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, -64 * 256, 0, 128);
    // The loop learns the channel count from the device: it ends at the first channel whose value
    // is refused, which is 3 for stereo and 9 for 7.1.
    for (UCHAR channel = 1;
         device.SetControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, channel, -20 * 256);
         ++channel) {
    }
    device.SetControlRange(kMicrophoneFeatureUnit, USB_AUDIO_VOLUME_CONTROL, -12 * 256, 30 * 256,
                           256);
    // Channel 0, because this unit declares its volume on the master only.
    device.SetControlValue(kMicrophoneFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 0, 0);
    // The boost stage, where the microphone has one.
    if (device.SetControlRange(boost_headset::kBoostFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 0,
                               20 * 256, 256))
        for (UCHAR channel : {1, 2})
            device.SetControlValue(boost_headset::kBoostFeatureUnit, USB_AUDIO_VOLUME_CONTROL,
                                   channel, 0);

    // The playback terminal answers as the type its descriptor names. Headphones: colour index 1
    // (black), connection type 1 (3.5 mm), on the left side of the head. Speakers: one built-in
    // pair per jack (front, centre and LFE, surround, side).
    Jack boom{0x1, 1, 1, 0, 0, false};
    const USHORT playbackType =
        device.TerminalType(kHeadphoneTerminal).value_or(USB_AUDIO_TERMINAL_HEADPHONES);
    if (playbackType == USB_AUDIO_TERMINAL_SPEAKER) {
        std::vector<Jack> pairs;
        // The four masks do not overlap and together make 0xFF, the value passed for the whole
        // terminal.
        for (const ULONG pair : {0x03u, 0x0Cu, 0x30u, 0xC0u})
            pairs.push_back(Jack{pair, 1, 1, 0, 0, true});
        device.DeclareVendorTerminal(kHeadphoneTerminal, {{playbackType, pairs}}, 0xFF);
    } else {
        Jack headphones{0x3, 1, 1, 0, 0, true};
        device.DeclareVendorTerminal(kHeadphoneTerminal, {{playbackType, {headphones}}}, 0x3);
    }
    device.DeclareVendorTerminal(kMicrophoneTerminal, {{USB_AUDIO_TERMINAL_MICROPHONE, {boom}}},
                                 0x1);

    device.MapButton(AudioDevice10::Button::VolumeUp, kPlaybackFeatureUnit);
    device.MapButton(AudioDevice10::Button::VolumeDown, kPlaybackFeatureUnit);
    device.MapButton(AudioDevice10::Button::Mute, kPlaybackFeatureUnit);
    // Unit 5 comes after the boost unit, so its master mute silences the microphone with or
    // without the boost.
    device.MapButton(AudioDevice10::Button::MicrophoneMute, kMicrophoneFeatureUnit);

    device.SetMicrophone(std::make_unique<SineSource>(1000.0, 0.25));
    device.AttachHid(kHidInterface, kHidEndpoint);
}

std::unique_ptr<AudioDevice10> MakeDefaultHeadset() {
    auto device = std::make_unique<AudioDevice10>(DefaultHeadsetDescriptors().Build());
    SetUpDefaultHeadset(*device);
    return device;
}

// The mask keeps only the synchronisation bits, so a full attribute byte works too: 0x05 becomes
// 0x04, and the isochronous type is added back when the endpoint is described.
std::unique_ptr<AudioDevice10> MakeDefaultHeadsetWithSpeakerSync(UCHAR synchronization) {
    auto device = std::make_unique<AudioDevice10>(
        HeadsetDescriptors(kStereoHeadphones, UCHAR(synchronization & USB_ENDPOINT_SYNC_MASK))
            .Build());
    SetUpDefaultHeadset(*device);
    return device;
}

std::unique_ptr<AudioDevice10> MakeSurroundHeadset() {
    auto device = std::make_unique<AudioDevice10>(SurroundHeadsetDescriptors().Build());
    SetUpDefaultHeadset(*device);
    return device;
}

namespace {

// The headset of the descriptors with the karaoke chip's string and registers.
std::unique_ptr<AudioDevice10> WithKaraokeChip(DescriptorBuilder b) {
    namespace chip = karaoke_headset;
    // This must come before Build(), as the device is made from the finished descriptors.
    b.String(default_headset::kVendorStringIndex, chip::kVendorString);
    auto device = std::make_unique<AudioDevice10>(b.Build());
    SetUpDefaultHeadset(*device);
    // The mode sits from bit 1 up, so mode 1 is sent as 0x02. The zero in the next register leaves
    // its disable bit clear.
    device->SetVendorRegister(chip::kModeRequest, chip::kModeValue, 0, {chip::kFirstMode << 1});
    device->SetVendorRegister(chip::kModeRequest, chip::kDisableValue, 0, {0});
    return device;
}

}  // namespace

std::unique_ptr<AudioDevice10> MakeKaraokeHeadset() {
    return WithKaraokeChip(DefaultHeadsetDescriptors());
}

std::unique_ptr<AudioDevice10> MakeSurroundKaraokeHeadset() {
    return WithKaraokeChip(SurroundHeadsetDescriptors());
}

std::unique_ptr<AudioDevice10> MakeAsioHeadset() {
    namespace chip = karaoke_headset;
    std::unique_ptr<AudioDevice10> device = MakeKaraokeHeadset();
    // Same request and value as the first mode's register, now answering 0x04 (mode 2); the
    // disable register keeps its zero.
    device->SetVendorRegister(chip::kModeRequest, chip::kModeValue, 0, {chip::kSecondMode << 1});
    return device;
}

std::unique_ptr<AudioDevice10> MakeLabHeadset() {
    namespace lab = lab_headset;
    DescriptorBuilder b = SurroundHeadsetDescriptors();
    // Identity and strings change on the builder, while the surround topology and its ids stay, so
    // the shared set-up still fits.
    b.Device(lab::kVendorId, lab::kProductId)
        .Manufacturer(lab::kManufacturer)
        .Product(lab::kProduct)
        .String(default_headset::kVendorStringIndex, lab::kVendorString);
    auto device = std::make_unique<AudioDevice10>(b.Build());
    SetUpDefaultHeadset(*device);
    return device;
}

// SetUpDefaultHeadset must not be used here: it takes unit 2 for playback and terminal 3 for the
// headphones, but here they are the microphone's feature unit and the streaming output. Packets
// hold 49 frames (98 bytes for one channel, 196 for two), which suits rates up to 48 kHz.
std::unique_ptr<AudioDevice10> MakeRecordingHeadset(UCHAR channels, std::vector<ULONG> rates) {
    using namespace default_headset;
    DescriptorBuilder b;
    b.Device(kVendorId, kProductId)
        .UsbVersion(0x0110)
        .Product(u"Microphone")
        .String(kVendorStringIndex, kVendorString);
    b.Configuration();
    // One channel has no speaker position, so its configuration is 0; two are front left and front
    // right (0x0003).
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(1, USB_AUDIO_TERMINAL_MICROPHONE, channels, channels == 1 ? 0 : 0x0003)
        .FeatureUnit(2, 1, {kMute | kVolume, 0})
        .OutputTerminal(3, USB_AUDIO_TERMINAL_USB_STREAMING, 2);
    b.Interface(1, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    b.Interface(1, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(3, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(channels, 2, 16, std::move(rates))
        .AudioEndpoint(0x82, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS,
                       USHORT(49 * 2 * channels), 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
    auto device = std::make_unique<AudioDevice10>(b.Build());
    // Its feature unit acts on what it sends: it starts at unity, as the default headset's does.
    device->SetControlValue(2, USB_AUDIO_VOLUME_CONTROL, 0, 0);
    return device;
}

std::unique_ptr<AudioDevice10> MakeBoostHeadset() {
    auto device = std::make_unique<AudioDevice10>(BoostHeadsetDescriptors().Build());
    // The set-up finds the boost unit by its volume range being accepted, and starts both capsules
    // at 0 dB.
    SetUpDefaultHeadset(*device);
    return device;
}

}  // namespace sim
