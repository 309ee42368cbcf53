// The microphone voice's echo: a stereo 128-frame block is mixed to mono and sent through a
// feedback delay line (160 ms, feedback 0.45, a 4 kHz one-pole low-pass in the loop, at most
// 250 ms), set up for 44 100 Hz. The echoed mono voice then plays into the voice's room: a
// private environment reverb that the engine builds for it (IVoiceRoom), which takes the reverb
// presets and, for the microphone voice effect, the EAX 2.0 listener properties. What comes back
// is the room's four returns plus the echo line's side tap (with the dry-mix flag set: the
// echoed sample itself, else a tap 2860 samples away from the write position) plus, with the
// flag set, the dry voice, all at 7/8 so that echo and voice together keep their headroom.
//
// The echo gain is Q14 (16384 = unity, the line's wet gain 0.4); it is also the voice's send
// level into the room. Everything is allocated by Create; processing allocates nothing.
#pragma once

#include <atomic>

#include "driver/engine/core/reverb_records.h"
#include "driver/engine/core/voice_room_interface.h"
#include "platform/kernel/ntdef.h"

class CEngineContext;

// The first-order bilinear low-pass in the echo's loop: unity at DC, zero at half the rate.
struct EchoLowpass {
    float x1 = 0.0f;  // previous input
    float y1 = 0.0f;  // previous output
    float a = 0.0f;
    float g = 0.0f;
    // t = tan(pi corner / rate), a = (t - 1) / (t + 1), g = (a + 1) / 2; the history cleared.
    void Design(ULONG rate, ULONG corner);
    float Step(float x) {
        const float y = (x + x1) * g - a * y1;
        x1 = x;
        y1 = y;
        return y;
    }
};

// The feedback delay line of the echo. A plain record owned by the voice echo.
struct EchoLine {
    EchoLowpass lowpass;
    ULONG sampleRate = 0;
    ULONG cornerFrequency = 4000;
    ULONG delayMs = 160;
    ULONG maxDelay = 0;  // rate x 250 ms
    ULONG position = 0;
    float wet = 0.4f;
    float* buffer = nullptr;
    float feedback = 0.45f;
    ULONG wetOn = 1;
    ULONG lowpassOn = 1;

    // A zeroed line of rate x 250 ms for the rate, the low-pass designed for it. FALSE when the
    // line cannot be allocated (the old one is gone either way).
    BOOLEAN SetRate(ULONG rate);
    // main[i] = input[i] + the fed-back echo x wet (input and main may be the same buffer);
    // side[i] = the line's sample at the side tap (k x 44 samples on from the write position)
    // x feedback x wet. Without a line both pass the input through and the side is silent.
    void Process(const float* input, float* main, float* side, ULONG count, ULONG sideTap);
    void Free();
};

class CVoiceEcho {
public:
    static constexpr ULONG kBlock = 128;
    static constexpr ULONG kRate = 44100;
    // The side tap's step with the dry-mix flag clear: 65 x 44 = 2860 samples.
    static constexpr ULONG kSideTapSteps = 65;

    CVoiceEcho() = default;
    ~CVoiceEcho() { Destroy(); }
    CVoiceEcho(const CVoiceEcho&) = delete;
    CVoiceEcho& operator=(const CVoiceEcho&) = delete;

    // The room's environment until a preset is set.
    static const ReverbEnvironment kDefaultRoom;

    // Builds the line and the work buffers for 44 100 Hz and the room on the owner's engine,
    // and takes the owner's microphone echo level. 0; E_INVALIDARG without an owner;
    // E_OUTOFMEMORY with what was made left for Destroy.
    HRESULT Create(CEngineContext* owner);
    // Releases what Create made; safe after a failed Create and twice.
    void Destroy();
    // Q14; the line's wet gain becomes gain x 0.4 / 16384 (kept only between 0 and 2). 0, or
    // E_FAIL without a line or a room (the gain is still stored).
    HRESULT SetEchoGain(ULONG gain);
    // The environment of the voice's room; nothing before Create.
    void SetReverbPreset(const ReverbEnvironment& environment);
    // One 128-frame block of each channel, in place. 1.
    LONG Process(SHORT* left, SHORT* right, ULONG dryMix);
    LONG ProcessFloat(float* left, float* right, ULONG dryMix);

    ULONG GetEchoGain() const { return m_echoGain; }
    const EchoLine* GetLine() const { return m_line; }
    // The room, for the owner that drives its listener properties; null before Create.
    IVoiceRoom* GetRoom() const { return m_room; }

private:
    // The mono block through the line (m becomes the echoed mono voice, m_side the side tap)
    // and the echoed voice through the room into m_returns.
    void RunLineAndRoom(ULONG dryMix);

    CEngineContext* m_owner = nullptr;
    EchoLine* m_line = nullptr;
    IVoiceRoom* m_room = nullptr;
    void* m_work = nullptr;
    // The room's returns (32-bit): front left, front right, rear left, rear right.
    LONG* m_returns[IVoiceRoom::kReturnCount] = {};
    float* m_mono = nullptr;
    float* m_side = nullptr;
    ULONG m_echoGain = 32767;
    // The line's wet gain as the control path sets it; each block takes it.
    std::atomic<float> m_wet{0.4f};
};
