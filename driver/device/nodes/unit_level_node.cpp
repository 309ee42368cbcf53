#include "driver/device/nodes/unit_level_node.h"

#include "driver/device/nodes/node_settings.h"
#include "platform/dsp/ipp_vector.h"

CUnitLevelNode::CUnitLevelNode(ULONG ElementId, ULONG TypeCode) : CLevelNode(ElementId, TypeCode) {}

LONG CUnitLevelNode::Clamp(LONG Level) const {
    if (Level == kLevelMinusInfinity)
        return Level;
    if (Level < m_Minimum)
        Level = m_Minimum;
    if (Level > m_Maximum)
        Level = m_Maximum;
    return Level;
}

LONG CUnitLevelNode::Quantise(LONG Clamped) const {
    // A device that reports no resolution steps by the smallest unit.
    const LONG resolution = m_Resolution != 0 ? m_Resolution : 1;
    return Clamped / resolution * resolution;
}

bool CUnitLevelNode::ReadStored(ULONG Kind, ULONG Channel, PLONG Level) {
    LONG stored = *Level;
    if (!ReadNodeChannelValue(m_DeviceObject, m_ElementId, Kind, Channel, &stored, sizeof(stored)))
        return false;
    // What the settings hold never reaches the device outside its range.
    *Level = Clamp(stored);
    return true;
}

void CUnitLevelNode::CacheAndStore(ULONG Channel, LONG Level) {
    m_Levels[Channel] = Level;
    WriteNodeChannelValue(m_DeviceObject, m_ElementId, m_EndpointKind, Channel, &Level,
                          sizeof(Level));
}

NTSTATUS CUnitLevelNode::Bind(PUNKNOWN Unit, ULONG Selector, PDEVICE_OBJECT DeviceObject) {
    if (!Unit)
        return STATUS_INVALID_PARAMETER;
    PVOID face = nullptr;
    NTSTATUS status = Unit->QueryInterface(IID_IFeatureLevelControl, &face);
    if (!NT_SUCCESS(status))
        return status;
    // The unit holds this node; a reference back would keep both alive for good.
    m_Control = static_cast<IFeatureLevelControl*>(face);
    m_Control->Release();
    ULONG count = 0;
    LONG maximum = 0, minimum = 0, resolution = 0;
    status = m_Control->GetChannelCount(Selector, &count);
    if (NT_SUCCESS(status))
        status = m_Control->GetRange(Selector, &maximum, &minimum, &resolution);
    if (!NT_SUCCESS(status))
        return status;
    m_Selector = Selector;
    status = CLevelNode::Init(0, count, maximum, minimum, resolution);
    if (!NT_SUCCESS(status))
        return status;
    m_DeviceObject = DeviceObject;
    for (ULONG channel = 0; channel < count; ++channel) {
        LONG level = 0;
        m_Control->GetControl(m_Selector, channel, &level);
        ReadStored(m_EndpointKind, channel, &level);
        m_Levels[channel] = level;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUnitLevelNode::GetLevel(ULONG Channel, PLONG Level) {
    if (m_TypeCode == kNodeDeviceLevel && Channel == kMasterChannel)
        Channel = 0;
    if (Channel >= m_ChannelCount || !Level || !m_Levels)
        return STATUS_INVALID_PARAMETER;
    *Level = m_Levels[Channel];
    return STATUS_SUCCESS;
}

NTSTATUS CUnitLevelNode::WriteChannel(ULONG Channel, LONG Device, LONG Cached) {
    const NTSTATUS status = m_Control->SetControl(m_Selector, Channel, Device);
    if (NT_SUCCESS(status))
        CacheAndStore(Channel, Cached);
    return status;
}

NTSTATUS CUnitLevelNode::SetLevel(ULONG Channel, LONG Level) {
    if (!m_Control || !m_Levels)
        return STATUS_INVALID_PARAMETER;
    if (m_TypeCode == kNodeDeviceLevel) {
        // Silence is the bottom of the range here; the master channel sets them all.
        LONG clamped = Clamp(Level);
        if (clamped == kLevelMinusInfinity)
            clamped = m_Minimum;
        const LONG device = Quantise(clamped);
        if (Channel == kMasterChannel) {
            // The channels before a refused one keep what the device took; the caller hears of
            // the refusal.
            NTSTATUS status = STATUS_SUCCESS;
            for (ULONG c = 0; c < m_ChannelCount && NT_SUCCESS(status); ++c)
                status = WriteChannel(c, device, clamped);
            if (m_ChannelCount > 0)
                CacheAndStore(0, m_Levels[0]);
            return status;
        }
        if (Channel >= m_ChannelCount)
            return STATUS_INVALID_PARAMETER;
        return WriteChannel(Channel, device, clamped);
    }
    if (Channel >= m_ChannelCount)
        return STATUS_INVALID_PARAMETER;
    if (Level == kLevelMinusInfinity) {
        // Volume sends silence as such; the tone controls have none and go to their bottom.
        const LONG device = m_TypeCode == kNodeVolume ? Level : Quantise(m_Minimum);
        return WriteChannel(Channel, device, Level);
    }
    const LONG clamped = Clamp(Level);
    return WriteChannel(Channel, Quantise(clamped), clamped);
}

NTSTATUS CUnitLevelNode::SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT Callback) {
    m_EndpointKind = Kind;
    ULONG count = 0;
    CLevelNode::GetChannelCount(&count);
    // The kind's stored level is the channel's only once the device took it; a refused one
    // stays in the settings for that kind, and the channel keeps what the device holds.
    for (ULONG channel = 0; channel < count; ++channel) {
        LONG level = m_Levels[channel];
        ReadStored(Kind, channel, &level);
        SetLevel(channel, level);
    }
    if (Callback)
        NotifyControlChange(Callback, m_ElementId);
    return STATUS_SUCCESS;
}

NTSTATUS CUnitLevelNode::RestoreState() {
    if (m_ChannelCount == 0)
        return STATUS_INVALID_PARAMETER;
    // A channel the device refuses keeps its level for the next restore; it must not keep the
    // other channels, nor the nodes restored after this one, from coming back.
    for (ULONG channel = 0; channel < m_ChannelCount; ++channel)
        SetLevel(channel, m_Levels[channel]);
    return STATUS_SUCCESS;
}

NTSTATUS CUnitLevelNode::SaveState() {
    if (!m_Control)
        return STATUS_UNSUCCESSFUL;
    for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
        LONG level = 0;
        const NTSTATUS status = m_Control->GetControl(m_Selector, channel, &level);
        if (!NT_SUCCESS(status))
            return status;
        AdoptDeviceLevel(channel, level);
    }
    return STATUS_SUCCESS;
}

