// CKernelLibWaveCyclic: the software wave-cyclic miniport of one endpoint. The device model hands
// its factory to every endpoint's stream engine; when the endpoint's wave subdevice is registered
// the port-class driver makes one miniport per endpoint and initialises it.
//
// The miniport describes the endpoint's wave filter to the port (kernel_lib_wave_cyclic_
// descriptors.cpp): data ranges from the endpoint's own formats, the pins (playback or capture
// pin 0, the bridge pin 1 that meets the topology filter, and on an S/PDIF playback endpoint with
// non-PCM formats the pass-through pin 2), the nodes and connections of the filter's processing
// path, and its categories; it proposes formats to clients (DataRangeIntersection) and checks
// every format a pin is created with (ValidateFormat). It keeps the endpoint's stored output
// format and environment bytes, and names its subdevice after the endpoint ("<name>Wave").
//
// The miniport owns the endpoint's effects engine with its host (engine_host_interface.h) and, on a
// playback endpoint, the render link (phys_render.h) that carries the engine's output to the USB
// stream, or on a recording endpoint the capture link (phys_capture.h) that carries the recording
// to the capture pin stream. NewStream makes a DSP pin stream (miniport_wave_stream_dsp.h) for
// every application stream on playback pin 0; the first opens the engine's stream manager at the
// stored output format and the last closes it. A recording filter's pin 0 takes one capture pin
// stream (miniport_wave_stream_capture.h) at a time, and an S/PDIF filter's pass-through pin 2 one
// pass-through stream (miniport_wave_stream_render.h), which plays its non-PCM bursts past the
// engine on the second service group. The engine lock serialises every control call into the
// engine; the render period only tries it.
//
// The miniport keeps the endpoint's effect property items (items/dsp_property_item.h) in its item
// list, creates the render-side ones with their stored values (LoadDspSettings), and answers the
// driver's private property set on its filter (dsp_property_set.cpp): the feature record, the
// output format, the environment bytes, the global reverb and the items' values.
//
// The playback filter's nodes answer the standard audio properties (audio_property_handlers.cpp):
// volumes, levels and the rate reach a pin's DSP stream, the 3D node's sets its 3D face; on the
// filter itself the miniport keeps volumes, levels and speaker settings of its own.
#pragma once

#include "driver/device/audio_hal.h"
#include "driver/device/kernel_mutex.h"
#include "driver/device/miniport_private_interface.h"
#include "driver/device/pointer_list.h"
#include "driver/device/stream_engine.h"
#include "driver/engine/context/feature_interfaces.h"
#include "driver/engine/context/wdm_driver_context_interface.h"
#include "driver/streaming/items/dsp_property_item.h"
#include "driver/streaming/phys_capture.h"
#include "driver/streaming/phys_render.h"
#include "platform/portcls/portcls.h"

// Pool tags of the wave miniport ("KLWC") and its descriptor tables ("KLWD").
#define WAVE_MINIPORT_TAG ((ULONG)0x43574C4B)
#define WAVE_DESCRIPTOR_TAG ((ULONG)0x44574C4B)

// Pins of the wave filter.
inline constexpr ULONG kWavePinStream = 0;
inline constexpr ULONG kWavePinBridge = 1;
inline constexpr ULONG kWavePinPassThrough = 2;
// The most streams a playback pin takes at once.
inline constexpr ULONG kWavePlaybackInstances = 65;
// A playback filter takes any PCM format within these limits; the effects engine converts.
inline constexpr ULONG kWaveMaxChannels = 8;
inline constexpr ULONG kWaveMinRate = 100;
inline constexpr ULONG kWaveMaxRate = 192000;
// The wave format a data format carries begins here: after the 64-byte header, or after it and
// the two 32-bit words of a DirectSound buffer description.
inline constexpr ULONG kDataFormatHeader = 64;
inline constexpr ULONG kDataFormatDsound = 72;
// The size of a proposed format: header and WAVEFORMATEXTENSIBLE; with the DirectSound words.
inline constexpr ULONG kProposedFormatSize = 104;
inline constexpr ULONG kProposedDsoundFormatSize = 112;

