/*
 * Answers property requests made on one sound buffer: DirectSound 3D listener and buffer, speaker
 * configuration, EAX 1.0 and 2.0, voice management and a private set. Get and Set offer each
 * request to the listener layer first and go on to the handler of the matching property set when
 * that layer does not settle it. Handlers check the id and length, copy the caller's bytes into
 * typed locals or records, and then pass them to the engine, the buffer or the reverb objects.
 * Changes to 3D or reverb values end with an update call that makes the new values take effect.
 * The handlers rely on Get and Set having refused a missing engine.
 */
#include "driver/engine/context/buffer_property_set.h"

#include <cmath>
#include <cstring>

#include "driver/effects/enhance/mic_voice_effect.h"
#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/reverb_parameters.h"
#include "driver/engine/context/sound_buffer.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "platform/ks/ksmedia.h"

namespace {

// Equals 21 ULONGs, the form in which SetPrivate hands the record to the engine.
constexpr ULONG kVersionRecordBytes = 84;

// Sizes of the DirectSound 3D listener ids 0 to 7 and buffer ids 0 to 8.
constexpr ULONG kListenerSizes[8] = {64, 12, 12, 24, 4, 4, 4, 4};
// Entry 0 is the whole record: a 4-byte size word plus the fields of ids 1 to 8, 4 + 12 + 12 + 8 +
// 12 + 4 + 4 + 4 + 4 = 64. Id 3 takes 8 bytes because it carries both cone angles.
constexpr ULONG kBufferSizes[9] = {64, 12, 12, 8, 12, 4, 4, 4, 4};

// The EAX property sets as a small enum, so that shape, mode and dispatch can switch on it instead
// of comparing GUIDs again.
enum class EaxSet { kNone, kListener2, kBuffer2, kListener1, kBuffer1 };

EaxSet EaxSetOf(const GUID& set) {
    if (IsEqualGUID(set, DSPROPSETID_EAX20_ListenerProperties))
        return EaxSet::kListener2;
    if (IsEqualGUID(set, DSPROPSETID_EAX20_BufferProperties))
        return EaxSet::kBuffer2;
    if (IsEqualGUID(set, DSPROPSETID_EAX10_ListenerProperties))
        return EaxSet::kListener1;
    if (IsEqualGUID(set, DSPROPSETID_EAX10_BufferProperties))
        return EaxSet::kBuffer1;
    return EaxSet::kNone;
}

// The last id of each EAX set and the size of its id-1 (EAX 2.0) or id-0 (EAX 1.0 listener)
// record; single fields are 4 bytes.
struct EaxShape {
    // Inclusive; GetEax and SetEax answer E_NOTIMPL for a higher id.
    ULONG lastId;
    // 0xFFFFFFFF marks a set without a whole-record id. No accepted id can equal it, so every id
    // of such a set is sized as a single field.
    ULONG recordId;
    ULONG recordBytes;
};
// The kNone shape still has lastId 0, so callers rule out kNone before they rely on lastId.
EaxShape ShapeOf(EaxSet set) {
    switch (set) {
        case EaxSet::kListener2:
            return {15, 1, sizeof(Eax2ListenerRecord)};
        case EaxSet::kBuffer2:
            return {14, 1, sizeof(Eax2BufferRecord)};
        case EaxSet::kListener1:
            return {4, 0, sizeof(Eax1ListenerRecord)};
        case EaxSet::kBuffer1:
            return {1, 0xFFFFFFFF, 4};
        default:
            return {0, 0xFFFFFFFF, 0};
    }
}

// EAX 2.0 requests carry flags above the low 16 bits of the id: 0x80000005 becomes field 5. SetEax
// tests the deferred flag on the unmasked id, because it is lost here.
ULONG Eax2Id(ULONG id) {
    return id & 0xFFFF;
}

// count is in floats, not bytes. Each value goes through memcpy because the caller's data need not
// be aligned. One NaN or infinity fails the whole run, and a count of 0 passes.
bool FiniteFloats(const void* data, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        float v;
        std::memcpy(&v, static_cast<const UCHAR*>(data) + 4 * i, 4);
        if (!std::isfinite(v))
            return false;
    }
    return true;
}

