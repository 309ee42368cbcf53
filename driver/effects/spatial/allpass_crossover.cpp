#include "driver/effects/spatial/allpass_crossover.h"

#include <immintrin.h>

#include <cmath>
#include <numbers>

#include "platform/dsp/float_vectors.h"

CAllpassCrossover::CAllpassCrossover(float cutoff, float sampleRate) {
    Design(cutoff, sampleRate);
    for (double& v : m_in)
        v = 0.0;
    for (double& v : m_outA)
        v = 0.0;
    for (double& v : m_outB)
        v = 0.0;
}

void CAllpassCrossover::Design(float cutoff, float sampleRate) {
    const double r = static_cast<double>(cutoff / sampleRate);
    const double pi = std::numbers::pi;
    const double t = std::sin(pi * (0.25 - r)) / std::sin(pi * (0.25 + r));
    const double t2 = t * t;
    m_c1 = (t2 + 0.12) / (1.0 + 0.12 * t2);
    m_c2 = -2.0 * 1.12 * t / (1.0 + 0.12 * t2);
    const double d = 1.0 + 0.5545 * t2;
    m_c3 = -t * (t2 + 0.5545) / d;
    m_c4 = (4.109 * t2 + 0.5545) / d;
    m_c5 = -t * (0.5545 * t2 + 4.109) / d;
}

void CAllpassCrossover::Process(const float* input, float* high, float* low, ULONG frames) {
    // The histories in registers over the block.
    double x1 = m_in[0], x2 = m_in[1], x3 = m_in[2];
    double ya1 = m_outA[0], ya2 = m_outA[1];
    double yb1 = m_outB[0], yb2 = m_outB[1], yb3 = m_outB[2];
    const double c1 = m_c1, c2 = m_c2, c3 = m_c3, c4 = m_c4, c5 = m_c5;
    for (ULONG n = 0; n < frames; ++n) {
        // The offset keeps the recursive branches out of denormal range; it cancels in the
        // high band and leaves a DC of 1e-5 in the low band.
        const double x = static_cast<double>(input[n]) + 1e-5;
        const double a = c1 * x + c2 * x1 + x2 - c2 * ya1 - c1 * ya2;
        const double b = c3 * x + c4 * x1 + c5 * x2 + x3 - c5 * yb1 - c4 * yb2 - c3 * yb3;
        x3 = x2;
        x2 = x1;
        x1 = x;
        ya2 = ya1;
        ya1 = a;
        yb3 = yb2;
        yb2 = yb1;
        yb1 = b;
        high[n] = static_cast<float>((a - b) * 0.5);
        low[n] = static_cast<float>((a + b) * 0.5);
    }
    m_in[0] = x1;
    m_in[1] = x2;
    m_in[2] = x3;
    m_outA[0] = ya1;
    m_outA[1] = ya2;
    m_outB[0] = yb1;
    m_outB[1] = yb2;
    m_outB[2] = yb3;
}

// Two splitters in the two lanes of each register: every lane sees exactly the operations of
// Process in its order (SSE2 rounds each double operation as the scalar code does, and nothing
// is contracted), so both give the same floats.
struct CrossoverLanes {
    CrossoverLanes(CAllpassCrossover* a, CAllpassCrossover* b, const float* inA, const float* inB,
                   float* highA, float* highB, float* lowA, float* lowB)
        : m_a(a), m_b(b), m_input{inA, inB}, m_high{highA, highB}, m_low{lowA, lowB} {
        c1 = _mm_set_pd(b->m_c1, a->m_c1);
        c2 = _mm_set_pd(b->m_c2, a->m_c2);
        c3 = _mm_set_pd(b->m_c3, a->m_c3);
        c4 = _mm_set_pd(b->m_c4, a->m_c4);
        c5 = _mm_set_pd(b->m_c5, a->m_c5);
        x1 = _mm_set_pd(b->m_in[0], a->m_in[0]);
        x2 = _mm_set_pd(b->m_in[1], a->m_in[1]);
        x3 = _mm_set_pd(b->m_in[2], a->m_in[2]);
        ya1 = _mm_set_pd(b->m_outA[0], a->m_outA[0]);
        ya2 = _mm_set_pd(b->m_outA[1], a->m_outA[1]);
        yb1 = _mm_set_pd(b->m_outB[0], a->m_outB[0]);
        yb2 = _mm_set_pd(b->m_outB[1], a->m_outB[1]);
        yb3 = _mm_set_pd(b->m_outB[2], a->m_outB[2]);
    }

