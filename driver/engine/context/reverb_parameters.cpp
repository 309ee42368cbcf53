/*
 * Turns a source's reverb properties, distance, direction and cone fraction into four millibel
 * levels and hands the result to the source's send voice. The setters store a value and mark bits;
 * Apply then runs the Compute variant of the current mode and lets Push convert and send what is
 * marked. EAX 2.0 fields first wait in a pending record with its own mask until CommitEax2 moves
 * them into the record in force, while I3DL2 fields go there directly. Compute has to run before
 * Push, because it reads the dirty mask that Push clears.
 */
#include "driver/engine/context/reverb_parameters.h"

#include <cmath>
#include <cstring>

#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/voice_source.h"
#include "driver/engine/core/db_to_gain.h"
#include "driver/engine/core/dsp_alloc.h"

namespace {

enum class FieldType { kLevel, kFloat, kFlags };

// One EAX 2.0 buffer field: where it sits, its legal range and the levels it moves.
struct FieldRule {
    // Used on both sides of a copy: it locates the field in the stored record and in a record
    // passed in by the caller.
    size_t offset;
    FieldType type;
    double minimum;
    double maximum;
    // Low four dirty bits of the levels whose formulas read the field. Occlusion enters all four,
    // hence 0xF; Obstruction enters only the two direct ones, hence 0x3.
    ULONG bits;
};

// Row order is part of the contract: row i describes property id i + 2, and the first nine rows
// double as the I3DL2 layout. Moving a row would check and store the wrong field.
constexpr FieldRule kFields[kEax2BufferFieldCount] = {
    {offsetof(Eax2BufferRecord, Direct), FieldType::kLevel, -10000, 1000, 0x1},
    {offsetof(Eax2BufferRecord, DirectHF), FieldType::kLevel, -10000, 0, 0x2},
    {offsetof(Eax2BufferRecord, Room), FieldType::kLevel, -10000, 1000, 0x4},
    {offsetof(Eax2BufferRecord, RoomHF), FieldType::kLevel, -10000, 0, 0x8},
    {offsetof(Eax2BufferRecord, RoomRolloffFactor), FieldType::kFloat, 0, 10, 0x4},
    {offsetof(Eax2BufferRecord, Obstruction), FieldType::kLevel, -10000, 0, 0x3},
    {offsetof(Eax2BufferRecord, ObstructionLFRatio), FieldType::kFloat, 0, 1, 0x3},
    {offsetof(Eax2BufferRecord, Occlusion), FieldType::kLevel, -10000, 0, 0xF},
    {offsetof(Eax2BufferRecord, OcclusionLFRatio), FieldType::kFloat, 0, 1, 0xF},
    {offsetof(Eax2BufferRecord, OcclusionRoomRatio), FieldType::kFloat, 0, 10, 0xC},
    {offsetof(Eax2BufferRecord, OutsideVolumeHF), FieldType::kLevel, -10000, 0, 0xA},
    {offsetof(Eax2BufferRecord, AirAbsorptionFactor), FieldType::kFloat, 0, 10, 0xA},
    {offsetof(Eax2BufferRecord, Flags), FieldType::kFlags, 0, 0, 0xE},
};
constexpr ULONG kI3dl2Fields = kI3dl2SourceRecordBytes / 4;
constexpr ULONG kEax2FlagsId = 14;

// Linear ratio to millibels, 0.5 giving about -602. The argument must be above 0, so callers
// handle tiny values themselves.
double Log10Level(double x) {
    return 2000.0 * std::log10(x);
}

// A level sum in millibels as the linear gain the target takes; -10000 and below is silence.
float LevelGain(LONG level) {
    // Without the cut, -10000 would still leave a gain of 0.00001. There is no upper limit: 1000
    // gives about 3.16.
    return level <= -10000 ? 0.0f : static_cast<float>(std::pow(10.0, level / 2000.0));
}

}  // namespace

// ---- CVoiceSendParams ----

void* CVoiceSendParams::operator new(size_t size) noexcept {
    // Being noexcept, a null result makes the new expression yield null without running the
    // constructor, so creators must test the pointer.
    return DspAlloc(size);
}

