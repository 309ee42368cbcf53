// The listener side of the environmental reverb. It holds the reverb properties of an engine in
// three vocabularies (the I3DL2 environment, the EAX 2.0 and the EAX 1.0 listener records),
// limits every value to its legal range when it is applied, scales times and levels with the
// environment size, and turns all of it into the reverb engine's parameter record. Changes
// reach the engine only in Update, which the render tick and every commit call.
#pragma once

#include "driver/engine/context/reverb_engine.h"
#include "driver/engine/core/reverb_records.h"
#include "platform/kernel/ntdef.h"

class CReverbEngine;
class CReverbParameters;
class CEngineContext;

// The EAX 1.0 listener record, in Get/Set order.
struct Eax1ListenerRecord {
    ULONG Environment;
    float Volume;
    float DecayTime;
    float Damping;
};
static_assert(sizeof(Eax1ListenerRecord) == 16);

// EAX 2.0 listener flags.
enum Eax2ListenerFlags : ULONG {
    kEax2DecayTimeScale = 0x01,
    kEax2ReflectionsScale = 0x02,
    kEax2ReflectionsDelayScale = 0x04,
    kEax2ReverbScale = 0x08,
    kEax2ReverbDelayScale = 0x10,
    kEax2DecayHFLimit = 0x20,
    kEax2ScaleFlags = 0x1F,
};

// Pending bits of the EAX 1.0 listener record.
enum Eax1Pending : ULONG {
    kEax1Environment = 1,
    kEax1Volume = 2,
    kEax1DecayTime = 4,
    kEax1Damping = 8
};

inline constexpr ULONG kEnvironmentPresetCount = 26;
inline constexpr ULONG kEnvironmentAllFields = 0xFFF;  // I3DL2 pending mask, bit i for field i

// The parameter record of an EAX 2.0 environment preset (table A), and of an EAX 1.0 one with its
// listener volume (table B).
const ReverbEngineParams& Eax2EnvironmentPreset(ULONG index);
const ReverbEngineParams& Eax1EnvironmentPreset(ULONG index);
float Eax1EnvironmentVolume(ULONG index);

class CReverbControl {
public:
    enum Mode : ULONG {
        kModeNone = 0,
        kModeEax1 = 1,
        kModeI3dl2 = 2,
        kModeGlobal = 4,
        kModeEax2 = 8
    };

    explicit CReverbControl(CEngineContext* owner) : m_owner(owner) {}
    CReverbControl(const CReverbControl&) = delete;
    CReverbControl& operator=(const CReverbControl&) = delete;
    // Frees the list nodes of the registered sources.
    virtual ~CReverbControl();

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    // Zero record, word 5 = 20.0, word 13 = 5000.0, every change bit set.
    void ResetParams();
    // Hands the changed words to the reverb engine, which clears the bits it handled; nothing
    // while no engine is attached (the graph is torn down).
    void PushToEngine();
    // 1, or 0 when the list node cannot be allocated (the source stays unregistered).
    ULONG RegisterSource(CReverbParameters* source);
    void UnregisterSource(CReverbParameters* source);
    ULONG GetSourceCount() const;

    ULONG GetMode() const { return m_mode; }
    void SetMode(ULONG mode) { m_mode = mode; }
    CEngineContext* GetOwner() const { return m_owner; }
    CReverbEngine* GetEngine() const { return m_engine; }
    const ReverbEngineParams& GetParams() const { return m_params; }
    ULONG GetParamsMask() const { return m_paramsMask; }

protected:
    struct SourceNode {
        CReverbParameters* source;
        SourceNode* next;
    };

    SourceNode* m_sources = nullptr;
    CReverbEngine* m_engine = nullptr;
    ReverbEngineParams m_params = {};
    ULONG m_paramsMask = 0;
    ULONG m_mode = kModeNone;
    CEngineContext* m_owner;
};

class CEax1Reverb : public CReverbControl {
public:
    using CReverbControl::CReverbControl;

    // Applies the pending EAX 1.0 changes to the parameter record.
    void ApplyEax1();
    // The EAX 1.0 listener values as the parameter record now gives them.
    void BuildEax1View();

    const Eax1ListenerRecord& GetEax1Record() const { return m_eax1; }
    ULONG GetEax1Pending() const { return m_eax1Pending; }
    ULONG IsLocked() const { return m_locked; }

protected:
    Eax1ListenerRecord m_eax1 = {};
    ULONG m_locked = 0;
    ULONG m_eax1Pending = 0;
};

