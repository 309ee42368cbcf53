/*
 * Splits a signal into 32 band values per hop of 32 samples and puts such values back together.
 * Analysis windows the 512-sample history, folds it to 32 numbers and transforms them; synthesis
 * transforms the bands, then windows and overlap-adds the transforms it keeps. Both use Dct4 and
 * the tables set up by the constructor, while signal state belongs to the caller, who must run
 * ShiftHistory between analysed hops.
 */
#include "driver/effects/spatial/nexa_filter_bank.h"

#include <cmath>
#include <cstring>
#include <numbers>

// The window is antisymmetric: the prototype low-pass is symmetric, and the bank's folding of
// the 64-sample groups with alternating signs is built into it.
CNexaFilterBank::CNexaFilterBank() {
    for (size_t n = 0; n < kTaps / 2; ++n) {
        m_window[n] = kPrototypeHalf[n];
        m_window[kTaps - 1 - n] = -kPrototypeHalf[n];
    }
    BuildTables();
}

void CNexaFilterBank::BuildTables() {
    const double pi = std::numbers::pi;
    for (size_t k = 0; k < kHalf; ++k) {
        const double odd = static_cast<double>(2 * k + 1);
        for (size_t i = 0; i < kHalf; ++i) {
            m_dct4Half[k][i] = std::cos(pi * static_cast<double>(2 * i + 1) * odd / 64.0);
            m_dct3Half[k][i] = std::cos(pi * static_cast<double>(i) * odd / 32.0);
        }
        // The angles run from pi/128 to 31 pi/128, so neither divisor reaches zero.
        m_twiddleCos[k] = 1.0 / (2.0 * std::cos(odd * pi / 128.0));
        m_twiddleSin[k] = 1.0 / (2.0 * std::sin(odd * pi / 128.0));
    }
}

// Split of the 32-point DCT-IV into a 16-point DCT-IV of pair sums and a 16-point DCT-III of the
// shifted pair sums; half the multiplies of the direct sum.
void CNexaFilterBank::Dct4(const double* x, double* out) const {
    double a[kHalf];
    double b[kHalf];
    for (size_t i = 0; i < kHalf; ++i)
        a[i] = x[2 * i] + x[2 * i + 1];
    // x[31] is left out of b: its term would carry the cosine of an odd multiple of pi/2, which is
    // zero.
    b[0] = x[0];
    for (size_t i = 1; i < kHalf; ++i)
        b[i] = x[2 * i - 1] + x[2 * i];
    for (size_t k = 0; k < kHalf; ++k) {
        double sumA = 0.0;
        double sumB = 0.0;
        for (size_t i = 0; i < kHalf; ++i) {
            sumA += a[i] * m_dct4Half[k][i];
            sumB += b[i] * m_dct3Half[k][i];
        }
        // Replacing k by 31 - k flips the sign of sumA alone, so one pair of sums serves two
        // outputs, such as out[0] and out[31].
        out[k] = (sumA + sumB) * m_twiddleCos[k];
        out[kBands - 1 - k] = -(sumA - sumB) * m_twiddleSin[k];
    }
}

void CNexaFilterBank::Analyse(const AnalysisState& state, double* bands) const {
    double folded[2 * kBands] = {};
    for (size_t n = 0; n < kTaps; ++n)
        folded[n % (2 * kBands)] += state.history[n] * m_window[n];
    double combined[kBands];
    for (size_t m = 0; m < kBands; ++m) {
        combined[m] = folded[m] - folded[31 - m] - folded[32 + m] - folded[63 - m];
    }
    Dct4(combined, bands);
}

void CNexaFilterBank::ShiftHistory(AnalysisState& state) {
    std::memmove(state.history, state.history + kHop, (kTaps - kHop) * sizeof(double));
}

void CNexaFilterBank::Synthesise(SynthesisState& state, const double* bands, double gain,
                                 float* out, double* rawSums) const {
    double* line = state.line;
    double* acc = state.accumulator;
    Dct4(bands, line);
    // The line moves by 32 per hop, so group s starts with the transform made 2s hops ago; the
    // odd-aged ones wait for the next hop.
    for (size_t s = 0; s < 8; ++s) {
        const double* group = line + 64 * s;
        const double* w = m_window + 64 * s;
        for (size_t k = 0; k < kBands; ++k) {
            acc[k] += (group[k] - group[31 - k]) * w[k];
            acc[32 + k] -= (group[k] + group[31 - k]) * w[32 + k];
        }
    }
    for (size_t k = 0; k < kBands; ++k) {
        out[k] = static_cast<float>(gain * acc[k]);
        if (rawSums != nullptr)
            rawSums[k] = acc[k];
    }
    std::memmove(line + kHop, line, (kTaps - kHop) * sizeof(double));
    // The upper half still lacks later hops' shares; it moves down to be completed and zeros take
    // its place.
    std::memcpy(acc, acc + kBands, kBands * sizeof(double));
    std::memset(acc + kBands, 0, kBands * sizeof(double));
}
