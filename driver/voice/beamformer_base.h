// The frame shared by the two beamformers: a generalised sidelobe canceller. A primary signal
// (the first microphone, delayed) and a noise reference (a combination of both microphones in
// which the talker cancels) feed a normalised-LMS filter that removes from the primary what
// correlates with the reference; a per-sample gate stops adaptation while the talker speaks;
// a spectral post-filter may follow. The derived class makes the primary, the reference, the
// gate and the post-filter.
//
// The base also calibrates the two microphones' gains against each other from three seconds of
// active signal, owns the time-difference estimator (GCC-PHAT over 500-3000 Hz with a parabolic
// peak) and provides the Lagrange fractional-delay filter of the end-fire steering.
#pragma once

#include "driver/voice/echo_path_filter.h"
#include "driver/voice/frame_processor.h"

class CTdoaEstimator {
public:
    CTdoaEstimator(CVoiceTransforms* transforms, ULONG bandRate, float fullScale);
    ~CTdoaEstimator();
    CTdoaEstimator(const CTdoaEstimator&) = delete;
    CTdoaEstimator& operator=(const CTdoaEstimator&) = delete;

    // Time difference in samples, positive when the second microphone hears the sound later.
    float Estimate(const float* first, const float* second);

    BOOLEAN IsValid() const { return m_success != 0; }
    LONG FrameLength() const { return m_n; }
    LONG Band500() const { return m_b500; }
    LONG Band3000() const { return m_b3000; }
    // The normalised cross-spectrum's real part over the band (a copy kept per frame) and the
    // microphones' spectra of the last frame.
    const float* NormalisedReal() const { return m_normalisedCopy; }
    const float* Spectrum1Re() const { return m_spec1Re; }
    const float* Spectrum1Im() const { return m_spec1Im; }
    const float* Spectrum2Re() const { return m_spec2Re; }
    const float* Spectrum2Im() const { return m_spec2Im; }
    float LastEstimate() const { return m_last; }

private:
    CVoiceTransforms* m_transforms;
    LONG m_n = 0;
    LONG m_hop = 0;
    LONG m_bins = 0;
    float m_floor = 0.0f;
    float* m_memory = nullptr;
    float* m_frame1 = nullptr;
    float* m_frame2 = nullptr;
    float* m_spec1Re = nullptr;
    float* m_spec1Im = nullptr;
    float* m_spec2Re = nullptr;
    float* m_spec2Im = nullptr;
    float* m_p1 = nullptr;
    float* m_p2 = nullptr;
    float* m_cRe = nullptr;
    float* m_cIm = nullptr;
    float* m_sP1 = nullptr;
    float* m_sP2 = nullptr;
    float* m_sCRe = nullptr;
    float* m_sCIm = nullptr;
    float* m_normRe = nullptr;
    float* m_normIm = nullptr;
    float* m_normalisedCopy = nullptr;
    float* m_window = nullptr;
    float m_smoothing = 0.45f;
    LONG m_b500 = 0;
    LONG m_b3000 = 0;
    float m_last = 0.0f;
    ULONG m_success = 0;
};

class CFractionalDelay {
public:
    CFractionalDelay(float delay, LONG hop, LONG order, ULONG integerCopy);
    ~CFractionalDelay();
    CFractionalDelay(const CFractionalDelay&) = delete;
    CFractionalDelay& operator=(const CFractionalDelay&) = delete;

    // Filters n (at most the hop) samples into Output().
    LONG Process(const float* input, LONG n);
    LONG Latency() const;
    const float* Output() const { return m_output; }
    const float* IntegerDelayed() const { return m_integer; }
    BOOLEAN IsValid() const { return m_success != 0; }
    const float* CoefficientsOf() const { return m_coefficients; }

private:
    LONG m_order = 0;
    LONG m_halfLow = 0;
    LONG m_halfHigh = 0;
    LONG m_whole = 0;
    float m_fraction = 0.0f;
    LONG m_historyLength = 0;
    LONG m_hop = 0;
    ULONG m_integerCopy = 0;
    LONG m_previous = 0;
    float* m_coefficients = nullptr;
    float* m_output = nullptr;
    float* m_integer = nullptr;
    float* m_history = nullptr;
    ULONG m_success = 0;
};

class CBeamformerBase : public CFrameProcessor {
public:
    CBeamformerBase(CVoiceTransforms* transforms, ULONG rate, float filterMs, float frameMs,
                    float hopMs, ULONG twoBand, float fullScale);
    ~CBeamformerBase() override;

    void Process(float* output, float* first, float* second, float* unused) override;
    virtual void MakePrimary(float* first, float* second) {}
    virtual void MakeReference(float* first, float* second) {}
    virtual void MakeGate(float* first, float* second) {}
    virtual void PostFilter(float* output, const float* noiseEstimate, const float* reference) {}
    virtual void SetParameter(ULONG value) {}
    virtual void SetBeamCriteria(ULONG criterion) {}

    // Scales one microphone in place once the calibration has settled.
    void Calibrate(float* first, float* second, LONG n, ULONG lowBand);
    float Tdoa(const float* first, const float* second) { return m_tdoa->Estimate(first, second); }

    void SetCalibration(ULONG on) { m_calibrationOn = on; }
    LONG CalibrationState() const { return m_calibrationState; }
    float CalibrationGain() const { return m_calibrationGain; }
    BOOLEAN IsValid() const { return m_valid != 0; }
    CEchoPathFilter* AdaptiveFilter() { return m_filter; }
    const float* Gate() const { return m_gate; }

protected:
    float* m_primary = nullptr;  // one allocation of the hop buffers
    float* m_noiseEstimate = nullptr;
    float* m_gate = nullptr;
    float* m_reference = nullptr;
    CTdoaEstimator* m_tdoa = nullptr;
    float m_filterMs = 0.0f;
    CEchoPathFilter* m_filter = nullptr;
    CIirFilter* m_calibrationLow1 = nullptr;
    CIirFilter* m_calibrationLow2 = nullptr;
    float* m_low1 = nullptr;
    float* m_low2 = nullptr;
    float m_energyFloor = 0.0f;
    ULONG m_calibrationOn = 1;
    LONG m_calibrationCount = 0;
    float m_calibrationGain = 1.0f;
    float m_energy1 = 0.0f;
    float m_energy2 = 0.0f;
    LONG m_calibrationState = 0;
    LONG m_valid = 0;
};