class CI3dl2Reverb : public CEax1Reverb {
public:
    // environmentCopy (may be null) is where the engine keeps the environment this object saves
    // for the next graph build.
    CI3dl2Reverb(CEngineContext* owner, ReverbEnvironment* environmentCopy)
        : CEax1Reverb(owner), m_environmentCopy(environmentCopy) {}

    void SetPendingEnvironment(const ReverbEnvironment& record);
    void ApplyPendingEnvironment();
    void ApplyCurrentEnvironment();

    const ReverbEnvironment& GetCurrentEnvironment() const { return m_current; }
    const ReverbEnvironment& GetPendingEnvironment() const { return m_pending; }
    ULONG GetEnvironmentPending() const { return m_pendingMask; }
    ULONG IsCurrentPending() const { return m_currentPending; }
    float GetRoomRolloffScale() const { return m_roomRolloffScale; }

protected:
    void SaveEnvironment() const;

    float m_roomRolloffScale = 0.0f;
    ReverbEnvironment m_current = kDefaultReverbEnvironment;
    ReverbEnvironment m_pending = kDefaultReverbEnvironment;
    ULONG m_currentPending = 0;
    ULONG m_pendingMask = 0;
    ReverbEnvironment* m_environmentCopy;
};

class CEnvironmentReverb : public CI3dl2Reverb {
public:
    using CI3dl2Reverb::CI3dl2Reverb;

    // Keeps the engine (null detaches it) and resets the parameter record.
    void AttachEngine(CReverbEngine* engine);
    // Forgets the engine without touching the records: the graph that owned it is gone.
    void DetachEngine() { m_engine = nullptr; }

    // I3DL2: the environment in force (the global one while locked).
    void SetEnvironment(const ReverbEnvironment& record, ULONG locked);
    // Drops every change not yet applied: the I3DL2 environment's and the EAX 2.0 listener's,
    // pending and committed alike.
    void ClearPending();
    void ResetMode2();
    void ResetMode4();

    // EAX 2.0 listener setters: each stores its field and marks it pending; limits apply when the
    // change is applied. Null: E_POINTER, nothing stored.
    HRESULT SetRoom(const LONG* value);
    HRESULT SetRoomHF(const LONG* value);
    HRESULT SetRoomRolloffFactor(const float* value);
    HRESULT SetDecayTime(const float* value);
    HRESULT SetDecayHFRatio(const float* value);
    HRESULT SetReflections(const LONG* value);
    HRESULT SetReflectionsDelay(const float* value);
    HRESULT SetReverb(const LONG* value);
    HRESULT SetReverbDelay(const float* value);
    HRESULT SetEnvironmentDiffusion(const float* value);
    HRESULT SetAirAbsorptionHF(const float* value);
    HRESULT SetFlags(const ULONG* value);
    HRESULT SetAllProperties(const Eax2ListenerRecord* record);
    // Loads the listener record from preset row index (an index past the table takes the last).
    void SetEnvironmentPreset(ULONG index);
    void SetEnvironmentSize(float size);
    void CommitPending();
    void Commit();

    // EAX 1.0 listener setters.
    HRESULT SetEax1All(const Eax1ListenerRecord* record);
    void SetEax1Environment(ULONG index);
    void SetEax1Volume(float volume);
    void SetEax1DecayTime(float decayTime);
    void SetEax1Damping(float damping);

    void SetEax2Defaults();
    void SetEax1Defaults();

    void ScaleBySize();
    void ApplyEax2();
    void BuildI3dl2View();
    void Update();
    void UpdateEax1();

    const Eax2ListenerRecord& GetEax2Record() const { return m_eax2; }
    ULONG GetEax2Pending() const { return m_eax2Pending; }
    ULONG GetEax2Committed() const { return m_eax2Committed; }
    // The air-absorption word the source reverb parameters read (kept 0).
    LONG GetAirAbsorption() const { return m_airAbsorption; }

private:
    void RefreshSizeReferences();
    void LoadPresetIntoListener(ULONG index);

    struct SizeReferences {
        float DecayTime;
        LONG Reflections;
        float ReflectionsDelay;
        LONG Reverb;
        float ReverbDelay;
        float EnvironmentSize;
    };

    Eax2ListenerRecord m_eax2 = kEax2ListenerDefaults;
    SizeReferences m_references = {1.49f, -2602, 0.007f, 200, 0.011f, 7.5f};
    ULONG m_eax2Pending = 0;
    ULONG m_eax2Committed = 0;
    LONG m_airAbsorption = 0;
};
