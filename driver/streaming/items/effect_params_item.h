// The effect parameter item (id 0x8BB9) of a playback endpoint: four enhancers of the engine in
// one item, voice clarity, virtual bass, adaptive volume and the Clarivex enhancer, each with its
// own record. The private set reaches it under one property id per record with an ItemRequest;
// the record is at the same time the client's value and the stored value of the same name. The
// engine judges the fields: the item stores what a client sets and hands it on.
#pragma once

#include "driver/engine/context/feature_interfaces.h"
#include "driver/streaming/items/dsp_property_item.h"

class CEffectParamsItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x50454B49;  // "IKEP"
    static constexpr const GUID& kFeatureId = IID_IEffectParamControl;
    static constexpr VoiceClarityParam kDefaultVoiceClarity = {0, 7, 0};
    static constexpr VirtualBassParam kDefaultVirtualBass = {0, 1, 5, 200};
    static constexpr AdaptiveVolumeParam kDefaultAdaptiveVolume = {0, 0, 70};
    static constexpr ClarivexParam kDefaultClarivex = {0, 7};

    using CDspPropertyItem::CDspPropertyItem;
    // Value: an ItemRequest whose property id names the record.
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;

protected:
    NTSTATUS Load() override;

private:
    struct Record;
    // The record a property id names; null for another id.
    const Record* Find(ULONG PropertyId) const;
    // The record a client's request names, when its value is long enough; else null.
    const Record* Find(PVOID Value, ULONG ValueLength, ItemRequest* Request) const;
    PVOID Address(ULONG PropertyId);
    void Apply(ULONG PropertyId);

    VoiceClarityParam m_VoiceClarity = {};
    VirtualBassParam m_VirtualBass = {};
    AdaptiveVolumeParam m_AdaptiveVolume = {};
    ClarivexParam m_Clarivex = {};
};
