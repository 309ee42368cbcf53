/*
 * Builds two simulated USB audio headsets that share one descriptor layout and differ in identity
 * and in how their volume registers map to decibels. Each public maker hands its register ranges,
 * start words and headphone scale to VariantHeadset, which builds the descriptors, creates the
 * device and loads the registers. The maker then adds the microphone-side scales its chip needs. A
 * scale function turns a register word into decibels, so the ranges and start words in a maker
 * must be in the units that its scale function decodes.
 */
#include "sim/headset/variant_headsets.h"

#include <algorithm>
#include <cmath>

namespace sim {

using namespace variant_headset;

namespace {

// Register words of a chip's unit: the range and the word the chip starts with.
struct Registers {
    UCHAR unit;
    // Raw register words, not decibels: variant B's headphones run from -7120 to -16 in steps of
    // 192, and their start word -3856 lies 20 steps below the top.
    LONG min, max, res, start;
};

// Variant C's headphone curve: the level of each register decibel, in 1/256 dB (the last step
// is the chip's mute-like floor).
constexpr double kVariantCCurve[] = {
    0,     -192,  -256,  -320,  -386,  -455,  -527,  -599,  -676,  -752,  -835,  -916,  -1006,
    -1096, -1193, -1290, -1395, -1503, -1618, -1736, -1866, -1999, -2145, -2296, -2465, -2637,
    -2816, -3046, -3277, -3533, -3840, -4198, -4582, -5120, -5767, -6707, -8294, -32768};

double VariantBHeadphones(SHORT word) {
    // The start word -3856 gives (-3856 + 16) / 192 = -20 dB, and the lowest word, -7120, gives
    // -37 dB.
    return (double(word) + 16) / 192;
}

double VariantCHeadphones(SHORT word) {
    // Rounds to the nearest register decibel and negates it to index the curve; the clamp holds
    // positive words at index 0 and words below the range at 37, the last entry. Word -5120 is
    // step 20, whose entry -1866 means about -7.3 dB, not -20.
    const long step =
        std::clamp(std::lround(-double(word) / 256), 0L, long(std::size(kVariantCCurve)) - 1);
    return kVariantCCurve[step] / 256;
}

// The microphone side: variant B's microphone unit counts 1.5 dB steps of 384 from 0 dB at 3456
// (its boost unit is in 1/256 dB); variant C's boost unit is 6 dB + (h + 15) x 1.5 dB and its
// microphone unit (h + 4) x 1.5 dB, h being the word's high byte.
double VariantBMicrophone(SHORT word) {
    return (double(word) - 3456) / 384 * 1.5;
}

double VariantCBoost(SHORT word) {
    // The shift keeps the sign and drops the low byte, so words with the same high byte give the
    // same level. Word -4864 has h = -19 and gives (-19 + 15) * 1.5 + 6 = 0 dB.
    return (double(word >> 8) + 15) * 1.5 + 6;
}

double VariantCMicrophone(SHORT word) {
    return (double(word >> 8) + 4) * 1.5;
}

std::unique_ptr<AudioDevice10> VariantHeadset(USHORT productId, const char16_t* vendorString,
                                              const char16_t* product,
                                              std::initializer_list<Registers> registers,
                                              AudioDevice10::VolumeScale headphones) {
    DescriptorBuilder b;
    b.Device(kVendorId, productId)
        .UsbVersion(0x0110)
        .MaxPacketSize0(64)
        .Manufacturer(u"Tolvan")
        .Product(product)
        .String(kVendorStringIndex, vendorString);
    b.Configuration(1, USB_CONFIG_BUS_POWERED, 50);
    b.Interface(0, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        .AcHeader()
        .InputTerminal(kPlaybackInputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING, 2,
                       USB_AUDIO_CHANNEL_LEFT_FRONT | USB_AUDIO_CHANNEL_RIGHT_FRONT)
        .FeatureUnit(kHeadphoneUnit, kPlaybackInputTerminal, {kMute, kVolume, kVolume})
        .OutputTerminal(kHeadphoneTerminal, USB_AUDIO_TERMINAL_HEADPHONES, kHeadphoneUnit)
        .InputTerminal(kMicrophoneTerminal, USB_AUDIO_TERMINAL_MICROPHONE, 1, 0)
        .FeatureUnit(kBoostUnit, kMicrophoneTerminal, {kMute | kVolume})
        .FeatureUnit(kMicrophoneUnit, kBoostUnit, {kMute | kVolume})
        .OutputTerminal(kCaptureOutputTerminal, USB_AUDIO_TERMINAL_USB_STREAMING, kMicrophoneUnit)
        .AudioEndpoint(0x81, USB_ENDPOINT_TYPE_INTERRUPT, 2, 32);
    b.Interface(kPlaybackInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    // At 48000 Hz a 1 ms frame carries 48 stereo samples of 4 bytes; the limit of 49 * 4 = 196
    // bytes leaves room for one more.
    b.Interface(kPlaybackInterface, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(kPlaybackInputTerminal, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(2, 2, 16, {48000, 44100})
        .AudioEndpoint(kPlaybackEndpoint,
                       USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE, 49 * 4, 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);
    b.Interface(kCaptureInterface, 0, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING);
    // The spare 49th sample lets the asynchronous source send one extra when its clock runs
    // slightly fast.
    b.Interface(kCaptureInterface, 1, USB_DEVICE_CLASS_AUDIO, USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        .AsGeneral(kCaptureOutputTerminal, 1, USB_AUDIO_FORMAT_PCM)
        .FormatTypeI(1, 2, 16, {48000})
        .AudioEndpoint(kCaptureEndpoint,
                       USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNCHRONOUS, 49 * 2, 1)
        .AsIsoEndpoint(USB_AUDIO_EP_ATTRIBUTE_SAMPLING_FREQ);

    auto device = std::make_unique<AudioDevice10>(b.Build());
    for (const Registers& r : registers) {
        device->SetControlRange(r.unit, USB_AUDIO_VOLUME_CONTROL, r.min, r.max, r.res);
        // The headphone unit has its volume on channels 1 and 2, the two microphone-side units on
        // master channel 0, so one loop over 0 to 2 covers both layouts.
        for (UCHAR channel = 0; channel <= 2; ++channel)
            device->SetControlValue(r.unit, USB_AUDIO_VOLUME_CONTROL, channel, r.start);
    }
    device->SetVolumeScale(kHeadphoneUnit, headphones);
    device->MapButton(AudioDevice10::Button::VolumeUp, kHeadphoneUnit);
    device->MapButton(AudioDevice10::Button::VolumeDown, kHeadphoneUnit);
    device->MapButton(AudioDevice10::Button::Mute, kHeadphoneUnit);
    // Both microphone-side units have a mute; the button is mapped to the later one, which feeds
    // the capture terminal.
    device->MapButton(AudioDevice10::Button::MicrophoneMute, kMicrophoneUnit);
    device->SetMicrophone(std::make_unique<SineSource>(1000.0, 0.25));
    return device;
}

}  // namespace

std::unique_ptr<AudioDevice10> MakeVariantBHeadset() {
    // Headphones at -20 dB, no boost, the microphone at 0 dB.
    auto device = VariantHeadset(kVariantBProductId, kVariantBString, u"Skarrow KB250",
                                 {{kHeadphoneUnit, -16 - 192 * 37, -16, 192, -16 - 192 * 20},
                                  {kBoostUnit, 0, 5760, 384, 0},
                                  {kMicrophoneUnit, 0, 5760, 384, 3456}},
                                 VariantBHeadphones);
    // The boost unit gets no scale here because its words already count 1/256 dB: its maximum,
    // 5760, is 22.5 dB.
    device->SetVolumeScale(kMicrophoneUnit, VariantBMicrophone);
    return device;
}

std::unique_ptr<AudioDevice10> MakeVariantCHeadset() {
    // Headphones at the 20th register decibel, the boost at 0 dB (h = -19), the microphone at
    // 0 dB (h = -4).
    auto device = VariantHeadset(kVariantCProductId, kVariantCString, u"Skarrow KC260",
                                 {{kHeadphoneUnit, -37 * 256, 0, 256, -20 * 256},
                                  {kBoostUnit, -23 * 256, 3 * 256, 256, -19 * 256},
                                  {kMicrophoneUnit, -28 * 256, 11 * 256, 256, -4 * 256}},
                                 VariantCHeadphones);
    device->SetVolumeScale(kBoostUnit, VariantCBoost);
    device->SetVolumeScale(kMicrophoneUnit, VariantCMicrophone);
    return device;
}

}  // namespace sim