// The counterpart of operator new above; the virtual destructor lets a delete through a base
// pointer end up here too.
void CVoiceSendParams::operator delete(void* block) noexcept {
    DspFree(block);
}

void CVoiceSendParams::SetVolumes(LONG volume0, LONG volume1) {
    m_volumes[0] = volume0;
    m_volumes[1] = volume1;
    m_dirty |= kDirtyVolumes;
}

// Needs an attached target, which Apply checks beforehand. A refusal returns before the mask is
// cleared, so the next call repeats the values already sent as well. The direct level is not sent
// from here; it is read through GetDirectLevel.
ULONG CVoiceSendParams::Push() {
    CVoiceSource* target = m_target;
    // Gain and direction share one call, so a change of either resends both. Offset and level add
    // up in millibels, which multiplies the gains: -602 and -602 give about 0.25.
    if (m_dirty & (kDirtySend | kDirtySendOffset | kDirtyDirection))
        target->SetLevelAndDirection(LevelGain(m_sendOffsets[0] + m_sendLevel), m_direction);
    if (m_dirty & (kDirtySend | kDirtySecondSend))
        target->SetSecondSendGain(LevelGain(m_sendOffsets[1] + m_sendLevel));
    if (m_dirty & kDirtyVolumes)
        target->SetChannelVolumes(static_cast<ULONG>(m_volumes[0]),
                                  static_cast<ULONG>(m_volumes[1]));
    if ((m_dirty & kDirtyFloatPairB0) && target->SetFloatB0(m_floatPairB[0]) == 0)
        return 0;
    if ((m_dirty & kDirtyFloatPairB1) && target->SetFloatB1(m_floatPairB[1]) == 0)
        return 0;
    if (m_dirty & kDirtyFloatPairA0)
        target->SetFloatA0(m_floatPairA[0]);
    if (m_dirty & kDirtyFloatPairA1)
        target->SetFloatA1(m_floatPairA[1]);
    // Both filters take the same reference, so its bit alone resends the two of them.
    if (m_dirty & (kDirtyDirectHF | kDirtyReference))
        target->SetDirectFilter(m_directHFLevel, m_reference);
    if (m_dirty & (kDirtySendHF | kDirtyReference))
        target->SetSendFilter(m_sendHFLevel, m_reference);
    m_dirty = 0;
    return 1;
}

// ---- CEax1SendParams ----

HRESULT CEax1SendParams::SetMix(float mix) {
    // Written as a negated range test so that NaN, which fails every comparison, is refused too.
    if (!(mix >= -1.0f && mix <= 1.0f))
        return E_INVALIDARG;
    m_mix = mix;
    m_mode = kModeEax1;
    // These are the only two levels ComputeEax1 writes.
    m_dirty |= kDirtyDirect | kDirtySend;
    return 0;
}

// ---- CReverbParameters ----

CReverbParameters::CReverbParameters(CEnvironmentReverb* owner) {
    // When registration fails m_owner stays null; the Compute variants then use 0 for air
    // absorption and rolloff scale, and the destructor has nothing to undo.
    if (owner != nullptr && owner->RegisterSource(this) != 0)
        m_owner = owner;
}

CReverbParameters::~CReverbParameters() {
    // The owner must still exist at this point, since it is called here.
    if (m_owner != nullptr)
        m_owner->UnregisterSource(this);
}

ULONG CReverbParameters::Attach(CVoiceSource* target) {
    m_target = target;
    // A new target has received nothing yet, so even unchanged values must be sent to it.
    m_dirty = kDirtyAll;
    return 1;
}

ULONG CReverbParameters::SetDistance(float distance) {
    // The negated form also refuses NaN.
    if (!(distance >= 0.0f))
        return 0;
    m_distance = distance;
    m_dirty |= kDirtyDirect | kDirtyDirectHF | kDirtySend | kDirtySendHF;
    return 1;
}