// Accepts a buffer longer than the value and reports just the bytes written. On a short or null
// buffer nothing is written and *returned keeps the 0 that Get stored; returned itself must not be
// null.
HRESULT Reply(PVOID data, ULONG length, const void* value, ULONG size, PULONG returned) {
    if (data == nullptr || length < size)
        return E_INVALIDARG;
    std::memcpy(data, value, size);
    *returned = size;
    return S_OK;
}

// The two listener fields whose setters differ between the engine's environment reverb and the
// microphone voice effect's reverb parameters.
HRESULT SetEnvironmentIndex(CEnvironmentReverb* target, const ULONG* index) {
    target->SetEnvironmentPreset(*index);
    return S_OK;
}
HRESULT SetEnvironmentIndex(IReverbParams* target, const ULONG* index) {
    return target->SetEnvironment(index);
}
HRESULT SetSize(CEnvironmentReverb* target, const float* size) {
    target->SetEnvironmentSize(*size);
    return S_OK;
}
HRESULT SetSize(IReverbParams* target, const float* size) {
    return target->SetEnvironmentSize(size);
}

// One EAX 2.0 listener field (ids 2 to 15) to the setter of that field: the environment
// reverb's, or the microphone voice effect's that repeats every listener Set.
template <typename Target>
HRESULT SetEax2ListenerField(Target* target, ULONG id, const void* data) {
    // The same 4 bytes are read in three ways and the id decides which reading is used. The caller
    // must have made sure that data holds 4 bytes.
    LONG level;
    float value;
    ULONG word;
    std::memcpy(&level, data, 4);
    std::memcpy(&value, data, 4);
    std::memcpy(&word, data, 4);
    // These are the ids whose 4 bytes are a float. Field id n is word n - 2 of the whole record,
    // so this list has to stay in step with kFloatWords in SetEax: id 4 is word 2 and id 14 is
    // word 12.
    const bool isFloat =
        id == 4 || id == 5 || id == 6 || id == 8 || id == 10 || id == 12 || id == 13 || id == 14;
    // Checked for float ids only, since a valid integer can have the bit pattern of a NaN: -1 is
    // 0xFFFFFFFF.
    if (isFloat && !std::isfinite(value))
        return E_INVALIDARG;
    switch (id) {
        case 2:
            return target->SetRoom(&level);
        case 3:
            return target->SetRoomHF(&level);
        case 4:
            return target->SetRoomRolloffFactor(&value);
        case 5:
            return target->SetDecayTime(&value);
        case 6:
            return target->SetDecayHFRatio(&value);
        case 7:
            return target->SetReflections(&level);
        case 8:
            return target->SetReflectionsDelay(&value);
        case 9:
            return target->SetReverb(&level);
        case 10:
            return target->SetReverbDelay(&value);
        case 11:
            return SetEnvironmentIndex(target, &word);
        case 12:
            return SetSize(target, &value);
        case 13:
            return target->SetEnvironmentDiffusion(&value);
        case 14:
            return target->SetAirAbsorptionHF(&value);
        case 15:
            return target->SetFlags(&word);
        default:
            return E_NOTIMPL;
    }
}

// The microphone voice effect's reverb parameters while the engine holds one (a reference the
// caller releases), else null.
IReverbParams* MicReverbParams(CWdmDriverContext* engine) {
    // The effect pointer is used without being released here; the one reference handed to the
    // caller is the one QueryInterface adds to params.
    IMicVoiceEffect* effect = engine->GetMicVoiceEffect();
    IReverbParams* params = nullptr;
    if (effect == nullptr ||
        FAILED(effect->QueryInterface(IID_IReverbParams, reinterpret_cast<PVOID*>(&params))))
        return nullptr;
    return params;
}

}  // namespace

// Reached through the buffer on each call instead of being stored. The buffer and its engine
// object must exist, as both are dereferenced; the driver context may be null, which Get, Set and
// QuerySupport test.
CWdmDriverContext* CBufferPropertySet::Engine() const {
    return m_buffer->GetEngine()->GetDriverContext();
}

