/*
 * Turns a block of planar channels into the layout the caller asks for, by copying, folding to
 * stereo or filling with silence, and adds two blocks sample by sample. DownmixToStereo picks the
 * route from the channel counts, while the two scaled entry points check their counts and then
 * share one Fold loop. Nothing is allocated or kept between calls.
 */
#include "driver/engine/blocks/channel_mix.h"

#include <cstring>

namespace {

// The fold-down reads centre, LFE and the back pair of any layout above stereo; a layout that
// lacks one of them contributes silence there rather than reading a channel it was not given.
const float* ChannelOrNull(const float* const* inputs, LONG inputCount, LONG c) {
    return c < inputCount ? inputs[c] : nullptr;
}

inline float At(const float* channel, LONG i) {
    return channel != nullptr ? channel[i] : 0.0f;
}

void Fold(float* left, float* right, const float* const* inputs, LONG inputCount, LONG n,
          float scale) {
    // scale must not be zero, as its inverse multiplies the whole sum. With scale 2, front left
    // 0.5, centre 1.0, LFE 0 and back left 0.1 give (0.5 + 0.707 + 0.1) / 2 = 0.6535.
    const float inverse = 1.0f / scale;
    const float* in0 = inputs[0];
    const float* in1 = inputs[1];
    const float* in2 = ChannelOrNull(inputs, inputCount, 2);
    const float* in3 = ChannelOrNull(inputs, inputCount, 3);
    const float* in4 = ChannelOrNull(inputs, inputCount, 4);
    const float* in5 = ChannelOrNull(inputs, inputCount, 5);
    // With 7 inputs the seventh is dropped, because the sides are mixed in as a pair or not at
    // all.
    const bool sides = inputCount == 8;
    for (LONG i = 0; i < n; ++i) {
        const float centre = kDownmixCentreWeight * At(in2, i);
        const float lfe = At(in3, i);
        float l = (in0[i] + centre + lfe + At(in4, i)) * inverse;
        float r = (in1[i] + centre + lfe + At(in5, i)) * inverse;
        if (sides) {
            l += inverse * inputs[6][i];
            r += inverse * inputs[7][i];
        }
        // Stored only after every input of sample i has been read, so an output may share its
        // array with an input.
        left[i] = l;
        right[i] = r;
    }
}

void CopyIfDifferent(float* out, const float* in, LONG n) {
    if (out != in)
        std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
}

}  // namespace

void DownmixToStereo(float* const* outputs, LONG outputCount, const float* const* inputs,
                     LONG inputCount, LONG n, float scale) {
    if (n <= 0 || inputCount < 1 || outputCount < 1)
        return;
    if (inputCount == 1) {
        // A mono input fills output 0 alone; further outputs keep what they held, and scale plays
        // no part in a copy.
        CopyIfDifferent(outputs[0], inputs[0], n);
    } else if (inputCount == 2) {
        CopyIfDifferent(outputs[0], inputs[0], n);
        if (outputCount > 1)
            CopyIfDifferent(outputs[1], inputs[1], n);
    } else if (outputCount == 2) {
        DownmixToStereoScaled(outputs, inputs, inputCount, n, scale);
    } else {
        // With a single output this keeps front left and drops the rest; there is no fold to mono.
        CopyChannels(outputs, outputCount, inputs, inputCount, n);
    }
}

void DownmixToStereoScaled(float* const* outputs, const float* const* inputs, LONG inputCount,
                           LONG n, float scale) {
    if (n <= 0 || inputCount < 2)
        return;
    Fold(outputs[0], outputs[1], inputs, inputCount, n, scale);
}

void DownmixToStereoUnrolled(float* left, float* right, const float* const* inputs, LONG inputCount,
                             LONG n, float scale) {
    if (n <= 0 || inputCount < 2)
        return;
    Fold(left, right, inputs, inputCount, n, scale);
}

void CopyChannels(float* const* outputs, LONG outputCount, const float* const* inputs,
                  LONG inputCount, LONG n) {
    if (n <= 0)
        return;
    // Channels are written in ascending order, so an output must not be the array of a
    // higher-numbered input: that input would be overwritten before its own turn.
    for (LONG k = 0; k < outputCount; ++k) {
        if (k < inputCount)
            CopyIfDifferent(outputs[k], inputs[k], n);
        else
            std::memset(outputs[k], 0, sizeof(float) * static_cast<size_t>(n));
    }
}

void AddBuffers(const float* a, const float* b, float* out, LONG n) {
    for (LONG k = 0; k < n; ++k)
        out[k] = a[k] + b[k];
}
