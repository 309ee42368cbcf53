// A fifth-order power-complementary band splitter: a second-order and a third-order all-pass
// branch whose half-difference is the high band and half-sum the low band. Works in double
// precision on float blocks. A plain object: owners allocate it with DspAlloc, construct it in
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

private:
    double m_t;
    double m_c1, m_c2;
    double m_c3, m_c4, m_c5;
    double m_inA[3];
    double m_inB[4];
    double m_outA[2];
    double m_outB[3];
    ULONG m_indexInA;
    ULONG m_indexInB;
    ULONG m_indexOutA;
    ULONG m_indexOutB;
};
