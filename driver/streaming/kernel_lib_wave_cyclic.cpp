/*
 * Builds, serves and tears down the wave miniport of one playback or recording endpoint. Init
 * gathers the endpoint, its stored format, the hardware link, the engine and the filter descriptor
 * in order of need, and FreeAll undoes whatever was reached, after a failed Init or at
 * destruction. NewStream picks a stream class by pin and direction and hands it out with its DMA
 * channel and service group. DSP streams share one stream manager in the engine, opened for the
 * first and closed after the last, and a format change is passed to it while it is open. The
 * destructor waits for an event driven by the count of open streams.
 */
#include "driver/streaming/kernel_lib_wave_cyclic.h"

#include <cstdio>

#include "driver/device/device_refusal.h"
#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/settings_store.h"
#include "driver/device/topology_element.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/streaming/engine_host.h"
#include "driver/streaming/miniport_wave_stream_capture.h"
#include "driver/streaming/miniport_wave_stream_dsp.h"
#include "driver/streaming/miniport_wave_stream_render.h"
#include "platform/kernel/debug.h"
#include "platform/kernel/rtl_string.h"

namespace {

// The subdevice name: the endpoint's name and "Wave", in 51 characters with the terminator.
constexpr ULONG kNameChars = 51;
// With two-byte characters this is 102 bytes; the allocation uses it, while the print call takes
// the limit in characters.
constexpr SIZE_T kNameBytes = kNameChars * sizeof(WCHAR);

// Both values are stored per endpoint: Init reads them with m_Instance as the index.
constexpr char16_t kCurrentFormatValue[] = u"CurrentFormat";
constexpr char16_t kEnvironmentValue[] = u"Environment";

// The engine's configuration: voice limits, options, the environment switch, the highest source
// and output rates and the main bus length; the engine always renders 8 channels internally.
constexpr ULONG kEngineVoices = 65;
constexpr ULONG kEngineStoredWord = 0xFFFFFFFF;
constexpr ULONG kEngineEnvironmentOn = 1;
constexpr ULONG kEngineMaxRate = 192000;
constexpr ULONG kEngineMainBusMs = 30;
constexpr ULONG kEngineChannels = 8;

// Returns a referenced pointer that the caller must release, or null when the object is null or
// refuses the interface. The cast from PVOID is unchecked, so T must be the very interface that id
// names.
template <class T>
T* QueryFace(PUNKNOWN object, REFIID id) {
    PVOID face = nullptr;
    if (!object || !NT_SUCCESS(object->QueryInterface(id, &face)))
        return nullptr;
    return static_cast<T*>(face);
}

}  // namespace

