// The eight-channel headphone virtualiser's head-related filters at 48 kHz, derived from the
// MIT KEMAR measurements (see tools/binaural_filters_design.cpp). Order: left, right, left
// surround, right surround and centre speaker, each left ear then right ear.
#pragma once

inline constexpr unsigned kBinauralFilterCount = 10;
inline constexpr unsigned kBinauralFilterTaps = 1024;

extern const float kBinauralFilters[kBinauralFilterCount][kBinauralFilterTaps];
