// The adaptive volume through its factory and control interface, as the render mixer runs it:
// its settings, its gain law, its delay and what it measures (beside libebur128 when that is
// installed), and how it levels programmes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "driver/effects/enhance/adaptive_volume.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/tests/stage_fixture.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/graph/enhance_factories.h"
#include "platform/dsp/float_vectors.h"
#include "platform/kernel/pool.h"

#if defined(TOLVAN_HAVE_EBUR128)
#include <ebur128.h>
#endif

namespace {

using enhance_test::Signal;

constexpr LONG kBusBlock = 128;
// The block engine hands back the previous 256-frame block.
constexpr size_t kBlockDelay = 256;
// Loudness units are K-weighted decibels less this; the stage measures without it.
constexpr double kLufsOffset = -0.691;

class AdaptiveVolumeTest : public enhance_test::StageTest<IAdaptiveVolume> {
protected:
    CAdaptiveVolume* Make(ULONG rate, LONG channels) {
        Drop();
        CreateAdaptiveVolume(rate, channels, &stage);
        EXPECT_NE(stage, nullptr);
        return static_cast<CAdaptiveVolume*>(stage);
    }
    CAdaptiveVolume* Engine() const { return static_cast<CAdaptiveVolume*>(stage); }

    // The channels through the stage in place, in bus-sized pieces; after every piece, each
    // function of `watch` sees the engine.
    template <typename Watch>
    void Run(std::vector<Signal>& x, Watch&& watch) {
        enhance_test::RunInPlace(stage, x, kBusBlock, watch);
    }
    void Run(std::vector<Signal>& x) { enhance_test::RunInPlace(stage, x, kBusBlock); }
};

// A loudness meter of the test's own: the published 48 kHz K-weighting in double precision,
// 400 ms blocks every 100 ms, the absolute gate at -70 LUFS and a relative gate `relative`
// below; integrated loudness in LUFS.
double IntegratedLufs(const Signal& x, size_t first, size_t count, double relative = -10.0) {
    const double b1[3] = {1.53512485958697, -2.69169618940638, 1.19839281085285};
    const double a1[2] = {-1.69065929318241, 0.73248077421585};
    const double b2[3] = {1.0, -2.0, 1.0};
    const double a2[2] = {-1.99004745483398, 0.99007225036621};
    std::vector<double> y(count);
    double s[4] = {};
    for (size_t i = 0; i < count; ++i) {
        const double v = x[first + i] / 32768.0;
        const double u = b1[0] * v + s[0];
        s[0] = b1[1] * v + s[1] - a1[0] * u;
        s[1] = b1[2] * v - a1[1] * u;
        const double w = b2[0] * u + s[2];
        s[2] = b2[1] * u + s[3] - a2[0] * w;
        s[3] = b2[2] * u - a2[1] * w;
        y[i] = w * w;
    }
    std::vector<double> blocks;
    for (size_t at = 0; at + 19200 <= count; at += 4800) {
        double sum = 0.0;
        for (size_t i = at; i < at + 19200; ++i)
            sum += y[i];
        blocks.push_back(sum / 19200);
    }
    const auto lufs = [](double p) { return kLufsOffset + 10.0 * std::log10(p + 1e-30); };
    double sum = 0.0;
    size_t n = 0;
    for (double p : blocks) {
        if (lufs(p) > -70.0)
            sum += p, ++n;
    }
    if (n == 0)
        return -HUGE_VAL;
    const double gate = lufs(sum / n) + relative;
    sum = 0.0, n = 0;
    for (double p : blocks) {
        if (lufs(p) > gate)
            sum += p, ++n;
    }
    return lufs(sum / n);
}

// A 997 Hz tone whose K-weighted mean square is -23 dB (the stage's default target).
Signal TargetTone(ULONG rate, double seconds) {
    const double weighting = std::pow(10.0, 0.691 / 20.0);  // the K-weighting at 997 Hz
    const double amplitude = std::sqrt(2.0 * std::pow(10.0, -2.3)) / weighting * 32768.0;
    return enhance_test::Tone(997.0, rate, static_cast<size_t>(rate * seconds), amplitude);
}

Signal Scaled(Signal x, double gain) {
    for (float& v : x)
        v = static_cast<float>(v * gain);
    return x;
}

}  // namespace

