#include "driver/effects/enhance/decimator_6x.h"

#include <algorithm>
#include <cstring>

namespace {

// Symmetric about tap 35 (d[k] = d[70 - k]); the last tap is 0. The first half with the centre.
constexpr float kFirstHalf[36] = {-0.00016693486f, -0.00041201722f, -0.0006458641f,
                                  -0.00073381444f, -0.00054175465f, 0.0f,
                                  0.00083719596f,  0.0017640383f,   0.0024499262f,
                                  0.002527139f,    0.0017232941f,   0.0f,
                                  -0.0023540324f,  -0.004723817f,   -0.006288949f,
                                  -0.006253308f,   -0.0041305637f,  0.0f,
                                  0.0053625186f,   0.010552817f,    0.013830315f,
                                  0.013590383f,    0.008907913f,    0.0f,
                                  -0.01154683f,    -0.02289492f,    -0.030445246f,
                                  -0.030621367f,   -0.020776825f,   0.0f,
                                  0.030406466f,    0.06692917f,     0.1043737f,
                                  0.13682997f,     0.15886497f,     0.16666667f};

struct TapTable {
    float taps[CDecimator6x::kTaps] = {};
    constexpr TapTable() {
        for (int k = 0; k <= 35; ++k)
            taps[k] = kFirstHalf[k];
        for (int k = 36; k <= 70; ++k)
            taps[k] = kFirstHalf[70 - k];
        taps[71] = 0.0f;
    }
};

constexpr TapTable kTable;

}  // namespace

CDecimator6x::CDecimator6x() : m_taps(kTable.taps), m_tapCount(kTaps), m_phase(0), m_position(0) {
    std::memset(m_ring, 0, sizeof(m_ring));
}

const float* CDecimator6x::Taps() {
    return kTable.taps;
}

LONG CDecimator6x::Process(const float* input, float* output, LONG count) {
    LONG produced = 0;
    while (count > 0) {
        const LONG chunk = count < kChunk ? count : kChunk;
        produced += ProcessChunk(input, output + produced, chunk);
        input += chunk;
        count -= chunk;
    }
    return produced;
}

// Output y at input sample i is the sum over k = 0 .. 71 of d[k] x[i - k], added in that order.
// The samples are laid out on a line (the 71 before the chunk, then the chunk) and split into
// six phase lines, Q_r[m] = line[6m + r]. Four outputs six samples apart then read, for every
// tap, four neighbouring values of one phase line: they are summed side by side in a vector,
// each in the same order as alone, so every output is the same to the bit. The ring keeps the
// samples for the next call, as before.
LONG CDecimator6x::ProcessChunk(const float* input, float* output, LONG count) {
    using Floats4 = float __attribute__((vector_size(16)));
    constexpr LONG kBefore = kTaps - 1;
    constexpr LONG kLine = kBefore + kChunk;
    constexpr LONG kPhaseLine = kLine / kFactor + 1;
    constexpr LONG kRing = 256;
    float line[kLine];
    const LONG oldest = static_cast<UCHAR>(m_position - (kBefore - 1));
    const LONG run = std::min(kBefore, kRing - oldest);
    std::memcpy(line, m_ring + oldest, sizeof(float) * static_cast<size_t>(run));
    std::memcpy(line + run, m_ring, sizeof(float) * static_cast<size_t>(kBefore - run));
    std::memcpy(line + kBefore, input, sizeof(float) * static_cast<size_t>(count));
    const LONG length = kBefore + count;
    constexpr LONG kGroups = (kChunk / kFactor + 3) / 4;
    constexpr LONG kColumns = kPhaseLine + 4;
    float phases[kFactor][kColumns];
    for (LONG r = 0; r < kFactor; ++r) {
        LONG m = 0;
        for (; kFactor * m + r < length; ++m)
            phases[r][m] = line[kFactor * m + r];
        std::fill(phases[r] + m, phases[r] + kColumns, 0.0f);
    }

    // The first output comes when the phase reaches the factor; group g holds outputs 4g to
    // 4g + 3, whose samples lie 4g entries further along the same phase lines. Every group's
    // sums run together, tap by tap, so none waits on its own last addition. Lanes past the
    // last output read the zeroed end of the phase lines and are not kept.
    const LONG first = kFactor - 1 - static_cast<LONG>(m_phase);
    const LONG outputs = first < count ? (count - 1 - first) / kFactor + 1 : 0;
    // A chunk has at most kGroups groups; all of them run, so that the sums stay in registers.
    static_assert(kChunk % (4 * kFactor) == 0);
    Floats4 y[kGroups] = {};
    // Tap k = 6q + s reads phase line (u - s) mod 6 at the entry q further back than it does
    // for tap s: the six lines are fixed, only the entry moves.
    const LONG u = kBefore + first;  // the newest sample of the first output, on the line
    const float* rows[kFactor];
    for (LONG t = 0; t < kFactor; ++t)
        rows[t] = &phases[(u - t) % kFactor][(u - t) / kFactor];
    static_assert(kTaps % kFactor == 0);
    for (LONG q = 0; q < kTaps / kFactor; ++q) {
        for (LONG t = 0; t < kFactor; ++t) {
            const float tap = m_taps[kFactor * q + t];
            const float* row = rows[t] - q;
            for (LONG g = 0; g < kGroups; ++g) {
                Floats4 x;
                std::memcpy(&x, row + 4 * g, sizeof(x));
                y[g] += tap * x;
            }
        }
    }
    for (LONG g = 0; 4 * g < outputs; ++g) {
        const LONG lanes = std::min<LONG>(4, outputs - 4 * g);
        std::memcpy(output + 4 * g, &y[g], sizeof(float) * static_cast<size_t>(lanes));
    }

    // The chunk goes into the ring after the newest sample, wrapping at its end.
    const LONG next = static_cast<UCHAR>(m_position + 1);
    const LONG head = std::min(count, kRing - next);
    std::memcpy(m_ring + next, input, sizeof(float) * static_cast<size_t>(head));
    std::memcpy(m_ring, input + head, sizeof(float) * static_cast<size_t>(count - head));
    m_position = static_cast<UCHAR>(m_position + count);
    m_phase = (m_phase + static_cast<ULONG>(count)) % kFactor;
    return outputs;
}
