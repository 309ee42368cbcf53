// The source half of the environmental reverb: one object per 3D sound buffer (or the
// microphone echo) that plays while a reverb mode is active. It holds the source's reverb
// properties in the vocabulary of the active mode (the EAX 1.0 reverb mix, the EAX 2.0 buffer
// record, the I3DL2 source record), combines them with the source's distance, direction and cone
// position into four levels in millibels, and pushes them to its target, the source's reverb
// send voice: a direct level that scales the dry 3D gain, a send level with a direction, and two
// high-frequency levels that become the one-pole low-passes of the direct and send paths.
//
// Class chain CVoiceSendParams <- CEax1SendParams <- CReverbParameters; only the last is made.
// Changes are marked in a dirty mask and reach the target in Apply.
#pragma once

#include "platform/kernel/ntdef.h"

class CEnvironmentReverb;
class CVoiceSource;

// The EAX 2.0 buffer record (ids 2 to 14, in Get/Set order); the I3DL2 source record is its first
// nine fields.
struct Eax2BufferRecord {
    LONG Direct;
    LONG DirectHF;
    LONG Room;
    LONG RoomHF;
    float RoomRolloffFactor;
    LONG Obstruction;
    float ObstructionLFRatio;
    LONG Occlusion;
    float OcclusionLFRatio;
    float OcclusionRoomRatio;
    LONG OutsideVolumeHF;
    float AirAbsorptionFactor;
    ULONG Flags;
};
static_assert(sizeof(Eax2BufferRecord) == 52);
inline constexpr ULONG kI3dl2SourceRecordBytes = 36;
inline constexpr ULONG kEax2BufferFirstFieldId = 2;
inline constexpr ULONG kEax2BufferFieldCount = 13;

inline constexpr Eax2BufferRecord kEax2BufferDefaults = {0, 0,     0,    0, 0.0f, 0, 0.0f,
                                                         0, 0.25f, 0.5f, 0, 1.0f, 7};

// Flags of the EAX 2.0 buffer record.
enum Eax2BufferFlags : ULONG {
    kEax2DirectHFAuto = 1,  // the outside-cone HF loss is added to the direct path
    kEax2RoomAuto = 2,      // distance rolloff of the room level
    kEax2RoomHFAuto = 4,    // the outside-cone HF loss is added to the send path
};

// Dirty bits of the levels and of what the target is told.
enum ReverbSendDirty : ULONG {
    kDirtyDirect = 0x1,
    kDirtyDirectHF = 0x2,
    kDirtySend = 0x4,
    kDirtySendHF = 0x8,
    kDirtyFloatPairA0 = 0x10,
    kDirtyFloatPairA1 = 0x20,
    kDirtySendOffset = 0x40,
    kDirtyDirection = 0x80,
    kDirtySecondSend = 0x100,
    kDirtyReference = 0x200,
    kDirtyFloatPairB0 = 0x400,
    kDirtyFloatPairB1 = 0x800,
    kDirtyVolumes = 0x1000,
    kDirtyAll = 0x1FFF,
};

class CVoiceSendParams {
public:
    enum Mode : ULONG {
        kModeNone = 0,
        kModeEax1 = 1,
        kModeI3dl2 = 2,
        kModeI3dl2Global = 4,
        kModeEax2 = 8
    };

    CVoiceSendParams() = default;
    CVoiceSendParams(const CVoiceSendParams&) = delete;
    CVoiceSendParams& operator=(const CVoiceSendParams&) = delete;
    virtual ~CVoiceSendParams() = default;

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    // The channel volumes of the source (0-65535 scale halved or quartered by the caller).
    virtual void SetVolumes(LONG volume0, LONG volume1);
    // Hands the dirty values to the target; 1, or 0 when the target refused one (mask kept).
    ULONG Push();

    LONG GetDirectLevel() const { return m_directLevel; }
    LONG GetDirectHFLevel() const { return m_directHFLevel; }
    LONG GetSendLevel() const { return m_sendLevel; }
    LONG GetSendHFLevel() const { return m_sendHFLevel; }
    float GetReference() const { return m_reference; }
    float GetDistance() const { return m_distance; }
    const float* GetDirection() const { return m_direction; }
    ULONG GetDirty() const { return m_dirty; }
    ULONG GetMode() const { return m_mode; }
    CVoiceSource* GetTarget() const { return m_target; }
    CEnvironmentReverb* GetOwner() const { return m_owner; }

protected:
    LONG m_directLevel = 0;
    LONG m_directHFLevel = 0;
    LONG m_sendLevel = -10000;
    LONG m_sendHFLevel = 0;
    float m_floatPairA[2] = {};
    float m_direction[3] = {};
    LONG m_sendOffsets[2] = {};
    float m_reference = 5000.0f;
    float m_floatPairB[2] = {};
    float m_distance = 0.0f;
    LONG m_volumes[2] = {32767, 32767};
    ULONG m_dirty = kDirtyAll;
    CEnvironmentReverb* m_owner = nullptr;
    CVoiceSource* m_target = nullptr;
    ULONG m_mode = kModeNone;
};

class CEax1SendParams : public CVoiceSendParams {
public:
    // The EAX 1.0 reverb mix, -1 .. 1 (negative: the send follows the distance); E_INVALIDARG
    // outside, nothing stored.
    HRESULT SetMix(float mix);
    float GetMix() const { return m_mix; }

protected:
    float m_mix = -1.0f;
};

class CReverbParameters : public CEax1SendParams {
public:
    // Registers with owner (when it has room for the source; else the object has no owner).
    explicit CReverbParameters(CEnvironmentReverb* owner);
    ~CReverbParameters() override;

    // The send voice the levels go to (null detaches); everything is dirty again.
    ULONG Attach(CVoiceSource* target);
    // A distance below 0 is refused (0); the levels that depend on it are marked.
    ULONG SetDistance(float distance);
    // Limited to unit length; E_INVALIDARG for null.
    HRESULT SetDirection(const float* direction);
    // 0 inside the inner cone .. 1 outside the outer one.
    void SetConeFraction(float fraction);
    // Computes and pushes what is dirty when there is a target; else 1.
    ULONG Apply();
    void Compute();

    void ResetEax2();
    void ResetI3dl2();
    void ResetEax1();

    // EAX 2.0 buffer fields by property id (2 to 14): out of range E_INVALIDARG, nothing
    // stored; else the pending value and its bits. Gets read the pending record.
    HRESULT SetEax2Field(ULONG id, const void* value);
    HRESULT GetEax2Field(ULONG id, void* value) const;
    // The whole record, field by field; stops at the first field out of range.
    HRESULT SetEax2All(const Eax2BufferRecord* record);
    void CommitEax2();
    // The nine I3DL2 fields straight into the record in force.
    HRESULT SetI3dl2All(const void* record);

    const Eax2BufferRecord& GetRecord() const { return m_record; }
    const Eax2BufferRecord& GetPendingRecord() const { return m_pending; }
    ULONG GetPendingMask() const { return m_pendingMask; }
    float GetConeFraction() const { return m_coneFraction; }

private:
    void ComputeEax2();
    void ComputeI3dl2();
    void ComputeEax1();
    // Checks and stores one field into record, marking its bits in *mask.
    static HRESULT StoreField(Eax2BufferRecord& record, ULONG* mask, ULONG id, const void* value);

    Eax2BufferRecord m_record = kEax2BufferDefaults;
    ULONG m_pendingMask = 0;
    Eax2BufferRecord m_pending = kEax2BufferDefaults;
    float m_coneFraction = 0.0f;
};
