// Virtual bass: the wrapper as the render mixer runs it, both engines and their cores.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "driver/effects/enhance/float_lanes.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/tests/stage_fixture.h"
#include "driver/effects/enhance/virtual_bass.h"
#include "driver/effects/enhance/virtual_bass_engines.h"
#include "driver/engine/core/dsp_alloc.h"
#include "platform/dsp/ipp_fft.h"
#include "platform/kernel/pool.h"
#include "platform/testing/output_hash.h"

namespace {

using enhance_test::Db;
using enhance_test::Rms;
using enhance_test::Signal;
using enhance_test::Tone;
using enhance_test::ToneLevel;

constexpr LONG kBusBlock = 128;

class VirtualBassTest : public enhance_test::StageTest<IVirtualBass> {
protected:
    CVirtualBass* Make(ULONG rate, LONG channels) {
        Drop();
        CVirtualBass::Create(rate, channels, &stage);
        EXPECT_NE(stage, nullptr);
        return static_cast<CVirtualBass*>(stage);
    }
    void Run(std::vector<Signal>& x) { enhance_test::RunInPlace(stage, x, kBusBlock); }
};

// H(e^jw) of b and a (a[0] = 1) with `count` coefficients each.
double ResponseDb(const float* b, const float* a, int count, double hertz, double rate) {
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hertz / rate);
    std::complex<double> num = 0.0, den = 0.0, zk = 1.0;
    for (int k = 0; k < count; ++k, zk *= z1) {
        num += static_cast<double>(b[k]) * zk;
        den += static_cast<double>(a[k]) * zk;
    }
    return 20.0 * std::log10(std::abs(num / den));
}

}  // namespace

// The dry delay against a ring stepped sample by sample, over calls of uneven sizes that end
// anywhere in the ring, a retuned delay and no delay at all.
TEST(BassDryDelay, GivesTheInputDelayedSampleForSample) {
    struct Case {
        LONG capacity;
        LONG delays[2];  // before and after the retune half-way
    };
    const Case cases[] = {{1, {1, 1}}, {5, {3, 5}}, {64, {64, 17}}, {300, {257, 0}}, {8, {0, 8}}};
    const LONG calls[] = {1, 7, 128, 3, 64, 255, 2, 90};
    for (const Case& c : cases) {
        BassDryDelay delay;
        ASSERT_TRUE(delay.Init(c.capacity, c.delays[0]));
        std::vector<float> ring(size_t(c.delays[0]) + 1, 0.0f);
        size_t at = 0;
        float next = 1.0f;
        for (size_t call = 0; call < 2 * std::size(calls); ++call) {
            if (call == std::size(calls)) {
                delay.SetDelay(c.delays[1]);
                ring.assign(size_t(c.delays[1]) + 1, 0.0f);
                at = 0;
            }
            const LONG n = calls[call % std::size(calls)];
            std::vector<float> in(static_cast<size_t>(n)), want(static_cast<size_t>(n));
            std::vector<float> out(static_cast<size_t>(n), -1.0f);
            for (float& v : in)
                v = next++;
            for (size_t i = 0; i < in.size(); ++i) {
                ring[at] = in[i];
                at = (at + 1) % ring.size();
                want[i] = ring.size() == 1 ? in[i] : ring[at];
            }
            delay.Process(in.data(), out.data(), n);
            ASSERT_EQ(out, want) << "capacity " << c.capacity << ", call " << call;
        }
    }
}

