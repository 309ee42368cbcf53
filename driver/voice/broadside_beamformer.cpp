/*
 * Supplies the canceller's hooks for a talker equally far from both microphones, then applies a
 * spectral post-filter and level control. MakePrimary calibrates and delays, MakeReference
 * subtracts, and MakeGate turns arrival time and coherence into one adaptation rate per hop.
 * MakeGate also leaves the powers that PostFilter and CorrectLevel read later in the same hop, so
 * the base's hook order must hold. The shared m_coherence both slows adaptation and decides how
 * strongly the output is turned down.
 */
#include "driver/voice/broadside_beamformer.h"

#include <cmath>
#include <cstring>

#include "driver/voice/voice_memory.h"
#include "driver/voice/voice_transforms.h"

namespace {

inline constexpr ULONG kTagTdbs = plat::PoolTag("TDBS");

}  // namespace

CBroadsideBeamformer::CBroadsideBeamformer(CVoiceTransforms* transforms, ULONG rate, float filterMs,
                                           float frameMs, float hopMs, ULONG twoBand,
                                           float fullScale)
    : CBeamformerBase(transforms, rate, filterMs, frameMs, hopMs, twoBand, fullScale) {
    if (!CBeamformerBase::IsValid())
        return;
    const ULONG bandRate = m_bandRate;
    // A quarter of the filter length, 64 samples for 16 ms at 16000 Hz. Delaying the primary lets
    // the filter use reference samples that arrive after the matching primary sample.
    m_primaryDelay = LONG(double(bandRate) * m_filterMs / 1000.0 * 0.25);
    m_hop = m_hopPerBand;
    m_frameMinusHop = m_frameLength - m_hop;
    m_filter->SetStep(0.5f, 4.0f, 1);
    m_estimator = voice::PoolNew<CBeamRefEstimator>(kTagTdbs, transforms, frameMs, hopMs, bandRate);
    if (m_estimator == nullptr || !m_estimator->IsValid())
        return;
    m_correctionOn = 1;
    m_estimator->SetUp(1, 32.0f, 0.1f);
    m_estimator->SetRatioBounds(1.0f, 2.0f, 0.04f);
    m_estimator->softAbsence = 0;
    m_attenuation = 0.15f;
    m_smoothing = 0.985f;
    m_ratioLimit = 0.31622776f;
    m_coherenceThreshold = 1.1f;
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG ov = m_overlap;
    m_work = voice::PoolFloats(SIZE_T(2 * ov + 5 * k + 3 * n), kTagTdbs);
    m_primaryHistory = voice::PoolFloats(SIZE_T(m_primaryDelay + m_hop), kTagTdbs);
    // The post-filter overlaps by exactly one hop, so any other frame layout is refused.
    if (m_work == nullptr || m_primaryHistory == nullptr || ov != m_hop)
        return;
    float* p = m_work;
    m_outHistory = p, p += ov;
    m_overlapAdd = p, p += ov;
    m_powerOut = p, p += k;
    m_gain = p, p += k;
    m_powerD = p, p += k;
    m_powerM = p, p += k;
    m_model = p, p += k;
    m_window = p, p += n;
    m_re = p, p += n;
    m_im = p;
    m_coherenceEnergy = m_fullScale * m_fullScale * 5e-5f;
    Reset();
    m_success = 1;
}

CBroadsideBeamformer::~CBroadsideBeamformer() {
    voice::PoolDelete(m_estimator);
    voice::PoolFree(m_work);
    voice::PoolFree(m_primaryHistory);
}

void CBroadsideBeamformer::Reset() {
    const LONG n = m_frameLength;
    // Clears the whole block, window and model included, so both must be rebuilt after this line.
    std::memset(m_work, 0, sizeof(float) * size_t(2 * m_overlap + 5 * m_binCount + 3 * n));
    MakeSqrtHannWindow(m_window, m_overlap, n);
    // Restores the wider beam; a narrower one has to be set again after a reset.
    SetParameter(0);
    m_previousDifference = 0.0f;
    const double perHz = double(n) / double(m_bandRate);
    m_b500 = LONG(500.0 * perHz + 0.5);
    m_b700 = LONG(700.0 * perHz + 0.5);
    m_b1000 = LONG(1000.0 * perHz + 0.5);
    m_b3000 = LONG(3000.0 * perHz + 0.5);
    if (m_b3000 > m_binCount)
        m_b3000 = m_binCount;
    for (LONG k = m_b500; k < m_b3000; ++k) {
        const double f = double(k) * double(m_bandRate) / double(n);
        // This is the real part of the cross-spectrum for a delay of 1/14000 s, or 1.14 samples at
        // 16000 Hz, the same edge that SetParameter(0) sets. SetParameter(1) narrows the limit to
        // 0.76 samples but leaves this curve alone.
        m_model[k] = float(std::cos(M_PI * f / 7000.0));
    }
    m_correctionGain = 0.01f;
    m_coherence = 1.0f;
}

void CBroadsideBeamformer::SetParameter(ULONG value) {
    m_beamLimit =
        value != 0 ? float(m_bandRate) / 7000.0f / 3.0f : float(m_bandRate) / 7000.0f * 0.5f;
}

