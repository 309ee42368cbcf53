#include "driver/engine/context/voice_room.h"

#include <cstring>

#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/reverb_engine.h"
#include "driver/engine/context/reverb_node.h"
#include "driver/engine/context/reverb_parameters.h"
#include "driver/engine/context/voice_source.h"
#include "driver/engine/core/dsp_alloc.h"

void* CVoiceRoom::operator new(size_t size) noexcept {
    return DspAlloc(size);
}

void CVoiceRoom::operator delete(void* block) noexcept {
    DspFree(block);
}

CVoiceRoom::CVoiceRoom() {
    KeInitializeSpinLock(&m_lock);
}

HRESULT CVoiceRoom::Create(CEngineContext* owner, IVoiceRoom** out) {
    if (out == nullptr)
        return E_INVALIDARG;
    *out = nullptr;
    auto* room = new CVoiceRoom;
    if (room == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT built = room->Build(owner);
    if (FAILED(built)) {
        room->Destroy();
        return built;
    }
    *out = room;
    return 0;
}

HRESULT CVoiceRoom::Build(CEngineContext* owner) {
    m_reverb = new CEnvironmentReverb(owner, nullptr);
    m_engine = new CReverbEngine;
    m_send = new CVoiceSource;
    if (m_send != nullptr)
        m_send->Reset();  // the room's reference
    if (m_reverb == nullptr || m_engine == nullptr || m_send == nullptr)
        return E_OUTOFMEMORY;
    m_parameters = new CReverbParameters(m_reverb);
    if (m_parameters == nullptr || m_send->Init(kRate, kBlock, CVoiceSource::kMono) == 0)
        return E_OUTOFMEMORY;
    // The voice's send takes the source defaults of the room's mode: full send level, no
    // filtering, straight ahead.
    m_parameters->Attach(m_send);
    m_parameters->ResetI3dl2();

    auto* node = new CReverbNode;
    if (node == nullptr)
        return E_OUTOFMEMORY;
    node->NonDelegatingAddRef();
    const HRESULT initialised = node->Init(owner, m_engine, m_send, kRate, 1);
    // From here the send holds the node (its output); releasing the send releases it.
    if (SUCCEEDED(initialised))
        m_node = node;
    node->NonDelegatingRelease();
    if (FAILED(initialised))
        return initialised;

    m_reverb->AttachEngine(m_engine);
    m_reverb->ResetMode2();
    m_reverb->ResetMode4();
    m_reverb->Update();
    // The send's output is the node: starting the send starts the room.
    m_send->Start();
    return 0;
}

CVoiceRoom::~CVoiceRoom() {
    // The send goes first and with it the node, whose end frees the reverb engine's buffers;
    // then the parameters leave the reverb's list, and the engine and the reverb go.
    if (m_send != nullptr) {
        m_send->Stop();
        m_send->Release();
    }
    m_node = nullptr;
    delete m_parameters;
    if (m_engine != nullptr) {
        m_engine->Free();
        delete m_engine;
    }
    delete m_reverb;
}

void CVoiceRoom::Destroy() {
    delete this;
}

void CVoiceRoom::SetEnvironment(const ReverbEnvironment& record) {
    Guard guard(*this);
    m_reverb->SetEnvironment(record, 0);
    // In force at once, so that listener changes made after it build on it rather than being
    // overwritten by it at the next block.
    m_reverb->Update();
}

void CVoiceRoom::SetListenerRecord(const Eax2ListenerRecord& record) {
    Guard guard(*this);
    m_reverb->SetAllProperties(&record);
}

void CVoiceRoom::SetListenerField(ULONG field, const void* value) {
    if (value == nullptr)
        return;
    LONG level;
    float number;
    ULONG word;
    std::memcpy(&level, value, sizeof(level));
    std::memcpy(&number, value, sizeof(number));
    std::memcpy(&word, value, sizeof(word));
    Guard guard(*this);
    switch (field) {
        case kEax2Room:
            m_reverb->SetRoom(&level);
            break;
        case kEax2RoomHF:
            m_reverb->SetRoomHF(&level);
            break;
        case kEax2RoomRolloffFactor:
            m_reverb->SetRoomRolloffFactor(&number);
            break;
        case kEax2DecayTime:
            m_reverb->SetDecayTime(&number);
            break;
        case kEax2DecayHFRatio:
            m_reverb->SetDecayHFRatio(&number);
            break;
        case kEax2Reflections:
            m_reverb->SetReflections(&level);
            break;
        case kEax2ReflectionsDelay:
            m_reverb->SetReflectionsDelay(&number);
            break;
        case kEax2Reverb:
            m_reverb->SetReverb(&level);
            break;
        case kEax2ReverbDelay:
            m_reverb->SetReverbDelay(&number);
            break;
        case kEax2Environment:
            m_reverb->SetEnvironmentPreset(word);
            break;
        case kEax2EnvironmentSize:
            m_reverb->SetEnvironmentSize(number);
            break;
        case kEax2EnvironmentDiffusion:
            m_reverb->SetEnvironmentDiffusion(&number);
            break;
        case kEax2AirAbsorptionHF:
            m_reverb->SetAirAbsorptionHF(&number);
            break;
        case kEax2Flags:
            m_reverb->SetFlags(&word);
            break;
        default:
            break;
    }
}

void CVoiceRoom::ClearPending() {
    Guard guard(*this);
    m_reverb->ClearPending();
}

void CVoiceRoom::CommitPending() {
    Guard guard(*this);
    m_reverb->CommitPending();
}

void CVoiceRoom::Commit() {
    Guard guard(*this);
    m_reverb->Commit();
}

void CVoiceRoom::SetMixLevels(ULONG first, ULONG second) {
    Guard guard(*this);
    m_parameters->SetVolumes(static_cast<LONG>(first), static_cast<LONG>(second));
}

void CVoiceRoom::Render(float* voice, LONG* const (&returns)[kReturnCount], ULONG frames) {
    for (LONG* channel : returns) {
        if (channel == nullptr)
            return;
    }
    if (voice == nullptr) {
        for (LONG* channel : returns)
            std::memset(channel, 0, sizeof(LONG) * frames);
        return;
    }
    Guard guard(*this);
    m_reverb->Update();
    m_parameters->Apply();
    // The send holds one block; a longer call goes through in blocks.
    for (ULONG done = 0; done < frames;) {
        const ULONG piece = frames - done < kBlock ? frames - done : kBlock;
        m_send->Render(voice + done, voice + done, piece);
        // The standalone node writes its returns as 32-bit integers into the pairs it is given.
        ULONG frontFilled = 0;
        ULONG rearFilled = 0;
        const DspBufferTriple front = {reinterpret_cast<float*>(returns[0] + done),
                                       reinterpret_cast<float*>(returns[1] + done), &frontFilled};
        const DspBufferTriple rear = {reinterpret_cast<float*>(returns[2] + done),
                                      reinterpret_cast<float*>(returns[3] + done), &rearFilled};
        m_node->Process2(front, rear, piece, 0);
        done += piece;
    }
}

const Eax2ListenerRecord& CVoiceRoom::GetListenerRecord() const {
    return m_reverb->GetEax2Record();
}

const ReverbEnvironment& CVoiceRoom::GetEnvironment() const {
    return m_reverb->GetCurrentEnvironment();
}
