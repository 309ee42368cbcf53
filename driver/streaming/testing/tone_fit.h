// Tones and their measurement, shared by the converter's and the recording tests and benchmark:
// a sine written into interleaved frames, a least-squares fit of a sine of known frequency that
// gives its level and the level of everything else, and the frequency of the strongest component
// from a spectrum.
#pragma once

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

namespace stest {

inline std::vector<float> Tone(unsigned long rate, double hz, double amplitude, double seconds,
                               unsigned short channels) {
    const size_t frames = size_t(rate * seconds);
    std::vector<float> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned short c = 0; c < channels; ++c)
            v[i * channels + c] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / rate));
    return v;
}

// A least-squares fit of a sine of `hz` (and a constant) to one channel, skipping the first
// `skip` frames: the sine's amplitude and the level of everything else, both in dB full scale.
struct Fit {
    double amplitudeDb;
    double residualDb;
};

inline Fit FitTone(const std::vector<float>& v, unsigned short channels, unsigned short channel,
                   unsigned long rate, double hz, size_t skip) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0, s1 = 0, c1 = 0, y1 = 0, n = 0;
    const size_t frames = v.size() / channels;
    for (size_t i = skip; i < frames; ++i) {
        const double s = std::sin(2 * M_PI * hz * double(i) / rate);
        const double c = std::cos(2 * M_PI * hz * double(i) / rate);
        const double y = v[i * channels + channel];
        ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
        s1 += s, c1 += c, y1 += y, n += 1;
    }
    // Normal equations of [s c 1].
    const double m[3][4] = {{ss, sc, s1, ys}, {sc, cc, c1, yc}, {s1, c1, n, y1}};
    double a[3][4];
    std::memcpy(a, m, sizeof a);
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j) {
            const double f = a[j][i] / a[i][i];
            for (int k = i; k < 4; ++k)
                a[j][k] -= f * a[i][k];
        }
    double x[3];
    for (int i = 2; i >= 0; --i) {
        x[i] = a[i][3];
        for (int k = i + 1; k < 3; ++k)
            x[i] -= a[i][k] * x[k];
        x[i] /= a[i][i];
    }
    double residual = 0;
    for (size_t i = skip; i < frames; ++i) {
        const double s = std::sin(2 * M_PI * hz * double(i) / rate);
        const double c = std::cos(2 * M_PI * hz * double(i) / rate);
        const double e = v[i * channels + channel] - (x[0] * s + x[1] * c + x[2]);
        residual += e * e;
    }
    const double amplitude = std::hypot(x[0], x[1]);
    // The residual as the peak of a sine of the same power, so both figures compare directly.
    const double residualPeak = std::sqrt(2 * residual / n);
    return {20 * std::log10(amplitude), 20 * std::log10(residualPeak + 1e-20)};
}

}  // namespace stest

namespace stest {

// The frequency of the strongest component of one channel, from a Hann-windowed FFT of the
// largest power-of-two stretch after `skip` frames, refined between bins by a parabola through
// the log magnitudes of the peak and its neighbours. 0 when there are too few frames.
inline double PeakFrequency(const std::vector<float>& v, unsigned short channels,
                            unsigned short channel, unsigned long rate, size_t skip) {
    const size_t frames = v.size() / channels;
    if (frames <= skip + 64)
        return 0;
    size_t n = 1;
    while (n * 2 <= frames - skip)
        n *= 2;
    std::vector<std::complex<double>> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
        x[i] = w * v[(skip + i) * channels + channel];
    }
    // Iterative radix-2: bit-reversed order, then butterflies.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(x[i], x[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * M_PI / double(len));
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1;
            for (size_t k = 0; k < len / 2; ++k, w *= step) {
                const std::complex<double> a = x[i + k];
                const std::complex<double> b = x[i + k + len / 2] * w;
                x[i + k] = a + b;
                x[i + k + len / 2] = a - b;
            }
        }
    }
    size_t peak = 1;
    for (size_t k = 2; k < n / 2; ++k)
        if (std::abs(x[k]) > std::abs(x[peak]))
            peak = k;
    const double l = std::log(std::abs(x[peak - 1]) + 1e-30);
    const double c = std::log(std::abs(x[peak]) + 1e-30);
    const double r = std::log(std::abs(x[peak + 1]) + 1e-30);
    const double denominator = l - 2 * c + r;
    const double offset = denominator != 0 ? 0.5 * (l - r) / denominator : 0;
    return (double(peak) + offset) * double(rate) / double(n);
}

}  // namespace stest
