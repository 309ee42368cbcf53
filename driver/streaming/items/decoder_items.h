// The virtualiser and decoder items of a playback endpoint: the headphone virtualiser (id 13),
// the Mx2x matrix decoder (id 14), the Nexa matrix decoder (id 15) and the GX listener options
// (id 3000). Each carries one fixed record: the client's value, the item's memory and the stored
// value are the same bytes, and a get answers the whole record.
#pragma once

#include "driver/engine/context/feature_interfaces.h"
#include "driver/streaming/items/dsp_property_item.h"

// The engine takes the decoders' records as they arrive.
static_assert(sizeof(Mx2xParamRecord) == sizeof(Mx2xParam));
static_assert(sizeof(NexaParamRecord) == sizeof(NexaParam));

// The stored values of the record items.
struct Mx2xSetting {
    using Record = Mx2xParamRecord;
    static constexpr PCWSTR kName = u"Mx2xParam";
    static constexpr Record kDefault = {0, 2, 7, 3, 0};
    static constexpr ULONG kFirstSteeringMax = 14;
    static constexpr ULONG kSecondSteeringMax = 7;
    // The engine marks the last three words of a mode-3 record it takes with bit 31, and the
    // record is kept and stored so marked; the mark is no part of the steering.
    static constexpr ULONG kEngineMark = 0x80000000u;
    static bool IsUsable(const Record& Stored) {
        return (Stored.FirstSteering & ~kEngineMark) <= kFirstSteeringMax &&
               (Stored.SecondSteering & ~kEngineMark) <= kSecondSteeringMax;
    }
};

struct NexaSetting {
    using Record = NexaParamRecord;
    static constexpr PCWSTR kName = u"NexaParam";
    static constexpr Record kDefault = {0, 1, 0.5f, 7};
    static constexpr ULONG kStepMax = 14;
    static bool IsUsable(const Record& Stored) {
        return IsUsableFloat(Stored.Gain) && Stored.Step <= kStepMax;
    }
};

// Read under "GXParam" and written under this spelling: value names match without regard to
// case, so both reach the same value. A level that is no number would reach every listener.
struct GxSetting {
    using Record = GxParamRecord;
    static constexpr PCWSTR kName = u"GxParam";
    static constexpr Record kDefault = {1.0f, 0, 0, 2000, 60, 0};
    static bool IsUsable(const Record& Stored) { return IsUsableFloat(Stored.Level); }
};

// After a start the engine runs with the loaded "DHEnable" and "DHRoom"; the record answered and
// stored is the one clients set, zero until the first accepted set.
class CVantorHeadphoneItem : public CDspPropertyItem {
public:
    static constexpr ULONG kPoolTag = 0x48444B49;  // "IKDH"
    static constexpr const GUID& kFeatureId = IID_IVantorHeadphoneControl;
    static constexpr ULONG kDefaultRoom = 1;

    using CDspPropertyItem::CDspPropertyItem;
    NTSTATUS SetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;
    NTSTATUS GetValue(PVOID Value, ULONG ValueLength, PVOID Reserved) override;

protected:
    NTSTATUS Load() override;

private:
    ULONG m_LoadedRoom = 0;
    ULONG m_LoadedEnable = 0;
    VantorHeadphoneParamRecord m_Record = {};
};

class CMx2xItem : public CRecordItem<Mx2xSetting> {
public:
    static constexpr ULONG kPoolTag = 0x584D4B49;  // "IKMX"
    static constexpr const GUID& kFeatureId = IID_IMx2xControl;

    using CRecordItem::CRecordItem;

protected:
    HRESULT Apply(Record& Wanted) override;
};

class CNexaItem : public CRecordItem<NexaSetting> {
public:
    static constexpr ULONG kPoolTag = 0x584E4B49;  // "IKNX"
    static constexpr const GUID& kFeatureId = IID_INexaControl;

    using CRecordItem::CRecordItem;

protected:
    HRESULT Apply(Record& Wanted) override;
};

// The record's six fields go to the engine one by one; the first refusal ends the set (and, at
// start, the item's creation).
class CGxItem : public CRecordItem<GxSetting> {
public:
    static constexpr ULONG kPoolTag = 0x58474B49;  // "IKGX"
    static constexpr const GUID& kFeatureId = IID_IGxControl;

    using CRecordItem::CRecordItem;

protected:
    NTSTATUS Load() override;
    HRESULT Apply(Record& Wanted) override;
};
