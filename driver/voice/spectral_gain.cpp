/*
 * Estimates the noise power in each frequency bin and turns it into a suppression gain. After a
 * Reset the first frame only seeds the noise; from then on Process forms the signal-to-noise
 * ratios, computes the gains and updates the noise last, so a frame is judged against the noise
 * known before it. CMcraEstimator brings its own noise step, which slows the update where power
 * stands well above its recent minimum, and CMcraAuxEstimator adds a second spectrum to the
 * result. GetGain belongs after Process, as it reads the arrays that call leaves behind.
 */
#include "driver/voice/spectral_gain.h"

#include <cmath>
#include <cstring>

#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

// Lower bound for the divisors below, so that a silent bin causes no division by zero.
constexpr float kNoiseFloor = 1e-5f;
constexpr float kEmptyMinimum = 1e25f;

}  // namespace

namespace {

// exp(E1(v) / 2), E1 in its three-piece approximation, for 1e-5 <= v <= 20.
float HalfExpIntegralFactor(float v) {
    float e1;
    if (v <= 1.0f) {
        // The pieces meet at their joints: both give 1.71 at v = 0.1 and about 0.166 at v = 1. For
        // v = 0.5, e1 is about 0.631 and the factor 1.37.
        const float l = std::log10(v);
        e1 = l < -1.0f ? -2.31f * l - 0.6f : 0.166f - 1.544f * l;
    } else {
        e1 = std::pow(10.0f, -0.52f * v - 0.26f);
    }
    return std::exp(0.5f * e1);
}

}  // namespace

float LsaGain(float snrPrio, float snrPost) {
    // r is the Wiener gain, and the factor lifts it where v is small. With both ratios at 1, r and
    // v are 0.5 and the gain is about 0.69.
    const float r = snrPrio / (1.0f + snrPrio);
    const float v = r * snrPost;
    if (v < 1e-5f) {
        // Every v below 1e-5 counts as 1e-5, whose factor is the same every time: made once,
        // through the same calls at run time (a volatile keeps the compiler from folding them
        // with its own, differently rounded, arithmetic). Most bins of a quiet frame land here.
        static const float floorFactor = [] {
            volatile float smallest = 1e-5f;
            return HalfExpIntegralFactor(smallest);
        }();
        return r * floorFactor;
    }
    if (v > 20.0f) {
        // e1 is below 10^-10, so exp(e1 / 2) rounds to 1: the gain is r, without the power (whose
        // result turns subnormal, and slow, from v = 73 on) or the exponential.
        return r;
    }
    return r * HalfExpIntegralFactor(v);
}

CSpectralGain::CSpectralGain(CVoiceTransforms* transforms, float frameMs, LONG rate)
    : m_transforms(transforms) {
    m_frameLength = LONG(double(rate) * frameMs / 1000.0 + 0.5);
    m_binCount = m_frameLength / 2 + 1;
    if (m_frameLength < 2)
        return;
    m_prevSnrPost = voice::PoolFloats(SIZE_T(4) * SIZE_T(m_binCount), voice::kTagGaus);
    if (m_prevSnrPost == nullptr)
        return;
    m_snrPrio = m_prevSnrPost + m_binCount;
    m_gain = m_snrPrio + m_binCount;
    m_noisePower = m_gain + m_binCount;
    m_valid = 1;
    CSpectralGain::Reset();
}

CSpectralGain::~CSpectralGain() {
    voice::PoolFree(m_prevSnrPost);
}

void CSpectralGain::Process(const float* x, const float* aux) {
    if (!m_valid)
        return;
    if (m_initFrames > 0) {
        InitNoise(x, aux);
        --m_initFrames;
    } else {
        UpdateSnr(x, aux);
        ComputeGain();
        UpdateNoise(x, aux);
    }
}

LONG CSpectralGain::InitNoise(const float* x, const float*) {
    std::memcpy(m_noisePower, x, sizeof(float) * size_t(m_binCount));
    return 0;
}

