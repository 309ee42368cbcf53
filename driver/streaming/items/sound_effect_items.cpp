/*
 * Passes client requests for room effects and karaoke to the engine and stores accepted values in
 * the registry for the next start. Load runs the other way: stored values are checked, replaced by
 * defaults where unusable, and sent to the engine. The room-effect items send just the fields that
 * differ from their own kept record and send that record again after a refusal, so it may change
 * only once the engine has taken everything. A karaoke request carries one selector and one value;
 * one marked as a read waits for GetValue.
 */
#include "driver/streaming/items/sound_effect_items.h"

#include <cstring>

namespace {

constexpr char16_t kSfxValue[] = u"SfxEffect";
constexpr char16_t kKaraokeValue[] = u"EnableKaraoke";
// The stored names of the pitch-shift settings are spelt as the configuration library's
// existing settings have them.
constexpr char16_t kPitchLevelValue[] = u"PithcShifitLevel";
constexpr char16_t kPitchEnableValue[] = u"EnablePithcShifit";
constexpr char16_t kFadingLevelValue[] = u"VocalFadingLevel";
constexpr char16_t kFadingEnableValue[] = u"EnableVocalFading";

// Selector numbers of a KaraokeRequest. SetValue and GetValue both switch on them, so a number
// changed here changes what clients reach.
constexpr ULONG kKaraokeSwitch = 0;
constexpr ULONG kPitchShiftSwitch = 1;
constexpr ULONG kPitchShiftLevel = 2;
constexpr ULONG kVocalFadingSwitch = 3;
constexpr ULONG kVocalFadingLevel = 4;

// The record's fields in order with the largest value the engine takes (the gain apart).
constexpr ULONG kSfxFieldMax[8] = {0xFFFFFFFF, 1, 3, 2, 4, 3, 1, 1};
constexpr float kSfxGainMax = 6.02f;

// Shared by Load and SetValue, so a key that SetValue takes is not thrown away at the next start.
// Both ends pass; 13 does not.
bool UsableKey(LONG key) {
    return key >= CKaraokeItem::kKeyMin && key <= CKaraokeItem::kKeyMax;
}

// The unsigned type turns negative requests away too: -1 arrives as 4294967295, which is above
// 100.
bool UsableFadingLevel(ULONG level) {
    return level <= CKaraokeItem::kFadingLevelMax;
}

// Calls `set` when the wanted field differs from the kept one; false after a refusal.
template <class T, class Call>
bool ChangeIfDifferent(const T& wanted, const T& kept, HRESULT* result, Call set) {
    // An equal field counts as accepted without an engine call and leaves the result untouched, so
    // the caller's S_OK stands when nothing differs.
    if (wanted == kept)
        return true;
    *result = set(wanted);
    return SUCCEEDED(*result);
}

// Item 10's record: the short form of item 17's, with no gain.
constexpr SfxEffectRecord kShortDefault = {0, 0, 1, 1, 0, 0, 0, 0, 0.0f};

// The short form's four fields at start: the switch first.
void LoadShortForm(ISfxControl* sfx, const SfxEffectRecord& record) {
    sfx->EnableSfx(record.Enable);
    sfx->SetSFXMode(record.Mode);
    sfx->SetSFXSpkRoom(record.SpeakerRoom);
    sfx->SetSFXHpRoom(record.HeadphoneRoom);
}

// After a refusal: the rooms back first, the switch last.
void RestoreShortForm(ISfxControl* sfx, const SfxEffectRecord& record) {
    // All four fields are sent, because the caller does not record how far the refused request
    // got.
    sfx->SetSFXMode(record.Mode);
    sfx->SetSFXSpkRoom(record.SpeakerRoom);
    sfx->SetSFXHpRoom(record.HeadphoneRoom);
    sfx->EnableSfx(record.Enable);
}

}  // namespace

