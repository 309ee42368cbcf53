#include "driver/effects/enhance/graphic_eq.h"

#include <algorithm>
#include <cmath>

#include "driver/effects/enhance/float_lanes.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"
#include "platform/dsp/float_vectors.h"

// The fused path is built by GCC, which inlines it into the 512-bit function it belongs to.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
#include <immintrin.h>
#define GRAPHIC_EQ_FUSED 1
#define GRAPHIC_EQ_SIXTEEN __attribute__((always_inline, target("avx512f")))
#else
#define GRAPHIC_EQ_SIXTEEN [[gnu::always_inline]]
#endif

// The 256-bit vector helpers are always inlined into the function built for those vectors, so the
// warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using Words = DspParameterBlock;

constexpr LONG kMinus96Db = -96 * 65536;
// A full-scale sine at a band centre reads 0 dB: 32768 x 0.5603, the peak of C x |H|.
constexpr float kMeterScale = 18360.0f;
// The top band's resonator peaks higher than the others; the meter takes that back.
constexpr float kTopBandCorrection = 1.6f;

// One sample through one band's resonators, a lane each: x - A w1 - B w2, left to right, the band
// raising its peak; the band times its gain is returned.
template <typename V>
[[gnu::always_inline]] inline V Resonate(const V& x, const V& a, const V& b, const V& g, V& s1,
                                         V& s2, V& peak) {
    const V w = (x - s1 * a) - s2 * b;
    const V band = w - s2;
    peak = band > peak ? band : peak;
    s2 = s1;
    s1 = w;
    return g * band;
}

#ifdef GRAPHIC_EQ_FUSED
// The same step with its products fused (processors with AVX-512), the band's weighted output added
// into sum: w = (x - s2 B) - s1 A, the older state's product first, so that a sample waits on the
// newer state through one fused operation, not a product and two subtractions. Each product is
// rounded once with its subtraction or sum, so the floats differ from Resonate's by rounding.
__attribute__((always_inline, target("avx512f"))) inline plat::vec::v16 ResonateFused(
    plat::vec::v16 x, plat::vec::v16 a, plat::vec::v16 b, plat::vec::v16 g, plat::vec::v16& s1,
    plat::vec::v16& s2, plat::vec::v16& peak, plat::vec::v16 sum) {
    const plat::vec::v16 w = _mm512_fnmadd_ps(s1, a, _mm512_fnmadd_ps(s2, b, x));
    const plat::vec::v16 band = w - s2;
    peak = band > peak ? band : peak;
    s2 = s1;
    s1 = w;
    return _mm512_fmadd_ps(g, band, sum);
}
#endif

struct CoefficientSet {
    float a[CGraphicEq::kBands];
    float b[CGraphicEq::kBands];
    float c[CGraphicEq::kBands];
};

// Octave bands from 31 Hz to 16 kHz. Set 1 serves 44.1 and 48 kHz (and any rate without a set
// of its own), set 2 96 kHz, set 3 192 kHz.
constexpr CoefficientSet kSets[3] = {
    {{-1.995705f, -1.991392f, -1.9827119f, -1.9651381f, -1.9291521f, -1.8539586f, -1.691687f,
      -1.3271182f, -0.4944247f, 0.7903675f},
     {0.99572325f, 0.99146473f, 0.98300177f, 0.96628755f, 0.933674f, 0.8714644f, 0.75744647f,
      0.5608058f, 0.24133289f, -0.027299348f},
     {0.0014429714f, 0.0023998315f, 0.004779354f, 0.009478837f, 0.018648716f, 0.036140032f,
      0.068198144f, 0.1234871f, 0.19198121f, 0.46214896f}},
    {{-1.9980292f, -1.9960546f, -1.992094f, -1.9834607f, -1.9666594f, -1.9322878f, -1.8605839f,
      -1.7062136f, -1.3602388f, -0.5690648f},
     {0.9980331f, 0.9960701f, 0.99215555f, 0.9837262f, 0.967713f, 0.93643534f, 0.876662f,
      0.76676226f, 0.5764026f, 0.26642555f},
     {0.00055302616f, 0.0011049666f, 0.002205608f, 0.004575653f, 0.009078044f, 0.017872302f,
      0.034678616f, 0.06557885f, 0.119101785f, 0.20625722f}},
    {{-1.9990151f, -1.9980292f, -1.9960546f, -1.9917634f, -1.9834607f, -1.9666594f, -1.9322878f,
      -1.8605839f, -1.7062136f, -1.3602388f},
     {0.99901605f, 0.9980331f, 0.9960701f, 0.99183f, 0.9837262f, 0.967713f, 0.93643534f, 0.876662f,
      0.76676226f, 0.5764026f},
     {0.00027664902f, 0.00055302616f, 0.0011049666f, 0.002297134f, 0.004575653f, 0.009078044f,
      0.017872302f, 0.034678616f, 0.06557885f, 0.119101785f}},
};

