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
    if (frames == 0)
        return;
    // The histories in registers over the block, newest first; the rings take them back after.
    double xa1 = Older(m_inA, 3, m_indexInA, 0), xa2 = Older(m_inA, 3, m_indexInA, 1);
    double ya1 = Older(m_outA, 2, m_indexOutA, 0), ya2 = Older(m_outA, 2, m_indexOutA, 1);
    double xb1 = Older(m_inB, 4, m_indexInB, 0), xb2 = Older(m_inB, 4, m_indexInB, 1);
    double xb3 = Older(m_inB, 4, m_indexInB, 2);
    double yb1 = Older(m_outB, 3, m_indexOutB, 0), yb2 = Older(m_outB, 3, m_indexOutB, 1);
    double yb3 = Older(m_outB, 3, m_indexOutB, 2);
    const double c1 = m_c1, c2 = m_c2, c3 = m_c3, c4 = m_c4, c5 = m_c5;
    for (ULONG n = 0; n < frames; ++n) {
        // The offset keeps the recursive branches out of denormal range; it cancels in the
        // high band and leaves a DC of 1e-5 in the low band.
        const double x = static_cast<double>(input[n]) + 1e-5;
        const double a = c1 * x + c2 * xa1 + xa2 - c2 * ya1 - c1 * ya2;
        const double b = c3 * x + c4 * xb1 + c5 * xb2 + xb3 - c5 * yb1 - c4 * yb2 - c3 * yb3;
        xa2 = xa1;
        xa1 = x;
        ya2 = ya1;
        ya1 = a;
        xb3 = xb2;
        xb2 = xb1;
        xb1 = x;
        yb3 = yb2;
        yb2 = yb1;
        yb1 = b;
        high[n] = static_cast<float>((a - b) * 0.5);
        low[n] = static_cast<float>((a + b) * 0.5);
    }
    m_indexInA = (m_indexInA + frames) % 3;
    m_inA[m_indexInA] = xa1;
    m_inA[(m_indexInA + 2) % 3] = xa2;
    m_indexOutA = (m_indexOutA + frames) % 2;
    m_outA[m_indexOutA] = ya1;
    m_outA[(m_indexOutA + 1) % 2] = ya2;
    m_indexInB = (m_indexInB + frames) % 4;
    m_inB[m_indexInB] = xb1;
    m_inB[(m_indexInB + 3) % 4] = xb2;
    m_inB[(m_indexInB + 2) % 4] = xb3;
    m_indexOutB = (m_indexOutB + frames) % 3;
    m_outB[m_indexOutB] = yb1;
    m_outB[(m_indexOutB + 2) % 3] = yb2;
    m_outB[(m_indexOutB + 1) % 3] = yb3;
}