// The bass of four to eight channels is measured on their halved sum, taken four frames at a time
// in vector lanes: every float is the frame-by-frame sum's, also for signed zeros, infinities,
// NaN and sums that round, at every block length.
TEST(VirtualBassMix, HalfSumInLanesIsTheFrameByFrameSum) {
    const float odd[] = {0.0f,
                         -0.0f,
                         1e-30f,
                         -1e-38f,
                         std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::quiet_NaN(),
                         3.0e38f,
                         0.1f,
                         16777217.0f};
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 9000.0f);
    for (const LONG channels : {4, 6, 8}) {
        for (const LONG frames : {1, 3, 4, 5, 64, 127, 128}) {
            std::vector<Signal> x(static_cast<size_t>(channels), Signal(size_t(frames)));
            std::vector<const float*> inputs;
            for (LONG c = 0; c < channels; ++c) {
                for (LONG i = 0; i < frames; ++i) {
                    const size_t pick = static_cast<size_t>(rng() % 40);
                    x[size_t(c)][size_t(i)] = pick < std::size(odd) ? odd[pick] : normal(rng);
                }
                inputs.push_back(x[size_t(c)].data());
            }
            Signal got(size_t(frames), -1.0f);
            enhance::HalfSum(inputs.data(), channels, got.data(), frames);
            for (LONG i = 0; i < frames; ++i) {
                float sum = 0.0f;
                for (LONG c = 0; c < channels; ++c)
                    sum += x[size_t(c)][size_t(i)];
                const float want = sum * 0.5f;
                const float have = got[size_t(i)];
                EXPECT_TRUE(std::memcmp(&want, &have, sizeof(float)) == 0 ||
                            (std::isnan(want) && std::isnan(have)))
                    << channels << " channels, " << frames << " frames, frame " << i << ": " << have
                    << " for " << want;
            }
        }
    }
}

TEST(VirtualBassDesign, ButterworthDesignReproducesTheGivenFilters) {
    // The anti-alias low-pass (third order, 1 kHz at 44.1 kHz) and the post low-pass (fourth
    // order, 800 Hz at 44.1 kHz, the same as 100 Hz at 5512.5 Hz) are given as coefficients: a
    // prewarped bilinear Butterworth design gives them to single precision.
    struct Case {
        LONG order;
        double corner, rate;
        std::vector<float> b, a;
    };
    const Case cases[] = {
        {3,
         1000,
         44100,
         {0.00031507315f, 0.0009452194f, 0.0009452194f, 0.00031507315f},
         {1.0f, -2.7152853f, 2.4696743f, -0.7518684f}},
        {4,
         800,
         44100,
         {9.127876e-06f, 3.6511505e-05f, 5.4767257e-05f, 3.6511505e-05f, 9.127876e-06f},
         {1.0f, -3.702232f, 5.15023f, -3.1901274f, 0.74227536f}},
        {4,
         100,
         5512.5,
         {9.127876e-06f, 3.6511505e-05f, 5.4767257e-05f, 3.6511505e-05f, 9.127876e-06f},
         {1.0f, -3.702232f, 5.15023f, -3.1901274f, 0.74227536f}},
    };
    for (const Case& c : cases) {
        float b[5], a[5];
        DesignButterworth(c.order, c.corner, c.rate, false, b, a);
        for (LONG k = 0; k <= c.order; ++k) {
            EXPECT_NEAR(b[k], c.b[static_cast<size_t>(k)],
                        std::abs(c.b[static_cast<size_t>(k)]) * 2e-5)
                << c.order << " " << c.corner << " b" << k;
            EXPECT_NEAR(a[k], c.a[static_cast<size_t>(k)],
                        std::abs(c.a[static_cast<size_t>(k)]) * 2e-6)
                << c.order << " " << c.corner << " a" << k;
        }
    }
    // High-passes of every order as the generators use them (100 Hz at the decimated rate):
    // -3.01 dB at the corner, flat far above, and the Butterworth slope an octave below (within
    // what single-precision coefficients of a corner this low allow).
    for (LONG order = 1; order <= 4; ++order) {
        float b[5], a[5];
        DesignButterworth(order, 100, 5512.5, true, b, a);
        EXPECT_NEAR(ResponseDb(b, a, order + 1, 100, 5512.5), -3.0103, 0.03) << order;
        EXPECT_NEAR(ResponseDb(b, a, order + 1, 1500, 5512.5), 0.0, 0.02) << order;
        const double octaveBelow = -10.0 * std::log10(1.0 + std::pow(2.0, 2.0 * order));
        EXPECT_NEAR(ResponseDb(b, a, order + 1, 50, 5512.5), octaveBelow, 0.3) << order;
    }
}

