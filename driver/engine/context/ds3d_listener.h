// The DirectSound 3D records and the listener side of the engine's 3D computation. A listener
// holds the record that property requests write (current) and the one its last recompute used
// (applied), the listener options of the engine (rolloff scale and the focus cone), and the
// change bits that tell the sound sources bound to it what to recompute. Coordinates are those
// of DirectSound 3D: front along +z, up along +y, right along +x for the default listener.
#pragma once

#include "platform/kernel/ntdef.h"

class DspParameterBlock;

struct Ds3dVector {
    float x, y, z;
    bool operator==(const Ds3dVector&) const = default;
};

struct Ds3dListenerRecord {
    ULONG size;
    Ds3dVector position;
    Ds3dVector velocity;
    Ds3dVector front;
    Ds3dVector top;
    float distanceFactor;
    float rolloffFactor;
    float dopplerFactor;
};
static_assert(sizeof(Ds3dListenerRecord) == 64);

inline constexpr Ds3dListenerRecord kDs3dListenerDefaults = {
    64, {0, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 0}, 1.0f, 1.0f, 1.0f};

struct Ds3dBufferRecord {
    enum Mode : ULONG { kNormal = 0, kHeadRelative = 1, kDisabled = 2 };
    ULONG size;
    Ds3dVector position;
    Ds3dVector velocity;
    ULONG insideConeAngle;
    ULONG outsideConeAngle;
    Ds3dVector coneOrientation;
    LONG coneOutsideVolume;
    float minDistance;
    float maxDistance;
    ULONG mode;
};
static_assert(sizeof(Ds3dBufferRecord) == 64);

inline constexpr Ds3dBufferRecord kDs3dBufferDefaults = {
    64, {0, 0, 0}, {0, 0, 0}, 360, 360, {0, 0, 1}, 0, 1.0f, 1000000000.0f, 0};

// What a change makes a source recompute (listener and source change masks share the bits).
enum Ds3dDirty : ULONG {
    kDs3dListenerAxes = 0x001,  // right vector and focus direction (listener masks only)
    kDs3dDirection = 0x002,     // direction from listener to source, distance
    kDs3dAngles = 0x004,        // lateral and frontal components, azimuth, elevation
    kDs3dDistanceLevel = 0x008,
    kDs3dConeAngle = 0x020,
    kDs3dConeLevel = 0x040,
    kDs3dDoppler = 0x100,
    kDs3dFocus = 0x200,
    kDs3dOutput = 0x400,  // final gain, grid direction, front/rear weights
    kDs3dPositionChange = 0x76E,
    kDs3dOrientationChange = 0x60D,
    kDs3dRolloffChange = 0x408,
    kDs3dFocusChange = 0x600,
    kDs3dForced = 0x76F,
};

// The engine's 3D listener options, in the order the listener keeps them.
struct Ds3dListenerOptions {
    float rolloffScale;
    ULONG focusOn;
    ULONG focusSymmetric;
    LONG focusWidth;    // degrees
    LONG focusLevel;    // millibels
    LONG focusAzimuth;  // degrees

    bool operator==(const Ds3dListenerOptions&) const = default;
};

class CDs3dListener {
public:
    // Both records at their defaults, the options from the parameter block (words 21 to 26),
    // no change pending.
    CDs3dListener(const DspParameterBlock* parameters, ULONG id);

    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

    // The engine's own listener: rolloff scale 1, every focus option off.
    void InitDefault();
    // Compares the current record and options with the applied ones, takes what changed and
    // sets the change bits (forced: all of them); derives the right vector and the focus
    // direction when the axes or the focus changed.
    void Recompute(ULONG force);
    // The batch flag; returns true when it fell to 0, so the deferred changes are due now.
    bool SetBatch(ULONG deferred);

    ULONG GetId() const { return m_id; }
    ULONG IsDeferred() const { return m_deferred; }
    ULONG GetChangeMask() const { return m_changeMask; }
    void ClearChangeMask() { m_changeMask = 0; }
    Ds3dListenerRecord& Current() { return m_current; }
    const Ds3dListenerRecord& GetCurrent() const { return m_current; }
    const Ds3dListenerRecord& GetApplied() const { return m_applied; }
    Ds3dListenerOptions& CurrentOptions() { return m_options; }
    const Ds3dListenerOptions& GetAppliedOptions() const { return m_appliedOptions; }
    const Ds3dVector& GetRight() const { return m_right; }
    const Ds3dVector& GetFocusDirection() const { return m_focusDirection; }

    // The engine's listener list.
    CDs3dListener* m_next = nullptr;
    CDs3dListener* m_previous = nullptr;

private:
    Ds3dListenerRecord m_current = kDs3dListenerDefaults;
    Ds3dListenerRecord m_applied = kDs3dListenerDefaults;
    ULONG m_deferred = 0;
    ULONG m_previousDeferred = 0;
    Ds3dVector m_right = {1, 0, 0};
    Ds3dVector m_focusDirection = {0, 0, 1};
    Ds3dListenerOptions m_appliedOptions = {};
    Ds3dListenerOptions m_options = {};
    ULONG m_changeMask = 0;
    ULONG m_id;
};
