// How an enhancement stage is switched in and out of a running chain of planar channels without
// a click. Switched on, the stage runs from its first block, but its output is heard only after
// a number of dry blocks (the chain's input passed as it was, while the stage warms up) and one
// block that cross-fades linearly from dry to processed. Switched off, the chain's signal fades
// in from where the stage's output was heading: the sample each channel would have had next.
//
// The render mixer (virtual bass, adaptive volume) and the mixing buses (voice clarity, the
// enhancer) run their stages through these steps; each keeps its own counter and held samples.
#pragma once

#include "platform/kernel/ntdef.h"

// After the stage wrote wet over frames: the dry blocks replace it by dry, the cross-fade block
// (counter == dryBlocks) blends dry into it. The counter of the next pass.
ULONG HandOver(ULONG counter, ULONG dryBlocks, float* const* wet, const float* const* dry,
               ULONG channels, ULONG frames);

// One pass of a stage with its switch-in hand-over; counter is 0 on the first pass after the
// switch-on. While the stage still hands over, keepDry() copies its input into dry first; then
// process() runs the stage over x, and the hand-over blends and moves the counter on.
template <typename KeepDryFn, typename StageFn>
void RunHandingOver(ULONG& counter, ULONG dryBlocks, float* const* x, const float* const* dry,
                    ULONG channels, ULONG frames, KeepDryFn keepDry, StageFn process) {
    const bool handingOver = counter <= dryBlocks;
    if (handingOver)
        keepDry();
    process();
    if (handingOver)
        counter = HandOver(counter, dryBlocks, x, dry, channels, frames);
}

// Copies the stage's input for the hand-over.
void KeepDry(float* const* dry, const float* const* input, ULONG channels, ULONG frames);

// The sample each channel would most likely have had next (linear extrapolation of the last
// two; the last itself for a one-frame block): where a switched-off stage's output fades from.
void HoldNextSample(float* hold, const float* const* x, ULONG channels, ULONG frames);

// The first block after the switch-off: each channel fades linearly from its held sample in.
void FadeFromHold(const float* hold, float* const* x, ULONG channels, ULONG frames);