TEST_F(AdaptiveVolumeTest, LevelsAndCurvesAsTheControlInterfaceSetsThem) {
    Make(48000, 2);
    ASSERT_NE(stage, nullptr);
    // Target -23 dB (level 70) and the standard curve from the start.
    EXPECT_FLOAT_EQ(Engine()->GetTarget(), -23.0f);
    EXPECT_EQ(stage->GetCurve(), 0u);
    struct Case {
        float level;
        float target;
        float reported;
    };
    const Case cases[] = {{70, -23, 70}, {150, -17, 100}, {-5, -37, 0},
                          {0, -37, 0},   {100, -17, 100}, {35, -30, 35}};
    for (const Case& c : cases) {
        stage->SetLevel(c.level);
        EXPECT_NEAR(Engine()->GetTarget(), c.target, 1e-5) << c.level;
        EXPECT_NEAR(stage->GetLevel(), c.reported, 1e-4) << c.level;
    }
    stage->SetCurve(7);
    EXPECT_EQ(stage->GetCurve(), 7u);
}

TEST_F(AdaptiveVolumeTest, GainLawOfBothCurves) {
    CAdaptiveVolume* volume = Make(48000, 2);
    ASSERT_NE(volume, nullptr);
    struct Case {
        ULONG curve;
        float level;  // 70: target -23 dB
        float input;
        float gain;
    };
    const Case cases[] = {
        {0, 70, -40.0f, 8.1304f},    // (-40 + 46) 12/23 - 35 + 40
        {1, 70, -40.0f, 14.7826f},   // (-40 + 46) 3/23 - 26 + 40
        {0, 70, -23.0f, 0.0f},       // both curves pass through -23 -> -23
        {1, 70, -23.0f, 0.0f},       //
        {0, 70, -10.0f, -6.2174f},   // 12/23 (13) - 23 + 10
        {1, 70, -10.0f, -11.3043f},  // 3/23 (13) - 23 + 10
        {0, 70, -60.0f, 16.25f},     // (10) 0.625 - 50 + 60
        {1, 70, -60.0f, 20.0f},      // x + 20
        {0, 70, 5.0f, -11.0f},       // output x - 11
        {1, 70, 5.0f, -20.0f},       // output x - 20
        {0, 70, -100.0f, 20.0f},     // x + 20
        {0, 100, -100.0f, 26.0f},    // target -17: six more
        {1, 0, -40.0f, 0.7826f},     // target -37: fourteen less
        {0, 100, -120.0f, 26.0f},    // 20 + 6
        {1, 100, 40.0f, -14.0f},     // -20 + 6
    };
    for (const Case& c : cases) {
        stage->SetCurve(c.curve);
        stage->SetLevel(c.level);
        EXPECT_NEAR(volume->GainForLevel(c.input), c.gain, 1e-3)
            << "curve " << c.curve << " level " << c.level << " input " << c.input;
    }
}

TEST_F(AdaptiveVolumeTest, OutputRunsThreeFramesBehind) {
    // A tone measured at the target asks for no gain: every channel comes out as it went in,
    // three frames (and the engine's block) later.
    struct Case {
        ULONG rate;
        LONG frame;
    };
    for (const Case c : {Case{48000, 480}, Case{44100, 441}, Case{96000, 960}}) {
        CAdaptiveVolume* volume = Make(c.rate, 2);
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->GetFrameLength(), c.frame);
        const Signal left = TargetTone(c.rate, 2.0);
        std::vector<Signal> x = {left, left};
        Run(x);
        const size_t delay = kBlockDelay + 3 * static_cast<size_t>(c.frame);
        const size_t processed = left.size() / kBusBlock * kBusBlock;
        for (size_t i = 0; i < processed; ++i) {
            const float expected = i < delay ? 0.0f : left[i - delay];
            ASSERT_NEAR(x[0][i], expected, 0.05f) << c.rate << " " << i;
            ASSERT_NEAR(x[1][i], expected, 0.05f) << c.rate << " " << i;
        }
        EXPECT_NEAR(volume->GetMomentaryLoudness(), -23.0f, 0.01f) << c.rate;
        EXPECT_NEAR(volume->GetGainDb(), 0.0f, 1e-5f) << c.rate;
    }
}

TEST_F(AdaptiveVolumeTest, EightChannelRowsMoveAsOneSampleAtATime) {
    // Eight channels of a programme that asks for changing gains, in bus-sized pieces: rows
    // filled and emptied four or eight frames at a time give the floats of one sample at a time.
    std::vector<Signal> programme;
    for (unsigned c = 0; c < 8; ++c) {
        Signal x = enhance_test::WhiteNoise(48000 * 3, 300.0 + 200.0 * c, 7 + c);
        for (size_t i = 48000; i < 96000; ++i)
            x[i] *= 12.0f;  // a loud second between two quiet ones
        programme.push_back(x);
    }
    std::vector<Signal> plain = programme;
    ASSERT_NE(Make(48000, 8), nullptr);
    const size_t previous = plat::vec::LimitFloatWidth(1);
    Run(plain);
    plat::vec::LimitFloatWidth(previous);
    for (const size_t width : {4, 8}) {
        std::vector<Signal> lanes = programme;
        ASSERT_NE(Make(48000, 8), nullptr);
        const size_t before = plat::vec::LimitFloatWidth(width);
        Run(lanes);
        plat::vec::LimitFloatWidth(before);
        EXPECT_NE(Engine()->GetGainDb(), 0.0f);
        for (size_t c = 0; c < 8; ++c)
            ASSERT_EQ(lanes[c], plain[c]) << "width " << width << ", channel " << c;
    }
}

