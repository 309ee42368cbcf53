// The headset most tests and the simulated machine plug in: a USB Audio Class 1.0 gaming headset
// at full speed.
//
//   interface 0  AudioControl, status interrupt endpoint 0x81 (2 bytes)
//     IT 1 USB streaming (2 ch) -> FU 2 (master mute, volume on channels 1 and 2) -> OT 3
//     headphones IT 4 microphone (2 ch)    -> FU 5 (master mute, volume, automatic gain)    -> OT 6
//     USB streaming
//   interface 1  playback: alt 0 empty; alt 1 16-bit stereo PCM at 48000 or 44100 Hz, isochronous
//                adaptive OUT endpoint 0x01 (196 bytes), sampling-frequency control
//   interface 2  capture: alt 0 empty; alt 1 16-bit two-channel PCM at 48000 Hz, isochronous
//                asynchronous IN endpoint 0x82 (196 bytes), sampling-frequency control
//
// The microphone has two capsules: channel 1 is the boom's voice capsule, channel 2 the
// reference capsule beside it that hears the room. The chip offers environmental noise
// cancellation (ENC), which compares the two; a headset of this chip with one capsule would hand
// the canceller the same signal twice, and the canceller would take the voice out. Without a
// voice function on, the driver records the voice capsule on both channels.
//   interface 3  HID: the surround and noise-cancel buttons with their LEDs and the volume knob,
//                interrupt IN endpoint 0x83 (1 byte, 10 ms); see hid_function.h
//
// Strings: 1 manufacturer, 2 product, and at 0x50 the vendor string that names the headset's
// chip, so the driver's device feature record is filled. The headphone terminal answers the
// maker's vendor requests with one type (headphones) and an always-connected jack; the
// microphone terminal has a detachable boom microphone with presence detection, plugged in.
// Buttons: volume up, volume down and mute on FU 2, microphone mute on FU 5. Both capsules play
// a 1 kHz sine at a quarter of full scale until a test gives them another signal.
#pragma once

#include <memory>
#include <vector>

#include "contract/known_headsets.h"
#include "sim/headset/audio_device10.h"

