// What the voice estimator's noise mode needs: a running estimate of the stationary noise power
// per frequency bin, and a frequency-smoothed power spectrum to feed it.
// - CVoiceNoiseTracker: minimum statistics with optimal recursive smoothing (after R. Martin):
//   the minimum of the smoothed power is searched over eight sub-windows and the noise follows it.
// - SmoothAcrossBins: a symmetric FIR smoothing of a power spectrum along frequency.
// - CVoiceBandSmoother: at 8 and 16 kHz, a band analysis at full resolution at low frequencies
//   and octave-wise coarser above, with its expansion from band values back to bins.
// All memory is taken at construction; a failure leaves the valid flag 0.
#pragma once

#include "platform/kernel/ntdef.h"

// The smoothing kernels, symmetric, listed whole: the 3-tap identity, then 7, 15 and 31 taps.
struct SmoothingKernel {
    const float* taps;
    LONG length;
};
SmoothingKernel GetSmoothingKernel(LONG index);  // 0 to 3; index 0 is the identity

// out[i] = in[i] for i < h and i >= count - h; the (2h + 1)-tap kernel in between.
void SmoothAcrossBins(float* out, const float* in, const float* kernel, LONG h, LONG count);

class CVoiceNoiseTracker {
public:
    static constexpr LONG kFirstBin = 2;
    static constexpr LONG kSubWindows = 8;

    CVoiceNoiseTracker(LONG bins, float hopMilliseconds, float scale);
    ~CVoiceNoiseTracker();
    CVoiceNoiseTracker(const CVoiceNoiseTracker&) = delete;
    CVoiceNoiseTracker& operator=(const CVoiceNoiseTracker&) = delete;

    // One frame of the smoothed power spectrum (bins values). The first frame only starts the
    // estimate.
    void Process(const float* y);

    ULONG IsValid() const { return m_valid; }
    const float* Noise() const { return m_noise; }
    const float* Smoothed() const { return m_smoothed; }
    const float* PosteriorSnr() const { return m_snr; }
    LONG GetSubWindowLength() const { return m_subWindowLength; }

private:
    void Update(const float* y);

    ULONG m_valid = 1;
    ULONG m_initialised = 0;
    LONG m_bins = 0;
    float m_hopMilliseconds = 0.0f;
    float* m_block = nullptr;  // P, gamma and N, one allocation
    float* m_smoothed = nullptr;
    float* m_snr = nullptr;
    float* m_noise = nullptr;
    float m_alphaMax = 0.98f;
    float m_alphaCorrection = 0.98f;
    LONG m_subWindowLength = 0;
    LONG m_frameInSubWindow = 0;
    LONG m_subWindow = 0;
    float m_powerFloor = 0.0f;
    float* m_minima[kSubWindows] = {};
    ULONG* m_localMinimum = nullptr;
    ULONG* m_pending = nullptr;
};

class CVoiceBandSmoother {
public:
    CVoiceBandSmoother(LONG rate, LONG fftLength);
    ~CVoiceBandSmoother();
    CVoiceBandSmoother(const CVoiceBandSmoother&) = delete;
    CVoiceBandSmoother& operator=(const CVoiceBandSmoother&) = delete;

    // Band values from the bins (bins = FFT/2 + 1 values).
    void Analyse(float* out, const float* in);
    // Bin values from the band values.
    void ExpandToBins(float* out, const float* in) const;

    ULONG IsValid() const { return m_valid; }
    LONG GetBandCount() const { return m_bandCount; }

private:
    ULONG m_valid = 1;
    LONG m_divisor = 0;
    LONG m_levels = 0;
    LONG m_firstWidth = 0;
    LONG m_directBands = 0;  // bands copied straight from bins 0 .. 15
    float* m_work = nullptr;
    LONG m_bandsPerLevel = 8;
    LONG m_fftLength = 0;
    LONG m_bins = 0;
    LONG m_bandCount = 0;
    LONG m_rate = 0;
    LONG m_halfWidth = 0;
};