// Checks the words against the table and the gain apart. Fields beyond Size are not looked at: 16
// bytes check four words, 24 check six, and 36 check all eight and the gain.
bool IsSfxRecordInRange(const SfxEffectRecord& Record, ULONG Size) {
    ULONG words[8];
    // Copies 32 bytes whatever Size says, so callers must pass a whole record even for a short
    // form. The table must follow the record's field order.
    std::memcpy(words, &Record, sizeof(words));
    // Word i ends at byte (i + 1) * 4. With Size 16, word 3 ends at 16 and is checked, while word
    // 4 would end at 20 and stops the loop.
    for (ULONG i = 0; i < 8 && (i + 1) * sizeof(ULONG) <= Size; ++i)
        if (words[i] > kSfxFieldMax[i])
            return false;
    if (Size >= kSfxFullForm)
        return IsUsableFloat(Record.Gain) && Record.Gain >= 0.0f && Record.Gain <= kSfxGainMax;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Item 10, the short form.

NTSTATUS CSfxEffectItem::Load() {
    LoadSetting(
        kSfxValue, m_Record, kShortDefault,
        [](const SfxEffectRecord& stored) { return IsSfxRecordInRange(stored, kSfxShortForm); },
        kSfxShortForm);
    LoadShortForm(Feature<ISfxControl>(), m_Record);
    return STATUS_SUCCESS;
}

// Relies on SetValue leaving m_Record alone until every engine call has succeeded.
void CSfxEffectItem::Restore() {
    RestoreShortForm(Feature<ISfxControl>(), m_Record);
}

NTSTATUS CSfxEffectItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    // Even a missing or short buffer makes the engine take this item's kept values again; item 17
    // just fails such a request.
    if (!Value || ValueLength < kSfxShortForm) {
        Restore();
        return STATUS_UNSUCCESSFUL;
    }
    SfxEffectRecord wanted = m_Record;
    std::memcpy(&wanted, Value, kSfxShortForm);
    auto* sfx = Feature<ISfxControl>();
    HRESULT result = S_OK;
    // The switch goes last, so the new mode and rooms are in place before the effect turns on. The
    // chain stops at the first refusal: if the mode is taken and the speaker room refused, the
    // headphone room and the switch are not sent, and Restore puts the old mode back.
    const bool accepted = ChangeIfDifferent(wanted.Mode, m_Record.Mode, &result,
                                            [sfx](ULONG v) { return sfx->SetSFXMode(v); }) &&
                          ChangeIfDifferent(wanted.SpeakerRoom, m_Record.SpeakerRoom, &result,
                                            [sfx](ULONG v) { return sfx->SetSFXSpkRoom(v); }) &&
                          ChangeIfDifferent(wanted.HeadphoneRoom, m_Record.HeadphoneRoom, &result,
                                            [sfx](ULONG v) { return sfx->SetSFXHpRoom(v); }) &&
                          ChangeIfDifferent(wanted.Enable, m_Record.Enable, &result,
                                            [sfx](ULONG v) { return sfx->EnableSfx(v); });
    if (!accepted) {
        Restore();
        return NTSTATUS(result);
    }
    m_Record = wanted;
    // Written even when no field differed, so the shared setting then holds this 16-byte form in
    // place of a longer one from item 17.
    WriteSetting(kSfxValue, &m_Record, kSfxShortForm);
    return NTSTATUS(result);
}

NTSTATUS CSfxEffectItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    return AnswerRecord(m_Record, Value, ValueLength, kSfxShortForm);
}

// ---------------------------------------------------------------------------------------------
// Item 17, the middle and full forms.

NTSTATUS CSfxEffectExItem::Load() {
    // The check covers all 36 bytes, so one field out of range turns down the stored record as a
    // whole.
    LoadSetting(kSfxValue, m_Record, kDefault, [](const SfxEffectRecord& stored) {
        return IsSfxRecordInRange(stored, kSfxFullForm);
    });
    auto* sfx = Feature<ISfxControl>();
    LoadShortForm(sfx, m_Record);
    sfx->SetSfxSpeakerBank(m_Record.SpeakerBank);
    sfx->SetSfxHeadphoneBank(m_Record.HeadphoneBank);
    sfx->SetSfxGain(m_Record.Gain);
    sfx->SetSfxLevel(m_Record.Level);
    sfx->SetSfxRoomSize(m_Record.RoomSize);
    return STATUS_SUCCESS;
}

// FullForm tells whether the refused request carried the banks and the gain. A 24-byte request
// cannot have changed them, so the engine's values are left alone; level and room size belong to
// both forms.
void CSfxEffectExItem::Restore(bool FullForm) {
    auto* sfx = Feature<ISfxControl>();
    RestoreShortForm(sfx, m_Record);
    if (FullForm) {
        sfx->SetSfxSpeakerBank(m_Record.SpeakerBank);
        sfx->SetSfxHeadphoneBank(m_Record.HeadphoneBank);
        sfx->SetSfxGain(m_Record.Gain);
    }
    sfx->SetSfxLevel(m_Record.Level);
    sfx->SetSfxRoomSize(m_Record.RoomSize);
}

