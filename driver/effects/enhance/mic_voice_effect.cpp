/*
 * Passes microphone audio through a pitch shifter and a voice echo that Init builds, under the
 * effect mode held in m_mode. A setter stores its request first; only when the mode it belongs to
 * is selected does it also update m_pitchActive and m_echoActive or pass settings on to the echo,
 * its room or the shifter. SetEffectMode stores the new mode and then derives the active words
 * from the stored requests. The three processing entries wrap their sample layouts in get and put
 * lambdas and meet in ProcessFrames, which tests the active words and runs the block buffer with
 * ProcessBlock as its callback.
 */
#include "driver/effects/enhance/mic_voice_effect.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "driver/effects/enhance/engine_memory.h"
#include "driver/effects/enhance/magic_sound.h"
#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/voice_echo.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/engine_context.h"
#include "driver/engine/core/voice_room_interface.h"

using enhance::DeleteInEngineBlock;
using enhance::NewInEngineBlock;

namespace {

constexpr ULONG kUnityEchoGain = 16384;  // Q14
constexpr size_t kWorkBytes = 2048;      // four buffers of 128 floats (or 16-bit samples)
// 2048 / 4 = 512 bytes, exactly 128 floats. The 16-bit form uses the same offsets and fills only
// the first 256 bytes of each buffer.
constexpr size_t kBufferBytes = kWorkBytes / 4;

}  // namespace

// The row number is the index given to SetEchoPreset. Keep the rows in step with kEchoPresetCount:
// a row left out would be zero-filled without a compile error.
const ReverbEnvironment CMicVoiceEffect::kEchoPresets[kEchoPresetCount] = {
    {-1000, -200, 0.0f, 1.49f, 0.6f, 400, 0.007f, 700, 0.011f, 100.0f, 60.0f, 5000.0f},
    {-1000, -500, 0.0f, 4.5f, 0.5f, -500, 0.05f, 0, 0.04f, 100.0f, 100.0f, 5000.0f},
    {-1000, -4000, 0.0f, 1.49f, 0.1f, -449, 0.02f, 1700, 0.03f, 100.0f, 100.0f, 5000.0f},
};

// Used by ApplyEchoOnly, which pairs it with the user's gain instead of the unity gain the preset
// rooms get.
const ReverbEnvironment CMicVoiceEffect::kEchoOnlyRoom = {
    -1000, -300, 0.0f, 2.0f, 0.59f, -1219, 0.007f, 441, 0.011f, 20.0f, 100.0f, 5000.0f};

// Pitch keys by preset index, handed to the shifter's SetKey: index 1 gives -6, index 2 gives 10.
const LONG CMicVoiceEffect::kPitchPresets[kPitchPresetCount] = {0, -6, 10, -3, 5};

// Allocates nothing. Before Init the object pointers are null, so setters only store their values
// and processing leaves the caller's samples as they are.
CMicVoiceEffect::CMicVoiceEffect(CEngineContext* owner) : CDspUnknown(nullptr), m_owner(owner) {}

CMicVoiceEffect::~CMicVoiceEffect() {
    FreeObjects();
}

HRESULT CMicVoiceEffect::Init() {
    if (m_owner == nullptr)
        return E_INVALIDARG;
    // An existing echo marks the effect as built, so a repeated Init keeps the current objects and
    // reports success.
    if (m_echo != nullptr)
        return 0;
    m_pitch = NewInEngineBlock<CPitchShifter>(nullptr);
    m_echo = NewInEngineBlock<CVoiceEcho>();
    m_work = DspAlloc(kWorkBytes);
    // The shifter's own Init is reached only when all three allocations succeeded, because the
    // tests short-circuit. It reports success as 1, not as a zero status.
    if (m_pitch == nullptr || m_echo == nullptr || m_work == nullptr ||
        m_pitch->Init(2, 256, 0) != 1) {
        FreeObjects();
        return E_OUTOFMEMORY;
    }
    // All-zero bytes are silence both as floats and as 16-bit samples, so the first delayed output
    // is silent in either form.
    std::memset(m_work, 0, kWorkBytes);
    // A voice echo that cannot be built fails the effect with its status.
    const HRESULT created = m_echo->Create(m_owner);
    if (created != 0) {
        FreeObjects();
        // A nonzero status that is not a failure code, such as 1, becomes E_FAIL; otherwise a
        // caller testing FAILED would accept an effect whose objects have just been released.
        return FAILED(created) ? created : E_FAIL;
    }
    m_room = m_echo->GetRoom();
    return 0;
}

