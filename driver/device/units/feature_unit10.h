// CFeatureUnit10: the class 1.0 feature unit, the entity that carries the per-channel mute,
// volume, tone, automatic-gain and loudness controls of a signal path. Its descriptor says which
// controls each channel has; it builds one node per control and answers the nodes' reads and
// writes with GET/SET requests.
//
// Levels are exchanged in 16.16 dB: volume travels as 1/256 dB words (0x8000 is silence), bass,
// mid and treble as 1/4 dB bytes. The device's channels 5 to 8 are numbered 7, 8, 5, 6 on the
// wire (the two rear pairs trade places).
#pragma once

#include "driver/device/units/feature_control_interfaces.h"
#include "driver/device/units/unit.h"

// Pool tag of the class 1.0 units and their nodes ("UA10").
#define UAC10_TAG ((ULONG)0x30314155)

class CFeatureUnit10 : public IFeatureSwitchControl, public IFeatureLevelControl, public CUnit {
public:
    // The fixed part of the descriptor: length, type, subtype, unit, source, control size and
    // (after the entries) iFeature.
    static constexpr ULONG kFixedLength = 7;

    explicit CFeatureUnit10(ULONG ProvisionalId);

    DECLARE_STD_UNKNOWN()

    NTSTATUS GetControl(ULONG Selector, ULONG Channel, PUCHAR Value) override;
    NTSTATUS SetControl(ULONG Selector, ULONG Channel, UCHAR Value) override;
    NTSTATUS GetControl(ULONG Selector, ULONG Channel, PLONG Level) override;
    NTSTATUS SetControl(ULONG Selector, ULONG Channel, LONG Level) override;
    NTSTATUS GetRange(ULONG Selector, PLONG Maximum, PLONG Minimum, PLONG Resolution) override;
    NTSTATUS GetChannelCount(ULONG Selector, PULONG Count) override;

    // The unit's nodes: a mute (which the unit must have), then volume, bass, mid, treble,
    // automatic gain and loudness where the descriptor has them.
    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    // Checks the descriptor (a control size of at least 1 and room for the master entry), copies
    // it and builds the chain.
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);

    // Whether any entry, the master included, has the control.
    bool HasControl(ULONG Selector) const;

protected:
    // The mute (which the unit must have), then volume, bass, mid, treble, automatic gain and
    // loudness where the unit has them (HasControl).
    NTSTATUS BuildStandardNodes(IAudioHal* Hal);
    // Creates a level or switch node of the code bound to the selector and registers it (*Made:
    // whether the node object could be had at all).
    NTSTATUS AddControlNode(IAudioHal* Hal, ULONG Code, ULONG Selector, bool Level, bool* Made);

    // The descriptor's view of the controls, which a class that describes them otherwise
    // replaces: how many entries (master first) say which channels have the selector's control
    // (0: none can be read), and whether entry Index has it.
    bool IsFeatureDescriptor() const;
    virtual ULONG EntryCount(ULONG Selector) const;
    virtual bool EntryHas(ULONG Index, ULONG Selector) const;
    ULONG Entry(ULONG Index) const;
    // The channel number the device is asked with for a logical channel.
    virtual ULONG DeviceChannel(ULONG Logical) const;
    // Whether a control only channel 1 has answers for node channel 0 when the master lacks it.
    virtual bool FallsBackToChannelOne(ULONG Selector) const { return true; }
    // The logical channel of a node channel index (STATUS_INVALID_PARAMETER when the descriptor
    // does not offer the control there).
    NTSTATUS ResolveChannel(ULONG Selector, ULONG Index, PULONG Logical);
    // One read or write of the control's current value on a logical channel, Width bytes, and
    // the control's range (16.16).
    virtual NTSTATUS ReadControl(ULONG Selector, ULONG Logical, PVOID Buffer, ULONG Width);
    virtual NTSTATUS WriteControl(ULONG Selector, ULONG Logical, PVOID Buffer, ULONG Width);
    virtual NTSTATUS ReadRange(ULONG Selector, ULONG Logical, PLONG Maximum, PLONG Minimum,
                               PLONG Resolution);
    // Width on the wire: one byte for the tone controls, two for the rest.
    static ULONG LevelWidth(ULONG Selector);
    static LONG LevelFromWire(ULONG Selector, const UCHAR* Bytes);

    ULONG m_PoolTag = UAC10_TAG;  // of the nodes it makes
};