NTSTATUS CSfxEffectExItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < kSfxMiddleForm)
        return STATUS_UNSUCCESSFUL;
    // Lengths from 24 to 35 are read as the middle form; from 36 up the full form is read and the
    // rest ignored.
    const bool full = ValueLength >= kSfxFullForm;
    const ULONG size = full ? kSfxFullForm : kSfxMiddleForm;
    SfxEffectRecord wanted = m_Record;
    std::memcpy(&wanted, Value, size);
    auto* sfx = Feature<ISfxControl>();
    HRESULT result = S_OK;
    // Ties a record field to its setter, which is called through the member pointer only when the
    // wanted and kept values differ. The shared result holds the code of the last call made.
    auto word = [&](ULONG SfxEffectRecord::*field, HRESULT (ISfxControl::*set)(ULONG)) {
        return ChangeIfDifferent(wanted.*field, m_Record.*field, &result,
                                 [sfx, set](ULONG v) { return (sfx->*set)(v); });
    };
    bool accepted = word(&SfxEffectRecord::Mode, &ISfxControl::SetSFXMode) &&
                    word(&SfxEffectRecord::SpeakerRoom, &ISfxControl::SetSFXSpkRoom) &&
                    word(&SfxEffectRecord::HeadphoneRoom, &ISfxControl::SetSFXHpRoom) &&
                    word(&SfxEffectRecord::Enable, &ISfxControl::EnableSfx) &&
                    word(&SfxEffectRecord::Level, &ISfxControl::SetSfxLevel) &&
                    word(&SfxEffectRecord::RoomSize, &ISfxControl::SetSfxRoomSize);
    if (accepted && full) {
        accepted = word(&SfxEffectRecord::SpeakerBank, &ISfxControl::SetSfxSpeakerBank) &&
                   word(&SfxEffectRecord::HeadphoneBank, &ISfxControl::SetSfxHeadphoneBank);
        // Floats that do not compare equal differ, so a gain that is no number reaches the
        // engine, which refuses it.
        if (accepted && !(wanted.Gain == m_Record.Gain)) {
            result = sfx->SetSfxGain(wanted.Gain);
            accepted = SUCCEEDED(result);
        }
    }
    if (!accepted) {
        Restore(full);
        return NTSTATUS(result);
    }
    // Only the bytes the client sent are copied and stored. After a 24-byte write the banks and
    // gain live on in m_Record, but the stored value ends before them.
    std::memcpy(&m_Record, &wanted, size);
    WriteSetting(kSfxValue, &m_Record, size);
    return NTSTATUS(result);
}

NTSTATUS CSfxEffectExItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < kSfxMiddleForm)
        return STATUS_UNSUCCESSFUL;
    std::memcpy(Value, &m_Record, ValueLength >= kSfxFullForm ? kSfxFullForm : kSfxMiddleForm);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Karaoke.

CKaraokeItem::CKaraokeItem(PDEVICE_OBJECT RegistryContext, ULONG Instance, bool PitchShiftOffered,
                           bool VocalFadingOffered)
    : CDspPropertyItem(RegistryContext, Instance),
      m_PitchShiftOffered(PitchShiftOffered ? 1 : 0),
      m_VocalFadingOffered(VocalFadingOffered ? 1 : 0) {}

// Each optional stage starts from a neutral level and an off switch, and its settings are read
// only if it is offered. A stage not offered is still sent that neutral state. The level goes
// before the switch, so a stage that comes on already has its stored level.
NTSTATUS CKaraokeItem::Load() {
    auto* karaoke = Feature<IKaraokeControl>();
    m_KaraokeEnable = ReadByteSetting(kKaraokeValue);
    karaoke->EnableKaraoke(m_KaraokeEnable);
    m_PitchShiftLevel = 0;
    m_PitchShiftEnable = 0;
    if (m_PitchShiftOffered) {
        LoadSetting(kPitchLevelValue, m_PitchShiftLevel, LONG(0), UsableKey);
        karaoke->SetPitchShiftLevel(m_PitchShiftLevel);
        m_PitchShiftEnable = ReadByteSetting(kPitchEnableValue);
    } else {
        karaoke->SetPitchShiftLevel(0);
    }
    karaoke->EnablePitchShift(m_PitchShiftEnable);
    m_VocalFadingLevel = kDefaultFadingLevel;
    m_VocalFadingEnable = 0;
    if (m_VocalFadingOffered) {
        LoadSetting(kFadingLevelValue, m_VocalFadingLevel, kDefaultFadingLevel, UsableFadingLevel);
        karaoke->SetVocalFadingLevel(m_VocalFadingLevel);
        m_VocalFadingEnable = ReadByteSetting(kFadingEnableValue);
    } else {
        karaoke->SetVocalFadingLevel(kDefaultFadingLevel);
    }
    karaoke->EnableVocalFading(m_VocalFadingEnable);
    return STATUS_SUCCESS;
}

