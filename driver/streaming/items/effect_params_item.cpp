#include "driver/streaming/items/effect_params_item.h"

#include <cstring>

#include "driver/streaming/dsp_property_set.h"

struct CEffectParamsItem::Record {
    ULONG propertyId;
    PCWSTR name;
    ULONG size;
};

namespace {

constexpr char16_t kVoiceClarityValue[] = u"VoiceClarityParam";
constexpr char16_t kVirtualBassValue[] = u"VirtualBassParam";
constexpr char16_t kAdaptiveVolumeValue[] = u"AdaptiveVolumeParam";
constexpr char16_t kClarivexValue[] = u"ClarivexParam";

constexpr ULONG kVirtualBassEngines = 2;
constexpr ULONG kAdaptiveLevelMax = 100;

}  // namespace

const CEffectParamsItem::Record* CEffectParamsItem::Find(ULONG PropertyId) const {
    static const Record kRecords[] = {
        {kDspPropVoiceClarity, kVoiceClarityValue, sizeof(VoiceClarityParam)},
        {kDspPropVirtualBass, kVirtualBassValue, sizeof(VirtualBassParam)},
        {kDspPropAdaptiveVolume, kAdaptiveVolumeValue, sizeof(AdaptiveVolumeParam)},
        {kDspPropClarivex, kClarivexValue, sizeof(ClarivexParam)},
    };
    for (const Record& r : kRecords)
        if (r.propertyId == PropertyId)
            return &r;
    return nullptr;
}

PVOID CEffectParamsItem::Address(ULONG PropertyId) {
    switch (PropertyId) {
        case kDspPropVoiceClarity:
            return &m_VoiceClarity;
        case kDspPropVirtualBass:
            return &m_VirtualBass;
        case kDspPropAdaptiveVolume:
            return &m_AdaptiveVolume;
        case kDspPropClarivex:
            return &m_Clarivex;
        default:
            return nullptr;
    }
}

void CEffectParamsItem::Apply(ULONG PropertyId) {
    auto* p = Feature<IEffectParamControl>();
    switch (PropertyId) {
        case kDspPropVoiceClarity:
            p->SetVoiceClarityEnable(m_VoiceClarity.Enable);
            p->SetVoiceClarityLevel(m_VoiceClarity.Level);
            p->SetVoiceClaritySecondLevel(m_VoiceClarity.SecondLevel);
            break;
        case kDspPropVirtualBass:
            p->SetVirtualBassEnable(m_VirtualBass.Enable);
            p->SetVirtualBassEngine(m_VirtualBass.Engine);
            p->SetVirtualBassLevel(m_VirtualBass.Level);
            p->SetVirtualBassFrequency(m_VirtualBass.Frequency);
            break;
        case kDspPropAdaptiveVolume:
            p->SetAdaptiveVolumeEnable(m_AdaptiveVolume.Enable);
            p->SetAdaptiveVolumeLevel(m_AdaptiveVolume.Level);
            p->SetAdaptiveVolumeCurve(m_AdaptiveVolume.Curve);
            break;
        case kDspPropClarivex:
            p->SetClarivexEnable(m_Clarivex.Enable);
            p->SetClarivexLevel(m_Clarivex.Level);
            break;
        default:
            break;
    }
}

NTSTATUS CEffectParamsItem::Load() {
    // The engine judges the fields; only those it could not run at all are checked here.
    auto any = [](const auto&) { return true; };
    LoadSetting(kVoiceClarityValue, m_VoiceClarity, kDefaultVoiceClarity, any);
    LoadSetting(kVirtualBassValue, m_VirtualBass, kDefaultVirtualBass,
                [](const VirtualBassParam& p) { return p.Engine < kVirtualBassEngines; });
    LoadSetting(kAdaptiveVolumeValue, m_AdaptiveVolume, kDefaultAdaptiveVolume,
                [](const AdaptiveVolumeParam& p) { return p.Level <= kAdaptiveLevelMax; });
    LoadSetting(kClarivexValue, m_Clarivex, kDefaultClarivex, any);
    Apply(kDspPropVoiceClarity);
    Apply(kDspPropVirtualBass);
    Apply(kDspPropAdaptiveVolume);
    Apply(kDspPropClarivex);
    return STATUS_SUCCESS;
}

const CEffectParamsItem::Record* CEffectParamsItem::Find(PVOID Value, ULONG ValueLength,
                                                         ItemRequest* Request) const {
    if (!m_Feature || !ReadItemRequest(Value, Request))
        return nullptr;
    const Record* record = Find(Request->PropertyId);
    return record && ValueLength >= record->size ? record : nullptr;
}

NTSTATUS CEffectParamsItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    ItemRequest request;
    const Record* record = Find(Value, ValueLength, &request);
    if (!record)
        return STATUS_UNSUCCESSFUL;
    PVOID field = Address(request.PropertyId);
    std::memcpy(field, request.Value, record->size);
    WriteSetting(record->name, field, record->size);
    Apply(request.PropertyId);
    return STATUS_SUCCESS;
}

NTSTATUS CEffectParamsItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    ItemRequest request;
    const Record* record = Find(Value, ValueLength, &request);
    if (!record)
        return STATUS_UNSUCCESSFUL;
    std::memcpy(request.Value, Address(request.PropertyId), record->size);
    return STATUS_SUCCESS;
}