// Criterion 0 switches the level correction off and leaves its figures as they were. Criterion 2
// attenuates more, reacts faster and has a higher coherence threshold; other values restore the
// constructor's settings.
void CBroadsideBeamformer::SetBeamCriteria(ULONG criterion) {
    if (criterion == 0) {
        m_correctionOn = 0;
        m_estimator->SetRatioBounds(0.6f, 1.8f, 0.03f);
        m_estimator->softAbsence = 0;
    } else if (criterion == 2) {
        m_correctionOn = 1;
        m_estimator->SetRatioBounds(1.0f, 2.0f, 0.04f);
        m_estimator->softAbsence = 1;
        m_attenuation = 0.1f;
        m_smoothing = 0.97f;
        m_ratioLimit = 0.39810717f;
        m_coherenceThreshold = 1.4f;
    } else {
        m_correctionOn = 1;
        m_estimator->SetRatioBounds(1.0f, 2.0f, 0.04f);
        m_estimator->softAbsence = 0;
        m_attenuation = 0.15f;
        m_smoothing = 0.985f;
        m_ratioLimit = 0.31622776f;
        m_coherenceThreshold = 1.1f;
    }
    m_estimator->SetUp(1, 32.0f, 0.1f);
}

void CBroadsideBeamformer::MakePrimary(float* first, float* second) {
    // Must come first, as it scales the inputs in place and the talker cancels in the difference
    // only when the gains match.
    Calibrate(first, second, m_hop, 1);
    std::memcpy(m_primaryHistory + m_primaryDelay, first, sizeof(float) * size_t(m_hop));
    std::memcpy(m_primary, m_primaryHistory, sizeof(float) * size_t(m_hop));
    std::memmove(m_primaryHistory, m_primaryHistory + m_hop,
                 sizeof(float) * size_t(m_primaryDelay));
}

void CBroadsideBeamformer::MakeReference(float* first, float* second) {
    for (LONG i = 0; i < m_hop; ++i) {
        const float d = first[i] - second[i];
        m_reference[i] = d - 0.5f * m_previousDifference;
        // Carried over to the next hop, so the pre-emphasis has no break at the boundary.
        m_previousDifference = d;
    }
}

void CBroadsideBeamformer::MakeGate(float* first, float* second) {
    // Also refreshes the normalised values and spectra read below, so it has to run before them.
    const float tau = Tdoa(first, second);
    m_lastTdoa = tau;
    const CTdoaEstimator& tdoa = *m_tdoa;
    float s = 0.0f;
    if (VectorEnergy(first, m_hop) > float(m_hop) * m_coherenceEnergy) {
        const float* normalised = tdoa.NormalisedReal();
        for (LONG k = tdoa.Band500(); k < tdoa.Band3000(); ++k) {
            // Indexing m_model with the estimator's bins requires m_frameLength to equal the
            // estimator's frame length. Values above the curve point to a source nearer the middle
            // than the beam edge.
            const float excess = normalised[k] - m_model[k];
            if (excess > 0.0f)
                s += excess;
        }
    }
    s -= 1.0f;
    if (s <= 0.0f)
        s = 1.0f;
    else if (s < 1.0f)
        s = 1.0f;
    else if (s > 13.0f)
        s = 13.0f;
    // Rises at once and decays slowly: from 10, a frame with s of 1 gives 9.55. As s is at least
    // 1, the division below stays bounded.
    m_coherence = s >= m_coherence ? s : 0.95f * m_coherence + 0.05f * s;
    // Inside the beam adaptation stops; outside, a coherence of 4 gives a rate of 0.25.
    const float gate = (tau > -m_beamLimit && tau < m_beamLimit) ? 0.0f : 1.0f / m_coherence;
    for (LONG i = 0; i < m_hop; ++i)
        m_gate[i] = gate;
    const float* r1 = tdoa.Spectrum1Re();
    const float* i1 = tdoa.Spectrum1Im();
    const float* r2 = tdoa.Spectrum2Re();
    const float* i2 = tdoa.Spectrum2Im();
    for (LONG k = 0; k < m_binCount; ++k) {
        const float dr = r1[k] - r2[k];
        const float di = i1[k] - i2[k];
        m_powerD[k] = dr * dr + di * di;
        // Takes the microphone that calibration leaves unscaled as the level reference.
        m_powerM[k] =
            m_calibrationState == 1 ? r2[k] * r2[k] + i2[k] * i2[k] : r1[k] * r1[k] + i1[k] * i1[k];
    }
}

void CBroadsideBeamformer::PostFilter(float* output, const float*, const float*) {
    const LONG n = m_frameLength;
    const LONG k = m_binCount;
    const LONG hop = m_hop;
    AnalyseFrame(m_transforms, m_window, m_outHistory, m_overlap, output, hop, n, m_re, m_im,
                 m_powerOut, k);
    // The power of the microphone difference serves as the noise reference for the output's power.
    m_estimator->Process(m_powerOut, m_powerD);
    m_estimator->GetGain(m_gain);
    m_transforms->SynthesiseFrame(m_re, m_im, m_gain, k, m_window, n);
    OverlapAddHalves(m_re, m_overlapAdd, output, hop);
    CorrectLevel(output, m_powerOut);
}

void CBroadsideBeamformer::CorrectLevel(float* output, const float* outputPower) {
    if (!m_correctionOn)
        return;
    // Starting both sums at the floor avoids a zero divisor and gives a ratio near 1 in silence.
    double out = m_energyFloor;
    double mic = m_energyFloor;
    for (LONG k = m_b700; k < m_b3000; ++k) {
        out += outputPower[k];
        mic += m_powerM[k];
    }
    float r = float(out / mic);
    if (r > m_ratioLimit)
        r = 1.05f;
    float smoothing = m_smoothing;
    // Low coherence suggests no talker in the beam, so the target drops and is approached faster.
    if (m_coherence <= m_coherenceThreshold) {
        r *= m_attenuation;
        smoothing = 0.8f;
    }
    // The gain jumps up at once but falls gradually: from 1.05 with a target of 0.1575 and
    // smoothing 0.8, the next value is 0.8715.
    m_correctionGain =
        r >= m_correctionGain ? r : (1.0f - smoothing) * r + smoothing * m_correctionGain;
    VectorScaleInPlace(m_correctionGain, output, m_hop);
}
