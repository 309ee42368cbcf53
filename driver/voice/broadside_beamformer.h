// Beamformer for a microphone pair whose talker sits on the perpendicular bisector, so speech
// reaches both microphones at once. The noise reference is the (pre-emphasised) difference of
// the microphones; the time difference of arrival tells whether the dominant source is inside
// the beam, in which case the adaptive filter stops, and outside it adapts at a rate lowered by
// a coherence measure against the curve of a source at the beam edge. A spectral post-filter and
// an optional correction of the output level follow.
#pragma once

#include "driver/voice/beam_ref_estimator.h"
#include "driver/voice/beamformer_base.h"

class CBroadsideBeamformer : public CBeamformerBase {
public:
    CBroadsideBeamformer(CVoiceTransforms* transforms, ULONG rate, float filterMs, float frameMs,
                         float hopMs, ULONG twoBand, float fullScale);
    ~CBroadsideBeamformer() override;

    void MakePrimary(float* first, float* second) override;
    void MakeReference(float* first, float* second) override;
    void MakeGate(float* first, float* second) override;
    void PostFilter(float* output, const float* noiseEstimate, const float* reference) override;
    void SetParameter(ULONG value) override;
    void SetBeamCriteria(ULONG criterion) override;
    void Reset();
    // Scales the output hop towards the microphone level (also used by the array canceller).
    void CorrectLevel(float* output, const float* outputPower);

    BOOLEAN IsValid() const { return m_success != 0; }
    void SetLevelCorrection(ULONG on) { m_correctionOn = on; }
    ULONG LevelCorrection() const { return m_correctionOn; }
    float BeamLimit() const { return m_beamLimit; }
    float Coherence() const { return m_coherence; }
    float CorrectionGain() const { return m_correctionGain; }
    float LastTdoa() const { return m_lastTdoa; }
    const float* DifferencePower() const { return m_powerD; }
    CBeamRefEstimator* Estimator() { return m_estimator; }
    // For tests: the coherence measure and correction figures as they stand.
    void SetCoherence(float value) { m_coherence = value; }
    float Attenuation() const { return m_attenuation; }
    float CoherenceThreshold() const { return m_coherenceThreshold; }

private:
    float m_beamLimit = 0.0f;
    float m_lastTdoa = 0.0f;
    LONG m_primaryDelay = 0;
    float* m_primaryHistory = nullptr;
    LONG m_hop = 0;
    LONG m_frameMinusHop = 0;
    CBeamRefEstimator* m_estimator = nullptr;
    float* m_work = nullptr;  // one allocation of the arrays below
    float* m_outHistory = nullptr;
    float* m_overlapAdd = nullptr;
    float* m_powerOut = nullptr;
    float* m_gain = nullptr;
    float* m_window = nullptr;
    float* m_re = nullptr;
    float* m_im = nullptr;
    float* m_powerD = nullptr;
    float* m_powerM = nullptr;
    float* m_model = nullptr;
    LONG m_b500 = 0, m_b700 = 0, m_b1000 = 0, m_b3000 = 0;
    float m_coherence = 1.0f;
    float m_coherenceEnergy = 0.0f;
    float m_previousDifference = 0.0f;
    ULONG m_correctionOn = 1;
    float m_correctionGain = 0.01f;
    float m_attenuation = 0.15f;
    float m_smoothing = 0.985f;
    float m_ratioLimit = 0.31622776f;
    float m_coherenceThreshold = 1.1f;
    ULONG m_success = 0;
};
