// Speaker test tones: a short wave file played on one speaker of a playback endpoint by opening
// a stream on the endpoint's wave filter, as an application plays through the audio stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "outside/vornalib/endpoint_list.h"

namespace vorna {

// A wave file's samples as 16-bit PCM; bounded so that a hostile file cannot take the panel's
// memory.
struct WaveSamples {
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::vector<int16_t> samples;  // interleaved
};
inline constexpr uint32_t kMaxToneSeconds = 10;
// False, with the reason, for anything but a well-formed PCM RIFF file of 16-bit samples within
// the bound.
bool ParseWave(const std::vector<uint8_t>& bytes, WaveSamples* wave, std::string* error);

// The host file of a Windows path on the machine's disk ("C:\Program\sound\L-Front.wav" is
// <root>/C/Program/sound/L-Front.wav, matched without regard to case); a host path as it is.
std::string HostPathOf(const std::u16string& path);

// The speaker's place in an interleaved frame (front left 0x1 is 0 ... side right 0x400 is 7);
// -1 when the mask is not one speaker's bit.
int SpeakerIndex(uint32_t speakerMask);
// The channels a stream needs to carry that speaker: the smallest of the usual layouts (2, 4, 6,
// 8) that has it, within the pin's maximum; 0 when none fits.
uint16_t ToneChannels(int speaker, uint32_t maximumChannels);

// The tone's frames for the endpoint: the wave's first channel on the speaker of `speakerMask`
// (one bit of a channel mask), silence on the endpoint's other channels. False when the mask does
// not name one speaker of an endpoint of `channels` channels.
bool ToneFrames(const WaveSamples& wave, uint32_t speakerMask, uint16_t channels,
                std::vector<uint8_t>* frames);

}  // namespace vorna
