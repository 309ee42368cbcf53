#include "driver/effects/spatial/nexa_decoder.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

namespace {

constexpr ULONG kHop = CNexaFilterBank::kHop;
constexpr ULONG kBands = CNexaFilterBank::kBands;
constexpr ULONG kHopsPerBlock = CNexaDecoder::kBlockFrames / kHop;

// Input samples enter the bank at 65536 x 32 sqrt(2) so that every level below is in the bank's
// own scale; the synthesis takes the 65536 back out.
constexpr double kInputScale = 2965820.799975424;
constexpr double kOutputGain = 1.52587890625e-05;
constexpr double kSqrt2 = 1.414213562;
constexpr double kHalfSqrt2 = 0.7071;
constexpr double kBackScale = 0.707106781;

// Above this difference level a surround-leaning direction is pushed fully out; below it the push
// fades in with the square of the level, so quiet ambience is not thrown into the rear.
constexpr double kQuietDifference = 35355.0;
// Within a factor 32 (30 dB) a third band still counts as competing with the loudest.
constexpr double kDominance = 32.0;

constexpr double kLevelAlphaBase[CNexaDecoder::kSteeringBands] = {
    0.05, 0.15, 0.25, 0.3, 0.35, 0.4, 0.4, 0.4, 0.4, 0.4, 0.4, 0.5, 0.5};
constexpr double kTonalLevelAlpha = 0.005;
constexpr ULONG kWidthsBase[CNexaDecoder::kSteeringBands] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 4, 8, 9};
constexpr ULONG kWidthsHighRate[CNexaDecoder::kSteeringBands] = {1, 1, 1, 1, 1, 1, 1,
                                                                 1, 1, 1, 2, 4, 16};
constexpr double kSteerAlphaBase[4] = {0.001, 0.004, 0.0125, 0.05};
constexpr double kThresholdBase[3][CNexaDecoder::kSteeringBands] = {
    {0.95, 0.9, 0.8, 0.8, 0.8, 0.8, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7},
    {0.9, 0.7, 0.6, 0.5, 0.45, 0.45, 0.45, 0.45, 0.45, 0.45, 0.45, 0.4, 0.4},
    {0.6, 0.4, 0.3, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.2, 0.2},
};

// Front/rear balance: a = sqrt(k/7), b = sqrt(1 - k/7).
constexpr float kStepTable[8][2] = {{0.0f, 1.0f},       {0.378f, 0.9258f},  {0.5345f, 0.8452f},
                                    {0.6547f, 0.7559f}, {0.7559f, 0.6547f}, {0.8452f, 0.5345f},
                                    {0.9258f, 0.378f},  {1.0f, 0.0f}};

// Gain grid rows: FL<-L, FL<-R, C<-L, C<-R, FR<-L, FR<-R, SL<-L, SL<-R, B<-L, B<-R, SR<-L, SR<-R.
using GridRow = double[12];
constexpr GridRow kGrid5[3][3] = {
    // lr = +1 (left): cs = +1, 0, -1
    {{0.86, -0.254, 0.354, 0.354, -0.254, 0.254, 0.5, -0.5, 0, 0, 0, 0},
     {1, 0, 0, 0.5, 0, 0.707, 0, 0, 0, 0, 0, -0.354},
     {0.077, 0.154, 0.077, 0.154, 0.154, 0.308, 1, -0.414, 0, 0, 0, 0}},
    // lr = 0
    {{0.354, -0.354, 0.707, 0.707, -0.354, 0.354, 0.354, -0.354, 0, 0, 0.354, -0.354},
     {0.707, 0, 0.5, 0.5, 0, 0.707, 0.5, -0.5, 0, 0, 0.5, -0.5},
     {0.154, 0.154, 0.25, 0.25, 0.154, 0.154, 0.5, -0.5, 0, 0, 0.5, -0.5}},
    // lr = -1 (right)
    {{0.254, -0.254, 0.354, 0.354, -0.254, 0.86, 0, 0, 0, 0, 0.5, -0.5},
     {0.707, 0, 0.5, 0, 0, 1, 0.354, 0, 0, 0, 0, 0},
     {0.308, 0.154, 0.154, 0.077, 0.154, 0.077, 0, 0, 0, 0, 0.414, -1}},
};
// Seven outputs differ at lr = 0 only: the rear image moves into the back pair.
constexpr GridRow kGrid7Middle[3] = {
    {0.354, -0.354, 0.707, 0.707, -0.354, 0.354, 0.25, -0.25, 0.354, -0.354, 0.25, -0.25},
    {0.707, 0, 0.5, 0.5, 0, 0.707, 0.354, -0.354, 0.5, -0.5, 0.354, -0.354},
    {0.154, 0.154, 0.25, 0.25, 0.154, 0.154, 0, 0, 0.707, -0.707, 0, 0},
};
// Mode 3 keeps more of the front image in the fronts at cs = +1.
constexpr GridRow kGridMode3Left = {0.95, -0.1, 0.254, 0.254, -0.1, 0.6, 0.5, -0.5, 0, 0, 0, 0};
constexpr GridRow kGridMode3Middle5 = {0.86,  -0.254, 0.354, 0.354, -0.254, 0.86,
                                       0.354, -0.354, 0,     0,     0.354,  -0.354};