// A CUnknown object starts with a count of zero, so the AddRef here gives the caller the only
// reference. The object is still empty at this point; the endpoint, engine and links come with
// Init.
NTSTATUS CKernelLibWaveCyclic::Create(PUNKNOWN* Unknown, REFCLSID, PUNKNOWN OuterUnknown,
                                      POOL_TYPE PoolType, ULONG EndpointIndex) {
    if (!Unknown)
        return STATUS_INVALID_PARAMETER;
    *Unknown = nullptr;
    auto* miniport =
        new (PoolType, WAVE_MINIPORT_TAG) CKernelLibWaveCyclic(OuterUnknown, EndpointIndex);
    if (!miniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    *Unknown = miniport->GetNonDelegatingUnknown();
    (*Unknown)->AddRef();
    return STATUS_SUCCESS;
}

CKernelLibWaveCyclic::CKernelLibWaveCyclic(PUNKNOWN UnknownOuter, ULONG EndpointIndex)
    : CUnknown(UnknownOuter), m_EndpointIndex(EndpointIndex) {
    // Starts signalled because no stream is open yet; otherwise destroying a miniport that never
    // had a stream would wait forever.
    KeInitializeEvent(&m_NoStreamsEvent, NotificationEvent, TRUE);
    // The fallback when no format is stored: 16-bit stereo PCM, so a block is 2 * 16 / 8 = 4 bytes
    // and a second is the rate times 4. These fields must agree if one of them changes.
    m_CurrentFormat.Format.wFormatTag = WAVE_FORMAT_PCM;
    m_CurrentFormat.Format.nChannels = 2;
    m_CurrentFormat.Format.nSamplesPerSec = kDefaultRate;
    m_CurrentFormat.Format.nAvgBytesPerSec = kDefaultRate * 4;
    m_CurrentFormat.Format.nBlockAlign = 4;
    m_CurrentFormat.Format.wBitsPerSample = 16;
    m_CurrentFormat.Format.cbSize = 0;
}

CKernelLibWaveCyclic::~CKernelLibWaveCyclic() {
    // The device's parts are taken apart one at a time, under the device lock, held to the end.
    PKMUTEX deviceLock = m_Hal ? CAudioHal::FromInterface(m_Hal)->GetDeviceLock() : nullptr;
    // The lock is fetched before FreeAll, which clears m_Hal. After an Init that failed or never
    // ran, m_Hal is null and there is no lock to take.
    if (deviceLock)
        KeWaitForSingleObject(deviceLock, Executive, KernelMode, FALSE, nullptr);
    // No pin stream outlives its miniport.
    KeWaitForSingleObject(&m_NoStreamsEvent, Executive, KernelMode, FALSE, nullptr);
    FreeAll();
    if (deviceLock)
        KeReleaseMutex(deviceLock, FALSE);
}

// Must cope with a half-built object, since Init calls it from whichever step failed. Each pointer
// released here is cleared, so the destructor can run it again after a failed Init without a
// double release.
void CKernelLibWaveCyclic::FreeAll() {
    FreeDescriptors();
    if (m_Endpoint) {
        m_Endpoint->Release();
        m_Endpoint = nullptr;
    }
    FreeDataRanges();
    if (m_SecondServiceGroup) {
        m_SecondServiceGroup->Release();
        m_SecondServiceGroup = nullptr;
    }
    if (m_ServiceGroup) {
        m_ServiceGroup->Release();
        m_ServiceGroup = nullptr;
    }
    if (m_Port) {
        m_Port->Release();
        m_Port = nullptr;
    }
    if (m_Hal) {
        m_Hal->Release();
        m_Hal = nullptr;
    }
    if (m_Name) {
        ExFreePoolWithTag(m_Name, WAVE_MINIPORT_TAG);
        m_Name = nullptr;
    }
    // The items and the reverb control hold the engine: they go before it.
    ReleasePropertyItems();
    if (m_GlobalReverb) {
        m_GlobalReverb->Release();
        m_GlobalReverb = nullptr;
    }
    // The engine calls its host and reaches the link through its output node: it goes first.
    if (m_VoiceOptions) {
        // Normally gone already, released by RemoveDspStreamLocked with the last DSP stream. It is
        // an interface of the engine and so is dropped before it.
        m_VoiceOptions->Release();
        m_VoiceOptions = nullptr;
    }
    if (m_Engine) {
        m_Engine->Release();
        m_Engine = nullptr;
    }
    if (m_CaptureLink) {
        m_CaptureLink->Release();
        m_CaptureLink = nullptr;
    }
    if (m_RenderLink) {
        m_RenderLink->Release();
        m_RenderLink = nullptr;
    }
    if (m_EngineHost) {
        m_EngineHost->Release();
        m_EngineHost = nullptr;
    }
}

NTSTATUS CKernelLibWaveCyclic::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    // The class has several interface bases, each possibly at its own offset, so every answer is
    // cast to the exact interface before it is stored in the untyped pointer.
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclic))
        *Interface = static_cast<IMiniportWaveCyclic*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IMiniportPrivate))
        *Interface = static_cast<IMiniportPrivate*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IPowerNotify))
        *Interface = static_cast<IPowerNotify*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IEngineHost)) {
        // The host is an object of its own, present only after Init has made it. It counts its own
        // reference, so this branch returns before the AddRef below, which would count one on the
        // miniport that nobody releases.
        if (!m_EngineHost) {
            *Interface = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        return m_EngineHost->NonDelegatingQueryInterface(InterfaceId, Interface);
    } else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

// The descriptor is lent, not copied: it belongs to the miniport and the caller must not free it.
// Before Init has built it the call fails.
NTSTATUS CKernelLibWaveCyclic::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (!Description)
        return STATUS_INVALID_PARAMETER;
    if (!m_Filter)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    *Description = m_Filter;
    return STATUS_SUCCESS;
}

