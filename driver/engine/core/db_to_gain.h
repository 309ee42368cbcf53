// Decibels (signed 16.16) to a linear 16-bit gain with 1024 = 0 dB: -100 dB and below is 0,
// +23 dB and above 14464; between, whole decibels come from a table and fractions are
// interpolated linearly.
#pragma once

#include "platform/kernel/ntdef.h"

USHORT DbToGain(LONG value);

// A level in millibels from a float, the engine's rounding of levels: x + 0.5 truncated toward
// zero, 1 less when that is negative. Beyond the range of a level it saturates; not a number
// gives 0.
LONG LevelFromFloat(double x);
