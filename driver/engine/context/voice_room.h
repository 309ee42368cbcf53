// The engine's voice room: a private environment reverb on the engine for a microphone voice
// effect, with the chain that renders it: a send voice fed one mono block at a time, its source
// reverb parameters (I3DL2 defaults, the send levels the voice echo gives), a standalone reverb
// node and the reverb engine behind it, all at 44.1 kHz. See IVoiceRoom.
#pragma once

#include "driver/engine/core/voice_room_interface.h"
#include "platform/kernel/sync.h"

class CEngineContext;
class CEnvironmentReverb;
class CReverbEngine;
class CReverbParameters;
class CReverbNode;
class CVoiceSource;

class CVoiceRoom final : public IVoiceRoom {
public:
    static constexpr ULONG kRate = 44100;
    static constexpr ULONG kBlock = 128;

    // A running room on owner's engine, its reverb in mode 4 with the default environment. 0, or
    // E_OUTOFMEMORY (E_FAIL when the reverb cannot be set up) with nothing left over;
    // E_INVALIDARG without an out pointer.
    static HRESULT Create(CEngineContext* owner, IVoiceRoom** out);

    void Destroy() override;
    void SetEnvironment(const ReverbEnvironment& record) override;
    void SetListenerRecord(const Eax2ListenerRecord& record) override;
    void SetListenerField(ULONG field, const void* value) override;
    void ClearPending() override;
    void CommitPending() override;
    void Commit() override;
    void SetMixLevels(ULONG first, ULONG second) override;
    void Render(float* voice, LONG* const (&returns)[kReturnCount], ULONG frames) override;
    const Eax2ListenerRecord& GetListenerRecord() const override;
    const ReverbEnvironment& GetEnvironment() const override;

    const CEnvironmentReverb* GetReverb() const { return m_reverb; }
    const CVoiceSource* GetSend() const { return m_send; }

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

private:
    CVoiceRoom();
    ~CVoiceRoom();
    // Builds the chain after the reverb exists; the status of the first step that failed.
    HRESULT Build(CEngineContext* owner);

    // Held while the reverb or the send is touched, by the property path and by Render.
    class Guard {
    public:
        explicit Guard(CVoiceRoom& room) : m_room(room) {
            KeAcquireSpinLock(&m_room.m_lock, &m_irql);
        }
        ~Guard() { KeReleaseSpinLock(&m_room.m_lock, m_irql); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        CVoiceRoom& m_room;
        KIRQL m_irql = PASSIVE_LEVEL;
    };

    KSPIN_LOCK m_lock = 0;
    CEnvironmentReverb* m_reverb = nullptr;
    CReverbEngine* m_engine = nullptr;
    CReverbParameters* m_parameters = nullptr;
    CVoiceSource* m_send = nullptr;  // holds the node
    CReverbNode* m_node = nullptr;   // lent by the send
};