// Leaves m_CurrentFormat at something the endpoint offers, trying in turn the current format, the
// first offer of the same rate, and the first offer at all. With 48000 Hz in six channels stored
// and offers of 44100 and then 48000 Hz stereo, the second offer wins.
NTSTATUS CKernelLibWaveCyclic::SettleCurrentFormat() {
    const NTSTATUS found = m_Endpoint->FindFormat(&m_CurrentFormat.Format);
    if (NT_SUCCESS(found))
        return found;
    // A stored format the endpoint no longer offers gives way to one of the same rate, or to the
    // endpoint's first.
    const ULONG count = m_Endpoint->GetFormatCount();
    for (ULONG i = 0; i < count; ++i) {
        WAVEFORMATEXTENSIBLE format{};
        if (NT_SUCCESS(m_Endpoint->GetFormat(i, &format)) &&
            format.Format.nSamplesPerSec == m_CurrentFormat.Format.nSamplesPerSec) {
            m_CurrentFormat = format;
            return STATUS_SUCCESS;
        }
    }
    WAVEFORMATEXTENSIBLE first{};
    if (!NT_SUCCESS(m_Endpoint->GetFormat(0, &first))) {
        DbgPrint(TOLVAN_REFUSED "a %s endpoint has no format its filter can offer\n",
                 m_Capture ? "recording" : "playback");
        // Returning the failure of FindFormat makes Init fail and free what it had gathered.
        return found;
    }
    // This stays in place if the search below finds no rate the engine renders. Init then still
    // succeeds, and the refusal comes later, when AddDspStreamLocked opens the stream manager.
    m_CurrentFormat = first;
    // Playback runs at the rate the effects engine renders: a device whose first format is at
    // another rate (32 kHz before 48 kHz) would otherwise never play while it has one that can.
    if (!m_Capture && !CWdmDriverContext::IsValidOutputRate(first.Format.nSamplesPerSec))
        for (ULONG i = 1; i < count; ++i) {
            WAVEFORMATEXTENSIBLE format{};
            if (NT_SUCCESS(m_Endpoint->GetFormat(i, &format)) &&
                CWdmDriverContext::IsValidOutputRate(format.Format.nSamplesPerSec)) {
                m_CurrentFormat = format;
                break;
            }
        }
    return STATUS_SUCCESS;
}