LONG SetForRate(ULONG rate) {
    return rate == 96000 ? 2 : rate == 192000 ? 3 : 1;
}

// A meter reading in 16.16 dB: -96 dB for silence and below, 0 dB at full scale and above.
LONG MeterDb(float v) {
    if (v == 0.0f)
        return kMinus96Db;
    if (v >= 1.0f)
        return 0;
    const double d = 20.0 * std::log10(static_cast<double>(v));
    if (d < -96.0)
        return kMinus96Db;
    return static_cast<LONG>(d * 65536.0);
}

}  // namespace

const float* CGraphicEq::Coefficients(LONG set, LONG table) {
    if (set < 1 || set > 3)
        return nullptr;
    const CoefficientSet& s = kSets[set - 1];
    return table == 0 ? s.a : table == 1 ? s.b : table == 2 ? s.c : nullptr;
}

void CGraphicEq::Init(float* const* buffers, LONG channels, CEngineContext* engine) {
    m_channels = channels < 0 ? 0 : channels > kMaxChannels ? kMaxChannels : channels;
    m_engine = engine;
    m_parameters = engine != nullptr ? engine->GetParameterBlock() : nullptr;
    m_coefficientSet = SetForRate(engine != nullptr ? engine->GetInternalRate() : 0);
    const CoefficientSet& set = kSets[m_coefficientSet - 1];
    m_a = set.a;
    m_b = set.b;
    m_c = set.c;
    if (m_parameters != nullptr) {
        // Every channel's gains are computed on the first block.
        m_parameters->ClearMark(Words::kEqMark, Words::kAllConsumers);
        m_parameters->SetMark(Words::kEqMark, (1u << m_channels) - 1);
    }
    for (LONG c = 0; c < kMaxChannels; ++c) {
        m_buffers[c] = buffers != nullptr ? buffers[c] : nullptr;
        for (LONG k = 0; k < kBands; ++k) {
            m_w1[c][k] = 0.0f;
            m_w2[c][k] = 0.0f;
        }
    }
    // The owner resets the meters at every start; until then they read silence, not full scale.
    ResetGainCache();
}

void CGraphicEq::ResetGainCache() {
    m_position = 0;
    for (LONG k = 0; k < kBands; ++k) {
        for (LONG h = 0; h < kHistory; ++h)
            m_history[k][h] = kMinus96Db;
        m_meters[k] = kMinus96Db;
    }
}

void CGraphicEq::UpdateGains() {
    const ULONG mask = m_parameters->GetWord(Words::kEqMark);
    if (mask == 0)
        return;
    for (LONG n = 0; n < m_channels; ++n) {
        const ULONG bit = 1u << n;
        if ((mask & bit) == 0)
            continue;
        // Cleared before the gains are read, so a change that lands meanwhile is taken on the
        // next block instead of being lost. Bits of channels beyond the count stay set.
        m_parameters->ClearMark(Words::kEqMark, bit);
        for (LONG k = 0; k < kBands; ++k) {
            const double db = m_parameters->GetLong(Words::kEqApplied + n * kBands + k) / 65536.0;
            m_gains[n][k] = static_cast<float>((std::pow(10.0, db / 20.0) - 1.0) * m_c[k]);
        }
    }
}

