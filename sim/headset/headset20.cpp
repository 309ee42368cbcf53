/*
 * Builds a simulated USB Audio Class 2.0 headset in two steps: the descriptors first, then the
 * state they cannot carry, such as volume ranges and levels, jacks, buttons, the rates of the raw
 * settings and the microphone's signal. Both steps share the unit, terminal and setting numbers of
 * namespace headset20, so a change in one has to be matched in the other. Descriptors from
 * elsewhere get the same set-up if their vendor and product ids match; otherwise their clocks
 * offer rates derived from their own settings.
 */
#include "sim/headset/headset20.h"

namespace sim {

using namespace headset20;

namespace {

constexpr ULONG kStereo = USB_AUDIO_CHANNEL_LEFT_FRONT | USB_AUDIO_CHANNEL_RIGHT_FRONT;
constexpr ULONG kSevenOne = kStereo | USB_AUDIO_CHANNEL_CENTER_FRONT |
                            USB_AUDIO_CHANNEL_LOW_FREQUENCY_ENHANCEMENT |
                            USB_AUDIO_CHANNEL_LEFT_SURROUND | USB_AUDIO_CHANNEL_RIGHT_SURROUND |
                            USB_AUDIO_CHANNEL_SIDE_LEFT | USB_AUDIO_CHANNEL_SIDE_RIGHT;

constexpr ULONG kMuteRw = USB_AUDIO20_CONTROL_RW(USB_AUDIO_MUTE_CONTROL);
constexpr ULONG kVolumeRw = USB_AUDIO20_CONTROL_RW(USB_AUDIO_VOLUME_CONTROL);
// The connector control, readable.
constexpr USHORT kConnector = USB_AUDIO20_CONTROL_READ(USB_AUDIO20_TE_CONNECTOR_CONTROL);
// The streaming interfaces' valid-alternate-settings control, readable.
constexpr UCHAR kValidSettings = USB_AUDIO20_CONTROL_READ(USB_AUDIO20_AS_VAL_ALT_SETTINGS_CONTROL);
// The clock's rate read and set, its validity read.
constexpr UCHAR kClockControls = USB_AUDIO20_CONTROL_RW(USB_AUDIO20_CS_SAM_FREQ_CONTROL) |
                                 USB_AUDIO20_CONTROL_READ(USB_AUDIO20_CS_CLOCK_VALID_CONTROL);
// Isochronous endpoints at high speed: data every microframe, feedback every millisecond
// (2^(4-1) microframes), the status interrupt every 16 ms.
constexpr UCHAR kEveryMicroframe = 1;
constexpr UCHAR kEveryMillisecond = 4;
constexpr UCHAR kStatusInterval = 8;

// One streaming setting: its general and format descriptors and its data endpoint.
void StreamingSetting(DescriptorBuilder& b, UCHAR interfaceNumber, UCHAR alternate, UCHAR terminal,
                      ULONG formats, UCHAR subslot, UCHAR bits, UCHAR channels, bool playback) {
    // The mask follows the channel count, not the direction, so capture settings with 8 channels
    // declare 7.1 too.
    const ULONG config = channels == kPlaybackChannels ? kSevenOne : kStereo;
    // 192 kHz needs 192000 / 8000 = 24 frames a microframe; the 25th gives a device clock that
    // runs fast its extra frame. The largest setting takes 25 * 4 * 8 = 800 bytes, within the 1024
    // of one high-speed isochronous transaction.
    b.Interface(interfaceNumber, alternate, USB_DEVICE_CLASS_AUDIO,
                USB_AUDIO_SUBCLASS_AUDIOSTREAMING, USB_AUDIO_PROTOCOL_2_0)
        .AsGeneral20(terminal, kValidSettings, USB_AUDIO_FORMAT_TYPE_I, formats, channels, config)
        .FormatType20(USB_AUDIO_FORMAT_TYPE_I, subslot, bits)
        .Endpoint(playback ? kPlaybackEndpoint : kCaptureEndpoint,
                  USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS,
                  USHORT(kPacketFrames * subslot * channels), kEveryMicroframe)
        .AsIsoEndpoint20();
    // Playback needs feedback because the host decides how much it sends and must learn the
    // device's pace; a capture stream shows its pace by the amount of data that arrives.
    if (playback)
        b.Endpoint(kFeedbackEndpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_USAGE_FEEDBACK,
                   4, kEveryMillisecond);
}

}  // namespace

// Returns the builder, not finished descriptors, so a caller can still change them before Build().
// The calls follow descriptor order: class-specific descriptors and endpoints belong to the
// interface opened last.
DescriptorBuilder Headset20Descriptors() {
    DescriptorBuilder b;
    b.Device(kVendorId, kProductId)
        .UsbVersion(0x0200)
        .DeviceClass(0xEF, 0x02, 0x01)  // miscellaneous: the function is an association
        .MaxPacketSize0(64)
        .DeviceRelease(0x0100)
        .Manufacturer(kManufacturer)
        .Product(kProduct);
    b.Configuration(1, USB_CONFIG_BUS_POWERED, 100);
    // The association covers three interfaces counted from kControlInterface, so control, playback
    // and capture have to keep consecutive numbers.
    b.InterfaceAssociation(kControlInterface, 3, USB_DEVICE_CLASS_AUDIO,
                           USB_AUDIO20_FUNCTION_SUBCLASS_UNDEFINED, USB_AUDIO_PROTOCOL_2_0);

    // Entry 0 is the master and entries 1 to 8 are the channels, hence nine entries; mute is added
    // to the master alone.
    std::vector<ULONG> playbackControls(size_t(kPlaybackChannels) + 1, kVolumeRw);
    playbackControls[0] = kMuteRw | kVolumeRw;
    b.Interface(kControlInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL,
                USB_AUDIO_PROTOCOL_2_0)
        .AcHeader(USB_AUDIO20_BCD_ADC)
        .AcHeader20Category(USB_AUDIO20_CATEGORY_HEADSET)
        .ClockSource(kClockSource, USB_AUDIO20_CLOCK_INTERNAL_PROGRAMMABLE, kClockControls)
        .InputTerminal20(kPlaybackInputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING, kClockSource,
                         kPlaybackChannels, kSevenOne)
        .FeatureUnit20(kPlaybackFeatureUnit, kPlaybackInputTerminal, playbackControls)
        .OutputTerminal20(kSpeakerTerminal, USB_AUDIO_TERMINAL_SPEAKER, kPlaybackFeatureUnit,
                          kClockSource, kConnector)
        .InputTerminal20(kMicrophoneTerminal, USB_AUDIO_TERMINAL_MICROPHONE, kClockSource,
                         kMicrophoneChannels, kStereo, kConnector)
        .FeatureUnit20(kMicrophoneFeatureUnit, kMicrophoneTerminal,
                       {kMuteRw | kVolumeRw, kVolumeRw, kVolumeRw})
        .InputTerminal20(kLineInputTerminal, USB_AUDIO_TERMINAL_LINE_CONNECTOR, kClockSource,
                         kMicrophoneChannels, kStereo)
        .SelectorUnit20(kRecordingSelector, {kMicrophoneFeatureUnit, kLineInputTerminal},
                        UCHAR(USB_AUDIO20_CONTROL_RW(USB_AUDIO20_SU_SELECTOR_CONTROL)))
        .OutputTerminal20(kCaptureOutputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING,
                          kRecordingSelector, kClockSource)
        .Endpoint(kStatusEndpoint, USB_ENDPOINT_TYPE_INTERRUPT,
                  USB_AUDIO20_INTERRUPT_MESSAGE_LENGTH, kStatusInterval);

    for (const bool playback : {true, false}) {
        const UCHAR number = playback ? kPlaybackInterface : kCaptureInterface;
        // Directions are seen from inside the audio function: playback enters it through an input
        // terminal, capture leaves it through an output terminal.
        const UCHAR terminal = playback ? kPlaybackInputTerminal : kCaptureOutputTerminal;
        b.Interface(number, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING,
                    USB_AUDIO_PROTOCOL_2_0);
        for (const PcmSetting& s : kPcmSettings)
            StreamingSetting(b, number, s.alternate, terminal, USB_AUDIO20_FORMAT_PCM, s.subslot,
                             s.bits, s.channels, playback);
        // This extra setting takes number 7 on playback, which is why the 64-bit raw setting is 8
        // there and 7 on capture; neither list has a gap.
        if (playback)
            StreamingSetting(b, number, kDsdAlternate, terminal, USB_AUDIO20_FORMAT_TYPE_I_RAW_DATA,
                             4, 32, 2, true);
        StreamingSetting(b, number, playback ? kDsd64PlaybackAlternate : kDsd64CaptureAlternate,
                         terminal, USB_AUDIO20_FORMAT_TYPE_I_RAW_DATA, kDsd64Subslot,
                         8 * kDsd64Subslot, 2, playback);
    }
    return b;
}

// Expects a device that uses this headset's unit, terminal and interface numbers. Volumes count in
// 1/256 dB: -20 dB is -5120, a step of 128 is 0.5 dB.
void SetUpHeadset20(AudioDevice20& device) {
    // Playback: -64 dB to 0 dB in 0.5 dB steps, every channel at -20 dB; microphone: -12 dB to
    // +30 dB in 1 dB steps at 0 dB.
    device.SetControlRange(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, -64 * 256, 0, 128);
    device.SetControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, 0, 0);
    // The device itself says how many channels it has: the loop ends at the first one
    // SetControlValue refuses. Without that refusal the UCHAR would wrap from 255 to 0 and go on.
    // Starting at 1 leaves the master at 0 dB.
    for (UCHAR channel = 1;
         device.SetControlValue(kPlaybackFeatureUnit, USB_AUDIO_VOLUME_CONTROL, channel, -20 * 256);
         ++channel) {
    }
    device.SetControlRange(kMicrophoneFeatureUnit, USB_AUDIO_VOLUME_CONTROL, -12 * 256, 30 * 256,
                           256);
    for (UCHAR channel = 0;
         device.SetControlValue(kMicrophoneFeatureUnit, USB_AUDIO_VOLUME_CONTROL, channel, 0);
         ++channel) {
    }

