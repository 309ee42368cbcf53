// Four-times interpolation of one output channel (44.1/48 kHz engine blocks to 176.4/192 kHz
// streams): each input sample gives the sample itself, delayed, and three 32-tap polyphase
// phases between it and the next. The output lags the input by 16 input samples.
#pragma once

#include "platform/kernel/ntdef.h"

class CInterpolator4x {
public:
    static constexpr LONG kInput = 128;
    static constexpr LONG kOutput = 4 * kInput;
    static constexpr LONG kTaps = 32;
    static constexpr LONG kHistory = kTaps - 1;

    CInterpolator4x();
    // Reads exactly kInput samples and writes exactly kOutput.
    void Process(const float* input, float* output);

    // The taps of phase p (0..3); phase 0 is the pure delay.
    static const float* Phase(LONG p);

private:
    float m_buffer[kHistory + kInput];
};
