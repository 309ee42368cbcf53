// The standard property handlers of the playback filter's nodes: volume and level (nodes 0 and
// 3), the sampling rate (the SRC node 4), the speaker settings (the 3D node 1 and the DAC node 6),
// the processor-resources answer, and the DirectSound 3D, EAX, I3DL2, ZoomFX and voice-manager
// sets of the 3D node, which go to the pin stream's 3D face (miniport_wave_stream_dsp_3d.cpp).
//
// A request on a pin reaches the pin's DSP stream; a request on the filter has no stream, and the
// miniport answers volumes, levels and speaker settings from values of its own. The streams'
// interfaces are held only for the call.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "driver/streaming/kernel_lib_wave_cyclic.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "platform/kernel/debug.h"
#include "platform/ks/ksmedia.h"

namespace {

constexpr ULONG kVerbGet = KSPROPERTY_TYPE_GET;
constexpr ULONG kVerbSet = KSPROPERTY_TYPE_SET;
constexpr ULONG kVerbSupport = KSPROPERTY_TYPE_BASICSUPPORT;

// Nodes of the playback path that have handlers.
constexpr ULONG kWaveNodeVolume = 0;
constexpr ULONG kWaveNode3D = 1;
constexpr ULONG kWaveNodeLevel = 3;
constexpr ULONG kWaveNodeSrc = 4;
constexpr ULONG kWaveNodeDac = 6;

// Volumes without a stream: -96 dB to 0 dB in whole decibels (16.16).
constexpr LONG kDbUnit = 0x10000;
constexpr LONG kVolumeFloor = -96 * kDbUnit;
constexpr LONG kVolumeTop = 0;

constexpr ULONG kSpeakerGeometryHeadphones = 0xFFFFFFFF;
constexpr ULONG kSpeakerGeometries[] = {kSpeakerGeometryHeadphones, 5, 10, 20, 180};

// The supported-formats question of the 3D node, answered without a value.
constexpr ULONG kAudio2Supported = 1;

// The channel of a node request: the first word of its instance data; -1 when there is none.
bool ChannelOf(PPCPROPERTY_REQUEST Request, LONG* Channel) {
    if (!Request->Instance || Request->InstanceSize < sizeof(LONG))
        return false;
    std::memcpy(Channel, Request->Instance, sizeof(LONG));
    return true;
}

bool HasLongValue(PPCPROPERTY_REQUEST Request) {
    return Request->Value && Request->ValueSize >= sizeof(LONG);
}

// One interface of the request's stream, with a reference; null without a stream or interface.
template <class T>
T* StreamFace(PPCPROPERTY_REQUEST Request, REFIID Id) {
    if (!Request->MinorTarget)
        return nullptr;
    PVOID face = nullptr;
    if (!NT_SUCCESS(Request->MinorTarget->QueryInterface(Id, &face)))
        return nullptr;
    return static_cast<T*>(face);
}

// The volume nodes' basic support: access, then the description, then the stepped range.
NTSTATUS VolumeSupport(PPCPROPERTY_REQUEST Request) {
    struct Answer {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_STEPPING_LONG stepping;
    };
    static_assert(sizeof(Answer) == 72);
    const ULONG access = kVerbGet | kVerbSet | kVerbSupport;
    if (!Request->Value || Request->ValueSize < sizeof(ULONG))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (Request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        std::memcpy(Request->Value, &access, sizeof(access));
        Request->ValueSize = sizeof(access);
        return STATUS_SUCCESS;
    }
    Answer answer{};
    answer.description.AccessFlags = access;
    answer.description.DescriptionSize = sizeof(Answer);
    answer.description.PropTypeSet.Set = KSPROPTYPESETID_General;
    answer.description.PropTypeSet.Id = VT_I4;
    answer.description.MembersListCount = 1;
    answer.members.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    answer.members.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    answer.members.MembersCount = 1;
    answer.stepping.SteppingDelta = ULONG(kDbUnit);
    answer.stepping.Bounds.SignedMinimum = kVolumeFloor;
    answer.stepping.Bounds.SignedMaximum = kVolumeTop;
    const ULONG size = Request->ValueSize >= sizeof(Answer) ? ULONG(sizeof(Answer))
                                                            : ULONG(sizeof(KSPROPERTY_DESCRIPTION));
    std::memcpy(Request->Value, &answer, size);
    Request->ValueSize = size;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_Vol(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    if (!miniport || !Request->PropertyItem || Request->Node == ULONG(-1) ||
        Request->PropertyItem->Id != KSPROPERTY_AUDIO_VOLUMELEVEL)
        return STATUS_INVALID_PARAMETER;
    const ULONG node = Request->Node;
    if (Request->Verb == kVerbSupport) {
        if (node != kWaveNodeVolume && node != kWaveNodeLevel) {
            DbgPrint("CKernelLibWaveCyclic::PropertyHandler_Vol ASSERT\n");
            return STATUS_INVALID_PARAMETER;
        }
        return VolumeSupport(Request);
    }
    if (Request->Verb != kVerbGet && Request->Verb != kVerbSet)
        return STATUS_INVALID_PARAMETER;
    LONG channel = 0;
    if (!ChannelOf(Request, &channel) || !HasLongValue(Request))
        return STATUS_INVALID_PARAMETER;
    if (node != kWaveNodeVolume && node != kWaveNodeLevel)
        return STATUS_INVALID_PARAMETER;
    auto* value = static_cast<PLONG>(Request->Value);
    if (IWaveStreamVolume* stream = StreamFace<IWaveStreamVolume>(Request, IID_IWaveStreamVolume)) {
        // The stream keeps its own volumes and decides from its channel count; its gains stay
        // within unity whatever level it is given. A set it refuses (a channel it does not have)
        // is reported, not answered with success.
        const NTSTATUS status = node == kWaveNodeVolume
                                    ? stream->SetChannelVolume(Request->Verb, channel, value,
                                                               CMiniportWaveStreamDsp::kUnityScale)
                                    : stream->SetChannelLevel(Request->Verb, channel, value);
        stream->Release();
        if (Request->Verb == kVerbSet)
            return status;
        Request->ValueSize = sizeof(LONG);
        return status;
    }
    if (channel < 0 || channel >= LONG(kNodeChannels))
        return STATUS_INVALID_PARAMETER;
    LONG* stored = node == kWaveNodeVolume ? &miniport->m_NodeVolume[channel]
                                           : &miniport->m_NodeLevel[channel];
    if (Request->Verb == kVerbGet) {
        *value = *stored;
        Request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    // Whole decibels within the range, rounded down.
    LONG set = *value < kVolumeFloor ? kVolumeFloor : *value > kVolumeTop ? kVolumeTop : *value;
    *stored = LONG(ULONG(set) & 0xFFFF0000u);
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_Ulong(PPCPROPERTY_REQUEST Request) {
    if (!FromRequest(Request) || !Request->PropertyItem)
        return STATUS_INVALID_PARAMETER;
    if (!Request->MinorTarget) {
        DbgPrint(
            "CKernelLibWaveCyclic::PropertyHandler_Ulong PropertyRequest->MinorTarget = NULL\n");
        return STATUS_INVALID_PARAMETER;
    }
    if (Request->Node != kWaveNodeSrc ||
        Request->PropertyItem->Id != KSPROPERTY_AUDIO_SAMPLING_RATE ||
        (Request->Verb != kVerbGet && Request->Verb != kVerbSet) || !HasLongValue(Request))
        return STATUS_INVALID_PARAMETER;
    IWaveStreamVolume* stream = StreamFace<IWaveStreamVolume>(Request, IID_IWaveStreamVolume);
    if (!stream)
        return STATUS_INVALID_PARAMETER;
    const NTSTATUS status =
        stream->SamplingRate(Request->Verb, static_cast<PULONG>(Request->Value));
    stream->Release();
    if (NT_SUCCESS(status) && Request->Verb == kVerbGet)
        Request->ValueSize = sizeof(ULONG);
    return status;
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_CpuResources(PPCPROPERTY_REQUEST Request) {
    if (!Request || !Request->PropertyItem || Request->Node == ULONG(-1) ||
        Request->Verb != kVerbGet || Request->PropertyItem->Id != KSPROPERTY_AUDIO_CPU_RESOURCES ||
        !HasLongValue(Request))
        return STATUS_INVALID_PARAMETER;
    // The effects run in the driver's own processing, not as the host's work.
    const ULONG resources = KSPROPERTY_AUDIO_CPU_RESOURCES_NOT_HOST_CPU;
    std::memcpy(Request->Value, &resources, sizeof(resources));
    Request->ValueSize = sizeof(resources);
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_SpeakerConfig(PPCPROPERTY_REQUEST Request) {
    CKernelLibWaveCyclic* miniport = FromRequest(Request);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (!miniport || !Request->PropertyItem ||
        (Request->Node != kWaveNode3D && Request->Node != kWaveNodeDac)) {
        DbgPrint("Leave CKernelLibWaveCyclic::PropertyHandler_SpeakerConfig status = %x\n",
                 ULONG(status));
        return status;
    }
    const ULONG id = Request->PropertyItem->Id;
    LONG* stored = id == KSPROPERTY_AUDIO_CHANNEL_CONFIG            ? &miniport->m_ChannelConfig
                   : id == KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY ? &miniport->m_SpeakerGeometry
                                                                    : nullptr;
    if (!stored || !HasLongValue(Request))
        return STATUS_INVALID_PARAMETER;
    auto* value = static_cast<PLONG>(Request->Value);
    if (Request->Verb == kVerbGet) {
        *value = *stored;
        Request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    if (Request->Verb != kVerbSet)
        return STATUS_INVALID_PARAMETER;
    if (id == KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY &&
        std::find(std::begin(kSpeakerGeometries), std::end(kSpeakerGeometries), ULONG(*value)) ==
            std::end(kSpeakerGeometries))
        return STATUS_INVALID_PARAMETER;
    // Kept and reported back only; the engine takes its layout from the output format.
    *stored = *value;
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_Ds3dBuffer(PPCPROPERTY_REQUEST Request) {
    return Ds3dRequest(Request, false);
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_Ds3dListener(PPCPROPERTY_REQUEST Request) {
    return Ds3dRequest(Request, true);
}

NTSTATUS CKernelLibWaveCyclic::Ds3dRequest(PPCPROPERTY_REQUEST Request, bool Listener) {
    // A 3D request on the filter itself has no source to reach; it is taken as done.
    if (!Request || !Request->MajorTarget || !Request->MinorTarget)
        return STATUS_SUCCESS;
    if (Request->Node != kWaveNode3D)
        return STATUS_UNSUCCESSFUL;
    IWaveStream3D* stream = StreamFace<IWaveStream3D>(Request, IID_IWaveStream3D);
    if (!stream)
        return STATUS_UNSUCCESSFUL;
    const NTSTATUS status =
        Listener ? stream->Ds3dListenerProperty(Request) : stream->Ds3dBufferProperty(Request);
    stream->Release();
    return status;
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_StreamSet(PPCPROPERTY_REQUEST Request) {
    if (!Request || !Request->MajorTarget || !Request->MinorTarget)
        return STATUS_UNSUCCESSFUL;
    PVOID face = nullptr;
    const NTSTATUS found = Request->MinorTarget->QueryInterface(IID_IWaveStream3D, &face);
    if (!NT_SUCCESS(found) || !face)
        return NT_SUCCESS(found) ? STATUS_UNSUCCESSFUL : found;
    auto* stream = static_cast<IWaveStream3D*>(face);
    NTSTATUS status = STATUS_SUCCESS;  // other nodes carry none of these sets
    if (Request->Node == kWaveNode3D) {
        if (Request->Verb & (kVerbGet | kVerbSet))
            status = stream->StreamProperty(Request);
        else if (Request->Verb & kVerbSupport)
            status = stream->StreamPropertySupport(Request);
    }
    stream->Release();
    return status;
}

NTSTATUS CKernelLibWaveCyclic::PropertyHandler_Supported(PPCPROPERTY_REQUEST Request) {
    if (!Request || !Request->PropertyItem || Request->Node != kWaveNode3D)
        return STATUS_NOT_IMPLEMENTED;
    if (!(Request->Verb & (kVerbGet | kVerbSet)))
        return STATUS_INVALID_PARAMETER;
    return Request->PropertyItem->Id == kAudio2Supported ? STATUS_SUCCESS
                                                         : STATUS_INVALID_PARAMETER;
}

// ---------------------------------------------------------------------------------------------
// The nodes' automation tables.

namespace {

using K = CKernelLibWaveCyclic;
constexpr ULONG kG = PCPROPERTY_ITEM_FLAG_GET;
constexpr ULONG kGS = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET;
constexpr ULONG kGSB = kGS | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
constexpr ULONG kSB = PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;
constexpr ULONG kGB = PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT;

const PCPROPERTY_ITEM gVolumeProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL, kGSB, K::PropertyHandler_Vol},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kG, K::PropertyHandler_CpuResources},
};

const PCPROPERTY_ITEM gRateProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_SAMPLING_RATE, kGS, K::PropertyHandler_Ulong},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kG, K::PropertyHandler_CpuResources},
};

const PCPROPERTY_ITEM gSpeakerProperties[] = {
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGS, K::PropertyHandler_SpeakerConfig},
    {&KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kGS,
     K::PropertyHandler_SpeakerConfig},
};

// The 3D node's items: the two DirectSound 3D sets, the node's audio properties, then the sets
// that go to the engine as they are. EAX 2.0 ids also come with their deferred bit.
struct SetRange {
    const GUID* set;
    ULONG count;
    bool deferred;
};
constexpr SetRange kStreamSets[] = {
    {&DSPROPSETID_EAX10_ListenerProperties, 5, false},
    {&DSPROPSETID_EAX10_BufferProperties, 2, false},
    {&DSPROPSETID_EAX20_ListenerProperties, 16, true},
    {&DSPROPSETID_EAX20_BufferProperties, 15, true},
    {&DSPROPSETID_I3DL2_ListenerProperties, 13, false},
    {&DSPROPSETID_I3DL2_BufferProperties, 12, false},
    {&DSPROPSETID_ZOOMFX_BufferProperties, 4, false},
};
constexpr ULONG k3DItemCount = 130;

struct ThreeDTable {
    PCPROPERTY_ITEM items[k3DItemCount];
    ULONG count = 0;

    ThreeDTable() {
        for (ULONG id = 0; id <= 8; ++id)
            Add(&KSPROPSETID_DirectSound3DBuffer, id, kGS, K::PropertyHandler_Ds3dBuffer);
        for (ULONG id = 0; id <= 8; ++id)
            Add(&KSPROPSETID_DirectSound3DListener, id, kGS, K::PropertyHandler_Ds3dListener);
        Add(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CPU_RESOURCES, kG,
            K::PropertyHandler_CpuResources);
        Add(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_CHANNEL_CONFIG, kGS,
            K::PropertyHandler_SpeakerConfig);
        Add(&KSPROPSETID_Audio, KSPROPERTY_AUDIO_STEREO_SPEAKER_GEOMETRY, kGS,
            K::PropertyHandler_SpeakerConfig);
        Add(&KSPROPSETID_Audio2, kAudio2Supported, kGS, K::PropertyHandler_Supported);
        const ULONG streamSetFlags[] = {kGSB, kGSB, kSB, kGB, kGB, kGSB, kSB};
        for (ULONG id = 0; id < std::size(streamSetFlags); ++id)
            Add(&KSPROPSETID_StreamSet, id, streamSetFlags[id], K::PropertyHandler_StreamSet);
        const ULONG voiceFlags[] = {kGSB, kGSB, kGB};
        for (ULONG id = 0; id < std::size(voiceFlags); ++id)
            Add(&KSPROPSETID_VoiceManager, id, voiceFlags[id], K::PropertyHandler_StreamSet);
        for (const SetRange& range : kStreamSets) {
            for (ULONG id = 0; id < range.count; ++id)
                Add(range.set, id, kGSB, K::PropertyHandler_StreamSet);
            if (range.deferred)
                for (ULONG id = 0; id < range.count; ++id)
                    Add(range.set, id | 0x80000000u, kGSB, K::PropertyHandler_StreamSet);
        }
    }
    void Add(const GUID* set, ULONG id, ULONG flags, PCPFNPROPERTY_HANDLER handler) {
        if (count < k3DItemCount)
            items[count++] = {set, id, flags, handler};
    }
};

const ThreeDTable g3DProperties;

DEFINE_PCAUTOMATION_TABLE_PROP(gVolumeAutomation, gVolumeProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(gRateAutomation, gRateProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(gSpeakerAutomation, gSpeakerProperties);
const PCAUTOMATION_TABLE g3DAutomation = {sizeof(PCPROPERTY_ITEM),
                                          g3DProperties.count,
                                          g3DProperties.items,
                                          0,
                                          0,
                                          nullptr,
                                          0,
                                          0,
                                          nullptr};

}  // namespace

const PCAUTOMATION_TABLE* CKernelLibWaveCyclic::PlaybackNodeAutomation(ULONG Node) {
    switch (Node) {
        case kWaveNodeVolume:
        case kWaveNodeLevel:
            return &gVolumeAutomation;
        case kWaveNode3D:
            return &g3DAutomation;
        case kWaveNodeSrc:
            return &gRateAutomation;
        case kWaveNodeDac:
            return &gSpeakerAutomation;
        default:
            return nullptr;
    }
}

ULONG CKernelLibWaveCyclic::ThreeDNodePropertyCount() {
    return g3DProperties.count;
}
