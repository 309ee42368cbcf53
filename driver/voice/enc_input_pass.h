// The ENC's input filters over one hop: the input high-pass (when on), the pre-emphasis into the
// blocking stage's input and desired signal, the control's band-passes and the envelopes of
// their outputs, the filters and followers of both microphones side by side in one loop.
//
// The loop holds some forty vectors of filter state and coefficients: with the sixteen vector
// registers of the base instruction set much of it goes to memory and back at every sample, so
// where the processor has the 32 registers of the 512-bit set a copy built for them runs
// instead. Both copies make the same operations in the same order, without fusing any product
// into a sum, so they give the same bits.
#pragma once

#include "driver/voice/frame_processor.h"

struct EncInputPass {
    const float* input0 = nullptr;  // the microphones, count samples each
    const float* input1 = nullptr;
    float* blockInput = nullptr;    // the first microphone pre-emphasised
    float* blockDesired = nullptr;  // the second one pre-emphasised
    float* primaryEnvelope = nullptr;
    float* secondaryEnvelope = nullptr;
    CIirFilter* const* highPass = nullptr;  // the two input high-passes, or null when off
    CIirFilter* const* band = nullptr;      // the control's two band-passes
    float slowCoef = 0.0f;
    float fastCoef = 0.0f;
    float preState[2] = {};  // the pre-emphasis's last inputs, carried from hop to hop
    float envelope[2] = {};  // the envelopes, carried likewise
    LONG count = 0;
};

namespace voice {

// Runs the pass on the widest registers allowed and present.
void RunEncInputPass(EncInputPass& pass);
// The copy for the 32 registers of the 512-bit set (call only where the processor has them).
void RunEncInputPassWide(EncInputPass& pass);
// Whether this processor has the registers RunEncInputPassWide uses.
bool EncInputPassWideAvailable();
// Tests: allows or forbids the copy for the 32 registers. Returns the previous setting.
bool AllowWideEncInputPass(bool allow);

}  // namespace voice
