// The FIR primitives against plain convolution, and the conversions' scaling, rounding and
// saturation.
#include <gtest/gtest.h>
#include <algorithm>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/dsp/ipp_convert.h"
#include "platform/dsp/ipp_fir.h"

namespace {

// Steps a linear congruential generator that wraps modulo 2^32, so a given seed repeats the same
// samples on each run. Shifting the signed value right by 8 leaves 24 bits, which a float holds
// exactly, and dividing by 2^23 puts them in [-1, 1).
std::vector<float> Noise(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    for (auto& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = float(int32_t(seed) >> 8) / float(1 << 23);
    }
    return v;
}

// Up-sample by inserting zeros, convolve, keep every down-th sample from `downPhase`.
std::vector<double> Reference(const std::vector<float>& x, const std::vector<float>& h, int up,
                              int down, int downPhase) {
    // No gain makes up for the inserted zeros. With up 3, down 2, phase 1 and 600 inputs, u holds
    // 1800 values and t runs 1, 3, 5 and so on, giving 900 outputs.
    std::vector<double> u(x.size() * up, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        u[i * up] = x[i];
    std::vector<double> y;
    for (size_t t = downPhase; t < u.size(); t += down) {
        double acc = 0;
        // The bound k <= t treats samples before the start as zero, which matches a filter
        // initialised with a null delay line.
        for (size_t k = 0; k < h.size() && k <= t; ++k)
            acc += double(h[k]) * u[t - k];
        y.push_back(acc);
    }
    return y;
}

TEST(IppFirMR, MatchesUpSampleConvolveDownSampleAcrossCalls) {
    struct Case {
        int taps, up, down, downPhase;
    };
    // The cases cover pure up-sampling, pure down-sampling, a mixed 3/2 ratio, a 1/1 filter and
    // non-zero down phases. The tap counts 31 and 5 are not multiples of their up or down factors
    // 2 and 3.
    const Case cases[] = {{66, 2, 1, 0}, {66, 1, 2, 0}, {132, 4, 1, 0}, {132, 1, 4, 0},
                          {31, 3, 2, 1}, {7, 1, 1, 0},  {5, 1, 3, 2}};
    for (const auto& c : cases) {
        const auto taps = Noise(size_t(c.taps), 7);
        // One iteration reads down inputs and writes up outputs, so 300 iterations need these
        // input and output sizes.
        const auto input = Noise(size_t(c.down) * 300, 99);
        int bytes = 0;
        ASSERT_EQ(ippsFIRMRGetStateSize_32f(c.taps, c.up, c.down, &bytes), ippStsNoErr);
        // The 3 spare bytes leave the full requested size after the pointer is moved on by 3.
        std::vector<Ipp8u> work(size_t(bytes) + 3);
        IppsFIRState_32f* state = nullptr;
        // An unaligned work buffer must do as well as an aligned one.
        ASSERT_EQ(ippsFIRMRInit_32f(&state, taps.data(), c.taps, c.up, 0, c.down, c.downPhase,
                                    nullptr, work.data() + 3),
                  ippStsNoErr);
        std::vector<float> output(size_t(c.up) * 300);
        // Iterations in uneven slices, so state carries between calls.
        int done = 0;
        // The slices add up to 300. For the 3/2 case, the third slice starts after 8 iterations,
        // at input 16 and output 24.
        for (int slice : {1, 7, 50, 242}) {
            ASSERT_EQ(ippsFIR_32f(input.data() + done * c.down, output.data() + done * c.up, slice,
                                  state),
                      ippStsNoErr);
            done += slice;
        }
        const auto expected = Reference(input, taps, c.up, c.down, c.downPhase);
        ASSERT_EQ(expected.size(), output.size());
        // The reference sums in double and the filter returns floats, so they are compared within
        // a tolerance and not bit for bit.
        for (size_t i = 0; i < output.size(); ++i)
            ASSERT_NEAR(output[i], expected[i], 1e-5)
                << c.taps << " " << c.up << "/" << c.down << " at " << i;
    }
}

TEST(IppFirMR, RefusesBadArguments) {
    int bytes = 0;
    EXPECT_EQ(ippsFIRMRGetStateSize_32f(0, 2, 1, &bytes), ippStsSizeErr);
    EXPECT_EQ(ippsFIRMRGetStateSize_32f(8, 0, 1, &bytes), ippStsSizeErr);
    EXPECT_EQ(ippsFIRMRGetStateSize_32f(8, 2, 1, nullptr), ippStsNullPtrErr);
    const float taps[4] = {1, 0, 0, 0};
    std::vector<Ipp8u> work(4096);
    IppsFIRState_32f* state = nullptr;
    // The up phase must be below the up factor: with a factor of 2, phases 0 and 1 exist and 2 is
    // refused.
    EXPECT_EQ(ippsFIRMRInit_32f(&state, taps, 4, 2, 2, 1, 0, nullptr, work.data()), ippStsSizeErr);
    EXPECT_EQ(ippsFIRMRInit_32f(&state, nullptr, 4, 2, 0, 1, 0, nullptr, work.data()),
              ippStsNullPtrErr);
    // Neither refused call may have written the state pointer.
    EXPECT_EQ(state, nullptr);
}

TEST(IppFirOne, MatchesConvolutionOverItsDelayLine) {
    const auto taps = Noise(24, 3);
    const auto input = Noise(100, 4);
    // The delay line has two slots per tap, 48 for 24 taps. It starts at zero so that samples
    // before the first count as silence, as the k <= n bound below assumes.
    std::vector<float> delay(48, 0.0f);
    int index = 0;
    for (size_t n = 0; n < input.size(); ++n) {
        float y = 0;
        ASSERT_EQ(ippsFIROne_Direct_32f(input[n], &y, taps.data(), 24, delay.data(), &index),
                  ippStsNoErr);
        double expected = 0;
        for (size_t k = 0; k < 24 && k <= n; ++k)
            expected += double(taps[k]) * input[n - k];
        ASSERT_NEAR(y, expected, 1e-5) << n;
        // The index moves on by one per sample and wraps at the tap count: it is 23 after the 23rd
        // sample and 0 after the 24th.
        EXPECT_EQ(index, int((n + 1) % 24));
    }
    float y = 0;
    // Valid indices run from 0 to 23, so an index equal to the tap count must be refused.
    index = 24;
    EXPECT_EQ(ippsFIROne_Direct_32f(1, &y, taps.data(), 24, delay.data(), &index), ippStsSizeErr);
}

TEST(IppConvert, ScalesRoundsAndSaturates) {
    // A scale factor of -15 multiplies by 2^15. So 0.5 becomes 16384, 1.5 would be 49152 and is
    // held at 32767, and 0.0000305 becomes about 0.9994, which truncates to 0 but rounds to 1.
    const float in[] = {0.5f, -0.5f, 0.99999f, 1.5f, -1.5f, 0.0000305f, -0.0000305f};
    Ipp16s s16[7];
    ASSERT_EQ(ippsConvert_32f16s_Sfs(in, s16, 7, ippRndZero, -15), ippStsNoErr);
    const Ipp16s expectedZero[] = {16384, -16384, 32767, 32767, -32768, 0, 0};
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(s16[i], expectedZero[i]) << i;
    ASSERT_EQ(ippsConvert_32f16s_Sfs(in, s16, 7, ippRndNear, -15), ippStsNoErr);
    EXPECT_EQ(s16[5], 1);
    EXPECT_EQ(s16[6], -1);

    Ipp32s s32[7];
    ippsConvert_32f32s_Sfs(in, s32, 7, ippRndZero, -31);
    EXPECT_EQ(s32[3], INT32_MAX);
    EXPECT_EQ(s32[4], INT32_MIN);
    EXPECT_EQ(s32[0], 1 << 30);

    // Each 24-bit sample takes three packed bytes. The test reads them back through the opposite
    // conversion, so it does not depend on their byte order.
    Ipp8u s24[7 * 3];
    ippsConvert_32f24s_Sfs(in, s24, 7, ippRndZero, -23);
    float back[7];
    ippsConvert_24s32f_Sfs(s24, back, 7, 23);
    EXPECT_EQ(back[0], 0.5f);
    EXPECT_EQ(back[1], -0.5f);
    // 1.5 saturates to 8388607, the largest 24-bit value, so it comes back just under 1. The
    // negative side reaches -8388608 and comes back as exactly -1.
    EXPECT_FLOAT_EQ(back[3], 8388607.0f / 8388608.0f);
    EXPECT_EQ(back[4], -1.0f);

    const Ipp16s ints[] = {-32768, 32767, 1};
    float f[3];
    ippsConvert_16s32f_Sfs(ints, f, 3, 15);
    EXPECT_EQ(f[0], -1.0f);
    EXPECT_EQ(f[2], 1.0f / 32768);
    EXPECT_EQ(ippsConvert_16s32f_Sfs(ints, nullptr, 3, 15), ippStsNullPtrErr);
    EXPECT_EQ(ippsConvert_16s32f_Sfs(ints, f, 0, 15), ippStsSizeErr);
}

// The 16-bit conversions and the stereo (de)interleave work several samples at a time; they give
// exactly what the one-sample forms give, computed here in double: every length up to 40 (so
// each tail is met), with values at and past full scale, infinities and NaN.
TEST(IppConvert, ManySamplesAtOnceAsOneAtATime) {
    std::vector<float> floats = Noise(40, 5);
    // Twelve values written at indices 1, 4, 7 up to 34. The step of 3 shares no factor with 4 or
    // 8, so the edge values reach each position within a group of that size.
    const float edges[] = {
        1.0f,      -1.0f, 0.99999994f, -1.0000001f,          3e38f,           -3e38f, INFINITY,
        -INFINITY, NAN,   1e-40f,      -0.49999997f / 32768, 32767.5f / 32768};
    for (size_t i = 0; i < std::size(edges); ++i)
        floats[3 * i + 1] = edges[i];
    std::vector<Ipp16s> ints(40);
    for (size_t i = 0; i < ints.size(); ++i) {
        // The edge values (infinities, NaN, 3e38) are out of any integer's range: held in it, so
        // that making the inputs is itself defined.
        const double scaled =
            std::isfinite(floats[i]) ? std::clamp(double(floats[i]) * 40000.0, -1e9, 1e9) : 0.0;
        // Halving and doubling makes the value even; odd indices then add -32768 / 7 = -4681,
        // which makes theirs odd. The narrowing cast folds larger values into 16 bits.
        ints[i] = Ipp16s(int32_t(scaled) / 2 * 2 + (i % 2 ? -32768 : 0) / 7);
    }
    // Both ends of the 16-bit range are put in by hand, since the generated values need not hit
    // them.
    ints[0] = -32768;
    ints[1] = 32767;
    for (int len = 1; len <= 40; ++len) {
        const auto n = static_cast<size_t>(len);
        std::vector<Ipp16s> got16(n);
        ASSERT_EQ(ippsConvert_32f16s_Sfs(floats.data(), got16.data(), len, ippRndZero, -15),
                  ippStsNoErr);
        std::vector<float> gotFloat(n);
        ASSERT_EQ(ippsConvert_16s32f_Sfs(ints.data(), gotFloat.data(), len, 15), ippStsNoErr);
        for (int i = 0; i < len; ++i) {
            const double v = double(floats[size_t(i)]) * 32768.0;
            // NaN is tested first because its comparisons are all false: it would otherwise reach
            // the integer cast, which is undefined for it. The limit at 32767 also catches 32767.5
            // before truncation.
            const Ipp16s want = std::isnan(v)   ? 0
                                : v <= -32768.0 ? -32768
                                : v >= 32767.0  ? 32767
                                                : Ipp16s(std::trunc(v));
            ASSERT_EQ(got16[size_t(i)], want) << len << " at " << i;
            // Exact equality holds because a 16-bit integer divided by a power of two fits a float
            // without rounding.
            ASSERT_EQ(gotFloat[size_t(i)], float(double(ints[size_t(i)]) / 32768.0))
                << len << " at " << i;
        }
        std::vector<float> left(n), right(n);
        float* planes[] = {left.data(), right.data()};
        // Seeding by the length gives each pass different samples, so results left over from a
        // shorter pass could not match.
        const auto flat = Noise(2 * n, unsigned(len));
        ASSERT_EQ(ippsDeinterleave_32f(flat.data(), 2, len, planes), ippStsNoErr);
        std::vector<float> back(2 * n);
        ASSERT_EQ(ippsInterleave_32f(planes, 2, len, back.data()), ippStsNoErr);
        for (int i = 0; i < len; ++i) {
            ASSERT_EQ(left[size_t(i)], flat[size_t(2 * i)]);
            ASSERT_EQ(right[size_t(i)], flat[size_t(2 * i + 1)]);
        }
        ASSERT_EQ(back, flat);
    }
}

TEST(IppConvert, InterleaveAndDeinterleaveAreInverse) {
    const auto flat = Noise(3 * 5, 1);
    std::vector<float> a(5), b(5), c(5);
    float* planes[] = {a.data(), b.data(), c.data()};
    ASSERT_EQ(ippsDeinterleave_32f(flat.data(), 3, 5, planes), ippStsNoErr);
    // Channel 1 of frame 2 sits at flat index 2 * 3 + 1 = 7. This pins the layout itself, which
    // the round trip alone would not: two functions sharing a wrong order would still undo each
    // other.
    EXPECT_EQ(b[2], flat[2 * 3 + 1]);
    std::vector<float> again(15);
    ASSERT_EQ(ippsInterleave_32f(planes, 3, 5, again.data()), ippStsNoErr);
    EXPECT_EQ(again, flat);
}

}  // namespace