constexpr GridRow kGridMode3Middle7 = {0.86, -0.254, 0.354, 0.354,  -0.254, 0.86,
                                       0.25, -0.25,  0.354, -0.354, 0.25,   -0.25};
constexpr GridRow kGridMode3Right = {0.6, -0.1, 0.254, 0.254, -0.1, 0.95, 0, 0, 0, 0, 0.5, -0.5};

// How fast the steering follows, relative to 48 kHz hops.
double SteerAlphaScale(ULONG rate) {
    switch (rate) {
        case 32000:
            return 1.5;
        case 44100:
            return 1.088;
        case 64000:
            return 1.0 / 1.3333;
        case 88200:
            return 1.0 / 1.8375;
        case 96000:
            return 0.5;
        case 176400:
        case 192000:
            return 0.25;
        default:
            return 1.0;  // 48000, and any rate without its own tables
    }
}

bool HasHighRateWidths(ULONG rate) {
    return rate == 64000 || rate == 88200 || rate == 96000 || rate == 176400 || rate == 192000;
}

// Which base entry a steering band's thresholds come from: the wider bands at high rates cover
// what several bands cover at 48 kHz.
ULONG ThresholdEntry(ULONG rate, ULONG band) {
    if (rate == 88200 || rate == 96000)
        return band < 6 ? 2 * band : 12;
    if (rate == 176400 || rate == 192000)
        return band < 3 ? 4 * band : 12;
    return band;
}

// Direction from a pair of levels: towards +1 when p dominates, -1 when q does. The 4 keeps
// silence at 0.
double SteeringValue(double p, double q) {
    return p < q ? (p + 4.0) / (q + 4.0) - 1.0 : 1.0 - (q + 4.0) / (p + 4.0);
}

// lr from the left/right levels, cs from the sum/difference levels; a surround-leaning direction
// is exaggerated (more so at higher difference levels) and both are bounded.
void Steer(double left, double right, double sum, double difference, double& lr, double& cs) {
    lr = SteeringValue(left, right);
    cs = SteeringValue(sum, difference);
    if (cs < 0.0) {
        if (difference <= kQuietDifference) {
            const double g = difference * difference * 8e-10;
            cs *= (2.0 * cs * cs - 0.3889) * g + 1.0;
            lr *= (7.0 * lr * lr - 0.75) * g + 1.0;
        } else {
            cs *= 2.0 * cs * cs + 0.6111;
            lr *= 7.0 * lr * lr + 0.25;
        }
    }
    if (lr > 1.0)
        lr = 1.0;
    if (lr < -1.0)
        lr = -1.0;
    if (cs < -1.0)
        cs = -1.0;
}

// The three largest first-stage levels of one input over the steering bands, with the bands of
// the largest two. A level equal to the current largest ranks below it.
struct Dominance {
    double largest = -1.0, second = -1.0, third = -1.0;
    ULONG largestBand = 0, secondBand = 0;

    void Offer(double level, ULONG band) {
        if (level > largest) {
            third = second;
            second = largest;
            secondBand = largestBand;
            largest = level;
            largestBand = band;
        } else if (level > second) {
            third = second;
            second = level;
            secondBand = band;
        } else if (level > third) {
            third = level;
        }
    }
    bool Dominated() const { return third * kDominance < largest; }
};

}  // namespace