// Each step runs only while status is a success, so the first failure skips the rest and falls
// through to FreeAll. That also clears m_Port, the mark of an initialised miniport.
NTSTATUS CKernelLibWaveCyclic::Init(PUNKNOWN UnknownAdapter, PRESOURCELIST, PPORTWAVECYCLIC Port) {
    if (!Port)
        return STATUS_INVALID_PARAMETER;
    if (m_Port)
        return STATUS_INVALID_DEVICE_STATE;  // a miniport is initialised once
    Port->AddRef();
    m_Port = Port;
    m_PowerState = PowerDeviceD0;
    m_ChannelConfig = kDefaultChannelConfig;
    m_SpeakerGeometry = kDefaultSpeakerGeometry;

    NTSTATUS status = STATUS_SUCCESS;
    m_Hal = QueryFace<IAudioHal>(UnknownAdapter, IID_IAudioHal);
    if (!m_Hal)
        status = STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        IStreamEngine* endpoint = nullptr;
        status = m_Hal->GetEndpoint(m_EndpointIndex, &endpoint);
        // A success that brings no endpoint is turned into a failure, because the later steps use
        // m_Endpoint without a check.
        if (NT_SUCCESS(status) && !endpoint)
            status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
            // The miniport takes a reference of its own, which FreeAll gives back.
            endpoint->AddRef();
            m_Endpoint = endpoint;
        }
    }
    if (NT_SUCCESS(status)) {
        m_Capture = m_Endpoint->IsCapture();
        m_Kind = m_Endpoint->GetEndpointKind();
        // Puts the kind above the low byte and the index in it: kind 2 with index 3 gives 0x203.
        // Values stay distinct as long as the index is below 256.
        m_Instance = (m_Kind << 8) + m_EndpointIndex;
        // Missing values leave the defaults.
        m_Environment[0] = 0;
        if (PDEVICE_OBJECT device = m_Hal->GetDeviceObject()) {
            AccessIndexedSettingsValue(device, kSettingsRead, &m_CurrentFormat,
                                       sizeof(m_CurrentFormat), kCurrentFormatValue,
                                       LONG(m_Instance));
            AccessIndexedSettingsValue(device, kSettingsRead, m_Environment, sizeof(m_Environment),
                                       kEnvironmentValue, LONG(m_Instance));
        }
        // Runs after the read because a stored format may no longer fit the device; it also checks
        // the constructor's default when nothing was stored.
        status = SettleCurrentFormat();
    }
    if (NT_SUCCESS(status)) {
        // Must exist before CreateEngine, which passes it to the engine.
        m_EngineHost = new (NonPagedPool, ENGINE_HOST_TAG) CEngineHost(this);
        if (m_EngineHost)
            m_EngineHost->AddRef();
        else
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status) && !m_Capture) {
        auto* link = new (NonPagedPool, PHYS_RENDER_TAG) CPhysRender(this, m_Hal, m_Endpoint);
        if (!link) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            PVOID face = nullptr;
            // A temporary reference that keeps the new link alive during the query. On success
            // m_RenderLink holds the query's own reference; on failure the release below is the
            // last one and deletes the link.
            link->NonDelegatingAddRef();
            status = link->NonDelegatingQueryInterface(IID_IPhysRender, &face);
            if (NT_SUCCESS(status))
                m_RenderLink = static_cast<IPhysRender*>(face);
            link->NonDelegatingRelease();
        }
    }
    if (NT_SUCCESS(status))
        status = BuildDataRanges();
    if (NT_SUCCESS(status))
        status = CreateEngine();
    if (NT_SUCCESS(status) && m_Capture)
        status = CreateCaptureLink();
    if (NT_SUCCESS(status))
        status = BuildFilterDescriptor();
    if (NT_SUCCESS(status))
        status = PcNewServiceGroup(&m_ServiceGroup, nullptr);
    if (NT_SUCCESS(status) && !m_Capture && m_Kind == kKindSpdif &&
        !NT_SUCCESS(PcNewServiceGroup(&m_SecondServiceGroup, nullptr)))
        m_SecondServiceGroup = nullptr;  // the pass-through pin then shares nothing
    if (NT_SUCCESS(status)) {
        // A device that is powered down does not keep the endpoint from coming up, so that one
        // status counts as success.
        status = LoadDspSettings();
        if (status == STATUS_DEVICE_POWER_FAILURE)
            status = STATUS_SUCCESS;
    }
    PWSTR endpointName = nullptr;
    if (NT_SUCCESS(status)) {
        // m_Name lives as long as the miniport, for GetSubdeviceName; endpointName is scratch and
        // is freed below on success and failure alike.
        m_Name =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kNameBytes, WAVE_MINIPORT_TAG));
        endpointName = static_cast<PWSTR>(ExAllocatePoolWithTag(
            PagedPool, kEndpointNameBuffer * sizeof(WCHAR) + sizeof(WCHAR), WAVE_MINIPORT_TAG));
        if (!m_Name || !endpointName)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // The buffer is one character longer than kEndpointNameBuffer and zeroed, so a name that
        // fills the whole length is still terminated.
        RtlZeroMemory(endpointName, kEndpointNameBuffer * sizeof(WCHAR) + sizeof(WCHAR));
        // Of the 51 characters one is the terminator, so an endpoint name of up to 46 keeps the
        // whole suffix; one of 48 ends in "Wa". If GetName fails, the name printed here is freed
        // with the rest.
        status = m_Endpoint->GetName(endpointName);
        // The name is cut to fit: a long endpoint name still names its subdevice.
        RtlStringCchPrintfW(m_Name, kNameChars, u"%s%s", endpointName, u"Wave");
        const LONG zeros[8] = {};
        m_Engine->SetSpeakerParameters(zeros);
    }
    if (endpointName)
        ExFreePoolWithTag(endpointName, WAVE_MINIPORT_TAG);
    if (!NT_SUCCESS(status))
        FreeAll();
    return status;
}

