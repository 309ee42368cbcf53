// The fixed polyphase tables of the 44.1 <-> 48 kHz converters of the rate groups, generated
// from their design parameters the first time they are asked for (at graph build, never in the
// render tick).
//
// 44.1 -> 48 kHz (160 phases x 20 taps): a Kaiser-windowed sinc, beta 10, half-length 10,
// widened by 1.03: H1[f][k] = 1.03 sinc(1.03 t) w(t), t = k - 10 + f / 160.
// 48 -> 44.1 kHz (147 phases x 24 taps): a Kaiser-windowed sinc, cutoff 0.9465 of the input
// rate, beta 10.25, half-length 11, row f centred at tap (1600 - f) / 147; each row is scaled
// to sum to 1 so that a constant passes unchanged.
#pragma once

namespace engine_tables {

inline constexpr int kH1Phases = 160;
inline constexpr int kH1Taps = 20;
inline constexpr int kH2Phases = 147;
inline constexpr int kH2Taps = 24;

using H1Table = float[kH1Phases][kH1Taps];
using H2Table = float[kH2Phases][kH2Taps];

const H1Table& Upsample44To48();
const H2Table& Downsample48To44();

}  // namespace engine_tables
