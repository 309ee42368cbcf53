#include "driver/effects/enhance/interpolator_4x.h"

#include <cstring>

namespace {

// Phase 1: the sample a quarter of the way to the next input.
constexpr float kQuarter[32] = {-1.7240362e-05f, 7.9399084e-05f,  -0.00023664838f, 0.0005695734f,
                                -0.001196326f,   0.002279525f,    -0.0040334077f,  0.006734461f,
                                -0.010743593f,   0.01655864f,     -0.024943484f,   0.037263792f,
                                -0.05647328f,    0.09076328f,     -0.1747556f,     0.89924103f,
                                0.29689336f,     -0.121280834f,   0.070753254f,    -0.045700964f,
                                0.030484518f,    -0.020365043f,   0.01338627f,     -0.008548574f,
                                0.005245358f,    -0.0030569832f,  0.0016687845f,   -0.0008371779f,
                                0.00037473082f,  -0.00014189644f, 4.0203737e-05f,  -5.0753456e-06f};

// Phase 2 (half way) is symmetric; the first half.
constexpr float kHalfFirstHalf[16] = {-1.42701e-05f,  8.113596e-05f, -0.00026106506f, 0.0006563644f,
                                      -0.0014199001f, 0.0027650378f, -0.004975413f,   0.008418018f,
                                      -0.0135688055f, 0.021072278f,  -0.0318868f,     0.047655437f,
                                      -0.07175399f,   0.11290132f,   -0.20325217f,    0.63358325f};

struct PhaseTable {
    float taps[4][CInterpolator4x::kTaps] = {};
    constexpr PhaseTable() {
        taps[0][15] = 1.0f;  // the delayed input sample itself
        for (int k = 0; k < 32; ++k) {
            taps[1][k] = kQuarter[k];
            taps[2][k] = k < 16 ? kHalfFirstHalf[k] : kHalfFirstHalf[31 - k];
            taps[3][k] = kQuarter[31 - k];
        }
    }
};

constexpr PhaseTable kPhases;

}  // namespace

CInterpolator4x::CInterpolator4x() {
    std::memset(m_buffer, 0, sizeof(m_buffer));
}

const float* CInterpolator4x::Phase(LONG p) {
    return p >= 0 && p < 4 ? kPhases.taps[p] : nullptr;
}

void CInterpolator4x::Process(const float* input, float* output) {
    std::memmove(m_buffer, m_buffer + kInput, sizeof(float) * kHistory);
    std::memcpy(m_buffer + kHistory, input, sizeof(float) * kInput);
    const float* h1 = kPhases.taps[1];
    const float* h2 = kPhases.taps[2];
    const float* h3 = kPhases.taps[3];
    // kLanes neighbouring inputs at once, each output summed over the taps in the same order as
    // one at a time, so the lanes run side by side in vector registers and every output is the
    // same to the bit.
    constexpr LONG kLanes = 4;
    static_assert(kInput % kLanes == 0);
    for (LONG i = 0; i < kInput; i += kLanes) {
        const float* w = m_buffer + i;
        float s1[kLanes] = {};
        float s2[kLanes] = {};
        float s3[kLanes] = {};
        for (LONG j = 0; j < kTaps; ++j) {
            for (LONG l = 0; l < kLanes; ++l) {
                s1[l] += h1[j] * w[j + l];
                s2[l] += h2[j] * w[j + l];
                s3[l] += h3[j] * w[j + l];
            }
        }
        for (LONG l = 0; l < kLanes; ++l) {
            output[4 * (i + l)] = w[15 + l];
            output[4 * (i + l) + 1] = s1[l];
            output[4 * (i + l) + 2] = s2[l];
            output[4 * (i + l) + 3] = s3[l];
        }
    }
}