TEST(VirtualBassCoreA, FrequencySetsDelaysAndPostFilters) {
    struct Case {
        ULONG rate;
        float hertz;
        LONG set, dryDelay, secondDelay, postOrder;
    };
    const Case cases[] = {
        {44100, 100, 100, 184, 0, 0},  {48000, 150, 150, 160, 0, 0},  {48000, 200, 200, 290, 90, 0},
        {44100, 300, 300, 270, 90, 2}, {48000, 400, 400, 240, 90, 2}, {32000, 100, 100, 104, 0, 0},
        {32000, 150, 150, 120, 0, 0},  {32000, 200, 200, 180, 30, 0}, {32000, 300, 300, 150, 10, 2},
        {32000, 400, 400, 140, 0, 2},
    };
    for (const Case& c : cases) {
        auto* core =
            new (DspAlloc(sizeof(CVirtualBassCoreA))) CVirtualBassCoreA(c.rate, 2, 2, 32768.0f);
        core->SetFrequency(c.hertz);
        EXPECT_EQ(core->GetSetFrequency(), c.set) << c.rate << " " << c.hertz;
        EXPECT_EQ(core->GetDryDelay(), c.dryDelay) << c.rate << " " << c.hertz;
        EXPECT_EQ(core->GetSecondDelay(), c.secondDelay) << c.rate << " " << c.hertz;
        EXPECT_EQ(core->GetPostFilterOrder(), c.postOrder) << c.rate << " " << c.hertz;
        EXPECT_EQ(CVirtualBassCoreA::DryDelayFor(c.rate, c.hertz), c.dryDelay);
        // Any other frequency keeps the set in force.
        core->SetFrequency(250.0f);
        EXPECT_EQ(core->GetSetFrequency(), c.set);
        EXPECT_EQ(core->GetDryDelay(), c.dryDelay);
        EXPECT_EQ(core->GetFrequency(), 250.0f);
        core->~CVirtualBassCoreA();
        DspFree(core);
    }
}

TEST(VirtualBassCoreB, BinsOfTheCutOffAndTheirLimits) {
    struct Case {
        ULONG rate;
        LONG transform, hop, hertz;
        CVirtualBassCoreB::Bins bins;
    };
    const Case cases[] = {
        {48000, 1024, 256, 100, {2, 1, 1, 1, 0, 1, 4}},
        {48000, 1024, 256, 200, {4, 2, 1, 1, 1, 2, 7}},
        {44100, 1024, 256, 400, {9, 5, 3, 2, 2, 5, 12}},
        {8000, 512, 64, 400, {26, 13, 9, 6, 4, 13, 35}},
        {16000, 512, 128, 400, {13, 6, 4, 3, 2, 6, 17}},
        {48000, 1024, 256, 150, {3, 2, 1, 1, 1, 2, 6}},  // be = trunc(300 N / rate)
        {48000, 1024, 256, 151, {3, 2, 1, 1, 1, 2, 6}},  // be = trunc(301 N / rate)
    };
    for (const Case& c : cases) {
        CVirtualBassCoreB core(c.rate, c.transform, 2 * c.hop, c.hop, 32768.0f);
        ASSERT_TRUE(core.IsReady());
        core.SetFrequency(c.hertz);
        const CVirtualBassCoreB::Bins& got = core.GetBins();
        const LONG wanted[7] = {c.bins.b,     c.bins.half,  c.bins.third, c.bins.quarter,
                                c.bins.sixth, c.bins.start, c.bins.end};
        const LONG have[7] = {got.b,     got.half,  got.third, got.quarter,
                              got.sixth, got.start, got.end};
        for (int k = 0; k < 7; ++k)
            EXPECT_EQ(have[k], wanted[k]) << c.rate << " " << c.hertz << " index " << k;
    }
    // The highest cut-off each rate's bin arrays hold, and a client's value limited to it.
    struct Limit {
        ULONG rate;
        LONG transform, hop, highest;
    };
    for (const Limit l :
         {Limit{16000, 512, 128, 406}, Limit{32000, 1024, 256, 406}, Limit{8000, 512, 64, 445},
          Limit{11025, 512, 64, 613}, Limit{22050, 512, 128, 559}, Limit{44100, 1024, 256, 559},
          Limit{48000, 1024, 256, 609}}) {
        CVirtualBassCoreB core(l.rate, l.transform, 2 * l.hop, l.hop, 32768.0f);
        EXPECT_EQ(core.GetMaxFrequency(), l.highest) << l.rate;
        for (LONG asked : {1000000, l.highest + 1, -7, 0, 2147483647}) {
            core.SetFrequency(asked);
            const LONG limited =
                std::clamp<LONG>(asked, CVirtualBassCoreB::kMinFrequency, l.highest);
            EXPECT_EQ(core.GetFrequency(), limited) << l.rate << " " << asked;
            const auto& bins = core.GetBins();
            const LONG highest = std::max(
                {bins.b + 1, 2 * bins.b + 2, 4 * bins.half + 4, 6 * bins.third + 6, bins.end});
            EXPECT_LT(highest, core.GetBinArrayLength()) << l.rate << " " << asked;
            EXPECT_GE(bins.sixth, 0);
        }
    }
}

