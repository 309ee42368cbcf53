// A fifth-order power-complementary band splitter: a second-order and a third-order all-pass
// branch whose half-difference is the high band and half-sum the low band. Works in double
// precision on float blocks: the branches' poles sit close to the unit circle at a low corner,
// where float coefficients and histories would move the corner and leave errors of several
// percent of the signal. A plain object: owners allocate it with DspAlloc, construct it in
// place, destroy it with DspNoOp and free it with DspFree.
#pragma once

#include "platform/kernel/ntdef.h"

class CAllpassCrossover {
public:
    CAllpassCrossover(float cutoff, float sampleRate);

    // Recomputes the coefficients only; the histories stay, so a running splitter can be retuned.
    void Design(float cutoff, float sampleRate);
    // input and high may be the same buffer; frames 0 does nothing.
    void Process(const float* input, float* high, float* low, ULONG frames);
    // count splitters over their own channels at once, with the same results as Process on each:
    // channels run two to a register (four where the processor has AVX) and two registers side by
    // side, so the recursions of one channel wait on each other while the others' go on. A
    // channel's input may be its own high band; the channels share no buffer otherwise.
    static void ProcessChannels(CAllpassCrossover* const* crossovers, const float* const* inputs,
                                float* const* highs, float* const* lows, ULONG count, ULONG frames);

private:
    template <typename V>
    friend struct SplitterLanes;

    double m_c1, m_c2;
    double m_c3, m_c4, m_c5;
    // Newest first: the inputs both branches have seen, and each branch's outputs.
    double m_in[3];
    double m_outA[2];
    double m_outB[3];
};
