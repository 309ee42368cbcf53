// A speech-like test signal for the simulated microphones: syllables of a voiced source (a
// glottal pulse train whose pitch glides between about 100 and 170 Hz) shaped by the formants of
// a few vowels, with short bursts of hiss for the consonants and pauses between words. It has the
// rhythm, spectrum and level changes of speech without being anybody's voice, and it is the same
// every time (a fixed pseudo-random sequence).
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// Mono samples (fractions of full scale, peak about -6 dBFS) at `rate` for `seconds`.
std::vector<float> SpeechLikeSignal(uint32_t rate, double seconds);

}  // namespace sim
