/*
 * Carries client settings for the headphone virtualiser, the two matrix decoders and the GX
 * options to the matching engine feature. The virtualiser handles its own load, set and get, while
 * the other three supply an Apply step that passes a record to the engine and returns its verdict.
 * GX also replaces the load step, so its stored record goes through the same Apply as a client's.
 */
#include "driver/streaming/items/decoder_items.h"

#include <cstring>

namespace {

constexpr char16_t kDhEnableValue[] = u"DHEnable";
constexpr char16_t kDhRoomValue[] = u"DHRoom";
constexpr char16_t kVantorParamValue[] = u"VantorHeadphoneParam";
constexpr char16_t kGxReadValue[] = u"GXParam";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headphone virtualiser.

NTSTATUS CVantorHeadphoneItem::Load() {
    m_LoadedEnable = ReadByteSetting(kDhEnableValue);
    // The default room, 1, stands unless the read below overwrites it.
    m_LoadedRoom = kDefaultRoom;
    ReadSetting(kDhRoomValue, &m_LoadedRoom, sizeof(m_LoadedRoom));
    auto* headphone = Feature<IVantorHeadphoneControl>();
    // The engine's answers are not looked at here, so a refusal does not stop the item from
    // loading.
    headphone->EnableVantorHeadphone(m_LoadedEnable);
    headphone->SetVantorHeadphoneRoom(m_LoadedRoom);
    return STATUS_SUCCESS;
}

NTSTATUS CVantorHeadphoneItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    // A longer value is accepted, but only the record's bytes are read.
    if (!Value || ValueLength < sizeof(VantorHeadphoneParamRecord))
        return STATUS_UNSUCCESSFUL;
    VantorHeadphoneParamRecord wanted;
    std::memcpy(&wanted, Value, sizeof(wanted));
    auto* headphone = Feature<IVantorHeadphoneControl>();
    HRESULT result = headphone->EnableVantorHeadphone(wanted.Enable);
    // A failed HRESULT has its top bit set, so it stays a failure as an NTSTATUS: E_FAIL,
    // 0x80004005, is negative in both. The kept record is still untouched here.
    if (FAILED(result))
        return NTSTATUS(result);
    m_Record.Enable = wanted.Enable;
    if (wanted.Enable == 1) {
        if (wanted.Room == m_Record.Room)
            return STATUS_SUCCESS;
        result = headphone->SetVantorHeadphoneRoom(wanted.Room);
        if (FAILED(result))
            return NTSTATUS(result);
    }
    // Switched off, the room is kept without reaching the engine.
    m_Record = wanted;
    WriteSetting(kVantorParamValue, &m_Record, sizeof(m_Record));
    return NTSTATUS(result);
}

NTSTATUS CVantorHeadphoneItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    return AnswerRecord(m_Record, Value, ValueLength);
}

// ---------------------------------------------------------------------------------------------
// Mx2x.

HRESULT CMx2xItem::Apply(Record& Wanted) {
    // The engine marks the record it is given with its mode.
    return Feature<IMx2xControl>()->SetMx2xParams(reinterpret_cast<Mx2xParam*>(&Wanted));
}

// ---------------------------------------------------------------------------------------------
// Nexa.

HRESULT CNexaItem::Apply(Record& Wanted) {
    // The cast relies on both structs having the same layout; the header asserts only their sizes,
    // so change their fields together. The engine gets this record as const, unlike the Mx2x one.
    return Feature<INexaControl>()->SetNexaParams(reinterpret_cast<const NexaParam*>(&Wanted));
}

// ---------------------------------------------------------------------------------------------
// GX.

HRESULT CGxItem::Apply(Record& Wanted) {
    auto* gx = Feature<IGxControl>();
    HRESULT result = gx->SetRolloffScale(Wanted.Level);
    if (SUCCEEDED(result))
        result = gx->EnableFocus(Wanted.Word1);
    if (SUCCEEDED(result))
        result = gx->SetFocusSymmetric(Wanted.Word2);
    if (SUCCEEDED(result))
        result = gx->SetFocusWidth(LONG(Wanted.Word4));
    // Width comes from Word4 and level from Word3, so the calls do not follow the word numbers. A
    // refusal here leaves the earlier settings in the engine.
    if (SUCCEEDED(result))
        result = gx->SetFocusLevel(LONG(Wanted.Word3));
    if (SUCCEEDED(result))
        result = gx->SetFocusAzimuth(LONG(Wanted.Word5));
    return result;
}

// Unlike the other record items, an engine refusal at start fails the item's creation.
NTSTATUS CGxItem::Load() {
    LoadRecord(kGxReadValue);
    return NTSTATUS(Apply(m_Record));
}
