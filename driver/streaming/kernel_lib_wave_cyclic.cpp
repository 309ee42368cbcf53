#include "driver/streaming/kernel_lib_wave_cyclic.h"

#include "driver/device/endpoint_kinds.h"
#include "driver/device/nodes/node_interfaces.h"
#include "driver/device/settings_store.h"
#include "driver/device/topology_element.h"
#include "platform/kernel/rtl_string.h"

namespace {

// The subdevice name: the endpoint's name and "Wave", in 51 characters with the terminator.
constexpr ULONG kNameChars = 51;
constexpr SIZE_T kNameBytes = kNameChars * sizeof(WCHAR);

constexpr char16_t kCurrentFormatValue[] = u"CurrentFormat";
constexpr char16_t kEnvironmentValue[] = u"Environment";

template <class T>
T* QueryFace(PUNKNOWN object, REFIID id) {
    PVOID face = nullptr;
    if (!object || !NT_SUCCESS(object->QueryInterface(id, &face)))
        return nullptr;
    return static_cast<T*>(face);
}

}  // namespace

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
    KeInitializeEvent(&m_NoStreamsEvent, NotificationEvent, TRUE);
    m_CurrentFormat.Format.wFormatTag = WAVE_FORMAT_PCM;
    m_CurrentFormat.Format.nChannels = 2;
    m_CurrentFormat.Format.nSamplesPerSec = kDefaultRate;
    m_CurrentFormat.Format.nAvgBytesPerSec = kDefaultRate * 4;
    m_CurrentFormat.Format.nBlockAlign = 4;
    m_CurrentFormat.Format.wBitsPerSample = 16;
    m_CurrentFormat.Format.cbSize = 0;
}

CKernelLibWaveCyclic::~CKernelLibWaveCyclic() {
    // No pin stream outlives its miniport.
    KeWaitForSingleObject(&m_NoStreamsEvent, Executive, KernelMode, FALSE, nullptr);
    FreeAll();
}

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
}

NTSTATUS CKernelLibWaveCyclic::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_IUnknown) || IsEqualGUID(InterfaceId, IID_IMiniport) ||
        IsEqualGUID(InterfaceId, IID_IMiniportWaveCyclic))
        *Interface = static_cast<IMiniportWaveCyclic*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IMiniportPrivate))
        *Interface = static_cast<IMiniportPrivate*>(this);
    else if (IsEqualGUID(InterfaceId, IID_IPowerNotify))
        *Interface = static_cast<IPowerNotify*>(this);
    else {
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::GetDescription(PPCFILTER_DESCRIPTOR* Description) {
    if (!Description)
        return STATUS_INVALID_PARAMETER;
    if (!m_Filter)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    *Description = m_Filter;
    return STATUS_SUCCESS;
}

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
    if (!NT_SUCCESS(m_Endpoint->GetFormat(0, &first)))
        return found;
    m_CurrentFormat = first;
    return STATUS_SUCCESS;
}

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
        if (NT_SUCCESS(status) && !endpoint)
            status = STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
            endpoint->AddRef();
            m_Endpoint = endpoint;
        }
    }
    if (NT_SUCCESS(status)) {
        m_Capture = m_Endpoint->IsCapture();
        m_Kind = m_Endpoint->GetEndpointKind();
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
        status = SettleCurrentFormat();
    }
    if (NT_SUCCESS(status))
        status = BuildDataRanges();
    if (NT_SUCCESS(status))
        status = BuildFilterDescriptor();
    if (NT_SUCCESS(status))
        status = PcNewServiceGroup(&m_ServiceGroup, nullptr);
    if (NT_SUCCESS(status) && !m_Capture && m_Kind == kKindSpdif &&
        !NT_SUCCESS(PcNewServiceGroup(&m_SecondServiceGroup, nullptr)))
        m_SecondServiceGroup = nullptr;  // the pass-through pin then shares nothing
    PWSTR endpointName = nullptr;
    if (NT_SUCCESS(status)) {
        m_Name =
            static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, kNameBytes, WAVE_MINIPORT_TAG));
        endpointName = static_cast<PWSTR>(ExAllocatePoolWithTag(
            PagedPool, kEndpointNameBuffer * sizeof(WCHAR) + sizeof(WCHAR), WAVE_MINIPORT_TAG));
        if (!m_Name || !endpointName)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(endpointName, kEndpointNameBuffer * sizeof(WCHAR) + sizeof(WCHAR));
        status = m_Endpoint->GetName(endpointName);
        // The name is cut to fit: a long endpoint name still names its subdevice.
        RtlStringCchPrintfW(m_Name, kNameChars, u"%s%s", endpointName, u"Wave");
    }
    if (endpointName)
        ExFreePoolWithTag(endpointName, WAVE_MINIPORT_TAG);
    if (!NT_SUCCESS(status))
        FreeAll();
    return status;
}

NTSTATUS CKernelLibWaveCyclic::NewStream(PMINIPORTWAVECYCLICSTREAM* Stream, PUNKNOWN, POOL_TYPE,
                                         ULONG, BOOLEAN, PKSDATAFORMAT DataFormat,
                                         PDMACHANNEL* DmaChannel, PSERVICEGROUP* ServiceGroup) {
    if (!Stream || !DmaChannel || !ServiceGroup)
        return STATUS_INVALID_PARAMETER;
    *Stream = nullptr;
    *DmaChannel = nullptr;
    *ServiceGroup = nullptr;
    PWAVEFORMATEX wave = nullptr;
    const NTSTATUS status = ValidateFormat(DataFormat, &wave);
    if (!NT_SUCCESS(status))
        return status;
    // The pin streams come with the engine and the links.
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS CKernelLibWaveCyclic::GetConnectionPin(ULONG, PULONG Result) {
    if (!Result || !m_Endpoint)
        return STATUS_SUCCESS;
    const ULONG count = m_Endpoint->GetElementCount();
    for (ULONG i = 0; i < count; ++i) {
        ITopologyElement* element = nullptr;
        if (!NT_SUCCESS(m_Endpoint->GetElement(i, &element)) || !element ||
            element->GetType() != m_Capture)
            continue;
        auto* terminal = QueryFace<ITerminal>(element, IID_ITerminal);
        if (!terminal)
            continue;
        ULONG kind = ULONG(-1);
        if (NT_SUCCESS(terminal->GetEndpointKind(&kind)) && kind == kKindStream)
            *Result = element->GetId();  // the last one wins
        terminal->Release();
    }
    return STATUS_SUCCESS;
}

NTSTATUS CKernelLibWaveCyclic::GetSubdeviceName(PWSTR* Name) {
    if (!Name)
        return STATUS_INVALID_PARAMETER;
    *Name = m_Name;
    return STATUS_SUCCESS;
}

void CKernelLibWaveCyclic::PowerChangeNotify(POWER_STATE PowerState) {
    const ULONG state = ULONG(PowerState.DeviceState);
    if (state == m_PowerState || state < PowerDeviceD0 || state > PowerDeviceD3)
        return;
    m_PowerState = state;
}

void CKernelLibWaveCyclic::BuildChannelMap(ULONG Map[8]) const {
    static constexpr ULONG kMap[8] = {0, 1, 4, 5, 6, 7, 2, 3};
    for (ULONG i = 0; i < 8; ++i)
        Map[i] = kMap[i];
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
