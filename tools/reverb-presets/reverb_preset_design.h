// The global reverb presets of the driver's private property set: 28 rooms in three sizes, each an
// I3DL2 listener record. Preset 0 is a silent reverb, preset 1 the reference room whose three
// sizes are given; every other room is described by a few design figures at the medium size
// (decay time, brightness, damping, diffusion, density), and its levels, delays and the small
// and large sizes follow from the reference room's own proportions.
#pragma once

#include <array>
#include <ostream>

#include "driver/engine/core/reverb_records.h"

namespace reverb_presets {

inline constexpr int kRoomSizes = 3;
inline constexpr int kPresets = 28;
using PresetTables = std::array<std::array<ReverbEnvironment, kPresets>, kRoomSizes>;

PresetTables Design();
// The committed source file of the tables.
void WriteTables(std::ostream& out);

}  // namespace reverb_presets
