#include "driver/device/nodes/unit_switch_node.h"

#include "driver/device/nodes/node_settings.h"

CUnitSwitchNode::CUnitSwitchNode(ULONG ElementId, ULONG TypeCode)
    : CSwitchNode(ElementId, TypeCode) {}

bool CUnitSwitchNode::ReadStored(ULONG Kind, ULONG Channel, PUCHAR Value) {
    UCHAR stored = 0xFF;
    if (!ReadNodeChannelValue(m_DeviceObject, m_ElementId, Kind, Channel, &stored, 1))
        return false;
    // A switch is off or on; anything else in the settings is not a value of this node.
    if (stored > 1)
        return false;
    *Value = stored;
    return true;
}

NTSTATUS CUnitSwitchNode::Bind(PUNKNOWN Unit, ULONG Selector, PDEVICE_OBJECT DeviceObject) {
    if (!Unit)
        return STATUS_INVALID_PARAMETER;
    PVOID face = nullptr;
    NTSTATUS status = Unit->QueryInterface(IID_IFeatureSwitchControl, &face);
    if (!NT_SUCCESS(status))
        return status;
    // The unit holds this node; a reference back would keep both alive for good.
    m_Control = static_cast<IFeatureSwitchControl*>(face);
    m_Control->Release();
    ULONG count = 0;
    status = m_Control->GetChannelCount(Selector, &count);
    if (!NT_SUCCESS(status))
        return status;
    m_Selector = Selector;
    status = CSwitchNode::Init(0, count);
    if (!NT_SUCCESS(status))
        return status;
    m_DeviceObject = DeviceObject;
    for (ULONG channel = 0; channel < count; ++channel) {
        UCHAR value = 0;
        m_Control->GetControl(m_Selector, channel, &value);
        ReadStored(m_EndpointKind, channel, &value);
        m_Values[channel] = value;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUnitSwitchNode::CacheAndStore(ULONG Channel, UCHAR Value) {
    if (Channel >= m_ChannelCount || !m_Values)
        return STATUS_INVALID_PARAMETER;
    m_Values[Channel] = Value;
    WriteNodeChannelValue(m_DeviceObject, m_ElementId, m_EndpointKind, Channel, &Value, 1);
    return STATUS_SUCCESS;
}

NTSTATUS CUnitSwitchNode::SetValue(ULONG Channel, UCHAR Value) {
    if (Channel >= m_ChannelCount || !m_Control)
        return STATUS_INVALID_PARAMETER;
    // A value the device refused is not the channel's: kept, a mute would read as muted while
    // the headset plays, and the settings would bring it back at the next wake-up. Nothing plays
    // this node's value in software, so the caller hears of the refusal instead.
    const NTSTATUS written = m_Control->SetControl(m_Selector, Channel, Value);
    if (NT_SUCCESS(written))
        CacheAndStore(Channel, Value);
    return written;
}

NTSTATUS CUnitSwitchNode::SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT Callback) {
    m_EndpointKind = Kind;
    ULONG count = 0;
    GetChannelCount(&count);
    // The kind's stored value is the channel's only once the device took it; a refused one
    // stays in the settings for that kind, and the channel keeps what the device holds.
    for (ULONG channel = 0; channel < count; ++channel) {
        UCHAR value = m_Values[channel];
        ReadStored(Kind, channel, &value);
        SetValue(channel, value);
    }
    if (Callback)
        NotifyControlChange(Callback, m_ElementId);
    return STATUS_SUCCESS;
}

NTSTATUS CUnitSwitchNode::RestoreState() {
    if (m_ChannelCount == 0)
        return STATUS_INVALID_PARAMETER;
    // A channel the device refuses keeps its value for the next restore; it must not keep the
    // other channels, nor the nodes restored after this one, from coming back.
    for (ULONG channel = 0; channel < m_ChannelCount; ++channel)
        SetValue(channel, m_Values[channel]);
    return STATUS_SUCCESS;
}

NTSTATUS CUnitSwitchNode::SaveState() {
    if (!m_Control)
        return STATUS_UNSUCCESSFUL;
    for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
        UCHAR value = 0;
        const NTSTATUS status = m_Control->GetControl(m_Selector, channel, &value);
        if (!NT_SUCCESS(status))
            return status;
        CacheAndStore(channel, value);
    }
    return STATUS_SUCCESS;
}