HRESULT CReverbParameters::SetDirection(const float* direction) {
    if (direction == nullptr)
        return E_INVALIDARG;
    float x = direction[0];
    float z = direction[2];
    // One bad component clears both, so neither NaN nor infinity reaches the division below.
    if (!std::isfinite(x) || !std::isfinite(z))
        x = z = 0.0f;
    // The length is taken in the x-z plane and y passes through as given: (3, 0.5, 4) has length 5
    // and becomes (0.6, 0.5, 0.8). Shorter vectors are not stretched.
    const float length = std::sqrt(x * x + z * z);
    if (length > 1.0f) {
        x /= length;
        z /= length;
    }
    m_direction[0] = x;
    m_direction[1] = direction[1];
    m_direction[2] = z;
    m_dirty |= kDirtyDirection;
    return 0;
}

void CReverbParameters::SetConeFraction(float fraction) {
    // NaN fails the comparison and lands on 0 as well.
    if (!(fraction >= 0.0f))
        fraction = 0.0f;
    if (fraction > 1.0f)
        fraction = 1.0f;
    m_coneFraction = fraction;
    // The fraction only reaches the two HF levels; without marking them it would wait for the
    // next unrelated change.
    m_dirty |= kDirtyDirectHF | kDirtySendHF;
}

ULONG CReverbParameters::Apply() {
    // Without a target the mask is kept, so changes pile up until one is attached.
    if (m_dirty == 0 || m_target == nullptr)
        return 1;
    Compute();
    return Push();
}

void CReverbParameters::Compute() {
    switch (m_mode) {
        case kModeEax2:
            ComputeEax2();
            break;
        case kModeI3dl2:
        case kModeI3dl2Global:
            ComputeI3dl2();
            break;
        // Also taken by kModeNone, the mode of an object that has not been reset or given a mix.
        default:
            ComputeEax1();
            break;
    }
}

// The LF ratios split obstruction and occlusion between a level and its HF level. Occlusion -4000
// at ratio 0.25 puts -1000 into the direct level and -3000 into the direct HF level.
void CReverbParameters::ComputeEax2() {
    const Eax2BufferRecord& r = m_record;
    const double air = m_owner != nullptr ? m_owner->GetAirAbsorption() : 0.0;
    const double rolloffScale = m_owner != nullptr ? m_owner->GetRoomRolloffScale() : 0.0;
    const double d = m_distance;
    const double c = m_coneFraction;
    if (m_dirty & kDirtyDirect) {
        m_directLevel = r.Direct + LevelFromFloat(r.Obstruction * double{r.ObstructionLFRatio} +
                                                  r.Occlusion * double{r.OcclusionLFRatio});
    }
    if (m_dirty & kDirtyDirectHF) {
        m_directHFLevel =
            r.DirectHF +
            LevelFromFloat(air * r.AirAbsorptionFactor * d +
                           r.Obstruction * (1.0 - r.ObstructionLFRatio) +
                           r.Occlusion * (1.0 - r.OcclusionLFRatio) +
                           ((r.Flags & kEax2DirectHFAuto) ? r.OutsideVolumeHF * c : 0.0));
    }
    if (m_dirty & kDirtySend) {
        // At a distance of 1 or less the logarithm is not positive and would raise the level, so
        // rolloff starts beyond it. Distance 10, scale 1 and factor 0.5 give 2000 x 0.5 = 1000,
        // which is subtracted below.
        const double rolloff =
            (r.Flags & kEax2RoomAuto) && d > 1.0
                ? LevelFromFloat(Log10Level(d)) * rolloffScale * r.RoomRolloffFactor
                : 0.0;
        // The room ratio strengthens occlusion on the send path: ratio 0.5, occlusion -4000 and LF
        // ratio 0.25 give 1.5 x -4000 x 0.25 = -1500.
        m_sendLevel =
            r.Room + LevelFromFloat(
                         (r.OcclusionRoomRatio + 1.0) * r.Occlusion * r.OcclusionLFRatio - rolloff);
    }
    if (m_dirty & kDirtySendHF) {
        m_sendHFLevel =
            r.RoomHF +
            LevelFromFloat((r.OcclusionRoomRatio + 1.0) * r.Occlusion * (1.0 - r.OcclusionLFRatio) +
                           air * r.AirAbsorptionFactor * d +
                           ((r.Flags & kEax2RoomHFAuto) ? r.OutsideVolumeHF * c : 0.0));
    }
}