    // One frame of both channels: x holds their inputs, the result their high bands in the low
    // half and their low bands in the high half, as floats.
    __m128 Step(__m128d input) {
        const __m128d x = _mm_add_pd(input, _mm_set1_pd(1e-5));
        __m128d a = _mm_add_pd(_mm_mul_pd(c1, x), _mm_mul_pd(c2, x1));
        a = _mm_add_pd(a, x2);
        a = _mm_sub_pd(a, _mm_mul_pd(c2, ya1));
        a = _mm_sub_pd(a, _mm_mul_pd(c1, ya2));
        __m128d b = _mm_add_pd(_mm_mul_pd(c3, x), _mm_mul_pd(c4, x1));
        b = _mm_add_pd(b, _mm_mul_pd(c5, x2));
        b = _mm_add_pd(b, x3);
        b = _mm_sub_pd(b, _mm_mul_pd(c5, yb1));
        b = _mm_sub_pd(b, _mm_mul_pd(c4, yb2));
        b = _mm_sub_pd(b, _mm_mul_pd(c3, yb3));
        x3 = x2;
        x2 = x1;
        x1 = x;
        ya2 = ya1;
        ya1 = a;
        yb3 = yb2;
        yb2 = yb1;
        yb1 = b;
        const __m128d half = _mm_set1_pd(0.5);
        const __m128 high = _mm_cvtpd_ps(_mm_mul_pd(_mm_sub_pd(a, b), half));
        const __m128 low = _mm_cvtpd_ps(_mm_mul_pd(_mm_add_pd(a, b), half));
        return _mm_movelh_ps(high, low);
    }

