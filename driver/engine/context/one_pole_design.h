// The one-pole filters of the reverb send voice: a flat level and a high-frequency level in
// millibels become the coefficients of y = b x input + a x y.
#pragma once

#include "platform/kernel/ntdef.h"

struct OnePoleFilter {
    enum Mode : ULONG { kPass = 0, kSilent = 1, kFlatGain = 2, kLowPass = 3 };
    float a;
    float b;
    ULONG mode;
};

// flatLevel (L0) sets the gain at 0 Hz; hfLevel (L1) the power gain at reference relative to
// 0 Hz, so the amplitude there falls by half its millibels. Levels of -10000 mB or less are
// silence.
void DesignOnePole(LONG flatLevel, LONG hfLevel, float reference, ULONG sampleRate,
                   OnePoleFilter* filter);