// A failure after the engine was made leaves it in m_Engine, and Init's FreeAll releases it.
NTSTATUS CKernelLibWaveCyclic::CreateEngine() {
    if (FAILED(CreateWdmDriverContext(&m_Engine, m_EngineHost, nullptr)) || !m_Engine) {
        // Cleared so that FreeAll does not release whatever a failed creation may have left there.
        m_Engine = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (FAILED(m_Engine->SetEngineConfig(kEngineVoices, kEngineVoices, 0, 0, kEngineStoredWord,
                                         kEngineEnvironmentOn, 0, kEngineMaxRate, kEngineMaxRate,
                                         kEngineMainBusMs)))
        return STATUS_INSUFFICIENT_RESOURCES;
    m_Engine->SetChannelCount(kEngineChannels);
    // Only element 0 is the environment switch; elements 1 and 2 choose the swaps in
    // BuildChannelMap.
    m_Engine->EnableEnvironment(m_Environment[0]);
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::CreateCaptureLink() {
    auto* link = new (NonPagedPool, PHYS_CAPTURE_TAG) CPhysCapture(this, m_Hal, m_Endpoint);
    if (!link)
        return STATUS_INSUFFICIENT_RESOURCES;
    PVOID face = nullptr;
    link->NonDelegatingAddRef();
    NTSTATUS status = link->NonDelegatingQueryInterface(IID_IPhysCapture, &face);
    // Drops the temporary reference: after a good query the reference in face keeps the link,
    // after a failed one this deletes it.
    link->NonDelegatingRelease();
    if (!NT_SUCCESS(status))
        return status;
    // Stored before Init is called, so that a link whose Init fails is still released by FreeAll.
    m_CaptureLink = static_cast<IPhysCapture*>(face);
    status = m_CaptureLink->Init();
    // A device that is powered down still gets its link; it runs once the device is back.
    return status == STATUS_DEVICE_POWER_FAILURE ? STATUS_SUCCESS : status;
}

// The out pointers are cleared before any further check, so a refused call leaves them null.
// Filter direction, pin and requested direction must all agree before a stream is made.
NTSTATUS CKernelLibWaveCyclic::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN OuterUnknown,
                                         POOL_TYPE PoolType, ULONG Pin, BOOLEAN Capture,
                                         PKSDATAFORMAT DataFormat, PDMACHANNEL* DmaChannel,
                                         PSERVICEGROUP* ServiceGroup) {
    if (!Stream || !DmaChannel || !ServiceGroup)
        return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    *DmaChannel = nullptr;
    *ServiceGroup = nullptr;
    PWAVEFORMATEX wave = nullptr;
    NTSTATUS status = ValidateFormat(DataFormat, &wave);
    if (!NT_SUCCESS(status))
        return status;
    if (Capture) {
        if (!m_Capture || Pin != kWavePinStream)
            return STATUS_INVALID_PARAMETER;
        // Recording takes one stream at a time; a second is turned away as a lack of resources,
        // not as a bad parameter.
        if (m_CaptureStreamOpen)
            return STATUS_INSUFFICIENT_RESOURCES;
        auto* stream =
            new (NonPagedPool, WAVE_STREAM_CAPTURE_TAG) CMiniportWaveStreamCapture(OuterUnknown);
        if (!stream)
            return STATUS_INSUFFICIENT_RESOURCES;
        // Holds the stream through its Init. HandOutStream adds the caller's references, so the
        // release below leaves a good stream alive and deletes one whose Init failed.
        stream->NonDelegatingAddRef();
        status = stream->Init(this, Pin, Capture, DataFormat);
        if (NT_SUCCESS(status))
            HandOutStream(stream, stream, m_ServiceGroup, Stream, DmaChannel, ServiceGroup);
        stream->NonDelegatingRelease();
        return status;
    }
    // A recording filter's pin 0 only records; the bridge pin has no instances.
    if (m_Capture)
        return STATUS_INVALID_PARAMETER;
    if (Pin == kWavePinPassThrough) {
        if (!HasPassThroughPin())
            return STATUS_INVALID_PARAMETER;
        if (m_PassThroughStreamOpen)
            return STATUS_INSUFFICIENT_RESOURCES;
        auto* stream =
            new (NonPagedPool, WAVE_STREAM_RENDER_TAG) CMiniportWaveStreamRender(OuterUnknown);
        if (!stream)
            return STATUS_INSUFFICIENT_RESOURCES;
        stream->NonDelegatingAddRef();
        status = stream->Init(this, DataFormat);
        // The second group may be null, as Init tolerates failing to create it; the caller then
        // receives a null service group.
        if (NT_SUCCESS(status))
            HandOutStream(stream, stream, m_SecondServiceGroup, Stream, DmaChannel, ServiceGroup);
        stream->NonDelegatingRelease();
        return status;
    }
    if (Pin != kWavePinStream)
        return STATUS_INVALID_PARAMETER;
    // A request for paged pool is raised to non-paged, since paged memory cannot be touched at
    // DISPATCH_LEVEL; other pool types are used as asked. There is no one-stream limit here: DSP
    // streams share the engine.
    auto* stream = new (PoolType == PagedPool ? NonPagedPool : PoolType, WAVE_STREAM_DSP_TAG)
        CMiniportWaveStreamDsp(OuterUnknown);
    if (!stream)
        return STATUS_INSUFFICIENT_RESOURCES;
    stream->NonDelegatingAddRef();
    status = stream->Init(this, DataFormat);
    if (NT_SUCCESS(status))
        HandOutStream(stream, stream, m_ServiceGroup, Stream, DmaChannel, ServiceGroup);
    stream->NonDelegatingRelease();
    return status;
}

// Stream and DMA channel are two interfaces of one object, so it gains two references, and the
// caller owes a release for each pointer it receives.
void CKernelLibWaveCyclic::HandOutStream(PMINIPORTWAVECYCLICSTREAM Made, PDMACHANNEL Dma,
                                         PSERVICEGROUP Group, PMINIPORTWAVECYCLICSTREAM* Stream,
                                         PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) {
    *Stream = Made;
    Made->AddRef();
    *DmaChannel = Dma;
    Dma->AddRef();
    *ServiceGroup = Group;
    if (Group)
        Group->AddRef();
}

// Takes no lock itself: the caller must serialise it with RemoveDspStreamLocked and with
// ApplyOutputFormat, which works under m_EngineLock. The count rises only on success, so a failed
// call leaves nothing to undo.
NTSTATUS CKernelLibWaveCyclic::AddDspStreamLocked() {
    if (!m_Engine)
        return STATUS_INVALID_DEVICE_STATE;
    if (!IsStreamManagerOpen()) {
        // Sent on each opening, because ApplyOutputFormat does nothing while the manager is closed
        // and m_CurrentFormat may have changed since.
        m_Engine->SetOutputSampleFormat(OutputSampleFormatCode(m_CurrentFormat));
        const ULONG rate = m_CurrentFormat.Format.nSamplesPerSec;
        const HRESULT result = m_Engine->OpenStreamManager(
            rate, ChannelCountToSpeakerConfig(m_CurrentFormat.Format), 0);
        if (FAILED(result)) {
            if (!CWdmDriverContext::IsValidOutputRate(rate))
                SayEngineRateRefused(rate);
            // A failed HRESULT is negative, so it still reads as a failure to NT_SUCCESS after the
            // cast.
            return NTSTATUS(result);
        }
        InterlockedExchange(&m_StreamManagerOpen, 1);
        PVOID face = nullptr;
        // Voice options are optional: if the engine lacks the interface, the stream is added all
        // the same.
        if (SUCCEEDED(m_Engine->QueryInterface(IID_IVoiceOptionsControl, &face)) && face) {
            m_VoiceOptions = static_cast<IVoiceOptionsControl*>(face);
            m_VoiceOptions->SetVoiceOption(1);
        }
    }
    ++m_DspStreamCount;
    return STATUS_SUCCESS;
}

// The list is made by asking the engine's own rate check, so the message follows it. If 44100,
// 48000 and 96000 passed, it would read "44100, 48000 and 96000".
void CKernelLibWaveCyclic::SayEngineRateRefused(ULONG Rate) {
    // The rates audio devices run at; the engine renders at some of them.
    static constexpr ULONG kRates[] = {8000,  11025, 16000, 22050, 24000,  32000,
                                       44100, 48000, 88200, 96000, 176400, 192000};
    ULONG rendered[sizeof(kRates) / sizeof(kRates[0])];
    size_t count = 0;
    for (ULONG hz : kRates)
        if (CWdmDriverContext::IsValidOutputRate(hz))
            rendered[count++] = hz;
    char list[128] = "";
    size_t used = 0;
    // snprintf returns the length it wanted, so a cut entry can push used past the buffer; the
    // loop test then stops before the remaining size wraps around. All twelve rates need 86
    // characters and the terminator, which fits.
    for (size_t i = 0; i < count && used < sizeof(list); ++i) {
        const char* before = i == 0 ? "" : i + 1 == count ? " and " : ", ";
        const int n = std::snprintf(list + used, sizeof(list) - used, "%s%lu", before,
                                    static_cast<unsigned long>(rendered[i]));
        used += n > 0 ? size_t(n) : 0;
    }
    DbgPrint(TOLVAN_STREAM_REFUSED
             "the device's playback format runs at %lu Hz, a rate the effects engine does not "
             "render at; it renders at %s Hz\n",
             Rate, list);
}

void CKernelLibWaveCyclic::RemoveDspStreamLocked() {
    if (m_DspStreamCount > 0)
        --m_DspStreamCount;
    // Only the last stream closes the manager; a call while it is closed ends here too.
    if (m_DspStreamCount != 0 || !IsStreamManagerOpen())
        return;
    InterlockedExchange(&m_StreamManagerOpen, 0);
    if (m_VoiceOptions) {
        m_VoiceOptions->Release();
        m_VoiceOptions = nullptr;
    }
    // A failure is only logged. The open flag is already cleared, so the next DSP stream opens the
    // manager afresh.
    if (FAILED(m_Engine->CloseStreamManager()))
        DbgPrint("Failed to close stream manager\n");
}

// Only the step from 0 to 1 clears the event and, in CountStreamOut, only the step from 1 to 0
// sets it. With two streams open, closing one leaves the destructor waiting. Each count in needs
// exactly one count out.
void CKernelLibWaveCyclic::CountStreamIn() {
    if (InterlockedIncrement(&m_OpenStreams) == 1)
        KeClearEvent(&m_NoStreamsEvent);
}

void CKernelLibWaveCyclic::CountStreamOut() {
    if (InterlockedDecrement(&m_OpenStreams) == 0)
        KeSetEvent(&m_NoStreamsEvent, IO_NO_INCREMENT, FALSE);
}

// Gives 0 for PCM below 24 bits, 1 from 24 to 31 and 2 from 32 up; a format that is not PCM gives
// 2 whatever its width. An extensible format carries its tag in the low word of the subformat's
// Data1, so both header kinds end in the same test.
ULONG CKernelLibWaveCyclic::OutputSampleFormatCode(const WAVEFORMATEXTENSIBLE& Format) {
    const USHORT tag = Format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE
                           ? USHORT(Format.SubFormat.Data1 & 0xFFFF)
                           : Format.Format.wFormatTag;
    if (tag != WAVE_FORMAT_PCM)
        return 2;
    const ULONG bits = Format.Format.wBitsPerSample;
    return bits < 24 ? 0 : bits < 32 ? 1 : 2;
}

// Passes a changed m_CurrentFormat to a running engine. With the stream manager closed it succeeds
// without doing anything, and the format is used at the next opening.
NTSTATUS CKernelLibWaveCyclic::ApplyOutputFormat() {
    m_EngineLock.Lock();
    NTSTATUS status = STATUS_SUCCESS;
    if (IsStreamManagerOpen() && m_Engine) {
        const ULONG code = ChannelCountToSpeakerConfig(m_CurrentFormat.Format);
        m_Engine->SetOutputSampleFormat(OutputSampleFormatCode(m_CurrentFormat));
        ULONG map[8];
        BuildChannelMap(map);
        m_Engine->SetChannelMap(map);
        status = NTSTATUS(m_Engine->SetOutputFormat(code, m_CurrentFormat.Format.nSamplesPerSec));
    }
    m_EngineLock.Unlock();
    return status;
}

// Reports success in every case. Without an endpoint the result is left as it was, so the caller
// should set it beforehand.
NTSTATUS CKernelLibWaveCyclic::GetConnectionPin(ULONG, PULONG Result) {
    if (!Result || !m_Endpoint)
        return STATUS_SUCCESS;
    FindStreamingTerminal(m_Endpoint, Result);
    return STATUS_SUCCESS;
}

// The string stays the miniport's own: the caller must not free it, and it is gone once FreeAll
// has run.
NTSTATUS CKernelLibWaveCyclic::GetSubdeviceName(PWSTR* Name) {
    if (!Name)
        return STATUS_INVALID_PARAMETER;
    *Name = m_Name;
    return STATUS_SUCCESS;
}

void CKernelLibWaveCyclic::PowerChangeNotify(POWER_STATE PowerState) {
    const ULONG state = ULONG(PowerState.DeviceState);
    // Drops repeated notices, so the links see only real changes, and values outside D0 to D3 such
    // as the unspecified state.
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3)
        return;
    if (m_RenderLink) {
        ULONG newState = state;
        m_RenderLink->OnDeviceStateChange(1, &newState);
    }
    if (m_CaptureLink) {
        PVOID face = nullptr;
        // The control interface is needed for this one call, so the reference from the query is
        // given back at once.
        if (NT_SUCCESS(m_CaptureLink->QueryInterface(IID_IPhysCaptureControl, &face)) && face) {
            static_cast<IPhysCaptureControl*>(face)->OnDeviceStateChange(state);
            static_cast<IPhysCaptureControl*>(face)->Release();
        }
    }
    m_PowerState = state;
}

