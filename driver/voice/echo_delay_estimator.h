// How far the microphone lags the far-end reference. The estimator works at 4 kHz on frames of
// 1024 samples (256 ms): a frame counts only when the reference is active and a normalised
// time-domain correlation over 128 shifts reaches 0.7; its lag then comes from a phase-transform
// weighted cross-correlation (GCC-PHAT) of the microphone frame against the reference segment
// that starts 32 ms earlier. The result is the median of nine accepted estimates between 1 and
// 32 ms, in whole milliseconds.
//
// CDelayLine delays a signal by a whole number of samples.
#pragma once

#include "driver/voice/frame_processor.h"

class CVoiceTransforms;

class CEchoDelayEstimator {
public:
    static constexpr LONG kFrame = 1024;
    static constexpr LONG kHistory = 128;
    static constexpr LONG kPerHop = 64;
    static constexpr LONG kHopsPerFrame = 16;
    static constexpr LONG kEstimates = 9;

    CEchoDelayEstimator(CVoiceTransforms* transforms, ULONG rate, float fullScale);
    ~CEchoDelayEstimator();
    CEchoDelayEstimator(const CEchoDelayEstimator&) = delete;
    CEchoDelayEstimator& operator=(const CEchoDelayEstimator&) = delete;

    // One input hop; returns the result in milliseconds (0 until a decision).
    float Feed(const float* reference, const float* microphone, LONG hopLength);
    void Reset();

    BOOLEAN IsValid() const { return m_success != 0; }
    LONG AcceptedCount() const { return m_count; }
    float LastEstimate() const { return m_lastDelay; }
    float GateValue() const { return m_gateValue; }

private:
    void AnalyseFrame();

    CVoiceTransforms* m_transforms;
    LONG m_decimate = 0;
    LONG m_factor = 1;
    LONG m_hop = 0;
    CIirFilter* m_referenceFilter = nullptr;
    CIirFilter* m_microphoneFilter = nullptr;
    float* m_memory = nullptr;  // one allocation of every array below
    float* m_referenceFrame = nullptr;
    float* m_microphoneFrame = nullptr;
    float* m_historyFrame = nullptr;  // 128 + 1024
    float* m_correlation = nullptr;
    float* m_micRe = nullptr;
    float* m_micIm = nullptr;
    float* m_refRe = nullptr;
    float* m_refIm = nullptr;
    float* m_micPower = nullptr;
    float* m_window = nullptr;
    float* m_work = nullptr;  // filtered hops
    LONG m_writePos = 0;
    LONG m_hopCounter = 0;
    LONG m_frameReady = 0;
    float m_estimates[kEstimates] = {};
    LONG m_count = 0;
    float m_gateThreshold = 0.7f;
    float m_activityFloor = 0.0f;
    float m_divisionFloor = 0.0f;
    float m_gateValue = 0.0f;
    LONG m_lag = 0;
    float m_lastDelay = 0.0f;
    float m_result = 0.0f;
    ULONG m_success = 0;
};

class CDelayLine {
public:
    CDelayLine(LONG delay, LONG hop);
    ~CDelayLine();
    CDelayLine(const CDelayLine&) = delete;
    CDelayLine& operator=(const CDelayLine&) = delete;

    // Delays n (at most the hop) samples; the result is at Output() until the next call.
    const float* Run(const float* input, LONG n);
    const float* Output() const { return m_buffer; }
    BOOLEAN IsValid() const { return m_success != 0; }
    LONG Delay() const { return m_delay; }

private:
    LONG m_delay;
    LONG m_hop;
    LONG m_previous = 0;
    float* m_buffer = nullptr;
    ULONG m_success = 0;
};