TEST(VirtualBassCoreB, SpreadHarmonicStretchesWithInterpolation) {
    const float source[4] = {4.0f, 8.0f, 0.0f, 2.0f};
    std::vector<float> d(16, 1.0f);
    CVirtualBassCoreB::SpreadHarmonic(source, d.data(), 3, 2);
    EXPECT_EQ(d, (std::vector<float>{5, 7, 9, 5, 1, 2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
    std::vector<float> e(16, 0.0f);
    CVirtualBassCoreB::SpreadHarmonic(source, e.data(), 1, 4);
    EXPECT_EQ(e, (std::vector<float>{4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<float> f(4, 0.0f);
    CVirtualBassCoreB::SpreadHarmonic(source, f.data(), 0, 6);
    EXPECT_EQ(f, (std::vector<float>{4, 0, 0, 0}));
}

TEST_F(VirtualBassTest, WrapperStartsAndForwardsSettings) {
    CVirtualBass* vb = Make(48000, 2);
    EXPECT_EQ(stage->GetEngine(), 0u);
    EXPECT_EQ(stage->GetLevel(), 5);
    EXPECT_EQ(stage->GetFrequency(), 150);
    // Both engines start with the wrapper's settings, so what the getters say is what runs.
    ASSERT_NE(vb->GetEngineA(), nullptr);
    ASSERT_NE(vb->GetEngineB(), nullptr);
    EXPECT_EQ(vb->GetEngineA()->GetLevel(), 5.0f);
    EXPECT_EQ(vb->GetEngineB()->GetLevel(), 0.5f);
    EXPECT_EQ(vb->GetEngineA()->GetFrequency(), 150);
    EXPECT_EQ(vb->GetEngineB()->GetFrequency(), 150);
    EXPECT_EQ(vb->GetEngineA()->GetBassGain(), 2.0f);
    // Every setting reaches both engines whichever is selected.
    stage->SetEngine(1);
    stage->SetLevel(8);
    stage->SetFrequency(300);
    EXPECT_EQ(vb->GetEngineA()->GetLevel(), 8.0f);
    EXPECT_EQ(vb->GetEngineB()->GetLevel(), 0.8f);
    EXPECT_EQ(vb->GetEngineA()->GetCore()->GetLevel(), 0.8f);
    EXPECT_EQ(vb->GetEngineB()->GetCore()->GetLevel(), 0.8f);
    EXPECT_EQ(vb->GetEngineA()->GetFrequency(), 300);
    EXPECT_EQ(vb->GetEngineA()->GetCore()->GetSetFrequency(), 300);
    EXPECT_EQ(vb->GetEngineB()->GetCore()->GetFrequency(), 300);
    stage->SetLevelFloat(2.5f);
    EXPECT_EQ(stage->GetLevelFloat(), 2.5f);
    EXPECT_EQ(stage->GetLevel(), 8);
    EXPECT_EQ(vb->GetEngineA()->GetLevel(), 2.5f);
    EXPECT_EQ(vb->GetEngineB()->GetLevel(), 0.25f);
    // The multichannel bass gain: 0 stands for 1.0.
    stage->SetEngineParam(0.0f);
    EXPECT_EQ(vb->GetEngineA()->GetBassGain(), 1.0f);
    EXPECT_EQ(vb->GetEngineB()->GetBassGain(), 1.0f);
    stage->SetEngineParam(3.0f);
    EXPECT_EQ(vb->GetEngineB()->GetBassGain(), 3.0f);
    // An engine select other than 0 or 1 returns itself and leaves the block alone.
    stage->SetEngine(2);
    Signal left(kBusBlock, 123.0f), right(kBusBlock, -7.0f);
    float* p[2] = {left.data(), right.data()};
    EXPECT_EQ(stage->Process(p, 2, p, 2, kBusBlock), 2);
    EXPECT_EQ(left, Signal(kBusBlock, 123.0f));
    EXPECT_EQ(right, Signal(kBusBlock, -7.0f));
}

TEST_F(VirtualBassTest, EngineFormatsByRate) {
    struct Case {
        ULONG rate;
        ULONG engineAInternal;
        LONG hop, frame, transform;
        ULONG engineBInternal;
    };
    const Case cases[] = {
        {48000, 48000, 256, 512, 1024, 48000}, {44100, 44100, 256, 512, 1024, 44100},
        {96000, 48000, 256, 512, 1024, 48000}, {192000, 48000, 256, 512, 1024, 48000},
        {8000, 32000, 64, 128, 512, 8000},     {11025, 44100, 64, 128, 512, 11025},
        {16000, 32000, 128, 256, 512, 16000},  {22050, 44100, 128, 256, 512, 22050},
        {32000, 32000, 256, 512, 1024, 32000},
    };
    for (const Case& c : cases) {
        CVirtualBass* vb = Make(c.rate, 2);
        const CVirtualBassEngineB* b = vb->GetEngineB();
        EXPECT_EQ(b->GetHop(), c.hop) << c.rate;
        EXPECT_EQ(b->GetFrame(), c.frame) << c.rate;
        EXPECT_EQ(b->GetTransform(), c.transform) << c.rate;
        EXPECT_EQ(vb->GetEngineA()->GetCore()->IsThirtyTwoKilohertzFamily(),
                  c.engineAInternal == 32000)
            << c.rate;
        // Both engines run and keep the stream's level whatever the rate.
        for (ULONG engine : {0u, 1u}) {
            stage->SetEngine(engine);
            const size_t n = c.rate;  // one second
            const Signal x = Tone(1000.0, c.rate, n, 8000.0);
            std::vector<Signal> io = {x, x};
            Run(io);
            EXPECT_NEAR(Db(ToneLevel(io[0], 1000.0, c.rate, n / 2, n / 2) / 8000.0), 0.0, 0.5)
                << c.rate << " engine " << engine;
        }
    }
}

TEST_F(VirtualBassTest, AddsHarmonicsOfTheBassAndKeepsTheLevel) {
    // A bass tone at half the cut-off with a tone above the bass (1234 Hz, no harmonic of any
    // of them). Engine A's generators add the bass tone's 2nd and 3rd harmonics at a clearly
    // audible level; engine B reshapes the band from f/2 up with the harmonics' envelope, which
    // raises the bass band (its mean magnitude doubled at level 0.5: about +4.5 dB for one
    // tone) and adds nothing outside it. Either way the upper tone keeps its level exactly and
    // the whole programme stays within a few decibels.
    constexpr double kRate = 48000.0, kAmplitude = 8000.0, kUpper = 1234.0;
    const size_t n = 2 * 48000, first = 48000, count = 48000;
    for (ULONG engine : {0u, 1u}) {
        for (LONG cutoff : {100, 150, 200, 300, 400}) {
            Make(48000, 2);
            stage->SetEngine(engine);
            stage->SetFrequency(cutoff);
            const double f0 = cutoff / 2.0;
            const Signal low = Tone(f0, kRate, n, kAmplitude);
            Signal x = Tone(kUpper, kRate, n, kAmplitude);
            for (size_t i = 0; i < n; ++i)
                x[i] += low[i];
            std::vector<Signal> io = {x, x};
            Run(io);
            EXPECT_EQ(io[1], io[0]);
            const auto level = [&](double hertz) {
                return Db(ToneLevel(io[0], hertz, kRate, first, count) / kAmplitude);
            };
            const double strongestHarmonic = std::max(level(2.0 * f0), level(3.0 * f0));
            const std::string what =
                "engine " + std::to_string(engine) + " cut-off " + std::to_string(cutoff);
            if (engine == 0) {
                EXPECT_GT(strongestHarmonic, -15.0) << what;
                EXPECT_NEAR(level(f0), 0.0, 7.0) << what;
            } else {
                EXPECT_LT(strongestHarmonic, -40.0) << what;
                EXPECT_GT(level(f0), 3.0) << what;
                EXPECT_LT(level(f0), 6.0) << what;
            }
            EXPECT_NEAR(level(kUpper), 0.0, 0.2) << what;
            EXPECT_NEAR(Db(Rms(io[0], first, count) / Rms(x, first, count)), 0.0, 5.0) << what;
        }
    }
}

TEST_F(VirtualBassTest, BassGoesToTheFrontPairByChannelCount) {
    // Channel counts without bass (3, 5, 7) give the dry path: every channel delayed alike.
    // Stereo adds the core's harmonics of left + right to both; 4, 6 and 8 channels add the
    // harmonics of half the sum of all channels to the front pair only, at the multichannel
    // gain (2.0 at first, 1.0 after SetEngineParam(0)). Fed so that the core sees the stereo
    // core's signal, the front pair's bass is that gain times the stereo one, and the other
    // channels carry their dry signal.
    const size_t n = 24000;
    const Signal x = Tone(60.0, 48000.0, n, 6000.0);
    const Signal zero(n, 0.0f);
    for (ULONG engine : {0u, 1u}) {
        auto run = [&](std::vector<Signal> io, float engineParam = -1.0f) {
            Make(48000, static_cast<LONG>(io.size()));
            stage->SetEngine(engine);
            if (engineParam >= 0.0f)
                stage->SetEngineParam(engineParam);
            Run(io);
            return io;
        };
        const Signal dry = run({x, x, x})[0];
        for (size_t channels : {3u, 5u, 7u}) {
            const auto io = run(std::vector<Signal>(channels, x));
            for (const Signal& y : io)
                EXPECT_EQ(y, dry) << "engine " << engine << ", " << channels << " channels";
        }
        const auto stereo = run({x, x});
        EXPECT_EQ(stereo[1], stereo[0]);
        Signal stereoBass(n);
        for (size_t i = 0; i < n; ++i)
            stereoBass[i] = stereo[0][i] - dry[i];
        EXPECT_GT(Rms(stereoBass, n / 2, n / 2), 100.0) << "engine " << engine;
        const double bassPeak = enhance_test::Peak(stereoBass, 0, n);
        // Engine A's stereo core takes left + right, engine B's their mean; the multichannel
        // core takes half the sum of all channels. So x on four channels (A) or two (B)
        // gives the core the stereo core's signal.
        const size_t live = engine == 0 ? 4 : 2;
        struct Case {
            size_t channels;
            float engineParam, gain;
        };
        for (const Case c : {Case{4, -1.0f, 2.0f}, Case{6, -1.0f, 2.0f}, Case{6, 0.0f, 1.0f},
                             Case{8, 3.0f, 3.0f}}) {
            std::vector<Signal> in(c.channels, zero);
            for (size_t k = 0; k < live; ++k)
                in[k] = x;
            const auto io = run(in, c.engineParam);
            for (size_t i = 0; i < n; ++i) {
                // The channels' tiny denormal guards add up differently in the mix, which the
                // generators' feedback carries on: alike to 1 % of the bass's peak.
                ASSERT_NEAR(io[0][i] - dry[i], c.gain * stereoBass[i], 0.01 * c.gain * bassPeak)
                    << "engine " << engine << ", " << c.channels << " channels at " << i;
                ASSERT_EQ(io[1][i], io[0][i]);
                for (size_t k = 2; k < c.channels; ++k) {
                    if (k < live)
                        ASSERT_EQ(io[k][i], dry[i]);
                    else
                        ASSERT_NEAR(io[k][i], 0.0f, 1e-4);
                }
            }
        }
    }
}

TEST_F(VirtualBassTest, ClientFrequenciesAndLevelsStayBounded) {
    // The frequency and level are a client's values: whatever they are, both engines keep
    // their bins inside their arrays and their output finite and bounded.
    constexpr double kRate = 48000.0;
    const size_t n = 12000;
    const Signal x = Tone(45.0, kRate, n, 30000.0);
    for (ULONG engine : {0u, 1u}) {
        for (LONG f : {LONG(0x80000000), -1, 0, 1, 19, 250, 401, 609, 610, 20000, 0x7FFFFFFF}) {
            for (LONG level : {0, 10, 100}) {
                Make(48000, 2);
                stage->SetEngine(engine);
                stage->SetFrequency(f);
                stage->SetLevel(level);
                EXPECT_EQ(stage->GetFrequency(), f);
                std::vector<Signal> io = {x, x};
                Run(io);
                for (float v : io[0])
                    ASSERT_TRUE(std::isfinite(v)) << engine << " " << f << " " << level;
                EXPECT_LT(enhance_test::Peak(io[0], 0, n), 32768.0 * (2.0 + level))
                    << engine << " " << f << " " << level;
            }
        }
    }
}

TEST_F(VirtualBassTest, AnEngineThatCannotBeBuiltPassesTheAudio) {
    // Every engine-block allocation of Create failing in turn: the wrapper, its engines or
    // their cores and delays go missing, and whatever exists still plays the programme at its
    // level (dry, or dry plus bass), leaking nothing.
    const size_t n = 9600;
    const Signal x = Tone(1000.0, 48000.0, n, 8000.0);
    for (ULONG nth = 1; nth <= 40; ++nth) {
        for (ULONG engine : {0u, 1u}) {
            Drop();
            {
                plat::ScopedPoolFailures failures;
                plat::FailNthPoolAllocation(kDspPoolTag, nth);
                CVirtualBass::Create(48000, 2, &stage);
            }
            if (stage == nullptr)
                continue;
            stage->SetEngine(engine);
            std::vector<Signal> io = {x, x};
            Run(io);
            EXPECT_NEAR(Db(ToneLevel(io[0], 1000.0, 48000.0, n / 2, n / 2) / 8000.0), 0.0, 0.5)
                << "allocation " << nth << " engine " << engine;
        }
    }
}

TEST(VirtualBassCoreB, MonoIsStereoOfOneBufferAndSilenceEndsInSilence) {
    CVirtualBassCoreB a(48000, 1024, 512, 256, 32768.0f), b(48000, 1024, 512, 256, 32768.0f);
    ASSERT_TRUE(a.IsReady());
    a.SetLevel(1.0f);
    b.SetLevel(1.0f);
    const Signal x = enhance_test::WhiteNoise(256 * 8, 3000.0, 3);
    for (size_t at = 0; at < x.size(); at += 256) {
        const float* mono = a.ProcessMono(x.data() + at, 256);
        const float* stereo = b.Process(x.data() + at, x.data() + at, 256);
        for (int i = 0; i < 256; ++i)
            ASSERT_EQ(mono[i], stereo[i]) << at + static_cast<size_t>(i);
    }
    // A frequency change keeps the history and the tail: the hop after it is not silent.
    a.SetFrequency(200);
    const Signal silence(256, 0.0f);
    const float* out = a.ProcessMono(silence.data(), 256);
    EXPECT_GT(Rms(Signal(out, out + 256), 0, 256), 0.0);
    // The frame spans two hops and the tail one more: from the third silent hop on, silence.
    a.ProcessMono(silence.data(), 256);
    out = a.ProcessMono(silence.data(), 256);
    EXPECT_EQ(Signal(out, out + 256), silence);
}

TEST(VirtualBassCoreA, SilenceKeepsTheGeneratorsSilent) {
    CVirtualBassCoreA core(48000, 2, 2, 32768.0f);
    for (LONG f : {100, 150, 200, 300, 400}) {
        core.SetFrequency(static_cast<float>(f));
        core.SetLevel(10.0f);
        const Signal silence(256, 0.0f);
        for (int block = 0; block < 4; ++block) {
            const float* out = core.ProcessStereo(silence.data(), silence.data(), 256);
            for (int i = 0; i < 256; ++i)
                ASSERT_EQ(out[i], 0.0f) << f;
        }
    }
}

// Core B's output over loud and quiet bass, hop after hop, against what it gave when recorded:
// the frames over the ceiling are scaled down by their highest windowed sample, so a peak found
// any differently (a product missed or taken twice, a lane lost, a NaN taken) changes the bits.
// Recorded again only when an output is meant to change.
TEST(VirtualBassCoreB, OutputIsTheRecordedOneToTheBit) {
    struct Case {
        ULONG rate;
        LONG transform, frame, hop;
        uint64_t expected;
    };
    // The transforms' 128-bit path, which rounds alike at every optimisation level and on every
    // processor (the wider ones contract products into sums where the optimiser does).
    struct FftWidth {
        size_t previous = plat::LimitFftVectorWidth(4);
        ~FftWidth() { plat::LimitFftVectorWidth(previous); }
    } const narrow;
    const Case cases[] = {
        {48000, 1024, 512, 256, 0xb9bcde8204b69186ull},
        {44100, 512, 150, 75, 0x87ed4e79de94dad4ull},
    };
    for (const Case& c : cases) {
        CVirtualBassCoreB core(c.rate, c.transform, c.frame, c.hop, 32768.0f);
        ASSERT_TRUE(core.IsReady()) << c.rate;
        core.SetLevel(1.0f);
        const size_t hops = 48;
        const size_t n = size_t(c.hop) * hops;
        Signal left = Tone(60.0, c.rate, n, 26000.0), right = Tone(95.0, c.rate, n, 24000.0, 1.0);
        const Signal noise = enhance_test::WhiteNoise(n, 2000.0, 9);
        for (size_t i = 0; i < n; ++i) {
            // Loud for the first half, then 30 dB down: frames over the ceiling and under it.
            const float gain = i < n / 2 ? 1.0f : 0.0316f;
            left[i] = (left[i] + noise[i]) * gain;
            right[i] = (right[i] - noise[i]) * gain;
        }
        ptest::CByteHash output;
        for (size_t at = 0; at + size_t(c.hop) <= n; at += size_t(c.hop)) {
            const float* out = core.Process(left.data() + at, right.data() + at, c.hop);
            ASSERT_NE(out, nullptr);
            output.Add(out, size_t(c.hop));
        }
        const uint64_t hash = output.value;
        EXPECT_EQ(hash, c.expected) << c.rate << " Hz: 0x" << std::hex << hash;
    }
}
