/*
 * Mixes a stereo voice block to mono, runs it in place through a feedback delay line, renders the
 * result in a reverb room, then sums the room's returns and a side tap of the line back into the
 * caller's buffers. Without a line, work memory and a room, both Process variants leave the
 * samples untouched, so Create has to come first. The 16-bit and float variants share the mono
 * path and differ in how they convert the final sums. A new echo gain is handed to the room at
 * once, while the line picks up its wet gain at the next block.
 */
#include "driver/effects/enhance/voice_echo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/dsp_trace.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/voice_room_interface.h"

namespace {

constexpr ULONG kMaxDelayMs = 250;

SHORT Saturate16(LONGLONG x) {
    return static_cast<SHORT>(std::clamp<LONGLONG>(x, -32768, 32767));
}

// Two of the room's 32-bit returns together; a loud room must saturate, not wrap.
LONGLONG Sum(LONG a, LONG b) {
    // Widening one operand first makes the addition 64-bit; adding two large LONGs directly would
    // overflow before the result was widened.
    return LONGLONG{a} + b;
}

}  // namespace

// ---- EchoLowpass ----

void EchoLowpass::Design(ULONG rate, ULONG corner) {
    // A rate of 0 would divide by zero; such a filter passes nothing rather than NaNs.
    const float t = rate != 0 ? std::tan(std::numbers::pi_v<float> * static_cast<float>(corner) /
                                         static_cast<float>(rate))
                              : 0.0f;
    // For 4000 Hz at 44100 Hz, t is about 0.293, a about -0.547 and g about 0.227; the gain at DC,
    // 2g / (1 + a), is then 1.
    a = (t - 1.0f) / (t + 1.0f);
    g = (a + 1.0f) * 0.5f;
    x1 = 0.0f;
    y1 = 0.0f;
}

// ---- EchoLine ----

BOOLEAN EchoLine::SetRate(ULONG rate) {
    Free();
    sampleRate = rate;
    // 44100 x 250 / 1000 gives 11025 samples, the ceiling to which Process limits the delay.
    maxDelay = rate * kMaxDelayMs / 1000;
    position = 0;
    lowpass.Design(rate, cornerFrequency);
    if (maxDelay == 0)
        return FALSE;
    buffer = static_cast<float*>(DspAlloc(sizeof(float) * maxDelay));
    if (buffer == nullptr)
        return FALSE;
    std::memset(buffer, 0, sizeof(float) * maxDelay);
    return TRUE;
}

void EchoLine::Free() {
    DspFreeAndClear(buffer);
}

void EchoLine::Process(const float* input, float* main, float* side, ULONG count, ULONG sideTap) {
    // 160 ms at 44100 Hz is 7056 samples, so only that part of the buffer is cycled through.
    const ULONG length = std::min(delayMs * sampleRate / 1000, maxDelay);
    if (buffer == nullptr || length == 0) {
        if (main != input)
            std::memmove(main, input, sizeof(float) * count);
        std::fill(side, side + count, 0.0f);
        return;
    }
    // The length is worked out afresh for each block, so a shortened delay could leave position
    // past the new end; clamped to length, it wraps to 0 at the first sample.
    position = std::min(position, length);
    const ULONG tap = sideTap * 44;
    for (ULONG i = 0; i < count; ++i) {
        if (position == length)
            position = 0;
        float f = buffer[position] * feedback;
        if (lowpassOn != 0)
            f = lowpass.Step(f);
        const float x = input[i];
        if (wetOn != 0) {
            main[i] = f * wet + x;
            // Slots ahead of the write position hold older samples: 2860 ahead in a line of 7056
            // is one written 4196 samples ago, about 95 ms. This read skips the low-pass, and with
            // a tap of 0 it must happen before the slot is overwritten below.
            side[i] = buffer[(tap + position) % length] * feedback * wet;
        } else {
            main[i] = x;
            side[i] = 0.0f;
        }
        // The stored sum takes f without the wet gain, so wet changes how loud the echo is but not
        // how long it rings.
        buffer[position] = x + f;
        ++position;
    }
}

// ---- CVoiceEcho ----

const ReverbEnvironment CVoiceEcho::kDefaultRoom = {-2350, -300, 0.0f,  1.8f,   0.6f,   250,
                                                    0.05f, 500,  0.05f, 100.0f, 100.0f, 6000.0f};

