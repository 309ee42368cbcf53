// The speaker-side effect items of a playback endpoint: the virtual speakers around the
// listener's head (id 6), the ten-band equaliser of eight channels (id 5), bass management with
// speaker sizes, compensation and delays (id 7), and smart volume (id 8).
//
// Items 5, 6 and 7 are read through a read selector: a set whose first word carries bit 31 keeps
// the request, and the next get answers it and consumes it.
#pragma once

#include "driver/engine/context/feature_interfaces.h"
#include "driver/streaming/items/dsp_property_item.h"

struct VirtualSpeakerRecord {
    float X, Y, Z;
    UCHAR Flag;
    UCHAR Carried[3];
};
static_assert(sizeof(VirtualSpeakerRecord) == 16);

struct HeadPositionRecord {
    float X, Y, Z;
    ULONG Unused;
};
static_assert(sizeof(HeadPositionRecord) == 16);

class CVirtualSpeakerItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x53564B49;  // "IKVS"
    static constexpr const GUID& kFeatureId = IID_ITovu3DControl;
    static constexpr ULONG kSelectorEffect = 8;
    static constexpr ULONG kSelectorHead = 9;
    // Operations of the effect selector.
    static constexpr ULONG kOpEnable = 3;
    static constexpr ULONG kOpDistance = 4;
    static constexpr ULONG kOpSpeakerCount = 5;
    // Operations of a speaker selector.
    static constexpr ULONG kOpPosition = 0;
    static constexpr ULONG kOpFlag = 1;
    static constexpr ULONG kOpGain = 2;
    static const VirtualSpeakerRecord kDefaultSpeakers[8];
    static constexpr float kDefaultDistance = 0.42857140f;

    using CDspPropertyItem::CDspPropertyItem;
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;

protected:
    NTSTATUS Load() override;

private:
    HRESULT PlaceSpeaker(ULONG Speaker);

    UCHAR m_Enable = 0;
    VirtualSpeakerRecord m_Speakers[8] = {};
    HeadPositionRecord m_Head = {};
    float m_Distance = 0;
    VirtualSpeakerRequest m_Selector = {};
};

class CEqItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x51454B49;  // "IKEQ"
    static constexpr const GUID& kFeatureId = IID_IEqControl;
    static constexpr ULONG kBands = 10;
    static constexpr ULONG kChannels = 8;
    static constexpr ULONG kSelectorEnable = 10;
    // A stored gain beyond this (16.16 dB) is damage, not a setting.
    static constexpr LONG kStoredGainLimit = 96 << 16;

    using CDspPropertyItem::CDspPropertyItem;
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;

protected:
    NTSTATUS Load() override;

private:
    UCHAR m_Enable = 0;
    LONG m_Gains[kChannels * kBands] = {};
    EqRequest m_Selector = {};
};

class CBassManagementItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x4D424B49;  // "IKBM"
    static constexpr const GUID& kFeatureId = IID_IBassManagementControl;
    static constexpr ULONG kDefaultCorner = 100;
    static constexpr ULONG kDefaultCentreDelay = 5;
    static constexpr ULONG kDefaultPairDelay = 15;
    static constexpr float kGainLimit = 12.0f;

    using CDspPropertyItem::CDspPropertyItem;
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;

protected:
    NTSTATUS Load() override;

private:
    NTSTATUS SetSpeakerGroup(const BassManagementRequest& Request);
    NTSTATUS SetDelayGroup(const BassManagementRequest& Request);
    HRESULT ApplyDelays();
    void WriteDelays() const;

    BassManagementRequest m_Selector = {};
    ULONG m_Mode = 0;
    ULONG m_Corner = 0;
    float m_Gain = 0;
    ULONG m_SpeakerSize = 0;
    ULONG m_Compensation = 0;
    ULONG m_CentreDelay = 0;
    ULONG m_SideDelay = 0;
    ULONG m_BackDelay = 0;
};

struct SmartVolumeSetting {
    using Record = SmartVolumeRecord;
    static constexpr PCWSTR kName = u"SmartVolumeParams";
    static constexpr Record kDefault = {0};
    // The engine takes any level.
    static bool IsUsable(const Record&) { return true; }
};

class CSmartVolumeItem : public CRecordItem<SmartVolumeSetting> {
public:
    static constexpr ULONG kPoolTag = 0x56534B49;  // "IKSV"
    static constexpr const GUID& kFeatureId = IID_ISmartVolumeControl;

    using CRecordItem::CRecordItem;
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;

protected:
    HRESULT Apply(Record& Wanted) override;
};