CNexaDecoder::CNexaDecoder(ULONG outputCount, ULONG sampleRate)
    : m_sampleRate(sampleRate),
      m_outputCount(outputCount == 7 ? 7 : 5),
      m_mode(0),
      m_step(7),
      m_gain(1.0f),
      m_centreGain(1.0f),
      m_stepA(1.0f),
      m_stepB(0.0f),
      m_stepC(0.0f),
      m_initialised(false),
      m_wide{},
      m_ringPosition(0),
      m_tonal(0) {}

void CNexaDecoder::SetGain(float gain) {
    // The gain arrives from a client's record: a value that is not a number would turn every
    // output into noise, so it is ignored.
    if (!std::isfinite(gain))
        return;
    m_gain = gain;
    if (m_mode == 2)
        m_centreGain = gain;
}

void CNexaDecoder::SetMode(ULONG mode) {
    if (mode == m_mode && m_initialised)
        return;
    m_mode = mode;
    Initialise();
}

void CNexaDecoder::SetStep(ULONG step) {
    if (step > kMaxStep)
        step = kMaxStep;
    m_step = step;
    if (step < 7) {
        m_stepA = kStepTable[step][0];
        m_stepB = kStepTable[step][1];
        m_stepC = m_stepB * static_cast<float>(kHalfSqrt2);
    } else if (step > 7) {
        m_stepA = kStepTable[step - 7][0];
        m_stepB = kStepTable[step - 7][1];
        m_stepC = m_stepB;
    }
}

void CNexaDecoder::Initialise() {
    std::memset(m_analysis, 0, sizeof(m_analysis));

    for (ULONG b = 0; b < kSteeringBands; ++b) {
        m_levelAlpha[b][0] = kLevelAlphaBase[b];
        m_levelAlpha[b][1] = 1.0 - kLevelAlphaBase[b];
        m_bandWidth[b] = HasHighRateWidths(m_sampleRate) ? kWidthsHighRate[b] : kWidthsBase[b];
    }

    const double scale = SteerAlphaScale(m_sampleRate);
    for (ULONG k = 0; k < 4; ++k) {
        double alpha = kSteerAlphaBase[k];
        if (k == 3 && m_mode == 2)
            alpha = kSteerAlphaBase[2];
        alpha *= scale;
        m_steerAlpha[k][0] = alpha;
        m_steerAlpha[k][1] = 1.0 - alpha;
    }
    m_centreGain = m_mode == 2 ? m_gain : 1.0f;

    for (ULONG t = 0; t < 3; ++t) {
        for (ULONG b = 0; b < kSteeringBands; ++b)
            m_threshold[t][b] = kThresholdBase[t][ThresholdEntry(m_sampleRate, b)];
    }

    std::memset(m_ringLeft, 0, sizeof(m_ringLeft));
    std::memset(m_ringRight, 0, sizeof(m_ringRight));
    std::memset(m_band, 0, sizeof(m_band));
    m_bank.BuildTables();
    LoadGrid();
    std::memset(m_synthesis, 0, sizeof(m_synthesis));
    m_initialised = true;
}

void CNexaDecoder::LoadGrid() {
    std::memcpy(m_grid, kGrid5, sizeof(m_grid));
    if (m_outputCount == 7)
        std::memcpy(m_grid[1], kGrid7Middle, sizeof(kGrid7Middle));
    if (m_mode == 3) {
        std::memcpy(m_grid[0][0], kGridMode3Left, sizeof(GridRow));
        std::memcpy(m_grid[1][0], m_outputCount == 7 ? kGridMode3Middle7 : kGridMode3Middle5,
                    sizeof(GridRow));
        std::memcpy(m_grid[2][0], kGridMode3Right, sizeof(GridRow));
    }
}

void CNexaDecoder::ProcessBlock(const float* const* inputs, float* const* outputs) {
    if (!m_initialised || inputs == nullptr || outputs == nullptr || inputs[0] == nullptr ||
        inputs[1] == nullptr)
        return;
    for (ULONG o : {0u, 1u, 2u, 3u, 4u}) {
        if (outputs[o] == nullptr)
            return;
    }
    if (m_outputCount == 7 && (outputs[6] == nullptr || outputs[7] == nullptr))
        return;

    for (ULONG hop = 0; hop < kHopsPerBlock; ++hop) {
        const ULONG offset = hop * kHop;
        ProcessHop(inputs[0] + offset, inputs[1] + offset, outputs, offset);
        PostMix(outputs, offset);
    }
}

