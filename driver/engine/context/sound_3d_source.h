// The 3D state of a sound: the DirectSound 3D buffer record that property requests write and the
// values the engine derives from it and from the sound's listener for the voice: a 16-bit gain,
// a Doppler pitch factor, the direction quantised to a grid of 3 to 12 degrees, and front/rear
// weights. Update recomputes only what the changes since the last update affect.
//
// The angles are piecewise-linear approximations within each octant (the voices' pan and delay
// tables are laid out on them), not arctangents; levels are millibels.
#pragma once

#include "driver/engine/context/ds3d_listener.h"

class DspParameterBlock;

class CSound3DSource {
public:
    explicit CSound3DSource(const DspParameterBlock* parameters);
    virtual ~CSound3DSource() = default;

    // 1 when something that reaches the voice was recomputed, else 0.
    virtual ULONG Update(const CDs3dListener& listener);

    Ds3dBufferRecord& Current() { return m_current; }
    const Ds3dBufferRecord& GetCurrent() const { return m_current; }
    const Ds3dBufferRecord& GetApplied() const { return m_applied; }
    ULONG GetDirtyMask() const { return m_dirty; }
    const Ds3dVector& GetDirection() const { return m_direction; }
    float GetLateral() const { return m_lateral; }
    float GetFrontal() const { return m_frontal; }
    double GetDistance() const { return m_distance; }
    float GetAzimuth() const { return m_azimuth; }
    float GetElevation() const { return m_elevation; }
    float GetDistanceLevel() const { return m_distanceLevel; }
    float GetConeLevel() const { return m_coneLevel; }
    float GetFocusLevel() const { return m_focusLevel; }
    float GetLinearGain() const { return m_linearGain; }
    float GetConeAngle() const { return m_coneAngle; }
    LONG GetGridAzimuth() const { return m_gridAzimuth; }
    LONG GetGridElevation() const { return m_gridElevation; }
    ULONG GetGain16() const { return m_gain16; }
    LONG GetDopplerFactor() const { return m_doppler; }
    LONG GetFrontWeight() const { return m_frontWeight; }
    LONG GetRearWeight() const { return m_rearWeight; }

protected:
    const DspParameterBlock* m_parameters;
    Ds3dBufferRecord m_applied = kDs3dBufferDefaults;
    Ds3dBufferRecord m_current = kDs3dBufferDefaults;
    ULONG m_dirty = 0;
    Ds3dVector m_direction = {};
    float m_lateral = 0.0f;
    float m_frontal = 0.0f;
    double m_distance = 0.0;
    float m_azimuth = 0.0f;
    float m_elevation = 0.0f;
    float m_distanceLevel = 0.0f;
    float m_coneLevel = 0.0f;
    float m_focusLevel = 0.0f;
    float m_linearGain = 1.0f;
    float m_coneAngle = 0.0f;
    LONG m_gridAzimuth = 0;
    LONG m_gridElevation = 0;
    ULONG m_gain16 = 65535;
    LONG m_doppler = 65536;
    LONG m_frontWeight = 65536;
    LONG m_rearWeight = 0;
};

// Direction to the grid the voices' tables use: elevation in steps of 6 degrees, azimuth in
// steps of 3 near the horizon, 6 above 30 and 12 above 60 degrees of elevation.
void QuantizeDirection(float azimuth, float elevation, LONG* gridAzimuth, LONG* gridElevation);
// 16.16 weights of the front and rear speaker pairs; they tend to one half each as the source
// comes within half a unit of the listener.
void ComputeFrontRearWeights(float azimuth, float elevation, LONG* front, LONG* rear,
                             float distance);
// v normalised into out (zeros for the zero vector); returns its length.
double NormalizeVector(const double v[3], Ds3dVector* out);
