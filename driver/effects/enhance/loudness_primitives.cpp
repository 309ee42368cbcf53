/*
 * Measures signal level and loudness from filtered samples and rings of past frames.
 * MakeSectionForRate turns the 48 kHz coefficient tables into sections for the running rate, and
 * ProcessBiquad or WeightAndSplit runs such sections over a block, leaving s1 and s2 in them so
 * that the next block continues the same signal. SumOfSquares gives a block's energy and PowerToDb
 * turns a power into decibels. The remaining functions only read rings that the caller fills:
 * low-energy share, slope and gated loudness, with Wrap bringing slot numbers into range.
 */
#include "driver/effects/enhance/loudness_primitives.h"

#include <algorithm>
#include <cmath>

#include "driver/effects/enhance/float_lanes.h"
#include "driver/effects/enhance/loudness_split_passes.h"

#include "platform/kernel/debug.h"

namespace {

constexpr double kPowerFloor = 2.220446e-16;
// Energies are raised to this before the low-energy comparison, so that a silent frame does
// not count as "low" against a silent window.
constexpr float kEnergyFloor = 3.1622776e-8f;  // 10^-7.5
constexpr float kAbsoluteGate = -70.0f;
constexpr float kRelativeGate = -8.0f;

// The remainder takes the sign of slot, so a negative one is lifted by H: with H = 8, slot -1
// gives -1 and then 7. H must be above zero.
LONG Wrap(LONG slot, LONG H) {
    slot %= H;
    return slot < 0 ? slot + H : slot;
}

}  // namespace

// The numerator and the denominator (with a0 = 1) both sum to 0.0418215 here, so the gain at DC is
// one.
const KWeightingDesign kKWeightingStage1 = {
    {1.53512485958697f, -2.69169618940638f, 1.19839281085285f},
    {-1.69065929318241f, 0.73248077421585f}};
// 1 - 2 + 1 = 0, so this stage blocks DC completely.
const KWeightingDesign kKWeightingStage2 = {{1.0f, -2.0f, 1.0f},
                                            {-1.99004745483398f, 0.99007225036621f}};

// Each numerator sums to 1 + a1 + a2, which makes the gain at DC one: for the first, 4 *
// 0.0039161267 = 0.0156645 = 1 - 1.8153411 + 0.8310056.
const KWeightingDesign kBandSplitLowPass[kBandSplitCorners] = {
    {{0.0039161267f, 2.0f * 0.0039161267f, 0.0039161267f}, {-1.8153411f, 0.8310056f}},
    {{0.0144014405f, 2.0f * 0.0144014405f, 0.0144014405f}, {-1.6329932f, 0.6905989f}},
    {{0.049489956f, 2.0f * 0.049489956f, 0.049489956f}, {-1.2796324f, 0.47759226f}}};
// The poles equal those of the low-pass with the same index; only the numerators differ, and they
// sum to zero at DC.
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
        // Needs s2 from the previous sample, so it must run before the next line replaces s2.
        s1 = b1 * x + s2 - a1 * y;
        s2 = b2 * x - a2 * y;
        out[i] = y;
    }
    section->s1 = s1;
    section->s2 = s2;
}

namespace {

// The sections as the plain form computes them, each product rounded before it is added.
struct PlainSectionSteps {
    [[gnu::always_inline]] static void Section(FloatLanes b0, FloatLanes b1, FloatLanes b2,
                                               FloatLanes a1, FloatLanes a2, FloatLanes s1,
                                               FloatLanes s2, FloatLanes x, FloatLanes& y,
                                               FloatLanes& nextS1, FloatLanes& nextS2) {
        y = b0 * x + s1;
        nextS1 = b1 * x + s2 - a1 * y;
        nextS2 = b2 * x - a2 * y;
    }
};

}  // namespace

void WeightAndSplit(float* x, float* const bands[4], LONG n, BiquadSection* const k[2],
                    BiquadSection* const split[6]) {
#if defined(__x86_64__) || defined(__i386__)
    // The check has to come at run time: the fused routine contains instructions that a processor
    // without them cannot execute. Fusing skips the rounding of a product, so the last bits of the
    // output can depend on the path taken.
    if (enhance::FusedArithmetic()) {
        WeightAndSplitFused(x, bands, n, k, split);
        return;
    }
#endif
    RunWeightAndSplit<PlainSectionSteps>(x, bands, n, k, split);
}

