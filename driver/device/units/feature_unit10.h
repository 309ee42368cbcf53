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
    bool IsFeatureDescriptor() const;
    ULONG EntryCount() const;
    ULONG Entry(ULONG Index) const;
    bool EntryHas(ULONG Index, ULONG Selector) const;
    // The device channel of a node channel index (STATUS_INVALID_PARAMETER when the descriptor
    // does not offer the control there).
    NTSTATUS ResolveChannel(ULONG Selector, ULONG Index, PULONG DeviceChannel);
    // Width on the wire: one byte for the tone controls, two for the rest.
    static ULONG LevelWidth(ULONG Selector);
    static LONG LevelFromWire(ULONG Selector, const UCHAR* Bytes);
};
