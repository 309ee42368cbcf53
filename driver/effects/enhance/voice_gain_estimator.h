// One real gain per frequency bin and frame for the voice spectral processor: a Wiener gain
// from a decision-directed a-priori SNR, weighted by a soft speech-presence probability and kept
// above a gain floor.
// - Noise mode: the noise power comes from a minimum-statistics tracker run on a power spectrum
//   smoothed along frequency (at 8 and 16 kHz on bands instead of bins); bins up to 8 kHz are
//   processed, bins above pass.
// - Centre mode: a bin counts as voice while the mid power clearly exceeds the side power, and
//   the noise is the smoothed mid power held at its floor while voice is present; bins up to
//   3.4 kHz are processed, bins above are held at the floor.
// CVoiceCenterEstimator, the voice extractor of voice clarity, raises the ratio thresholds and
// smooths the gains below 500 Hz over time. All memory is taken at construction; a failure
// leaves the valid flag 0.
#pragma once

#include "platform/kernel/ntdef.h"

class CVoiceNoiseTracker;
class CVoiceBandSmoother;

// out[i] = a[i] / max(b[i], floor).
void RatioWithFloor(const float* a, const float* b, float* out, float floor, LONG n);

class CVoiceGainEstimator {
public:
    enum Mode : ULONG { kNoise = 0, kCenter = 1 };
    static constexpr LONG kFirstBin = 2;

    CVoiceGainEstimator(ULONG mode, LONG fftLength, LONG rate, LONG hop, float scale);
    virtual ~CVoiceGainEstimator();
    CVoiceGainEstimator(const CVoiceGainEstimator&) = delete;
    CVoiceGainEstimator& operator=(const CVoiceGainEstimator&) = delete;

    void Reset();
    // Centre mode only: every bin's lower and upper mid/side ratio thresholds.
    void SetThresholds(float lower, float upper);
    // At least 0.01.
    void SetGainFloor(float floor);
    // One frame from the power spectra (bins values; the second only in centre mode); leaves
    // the output gains for the caller.
    virtual void ProcessFrame(const float* power1, const float* power2);

    ULONG IsValid() const { return m_valid; }
    const float* OutputGains() const { return m_outputGain; }
    LONG GetEndBin() const { return m_end; }
    LONG GetBinCount() const { return m_bins; }
    float GetGainFloor() const { return m_gainFloor; }
    const float* PresenceProbability() const { return m_presence; }
    const float* AbsenceProbability() const { return m_absence; }
    const float* PrioriSnr() const { return m_priori; }

protected:
    // Run after the gains of a frame are set; the centre estimator smooths its low band there.
    virtual void AfterGains() {}

    ULONG m_valid = 1;
    ULONG m_mode = kNoise;
    LONG m_fftLength = 0;
    LONG m_bins = 0;
    LONG m_end = 0;
    LONG m_rate = 0;
    float* m_outputGain = nullptr;

private:
    void SmoothPower(const float* power);
    void Indicators(const float* power2);

    float m_powerFloor = 0.0f;
    float m_gainFloor = 0.1f;
    LONG m_bin1000 = 0;
    LONG m_bin3400 = 0;
    float* m_block = nullptr;
    // Per processed bin (or band).
    float* m_noise = nullptr;
    float* m_previousSnr = nullptr;
    float* m_priori = nullptr;
    float* m_presence = nullptr;
    float* m_absence = nullptr;
    float* m_wienerGain = nullptr;
    float* m_smoothed = nullptr;
    float* m_indicator = nullptr;
    float* m_snr = nullptr;
    float* m_gainFloors = nullptr;
    // Per bin.
    float* m_floor = nullptr;
    float* m_workGain = nullptr;
    // Centre mode.
    float* m_lower = nullptr;
    float* m_upper = nullptr;
    float* m_numerator = nullptr;
    float* m_denominator = nullptr;
    float* m_smoothedMid = nullptr;
    float* m_midFloor = nullptr;
    float* m_smoothedSide = nullptr;
    float* m_sideFloor = nullptr;
    // Noise mode.
    CVoiceNoiseTracker* m_tracker = nullptr;
    CVoiceBandSmoother* m_bands = nullptr;
};

class CVoiceCenterEstimator : public CVoiceGainEstimator {
public:
    CVoiceCenterEstimator(LONG fftLength, LONG rate, LONG hop, float scale);
    ~CVoiceCenterEstimator() override;

    void Reset();
    LONG GetBin500() const { return m_bin500; }

protected:
    void AfterGains() override;

private:
    float* m_smoothedGains = nullptr;
    LONG m_bin500 = 0;
};