LONG CSpectralGain::UpdateSnr(const float* x, const float*) {
    const float alpha = m_ddAlpha;
    for (LONG k = 0; k < m_binCount; ++k) {
        const float noise = m_noisePower[k] > kNoiseFloor ? m_noisePower[k] : kNoiseFloor;
        const float gamma = x[k] / noise;
        const float excess = gamma - 1.0f > 0.0f ? gamma - 1.0f : 0.0f;
        // Decision-directed estimate: m_gain and m_prevSnrPost still hold the last frame's values
        // here, so the new ratio is stored only afterwards. With a gain of 0.5, an old ratio of 4
        // and a new one of 3, it gives 0.92 * 0.25 * 4 + 0.08 * 2 = 1.08.
        m_snrPrio[k] = alpha * m_gain[k] * m_gain[k] * m_prevSnrPost[k] + (1.0f - alpha) * excess;
        m_prevSnrPost[k] = gamma;
    }
    return 0;
}

LONG CSpectralGain::ComputeGain() {
    for (LONG k = 0; k < m_binCount; ++k)
        m_gain[k] = LsaGain(m_snrPrio[k], m_prevSnrPost[k]);
    return 0;
}

void CSpectralGain::GetGain(float* out) {
    // The floor applies to the copy alone; the stored gain stays as computed for the next frame's
    // ratio.
    for (LONG k = 0; k < m_binCount; ++k)
        out[k] = m_gain[k] > m_gainFloor ? m_gain[k] : m_gainFloor;
}

void CSpectralGain::Reset() {
    m_initFrames = 1;
    m_ddAlpha = 0.92f;
    m_gainFloor = 0.1f;
    if (!m_valid)
        return;
    for (LONG k = 0; k < m_binCount; ++k) {
        // Unit gain and ratio serve as the previous frame. The noise power is not touched, as the
        // next frame's InitNoise overwrites it.
        m_prevSnrPost[k] = 1.0f;
        m_snrPrio[k] = 0.0f;
        m_gain[k] = 1.0f;
    }
}

CMcraEstimator::CMcraEstimator(CVoiceTransforms* transforms, ULONG gainOff, float frameMs,
                               float hopMs, ULONG rate)
    : CSpectralGain(transforms, frameMs, LONG(rate)), m_gainOff(gainOff != 0), m_hopMs(hopMs) {
    m_halfWidth = 1;
    // Bins lie 1000 / frameMs Hz apart, so 20 ms frames put 1 kHz at bin 20 and 3 kHz at bin 60.
    m_bin1k = LONG(frameMs * 1000.0f / 1000.0f + 0.5f);
    m_bin3k = LONG(frameMs * 3000.0f / 1000.0f + 0.5f);
    m_timeAlpha = 1.0f - hopMs / 64.0f;
    if (m_timeAlpha < 0.2f)
        m_timeAlpha = 0.2f;
    m_subWindows = 8;
    // With an 8 ms hop a sub-window is 24 frames, and the eight together cover 192 frames, about
    // 1.5 s.
    m_subWindowFrames = hopMs > 0.0f ? LONG(192.0f / hopMs) : 1;
    if (m_subWindowFrames < 1)
        m_subWindowFrames = 1;
    m_windowFrames = 8 * m_subWindowFrames;
    const SIZE_T k = SIZE_T(m_binCount);
    if (m_valid) {
        m_smoothPower = voice::PoolFloats(k, voice::kTagConf);
        m_minPower = voice::PoolFloats(k, voice::kTagConf);
        m_presence = voice::PoolFloats(k, voice::kTagConf);
        m_subMinima = voice::PoolFloats(SIZE_T(m_subWindows) * k, voice::kTagConf);
        m_threshold = voice::PoolFloats(k, voice::kTagConf);
        m_scratch = voice::PoolFloats(k, voice::kTagConf);
    }
    const BOOLEAN window = m_valid ? BuildWindow() : FALSE;
    m_mcraValid = m_valid && m_smoothPower && m_minPower && m_presence && m_subMinima &&
                  m_threshold && m_scratch && window;
    m_valid = m_mcraValid;
    if (m_valid)
        CMcraEstimator::Reset();
}

