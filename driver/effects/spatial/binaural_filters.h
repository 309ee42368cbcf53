// Head-related filters derived from the MIT KEMAR measurements (see
// tools/binaural_filters_design.cpp). Order: left, right, left surround, right surround and
// centre speaker, each left ear then right ear. A filter only gives the measured interaural time
// and level differences at the rate it was made for, so each user has its own set.
#pragma once

inline constexpr unsigned kBinauralFilterCount = 10;
inline constexpr unsigned kBinauralFilterTaps = 1024;

// At 48 kHz: the eight-channel headphone virtualiser.
extern const float kBinauralFilters[kBinauralFilterCount][kBinauralFilterTaps];
// At 44.1 kHz: the room virtualiser, which runs at that rate whatever the stream's.
extern const float kBinauralFilters44k[kBinauralFilterCount][kBinauralFilterTaps];
