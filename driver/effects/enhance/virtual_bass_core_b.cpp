#include "driver/effects/enhance/virtual_bass_core_b.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/float_lanes.h"
#include "driver/effects/enhance/radix2_fft.h"
#include "driver/effects/enhance/real_fft_plan.h"

namespace {

// Above any cut-off the bins of any rate could hold; the search for the highest stops here.
constexpr LONG kFrequencyCeiling = 4000;

LONG Round(double x) {
    return static_cast<LONG>(x + 0.5);
}

// The highest |w[i] x[i]| of n products, from 0 up: what a running std::max from 0 gives (the
// highest of the non-negative products, a NaN passed over), kept in eight lanes so that each
// comparison does not wait on the one before; the highest of a set is the same float in any order.
float HighestProduct(const float* w, const float* x, LONG n) {
    using enhance::FloatLanes;
    using enhance::LaneMask;
    const auto magnitude = [](FloatLanes v) {
        return reinterpret_cast<FloatLanes>(reinterpret_cast<LaneMask>(v) & 0x7fffffff);
    };
    FloatLanes high0 = {}, high1 = {};
    LONG i = 0;
    for (; i + 8 <= n; i += 8) {
        FloatLanes w0, w1, x0, x1;
        __builtin_memcpy(&w0, w + i, sizeof w0);
        __builtin_memcpy(&w1, w + i + 4, sizeof w1);
        __builtin_memcpy(&x0, x + i, sizeof x0);
        __builtin_memcpy(&x1, x + i + 4, sizeof x1);
        const FloatLanes v0 = magnitude(w0 * x0);
        const FloatLanes v1 = magnitude(w1 * x1);
        high0 = high0 < v0 ? v0 : high0;
        high1 = high1 < v1 ? v1 : high1;
    }
    float peak = 0.0f;
    for (LONG m = 0; m < 4; ++m)
        peak = std::max({peak, high0[m], high1[m]});
    for (; i < n; ++i)
        peak = std::max(peak, std::fabs(w[i] * x[i]));
    return peak;
}

}  // namespace

CVirtualBassCoreB::CVirtualBassCoreB(ULONG rate, LONG transform, LONG frame, LONG hop, float scale)
    : m_scale(scale),
      m_rate(static_cast<LONG>(rate)),
      m_transform(transform),
      m_frame(frame),
      m_hop(hop),
      m_overlap(frame - hop),
      m_bins(rate == 8000 || rate == 11025 ? 64 : 32),
      m_peakCeiling(scale) {
    if (rate == 0 || transform < 2 * frame || frame != 2 * hop || hop < 1)
        return;
    // The highest cut-off whose bins the arrays hold (the bins grow with the cut-off).
    m_maxFrequency = kMinFrequency - 1;
    while (m_maxFrequency < kFrequencyCeiling && Fits(BinsFor(m_maxFrequency + 1)))
        ++m_maxFrequency;
    if (m_maxFrequency < kMinFrequency)
        return;
    m_frequency = std::min<LONG>(100, m_maxFrequency);
    m_index = BinsFor(m_frequency);
    m_workLength = 2 * (3 * static_cast<size_t>(m_overlap) + static_cast<size_t>(transform) +
                        2 * static_cast<size_t>(m_bins) + static_cast<size_t>(frame));
    m_work = enhance::AllocateFloats(static_cast<LONG>(m_workLength));
    m_output = enhance::AllocateFloats(hop);
    if (m_work == nullptr || m_output == nullptr || !m_fft.Create(transform)) {
        m_fft.Free();
        DspFreeAndClear(m_work);
        DspFreeAndClear(m_output);
        return;
    }
    float* at = m_work;
    const auto take = [&at](LONG count) {
        float* area = at;
        at += count;
        return area;
    };
    m_power = take(m_bins);
    m_harmonic = take(m_bins);
    m_window = take(frame);
    m_spectrum = take(transform);
    m_magnitude = take(m_bins);
    m_weighted = take(m_bins);
    m_tail = take(m_overlap);
    m_overlapWeights = take(frame);
    m_history = take(m_overlap);
    BuildWindows();
    m_ready = 1;
}

CVirtualBassCoreB::~CVirtualBassCoreB() {
    DspFreeAndClear(m_work);
    DspFreeAndClear(m_output);
}

CVirtualBassCoreB::Bins CVirtualBassCoreB::BinsFor(LONG hertz) const {
    const float x =
        static_cast<float>(hertz) * static_cast<float>(m_transform) / static_cast<float>(m_rate);
    const double xd = x;
    Bins bins{};
    bins.b = Round(xd);
    bins.half = Round(xd / 2.0);
    bins.third = Round(xd / 3.0);
    bins.quarter = Round(xd / 4.0);
    bins.sixth = Round(xd / 6.0);
    bins.start = bins.half;
    const float upper =
        hertz <= 150 ? 2.0f * static_cast<float>(hertz) : static_cast<float>(hertz) + 150.0f;
    bins.end =
        static_cast<LONG>(upper * static_cast<float>(m_transform) / static_cast<float>(m_rate));
    return bins;
}

bool CVirtualBassCoreB::Fits(const Bins& bins) const {
    // Every read and write of the bin arrays: P up to b + 1, A up to 2b + 2, 4 b/2 + 4 and
    // 6 b/3 + 6, M and W up to the synthesis end.
    const LONG highest =
        std::max({bins.b + 1, 2 * bins.b + 2, 4 * bins.half + 4, 6 * bins.third + 6, bins.end});
    return bins.sixth >= 0 && bins.start <= bins.end && highest < m_bins;
}

