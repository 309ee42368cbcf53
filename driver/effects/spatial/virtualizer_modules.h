// The building blocks the eight-channel headphone and speaker virtualisers share: a direct-form
// IIR stage with fixed coefficient sets, the centre extractor that lifts the common part of
// left and right into the centre, and the bass enhancer (generated harmonics and a low-mid band)
// with its look-ahead peak limiter. All work on 512-frame blocks of floats in the engine's
// 16-bit sample scale (full scale 32768) and keep their state between blocks.
#pragma once

#include "platform/kernel/ntdef.h"

namespace virtualizer {

constexpr ULONG kBlock = 512;

// Coefficients b0..bN, 1, a1..aN of a fixed filter of order N (2 or 4).
struct IirCoefficients {
    ULONG order;
    double values[11];
};
extern const IirCoefficients kHighPass50;
extern const IirCoefficients kLowPass245;
extern const IirCoefficients kLowPass780;
extern const IirCoefficients kHighPass105;
extern const IirCoefficients kLowPass7300;
extern const IirCoefficients kHighPass210;
extern const IirCoefficients kLowPass7000;

// y[n] = sum b[k] x[n-k] - sum a[k] y[n-k]; input and output may be the same buffer.
class IirStage {
public:
    void SetCoefficients(const IirCoefficients* coefficients);
    void Reset();
    void Process(const float* input, float* output, ULONG length);
    // Two stages of the same order over their own blocks in one loop, each exactly as Process
    // would run it: each recursion waits on its own last output, so side by side they overlap.
    static void ProcessPair(IirStage& a, const float* inputA, float* outputA, IirStage& b,
                            const float* inputB, float* outputB, ULONG length);

    // A stage of order N (2 or 4) held in registers over a block, for loops that run several
    // stages sample by sample; Step is one sample of Process (the float input as a double, the
    // double that Process rounds to float out), Save hands the history back.
    template <ULONG N>
    class Runner {
    public:
        explicit Runner(IirStage& stage) : m_stage(stage) {
            const double* values = stage.m_coefficients->values;
            for (ULONG k = 0; k <= N; ++k) {
                m_b[k] = values[k];
                m_a[k] = values[N + 1 + k];
            }
            for (ULONG k = 0; k < N; ++k) {
                m_x[k] = stage.m_x[k];
                m_y[k] = stage.m_y[k];
            }
        }
        double Step(double x) {
            double y;
            if constexpr (N == 2) {
                y = m_b[0] * x + m_b[1] * m_x[0] + m_b[2] * m_x[1] - m_a[1] * m_y[0] -
                    m_a[2] * m_y[1];
            } else {
                y = m_b[0] * x;
                for (ULONG k = 1; k <= N; ++k)
                    y += m_b[k] * m_x[k - 1] - m_a[k] * m_y[k - 1];
            }
            for (ULONG k = N - 1; k > 0; --k) {
                m_x[k] = m_x[k - 1];
                m_y[k] = m_y[k - 1];
            }
            m_x[0] = x;
            m_y[0] = y;
            return y;
        }
        void Save() {
            for (ULONG k = 0; k < N; ++k) {
                m_stage.m_x[k] = m_x[k];
                m_stage.m_y[k] = m_y[k];
            }
        }

    private:
        IirStage& m_stage;
        double m_b[N + 1];
        double m_a[N + 1];
        double m_x[N];
        double m_y[N];
    };

private:
    const IirCoefficients* m_coefficients = nullptr;
    double m_x[4] = {};
    double m_y[4] = {};
};

class CentreExtractor {
public:
    void Reset();
    void SetLevel(float level) { m_level = level; }
    float GetLevel() const { return m_level; }
    // x and y are band-limited in place; out receives level x (gX x + gY y).
    void Process(float* x, float* y, float* out);
    float GainX() const { return m_gainX; }
    float GainY() const { return m_gainY; }

private:
    IirStage m_lowX, m_lowY, m_highX, m_highY;
    float m_envelope[4] = {};
    float m_balance[4] = {};
    float m_correlation[4] = {};
    float m_gainX = 0.0f, m_gainY = 0.0f;
    float m_level = 0.0f;
};

// Limits a stereo pair against 0.85 of full scale with a 32-sample look-ahead, so the pair comes
// out 32 samples late.
class PeakLimiter {
public:
    static constexpr ULONG kLookAhead = 32;
    void Reset(float fullScale);
    void Process(float* left, float* right);

private:
    float m_threshold = 0.0f;
    float m_envelope = 0.0f;
    float m_ring[kLookAhead] = {};
    ULONG m_ringIndex = 0;
    float m_mean = 0.0f;
    float m_history[2][kLookAhead] = {};
    float m_frame[2][kBlock + kLookAhead] = {};
};

class BassEnhancer {
public:
    // The harmonic generator looks back this far on the low-passed signal.
    static constexpr ULONG kHarmonicLag = 90;
    // fullScale: the sample scale of the engine (32768).
    void Reset(float fullScale);
    void SetLevel(float level) { m_level = level; }
    float GetLevel() const { return m_level; }
    void Process(float* left, float* right);

private:
    void AddSide(ULONG side, float* samples);

    float m_fullScale = 32768.0f;
    float m_level = 0.0f;
    ULONG m_postStage = 1;
    IirStage m_lowPass245[2], m_highPass105[2], m_lowPass780[2], m_highPass50[2];
    float m_lowHistory[2][kHarmonicLag] = {};
    float m_low[2][kBlock + kHarmonicLag] = {};
    float m_band[2][kBlock] = {};
    PeakLimiter m_limiter;
};

}  // namespace virtualizer