void CGraphicEq::Process(LONG frames) {
    if (m_parameters == nullptr || frames <= 0)
        return;
    const bool equalising = m_parameters->GetWord(Words::kEqOn) != 0;
    const bool metering = m_parameters->GetWord(Words::kLevelMetersOn) != 0;
    if (!equalising && !metering)
        return;
    UpdateGains();

    // The channels that are filtered, in order, eight to a pass in two groups of four lanes: each
    // lane is one channel, so the bands of four channels run side by side with the floats of one.
    LONG active[kMaxChannels];
    LONG count = 0;
    for (LONG n = 0; n < m_channels; ++n) {
        if (n != kLfeChannel && m_buffers[n] != nullptr)
            active[count++] = n;
    }
    float peaks[kBands] = {};
    LONG peakChannels[kBands] = {};
    for (LONG first = 0; first < count; first += kLanes) {
        float lanePeaks[kBands][kLanes];
        RunLanes(active + first, std::min(kLanes, count - first), frames, equalising, lanePeaks);
        // In channel order, and only a higher peak moves the reading: the first channel that
        // reaches the highest peak is the one whose smart-volume gain weights the meter.
        for (LONG j = 0; j < std::min(kLanes, count - first); ++j) {
            for (LONG k = 0; k < kBands; ++k) {
                if (lanePeaks[k][j] > peaks[k]) {
                    peaks[k] = lanePeaks[k][j];
                    peakChannels[k] = active[first + j];
                }
            }
        }
    }
    UpdateMeters(peaks, peakChannels, equalising);
}