CMcraEstimator::~CMcraEstimator() {
    voice::PoolFree(m_smoothPower);
    voice::PoolFree(m_minPower);
    voice::PoolFree(m_presence);
    voice::PoolFree(m_subMinima);
    voice::PoolFree(m_threshold);
    voice::PoolFree(m_scratch);
    voice::PoolFree(m_window);
}

BOOLEAN CMcraEstimator::BuildWindow() {
    voice::PoolFree(m_window);
    const LONG taps = m_halfWidth >= 1 ? 2 * m_halfWidth + 1 : 1;
    m_window = voice::PoolFloats(SIZE_T(taps), voice::kTagConf);
    if (m_window == nullptr)
        return FALSE;
    if (m_halfWidth < 1) {
        m_window[0] = 1.0f;
        return TRUE;
    }
    float sum = 0.0f;
    for (LONG i = 0; i < taps; ++i) {
        // The i + 1 leaves out the zero ends of the Hann shape. A half width of 1 gives 0.5, 1,
        // 0.5, which the division by the sum turns into 0.25, 0.5, 0.25, weights that add up to 1.
        m_window[i] = float(0.5 * (1.0 - std::cos(double(i + 1) * M_PI / double(m_halfWidth + 1))));
        sum += m_window[i];
    }
    for (LONG i = 0; i < taps; ++i)
        m_window[i] /= sum;
    return TRUE;
}

void CMcraEstimator::SetUp(LONG halfWidth, float tauMs, float presenceAlpha) {
    double alpha = 1.0 - double(m_hopMs) / double(tauMs);
    if (alpha < 0.2)
        alpha = 0.2;
    m_timeAlpha = float(alpha);
    m_presenceAlpha = presenceAlpha;
    if (halfWidth != m_halfWidth) {
        m_halfWidth = halfWidth;
        if (!BuildWindow())
            m_valid = m_mcraValid = 0;
    }
}

void CMcraEstimator::Reset() {
    if (m_mcraValid) {
        BuildWindow();
        for (LONG k = 0; k < m_binCount; ++k) {
            // The threshold rises with frequency: with the limits at bins 20 and 60, bin 40 gets
            // 3.5.
            if (k < m_bin1k)
                m_threshold[k] = 2.0f;
            else if (k < m_bin3k)
                m_threshold[k] = 2.0f + 3.0f * float(k - m_bin1k) / float(m_bin3k - m_bin1k);
            else
                m_threshold[k] = 5.0f;
            // Full presence makes GetGain return the unit gain unchanged after the first frame,
            // which only seeds the noise.
            m_presence[k] = 1.0f;
        }
    }
    m_subIndex = 0;
    m_frameCount = 0;
    CSpectralGain::Reset();
}

void CMcraEstimator::SmoothFrequency(const float* x, float* out) const {
    SmoothAcross(out, x, m_window, m_halfWidth >= 1 ? m_halfWidth : 0, m_binCount);
}

LONG CMcraEstimator::InitNoise(const float* x, const float* aux) {
    SmoothFrequency(x, m_smoothPower);
    const size_t bytes = sizeof(float) * size_t(m_binCount);
    std::memcpy(m_minPower, m_smoothPower, bytes);
    // Only the first row is seeded; TrackMinima opens each later row as it reaches it.
    std::memcpy(m_subMinima, m_smoothPower, bytes);
    m_frameCount = 1;
    m_subIndex = 0;
    return CSpectralGain::InitNoise(x, aux);
}

LONG CMcraEstimator::UpdateSnr(const float* x, const float* aux) {
    // With the gain off, m_gain stays at the 1 set by Reset while the noise tracking goes on.
    return m_gainOff ? 0 : CSpectralGain::UpdateSnr(x, aux);
}

LONG CMcraEstimator::ComputeGain() {
    return m_gainOff ? 0 : CSpectralGain::ComputeGain();
}

