#include "driver/streaming/items/decoder_items.h"

#include <cstring>

namespace {

constexpr char16_t kDhEnableValue[] = u"DHEnable";
constexpr char16_t kDhRoomValue[] = u"DHRoom";
constexpr char16_t kVantorParamValue[] = u"VantorHeadphoneParam";
constexpr char16_t kMx2xValue[] = u"Mx2xParam";
constexpr char16_t kNexaValue[] = u"NexaParam";
// Read and written under two spellings: value names match without regard to case.
constexpr char16_t kGxReadValue[] = u"GXParam";
constexpr char16_t kGxWriteValue[] = u"GxParam";

// A get copies exactly the record, whatever the caller's buffer holds beyond it.
template <class Record>
NTSTATUS AnswerRecord(const Record& record, PVOID Value, ULONG ValueLength) {
    if (!Value || ValueLength < sizeof(Record))
        return STATUS_UNSUCCESSFUL;
    std::memcpy(Value, &record, sizeof(Record));
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Headphone virtualiser.

NTSTATUS CVantorHeadphoneItem::Load() {
    m_LoadedEnable = ReadByteSetting(kDhEnableValue);
    m_LoadedRoom = kDefaultRoom;
    ReadSetting(kDhRoomValue, &m_LoadedRoom, sizeof(m_LoadedRoom));
    auto* headphone = Feature<IVantorHeadphoneControl>();
    headphone->EnableVantorHeadphone(m_LoadedEnable);
    headphone->SetVantorHeadphoneRoom(m_LoadedRoom);
    return STATUS_SUCCESS;
}

NTSTATUS CVantorHeadphoneItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(VantorHeadphoneParamRecord))
        return STATUS_UNSUCCESSFUL;
    VantorHeadphoneParamRecord wanted;
    std::memcpy(&wanted, Value, sizeof(wanted));
    auto* headphone = Feature<IVantorHeadphoneControl>();
    HRESULT result = headphone->EnableVantorHeadphone(wanted.Enable);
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

NTSTATUS CMx2xItem::Load() {
    m_Record = kDefault;
    ReadSetting(kMx2xValue, &m_Record, sizeof(m_Record));
    if (m_Record.FirstSteering > kFirstSteeringMax ||
        m_Record.SecondSteering > kSecondSteeringMax) {
        TraceBadSetting(kMx2xValue);
        m_Record = kDefault;
    }
    // The engine marks the record it is given with its mode, and the item keeps it so.
    Feature<IMx2xControl>()->SetMx2xParams(reinterpret_cast<Mx2xParam*>(&m_Record));
    return STATUS_SUCCESS;
}

NTSTATUS CMx2xItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(Mx2xParamRecord))
        return STATUS_UNSUCCESSFUL;
    Mx2xParamRecord wanted;
    std::memcpy(&wanted, Value, sizeof(wanted));
    const HRESULT result =
        Feature<IMx2xControl>()->SetMx2xParams(reinterpret_cast<Mx2xParam*>(&wanted));
    if (FAILED(result))
        return NTSTATUS(result);
    m_Record = wanted;
    WriteSetting(kMx2xValue, &m_Record, sizeof(m_Record));
    return NTSTATUS(result);
}

NTSTATUS CMx2xItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    return AnswerRecord(m_Record, Value, ValueLength);
}

// ---------------------------------------------------------------------------------------------
// Nexa.

NTSTATUS CNexaItem::Load() {
    m_Record = kDefault;
    ReadSetting(kNexaValue, &m_Record, sizeof(m_Record));
    if (!IsUsableFloat(m_Record.Gain) || m_Record.Step > kStepMax) {
        TraceBadSetting(kNexaValue);
        m_Record = kDefault;
    }
    Feature<INexaControl>()->SetNexaParams(reinterpret_cast<const NexaParam*>(&m_Record));
    return STATUS_SUCCESS;
}

NTSTATUS CNexaItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(NexaParamRecord))
        return STATUS_UNSUCCESSFUL;
    NexaParamRecord wanted;
    std::memcpy(&wanted, Value, sizeof(wanted));
    const HRESULT result =
        Feature<INexaControl>()->SetNexaParams(reinterpret_cast<const NexaParam*>(&wanted));
    if (FAILED(result))
        return NTSTATUS(result);
    m_Record = wanted;
    WriteSetting(kNexaValue, &m_Record, sizeof(m_Record));
    return NTSTATUS(result);
}

NTSTATUS CNexaItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    return AnswerRecord(m_Record, Value, ValueLength);
}

// ---------------------------------------------------------------------------------------------
// GX.

HRESULT CGxItem::Apply(const GxParamRecord& Record) {
    auto* gx = Feature<IGxControl>();
    HRESULT result = gx->SetRolloffScale(Record.Level);
    if (SUCCEEDED(result))
        result = gx->EnableFocus(Record.Word1);
    if (SUCCEEDED(result))
        result = gx->SetFocusSymmetric(Record.Word2);
    if (SUCCEEDED(result))
        result = gx->SetFocusWidth(LONG(Record.Word4));
    if (SUCCEEDED(result))
        result = gx->SetFocusLevel(LONG(Record.Word3));
    if (SUCCEEDED(result))
        result = gx->SetFocusAzimuth(LONG(Record.Word5));
    return result;
}

NTSTATUS CGxItem::Load() {
    m_Record = kDefault;
    ReadSetting(kGxReadValue, &m_Record, sizeof(m_Record));
    if (!IsUsableFloat(m_Record.Level)) {
        TraceBadSetting(kGxReadValue);
        m_Record = kDefault;
    }
    return NTSTATUS(Apply(m_Record));
}

NTSTATUS CGxItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(GxParamRecord))
        return STATUS_UNSUCCESSFUL;
    GxParamRecord wanted;
    std::memcpy(&wanted, Value, sizeof(wanted));
    // A level that is no number would reach every listener.
    if (!IsUsableFloat(wanted.Level))
        return STATUS_INVALID_PARAMETER;
    const HRESULT result = Apply(wanted);
    if (FAILED(result))
        return NTSTATUS(result);
    m_Record = wanted;
    WriteSetting(kGxWriteValue, &m_Record, sizeof(m_Record));
    return NTSTATUS(result);
}

NTSTATUS CGxItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    return AnswerRecord(m_Record, Value, ValueLength);
}