TEST_F(AdaptiveVolumeTest, MeasuresTheFoldDownOfItsLayout) {
    // Which channels the loudness is measured on: the stereo mean, the surround fold-down
    // without the LFE (the centre 3 dB up), and channel 0 alone for other layouts.
    struct Case {
        LONG channels;
        LONG loudChannel;
        float expected;  // dB, relative to the tone's own loudness
    };
    const float centre = static_cast<float>(20.0 * std::log10(std::sqrt(2.0) * 0.5));
    const float half = static_cast<float>(20.0 * std::log10(0.5));
    constexpr float kSilent = 1.0f;  // marks a channel that is not measured
    const Case cases[] = {{1, 0, 0.0f},   {2, 1, half},    {4, 0, 0.0f}, {4, 1, kSilent},
                          {6, 2, centre}, {6, 3, kSilent}, {6, 5, half}, {8, 7, half}};
    // What silence reads: the power floor of 2^-52.
    const float silence = PowerToDb(0.0);
    const Signal tone = TargetTone(48000, 1.0);
    for (const Case& c : cases) {
        CAdaptiveVolume* volume = Make(48000, c.channels);
        ASSERT_NE(volume, nullptr);
        std::vector<Signal> x(static_cast<size_t>(c.channels), Signal(tone.size(), 0.0f));
        x[static_cast<size_t>(c.loudChannel)] = tone;
        Run(x);
        const float expected = c.expected == kSilent ? silence : -23.0f + c.expected;
        EXPECT_NEAR(volume->GetMomentaryLoudness(), expected, 0.05f)
            << c.channels << " channels, tone on " << c.loudChannel;
    }
}

TEST_F(AdaptiveVolumeTest, SteadyTonesMeasureAsLibebur128Does) {
#if !defined(TOLVAN_HAVE_EBUR128)
    GTEST_SKIP() << "libebur128 is not installed (scripts/bootstrap installs libebur128-dev); "
                    "the loudness is not compared with it";
#else
    // Momentary and short-term loudness are the same 400 ms and 3 s means in both meters; the
    // stage reports K-weighted decibels, loudness units are those less 0.691. For a steady tone
    // the gated integrated loudness agrees too once the start-up has left the gate (the stage
    // gates 10 ms slots at -8 dB, the peer 400 ms blocks at -10 LU).
    struct Case {
        ULONG rate;
        double hertz;
        double amplitude;  // of full scale
    };
    const Case cases[] = {{48000, 997, 0.1},   {48000, 100, 0.5},  {48000, 5000, 0.01},
                          {44100, 997, 0.3},   {44100, 60, 0.05},  {44100, 12000, 0.02},
                          {96000, 997, 0.003}, {96000, 3000, 0.2}, {32000, 440, 0.1}};
    for (const Case& c : cases) {
        CAdaptiveVolume* volume = Make(c.rate, 1);
        ASSERT_NE(volume, nullptr);
        // 12 s (the gate then spans the last 10), a whole number of blocks and frames.
        const size_t n = static_cast<size_t>(c.rate) * 12 / 3840 * 3840;
        const Signal tone = enhance_test::Tone(c.hertz, c.rate, n, c.amplitude * 32768.0);
        std::vector<Signal> x = {tone};
        Run(x);
        // The peer sees what the stage has analysed: all but its last unfinished block.
        ebur128_state* meter =
            ebur128_init(1, c.rate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I);
        ASSERT_NE(meter, nullptr);
        std::vector<float> normalised(n);
        for (size_t i = 0; i < n; ++i)
            normalised[i] = tone[i] / 32768.0f;
        ASSERT_EQ(ebur128_add_frames_float(meter, normalised.data(), n), EBUR128_SUCCESS);
        double momentary = 0, shortTerm = 0, integrated = 0;
        ebur128_loudness_momentary(meter, &momentary);
        ebur128_loudness_shortterm(meter, &shortTerm);
        ebur128_loudness_global(meter, &integrated);
        ebur128_destroy(&meter);
        SCOPED_TRACE(testing::Message()
                     << c.rate << " Hz rate, " << c.hertz << " Hz tone at " << c.amplitude);
        EXPECT_NEAR(volume->GetMomentaryLoudness() + kLufsOffset, momentary, 0.1);
        EXPECT_NEAR(volume->GetShortTermLoudness() + kLufsOffset, shortTerm, 0.1);
        EXPECT_NEAR(volume->GetIntegratedLoudness() + kLufsOffset, integrated, 0.1);
    }
#endif
}

