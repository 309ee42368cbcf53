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

// The histories of splitters side by side, one to a lane of V (two doubles in an SSE register,
// four in an AVX one), and Process's step for all of them at once. Every lane sees exactly the
// operations of Process in its order (each double operation is rounded as the scalar code rounds
// it, and nothing is contracted: the file is built without fused multiply-adds), so every width
// gives the same floats.
using Doubles2 = double __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));

template <typename V>
struct SplitterLanes {
    V c1, c2, c3, c4, c5;
    V x1, x2, x3, ya1, ya2, yb1, yb2, yb3;

    // The fields of splitters[j] in lane j; the count of lanes is V's.
    [[gnu::always_inline]] void Load(CAllpassCrossover* const* splitters) {
        constexpr int kCount = sizeof(V) / sizeof(double);
        V* const fields[13] = {&c1, &c2,  &c3,  &c4,  &c5,  &x1, &x2,
                               &x3, &ya1, &ya2, &yb1, &yb2, &yb3};
        for (int j = 0; j < kCount; ++j) {
            const CAllpassCrossover& s = *splitters[j];
            const double values[13] = {s.m_c1,      s.m_c2,      s.m_c3,      s.m_c4,
                                       s.m_c5,      s.m_in[0],   s.m_in[1],   s.m_in[2],
                                       s.m_outA[0], s.m_outA[1], s.m_outB[0], s.m_outB[1],
                                       s.m_outB[2]};
            for (int f = 0; f < 13; ++f)
                (*fields[f])[j] = values[f];
        }
    }

    // The histories back into splitters[j] from lane j.
    [[gnu::always_inline]] void Save(CAllpassCrossover* const* splitters) const {
        constexpr int kCount = sizeof(V) / sizeof(double);
        for (int j = 0; j < kCount; ++j) {
            CAllpassCrossover& s = *splitters[j];
            s.m_in[0] = x1[j];
            s.m_in[1] = x2[j];
            s.m_in[2] = x3[j];
            s.m_outA[0] = ya1[j];
            s.m_outA[1] = ya2[j];
            s.m_outB[0] = yb1[j];
            s.m_outB[1] = yb2[j];
            s.m_outB[2] = yb3[j];
        }
    }

    // One frame of the channels (input: their samples): their high and low bands.
    [[gnu::always_inline]] void Step(const V& input, V& high, V& low) {
        const V x = input + 1e-5;
        const V a = c1 * x + c2 * x1 + x2 - c2 * ya1 - c1 * ya2;
        const V b = c3 * x + c4 * x1 + c5 * x2 + x3 - c5 * yb1 - c4 * yb2 - c3 * yb3;
        x3 = x2;
        x2 = x1;
        x1 = x;
        ya2 = ya1;
        ya1 = a;
        yb3 = yb2;
        yb2 = yb1;
        yb1 = b;
        high = (a - b) * 0.5;
        low = (a + b) * 0.5;
    }
};

// Two splitters in the two lanes of an SSE register.
struct CrossoverLanes {
    CrossoverLanes(CAllpassCrossover* a, CAllpassCrossover* b, const float* inA, const float* inB,
                   float* highA, float* highB, float* lowA, float* lowB)
        : m_c{a, b}, m_input{inA, inB}, m_high{highA, highB}, m_low{lowA, lowB} {
        m_lanes.Load(m_c);
    }

    // One frame of both channels: x holds their inputs, the result their high bands in the low
    // half and their low bands in the high half, as floats.
    __m128 Step(__m128d input) {
        Doubles2 high, low;
        m_lanes.Step(input, high, low);
        return _mm_movelh_ps(_mm_cvtpd_ps(high), _mm_cvtpd_ps(low));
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

    void Save() const { m_lanes.Save(m_c); }

    SplitterLanes<Doubles2> m_lanes;
    CAllpassCrossover* m_c[2];
    const float* m_input[2];
    float* m_high[2];
    float* m_low[2];
};

// Four splitters in the four lanes of a 256-bit register, where the processor has AVX.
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
        m_lanes.Load(m_c);
    }

    // One frame of the four channels (their inputs in lanes 0 to 3): their high and low bands.
    __attribute__((target("avx"))) void Step(__m128 input, __m128& high, __m128& low) {
        Doubles4 h, l;
        m_lanes.Step(_mm256_cvtps_pd(input), h, l);
        high = _mm256_cvtpd_ps(h);
        low = _mm256_cvtpd_ps(l);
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

    __attribute__((target("avx"))) void Save() const { m_lanes.Save(m_c); }

    SplitterLanes<Doubles4> m_lanes;
    CAllpassCrossover* m_c[4];
    const float* m_input[4];
    float* m_high[4];
    float* m_low[4];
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