// Shared by the destructor and the failure paths of Init, so it has to cope with only some of the
// objects existing. The room pointer is dropped first because the room belongs to the echo deleted
// below.
void CMicVoiceEffect::FreeObjects() {
    m_room = nullptr;
    if (m_pitch != nullptr)
        m_pitch->FreeBuffers();
    DeleteInEngineBlock(m_pitch);
    DeleteInEngineBlock(m_echo);
    DspFreeAndClear(m_work);
}

HRESULT CMicVoiceEffect::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    // The class inherits IUnknown through more than one interface, so a plain cast would be
    // ambiguous. IUnknown requests get the IMicVoiceEffect one, which keeps the identity pointer
    // the same for every query.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMicVoiceEffect)) {
        *out = static_cast<IMicVoiceEffect*>(this);
    } else if (IsEqualGUID(iid, IID_IReverbParams)) {
        *out = static_cast<IReverbParams*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Reached only when an interface was found; a refused query leaves a null result and takes no
    // reference.
    NonDelegatingAddRef();
    return S_OK;
}

// ---- the voice echo's settings ----

void CMicVoiceEffect::SetEchoGainOnEcho(ULONG gain) {
    if (m_echo != nullptr)
        m_echo->SetEchoGain(gain);
}

// Puts the echo back to unity gain along with the room, replacing a user gain that an echo-only
// mode may have set. The user's value stays in m_echoGain for ApplyEchoOnly.
void CMicVoiceEffect::ApplyEchoPreset() {
    if (m_echo == nullptr)
        return;
    m_echo->SetReverbPreset(kEchoPresets[m_echoPreset]);
    m_echo->SetEchoGain(kUnityEchoGain);
}

void CMicVoiceEffect::ApplyEchoOnly() {
    if (m_echo == nullptr)
        return;
    m_echo->SetReverbPreset(kEchoOnlyRoom);
    m_echo->SetEchoGain(m_echoGain.load(std::memory_order_relaxed));
}

void CMicVoiceEffect::ApplyPitchPreset() {
    if (m_pitch != nullptr)
        m_pitch->SetKey(kPitchPresets[m_pitchPreset]);
}

// ---- IMicVoiceEffect ----

HRESULT CMicVoiceEffect::SetEnable(ULONG on) {
    m_enable.store(on, std::memory_order_relaxed);
    if (!InMode(kReverbMode))
        return 0;
    m_pitchActive.store(0, std::memory_order_relaxed);
    if (on == 0) {
        m_echoActive.store(0, std::memory_order_relaxed);
        return 0;
    }
    // Any nonzero request is stored here as 1, while SetEffectMode copies m_enable unchanged;
    // readers should test for nonzero only.
    m_echoActive.store(1, std::memory_order_relaxed);
    if (m_room != nullptr)
        m_room->SetListenerField(kEax2Environment, &m_listener.Environment);
    // CommitDeferred has to precede Commit, which applies the set that CommitDeferred fills.
    CommitDeferred();
    Commit();
    SetEchoGainOnEcho(kUnityEchoGain);
    return 0;
}