HRESULT CVoiceEcho::Create(CEngineContext* owner) {
    if (owner == nullptr)
        return E_INVALIDARG;
    m_owner = owner;
    // Four 32-bit return buffers and two float buffers of one block each.
    const size_t bytes = 4 * kBlock * sizeof(LONG) + 2 * kBlock * sizeof(float);
    m_work = DspAlloc(bytes);
    if (m_work == nullptr)
        return E_OUTOFMEMORY;
    std::memset(m_work, 0, bytes);
    auto* returns = static_cast<LONG*>(m_work);
    for (ULONG r = 0; r < IVoiceRoom::kReturnCount; ++r)
        m_returns[r] = returns + r * kBlock;
    m_mono = reinterpret_cast<float*>(returns + IVoiceRoom::kReturnCount * kBlock);
    m_side = m_mono + kBlock;

    void* line = DspAlloc(sizeof(EchoLine));
    if (line == nullptr)
        return E_OUTOFMEMORY;
    m_line = new (line) EchoLine;
    if (!m_line->SetRate(kRate))
        return E_OUTOFMEMORY;
    if (owner->CreateVoiceRoom(&m_room) != 0 || m_room == nullptr)
        return E_OUTOFMEMORY;
    m_room->SetEnvironment(kDefaultRoom);
    // Without a parameter block the gain keeps its initial 32767.
    if (owner->GetParameterBlock() != nullptr)
        m_echoGain = owner->GetParameterBlock()->GetWord(DspParameterBlock::kMicEchoLevel);
    // The echo line's wet gain stays at its 0.4 until SetEchoGain; the send follows the gain.
    m_room->SetMixLevels(m_echoGain, m_echoGain);
    return 0;
}

void CVoiceEcho::Destroy() {
    if (m_room != nullptr) {
        m_room->Destroy();
        m_room = nullptr;
    }
    if (m_line != nullptr) {
        // EchoLine has no destructor that releases its buffer, so Free must run before the record
        // itself goes.
        m_line->Free();
        m_line->~EchoLine();
        DspFree(m_line);
        m_line = nullptr;
    }
    DspFreeAndClear(m_work);
    // These pointers, like the mono and side buffers, are slices of m_work and must not outlive
    // it.
    for (LONG*& channel : m_returns)
        channel = nullptr;
    m_mono = m_side = nullptr;
}

HRESULT CVoiceEcho::SetEchoGain(ULONG gain) {
    m_echoGain = gain;
    if (m_line == nullptr || m_room == nullptr)
        return E_FAIL;
    m_room->SetMixLevels(gain, gain);
    // 16384 gives 0.4 and 32767 about 0.8. A gain above 81920 would exceed 2; the line then keeps
    // its previous wet gain.
    const float wet = static_cast<float>(gain) * 0.4f / 16384.0f;
    if (wet >= 0.0f && wet <= 2.0f)
        m_wet.store(wet, std::memory_order_relaxed);
    DspTrace("Echo gain is %d\n", static_cast<int>(gain));
    return 0;
}

void CVoiceEcho::SetReverbPreset(const ReverbEnvironment& environment) {
    if (m_room != nullptr)
        m_room->SetEnvironment(environment);
}

void CVoiceEcho::RunLineAndRoom(ULONG dryMix) {
    m_line->wet = m_wet.load(std::memory_order_relaxed);
    // The line must run before the room, which reads the same mono buffer and would otherwise
    // receive the voice without its echo.
    m_line->Process(m_mono, m_mono, m_side, kBlock, dryMix != 0 ? 0 : kSideTapSteps);
    m_room->Render(m_mono, m_returns, kBlock);
}

LONG CVoiceEcho::ProcessFloat(float* left, float* right, ULONG dryMix) {
    if (m_line == nullptr || m_work == nullptr || m_room == nullptr)
        return 1;
    for (ULONG i = 0; i < kBlock; ++i)
        m_mono[i] = (left[i] + right[i]) * 0.5f;
    RunLineAndRoom(dryMix);
    for (ULONG i = 0; i < kBlock; ++i) {
        const float s = m_side[i];
        // Front and rear returns fold into one channel without rescaling, so the float samples
        // must be on the same scale as the room's integers.
        const auto roomLeft = static_cast<float>(Sum(m_returns[0][i], m_returns[2][i]));
        const auto roomRight = static_cast<float>(Sum(m_returns[1][i], m_returns[3][i]));
        if (dryMix == 0) {
            left[i] = roomLeft + s;
            right[i] = roomRight + s;
        } else {
            // A room sum of 4000 and a dry sample of 8000 with a silent tap give 10500.
            left[i] = (roomLeft + left[i] + s) * 0.875f;
            right[i] = (roomRight + right[i] + s) * 0.875f;
        }
    }
    return 1;
}

LONG CVoiceEcho::Process(SHORT* left, SHORT* right, ULONG dryMix) {
    if (m_line == nullptr || m_work == nullptr || m_room == nullptr)
        return 1;
    for (ULONG i = 0; i < kBlock; ++i)
        m_mono[i] = (static_cast<float>(left[i]) + static_cast<float>(right[i])) * 0.5f;
    RunLineAndRoom(dryMix);
    for (ULONG i = 0; i < kBlock; ++i) {
        const LONG s = static_cast<LONG>(m_side[i]);
        const LONGLONG roomLeft = Sum(m_returns[0][i], m_returns[2][i]);
        const LONGLONG roomRight = Sum(m_returns[1][i], m_returns[3][i]);
        if (dryMix == 0) {
            // Clamping after the 64-bit sum turns 30000 + 5000 into 32767 instead of a negative
            // sample.
            left[i] = Saturate16(roomLeft + s);
            right[i] = Saturate16(roomRight + s);
        } else {
            // 7/8 in integers, shifted with the sign.
            left[i] = Saturate16(((roomLeft + left[i] + s) * 7) >> 3);
            right[i] = Saturate16(((roomRight + right[i] + s) * 7) >> 3);
        }
    }
    return 1;
}