    // Frames n to n + 3.
    void Run4(ULONG n) {
        const __m128 a = _mm_loadu_ps(m_input[0] + n);
        const __m128 b = _mm_loadu_ps(m_input[1] + n);
        const __m128 front = _mm_unpacklo_ps(a, b);  // a0 b0 a1 b1
        const __m128 back = _mm_unpackhi_ps(a, b);   // a2 b2 a3 b3
        const __m128 s0 = Step(_mm_cvtps_pd(front));
        const __m128 s1 = Step(_mm_cvtps_pd(_mm_movehl_ps(front, front)));
        const __m128 s2 = Step(_mm_cvtps_pd(back));
        const __m128 s3 = Step(_mm_cvtps_pd(_mm_movehl_ps(back, back)));
        // Each s: high a, high b, low a, low b.
        const __m128 high01 = _mm_movelh_ps(s0, s1);  // ha0 hb0 ha1 hb1
        const __m128 high23 = _mm_movelh_ps(s2, s3);
        const __m128 low01 = _mm_movehl_ps(s1, s0);  // la0 lb0 la1 lb1
        const __m128 low23 = _mm_movehl_ps(s3, s2);
        _mm_storeu_ps(m_high[0] + n, _mm_shuffle_ps(high01, high23, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(m_high[1] + n, _mm_shuffle_ps(high01, high23, _MM_SHUFFLE(3, 1, 3, 1)));
        _mm_storeu_ps(m_low[0] + n, _mm_shuffle_ps(low01, low23, _MM_SHUFFLE(2, 0, 2, 0)));
        _mm_storeu_ps(m_low[1] + n, _mm_shuffle_ps(low01, low23, _MM_SHUFFLE(3, 1, 3, 1)));
    }

    void Run1(ULONG n) {
        const __m128 s = Step(_mm_set_pd(m_input[1][n], m_input[0][n]));
        alignas(16) float out[4];
        _mm_store_ps(out, s);
        m_high[0][n] = out[0];
        m_high[1][n] = out[1];
        m_low[0][n] = out[2];
        m_low[1][n] = out[3];
    }

    void Save() const {
        Save(0, m_a);
        Save(1, m_b);
    }

    void Save(int lane, CAllpassCrossover* c) const {
        c->m_in[0] = Lane(x1, lane);
        c->m_in[1] = Lane(x2, lane);
        c->m_in[2] = Lane(x3, lane);
        c->m_outA[0] = Lane(ya1, lane);
        c->m_outA[1] = Lane(ya2, lane);
        c->m_outB[0] = Lane(yb1, lane);
        c->m_outB[1] = Lane(yb2, lane);
        c->m_outB[2] = Lane(yb3, lane);
    }

    static double Lane(__m128d v, int lane) {
        return _mm_cvtsd_f64(lane == 0 ? v : _mm_unpackhi_pd(v, v));
    }

    CAllpassCrossover* m_a;
    CAllpassCrossover* m_b;
    const float* m_input[2];
    float* m_high[2];
    float* m_low[2];
    __m128d c1, c2, c3, c4, c5;
    __m128d x1, x2, x3, ya1, ya2, yb1, yb2, yb3;
};

// Four splitters in the four lanes of a 256-bit register, where the processor has AVX: as for
// CrossoverLanes, every lane sees exactly the operations of Process in its order (nothing is
// contracted: the file is built without fused multiply-adds), so all give the same floats.
struct CrossoverQuad {
    __attribute__((target("avx")))
    CrossoverQuad(CAllpassCrossover* const* c, const float* const* in, float* const* high,
                  float* const* low) {
        for (int j = 0; j < 4; ++j) {
            m_c[j] = c[j];
            m_input[j] = in[j];
            m_high[j] = high[j];
            m_low[j] = low[j];
        }
        // Field by field, lane j from splitter j.
        double v[13][4];
        for (int j = 0; j < 4; ++j) {
            const CAllpassCrossover& s = *c[j];
            const double fields[13] = {s.m_c1,      s.m_c2,      s.m_c3,      s.m_c4,
                                       s.m_c5,      s.m_in[0],   s.m_in[1],   s.m_in[2],
                                       s.m_outA[0], s.m_outA[1], s.m_outB[0], s.m_outB[1],
                                       s.m_outB[2]};
            for (int f = 0; f < 13; ++f)
                v[f][j] = fields[f];
        }
        __m256d* registers[13] = {&c1, &c2,  &c3,  &c4,  &c5,  &x1, &x2,
                                  &x3, &ya1, &ya2, &yb1, &yb2, &yb3};
        for (int f = 0; f < 13; ++f)
            *registers[f] = _mm256_loadu_pd(v[f]);
    }

    // One frame of the four channels (their inputs in lanes 0 to 3): their high and low bands.
    __attribute__((target("avx"))) void Step(__m128 input, __m128& high, __m128& low) {
        const __m256d x = _mm256_add_pd(_mm256_cvtps_pd(input), _mm256_set1_pd(1e-5));
        __m256d a = _mm256_add_pd(_mm256_mul_pd(c1, x), _mm256_mul_pd(c2, x1));
        a = _mm256_add_pd(a, x2);
        a = _mm256_sub_pd(a, _mm256_mul_pd(c2, ya1));
        a = _mm256_sub_pd(a, _mm256_mul_pd(c1, ya2));
        __m256d b = _mm256_add_pd(_mm256_mul_pd(c3, x), _mm256_mul_pd(c4, x1));
        b = _mm256_add_pd(b, _mm256_mul_pd(c5, x2));
        b = _mm256_add_pd(b, x3);
        b = _mm256_sub_pd(b, _mm256_mul_pd(c5, yb1));
        b = _mm256_sub_pd(b, _mm256_mul_pd(c4, yb2));
        b = _mm256_sub_pd(b, _mm256_mul_pd(c3, yb3));
        x3 = x2;
        x2 = x1;
        x1 = x;
        ya2 = ya1;
        ya1 = a;
        yb3 = yb2;
        yb2 = yb1;
        yb1 = b;
        const __m256d half = _mm256_set1_pd(0.5);
        high = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_sub_pd(a, b), half));
        low = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_add_pd(a, b), half));
    }

    // Frames n to n + 3: each channel's four inputs are turned into four frames of the four
    // channels, and the bands back into each channel's four.
    __attribute__((target("avx"))) void Run4(ULONG n) {
        __m128 f0 = _mm_loadu_ps(m_input[0] + n);
        __m128 f1 = _mm_loadu_ps(m_input[1] + n);
        __m128 f2 = _mm_loadu_ps(m_input[2] + n);
        __m128 f3 = _mm_loadu_ps(m_input[3] + n);
        _MM_TRANSPOSE4_PS(f0, f1, f2, f3);
        __m128 h0, h1, h2, h3, l0, l1, l2, l3;
        Step(f0, h0, l0);
        Step(f1, h1, l1);
        Step(f2, h2, l2);
        Step(f3, h3, l3);
        _MM_TRANSPOSE4_PS(h0, h1, h2, h3);
        _MM_TRANSPOSE4_PS(l0, l1, l2, l3);
        _mm_storeu_ps(m_high[0] + n, h0);
        _mm_storeu_ps(m_high[1] + n, h1);
        _mm_storeu_ps(m_high[2] + n, h2);
        _mm_storeu_ps(m_high[3] + n, h3);
        _mm_storeu_ps(m_low[0] + n, l0);
        _mm_storeu_ps(m_low[1] + n, l1);
        _mm_storeu_ps(m_low[2] + n, l2);
        _mm_storeu_ps(m_low[3] + n, l3);
    }

    __attribute__((target("avx"))) void Run1(ULONG n) {
        __m128 high, low;
        Step(_mm_set_ps(m_input[3][n], m_input[2][n], m_input[1][n], m_input[0][n]), high, low);
        alignas(16) float h[4];
        alignas(16) float l[4];
        _mm_store_ps(h, high);
        _mm_store_ps(l, low);
        for (int j = 0; j < 4; ++j) {
            m_high[j][n] = h[j];
            m_low[j][n] = l[j];
        }
    }

    __attribute__((target("avx"))) void Save() const {
        alignas(32) double v[8][4];
        const __m256d* fields[8] = {&x1, &x2, &x3, &ya1, &ya2, &yb1, &yb2, &yb3};
        for (int f = 0; f < 8; ++f)
            _mm256_store_pd(v[f], *fields[f]);
        for (int j = 0; j < 4; ++j) {
            CAllpassCrossover* c = m_c[j];
            c->m_in[0] = v[0][j];
            c->m_in[1] = v[1][j];
            c->m_in[2] = v[2][j];
            c->m_outA[0] = v[3][j];
            c->m_outA[1] = v[4][j];
            c->m_outB[0] = v[5][j];
            c->m_outB[1] = v[6][j];
            c->m_outB[2] = v[7][j];
        }
    }

    CAllpassCrossover* m_c[4];
    const float* m_input[4];
    float* m_high[4];
    float* m_low[4];
    __m256d c1, c2, c3, c4, c5;
    __m256d x1, x2, x3, ya1, ya2, yb1, yb2, yb3;
};

