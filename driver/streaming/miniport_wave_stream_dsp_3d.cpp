// The DSP stream's 3D face: the 3D node's DirectSound 3D, EAX, I3DL2, ZoomFX and voice-manager
// requests go to the stream's sound buffer, which is the engine's 3D source. The stream makes a
// 3D sound buffer for the first such request when it has none yet; a stream whose buffer was made
// 2D (by running or a rate change first) has no 3D face and refuses them.
//
// Every record comes from an application. The engine checks the length and the values of each
// property it knows; what the stream itself reads (the DirectSound 3D "all" records it converts,
// the environment of the global-reverb request) it checks here first.
#include <cmath>
#include <cstring>

#include "driver/engine/context/buffer_property_set.h"
#include "driver/engine/core/reverb_records.h"
#include "driver/streaming/engine_lock_hold.h"
#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "platform/ks/ksmedia.h"

namespace {

constexpr ULONG kVerbGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kVerbSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kVerbSupport = KSPROPERTY_TYPE_BASICSUPPORT;

// The DirectSound 3D ids of both sets: 0 is the "all" record, 1 to 8 single fields.
constexpr ULONG kDs3dAll = 0;
constexpr ULONG kDs3dLastId = 8;
// The kernel-streaming "all" record is the engine's without its leading size word.
constexpr ULONG kDs3dAllBytes = 60;
constexpr ULONG kEngineAllBytes = 64;

// The unnamed set's id that sets the engine's global reverb environment: the record and a
// 32-bit lock flag.
constexpr ULONG kStreamSetGlobalReverb = 6;
constexpr ULONG kGlobalReverbRequestBytes = sizeof(ReverbEnvironment) + sizeof(ULONG);
constexpr ULONG kReverbOn = 2;
constexpr ULONG kReverbOnLocked = 3;

ULONG FirstInstanceWord(PPCPROPERTY_REQUEST Request) {
    ULONG word = 0;
    if (Request->Instance && Request->InstanceSize >= sizeof(word))
        std::memcpy(&word, Request->Instance, sizeof(word));
    return word;
}

PropertyRequest EngineRequest(PPCPROPERTY_REQUEST Request, const GUID& Set) {
    PropertyRequest r{};
    r.set = Set;
    r.id = Request->PropertyItem->Id;
    r.flags = Request->PropertyItem->Flags;
    r.instance = FirstInstanceWord(Request);
    return r;
}

// The request's value handed to the engine as it is; a get reports what the engine wrote.
HRESULT Forward(IDspPropertySet* Properties, const PropertyRequest& Engine,
                PPCPROPERTY_REQUEST Request, bool Write) {
    if (Write)
        return Properties->Set(&Engine, Request->Instance, Request->InstanceSize, Request->Value,
                               Request->ValueSize);
    ULONG returned = 0;
    const HRESULT result = Properties->Get(&Engine, Request->Instance, Request->InstanceSize,
                                           Request->Value, Request->ValueSize, &returned);
    if (result == 0)
        Request->ValueSize = returned;
    return result;
}

bool Within(float value, float low, float high) {
    return std::isfinite(value) && value >= low && value <= high;
}
bool Within(LONG value, LONG low, LONG high) {
    return value >= low && value <= high;
}

// The ranges of an I3DL2 listener environment; the engine's reverb assumes them.
bool IsValidEnvironment(const ReverbEnvironment& e) {
    return Within(e.Room, -10000, 0) && Within(e.RoomHF, -10000, 0) &&
           Within(e.RoomRolloffFactor, 0.0f, 10.0f) && Within(e.DecayTime, 0.1f, 20.0f) &&
           Within(e.DecayHFRatio, 0.1f, 2.0f) && Within(e.Reflections, -10000, 1000) &&
           Within(e.ReflectionsDelay, 0.0f, 0.3f) && Within(e.Reverb, -10000, 2000) &&
           Within(e.ReverbDelay, 0.0f, 0.1f) && Within(e.Diffusion, 0.0f, 100.0f) &&
           Within(e.Density, 0.0f, 100.0f) && Within(e.HFReference, 20.0f, 20000.0f);
}

}  // namespace

NTSTATUS CMiniportWaveStreamDsp::Set3DEnable(ULONG Verb, PULONG Enable) {
    if (!Enable)
        return STATUS_INVALID_PARAMETER;
    if (Verb == kVerbGet) {
        *Enable = m_3DFlag;
        return STATUS_SUCCESS;
    }
    if (Verb != kVerbSet)
        return STATUS_INVALID_PARAMETER;
    m_3DFlag = *Enable;
    // A sound buffer that exists keeps what it was made as; whether it could be made is for the
    // first request that needs it to learn.
    if (m_3DFlag)
        CreateEngineSource();
    return STATUS_SUCCESS;
}

IDspPropertySet* CMiniportWaveStreamDsp::PropertySetOfSource() {
    if (!NT_SUCCESS(CreateEngineSource()) || !m_SoundBuffer)
        return nullptr;
    PVOID face = nullptr;
    // A 2D sound buffer does not answer the property-set interface.
    if (!NT_SUCCESS(m_SoundBuffer->QueryInterface(IID_IDspPropertySet, &face)) || !face)
        return nullptr;
    return static_cast<IDspPropertySet*>(face);
}

NTSTATUS CMiniportWaveStreamDsp::Ds3dBufferProperty(PPCPROPERTY_REQUEST Request) {
    return Ds3dProperty(Request, DSPROPSETID_DirectSound3DBuffer);
}

NTSTATUS CMiniportWaveStreamDsp::Ds3dListenerProperty(PPCPROPERTY_REQUEST Request) {
    return Ds3dProperty(Request, DSPROPSETID_DirectSound3DListener);
}

