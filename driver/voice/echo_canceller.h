// Acoustic echo cancellation on one microphone (the engine's mode 1, and twice inside the
// array canceller). Per hop it optionally compensates the echo delay, pre-emphasises both
// signals, models the echo path with a 32 ms normalised-LMS filter that adapts only while the
// far end talks (CFarEndDetector: an envelope against a slowly rising floor) and slows down
// while the near end talks, de-emphasises, suppresses the residual echo in the spectrum with a
// minima-controlled estimator that takes the echo estimate as an extra noise share, and ends
// with the voice level control.
#pragma once

#include <cmath>

#include "driver/voice/echo_delay_estimator.h"
#include "driver/voice/echo_path_filter.h"
#include "driver/voice/frame_processor.h"
#include "driver/voice/spectral_gain.h"
#include "driver/voice/voice_agc.h"

class CFarEndDetector {
public:
    CFarEndDetector(ULONG bandRate, float fullScale);
    // 1 while the far end is active.
    LONG Update(float sample);
    // Updates on n samples; gate[i] is 1 where the far end is active after sample i, else 0.
    void Gate(const float* x, float* gate, LONG n);
    // Gate on the samples sample(0) ... sample(n - 1), taken in order: a caller that prepares
    // each sample as it goes runs that work beside the followers' recursions.
    template <typename Sample>
    void GateEach(LONG n, float* gate, Sample sample);
    LONG State() const { return m_state; }

private:
    float m_levelDecay;
    float m_floorDecay;
    float m_floorRise = 0.999908f;
    float m_onRatio = 2.0f;
    float m_offRatio = 1.414f;
    float m_offset;
    float m_level = 0.0f;
    float m_floorEnvelope;
    float m_floor;
    LONG m_state = 0;
};

template <typename Sample>
void CFarEndDetector::GateEach(LONG n, float* gate, Sample sample) {
    // The followers run in locals: a store into the gate could otherwise be taken to change them.
    float level = m_level;
    float floorEnvelope = m_floorEnvelope;
    float floor = m_floor;
    LONG state = m_state;
    for (LONG i = 0; i < n; ++i) {
        const float a = std::fabs(sample(i));
        level = level > a ? (level - a) * m_levelDecay + a : a;
        floorEnvelope = floorEnvelope > a ? (floorEnvelope - a) * m_floorDecay + a : a;
        if (floorEnvelope >= floor)
            floor = (floor - floorEnvelope) * m_floorRise + floorEnvelope;
        else
            floor = floorEnvelope;
        if (level > floor * m_onRatio + m_offset)
            state = 1;
        else if (level < floor * m_offRatio + m_offset)
            state = 0;
        gate[i] = state ? 1.0f : 0.0f;
    }
    m_level = level;
    m_floorEnvelope = floorEnvelope;
    m_floor = floor;
    m_state = state;
}

class CEchoCanceller : public CFrameProcessor {
public:
    CEchoCanceller(CVoiceTransforms* transforms, ULONG aecMode, ULONG rate, float frameMs,
                   float hopMs, float filterMs, ULONG twoBand, float fullScale);
    ~CEchoCanceller() override;

    void Process(float* output, float* reference, float* microphone, float* unused) override;
    void SetAecMode(ULONG mode);
    void SetGainControl(ULONG on) { m_agcActive = m_agcConfigured = on; }
    void SetDelayEstimation(ULONG on);
    float EchoDelayMs() const { return m_estimatedDelay; }
    void Reset();

    // The estimation step of delay handling (also run by the array canceller).
    void EstimateDelay(const float* reference, const float* microphone);

    BOOLEAN IsValid() const { return m_valid != 0; }
    ULONG AecMode() const { return m_aecMode; }
    LONG DelayState() const { return m_delayState; }
    void SetDelayState(LONG state) { m_delayState = state; }
    LONG DelaySamples() const { return m_delaySamples; }
    ULONG DelayEstimation() const { return m_delaySwitch; }
    void SetDelaySwitch(ULONG on) { m_delaySwitch = on; }
    CEchoPathFilter* PathFilter() { return m_pathFilter; }
    const float* EchoEstimate() const { return m_echoEstimate; }
    CVoiceAgc* Agc() { return m_agc; }
    ULONG GainControlActive() const { return m_agcActive; }

private:
    void PostFilter(float* output);

    ULONG m_aecMode = 0;
    CFarEndDetector* m_detector = nullptr;
    CEchoPathFilter* m_pathFilter = nullptr;
    float* m_gate = nullptr;
    CVoiceAgc* m_agc = nullptr;
    CMcraAuxEstimator* m_estimator = nullptr;
    float* m_work = nullptr;  // one allocation of the arrays below
    float* m_errorHistory = nullptr;
    float* m_echoHistory = nullptr;
    float* m_overlapAdd = nullptr;
    float* m_errorPower = nullptr;
    float* m_echoPower = nullptr;
    float* m_gain = nullptr;
    float* m_window = nullptr;
    float* m_re = nullptr;
    float* m_im = nullptr;
    float* m_echoEstimate = nullptr;
    float m_preReference = 0.0f;
    float m_preMicrophone = 0.0f;
    float m_deOutput = 0.0f;
    float m_deEcho = 0.0f;
    LONG m_divergenceLimit = 0;
    LONG m_divergenceNext = 0;
    ULONG m_agcActive = 0;
    ULONG m_agcConfigured = 0;
    CEchoDelayEstimator* m_delayEstimator = nullptr;
    CDelayLine* m_delayLine = nullptr;
    float* m_referenceInUse = nullptr;
    float m_estimatedDelay = 0.0f;
    ULONG m_delaySwitch = 0;
    LONG m_delayState = 0;
    LONG m_delaySamples = 0;
    LONG m_valid = 0;
};