HRESULT CBufferPropertySet::Get(const PropertyRequest* request, PVOID data, ULONG dataLength,
                                PULONG bytesReturned) {
    // Stands in for a null bytesReturned, so the handlers can write the count without testing the
    // pointer.
    ULONG ignored = 0;
    PULONG returned = bytesReturned != nullptr ? bytesReturned : &ignored;
    *returned = 0;
    if (request == nullptr || Engine() == nullptr)
        return E_INVALIDARG;
    const PropertyRequest& r = *request;
    const HRESULT listener = GetListener(r, data, dataLength, returned);
    // Only S_OK and E_INVALIDARG are final. E_FAIL means the listener layer did not settle the
    // request, so the other sets get their turn. A listener request for an instance without a
    // listener matches none of them and leaves as E_NOTIMPL.
    if (listener == S_OK || listener == E_INVALIDARG)
        return listener;
    if (IsEqualGUID(r.set, DSPROPSETID_DirectSound3DBuffer))
        return GetBuffer3D(r, data, dataLength, returned);
    if (EaxSetOf(r.set) != EaxSet::kNone)
        return GetEax(r, data, dataLength, returned);
    if (IsEqualGUID(r.set, KSPROPSETID_VoiceManager))
        return GetVoiceManager(r, data, dataLength, returned);
    if (IsEqualGUID(r.set, KSPROPSETID_StreamSet))
        return GetPrivate(r, data, dataLength, returned);
    return E_NOTIMPL;
}

HRESULT CBufferPropertySet::Set(const PropertyRequest* request, PVOID data, ULONG dataLength) {
    if (request == nullptr || Engine() == nullptr)
        return E_INVALIDARG;
    const PropertyRequest& r = *request;
    const HRESULT listener = SetListener(r, data, dataLength);
    // The same rule as in Get, and it also covers what the engine's SetSpeakerConfig returns: a
    // result other than S_OK or E_INVALIDARG reaches the caller as E_NOTIMPL.
    if (listener == S_OK || listener == E_INVALIDARG)
        return listener;
    if (IsEqualGUID(r.set, DSPROPSETID_DirectSound3DBuffer))
        return SetBuffer3D(r, data, dataLength);
    if (EaxSetOf(r.set) != EaxSet::kNone)
        return SetEax(r, data, dataLength);
    if (IsEqualGUID(r.set, KSPROPSETID_VoiceManager))
        return SetVoiceManager(r, data, dataLength);
    if (IsEqualGUID(r.set, KSPROPSETID_StreamSet))
        return SetPrivate(r, data, dataLength);
    return E_NOTIMPL;
}

// Builds a mask in which 1 means the property can be read and 2 that it can be written, so 3 is
// both. An unknown set or id is not an error: it gets S_OK with mask 0.
HRESULT CBufferPropertySet::QuerySupport(REFGUID set, ULONG id, PULONG support) {
    if (support == nullptr)
        return E_INVALIDARG;
    ULONG s = 0;
    const bool haveBus = Engine() != nullptr && Engine()->GetMainBus() != nullptr;
    if (IsEqualGUID(set, DSPROPSETID_DirectSound3DListener)) {
        // Id 8 creates or removes a listener and so can only be set.
        s = id <= 7 ? 3 : (id == 8 ? 2 : 0);
    } else if (IsEqualGUID(set, DSPROPSETID_DirectSoundSpeakerConfig)) {
        s = id == 0 ? 3 : 0;
    } else if (IsEqualGUID(set, DSPROPSETID_DirectSound3DBuffer)) {
        s = id <= 8 ? 3 : 0;
    } else if (EaxSetOf(set) != EaxSet::kNone) {
        // EAX properties are offered only while the engine has a main bus. The id is compared
        // unmasked here, so an EAX 2.0 id with a flag in its upper bits reports 0.
        s = haveBus && id <= ShapeOf(EaxSetOf(set)).lastId ? 3 : 0;
    } else if (IsEqualGUID(set, KSPROPSETID_VoiceManager)) {
        // Id 2 is the voice status, which GetVoiceManager reads and SetVoiceManager refuses.
        s = id <= 1 ? 3 : (id == 2 ? 1 : 0);
    } else if (IsEqualGUID(set, KSPROPSETID_StreamSet)) {
        s = (id == 0 || id == 1 || id == 5 || id == 9) ? 3 : (id == 2 ? 2 : (id == 3 ? 1 : 0));
    }
    *support = s;
    return S_OK;
}

// ---- listener layer ----

