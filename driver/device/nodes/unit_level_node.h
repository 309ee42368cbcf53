// CUnitLevelNode: a level node bound to one level control of a feature unit (volume 3, bass 9,
// mid 10, treble 11, a device-specific level 8). Levels are clamped into the range the device
// reports and quantised toward zero to its resolution before they go to the device; the cache
// and the settings keep the clamped level, and change only when the device took it. A set the
// device refuses fails with the device's status, so its caller never holds a level the device
// does not; the master channel of a device-specific level stops at the first refused channel.
//
// CSoftwareVolumeNode: a volume whose device control only exists as a vendor control, applied to
// the audio by the endpoint's stream engine: one linear gain per channel, in force only while the
// selector input the node lies on is the one selected. Its gain carries every set out whatever
// the device answers, so its sets succeed and it holds the level it plays.
#pragma once

#include "driver/device/nodes/level_node.h"
#include "driver/device/software_processing_interface.h"
#include "driver/device/units/feature_control_interfaces.h"

// The master channel of a device-specific level: every channel at once.
inline constexpr ULONG kMasterChannel = 0xFFFFFFFF;

class CUnitLevelNode : public CLevelNode {
public:
    CUnitLevelNode(ULONG ElementId, ULONG TypeCode);

    // Binds the node to the control `Selector` of the unit: channel count and range, then per
    // channel the device's level, replaced by a stored one (for endpoint kind 0) when there is one.
    NTSTATUS Bind(PUNKNOWN Unit, ULONG Selector, PDEVICE_OBJECT DeviceObject);

    NTSTATUS GetLevel(ULONG Channel, PLONG Level) override;
    NTSTATUS SetLevel(ULONG Channel, LONG Level) override;
    NTSTATUS SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT Callback) override;
    NTSTATUS RestoreState() override;
    NTSTATUS SaveState() override;

    // The level clamped into the range (minus infinity kept), and the value the device gets.
    LONG Clamp(LONG Level) const;
    LONG Quantise(LONG Clamped) const;

protected:
    bool ReadStored(ULONG Kind, ULONG Channel, PLONG Level);
    void CacheAndStore(ULONG Channel, LONG Level);
    // A level read from the device by SaveState: cached and stored.
    virtual void AdoptDeviceLevel(ULONG Channel, LONG Level);
    // Writes one channel: the device gets `Device`, the cache and settings `Cached` on success.
    NTSTATUS WriteChannel(ULONG Channel, LONG Device, LONG Cached);

    IFeatureLevelControl* m_Control = nullptr;  // the unit's face; the unit outlives its use
    ULONG m_Selector = 0;
    PDEVICE_OBJECT m_DeviceObject = nullptr;
};

class CSoftwareVolumeNode : public ISoftwareProcessing,
                            public ISelectorListener,
                            public CUnitLevelNode {
public:
    explicit CSoftwareVolumeNode(ULONG ElementId);
    ~CSoftwareVolumeNode() override;

    DECLARE_STD_UNKNOWN()

    // The gains from the cached levels; the builder calls it after Bind.
    NTSTATUS InitGains();

    NTSTATUS SetLevel(ULONG Channel, LONG Level) override;
    NTSTATUS SetEndpointKind(ULONG Kind, PCALLBACK_OBJECT Callback) override;

    NTSTATUS Reserved() override;
    NTSTATUS SetSelectedInput(ULONG Input) override;
    NTSTATUS SetInputIndex(ULONG Input) override;

    NTSTATUS Reserved1() override;
    NTSTATUS Reserved2() override;
    NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, PVOID Data, ULONG Frames) override;
    NTSTATUS Reset() override;

    float Gain(ULONG Channel) const {
        return m_Gains && Channel <= m_ChannelCount ? m_Gains[Channel] : 0;
    }

protected:
    // Applied as a new level too, so the gain follows the device.
    void AdoptDeviceLevel(ULONG Channel, LONG Level) override;
    void UpdateGain(ULONG Channel, LONG Level);

    float* m_Gains = nullptr;  // channel count + 1, non-paged
    ULONG m_SelectedInput = 0;
    ULONG m_InputIndex = 0;
};
