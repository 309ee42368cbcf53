// Shared pieces of the voice-engine tests: the primitives' allocation hooks the driver would
// install, generated scenarios (speech, noise, two-microphone geometry) and quality measures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/ntdef.h"

namespace voicetest {

// Installs pool-backed allocation hooks for the primitives (tag "IPP ") for the test program.
void InstallLibraryHooks();

// Deterministic generators at a given rate.
std::vector<float> WhiteNoise(size_t n, float rms, uint32_t seed);
// Noise with a falling spectrum (first-order low-pass of white noise), normalised to rms.
std::vector<float> BrownishNoise(size_t n, float rms, uint32_t seed);
// Several independent talkers of the synthetic speech below, summed: babble.
std::vector<float> Babble(size_t n, ULONG rate, float rms, uint32_t seed);
// Speech-like signal: voiced syllables (harmonics of a gliding f0 between 100 and 250 Hz shaped
// by moving formants) separated by pauses, with a level envelope; normalised to rms over the
// active part.
std::vector<float> SyntheticSpeech(size_t n, ULONG rate, float rms, uint32_t seed);
// Speech synthesised by espeak-ng at the rate given (resampled), or empty when the tool is
// absent; normalised to rms over its active part.
std::vector<float> EspeakSpeech(const std::string& text, ULONG rate, float rms);
// The speech to use: espeak-ng when present, else the synthetic speech (the reason is noted).
std::vector<float> TestSpeech(size_t n, ULONG rate, float rms, std::string* source);

float Rms(const float* x, size_t n);
// Segmental SNR in dB of estimate against clean over frames (of frame samples) where the clean
// signal is active (within 30 dB of its loudest frame); estimate is aligned by delay samples.
double SegmentalSnr(const std::vector<float>& clean, const std::vector<float>& estimate,
                    size_t delay, size_t frame, size_t skip);
// Noise power in frames where the clean signal is silent, before and after, in dB of reduction.
double NoiseReductionDb(const std::vector<float>& clean, const std::vector<float>& noisyIn,
                        const std::vector<float>& out, size_t delay, size_t frame, size_t skip);
// Best delay (0..maxLag) of b against a by cross-correlation.
size_t BestDelay(const std::vector<float>& a, const std::vector<float>& b, size_t maxLag);
// Global SNR in dB of the projection of out on clean (delayed) against the rest.
double OutputSnr(const std::vector<float>& clean, const std::vector<float>& out, size_t delay,
                 size_t skip);

std::vector<SHORT> Interleave(const std::vector<float>& left, const std::vector<float>& right);
void Deinterleave(const std::vector<SHORT>& frames, std::vector<float>& left,
                  std::vector<float>& right);

}  // namespace voicetest

namespace voicetest {

// x delayed by d samples (any real d >= 0) through a 64-tap Kaiser-windowed sinc; zeros before
// the start.
std::vector<float> Delayed(const std::vector<float>& x, double d);
// A decaying random echo path: `bulk` samples of pure delay, then an exponentially decaying
// noise tail of `length` samples with the given total gain.
std::vector<float> EchoPath(size_t bulk, size_t length, float gain, uint32_t seed);
std::vector<float> Convolve(const std::vector<float>& x, const std::vector<float>& h);
// Echo-return-loss enhancement in dB over [from, to): input power over output power.
double Erle(const std::vector<float>& in, const std::vector<float>& out, size_t from, size_t to);

}  // namespace voicetest
