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
    m_VoiceClarity = kDefaultVoiceClarity;
    m_VirtualBass = kDefaultVirtualBass;
    m_AdaptiveVolume = kDefaultAdaptiveVolume;
    m_Clarivex = kDefaultClarivex;
    ReadSetting(kVoiceClarityValue, &m_VoiceClarity, sizeof(m_VoiceClarity));
    ReadSetting(kVirtualBassValue, &m_VirtualBass, sizeof(m_VirtualBass));
    if (m_VirtualBass.Engine >= kVirtualBassEngines) {
        TraceBadSetting(kVirtualBassValue);
        m_VirtualBass = kDefaultVirtualBass;
    }
    ReadSetting(kAdaptiveVolumeValue, &m_AdaptiveVolume, sizeof(m_AdaptiveVolume));
    if (m_AdaptiveVolume.Level > kAdaptiveLevelMax) {
        TraceBadSetting(kAdaptiveVolumeValue);
        m_AdaptiveVolume = kDefaultAdaptiveVolume;
    }
    ReadSetting(kClarivexValue, &m_Clarivex, sizeof(m_Clarivex));
    Apply(kDspPropVoiceClarity);
    Apply(kDspPropVirtualBass);
    Apply(kDspPropAdaptiveVolume);
    Apply(kDspPropClarivex);
    return STATUS_SUCCESS;
}

NTSTATUS CEffectParamsItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || !m_Feature)
        return STATUS_UNSUCCESSFUL;
    ItemRequest request;
    std::memcpy(&request, Value, sizeof(request));
    const Record* record = Find(request.PropertyId);
    if (!record || !request.Value || ValueLength < record->size)
        return STATUS_UNSUCCESSFUL;
    PVOID field = Address(request.PropertyId);
    std::memcpy(field, request.Value, record->size);
    WriteSetting(record->name, field, record->size);
    Apply(request.PropertyId);
    return STATUS_SUCCESS;
}

NTSTATUS CEffectParamsItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || !m_Feature)
        return STATUS_UNSUCCESSFUL;
    ItemRequest request;
    std::memcpy(&request, Value, sizeof(request));
    const Record* record = Find(request.PropertyId);
    if (!record || !request.Value || ValueLength < record->size)
        return STATUS_UNSUCCESSFUL;
    std::memcpy(request.Value, Address(request.PropertyId), record->size);
    return STATUS_SUCCESS;
}