class CKernelLibWaveCyclic : public IMiniportWaveCyclic,
                             public IMiniportPrivate,
                             public IPowerNotify,
                             public CUnknown {
public:
    // The stored output format's default: PCM, 2 channels, 44100 Hz, 16 bits.
    static constexpr ULONG kDefaultRate = 44100;
    // Volumes and levels of nodes 0 and 3 that the filter keeps for requests without a stream.
    static constexpr ULONG kNodeChannels = 8;
    // Channel configuration and stereo speaker geometry until a client sets them.
    static constexpr LONG kDefaultChannelConfig = 4;
    static constexpr LONG kDefaultSpeakerGeometry = 180;

    // The wave miniport factory handed to every endpoint (the class id is not used).
    static NTSTATUS Create(PUNKNOWN* Unknown, REFCLSID ClassId, PUNKNOWN OuterUnknown,
                           POOL_TYPE PoolType, ULONG EndpointIndex);

    CKernelLibWaveCyclic(PUNKNOWN UnknownOuter, ULONG EndpointIndex);
    ~CKernelLibWaveCyclic() override;

    DECLARE_STD_UNKNOWN()

    // IMiniport / IMiniportWaveCyclic.
    // STATUS_DEVICE_CONFIGURATION_ERROR until Init built the description.
    NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* Description) override;
    NTSTATUS DataRangeIntersection(ULONG PinId, PKSDATARANGE DataRange,
                                   PKSDATARANGE MatchingDataRange, ULONG OutputBufferLength,
                                   PVOID ResultantFormat, PULONG ResultantFormatLength) override;
    NTSTATUS Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                  PPORTWAVECYCLIC Port) override;
    NTSTATUS NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                       ULONG Pin, BOOLEAN Capture, PKSDATAFORMAT DataFormat,
                       PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) override;

    // IMiniportPrivate.
    NTSTATUS GetConnectionPin(ULONG ElementId, PULONG Result) override;
    NTSTATUS GetSubdeviceName(PWSTR* Name) override;

    // IPowerNotify: D0 to D3 (1 to 4); the same state again or another value is ignored.
    void PowerChangeNotify(POWER_STATE PowerState) override;

    // The format checks (kernel_lib_wave_cyclic_descriptors.cpp).
    // The wave format inside a data format a pin is to be created with, when the endpoint can
    // take it: *WaveFormat points into DataFormat (a plain format the endpoint lists is rewritten
    // there into the endpoint's own form).
    NTSTATUS ValidateFormat(PKSDATAFORMAT DataFormat, PWAVEFORMATEX* WaveFormat);
    // Replaces the proposal with the endpoint format of the same channels, rate, valid bits and
    // sub-format; STATUS_NO_MATCH when there is none.
    NTSTATUS FindMatchingEndpointFormat(PWAVEFORMATEXTENSIBLE Format);

    // The output channel map: 0, 1, 4, 5, 6, 7, 2, 3, with the pairs the Environment bytes swap.
    void BuildChannelMap(ULONG Map[8]) const;
    // The engine's speaker configuration for a channel count: 4 → 3, 6 → 6, 8 → 7, else 4.
    static ULONG ChannelCountToSpeakerConfig(const WAVEFORMATEX& Format);
    // The engine's output sample format: 0 for PCM below 24 bits, 1 for 24 to 31, 2 for 32-bit
    // PCM or any other tag.
    static ULONG OutputSampleFormatCode(const WAVEFORMATEXTENSIBLE& Format);
    // Hands CurrentFormat and the channel map to an open engine (nothing while it is closed).
    NTSTATUS ApplyOutputFormat();

    // What the pin streams, the engine host, the render link and the output node share.
    CKernelMutex& GetEngineLock() { return m_EngineLock; }
    IWdmDriverContext* GetEngine() const { return m_Engine; }
    IPhysRender* GetRenderLink() const { return m_RenderLink; }
    IPhysCapture* GetCaptureLink() const { return m_CaptureLink; }
    // At most one recording stream exists at a time.
    bool IsCaptureStreamOpen() const { return m_CaptureStreamOpen != 0; }
    void SetCaptureStreamOpen(bool Open) { m_CaptureStreamOpen = Open ? 1 : 0; }
    // At most one pass-through stream exists at a time.
    bool IsPassThroughStreamOpen() const { return m_PassThroughStreamOpen != 0; }
    void SetPassThroughStreamOpen(bool Open) { m_PassThroughStreamOpen = Open ? 1 : 0; }
    class CEngineHost* GetEngineHost() const {
        return m_EngineHost;
    }
    PPORTWAVECYCLIC GetPort() const { return m_Port; }
    IStreamEngine* GetEndpoint() const { return m_Endpoint; }
    // Written under the engine lock; the render timer's DPC, which cannot wait for that lock,
    // reads it as an interlocked variable.
    bool IsStreamManagerOpen() const { return ReadAcquire(&m_StreamManagerOpen) != 0; }
    bool IsOutputNodeActive() const { return m_OutputNodeActive != 0; }
    void SetOutputNodeActive(bool Active) { m_OutputNodeActive = Active ? 1 : 0; }
    LONG GetDspStreamCount() const { return m_DspStreamCount; }
    LONG GetOpenStreamCount() const { return m_OpenStreams; }
    // Under the engine lock: the first DSP stream opens the engine's stream manager (a failed
    // open is returned and the stream is not counted); the last one closes it.
    NTSTATUS AddDspStreamLocked();
    // Says in the debug output that a stream cannot open because the engine does not render at
    // the device format's rate (the status alone would blame the format a program asked for).
    static void SayEngineRateRefused(ULONG Rate);
    void RemoveDspStreamLocked();
    // Every pin stream counts itself in when made and out when gone; the destructor waits for 0.
    void CountStreamIn();
    void CountStreamOut();

    const WAVEFORMATEXTENSIBLE& GetCurrentFormat() const { return m_CurrentFormat; }
    const UCHAR* GetEnvironment() const { return m_Environment; }
    ULONG GetPowerState() const { return m_PowerState; }
    ULONG GetInstance() const { return m_Instance; }
    ULONG GetEndpointIndex() const { return m_EndpointIndex; }
    bool IsCaptureEndpoint() const { return m_Capture != 0; }
    PSERVICEGROUP GetServiceGroup() const { return m_ServiceGroup; }
    PSERVICEGROUP GetSecondServiceGroup() const { return m_SecondServiceGroup; }

    // The item list (kernel_lib_wave_cyclic_items.cpp).
    // Creates the render-side effect items the endpoint's feature record offers and loads their
    // stored values, after the engine exists. A failure releases every item made.
    NTSTATUS LoadDspSettings();
    // Appends {Id, Item} and keeps the item's reference (released on failure too).
    NTSTATUS AddPropertyItem(LONG Id, IDspPropertyItem* Item);
    // The item of the last entry with Id, without a reference; null when none.
    IDspPropertyItem* FindPropertyItem(LONG Id) const;
    void ReleasePropertyItems();

    // The private property set (dsp_property_set.cpp).
    static NTSTATUS PropertyHandler_Capabilities(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_CurrentFormat(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_TestFormat(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_GlobalReverb(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_Environment(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_DspItem(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_MicArray(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_EffectParams(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_ComponentId(PPCPROPERTY_REQUEST Request);

    // The nodes' standard properties (audio_property_handlers.cpp).
    static NTSTATUS PropertyHandler_Vol(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_Ulong(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_CpuResources(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_SpeakerConfig(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_Ds3dBuffer(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_Ds3dListener(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_StreamSet(PPCPROPERTY_REQUEST Request);
    static NTSTATUS PropertyHandler_Supported(PPCPROPERTY_REQUEST Request);
    // The automation table of a playback node (null for a node without one), and how many items
    // the 3D node's table has.
    static const PCAUTOMATION_TABLE* PlaybackNodeAutomation(ULONG Node);
    static ULONG ThreeDNodePropertyCount();
    NTSTATUS CurrentFormatProperty(PPCPROPERTY_REQUEST Request);
    NTSTATUS EnvironmentProperty(PPCPROPERTY_REQUEST Request);
    // Verb 1 reads into, 2 takes from the two words.
    NTSTATUS GlobalReverbProperty(ULONG Verb, PULONG Preset, PULONG RoomSize);
    void LoadGlobalReverb();
    void ApplyGlobalReverb();
    // An item's value through its id, or through an ItemRequest for the items that serve
    // several property ids; under the engine lock.
    NTSTATUS ItemValue(PPCPROPERTY_REQUEST Request, LONG ItemId, bool WithRequest);
    // The miniport a property request is for.
    static CKernelLibWaveCyclic* FromRequest(PPCPROPERTY_REQUEST Request);

    IGlobalReverbControl* GetGlobalReverbControl() const { return m_GlobalReverb; }
    bool IsReverbOn() const { return m_ReverbEnable != 0; }
    ULONG GetReverbPreset() const { return m_GlobalReverbPreset; }
    ULONG GetRoomSize() const { return m_RoomSize; }

protected:
    // Descriptor tables (kernel_lib_wave_cyclic_descriptors.cpp).
    NTSTATUS BuildDataRanges();
    NTSTATUS BuildFilterDescriptor();
    NTSTATUS BuildPinDescriptors();
    NTSTATUS BuildNodeDescriptors();
    NTSTATUS BuildConnections();
    void FreeDescriptors();
    void FreeDataRanges();
    // Whether the filter has the pass-through pin: S/PDIF playback with non-PCM ranges.
    bool HasPassThroughPin() const;
    // The endpoint's stored format is one it has, or the first of the same rate, or its first (on
    // playback, its first at a rate the effects engine renders, where it has one).
    NTSTATUS SettleCurrentFormat();
    // Everything Init made, in the order a failed Init gives it back.
    void FreeAll();
    NTSTATUS IntersectPassThrough(PKSDATARANGE Client, PKSDATARANGE Ours, ULONG OutputLength,
                                  PVOID Result, PULONG ResultLength);
    NTSTATUS IntersectNullSpecifier(PKSDATARANGE Ours, ULONG OutputLength, PVOID Result,
                                    PULONG ResultLength);
    NTSTATUS IntersectWaveFormat(PKSDATARANGE Client, PKSDATARANGE Ours, ULONG OutputLength,
                                 PVOID Result, PULONG ResultLength);

    NTSTATUS CreateEngine();
    static NTSTATUS Ds3dRequest(PPCPROPERTY_REQUEST Request, bool Listener);
    // The recording endpoint's capture link, made and initialised.
    NTSTATUS CreateCaptureLink();
    // Returns a made stream with a reference for each face and for the group.
    static void HandOutStream(PMINIPORTWAVECYCLICSTREAM Made, PDMACHANNEL Dma, PSERVICEGROUP Group,
                              PMINIPORTWAVECYCLICSTREAM* Stream, PDMACHANNEL* DmaChannel,
                              PSERVICEGROUP* ServiceGroup);

    ULONG m_EndpointIndex;
    PPORTWAVECYCLIC m_Port = nullptr;
    PWSTR m_Name = nullptr;
    IAudioHal* m_Hal = nullptr;
    IStreamEngine* m_Endpoint = nullptr;
    ULONG m_Capture = 0;
    ULONG m_Kind = 0;
    ULONG m_Instance = 0;
    ULONG m_CaptureStreamOpen = 0;
    ULONG m_PassThroughStreamOpen = 0;
    ULONG m_PowerState = 0;
    KEVENT m_NoStreamsEvent;
    volatile LONG m_OpenStreams = 0;

    KSDATARANGE_AUDIO* m_Ranges = nullptr;  // the PCM range first
    ULONG m_RangeCount = 0;
    PKSDATARANGE* m_PcmRangePointers = nullptr;    // one entry
    PKSDATARANGE* m_OtherRangePointers = nullptr;  // m_RangeCount - 1 entries, when any
    PCFILTER_DESCRIPTOR* m_Filter = nullptr;
    PCPIN_DESCRIPTOR* m_Pins = nullptr;
    ULONG m_PinCount = 0;
    PCNODE_DESCRIPTOR* m_Nodes = nullptr;
    ULONG m_NodeCount = 0;
    PCCONNECTION_DESCRIPTOR* m_Connections = nullptr;
    ULONG m_ConnectionCount = 0;

    PSERVICEGROUP m_ServiceGroup = nullptr;
    PSERVICEGROUP m_SecondServiceGroup = nullptr;
    LONG m_ChannelConfig = kDefaultChannelConfig;
    LONG m_SpeakerGeometry = kDefaultSpeakerGeometry;
    LONG m_NodeVolume[kNodeChannels] = {};  // 16.16 dB
    LONG m_NodeLevel[kNodeChannels] = {};
    CKernelMutex m_EngineLock;
    CKernelMutex m_EnvironmentLock;
    WAVEFORMATEXTENSIBLE m_CurrentFormat{};
    UCHAR m_Environment[sizeof(EnvironmentRecord)] = {};
    class CEngineHost* m_EngineHost = nullptr;  // one reference
    IWdmDriverContext* m_Engine = nullptr;
    IPhysRender* m_RenderLink = nullptr;
    IPhysCapture* m_CaptureLink = nullptr;
    IVoiceOptionsControl* m_VoiceOptions = nullptr;  // while the stream manager is open
    LONG m_DspStreamCount = 0;                       // under the engine lock
    CPointerList* m_ItemList = nullptr;              // entries {id, item}, one block each
    IGlobalReverbControl* m_GlobalReverb = nullptr;  // taken by LoadDspSettings
    UCHAR m_ReverbEnable = 0;
    ULONG m_GlobalReverbPreset = 1;
    ULONG m_RoomSize = 0;
    LONG m_ReverbLevel[2] = {};
    volatile LONG m_StreamManagerOpen = 0;
    UCHAR m_OutputNodeActive = 0;
};
