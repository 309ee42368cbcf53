/*
 * Smooths a signal with one pole and one zero; Process carries the history from call to call, so
 * the result does not depend on how the signal is cut into blocks.
 */
#include "driver/effects/spatial/one_pole_lowpass.h"

#include <cmath>
#include <numbers>

void COnePoleLowpass::Design(ULONG sampleRate, ULONG cutoff) {
    // A rate of 0 would divide by zero; such a filter passes nothing rather than NaNs.
    const float w = sampleRate != 0 ? std::numbers::pi_v<float> * static_cast<float>(cutoff) /
                                          static_cast<float>(sampleRate)
                                    : 0.0f;
    const float t = std::tan(w);
    m_a = (t - 1.0f) / (t + 1.0f);
    // Makes the DC gain 2g / (1 + a) equal 1; a cutoff at a quarter of the rate gives about t = 1,
    // a = 0, g = 0.5.
    m_g = (m_a + 1.0f) * 0.5f;
    m_x1 = 0.0f;
    m_y1 = 0.0f;
}

void COnePoleLowpass::Process(const float* input, float* output, ULONG frames) {
    for (ULONG n = 0; n < frames; ++n) {
        const float x = input[n];
        const float y = m_g * (x + m_x1) - m_a * m_y1;
        m_x1 = x;
        m_y1 = y;
        output[n] = y;
    }
}
