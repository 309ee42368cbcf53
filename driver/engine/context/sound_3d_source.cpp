/*
 * Works out how one 3D source reaches the listener: direction and grid angles, front and rear
 * weights, Doppler ratio, the cone, distance and focus levels, and the final gain. Update copies
 * changed settings from m_current to m_applied, merges the resulting change bits with the
 * listener's, and runs just the stages those bits select. The stages keep their results in
 * members, so a skipped one contributes its last value. Their order matters, since angles, cone,
 * Doppler and focus read the direction, and the gain reads the three levels.
 */
#include "driver/engine/context/sound_3d_source.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "driver/engine/core/db_to_gain.h"
#include "driver/engine/core/parameter_block.h"

namespace {

constexpr double kSpeedOfSound = 342.0;
// Upper limit of the Doppler ratio, 655360 once stored with 16 fraction bits.
constexpr double kMaxDoppler = 10.0;

// Multiplies in double, so products of large floats cannot overflow.
double Dot(const Ds3dVector& a, const Ds3dVector& b) {
    return double{a.x} * b.x + double{a.y} * b.y + double{a.z} * b.z;
}

// Rounds an angle toward the nearest multiple of step, halves away from zero.
LONG Snap(float angle, LONG step) {
    // Integer division truncates toward zero, so the half step takes the sign of the angle: 10
    // with step 6 becomes 13, then 2 x 6 = 12, and -10 gives -12.
    const double half = step / 2.0;
    const LONG a = LevelFromFloat(angle < 0 ? angle - half : angle + half);
    return step * (a / step);
}

}  // namespace

double NormalizeVector(const double v[3], Ds3dVector* out) {
    const double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // Zero, NaN and infinite lengths share one answer, a zero vector and 0, which Update takes as
    // having no direction.
    if (!(length > 0.0) || !std::isfinite(length)) {
        *out = {0, 0, 0};
        return 0.0;
    }
    *out = {static_cast<float>(v[0] / length), static_cast<float>(v[1] / length),
            static_cast<float>(v[2] / length)};
    return length;
}

void QuantizeDirection(float azimuth, float elevation, LONG* gridAzimuth, LONG* gridElevation) {
    const LONG e = LevelFromFloat(elevation < 0 ? elevation - 3.0 : elevation + 3.0);
    *gridElevation = 6 * (e / 6);
    // At the poles azimuth has no meaning, so a single grid point stands for each.
    if (*gridElevation == -90 || *gridElevation == 90) {
        *gridAzimuth = 0;
        return;
    }
    const LONG magnitude = std::abs(*gridElevation);
    // Circles of equal elevation shrink toward the poles, so the azimuth step grows. Elevation 50
    // snaps to 48 and uses step 6.
    const LONG step = magnitude > 60 ? 12 : (magnitude > 30 ? 6 : 3);
    LONG a = Snap(azimuth, step);
    // Folds -180 onto 180, so straight behind has one grid value.
    if (a < -177)
        a += 360;
    *gridAzimuth = a;
}

// The weights sum to 65536. At elevation 0, azimuth 0 clamps p to 0.25 and sends everything to the
// front, 90 gives p = 0.5 and 32768 each, and 180 clamps to 0.75 and sends everything to the rear.
void ComputeFrontRearWeights(float azimuth, float elevation, LONG* front, LONG* rear,
                             float distance) {
    double p =
        0.5 * (1.0 + (1.0 - std::fabs(elevation) / 90.0) * (std::fabs(azimuth) / 90.0 - 1.0));
    p = std::clamp(p, 0.25, 0.75);
    // Close sources drift toward an even split: p = 0.25 at distance 0.25 becomes 0.375, a front
    // weight of 49152. At 0.5 the formula returns p unchanged, so there is no jump.
    if (distance < 0.5f)
        p = (p - 0.5) * distance * 2.0 + 0.5;
    // Only a negative distance factor takes p outside the range, or off the number line.
    p = std::isfinite(p) ? std::clamp(p, 0.25, 0.75) : 0.5;
    *front = static_cast<LONG>(std::floor((0.75 - p) * 131072.0 + 0.5));
    *rear = 65536 - *front;
}

CSound3DSource::CSound3DSource(const DspParameterBlock* parameters) : m_parameters(parameters) {
    // The first update sees a change of mode and recomputes everything.
    m_applied.mode = Ds3dBufferRecord::kHeadRelative;
}

