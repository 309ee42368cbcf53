// The eight-channel speaker virtualiser: folds the render mixer's eight channels into a pair of
// loudspeakers with short head-related filters per path and a crosstalk matrix, so surround
// channels seem to come from beside and behind the listener. Created by the engine's
// speaker-virtualiser switch and kept in the parameter block, which frees it; run by the render
// mixer on stereo speakers while the switch is on.
#pragma once

#include "driver/effects/spatial/virtualizer_frame.h"

class CSpeakerVirtualizer final : public CVirtualizerFrame {
public:
    static constexpr ULONG kTaps = 32;
    // Path delays in samples: same-side paths, front cross paths, surround cross paths, and the
    // centre feed.
    static constexpr ULONG kSameSideDelay = 459;
    static constexpr ULONG kFrontCrossDelay = 470;
    static constexpr ULONG kSurroundCrossDelay = 480;
    static constexpr ULONG kCentreDelay = 460;

    // The 32-tap path filters: A front same side, B front cross, C surround same side, D
    // surround cross; P and Q the crosstalk matrix's direct and cross filters.
    enum Filter : ULONG { kA, kB, kC, kD, kP, kQ };
    static const float* PathFilter(Filter which);

    explicit CSpeakerVirtualizer(CEngineContext* context);

    ULONG Reset();
    void Render(const float* const* six, float* left, float* right) override;

private:
    void TakeSettings() override;

    ULONG m_lfeIntoCentre = 1;
    ULONG m_crosstalk = 1;
    float m_spread = 0.0f;
    float m_previous[4][kBlock] = {};   // L, R, SL, SR of the last block, whole numbers
    float m_frame[4][2 * kBlock] = {};  // previous block, then the new one
    float m_crossHistory[2][kTaps - 1] = {};
    float m_crossFrame[2][kTaps - 1 + kBlock] = {};
    float m_centreLine[kCentreDelay] = {};
    ULONG m_centreIndex = 0;
    float m_p[kTaps] = {};
    float m_q[kTaps] = {};
};