namespace {

using enhance::FloatLanes;
using enhance::Transpose4;

// Bands first .. first + Count - 1 of a piece of samples for Groups groups of four lanes, their
// resonators kept in registers over the piece; each band's output, weighted, is added to the
// piece's sums in band order. Sample i of group j is in[i * Groups + j]; band k's values of
// group j are at k * Groups + j. The work is bound by the arithmetic, not by waiting on the
// recursions, so what matters is that no state or peak leaves its register during the piece.
template <LONG Count, LONG Groups>
void RunBands(const FloatLanes* in, FloatLanes* sums, LONG samples, LONG first, const FloatLanes* a,
              const FloatLanes* b, const FloatLanes* g, FloatLanes* w1, FloatLanes* w2,
              FloatLanes* peaks) {
    FloatLanes s1[Count][Groups], s2[Count][Groups], peak[Count][Groups];
    for (LONG k = 0; k < Count; ++k) {
        for (LONG j = 0; j < Groups; ++j) {
            s1[k][j] = w1[(first + k) * Groups + j];
            s2[k][j] = w2[(first + k) * Groups + j];
            peak[k][j] = peaks[(first + k) * Groups + j];
        }
    }
    for (LONG i = 0; i < samples; ++i) {
        FloatLanes x[Groups], sum[Groups];
        for (LONG j = 0; j < Groups; ++j) {
            x[j] = in[i * Groups + j];
            sum[j] = sums[i * Groups + j];
        }
#pragma GCC unroll 16
        for (LONG k = 0; k < Count; ++k) {
#pragma GCC unroll 2
            for (LONG j = 0; j < Groups; ++j) {
                sum[j] += Resonate(x[j], a[first + k], b[first + k], g[(first + k) * Groups + j],
                                   s1[k][j], s2[k][j], peak[k][j]);
            }
        }
        for (LONG j = 0; j < Groups; ++j)
            sums[i * Groups + j] = sum[j];
    }
    for (LONG k = 0; k < Count; ++k) {
        for (LONG j = 0; j < Groups; ++j) {
            w1[(first + k) * Groups + j] = s1[k][j];
            w2[(first + k) * Groups + j] = s2[k][j];
            peaks[(first + k) * Groups + j] = peak[k][j];
        }
    }
}

// RunBands for the two groups of four lanes as one vector of eight (group j's lane m is lane
// 4j + m), five bands to a pass as for one group: where the processor has AVX, half the
// arithmetic of two groups. Each lane runs the same operations in the same order, so every float
// and peak is the four-lane form's. Values are at the same places as for two groups: sample i's
// eight lanes at in + 8i, band k's at 8k; a and b are the bands' coefficients.
template <LONG Count>
[[gnu::always_inline]] inline void RunBandsOfEight(const float* in, float* sums, LONG samples,
                                                   LONG first, const float* a, const float* b,
                                                   const float* g, float* w1, float* w2,
                                                   float* peaks) {
    using Lanes8 = plat::vec::v8;
    using plat::vec::Load;
    using plat::vec::Store;
    Lanes8 s1[Count], s2[Count], peak[Count], ak[Count], bk[Count], gk[Count];
    for (LONG k = 0; k < Count; ++k) {
        s1[k] = Load<Lanes8>(w1 + 8 * (first + k));
        s2[k] = Load<Lanes8>(w2 + 8 * (first + k));
        peak[k] = Load<Lanes8>(peaks + 8 * (first + k));
        gk[k] = Load<Lanes8>(g + 8 * (first + k));
        ak[k] = Lanes8{} + a[first + k];
        bk[k] = Lanes8{} + b[first + k];
    }
    for (LONG i = 0; i < samples; ++i) {
        const Lanes8 x = Load<Lanes8>(in + 8 * i);
        Lanes8 sum = Load<Lanes8>(sums + 8 * i);
#pragma GCC unroll 16
        for (LONG k = 0; k < Count; ++k) {
            sum += Resonate(x, ak[k], bk[k], gk[k], s1[k], s2[k], peak[k]);
        }
        Store(sums + 8 * i, sum);
    }
    for (LONG k = 0; k < Count; ++k) {
        Store(w1 + 8 * (first + k), s1[k]);
        Store(w2 + 8 * (first + k), s2[k]);
        Store(peaks + 8 * (first + k), peak[k]);
    }
}

__attribute__((target("avx"))) void RunBandsEight(const FloatLanes* in, FloatLanes* sums,
                                                  LONG samples, const float* a, const float* b,
                                                  const FloatLanes* g, FloatLanes* w1,
                                                  FloatLanes* w2, FloatLanes* peaks) {
    constexpr LONG kHalf = CGraphicEq::kBands / 2;
    const auto at = [](FloatLanes* lanes) { return reinterpret_cast<float*>(lanes); };
    const auto* from = reinterpret_cast<const float*>(in);
    const auto* gains = reinterpret_cast<const float*>(g);
    for (LONG first = 0; first < CGraphicEq::kBands; first += kHalf)
        RunBandsOfEight<kHalf>(from, at(sums), samples, first, a, b, gains, at(w1), at(w2),
                               at(peaks));
}

// Eight lanes of p + 8 first and eight of p + 8 second side by side.
[[gnu::always_inline]] inline plat::vec::v16 Halves(const float* p, LONG first, LONG second) {
    using Lanes8 = plat::vec::v8;
    const Lanes8 low = plat::vec::Load<Lanes8>(p + 8 * first);
    const Lanes8 high = plat::vec::Load<Lanes8>(p + 8 * second);
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// The two halves of v into p + 8 first and p + 8 second.
[[gnu::always_inline]] inline void StoreHalves(float* p, LONG first, LONG second,
                                               plat::vec::v16 v) {
    using Lanes8 = plat::vec::v8;
    const Lanes8 low = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
    const Lanes8 high = __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
    plat::vec::Store(p + 8 * first, low);
    plat::vec::Store(p + 8 * second, high);
}

// The ten bands of the two groups where the processor has AVX-512: five steps of sixteen lanes,
// step k holding band k + 5 of the eight lanes in its low half and band k in its high half, so
// every resonator runs in one pass with half the steps of eight lanes. Each lane runs the
// operations of the four-lane form in their order, and sample i's sum adds bands 0 to 4 in the
// high half, then, moved to the low half, bands 5 to 9 one after another: the same floats and
// peaks. Values are where RunBandsEight finds them. Fused, each half adds its five bands with
// ResonateFused's steps and the halves are added at the end.
template <bool Fused>
GRAPHIC_EQ_SIXTEEN inline void RunBandsOfSixteen(const FloatLanes* input, FloatLanes* sumsOut,
                                                 LONG samples, const float* a, const float* b,
                                                 const FloatLanes* gains, FloatLanes* w1s,
                                                 FloatLanes* w2s, FloatLanes* peaksOut) {
    using Lanes8 = plat::vec::v8;
    using Lanes16 = plat::vec::v16;
    using plat::vec::Load;
    using plat::vec::Store;
    constexpr LONG kHalf = CGraphicEq::kBands / 2;
    const auto* in = reinterpret_cast<const float*>(input);
    auto* sums = reinterpret_cast<float*>(sumsOut);
    const auto* g = reinterpret_cast<const float*>(gains);
    auto* w1 = reinterpret_cast<float*>(w1s);
    auto* w2 = reinterpret_cast<float*>(w2s);
    auto* peaks = reinterpret_cast<float*>(peaksOut);
    Lanes16 s1[kHalf], s2[kHalf], peak[kHalf], ak[kHalf], bk[kHalf], gk[kHalf];
    for (LONG k = 0; k < kHalf; ++k) {
        s1[k] = Halves(w1, k + kHalf, k);
        s2[k] = Halves(w2, k + kHalf, k);
        peak[k] = Halves(peaks, k + kHalf, k);
        gk[k] = Halves(g, k + kHalf, k);
        for (LONG m = 0; m < 8; ++m) {
            ak[k][m] = a[k + kHalf];
            ak[k][m + 8] = a[k];
            bk[k][m] = b[k + kHalf];
            bk[k][m + 8] = b[k];
        }
    }
    for (LONG i = 0; i < samples; ++i) {
        const Lanes8 x8 = Load<Lanes8>(in + 8 * i);
        const Lanes16 x =
            __builtin_shufflevector(x8, x8, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
#ifdef GRAPHIC_EQ_FUSED
        if constexpr (Fused) {
            // The sum so far and bands 0 to 4 in the high half, bands 5 to 9 in the low half.
            Lanes16 sum = __builtin_shufflevector(Lanes8{}, Load<Lanes8>(sums + 8 * i), 0, 1, 2, 3,
                                                  4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#pragma GCC unroll 8
            for (LONG k = 0; k < kHalf; ++k)
                sum = ResonateFused(x, ak[k], bk[k], gk[k], s1[k], s2[k], peak[k], sum);
            const Lanes8 low = __builtin_shufflevector(sum, sum, 0, 1, 2, 3, 4, 5, 6, 7);
            const Lanes8 high = __builtin_shufflevector(sum, sum, 8, 9, 10, 11, 12, 13, 14, 15);
            Store(sums + 8 * i, high + low);
            continue;
        }
#endif
        // The sum so far in the high half; the low half's sums are not used.
        Lanes16 sum = __builtin_shufflevector(Lanes8{}, Load<Lanes8>(sums + 8 * i), 0, 1, 2, 3, 4,
                                              5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        Lanes16 upper[kHalf];
#pragma GCC unroll 8
        for (LONG k = 0; k < kHalf; ++k) {
            upper[k] = Resonate(x, ak[k], bk[k], gk[k], s1[k], s2[k], peak[k]);
            sum += upper[k];
        }
        // Bands 0 to 4's sum to the low half, and bands 5 to 9 after it; the high half is not used.
        sum = __builtin_shufflevector(sum, sum, 8, 9, 10, 11, 12, 13, 14, 15, 8, 9, 10, 11, 12, 13,
                                      14, 15);
#pragma GCC unroll 8
        for (LONG k = 0; k < kHalf; ++k)
            sum += upper[k];
        const Lanes8 total = __builtin_shufflevector(sum, sum, 0, 1, 2, 3, 4, 5, 6, 7);
        Store(sums + 8 * i, total);
    }
    for (LONG k = 0; k < kHalf; ++k) {
        StoreHalves(w1, k + kHalf, k, s1[k]);
        StoreHalves(w2, k + kHalf, k, s2[k]);
        StoreHalves(peaks, k + kHalf, k, peak[k]);
    }
}

__attribute__((target("avx512f"))) void RunBandsSixteen(const FloatLanes* in, FloatLanes* sums,
                                                        LONG samples, const float* a,
                                                        const float* b, const FloatLanes* g,
                                                        FloatLanes* w1, FloatLanes* w2,
                                                        FloatLanes* peaks) {
    RunBandsOfSixteen<false>(in, sums, samples, a, b, g, w1, w2, peaks);
}

#ifdef GRAPHIC_EQ_FUSED
__attribute__((target("avx512f"))) void RunBandsSixteenFused(const FloatLanes* in, FloatLanes* sums,
                                                             LONG samples, const float* a,
                                                             const float* b, const FloatLanes* g,
                                                             FloatLanes* w1, FloatLanes* w2,
                                                             FloatLanes* peaks) {
    RunBandsOfSixteen<true>(in, sums, samples, a, b, g, w1, w2, peaks);
}
#endif

// The eight lanes' samples (a multiple of eight) into rows of eight, sample i's at rows + 8i.
[[gnu::always_inline]] inline void EightToRows(const float* const* from, float* rows,
                                               LONG samples) {
    using Lanes8 = plat::vec::v8;
    for (LONG i = 0; i < samples; i += 8) {
        Lanes8 r[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m)
            r[m] = plat::vec::Load<Lanes8>(from[m] + i);
        enhance::Transpose8(r);
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m)
            plat::vec::Store(rows + 8 * (i + m), r[m]);
    }
}

// The way back, each sample plus its bands' sum.
[[gnu::always_inline]] inline void RowsToEight(const float* rows, const float* sums,
                                               float* const* to, LONG samples) {
    using Lanes8 = plat::vec::v8;
    for (LONG i = 0; i < samples; i += 8) {
        Lanes8 r[8];
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            r[m] = plat::vec::Load<Lanes8>(rows + 8 * (i + m)) +
                   plat::vec::Load<Lanes8>(sums + 8 * (i + m));
        }
        enhance::Transpose8(r);
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m)
            plat::vec::Store(to[m] + i, r[m]);
    }
}

__attribute__((target("avx"))) void EightToRowsWide(const float* const* from, FloatLanes* rows,
                                                    LONG samples) {
    EightToRows(from, reinterpret_cast<float*>(rows), samples);
}

__attribute__((target("avx"))) void RowsToEightWide(const FloatLanes* rows, const FloatLanes* sums,
                                                    float* const* to, LONG samples) {
    RowsToEight(reinterpret_cast<const float*>(rows), reinterpret_cast<const float*>(sums), to,
                samples);
}

}  // namespace

void CGraphicEq::RunLanes(const LONG* channels, LONG lanes, LONG frames, bool equalising,
                          float (&lanePeaks)[kBands][kLanes]) {
    if (lanes > kLanes / 2)
        RunGroups<2>(channels, lanes, frames, equalising, lanePeaks);
    else if (lanes > 2)
        RunGroups<1>(channels, lanes, frames, equalising, lanePeaks);
    else
        RunHalves(channels, lanes, frames, equalising, lanePeaks);
}

void CGraphicEq::RunHalves(const LONG* channels, LONG lanes, LONG frames, bool equalising,
                           float (&lanePeaks)[kBands][kLanes]) {
    // Lane m holds channel m % 2 (silence without one) and band k + 5 x (m / 2) in step k.
    constexpr LONG kHalf = kBands / 2;
    FloatLanes a[kHalf], b[kHalf], g[kHalf], s1[kHalf], s2[kHalf], peak[kHalf];
    for (LONG k = 0; k < kHalf; ++k) {
        for (LONG m = 0; m < 4; ++m) {
            const LONG band = k + kHalf * (m / 2);
            const LONG n = m % 2 < lanes ? channels[m % 2] : -1;
            a[k][m] = m_a[band];
            b[k][m] = m_b[band];
            g[k][m] = n >= 0 ? m_gains[n][band] : 0.0f;
            s1[k][m] = n >= 0 ? m_w1[n][band] : 0.0f;
            s2[k][m] = n >= 0 ? m_w2[n][band] : 0.0f;
            peak[k][m] = 0.0f;
        }
    }
    float* first = m_buffers[channels[0]];
    float* second = lanes > 1 ? m_buffers[channels[1]] : nullptr;
    for (LONG i = 0; i < frames; ++i) {
        const float x0 = first[i];
        const float x1 = second != nullptr ? second[i] : 0.0f;
        const FloatLanes x = {x0, x1, x0, x1};
        FloatLanes sum = {};
        FloatLanes upper[kHalf];
#pragma GCC unroll 8
        for (LONG k = 0; k < kHalf; ++k) {
            upper[k] = Resonate(x, a[k], b[k], g[k], s1[k], s2[k], peak[k]);
            sum += upper[k];
        }
        // Lanes 0 and 1 now hold bands 0 to 4 of their channels; bands 5 to 9 follow in order,
        // so every sum is added up as the four-lane form adds it.
#pragma GCC unroll 8
        for (LONG k = 0; k < kHalf; ++k)
            sum += __builtin_shufflevector(upper[k], upper[k], 2, 3, 2, 3);
        if (!equalising)
            continue;
        first[i] = x0 + sum[0];
        if (second != nullptr)
            second[i] = x1 + sum[1];
    }
    for (LONG k = 0; k < kHalf; ++k) {
        for (LONG m = 0; m < 4; ++m) {
            const LONG band = k + kHalf * (m / 2);
            if (m % 2 < lanes) {
                m_w1[channels[m % 2]][band] = s1[k][m];
                m_w2[channels[m % 2]][band] = s2[k][m];
            }
            lanePeaks[band][m % 2] = peak[k][m];
        }
    }
    for (LONG k = 0; k < kBands; ++k) {
        for (LONG lane = 2; lane < kLanes; ++lane)
            lanePeaks[k][lane] = 0.0f;
    }
}

template <LONG Groups>
void CGraphicEq::RunGroups(const LONG* channels, LONG lanes, LONG frames, bool equalising,
                           float (&lanePeaks)[kBands][kLanes]) {
    constexpr LONG kWidth = 4;  // floats in a FloatLanes
    constexpr LONG kUsed = Groups * kWidth;
    // A lane without a channel filters silence: its states stay zero and its peak never rises.
    FloatLanes a[kBands], b[kBands], g[kBands * Groups], w1[kBands * Groups], w2[kBands * Groups],
        peaks[kBands * Groups];
    for (LONG k = 0; k < kBands; ++k) {
        a[k] = FloatLanes{} + m_a[k];
        b[k] = FloatLanes{} + m_b[k];
        for (LONG lane = 0; lane < kUsed; ++lane) {
            const LONG at = k * Groups + lane / kWidth;
            const LONG m = lane % kWidth;
            const LONG n = lane < lanes ? channels[lane] : -1;
            g[at][m] = n >= 0 ? m_gains[n][k] : 0.0f;
            w1[at][m] = n >= 0 ? m_w1[n][k] : 0.0f;
            w2[at][m] = n >= 0 ? m_w2[n][k] : 0.0f;
            peaks[at][m] = 0.0f;
        }
    }
    constexpr LONG kPiece = 64;
    // Two groups of lanes at sixteen floats a vector take the fused steps where the processor
    // has them.
    [[maybe_unused]] const bool fused = enhance::FusedArithmetic();
    FloatLanes in[kPiece * Groups], sums[kPiece * Groups];
    // A lane without a channel reads zeros and writes into floats that are thrown away.
    alignas(16) static const float kZeros[kPiece] = {};
    alignas(16) float discard[kPiece];
    for (LONG at = 0; at < frames; at += kPiece) {
        const LONG samples = std::min(kPiece, frames - at);
        const float* from[kUsed];
        float* to[kUsed];
        for (LONG lane = 0; lane < kUsed; ++lane) {
            from[lane] = lane < lanes ? m_buffers[channels[lane]] + at : kZeros;
            to[lane] = lane < lanes ? m_buffers[channels[lane]] + at : discard;
        }
        // Eight samples of the two groups at a time where the processor has AVX.
        const LONG eight = Groups == 2 && plat::vec::FloatWidth() >= 8 ? samples & ~7 : 0;
        if (eight > 0)
            EightToRowsWide(from, in, eight);
        LONG i = eight;
        for (; i + 4 <= samples; i += 4) {
#pragma GCC unroll 2
            for (LONG j = 0; j < Groups; ++j) {
                FloatLanes r[kWidth];
#pragma GCC unroll 4
                for (LONG m = 0; m < kWidth; ++m)
                    __builtin_memcpy(&r[m], from[j * kWidth + m] + i, sizeof(FloatLanes));
                Transpose4(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
                for (LONG m = 0; m < 4; ++m)
                    in[(i + m) * Groups + j] = r[m];
            }
        }
        for (; i < samples; ++i) {
            for (LONG lane = 0; lane < kUsed; ++lane)
                in[i * Groups + lane / kWidth][lane % kWidth] = from[lane][i];
        }
        for (i = 0; i < samples * Groups; ++i)
            sums[i] = FloatLanes{};
        // As many bands per pass as keep every resonator's state and peak in a register: five
        // for one group, two for two (more spill them to memory on every sample).
        if constexpr (Groups == 1) {
            RunBands<5, 1>(in, sums, samples, 0, a, b, g, w1, w2, peaks);
            RunBands<5, 1>(in, sums, samples, 5, a, b, g, w1, w2, peaks);
        } else if (plat::vec::FloatWidth() >= 16) {
#ifdef GRAPHIC_EQ_FUSED
            if (fused)
                RunBandsSixteenFused(in, sums, samples, m_a, m_b, g, w1, w2, peaks);
            else
#endif
                RunBandsSixteen(in, sums, samples, m_a, m_b, g, w1, w2, peaks);
        } else if (plat::vec::FloatWidth() >= 8) {
            RunBandsEight(in, sums, samples, m_a, m_b, g, w1, w2, peaks);
        } else {
            for (LONG first = 0; first < kBands; first += 2)
                RunBands<2, Groups>(in, sums, samples, first, a, b, g, w1, w2, peaks);
        }
        if (!equalising)
            continue;
        if (eight > 0)
            RowsToEightWide(in, sums, to, eight);
        for (i = eight; i + 4 <= samples; i += 4) {
#pragma GCC unroll 2
            for (LONG j = 0; j < Groups; ++j) {
                FloatLanes r[kWidth];
#pragma GCC unroll 4
                for (LONG m = 0; m < 4; ++m)
                    r[m] = in[(i + m) * Groups + j] + sums[(i + m) * Groups + j];
                Transpose4(r[0], r[1], r[2], r[3]);
#pragma GCC unroll 4
                for (LONG m = 0; m < kWidth; ++m)
                    __builtin_memcpy(to[j * kWidth + m] + i, &r[m], sizeof(FloatLanes));
            }
        }
        for (; i < samples; ++i) {
            for (LONG lane = 0; lane < kUsed; ++lane) {
                const LONG at = i * Groups + lane / kWidth;
                to[lane][i] = in[at][lane % kWidth] + sums[at][lane % kWidth];
            }
        }
    }
    for (LONG k = 0; k < kBands; ++k) {
        for (LONG lane = 0; lane < kUsed; ++lane) {
            const LONG at = k * Groups + lane / kWidth;
            const LONG m = lane % kWidth;
            if (lane < lanes) {
                m_w1[channels[lane]][k] = w1[at][m];
                m_w2[channels[lane]][k] = w2[at][m];
            }
            lanePeaks[k][lane] = peaks[at][m];
        }
        for (LONG lane = kUsed; lane < kLanes; ++lane)
            lanePeaks[k][lane] = 0.0f;
    }
}

void CGraphicEq::UpdateMeters(const float* peaks, const LONG* peakChannels, bool equalising) {
    float p[kBands];
    for (LONG k = 0; k < kBands; ++k)
        p[k] = peaks[k];
    p[kBands - 1] /= kTopBandCorrection;
    for (LONG k = 0; k < kBands; ++k) {
        // Channel 0's gain stands for every channel: the display shows one row of bands.
        p[k] *= equalising ? m_c[k] + m_gains[0][k] : m_c[k];
        const float smart =
            m_parameters->GetFloat(Words::kEnhancementState0 + static_cast<ULONG>(peakChannels[k]));
        const float v = p[k] / kMeterScale * smart;
        m_history[k][m_position] = MeterDb(v);
        LONG meter = kMinus96Db;
        for (LONG h = 0; h < kHistory; ++h)
            meter = m_history[k][h] > meter ? m_history[k][h] : meter;
        m_meters[k] = meter;
    }
    if (++m_position == kHistory)
        m_position = 0;
    m_parameters->PutLevelMeters(m_meters);
}
