// A studio headset on the maker's karaoke chip in its second mode, which serves music software
// through the ASIO interface: headphones, the boom microphone and a line input for an instrument,
// each on a streaming interface of its own, so that an ASIO client has two capture endpoints.
// Every streaming interface offers 16-bit, 24-bit and 32-bit (24 valid) samples at 48 kHz:
//
//   interface 0  AudioControl, status interrupt endpoint 0x81 (2 bytes)
//     IT 1 USB streaming (2 ch) -> FU 2 (master mute, volume on channels 1 and 2) -> OT 3
//     headphones
//     IT 4 microphone (2 ch)      -> FU 5 (master mute and volume) -> OT 6 USB streaming
//     IT 7 line connector (2 ch)  -> FU 8 (master mute and volume) -> OT 9 USB streaming
//   interface 1  playback: alt 0 empty; alts 1 to 3 stereo PCM of 16, 24 and 32 bits,
//                isochronous adaptive OUT 0x01
//   interface 2  the microphone: alt 0 empty; alts 1 to 3 as playback's, asynchronous IN 0x82
//   interface 3  the line input: alt 0 empty; alts 1 to 3 as playback's, asynchronous IN 0x83
//
// The identity is the default headset's unless a test gives another (another maker's studio
// headset on the same chip). The microphone plays a 1 kHz sine and the line input a 440 Hz sine,
// both at a quarter of full scale, until a test gives them other signals.
#pragma once

#include <memory>

#include "contract/known_headsets.h"
#include "sim/headset/audio_device10.h"

namespace sim {

namespace studio_headset {
inline constexpr char16_t kProduct[] = u"Skarrow Studio";

inline constexpr UCHAR kPlaybackInterface = 1;
inline constexpr UCHAR kMicrophoneInterface = 2;
inline constexpr UCHAR kLineInterface = 3;
inline constexpr UCHAR kPlaybackEndpoint = 0x01;
inline constexpr UCHAR kMicrophoneEndpoint = 0x82;
inline constexpr UCHAR kLineEndpoint = 0x83;
inline constexpr UCHAR kChannels = 2;
inline constexpr ULONG kRate = 48000;

// The streaming settings of every streaming interface: {alternate, subframe bytes, bits}.
struct PcmSetting {
    UCHAR alternate;
    UCHAR subframe;
    UCHAR bits;
};
inline constexpr PcmSetting kPcmSettings[] = {{1, 2, 16}, {2, 3, 24}, {3, 4, 24}};
}  // namespace studio_headset

std::unique_ptr<AudioDevice10> MakeStudioHeadset(USHORT vendorId = headset_id::kMakerVendor,
                                                 USHORT productId = headset_id::kSkarrow);

}  // namespace sim
