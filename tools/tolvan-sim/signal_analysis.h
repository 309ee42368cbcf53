// Measurements of what tolvan-sim plays and what the headset's DAC records: a signal as float
// samples, its level over a stretch, its power spectrum at a moment and averaged over a stretch,
// and the level of a frequency band. The report's picture draws them, and the tests of the
// effects measure the DAC's recording with them.
//
// Levels are in dB of full scale with a full-scale sine at 0 dB (RMS x sqrt 2), over every
// channel together; spectra are scaled the same way, so a sine of amplitude A shows A squared at
// its bin whatever the FFT size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/tolvan-sim/programme.h"

namespace sim {

struct Signal {
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::vector<float> samples;  // interleaved, fractions of full scale

    size_t Frames() const { return channels ? samples.size() / channels : 0; }
    double Seconds() const { return rate ? double(Frames()) / rate : 0.0; }
    // The frame at `seconds`, clamped to the signal.
    size_t FrameAt(double seconds) const;
};

// Interleaved little-endian samples: PCM of 1 (unsigned) to 4 bytes, or float of 4 or 8.
Signal SignalOfPcm(const std::vector<uint8_t>& data, int bytesPerSample, bool floating,
                   int channels, uint32_t rate);
Signal SignalOf(const Programme& programme);

// Lowest level a measurement answers: silence reads this rather than minus infinity.
inline constexpr double kFloorDb = -200.0;

// Level of frames [from, to) of every channel (the floor when the stretch is empty or silent).
double LevelDb(const Signal& signal, size_t from, size_t to);
// Level of one channel over frames [from, to).
double ChannelLevelDb(const Signal& signal, int channel, size_t from, size_t to);

// Power spectrum of `size` frames (a power of two) from `from` (frames past the end count as
// silence), Hann-windowed, channels averaged: size / 2 + 1 bins, bin k at k * rate / size Hz.
std::vector<double> PowerSpectrum(const Signal& signal, size_t from, size_t size);
// The same for one channel (-1: channels averaged).
std::vector<double> ChannelPowerSpectrum(const Signal& signal, int channel, size_t from,
                                         size_t size);
// Mean of the power spectra of frames [from, to) in half-overlapping stretches of `size`.
std::vector<double> AverageSpectrum(const Signal& signal, size_t size, size_t from, size_t to,
                                    int channel = -1);
// The cross-correlation of x with y at lags 0 to `lags` - 1: the sum over n of x[n] y[n + k], y
// past its end counting as silence. By transform in doubles: within about 1e-14 of the norms'
// product, sqrt(sum x^2 * sum y^2) over the samples the lags reach.
std::vector<double> CrossCorrelation(const std::vector<double>& x, const std::vector<double>& y,
                                     size_t lags);

// Level of the band [lowHz, highHz] of a spectrum of FFT size `size` at `rate`: the bins' powers
// summed, divided by the window's spread so a sine inside the band reads its own level.
double BandLevelDb(const std::vector<double>& spectrum, uint32_t rate, size_t size, double lowHz,
                   double highHz);

}  // namespace sim
