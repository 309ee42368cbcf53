// The microphone voice changer: a pitch shift and an echo on the stereo capture signal, in two
// modes: echo (the user's echo gain, no pitch) and magic voice (five presets of a pitch key and
// an echo gain). The capture side's microphone-effect item keeps it and passes every captured
// buffer through it; the engine creates it (CreateMagicSound) and hands out IMagicSound.
//
// Enable(1) builds the pitch shifter and the voice echo, Enable(0) frees them; the settings
// (echo gain, key, mode, preset, switches) persist while disabled. Control calls come from the
// property path and processing from the capture stream, at the same time: every processing
// call clears the engine's voice-changer event before it looks at the enable word and sets it
// when done, and a disable clears the word before it waits for the event, so a block either
// sees the changer disabled or is waited for before anything is freed. Settings are words the
// next block reads. The interleaved forms buffer one 128-frame block, so their output lags
// their input by exactly 128 frames (plus the pitch shifter's own latency while it runs).
#pragma once

#include <atomic>

#include "driver/engine/core/dsp_unknown.h"
#include "platform/kernel/ntdef.h"

class CEngineContext;
class CPitchShifter;
class CVoiceEcho;

// {2B3F7187-9DD3-485A-90D3-5E54351BE5D1}
inline constexpr GUID IID_IMagicSound = {
    0x2B3F7187, 0x9DD3, 0x485A, {0x90, 0xD3, 0x5E, 0x54, 0x35, 0x1B, 0xE5, 0xD1}};

// Entry order is fixed. Every entry returns a status: 0, or the error it names.
struct IMagicSound : IUnknown {
    virtual HRESULT Enable(ULONG on) = 0;
    virtual HRESULT SetEchoEnable(ULONG on) = 0;
    // dB in 16.16; the echo gain becomes DbToGain(dB) x 16 (Q14), at most 65535.
    virtual HRESULT SetEchoGain(LONG decibels) = 0;
    // A 48-byte environment record for the echo's room.
    virtual HRESULT SetEchoPreset(const void* environment) = 0;
    virtual HRESULT SetPitchEnable(ULONG on) = 0;
    // Limited to -12 .. +12.
    virtual HRESULT SetPitchKey(LONG semitones) = 0;
    // Two separate 128-frame blocks, in place.
    virtual HRESULT Process(SHORT* left, SHORT* right, ULONG dryMix) = 0;
    // Interleaved stereo in 32-bit containers (the upper 16 bits carry the sample).
    virtual HRESULT ProcessInterleavedB(LONG* frames, ULONG count, ULONG dryMix) = 0;
    // Interleaved 16-bit stereo.
    virtual HRESULT ProcessInterleaved(SHORT* frames, ULONG count, ULONG dryMix) = 0;
    // 0 echo, 1 magic voice; E_INVALIDARG for anything else.
    virtual HRESULT SetMode(ULONG mode) = 0;
    // 0 .. 4; E_INVALIDARG for anything else.
    virtual HRESULT SetMagicVoicePreset(ULONG index) = 0;
};

class CMagicSound : public CDspUnknown, public IMagicSound {
public:
    static constexpr ULONG kBlock = 128;
    static constexpr ULONG kPresetCount = 5;
    static constexpr LONG kNone = -1;

    explicit CMagicSound(CEngineContext* owner);
    DSP_DELEGATING_UNKNOWN

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // Enable(1) while disabled: E_OUTOFMEMORY when the pitch shifter, the voice echo (its line,
    // its room) or the work buffers cannot be had; the changer then stays disabled with nothing
    // allocated.
    HRESULT Enable(ULONG on) override;
    HRESULT SetEchoEnable(ULONG on) override;
    HRESULT SetEchoGain(LONG decibels) override;
    HRESULT SetEchoPreset(const void* environment) override;
    HRESULT SetPitchEnable(ULONG on) override;
    HRESULT SetPitchKey(LONG semitones) override;
    HRESULT Process(SHORT* left, SHORT* right, ULONG dryMix) override;
    HRESULT ProcessInterleavedB(LONG* frames, ULONG count, ULONG dryMix) override;
    HRESULT ProcessInterleaved(SHORT* frames, ULONG count, ULONG dryMix) override;
    HRESULT SetMode(ULONG mode) override;
    HRESULT SetMagicVoicePreset(ULONG index) override;

    ULONG IsEnabled() const { return m_enabled.load(); }
    ULONG GetEchoGain() const { return m_echoGain.load(std::memory_order_relaxed); }
    LONG GetPitchKey() const { return m_key.load(std::memory_order_relaxed); }
    LONG GetMode() const { return m_mode; }
    LONG GetPreset() const { return m_preset; }
    ULONG IsEchoOn() const { return m_echoOn.load(std::memory_order_relaxed); }
    ULONG IsPitchOn() const { return m_pitchOn.load(std::memory_order_relaxed); }
    // While enabled: what the processing runs with.
    const CPitchShifter* GetPitchShifter() const { return m_pitch; }
    const CVoiceEcho* GetVoiceEcho() const { return m_echo; }
    // The echo gain a preset's decibels give, in Q14 (at most 65535).
    static ULONG EchoGainOf(LONG decibels);

protected:
    ~CMagicSound() override;

private:
    // Clears the enable word, waits for a running block, then frees the pitch shifter, the
    // voice echo and the work buffers.
    void FreeObjects();
    // Takes one interleaved block's worth of frames: frame i's samples through get(i, channel)
    // in, the delayed output through put(i, channel, sample) out.
    template <typename Get, typename Put>
    void ProcessBuffered(ULONG count, ULONG dryMix, Get get, Put put);
    void ProcessBlock(SHORT* left, SHORT* right, ULONG dryMix);
    // Clears the voice-changer event, then reads the enable word.
    ULONG EnterProcessing();
    void LeaveProcessing();

    CEngineContext* m_owner = nullptr;
    std::atomic<ULONG> m_echoOn{0};
    std::atomic<ULONG> m_pitchOn{0};
    std::atomic<ULONG> m_enabled{0};
    std::atomic<ULONG> m_echoGain{0};
    ULONG m_fill = 0;
    std::atomic<LONG> m_key{0};
    CPitchShifter* m_pitch = nullptr;
    CVoiceEcho* m_echo = nullptr;
    SHORT* m_work = nullptr;  // left and right input, left and right delayed output
    LONG m_mode = kNone;
    LONG m_preset = kNone;
};
