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
    float line[kLine];
    UCHAR at = static_cast<UCHAR>(m_position - (kBefore - 1));
    for (LONG i = 0; i < kBefore; ++i)
        line[i] = m_ring[at++];
    std::memcpy(line + kBefore, input, sizeof(float) * static_cast<size_t>(count));
    const LONG length = kBefore + count;
    constexpr LONG kGroups = (kChunk / kFactor + 3) / 4;
    float phases[kFactor][kPhaseLine + 4] = {};
    for (LONG r = 0; r < kFactor; ++r) {
        for (LONG m = 0; kFactor * m + r < length; ++m)
            phases[r][m] = line[kFactor * m + r];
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
    const LONG u = kBefore + first;  // the newest sample of the first output, on the line
    LONG m = u / kFactor;
    LONG r = u % kFactor;
    for (LONG k = 0; k < m_tapCount; ++k) {
        const float tap = m_taps[k];
        const float* row = &phases[r][m];
        for (LONG g = 0; g < kGroups; ++g) {
            Floats4 x;
            std::memcpy(&x, row + 4 * g, sizeof(x));
            y[g] += tap * x;
        }
        if (r == 0) {
            r = kFactor - 1;
            --m;
        } else {
            --r;
        }
    }
    for (LONG g = 0; 4 * g < outputs; ++g) {
        const LONG lanes = std::min<LONG>(4, outputs - 4 * g);
        std::memcpy(output + 4 * g, &y[g], sizeof(float) * static_cast<size_t>(lanes));
    }

    for (LONG j = 0; j < count; ++j) {
        ++m_position;  // wraps with the ring
        m_ring[m_position] = input[j];
    }
    m_phase = (m_phase + static_cast<ULONG>(count)) % kFactor;
    return outputs;
}
