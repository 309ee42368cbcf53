// The microphone voice effect: the voice changer's pitch presets and echo, plus a reverb mode in
// which the voice's room is driven as an EAX 2.0 listener through IReverbParams. Four effect
// modes: 0 reverb (the room's listener properties, the room's environment preset on enable),
// 1 magic voice (a pitch preset and an echo preset), 2 and 3 echo only (mode 3 applies the
// echo-only room and the user's echo gain when selected; mode 2 only takes the switch). The
// engine creates it (CreateMicVoiceEffect) and keeps its interface.
//
// The pitch shifter and the voice echo are built by Init and live as long as the object, so
// control calls never free what a block uses. Switches are words the next block reads; every
// processing call clears the engine's voice-changer event while it works. Settings that do not
// apply in the current mode are only stored and take effect when SetEffectMode selects it.
// Preset indexes past the tables take the last row. Processing buffers one 128-frame block, so
// the output lags the input by exactly 128 frames while pitch or echo is active.
#pragma once

#include <atomic>

#include "driver/effects/enhance/voice_block_buffer.h"
#include "driver/engine/core/dsp_unknown.h"
#include "driver/engine/core/reverb_records.h"
#include "platform/kernel/ntdef.h"

class CEngineContext;
class CPitchShifter;
class CVoiceEcho;
struct IVoiceRoom;

// {1A5B0823-EC6F-4836-B3C4-FB66C2B1C28A}
inline constexpr GUID IID_IMicVoiceEffect = {
    0x1A5B0823, 0xEC6F, 0x4836, {0xB3, 0xC4, 0xFB, 0x66, 0xC2, 0xB1, 0xC2, 0x8A}};

// {697A90F8-D285-49B6-BF65-1944F2B39709}
inline constexpr GUID IID_IReverbParams = {
    0x697A90F8, 0xD285, 0x49B6, {0xBF, 0x65, 0x19, 0x44, 0xF2, 0xB3, 0x97, 0x09}};

// Entry order is fixed.
struct IMicVoiceEffect : IUnknown {
    virtual HRESULT SetEnable(ULONG on) = 0;
    virtual HRESULT SetEchoEnable(ULONG on) = 0;
    // 0 .. 2.
    virtual HRESULT SetEchoPreset(ULONG index) = 0;
    virtual HRESULT SetPitchEnable(ULONG on) = 0;
    // 0 .. 4.
    virtual HRESULT SetPitchPreset(ULONG index) = 0;
    virtual HRESULT SetEchoOnlyEnable(ULONG on) = 0;
    // dB in 16.16; the echo gain becomes DbToGain(dB) x 16 (Q14), at most 65535.
    virtual HRESULT SetEchoGain(LONG decibels) = 0;
    // The two further words are taken and not used.
    virtual HRESULT SetEffectMode(ULONG mode, ULONG first, ULONG second) = 0;
    // Planar float blocks in 16-bit scale, any frame count.
    virtual HRESULT Process(float* left, float* right, ULONG frames, ULONG dryMix) = 0;
    // Interleaved stereo in 32-bit containers (the upper 16 bits carry the sample).
    virtual HRESULT ProcessB(LONG* frames, ULONG count, ULONG dryMix) = 0;
    // Interleaved 16-bit stereo.
    virtual HRESULT ProcessC(SHORT* frames, ULONG count, ULONG dryMix) = 0;
};

// The EAX 2.0 listener properties of the voice's room, each by pointer; entry order is fixed.
// Every setter keeps the value in the effect's own listener record; in effect mode 0 it also
// reaches the room. A null pointer gives E_POINTER and changes nothing; anything else 0.
struct IReverbParams : IUnknown {
    virtual HRESULT SetAllParameters(const Eax2ListenerRecord* record) = 0;
    virtual HRESULT SetRoom(const LONG* value) = 0;
    virtual HRESULT SetRoomHF(const LONG* value) = 0;
    virtual HRESULT SetRoomRolloffFactor(const float* value) = 0;
    virtual HRESULT SetDecayTime(const float* value) = 0;
    virtual HRESULT SetDecayHFRatio(const float* value) = 0;
    virtual HRESULT SetReflections(const LONG* value) = 0;
    virtual HRESULT SetReflectionsDelay(const float* value) = 0;
    virtual HRESULT SetReverb(const LONG* value) = 0;
    virtual HRESULT SetReverbDelay(const float* value) = 0;
    virtual HRESULT SetEnvironment(const ULONG* value) = 0;
    virtual HRESULT SetEnvironmentSize(const float* value) = 0;
    virtual HRESULT SetEnvironmentDiffusion(const float* value) = 0;
    virtual HRESULT SetAirAbsorptionHF(const float* value) = 0;
    virtual HRESULT SetFlags(const ULONG* value) = 0;
    // Moves the deferred listener changes into the set Commit applies.
    virtual HRESULT CommitDeferred() = 0;
    virtual HRESULT Commit() = 0;
};

class CMicVoiceEffect : public CDspUnknown, public IMicVoiceEffect, public IReverbParams {
public:
    static constexpr ULONG kBlock = 128;
    static constexpr ULONG kEchoPresetCount = 3;
    static constexpr ULONG kPitchPresetCount = 5;
    enum Mode : ULONG {
        kReverbMode = 0,
        kMagicVoiceMode = 1,
        kEchoOnlyMode = 2,
        kEchoOnlyApplied = 3
    };

    // The rooms of the three echo presets and of the echo-only mode.
    static const ReverbEnvironment kEchoPresets[kEchoPresetCount];
    static const ReverbEnvironment kEchoOnlyRoom;
    static const LONG kPitchPresets[kPitchPresetCount];

