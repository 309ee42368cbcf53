// The room virtualiser's filters: for each room index (1 small, 2 medium, 3 large) and preset
// code, ten early-response filters of 1024 taps (five sources to either ear), a two-channel late
// tail, and the speaker mode's cross filters. They are derived on demand from the head-related
// filters of the headphone virtualiser and the room properties below (see room_tables.cpp), so
// a room costs no memory until it is selected.
#pragma once

#include "platform/kernel/ntdef.h"

namespace room {

constexpr ULONG kEarlyTaps = 1024;
constexpr ULONG kCrossTaps = 256;

// Tail length in taps of a (room index, preset code) pair; 0 for a pair without tables.
ULONG TailLength(LONG roomIndex, LONG presetCode);
// The one gain every filter of a room carries so that the room plays a stereo programme as loud
// as the dry pair (see room_tables.cpp); 0 for a pair without tables.
float LoudnessGain(LONG roomIndex, LONG presetCode);
// Early filter f (source f / 2 to the left ear when f is even, the right ear when odd).
void EarlyFilter(LONG roomIndex, LONG presetCode, ULONG f, float* taps);
// The tail of one ear (0 left, 1 right), TailLength taps.
void TailFilter(LONG roomIndex, LONG presetCode, ULONG ear, float* taps);
// The same-side (A) and cross-side (B) filters of a level with a table (5, 10, 15, 20, 30);
// false for any other level.
bool CrossFilters(LONG level, float* a, float* b);

}  // namespace room
