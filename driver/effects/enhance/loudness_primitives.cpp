#include "driver/effects/enhance/loudness_primitives.h"

#include <algorithm>
#include <cmath>

#include "driver/effects/enhance/float_lanes.h"

#include "platform/kernel/debug.h"

namespace {

constexpr double kPowerFloor = 2.220446e-16;
// Energies are raised to this before the low-energy comparison, so that a silent frame does
// not count as "low" against a silent window.
constexpr float kEnergyFloor = 3.1622776e-8f;  // 10^-7.5
constexpr float kAbsoluteGate = -70.0f;
constexpr float kRelativeGate = -8.0f;

LONG Wrap(LONG slot, LONG H) {
    slot %= H;
    return slot < 0 ? slot + H : slot;
}

}  // namespace

const KWeightingDesign kKWeightingStage1 = {
    {1.53512485958697f, -2.69169618940638f, 1.19839281085285f},
    {-1.69065929318241f, 0.73248077421585f}};
const KWeightingDesign kKWeightingStage2 = {{1.0f, -2.0f, 1.0f},
                                            {-1.99004745483398f, 0.99007225036621f}};

const KWeightingDesign kBandSplitLowPass[kBandSplitCorners] = {
    {{0.0039161267f, 2.0f * 0.0039161267f, 0.0039161267f}, {-1.8153411f, 0.8310056f}},
    {{0.0144014405f, 2.0f * 0.0144014405f, 0.0144014405f}, {-1.6329932f, 0.6905989f}},
    {{0.049489956f, 2.0f * 0.049489956f, 0.049489956f}, {-1.2796324f, 0.47759226f}}};
const KWeightingDesign kBandSplitHighPass[kBandSplitCorners] = {
    {{0.91158664f, -2.0f * 0.91158664f, 0.91158664f}, {-1.8153411f, 0.8310056f}},
    {{0.83089805f, -2.0f * 0.83089805f, 0.83089805f}, {-1.6329932f, 0.6905989f}},
    {{0.68930614f, -2.0f * 0.68930614f, 0.68930614f}, {-1.2796324f, 0.47759226f}}};

void ProcessBiquad(const float* in, float* out, LONG n, BiquadSection* section) {
    const float b0 = section->b0, b1 = section->b1, b2 = section->b2;
    const float a1 = section->a1, a2 = section->a2;
    float s1 = section->s1, s2 = section->s2;
    for (LONG i = 0; i < n; ++i) {
        const float x = in[i];
        const float y = b0 * x + s1;
        s1 = b1 * x + s2 - a1 * y;
        s2 = b2 * x - a2 * y;
        out[i] = y;
    }
    section->s1 = s1;
    section->s2 = s2;
}

namespace {

using enhance::FloatLanes;
using enhance::LaneMask;

// Eight sections as two rows of four lanes, one section in each lane, with their coefficients
// and states; a step runs every lane's section on its own input.
struct SectionLanes {
    FloatLanes b0, b1, b2, a1, a2, s1, s2;

    void Load(BiquadSection* const (&sections)[4]) {
        for (LONG j = 0; j < 4; ++j) {
            b0[j] = sections[j]->b0;
            b1[j] = sections[j]->b1;
            b2[j] = sections[j]->b2;
            a1[j] = sections[j]->a1;
            a2[j] = sections[j]->a2;
            s1[j] = sections[j]->s1;
            s2[j] = sections[j]->s2;
        }
    }
    void Store(BiquadSection* const (&sections)[4]) const {
        for (LONG j = 0; j < 4; ++j) {
            sections[j]->s1 = s1[j];
            sections[j]->s2 = s2[j];
        }
    }
    // The lanes in `live` (all ones) move on; the others keep their states.
    template <bool Masked>
    FloatLanes Step(FloatLanes x, LaneMask live) {
        const FloatLanes y = b0 * x + s1;
        const FloatLanes nextS1 = b1 * x + s2 - a1 * y;
        const FloatLanes nextS2 = b2 * x - a2 * y;
        if constexpr (Masked) {
            s1 = live != 0 ? nextS1 : s1;
            s2 = live != 0 ? nextS2 : s2;
        } else {
            s1 = nextS1;
            s2 = nextS2;
        }
        return y;
    }
};

// The sections form a pipeline: at step t the first weighting section takes sample t, the
// second the first's output of sample t - 1, the four sections on the weighted signal its
// sample t - 2, and the two sections behind high-passes their sample t - 3. So every section
// of a step has its input from the step before, and the eight run as two four-lane sections.
// Row one holds k[0], k[1], split[2], split[4]; row two split[0], split[1], split[3], split[5].
struct SplitPipeline {
    SectionLanes first, second;
    FloatLanes out1 = {}, out2 = {};  // the rows' outputs of the last step

