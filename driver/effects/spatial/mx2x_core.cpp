/*
 * Steers a stereo pair into as many as seven output channels, in steps of eight frames. Run either
 * drops the initialised marker, or unpacks the parameter record in FrameSetup and then alternates
 * MatrixStep and SteeringStep. MatrixStep measures the pair, delays it and applies the ten
 * coefficients; SteeringStep turns the measured envelopes into gains and into the increments that
 * MatrixStep adds over the following eight frames. The steps talk only through member state, so
 * their order matters: gains from one step feed back into the next step's detector and, as
 * balance, into its input.
 */
#include "driver/effects/spatial/mx2x_core.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

constexpr double kSqrtHalf = 0.707106781;
// Upper limit of the steering arithmetic: Log16 and Exp16 saturate at it, and the raw steering
// values are clamped to it.
constexpr double kFullSteer = 0.999969;
constexpr double kFloorLevel = 1.52587890625e-05;  // 2^-16

// Coefficient sets by rate code. Only the 44.1 kHz and 48 kHz sets are ever selected: every
// rate other than 44100 Hz runs on the 48 kHz set.
constexpr Mx2xRateSet kRate44 = {
    {-0.680740702, 0.254714569, 0.143493467, 0.286986934, 0.143493467},
    {0.411880695, 0.208514226, 0.202549365, 0.40509873, 0.202549365},
    {-1.752862449, 0.755497064, 0.917156803, -1.754179756, 0.837022953},
    {-0.594419751, 0.662874807, -0.257294558},
    2.8344e-05,
    0.999971656,
    0.069992249,
    0.930007751,
    2.9121072834467128e-06,
    330750,
    440,
};
// Both sets give nearly the same times at their own rate: 480 interleaved values are 240 frames or
// 5 ms, and 360000 hold steps of eight frames are 60 seconds. Each smoother's two factors sum to
// 1, so a constant input passes unchanged; a new set must keep that. The initialisers are
// positional and follow the member order of Mx2xRateSet.
constexpr Mx2xRateSet kRate48 = {
    {-0.779970626, 0.28124186, 0.125317809, 0.250635617, 0.125317809},
    {0.226534312, 0.187758256, 0.176786571, 0.353573142, 0.176786571},
    {-1.770839276, 0.773085703, 0.923165903, -1.771962489, 0.848796586},
    {-0.622688391, 0.656897666, -0.279586058},
    2.6041e-05,
    0.999973959,
    0.064493015,
    0.935506985,
    2.6754985666666676e-06,
    360000,
    480,
};

