// The band scale of environmental noise cancellation and its band-domain estimators.
//
// CBandAnalyzer groups a bin power spectrum into bands: single bins up to 2 kHz, pairs of bins to
// 4 kHz, groups of four above, and the Nyquist bin (129 bands for a 512-point frame at 16 kHz,
// 97 for 256 points at 8 kHz). Grouped bands are weighted sums over a smoothing kernel centred on
// the band; the spectrum is mirrored at both ends so the kernels never read outside it.
//
// CBandGain keeps per band the a-posteriori and decision-directed a-priori SNR (both bounded to
// 0.01 ... 100), a noise estimate, the log-spectral-amplitude gain and a smoothed absence
// probability; the noise update belongs to the derived classes and runs before the gain. Bands
// below firstBand (about 94 Hz) are never processed.
//
// CMinStatTracker tracks one channel's noise per band by minimum statistics: an adaptively
// smoothed power whose minimum (of twice the power) over eight sub-windows is the noise. The
// estimate follows a falling level at once and a rising one only at sub-window boundaries.
#pragma once

#include "platform/kernel/ntdef.h"

class CBandAnalyzer {
public:
    CBandAnalyzer() = default;
    ~CBandAnalyzer() { Free(); }
    CBandAnalyzer(const CBandAnalyzer&) = delete;
    CBandAnalyzer& operator=(const CBandAnalyzer&) = delete;

    BOOLEAN SetUp(LONG rate, LONG frameLength);
    void Analyze(float* out, const float* in);
    void Expand(float* out, const float* in) const;
    LONG BandOfFrequency(float f) const;
    void Free();

    LONG BandCount() const { return m_bandCount; }
    LONG BinCount() const { return m_binCount; }

private:
    LONG m_decimation = 0;
    LONG m_stages = 0;
    LONG m_reducedLength = 0;
    LONG m_fullBands = 0;
    float* m_padded = nullptr;  // the padded spectrum, then a stage's phases
    float* m_phases = nullptr;
    LONG m_phaseSpan = 0;
    LONG m_bandsPerStage = 0;
    LONG m_bandsPerStageCount = 0;
    LONG m_frameLength = 0;
    LONG m_binCount = 0;
    LONG m_bandCount = 0;
    LONG m_rate = 0;
    LONG m_pad = 0;
};

class CBandGain {
public:
    CBandGain(float frameMs, ULONG rate);
    virtual ~CBandGain();
    CBandGain(const CBandGain&) = delete;
    CBandGain& operator=(const CBandGain&) = delete;

    virtual LONG InitNoise(const float* x, const float* aux);
    virtual LONG UpdateSnr(const float* x, const float* aux);
    virtual LONG ComputeGain();
    virtual LONG UpdateNoise(const float* x, const float* aux) { return 0; }
    virtual void GetGain(float* out);
    virtual void Reset();

    // One frame; with bandMode set, x and aux are bin spectra analysed into bands first.
    void Process(const float* x, const float* aux);

    BOOLEAN IsValid() const { return m_valid != 0; }
    LONG BandCount() const { return m_bandCount; }
    const float* NoisePower() const { return m_noisePower; }
    const float* Gain() const { return m_gain; }
    const float* SnrPost() const { return m_prevSnrPost; }
    const float* SnrPrio() const { return m_snrPrio; }
    const float* Absence() const { return m_absence; }
    float* MutableAbsence() { return m_absence; }
    void SetBandMode(LONG on) { m_bandMode = on; }
    LONG FirstBand() const { return m_firstBand; }
    CBandAnalyzer& Analyzer() { return *m_analyzer; }

protected:
    LONG m_frameLength = 0;
    LONG m_binCount = 0;
    float m_gainFloor = 0.08f;
    float* m_prevSnrPost = nullptr;  // one allocation of the band arrays
    float* m_snrPrio = nullptr;
    float* m_noisePower = nullptr;
    float* m_gain = nullptr;
    float* m_work = nullptr;
    float m_powerFloor = 1073.74f;
    float m_probFloor = 1e-6f;
    float m_ddAlpha = 0.92f;
    LONG m_initFrames = 1;
    LONG m_valid = 0;
    LONG m_bandCount = 0;
    float* m_absenceSmooth = nullptr;
    float* m_absence = nullptr;
    const float* m_inputPower = nullptr;  // the band power UpdateSnr reads
    CBandAnalyzer* m_analyzer = nullptr;
    float m_ratioLow = 0.8f;
    float m_ratioHigh = 2.4f;
    float* m_bandX = nullptr;
    float* m_bandAux = nullptr;
    LONG m_bandMode = 1;
    LONG m_firstBand = 3;
    LONG m_rate = 0;
};

class CMinStatTracker : public CBandGain {
public:
    CMinStatTracker(ULONG gainOff, float frameMs, float hopMs, ULONG rate);
    ~CMinStatTracker() override;

    LONG InitNoise(const float* x, const float* aux) override;
    LONG UpdateSnr(const float* x, const float* aux) override { return 0; }
    LONG UpdateNoise(const float* x, const float* aux) override;
    LONG ComputeGain() override { return 0; }
    void Reset() override;

    const float* SmoothPower() const { return m_smoothPower; }
    LONG SubWindowFrames() const { return m_subWindowFrames; }

private:
    void TrackMinimum(const float* x);

    LONG m_gainOff = 1;
    float m_hopMs = 16.0f;
    LONG m_subWindows = 8;
    LONG m_subWindowFrames = 15;
    LONG m_windowFrames = 120;
    LONG m_subCounter = 0;
    float m_alphaMax = 0.98f;
    float m_alphaCorr = 0.98f;
    float* m_smoothPower = nullptr;
    LONG* m_newMinimum = nullptr;
    LONG* m_pendingMinimum = nullptr;
    float** m_subMinima = nullptr;
    LONG m_subIndex = 0;
};
