// The 3:1 converters between the capture rate (48 kHz) and the voice rate (16 kHz). One 71-tap
// linear-phase low-pass (a Kaiser-windowed sinc, beta 5, cut-off at a third of the band) serves
// both directions: the decimator keeps every third output of the full filter, the interpolator
// runs its three 23-tap phases and restores the gain lost to the inserted zeros. Each signal
// keeps its own ring, so consecutive blocks filter as one continuous signal.
#pragma once

#include "platform/kernel/ntdef.h"

class CVoiceResampler {
public:
    static constexpr LONG kTaps = 71;

    CVoiceResampler() { Initialise(); }
    void Initialise();
    // Consumes count samples (a multiple of 3) and writes count / 3.
    void Decimate(const float* input, float* output, LONG count);
    // Consumes count samples and writes 3 * count.
    void Interpolate(const float* input, float* output, LONG count);

    // The shared coefficient table.
    static const float* Coefficients();

private:
    float m_ring[256];
    UCHAR m_position;
    LONG m_taps;
};