ULONG CSound3DSource::Update(const CDs3dListener& listener) {
    const Ds3dListenerRecord& l = listener.GetCurrent();
    const Ds3dListenerOptions& options = listener.GetAppliedOptions();
    Ds3dBufferRecord& a = m_applied;
    const Ds3dBufferRecord& c = m_current;
    ULONG mask = 0;
    if (a.position != c.position) {
        a.position = c.position;
        mask = kDs3dPositionChange;
    }
    if (a.mode != c.mode) {
        // Putting the source on the listener makes its distance 0. This has to come after the
        // position copy above, which would overwrite it.
        if (c.mode == Ds3dBufferRecord::kDisabled) {
            a.position = l.position;
            a.velocity = l.velocity;
        }
        if (c.mode <= Ds3dBufferRecord::kDisabled)
            mask |= kDs3dPositionChange;
        a.mode = c.mode;
    } else if (c.mode == Ds3dBufferRecord::kDisabled) {
        // A source that stays disabled ignores listener changes too.
        return 0;
    }
    if (a.velocity != c.velocity) {
        a.velocity = c.velocity;
        mask |= kDs3dDoppler;
    }
    if (a.insideConeAngle != c.insideConeAngle || a.outsideConeAngle != c.outsideConeAngle ||
        a.coneOutsideVolume != c.coneOutsideVolume) {
        a.insideConeAngle = c.insideConeAngle;
        a.outsideConeAngle = c.outsideConeAngle;
        a.coneOutsideVolume = c.coneOutsideVolume;
        mask |= 0x440;
    }
    if (a.coneOrientation != c.coneOrientation) {
        a.coneOrientation = c.coneOrientation;
        mask |= 0x460;
    }
    if (a.minDistance != c.minDistance || a.maxDistance != c.maxDistance) {
        a.minDistance = c.minDistance;
        a.maxDistance = c.maxDistance;
        mask |= kDs3dRolloffChange;
    }
    // A source that has not changed still needs new values when the listener has.
    mask |= listener.GetChangeMask();
    m_dirty = mask;
    if (mask == 0)
        return 0;

    // Records that a stage feeding the output ran, even if the mask lacks the output bits.
    bool output = false;
    if (mask & kDs3dDirection) {
        const double v[3] = {double{a.position.x} - l.position.x,
                             double{a.position.y} - l.position.y,
                             double{a.position.z} - l.position.z};
        m_distance = NormalizeVector(v, &m_direction);
    }
    if (mask & kDs3dAngles) {
        m_lateral = static_cast<float>(Dot(m_direction, listener.GetRight()));
        m_frontal = static_cast<float>(Dot(m_direction, l.front));
        const double vertical = Dot(m_direction, l.top);
        const double h = std::sqrt(double{m_lateral} * m_lateral + double{m_frontal} * m_frontal);
        // A listener whose axes collapse (a zero front or top) sees no direction at all.
        if (m_distance == 0.0 || !(h > 0.0 || std::fabs(vertical) > 0.0)) {
            m_azimuth = m_elevation = 0.0f;
        } else {
            const double v = std::fabs(vertical);
            // Approximates the arctangent by a ratio: v = 1 and h = 2 give 22.5 degrees. Both
            // branches meet at 45, and the check above ensures that the divisor is not 0.
            double elevation = h > v ? v / h * 45.0 : 90.0 - h / v * 45.0;
            if (vertical < 0)
                elevation = -elevation;
            const double fa = std::fabs(m_frontal);
            const double fb = std::fabs(m_lateral);
            // The same approximation within one quadrant, mirrored by the signs below: lateral
            // -0.5 and frontal -1 give 22.5, then 157.5, then -157.5. With both parts 0 the source
            // is straight above or below, and 0 avoids 0 / 0.
            double azimuth = fa > fb ? fb / fa * 45.0 : (fb == 0.0 ? 0.0 : 90.0 - fa / fb * 45.0);
            if (m_frontal < 0)
                azimuth = 180.0 - azimuth;
            if (m_lateral < 0)
                azimuth = -azimuth;
            // A tiny negative lateral part can vanish in the subtraction from 180 and leave
            // exactly -180.
            if (azimuth == -180.0)
                azimuth = 180.0;
            m_azimuth = static_cast<float>(azimuth);
            m_elevation = static_cast<float>(elevation);
        }
        output = true;
    }
    // The level itself is computed further down; this keeps the early return from skipping it.
    if (mask & kDs3dDistanceLevel)
        output = true;
    if (mask & kDs3dConeAngle) {
        const Ds3dVector& o = a.coneOrientation;
        const Ds3dVector& d = m_direction;
        const double dm[3] = {double{o.x} - d.x, double{o.y} - d.y, double{o.z} - d.z};
        const double dp[3] = {double{o.x} + d.x, double{o.y} + d.y, double{o.z} + d.z};
        // For unit vectors, p and q yield a full cone angle without an arccosine: 0 when the
        // source faces the listener (q = 0), 180 when it is side-on (p = q) and 360 when it faces
        // away (p = 0).
        const double p = std::sqrt(dm[0] * dm[0] + dm[1] * dm[1] + dm[2] * dm[2]);
        const double q = std::sqrt(dp[0] * dp[0] + dp[1] * dp[1] + dp[2] * dp[2]);
        // Both 0 only for a zero orientation on the listener's position: no cone at all.
        const double angle = p > q ? q / p * 180.0 : (q > 0.0 ? (90.0 - p / q * 45.0) * 4.0 : 0.0);
        m_coneAngle = static_cast<float>(angle);
    }
    if (mask & kDs3dConeLevel) {
        const float inside = static_cast<float>(a.insideConeAngle);
        const float outside = static_cast<float>(a.outsideConeAngle);
        // The two tests leave only inside < angle < outside, so the divisor below is positive.
        // Angles 90 and 180 with volume -2000 give -1000 at 135.
        if (inside >= m_coneAngle)
            m_coneLevel = 0.0f;
        else if (m_coneAngle >= outside)
            m_coneLevel = static_cast<float>(a.coneOutsideVolume);
        else
            m_coneLevel = (m_coneAngle - inside) / (outside - inside) * a.coneOutsideVolume;
    }
    if (mask & kDs3dDoppler) {
        // Positive when the source recedes. At 34.2 with both factors 1 the ratio is 0.9, stored
        // as 58982.
        const double v = Dot(a.velocity, m_direction) - Dot(l.velocity, m_direction);
        double f = 1.0 - v * l.dopplerFactor * l.distanceFactor / kSpeedOfSound;
        f = std::min(f, kMaxDoppler);
        if (!std::isfinite(f))
            f = 1.0;
        m_doppler = static_cast<LONG>(std::floor(f * 65536.0 + 0.5));
        output = true;
    }
    if (mask & kDs3dFocus) {
        if (options.focusOn == 0) {
            m_focusLevel = 0.0f;
        } else {
            // Rounding can push the product just past 1, where acos returns NaN.
            const double cosine =
                std::clamp(Dot(listener.GetFocusDirection(), m_direction), -1.0, 1.0);
            double angle = std::acos(cosine) * 180.0 / std::numbers::pi;
            // Treats the rear like the front: 170 degrees counts as 10.
            if (angle > 90.0 && options.focusSymmetric != 0)
                angle = 180.0 - angle;
            const double w = options.focusWidth;
            const double level = options.focusLevel;
            // Full level inside a quarter of the width, none beyond half, linear between: width 80
            // at 30 degrees gives half the level.
            if (angle > w / 2.0)
                m_focusLevel = 0.0f;
            else if (angle < w / 4.0)
                m_focusLevel = static_cast<float>(level);
            else
                m_focusLevel = static_cast<float>((w / 2.0 - angle) * level / (w / 4.0));
        }
    }
    if ((mask & kDs3dOutput) == 0 && !output)
        return 0;

    QuantizeDirection(m_azimuth, m_elevation, &m_gridAzimuth, &m_gridElevation);
    ComputeFrontRearWeights(m_azimuth, m_elevation, &m_frontWeight, &m_rearWeight,
                            static_cast<float>(m_distance * l.distanceFactor));
    if (mask & kDs3dDistanceLevel) {
        // The floor keeps the division by the minimum distance below from hitting 0.
        const double minimum = std::max(double{a.minDistance}, 0.01);
        const double maximum = a.maxDistance;
        if (!(minimum < m_distance) || !(minimum < maximum)) {
            m_distanceLevel = 0.0f;
        } else {
            const double scale = m_parameters != nullptr
                                     ? m_parameters->GetFloat(DspParameterBlock::kRolloffScale)
                                     : 1.0;
            double r = scale * l.rolloffFactor;
            // With focus on, a zero rolloff factor still yields a distance level, which the gain
            // below uses as a bound.
            if (options.focusOn != 0 && l.rolloffFactor == 0.0f)
                r = scale;
            const double d = std::min(m_distance, maximum);
            // Distance 2 with minimum 1 and r = 1 gives a ratio of 2, about -602. Beyond the
            // maximum distance the level stops falling.
            const double ratio = 1.0 + r * (d / minimum - 1.0);
            // A negative rolloff could take the ratio to 0 or below: that is no sound at all.
            m_distanceLevel =
                ratio > 1e-5 ? static_cast<float>(-2000.0 * std::log10(ratio)) : -10000.0f;
        }
    }
    if (mask & kDs3dOutput) {
        double gain;
        if (options.focusOn == 0) {
            gain = std::pow(10.0, (m_coneLevel + m_distanceLevel) / 2000.0);
        } else if (l.rolloffFactor != 0.0f) {
            // The sum is capped at unity before the factor 0.1 is applied.
            gain = std::min(1.0, std::pow(10.0, (m_coneLevel + m_distanceLevel + m_focusLevel) /
                                                    2000.0)) *
                   0.1;
        } else {
            const double c = m_coneLevel;
            const double d = m_distanceLevel;
            // Here distance does not attenuate; it only limits the focus boost. Cone -500,
            // distance -1000 and focus 2000 give min(1500, 2000) - 500 = 1000, a gain of 3.16 x
            // 0.1 = 0.316.
            gain = std::pow(10.0, std::min(-(c + d), double{m_focusLevel}) / 2000.0 + c / 2000.0) *
                   0.1;
        }
        // Has to precede the clamp, which lets NaN through.
        if (!std::isfinite(gain))
            gain = 0.0;
        m_linearGain = static_cast<float>(std::clamp(gain, 0.0, 1.0));
        m_gain16 = static_cast<ULONG>(std::min(std::floor(m_linearGain * 65535.0 + 0.5), 65535.0));
    }
    return 1;
}
