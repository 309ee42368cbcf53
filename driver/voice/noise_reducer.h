// Single-microphone noise reduction (the engine's mode 3): a square-root Hann STFT with 50 %
// overlap, the presence-weighted log-spectral-amplitude gain of a minima-controlled noise
// estimator in every bin, and overlap-add resynthesis with the same window. The first hop after
// creation is silent; from the second on the output follows the input by one hop of overlap on
// top of the frame base's hop.
#pragma once

#include "driver/voice/frame_processor.h"
#include "driver/voice/spectral_gain.h"

class CNoiseReducer : public CFrameProcessor {
public:
    CNoiseReducer(CVoiceTransforms* transforms, ULONG rate, float frameMs, float hopMs,
                  ULONG twoBand, float fullScale);
    ~CNoiseReducer() override;

    void Process(float* output, float* input0, float* input1, float* input2) override;

    BOOLEAN IsValid() const { return m_valid != 0; }
    const CMcraEstimator* Estimator() const { return m_mcra; }

private:
    float* m_window = nullptr;  // one allocation: window, re, im, history, tail, power, gain
    float* m_history = nullptr;
    float* m_tail = nullptr;
    CMcraEstimator* m_mcra = nullptr;
    LONG m_valid = 0;
    float* m_re = nullptr;
    float* m_im = nullptr;
    float* m_power = nullptr;
    float* m_gain = nullptr;
};