void CNexaDecoder::ProcessHop(const float* left, const float* right, float* const* outputs,
                              ULONG offset) {
    // 1. New samples into the analysis histories (the outputs may overwrite the inputs later).
    constexpr ULONG fresh = CNexaFilterBank::kTaps - kHop;
    double* historyL = m_analysis[0].history + fresh;
    double* historyR = m_analysis[1].history + fresh;
    double sumL = 0.0, sumR = 0.0, sumS = 0.0, sumD = 0.0;
    for (ULONG i = 0; i < kHop; ++i) {
        historyL[i] = static_cast<double>(left[i]) * kInputScale;
        historyR[i] = static_cast<double>(right[i]) * kInputScale;
        sumL += std::fabs(historyL[i]);
        sumR += std::fabs(historyR[i]);
        sumS += std::fabs(historyL[i] + historyR[i]);
        sumD += std::fabs(historyL[i] - historyR[i]);
    }

    // 2. Wideband levels and direction.
    m_wide[0] = 0.1 * sumL / 32.0 + 0.9 * m_wide[0];
    m_wide[1] = 0.1 * sumR / 32.0 + 0.9 * m_wide[1];
    m_wide[2] = 0.1 * sumS / 45.254833984 + 0.9 * m_wide[2];
    m_wide[3] = 0.1 * sumD / 45.254833984 + 0.9 * m_wide[3];
    double wideLr = 0.0, wideCs = 0.0;
    Steer(m_wide[0], m_wide[1], m_wide[2], m_wide[3], wideLr, wideCs);

    // 3. Band values.
    double bandL[kBands];
    double bandR[kBands];
    m_bank.Analyse(m_analysis[0], bandL);
    m_bank.Analyse(m_analysis[1], bandR);

    // 4, 5. Per steering band: two-stage levels and direction.
    ULONG first = 0;
    for (ULONG b = 0; b < kSteeringBands; ++b) {
        SteeringBand& band = m_band[b];
        const ULONG n = m_bandWidth[b];
        double sums[4] = {};
        for (ULONG k = first; k < first + n; ++k) {
            sums[0] += std::fabs(bandL[k]);
            sums[1] += std::fabs(bandR[k]);
            sums[2] += std::fabs(bandL[k] + bandR[k]);
            sums[3] += std::fabs(bandL[k] - bandR[k]);
        }
        first += n;
        const double divisor[4] = {static_cast<double>(n), static_cast<double>(n), n * kSqrt2,
                                   n * kSqrt2};
        for (ULONG x = 0; x < 4; ++x) {
            band.p[x] = 0.75 * band.p[x] + 0.25 * sums[x] / divisor[x];
            band.q[x] = m_levelAlpha[b][0] * band.p[x] + m_levelAlpha[b][1] * band.q[x];
        }
        Steer(band.q[0], band.q[1], band.q[2], band.q[3], band.lr, band.cs);
    }

    // 6 to 8.
    UpdateDominance(wideLr, wideCs);

    // 9 to 11.
    double mixed[kSynthesisOutputs][kBands];
    MixBands(bandL, bandR, mixed);

    // 12.
    Synthesise(mixed, outputs, offset);

    // 13.
    CNexaFilterBank::ShiftHistory(m_analysis[0]);
    CNexaFilterBank::ShiftHistory(m_analysis[1]);
}

