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
    // side, so the recursions of one channel wait on each other while the others' go on; where the
    // processor has AVX-512 and fused multiply-adds, eight to a register (see Fuses). A channel's
    // input may be its own high band; the channels share no buffer otherwise.
    static void ProcessChannels(CAllpassCrossover* const* crossovers, const float* const* inputs,
                                float* const* highs, float* const* lows, ULONG count, ULONG frames);

    // Whether Process and ProcessChannels take each product into its sum with one rounding and
    // the newest outputs last, on processors with AVX-512 and fused multiply-adds (at the full
    // vector width): the bands then differ from the plain form's by rounding alone, at most about
    // a float step of full scale (0.004 of a 16-bit sample's). Elsewhere every product is rounded
    // first, in the plain order, and the bands are the plain form's to the bit.
    static bool Fuses();

private:
    template <typename V>
    friend struct SplitterLanes;
    friend struct FusedOctet;

    // The histories in registers, newest first, of one splitter (V double) or of splitters side
    // by side (a vector of doubles); Push moves them on by a frame.
    template <typename V>
    struct HistoriesOf {
        V x1, x2, x3, ya1, ya2, yb1, yb2, yb3;
        [[gnu::always_inline]] void Push(const V& x, const V& a, const V& b) {
            x3 = x2;
            x2 = x1;
            x1 = x;
            ya2 = ya1;
            ya1 = a;
            yb3 = yb2;
            yb2 = yb1;
            yb1 = b;
        }
    };
    using Histories = HistoriesOf<double>;
    // The histories times scale (exact for the powers of two taken), and back.
    Histories TakeHistories(double scale) const;
    void KeepHistories(const Histories& h, double scale);
    void ProcessFused(const float* input, float* high, float* low, ULONG frames);

    double m_c1, m_c2;
    double m_c3, m_c4, m_c5;
    // Newest first: the inputs both branches have seen, and each branch's outputs.
    double m_in[3];
    double m_outA[2];
    double m_outB[3];
};
