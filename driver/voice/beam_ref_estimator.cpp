/*
 * Estimates the noise of a primary signal with the help of a reference signal, bin by bin.
 * EstimateAbsence runs a tracker on each signal and turns the ratio of their excess powers into a
 * probability that speech is absent; UpdateNoise converts that into a presence probability and
 * uses it to slow or stop the noise update. GetGain then uses the same presence values as
 * exponents for the gain. m_presence therefore changes meaning within a frame, and UpdateNoise has
 * to run before GetGain.
 */
#include "driver/voice/beam_ref_estimator.h"

#include <cmath>

#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

inline constexpr ULONG kTagBrrc = plat::PoolTag("BRRC");

}  // namespace

CBeamRefEstimator::CBeamRefEstimator(CVoiceTransforms* transforms, float frameMs, float hopMs,
                                     ULONG rate)
    : CSpectralGain(transforms, frameMs, LONG(rate)) {
    // Limits of the bins averaged in EstimateAbsence, from 500 Hz up to 3000 Hz: a 32 ms frame
    // gives bins 16 to 95, as the end is exclusive.
    m_bandStart = LONG(frameMs * 500.0f / 1000.0f + 0.5f);
    m_bandEnd = LONG(frameMs * 3000.0f / 1000.0f + 0.5f);
    if (m_bandEnd > m_binCount)
        m_bandEnd = m_binCount;
    if (!m_valid)
        return;
    m_valid = 0;
    m_primaryTracker =
        voice::PoolNew<CMcraEstimator>(kTagBrrc, transforms, 1u, frameMs, hopMs, rate);
    m_referenceTracker =
        voice::PoolNew<CMcraEstimator>(kTagBrrc, transforms, 1u, frameMs, hopMs, rate);
    const SIZE_T k = SIZE_T(m_binCount);
    m_ratioPresence = voice::PoolFloats(k, kTagBrrc);
    m_presence = voice::PoolFloats(k, kTagBrrc);
    m_gainWork = voice::PoolFloats(2 * k, kTagBrrc);
    if (m_primaryTracker == nullptr || !m_primaryTracker->IsValid() ||
        m_referenceTracker == nullptr || !m_referenceTracker->IsValid() ||
        m_ratioPresence == nullptr || m_presence == nullptr || m_gainWork == nullptr)
        return;
    m_gainSmooth = m_gainWork + k;
    for (LONG i = 0; i < m_binCount; ++i)
        m_gainWork[i] = m_gainSmooth[i] = 1.0f;
    m_valid = 1;
    CBeamRefEstimator::Reset();
}

CBeamRefEstimator::~CBeamRefEstimator() {
    voice::PoolDelete(m_primaryTracker);
    voice::PoolDelete(m_referenceTracker);
    voice::PoolFree(m_ratioPresence);
    voice::PoolFree(m_presence);
    voice::PoolFree(m_gainWork);
}

// Both trackers get the same settings, so that their smoothed powers and noise levels stay
// comparable in the ratio.
void CBeamRefEstimator::SetUp(LONG halfWidth, float tauMs, float presenceAlpha) {
    if (m_primaryTracker != nullptr)
        m_primaryTracker->SetUp(halfWidth, tauMs, presenceAlpha);
    if (m_referenceTracker != nullptr)
        m_referenceTracker->SetUp(halfWidth, tauMs, presenceAlpha);
}

void CBeamRefEstimator::SetRatioBounds(float low, float high, float threshold) {
    m_ratioLow = low;
    m_ratioHigh = high;
    m_bandThreshold = threshold;
}

// Puts the default bounds back, so SetRatioBounds must be called again after it.
void CBeamRefEstimator::Reset() {
    m_ratioLow = 0.3f;
    m_ratioHigh = 1.2f;
    m_bandThreshold = 0.03f;
    softAbsence = 0;
    if (m_presence != nullptr)
        for (LONG k = 0; k < m_binCount; ++k)
            m_presence[k] = 1.0f;
    CSpectralGain::Reset();
}