LONG CVirtualBassCoreB::SetFrequency(LONG hertz) {
    if (m_maxFrequency < kMinFrequency)
        return 1;
    // A client's value reaches this; only cut-offs whose bins fit are taken.
    m_frequency = std::clamp<LONG>(hertz, kMinFrequency, m_maxFrequency);
    m_gainTarget = 2.0f;
    m_index = BinsFor(m_frequency);
    return 1;
}

void CVirtualBassCoreB::BuildWindows() {
    MakeOverlapWindow(m_window, m_overlap, m_frame);
    for (LONG i = 0; i < m_overlap; ++i) {
        m_overlapWeights[i] = m_window[i] + m_window[i + m_overlap];
        m_overlapWeights[m_overlap + i] = m_overlapWeights[i];
    }
    std::fill(m_history, m_history + m_overlap, 0.0f);
}

void CVirtualBassCoreB::Reset() {
    if (m_ready == 0)
        return;
    std::fill(m_work, m_work + m_workLength, 0.0f);
    BuildWindows();
}

void CVirtualBassCoreB::SpreadHarmonic(const float* source, float* destination, LONG count,
                                       LONG factor) {
    if (count < 1) {
        destination[0] += source[0];
        return;
    }
    for (LONG k = 0; k < count; ++k) {
        destination[k * factor] += source[k];
        const float step = (source[k + 1] - source[k]) / static_cast<float>(factor);
        for (LONG j = 1; j < factor; ++j)
            destination[k * factor + j] += source[k] + static_cast<float>(j) * step;
    }
    destination[count * factor] += source[count];
}

const float* CVirtualBassCoreB::Process(const float* left, const float* right, LONG count) {
    if (m_ready == 0)
        return nullptr;
    const LONG n = m_transform, f = m_frame, h = m_hop, o = m_overlap;
    const Bins& bin = m_index;
    // The frame's half spectrum, packed: X[0], X[N/2], then Re and Im of bins 1 .. N/2 - 1.
    // Every bin the synthesis touches lies between 0 and N/2 - 1.
    float* x = m_spectrum;
    const auto re = [x](LONG k) -> float& { return x[2 * k]; };
    const auto im = [x](LONG k) -> float& { return x[2 * k + 1]; };
    const auto power = [&](LONG k) {
        return k == 0 ? x[0] * x[0] + 0.0f : re(k) * re(k) + im(k) * im(k);
    };

    // 1-2. The previous hop and this one, windowed and transformed.
    std::fill(x + f, x + n, 0.0f);
    std::memcpy(x, m_history, sizeof(float) * static_cast<size_t>(o));
    for (LONG i = 0; i < h; ++i)
        x[o + i] = (left[i] + right[i]) * 0.5f;
    std::memcpy(m_history, x + h, sizeof(float) * static_cast<size_t>(o));
    for (LONG i = 0; i < f; ++i)
        x[i] *= m_window[i];
    m_fft.Forward(x);

    // 3-4. The bass bins' power, spread to the 2nd, 4th and 6th harmonics.
    for (LONG k = bin.sixth; k <= bin.b + 1; ++k)
        m_power[k] = power(k);
    std::fill(m_harmonic, m_harmonic + m_bins, 0.0f);
    SpreadHarmonic(m_power + bin.quarter, m_harmonic + 2 * bin.quarter, bin.b - bin.quarter + 1, 2);
    SpreadHarmonic(m_power + bin.sixth, m_harmonic + 4 * bin.sixth, bin.half - bin.sixth + 1, 4);
    SpreadHarmonic(m_power + bin.sixth, m_harmonic + 6 * bin.sixth, bin.third - bin.sixth + 1, 6);

    // 5-6. The band's magnitudes, weighted by the harmonics, and the gain that makes the
    // reshaped band's mean magnitude twice the input band's.
    double weightedSum = 0.0, magnitudeSum = 0.0;
    for (LONG k = bin.start; k <= bin.end; ++k) {
        m_harmonic[k] = std::sqrt(m_harmonic[k]);
        m_magnitude[k] = std::sqrt(power(k));
        m_weighted[k] = m_magnitude[k] * m_harmonic[k];
        weightedSum += m_weighted[k];
        magnitudeSum += m_magnitude[k];
    }
    const double bins = bin.end - bin.start + 1;
    m_bandMean = std::max(static_cast<float>(weightedSum / bins), 1e-8f);
    const float gain = m_gainTarget * static_cast<float>(magnitudeSum / bins) / m_bandMean;

    // 7-8. Only the reshaped band goes back: every other bin, X[N/2] among them, is cleared.
    if (bin.start == 0)
        x[0] *= m_harmonic[0] * gain;
    else
        x[0] = 0.0f;
    x[1] = 0.0f;
    for (LONG k = 1; k < bin.start; ++k)
        re(k) = im(k) = 0.0f;
    for (LONG k = std::max<LONG>(bin.start, 1); k <= bin.end; ++k) {
        const float shape = m_harmonic[k] * gain;
        re(k) *= shape;
        im(k) *= shape;
    }
    for (LONG k = bin.end + 1; k < n / 2; ++k)
        re(k) = im(k) = 0.0f;
    m_fft.Inverse(x);

    // 9-11. Every frame bounded, windowed again and overlap-added.
    const float peak = HighestProduct(m_overlapWeights, x, f);
    if (peak > m_peakCeiling) {
        const float down = m_peakCeiling / peak;
        for (LONG i = 0; i < f; ++i)
            x[i] *= down;
    }
    for (LONG i = 0; i < f; ++i)
        x[i] *= m_window[i];
    for (LONG i = 0; i < o; ++i)
        m_output[i] = (m_tail[i] + x[i]) * m_level;
    std::memcpy(m_tail, x + h, sizeof(float) * static_cast<size_t>(o));
    return m_output;
}