HRESULT CBufferPropertySet::GetListener(const PropertyRequest& r, PVOID data, ULONG length,
                                        PULONG returned) {
    // Replies from the current listener record of the requested instance. E_FAIL stands for a
    // foreign set, an unknown id or a missing listener, and E_INVALIDARG for a buffer that is too
    // small; Get treats the two differently.
    CWdmDriverContext* engine = Engine();
    if (IsEqualGUID(r.set, DSPROPSETID_DirectSoundSpeakerConfig)) {
        if (r.id != 0)
            return E_FAIL;
        const ULONG code = engine->GetEffectiveSpeakerConfig();
        return Reply(data, length, &code, 4, returned);
    }
    if (!IsEqualGUID(r.set, DSPROPSETID_DirectSound3DListener) || r.id > 7)
        return E_FAIL;
    CDs3dListener* listener = engine->FindListener(r.instance);
    if (listener == nullptr)
        return E_FAIL;
    const Ds3dListenerRecord& record = listener->GetCurrent();
    switch (r.id) {
        case 0:
            return Reply(data, length, &record, 64, returned);
        case 1:
            return Reply(data, length, &record.position, 12, returned);
        case 2:
            return Reply(data, length, &record.velocity, 12, returned);
        case 3:
            // Orientation is two vectors, front and top, so 24 bytes are copied starting at front.
            // This needs the two to be adjacent in the record.
            return Reply(data, length, &record.front, 24, returned);
        case 4:
            return Reply(data, length, &record.distanceFactor, 4, returned);
        case 5:
            return Reply(data, length, &record.rolloffFactor, 4, returned);
        case 6:
            return Reply(data, length, &record.dopplerFactor, 4, returned);
        // Only id 7 gets here, because higher ids were turned away above. The flag lives in the
        // listener object and not in the 64-byte record.
        default: {
            const ULONG deferred = listener->IsDeferred();
            return Reply(data, length, &deferred, 4, returned);
        }
    }
}

HRESULT CBufferPropertySet::SetListener(const PropertyRequest& r, const void* data, ULONG length) {
    CWdmDriverContext* engine = Engine();
    if (IsEqualGUID(r.set, DSPROPSETID_DirectSoundSpeakerConfig)) {
        if (r.id != 0)
            return E_FAIL;
        if (data == nullptr || length < 4)
            return E_INVALIDARG;
        ULONG code;
        std::memcpy(&code, data, 4);
        return engine->SetSpeakerConfig(code);
    }
    if (!IsEqualGUID(r.set, DSPROPSETID_DirectSound3DListener) || r.id > 8)
        return E_FAIL;
    // The size table ends at id 7, so id 8 must not index it.
    const ULONG size = r.id == 8 ? 4 : kListenerSizes[r.id];
    if (data == nullptr || length < size)
        return E_INVALIDARG;
    if (r.id == 8) {
        ULONG allocate;
        std::memcpy(&allocate, data, 4);
        // Creation and removal are dispatched before the lookup below, since a listener about to
        // be created cannot be found yet.
        const ULONG done =
            allocate != 0 ? engine->CreateListener(r.instance) : engine->RemoveListener(r.instance);
        return done != 0 ? S_OK : E_FAIL;
    }
    CDs3dListener* listener = engine->FindListener(r.instance);
    if (listener == nullptr)
        return E_FAIL;
    if (r.id == 7) {
        ULONG deferred;
        std::memcpy(&deferred, data, 4);
        // Setting the batch flag touches no record field; the engine is told of a change only when
        // SetBatch returns nonzero.
        if (listener->SetBatch(deferred))
            engine->OnListenerChanged(listener);
        return S_OK;
    }
    // Everything but the record's size word is a float the computation divides and multiplies.
    const ULONG offset = r.id == 0 ? 4 : 0;
    // Id 0 checks (64 - 4) / 4 = 15 floats and id 3 checks 24 / 4 = 6. The test comes before the
    // live record is touched, so a refused request leaves the listener as it was.
    if (!FiniteFloats(static_cast<const UCHAR*>(data) + offset, (size - offset) / 4))
        return E_INVALIDARG;
    Ds3dListenerRecord& record = listener->Current();
    switch (r.id) {
        case 0:
            // The caller's size word is stored along with the 15 floats.
            std::memcpy(&record, data, 64);
            break;
        case 1:
            std::memcpy(&record.position, data, 12);
            break;
        case 2:
            std::memcpy(&record.velocity, data, 12);
            break;
        case 3:
            std::memcpy(&record.front, data, 24);
            break;
        case 4:
            std::memcpy(&record.distanceFactor, data, 4);
            break;
        case 5:
            std::memcpy(&record.rolloffFactor, data, 4);
            break;
        default:
            std::memcpy(&record.dopplerFactor, data, 4);
            break;
    }
    // Runs for each stored field; whether a batch is open is left to the engine and the listener.
    engine->OnListenerChanged(listener);
    return S_OK;
}

