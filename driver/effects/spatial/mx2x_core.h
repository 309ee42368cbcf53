// The steering core of the matrix decoder: a passive 2-by-5 matrix whose ten coefficients are
// moved, once per eight frames, towards targets built from the direction that the input's
// level differences point to. Everything is double precision. The decoder talks to it through
// a command code and a parameter record, so the core can be driven and inspected on its own.
#pragma once

#include "platform/kernel/ntdef.h"

// What the decoder hands the core with each command.
struct Mx2xCoreParams {
    // Channels in the decoder's order: 0 left, 1 centre, 2 right, 3 left surround, 4 right
    // surround, 5 LFE, 6 left back, 7 right back. Inputs 0 and 2 are read.
    double* inputs[8];
    USHORT inputStrides[8];
    double* outputs[8];
    USHORT outputStrides[8];
    ULONG control1;  // rate code << 12 | mode << 5 | layout
    ULONG control2;  // alternate << 12 | image shift << 8 | spread << 4 | wrap << 3 | inversion <<
                     // 2 | shelf << 1 | balance hold
    ULONG steps;     // eight-frame steps
    double outputGain;
};

// One coefficient set of the core, designed for one sample rate.
struct Mx2xRateSet {
    double surroundLowpass[5];  // a1, a2, b0, b1, b2
    double detector1[5];
    double detector2[5];
    double shelf[3];  // a1, b0, b1
    double envelopeA, envelopeB;
    double steerC, steerD;
    double balanceStep;
    ULONG balanceHold;
    ULONG lookAhead;  // interleaved left/right values
};

class CMx2xCore {
public:
    enum Command : LONG { kReset = 0, kProcess = 10 };
    static constexpr ULONG kInitialisedMarker = 2097;
    static constexpr ULONG kLookAheadSize = 2048;
    static constexpr ULONG kChannels = 8;
    static constexpr double kRestingGain = 0.06961370028;

    // kReset forgets the state (the next process starts afresh); kProcess runs the frame setup
    // and params.steps matrix and steering steps. Any other code answers -1.
    LONG Run(LONG command, const Mx2xCoreParams& params);
    // Image shift 14 starts from an empty look-ahead and clean shelf filters.
    void ClearLookAheadAndShelves();

    static ULONG LayoutMask(ULONG layout);
    static const Mx2xRateSet& RateSet(ULONG rateCode);

    // Observed state (for the decoder's owner and tests).
    ULONG Marker() const { return m_marker; }
    double SteeringGain(ULONG index) const { return m_steer[index]; }  // gL, gR, gM, gS, gBL, gBR
    double BalanceGain(ULONG index) const { return m_balance[index]; }
    double SteeringLr() const { return m_lr; }
    double SteeringCs() const { return m_cs; }
    double Coefficient(ULONG k) const { return m_c[k]; }
    ULONG BalanceHoldCounter() const { return m_holdCounter; }

    enum Steer : ULONG { kGL, kGR, kGM, kGS, kGBL, kGBR };

private:
    struct Biquad {
        double x1, x2, y1, y2;
    };
    struct FirstOrder {
        double x1, y1;
    };

    void FrameSetup(const Mx2xCoreParams& params);
    void MatrixStep();
    void SteeringStep();
    static double RunBiquad(const double* k, Biquad& s, double x);
    static double RunFirstOrder(const double* k, FirstOrder& s, double x);

    ULONG m_marker = 0;
    ULONG m_rateCode = 0;
    ULONG m_mode = 0;
    ULONG m_balanceHold = 0;
    ULONG m_layout = 0;
    ULONG m_centreSpread = 0;
    ULONG m_imageShift = 7;
    ULONG m_rotation = 3;
    ULONG m_surroundFilter = 0;
    ULONG m_wrap = 0;
    ULONG m_invert = 0;
    ULONG m_tableSet = 0;
    ULONG m_alternate = 0;
    ULONG m_form = 6;
    double m_outputGain = 1.0;

    double* m_in[kChannels] = {};
    USHORT m_inStride[kChannels] = {};
    double* m_out[kChannels] = {};
    USHORT m_outStride[kChannels] = {};

    double m_lookAhead[kLookAheadSize] = {};
    ULONG m_readPosition = 0;
    ULONG m_writePosition = 0;

    double m_balance[2] = {};
    double m_steer[6] = {};
    double m_excess = 0.0;
    double m_excessSurroundGain = 1.0;
    double m_excessBackGain = 1.0;
    double m_c[10] = {};
    double m_increment[10] = {};
    Biquad m_detector[4] = {};  // left stage 1, left stage 2, right stage 1, right stage 2
    Biquad m_surroundBiquad = {};
    FirstOrder m_shelfState[4] = {};  // left surround, right surround, left back, right back
    double m_envelope[4] = {};        // left, right, mid, side
    double m_lr = 0.0;
    double m_cs = 0.0;
    double m_w = 0.0;
    double m_spreadS = 0.0;
    double m_spreadC = 0.0;
    ULONG m_holdCounter = 0;
    const Mx2xRateSet* m_rate = nullptr;
    const double (*m_tables)[10] = nullptr;
};
