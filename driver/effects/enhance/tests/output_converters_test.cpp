// The output chain's 4x interpolator, 6:1 decimator and 16-bit dither.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "driver/effects/enhance/decimator_6x.h"
#include "driver/effects/enhance/interpolator_4x.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/tpdf_dither.h"
#include "platform/dsp/polyphase_sum.h"
#include "platform/kernel/crt.h"

namespace {

using Signal = std::vector<float>;

// Runs the interpolator over whole 128-sample blocks.
Signal Interpolate(CInterpolator4x& interpolator, const Signal& in) {
    Signal out(in.size() * 4);
    for (size_t at = 0; at < in.size(); at += CInterpolator4x::kInput)
        interpolator.Process(in.data() + at, out.data() + 4 * at);
    return out;
}

}  // namespace

TEST(Interpolator4x, ImpulseResponseIsTheFourPhasesInterleaved) {
    CInterpolator4x interpolator;
    Signal impulse(256, 0.0f);
    impulse[0] = 1.0f;
    const Signal out = Interpolate(interpolator, impulse);
    // The figures around the delayed impulse.
    const float centre[7] = {0.29689336f, 0.63358325f, 0.89924103f, 1.0f,
                             0.89924103f, 0.63358325f, 0.29689336f};
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(out[61 + k], centre[k]) << 61 + k;
    // Output 4i + p is tap 31 - i of phase p.
    for (int p = 0; p < 4; ++p) {
        const float* taps = CInterpolator4x::Phase(p);
        for (int i = 0; i < 32; ++i)
            EXPECT_EQ(out[4 * i + p], taps[31 - i]) << "phase " << p << " i " << i;
    }
    for (size_t i = 4 * 32; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0.0f) << i;
    // Phase 2 is symmetric, phase 3 is phase 1 reversed, and every phase has unit DC gain.
    for (int k = 0; k < 32; ++k) {
        EXPECT_EQ(CInterpolator4x::Phase(2)[k], CInterpolator4x::Phase(2)[31 - k]);
        EXPECT_EQ(CInterpolator4x::Phase(3)[k], CInterpolator4x::Phase(1)[31 - k]);
    }
    for (int p = 0; p < 4; ++p) {
        double sum = 0.0;
        for (int k = 0; k < 32; ++k)
            sum += CInterpolator4x::Phase(p)[k];
        EXPECT_NEAR(sum, 1.0, 2e-6) << p;
    }
    EXPECT_EQ(CInterpolator4x::Phase(4), nullptr);
}

TEST(Interpolator4x, HistoryCarriesAcrossBlocks) {
    // An impulse late in one block rings into the next exactly as in one long run.
    Signal in(384, 0.0f);
    in[120] = 1.0f;
    in[200] = -0.5f;
    CInterpolator4x interpolator;
    const Signal out = Interpolate(interpolator, in);
    for (size_t i = 0; i < out.size(); ++i) {
        const long inputIndex = static_cast<long>(i / 4);
        const int p = static_cast<int>(i % 4);
        float expected = 0.0f;
        for (int j = 0; j < 32; ++j) {
            const long source = inputIndex - 31 + j;
            if (source >= 0)
                expected += CInterpolator4x::Phase(p)[j] * in[source];
        }
        ASSERT_NEAR(out[i], expected, 1e-6f) << i;
    }
}

// The interpolator works several inputs side by side; each output must still be the plain sum
// over the taps in tap order, bit for bit, as the engine's output has always been.
TEST(Interpolator4x, EveryOutputIsThePlainTapSumToTheBit) {
    const size_t blocks = 5;
    Signal in(blocks * CInterpolator4x::kInput);
    uint32_t state = 12345;
    for (float& x : in) {
        state = state * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(state) >> 8);  // 24-bit noise
    }
    CInterpolator4x interpolator;
    const Signal out = Interpolate(interpolator, in);
    // The input behind 31 zeros of history, as the interpolator holds it.
    Signal padded(CInterpolator4x::kHistory, 0.0f);
    padded.insert(padded.end(), in.begin(), in.end());
    for (size_t i = 0; i < in.size(); ++i) {
        const float* w = padded.data() + i;
        ASSERT_EQ(out[4 * i], w[15]) << i;
        for (int p = 1; p < 4; ++p) {
            float sum = 0.0f;
            for (int j = 0; j < CInterpolator4x::kTaps; ++j)
                sum += CInterpolator4x::Phase(p)[j] * w[j];
            ASSERT_EQ(out[4 * i + p], sum) << "input " << i << " phase " << p;
        }
    }
}

