// The spectral post-filter of environmental noise cancellation. Per frame it takes the power
// spectrum of the cleaned primary signal and of the noise reference, tracks both on the band
// scale by minimum statistics, and judges speech present in a band when the primary stands out
// of its own noise floor and, above all, when its transient power exceeds the reference's by a
// ratio. The gain (a Wiener-like gain weighted by the absence probability) is expanded to bins,
// shaped by a comb on the harmonics of voiced speech, averaged over two frames and smoothed
// across bins.
#pragma once

#include "driver/voice/band_gain.h"

class CEncPostFilter : public CBandGain {
public:
    CEncPostFilter(float frameMs, float hopMs, ULONG rate);
    ~CEncPostFilter() override;

    LONG UpdateSnr(const float* x, const float* aux) override;
    LONG UpdateNoise(const float* x, const float* aux) override;
    LONG ComputeGain() override { return 0; }
    void GetGain(float* out) override;
    void Reset() override;

    void SetFloors(float f1, float f2, float f3);
    void SetNoiseDominant(LONG on) { m_noiseDominant = on; }
    // The primary bin power of the frame, read by the harmonic search.
    float* PrimarySpectrum() { return m_primarySpectrum; }

    LONG Voiced() const { return m_voiced; }
    LONG LowGainCount() const { return m_lowGainCount; }
    float FundamentalHz() const { return m_f0; }

private:
    void EstimateAbsence();
    void ProtectHarmonics(float* g);

    float m_noiseAlpha = 0.85f;
    float* m_absenceCopy = nullptr;  // one allocation of the band and bin arrays
    float* m_primaryExcess = nullptr;
    float* m_referenceExcess = nullptr;
    float* m_referencePower = nullptr;
    float* m_primaryPower = nullptr;
    float* m_ratioHighBand = nullptr;
    float* m_bandFloor = nullptr;
    float* m_binFloor = nullptr;
    float* m_binGain = nullptr;
    float* m_binGainAvg = nullptr;
    float* m_primarySpectrum = nullptr;
    float* m_harmonicMask = nullptr;
    float* m_binWork = nullptr;
    float* m_copy = nullptr;
    LONG m_noiseDominant = 1;
    CMinStatTracker* m_primaryTracker = nullptr;
    CMinStatTracker* m_referenceTracker = nullptr;
    float m_bandWindow[3] = {0.25f, 0.5f, 0.25f};
    float m_binWindow[3] = {0.1f, 0.8f, 0.1f};
    float m_ratioLowLow = 3.0f;
    float m_ratioLowHigh = 2.0f;
    LONG m_band500 = 0, m_band2000 = 0, m_band3400 = 0, m_band4000 = 0;
    LONG m_bin100 = 0, m_bin500 = 0, m_bin2000 = 0, m_bin4000 = 0;
    LONG m_snrBandStart = 6, m_snrBandEnd = 0;
    LONG m_topBand = 0;
    LONG m_groups = 18;
    float m_groupRatio[22] = {};
    float m_groupPresence[22] = {};
    float m_groupLow = 2.0f;
    float m_groupHigh[22] = {};
    LONG m_lowGainCount = 0;
    float m_maxHarmonicFreq = 1250.0f;
    float m_binsPerHz = 0.0f;
    float m_harmonicDecay = 0.915f;
    LONG m_maxHarmonics = 15;
    LONG m_candidateHarmonics[151] = {};
    float m_candidates[151] = {};
    // Each candidate's harmonics up to the search's top frequency (at most 15): their bins, and
    // the weight of the h-th harmonic, computed once.
    LONG m_harmonicBins[151][15] = {};
    LONG m_harmonicCounts[151] = {};
    float m_harmonicWeights[15] = {};
    float m_candidateSums[151] = {};
    LONG m_voiced = 0;
    float m_f0 = 0.0f;
};
