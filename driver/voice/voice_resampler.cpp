/*
 * Converts between two sample rates with one windowed-sinc table, built on first use and shared by
 * all objects. Each new sample goes into the object's 256-entry ring at the advanced position, and
 * the filter sums read backwards from there. The ring carries over between calls, so an object
 * must stay with one signal and one direction until Initialise clears it.
 */
#include "driver/voice/voice_resampler.h"

#include <array>
#include <cstring>

#include "platform/dsp/kaiser.h"

namespace {

std::array<float, CVoiceResampler::kTaps> MakeTable() {
    std::array<float, CVoiceResampler::kTaps> h{};
    const LONG centre = CVoiceResampler::kTaps / 2;
    for (LONG k = 0; k < CVoiceResampler::kTaps; ++k) {
        const double t = double(k - centre);
        h[size_t(k)] =
            float(plat::dsp::Sinc(t / 3.0) / 3.0 * plat::dsp::KaiserWindow(t, double(centre), 5.0));
    }
    return h;
}

}  // namespace

const float* CVoiceResampler::Coefficients() {
    static const std::array<float, kTaps> table = MakeTable();
    return table.data();
}

void CVoiceResampler::Initialise() {
    std::memset(m_ring, 0, sizeof(m_ring));
    m_position = 0;
    m_taps = kTaps;
}

void CVoiceResampler::Decimate(const float* input, float* output, LONG count) {
    const float* h = Coefficients();
    for (LONG i = 0; i + 3 <= count; i += 3) {
        for (LONG j = 0; j < 3; ++j)
            m_ring[++m_position] = input[i + j];
        float y = 0.0f;
        // The cast wraps negative places: position 2 with k = 5 gives 253.
        for (LONG k = 0; k < m_taps; ++k)
            y += h[k] * m_ring[UCHAR(m_position - k)];
        *output++ = y;
    }
}

void CVoiceResampler::Interpolate(const float* input, float* output, LONG count) {
    const float* h = Coefficients();
    // 71 / 3 gives 23, so phase p reads h[p] to h[p + 66].
    const LONG perPhase = m_taps / 3;
    for (LONG i = 0; i < count; ++i) {
        m_ring[++m_position] = input[i];
        for (LONG p = 0; p < 3; ++p) {
            float y = 0.0f;
            for (LONG j = 0; j < perPhase; ++j)
                y += h[p + 3 * j] * m_ring[UCHAR(m_position - j)];
            *output++ = 3.0f * y;
        }
    }
}