namespace sim {

namespace default_headset {
inline constexpr USHORT kVendorId = headset_id::kMakerVendor;
inline constexpr USHORT kProductId = headset_id::kSkarrow;
inline constexpr char16_t kManufacturer[] = u"Tolvan";
inline constexpr char16_t kProduct[] = u"Skarrow KD240";
// Vendor string at index 0x50: the six-character identifier of the headset's chip.
inline constexpr UCHAR kVendorStringIndex = 0x50;
inline constexpr char16_t kVendorString[] = u"QZF601";

inline constexpr UCHAR kControlInterface = 0;
inline constexpr UCHAR kPlaybackInterface = 1;
inline constexpr UCHAR kCaptureInterface = 2;
inline constexpr UCHAR kHidInterface = 3;
inline constexpr UCHAR kStatusEndpoint = 0x81;
inline constexpr UCHAR kPlaybackEndpoint = 0x01;
inline constexpr UCHAR kCaptureEndpoint = 0x82;
inline constexpr UCHAR kHidEndpoint = 0x83;
inline constexpr UCHAR kHidIntervalMs = 10;

inline constexpr UCHAR kPlaybackInputTerminal = 1;
inline constexpr UCHAR kPlaybackFeatureUnit = 2;
inline constexpr UCHAR kHeadphoneTerminal = 3;
inline constexpr UCHAR kMicrophoneTerminal = 4;
inline constexpr UCHAR kMicrophoneFeatureUnit = 5;
inline constexpr UCHAR kCaptureOutputTerminal = 6;
// The voice capsule and the reference capsule.
inline constexpr UCHAR kMicrophoneChannels = 2;
inline constexpr USHORT kMicrophoneChannelConfig =
    USB_AUDIO_CHANNEL_LEFT_FRONT | USB_AUDIO_CHANNEL_RIGHT_FRONT;
// The capsules lie on the boom's axis this far apart (the spacing the driver's array processing
// takes for an end-fire pair when the device says none), the voice capsule nearer the mouth.
inline constexpr double kCapsuleSpacingMm = 40.0;
}  // namespace default_headset

// The descriptors alone (for tests that change them before building a device).
DescriptorBuilder DefaultHeadsetDescriptors();
// The device, with its vendor terminals, buttons, control ranges and microphone signal set up.
std::unique_ptr<AudioDevice10> MakeDefaultHeadset();
// The same with the speaker's endpoint of another synchronisation type (USB_ENDPOINT_SYNC_*):
// asynchronous, its DAC runs on the headset's own crystal, which a class 1.0 host (it has no
// feedback to read) cannot follow; synchronous, it keeps the bus's frames.
std::unique_ptr<AudioDevice10> MakeDefaultHeadsetWithSpeakerSync(UCHAR synchronization);
// The same set-up applied to a device built from (changed) default or surround descriptors: the
// playback terminal answers the vendor requests as the type its descriptor names.
void SetUpDefaultHeadset(AudioDevice10& device);

// The default headset with 7.1 speakers in place of its headphones, everything else the same:
//   IT 1 USB streaming (8 ch: L R C LFE Ls Rs SL SR) -> FU 2 (master mute, volume on every
//   channel) -> OT 3 speaker, with four built-in pairs (always connected); interface 1 alt 1
//   16-bit 8-channel PCM at 48000 or 44100 Hz, adaptive OUT 0x01 (784 bytes: 49 frames).
DescriptorBuilder SurroundHeadsetDescriptors();
std::unique_ptr<AudioDevice10> MakeSurroundHeadset();

// The default headset with the maker's karaoke chip in place of its own, everything else the
// same: the chip's feature record offers the karaoke key shift and vocal fading, the singing
// echo, the room effect and the virtual speakers. The chip names itself by its vendor string and
// answers the driver's two vendor requests with its first mode and nothing disabled.
namespace karaoke_headset {
inline constexpr char16_t kVendorString[] = u"QZG601";
// Vendor request 0 (the "other" recipient): the mode byte (mode in bits 1 to 3) and the disable
// byte (bit 1).
inline constexpr UCHAR kModeRequest = 0;
inline constexpr USHORT kModeValue = 0x1A;
inline constexpr USHORT kDisableValue = 0x20;
inline constexpr UCHAR kFirstMode = 1;
// In its second mode the chip serves music software through the ASIO interface.
inline constexpr UCHAR kSecondMode = 2;
}  // namespace karaoke_headset
std::unique_ptr<AudioDevice10> MakeKaraokeHeadset();
// The same chip in the 7.1 speaker variant: the virtual speakers placed around the listener play
// from the real speakers that enclose their directions.
std::unique_ptr<AudioDevice10> MakeSurroundKaraokeHeadset();
// The karaoke headset with its chip in the second mode: its playback and microphone are offered
// to ASIO clients.
std::unique_ptr<AudioDevice10> MakeAsioHeadset();

// The project's laboratory headset: the 7.1 surround headset on an identity of its own (no
// maker's) with the laboratory chip, whose feature record offers every effect of the engine (the
// matrix decoders and the headphone virtualiser, smart volume, the microphone array...), so that
// each can be heard through the driver.
namespace lab_headset {
inline constexpr USHORT kVendorId = headset_id::kLaboratoryVendor;
inline constexpr USHORT kProductId = headset_id::kLaboratory;
inline constexpr char16_t kManufacturer[] = u"Tolvan laboratory";
inline constexpr char16_t kProduct[] = u"Laboratory headset";
inline constexpr char16_t kVendorString[] = u"TLVLAB";
}  // namespace lab_headset
std::unique_ptr<AudioDevice10> MakeLabHeadset();

// The default headset whose microphone has a second level stage, a boost of the capsules before
// the microphone's own level, as some gaming headsets do; everything else the same:
//   IT 4 microphone (2 ch) -> FU 7 (master mute, volume per capsule: 0 dB to +20 dB in 1 dB
//   steps, at 0 dB) -> FU 5 (master mute, volume, automatic gain) -> OT 6 USB streaming
namespace boost_headset {
inline constexpr UCHAR kBoostFeatureUnit = 7;
}
DescriptorBuilder BoostHeadsetDescriptors();
std::unique_ptr<AudioDevice10> MakeBoostHeadset();

// A recording-only headset with the default headset's identity and chip: a microphone of
// `channels` (1 or 2) through a feature unit (mute, volume, at 0 dB) at the 16-bit rates given,
// the first in force; its microphone is silent until it is given a signal.
//   IT 1 microphone -> FU 2 -> OT 3 USB streaming; interface 1 alt 1, asynchronous IN 0x82
std::unique_ptr<AudioDevice10> MakeRecordingHeadset(UCHAR channels, std::vector<ULONG> rates);

}  // namespace sim