    // A detachable cable to the ear cups' drivers (colour index 1, black; connection type 1) and
    // a detachable boom microphone, each with presence detection and plugged in.
    const Jack cable{0xFF, 1, 1, 0, 0, false};
    const Jack boom{0x1, 1, 1, 0, 0, false};
    device.DeclareVendorTerminal(kSpeakerTerminal, {{USB_AUDIO_TERMINAL_SPEAKER, {cable}}}, 0xFF);
    device.DeclareVendorTerminal(kMicrophoneTerminal, {{USB_AUDIO_TERMINAL_MICROPHONE, {boom}}},
                                 0x1);

    // With 32 bits per sample, 88.2 kHz carries 88200 * 32 = 2.8224 Mbit/s per channel (DSD64) and
    // 176.4 kHz twice that; the 64-bit settings reach the same 2.8224 Mbit/s at 44.1 kHz.
    device.RestrictAlternateSetting(kPlaybackInterface, kDsdAlternate,
                                    std::vector<ULONG>(std::begin(kDsdRates), std::end(kDsdRates)));
    const std::vector<ULONG> dsd64(std::begin(kDsd64Rates), std::end(kDsd64Rates));
    device.RestrictAlternateSetting(kPlaybackInterface, kDsd64PlaybackAlternate, dsd64);
    device.RestrictAlternateSetting(kCaptureInterface, kDsd64CaptureAlternate, dsd64);

