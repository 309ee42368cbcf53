/*
 * Levels voice in 4 ms sub-blocks, then limits its peaks. CVoiceAgc::Process copies the hop,
 * smooths its power, steers one gain from that and passes the scaled output in place to the
 * CPeakLimiter it owns. The limiter delays the signal through a ring so that its envelope can rise
 * before a peak leaves. Both carry state between calls, so an instance belongs to one continuous
 * stream.
 */
#include "driver/voice/voice_agc.h"

#include <cmath>
#include <cstring>

#include "driver/voice/voice_memory.h"

namespace {

inline constexpr ULONG kTagAgc = plat::PoolTag("AGC ");
inline constexpr ULONG kTagLimiter = plat::PoolTag("HS_S");

float Factor(LONG rate, float ms) {
    // Leaves 1% of a gap after ms: at 48000 Hz and 1 ms the exponent is 1/48 and the factor about
    // 0.909, whose 48th power is 0.01.
    return float(std::pow(0.01, 1000.0 / (double(rate) * double(ms))));
}

}  // namespace

CPeakLimiter::CPeakLimiter(LONG rate, float fullScale) : m_rate(rate), m_fullScale(fullScale) {
    m_threshold = 0.85f * fullScale;
    // Starting at the threshold gives a gain of 1 until a louder sample arrives.
    m_peak = m_envelope = m_threshold;
    m_ring = voice::PoolFloats(kRingLength, kTagLimiter);
    if (rate <= 0 || m_ring == nullptr)
        return;
    SetAttack(1.0f);
    SetRelease(10.0f);
    m_success = 1;
}

CPeakLimiter::~CPeakLimiter() {
    voice::PoolFree(m_ring);
}

void CPeakLimiter::SetAttack(float ms) {
    if (!(ms > 0.0f))
        return;
    m_attackMs = ms;
    double samples = double(ms) * double(m_rate) / 1000.0;
    if (samples > double(kRingLength - 1))
        samples = double(kRingLength - 1);
    m_lookAhead = LONG(samples);
    m_attackFactor = Factor(m_rate, ms);
}

void CPeakLimiter::SetRelease(float ms) {
    if (!(ms > 0.0f))
        return;
    m_releaseMs = ms;
    m_releaseFactor = Factor(m_rate, ms);
}

void CPeakLimiter::Process(float* buffer, LONG n) {
    if (!m_success)
        return;
    for (LONG i = 0; i < n; ++i) {
        const float x = buffer[i];
        float a = std::fabs(x);
        if (a < m_threshold)
            a = m_threshold;
        if (a > m_peak) {
            m_peak = a;
            m_hold = 0;
        } else if (++m_hold >= m_lookAhead) {
            // The held peak ends, but samples still waiting in the ring (the one leaving now
            // included) must not meet a released envelope: the new peak is the largest of them.
            for (LONG j = 1; j <= m_lookAhead; ++j) {
                // The mask wraps negative positions too, which needs a power-of-two ring: (0 - 48)
                // & 1023 is 976.
                const float pending = std::fabs(m_ring[(m_index - j) & m_mask]);
                if (pending > a)
                    a = pending;
            }
            m_peak = a;
            m_hold = 0;
        }
        const float factor = m_peak > m_envelope ? m_attackFactor : m_releaseFactor;
        m_envelope = m_peak + (m_envelope - m_peak) * factor;
        float gain = m_threshold / m_envelope;
        // Raising the threshold can leave the envelope below it for a while; the limiter must not
        // amplify then.
        if (gain > 1.0f)
            gain = 1.0f;
        buffer[i] = m_ring[(m_index - m_lookAhead) & m_mask] * gain;
        m_ring[m_index] = x;
        m_index = (m_index + 1) & m_mask;
    }
}

CVoiceAgc::CVoiceAgc(LONG rate, float hopMs, float targetDb, float fullScale)
    : m_fullScale(fullScale), m_rate(rate) {
    m_fullScaleLevel = float(20.0 * std::log10(double(fullScale)));
    m_targetLevel = targetDb + m_fullScaleLevel;
    m_gateLevel = m_fullScaleLevel - 40.0f;
    m_hop = LONG(double(rate) * hopMs / 1000.0 + 0.5);
    m_subBlock = LONG(double(rate) * 0.004 + 0.5);
    m_subBlocks = m_subBlock > 0 ? m_hop / m_subBlock : 0;
    m_limiter = voice::PoolNew<CPeakLimiter>(kTagAgc, rate, fullScale);
    m_copy = voice::PoolFloats(SIZE_T(2 * (m_hop > 0 ? m_hop : 1)), kTagAgc);
    // After a failure here Process returns without writing the output, so callers need IsValid.
    if (m_limiter == nullptr || !m_limiter->IsValid() || m_copy == nullptr || m_hop < 1 ||
        m_subBlock < 1)
        return;
    m_second = m_copy + m_hop;
    m_success = 1;
}

CVoiceAgc::~CVoiceAgc() {
    voice::PoolDelete(m_limiter);
    voice::PoolFree(m_copy);
}

void CVoiceAgc::Process(const float* input, float* output, LONG) {
    if (!m_success)
        return;
    std::memcpy(m_copy, input, sizeof(float) * size_t(m_hop));
    for (LONG s = 0; s < m_subBlocks; ++s) {
        const float* x = m_copy + s * m_subBlock;
        float energy = 0.0f;
        for (LONG i = 0; i < m_subBlock; ++i)
            energy += x[i] * x[i];
        // A rise closes 80% of the gap per sub-block, a fall 20%: 0 towards 100 gives 80, and 100
        // towards 0 also gives 80.
        const float blend = m_power > energy ? 0.8f : 0.2f;
        m_power = energy + (m_power - energy) * blend;
        const float mean = m_power / float(m_subBlock);
        const float level = mean > 0.0f ? 10.0f * std::log10(mean) : -1000.0f;
        if (level < m_gateLevel) {
            // A gain of 1 or less returns to 1 in one step.
            m_gain = m_gain > 1.0f ? m_gain * 0.9f : 1.0f;
        } else {
            // Converts dB to a linear factor: 20 dB gives exp(2.303), about 10. The gate bounds
            // this, as level cannot be lower here.
            const float wanted = std::exp((m_targetLevel - level) * 0.115129255f);
            m_gain = (m_gain - wanted) * m_smoothing + wanted;
        }
        float* y = output + s * m_subBlock;
        for (LONG i = 0; i < m_subBlock; ++i)
            y[i] = x[i] * m_gain;
    }
    // Adds a delay of the limiter's look-ahead, 48 samples at 48000 Hz and 1 ms.
    if (m_limiterOn)
        m_limiter->Process(output, m_subBlocks * m_subBlock);
}
