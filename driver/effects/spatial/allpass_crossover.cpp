#include "driver/effects/spatial/allpass_crossover.h"

#include <cmath>
#include <numbers>

namespace {

// The histories are rings: index points at the slot of the newest value; the value k samples
// older sits k slots before it.
inline double Older(const double* ring, ULONG size, ULONG index, ULONG k) {
    return ring[(index + size - k) % size];
}

}  // namespace

CAllpassCrossover::CAllpassCrossover(float cutoff, float sampleRate) {
    Design(cutoff, sampleRate);
    for (double& v : m_inA)
        v = 0.0;
    for (double& v : m_inB)
        v = 0.0;
    for (double& v : m_outA)
        v = 0.0;
    for (double& v : m_outB)
        v = 0.0;
    m_indexInA = m_indexInB = m_indexOutA = m_indexOutB = 0;
}

void CAllpassCrossover::Design(float cutoff, float sampleRate) {
    const double r = static_cast<double>(cutoff / sampleRate);
    const double pi = std::numbers::pi;
    m_t = std::sin(pi * (0.25 - r)) / std::sin(pi * (0.25 + r));
    const double t = m_t;
    const double t2 = t * t;
    m_c1 = (t2 + 0.12) / (1.0 + 0.12 * t2);
    m_c2 = -2.0 * 1.12 * t / (1.0 + 0.12 * t2);
    const double d = 1.0 + 0.5545 * t2;
    m_c3 = -t * (t2 + 0.5545) / d;
    m_c4 = (4.109 * t2 + 0.5545) / d;
    m_c5 = -t * (0.5545 * t2 + 4.109) / d;
}

void CAllpassCrossover::Process(const float* input, float* high, float* low, ULONG frames) {
    for (ULONG n = 0; n < frames; ++n) {
        // The offset keeps the recursive branches out of denormal range; it cancels in the
        // high band and leaves a DC of 1e-5 in the low band.
        const double x = static_cast<double>(input[n]) + 1e-5;

        m_indexInA = (m_indexInA + 1) % 3;
        m_inA[m_indexInA] = x;
        const double a = m_c1 * x + m_c2 * Older(m_inA, 3, m_indexInA, 1) +
                         Older(m_inA, 3, m_indexInA, 2) - m_c2 * m_outA[m_indexOutA] -
                         m_c1 * Older(m_outA, 2, m_indexOutA, 1);
        m_indexOutA = (m_indexOutA + 1) % 2;
        m_outA[m_indexOutA] = a;

        m_indexInB = (m_indexInB + 1) % 4;
        m_inB[m_indexInB] = x;
        const double b = m_c3 * x + m_c4 * Older(m_inB, 4, m_indexInB, 1) +
                         m_c5 * Older(m_inB, 4, m_indexInB, 2) + Older(m_inB, 4, m_indexInB, 3) -
                         m_c5 * m_outB[m_indexOutB] - m_c4 * Older(m_outB, 3, m_indexOutB, 1) -
                         m_c3 * Older(m_outB, 3, m_indexOutB, 2);
        m_indexOutB = (m_indexOutB + 1) % 3;
        m_outB[m_indexOutB] = b;

        high[n] = static_cast<float>((a - b) * 0.5);
        low[n] = static_cast<float>((a + b) * 0.5);
    }
}