    device.MapButton(AudioDevice10::Button::VolumeUp, kPlaybackFeatureUnit);
    device.MapButton(AudioDevice10::Button::VolumeDown, kPlaybackFeatureUnit);
    device.MapButton(AudioDevice10::Button::Mute, kPlaybackFeatureUnit);
    device.MapButton(AudioDevice10::Button::MicrophoneMute, kMicrophoneFeatureUnit);

    device.SetMicrophone(std::make_unique<SineSource>(1000.0, 0.25));
}

std::unique_ptr<AudioDevice20> MakeAudio20Device(DeviceDescriptors descriptors,
                                                 StandardDevice::Speed speed) {
    // The ids are read before descriptors is moved from. The size test comes first, so a device
    // descriptor too short to hold the whole structure counts as another device's and is not read.
    const bool ours = descriptors.device.size() >= sizeof(USB_DEVICE_DESCRIPTOR) &&
                      descriptors.DeviceDescriptor().idVendor == kVendorId &&
                      descriptors.DeviceDescriptor().idProduct == kProductId;
    auto device = std::make_unique<AudioDevice20>(std::move(descriptors));
    // The speed is set before the rates are worked out, since what a setting can carry depends on
    // it.
    device->SetSpeed(speed);
    if (ours)
        SetUpHeadset20(*device);
    else
        device->OfferRatesTheSettingsCarry();
    return device;
}

std::unique_ptr<AudioDevice20> MakeHeadset20() {
    auto device = std::make_unique<AudioDevice20>(Headset20Descriptors().Build());
    SetUpHeadset20(*device);
    return device;
}

}  // namespace sim
