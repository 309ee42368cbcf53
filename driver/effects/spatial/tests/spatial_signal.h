// Signal helpers of the spatial effects' tests: test tones and the level of a tone in a block.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

namespace spatial_test {

inline std::vector<float> Sine(double frequency, double rate, size_t frames, double amplitude = 1.0,
                               size_t start = 0) {
    std::vector<float> out(frames);
    for (size_t n = 0; n < frames; ++n) {
        out[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency *
                                                         static_cast<double>(n + start) / rate));
    }
    return out;
}

// Amplitude of the component at frequency in samples [from, from + count), by correlation with
// a sine and a cosine; count should span whole periods.
inline double ToneAmplitude(const float* samples, size_t from, size_t count, double frequency,
                            double rate) {
    double s = 0.0, c = 0.0;
    for (size_t n = from; n < from + count; ++n) {
        const double phase = 2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate;
        s += samples[n] * std::sin(phase);
        c += samples[n] * std::cos(phase);
    }
    return 2.0 * std::hypot(s, c) / static_cast<double>(count);
}

inline double Db(double amplitude) {
    return 20.0 * std::log10(amplitude);
}

inline double Rms(const float* samples, size_t count) {
    double sum = 0.0;
    for (size_t n = 0; n < count; ++n)
        sum += static_cast<double>(samples[n]) * samples[n];
    return count != 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

// The lag (in frames, up to maxLag) at which output best matches input, over output frames
// [from, from + count); from must be at least maxLag.
inline size_t BestLag(const std::vector<float>& input, const std::vector<float>& output,
                      size_t from, size_t count, size_t maxLag) {
    size_t best = 0;
    double bestValue = -1.0;
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        double sum = 0.0;
        for (size_t n = from; n < from + count; ++n)
            sum += static_cast<double>(input[n - lag]) * output[n];
        if (sum > bestValue) {
            bestValue = sum;
            best = lag;
        }
    }
    return best;
}

}  // namespace spatial_test