    explicit CMicVoiceEffect(CEngineContext* owner);
    DSP_DELEGATING_UNKNOWN

    // Builds the pitch shifter, the voice echo (with its room) and the work buffers. 0, or
    // E_OUTOFMEMORY with everything made so far released; E_INVALIDARG without an owner.
    HRESULT Init();

    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override;

    // IMicVoiceEffect.
    HRESULT SetEnable(ULONG on) override;
    HRESULT SetEchoEnable(ULONG on) override;
    HRESULT SetEchoPreset(ULONG index) override;
    HRESULT SetPitchEnable(ULONG on) override;
    HRESULT SetPitchPreset(ULONG index) override;
    HRESULT SetEchoOnlyEnable(ULONG on) override;
    HRESULT SetEchoGain(LONG decibels) override;
    HRESULT SetEffectMode(ULONG mode, ULONG first, ULONG second) override;
    HRESULT Process(float* left, float* right, ULONG frames, ULONG dryMix) override;
    HRESULT ProcessB(LONG* frames, ULONG count, ULONG dryMix) override;
    HRESULT ProcessC(SHORT* frames, ULONG count, ULONG dryMix) override;

    // IReverbParams.
    HRESULT SetAllParameters(const Eax2ListenerRecord* record) override;
    HRESULT SetRoom(const LONG* value) override;
    HRESULT SetRoomHF(const LONG* value) override;
    HRESULT SetRoomRolloffFactor(const float* value) override;
    HRESULT SetDecayTime(const float* value) override;
    HRESULT SetDecayHFRatio(const float* value) override;
    HRESULT SetReflections(const LONG* value) override;
    HRESULT SetReflectionsDelay(const float* value) override;
    HRESULT SetReverb(const LONG* value) override;
    HRESULT SetReverbDelay(const float* value) override;
    HRESULT SetEnvironment(const ULONG* value) override;
    HRESULT SetEnvironmentSize(const float* value) override;
    HRESULT SetEnvironmentDiffusion(const float* value) override;
    HRESULT SetAirAbsorptionHF(const float* value) override;
    HRESULT SetFlags(const ULONG* value) override;
    HRESULT CommitDeferred() override;
    HRESULT Commit() override;

    ULONG GetEffectMode() const { return m_mode.load(std::memory_order_relaxed); }
    ULONG IsPitchActive() const { return m_pitchActive.load(std::memory_order_relaxed); }
    ULONG IsEchoActive() const { return m_echoActive.load(std::memory_order_relaxed); }
    ULONG GetEchoPreset() const { return m_echoPreset; }
    ULONG GetPitchPreset() const { return m_pitchPreset; }
    LONG GetEchoDecibels() const { return m_echoDecibels; }
    ULONG GetEchoGainQ14() const { return m_echoGain.load(std::memory_order_relaxed); }
    const Eax2ListenerRecord& GetListenerRecord() const { return m_listener; }
    ULONG GetRecordKind() const { return m_recordKind; }
    const CPitchShifter* GetPitchShifter() const { return m_pitch; }
    const CVoiceEcho* GetVoiceEcho() const { return m_echo; }
    const IVoiceRoom* GetRoom() const { return m_room; }

protected:
    ~CMicVoiceEffect() override;

private:
    enum Form : ULONG { kNoForm, kFloatForm, kShortForm };

    void FreeObjects();
    bool InMode(ULONG mode) const { return GetEffectMode() == mode; }
    bool InEchoOnlyMode() const { return InMode(kEchoOnlyMode) || InMode(kEchoOnlyApplied); }
    // Stores one listener field (named by its change bit) and, in mode 0, hands it to the room.
    template <typename T>
    HRESULT SetListenerField(T Eax2ListenerRecord::*field, ULONG bit, const T* value);
    // The voice echo's room and gain for an echo preset (the unity gain), or the echo-only room
    // with the user's gain.
    void ApplyEchoPreset();
    void ApplyEchoOnly();
    void ApplyPitchPreset();
    void SetEchoGainOnEcho(ULONG gain);
    // True when a block is to run: clears the voice-changer event first, which the caller sets
    // again with LeaveProcessing.
    bool EnterProcessing();
    void LeaveProcessing();
    // The buffers of one sample form, cleared when the form changes (the two forms share them).
    template <typename Sample>
    VoiceBlockBuffer<Sample> Buffers(Form form);
    // One call of a processing form: frames through get and put, blocks of Sample.
    template <typename Sample, typename Get, typename Put>
    void ProcessFrames(ULONG count, ULONG dryMix, Get get, Put put);
    template <typename Sample>
    void ProcessBlock(Sample* left, Sample* right, ULONG dryMix);

    CEngineContext* m_owner;
    std::atomic<ULONG> m_enable{0};
    std::atomic<ULONG> m_echoEnable{0};
    std::atomic<ULONG> m_pitchEnable{0};
    std::atomic<ULONG> m_echoOnlyEnable{0};
    ULONG m_echoPreset = 0;
    ULONG m_pitchPreset = 0;
    LONG m_echoDecibels = 0;  // 16.16
    std::atomic<ULONG> m_mode{kEchoOnlyApplied};
    std::atomic<ULONG> m_pitchActive{0};
    std::atomic<ULONG> m_echoActive{0};
    std::atomic<ULONG> m_echoGain{16384};  // Q14
    IVoiceRoom* m_room = nullptr;          // the voice echo's, not held
    Eax2ListenerRecord m_listener = {};
    ULONG m_recordKind = 2;  // the EAX 2.0 listener record
    CPitchShifter* m_pitch = nullptr;
    CVoiceEcho* m_echo = nullptr;
    ULONG m_fill = 0;
    Form m_form = kNoForm;
    void* m_work = nullptr;  // left and right input, left and right delayed output
};
