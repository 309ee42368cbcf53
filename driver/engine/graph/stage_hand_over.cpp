/*
 * Blends a stage's processed output with its kept input while it is switched in, counting blocks
 * as it goes, and on switch-off fades the chain in from one extrapolated sample per channel.
 */
#include "driver/engine/graph/stage_hand_over.h"

#include <cstring>

namespace {

// The cross-fade's weight of frame i: i / frames, from 0 at the first frame.
float Weight(ULONG i, float step) {
    return static_cast<float>(i) * step;
}

}  // namespace

ULONG HandOver(ULONG counter, ULONG dryBlocks, float* const* wet, const float* const* dry,
               ULONG channels, ULONG frames) {
    // With dryBlocks = 2, passes 0 and 1 are dry, pass 2 cross-fades and returns 3, and from then
    // on wet is left untouched.
    if (counter > dryBlocks)
        return counter;
    if (counter < dryBlocks) {
        for (ULONG c = 0; c < channels; ++c)
            std::memcpy(wet[c], dry[c], frames * sizeof(float));
    } else {
        const float step = 1.0f / static_cast<float>(frames);
        for (ULONG c = 0; c < channels; ++c) {
            for (ULONG i = 0; i < frames; ++i) {
                const float w = Weight(i, step);
                // For 4 frames the weights are 0, 0.25, 0.5 and 0.75; full weight arrives with the
                // next block.
                wet[c][i] = (1.0f - w) * dry[c][i] + w * wet[c][i];
            }
        }
    }
    return counter + 1;
}

void KeepDry(float* const* dry, const float* const* input, ULONG channels, ULONG frames) {
    for (ULONG c = 0; c < channels; ++c)
        std::memcpy(dry[c], input[c], frames * sizeof(float));
}

void HoldNextSample(float* hold, const float* const* x, ULONG channels, ULONG frames) {
    for (ULONG c = 0; c < channels; ++c) {
        const float* channel = x[c];
        // Needs at least one frame. A channel ending in 0.2, 0.3 holds 0.4.
        hold[c] =
            frames > 1 ? 2.0f * channel[frames - 1] - channel[frames - 2] : channel[frames - 1];
    }
}

void FadeFromHold(const float* hold, float* const* x, ULONG channels, ULONG frames) {
    const float step = 1.0f / static_cast<float>(frames);
    for (ULONG c = 0; c < channels; ++c) {
        for (ULONG i = 0; i < frames; ++i) {
            const float w = Weight(i, step);
            x[c][i] = w * x[c][i] + (1.0f - w) * hold[c];
        }
    }
}
