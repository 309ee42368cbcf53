// Beamformer for a microphone pair whose axis points at the talker, the first microphone nearer
// the mouth. A backward-facing differential signal (the talker cancels) is the noise reference
// and a forward-facing one shows the talker; while the forward-to-backward power ratio stays
// under a threshold in three bands from 500 Hz to 3.5 kHz the talker is taken as silent and the
// adaptive filter learns to remove the reference from the delayed first microphone. The steering
// delay is the acoustic travel time between the microphones (342 m/s); a fraction of a sample is
// realised with Lagrange filters.
#pragma once

#include "driver/voice/beam_ref_estimator.h"
#include "driver/voice/beamformer_base.h"

class CEndfireBeamformer : public CBeamformerBase {
public:
    CEndfireBeamformer(CVoiceTransforms* transforms, ULONG rate, float filterMs, float frameMs,
                       float hopMs, ULONG twoBand, float spacingMm, float fullScale);
    ~CEndfireBeamformer() override;

    void MakePrimary(float* first, float* second) override;
    void MakeReference(float* first, float* second) override;
    void MakeGate(float* first, float* second) override;
    void PostFilter(float* output, const float* noiseEstimate, const float* reference) override;
    void SetParameter(ULONG value) override;
    void SetBeamCriteria(ULONG criterion) override;
    void Reset();

    BOOLEAN IsValid() const { return m_success != 0; }
    float SteeringDelay() const { return m_steering; }
    LONG IntegerDelay() const { return m_integerDelay; }
    BOOLEAN Fractional() const { return m_fractional; }
    float RatioThreshold() const { return m_ratioThreshold; }
    float LastRatio() const { return m_lastRatio; }
    // The backward signal's power spectrum: the noise-reference spectrum of the array canceller.
    const float* BackwardPower() const { return m_powerB; }
    const float* Backward() const { return m_reference; }
    CBeamRefEstimator* Estimator() { return m_estimator; }

private:
    LONG m_primaryDelay = 0;
    float* m_primaryHistory = nullptr;
    CBeamRefEstimator* m_estimator = nullptr;
    float m_steering = 0.0f;
    LONG m_integerDelay = 0;
    BOOLEAN m_fractional = FALSE;
    CFractionalDelay* m_delay1 = nullptr;
    CFractionalDelay* m_delay2 = nullptr;
    float* m_history1 = nullptr;
    float* m_history2 = nullptr;
    LONG m_historyLength = 0;
    float* m_work = nullptr;  // one allocation of the arrays below
    float* m_outHistory = nullptr;
    float* m_backHistory = nullptr;
    float* m_foreHistory = nullptr;
    float* m_overlapAdd = nullptr;
    float* m_powerOut = nullptr;
    float* m_powerB = nullptr;
    float* m_powerF = nullptr;
    float* m_smoothB = nullptr;
    float* m_smoothF = nullptr;
    float* m_gain = nullptr;
    float* m_forward = nullptr;
    float* m_window = nullptr;
    float* m_re = nullptr;
    float* m_im = nullptr;
    LONG m_edges[4] = {};
    LONG m_bands = 3;
    float m_bandSums[6] = {};
    float m_beta = 0.7f;
    float m_ratioThreshold = 2.0f;
    float m_lastRatio = 0.0f;
    ULONG m_success = 0;
};