void CNexaDecoder::UpdateDominance(double wideLr, double wideCs) {
    // 6. Is each input held by at most two steering bands?
    Dominance left, right;
    for (ULONG b = 0; b < kSteeringBands; ++b) {
        left.Offer(m_band[b].p[0], b);
        right.Offer(m_band[b].p[1], b);
    }
    ULONG leftFlag = left.Dominated() ? 1 : 0;
    ULONG rightFlag = right.Dominated() ? 1 : 0;
    if (left.largest * kDominance < right.largest)
        leftFlag = 0;
    if (right.largest * kDominance < left.largest)
        rightFlag = 0;
    m_ringLeft[m_ringPosition] = leftFlag;
    m_ringRight[m_ringPosition] = rightFlag;

    // 7. The lowest band is too narrow to steer on its own unless it holds the dominant tone.
    const bool lowestDominant = (left.largestBand == 0 && left.Dominated()) ||
                                (right.largestBand == 0 && right.Dominated());
    if (!lowestDominant && m_sampleRate <= 96000) {
        m_band[0].lr = m_band[1].lr;
        m_band[0].cs = m_band[1].cs;
        std::memcpy(m_band[0].smoothLr, m_band[1].smoothLr, sizeof(m_band[0].smoothLr));
        std::memcpy(m_band[0].smoothCs, m_band[1].smoothCs, sizeof(m_band[0].smoothCs));
    }

    // 8. A signal held by a few low bands for 80 hops is tonal: its levels are smoothed slowly and
    // its bands follow the wideband direction.
    bool allSet = true;
    for (ULONG i = 0; i < kRingLength && allSet; ++i)
        allSet = m_ringLeft[i] != 0 && m_ringRight[i] != 0;
    if (allSet) {
        for (ULONG b = 0; b < kSteeringBands; ++b) {
            m_levelAlpha[b][0] = kTonalLevelAlpha;
            m_levelAlpha[b][1] = 1.0 - kTonalLevelAlpha;
        }
        if ((left.largestBand < 3 && left.secondBand < 3) ||
            (right.largestBand < 3 && right.secondBand < 3)) {
            for (ULONG b : {left.largestBand, left.secondBand}) {
                m_band[b].lr = wideLr;
                m_band[b].cs = wideCs;
            }
            m_tonal = 1;
        }
    } else {
        for (ULONG b = 0; b < kSteeringBands; ++b) {
            m_levelAlpha[b][0] = kLevelAlphaBase[b];
            m_levelAlpha[b][1] = 1.0 - kLevelAlphaBase[b];
        }
        m_tonal = 0;
        if (left.largestBand < 3 && left.secondBand < 3 && right.largestBand < 3 &&
            right.secondBand < 3 && left.largestBand == right.largestBand &&
            left.secondBand == right.secondBand) {
            m_band[left.secondBand].lr = m_band[left.largestBand].lr;
            m_band[left.secondBand].cs = m_band[left.largestBand].cs;
        }
    }
    m_ringPosition = (m_ringPosition + 1) % kRingLength;
}

void CNexaDecoder::MixBands(const double (&bandL)[CNexaFilterBank::kBands],
                            const double (&bandR)[CNexaFilterBank::kBands],
                            double (&mixed)[kSynthesisOutputs][CNexaFilterBank::kBands]) {
    ULONG first = 0;
    for (ULONG b = 0; b < kSteeringBands; ++b) {
        SteeringBand& band = m_band[b];

        // 9. Four smoothers of different speed; the stronger the lean, the faster one is used.
        for (ULONG k = 0; k < 4; ++k) {
            band.smoothLr[k] = m_steerAlpha[k][0] * band.lr + m_steerAlpha[k][1] * band.smoothLr[k];
            band.smoothCs[k] = m_steerAlpha[k][0] * band.cs + m_steerAlpha[k][1] * band.smoothCs[k];
        }
        const double lean = std::fmax(std::fabs(band.lr), std::fabs(band.cs));
        ULONG chosen = 0;
        if (m_tonal != 0 || lean >= m_threshold[0][b]) {
            chosen = 3;
        } else if (lean >= m_threshold[1][b]) {
            chosen = 2;
        } else if (lean >= m_threshold[2][b]) {
            chosen = 1;
        }
        const double x = band.smoothLr[chosen];
        const double y = band.smoothCs[chosen];
        for (ULONG k = 0; k < 4; ++k) {
            band.smoothLr[k] = x;
            band.smoothCs[k] = y;
        }

        // 10. Bilinear interpolation within the grid quadrant that holds (x, y).
        const ULONG column = x >= 0.0 ? 0 : 2;
        const ULONG row = y >= 0.0 ? 0 : 2;
        const double fx = std::fmin(std::fabs(x), 1.0);
        const double fy = std::fmin(std::fabs(y), 1.0);
        const double wCentre = (1.0 - fx) * (1.0 - fy);
        const double wColumn = fx * (1.0 - fy);
        const double wRow = (1.0 - fx) * fy;
        const double wCorner = fx * fy;
        double gains[kGridGains];
        for (ULONG g = 0; g < kGridGains; ++g) {
            gains[g] = wCentre * m_grid[1][1][g] + wColumn * m_grid[column][1][g] +
                       wRow * m_grid[1][row][g] + wCorner * m_grid[column][row][g];
        }

        // 11. Mix the band values of both inputs into each output.
        const double backLeft = x < 0.0 ? std::sqrt(1.0 + x) : 1.0 + std::sqrt(x);
        const double backRight = x < 0.0 ? 1.0 + std::sqrt(-x) : std::sqrt(1.0 - x);
        for (ULONG k = first; k < first + m_bandWidth[b]; ++k) {
            const double l = bandL[k];
            const double r = bandR[k];
            auto mix = [&](GridOutput o) { return gains[2 * o] * l + gains[2 * o + 1] * r; };
            if (m_mode == 2) {
                mixed[kSynFL][k] = l;
                mixed[kSynFR][k] = r;
            } else {
                mixed[kSynFL][k] = mix(kGridFL);
                mixed[kSynFR][k] = mix(kGridFR);
            }
            mixed[kSynC][k] = mix(kGridC);
            mixed[kSynSL][k] = mix(kGridSL);
            mixed[kSynSR][k] = mix(kGridSR);
            if (m_outputCount == 7) {
                const double back = mix(kGridB) * kBackScale;
                mixed[kSynBL][k] = backLeft * back;
                mixed[kSynBR][k] = backRight * back;
            }
        }
        first += m_bandWidth[b];
    }
}

