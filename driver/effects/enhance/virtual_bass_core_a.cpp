/*
 * Generates harmonics of the low bass at one eighth of the sample rate and returns them alone,
 * without the dry signal. ProcessMono or ProcessStereo brings the input to unit scale, Finish
 * applies the gains, and ProcessBlock decimates, filters the band, runs one or two feedback
 * generators, interpolates back and limits. A table row per bass frequency decides the filters,
 * the delays and whether the second path exists; SetFrequency loads it and clears the running
 * state. Filter histories, generator feedback and the delay line carry over from block to block,
 * so one object serves one continuous stream.
 */
#include "driver/effects/enhance/virtual_bass_core_a.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

namespace {

// Fourth-order elliptic high-passes (3 dB ripple) and a fourth-order 200 Hz low-pass given to a
// few digits: b0..b4 then a1..a4.
constexpr float kE1[9] = {0.6037051f, -2.4122121f, 3.6170156f,  -2.4122121f, 0.6037051f,
                          -3.652076f, 5.063706f,   -3.1618564f, 0.7517251f};
constexpr float kE2[9] = {0.5778427f, -2.3074648f, 3.4592478f, -2.3074648f, 0.5778427f,
                          -3.550774f, 4.8187184f,  -2.966234f, 0.7018009f};
constexpr float kE3[9] = {0.5356366f,  -2.1360915f, 3.2009199f,  -2.1360915f, 0.5356366f,
                          -3.3732874f, 4.4114494f,  -2.6561623f, 0.6283525f};
constexpr float kE4[9] = {0.47479293f, -1.8882412f, 2.8269298f,  -1.8882412f, 0.47479293f,
                          -3.090055f,  3.8130596f,  -2.2276263f, 0.53815234f};
constexpr float kE5[9] = {0.46367663f, -1.851103f, 2.774856f,   -1.851103f, 0.46367663f,
                          -3.051312f,  3.7256308f, -2.1603243f, 0.52174747f};
// A low-pass with nearly cancelling terms: the b values sum to 0.0020384 and 1 plus the a values
// to 0.0020, so the gain at DC is about 1.02. A change in the fourth decimal of one a value would
// move that gain noticeably.
constexpr float kR1[9] = {0.0001274f, 0.0005096f, 0.0007644f, 0.0005096f, 0.0001274f,
                          -3.4049f,   4.3855f,    -2.5289f,   0.5503f};

// Halves (taps 0..16) of the symmetric 33-tap band low-passes.
constexpr float kF[6][17] = {
    {0.0015698998f, 0.0018790659f, 0.0026034713f, 0.0037911618f, 0.005461881f, 0.0076038255f,
     0.010172515f, 0.013091929f, 0.016257893f, 0.019543538f, 0.02280648f, 0.025897287f,
     0.028668607f, 0.030984383f, 0.032728486f, 0.033812147f, 0.034179688f},
    {0.0007496485f, 0.0011498918f, 0.001914741f, 0.0032183868f, 0.0052049067f, 0.007968732f,
     0.011539044f, 0.015869966f, 0.020837827f, 0.026246112f, 0.03183788f, 0.037314672f,
     0.042360216f, 0.046666715f, 0.049961198f, 0.052029334f, 0.052734375f},
    {0.00051624415f, 0.00087271567f, 0.0015489489f, 0.0027297777f, 0.00458366f, 0.007238142f,
     0.010757676f, 0.015126776f, 0.020240989f, 0.025907356f, 0.031854913f, 0.03775458f,
     0.043246668f, 0.047973126f, 0.051611118f, 0.053904194f, 0.0546875f},
    {0.0010039993f, 0.0013976633f, 0.0021825642f, 0.0035034409f, 0.0054722372f, 0.008153266f,
     0.0115521215f, 0.01560961f, 0.020201514f, 0.025144434f, 0.030207403f, 0.035128325f,
     0.039633878f, 0.043461084f, 0.046378624f, 0.048205905f, 0.048828125f},
    {-0.00081068074f, -0.0005702011f, -0.00020690185f, 0.0005741303f, 0.002104017f, 0.0046981447f,
     0.008600667f, 0.013933779f, 0.020659825f, 0.028562801f, 0.037253235f, 0.04619716f, 0.05476646f,
     0.06230458f, 0.06819935f, 0.07195333f, 0.07324219f},
    {-0.0015522039f, -0.0018644825f, -0.0023804137f, -0.0028787295f, -0.0029190308f, -0.0018967536f,
     0.00085040304f, 0.0059025763f, 0.01361137f, 0.023977693f, 0.036581833f, 0.050584964f,
     0.064808115f, 0.077879325f, 0.088426046f, 0.0952797f, 0.09765625f},
};

// The filters every set shares: the 1 kHz third-order anti-alias low-pass and the 800 Hz
// fourth-order post low-pass (both at 44.1 kHz, used unchanged at every rate).
constexpr float kAntiAlias[7] = {0.00031507315f, 0.0009452194f, 0.0009452194f, 0.00031507315f,
                                 -2.7152853f,    2.4696743f,    -0.7518684f};
constexpr float kPostLowPass[9] = {9.127876e-06f,  3.6511505e-05f, 5.4767257e-05f,
                                   3.6511505e-05f, 9.127876e-06f,  -3.702232f,
                                   5.15023f,       -3.1901274f,    0.74227536f};

// The interpolator: a 16-tap Hann window (sum 8.5), then a 33-tap low-pass (sum 0.96).
constexpr float kUpFirst[16] = {0.033763885f, 0.13049555f, 0.2771308f,  0.45386583f,
                                0.6368315f,   0.80131733f, 0.92510855f, 0.99148655f,
                                0.99148655f,  0.92510855f, 0.80131733f, 0.6368315f,
                                0.45386583f,  0.2771308f,  0.13049555f, 0.033763885f};
constexpr float kUpSecondHalf[17] = {
    -0.0010442163f, -0.0012335296f, -0.0015404287f, -0.001778051f, -0.001581657f, -0.00043857898f,
    0.002232664f,   0.0069644907f,  0.0141054215f,  0.02369733f,   0.035394713f,  0.0484497f,
    0.061774027f,   0.0740733f,     0.084032655f,   0.09052077f,   0.09277344f};

// How a set's filter is made: absent, a Butterworth low-pass or high-pass of an order and
// corner at the set's design rate, one of the tables above, or a band FIR.
struct FilterSpec {
    enum Kind { kNone, kLowPass, kHighPass, kTable, kFir } kind;
    LONG order;
    float corner;
    const float* table;  // b0..bN, a1..aN for kTable; the half taps for kFir
};
constexpr FilterSpec None() {
    return {FilterSpec::kNone, 0, 0.0f, nullptr};
}
constexpr FilterSpec Lp(LONG order, float corner) {
    return {FilterSpec::kLowPass, order, corner, nullptr};
}
constexpr FilterSpec Hp(LONG order, float corner) {
    return {FilterSpec::kHighPass, order, corner, nullptr};
}
constexpr FilterSpec Table(const float* table) {
    return {FilterSpec::kTable, 4, 0.0f, table};
}
constexpr FilterSpec Fir(LONG index) {
    return {FilterSpec::kFir, 33, 0.0f, kF[index]};
}

// One row of the tables below. The rows are filled by position, so swapping two FilterSpec fields
// would still compile and move filters to the wrong stage. hertz is only the lookup key; the
// corners may differ from it, as in the 150 Hz row of kSets32, which uses 120 Hz.
struct CoefficientSet {
    LONG hertz;
    LONG dryDelay;     // D1
    // In full-rate samples. m_secondLine must hold at least the largest value used, 90.
    LONG secondDelay;  // D2
    FilterSpec band;
    FilterSpec generatorS;
    FilterSpec generatorY;
    FilterSpec pathLowPass;
    FilterSpec pathHighPass;
    FilterSpec thirdS;
    FilterSpec thirdY;
    FilterSpec post;  // at the full rate
};

// The row order matters: DryDelayFor falls back on index 2, the 200 Hz row. A FIR in the band
// column also switches on the second path, so such a row needs its path and third filters filled
// in.
constexpr CoefficientSet kSets44[5] = {
    {100, 184, 0, Lp(4, 100), Hp(2, 60), Hp(4, 100), None(), None(), None(), None(), None()},
    {150, 160, 0, Lp(4, 150), Hp(2, 60), Table(kE1), None(), None(), None(), None(), None()},
    {200, 290, 90, Fir(0), Hp(2, 40), Hp(4, 100), Table(kR1), Hp(4, 100), Hp(2, 100), Hp(4, 200),
     None()},
    {300, 270, 90, Fir(1), Hp(2, 60), Table(kE2), Lp(4, 300), Hp(4, 150), Hp(2, 150), Hp(4, 300),
     Hp(2, 250)},
    {400, 240, 90, Fir(2), Hp(2, 100), Table(kE3), Lp(4, 400), Hp(4, 200), Hp(2, 200), Hp(4, 400),
     Hp(2, 400)},
};
constexpr CoefficientSet kSets32[5] = {
    {100, 104, 0, Lp(4, 100), Hp(2, 60), Hp(4, 100), None(), None(), None(), None(), None()},
    {150, 120, 0, Lp(4, 120), Hp(2, 60), Hp(4, 120), None(), None(), None(), None(), None()},
    {200, 180, 30, Fir(3), Hp(2, 60), Hp(4, 100), Lp(4, 200), Hp(4, 100), Hp(2, 100), Table(kE5),
     None()},
    {300, 150, 10, Fir(4), Hp(2, 80), Table(kE4), Lp(4, 300), Hp(4, 150), Hp(2, 150), Hp(4, 300),
     Hp(2, 300)},
    {400, 140, 0, Fir(5), Hp(2, 80), Table(kE4), Lp(4, 400), Hp(4, 200), Hp(2, 200), Hp(4, 400),
     Hp(2, 300)},
};

// Starts from a fresh stage, so no old coefficient or history survives. kNone adds nothing to it,
// and a band FIR is loaded by LoadSymmetricFir instead. In a table a1 sits right after b4, at
// index 5, hence the offset of 4.
void LoadStage(BassIirStage& stage, const FilterSpec& spec, double designRate) {
    stage = BassIirStage{};
    switch (spec.kind) {
        case FilterSpec::kLowPass:
        case FilterSpec::kHighPass:
            stage.order = spec.order;
            DesignButterworth(spec.order, spec.corner, designRate,
                              spec.kind == FilterSpec::kHighPass, stage.b, stage.a);
            break;
        case FilterSpec::kTable:
            stage.order = 4;
            for (LONG k = 0; k < 5; ++k)
                stage.b[k] = spec.table[k];
            stage.a[0] = 1.0f;
            for (LONG k = 1; k < 5; ++k)
                stage.a[k] = spec.table[4 + k];
            break;
        default:
            break;
    }
}

// The table holds 2 * order + 1 values with a0 left out. For order 3, b0..b3 come from indices
// 0..3 and a1..a3 from 4..6.
void LoadFixed(BassIirStage& stage, const float* table, LONG order) {
    stage = BassIirStage{};
    stage.order = order;
    for (LONG k = 0; k <= order; ++k)
        stage.b[k] = table[k];
    stage.a[0] = 1.0f;
    for (LONG k = 1; k <= order; ++k)
        stage.a[k] = table[order + k];
}

// Mirrors the half around tap 16, the centre, which is written twice with the same value. The
// symmetry gives a constant delay of 16 samples at the rate the stage runs at.
void LoadSymmetricFir(BassFirStage& stage, const float* half) {
    stage = BassFirStage{};
    stage.taps = 33;
    for (LONG k = 0; k <= 16; ++k)
        stage.h[k] = stage.h[32 - k] = half[k];
}

float Limit(float v) {
    return std::clamp(v, -1.0f, 1.0f);
}

}  // namespace

