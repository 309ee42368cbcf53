#include "driver/effects/enhance/decimator_6x.h"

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
    for (LONG i = 0; i < count; ++i) {
        ++m_position;  // wraps with the ring
        m_ring[m_position] = input[i];
        if (++m_phase < static_cast<ULONG>(kFactor))
            continue;
        float y = 0.0f;
        UCHAR at = m_position;
        for (LONG k = 0; k < m_tapCount; ++k) {
            y += m_taps[k] * m_ring[at];
            --at;  // newest first, wrapping with the ring
        }
        m_phase = 0;
        output[produced++] = y;
    }
    return produced;
}