TEST(Interpolator4x, ConstantInputSettlesOnAllFourPhases) {
    CInterpolator4x interpolator;
    const Signal out = Interpolate(interpolator, Signal(256, 1000.0f));
    for (size_t i = 512; i < out.size(); ++i)
        ASSERT_NEAR(out[i], 1000.0f, 2e-3f) << i;
}

TEST(Decimator6x, OutputCountsFollowThePhaseCarriedAcrossCalls) {
    CDecimator6x decimator;
    Signal in(128, 0.0f), out(32);
    const LONG counts[6] = {21, 21, 22, 21, 21, 22};
    const ULONG phases[6] = {2, 4, 0, 2, 4, 0};
    for (int block = 0; block < 6; ++block) {
        EXPECT_EQ(decimator.Process(in.data(), out.data(), 128), counts[block]) << block;
        EXPECT_EQ(decimator.GetPhase(), phases[block]) << block;
    }
    // Odd call sizes and empty calls keep the count: 6 inputs, one output, wherever they fall.
    CDecimator6x odd;
    LONG total = 0;
    for (LONG n : {5, 1, 0, 7, 11, 0, 12})
        total += odd.Process(in.data(), out.data(), n);
    EXPECT_EQ(total, 6);
    EXPECT_EQ(odd.GetPhase(), 0u);
}

TEST(Decimator6x, ImpulsesAtEachPhaseGiveBackEveryTap) {
    const float* d = CDecimator6x::Taps();
    // The table: symmetric about tap 35, zero at every sixth tap from the centre and at the end.
    for (int k = 0; k <= 70; ++k)
        EXPECT_EQ(d[k], d[70 - k]) << k;
    for (int k = 5; k <= 70; k += 6) {
        if (k == 35)
            continue;  // the centre tap
        EXPECT_EQ(d[k], 0.0f) << k;
    }
    EXPECT_EQ(d[71], 0.0f);
    EXPECT_EQ(d[35], 0.16666667f);
    double dc = 0.0;
    for (int k = 0; k < 72; ++k)
        dc += d[k];
    EXPECT_NEAR(dc, 0.9995, 1e-4);

    // An impulse at input s reaches output m (computed at input 6m + 5) through tap 6m + 5 - s.
    for (int s = 0; s < 6; ++s) {
        CDecimator6x decimator;
        Signal in(96, 0.0f), out(16, -1.0f);
        in[s] = 1.0f;
        ASSERT_EQ(decimator.Process(in.data(), out.data(), 96), 16);
        for (int m = 0; m < 16; ++m) {
            const int tap = 6 * m + 5 - s;
            EXPECT_EQ(out[m], tap < 72 ? d[tap] : 0.0f) << "impulse " << s << " output " << m;
        }
    }
}