void CMcraEstimator::TrackMinima(const float* x) {
    SmoothFrequency(x, m_scratch);
    const LONG bins = m_binCount;
    float* row = m_subMinima + SIZE_T(m_subIndex) * SIZE_T(bins);
    // Through locals and without branches, so that the bins run side by side.
    const float alpha = m_timeAlpha;
    const float* const scratch = m_scratch;
    float* const smoothPower = m_smoothPower;
    float* const minPower = m_minPower;
    for (LONG k = 0; k < bins; ++k) {
        const float smooth = alpha * smoothPower[k] + (1.0f - alpha) * scratch[k];
        smoothPower[k] = smooth;
        minPower[k] = smooth < minPower[k] ? smooth : minPower[k];
        row[k] = smooth < row[k] ? smooth : row[k];
    }
    ++m_frameCount;
    if (m_frameCount % m_subWindowFrames != 0)
        return;
    ++m_subIndex;
    // Until the window has filled once, the rows from m_subIndex on hold no finished minima.
    const LONG rows = m_frameCount > m_windowFrames ? m_subWindows : m_subIndex;
    for (LONG k = 0; k < bins; ++k) {
        float minimum = kEmptyMinimum;
        for (LONG u = 0; u < rows; ++u) {
            const float v = m_subMinima[SIZE_T(u) * SIZE_T(bins) + SIZE_T(k)];
            if (v < minimum)
                minimum = v;
        }
        // Replacing the running minimum, not just lowering it, lets old low values drop out, so
        // the estimate can follow rising noise.
        m_minPower[k] = minimum;
    }
    if (m_subIndex >= m_subWindows)
        m_subIndex = 0;
    row = m_subMinima + SIZE_T(m_subIndex) * SIZE_T(bins);
    for (LONG k = 0; k < bins; ++k)
        row[k] = kEmptyMinimum;
}

LONG CMcraEstimator::UpdateNoise(const float* x, const float*) {
    TrackMinima(x);
    const float presenceAlpha = m_presenceAlpha;
    const float noiseAlpha = m_noiseAlpha;
    const float* const minPower = m_minPower;
    const float* const smoothPower = m_smoothPower;
    const float* const threshold = m_threshold;
    float* const presence = m_presence;
    float* const noisePower = m_noisePower;
    const LONG bins = m_binCount;
    for (LONG k = 0; k < bins; ++k) {
        const float minimum = minPower[k] > kNoiseFloor ? minPower[k] : kNoiseFloor;
        const float indicator = smoothPower[k] / minimum > threshold[k] ? 1.0f : 0.0f;
        presence[k] = presenceAlpha * presence[k] + (1.0f - presenceAlpha) * indicator;
        // At presence 1 alpha is 1 and the noise holds; at 0 it is m_noiseAlpha. The decision uses
        // the smoothed power, but the average takes in the raw x.
        const float alpha = noiseAlpha + (1.0f - noiseAlpha) * presence[k];
        noisePower[k] = alpha * noisePower[k] + (1.0f - alpha) * x[k];
    }
    return 0;
}

void CMcraEstimator::GetGain(float* out) {
    const float floor = m_gainFloor;
    // The three steps give (gain / floor)^presence * floor. With a floor of 0.1 and a gain of 0.4,
    // presence 1 keeps 0.4, 0.5 gives 0.2 and 0 gives the floor.
    for (LONG k = 0; k < m_binCount; ++k)
        out[k] = m_gain[k] / floor;
    VectorPower(out, m_presence, m_binCount);
    VectorScaleInPlace(floor, out, m_binCount);
}

CMcraAuxEstimator::CMcraAuxEstimator(CVoiceTransforms* transforms, float frameMs, float hopMs,
                                     ULONG rate)
    : CMcraEstimator(transforms, 0, frameMs, hopMs, rate) {}

LONG CMcraAuxEstimator::UpdateNoise(const float* x, const float* aux) {
    CMcraEstimator::UpdateNoise(x, aux);
    // Added after the usual update and kept in m_noisePower, so the next frame's average carries
    // this share on. Without aux the plain estimate stands.
    if (aux != nullptr)
        for (LONG k = 0; k < m_binCount; ++k)
            m_noisePower[k] += m_auxWeight * aux[k];
    return 0;
}
