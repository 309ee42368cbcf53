/*
 * Keeps a listener in two copies: callers write the current record and options, and Recompute
 * moves the differences into the applied ones. Each group of differences adds its bits to a change
 * mask that gathers until it is cleared. When the axes or focus bits are among them, the right
 * vector and the focus direction are derived again. SetBatch only reports that deferred changes
 * are due; calling Recompute is left to its caller.
 */
#include "driver/engine/context/ds3d_listener.h"

#include <cmath>
#include <numbers>

#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"

CDs3dListener::CDs3dListener(const DspParameterBlock* parameters, ULONG id) : m_id(id) {
    if (parameters != nullptr) {
        using W = DspParameterBlock;
        m_options.rolloffScale = parameters->GetFloat(W::kRolloffScale);
        m_options.focusOn = parameters->GetWord(W::kFocusOn);
        m_options.focusSymmetric = parameters->GetWord(W::kFocusSymmetric);
        m_options.focusWidth = static_cast<LONG>(parameters->GetWord(W::kFocusWidth));
        m_options.focusLevel = static_cast<LONG>(parameters->GetWord(W::kFocusLevel));
        m_options.focusAzimuth = static_cast<LONG>(parameters->GetWord(W::kFocusAzimuth));
    }
    // With both copies equal, the options raise no change bit at the first Recompute unless they
    // are altered before it.
    m_appliedOptions = m_options;
}

void* CDs3dListener::operator new(size_t size) noexcept {
    return DspAlloc(size);
}

void CDs3dListener::operator delete(void* block) noexcept {
    DspFree(block);
}

void CDs3dListener::InitDefault() {
    m_current = m_applied = kDs3dListenerDefaults;
    m_options = {1.0f, 0, 0, 0, 0, 0};
    m_appliedOptions = m_options;
    m_deferred = m_previousDeferred = 0;
    m_changeMask = 0;
}

void CDs3dListener::Recompute(ULONG force) {
    ULONG mask = force != 0 ? ULONG{kDs3dForced} : 0u;
    Ds3dListenerRecord& a = m_applied;
    const Ds3dListenerRecord& c = m_current;
    if (a.position != c.position) {
        a.position = c.position;
        mask |= kDs3dPositionChange;
    }
    if (a.velocity != c.velocity || a.distanceFactor != c.distanceFactor ||
        a.dopplerFactor != c.dopplerFactor) {
        a.velocity = c.velocity;
        a.distanceFactor = c.distanceFactor;
        a.dopplerFactor = c.dopplerFactor;
        mask |= kDs3dDoppler;
    }
    if (a.front != c.front || a.top != c.top) {
        a.front = c.front;
        a.top = c.top;
        mask |= kDs3dOrientationChange;
    }
    if (a.rolloffFactor != c.rolloffFactor ||
        m_appliedOptions.rolloffScale != m_options.rolloffScale) {
        a.rolloffFactor = c.rolloffFactor;
        m_appliedOptions.rolloffScale = m_options.rolloffScale;
        mask |= kDs3dRolloffChange;
    }
    // The rolloff scale was settled above, so what can still differ here is the focus part of the
    // options.
    Ds3dListenerOptions focus = m_options;
    focus.rolloffScale = m_appliedOptions.rolloffScale;
    if (focus != m_appliedOptions) {
        m_appliedOptions = focus;
        mask |= kDs3dFocusChange;
    }
    m_changeMask |= mask;
    if (mask & (kDs3dListenerAxes | kDs3dFocus)) {
        const Ds3dVector& f = a.front;
        const Ds3dVector& t = a.top;
        // The cross product of top and front: the default front (0, 0, 1) and top (0, 1, 0) give
        // (1, 0, 0). A focus azimuth of 90 degrees then turns the focus direction from front to
        // right.
        m_right = {f.z * t.y - f.y * t.z, f.x * t.z - t.x * f.z, t.x * f.y - f.x * t.y};
        const double angle = m_appliedOptions.focusAzimuth * std::numbers::pi / 180.0;
        const float cs = static_cast<float>(std::cos(angle));
        const float sn = static_cast<float>(std::sin(angle));
        m_focusDirection = {f.x * cs + m_right.x * sn, f.y * cs + m_right.y * sn,
                            f.z * cs + m_right.z * sn};
    }
}

bool CDs3dListener::SetBatch(ULONG deferred) {
    // Only a fall from nonzero to zero counts: the calls 1, 1, 0, 0 return false, false, true,
    // false.
    const bool due = m_previousDeferred != 0 && deferred == 0;
    m_deferred = deferred;
    m_previousDeferred = deferred;
    return due;
}
