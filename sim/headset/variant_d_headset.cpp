/*
 * Simulates a USB headset whose audio topology can be varied and whose chip is steered through HID
 * control transfers. A shape selects which terminals, units and settings go into the descriptors;
 * the device is then built from the finished set and answers as the base audio device does, with
 * two additions. Class requests to the HID interface write chip registers and report the switch,
 * and register 0 in turn decides how playback packets are labelled when they are also recorded as
 * S/PDIF output.
 */
#include "sim/headset/variant_d_headset.h"

namespace sim {

using namespace variant_d_headset;

namespace {

using plat::ControlResult;

constexpr USHORT kStereo = USB_AUDIO_CHANNEL_LEFT_FRONT | USB_AUDIO_CHANNEL_RIGHT_FRONT;
// The chip's HID reports and configuration bytes.
constexpr UCHAR kSetReport = 0x09, kGetReport = 0x01;
constexpr USHORT kOutputReport = 0x0200, kInputReport = 0x0100;
constexpr UCHAR kRegisterReport = 0x20;
constexpr UCHAR kSwitchReleased = 0x10;
constexpr UCHAR kChipRequest = 0x81;
constexpr UCHAR kSignatureByte = 0x5D;
constexpr UCHAR kHidClass = 3;

// A unit with a master mute and volume and a volume on each of `channels`.
std::vector<ULONG> Controls(size_t channels) {
    // Entry 0 is the master channel, so the list is one longer than the channel count: Controls(2)
    // gives mute and volume, then volume, volume.
    std::vector<ULONG> controls(channels + 1, kVolume);
    controls[0] = kMute | kVolume;
    return controls;
}

// One 16-bit PCM alternate setting of an isochronous endpoint: at the rates listed, or (two
// rates and `range`) at any rate between them.
void PcmSetting(DescriptorBuilder& b, UCHAR interface, UCHAR alternate, UCHAR terminal,
                UCHAR channels, std::vector<ULONG> rates, UCHAR endpoint, USHORT maxPacket,
                UCHAR sync, bool range = false) {
    b.Interface(interface, alternate, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(terminal, 1, USB_AUDIO_FORMAT_PCM);
    if (range)
        b.FormatTypeIContinuous(channels, 2, 16, rates.at(0), rates.at(1));
    else
        b.FormatTypeI(channels, 2, 16, std::move(rates));
    b.AudioEndpoint(endpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS | sync, maxPacket, 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
}

}  // namespace

DescriptorBuilder VariantDHeadsetDescriptors(const VariantDShape& shape) {
    const VariantDShape& c = shape;
    const UCHAR channels = c.playbackChannels;
    // The mask has one bit for each speaker position: 0x003F has six, and 0x063F adds the two side
    // channels. A count other than 8 gets the six-channel mask.
    const USHORT playbackConfig = channels == 8 ? 0x063F : 0x003F;
    // The playback stream is always the mixer's first input. With no monitor path it stays the
    // only one; the mixer is then left out and the playback unit reads the terminal directly.
    std::vector<UCHAR> mixed{kPlaybackInputTerminal};
    if (c.micMonitor)
        mixed.push_back(kMicMonitorUnit);
    if (c.lineMonitor)
        mixed.push_back(kLineMonitorUnit);
    std::vector<UCHAR> recorded;
    // The order here is the order of the selector's inputs, and absent paths leave no gap: with
    // only line and S/PDIF, line is input 1 and S/PDIF input 2.
    for (const auto& [present, id] : {std::pair{c.micRecording, kMicRecordingUnit},
                                      {c.lineRecording, kLineRecordingUnit},
                                      {c.spdifIn, kSpdifRecordingUnit},
                                      {c.stereoMix, kStereoMixUnit}})
        if (present)
            recorded.push_back(id);

    DescriptorBuilder b;
    b.Device(kVendorId, kProductId)
        .UsbVersion(0x0110)
        .MaxPacketSize0(64)
        .Manufacturer(u"Tolvan")
        .Product(u"Skarrow KD270 7.1")
        .String(kVendorStringIndex, kVendorString);
    b.Configuration(1, USB_CONFIG_BUS_POWERED, 100);
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader(USB_AUDIO_BCD_ADC_1_0,
                  std::vector<UCHAR>{kPlaybackInterface, kRecordingInterface})
        .InputTerminal(kPlaybackInputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING, channels,
                       playbackConfig);
    if (c.micTerminal)
        b.InputTerminal(kMicrophoneTerminal, USB_AUDIO_TERMINAL_MICROPHONE, 2, kStereo);
    if (c.micRecording)
        b.FeatureUnit(kMicRecordingUnit, kMicrophoneTerminal, Controls(2));
    if (c.micMonitor)
        b.FeatureUnit(kMicMonitorUnit, kMicrophoneTerminal, Controls(2));
    if (mixed.size() > 1) {
        // The bitmap holds one bit for each pair of input and output channel, rounded up to whole
        // bytes. Six playback channels and two stereo monitors give 6 + 4 = 10 inputs, so 60 bits
        // and 8 bytes.
        const size_t inputs = channels + 2 * (mixed.size() - 1);
        b.MixerUnit(kPlaybackMixer, mixed, channels, playbackConfig,
                    std::vector<UCHAR>((channels * inputs + 7) / 8, 0));
    }
    b.FeatureUnit(kPlaybackUnit, mixed.size() > 1 ? kPlaybackMixer : kPlaybackInputTerminal,
                  Controls(channels))
        .OutputTerminal(kSpeakerTerminal, USB_AUDIO_TERMINAL_SPEAKER, kPlaybackUnit);
    if (c.stereoMixMixer)
        b.MixerUnit(kStereoMixMixer, {kPlaybackMixer}, 2, kStereo, std::vector<UCHAR>(2, 0));
    if (c.recordingTerminal)
        b.OutputTerminal(
            kRecordingTerminal, USB_AUDIO_TERMINAL_USB_STREAMING,
            recorded.size() >= 2 || recorded.empty() ? kRecordingSelector : recorded.front());
    // Units name their sources by id, so the selector may come after the terminal that reads it
    // and before some of the units it lists.
    if (recorded.size() >= 2)
        b.SelectorUnit(kRecordingSelector, recorded);
    if (c.lineTerminal)
        b.InputTerminal(kLineTerminal, USB_AUDIO_TERMINAL_LINE_CONNECTOR, 2, kStereo);
    if (c.lineRecording)
        b.FeatureUnit(kLineRecordingUnit, kLineTerminal, Controls(2));
    if (c.lineMonitor)
        b.FeatureUnit(kLineMonitorUnit, kLineTerminal, Controls(2));
    if (c.spdifIn)
        b.InputTerminal(kSpdifInTerminal, USB_AUDIO_TERMINAL_SPDIF_INTERFACE, 2, kStereo);
    if (c.stereoMix)
        b.FeatureUnit(kStereoMixUnit, kStereoMixMixer, Controls(2));
    if (c.spdifIn)
        b.FeatureUnit(kSpdifRecordingUnit, kSpdifInTerminal, Controls(2));

    b.Interface(kPlaybackInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    // 49 frames a packet leave room for the host's rate pattern at 48 kHz.
    const std::pair<UCHAR, UCHAR> kPlaybackSettings[] = {{1, 8}, {2, 2}, {3, 4}, {4, 6}};
    // When a setting is left out the others keep their numbers. A packet holds 49 frames of
    // two-byte samples, which is 784 bytes for eight channels.
    for (const auto& [alternate, settingChannels] : kPlaybackSettings)
        if (c.playbackSettings[alternate - 1])
            PcmSetting(b, kPlaybackInterface, alternate, kPlaybackInputTerminal, settingChannels,
                       {32000, 48000}, kPlaybackEndpoint, USHORT(49 * 2 * settingChannels),
                       USB_ENDPOINT_SYNC_ADAPTIVE, true);
    // The first recording setting has room for 96 kHz, at which the chip really records.
    PcmSetting(b, kRecordingInterface, 1, kRecordingTerminal, 2, {c.firstRecordingRate},
               kRecordingEndpoint, 97 * 4, USB_ENDPOINT_SYNC_ASYNCHRONOUS);
    if (c.recordingTerminal) {
        PcmSetting(b, kRecordingInterface, 2, kRecordingTerminal, 2, {48000, 44100},
                   kRecordingEndpoint, 49 * 4, USB_ENDPOINT_SYNC_ASYNCHRONOUS);
        // Setting 0 is written after 1 and 2 here, so whoever looks for the idle setting has to go
        // by its number, not its place.
        b.Interface(kRecordingInterface, 0, USB_DEVICE_CLASS_AUDIO,
                    USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    }

    // The HID interface: its reports are control transfers only (no interrupt endpoint).
    b.Interface(kHidInterface, 0, kHidClass, 0).Raw({9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0, 0});
    return b;
}

VariantDDevice::VariantDDevice(DeviceDescriptors descriptors, bool signature)
    : AudioDevice10(std::move(descriptors)) {
    SetVendorRegister(kChipRequest, 0, 9, {UCHAR(signature ? kSignatureByte : 0x11)});
    SetVendorRegister(kChipRequest, 0, 8, {UCHAR(signature ? 3 : 1)});
    // The first recording setting says 48 kHz; the chip records at 96 kHz.
    AddRate(kRecordingEndpoint, 1, 96000);
}

ControlResult VariantDDevice::ClassRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                           std::span<const uint8_t> outData) {
    // Only class requests to the HID interface of a configured device are handled here; the base
    // class answers the others. A HID request that matches neither report below stalls and does
    // not fall back to the base.
    if (USB_REQUEST_TYPE_RECIPIENT(setup.bmRequestType) != BMREQUEST_TO_INTERFACE ||
        setup.wIndex != kHidInterface || !IsConfigured())
        return AudioDevice10::ClassRequest(setup, outData);
    const bool in = (setup.bmRequestType & 0x80) != 0;
    // The four bytes are report, value low, value high and register: {0x20, 0x00, 0x20, 0} writes
    // 0x2000 to register 0. The size is tested before the bytes are read, and the register number
    // before it serves as an index.
    if (!in && setup.bRequest == kSetReport && setup.wValue == kOutputReport &&
        outData.size() == 4 && outData[0] == kRegisterReport && outData[3] < kRegisterCount) {
        const USHORT value = USHORT(outData[1] | outData[2] << 8);
        registers_[outData[3]] = value;
        writes_.emplace_back(outData[3], value);
        return ControlResult::Ack();
    }
    // Stalled reads are not counted. The switch bit is active low: it is cleared while the switch
    // is pressed.
    if (in && setup.bRequest == kGetReport && setup.wValue == kInputReport && !failReports_) {
        ++reports_;
        return ControlResult::In({UCHAR(pressed_ ? 0x00 : kSwitchReleased), 0, 0}, setup.wLength);
    }
    return ControlResult::Stall();
}

bool VariantDDevice::IsoOut(UCHAR endpointAddress, plat::BusTime time,
                            std::span<const uint8_t> data) {
    // The base class decides first and its answer is returned unchanged; packets it refuses do not
    // reach the S/PDIF record.
    const bool taken = AudioDevice10::IsoOut(endpointAddress, time, data);
    if (!taken || !IsOutputOnSpdif() || endpointAddress != kPlaybackEndpoint)
        return taken;
    ULONG rate = 0;
    // Bits 12 to 14 of register 0 select the rate; a value not listed is recorded as rate 0.
    switch (registers_[0] & 0x7000) {
        case 0x0000:
            rate = 44100;
            break;
        case 0x2000:
            rate = 48000;
            break;
        case 0x6000:
            rate = 96000;
            break;
        default:
            break;
    }
    const bool nonPcm = (registers_[0] & 0x0002) != 0;
    // A new segment begins only when the rate or the non-PCM flag changes, so packets under the
    // same settings run on in one. empty() has to be tested before back().
    if (spdif_.empty() || spdif_.back().rate != rate || spdif_.back().nonPcm != nonPcm)
        spdif_.push_back({rate, nonPcm, {}});
    spdif_.back().bytes.insert(spdif_.back().bytes.end(), data.begin(), data.end());
    return taken;
}

std::unique_ptr<AudioDevice10> MakeVariantDHeadset() {
    auto device = std::make_unique<VariantDDevice>(VariantDHeadsetDescriptors().Build());
    // The playback unit steps by whole decibels from 0 to -37 dB and starts at 0 dB: the driver
    // plays its volume and mute in software, so the chip's own stay where they are.
    device->SetControlRange(kPlaybackUnit, USB_AUDIO_VOLUME_CONTROL, -37 * 256, 0, 256);
    // Channel 0 is the master, so nine values cover eight speakers. Volumes count in 1/256 dB,
    // which makes the lower limit above -9472.
    for (UCHAR channel = 0; channel <= 8; ++channel)
        device->SetControlValue(kPlaybackUnit, USB_AUDIO_VOLUME_CONTROL, channel, 0);
    // The recording paths at 0 dB.
    for (UCHAR unit : {kMicRecordingUnit, kLineRecordingUnit, kSpdifRecordingUnit})
        for (UCHAR channel = 0; channel <= 2; ++channel)
            device->SetControlValue(unit, USB_AUDIO_VOLUME_CONTROL, channel, 0);
    device->SetMicrophone(std::make_unique<SineSource>(1000.0, 0.25));
    return device;
}

}  // namespace sim