double SumOfSquares(const float* x, LONG n) {
    using DoubleLanes = double __attribute__((vector_size(16)));
    using FloatPair = float __attribute__((vector_size(8)));
    // Named running sums, so that they stay in registers.
    DoubleLanes s0 = {}, s1 = {};
    // Widens before squaring: the product of two 24-bit significands fits a double exactly, so
    // only the additions round. The builtin copy lets x + at have any float alignment.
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
    // The zero to three samples left over; for n = 7 the loop above takes 0 to 3 and this one 4 to
    // 6.
    for (; i < n; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return sum;
}

// Expects a stable section normalised to a0 = 1: then 1 + a1 + a2, 1 - a1 + a2 and 1 - a2 are all
// positive, so the square root and the divisions below are defined. The corner must also lie below
// half the target rate, or the tangent leaves its first branch.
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
    // Reduces to (1 + a1 + a2) / (1 - a1 + a2). The first band-split low-pass gives 0.0156645 /
    // 3.6463467 = 0.004296, so K = 0.06554, which is tan(pi * 1000 / 48000).
    const float kSquared = ((a2 + 1.0f) * (-a1 - 2.0f) - (1.0f - a2) * a1) / d0;
    const float kOverQ = ((1.0f - a2) * (a1 - 2.0f) - (a2 - 1.0f) * (-a1 - 2.0f)) / d0;
    const float a0 = 1.0f + kOverQ + kSquared;
    // vh is the section's gain at half the sample rate and vl its gain at DC; both survive the
    // move unchanged.
    const float vh = (b0 - b1 + b2) * a0 / 4.0f;
    const float vl = (b0 + b1 + b2) * a0 / (4.0f * kSquared);
    const float vb = (b0 - b2) * a0 / (2.0f * kOverQ);
    // Q does not depend on the rate, so it is taken out here and combined with the new K below.
    const float q = std::sqrt(kSquared) / kOverQ;
    // The same prototype, prewarped for the target rate.
    const float k = std::tan(std::atan(std::sqrt(kSquared)) * designRate / targetRate);
    const float kq = k / q;
    const float k2 = k * k;
    // Dividing everything by this keeps a0 at 1, which the section recurrences rely on.
    const float newA0 = 1.0f + kq + k2;
    *outA1 = 2.0f * (k2 - 1.0f) / newA0;
    *outA2 = (1.0f - kq + k2) / newA0;
    *outB0 = (vh + vb * kq + vl * k2) / newA0;
    *outB1 = 2.0f * (vl * k2 - vh) / newA0;
    *outB2 = (vh - vb * kq + vl * k2) / newA0;
}

// The 48 kHz rate takes the copying branch of ConvertBiquadRate, so the table values arrive
// without rounding. Note that the call passes the feedback pair before the b values.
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
    // Rejecting this also keeps the divisions by window valid. The ratio of -1 lies outside the
    // normal 0 to 1, so a caller can tell it from a result.
    if (window < 1) {
        DbgPrint("cb_STE2LER: Invalid LER window length: %d\n", window);
        return {-1.0f, 0.0f};
    }
    // The window's slots from the end backwards, stepping over the ring's start rather than
    // dividing per slot.
    const LONG last = Wrap(endSlot, H);
    // With H = 4, endSlot = 1 and window = 3 the slots are 1, 0, 3. A window longer than H goes
    // round again and counts slots repeatedly.
    const auto forEachSlot = [&](auto&& visit) {
        for (LONG k = 0, slot = last; k < window; ++k) {
            visit(energies[slot]);
            if (--slot < 0)
                slot = H - 1;
        }
    };
    // The mean uses the energies as stored; the floor applies only to the comparison below.
    // Energies 1, 0.1 and 1 give mean 0.7 and half 0.35, so one of three is low. In an all-zero
    // window half is 0 and nothing counts.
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