void CNexaDecoder::Synthesise(double (&mixed)[kSynthesisOutputs][CNexaFilterBank::kBands],
                              float* const* outputs, ULONG offset) {
    m_bank.Synthesise(m_synthesis[kSynFL], mixed[kSynFL], kOutputGain, outputs[0] + offset);
    m_bank.Synthesise(m_synthesis[kSynFR], mixed[kSynFR], kOutputGain, outputs[1] + offset);
    double centreSums[kHop];
    m_bank.Synthesise(m_synthesis[kSynC], mixed[kSynC], m_centreGain * kOutputGain,
                      outputs[4] + offset, centreSums);
    if (m_mode == 2) {
        // The fronts carry the plain inputs; what went to the centre is taken out of them.
        const double share = static_cast<double>(m_gain) * kHalfSqrt2 * kOutputGain;
        for (ULONG i = 0; i < kHop; ++i) {
            for (ULONG o : {0u, 1u}) {
                float& sample = outputs[o][offset + i];
                sample = static_cast<float>(static_cast<double>(sample) - centreSums[i] * share);
            }
        }
    }
    m_bank.Synthesise(m_synthesis[kSynSL], mixed[kSynSL], kOutputGain, outputs[2] + offset);
    m_bank.Synthesise(m_synthesis[kSynSR], mixed[kSynSR], kOutputGain, outputs[3] + offset);
    if (m_outputCount == 7) {
        m_bank.Synthesise(m_synthesis[kSynBL], mixed[kSynBL], kOutputGain, outputs[6] + offset);
        m_bank.Synthesise(m_synthesis[kSynBR], mixed[kSynBR], kOutputGain, outputs[7] + offset);
    }
}

void CNexaDecoder::PostMix(float* const* outputs, ULONG offset) const {
    if (m_step == 7)
        return;
    float* fl = outputs[0] + offset;
    float* fr = outputs[1] + offset;
    float* sl = outputs[2] + offset;
    float* sr = outputs[3] + offset;
    float* c = outputs[4] + offset;
    const bool seven = m_outputCount == 7;
    float* bl = seven ? outputs[6] + offset : nullptr;
    float* br = seven ? outputs[7] + offset : nullptr;
    const float a = m_stepA, b = m_stepB, cBack = m_stepC;
    for (ULONG i = 0; i < kHop; ++i) {
        if (m_step < 7) {
            // Towards the rear: the front image is added to the rear channels, the fronts fade.
            sl[i] += b * fl[i];
            sr[i] += b * fr[i];
            if (seven) {
                bl[i] += cBack * c[i];
                br[i] += cBack * c[i];
            }
            fl[i] *= a;
            fr[i] *= a;
            c[i] *= a;
        } else {
            // Towards the front: the rear image is added to the fronts, the rears fade.
            fl[i] += a * sl[i];
            fr[i] += a * sr[i];
            if (seven) {
                c[i] += a * (bl[i] + br[i]);
                bl[i] *= cBack;
                br[i] *= cBack;
            }
            sl[i] *= b;
            sr[i] *= b;
        }
    }
}