// Matrix tables: T0 the passive matrix, T1..T6 added in proportion to gL, gR, gM, gS, gBL, gBR.
// Coefficients k: c0, c1 left; c2, c3 centre; c4, c5 right; c6, c7 left surround; c8, c9 right
// surround (each from left and right input).
constexpr double kTables[4][7][10] = {
    {
        {0.37, 0, 0.262, 0.262, 0, 0.37, 0.2685, -0.2685, 0.2685, -0.2685},
        {0.16, 0, -0.27, 0, 0, 0, -0.273, 0, -0.273, 0},
        {0, 0, 0, -0.27, 0, 0.16, 0, 0.273, 0, 0.273},
        {-0.19055, -0.19055, 0.1125, 0.1125, -0.19055, -0.19055, 0, 0, 0, 0},
        {-0.19055, 0.19055, 0, 0, 0.19055, -0.19055, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    },
    {
        {0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
        {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, 0.096, 0},
        {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, -0.386},
        {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
        {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
        {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
        {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755},
    },
    {
        {0.37, 0, 0.262, 0.262, 0, 0.37, 0.38, -0.085, -0.085, 0.38},
        {0.16, 0, -0.27, 0, 0, 0, 0.127, 0, 0.096, 0},
        {0, 0, 0, -0.27, 0, 0.16, 0, 0.096, 0, 0.127},
        {-0.19065, -0.19065, 0.112, 0.112, -0.19065, -0.19065, -0.1465, -0.1465, -0.1465, -0.1465},
        {-0.19245, 0.19245, 0, 0, 0.19245, -0.19245, 0.03485, -0.03485, -0.03485, 0.03485},
        {-0.1425, 0.1425, 0, 0, 0, 0, 0.1755, -0.1755, 0.185, -0.185},
        {0, 0, 0, 0, 0.1425, -0.1425, -0.185, 0.185, -0.1755, 0.1755},
    },
    {
        {0.37, 0, 0.262, -0.262, 0, 0.37, 0.38, 0.085, 0.085, 0.38},
        {0.16, 0, -0.27, 0, 0, 0, -0.386, 0, -0.096, 0},
        {0, 0, 0, 0.27, 0, 0.16, 0, -0.096, 0, -0.386},
        {-0.19245, -0.19245, 0, 0, -0.19245, -0.19245, 0.03485, 0.03485, 0.03485, 0.03485},
        {-0.19065, 0.19065, 0.112, -0.112, 0.19065, -0.19065, -0.1465, 0.1465, 0.1465, -0.1465},
        {-0.1425, -0.1425, 0, 0, 0, 0, 0.1755, 0.1755, -0.185, -0.185},
        {0, 0, 0, 0, -0.1425, -0.1425, -0.185, -0.185, 0.1755, 0.1755},
    },
};

// Used as the symmetric matrix {a, b; b, a}, which scales mid by a + b and side by a - b. Index 0
// gives mid 0.625 and side 1, index 6 the reverse, and index 3 is neutral.
constexpr double kRotationA[7] = {0.8125, 0.875, 0.9375, 0.999969, 0.9375, 0.875, 0.8125};
constexpr double kRotationB[7] = {-0.1875, -0.125, -0.0625, 0, 0.0625, 0.125, 0.1875};
// Read forwards for the sine and backwards for the cosine: spread 3 takes S = 0.58779 and C =
// entry 4 = 0.80902, whose squares sum to 1.
constexpr double kSpreadSine[8] = {0,       0.35511, 0.46947, 0.58779,
                                   0.80902, 0.88295, 0.93483, 0.999969};

// Outputs written per layout, one bit per decoder channel.
constexpr ULONG kLayoutMasks[10] = {0x05, 0x02, 0x05, 0x07, 0x0D, 0x0F, 0x1D, 0x1F, 0x5F, 0xDF};

// log2(x) / 16 of an envelope, by a quadratic on the mantissa: 0 at full scale, -1 at 2^-16.
double Log16(double envelope) {
    // The small offset keeps silence finite: an envelope of 0 comes out near -0.998.
    double x = envelope + 1.5556349182e-05;
    if (x >= kFullSteer)
        return 0.0;
    if (x <= kFloorLevel)
        return -1.0;
    int n = 0;
    // Each doubling is one octave, worth 1/16. An envelope of 0.25 doubles once to about 0.5, so
    // the result is -0.0625 - 0.0625 = -0.125, which is log2(0.25) / 16.
    while (x < 0.5) {
        x *= 2.0;
        ++n;
    }
    return (-0.6654749 + 0.99642469 * x - 0.3309498 * x * x) * 0.25 - 0.0625 * n;
}

// 2^(16 v) for v in [-1, 0], by a quadratic on the fraction.
double Exp16(double v) {
    if (v <= -1.0)
        return kFloorLevel;
    if (v >= 0.0)
        return kFullSteer;
    const double x = 16.0 * v;
    // Splits x so that f lies in [-1, 0). For v = -0.24, x is -3.84, n is 3 and f is -0.84; the
    // quadratic gives 0.55691, and dividing by 8 gives 0.069614, the value of kRestingGain.
    const int n = static_cast<int>(std::ceil(-x)) - 1;
    const double f = x + n;
    return std::ldexp(0.999969 + 0.6715729 * f + 0.1715729 * f * f, -n);
}

// Odd curve that is steep around zero and flatter outside. Both pieces give about 0.6912 at the
// 0.240714 knee and the outer one reaches 1 at 1, so changing one piece alone would make the
// steering jump.
double Shape(double x) {
    if (std::fabs(x) < 0.240714)
        return 2.871432 * x;
    return x > 0.0 ? 0.406707 * x + 0.593293 : 0.406707 * x - 0.593293;
}

// Must agree with kLayoutMasks: these four layouts are the ones whose mask has bit 1 clear.
bool HasCentre(ULONG layout) {
    return layout != 0 && layout != 2 && layout != 4 && layout != 6;
}

}  // namespace

// Answers for the layout as requested. Modes 5, 8, 9 and 10 replace the layout in FrameSetup, and
// MatrixStep then writes by the replacement.
ULONG CMx2xCore::LayoutMask(ULONG layout) {
    return kLayoutMasks[std::min<ULONG>(layout, 9)];
}

const Mx2xRateSet& CMx2xCore::RateSet(ULONG rateCode) {
    return rateCode == 1 ? kRate44 : kRate48;
}

LONG CMx2xCore::Run(LONG command, const Mx2xCoreParams& params) {
    switch (command) {
        case kReset:
            // Nothing is cleared here and params is not read; the missing marker makes the next
            // FrameSetup clear the state.
            m_marker = 0;
            return 0;
        case kProcess:
            FrameSetup(params);
            for (ULONG step = 0; step < params.steps; ++step) {
                // The matrix step comes first: it glides on the increments of the previous
                // steering step and leaves fresh envelopes for the next one.
                MatrixStep();
                SteeringStep();
            }
            return 0;
        default:
            return -1;
    }
}

// The read position can stay where it is, because every slot now holds silence.
void CMx2xCore::ClearLookAheadAndShelves() {
    std::memset(m_lookAhead, 0, sizeof(m_lookAhead));
    std::memset(m_shelfState, 0, sizeof(m_shelfState));
}

void CMx2xCore::FrameSetup(const Mx2xCoreParams& params) {
    if (m_marker != kInitialisedMarker) {
        m_marker = kInitialisedMarker;
        std::memset(m_detector, 0, sizeof(m_detector));
        std::memset(&m_surroundBiquad, 0, sizeof(m_surroundBiquad));
        std::memset(m_shelfState, 0, sizeof(m_shelfState));
        std::fill(std::begin(m_envelope), std::end(m_envelope), 0.0);
        m_lr = m_cs = 0.0;
        std::fill(std::begin(m_c), std::end(m_c), 0.0);
        std::fill(std::begin(m_increment), std::end(m_increment), 0.0);
        std::memset(m_lookAhead, 0, sizeof(m_lookAhead));
        m_readPosition = m_writePosition = 0;
        m_steer[kGL] = m_steer[kGR] = m_steer[kGM] = m_steer[kGS] = 0.0707106781;
        m_balance[0] = m_balance[1] = kSqrtHalf;
    }

    // Working copies, since MatrixStep advances these pointers while the caller's record stays
    // constant.
    for (ULONG c = 0; c < kChannels; ++c) {
        m_in[c] = params.inputs[c];
        m_inStride[c] = params.inputStrides[c];
        m_out[c] = params.outputs[c];
        m_outStride[c] = params.outputStrides[c];
    }
    // For example 0x2069 unpacks to rate code 2, mode 3 and layout 9.
    m_rateCode = (params.control1 >> 12) & 0x7;
    m_mode = (params.control1 >> 5) & 0x7F;
    m_layout = std::min<ULONG>(params.control1 & 0x1F, 9);

    const ULONG balanceHoldBit = params.control2 & 1;
    const ULONG shelfBit = (params.control2 >> 1) & 1;
    const ULONG inversionBit = (params.control2 >> 2) & 1;
    const ULONG wrapBit = (params.control2 >> 3) & 1;
    const ULONG spreadField = std::min<ULONG>((params.control2 >> 4) & 0xF, 7);
    const ULONG shiftField = std::min<ULONG>((params.control2 >> 8) & 0xF, 14);
    const ULONG alternateBit = (params.control2 >> 12) & 1;

    // Neutral values are restored on every call, so a mode that ignores a record field is not
    // affected by an earlier mode's choice. Balance hold, surround filter and table set are not
    // restored and carry over in modes that do not assign them.
    m_invert = 0;
    m_wrap = 0;
    m_centreSpread = 0;
    m_alternate = 0;
    m_imageShift = 7;
    m_rotation = 3;
    m_outputGain = params.outputGain;

    auto fromRecord = [&] {
        m_wrap = wrapBit;
        m_centreSpread = spreadField;
        m_imageShift = shiftField;
        m_alternate = alternateBit;
        m_invert = inversionBit;
    };
    switch (m_mode) {
        case 0:
            m_balanceHold = 0;
            m_surroundFilter = 2;
            m_tableSet = 0;
            break;
        case 1:
            m_balanceHold = 0;
            m_surroundFilter = 0;
            m_tableSet = 1;
            break;
        case 2:
            m_balanceHold = 1;
            m_surroundFilter = shelfBit;
            m_tableSet = 1;
            fromRecord();
            break;
        case 3:
            m_balanceHold = balanceHoldBit;
            m_surroundFilter = 0;
            m_tableSet = 1;
            m_invert = inversionBit;
            m_alternate = alternateBit;
            break;
        case 4:
            m_balanceHold = 1;
            m_surroundFilter = 1;
            m_tableSet = 1;
            // Does not build up over calls, because m_outputGain was reloaded from the record
            // above.
            m_outputGain *= 0.79;
            break;
        case 5:
            m_balanceHold = 1;
            m_surroundFilter = 0;
            m_tableSet = 1;
            m_layout = 3;
            break;
        case 7:
            m_balanceHold = balanceHoldBit;
            m_surroundFilter = shelfBit;
            m_tableSet = 1;
            fromRecord();
            break;
        case 8:
            m_layout = 3;
            m_alternate = 1;
            break;
        case 9:
            m_balanceHold = 1;
            m_surroundFilter = 0;
            m_tableSet = 1;
            m_layout = 6;
            break;
        case 10:
            m_layout = 7;
            m_alternate = 1;
            break;
        default:
            break;  // mode 6 keeps every previous choice
    }

    // The alternate tables work only with a neutral image. Clearing the wrap flag here also stops
    // the later wrap test from replacing table set 3.
    if (m_alternate != 0) {
        m_tableSet = 3;
        m_wrap = 0;
        m_imageShift = 7;
    }
    const ULONG v = m_imageShift;
    // Shifts 0 to 3 fade with w = 0 to 0.75, shifts 4 to 10 only rotate, and shifts 11 to 14 fade
    // with w = 0.25 to 1. The rotation index meets at the borders: 3 and 4 both give 0, 10 and 11
    // both give 6. The middle range leaves m_w stale, and nothing reads it there.
    if (v < 4) {
        m_surroundFilter = 0;
        m_rotation = 3 - v;
        m_w = 0.25 * v;
    } else if (v <= 10) {
        m_rotation = v - 4;
    } else {
        m_rotation = 17 - v;
        m_w = 0.25 * (v - 10);
    }
    m_spreadS = kSpreadSine[m_centreSpread];
    m_spreadC = kSpreadSine[7 - m_centreSpread];
    // Form 6 has no back channels, 7 has a single back and 8 has a pair.
    m_form = m_layout == 8 ? 7 : m_layout == 9 ? 8 : 6;
    if (m_balanceHold != 0)
        m_balance[0] = m_balance[1] = kSqrtHalf;
    // A filter that is not selected has its history wiped, so it starts from silence when it is
    // chosen again.
    if (m_surroundFilter != 1)
        std::memset(m_shelfState, 0, sizeof(m_shelfState));
    if (m_surroundFilter != 2)
        std::memset(&m_surroundBiquad, 0, sizeof(m_surroundBiquad));
    if (m_wrap != 0)
        m_tableSet = 2;
    // MatrixStep and SteeringStep dereference both pointers without a test, so they must be set
    // before the first step.
    m_rate = &RateSet(m_rateCode);
    m_tables = kTables[m_tableSet];
}

double CMx2xCore::RunBiquad(const double* k, Biquad& s, double x) {
    const double y = k[2] * x + k[3] * s.x1 + k[4] * s.x2 - k[0] * s.y1 - k[1] * s.y2;
    s.x2 = s.x1;
    s.x1 = x;
    s.y2 = s.y1;
    s.y1 = y;
    return y;
}

double CMx2xCore::RunFirstOrder(const double* k, FirstOrder& s, double x) {
    const double y = k[1] * x + k[2] * s.x1 - k[0] * s.y1;
    s.x1 = x;
    s.y1 = y;
    return y;
}

void CMx2xCore::MatrixStep() {
    constexpr ULONG kFrames = 8;
    double pairs[kFrames][2];
    // The eight input frames are copied out before any output is written, which lets the caller
    // use the same arrays for both.
    for (ULONG n = 0; n < kFrames; ++n) {
        pairs[n][0] = *m_in[0] * m_balance[0];
        pairs[n][1] = *m_in[2] * m_balance[1];
        m_in[0] += m_inStride[0];
        m_in[2] += m_inStride[2];
    }
    if (m_rotation != 3) {
        const double a = kRotationA[m_rotation];
        const double b = kRotationB[m_rotation];
        for (auto& p : pairs) {
            // Both old values are needed for both results, so they are saved before p is
            // overwritten.
            const double l = p[0], r = p[1];
            p[0] = a * l + b * r;
            p[1] = b * l + a * r;
        }
    }

    // The detector hears the pair band-limited, with what the servo gains already account for
    // taken out; its envelopes drive the next steering step.
    const Mx2xRateSet& rate = *m_rate;
    for (const auto& p : pairs) {
        // The first stage has a zero at Nyquist (b0 - b1 + b2 = 0) and the second a zero at DC (b0
        // + b1 + b2 = 0), so neither extreme can steer.
        double l = RunBiquad(rate.detector2, m_detector[1],
                             RunBiquad(rate.detector1, m_detector[0], p[0]));
        double r = RunBiquad(rate.detector2, m_detector[3],
                             RunBiquad(rate.detector1, m_detector[2], p[1]));
        double m = l / 2 + r / 2;
        double s = r / 2 - l / 2;
        // This closes the servo loop: a louder left raises gL, which shrinks the left residual
        // measured here until left and right are near balance. Mid and side work the same way.
        l -= m_steer[kGL] * l;
        r -= m_steer[kGR] * r;
        m -= m_steer[kGM] * m;
        s -= m_steer[kGS] * s;
        const double x[4] = {l, r, m, s};
        for (ULONG i = 0; i < 4; ++i)
            m_envelope[i] = rate.envelopeB * m_envelope[i] + rate.envelopeA * std::fabs(x[i]);
    }

    // The audio itself runs behind the detector by the look-ahead, so the steering is in place
    // before the sound it was measured on.
    for (auto& p : pairs) {
        for (double& value : p) {
            // Writing 480 values ahead of the read slot delays the audio by 240 frames. The
            // look-ahead and the buffer size must both be even, or left and right would swap
            // places.
            m_lookAhead[(m_readPosition + rate.lookAhead) % kLookAheadSize] = value;
            value = m_lookAhead[m_readPosition];
            m_readPosition = (m_readPosition + 1) % kLookAheadSize;
        }
    }

    double out[kFrames][kChannels] = {};
    const bool excess = m_excess > 0.0 && (m_form == 7 || m_form == 8);
    for (ULONG n = 0; n < kFrames; ++n) {
        const double l = pairs[n][0], r = pairs[n][1];
        double* o = out[n];
        // The coefficients are stored at half scale, hence the factor 2 on every output.
        o[0] = 2 * (m_c[0] * l + m_c[1] * r);
        o[1] = 2 * (m_c[2] * l + m_c[3] * r);
        o[2] = 2 * (m_c[4] * l + m_c[5] * r);
        const double p = m_c[6] * l + m_c[7] * r;
        double q = m_c[8] * l + m_c[9] * r;
        if (m_form == 6) {
            o[3] = 2 * p;
            o[4] = m_invert != 0 ? -2 * q : 2 * q;
        } else if (m_form == 7) {
            // The single back is the surround difference, so it must be taken before the inversion
            // flips q.
            o[6] = 2 * 0.51582216507231 * (p - q);
            if (m_invert != 0)
                q = -q;
            o[3] = 2 * p;
            o[4] = 2 * q;
        } else {
            if (m_invert != 0)
                q = -q;
            o[3] = 2 * 0.81752303794365 * p;
            o[4] = 2 * 0.81752303794365 * q;
            o[6] = 2 * 0.74989420933246 * p;
            o[7] = 2 * 0.74989420933246 * q;
        }
        if (excess) {
            o[3] *= m_excessSurroundGain;
            o[4] *= m_excessSurroundGain;
            o[6] *= m_excessBackGain;
            o[7] *= m_excessBackGain;
        }
        // Each frame moves one eighth of the way, so the targets are reached after the eighth
        // frame without a step in the sound.
        for (ULONG k = 0; k < 10; ++k)
            m_c[k] += m_increment[k];
    }

    if (m_surroundFilter == 2) {
        for (auto& o : out) {
            // One filter history is enough, because the right surround becomes a copy of the
            // filtered left one.
            o[3] = RunBiquad(rate.surroundLowpass, m_surroundBiquad, o[3]);
            o[4] = o[3];
            if (m_form != 6)
                o[6] = o[7] = 0.0;
        }
    } else if (m_surroundFilter == 1 && m_wrap == 0) {
        constexpr ULONG kShelved[4] = {3, 4, 6, 7};
        for (auto& o : out) {
            for (ULONG i = 0; i < 4; ++i)
                o[kShelved[i]] = RunFirstOrder(rate.shelf, m_shelfState[i], o[kShelved[i]]);
        }
    }

    const ULONG mask = kLayoutMasks[m_layout];
    for (const auto& o : out) {
        for (ULONG c = 0; c < kChannels; ++c) {
            // A channel outside the mask is not written and its pointer does not move, so the
            // caller's array keeps what it held.
            if ((mask & (1u << c)) == 0)
                continue;
            *m_out[c] = m_outputGain * o[c];
            m_out[c] += m_outStride[c];
        }
    }
}

void CMx2xCore::SteeringStep() {
    const Mx2xRateSet& rate = *m_rate;
    double level[4];
    for (ULONG i = 0; i < 4; ++i)
        level[i] = Log16(m_envelope[i]) * 0.795683;
    // The factor 128 makes the detector very sensitive: a level difference of about 0.95 dB
    // already saturates it. Positive lr means left is louder, positive cs means mid is louder than
    // side.
    const double lrRaw = std::clamp(128.0 * (level[0] - level[1]), -1.0, kFullSteer);
    const double csRaw = std::clamp(128.0 * (level[2] - level[3]), -1.0, kFullSteer);
    // Smoothed once per step, not per frame; the 48 kHz factor 0.0645 gives a time constant of
    // about 15.5 steps, or 2.6 ms.
    m_lr = rate.steerD * m_lr + rate.steerC * Shape(lrRaw);
    m_cs = rate.steerD * m_cs + rate.steerC * Shape(csRaw);
    const double lr = m_lr, cs = m_cs;

    double* g = m_steer;
    // With no steering all four gains equal kRestingGain. Opposite signs make one gain of a pair
    // rise as the other falls.
    g[kGL] = Exp16(-0.24 + 0.2375 * lr);
    g[kGR] = Exp16(-0.24 - 0.2375 * lr);
    g[kGM] = Exp16(-0.24 + 0.2375 * cs);
    g[kGS] = Exp16(-0.24 - 0.2375 * cs);

    // Nonzero only when side dominates and left and right are fairly even: cs = -0.8 and lr = 0.4
    // give 0.8 - 0.3 = 0.5, hence surround gain 0.631 and back gain 1.122. At 1 the gains are
    // about -8 dB and +2 dB.
    m_excess = cs < 0.0 && m_mode != 0 ? std::max(0.0, -cs - std::fabs(0.75 * lr)) : 0.0;
    m_excessSurroundGain = 1 - 0.87511008700272 * m_excess + 0.27321725755621 * m_excess * m_excess;
    m_excessBackGain = 1 + 0.22914840541369 * m_excess + 0.02977700638048 * m_excess * m_excess;

    // Table set 3 exchanges the roles of mid and side, so the rear direction changes sign with it.
    double csRear = 0.79 * cs;
    if (m_alternate != 0)
        csRear = -csRear;
    // uL is negative only if side dominates and left is louder. With cs = -1 and lr = 1, uL is
    // 0.7255 * -0.79 = -0.573 and gBL comes out near 1, while uR is 0 and gBR stays near 0.0014.
    const double uL = std::min(0.0, 0.7255 * std::max(csRear, -lr));
    const double uR = std::min(0.0, 0.7255 * std::max(csRear, lr));
    g[kGBL] = 1.21927 * (Exp16(-0.3083 * uL - 0.15415) - 0.1798371156511683);
    g[kGBR] = 1.21927 * (Exp16(-0.3083 * uR - 0.15415) - 0.1798371156511683);

    if (m_wrap != 0)
        g[kGBL] = g[kGBR] = 0.0;
    // With no steering gains only the passive table T0 is left, and the detector hears the full
    // signal.
    if (m_mode == 4)
        std::fill(g, g + 6, 0.0);

    // The detector of the next step must see the unscaled centre and side gains.
    const double servoM = g[kGM], servoS = g[kGS];
    const double w = m_w;
    if (m_imageShift < 4) {
        g[kGM] *= w * w;
        g[kGS] *= w * w;
        g[kGBL] *= w;
        g[kGBR] *= w;
    } else if (m_imageShift >= 11) {
        g[kGS] *= 1 - w;
        g[kGBL] *= 1 - w;
        g[kGBR] *= 1 - w;
    }
    const double scaledM = g[kGM], scaledS = g[kGS];
    // Layout 3 has no surrounds, so the gain that would steer towards them is held at rest and its
    // surplus is handed to the fronts below.
    if (m_layout == 3) {
        if (m_alternate != 0)
            g[kGM] = std::min(g[kGM], kRestingGain);
        else
            g[kGS] = std::min(g[kGS], kRestingGain);
        g[kGBL] = g[kGBR] = 0.0;
    }

    double t[10];
    for (ULONG k = 0; k < 10; ++k) {
        // At rest with table set 0, c0 is 0.37 + 0.0696 * (0.16 - 0.19055 - 0.19055) = 0.3546, and
        // in c1 the mid and side terms cancel to 0.
        t[k] = m_tables[0][k] + g[kGL] * m_tables[1][k] + g[kGR] * m_tables[2][k] +
               g[kGM] * m_tables[3][k] + g[kGS] * m_tables[4][k] + g[kGBL] * m_tables[5][k] +
               g[kGBR] * m_tables[6][k];
    }

    if (m_layout == 3) {
        // The threshold is three times kRestingGain. A gain of 0.5 leaves x = 0.291 and adds 0.054
        // to left and right.
        const double x = (m_alternate != 0 ? scaledM : scaledS) - 0.20884110084;
        if (x > 0.0) {
            t[0] += 0.185 * x;
            t[5] += 0.185 * x;
        }
    }
    if (!HasCentre(m_layout)) {
        // Centre content moves to both fronts at -3 dB. The alternate tables form the centre from
        // a difference, so its right share is subtracted.
        const double foldL = kSqrtHalf * t[2], foldR = kSqrtHalf * t[3];
        t[0] += foldL;
        t[1] += foldR;
        if (m_alternate != 0) {
            t[4] -= foldL;
            t[5] -= foldR;
        } else {
            t[4] += foldL;
            t[5] += foldR;
        }
        t[2] = t[3] = 0.0;
    }

    const bool shiftNeutral = m_imageShift >= 4 && m_imageShift <= 10;
    // Skipped when neutral, since even spread 0 would scale the centre by 0.999969 rather than 1.
    if (!(m_centreSpread == 0 && shiftNeutral)) {
        const double S = m_spreadS, C = m_spreadC;
        if (m_alternate != 0 && m_layout == 6) {
            t[0] += S * t[6];
            t[1] += S * t[7];
            t[4] += S * t[8];
            t[5] += S * t[9];
            for (ULONG k = 6; k < 10; ++k)
                t[k] *= C;
        } else {
            if (m_imageShift < 4) {
                t[6] += 0.941559724 * t[0] - 0.871668312 * t[2];
                t[9] += 0.941559724 * t[5] - 0.871668312 * t[3];
                t[7] *= w;
                t[8] *= w;
            }
            // Follows the mid gain and is zero at rest, so fronts gain only what a dominant centre
            // loses: spread 3 with gM = 0.57 gives about 0.08.
            const double q = 0.271240572 * S * (g[kGM] - kRestingGain);
            t[0] += q;
            t[1] += q;
            t[4] += q;
            t[5] += q;
            t[2] *= C;
            t[3] *= C;
            if (m_imageShift < 4) {
                // Shift 0 has w = 0 and silences the three fronts; shift 2 has w = 0.5 and scales
                // c0 by 0.25, c1 by 0.5 and the centre by 0.75.
                t[0] *= w * w;
                t[5] *= w * w;
                t[1] *= w;
                t[4] *= w;
                t[2] *= (2 - w) * w;
                t[3] *= (2 - w) * w;
            } else if (m_imageShift >= 11) {
                // The fronts must take their share before the surrounds are scaled down. At shift
                // 14, w is 1: a third goes to the fronts and the surrounds become 0.
                t[0] += t[6] * w / 3;
                t[1] += t[7] * w / 3;
                t[4] += t[8] * w / 3;
                t[5] += t[9] * w / 3;
                for (ULONG k = 6; k < 10; ++k)
                    t[k] *= 1 - w * w;
            }
        }
    }
    if (m_layout == 3) {
        // Cleared last, because the shift code above may still fold these coefficients into the
        // fronts.
        for (ULONG k = 6; k < 10; ++k)
            t[k] = 0.0;
    }
    // Measured from the present coefficients, so rounding from earlier glides does not accumulate.
    for (ULONG k = 0; k < 10; ++k)
        m_increment[k] = (t[k] - m_c[k]) / 8;

    // The restore has to wait until here, since the targets, down to the spread term, read the
    // scaled or capped gains from this same array.
    g[kGM] = servoM;
    g[kGS] = servoS;
    if (m_layout == 3) {
        if (m_alternate != 0)
            g[kGM] = scaledM;
        else
            g[kGS] = scaledS;
    }

    if (m_balanceHold == 0) {
        double& gl = m_balance[0];
        double& gr = m_balance[1];
        const double s = rate.balanceStep;
        // Balance is corrected only while mid clearly dominates. Equal opposite steps keep the sum
        // of the gains constant, and the 0.546576867 limit allows about 4 dB between them, reached
        // from the middle in 10 seconds.
        if (cs >= 0.87515) {
            if (lr > 0.00084 && gl > 0.546576867) {
                gl -= s;
                gr += s;
            } else if (lr < -0.00084 && gr > 0.546576867) {
                gr -= s;
                gl += s;
            }
            // Reloaded on every dominant step, so the correction starts to drift back only after
            // 60 seconds without one.
            m_holdCounter = rate.balanceHold;
        } else if (m_holdCounter != 0) {
            --m_holdCounter;
        } else if (gl > gr) {
            gl -= s;
            gr += s;
        } else if (gr > gl) {
            gr -= s;
            gl += s;
        }
    }
}