void CUnitLevelNode::AdoptDeviceLevel(ULONG Channel, LONG Level) {
    CacheAndStore(Channel, Level);
}

// ---------------------------------------------------------------------------------------------

CSoftwareVolumeNode::CSoftwareVolumeNode(ULONG ElementId)
    : CUnitLevelNode(ElementId, kNodeVolume) {}

CSoftwareVolumeNode::~CSoftwareVolumeNode() {
    if (m_Gains)
        ExFreePoolWithTag(m_Gains, LEVEL_NODE_TAG);
}

NTSTATUS CSoftwareVolumeNode::NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) {
    if (!Interface)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(InterfaceId, IID_ISoftwareProcessing))
        *Interface = static_cast<ISoftwareProcessing*>(this);
    else if (IsEqualGUID(InterfaceId, IID_ISelectorListener))
        *Interface = static_cast<ISelectorListener*>(this);
    else
        return CUnitLevelNode::NonDelegatingQueryInterface(InterfaceId, Interface);
    AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::InitGains() {
    const SIZE_T bytes = (SIZE_T(m_ChannelCount) + 1) * sizeof(float);
    // Read at DISPATCH_LEVEL by Process: non-paged.
    auto* gains = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPool, bytes, LEVEL_NODE_TAG));
    if (!gains)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(gains, bytes);
    if (m_Gains)
        ExFreePoolWithTag(m_Gains, LEVEL_NODE_TAG);
    m_Gains = gains;
    for (ULONG channel = 0; channel < m_ChannelCount; ++channel)
        UpdateGain(channel, m_Levels[channel]);
    return STATUS_SUCCESS;
}

void CSoftwareVolumeNode::UpdateGain(ULONG Channel, LONG Level) {
    if (!m_Gains || Channel > m_ChannelCount)
        return;
    const LONG clamped = Clamp(Level);
    m_Gains[Channel] = PowerOfTen(double(clamped) / 65536.0 / 20.0);
}

NTSTATUS CSoftwareVolumeNode::SetLevel(ULONG Channel, LONG Level) {
    if (Channel >= m_ChannelCount)
        return STATUS_INVALID_PARAMETER;
    // The gain carries the level out in the stream whatever the device answers, so the set
    // succeeds; the node then holds the level it plays, not the one the device kept.
    if (!NT_SUCCESS(CUnitLevelNode::SetLevel(Channel, Level)) && m_Control && m_Levels)
        CacheAndStore(Channel, Clamp(Level));
    UpdateGain(Channel, Level);
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT Callback) {
    CUnitLevelNode::SetEndpointKind(Kind, Callback);
    // The gains follow every channel of the node, not only the ones the endpoint shows.
    for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
        ReadStored(Kind, channel, &m_Levels[channel]);
        SetLevel(channel, m_Levels[channel]);
    }
    if (Callback)
        NotifyControlChange(Callback, m_ElementId);
    return STATUS_SUCCESS;
}

void CSoftwareVolumeNode::AdoptDeviceLevel(ULONG Channel, LONG Level) {
    SetLevel(Channel, Level);
    CacheAndStore(Channel, Level);
}

NTSTATUS CSoftwareVolumeNode::Reserved() {
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::SetSelectedInput(ULONG Input) {
    m_SelectedInput = Input;
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::SetInputIndex(ULONG Input) {
    m_InputIndex = Input;
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::Reserved1() {
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::Reserved2() {
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data,
                                      ULONG Frames) {
    if (m_InputIndex != m_SelectedInput || !m_Gains || SampleTypeOf(Format) != WAVE_FORMAT_PCM)
        return STATUS_SUCCESS;
    // A stream with more channels than the node has gains leaves the extra ones as they are.
    auto** channels = static_cast<float**>(Data);
    const ULONG n =
        Format->Format.nChannels < m_ChannelCount ? Format->Format.nChannels : m_ChannelCount;
    for (ULONG c = 0; c < n; ++c)
        ippsMulC_32f_I(m_Gains[c], channels[c], int(Frames));
    return STATUS_SUCCESS;
}

NTSTATUS CSoftwareVolumeNode::Reset() {
    return STATUS_SUCCESS;
}
