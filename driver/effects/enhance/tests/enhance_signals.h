// Test signals and measures for the enhancement stages: tones, noise, sweeps, and the level of
// a tone of known frequency found by least squares (robust to any phase and to a start that is
// not a whole number of cycles).
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace enhance_test {

using Signal = std::vector<float>;

inline Signal Tone(double hertz, double rate, size_t n, double amplitude, double phase = 0.0) {
    Signal out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<float>(
            amplitude * std::sin(2.0 * M_PI * hertz * static_cast<double>(i) / rate + phase));
    return out;
}

inline Signal WhiteNoise(size_t n, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, amplitude);
    Signal out(n);
    for (float& v : out)
        v = static_cast<float>(normal(rng));
    return out;
}

// The complex amplitude of a tone at `hertz` in x[first, first + count), by least squares on a
// sine and cosine pair; its magnitude is the tone's peak amplitude.
inline std::complex<double> ToneAt(const Signal& x, double hertz, double rate, size_t first,
                                   size_t count) {
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (size_t i = first; i < first + count && i < x.size(); ++i) {
        const double angle = 2.0 * M_PI * hertz * static_cast<double>(i) / rate;
        const double s = std::sin(angle), c = std::cos(angle);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[i] * s;
        xc += x[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det;  // sine weight
    const double b = (xc * ss - xs * sc) / det;  // cosine weight
    return {a, b};
}

inline double ToneLevel(const Signal& x, double hertz, double rate, size_t first, size_t count) {
    return std::abs(ToneAt(x, hertz, rate, first, count));
}

inline double Db(double ratio) {
    return 20.0 * std::log10(ratio);
}

inline double Rms(const Signal& x, size_t first, size_t count) {
    double sum = 0.0;
    size_t n = 0;
    for (size_t i = first; i < first + count && i < x.size(); ++i, ++n)
        sum += static_cast<double>(x[i]) * x[i];
    return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

inline double Peak(const Signal& x, size_t first, size_t count) {
    double peak = 0.0;
    for (size_t i = first; i < first + count && i < x.size(); ++i)
        peak = std::max(peak, std::abs(static_cast<double>(x[i])));
    return peak;
}

}  // namespace enhance_test
