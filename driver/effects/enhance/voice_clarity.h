// Voice clarity: the mixing buses' dialogue-enhancement stage. On stereo material it extracts
// the voice in the middle of the image with a short-time spectral estimator, follows how strong
// that voice is against the rest of the mix and adds it back to both channels with a slowly
// adapting gain, together with a band-limited, presence-lifted copy of the mid signal. On 5.1
// and 7.1 material it lifts and equalises the centre channel. A second, independent stage (the
// second level) is a spectral noise reducer on the two output channels.
//
// A block engine created through CreateVoiceClarity: 256-sample hops at the stream rate (at 8
// and 16 kHz 64 and 128), converted to 48 kHz at 96 and 192 kHz (with the band above 24 kHz
// kept aside) and to 44.1 kHz at 11.025 and 22.05 kHz. Everything it needs is built when it is
// formatted; an engine that could not build all of it is bypassed (the factory then gives none
// and the bus plays dry). Processing allocates nothing.
#pragma once

#include "driver/effects/enhance/iir_section.h"
#include "driver/engine/blocks/block_processor.h"

class CVoiceSpectralProcessor;

// The control interface the engine keeps; entry order is fixed.
struct IVoiceClarity {
    virtual LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) = 0;
    virtual void SetLevel(LONG level) = 0;
    // 0 turns the second stage off.
    virtual void SetSecondLevel(LONG level) = 0;
    virtual LONG GetLevel() = 0;
    virtual LONG GetSecondLevel() = 0;
    virtual LONG Process(float* const* outputs, LONG outputCount, float* const* inputs,
                         LONG inputCount, LONG frames) = 0;
    // Frees the engine's own state, runs the base's destructor and releases the memory.
    virtual void Destroy() = 0;

protected:
    ~IVoiceClarity() = default;
};

class CVoiceClarity : public CBlockProcessor, public IVoiceClarity {
public:
    static constexpr LONG kMaxLevel = 10;
    static constexpr LONG kWorkLength = 1024;  // floats per work buffer, the largest hop and more

    // Constructed in DspAlloc memory with (rate, nominal block 256, channels in, channels out,
    // scale 32768): sets its defaults (level 5, second stage off) and formats itself.
    CVoiceClarity(ULONG sampleRate, LONG nominalBlock, LONG inputChannels, LONG outputChannels,
                  float scale);

    LONG SetFormat(ULONG rate, LONG inputChannels, LONG outputChannels, LONG blockHint) override;
    void SetLevel(LONG level) override;
    void SetSecondLevel(LONG level) override;
    LONG GetLevel() override;
    LONG GetSecondLevel() override;
    LONG Process(float* const* outputs, LONG outputCount, float* const* inputs, LONG inputCount,
                 LONG frames) override;
    void Destroy() override;

    ULONG IsValid() const { return m_valid; }
    ULONG GetProcessingRate() const { return m_processingRate; }
    LONG GetHop() const { return m_hop; }
    LONG GetFrame() const { return m_frame; }
    LONG GetFftLength() const { return m_fftLength; }
    float GetTrackerGain() const { return m_trackerGain; }
    float GetTrackerMinimum() const { return m_trackerMin; }
    float GetTrackerMaximum() const { return m_trackerMax; }
    float GetVoiceGain() const { return m_voiceGain; }
    float GetEnhancedMidGain() const { return m_enhancedMidGain; }
    float GetCentreGain() const { return m_centreGain; }
    float GetPeakGain() const { return m_peakGain[0]; }
    const CVoiceSpectralProcessor* GetSecondStage(LONG channel) const { return m_second[channel]; }

protected:
    ~CVoiceClarity() override;
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override;
    void PrepareState() override;

private:
    void FreeParts();
    bool BuildParts();
    void SetupPeakFilters();
    void PeakCoefficients(LONG filter);
    void ResetState();
    void ProcessVoice(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG n);
    void ProcessSecondStage(float* const* outputs, LONG outputCount, float* const* inputs,
                            LONG inputCount, LONG n);
    void TrackVoiceLevel(const float* mid, const float* voice, LONG n);
    void RunPeaks(float* x, LONG n);

    ULONG m_valid = 1;
    float m_powerFloor = 0.0f;
    LONG m_hop = 256;
    LONG m_frame = 512;
    LONG m_fftLength = 1024;
    LONG m_overlap = 256;
    float* m_work = nullptr;  // ten buffers of kWorkLength
    float* m_voice = nullptr;
    float* m_mid = nullptr;
    float* m_side = nullptr;
    float* m_leftOut = nullptr;
    float* m_rightOut = nullptr;
    float* m_enhanced = nullptr;
    float* m_leftDelay = nullptr;
    float* m_rightDelay = nullptr;
    float* m_leftSum = nullptr;
    float* m_rightSum = nullptr;
    float m_midSideScale = 0.0f;
    float m_downmixScale = 0.0f;
    float m_enhancedMidGain = 0.0f;
    float m_directGain = 1.0f;
    float m_trackerMax = 0.0f;
    CVoiceSpectralProcessor* m_extractor = nullptr;
    enhance::IirSection* m_highPass = nullptr;
    enhance::IirSection* m_bandPass = nullptr;
    enhance::IirSection* m_peaks[2] = {};
    float m_peakOmega[2] = {};
    float m_peakGain[2] = {};
    float m_peakQ[2] = {};
    float m_peakB[2][3] = {};
    float m_peakA[2][3] = {};
    float m_maxLevel = 10.0f;
    float m_centreGain = 1.0f;
    float m_voiceGain = 0.0f;
    LONG m_level = 5;
    ULONG m_enabled = 1;
    float m_rate16 = 0.0f;
    float m_rate = 0.0f;
    float m_downStep = 1.0f;
    float m_upStep = 1.0f;
    float m_trackedRatio = -10.0f;
    float m_trackerThreshold = -10.0f;
    float m_trackerMin = 0.0f;
    float m_trackerGain = 0.0f;
    float m_energy[2] = {};
    ULONG m_trackerEnabled = 1;
    ULONG m_secondStageOn = 0;
    CVoiceSpectralProcessor* m_second[2] = {};
    LONG m_secondLevel = 0;
};