// ---- buffer layer ----

void CBufferPropertySet::UpdateBuffer(ULONG instance) {
    // Recomputes the buffer's 3D state only if the buffer is bound to this instance or the engine
    // has a listener for it. Otherwise the new values simply stay in the record.
    if (!m_buffer->IsBoundTo(instance) && m_buffer->GetEngine()->FindListener(instance) == nullptr)
        return;
    m_buffer->Update3D(instance);
}

HRESULT CBufferPropertySet::GetBuffer3D(const PropertyRequest& r, PVOID data, ULONG length,
                                        PULONG returned) {
    if (r.id > 8)
        return E_NOTIMPL;
    const Ds3dBufferRecord& b = m_buffer->GetCurrent();
    // Indexed by id in step with kBufferSizes. The entry for id 3 points at the inside angle and
    // its 8 bytes run on into the outside angle, so the two must be neighbours in the record.
    const void* fields[9] = {&b,
                             &b.position,
                             &b.velocity,
                             &b.insideConeAngle,
                             &b.coneOrientation,
                             &b.coneOutsideVolume,
                             &b.minDistance,
                             &b.maxDistance,
                             &b.mode};
    return Reply(data, length, fields[r.id], kBufferSizes[r.id], returned);
}

HRESULT CBufferPropertySet::SetBuffer3D(const PropertyRequest& r, const void* data, ULONG length) {
    if (r.id > 8)
        return E_NOTIMPL;
    if (data == nullptr || length < kBufferSizes[r.id])
        return E_INVALIDARG;
    // The change is made on a copy and checked there, so the buffer's record is replaced whole or
    // not at all.
    Ds3dBufferRecord candidate = m_buffer->GetCurrent();
    const void* fields[9] = {&candidate,
                             &candidate.position,
                             &candidate.velocity,
                             &candidate.insideConeAngle,
                             &candidate.coneOrientation,
                             &candidate.coneOutsideVolume,
                             &candidate.minDistance,
                             &candidate.maxDistance,
                             &candidate.mode};
    // The cast is allowed because the pointers lead into the local, non-const candidate. Extra
    // bytes from the caller are ignored.
    std::memcpy(const_cast<void*>(fields[r.id]), data, kBufferSizes[r.id]);
    const Ds3dBufferRecord& c = candidate;
    // The floats of the whole candidate are tested whichever id was set, which lets one check
    // serve id 0 and the single fields. Cone angles, outside volume and mode are left out because
    // they are integers.
    const float floats[11] = {c.position.x,        c.position.y,        c.position.z,
                              c.velocity.x,        c.velocity.y,        c.velocity.z,
                              c.coneOrientation.x, c.coneOrientation.y, c.coneOrientation.z,
                              c.minDistance,       c.maxDistance};
    // Volumes are in hundredths of a decibel, so -10000 is -100 dB: that value is accepted and
    // -10001 is refused.
    if (!FiniteFloats(floats, 11) || c.coneOutsideVolume < -10000)
        return E_INVALIDARG;
    m_buffer->Current() = candidate;
    UpdateBuffer(r.instance);
    return S_OK;
}

bool CBufferPropertySet::ActivateEax(const GUID& set) {
    CWdmDriverContext* engine = Engine();
    const EaxSet kind = EaxSetOf(set);
    const HRESULT result = kind == EaxSet::kListener1 || kind == EaxSet::kBuffer1
                               ? engine->SwitchToReverbMode1()
                               : engine->SwitchToReverbMode8();
    return SUCCEEDED(result);
}