TEST(Decimator6x, NoiseInPiecesOfAnySizeIsThePlainSumToTheBit) {
    // Each output is the sum of tap k times the sample k back, added from tap 0 up, whatever
    // the call sizes (vectors of outputs, the rest one at a time, pieces longer than a chunk).
    const float* d = CDecimator6x::Taps();
    const size_t total = 2400;
    Signal in(total);
    ULONG seed = 11;
    for (float& v : in) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<float>(static_cast<LONG>(seed >> 8) % 65536 - 32768) * 0.37f;
    }
    // On every path of the polyphase sums that this processor has.
    for (const size_t width : {size_t{1}, size_t{4}, size_t{8}, size_t{16}})
        for (const std::vector<LONG>& pieces :
             {std::vector<LONG>{128}, std::vector<LONG>{1, 5, 23, 24, 25, 7, 300, 61},
              std::vector<LONG>{600, 6, 17}}) {
            const size_t previous = plat::LimitPolyphaseSumWidth(width);
            const bool available = plat::PolyphaseSumWidth() == width;
            if (!available) {
                plat::LimitPolyphaseSumWidth(previous);
                continue;
            }
            CDecimator6x decimator;
            Signal out;
            size_t at = 0;
            while (at < total) {
                for (LONG n : pieces) {
                    const LONG take = std::min<LONG>(n, static_cast<LONG>(total - at));
                    Signal piece(static_cast<size_t>(take) / 6 + 2);
                    const LONG made = decimator.Process(in.data() + at, piece.data(), take);
                    out.insert(out.end(), piece.begin(), piece.begin() + made);
                    at += static_cast<size_t>(take);
                }
            }
            plat::LimitPolyphaseSumWidth(previous);
            ASSERT_EQ(out.size(), total / 6);
            for (size_t m = 0; m < out.size(); ++m) {
                const LONG newest = static_cast<LONG>(6 * m + 5);
                float y = 0.0f;
                for (LONG k = 0; k < CDecimator6x::kTaps; ++k)
                    y += d[k] * (newest - k >= 0 ? in[static_cast<size_t>(newest - k)] : 0.0f);
                ASSERT_EQ(std::memcmp(&out[m], &y, sizeof(y)), 0)
                    << "output " << m << " with pieces of " << pieces[0] << ", width " << width;
            }
        }
}

TEST(Decimator6x, RingWrapsWithoutLosingHistory) {
    // Past 256 inputs the ring position wraps; a constant keeps its steady output.
    CDecimator6x decimator;
    Signal in(1200, 2.0f), out(200);
    const LONG n = decimator.Process(in.data(), out.data(), 1200);
    ASSERT_EQ(n, 200);
    for (LONG m = 12; m < n; ++m)
        ASSERT_NEAR(out[m], 2.0f * 0.9995f, 2e-4f) << m;
}

TEST(TpdfDither, FollowsTheRuntimeRandomSequence) {
    // With the runtime seeded at 1 the draws are 41, 18467, 6334, 26500, 19169, 15724, 11478,
    // 29358, 26962, 24464: noise -56, 0, 8, 31, 72 in 24-bit units. Silence becomes -1 (the
    // floor of -56), then the carried error of -256 lifts the next sample to +1.
    srand(1);
    CTpdfDither dither;
    Signal samples(5, 0.0f);
    dither.Process(samples.data(), samples.data(), 5);
    EXPECT_EQ(samples, (Signal{-1, 1, 0, 0, 0}));
    EXPECT_EQ(dither.GetError(), 0);

    // Input in 16-bit scale with fractions: 100.5 is 25728 units.
    srand(1);
    CTpdfDither second;
    Signal in = {100.5f, 100.5f, -3.25f};
    Signal out(3);
    second.Process(in.data(), out.data(), 3);
    // 25728 - 56 = 25672 -> 25600 (e -128); 25856 + 0 -> 25856 (e 0); -832 + 8 -> -1024 (e -192).
    EXPECT_EQ(out, (Signal{100, 101, -4}));
    EXPECT_EQ(second.GetError(), -192);
}

TEST(TpdfDither, LimitsToSixteenBitsWithTheErrorTakenBeforeTheLimit) {
    struct Case {
        float in;
        float out;
    };
    const Case cases[] = {
        {40000.0f, 32767.0f},
        {-40000.0f, -32768.0f},
        {1.0e30f, 32767.0f},
        {-std::numeric_limits<float>::infinity(), -32768.0f},
    };
    for (const Case& c : cases) {
        srand(7);
        CTpdfDither dither;
        Signal s = {c.in};
        dither.Process(s.data(), s.data(), 1);
        EXPECT_EQ(s[0], c.out) << c.in;
        // The error is the quantisation step's, not the distance to the limit.
        EXPECT_GE(dither.GetError(), -256) << c.in;
        EXPECT_LE(dither.GetError(), 255) << c.in;
    }
    // Whatever comes in, whole numbers within 16 bits come out.
    srand(3);
    CTpdfDither dither;
    Signal wild = {std::numeric_limits<float>::quiet_NaN(),
                   32767.9f,
                   -32768.9f,
                   0.49f,
                   -0.49f,
                   12345.678f,
                   3e9f};
    Signal out(wild.size());
    dither.Process(wild.data(), out.data(), static_cast<LONG>(wild.size()));
    for (float v : out) {
        EXPECT_EQ(v, std::trunc(v));
        EXPECT_GE(v, -32768.0f);
        EXPECT_LE(v, 32767.0f);
    }
}