TEST_F(AdaptiveVolumeTest, ProgrammesMoveTowardsTheTarget) {
    // Speech-like programme with pauses (not a low-dynamics stretch) at -35 and -15 LUFS,
    // target -23 dB (-23.7 LUFS): within two seconds the gain settles where the curve puts the
    // programme's gated loudness (a wanted gain within 1 dB of the current one is not
    // followed), and the output's loudness moves that far towards the target. The strong curve
    // goes further than the standard one.
    const Signal speech = enhance_test::SynthesisedSpeech(48000, 20.0, 10000.0, 4);
    const double speechLufs = IntegratedLufs(speech, 0, speech.size());
    const double target = -23.0 + kLufsOffset;
    struct Case {
        double lufs;
        ULONG curve;
        double moved;  // the least the output comes closer to the target, dB
    };
    const Case cases[] = {{-35.0, 0, 4.0}, {-35.0, 1, 8.5}, {-15.0, 0, 4.0}, {-15.0, 1, 7.5}};
    const size_t last = 8 * 48000;  // measured over the last 8 s
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lufs << " LUFS, curve " << c.curve);
        CAdaptiveVolume* volume = Make(48000, 2);
        ASSERT_NE(volume, nullptr);
        stage->SetCurve(c.curve);
        const Signal in = Scaled(speech, std::pow(10.0, (c.lufs - speechLufs) / 20.0));
        std::vector<Signal> x = {in, in};
        float gainAt2s = 0.0f;
        Run(x, [&](size_t at) {
            if (at == 2 * 48000)
                gainAt2s = volume->GetGainDb();
        });
        const float gain = volume->GetGainDb();
        EXPECT_NEAR(volume->GetIntegratedLoudness() + kLufsOffset, c.lufs, 0.3);
        EXPECT_NEAR(gain, volume->GainForLevel(volume->GetIntegratedLoudness()), 1.0);
        EXPECT_NEAR(gainAt2s, gain, 1.0);
        const double before = IntegratedLufs(in, in.size() - last, last);
        const double after = IntegratedLufs(x[0], in.size() - last, last);
        EXPECT_NEAR(after - before, gain, 0.2);
        EXPECT_GT(std::abs(before - target) - std::abs(after - target), c.moved);
        EXPECT_LT(std::abs(after - target), std::abs(before - target));
    }
}

TEST_F(AdaptiveVolumeTest, ALongEvenStretchReturnsToUnityAtThreeDecibelsASecond) {
    // Quiet steady noise: the gain rises at the start, then after two seconds of low
    // low-energy ratio (and once the start's onset is over) falls back to unity at 3 dB/s.
    CAdaptiveVolume* volume = Make(48000, 2);
    ASSERT_NE(volume, nullptr);
    const Signal noise = enhance_test::WhiteNoise(48000 * 14, 30.0, 9);
    std::vector<Signal> x = {noise, noise};
    std::vector<float> gains;  // after every 128-frame piece
    std::vector<LONG> lowCounts;
    Run(x, [&](size_t) {
        gains.push_back(volume->GetGainDb());
        lowCounts.push_back(volume->GetLowLerCount());
    });
    constexpr size_t kSecond = 48000 / kBusBlock;
    const float peak = *std::max_element(gains.begin(), gains.end());
    EXPECT_GT(peak, 10.0f);
    const auto top =
        static_cast<size_t>(std::max_element(gains.begin(), gains.end()) - gains.begin());
    // Where it starts to fall, the low-LER count has passed 200.
    size_t fall = top;
    while (fall + 1 < gains.size() && gains[fall + 1] >= gains[fall] - 1e-4f)
        ++fall;
    ASSERT_LT(fall + 3 * kSecond, gains.size());
    EXPECT_GE(lowCounts[fall + 1], 200);
    // One second of the fall: 3 dB, and at the end unity.
    EXPECT_NEAR(gains[fall + kSecond / 4] - gains[fall + kSecond / 4 + kSecond], 3.0f, 0.05f);
    EXPECT_NEAR(gains.back(), 0.0f, 1e-4f);
}

TEST_F(AdaptiveVolumeTest, AnEngineWithoutItsAnalysisIsNotMade) {
    // Every allocation of the engine and its analysis, failed in turn: the factory gives no
    // engine (the mixer then keeps its plain output), and nothing is left behind.
    ULONG failures = 0;
    for (ULONG tag : {kDspPoolTag, kIppPoolTag}) {
        const ULONG made = enhance_test::FirstCreationMadeAt<IAdaptiveVolume>(
            tag, 199, [](IAdaptiveVolume** out) { CreateAdaptiveVolume(48000, 2, out); });
        failures += made != 0 ? made - 1 : 199;
    }
    EXPECT_GT(failures, 2u);
}
