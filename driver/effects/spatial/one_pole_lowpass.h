// A first-order bilinear low-pass in float: unity gain at DC, zero at half the sample rate.
// A plain object (see CAllpassCrossover); the voice echo runs it one sample at a time.
#pragma once

#include "platform/kernel/ntdef.h"

class COnePoleLowpass {
public:
    // Computes the coefficients and clears the history.
    void Design(ULONG sampleRate, ULONG cutoff);
    // In place allowed.
    void Process(const float* input, float* output, ULONG frames);

private:
    float m_x1 = 0.0f;
    float m_y1 = 0.0f;
    float m_a = 0.0f;
    float m_g = 0.0f;
};