// Differs from the EAX 2.0 variant in that rolloff needs no flag, occlusion has no room ratio, and
// the HF levels ignore air absorption and the cone.
void CReverbParameters::ComputeI3dl2() {
    const Eax2BufferRecord& r = m_record;
    const double rolloffScale = m_owner != nullptr ? m_owner->GetRoomRolloffScale() : 0.0;
    const double d = m_distance;
    if (m_dirty & kDirtyDirect) {
        m_directLevel = r.Direct + LevelFromFloat(r.Obstruction * double{r.ObstructionLFRatio} +
                                                  r.Occlusion * double{r.OcclusionLFRatio});
    }
    if (m_dirty & kDirtyDirectHF) {
        m_directHFLevel = r.DirectHF + LevelFromFloat(r.Obstruction * (1.0 - r.ObstructionLFRatio) +
                                                      r.Occlusion * (1.0 - r.OcclusionLFRatio));
    }
    if (m_dirty & kDirtySend) {
        const double rolloff =
            d > 1.0 ? LevelFromFloat(Log10Level(d)) * rolloffScale * r.RoomRolloffFactor : 0.0;
        m_sendLevel = r.Room + LevelFromFloat(r.Occlusion * double{r.OcclusionLFRatio} - rolloff);
    }
    if (m_dirty & kDirtySendHF)
        m_sendHFLevel = r.RoomHF + LevelFromFloat(r.Occlusion * (1.0 - r.OcclusionLFRatio));
    // Without an owner the previous reference stays, initially 5000.
    if ((m_dirty & kDirtyReference) && m_owner != nullptr)
        m_reference = m_owner->GetCurrentEnvironment().HFReference;
}

// Recomputes both levels whatever the mask says. Direct stays at 0 up to a mix of 0.5, then
// follows 2 x (1 - mix): 0.75 gives 0.5, about -602, and 1 is caught before log10(0).
void CReverbParameters::ComputeEax1() {
    const double m = m_mix;
    m_directLevel = 0;
    if (m > 0.5) {
        const double x = 2.0 * (1.0 - m);
        m_directLevel = x <= 0.00001 ? -10000 : LevelFromFloat(Log10Level(x));
    }
    if (m >= 0.0) {
        m_sendLevel = m <= 0.00001 ? -10000 : LevelFromFloat(Log10Level(m));
    } else if (m_distance < 1.0f) {
        m_sendLevel = 0;
    } else {
        // A negative mix makes the send fall with distance: 4 gives 1 / (1 + 1) = 0.5, about -602.
        const double g = 1.0 / (1.0 + 0.25 * m_distance);
        m_sendLevel = g <= 0.00001 ? -10000 : LevelFromFloat(Log10Level(g));
    }
}

void CReverbParameters::ResetEax2() {
    m_mode = kModeEax2;
    m_coneFraction = 0.0f;
    // The defaults lie within the table's ranges, so no field is refused and every group is marked
    // for the commit.
    SetEax2All(&kEax2BufferDefaults);
    CommitEax2();
}

void CReverbParameters::ResetI3dl2() {
    ResetEax1();
    // Must follow ResetEax1, which sets its own mode.
    m_mode = kModeI3dl2;
    SetI3dl2All(&kEax2BufferDefaults);
}

void CReverbParameters::ResetEax1() {
    m_mix = -1.0f;
    m_mode = kModeEax1;
    m_dirty |= kDirtyDirect | kDirtySend;
}

