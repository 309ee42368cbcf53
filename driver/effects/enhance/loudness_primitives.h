// The pieces the adaptive volume measures loudness with: a second-order section and its move
// from a 48 kHz design to another rate, the K-weighting and the four-band split those sections
// carry, the low-energy ratio of an energy history, the slope of a loudness history, and
// two-stage gated loudness over a span of one.
//
// Histories are rings of H frame slots; every slot index wraps modulo H. Loudness values are in
// dB of the K-weighted mean square, with no -0.691 dB offset, and the relative gate sits 8 dB
// below the absolutely gated mean. Nothing here allocates.
#pragma once

#include "platform/kernel/ntdef.h"

// One section: y = b0 x + s1; s1 = b1 x + s2 - a1 y; s2 = b2 x - a2 y (transposed direct form
// II). a0 is always 1 and never read.
struct BiquadSection {
    float b0, b1, b2, a0, a1, a2;
    float s1, s2;
};
static_assert(sizeof(BiquadSection) == 8 * sizeof(float));

// n samples from in to out; out may be in.
void ProcessBiquad(const float* in, float* out, LONG n, BiquadSection* section);

// The K-weighting and the band split of one frame in a single pass: x is weighted in place by
// k[0] then k[1]; band 0 = low-pass split[0] of the weighted x, band 1 = high-pass split[1]
// then low-pass split[2], band 2 = high-pass split[3] then low-pass split[4], band 3 =
// high-pass split[5]. The same as running the eight sections one after another with
// ProcessBiquad, sample for sample; run together, their recurrences overlap.
void WeightAndSplit(float* x, float* const bands[4], LONG n, BiquadSection* const k[2],
                    BiquadSection* const split[6]);

// The sum of x[i]^2 over n floats, in double; four running sums, so it may differ from adding
// the squares in turn by double rounding.
double SumOfSquares(const float* x, LONG n);

// Moves a section designed for 48000 Hz to the target rate through its analog prototype: the
// prototype's corner is found from the poles, prewarped for the target rate, and the section is
// rebuilt from its high, band and low parts (single precision). Equal rates copy the section.
void ConvertBiquadRate(float a1, float a2, float b0, float b1, float b2, float designRate,
                       float* outA1, float* outA2, float* outB0, float* outB1, float* outB2,
                       float targetRate);

// The section with the 48 kHz coefficients moved to rate, states cleared.
BiquadSection MakeSectionForRate(const float (&b)[3], const float (&a)[2], ULONG rate);

// The K-weighting at 48 kHz as published: the pre-filter's high shelf, then the revised
// low-frequency B high-pass. b0..b2 then a1, a2.
struct KWeightingDesign {
    float b[3];
    float a[2];
};
extern const KWeightingDesign kKWeightingStage1;
extern const KWeightingDesign kKWeightingStage2;

// The band split's Butterworth sections (Q = 1/sqrt 2) at 48 kHz, index 0, 1, 2 for 1, 2 and
// 4 kHz.
inline constexpr LONG kBandSplitCorners = 3;
extern const KWeightingDesign kBandSplitLowPass[kBandSplitCorners];
extern const KWeightingDesign kBandSplitHighPass[kBandSplitCorners];

// The share of a window of energies that lie below half the window's mean (each energy first
// raised to at least 10^-7.5), and that mean. -1 (and a message to the debug print) for a ring
// size or window below 1.
struct LowEnergyRatio {
    float ratio;
    float mean;
};
LowEnergyRatio cb_STE2LER(const float* energies, LONG H, LONG endSlot, LONG window);
// cb_STE2LER of four rings of H energies one after another (ring b at energies + b H), each the
// same floats as alone: the four windows are summed side by side.
void cb_STE2LER4(const float* energies, LONG H, LONG endSlot, LONG window,
                 LowEnergyRatio (&ratios)[4]);

// sum k x[centre + k] / sum k^2 over k = -W .. W, times 2: the change per slot of a least-squares
// line, doubled.
float LoudnessSlope(const float* history, LONG H, LONG centreSlot, LONG halfWidth);

// Two-stage gated loudness of slots start .. end inclusive (wrapping): the powers whose
// loudness lies above -70 dB set a relative gate 8 dB below their mean, and the result is the
// mean power above that gate (of every power in the span when none is), in dB; a span with
// nothing above -70 dB gives the plain mean in dB.
float GatedLoudness(const float* powers, const float* loudness, LONG H, LONG startSlot,
                    LONG endSlot);

// 10 log10 (power + 2^-52): the floor keeps silence finite (-313.07 dB).
float PowerToDb(double power);
inline constexpr float kSilenceDb = -313.0712f;
