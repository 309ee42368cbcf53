/*
 * Puts one privately owned environment reverb behind the room interface. Create builds the room
 * and its reverb together and hands the room out only once both exist, so the forwarding methods
 * use the reverb without checking for null. Settings arrive as whole records or as single listener
 * fields, and the pending and commit calls go straight to the reverb, which holds all the state.
 * Destroy ends both objects.
 */
#include "driver/engine/sources/voice_room.h"

#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/sources/environment_reverb.h"

// Being noexcept, this may return null, and the new expression then skips the constructor; that is
// what makes the null test in Create meaningful.
void* CVoiceRoom::operator new(size_t size) noexcept {
    return DspAlloc(size);
}

void CVoiceRoom::operator delete(void* block) noexcept {
    if (block != nullptr)
        DspFree(block);
}

HRESULT CVoiceRoom::Create(CEngineContext* owner, IVoiceRoom** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    auto* room = new CVoiceRoom;
    if (room == nullptr)
        return E_OUTOFMEMORY;
    room->m_reverb = new CEnvironmentReverb(owner, nullptr);
    // The half-built room goes through Destroy, whose destructor accepts the null reverb, and *out
    // is still null from the top of the method.
    if (room->m_reverb == nullptr) {
        room->Destroy();
        return E_OUTOFMEMORY;
    }
    room->m_reverb->ResetMode2();
    room->m_reverb->ResetMode4();
    *out = room;
    return 0;
}

CVoiceRoom::~CVoiceRoom() {
    delete m_reverb;
}

void CVoiceRoom::Destroy() {
    delete this;
}

void CVoiceRoom::SetEnvironment(const ReverbEnvironment& record) {
    m_reverb->SetEnvironment(record, 0);
}

void CVoiceRoom::SetListenerRecord(const Eax2ListenerRecord& record) {
    m_reverb->SetAllProperties(&record);
}

// The field decides which type value must point to: LONG, float or ULONG. A null value changes
// nothing.
void CVoiceRoom::SetListenerField(ULONG field, const void* value) {
    if (value == nullptr)
        return;
    // These are three views of one address; only the one that fits the field is used.
    const auto* asLong = static_cast<const LONG*>(value);
    const auto* asFloat = static_cast<const float*>(value);
    const auto* asUlong = static_cast<const ULONG*>(value);
    switch (field) {
        case kEax2Room:
            m_reverb->SetRoom(asLong);
            break;
        case kEax2RoomHF:
            m_reverb->SetRoomHF(asLong);
            break;
        case kEax2RoomRolloffFactor:
            m_reverb->SetRoomRolloffFactor(asFloat);
            break;
        case kEax2DecayTime:
            m_reverb->SetDecayTime(asFloat);
            break;
        case kEax2DecayHFRatio:
            m_reverb->SetDecayHFRatio(asFloat);
            break;
        case kEax2Reflections:
            m_reverb->SetReflections(asLong);
            break;
        case kEax2ReflectionsDelay:
            m_reverb->SetReflectionsDelay(asFloat);
            break;
        case kEax2Reverb:
            m_reverb->SetReverb(asLong);
            break;
        case kEax2ReverbDelay:
            m_reverb->SetReverbDelay(asFloat);
            break;
        case kEax2Environment:
            // Environment and size are passed by value, so they are read here; the other fields
            // hand the pointer on.
            m_reverb->SetEnvironmentPreset(*asUlong);
            break;
        case kEax2EnvironmentSize:
            m_reverb->SetEnvironmentSize(*asFloat);
            break;
        case kEax2EnvironmentDiffusion:
            m_reverb->SetEnvironmentDiffusion(asFloat);
            break;
        case kEax2AirAbsorptionHF:
            m_reverb->SetAirAbsorptionHF(asFloat);
            break;
        case kEax2Flags:
            m_reverb->SetFlags(asUlong);
            break;
        // An unknown field is ignored, and the caller gets no sign of it.
        default:
            break;
    }
}

void CVoiceRoom::ClearPending() {
    m_reverb->ClearPending();
}

void CVoiceRoom::CommitPending() {
    m_reverb->CommitPending();
}

void CVoiceRoom::Commit() {
    m_reverb->Commit();
}

const Eax2ListenerRecord& CVoiceRoom::GetListenerRecord() const {
    return m_reverb->GetEax2Record();
}

const ReverbEnvironment& CVoiceRoom::GetEnvironment() const {
    return m_reverb->GetCurrentEnvironment();
}
