// The short-time Fourier frame of voice clarity: each hop of samples becomes a windowed,
// zero-padded spectrum, a gain estimator gives one real gain per bin, and the block is
// resynthesised by weighted overlap-add with the same square-root Hann window. The output lags
// the input by the overlap (frame - hop).
// - Noise mode: one input; the estimator tracks that input's stationary noise and attenuates it.
// - Centre mode (InitCenterMode): two inputs, mid and side; what is strong in the mid and weak
//   in the side, the voice in the middle of a stereo image, is kept.
// One allocation holds every array; processing allocates nothing.
#pragma once

#include "driver/effects/enhance/real_fft_plan.h"
#include "platform/kernel/ntdef.h"

class CVoiceGainEstimator;
class CVoiceCenterEstimator;

class CVoiceSpectralProcessor {
public:
    enum Mode : ULONG { kNoise = 0, kCenter = 1 };

    // Noise mode (mode 0) builds its estimator here; centre mode waits for InitCenterMode.
    CVoiceSpectralProcessor(ULONG mode, LONG rate, LONG fftLength, LONG frame, LONG hop,
                            float scale);
    ~CVoiceSpectralProcessor();
    CVoiceSpectralProcessor(const CVoiceSpectralProcessor&) = delete;
    CVoiceSpectralProcessor& operator=(const CVoiceSpectralProcessor&) = delete;

    // Makes a centre-mode processor in place of a default-constructed one: its centre estimator,
    // a -20 dB floor, cleared state.
    static CVoiceSpectralProcessor* CreateCenterMode(LONG rate, LONG fftLength, LONG frame,
                                                     LONG hop, float scale);

    // Gain floor -max(6, level) dB.
    void SetFloorLevel(float level);
    void Reset();
    void ResetAll();
    // One hop: output and inputs hold hop samples; input2 only in centre mode.
    void Process(float* output, const float* input1, const float* input2);

    ULONG IsValid() const { return m_valid; }
    float GetGainFloor() const { return m_gainFloor; }
    LONG GetOverlap() const { return m_overlap; }
    const CVoiceGainEstimator* Estimator() const { return m_estimator; }

private:
    void InitCenterMode();
    void Analyse(float* spectrum, float* history, const float* input, float* power);

    ULONG m_valid = 1;
    ULONG m_mode = kNoise;
    CVoiceGainEstimator* m_estimator = nullptr;
    CVoiceCenterEstimator* m_center = nullptr;
    float m_scale = 32768.0f;
    LONG m_rate = 0;
    LONG m_fftLength = 0;
    LONG m_frame = 0;
    LONG m_hop = 0;
    LONG m_bins = 0;
    LONG m_overlap = 0;
    float* m_block = nullptr;
    float* m_power1 = nullptr;
    float* m_power2 = nullptr;
    float* m_window = nullptr;
    // The frames and their packed half spectra (RealFftPlan), one per input.
    float* m_spectrum1 = nullptr;
    float* m_spectrum2 = nullptr;
    float* m_tail = nullptr;
    float* m_history1 = nullptr;
    float* m_history2 = nullptr;
    LONG m_blockLength = 0;
    float m_gainFloor = 0.0f;
    enhance::RealFftPlan m_fft;
};