HRESULT CMicVoiceEffect::SetEchoEnable(ULONG on) {
    m_echoEnable.store(on, std::memory_order_relaxed);
    if (!InMode(kMagicVoiceMode))
        return 0;
    m_echoActive.store(on, std::memory_order_relaxed);
    // Pitch is copied from its own request as well, so both active words match the magic voice
    // switches after either one changes.
    m_pitchActive.store(m_pitchEnable.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (on != 0)
        ApplyEchoPreset();
    return 0;
}

HRESULT CMicVoiceEffect::SetEchoPreset(ULONG index) {
    // The table has three rows; a larger index from a client takes the last.
    m_echoPreset = std::min(index, kEchoPresetCount - 1);
    // With the echo switched off only the index is stored; SetEchoEnable applies the preset when
    // it is turned on.
    if (InMode(kMagicVoiceMode) && m_echoEnable.load(std::memory_order_relaxed) != 0)
        ApplyEchoPreset();
    return 0;
}

HRESULT CMicVoiceEffect::SetPitchEnable(ULONG on) {
    m_pitchEnable.store(on, std::memory_order_relaxed);
    if (!InMode(kMagicVoiceMode))
        return 0;
    m_pitchActive.store(on, std::memory_order_relaxed);
    m_echoActive.store(m_echoEnable.load(std::memory_order_relaxed), std::memory_order_relaxed);
    if (on != 0)
        ApplyPitchPreset();
    return 0;
}

HRESULT CMicVoiceEffect::SetPitchPreset(ULONG index) {
    // Index 9 becomes 4, which selects key 5.
    m_pitchPreset = std::min(index, kPitchPresetCount - 1);
    if (InMode(kMagicVoiceMode) && m_pitchEnable.load(std::memory_order_relaxed) != 0)
        ApplyPitchPreset();
    return 0;
}

HRESULT CMicVoiceEffect::SetEchoOnlyEnable(ULONG on) {
    m_echoOnlyEnable.store(on, std::memory_order_relaxed);
    // Accepts modes 2 and 3 alike, so in mode 2 this call is what loads the echo-only room and the
    // user's gain.
    if (!InEchoOnlyMode())
        return 0;
    m_pitchActive.store(0, std::memory_order_relaxed);
    m_echoActive.store(on, std::memory_order_relaxed);
    if (on != 0)
        ApplyEchoOnly();
    return 0;
}

HRESULT CMicVoiceEffect::SetEchoGain(LONG decibels) {
    m_echoDecibels = decibels;
    // Uses the same conversion as CMagicSound, so equal decibels give equal gains in both effects.
    // The result is stored in every mode but reaches the echo only while an echo-only mode is
    // switched on.
    const ULONG gain = CMagicSound::EchoGainOf(decibels);
    m_echoGain.store(gain, std::memory_order_relaxed);
    if (InEchoOnlyMode() && m_echoOnlyEnable.load(std::memory_order_relaxed) != 0)
        SetEchoGainOnEcho(gain);
    return 0;
}

HRESULT CMicVoiceEffect::SetEffectMode(ULONG mode, ULONG /*first*/, ULONG /*second*/) {
    // The mode must be stored before the switch: SetEnvironment, CommitDeferred and Commit below
    // test it and would skip the room if the old mode were still in place.
    m_mode.store(mode, std::memory_order_relaxed);
    switch (mode) {
        case kReverbMode:
            m_pitchActive.store(0, std::memory_order_relaxed);
            m_echoActive.store(m_enable.load(std::memory_order_relaxed), std::memory_order_relaxed);
            // Comes before SetEnvironment, so that the environment handed over next is not cleared
            // with the older pending changes.
            if (m_room != nullptr)
                m_room->ClearPending();
            // The argument points at the record's own field, so the store inside is a harmless
            // self-assignment and the useful effect is passing the value to the room.
            SetEnvironment(&m_listener.Environment);
            CommitDeferred();
            Commit();
            SetEchoGainOnEcho(kUnityEchoGain);
            break;
        case kMagicVoiceMode:
            m_echoActive.store(m_echoEnable.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
            m_pitchActive.store(m_pitchEnable.load(std::memory_order_relaxed),
                                std::memory_order_relaxed);
            // Both presets are loaded even when their switches are off; the active words alone
            // decide whether a block uses them.
            ApplyEchoPreset();
            ApplyPitchPreset();
            break;
        case kEchoOnlyApplied:
            m_pitchActive.store(0, std::memory_order_relaxed);
            m_echoActive.store(m_echoOnlyEnable.load(std::memory_order_relaxed),
                               std::memory_order_relaxed);
            ApplyEchoOnly();
            break;
        // The active words keep their values here. Going from mode 1 to mode 2 with pitch on
        // leaves pitch active until SetEchoOnlyEnable clears it.
        default:
            // Mode 2 takes only its switch; any other value is stored and selects nothing.
            break;
    }
    return 0;
}

// ---- processing ----

bool CMicVoiceEffect::EnterProcessing() {
    // With both effects inactive the event is left untouched, so LeaveProcessing must be called
    // only after a true result.
    if (m_pitchActive.load(std::memory_order_relaxed) == 0 &&
        m_echoActive.load(std::memory_order_relaxed) == 0) {
        return false;
    }
    if (m_owner != nullptr)
        m_owner->GetEvents().Clear(EngineEventSet::kVoiceChanger);
    return true;
}

void CMicVoiceEffect::LeaveProcessing() {
    if (m_owner != nullptr)
        m_owner->GetEvents().Set(EngineEventSet::kVoiceChanger);
}

template <typename Sample>
VoiceBlockBuffer<Sample> CMicVoiceEffect::Buffers(Form form) {
    auto* bytes = static_cast<unsigned char*>(m_work);
    // The first call always gets here too, since m_form starts as kNoForm. The fill position is
    // reset with the memory because it counts samples of the previous form.
    if (m_form != form) {
        // The forms read the same memory as different samples: a change starts from silence.
        std::memset(m_work, 0, kWorkBytes);
        m_fill = 0;
        m_form = form;
    }
    // The four pointers start at byte offsets 0, 512, 1024 and 1536, in the order left input,
    // right input, left output, right output.
    return {reinterpret_cast<Sample*>(bytes), reinterpret_cast<Sample*>(bytes + kBufferBytes),
            reinterpret_cast<Sample*>(bytes + 2 * kBufferBytes),
            reinterpret_cast<Sample*>(bytes + 3 * kBufferBytes)};
}

template <typename Sample>
void CMicVoiceEffect::ProcessBlock(Sample* left, Sample* right, ULONG dryMix) {
    // The active words are read again for each block, so a switch changed during a long call takes
    // effect at the next block boundary.
    ProcessVoiceBlock(m_pitch, m_pitchActive.load(std::memory_order_relaxed), m_echo,
                      m_echoActive.load(std::memory_order_relaxed), left, right, dryMix);
}

template <typename Sample, typename Get, typename Put>
void CMicVoiceEffect::ProcessFrames(ULONG count, ULONG dryMix, Get get, Put put) {
    // m_work is tested first because EnterProcessing clears the event; in the other order a
    // missing buffer would return with it still cleared. On this early return the caller's samples
    // stay unchanged and undelayed.
    if (m_work == nullptr || !EnterProcessing())
        return;
    const Form form = std::is_same_v<Sample, float> ? kFloatForm : kShortForm;
    Buffers<Sample>(form).Run(m_fill, count, get, put,
                              [this, dryMix](Sample* l, Sample* r) { ProcessBlock(l, r, dryMix); });
    LeaveProcessing();
}

HRESULT CMicVoiceEffect::Process(float* left, float* right, ULONG frames, ULONG dryMix) {
    // Null pointers are accepted for an empty call, since no frame is then read or written.
    if ((left == nullptr || right == nullptr) && frames != 0)
        return E_POINTER;
    ProcessFrames<float>(
        frames, dryMix, [=](ULONG i, ULONG c) { return c == 0 ? left[i] : right[i]; },
        [=](ULONG i, ULONG c, float v) { (c == 0 ? left : right)[i] = v; });
    return 0;
}

HRESULT CMicVoiceEffect::ProcessB(LONG* frames, ULONG count, ULONG dryMix) {
    if (frames == nullptr && count != 0)
        return E_POINTER;
    // Channel c of frame i sits at 2 * i + c, so the right sample of frame 3 is word 7. The write
    // replaces the whole 32-bit word, and the input's lower 16 bits are not carried over.
    ProcessFrames<SHORT>(
        count, dryMix, [frames](ULONG i, ULONG c) { return UpperHalf(frames[2 * i + c]); },
        [frames](ULONG i, ULONG c, SHORT v) { frames[2 * i + c] = ToUpperHalf(v); });
    return 0;
}

HRESULT CMicVoiceEffect::ProcessC(SHORT* frames, ULONG count, ULONG dryMix) {
    if (frames == nullptr && count != 0)
        return E_POINTER;
    ProcessFrames<SHORT>(
        count, dryMix, [frames](ULONG i, ULONG c) { return frames[2 * i + c]; },
        [frames](ULONG i, ULONG c, SHORT v) { frames[2 * i + c] = v; });
    return 0;
}

// ---- IReverbParams ----

template <typename T>
HRESULT CMicVoiceEffect::SetListenerField(T Eax2ListenerRecord::*field, ULONG bit, const T* value) {
    if (value == nullptr)
        return E_POINTER;
    // The record is updated in every mode, so GetListenerRecord reports the last value set even
    // when the room was not told.
    m_listener.*field = *value;
    m_recordKind = 2;
    if (InMode(kReverbMode) && m_room != nullptr)
        m_room->SetListenerField(bit, value);
    return 0;
}

HRESULT CMicVoiceEffect::SetAllParameters(const Eax2ListenerRecord* record) {
    if (record == nullptr)
        return E_POINTER;
    m_listener = *record;
    m_recordKind = 2;
    if (InMode(kReverbMode) && m_room != nullptr) {
        m_room->SetListenerRecord(*record);
        // Sets the echo to unity gain along with the new record, as entering reverb mode does.
        SetEchoGainOnEcho(kUnityEchoGain);
    }
    return 0;
}

// This setter and those that follow differ only in the field and its change bit, and the two must
// match: the record is written through the first and the room is told through the second. The
// compiler catches a wrong type, but not a wrong bit.
HRESULT CMicVoiceEffect::SetRoom(const LONG* value) {
    return SetListenerField(&Eax2ListenerRecord::Room, kEax2Room, value);
}
HRESULT CMicVoiceEffect::SetRoomHF(const LONG* value) {
    return SetListenerField(&Eax2ListenerRecord::RoomHF, kEax2RoomHF, value);
}
HRESULT CMicVoiceEffect::SetRoomRolloffFactor(const float* value) {
    return SetListenerField(&Eax2ListenerRecord::RoomRolloffFactor, kEax2RoomRolloffFactor, value);
}
HRESULT CMicVoiceEffect::SetDecayTime(const float* value) {
    return SetListenerField(&Eax2ListenerRecord::DecayTime, kEax2DecayTime, value);
}
HRESULT CMicVoiceEffect::SetDecayHFRatio(const float* value) {
    return SetListenerField(&Eax2ListenerRecord::DecayHFRatio, kEax2DecayHFRatio, value);
}
HRESULT CMicVoiceEffect::SetReflections(const LONG* value) {
    return SetListenerField(&Eax2ListenerRecord::Reflections, kEax2Reflections, value);
}
HRESULT CMicVoiceEffect::SetReflectionsDelay(const float* value) {
    return SetListenerField(&Eax2ListenerRecord::ReflectionsDelay, kEax2ReflectionsDelay, value);
}
HRESULT CMicVoiceEffect::SetReverb(const LONG* value) {
    return SetListenerField(&Eax2ListenerRecord::Reverb, kEax2Reverb, value);
}
HRESULT CMicVoiceEffect::SetReverbDelay(const float* value) {
    return SetListenerField(&Eax2ListenerRecord::ReverbDelay, kEax2ReverbDelay, value);
}
HRESULT CMicVoiceEffect::SetEnvironment(const ULONG* value) {
    return SetListenerField(&Eax2ListenerRecord::Environment, kEax2Environment, value);
}
HRESULT CMicVoiceEffect::SetEnvironmentSize(const float* value) {
    return SetListenerField(&Eax2ListenerRecord::EnvironmentSize, kEax2EnvironmentSize, value);
}
HRESULT CMicVoiceEffect::SetEnvironmentDiffusion(const float* value) {
    return SetListenerField(&Eax2ListenerRecord::EnvironmentDiffusion, kEax2EnvironmentDiffusion,
                            value);
}
HRESULT CMicVoiceEffect::SetAirAbsorptionHF(const float* value) {
    return SetListenerField(&Eax2ListenerRecord::AirAbsorptionHF, kEax2AirAbsorptionHF, value);
}
HRESULT CMicVoiceEffect::SetFlags(const ULONG* value) {
    return SetListenerField(&Eax2ListenerRecord::Flags, kEax2Flags, value);
}

HRESULT CMicVoiceEffect::CommitDeferred() {
    // Outside reverb mode this does nothing and still returns 0, so committing cannot disturb the
    // room of another mode.
    if (InMode(kReverbMode) && m_room != nullptr)
        m_room->CommitPending();
    return 0;
}

HRESULT CMicVoiceEffect::Commit() {
    if (InMode(kReverbMode) && m_room != nullptr)
        m_room->Commit();
    return 0;
}