    template <bool Masked>
    void Step(float x, LaneMask live1, LaneMask live2) {
        FloatLanes in1 = __builtin_shufflevector(out1, out2, 0, 0, 5, 6);
        in1[0] = x;
        const FloatLanes in2 = __builtin_shufflevector(out1, out1, 1, 1, 1, 1);
        out1 = first.Step<Masked>(in1, live1);
        out2 = second.Step<Masked>(in2, live2);
    }
};

}  // namespace

void WeightAndSplit(float* x, float* const bands[4], LONG n, BiquadSection* const k[2],
                    BiquadSection* const split[6]) {
    if (n <= 0)
        return;
    BiquadSection* const row1[4] = {k[0], k[1], split[2], split[4]};
    BiquadSection* const row2[4] = {split[0], split[1], split[3], split[5]};
    SplitPipeline p;
    p.first.Load(row1);
    p.second.Load(row2);
    float* band0 = bands[0];
    float* band1 = bands[1];
    float* band2 = bands[2];
    float* band3 = bands[3];
    // Step t writes weighted sample t - 1, bands 0 and 3 of sample t - 2 and bands 1 and 2 of
    // sample t - 3, each only once its section has run on that sample.
    const auto edgeSteps = [&](LONG from, LONG to) {
        for (LONG t = from; t < to; ++t) {
            const LaneMask live1 = {t < n ? -1 : 0, t >= 1 && t <= n ? -1 : 0,
                                    t >= 3 && t <= n + 2 ? -1 : 0, t >= 3 && t <= n + 2 ? -1 : 0};
            const int level2 = t >= 2 && t <= n + 1 ? -1 : 0;
            const LaneMask live2 = {level2, level2, level2, level2};
            p.Step<true>(t < n ? x[t] : 0.0f, live1, live2);
            if (t >= 1 && t <= n)
                x[t - 1] = p.out1[1];
            if (t >= 2 && t <= n + 1) {
                band0[t - 2] = p.out2[0];
                band3[t - 2] = p.out2[3];
            }
            if (t >= 3) {
                band1[t - 3] = p.out1[2];
                band2[t - 3] = p.out1[3];
            }
        }
    };
    // Every section is busy from step 3 to step n - 1; only the steps around them hold lanes.
    const LONG fullFrom = 3;
    const LONG fullTo = std::max<LONG>(n, fullFrom);
    edgeSteps(0, std::min<LONG>(fullFrom, n + 3));
    if (n > fullFrom) {
        const LaneMask all = {-1, -1, -1, -1};
        for (LONG t = fullFrom; t < n; ++t) {
            p.Step<false>(x[t], all, all);
            x[t - 1] = p.out1[1];
            band0[t - 2] = p.out2[0];
            band3[t - 2] = p.out2[3];
            band1[t - 3] = p.out1[2];
            band2[t - 3] = p.out1[3];
        }
    }
    edgeSteps(fullTo, n + 3);
    p.first.Store(row1);
    p.second.Store(row2);
}

