// The global reverb presets of the private property set: for each room size (0 small, 1 medium,
// 2 large) 28 I3DL2 listener records; preset 0 is a silent reverb. Written by
// tools/reverb-presets.
#pragma once

#include "driver/engine/core/reverb_records.h"

inline constexpr ULONG kReverbRoomSizes = 3;
inline constexpr ULONG kReverbPresets = 28;
extern const ReverbEnvironment kGlobalReverbPresets[kReverbRoomSizes][kReverbPresets];
