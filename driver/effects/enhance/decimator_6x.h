// Six-to-one decimation of one output channel (48 kHz engine blocks to an 8 kHz stream) through a
// 72-tap low-pass computed once every sixth input; the phase carries across calls, so 128-sample
// blocks give 21, 21 and 22 outputs in turn. Each output is the sum of tap k times the sample k
// back, added from tap 0 up.
#pragma once

#include "platform/kernel/ntdef.h"

class CDecimator6x {
public:
    static constexpr LONG kTaps = 72;
    static constexpr LONG kFactor = 6;

    CDecimator6x();
    // Consumes count samples; returns the number of output samples written.
    LONG Process(const float* input, float* output, LONG count);

    static const float* Taps();
    ULONG GetPhase() const { return m_phase; }

private:
    // The filter on its six phase lines: line r holds the samples whose count since the start
    // is r modulo 6, one row per six samples. Each line keeps the kRows rows the next output
    // reaches back to (the row being filled is the last of them) and room for a pass's new rows
    // and the vectors read past the last output.
    static constexpr LONG kRows = kTaps / kFactor;
    // Inputs taken in one pass: at most 32 outputs.
    static constexpr LONG kChunk = 192;
    static constexpr LONG kLineLength = 64;
    static_assert(kRows + kChunk / kFactor + 16 <= kLineLength);
    LONG ProcessChunk(const float* input, float* output, LONG count);

    float m_lines[kFactor][kLineLength];
    const float* m_taps;
    ULONG m_phase;
};