void cb_STE2LER4(const float* energies, LONG H, LONG endSlot, LONG window,
                 LowEnergyRatio (&ratios)[4]) {
    // Bad sizes go through the single-ring function, so each ring gets the same message and error
    // result as it would alone.
    if (H < 1 || window < 1) {
        for (LONG b = 0; b < 4; ++b)
            ratios[b] = cb_STE2LER(energies + static_cast<size_t>(b) * static_cast<size_t>(H), H,
                                   endSlot, window);
        return;
    }
    using FourDoubles = double __attribute__((vector_size(32)));
    const size_t ring = static_cast<size_t>(H);
    const auto slotsAt = [&](LONG slot) {
        return FloatLanes{energies[slot], energies[ring + slot], energies[2 * ring + slot],
                          energies[3 * ring + slot]};
    };
    // Each lane adds its ring's window from the end backwards, as one ring alone does.
    const LONG last = Wrap(endSlot, H);
    const auto forEachSlot = [&](auto&& visit) {
        for (LONG k = 0, slot = last; k < window; ++k) {
            visit(slotsAt(slot));
            if (--slot < 0)
                slot = H - 1;
        }
    };
    FourDoubles sum = {};
    forEachSlot([&](FloatLanes e) { sum += __builtin_convertvector(e, FourDoubles); });
    const FourDoubles means = sum / static_cast<double>(window);
    const FloatLanes mean = __builtin_convertvector(means, FloatLanes);
    const FloatLanes half = 0.5f * mean;
    LaneMask low = {};
    forEachSlot([&](FloatLanes e) {
        e = e < kEnergyFloor ? FloatLanes{} + kEnergyFloor : e;
        // A true comparison is -1 in its lane, so subtracting the mask adds one to that ring's
        // count.
        low -= e < half;
    });
    for (LONG b = 0; b < 4; ++b)
        ratios[b] = {static_cast<float>(low[b]) / static_cast<float>(window), mean[b]};
}

// The weights k sum to zero, so a constant level cancels. A history rising by 1 per slot with
// halfWidth 2 gives 10 / 10 * 2 = 2. A halfWidth of zero leaves squares at 0 and returns 0.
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
        // Selecting between doubles needs a mask with 64-bit lanes; converting the int lanes keeps
        // -1 as all ones.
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
    // The slots before the ring's end: with H = 8, first = 6 and count = 5, head is 2 (slots 6 and
    // 7) and the rest are 0 to 2. count must not exceed H.
    const LONG head = std::min(count, H - first);
    AddGatedSpan(powers, loudness, first, head, gate, sums);
    if (count > head)
        AddGatedSpan(powers, loudness, 0, count - head, gate, sums);
    return sums;
}

}  // namespace

float GatedLoudness(const float* powers, const float* loudness, LONG H, LONG startSlot,
                    LONG endSlot) {
    // Always 1 to H, as GatedSums needs: start 6 and end 2 with H = 8 give Wrap(-4) + 1 = 5. Equal
    // slots mean one slot, and an end just before the start means the whole ring.
    const LONG count = Wrap(endSlot - startSlot, H) + 1;
    const LONG first = Wrap(startSlot, H);
    // Each pass sums the span's two pieces of the ring side by side; the sums may differ from
    // adding slot after slot by double rounding.
    const GateSums absolute = GatedSums(powers, loudness, H, first, count, kAbsoluteGate);
    // Nothing passed the absolute gate, so there is no mean to set a relative one from, and
    // dividing by the count would be a division by zero.
    if (absolute.count == 0)
        return PowerToDb(absolute.all / count);
    // The mean is taken over powers and only then turned into decibels: a mean power of 0.01 is
    // -20 dB and sets the gate at -28 dB. The second pass tests against this gate alone.
    const float relativeGate = PowerToDb(absolute.above / absolute.count) + kRelativeGate;
    const GateSums relative = GatedSums(powers, loudness, H, first, count, relativeGate);
    return relative.count > 0 ? PowerToDb(relative.above / relative.count)
                              : PowerToDb(absolute.all / count);
}