HRESULT CBufferPropertySet::GetEax(const PropertyRequest& r, PVOID data, ULONG length,
                                   PULONG returned) {
    const EaxSet kind = EaxSetOf(r.set);
    const EaxShape shape = ShapeOf(kind);
    const bool eax2 = kind == EaxSet::kListener2 || kind == EaxSet::kBuffer2;
    // EAX 1.0 ids are compared whole, so flag bits in the upper half make them unknown ids.
    const ULONG id = eax2 ? Eax2Id(r.id) : r.id;
    if (id > shape.lastId)
        return E_NOTIMPL;
    // For the EAX 2.0 listener, id 1 takes the whole record, id 5 takes 4 bytes and id 0 takes
    // none. In the EAX 1.0 listener set id 0 is the record itself, hence the eax2 test.
    const ULONG size = id == shape.recordId ? shape.recordBytes : (eax2 && id == 0 ? 0 : 4);
    if (length < size || (size != 0 && data == nullptr))
        return E_INVALIDARG;
    // Comes after the id and length checks, so a malformed request does not switch the reverb
    // mode.
    if (!ActivateEax(r.set))
        return E_NOTIMPL;
    CEnvironmentReverb* env = Engine()->GetEnvironmentReverb(CReverbControl::kModeEax1);
    if (env == nullptr)
        return E_NOTIMPL;
    // EAX 2.0 id 0 carries no data. It succeeds once the mode is active and the reverb exists,
    // with 0 bytes returned.
    if (size == 0)
        return S_OK;
    switch (kind) {
        case EaxSet::kListener2: {
            const auto* record = reinterpret_cast<const UCHAR*>(&env->GetEax2Record());
            // The record holds 4-byte fields in id order starting at id 2: id 5 is read at byte 4
            // * 3 = 12 and id 15 at byte 52. Reordering the record's fields would break this.
            return Reply(data, length, id == 1 ? record : record + 4 * (id - 2), size, returned);
        }
        case EaxSet::kListener1: {
            const auto* record = reinterpret_cast<const UCHAR*>(&env->GetEax1Record());
            // Here the fields start at id 1, so id 4 is read at byte 12.
            return Reply(data, length, id == 0 ? record : record + 4 * (id - 1), size, returned);
        }
        case EaxSet::kBuffer2: {
            CReverbParameters* params = m_buffer->GetReverbParameters();
            if (params == nullptr)
                return E_NOTIMPL;
            if (id == 1) {
                // The whole-record reply is put together from two sources: all fields from the
                // pending record except Flags, which comes from the record GetRecord returns.
                Eax2BufferRecord record = params->GetPendingRecord();
                record.Flags = params->GetRecord().Flags;
                return Reply(data, length, &record, size, returned);
            }
            UCHAR field[4];
            params->GetEax2Field(id, field);
            return Reply(data, length, field, 4, returned);
        }
        // Only the EAX 1.0 buffer set is left here, because Get has already ruled out kNone. Ids 0
        // and 1 both return the single mix value.
        default: {
            CReverbParameters* params = m_buffer->GetReverbParameters();
            if (params == nullptr)
                return E_NOTIMPL;
            const float mix = params->GetMix();
            return Reply(data, length, &mix, 4, returned);
        }
    }
}