TEST(TpdfDither, ProcessesOnlyTheSamplesItIsGiven) {
    // A 21-sample block at 8 kHz draws 42 numbers and leaves the rest of the buffer alone.
    srand(1);
    CTpdfDither dither;
    Signal buffer(512, 0.25f);
    dither.Process(buffer.data(), buffer.data(), 21);
    for (size_t i = 21; i < buffer.size(); ++i)
        ASSERT_EQ(buffer[i], 0.25f) << i;
    const int next = rand();
    srand(1);
    for (int i = 0; i < 42; ++i)
        rand();
    EXPECT_EQ(next, rand());
    // Zero and negative counts change nothing.
    const LONG error = dither.GetError();
    dither.Process(buffer.data(), buffer.data(), 0);
    dither.Process(buffer.data(), buffer.data(), -4);
    EXPECT_EQ(dither.GetError(), error);
}

TEST(TpdfDither, ErrorFeedbackKeepsTheAverageOfAFractionalLevel) {
    // Flooring alone would turn 0.3 into 0; the carried error makes the output average 0.3.
    srand(11);
    CTpdfDither dither;
    Signal s(4096, 0.3f);
    dither.Process(s.data(), s.data(), 4096);
    double sum = 0.0;
    for (float v : s)
        sum += v;
    EXPECT_NEAR(sum / 4096.0, 0.3, 0.01);
}

namespace {

// Level of a tone of `hertz` in x (at `rate`) over its second half, relative to `amplitude`.
double LevelDb(const std::vector<float>& x, double hertz, double rate, double amplitude) {
    return enhance_test::Db(enhance_test::ToneLevel(x, hertz, rate, x.size() / 2, x.size() / 2) /
                            amplitude);
}

}  // namespace

TEST(OutputConverters, DecimatorResponseAtFortyEightKilohertz) {
    // Tones at 48 kHz through the 6:1 decimator: the pass band up to about 3.5 kHz, what lies
    // above 4 kHz folded back at least 40 dB down.
    struct Case {
        double hertz;   // at 48 kHz
        double seenAt;  // where it lands at 8 kHz
        double low;
        double high;
    };
    const Case cases[] = {{1000, 1000, -0.1, 0.1},
                          {2500, 2500, -0.6, 0.1},
                          {3500, 3500, -2.0, -0.8},
                          {5000, 3000, -200.0, -40.0},
                          {7000, 1000, -200.0, -60.0}};
    for (const Case& c : cases) {
        const std::vector<float> in = enhance_test::Tone(c.hertz, 48000, 128 * 300, 10000.0);
        CDecimator6x decimator;
        std::vector<float> out;
        std::vector<float> block(32);
        for (size_t at = 0; at < in.size(); at += 128) {
            const LONG n = decimator.Process(in.data() + at, block.data(), 128);
            out.insert(out.end(), block.begin(), block.begin() + n);
        }
        const double db = LevelDb(out, c.seenAt, 8000, 10000.0);
        EXPECT_GE(db, c.low) << c.hertz;
        EXPECT_LE(db, c.high) << c.hertz;
    }
}

TEST(OutputConverters, InterpolatorKeepsTheBandAndRemovesItsImages) {
    // A 48 kHz tone raised to 192 kHz: the tone keeps its level, its images around 48 and
    // 96 kHz are far down.
    for (double hertz : {1000.0, 5000.0, 15000.0}) {
        const std::vector<float> in = enhance_test::Tone(hertz, 48000, 128 * 100, 10000.0);
        CInterpolator4x interpolator;
        std::vector<float> out(in.size() * 4);
        for (size_t at = 0; at < in.size(); at += 128)
            interpolator.Process(in.data() + at, out.data() + 4 * at);
        EXPECT_NEAR(LevelDb(out, hertz, 192000, 10000.0), 0.0, 0.1) << hertz;
        for (double image : {48000.0 - hertz, 48000.0 + hertz, 96000.0 - hertz})
            EXPECT_LT(LevelDb(out, image, 192000, 10000.0), -50.0) << hertz << " image " << image;
    }
}
