// The loop of the ENC's input pass (enc_input_pass.h), included by one file per instruction set:
// each file is built for its own registers. Everything here has internal linkage, one copy per
// file, and the lanes are named by a Build type of this file's own.
#pragma once

#include "driver/voice/enc_input_pass.h"
#include "driver/voice/iir_lanes.h"
#include "platform/dsp/float_vectors.h"

namespace voice {
namespace {

struct Build {};

// Sixth-order band-passes of the blocking-stage control leave out their odd numerator taps,
// which are zero.
constexpr unsigned kBandZeroTaps = 0b0101010u;

// The magnitude of each lane, as std::fabs gives it: the sign bit cleared.
[[gnu::always_inline]] inline plat::vec::v4 Abs(plat::vec::v4 v) {
    using v4i = int __attribute__((vector_size(16)));
    return reinterpret_cast<plat::vec::v4>(reinterpret_cast<v4i>(v) & 0x7fffffff);
}

template <bool HighPass>
void RunInputLoop(EncInputPass& pass) {
    using plat::vec::v4;
    const LONG count = pass.count;
    const float* const input0 = pass.input0;
    const float* const input1 = pass.input1;
    float* const blockInput = pass.blockInput;
    float* const blockDesired = pass.blockDesired;
    float* const primaryEnvelope = pass.primaryEnvelope;
    float* const secondaryEnvelope = pass.secondaryEnvelope;
    CIirLanes<4, 4, 0u, Build> highPass(pass.highPass, HighPass ? 2 : 0);
    CIirLanes<7, 7, kBandZeroTaps, Build> band(pass.band, 2);
    // Lane 0 is the first microphone, lane 1 the second. The first one's envelope rises slowly
    // and falls fast, the second one's the other way round. Both next values are computed and
    // one is chosen by a select: the envelopes' rise or fall changes from sample to sample,
    // which a branch would mispredict, and the comparison then runs beside the products instead
    // of before them.
    const v4 rising = {pass.slowCoef, pass.fastCoef, 0.0f, 0.0f};
    const v4 falling = {pass.fastCoef, pass.slowCoef, 0.0f, 0.0f};
    const v4 risingIn = 1.0f - rising;
    const v4 fallingIn = 1.0f - falling;
    v4 last = {pass.preState[0], pass.preState[1], 0.0f, 0.0f};
    v4 envelope = {pass.envelope[0], pass.envelope[1], 0.0f, 0.0f};
    for (LONG i = 0; i < count; ++i) {
        v4 v = {input0[i], input1[i], 0.0f, 0.0f};
        if constexpr (HighPass)
            v = highPass.Step(v);
        const v4 emphasised = v - 0.95f * last;
        last = v;
        blockInput[i] = emphasised[0];
        blockDesired[i] = emphasised[1];
        const v4 u = Abs(band.Step(emphasised));
        const v4 up = risingIn * u + rising * envelope;
        const v4 down = fallingIn * u + falling * envelope;
        envelope = u > envelope ? up : down;
        primaryEnvelope[i] = envelope[0];
        secondaryEnvelope[i] = envelope[1];
    }
    if constexpr (HighPass)
        highPass.Store();
    band.Store();
    pass.preState[0] = last[0];
    pass.preState[1] = last[1];
    pass.envelope[0] = envelope[0];
    pass.envelope[1] = envelope[1];
}

[[gnu::always_inline]] inline void RunInputLoop(EncInputPass& pass) {
    if (pass.highPass != nullptr)
        RunInputLoop<true>(pass);
    else
        RunInputLoop<false>(pass);
}

}  // namespace
}  // namespace voice
