// The harmonic generator of virtual-bass engine A. Per block it takes the bass below the cut-off,
// lowers its rate by 8, makes harmonics of it with nonlinear feedback generators, raises the
// rate by 8 again and returns the bass-harmonics signal that the engine adds to its delayed dry
// signal. Five cut-offs (100, 150, 200, 300, 400 Hz) have coefficient sets, one family for
// 44.1 and 48 kHz (designed for 44.1 kHz and run unchanged at 48 kHz) and one for 32 kHz.
// From 200 Hz up a second path (its own band and generator) is mixed in, above 200 Hz both
// paths pass post-filters.
//
// A frequency that is none of the five keeps the coefficient set in force; which paths run
// follows that set (a path whose filters the set does not have never runs), the input's
// pre-gain follows the frequency. Samples come in and go out at 16-bit scale; inside they are
// divided by the scale and limited to +-1. One allocation holds the whole core, its states and
// work buffers; nothing allocates later.
#pragma once

#include "platform/kernel/ntdef.h"

// An IIR stage of order up to 4, direct form I: y = sum b[k] x[n-k] - sum a[k] y[n-k].
struct BassIirStage {
    LONG order = 0;  // 0: the stage is absent
    float b[5] = {};
    float a[5] = {};  // a[0] = 1, not read
    float x[5] = {};
    float y[5] = {};
    void Clear();
    float Step(float input);
    void Run(const float* in, float* out, LONG n);
};

// A FIR stage of up to 33 taps: y = sum h[k] x[n-k].
struct BassFirStage {
    LONG taps = 0;
    float h[33] = {};
    float x[33] = {};
    void Clear();
    void Run(const float* in, float* out, LONG n);
};

// Bilinear Butterworth design with the corner prewarped (orders 1 to 4): b and a (a[0] = 1)
// with order + 1 coefficients each.
void DesignButterworth(LONG order, double corner, double rate, bool highPass, float* b, float* a);

class CVirtualBassCoreA {
public:
    static constexpr LONG kMaxBlock = 1024;
    static constexpr LONG kFrequencies[5] = {100, 150, 200, 300, 400};
    static constexpr LONG kMaxSecondDelay = 90;
    static constexpr LONG kMaxDryDelay = 290;  // the largest D1 of either family

    // Level 0.5, the 200 Hz set of the rate's family.
    CVirtualBassCoreA(ULONG rate, LONG inputChannels, LONG outputChannels, float scale);

    // D1 of the set a core at this rate would have for this frequency (the 200 Hz set's for a
    // frequency that is none of the five, as a new core keeps).
    static LONG DryDelayFor(ULONG rate, float hertz);

    // level = v x 0.1.
    void SetLevel(float v);
    // One of the five cut-offs chooses its set, delays and post-filter and clears every state;
    // any other value only changes the frequency.
    void SetFrequency(float hertz);
    void Reset();
    // n samples (at most kMaxBlock, a multiple of 8) in; n samples of bass harmonics out, valid
    // until the next call.
    const float* ProcessMono(const float* block, LONG n);
    // The harmonics of left + right (their sum, not their mean).
    const float* ProcessStereo(const float* left, const float* right, LONG n);

    LONG GetDryDelay() const { return m_dryDelay; }  // D1
    LONG GetSecondDelay() const { return m_secondDelay; }
    float GetLevel() const { return m_level; }
    float GetFrequency() const { return m_frequency; }
    LONG GetSetFrequency() const { return m_setFrequency; }
    bool IsThirtyTwoKilohertzFamily() const { return m_family32; }
    LONG GetPostFilterOrder() const { return m_postOrder; }

    // The harmonic block of a normalised block (in place), as the two Process forms run it.
    void ProcessBlock(float* w, LONG n);

private:
    struct Generator {
        BassIirStage s;  // 2nd order
        BassIirStage y;  // 4th order
        float k = 0.3f;
        float previousS = 0.0f;
        float gainMemory = 1.0f;
        void Clear();
    };
    enum GeneratorKind { kGeneratorOne, kGeneratorTwo, kGeneratorThree };

    const float* Finish(float* w, LONG n);
    void LoadSet(LONG hertz);
    static void RunGenerator(Generator& g, GeneratorKind kind, const float* in, float* out, LONG n);
    void Upsample8(const float* in, LONG m, float* out, LONG n, BassFirStage& first,
                   BassFirStage& second);

    float m_level = 0.5f;
    float m_frequency = 200.0f;
    float m_scale = 1.0f;
    float m_rate = 0.0f;
    bool m_family32 = false;
    LONG m_setFrequency = 0;
    LONG m_dryDelay = 0;
    LONG m_secondDelay = 0;
    LONG m_postOrder = 0;

    BassIirStage m_antiAlias;
    BassIirStage m_bandIir;
    BassFirStage m_bandFir;
    Generator m_first;
    Generator m_second;
    BassIirStage m_pathLowPass;
    BassIirStage m_pathHighPass;
    BassFirStage m_upFirst[2];
    BassFirStage m_upSecond[2];
    BassIirStage m_postFilter;
    BassIirStage m_postLowPass[2];
    float m_secondLine[kMaxSecondDelay] = {};
    LONG m_secondAt = 0;

    float m_input[kMaxBlock] = {};
    float m_decimated[kMaxBlock / 8] = {};
    float m_band[kMaxBlock / 8] = {};
    float m_secondBand[kMaxBlock / 8] = {};
    float m_harmonics[2][kMaxBlock / 8] = {};
    float m_upsampled[2][kMaxBlock] = {};
    float m_scratch[kMaxBlock] = {};
};