// Leaves the absence probability in m_presence, where 1 means noise only. Without x2 both trackers
// are fed x1.
void CBeamRefEstimator::EstimateAbsence(const float* x1, const float* x2) {
    m_primaryTracker->Process(x1, nullptr);
    m_referenceTracker->Process(x2 != nullptr ? x2 : x1, nullptr);
    const float* s1 = m_primaryTracker->SmoothPower();
    const float* l1 = m_primaryTracker->NoisePower();
    const float* s2 = m_referenceTracker->SmoothPower();
    const float* l2 = m_referenceTracker->NoisePower();
    for (LONG k = 0; k < m_binCount; ++k) {
        float p;
        if (s1[k] <= m_primaryFactor * l1[k]) {
            p = 0.0f;
        } else if (s2[k] <= m_referenceFactor * l2[k]) {
            p = 1.0f;
        } else {
            // Compares the power above the noise in the two signals. With the default bounds 0.3
            // and 1.2, a ratio of 0.75 gives p = 0.45 / 0.9 = 0.5. m_referenceFactor must not be
            // below 1, or the divisor could reach zero.
            const float omega = (s1[k] - l1[k]) / (s2[k] - l2[k]);
            if (omega > m_ratioHigh)
                p = 1.0f;
            else if (omega < m_ratioLow)
                p = 0.0f;
            else
                p = (omega - m_ratioLow) / (m_ratioHigh - m_ratioLow);
        }
        m_ratioPresence[k] = p;
    }
    float mean = 0.0f;
    if (m_bandEnd > m_bandStart)
        mean = VectorMean(m_ratioPresence + m_bandStart, m_bandEnd - m_bandStart);
    for (LONG k = 0; k < m_binCount; ++k) {
        // If the band average shows almost no speech, the whole frame counts as noise, including
        // bins whose own ratio was high.
        if (mean <= m_bandThreshold) {
            m_presence[k] = 1.0f;
            continue;
        }
        const float noise = l1[k] > 1e-5f ? l1[k] : 1e-5f;
        const float gamma = x1[k] / noise;
        float q;
        if (gamma <= 1.0f) {
            q = 1.0f;
        } else if (gamma > m_gamma0 && softAbsence == 0) {
            q = 0.0f;
        } else {
            // The larger absence wins: were m_gamma0 3, a gamma of 2 would give a = 0.5 and
            // outweigh b = 0.2. With softAbsence set, a gamma above m_gamma0 makes a negative, so
            // b decides.
            const float a = (m_gamma0 - gamma) / (m_gamma0 - 1.0f);
            const float b = 1.0f - m_ratioPresence[k];
            q = a > b ? a : b;
        }
        m_presence[k] = q;
    }
}

LONG CBeamRefEstimator::UpdateNoise(const float* x, const float* aux) {
    EstimateAbsence(x, aux);
    for (LONG k = 0; k < m_binCount; ++k) {
        const float q = m_presence[k];
        const float xi = m_snrPrio[k];
        const float e = std::exp(-xi * m_prevSnrPost[k] / (1.0f + xi));
        float denominator = (1.0f + xi) * q * e + (1.0f - q);
        // With q = 1 and a high SNR the exponential can vanish; the limit avoids 0 / 0 and p
        // becomes 0.
        if (denominator < 1e-5f)
            denominator = 1e-5f;
        const float p = (1.0f - q) / denominator;
        m_presence[k] = p;
        // p = 1 makes alpha 1 and freezes the noise, while p = 0 leaves m_noiseAlpha, the fastest
        // update.
        const float alpha = m_noiseAlpha + (1.0f - m_noiseAlpha) * p;
        m_noisePower[k] = alpha * m_noisePower[k] + (1.0f - alpha) * m_beta * x[k];
    }
    return 0;
}

// Each call moves m_gainSmooth halfway to the new gain, so call it once per frame: a drop from 1
// to 0.1 yields 0.55, then 0.325.
void CBeamRefEstimator::GetGain(float* out) {
    const float floor = m_gainFloor;
    // The power is taken relative to the floor, so an exponent of 0 yields the floor and an
    // exponent of 1 the unchanged gain. The floor must not be zero.
    for (LONG k = 0; k < m_binCount; ++k)
        m_gainWork[k] = m_gain[k] / floor;
    VectorPower(m_gainWork, m_presence, m_binCount);
    for (LONG k = 0; k < m_binCount; ++k) {
        m_gainWork[k] *= floor;
        m_gainSmooth[k] = 0.5f * (m_gainWork[k] + m_gainSmooth[k]);
        out[k] = m_gainSmooth[k];
    }
}
