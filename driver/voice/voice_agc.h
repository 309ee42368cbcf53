// Level control of the echo canceller's output. CVoiceAgc levels the voice towards -20 dB of
// full scale in 4 ms steps (a falling level is followed more slowly than a rising one); below a
// gate 40 dB under full scale a gain above 1 decays back to 1, so pauses and noise are never
// pumped up. CPeakLimiter ends it: a look-ahead limiter at 0.85 of full scale that holds each
// peak for its look-ahead (1 ms), so the gain has nearly reached threshold / peak when the
// peak leaves the delay ring.
#pragma once

#include "platform/kernel/ntdef.h"

class CPeakLimiter {
public:
    static constexpr LONG kRingLength = 1024;

    CPeakLimiter(LONG rate, float fullScale);
    ~CPeakLimiter();
    CPeakLimiter(const CPeakLimiter&) = delete;
    CPeakLimiter& operator=(const CPeakLimiter&) = delete;

    void SetThreshold(float value) { m_threshold = value; }
    // The look-ahead follows the attack time (at most the ring less one sample).
    void SetAttack(float ms);
    void SetRelease(float ms);
    float GetThreshold() const { return m_threshold; }
    float GetAttack() const { return m_attackMs; }
    float GetRelease() const { return m_releaseMs; }
    LONG GetLookAhead() const { return m_lookAhead; }

    void Process(float* buffer, LONG n);
    BOOLEAN IsValid() const { return m_success != 0; }

private:
    float m_threshold = 0.0f;
    LONG m_lookAhead = 0;
    LONG m_hold = 0;
    float m_peak = 0.0f;
    float m_envelope = 0.0f;
    LONG m_mask = kRingLength - 1;
    LONG m_index = 0;
    float* m_ring = nullptr;
    LONG m_rate = 0;
    float m_attackMs = 1.0f;
    float m_releaseMs = 10.0f;
    float m_attackFactor = 0.0f;
    float m_releaseFactor = 0.0f;
    float m_fullScale = 32768.0f;
    ULONG m_success = 0;
};

class CVoiceAgc {
public:
    CVoiceAgc(LONG rate, float hopMs, float targetDb, float fullScale);
    ~CVoiceAgc();
    CVoiceAgc(const CVoiceAgc&) = delete;
    CVoiceAgc& operator=(const CVoiceAgc&) = delete;

    // One hop (the construction hop length; count is not read); in place allowed.
    void Process(const float* input, float* output, LONG count);

    BOOLEAN IsValid() const { return m_success != 0; }
    float Gain() const { return m_gain; }
    float TargetLevel() const { return m_targetLevel; }
    float GateLevel() const { return m_gateLevel; }
    void SetLimiter(ULONG on) { m_limiterOn = on; }
    CPeakLimiter* Limiter() { return m_limiter; }

private:
    ULONG m_success = 0;
    CPeakLimiter* m_limiter = nullptr;
    float m_targetLevel = 0.0f;
    float m_gateLevel = 0.0f;
    float m_gain = 1.0f;
    float m_fullScale = 32768.0f;
    float m_fullScaleLevel = 0.0f;
    LONG m_rate = 0;
    LONG m_hop = 0;
    float m_power = 0.0f;
    float m_smoothing = 0.985f;
    float* m_copy = nullptr;
    float* m_second = nullptr;
    ULONG m_limiterOn = 1;
    LONG m_subBlock = 0;
    LONG m_subBlocks = 0;
};