// Fills the map with a permutation of 0 to 7 and then exchanges values in it. Element 1 of the
// environment gives {0, 1, 5, 4, 6, 7, 2, 3}; element 2 gives {0, 1, 4, 5, 2, 3, 6, 7}. The
// exchanged pairs do not overlap, so the order of the swaps does not matter.
void CKernelLibWaveCyclic::BuildChannelMap(ULONG Map[8]) const {
    static constexpr ULONG kMap[8] = {0, 1, 4, 5, 6, 7, 2, 3};
    for (ULONG i = 0; i < 8; ++i)
        Map[i] = kMap[i];
    // Works on values, not positions. The else keeps an entry just changed from a to b from being
    // turned back in the same pass.
    auto swapValues = [Map](ULONG a, ULONG b) {
        for (ULONG i = 0; i < 8; ++i) {
            if (Map[i] == a)
                Map[i] = b;
            else if (Map[i] == b)
                Map[i] = a;
        }
    };
    if (m_Environment[1])
        swapValues(4, 5);
    if (m_Environment[2]) {
        swapValues(2, 6);
        swapValues(3, 7);
    }
}

// The result is a code, not a channel count: 4 channels give 3, 6 give 6 and 8 give 7. Any other
// count, mono and stereo included, gives 4, so a new layout needs a case of its own.
ULONG CKernelLibWaveCyclic::ChannelCountToSpeakerConfig(const WAVEFORMATEX& Format) {
    switch (Format.nChannels) {
        case 4:
            return 3;
        case 6:
            return 6;
        case 8:
            return 7;
        default:
            return 4;
    }
}