NTSTATUS CMiniportWaveStreamDsp::Ds3dProperty(PPCPROPERTY_REQUEST Request, const GUID& EngineSet) {
    if (!Request || !Request->PropertyItem || Request->PropertyItem->Id > kDs3dLastId)
        return STATUS_UNSUCCESSFUL;
    const ULONG id = Request->PropertyItem->Id;
    const bool set = (Request->Verb & kVerbSet) != 0;
    const bool support = (Request->Verb & kVerbSupport) != 0;
    if (!set && !support && !(Request->Verb & kVerbGet))
        return STATUS_UNSUCCESSFUL;
    // The "all" records are converted here, so their length is checked before anything else.
    if (!support && id == kDs3dAll && (!Request->Value || Request->ValueSize < kDs3dAllBytes))
        return STATUS_BUFFER_TOO_SMALL;
    // Every DirectSound 3D request makes the stream a 3D source.
    m_3DFlag = 1;
    if (support)
        return StreamPropertySupport(Request);
    EngineLockHold hold(m_Miniport->GetEngineLock());
    IDspPropertySet* properties = PropertySetOfSource();
    if (!properties)
        return STATUS_UNSUCCESSFUL;
    const PropertyRequest r = EngineRequest(Request, EngineSet);
    HRESULT result;
    if (id == kDs3dAll) {
        UCHAR record[kEngineAllBytes] = {};
        const ULONG size = kEngineAllBytes;
        std::memcpy(record, &size, sizeof(size));
        if (set) {
            std::memcpy(record + sizeof(size), Request->Value, kDs3dAllBytes);
            result = properties->Set(&r, Request->Instance, Request->InstanceSize, record, size);
        } else {
            ULONG returned = 0;
            result = properties->Get(&r, Request->Instance, Request->InstanceSize, record, size,
                                     &returned);
            if (result == 0) {
                std::memcpy(Request->Value, record + sizeof(size), kDs3dAllBytes);
                Request->ValueSize = kDs3dAllBytes;
            }
        }
    } else {
        result = Forward(properties, r, Request, set);
    }
    properties->Release();
    return NTSTATUS(result);
}

NTSTATUS CMiniportWaveStreamDsp::StreamProperty(PPCPROPERTY_REQUEST Request) {
    if (!Request || !Request->PropertyItem || !Request->PropertyItem->Set || !m_3DFlag)
        return STATUS_UNSUCCESSFUL;
    const GUID& set = *Request->PropertyItem->Set;
    if (IsEqualGUID(set, KSPROPSETID_StreamSet) &&
        Request->PropertyItem->Id == kStreamSetGlobalReverb) {
        if (!(Request->Verb & kVerbSet))
            return STATUS_UNSUCCESSFUL;
        if (!Request->Value || Request->ValueSize < kGlobalReverbRequestBytes)
            return STATUS_BUFFER_TOO_SMALL;
        ReverbEnvironment environment;
        ULONG locked = 0;
        std::memcpy(&environment, Request->Value, sizeof(environment));
        std::memcpy(&locked, static_cast<const UCHAR*>(Request->Value) + sizeof(environment),
                    sizeof(locked));
        if (!IsValidEnvironment(environment))
            return STATUS_INVALID_PARAMETER;
        IGlobalReverbControl* reverb = m_Miniport->GetGlobalReverbControl();
        if (reverb) {
            EngineLockHold hold(m_Miniport->GetEngineLock());
            reverb->SetGlobalReverb(&environment, locked ? kReverbOnLocked : kReverbOn);
        }
        return STATUS_SUCCESS;
    }
    const bool write = (Request->Verb & kVerbSet) != 0;
    if (!write && !(Request->Verb & kVerbGet))
        return STATUS_UNSUCCESSFUL;
    EngineLockHold hold(m_Miniport->GetEngineLock());
    IDspPropertySet* properties = PropertySetOfSource();
    if (!properties)
        return STATUS_UNSUCCESSFUL;
    const HRESULT result = Forward(properties, EngineRequest(Request, set), Request, write);
    properties->Release();
    return NTSTATUS(result);
}

NTSTATUS CMiniportWaveStreamDsp::StreamPropertySupport(PPCPROPERTY_REQUEST Request) {
    if (!Request || !Request->PropertyItem || !Request->PropertyItem->Set || !Request->Value ||
        Request->ValueSize < sizeof(ULONG))
        return STATUS_UNSUCCESSFUL;
    ULONG access = 0;
    if (m_3DFlag) {
        const GUID& set = *Request->PropertyItem->Set;
        if (IsEqualGUID(set, KSPROPSETID_StreamSet) &&
            Request->PropertyItem->Id == kStreamSetGlobalReverb) {
            access = kVerbSet | kVerbSupport;
        } else {
            EngineLockHold hold(m_Miniport->GetEngineLock());
            IDspPropertySet* properties = PropertySetOfSource();
            if (!properties)
                return STATUS_UNSUCCESSFUL;
            ULONG support = 0;
            const HRESULT result =
                properties->QuerySupport(set, Request->PropertyItem->Id, &support);
            properties->Release();
            if (result != 0)
                return NTSTATUS(result);
            access = kVerbSupport | (support & (kVerbGet | kVerbSet));
        }
    }
    if (Request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
        KSPROPERTY_DESCRIPTION description{};
        description.AccessFlags = access;
        description.DescriptionSize = sizeof(description);
        description.PropTypeSet.Set = KSPROPTYPESETID_General;
        description.PropTypeSet.Id = VT_BOOL;
        std::memcpy(Request->Value, &description, sizeof(description));
        Request->ValueSize = sizeof(description);
    } else {
        std::memcpy(Request->Value, &access, sizeof(access));
        Request->ValueSize = sizeof(access);
    }
    return STATUS_SUCCESS;
}
