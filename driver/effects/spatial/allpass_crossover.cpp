#include "driver/effects/spatial/allpass_crossover.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "platform/dsp/float_vectors.h"

namespace {

// The offset that keeps the recursive branches out of denormal range (see Process).
constexpr double kOffset = 1e-5;

bool ProcessorFuses() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
}

}  // namespace

bool CAllpassCrossover::Fuses() {
    static const bool fuses = ProcessorFuses();
    return fuses && plat::vec::FloatWidth() >= 16;
}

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

CAllpassCrossover::Histories CAllpassCrossover::TakeHistories(double scale) const {
    return {scale * m_in[0],   scale * m_in[1],   scale * m_in[2],   scale * m_outA[0],
            scale * m_outA[1], scale * m_outB[0], scale * m_outB[1], scale * m_outB[2]};
}

void CAllpassCrossover::KeepHistories(const Histories& h, double scale) {
    m_in[0] = scale * h.x1;
    m_in[1] = scale * h.x2;
    m_in[2] = scale * h.x3;
    m_outA[0] = scale * h.ya1;
    m_outA[1] = scale * h.ya2;
    m_outB[0] = scale * h.yb1;
    m_outB[1] = scale * h.yb2;
    m_outB[2] = scale * h.yb3;
}

void CAllpassCrossover::Process(const float* input, float* high, float* low, ULONG frames) {
    if (Fuses()) {
        ProcessFused(input, high, low, frames);
        return;
    }
    // The histories in registers over the block.
    Histories h = TakeHistories(1.0);
    const double c1 = m_c1, c2 = m_c2, c3 = m_c3, c4 = m_c4, c5 = m_c5;
    for (ULONG n = 0; n < frames; ++n) {
        // The offset keeps the recursive branches out of denormal range; it cancels in the
        // high band and leaves a DC of 1e-5 in the low band.
        const double x = static_cast<double>(input[n]) + kOffset;
        const double a = c1 * x + c2 * h.x1 + h.x2 - c2 * h.ya1 - c1 * h.ya2;
        const double b =
            c3 * x + c4 * h.x1 + c5 * h.x2 + h.x3 - c5 * h.yb1 - c4 * h.yb2 - c3 * h.yb3;
        h.Push(x, a, b);
        high[n] = static_cast<float>((a - b) * 0.5);
        low[n] = static_cast<float>((a + b) * 0.5);
    }
    KeepHistories(h, 1.0);
}

// The histories of splitters side by side, one to a lane of V (two doubles in an SSE register,
// four in an AVX one), and Process's step for all of them at once. Every lane sees exactly the
// operations of Process in its order (each double operation is rounded as the scalar code rounds
// it, and nothing is contracted: the file is built without fused multiply-adds), so every width
// gives the same floats.
using Doubles2 = double __attribute__((vector_size(16)));
using Doubles4 = double __attribute__((vector_size(32)));
using Doubles8 = double __attribute__((vector_size(64)));

template <typename V>
struct SplitterLanes {
    V c1, c2, c3, c4, c5;
    CAllpassCrossover::HistoriesOf<V> h;