HRESULT CBufferPropertySet::SetEax(const PropertyRequest& r, const void* data, ULONG length) {
    CWdmDriverContext* engine = Engine();
    const EaxSet kind = EaxSetOf(r.set);
    const EaxShape shape = ShapeOf(kind);
    const bool eax2 = kind == EaxSet::kListener2 || kind == EaxSet::kBuffer2;
    const ULONG id = eax2 ? Eax2Id(r.id) : r.id;
    // Deferral exists for EAX 2.0 alone; EAX 1.0 requests are applied at once.
    const bool deferred = eax2 && (r.id & kEax2Deferred) != 0;
    if (id > shape.lastId)
        return E_NOTIMPL;
    const ULONG size = id == shape.recordId ? shape.recordBytes : (eax2 && id == 0 ? 0 : 4);
    // Sets need the exact length, while GetEax accepts a longer buffer: 8 bytes for a 4-byte field
    // are refused here.
    if (length != size || (size != 0 && data == nullptr))
        return E_INVALIDARG;
    if (!ActivateEax(r.set))
        return E_NOTIMPL;
    CEnvironmentReverb* env = engine->GetEnvironmentReverb(CReverbControl::kModeEax1);
    if (env == nullptr)
        return E_NOTIMPL;
    switch (kind) {
        case EaxSet::kListener2: {
            // The microphone voice's room hears the same listener values as the engine's.
            IReverbParams* mic = MicReverbParams(engine);
            // Failures below are kept in result instead of returning early, so that control always
            // reaches the Release of mic at the end of this case.
            HRESULT result = S_OK;
            if (id == 1) {
                // Floats of the record at words 2-4, 6, 8, 10-12: refused whole if one is bad.
                static constexpr ULONG kFloatWords[] = {2, 3, 4, 6, 8, 10, 11, 12};
                // Word w belongs to field id w + 2, which gives the same fields as isFloat in
                // SetEax2ListenerField.
                for (ULONG w : kFloatWords) {
                    if (!FiniteFloats(static_cast<const UCHAR*>(data) + 4 * w, 1))
                        result = E_INVALIDARG;
                }
                if (SUCCEEDED(result)) {
                    Eax2ListenerRecord record;
                    std::memcpy(&record, data, sizeof(record));
                    env->SetAllProperties(&record);
                    if (mic != nullptr)
                        mic->SetAllParameters(&record);
                }
            } else if (id >= 2) {
                // The engine's reverb judges the value first, and the microphone effect gets it
                // only if that succeeded. The effect's own result is dropped, so it cannot fail
                // the request.
                result = SetEax2ListenerField(env, id, data);
                if (SUCCEEDED(result) && mic != nullptr)
                    SetEax2ListenerField(mic, id, data);
            }
            // Id 0 stores nothing and skips both branches above, so without the deferred flag it
            // serves purely as a commit. Setting ids 5 and 7 deferred and then sending id 0
            // applies both together.
            if (SUCCEEDED(result) && !deferred) {
                env->CommitPending();
                engine->UpdateListenerSources(r.instance);
                env->Commit();
                if (mic != nullptr) {
                    mic->CommitDeferred();
                    mic->Commit();
                }
            }
            if (mic != nullptr)
                mic->Release();
            return result;
        }
        case EaxSet::kBuffer2: {
            // The reverb parameters may not exist before the first EAX request on this buffer, so
            // PrepareSend gets a chance to provide them and the pointer is fetched again. If it is
            // still null, the buffer has no send to control.
            if (m_buffer->GetReverbParameters() == nullptr)
                m_buffer->PrepareSend();
            CReverbParameters* params = m_buffer->GetReverbParameters();
            if (params == nullptr)
                return E_NOTIMPL;
            // Values out of range are not stored; the request still succeeds.
            if (id == 1) {
                Eax2BufferRecord record;
                std::memcpy(&record, data, sizeof(record));
                params->SetEax2All(&record);
            } else if (id >= 2) {
                params->SetEax2Field(id, data);
            }
            // As with the listener, id 0 without the flag commits what earlier deferred requests
            // stored.
            if (!deferred)
                params->CommitEax2();
            // Runs for deferred requests as well as committed ones.
            UpdateBuffer(r.instance);
            return S_OK;
        }
        case EaxSet::kListener1: {
            if (id == 0) {
                // Word 0 is the environment number, an integer, so the check starts at byte 4 and
                // covers the three floats behind it.
                if (!FiniteFloats(static_cast<const UCHAR*>(data) + 4, 3))
                    return E_INVALIDARG;
                Eax1ListenerRecord record;
                std::memcpy(&record, data, sizeof(record));
                env->SetEax1All(&record);
            } else if (id == 1) {
                ULONG environment;
                std::memcpy(&environment, data, 4);
                env->SetEax1Environment(environment);
            } else {
                float value;
                std::memcpy(&value, data, 4);
                if (!std::isfinite(value))
                    return E_INVALIDARG;
                // Id 0 and id 1 were handled above and ids over 4 were refused, so the last branch
                // is id 4, damping.
                if (id == 2)
                    env->SetEax1Volume(value);
                else if (id == 3)
                    env->SetEax1DecayTime(value);
                else
                    env->SetEax1Damping(value);
            }
            // The reverb takes in the new values before the engine refreshes the sources of this
            // listener instance.
            env->Update();
            engine->UpdateListenerSources(r.instance);
            return S_OK;
        }
        // EAX 1.0 buffer set: ids 0 and 1 both write the one 4-byte mix value.
        default: {
            if (m_buffer->GetReverbParameters() == nullptr)
                m_buffer->PrepareSend();
            CReverbParameters* params = m_buffer->GetReverbParameters();
            if (params == nullptr)
                return E_NOTIMPL;
            float mix;
            std::memcpy(&mix, data, 4);
            params->SetMix(mix);
            UpdateBuffer(r.instance);
            return S_OK;
        }
    }
}

// ---- voice manager and private set ----

