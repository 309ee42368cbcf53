// Per-bin suppression gains on power spectra.
//
// CSpectralGain: the log-spectral-amplitude gain (Ephraim and Malah) with a decision-directed
// a-priori SNR; its noise estimate is initialised from the first frame and updated by derived
// classes. CMcraEstimator adds minima-controlled recursive averaging: a frequency- and
// time-smoothed power whose minimum over sliding sub-windows decides, bin by bin, whether speech
// is present, and a presence-weighted output gain G^p * Gmin^(1-p). CMcraAuxEstimator also adds
// a small share of an auxiliary spectrum (an echo estimate) to the noise.
//
// The gain of a frame uses the noise estimate of the previous frame; the first frame after a
// reset only initialises and leaves the gain at 1.
#pragma once

#include "platform/kernel/ntdef.h"

class CVoiceTransforms;

class CSpectralGain {
public:
    CSpectralGain(CVoiceTransforms* transforms, float frameMs, LONG rate);
    virtual ~CSpectralGain();
    CSpectralGain(const CSpectralGain&) = delete;
    CSpectralGain& operator=(const CSpectralGain&) = delete;

    virtual LONG InitNoise(const float* x, const float* aux);
    virtual LONG UpdateSnr(const float* x, const float* aux);
    virtual LONG ComputeGain();
    virtual LONG UpdateNoise(const float* x, const float* aux) { return 0; }
    virtual void GetGain(float* out);
    virtual void Reset();

    // One frame: initialisation while frames remain for it, else SNR, gain and noise update.
    void Process(const float* x, const float* aux);

    BOOLEAN IsValid() const { return m_valid != 0; }
    LONG BinCount() const { return m_binCount; }
    const float* NoisePower() const { return m_noisePower; }
    const float* Gain() const { return m_gain; }
    const float* SnrPrio() const { return m_snrPrio; }
    const float* SnrPost() const { return m_prevSnrPost; }
    float GainFloor() const { return m_gainFloor; }

protected:
    CVoiceTransforms* m_transforms;
    LONG m_frameLength = 0;
    LONG m_binCount = 0;
    LONG m_valid = 0;
    float m_gainFloor = 0.1f;
    float* m_prevSnrPost = nullptr;  // one allocation of the four bin arrays
    float* m_snrPrio = nullptr;
    float* m_gain = nullptr;
    float* m_noisePower = nullptr;
    LONG m_initFrames = 1;
    float m_ddAlpha = 0.92f;
};

// The log-spectral-amplitude gain r * exp(E1(v) / 2) with r = xi / (1 + xi) and v = r * gamma,
// the exponential integral in its three-piece approximation.
float LsaGain(float snrPrio, float snrPost);

class CMcraEstimator : public CSpectralGain {
public:
    CMcraEstimator(CVoiceTransforms* transforms, ULONG gainOff, float frameMs, float hopMs,
                   ULONG rate);
    ~CMcraEstimator() override;

    void SetUp(LONG halfWidth, float tauMs, float presenceAlpha);

    LONG InitNoise(const float* x, const float* aux) override;
    LONG UpdateSnr(const float* x, const float* aux) override;
    LONG ComputeGain() override;
    LONG UpdateNoise(const float* x, const float* aux) override;
    void GetGain(float* out) override;
    void Reset() override;

    const float* SmoothPower() const { return m_smoothPower; }
    const float* MinPower() const { return m_minPower; }
    const float* Presence() const { return m_presence; }
    const float* Threshold() const { return m_threshold; }
    LONG SubWindowFrames() const { return m_subWindowFrames; }
    float TimeAlpha() const { return m_timeAlpha; }

protected:
    void TrackMinima(const float* x);
    void SmoothFrequency(const float* x, float* out) const;
    BOOLEAN BuildWindow();

    float* m_smoothPower = nullptr;
    LONG m_mcraValid = 0;
    LONG m_gainOff = 0;
    float m_hopMs = 16.0f;
    LONG m_halfWidth = 1;
    LONG m_bin1k = 0;
    LONG m_bin3k = 0;
    float m_timeAlpha = 0.75f;
    float m_noiseAlpha = 0.85f;
    float m_presenceAlpha = 0.3f;
    float* m_window = nullptr;
    LONG m_subWindows = 8;
    LONG m_subWindowFrames = 12;
    LONG m_windowFrames = 96;
    LONG m_subIndex = 0;
    LONG m_frameCount = 0;
    float* m_subMinima = nullptr;
    float* m_minPower = nullptr;
    float* m_presence = nullptr;
    float* m_threshold = nullptr;
    float* m_scratch = nullptr;
};

class CMcraAuxEstimator : public CMcraEstimator {
public:
    CMcraAuxEstimator(CVoiceTransforms* transforms, float frameMs, float hopMs, ULONG rate);
    LONG UpdateNoise(const float* x, const float* aux) override;

private:
    float m_auxWeight = 0.001f;
};
