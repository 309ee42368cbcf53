// Down-mix and channel helpers of the block-based engines, on arrays of planar channel
// pointers. Channel order is the caller's: front left, front right, centre, LFE, back left,
// back right, side left, side right.
#pragma once

#include "platform/kernel/ntdef.h"

// The centre's weight in the stereo fold-down.
inline constexpr float kDownmixCentreWeight = 0.707f;

// 1 or 2 inputs are copied; more inputs fold to stereo when there are 2 outputs, else the
// channels are copied one to one.
void DownmixToStereo(float* const* outputs, LONG outputCount, const float* const* inputs,
                     LONG inputCount, LONG n, float scale);
// left = (in0 + 0.707 in2 + in3 + in4) / s, right = (in1 + 0.707 in2 + in3 + in5) / s, plus the
// side channels with exactly 8 inputs. Channels at or above the input count are read as silence.
// Works in place (outputs may be inputs 0 and 1).
void DownmixToStereoScaled(float* const* outputs, const float* const* inputs, LONG inputCount,
                           LONG n, float scale);
// The same fold-down into two separately given arrays.
void DownmixToStereoUnrolled(float* left, float* right, const float* const* inputs, LONG inputCount,
                             LONG n, float scale);
// Output k = input k below the input count, silence above it.
void CopyChannels(float* const* outputs, LONG outputCount, const float* const* inputs,
                  LONG inputCount, LONG n);
// out[k] = a[k] + b[k]; out may be a or b.
void AddBuffers(const float* a, const float* b, float* out, LONG n);
