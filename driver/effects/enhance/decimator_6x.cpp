#include "driver/effects/enhance/decimator_6x.h"

#include <cstring>

#include "platform/dsp/polyphase_sum.h"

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

CDecimator6x::CDecimator6x() : m_taps(kTable.taps), m_phase(0) {
    std::memset(m_lines, 0, sizeof(m_lines));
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

// The samples of the chunk go onto their phase lines, after the rows kept from before; the
// outputs are then the polyphase sums at every row that the chunk completes (an output falls on
// the sample of phase 5, so tap 6q + s reads phase line 5 - s, q rows back). The sums run over
// the taps in order, so every output is the same to the bit as the plain loop's.
LONG CDecimator6x::ProcessChunk(const float* input, float* output, LONG count) {
    const auto phase = static_cast<LONG>(m_phase);
    for (LONG r = 0; r < kFactor; ++r) {
        LONG i = (r - phase + kFactor) % kFactor;
        float* entry = m_lines[r] + kRows - 1 + (phase + i) / kFactor;
        for (; i < count; i += kFactor)
            *entry++ = input[i];
    }
    const LONG outputs = (phase + count) / kFactor;
    if (outputs > 0) {
        const float* lines[kFactor];
        for (LONG r = 0; r < kFactor; ++r)
            lines[r] = m_lines[r];
        plat::PolyphaseSum(lines, kFactor, kRows - 1, m_taps, kTaps, output,
                           static_cast<size_t>(outputs));
        // The completed rows leave; the last kRows rows (the one being filled among them) stay.
        for (LONG r = 0; r < kFactor; ++r)
            std::memmove(m_lines[r], m_lines[r] + outputs, sizeof(float) * kRows);
    }
    m_phase = static_cast<ULONG>(phase + count) % kFactor;
    return outputs;
}
