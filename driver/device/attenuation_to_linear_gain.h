// Turns two levels in decibels (16.16 fixed point, 0 = full level, negative attenuates) into one
// linear gain factor from 0 to 65535 (65535 = unity), for scaling samples by a channel's volume
// combined with a master attenuation. Pure arithmetic on a table; callable at any level.
#pragma once

#include "platform/kernel/ntdef.h"

ULONG AttenuationToLinearGain(LONG Level1, LONG Level2);
