// Headsets with the maker's chip variants B and C: class 1.0 headsets like the default one, whose
// chips keep some feature units' volume registers in scales of their own, switch only on the
// master channel and answer none of the maker's terminal vendor requests.
//
//   interface 0  AudioControl, status interrupt endpoint 0x81 (2 bytes)
//     IT 1 USB streaming (2 ch) -> FU 9 (master mute, volume on channels 1 and 2) -> OT 3
//     headphones
//     IT 4 microphone (1 ch) -> FU 10 (master mute, volume: the boost) -> FU 13 (master mute,
//     volume: the microphone level) -> OT 6 USB streaming
//   interface 1  playback: alt 0 empty; alt 1 16-bit stereo PCM at 48000 or 44100 Hz, adaptive
//                OUT endpoint 0x01
//   interface 2  capture: alt 0 empty; alt 1 16-bit mono PCM at 48000 Hz, asynchronous IN 0x82
//
// The registers, per chip (a word w, in the chip's own units):
//   variant B  FU 9: -16 at 0 dB, 192 per decibel (0 to -37 dB); FU 10: 1/256 dB, 0 to +22.5 dB;
//              FU 13: 3456 at 0 dB, 384 per 1.5 dB (-13.5 to +9 dB)
//   variant C  FU 9: one step per register decibel (0 to -37), each step a level of the chip's
//              curve; FU 10: the high byte h, 6 dB + (h + 15) x 1.5 dB (-6 to +33 dB);
//              FU 13: the high byte h, (h + 4) x 1.5 dB (-36 to +22.5 dB)
// The headphones play at what FU 9's registers mean on the chip. The microphone plays a 1 kHz
// sine at a quarter of full scale.
#pragma once

#include <memory>

#include "contract/known_headsets.h"
#include "sim/headset/audio_device10.h"

namespace sim {

namespace variant_headset {
inline constexpr USHORT kVendorId = headset_id::kMakerVendor;
inline constexpr USHORT kVariantBProductId = headset_id::kVariantB;
inline constexpr USHORT kVariantCProductId = headset_id::kVariantC;
inline constexpr UCHAR kVendorStringIndex = 0x50;
inline constexpr char16_t kVariantBString[] = u"QZB401";
inline constexpr char16_t kVariantCString[] = u"QZC401";

inline constexpr UCHAR kPlaybackInterface = 1;
inline constexpr UCHAR kCaptureInterface = 2;
inline constexpr UCHAR kPlaybackEndpoint = 0x01;
inline constexpr UCHAR kCaptureEndpoint = 0x82;

inline constexpr UCHAR kPlaybackInputTerminal = 1;
inline constexpr UCHAR kHeadphoneTerminal = 3;
inline constexpr UCHAR kMicrophoneTerminal = 4;
inline constexpr UCHAR kCaptureOutputTerminal = 6;
inline constexpr UCHAR kHeadphoneUnit = 9;
inline constexpr UCHAR kBoostUnit = 10;
inline constexpr UCHAR kMicrophoneUnit = 13;
}  // namespace variant_headset

std::unique_ptr<AudioDevice10> MakeVariantBHeadset();
std::unique_ptr<AudioDevice10> MakeVariantCHeadset();

}  // namespace sim
