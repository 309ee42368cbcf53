/*
 * Keeps four effect records in one item and routes each request by its property id. A set finds
 * the record's description, checks the client's bytes, copies them into the matching member,
 * stores that member and then pushes it to the engine; a get copies the member back without asking
 * the engine. The lookup table, the address switch and the apply switch must all know the same
 * ids, since a set relies on all three.
 */
#include "driver/streaming/items/effect_params_item.h"

#include <cstring>

#include "driver/streaming/dsp_property_set.h"

// Ties a property id to its stored value. The size serves three ends: the least length a client
// may pass, the bytes copied, and the bytes stored.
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

// The engine judges the fields; only those it could not run at all are checked here, the same
// way for a stored record at start and for a client's record.
bool UsableVirtualBass(const VirtualBassParam& p) {
    // Engine numbers 0 and 1 pass; 2 is the first one refused.
    return p.Engine < kVirtualBassEngines;
}
bool UsableAdaptiveVolume(const AdaptiveVolumeParam& p) {
    // The limit itself is allowed: 100 passes, 101 does not.
    return p.Level <= kAdaptiveLevelMax;
}
// Voice clarity and the enhancer: the engine takes any record.
constexpr auto kAnyRecord = [](const auto&) { return true; };

// Whether the record a property id names, in the client's bytes, passes its check.
bool IsUsableRecord(ULONG PropertyId, const void* Value) {
    switch (PropertyId) {
        case kDspPropVirtualBass: {
            // Copied into a local because the client's bytes come as an untyped pointer with no
            // promise of alignment.
            VirtualBassParam p;
            std::memcpy(&p, Value, sizeof(p));
            return UsableVirtualBass(p);
        }
        case kDspPropAdaptiveVolume: {
            AdaptiveVolumeParam p;
            std::memcpy(&p, Value, sizeof(p));
            return UsableAdaptiveVolume(p);
        }
        // Voice clarity and Clarivex end here. An unknown id would pass too, but SetValue has
        // already turned it away through Find.
        default:
            return true;
    }
}

}  // namespace

const CEffectParamsItem::Record* CEffectParamsItem::Find(ULONG PropertyId) const {
    static const Record kRecords[] = {
        {kDspPropVoiceClarity, kVoiceClarityValue, sizeof(VoiceClarityParam)},
        {kDspPropVirtualBass, kVirtualBassValue, sizeof(VirtualBassParam)},
        {kDspPropAdaptiveVolume, kAdaptiveVolumeValue, sizeof(AdaptiveVolumeParam)},
        {kDspPropClarivex, kClarivexValue, sizeof(ClarivexParam)},
    };
    // An id added to this table needs a case in Address as well: SetValue and GetValue use the
    // address without testing it for null.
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
    // Reads the members, not the client's buffer, so the caller must have filled the record first.
    // The whole record is sent each time, even when a client changed a single field.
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
    // All four records are in place before the first Apply. Each load falls back on its own, so
    // one damaged value does not cost the other three their stored settings.
    LoadSetting(kVoiceClarityValue, m_VoiceClarity, kDefaultVoiceClarity, kAnyRecord);
    LoadSetting(kVirtualBassValue, m_VirtualBass, kDefaultVirtualBass, UsableVirtualBass);
    LoadSetting(kAdaptiveVolumeValue, m_AdaptiveVolume, kDefaultAdaptiveVolume,
                UsableAdaptiveVolume);
    LoadSetting(kClarivexValue, m_Clarivex, kDefaultClarivex, kAnyRecord);
    Apply(kDspPropVoiceClarity);
    Apply(kDspPropVirtualBass);
    Apply(kDspPropAdaptiveVolume);
    Apply(kDspPropClarivex);
    return STATUS_SUCCESS;
}

const CEffectParamsItem::Record* CEffectParamsItem::Find(PVOID Value, ULONG ValueLength,
                                                         ItemRequest* Request) const {
    // Without a feature interface there is nothing to drive, so sets and gets are both refused
    // before the request is read.
    if (!m_Feature || !ReadItemRequest(Value, Request))
        return nullptr;
    const Record* record = Find(Request->PropertyId);
    // ValueLength is measured against the record behind Request->Value, not against the
    // ItemRequest. A longer buffer passes, and only the record's own size is used from it.
    return record && ValueLength >= record->size ? record : nullptr;
}

NTSTATUS CEffectParamsItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    ItemRequest request;
    const Record* record = Find(Value, ValueLength, &request);
    if (!record)
        return STATUS_UNSUCCESSFUL;
    // A record the next start would throw away as damage is not taken.
    if (!IsUsableRecord(request.PropertyId, request.Value))
        return STATUS_INVALID_PARAMETER;
    PVOID field = Address(request.PropertyId);
    // The member comes first because the two steps after it, storing and applying, both read from
    // it.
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
    // The answer goes to the buffer named inside the request; Value itself only carries the
    // request.
    std::memcpy(request.Value, Address(request.PropertyId), record->size);
    return STATUS_SUCCESS;
}
