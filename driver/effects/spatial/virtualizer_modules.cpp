/*
 * Runs recursive filters over blocks of audio and provides a centre signal, a peak limiter and a
 * bass boost. A filter stage keeps its past inputs and outputs between blocks; a runner copies
 * them out, steps sample by sample and must save them back, or the next block starts from stale
 * history. The centre extractor turns block-long level sums into two smoothed mixing gains. The
 * bass path adds harmonics and a filtered band to the dry signal, then high-passes and limits the
 * sum. Reset comes first, since it attaches the coefficients; it also zeroes the level, so
 * SetLevel follows it.
 */
#include "driver/effects/spatial/virtualizer_modules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

namespace virtualizer {

// -3 dB points at 48 kHz.
const IirCoefficients kHighPass50 = {2,
                                     {0.9960806965827942, -1.992158055305481, 0.9960806965827942, 1,
                                      -1.992142677307129, 0.9921768307685852}};
// A fourth-order set fills ten of the eleven slots. Runner takes the a values from index N + 1 on,
// so the leading 1 must sit at index 5 here and at index 3 in the second-order sets.
const IirCoefficients kLowPass245 = {
    4,
    {2.348670058438529e-08, 9.394690181352416e-08, 1.4092040601099143e-07, 9.394690181352416e-08,
     2.348670058438529e-08, 1, -3.952099561691284, 5.858110427856445, -3.8598861694335938,
     0.953875720500946}};
const IirCoefficients kLowPass780 = {
    2,
    {0.002110524335876107, 0.004221048671752214, 0.002110524335876107, 1, -1.8747321367263794,
     0.8832719922065735}};
const IirCoefficients kHighPass105 = {2,
                                      {0.9793251752853394, -1.9586503505706787, 0.9793251752853394,
                                       1, -1.981227993965149, 0.9814329743385315}};
const IirCoefficients kLowPass7300 = {
    2,
    {0.12554040551185608, 0.25108081102371216, 0.12554040551185608, 1, -0.8134709000587463,
     0.3214472830295563}};
const IirCoefficients kHighPass210 = {2,
                                      {0.9701663851737976, -1.9403327703475952, 0.9701663851737976,
                                       1, -1.9623945951461792, 0.9632068872451782}};
const IirCoefficients kLowPass7000 = {
    2,
    {0.12531781196594238, 0.25063562393188477, 0.12531781196594238, 1, -0.779970645904541,
     0.28124186396598816}};

// Keeps the pointer, not a copy, so the set must outlive the stage. The history is cleared because
// past outputs of one filter would be wrong feedback for another.
void IirStage::SetCoefficients(const IirCoefficients* coefficients) {
    m_coefficients = coefficients;
    Reset();
}

void IirStage::Reset() {
    std::fill(std::begin(m_x), std::end(m_x), 0.0);
    std::fill(std::begin(m_y), std::end(m_y), 0.0);
}

namespace {

template <ULONG N>
void RunOne(IirStage& stage, const float* input, float* output, ULONG length) {
    IirStage::Runner<N> r(stage);
    for (ULONG i = 0; i < length; ++i)
        output[i] = static_cast<float>(r.Step(input[i]));
    r.Save();
}

// The stages must be two different objects: with one stage, both runners would start from the same
// history and the second Save would overwrite the first. A's sample is written before B's is read,
// so outputA must not overlap inputB.
template <ULONG N>
void RunPair(IirStage& a, const float* inputA, float* outputA, IirStage& b, const float* inputB,
             float* outputB, ULONG length) {
    IirStage::Runner<N> ra(a), rb(b);
    for (ULONG i = 0; i < length; ++i) {
        outputA[i] = static_cast<float>(ra.Step(inputA[i]));
        outputB[i] = static_cast<float>(rb.Step(inputB[i]));
    }
    ra.Save();
    rb.Save();
}

}  // namespace

// Needs SetCoefficients first, as the pointer is followed without a check. An order other than 2
// runs as 4.
void IirStage::Process(const float* input, float* output, ULONG length) {
    if (m_coefficients->order == 2)
        RunOne<2>(*this, input, output, length);
    else
        RunOne<4>(*this, input, output, length);
}

void IirStage::ProcessPair(IirStage& a, const float* inputA, float* outputA, IirStage& b,
                           const float* inputB, float* outputB, ULONG length) {
    if (a.m_coefficients->order != b.m_coefficients->order) {
        a.Process(inputA, outputA, length);
        b.Process(inputB, outputB, length);
    } else if (a.m_coefficients->order == 2) {
        RunPair<2>(a, inputA, outputA, b, inputB, outputB, length);
    } else {
        RunPair<4>(a, inputA, outputA, b, inputB, outputB, length);
    }
}

// Centre extractor.

namespace {

constexpr float kSmootherWeights[4] = {0.002f, 0.008f, 0.025f, 0.25f};
constexpr float kEps = 1e-10f;
// Gains (gX, gY) at correlation rows +1, 0, -1 and balance columns -1, 0, +1.
constexpr float kGainGrid[3][3][2] = {
    {{0.354f, 0.354f}, {0.707f, 0.707f}, {0.354f, 0.354f}},
    {{0.5f, 0.0f}, {0.5f, 0.5f}, {0.0f, 0.5f}},
    {{0.154f, 0.154f}, {0.25f, 0.25f}, {0.154f, 0.154f}},
};

// The stronger the balance or correlation, the faster the smoothers follow it.
ULONG SmootherFor(float balance, float correlation) {
    // Correlation is already 0 or more, so balance alone loses its sign. A balance of -0.7 with a
    // correlation of 0.2 gives 0.7 and picks index 1, the weight 0.008.
    const float m = std::max(std::fabs(balance), correlation);
    return m >= 0.95f ? 3 : m >= 0.9f ? 2 : m >= 0.65f ? 1 : 0;
}

// Bilinear interpolation in the grid. For x = y = 0.5, cx = 1.5 and ry = 0.5 pick column 1 and row
// 0 with fx = fy = 0.5; gX is the mean of 0.5305 (top) and 0.25 (bottom), about 0.39, and gY the
// mean of 0.5305 and 0.5, about 0.515.
void GridGains(float x, float y, float* gx, float* gy) {
    x = std::clamp(x, -1.0f, 1.0f);
    y = std::clamp(y, -1.0f, 1.0f);
    // Column 0 at x = -1; row 0 at y = +1.
    const float cx = x + 1.0f;
    const float ry = 1.0f - y;
    // The cap matters at x = 1: cx is 2, but cell 1 with fx = 1 keeps c0 + 1 inside the three
    // columns.
    const ULONG c0 = std::min(static_cast<ULONG>(cx), 1u);
    const ULONG r0 = std::min(static_cast<ULONG>(ry), 1u);
    const float fx = cx - static_cast<float>(c0);
    const float fy = ry - static_cast<float>(r0);
    for (ULONG g = 0; g < 2; ++g) {
        const float top = kGainGrid[r0][c0][g] * (1 - fx) + kGainGrid[r0][c0 + 1][g] * fx;
        const float bottom =
            kGainGrid[r0 + 1][c0][g] * (1 - fx) + kGainGrid[r0 + 1][c0 + 1][g] * fx;
        (g == 0 ? *gx : *gy) = top * (1 - fy) + bottom * fy;
    }
}

}  // namespace

void CentreExtractor::Reset() {
    m_lowX.SetCoefficients(&kLowPass7300);
    m_lowY.SetCoefficients(&kLowPass7300);
    m_highX.SetCoefficients(&kHighPass210);
    m_highY.SetCoefficients(&kHighPass210);
    std::fill(std::begin(m_envelope), std::end(m_envelope), 0.0f);
    std::fill(std::begin(m_balance), std::end(m_balance), 0.0f);
    std::fill(std::begin(m_correlation), std::end(m_correlation), 0.0f);
    m_gainX = m_gainY = 0.0f;
    m_level = 0.0f;
}

void CentreExtractor::Process(float* x, float* y, float* out) {
    // Both band limits of both inputs in one loop, each stage rounding to float as it hands on.
    IirStage::Runner<2> lowX(m_lowX), highX(m_highX), lowY(m_lowY), highY(m_highY);
    for (ULONG i = 0; i < kBlock; ++i) {
        x[i] = static_cast<float>(highX.Step(static_cast<float>(lowX.Step(x[i]))));
        y[i] = static_cast<float>(highY.Step(static_cast<float>(lowY.Step(y[i]))));
    }
    lowX.Save();
    highX.Save();
    lowY.Save();
    highY.Save();

    float sums[4] = {};
    for (ULONG i = 0; i < kBlock; ++i) {
        sums[0] += std::fabs(x[i]);
        sums[1] += std::fabs(y[i]);
        sums[2] += std::fabs(x[i] + y[i]);
        sums[3] += std::fabs(x[i] - y[i]);
    }
    // On an all-zero block the envelopes decay by 0.95 instead of 0.8. They shrink by one common
    // factor, so their ratios hold through a pause until kEps outweighs them.
    const bool silent = sums[0] == 0.0f && sums[1] == 0.0f && sums[2] == 0.0f && sums[3] == 0.0f;
    const float keep = silent ? 0.95f : 0.8f;
    for (ULONG k = 0; k < 4; ++k)
        m_envelope[k] = keep * m_envelope[k] + (1.0f - keep) * sums[k];
    const float ex = m_envelope[0], ey = m_envelope[1], es = m_envelope[2], ed = m_envelope[3];
    // Lies between -1 and 1, positive when x is louder: envelopes of 100 and 25 give 0.75, and
    // swapped they give -0.75.
    const float balance =
        ex >= ey ? 1.0f - (kEps + ey) / (kEps + ex) : (kEps + ex) / (kEps + ey) - 1.0f;
    const float correlation = es >= ed ? 1.0f - (kEps + ed) / (kEps + es) : 0.0f;

    for (ULONG k = 0; k < 4; ++k) {
        const float a = kSmootherWeights[k];
        m_balance[k] = (1.0f - a) * m_balance[k] + a * balance;
        m_correlation[k] = std::max(0.0f, (1.0f - a) * m_correlation[k] + a * correlation);
    }
    // The speed is chosen from this block's raw values, and the chosen pair is then copied into
    // all four smoothers, so a later change of speed carries on from the value in use instead of
    // jumping.
    const ULONG chosen = SmootherFor(balance, correlation);
    const float bx = m_balance[chosen];
    const float cy = m_correlation[chosen];
    std::fill(std::begin(m_balance), std::end(m_balance), bx);
    std::fill(std::begin(m_correlation), std::end(m_correlation), cy);

    float targetX = 0.0f, targetY = 0.0f;
    GridGains(bx, cy, &targetX, &targetY);
    // Moves the gains about 63 % of the way to their targets in ten samples, so a new block's
    // target makes no step in the output.
    for (ULONG i = 0; i < kBlock; ++i) {
        m_gainX = 0.9048374f * m_gainX + 0.095162585f * targetX;
        m_gainY = 0.9048374f * m_gainY + 0.095162585f * targetY;
        out[i] = m_level * (m_gainX * x[i] + m_gainY * y[i]);
    }
}

// Peak limiter.

void PeakLimiter::Reset(float fullScale) {
    // 0.85 of full scale.
    m_threshold = fullScale == 8388608.0f ? 7130317.0f : 0.85f * fullScale;
    m_envelope = 0.0f;
    std::fill(std::begin(m_ring), std::end(m_ring), 0.0f);
    m_ringIndex = 0;
    m_mean = 0.0f;
    for (auto& h : m_history)
        std::fill(std::begin(h), std::end(h), 0.0f);
}

void PeakLimiter::Process(float* left, float* right) {
    float* io[2] = {left, right};
    for (ULONG c = 0; c < 2; ++c) {
        // The frame is the previous block's last 32 samples followed by the 512 new ones. Copying
        // the input here also lets left and right be overwritten below.
        std::memcpy(m_frame[c], m_history[c], sizeof(m_history[c]));
        std::memcpy(m_frame[c] + kLookAhead, io[c], kBlock * sizeof(float));
        std::memcpy(m_history[c], m_frame[c] + kBlock, sizeof(m_history[c]));
    }
    // The peak over each window of 33 samples, from running maxima forward and backward within
    // runs of 33 (any window spans the end of one run and the start of the next).
    constexpr ULONG kWindow = kLookAhead + 1;
    constexpr ULONG kSpan = kBlock + kLookAhead;
    float peaks[kSpan];
    float forward[kSpan];
    float backward[kSpan];
    for (ULONG j = 0; j < kSpan; ++j)
        peaks[j] = std::max(std::fabs(m_frame[0][j]), std::fabs(m_frame[1][j]));
    for (ULONG j = 0; j < kSpan; ++j)
        forward[j] = j % kWindow == 0 ? peaks[j] : std::max(forward[j - 1], peaks[j]);
    // The span of 544 is sixteen runs of 33 and one of 16, so the backward maxima must also start
    // afresh at the last sample, where no full run ends.
    for (ULONG j = kSpan; j-- > 0;) {
        backward[j] = (j + 1) % kWindow == 0 || j + 1 == kSpan
                          ? peaks[j]
                          : std::max(backward[j + 1], peaks[j]);
    }
    for (ULONG i = 0; i < kBlock; ++i) {
        // For i = 10 the window is samples 10 to 42: backward[10] covers 10 to 32 and forward[42]
        // covers 33 to 42.
        const float p = std::max(backward[i], forward[i + kLookAhead]);
        m_envelope = p > m_envelope ? 0.8f * m_envelope + 0.2f * p : 0.99f * m_envelope + 0.01f * p;
        // Running mean of the last 32 envelope values: the oldest is swapped for the new one. The
        // floor below keeps the division by m_mean defined.
        m_mean += (m_envelope - m_ring[m_ringIndex]) / static_cast<float>(kLookAhead);
        m_mean = std::max(m_mean, 1e-11f);
        m_ring[m_ringIndex] = m_envelope;
        m_ringIndex = (m_ringIndex + 1) % kLookAhead;
        const float gain = std::min(1.0f, m_threshold / m_mean);
        left[i] = gain * m_frame[0][i];
        right[i] = gain * m_frame[1][i];
    }
}

// Bass enhancer.

void BassEnhancer::Reset(float fullScale) {
    m_fullScale = fullScale;
    m_level = 0.0f;
    m_postStage = 1;
    for (ULONG s = 0; s < 2; ++s) {
        m_lowPass245[s].SetCoefficients(&kLowPass245);
        m_highPass105[s].SetCoefficients(&kHighPass105);
        m_lowPass780[s].SetCoefficients(&kLowPass780);
        m_highPass50[s].SetCoefficients(&kHighPass50);
        std::fill(std::begin(m_lowHistory[s]), std::end(m_lowHistory[s]), 0.0f);
    }
    m_limiter.Reset(fullScale);
}

// Expects Process to have filled m_band and the part of m_low past the lag. The saved history
// supplies the delayed samples for the first 90 steps.
void BassEnhancer::AddSide(ULONG side, float* samples) {
    float* low = m_low[side] + kHarmonicLag;
    const float* band = m_band[side];
    std::memcpy(m_low[side], m_lowHistory[side], sizeof(m_lowHistory[side]));
    for (ULONG i = 0; i < kBlock; ++i) {
        const float v = low[i];
        const float u = m_low[side][i];  // kHarmonicLag samples earlier
        const float v2 = v * v, u2 = u * u;
        // This is v^5 + v^3 + u^4 + u^2: odd powers yield odd harmonics, even powers even ones
        // plus a constant offset, which the 50 Hz high-pass in Process takes out. With u = v = 0.5
        // it is 0.03125 + 0.125 + 0.0625 + 0.25 = 0.46875.
        const float h = v2 * v2 * v + v2 * v + u2 * u2 + u2;
        samples[i] += m_level * (h * m_fullScale + 0.5f * m_fullScale * band[i]);
    }
    std::memcpy(m_lowHistory[side], m_low[side] + kBlock, sizeof(m_lowHistory[side]));
}

void BassEnhancer::Process(float* left, float* right) {
    const float scale = 1.0f / m_fullScale;
    float* sides[2] = {left, right};
    for (ULONG s = 0; s < 2; ++s) {
        for (ULONG i = 0; i < kBlock; ++i)
            m_band[s][i] = sides[s][i] * scale;
    }
    // The harmonics' low-pass and the band's high- and low-pass of both sides in one loop.
    IirStage::Runner<4> lowL(m_lowPass245[0]), lowR(m_lowPass245[1]);
    IirStage::Runner<2> highL(m_highPass105[0]), highR(m_highPass105[1]);
    IirStage::Runner<2> bandL(m_lowPass780[0]), bandR(m_lowPass780[1]);
    float* lowLeft = m_low[0] + kHarmonicLag;
    float* lowRight = m_low[1] + kHarmonicLag;
    for (ULONG i = 0; i < kBlock; ++i) {
        // Read before m_band is overwritten in this pass, so both filter chains start from the
        // unfiltered sample.
        const float xl = m_band[0][i], xr = m_band[1][i];
        lowLeft[i] = static_cast<float>(lowL.Step(xl));
        lowRight[i] = static_cast<float>(lowR.Step(xr));
        m_band[0][i] = static_cast<float>(bandL.Step(static_cast<float>(highL.Step(xl))));
        m_band[1][i] = static_cast<float>(bandR.Step(static_cast<float>(highR.Step(xr))));
    }
    lowL.Save();
    lowR.Save();
    highL.Save();
    highR.Save();
    bandL.Save();
    bandR.Save();
    AddSide(0, left);
    AddSide(1, right);
    // Runs after both sides are mixed, because the added harmonics and band can raise the peaks
    // the limiter works on.
    if (m_postStage != 0) {
        IirStage::ProcessPair(m_highPass50[0], left, left, m_highPass50[1], right, right, kBlock);
        m_limiter.Process(left, right);
    }
}

}  // namespace virtualizer