void BassIirStage::Clear() {
    std::fill(std::begin(x), std::end(x), 0.0f);
    std::fill(std::begin(y), std::end(y), 0.0f);
}

// Direct form with separate input and output histories. x[0] is the current input, but y[0] is
// still the previous output while the sum is formed, so a[k] pairs with y[k - 1]. a[0] is taken as
// 1 and not read. Both histories shift from the old end down, so that no value is overwritten
// before it has moved.
float BassIirStage::Step(float input) {
    for (LONG k = order; k > 0; --k)
        x[k] = x[k - 1];
    x[0] = input;
    float out = 0.0f;
    for (LONG k = 0; k <= order; ++k)
        out += b[k] * x[k];
    for (LONG k = 1; k <= order; ++k)
        out -= a[k] * y[k - 1];
    for (LONG k = order - 1; k > 0; --k)
        y[k] = y[k - 1];
    y[0] = out;
    return out;
}

// Order 0 means an absent filter and passes the samples through. Running in place works, since
// Step takes its input before out[i] is written.
void BassIirStage::Run(const float* in, float* out, LONG n) {
    if (order == 0) {
        if (out != in)
            std::memmove(out, in, sizeof(float) * static_cast<size_t>(n));
        return;
    }
    for (LONG i = 0; i < n; ++i)
        out[i] = Step(in[i]);
}