double SumOfSquares(const float* x, LONG n) {
    using DoubleLanes = double __attribute__((vector_size(16)));
    using FloatPair = float __attribute__((vector_size(8)));
    // Named running sums, so that they stay in registers.
    DoubleLanes s0 = {}, s1 = {};
    const auto squaresAt = [x](LONG at) {
        FloatPair pair;
        __builtin_memcpy(&pair, x + at, sizeof pair);
        const DoubleLanes v = __builtin_convertvector(pair, DoubleLanes);
        return v * v;
    };
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += squaresAt(i);
        s1 += squaresAt(i + 2);
    }
    const DoubleLanes both = s0 + s1;
    double sum = both[0] + both[1];
    for (; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

void ConvertBiquadRate(float a1, float a2, float b0, float b1, float b2, float designRate,
                       float* outA1, float* outA2, float* outB0, float* outB1, float* outB2,
                       float targetRate) {
    if (designRate == targetRate) {
        *outA1 = a1, *outA2 = a2, *outB0 = b0, *outB1 = b1, *outB2 = b2;
        return;
    }
    // The analog prototype behind the section: K = tan(pi fc / fs), its Q, and the gains of its
    // high, band and low parts.
    const float d0 = (a2 + 1.0f) * (a1 - 2.0f) - (a2 - 1.0f) * a1;
    const float kSquared = ((a2 + 1.0f) * (-a1 - 2.0f) - (1.0f - a2) * a1) / d0;
    const float kOverQ = ((1.0f - a2) * (a1 - 2.0f) - (a2 - 1.0f) * (-a1 - 2.0f)) / d0;
    const float a0 = 1.0f + kOverQ + kSquared;
    const float vh = (b0 - b1 + b2) * a0 / 4.0f;
    const float vl = (b0 + b1 + b2) * a0 / (4.0f * kSquared);
    const float vb = (b0 - b2) * a0 / (2.0f * kOverQ);
    const float q = std::sqrt(kSquared) / kOverQ;
    // The same prototype, prewarped for the target rate.
    const float k = std::tan(std::atan(std::sqrt(kSquared)) * designRate / targetRate);
    const float kq = k / q;
    const float k2 = k * k;
    const float newA0 = 1.0f + kq + k2;
    *outA1 = 2.0f * (k2 - 1.0f) / newA0;
    *outA2 = (1.0f - kq + k2) / newA0;
    *outB0 = (vh + vb * kq + vl * k2) / newA0;
    *outB1 = 2.0f * (vl * k2 - vh) / newA0;
    *outB2 = (vh - vb * kq + vl * k2) / newA0;
}

BiquadSection MakeSectionForRate(const float (&b)[3], const float (&a)[2], ULONG rate) {
    BiquadSection s{};
    s.a0 = 1.0f;
    ConvertBiquadRate(a[0], a[1], b[0], b[1], b[2], 48000.0f, &s.a1, &s.a2, &s.b0, &s.b1, &s.b2,
                      static_cast<float>(rate));
    return s;
}

LowEnergyRatio cb_STE2LER(const float* energies, LONG H, LONG endSlot, LONG window) {
    if (H < 1) {
        DbgPrint("cb_STE2LER: Invalid circular buffer size: %d\n", H);
        return {-1.0f, 0.0f};
    }
    if (window < 1) {
        DbgPrint("cb_STE2LER: Invalid LER window length: %d\n", window);
        return {-1.0f, 0.0f};
    }
    // The window's slots from the end backwards, stepping over the ring's start rather than
    // dividing per slot.
    const LONG last = Wrap(endSlot, H);
    const auto forEachSlot = [&](auto&& visit) {
        for (LONG k = 0, slot = last; k < window; ++k) {
            visit(energies[slot]);
            if (--slot < 0)
                slot = H - 1;
        }
    };
    double sum = 0.0;
    forEachSlot([&](float e) { sum += e; });
    const float mean = static_cast<float>(sum / window);
    const float half = 0.5f * mean;
    LONG low = 0;
    forEachSlot([&](float e) {
        if (e < kEnergyFloor)
            e = kEnergyFloor;
        if (e < half)
            ++low;
    });
    return {static_cast<float>(low) / static_cast<float>(window), mean};
}

float LoudnessSlope(const float* history, LONG H, LONG centreSlot, LONG halfWidth) {
    double weighted = 0.0;
    double squares = 0.0;
    for (LONG k = -halfWidth; k <= halfWidth; ++k) {
        weighted += static_cast<double>(k) * history[Wrap(centreSlot + k, H)];
        squares += static_cast<double>(k) * k;
    }
    return squares > 0.0 ? static_cast<float>(weighted / squares * 2.0) : 0.0f;
}

float PowerToDb(double power) {
    return static_cast<float>(10.0 * std::log10(power + kPowerFloor));
}

namespace {

using DoubleLanes = double __attribute__((vector_size(16)));
using FloatPair = float __attribute__((vector_size(8)));
using PairMask = int __attribute__((vector_size(8)));

// The sums a gate pass needs over a span of slots: of every power, and of the powers whose
// loudness lies above a gate, with their count.
struct GateSums {
    double all = 0.0;
    double above = 0.0;
    LONG count = 0;
};

// Adds slots first .. first + n - 1 (no wrap) to sums: two pairs of slots at a time, in four
// running sums for each total so that the additions do not wait on each other.
void AddGatedSpan(const float* powers, const float* loudness, LONG first, LONG n, float gate,
                  GateSums& sums) {
    const float* p = powers + first;
    const float* l = loudness + first;
    DoubleLanes all0 = {}, all1 = {}, above0 = {}, above1 = {};
    LONG count = 0;
    const FloatPair gates = {gate, gate};
    const auto pairAt = [&](LONG i, DoubleLanes& all, DoubleLanes& above) {
        FloatPair power, level;
        __builtin_memcpy(&power, p + i, sizeof power);
        __builtin_memcpy(&level, l + i, sizeof level);
        const DoubleLanes wide = __builtin_convertvector(power, DoubleLanes);
        const PairMask in = level > gates;
        const auto kept = __builtin_convertvector(in, long long __attribute__((vector_size(16))));
        all += wide;
        above += kept != 0 ? wide : DoubleLanes{};
        count -= in[0] + in[1];
    };
    LONG i = 0;
    for (; i + 4 <= n; i += 4) {
        pairAt(i, all0, above0);
        pairAt(i + 2, all1, above1);
    }
    const DoubleLanes all = all0 + all1;
    const DoubleLanes above = above0 + above1;
    sums.all += all[0] + all[1];
    sums.above += above[0] + above[1];
    for (; i < n; ++i) {
        sums.all += p[i];
        if (l[i] > gate) {
            sums.above += p[i];
            ++count;
        }
    }
    sums.count += count;
}

// The sums of slots startSlot .. startSlot + count - 1, wrapping: the ring's two pieces.
GateSums GatedSums(const float* powers, const float* loudness, LONG H, LONG first, LONG count,
                   float gate) {
    GateSums sums;
    const LONG head = std::min(count, H - first);
    AddGatedSpan(powers, loudness, first, head, gate, sums);
    if (count > head)
        AddGatedSpan(powers, loudness, 0, count - head, gate, sums);
    return sums;
}

}  // namespace

float GatedLoudness(const float* powers, const float* loudness, LONG H, LONG startSlot,
                    LONG endSlot) {
    const LONG count = Wrap(endSlot - startSlot, H) + 1;
    const LONG first = Wrap(startSlot, H);
    // Each pass sums the span's two pieces of the ring side by side; the sums may differ from
    // adding slot after slot by double rounding.
    const GateSums absolute = GatedSums(powers, loudness, H, first, count, kAbsoluteGate);
    if (absolute.count == 0)
        return PowerToDb(absolute.all / count);
    const float relativeGate = PowerToDb(absolute.above / absolute.count) + kRelativeGate;
    const GateSums relative = GatedSums(powers, loudness, H, first, count, relativeGate);
    return relative.count > 0 ? PowerToDb(relative.above / relative.count)
                              : PowerToDb(absolute.all / count);
}
