// CFeatureUnit20: the class 2.0 feature unit. It builds the class 1.0 unit's nodes
// (feature_unit10.h) and answers them with class 2.0 requests: CUR reads and writes, one RANGE
// request for a level's range, and two bits per control in the descriptor's four-byte bitmaps (a
// control is there when either bit is set; reading it needs the lower bit, writing the upper).
// Channels go to the device as they are numbered.
//
// Beside the standard controls, the maker's devices keep a vendor control map the unit reads
// through the class 2.0 memory request: bytes 16-17 its length, then from byte 18 one four-byte
// bitmap per logical channel (master first) in the same two-bit form. A selector with bit 7 set
// (0x80 | s) names vendor control s of that map and goes to the device unchanged. From it the unit
// builds a write-confirmed switch (0x90, node code 19) and a volume the stream engine applies to
// the audio (0x82, the software volume node); the standard input gain pad (selector 12) becomes a
// device-specific level (code 8).
#pragma once

#include "driver/device/units/feature_unit10.h"
#include "driver/device/units/terminal20.h"

class CFeatureUnit20 : public CFeatureUnit10 {
public:
    // Length, type, subtype, unit, source, then bitmaps of four bytes and iFeature.
    static constexpr ULONG kFixedLength = 6;
    static constexpr ULONG kBitmapBytes = 4;
    // The vendor control map: its length at byte 16, bitmaps from byte 18; a map longer than one
    // for 255 channels is no map.
    static constexpr ULONG kMapLengthOffset = 16;
    static constexpr ULONG kMapBitmaps = 18;
    static constexpr ULONG kMaxMapLength = kMapBitmaps + kBitmapBytes * 256;
    static constexpr ULONG kVendorSelector = 0x80;
    static constexpr ULONG kInputGainPad = 12;
    static constexpr ULONG kVendorSwitch = 0x90;
    static constexpr ULONG kVendorVolume = 0x82;

    explicit CFeatureUnit20(ULONG ProvisionalId);
    ~CFeatureUnit20() override;

    // The standard nodes, then the input gain pad's level, the vendor switch and the software
    // volume where the unit has them.
    NTSTATUS BuildNodes(IAudioHal* Hal) override;
    // Checks the descriptor (room for the master's bitmap), copies it, reads the vendor control
    // map (a device without one has none) and builds the chain.
    NTSTATUS Parse(const UCHAR* Descriptor, IAudioHal* Owner, IAudioHal* Hal);
    // The device changed control Selector: the newest node of the control refreshes itself and
    // is the one reported.
    NTSTATUS ReadStatusChange(ULONG ControlSelector, ULONG Channel, PULONG NodeId) override;

    bool HasVendorMap() const { return m_VendorMap != nullptr; }

protected:
    // The bitmaps: the descriptor's, or the vendor map's for a vendor selector (none without a
    // map). A control is there when either of its bits is set; the channels go to the device as
    // they are numbered; a read needs the lower bit, a write the upper one.
    ULONG EntryCount(ULONG Selector) const override;
    bool EntryHas(ULONG Index, ULONG Selector) const override;
    ULONG DeviceChannel(ULONG Logical) const override { return Logical; }
    bool FallsBackToChannelOne(ULONG Selector) const override;
    NTSTATUS ReadControl(ULONG Selector, ULONG Logical, PVOID Buffer, ULONG Width) override;
    NTSTATUS WriteControl(ULONG Selector, ULONG Logical, PVOID Buffer, ULONG Width) override;
    // One RANGE request: its single subrange.
    NTSTATUS ReadRange(ULONG Selector, ULONG Logical, PLONG Maximum, PLONG Minimum,
                       PLONG Resolution) override;

    bool IsFeatureDescriptor20() const;
    bool Bitmaps(ULONG Selector, const UCHAR** Base, ULONG* Count) const;
    // The two bits of the selector's control in entry Index (bit 0 read, bit 1 write).
    ULONG Access(ULONG Selector, ULONG Index) const;
    void ReadVendorMap();
    NTSTATUS AddSoftwareVolume(IAudioHal* Hal);

    PUCHAR m_VendorMap = nullptr;  // non-paged
    ULONG m_VendorMapLength = 0;
};
