// Adaptive volume: the render mixer's loudness leveller, used in place of the smart volume while
// it is switched on. It measures the programme's loudness (K-weighted, in 10 ms frames) as
// momentary (400 ms), short-term (3 s) and gated integrated loudness, notices onsets and long
// quiet stretches, and moves one gain common to all channels slowly (6 dB/s, 3 dB/s back to
// unity after a long low-dynamics stretch) so that the integrated loudness approaches the
// target: level 0 to 100 stands for -37 to -17 dB, level 70 for -23 dB. The signal is delayed by
// three frames, so the gain of each frame is decided with two frames of look-ahead.
//
// A block engine at the stream rate on 256-sample blocks, created through CreateAdaptiveVolume.
// Its analysis buffers are built when it is formatted; an engine that cannot build them is
// bypassed (the factory then gives none and the mixer keeps the plain output). Processing
// allocates nothing.
#pragma once

#include "driver/effects/enhance/loudness_primitives.h"
#include "driver/engine/blocks/block_processor.h"

// The control interface the engine keeps; entry order is fixed.
struct IAdaptiveVolume {
    virtual LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) = 0;
    // Level 0 to 100: target level x 0.2 - 37 dB.
    virtual void SetLevel(float level) = 0;
    virtual void SetCurve(ULONG curve) = 0;
    virtual float GetLevel() = 0;
    virtual ULONG GetCurve() = 0;
    virtual LONG Process(float* const* outputs, LONG outputCount, float* const* inputs,
                         LONG inputCount, LONG frames) = 0;
    virtual void Destroy() = 0;

protected:
    ~IAdaptiveVolume() = default;
};

class CAdaptiveVolume : public CBlockProcessor, public IAdaptiveVolume {
public:
    static constexpr LONG kLookAhead = 2;  // frames
    static constexpr LONG kMomentaryWindow = 40;
    static constexpr LONG kShortTermWindow = 300;
    static constexpr LONG kLerWindow = 100;
    static constexpr LONG kGateWindow = 1000;
    static constexpr LONG kHistory = kLookAhead + kGateWindow;  // H
    static constexpr LONG kRowWidth = 8;

    // Constructed in DspAlloc memory with (rate, nominal block 256, channels in, channels out,
    // scale 32768): target -23 dB, standard curve, formatted for the rate.
    CAdaptiveVolume(ULONG sampleRate, LONG nominalBlock, LONG inputChannels, LONG outputChannels,
                    float scale);

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) override;
    void SetLevel(float level) override;
    void SetCurve(ULONG curve) override;
    float GetLevel() override;
    ULONG GetCurve() override;
    LONG Process(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                 LONG frames) override;
    void Destroy() override;

    // The gain (dB) the curve in force gives a level x (dB) for the current target.
    float GainForLevel(float x) const;

    // What the analysis last found, for tests and meters.
    LONG GetFrameLength() const { return m_frameLength; }
    LONG GetFrameCount() const { return m_frames; }
    float GetTarget() const { return m_target; }
    float GetGainDb() const { return m_gainDb; }
    float GetCurrentGain() const { return m_currentGain; }
    float GetMomentaryLoudness() const { return m_lastMomentary; }
    float GetShortTermLoudness() const { return m_lastShortTerm; }
    float GetIntegratedLoudness() const { return m_lastIntegrated; }
    LONG GetOnsetCount() const { return m_onsetCount; }
    LONG GetLowLerCount() const { return m_lowLerCount; }
    // Slots from the gate start to the analysed slot.
    LONG GetGateLength() const;

protected:
    ~CAdaptiveVolume() override;
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override;

private:
    // The fifteen frame histories, one per slot.
    enum History : LONG {
        kFramePower,
        kFrameLevel,
        kFramePeakHold,
        kMomentaryPower,
        kMomentaryLoudness,
        kMomentarySlope,
        kSlopePeakHold,
        kShortTermLoudness,
        kShortTermSlope,
        kIntegratedLoudness,
        kWeightedLer,
        kBandEnergy1,
        kHistoryCount = kBandEnergy1 + 4
    };
    enum RampTable : LONG { kUp6, kDown6, kUp3, kDown3, kRampTables };

    bool InitAnalysis(ULONG rate);
    void InitKWeighting(ULONG rate);
    void InitBandSplit(ULONG rate);
    void FreeAnalysis();
    void ResetAnalysis();
    // The block through the delay rows (the scale taken off on the way in and put back on the
    // way out), analysing each frame as it fills.
    template <bool PowerOfTwoScale>
    void ProcessFrames(float* const* outputs, float* const* inputs, LONG samples, LONG channels,
                       float scale);
    void AnalyseFrame();
    void UpdateCounters(float d);
    void CutGateAfterOnsets(float d);
    void FollowQuietStretch();
    void RefreshPeakHold();
    void ApplyGain(float** rows);
    void AdvanceSlots();
    void RebaseFrameNumbers();
    float* Slots(History h) const { return m_histories + static_cast<size_t>(h) * kHistory; }
    LONG Wrap(LONG slot) const {
        slot %= kHistory;
        return slot < 0 ? slot + kHistory : slot;
    }
    float HighestOver(History h, LONG first, LONG last) const;
    float MeanOver(History h, LONG first, LONG count) const;
    // The lowest of count slots from first (wrapping), 1 <= count <= H.
    float LowestOver(History h, LONG first, LONG count) const;
    // Multiplies the N rows by a ramp from the current gain towards target (all eight floats of
    // each row) and returns the last row's gain. table may be null (the plain law).
    float RampGainUp(float** rows, float target, const float* table) const;
    float RampGainDown(float** rows, float target, const float* table) const;
    float RampByLaw(float** rows, float target) const;
    float RampByTable(float** rows, const float* table) const;

    BiquadSection m_kStage1 = {};
    BiquadSection m_kStage2 = {};
    BiquadSection m_lowPass[kBandSplitCorners] = {};
    BiquadSection m_highPass[kBandSplitCorners] = {};

    LONG m_frameLength = 0;  // N
    LONG m_delayLength = 0;  // D = 4 N rows
    float* m_delay = nullptr;
    float** m_rows = nullptr;
    float* m_mono = nullptr;
    float* m_bands[4] = {};
    float* m_histories = nullptr;
    float* m_ramps[kRampTables] = {};
    float* m_analysisMemory = nullptr;
    LONG m_gainPosition = 0;
    LONG m_analysisPosition = 0;
    LONG m_writePosition = 0;
    LONG m_outputPosition = 0;

    LONG m_s = 0;  // gate start slot
    LONG m_cPrev = 0;
    LONG m_c = 0;  // the analysed slot
    LONG m_wPrev = 0;
    LONG m_w = 0;  // the newest slot
    LONG m_gateStartFrame = 0;
    LONG m_quietRestartFrame = 0;
    LONG m_lastPeakFrame = 0;
    LONG m_frameOfC = 0;

    LONG m_frames = 0;  // F
    LONG m_nonRising = 0;
    LONG m_onsetCount = 0;
    LONG m_quietCount = 0;
    float m_deficitSum = 0.0f;
    LONG m_quietestSlot = -1;
    float m_quietestValue = 0.0f;
    float m_currentGain = 1.0f;
    float m_gainDb = 0.0f;
    LONG m_lowLerCount = 0;
    float m_preOnsetLevel = 0.0f;
    ULONG m_signReset = 0;
    ULONG m_curve = 0;
    float m_target = -23.0f;  // dB

    float m_lastMomentary = kSilenceDb;
    float m_lastShortTerm = kSilenceDb;
    float m_lastIntegrated = kSilenceDb;
};
