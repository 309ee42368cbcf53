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

// The speaker's place in an interleaved frame of the usual layout of `channels` (stereo; the
// quadraphonic front and back pairs; 5.1 with the back pair; 7.1 with the back and side pairs):
// -1 when the mask is not one speaker's bit or the layout has no such speaker.
int SpeakerPosition(uint32_t speakerMask, uint16_t channels);
// The channels a tone's stream carries: the usual layout of the endpoint's whole width (the
// largest of 2, 4, 6, 8 within the pin's maximum), so that every speaker gets its own channel and
// the driver plays the frame as it is; 0 when that layout has no such speaker.
uint16_t ToneChannels(uint32_t speakerMask, uint32_t maximumChannels);

// The tone's frames for the endpoint: the wave's first channel on the speaker of `speakerMask`
// (one bit of a channel mask), silence on the layout's other channels. False when the layout of
// `channels` has no such speaker.
bool ToneFrames(const WaveSamples& wave, uint32_t speakerMask, uint16_t channels,
                std::vector<uint8_t>* frames);

}  // namespace vorna
