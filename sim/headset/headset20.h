// The maker's USB Audio Class 2.0 headset: a high-speed device whose clock runs on its own crystal
// and tells the host through a feedback endpoint how fast it plays.
//
//   interface association: interfaces 0 to 2, audio class 2.0
//   interface 0  AudioControl, status interrupt endpoint 0x83 (6-byte class 2.0 messages)
//     CS 10 internal programmable clock: 44.1, 48, 88.2, 96, 176.4 and 192 kHz (the rate read and
//           set, the validity read: invalid for two reads after each change of rate)
//     IT 1 USB streaming (8 ch, 7.1) -> FU 2 (master mute and volume, volume on channels 1 to 8)
//           -> OT 3 speaker: the 7.1 drivers of its ear cups, connector control (a detachable
//           cable with presence detection)
//     IT 4 microphone (2 ch), connector control (a detachable boom with presence detection)
//           -> FU 5 (master mute and volume, volume on both channels) -> SU 7 input 1
//     IT 8 line connector (2 ch) -> SU 7 input 2;  SU 7 -> OT 6 USB streaming
//     every terminal on CS 10
//   interface 1  playback: alt 0 empty; alts 1 to 6 PCM of 16, 24 and 32 bits on 2 (alts 1-3) and
//                8 channels (alts 4-6); alt 7 raw data (DSD) of 32 bits on 2 channels, valid only
//                at 88.2 and 176.4 kHz; alt 8 raw data of 64 bits on 2 channels (a DSD stream's
//                bits 64 at a time, as ASIO streams them: DSD64 at 44.1 kHz, DSD128 at 88.2 kHz
//                and the 3.072 MHz rate at 48 kHz), valid only at those three rates. Isochronous
//                asynchronous OUT 0x01 every microframe (room for 25 frames: 192 kHz and one
//                more), explicit feedback IN 0x81 every millisecond (4 bytes)
//   interface 2  capture: alt 0 empty; alts 1 to 6 as playback's PCM settings; alt 7 as
//                playback's alt 8 (the microphone's converter delivers its signal in that layout);
//                asynchronous IN 0x82 every microframe
//
// Strings: 1 manufacturer, 2 product. Valid alternate settings: every AS_GENERAL declares the
// control, and the device answers it. Buttons: volume up, volume down and mute on FU 2,
// microphone mute on FU 5. The microphone plays a 1 kHz sine at a quarter of full scale until a
// test gives it another signal.
#pragma once

#include <memory>

#include "contract/known_headsets.h"
#include "sim/headset/audio_device20.h"

namespace sim {

namespace headset20 {
inline constexpr USHORT kVendorId = headset_id::kMakerVendor;
inline constexpr USHORT kProductId = headset_id::kAudio20;
inline constexpr char16_t kManufacturer[] = u"Tolvan";
inline constexpr char16_t kProduct[] = u"Skarrow KD240 Hi-Res";

inline constexpr UCHAR kControlInterface = 0;
inline constexpr UCHAR kPlaybackInterface = 1;
inline constexpr UCHAR kCaptureInterface = 2;
inline constexpr UCHAR kStatusEndpoint = 0x83;
inline constexpr UCHAR kPlaybackEndpoint = 0x01;
inline constexpr UCHAR kFeedbackEndpoint = 0x81;
inline constexpr UCHAR kCaptureEndpoint = 0x82;

inline constexpr UCHAR kClockSource = 10;
inline constexpr UCHAR kPlaybackInputTerminal = 1;
inline constexpr UCHAR kPlaybackFeatureUnit = 2;
inline constexpr UCHAR kSpeakerTerminal = 3;
inline constexpr UCHAR kMicrophoneTerminal = 4;
inline constexpr UCHAR kMicrophoneFeatureUnit = 5;
inline constexpr UCHAR kCaptureOutputTerminal = 6;
inline constexpr UCHAR kRecordingSelector = 7;
inline constexpr UCHAR kLineInputTerminal = 8;

inline constexpr UCHAR kPlaybackChannels = 8;
inline constexpr UCHAR kMicrophoneChannels = 2;
// The PCM alternate settings of both streaming interfaces: {subslot bytes, bits, channels}.
struct PcmSetting {
    UCHAR alternate;
    UCHAR subslot;
    UCHAR bits;
    UCHAR channels;
};
inline constexpr PcmSetting kPcmSettings[] = {
    {1, 2, 16, 2}, {2, 3, 24, 2}, {3, 4, 32, 2}, {4, 2, 16, 8}, {5, 3, 24, 8}, {6, 4, 32, 8},
};
inline constexpr UCHAR kDsdAlternate = 7;
inline constexpr ULONG kDsdRates[] = {88200, 176400};
// The raw settings of 64-bit samples on both streaming interfaces, and the rates they are valid
// at (each a DSD bit rate / 64).
inline constexpr UCHAR kDsd64PlaybackAlternate = 8;
inline constexpr UCHAR kDsd64CaptureAlternate = 7;
inline constexpr UCHAR kDsd64Subslot = 8;
inline constexpr ULONG kDsd64Rates[] = {44100, 48000, 88200};
// Frames a packet has room for: 192 kHz in a microframe and one more.
inline constexpr USHORT kPacketFrames = 25;
}  // namespace headset20

DescriptorBuilder Headset20Descriptors();
// The device, with its jacks, buttons, the DSD setting's rates and its microphone signal set up.
std::unique_ptr<AudioDevice20> MakeHeadset20();
// The same set-up applied to a device built from (changed) class 2.0 headset descriptors.
void SetUpHeadset20(AudioDevice20& device);
// A class 2.0 device from descriptors read elsewhere (a file), at a speed: when they are this
// headset's (its vendor and product ids) it gets the headset's set-up, its jacks' answers among
// them; another device's clocks offer the rates its settings carry at that speed.
std::unique_ptr<AudioDevice20> MakeAudio20Device(
    DeviceDescriptors descriptors,
    StandardDevice::Speed speed = StandardDevice::Speed::FromDescriptors);

}  // namespace sim
