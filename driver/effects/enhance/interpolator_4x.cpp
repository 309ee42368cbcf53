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
    // Eight neighbouring inputs at once, in two vectors of four, each output summed over the
    // taps in the same order as one at a time: the lanes run side by side in vector registers,
    // six independent sums, and every output is the same to the bit.
    using Floats4 = float __attribute__((vector_size(16)));
    constexpr LONG kLanes = 8;
    static_assert(kInput % kLanes == 0);
    for (LONG i = 0; i < kInput; i += kLanes) {
        const float* w = m_buffer + i;
        Floats4 s1a = {}, s2a = {}, s3a = {}, s1b = {}, s2b = {}, s3b = {};
        for (LONG j = 0; j < kTaps; ++j) {
            Floats4 a, b;
            std::memcpy(&a, w + j, sizeof(a));
            std::memcpy(&b, w + j + 4, sizeof(b));
            s1a += h1[j] * a;
            s2a += h2[j] * a;
            s3a += h3[j] * a;
            s1b += h1[j] * b;
            s2b += h2[j] * b;
            s3b += h3[j] * b;
        }
        for (LONG l = 0; l < 4; ++l) {
            float* a = output + 4 * (i + l);
            float* b = output + 4 * (i + 4 + l);
            a[0] = w[15 + l];
            a[1] = s1a[l];
            a[2] = s2a[l];
            a[3] = s3a[l];
            b[0] = w[19 + l];
            b[1] = s1b[l];
            b[2] = s2b[l];
            b[3] = s3b[l];
        }
    }
}