// A request with the read flag changes nothing and waits for GetValue. An unknown selector, a
// stage not offered and a level out of range all break out to STATUS_INVALID_PARAMETER before
// anything is kept, stored or sent.
NTSTATUS CKaraokeItem::SetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(KaraokeRequest))
        return STATUS_UNSUCCESSFUL;
    KaraokeRequest request;
    std::memcpy(&request, Value, sizeof(request));
    if (request.Selector & kReadSelectorFlag) {
        m_Selector = request;
        return STATUS_SUCCESS;
    }
    auto* karaoke = Feature<IKaraokeControl>();
    // Switches are kept as a word holding the byte.
    auto storeSwitch = [this](UCHAR* field, LONG value, PCWSTR name) {
        *field = UCHAR(value & 0xFF);
        const ULONG word = *field;
        WriteSetting(name, &word, sizeof(word));
        return ULONG(*field);
    };
    const bool pitch = m_PitchShiftOffered != 0;
    const bool fading = m_VocalFadingOffered != 0;
    switch (request.Selector) {
        case kKaraokeSwitch:
            karaoke->EnableKaraoke(storeSwitch(&m_KaraokeEnable, request.Value, kKaraokeValue));
            return STATUS_SUCCESS;
        case kPitchShiftSwitch:
            if (!pitch)
                break;
            karaoke->EnablePitchShift(
                storeSwitch(&m_PitchShiftEnable, request.Value, kPitchEnableValue));
            return STATUS_SUCCESS;
        case kPitchShiftLevel:
            // The engine would hold a key beyond an octave at the octave while the item kept
            // and stored it; it is refused.
            if (!pitch || !UsableKey(request.Value))
                break;
            m_PitchShiftLevel = request.Value;
            karaoke->SetPitchShiftLevel(m_PitchShiftLevel);
            WriteSetting(kPitchLevelValue, &m_PitchShiftLevel, sizeof(m_PitchShiftLevel));
            return STATUS_SUCCESS;
        case kVocalFadingSwitch:
            if (!fading)
                break;
            karaoke->EnableVocalFading(
                storeSwitch(&m_VocalFadingEnable, request.Value, kFadingEnableValue));
            return STATUS_SUCCESS;
        case kVocalFadingLevel:
            if (!fading || !UsableFadingLevel(ULONG(request.Value)))
                break;
            m_VocalFadingLevel = ULONG(request.Value);
            karaoke->SetVocalFadingLevel(m_VocalFadingLevel);
            WriteSetting(kFadingLevelValue, &m_VocalFadingLevel, sizeof(m_VocalFadingLevel));
            return STATUS_SUCCESS;
        default:
            break;
    }
    return STATUS_INVALID_PARAMETER;
}

// The value to read is named by a waiting read request, which is used once and cleared, or else by
// the selector in the caller's own buffer. A short buffer fails before the waiting request is
// touched.
NTSTATUS CKaraokeItem::GetValue(PVOID Value, ULONG ValueLength, PVOID) {
    if (!Value || ValueLength < sizeof(KaraokeRequest))
        return STATUS_UNSUCCESSFUL;
    KaraokeRequest answer;
    if (m_Selector.Selector & kReadSelectorFlag) {
        answer = m_Selector;
        answer.Selector &= ~kReadSelectorFlag;
        m_Selector = {};
    } else {
        std::memcpy(&answer, Value, sizeof(answer));
    }
    switch (answer.Selector) {
        case kKaraokeSwitch:
            // Only the lowest byte is replaced, and the other three keep what the request held.
            // With the switch at 1 and a request value of 0x11223344 the answer is 0x11223301, so
            // clients must read one byte.
            reinterpret_cast<UCHAR*>(&answer.Value)[0] = m_KaraokeEnable;
            break;
        case kPitchShiftSwitch:
            reinterpret_cast<UCHAR*>(&answer.Value)[0] = m_PitchShiftEnable;
            break;
        case kVocalFadingSwitch:
            reinterpret_cast<UCHAR*>(&answer.Value)[0] = m_VocalFadingEnable;
            break;
        case kPitchShiftLevel:
            answer.Value = m_PitchShiftLevel;
            break;
        case kVocalFadingLevel:
            answer.Value = LONG(m_VocalFadingLevel);
            break;
        default:
            return STATUS_INVALID_PARAMETER;
    }
    std::memcpy(Value, &answer, sizeof(answer));
    return STATUS_SUCCESS;
}