HRESULT CBufferPropertySet::GetVoiceManager(const PropertyRequest& r, PVOID data, ULONG length,
                                            PULONG returned) {
    CWdmDriverContext* engine = Engine();
    switch (r.id) {
        case 0: {
            const ULONG mode = engine->GetVoiceManagementMode();
            // Mirrors SetVoiceManager, which takes the mode as one byte or four. The modes it
            // accepts end at 3, so such a mode fits the byte. Lengths 2 and 3 fail in Reply, and
            // more than 4 gets a 4-byte answer.
            if (length == 1) {
                const UCHAR byte = static_cast<UCHAR>(mode);
                return Reply(data, length, &byte, 1, returned);
            }
            return Reply(data, length, &mode, 4, returned);
        }
        case 1: {
            const ULONG priority = m_buffer->GetPriority();
            return Reply(data, length, &priority, 4, returned);
        }
        case 2: {
            const ULONG state = m_buffer->GetVoiceStatus();
            return Reply(data, length, &state, 4, returned);
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT CBufferPropertySet::SetVoiceManager(const PropertyRequest& r, const void* data,
                                            ULONG length) {
    if (r.id == 0) {
        // A 32-bit value, or one byte from clients that send the mode as a byte.
        if (data == nullptr || (length != 4 && length != 1))
            return E_INVALIDARG;
        // A single byte is widened, so byte 2 and the 32-bit value 2 mean the same mode.
        ULONG mode = 0;
        if (length == 4)
            std::memcpy(&mode, data, 4);
        else
            mode = *static_cast<const UCHAR*>(data);
        // Checked after both forms have been merged, so the limit holds for either length.
        if (mode > 3)
            return E_INVALIDARG;
        Engine()->SetVoiceManagementMode(mode);
        return S_OK;
    }
    if (r.id == 1) {
        if (data == nullptr || length != 4)
            return E_INVALIDARG;
        // Every 32-bit priority is passed on; only the length is checked here.
        ULONG priority;
        std::memcpy(&priority, data, 4);
        m_buffer->SetPriority(priority);
        return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT CBufferPropertySet::GetPrivate(const PropertyRequest& r, PVOID data, ULONG length,
                                       PULONG returned) {
    CWdmDriverContext* engine = Engine();
    switch (r.id) {
        case 0: {
            // Tested before the engine is asked to fill the record, although Reply would refuse
            // the same buffer afterwards.
            if (data == nullptr || length < kVersionRecordBytes)
                return E_INVALIDARG;
            // Zeroed first, so bytes that FillVersionRecord does not write go out as 0 and not as
            // stack contents.
            UCHAR record[kVersionRecordBytes] = {};
            engine->FillVersionRecord(record);
            return Reply(data, length, record, kVersionRecordBytes, returned);
        }
        case 1: {
            const ULONG word = engine->GetStoredWord();
            return Reply(data, length, &word, 4, returned);
        }
        case 9: {
            // The same value that id 0 of the speaker configuration set returns.
            const ULONG code = engine->GetEffectiveSpeakerConfig();
            return Reply(data, length, &code, 4, returned);
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT CBufferPropertySet::SetPrivate(const PropertyRequest& r, const void* data, ULONG length) {
    CWdmDriverContext* engine = Engine();
    switch (r.id) {
        case 0: {
            if (data == nullptr || length != kVersionRecordBytes)
                return E_INVALIDARG;
            // Copied into a ULONG array of 84 / 4 = 21 entries, which gives the engine aligned
            // words whatever the alignment of the caller's buffer.
            ULONG record[kVersionRecordBytes / 4];
            std::memcpy(record, data, kVersionRecordBytes);
            engine->PresentVersionRecord(record);
            return S_OK;
        }
        case 1: {
            if (data == nullptr || length != 4)
                return E_INVALIDARG;
            ULONG word;
            std::memcpy(&word, data, 4);
            engine->SetStoredWord(word);
            return S_OK;
        }
        case 9: {
            if (data == nullptr || length < 4)
                return E_INVALIDARG;
            ULONG code;
            std::memcpy(&code, data, 4);
            // This result goes to the caller unchanged, whereas the same call made through the
            // speaker configuration set passes the filter in Set, which turns other codes into
            // E_NOTIMPL.
            return engine->SetSpeakerConfig(code);
        }
        default:
            return E_NOTIMPL;
    }
}
