// The 32-band cosine-modulated filter bank of the filter-bank matrix decoder: a 512-tap prototype,
// a hop of 32 samples, all in double precision. The bank itself holds only constant tables (the
// prototype window and the transform tables); the state of each analysis and synthesis channel
// lives with its owner, so one bank serves every channel of a decoder.
#pragma once

#include <cstddef>

class CNexaFilterBank {
public:
    static constexpr size_t kBands = 32;
    static constexpr size_t kTaps = 512;
    static constexpr size_t kHop = kBands;
    // Samples between a sample entering the analysis and leaving the synthesis.
    static constexpr size_t kDelay = kTaps - kHop;

    // Analysis state of one input channel: the last 512 samples, oldest first.
    struct AnalysisState {
        double history[kTaps];
    };
    // Synthesis state of one output channel: sixteen transform outputs (newest first) and the
    // overlap-add accumulator.
    struct SynthesisState {
        double line[kTaps];
        double accumulator[2 * kBands];
    };

    // Builds the prototype window and the transform tables.
    CNexaFilterBank();

    // Rebuilds the transform tables; a decoder does this on every re-initialisation.
    void BuildTables();

    // 32 band values from a history whose last 32 entries hold the hop's new samples. The caller
    // shifts the history (ShiftHistory) once the whole hop is done.
    void Analyse(const AnalysisState& state, double* bands) const;
    static void ShiftHistory(AnalysisState& state);

    // One hop of output: 32 samples of gain x the overlap-added sum. rawSums, when given,
    // receives the 32 sums before the gain. Advances the channel's line and accumulator.
    void Synthesise(SynthesisState& state, const double* bands, double gain, float* out,
                    double* rawSums = nullptr) const;

    // Unnormalised 32-point DCT-IV: X[k] = sum x[n] cos(pi (2n + 1)(2k + 1) / 128).
    void Dct4(const double* x, double* out) const;

    const double* Window() const { return m_window; }

    // The designed prototype window's first half (generated; see tools/nexa_prototype_design.cpp).
    static const double kPrototypeHalf[kTaps / 2];

private:
    static constexpr size_t kHalf = kBands / 2;

    double m_window[kTaps];
    double m_dct4Half[kHalf][kHalf];  // cos(pi (2i + 1)(2k + 1) / 64)
    double m_dct3Half[kHalf][kHalf];  // cos(pi n (2k + 1) / 32)
    double m_twiddleCos[kHalf];       // 1 / (2 cos((2k + 1) pi / 128))
    double m_twiddleSin[kHalf];       // 1 / (2 sin((2k + 1) pi / 128))
};
