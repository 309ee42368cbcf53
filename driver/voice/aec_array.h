// Echo cancellation with beamforming (the engine's mode 0): one echo canceller per microphone,
// fed by the same far-end reference, then the end-fire or broadside beamformer on the two
// echo-free signals, and one spectral post-filter whose gain is the smaller of a residual-echo
// gain and the beamformer's noise gain in each bin.
#pragma once

#include "driver/voice/beam_ref_estimator.h"
#include "driver/voice/broadside_beamformer.h"
#include "driver/voice/echo_canceller.h"
#include "driver/voice/endfire_beamformer.h"

class CAecArray : public CFrameProcessor {
public:
    CAecArray(CVoiceTransforms* transforms, ULONG endfire, ULONG aecMode, ULONG rate, float frameMs,
              float hopMs, float filterMs, float spacingMm, ULONG twoBand, float fullScale);
    ~CAecArray() override;

    void Process(float* output, float* reference, float* first, float* second) override;
    void SetBeamCriteria(ULONG criterion);
    void SetAecMode(ULONG mode);
    void SetDelayEstimation(ULONG on) { m_delaySwitch = on; }
    void SetParameter(ULONG value);
    void SetCalibration(ULONG on);
    float EchoDelayMs() const {
        return m_canceller1 != nullptr ? m_canceller1->EchoDelayMs() : 0.0f;
    }

    BOOLEAN IsValid() const { return m_valid != 0; }
    CEchoCanceller* Canceller(int i) { return i == 0 ? m_canceller1 : m_canceller2; }
    CBeamformerBase* Beamformer() {
        return m_endfire != nullptr ? static_cast<CBeamformerBase*>(m_endfire)
                                    : static_cast<CBeamformerBase*>(m_broadside);
    }
    CBroadsideBeamformer* Broadside() { return m_broadside; }
    // What the module was built with: the microphone spacing and which beamformer steers.
    float SpacingMm() const { return m_spacing; }
    ULONG EndfireFlag() const { return m_endfireFlag; }
    CBeamRefEstimator* NoiseEstimator() { return m_noiseEstimator; }
    // The combined gain rule, for one bin.
    static float CombinedGain(float echoGain, float noiseGain) {
        return echoGain < noiseGain ? echoGain : noiseGain;
    }

private:
    void Analyse(const float* hop, float* history, float* power);
    void CombinedPostFilter(float* output);

    CEchoCanceller* m_canceller1 = nullptr;
    CEchoCanceller* m_canceller2 = nullptr;
    CBroadsideBeamformer* m_broadside = nullptr;
    CEndfireBeamformer* m_endfire = nullptr;
    CMcraAuxEstimator* m_echoEstimator = nullptr;
    CBeamRefEstimator* m_noiseEstimator = nullptr;
    ULONG m_aecMode = 0;
    float m_spacing = 0.0f;
    ULONG m_endfireFlag = 1;
    float* m_work = nullptr;  // one allocation of the arrays below
    float* m_cancelled1 = nullptr;
    float* m_cancelled2 = nullptr;
    float* m_referenceCopy = nullptr;
    float* m_history1 = nullptr;
    float* m_historyEcho = nullptr;
    float* m_historyBeam = nullptr;
    float* m_overlapAdd = nullptr;
    float* m_power1 = nullptr;
    float* m_powerEcho = nullptr;
    float* m_powerBeam = nullptr;
    float* m_gain1 = nullptr;
    float* m_gain2 = nullptr;
    float* m_window = nullptr;
    float* m_re = nullptr;
    float* m_im = nullptr;
    ULONG m_delaySwitch = 0;
    CDelayLine* m_delayLine = nullptr;
    LONG m_valid = 0;
};
