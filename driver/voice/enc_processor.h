// Two-microphone environmental noise cancellation (the engine's mode 5). The first microphone is
// the one nearer the mouth. Per hop:
//   1. both channels are pre-emphasised;
//   2. a short blocking filter predicts the second microphone from the first while the first
//      clearly dominates (near speech); its error is a noise reference without the talker;
//   3. a long noise-cancelling filter predicts the delayed first microphone from that reference
//      in hops where the first microphone is not much stronger than the reference; its error is
//      the cleaned voice;
//   4. both are de-emphasised, and a spectral post-filter driven by both removes what is left.
// The blocking filter starts from a measured response of the headset's speech path and is put
// back on it when it drifts away (a once-per-second check).
#pragma once

#include "driver/voice/echo_path_filter.h"
#include "driver/voice/enc_post_filter.h"
#include "driver/voice/frame_processor.h"

// The blocking-stage reference response (24 taps, time order) of a mode at a processing rate.
const float* EncReferenceResponse(LONG mode, ULONG rate);

class CEncProcessor : public CFrameProcessor {
public:
    CEncProcessor(CVoiceTransforms* transforms, ULONG rate, float frameMs, float hopMs,
                  ULONG twoBand, float fullScale);
    ~CEncProcessor() override;

    void Process(float* output, float* input0, float* input1, float* input2) override;
    void SetReferenceMode(LONG mode);
    float GetOutputLevelDb() const;

    BOOLEAN IsValid() const { return m_success != 0; }
    LONG NoiseDominant() const { return m_noiseDominantFlag; }
    CEncAdaptiveFilter* BlockStage() { return m_blockStage; }
    CEncAdaptiveFilter* CancelStage() { return m_cancelStage; }
    CEncPostFilter* PostFilterObject() { return m_postFilter; }

private:
    // The input filters of one hop (enc_input_pass.h): the blocking stage's input and desired
    // signal, and the envelopes of the control's band-passes.
    void FilterInputs(const float* input0, const float* input1);
    // The blocking stage's weight per sample from the two envelopes.
    void UpdateBlockWeights();
    void DelayDesired();
    void UpdateCancelControl(const float* desired, const float* reference);
    void UpdateNoiseDominance();
    void PostFilter(float* out, const float* reference);
    void Analyse(const float* hop, float* history, float* re, float* im, float* power);

    CEncPostFilter* m_postFilter = nullptr;
    float* m_referenceHistory = nullptr;  // one allocation of the frame arrays
    float* m_primaryHistory = nullptr;
    float* m_primaryPower = nullptr;
    float* m_referencePower = nullptr;
    float* m_window = nullptr;
    float* m_postGain = nullptr;
    float* m_outTail = nullptr;
    float* m_primaryRe = nullptr;
    float* m_primaryIm = nullptr;
    float* m_referenceRe = nullptr;
    float* m_referenceIm = nullptr;
    LONG m_noiseDominantFlag = 1;
    LONG m_bin200 = 0;
    LONG m_bin1500 = 0;
    float m_primaryBandPower = 0.0f;
    float m_referenceBandPower = 0.0f;
    float m_tinyFloor = 1e-6f;
    float m_levelFactor = 1.0f;
    float m_cancelEnergyPrev = 0.0f;
    float m_referenceEnergyPrev = 0.0f;
    float m_cancelEnergySmooth = 0.0f;
    float m_referenceEnergySmooth = 0.0f;
    CEncAdaptiveFilter* m_cancelStage = nullptr;
    CIirFilter* m_bandFilter0 = nullptr;
    CIirFilter* m_bandFilter1 = nullptr;
    float* m_primaryEnvelope = nullptr;  // per sample of the hop
    float* m_secondaryEnvelope = nullptr;
    float m_preState1 = 0.0f;
    float m_preState0 = 0.0f;
    float m_deState0 = 0.0f;
    float m_deState1 = 0.0f;
    float m_stage2Threshold = 4.0f;
    float m_fastCoef = 0.0f;
    float m_slowCoef = 0.0f;
    float m_envSecondary = 0.0f;
    float m_envPrimary = 0.0f;
    float m_ratioHigh = 2.828f;
    float m_ratioLow = 1.414f;
    CEncAdaptiveFilter* m_blockStage = nullptr;
    float* m_noiseRef = nullptr;
    LONG m_referenceMode = 1;
};