// Checks before it writes, so a refused value leaves record and mask untouched. The value is
// copied bytewise because the caller's pointer need not be aligned.
HRESULT CReverbParameters::StoreField(Eax2BufferRecord& record, ULONG* mask, ULONG id,
                                      const void* value) {
    if (value == nullptr || id < kEax2BufferFirstFieldId ||
        id >= kEax2BufferFirstFieldId + kEax2BufferFieldCount) {
        return E_INVALIDARG;
    }
    const FieldRule& rule = kFields[id - kEax2BufferFirstFieldId];
    auto* slot = reinterpret_cast<UCHAR*>(&record) + rule.offset;
    switch (rule.type) {
        case FieldType::kLevel: {
            LONG v;
            std::memcpy(&v, value, sizeof(v));
            if (v < rule.minimum || v > rule.maximum)
                return E_INVALIDARG;
            std::memcpy(slot, &v, sizeof(v));
            break;
        }
        case FieldType::kFloat: {
            float v;
            std::memcpy(&v, value, sizeof(v));
            if (!(v >= rule.minimum && v <= rule.maximum))
                return E_INVALIDARG;
            std::memcpy(slot, &v, sizeof(v));
            break;
        }
        case FieldType::kFlags:
            std::memcpy(slot, value, sizeof(ULONG));
            break;
    }
    *mask |= rule.bits;
    return 0;
}

HRESULT CReverbParameters::SetEax2Field(ULONG id, const void* value) {
    // The flags word has no pending copy: it is the one in force, and the levels it steers wait
    // for the commit like the others.
    Eax2BufferRecord& record = id == kEax2FlagsId ? m_record : m_pending;
    return StoreField(record, &m_pendingMask, id, value);
}

// Writes four bytes, the size of each field. A value that was set but not committed is already
// visible here.
HRESULT CReverbParameters::GetEax2Field(ULONG id, void* value) const {
    if (value == nullptr || id < kEax2BufferFirstFieldId ||
        id >= kEax2BufferFirstFieldId + kEax2BufferFieldCount) {
        return E_INVALIDARG;
    }
    const Eax2BufferRecord& record = id == kEax2FlagsId ? m_record : m_pending;
    std::memcpy(
        value,
        reinterpret_cast<const UCHAR*>(&record) + kFields[id - kEax2BufferFirstFieldId].offset, 4);
    return 0;
}

HRESULT CReverbParameters::SetEax2All(const Eax2BufferRecord* record) {
    if (record == nullptr)
        return E_INVALIDARG;
    for (ULONG i = 0; i < kEax2BufferFieldCount; ++i) {
        const HRESULT result =
            SetEax2Field(kEax2BufferFirstFieldId + i,
                         reinterpret_cast<const UCHAR*>(record) + kFields[i].offset);
        // Fields before the refused one stay in the pending record with their bits set.
        if (FAILED(result))
            return result;
    }
    return 0;
}

// Each field is copied under one bit that its table row contains, so a marked field is never
// missed: Occlusion marks 0xF and travels with the direct group. Flags is absent because
// SetEax2Field writes it to the record in force.
void CReverbParameters::CommitEax2() {
    Eax2BufferRecord& r = m_record;
    const Eax2BufferRecord& p = m_pending;
    if (m_pendingMask & kDirtyDirect) {
        r.Direct = p.Direct;
        r.Obstruction = p.Obstruction;
        r.ObstructionLFRatio = p.ObstructionLFRatio;
        r.Occlusion = p.Occlusion;
        r.OcclusionLFRatio = p.OcclusionLFRatio;
    }
    if (m_pendingMask & kDirtyDirectHF) {
        r.DirectHF = p.DirectHF;
        r.OutsideVolumeHF = p.OutsideVolumeHF;
        r.AirAbsorptionFactor = p.AirAbsorptionFactor;
    }
    if (m_pendingMask & kDirtySend) {
        r.Room = p.Room;
        r.RoomRolloffFactor = p.RoomRolloffFactor;
        r.OcclusionRoomRatio = p.OcclusionRoomRatio;
    }
    if (m_pendingMask & kDirtySendHF)
        r.RoomHF = p.RoomHF;
    // Only now do the bits count for Apply.
    m_dirty |= m_pendingMask;
    m_pendingMask = 0;
}

HRESULT CReverbParameters::SetI3dl2All(const void* record) {
    if (record == nullptr)
        return E_INVALIDARG;
    for (ULONG i = 0; i < kI3dl2Fields; ++i) {
        // Passing m_dirty as the mask skips the commit, so the next Apply sees the fields.
        const HRESULT result = StoreField(m_record, &m_dirty, kEax2BufferFirstFieldId + i,
                                          static_cast<const UCHAR*>(record) + kFields[i].offset);
        if (FAILED(result))
            return result;
    }
    return 0;
}
