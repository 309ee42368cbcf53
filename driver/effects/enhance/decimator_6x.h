// Six-to-one decimation of one output channel (48 kHz engine blocks to an 8 kHz stream) through a
// 72-tap low-pass computed once every sixth input; the phase carries across calls, so 128-sample
// blocks give 21, 21 and 22 outputs in turn.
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
    // Inputs taken in one piece: at most 24 outputs.
    static constexpr LONG kChunk = 144;
    LONG ProcessChunk(const float* input, float* output, LONG count);

    float m_ring[256];
    const float* m_taps;
    LONG m_tapCount;
    ULONG m_phase;
    UCHAR m_position;  // wraps at 256 with the ring
};
