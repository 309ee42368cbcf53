// The engine's voice room: a private environment reverb on the engine, for a microphone voice
// effect. See IVoiceRoom.
#pragma once

#include "driver/engine/core/voice_room.h"

class CEngineContext;
class CEnvironmentReverb;

class CVoiceRoom final : public IVoiceRoom {
public:
    // A room on owner's engine, its reverb in mode 4 with the default environment. 0, or
    // E_OUTOFMEMORY with nothing left over; E_INVALIDARG without an out pointer.
    static HRESULT Create(CEngineContext* owner, IVoiceRoom** out);

    void Destroy() override;
    void SetEnvironment(const ReverbEnvironment& record) override;
    void SetListenerRecord(const Eax2ListenerRecord& record) override;
    void SetListenerField(ULONG field, const void* value) override;
    void ClearPending() override;
    void CommitPending() override;
    void Commit() override;
    const Eax2ListenerRecord& GetListenerRecord() const override;
    const ReverbEnvironment& GetEnvironment() const override;

    const CEnvironmentReverb* GetReverb() const { return m_reverb; }

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

private:
    CVoiceRoom() = default;
    ~CVoiceRoom();

    CEnvironmentReverb* m_reverb = nullptr;
};