void BassFirStage::Clear() {
    std::fill(std::begin(x), std::end(x), 0.0f);
}

void BassFirStage::Run(const float* in, float* out, LONG n) {
    for (LONG i = 0; i < n; ++i) {
        for (LONG k = taps - 1; k > 0; --k)
            x[k] = x[k - 1];
        x[0] = in[i];
        float acc = 0.0f;
        for (LONG k = 0; k < taps; ++k)
            acc += h[k] * x[k];
        out[i] = acc;
    }
}

// order may be 1 to 4, as the work arrays hold five coefficients, and b and a need order + 1
// places. corner must lie below half of rate, where the tangent is still finite and positive.
void DesignButterworth(LONG order, double corner, double rate, bool highPass, float* b, float* a) {
    // The analog prototype's sections, each moved to z by the bilinear transform with the
    // corner prewarped, multiplied out into one polynomial pair.
    const double k = std::tan(M_PI * corner / rate);
    double num[5] = {1.0}, den[5] = {1.0};
    LONG length = 1;
    // Multiplies one section into the running product, a plain polynomial convolution. length
    // counts the coefficients so far: 1, 3, 5 for order 4 and 1, 2, 4 for order 3.
    const auto multiply = [&](const double* sb, const double* sa, LONG sectionLength) {
        double nb[5] = {}, na[5] = {};
        for (LONG i = 0; i < length; ++i) {
            for (LONG j = 0; j < sectionLength; ++j) {
                nb[i + j] += num[i] * sb[j];
                na[i + j] += den[i] * sa[j];
            }
        }
        length += sectionLength - 1;
        std::copy(nb, nb + 5, num);
        std::copy(na, na + 5, den);
    };
    if (order % 2 == 1) {
        const double a0 = 1.0 + k;
        const double sb[2] = {highPass ? 1.0 / a0 : k / a0, highPass ? -1.0 / a0 : k / a0};
        const double sa[2] = {1.0, (k - 1.0) / a0};
        multiply(sb, sa, 2);
    }
    for (LONG p = 0; p < order / 2; ++p) {
        // Pole pair p of the Butterworth circle, at angle phi from the negative real axis.
        const double phi =
            order % 2 == 0 ? M_PI * (2.0 * p + 1.0) / (2.0 * order) : M_PI * (p + 1.0) / order;
        // Order 2 has one pair at 45 degrees with q about 0.707; order 4 has pairs at 22.5 and
        // 67.5 degrees with q about 0.541 and 1.307. The gain g below gives each section unity
        // gain in its passband: at DC for a low-pass, at half the rate for a high-pass.
        const double q = 1.0 / (2.0 * std::cos(phi));
        const double a0 = 1.0 + k / q + k * k;
        const double g = highPass ? 1.0 / a0 : k * k / a0;
        const double sb[3] = {g, highPass ? -2.0 * g : 2.0 * g, g};
        const double sa[3] = {1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
        multiply(sb, sa, 3);
    }
    // Rounding to float waits until the whole product is done, so section errors do not build up
    // in coefficients that nearly cancel at low corners.
    for (LONG i = 0; i <= order; ++i) {
        b[i] = static_cast<float>(num[i]);
        a[i] = static_cast<float>(den[i]);
    }
}

CVirtualBassCoreA::CVirtualBassCoreA(ULONG rate, LONG inputChannels, LONG outputChannels,
                                     float scale)
    : m_scale(scale != 0.0f ? scale : 1.0f), m_rate(static_cast<float>(rate)) {
    // The 32 kHz family serves the low rates (the engine runs 8 and 16 kHz streams at 32 kHz),
    // the 44.1 kHz family every rate from 40 kHz up. (DryDelayFor chooses alike.)
    m_family32 = rate < 40000;
    // Must follow the choice of m_family32, which LoadSet reads to pick its table.
    SetFrequency(200.0f);
    m_level = 0.5f;  // the engine gives its own at once
}

// Whole-number frequencies are exact in a float, so the equality test is reliable. At 48000 Hz,
// 300 gives 270 samples, while 250 matches no row and gives the 200 Hz delay, 290.
LONG CVirtualBassCoreA::DryDelayFor(ULONG rate, float hertz) {
    const CoefficientSet* sets = rate < 40000 ? kSets32 : kSets44;
    LONG delay = sets[2].dryDelay;
    for (LONG i = 0; i < 5; ++i) {
        if (hertz == static_cast<float>(sets[i].hertz))
            delay = sets[i].dryDelay;
    }
    return delay;
}

void CVirtualBassCoreA::SetLevel(float v) {
    m_level = v * 0.1f;
}

// A value outside kFrequencies is still stored, and Finish takes its pre-gain from it, but the
// loaded filters stay. A listed value reloads and clears everything even when it is already in
// force, which interrupts the running sound.
void CVirtualBassCoreA::SetFrequency(float hertz) {
    m_frequency = hertz;
    for (LONG f : kFrequencies) {
        if (hertz == static_cast<float>(f)) {
            LoadSet(f);
            Reset();
            return;
        }
    }
}

void CVirtualBassCoreA::LoadSet(LONG hertz) {
    const CoefficientSet* sets = m_family32 ? kSets32 : kSets44;
    const CoefficientSet* set = &sets[0];
    for (LONG i = 0; i < 5; ++i) {
        if (sets[i].hertz == hertz)
            set = &sets[i];
    }
    // The design uses the family's nominal rate rather than m_rate, so corners scale with the
    // stream: at 48 kHz a 100 Hz corner lands near 109 Hz. The generators run at 5512.5 or 4000 Hz
    // in these terms.
    const double designRate = m_family32 ? 32000.0 : 44100.0;
    const double decimatedRate = designRate / 8.0;
    m_setFrequency = set->hertz;
    m_dryDelay = set->dryDelay;
    m_secondDelay = set->secondDelay;
    LoadFixed(m_antiAlias, kAntiAlias, 3);
    // Only one of the two band filters is loaded and the other is put back to its default, because
    // ProcessBlock reads m_bandFir.taps to decide whether the second path runs.
    if (set->band.kind == FilterSpec::kFir) {
        LoadSymmetricFir(m_bandFir, set->band.table);
        m_bandIir = BassIirStage{};
    } else {
        LoadStage(m_bandIir, set->band, decimatedRate);
        m_bandFir = BassFirStage{};
    }
    LoadStage(m_first.s, set->generatorS, decimatedRate);
    LoadStage(m_first.y, set->generatorY, decimatedRate);
    m_first.k = set->band.kind == FilterSpec::kFir ? 0.7f : 0.3f;
    LoadStage(m_pathLowPass, set->pathLowPass, decimatedRate);
    LoadStage(m_pathHighPass, set->pathHighPass, decimatedRate);
    LoadStage(m_second.s, set->thirdS, decimatedRate);
    LoadStage(m_second.y, set->thirdY, decimatedRate);
    m_second.k = 0.3f;
    // This filter runs after interpolation, so it is designed for the full rate, unlike the stages
    // above.
    LoadStage(m_postFilter, set->post, designRate);
    m_postOrder = m_postFilter.order;
    for (BassIirStage& stage : m_postLowPass)
        LoadFixed(stage, kPostLowPass, 4);
    for (LONG p = 0; p < 2; ++p) {
        m_upFirst[p] = BassFirStage{};
        m_upFirst[p].taps = 16;
        std::copy(std::begin(kUpFirst), std::end(kUpFirst), m_upFirst[p].h);
        LoadSymmetricFir(m_upSecond[p], kUpSecondHalf);
    }
}

// A gain memory of 1 rather than 0 lets the smoothed gain start from unity; with previousS at 0
// the first sample passes unmodulated. k is a setting and stays.
void CVirtualBassCoreA::Generator::Clear() {
    s.Clear();
    y.Clear();
    previousS = 0.0f;
    gainMemory = 1.0f;
}

void CVirtualBassCoreA::Reset() {
    m_antiAlias.Clear();
    m_bandIir.Clear();
    m_bandFir.Clear();
    m_first.Clear();
    m_second.Clear();
    m_pathLowPass.Clear();
    m_pathHighPass.Clear();
    for (LONG p = 0; p < 2; ++p) {
        m_upFirst[p].Clear();
        m_upSecond[p].Clear();
        m_postLowPass[p].Clear();
    }
    m_postFilter.Clear();
    std::fill(std::begin(m_secondLine), std::end(m_secondLine), 0.0f);
    // The position has to restart with the line. In the 32 kHz family, going from 200 to 300 Hz
    // shortens the delay from 30 to 10; a position left at 25 would never meet the wrap test and
    // would run on past the end.
    m_secondAt = 0;
}

// Both filters see the same modulated input: s feeds the next sample's modulation and y gives the
// output. With k 0.3, previousS 0.5 and a gain memory of 3, a is 0.45 and the input is raised by
// 1.45. Each sample depends on the one before, so the loop cannot be split or reordered.
void CVirtualBassCoreA::RunGenerator(Generator& g, GeneratorKind kind, const float* in, float* out,
                                     LONG n) {
    for (LONG i = 0; i < n; ++i) {
        // Feedback of the filtered previous sample modulates the input: the product makes the
        // harmonics.
        const float a = g.k * g.previousS * g.gainMemory;
        const float u = in[i] * (1.0f + a);
        const float s = g.s.Step(u);
        const float v = g.y.Step(u);
        float gain;
        if (kind == kGeneratorOne) {
            gain = 3.0f;
        } else {
            const float r = v * v;
            const float numerator = kind == kGeneratorTwo
                                        ? 3.8500483f * r * r + 1.5598775f * r + 0.013403899f
                                        : 4325.457f * r * r + 380.854f * r + 0.023552872f;
            const float denominator = kind == kGeneratorTwo
                                          ? 4.5366135f * r * r + 0.7820628f * r + 0.002836626f
                                          : 4493.822f * r * r + 140.19359f * r + 0.00510208f;
            // The curve lifts quiet samples and leaves loud ones nearly alone. For generator two
            // the gain is about 4.7 as v nears 0, 2.6 at v = 0.1 and 1.02 at v = 1, before the
            // smoothing on the next line mixes in a tenth of the previous gain.
            gain = denominator != 0.0f ? numerator / denominator : 1.0f;
            gain = 0.9f * gain + 0.100000024f * g.gainMemory;
        }
        out[i] = gain * v;
        g.previousS = s;
        g.gainMemory = gain;
    }
}

// Puts each sample in every eighth place with zeros between, then smooths. The zeros cut the level
// to an eighth, which the filter sums make up: 8.5 * 0.96 / 8 is 1.02. out must hold n values with
// n at least 8 * m, and each path needs its own pair of filters for their histories.
void CVirtualBassCoreA::Upsample8(const float* in, LONG m, float* out, LONG n, BassFirStage& first,
                                  BassFirStage& second) {
    std::fill(out, out + n, 0.0f);
    for (LONG j = 0; j < m; ++j)
        out[8 * j] = in[j];
    first.Run(out, out, n);
    second.Run(out, out, n);
}

void CVirtualBassCoreA::ProcessBlock(float* w, LONG n) {
    n = std::min(n, kMaxBlock);
    // Each block starts decimating at its own sample 0. A length of 20 keeps samples 0 and 8, so
    // the spacing stays even across blocks only when n is a multiple of 8.
    const LONG m = n / 8;
    // 1. Anti-alias, keep every 8th sample.
    m_antiAlias.Run(w, m_scratch, n);
    // The low-pass has already run over every sample, including those dropped here; without it,
    // content above a sixteenth of the sample rate would fold down into the bass.
    for (LONG j = 0; j < m; ++j)
        m_decimated[j] = m_scratch[8 * j];
    const bool secondPath = m_bandFir.taps != 0;  // the sets from 200 Hz up
    // 2. The paths and their generators.
    if (!secondPath) {
        m_bandIir.Run(m_decimated, m_band, m);
        RunGenerator(m_first, kGeneratorOne, m_band, m_harmonics[0], m);
    } else {
        m_bandFir.Run(m_decimated, m_band, m);
        RunGenerator(m_first, kGeneratorTwo, m_band, m_harmonics[0], m);
        m_pathLowPass.Run(m_decimated, m_secondBand, m);
        m_pathHighPass.Run(m_secondBand, m_secondBand, m);
        RunGenerator(m_second, kGeneratorThree, m_secondBand, m_harmonics[1], m);
    }
    // 3-4. Back to the full rate; above 200 Hz through the post-filters.
    Upsample8(m_harmonics[0], m, m_upsampled[0], n, m_upFirst[0], m_upSecond[0]);
    if (secondPath)
        Upsample8(m_harmonics[1], m, m_upsampled[1], n, m_upFirst[1], m_upSecond[1]);
    // Only the 300 and 400 Hz rows have a post filter, and both have the second path, so
    // m_upsampled[1] is always filled for this block when it is filtered here.
    if (m_postOrder != 0) {
        m_postFilter.Run(m_upsampled[0], m_upsampled[0], n);
        m_postLowPass[0].Run(m_upsampled[0], m_upsampled[0], n);
        m_postLowPass[1].Run(m_upsampled[1], m_upsampled[1], n);
    }
    // 5-6. Mixed, limited and scaled.
    if (!secondPath) {
        for (LONG i = 0; i < n; ++i)
            w[i] = Limit(2.0f * m_upsampled[0][i]) * 1.6f;
        return;
    }
    const float gain = !m_family32 ? 2.4f : m_setFrequency == 300 ? 4.0f : 3.0f;
    for (LONG i = 0; i < n; ++i) {
        float second = m_upsampled[1][i];
        // A ring of m_secondDelay slots: the slot is read before it is overwritten, so with a
        // delay of 30 the value stored at sample 0 comes out at sample 30. A delay of 0 must skip
        // this, as the wrap test could never match.
        if (m_secondDelay > 0) {
            const float delayed = m_secondLine[m_secondAt];
            m_secondLine[m_secondAt] = second;
            m_secondAt = m_secondAt + 1 == m_secondDelay ? 0 : m_secondAt + 1;
            second = delayed;
        }
        w[i] = Limit((0.9f * m_upsampled[0][i] + second) * gain) * 1.6f;
    }
}

// The pre-gain cannot be merged into the gain after ProcessBlock: the generators and the limiter
// respond to level, so it changes the harmonics as well as the loudness.
const float* CVirtualBassCoreA::Finish(float* w, LONG n) {
    // The input's pre-gain follows the frequency asked for.
    const float pre = m_frequency == 100.0f   ? 1.0f / 1.5f
                      : m_frequency == 150.0f ? 1.0f / 1.6f
                                              : 0.5f;
    for (LONG i = 0; i < n; ++i)
        w[i] *= pre;
    ProcessBlock(w, n);
    // Undoes the division by m_scale made on input. With a scale of 32768 and a level of 5, post
    // is 16384, and the limiter's peak of 1.6 comes out at about 26214.
    const float post = m_scale * m_level;
    for (LONG i = 0; i < n; ++i)
        w[i] *= post;
    return w;
}

// The result points into m_input, so it is good only until the next call. At most kMaxBlock
// samples are processed, and a negative n counts as 0.
const float* CVirtualBassCoreA::ProcessMono(const float* block, LONG n) {
    n = std::clamp<LONG>(n, 0, kMaxBlock);
    for (LONG i = 0; i < n; ++i)
        m_input[i] = block[i] / m_scale;
    return Finish(m_input, n);
}

// The channels are summed, not averaged: 8192 on both sides at a scale of 32768 gives 0.5, where
// ProcessMono would give 0.25 for one of them.
const float* CVirtualBassCoreA::ProcessStereo(const float* left, const float* right, LONG n) {
    n = std::clamp<LONG>(n, 0, kMaxBlock);
    for (LONG i = 0; i < n; ++i)
        m_input[i] = (left[i] + right[i]) / m_scale;
    return Finish(m_input, n);
}
