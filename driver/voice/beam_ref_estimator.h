// Noise estimation for a beamformer: the beamformer output (primary) and its noise reference
// are each tracked by a minima-controlled estimator; a bin is judged free of speech when the
// primary shows no transient, or its transient is not clearly larger than the reference's. The
// output gain is the presence-weighted log-spectral-amplitude gain, averaged with the previous
// frame's.
#pragma once

#include "driver/voice/spectral_gain.h"

class CBeamRefEstimator : public CSpectralGain {
public:
    CBeamRefEstimator(CVoiceTransforms* transforms, float frameMs, float hopMs, ULONG rate);
    ~CBeamRefEstimator() override;

    void SetUp(LONG halfWidth, float tauMs, float presenceAlpha);
    void SetRatioBounds(float low, float high, float threshold);
    LONG UpdateNoise(const float* x, const float* aux) override;
    void GetGain(float* out) override;
    void Reset() override;

    // Owners write it after SetUp and SetRatioBounds; Reset clears it.
    LONG softAbsence = 0;

    float RatioLow() const { return m_ratioLow; }
    float RatioHigh() const { return m_ratioHigh; }
    float BandThreshold() const { return m_bandThreshold; }
    const float* Presence() const { return m_presence; }
    const float* RatioPresence() const { return m_ratioPresence; }

private:
    void EstimateAbsence(const float* x1, const float* x2);

    CMcraEstimator* m_primaryTracker = nullptr;
    CMcraEstimator* m_referenceTracker = nullptr;
    float m_noiseAlpha = 0.85f;
    float m_beta = 1.47f;
    float m_primaryFactor = 1.67f;
    float m_referenceFactor = 1.81f;
    float m_ratioLow = 0.3f;
    float m_ratioHigh = 1.2f;
    float m_gamma0 = 4.6f;
    LONG m_bandStart = 0;
    LONG m_bandEnd = 0;
    float m_bandThreshold = 0.03f;
    float* m_ratioPresence = nullptr;
    float* m_presence = nullptr;
    float* m_gainWork = nullptr;
    float* m_gainSmooth = nullptr;
};