namespace {

// Four channels in one register and, beside them, two more in one, or four more in another: the
// recursions of one register wait on each other while the other's go on.
template <typename Beside>
__attribute__((target("avx"))) void RunQuadWith(CrossoverQuad& quad, Beside* beside, ULONG frames) {
    const ULONG whole = frames & ~3u;
    ULONG n = 0;
    for (; n < whole; n += 4) {
        quad.Run4(n);
        if (beside != nullptr)
            beside->Run4(n);
    }
    for (; n < frames; ++n) {
        quad.Run1(n);
        if (beside != nullptr)
            beside->Run1(n);
    }
    quad.Save();
    if (beside != nullptr)
        beside->Save();
}

// The channels from `first` on that run four to a register; the count of channels taken.
__attribute__((target("avx"))) ULONG ProcessQuads(CAllpassCrossover* const* crossovers,
                                                  const float* const* inputs, float* const* highs,
                                                  float* const* lows, ULONG count, ULONG frames) {
    ULONG i = 0;
    for (; i + 8 <= count; i += 8) {
        CrossoverQuad p(crossovers + i, inputs + i, highs + i, lows + i);
        CrossoverQuad q(crossovers + i + 4, inputs + i + 4, highs + i + 4, lows + i + 4);
        RunQuadWith(p, &q, frames);
    }
    if (i + 6 <= count) {
        CrossoverQuad p(crossovers + i, inputs + i, highs + i, lows + i);
        CrossoverLanes q(crossovers[i + 4], crossovers[i + 5], inputs[i + 4], inputs[i + 5],
                         highs[i + 4], highs[i + 5], lows[i + 4], lows[i + 5]);
        RunQuadWith(p, &q, frames);
        i += 6;
    } else if (i + 4 <= count) {
        CrossoverQuad p(crossovers + i, inputs + i, highs + i, lows + i);
        RunQuadWith<CrossoverQuad>(p, nullptr, frames);
        i += 4;
    }
    return i;
}

}  // namespace

void CAllpassCrossover::ProcessChannels(CAllpassCrossover* const* crossovers,
                                        const float* const* inputs, float* const* highs,
                                        float* const* lows, ULONG count, ULONG frames) {
    const ULONG whole = frames & ~3u;
    const auto lanes = [&](ULONG i) {
        return CrossoverLanes(crossovers[i], crossovers[i + 1], inputs[i], inputs[i + 1], highs[i],
                              highs[i + 1], lows[i], lows[i + 1]);
    };
    ULONG i = 0;
    if (plat::vec::FloatWidth() >= 8 && count >= 4)
        i = ProcessQuads(crossovers, inputs, highs, lows, count, frames);
    // Two pairs at once: one pair's recursions alone would leave the arithmetic units waiting.
    for (; i + 4 <= count; i += 4) {
        CrossoverLanes p = lanes(i);
        CrossoverLanes q = lanes(i + 2);
        ULONG n = 0;
        for (; n < whole; n += 4) {
            p.Run4(n);
            q.Run4(n);
        }
        for (; n < frames; ++n) {
            p.Run1(n);
            q.Run1(n);
        }
        p.Save();
        q.Save();
    }
    if (i + 2 <= count) {
        CrossoverLanes p = lanes(i);
        ULONG n = 0;
        for (; n < whole; n += 4)
            p.Run4(n);
        for (; n < frames; ++n)
            p.Run1(n);
        p.Save();
        i += 2;
    }
    if (i < count)
        crossovers[i]->Process(inputs[i], highs[i], lows[i], frames);
}
