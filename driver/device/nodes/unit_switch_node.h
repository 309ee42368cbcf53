// CUnitSwitchNode: a switch node bound to one switch control of a feature unit (mute 2, automatic
// gain 6, loudness 7, a device-specific switch 19). It reads the device's values when it is bound,
// writes every change to the device and the settings, keeps one set of stored values per endpoint
// kind, and writes its values back after the device returns to full power. A set the device
// refuses fails with the device's status and changes neither the cache nor the settings, so its
// caller never reads a value the headset does not hold.
#pragma once

#include "driver/device/nodes/switch_node.h"
#include "driver/device/units/feature_control_interfaces.h"

class CUnitSwitchNode : public CSwitchNode {
public:
    CUnitSwitchNode(ULONG ElementId, ULONG TypeCode);

    // Binds the node to the control `Selector` of the unit: its channel count, then per channel
    // the device's value, replaced by a stored one (for endpoint kind 0) when there is one.
    NTSTATUS Bind(PUNKNOWN Unit, ULONG Selector, PDEVICE_OBJECT DeviceObject);

    // Writes the device, then caches and stores the value when the device took it; the device's
    // status either way.
    NTSTATUS SetValue(ULONG Channel, UCHAR Value) override;
    // Moves to the stored values of the kind (the device follows; a channel whose value the
    // device refuses keeps the one it holds) and announces the change.
    NTSTATUS SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT Callback) override;
    // Writes every channel's value back; a refused channel keeps its value and the rest go on.
    NTSTATUS RestoreState() override;
    // Adopts what the device changed by itself.
    NTSTATUS SaveState() override;

    // For unit classes that write the device themselves: checks the channel, caches and stores.
    NTSTATUS CacheAndStore(ULONG Channel, UCHAR Value);

protected:
    // The stored value of a channel for the kind, when there is a valid one (a switch is 0 or 1).
    bool ReadStored(ULONG Kind, ULONG Channel, PUCHAR Value);

    IFeatureSwitchControl* m_Control = nullptr;  // the unit's face; the unit outlives its use
    ULONG m_Selector = 0;
    PDEVICE_OBJECT m_DeviceObject = nullptr;
};