    // The fields of splitters[j] in lane j; the count of lanes is V's.
    [[gnu::always_inline]] void Load(CAllpassCrossover* const* splitters) {
        constexpr int kCount = sizeof(V) / sizeof(double);
        V* const fields[13] = {&c1,   &c2,    &c3,    &c4,    &c5,    &h.x1, &h.x2,
                               &h.x3, &h.ya1, &h.ya2, &h.yb1, &h.yb2, &h.yb3};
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
            s.m_in[0] = h.x1[j];
            s.m_in[1] = h.x2[j];
            s.m_in[2] = h.x3[j];
            s.m_outA[0] = h.ya1[j];
            s.m_outA[1] = h.ya2[j];
            s.m_outB[0] = h.yb1[j];
            s.m_outB[1] = h.yb2[j];
            s.m_outB[2] = h.yb3[j];
        }
    }

    // One frame of the channels (input: their samples): their high and low bands.
    [[gnu::always_inline]] void Step(const V& input, V& high, V& low) {
        const V x = input + kOffset;
        const V a = c1 * x + c2 * h.x1 + h.x2 - c2 * h.ya1 - c1 * h.ya2;
        const V b = c3 * x + c4 * h.x1 + c5 * h.x2 + h.x3 - c5 * h.yb1 - c4 * h.yb2 - c3 * h.yb3;
        h.Push(x, a, b);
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

// The fused form. Each branch's feed-forward sum is made first, off the recursion's path; the
// outputs fed back are then taken in oldest first, each product with its sum in one rounding, so
// a sample waits on the one before it for a single fused multiply-add. The branches run on half
// the signal (halving is exact), which leaves the half-difference and half-sum one operation
// each; the histories are kept whole in the object.
namespace {

// half(input + offset), exactly: both halvings are exact.
constexpr double kHalfOffset = 0.5 * kOffset;

__attribute__((target("fma"))) inline double Fma(double a, double b, double c) {
    return __builtin_fma(a, b, c);
}

}  // namespace

__attribute__((target("fma"))) void CAllpassCrossover::ProcessFused(const float* input, float* high,
                                                                    float* low, ULONG frames) {
    Histories h = TakeHistories(0.5);
    const double c1 = m_c1, c2 = m_c2, c3 = m_c3, c4 = m_c4, c5 = m_c5;
    for (ULONG n = 0; n < frames; ++n) {
        const double x = Fma(static_cast<double>(input[n]), 0.5, kHalfOffset);
        const double p = Fma(c1, x, Fma(c2, h.x1, h.x2));
        const double a = Fma(-c2, h.ya1, Fma(-c1, h.ya2, p));
        const double q = Fma(c3, x, Fma(c4, h.x1, Fma(c5, h.x2, h.x3)));
        const double b = Fma(-c5, h.yb1, Fma(-c4, h.yb2, Fma(-c3, h.yb3, q)));
        h.Push(x, a, b);
        high[n] = static_cast<float>(a - b);
        low[n] = static_cast<float>(a + b);
    }
    KeepHistories(h, 2.0);
}

// Eight splitters in the eight lanes of a 512-bit register, each lane making ProcessFused's
// operations in its order. Up to eight channels run in one register: a lane without a channel
// repeats the first one's and writes nothing.
struct FusedOctet {
    __attribute__((target("avx512f,fma")))
    FusedOctet(CAllpassCrossover* const* c, const float* const* in, float* const* high,
               float* const* low, ULONG live)
        : m_live(live) {
        // Each splitter's five coefficients and its eight histories, newest first, lie side by
        // side: a row of eight doubles each, turned into a field of the eight splitters each.
        static_assert(offsetof(CAllpassCrossover, m_in) == 5 * sizeof(double) &&
                      offsetof(CAllpassCrossover, m_outA) == 8 * sizeof(double) &&
                      offsetof(CAllpassCrossover, m_outB) == 10 * sizeof(double));
        __m512d coefficients[8], histories[8];
        for (ULONG j = 0; j < 8; ++j) {
            const ULONG from = j < live ? j : 0;
            m_c[j] = c[from];
            m_input[j] = in[from];
            m_high[j] = high[from];
            m_low[j] = low[from];
            coefficients[j] = _mm512_loadu_pd(&c[from]->m_c1);
            histories[j] = _mm512_loadu_pd(&c[from]->m_in[0]);
        }
        Transpose(coefficients);
        Transpose(histories);
        c1 = coefficients[0];
        c2 = coefficients[1];
        c3 = coefficients[2];
        c4 = coefficients[3];
        c5 = coefficients[4];
        Doubles8* const fields[8] = {&h.x1, &h.x2, &h.x3, &h.ya1, &h.ya2, &h.yb1, &h.yb2, &h.yb3};
        for (int f = 0; f < 8; ++f)
            *fields[f] = Doubles8(_mm512_mul_pd(histories[f], _mm512_set1_pd(0.5)));
    }

    // Rows 0 to 7 of an 8 by 8 block of doubles become its columns.
    [[gnu::always_inline]] __attribute__((target("avx512f,fma"))) static void Transpose(
        __m512d* r) {
        // Pairs of rows interleaved, then pairs of pairs, then the halves (the masked forms with
        // every lane taken, as in Widen).
        __m512d t[8], u[8];
        for (int i = 0; i < 4; ++i) {
            t[2 * i] = _mm512_maskz_unpacklo_pd(0xFF, r[2 * i], r[2 * i + 1]);
            t[2 * i + 1] = _mm512_maskz_unpackhi_pd(0xFF, r[2 * i], r[2 * i + 1]);
        }
        for (int i = 0; i < 2; ++i) {
            u[4 * i] = _mm512_maskz_shuffle_f64x2(0xFF, t[4 * i], t[4 * i + 2], 0x88);
            u[4 * i + 1] = _mm512_maskz_shuffle_f64x2(0xFF, t[4 * i], t[4 * i + 2], 0xDD);
            u[4 * i + 2] = _mm512_maskz_shuffle_f64x2(0xFF, t[4 * i + 1], t[4 * i + 3], 0x88);
            u[4 * i + 3] = _mm512_maskz_shuffle_f64x2(0xFF, t[4 * i + 1], t[4 * i + 3], 0xDD);
        }
        // u[0]: fields 0 and 4 of rows 0 to 3, u[1]: 2 and 6, u[2]: 1 and 5, u[3]: 3 and 7.
        constexpr int kFieldOf[4] = {0, 2, 1, 3};
        for (int i = 0; i < 4; ++i) {
            r[kFieldOf[i]] = _mm512_maskz_shuffle_f64x2(0xFF, u[i], u[i + 4], 0x88);
            r[kFieldOf[i] + 4] = _mm512_maskz_shuffle_f64x2(0xFF, u[i], u[i + 4], 0xDD);
        }
    }

    // Floats to doubles and back, each rounded to nearest as a scalar conversion rounds it (the
    // masked forms with every lane taken: the plain ones leave the compiler an undefined source).
    [[gnu::always_inline]] __attribute__((target("avx512f,fma"))) static __m512d Widen(__m256 v) {
        return _mm512_maskz_cvtps_pd(0xFF, v);
    }
    [[gnu::always_inline]] __attribute__((target("avx512f,fma"))) static __m256 Narrow(__m512d v) {
        return _mm512_maskz_cvtpd_ps(0xFF, v);
    }

    // One frame of the eight channels (their inputs in lanes 0 to 7): their high and low bands.
    [[gnu::always_inline]] __attribute__((target("avx512f,fma"))) void Step(__m256 input,
                                                                            __m256& high,
                                                                            __m256& low) {
        const __m512d x =
            _mm512_fmadd_pd(Widen(input), _mm512_set1_pd(0.5), _mm512_set1_pd(kHalfOffset));
        const __m512d p = _mm512_fmadd_pd(c1, x, _mm512_fmadd_pd(c2, h.x1, h.x2));
        const __m512d a = _mm512_fnmadd_pd(c2, h.ya1, _mm512_fnmadd_pd(c1, h.ya2, p));
        const __m512d q =
            _mm512_fmadd_pd(c3, x, _mm512_fmadd_pd(c4, h.x1, _mm512_fmadd_pd(c5, h.x2, h.x3)));
        const __m512d b = _mm512_fnmadd_pd(
            c5, h.yb1, _mm512_fnmadd_pd(c4, h.yb2, _mm512_fnmadd_pd(c3, h.yb3, q)));
        h.Push(x, a, b);
        high = Narrow(_mm512_sub_pd(a, b));
        low = Narrow(_mm512_add_pd(a, b));
    }

    // Rows 0 to 7 of an 8 by 8 block of floats become its columns.
    [[gnu::always_inline]] __attribute__((target("avx512f,fma"))) static void Transpose(__m256* r) {
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
        const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
        const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
        const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
        const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
        const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
        const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
        r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
        r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
        r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
        r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
        r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
        r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
        r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
    }

    // Frames n to n + 7: each channel's eight inputs become eight frames of the eight channels,
    // and the bands back into each channel's eight. Every input is read before a band is written,
    // so a channel's input may be its high band.
    [[gnu::always_inline]] __attribute__((target("avx512f,fma"))) void Run8(ULONG n) {
        __m256 rows[8], high[8], low[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j)
            rows[j] = _mm256_loadu_ps(m_input[j] + n);
        Transpose(rows);
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            Step(rows[k], high[k], low[k]);
        Transpose(high);
        Transpose(low);
        for (ULONG j = 0; j < m_live; ++j) {
            _mm256_storeu_ps(m_high[j] + n, high[j]);
            _mm256_storeu_ps(m_low[j] + n, low[j]);
        }
    }

    __attribute__((target("avx512f,fma"))) void Run1(ULONG n) {
        alignas(32) float in[8], h[8], l[8];
        for (int j = 0; j < 8; ++j)
            in[j] = m_input[j][n];
        __m256 high, low;
        Step(_mm256_load_ps(in), high, low);
        _mm256_store_ps(h, high);
        _mm256_store_ps(l, low);
        for (ULONG j = 0; j < m_live; ++j) {
            m_high[j][n] = h[j];
            m_low[j][n] = l[j];
        }
    }

    __attribute__((target("avx512f,fma"))) void Save() const {
        __m512d rows[8] = {h.x1, h.x2, h.x3, h.ya1, h.ya2, h.yb1, h.yb2, h.yb3};
        for (__m512d& row : rows)
            row = _mm512_add_pd(row, row);
        Transpose(rows);
        for (ULONG j = 0; j < m_live; ++j)
            _mm512_storeu_pd(&m_c[j]->m_in[0], rows[j]);
    }

    __m512d c1, c2, c3, c4, c5;
    CAllpassCrossover::HistoriesOf<Doubles8> h;
    ULONG m_live;
    CAllpassCrossover* m_c[8];
    const float* m_input[8];
    float* m_high[8];
    float* m_low[8];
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

// Eight channels to a register, fused (see FusedOctet).
__attribute__((target("avx512f,fma"))) void ProcessOctets(CAllpassCrossover* const* crossovers,
                                                          const float* const* inputs,
                                                          float* const* highs, float* const* lows,
                                                          ULONG count, ULONG frames) {
    const ULONG whole = frames & ~7u;
    for (ULONG i = 0; i < count; i += 8) {
        FusedOctet octet(crossovers + i, inputs + i, highs + i, lows + i,
                         std::min<ULONG>(count - i, 8));
        ULONG n = 0;
        for (; n < whole; n += 8)
            octet.Run8(n);
        for (; n < frames; ++n)
            octet.Run1(n);
        octet.Save();
    }
}

}  // namespace

void CAllpassCrossover::ProcessChannels(CAllpassCrossover* const* crossovers,
                                        const float* const* inputs, float* const* highs,
                                        float* const* lows, ULONG count, ULONG frames) {
    if (Fuses()) {
        ProcessOctets(crossovers, inputs, highs, lows, count, frames);
        return;
    }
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
