// The high-frequency enhancer through its factory and control interface, as a bus runs it.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/effects/enhance/clarivex_enhancer.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/tests/stage_fixture.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/graph/enhance_factories.h"
#include "platform/kernel/pool.h"
#include "platform/testing/output_hash.h"

namespace {

using enhance_test::Db;
using enhance_test::Signal;
using enhance_test::Tone;
using enhance_test::ToneLevel;

constexpr LONG kBusBlock = 128;
// The block engine hands back the previous 256-sample block; the filters add 128.
constexpr size_t kEngineDelay = 256 + CClarivexEnhancer::kDelay;

class EnhancerTest : public enhance_test::StageTest<IClarivexEnhancer> {
protected:
    void Make(ULONG rate, LONG channels, LONG level) {
        Drop();
        CreateClarivexEnhancer(rate, channels, &stage);
        ASSERT_NE(stage, nullptr);
        stage->SetLevel(level);
    }

    // The channels through the stage in place, in bus-sized pieces.
    void Run(std::vector<Signal>& x) { enhance_test::RunInPlace(stage, x, kBusBlock); }
};

// H(e^jw) of a filter with `count` coefficients in b and in a.
std::complex<double> Response(const float* b, const float* a, int count, double hertz,
                              double rate) {
    std::complex<double> num = 0.0, den = 0.0;
    for (int k = 0; k < count; ++k) {
        const std::complex<double> z = std::polar(1.0, -2.0 * M_PI * hertz * k / rate);
        num += static_cast<double>(b[k]) * z;
        den += static_cast<double>(a[k]) * z;
    }
    return num / den;
}

// |H|^2 of the first-order shelf at w: the filter runs forward and backward.
double ShelfPower(const CClarivexEnhancer& e, double hertz, double rate) {
    const double w = 2.0 * M_PI * e.GetShelfCorner() / rate;
    const double t = std::tan(w / 2.0), k = (t - 1.0) / (t + 1.0);
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hertz / rate);
    const std::complex<double> allpass = (k + z1) / (1.0 + k * z1);
    return std::norm(0.625 - 0.375 * allpass);
}

}  // namespace

TEST_F(EnhancerTest, BelowThirtyTwoKilohertzTheSignalPasses) {
    for (ULONG rate : {22050u, 16000u}) {
        Make(rate, 2, 7);
        const Signal input = enhance_test::WhiteNoise(20 * kBusBlock, 5000.0, 2);
        std::vector<Signal> x{input, input};
        Run(x);
        // One engine block late, with the engine's denormal guard (scale x 1e-10) added.
        for (size_t i = 256; i < input.size(); ++i)
            ASSERT_NEAR(x[1][i], input[i - 256], 1e-4) << rate << " " << i;
    }
}

TEST_F(EnhancerTest, LevelZeroIsTheDrySignalDelayed) {
    Make(48000, 2, 0);
    const Signal input = enhance_test::WhiteNoise(20 * kBusBlock, 5000.0, 3);
    std::vector<Signal> x{input, input};
    Run(x);
    for (size_t i = kEngineDelay; i < input.size(); ++i)
        ASSERT_NEAR(x[0][i], input[i - kEngineDelay], 1e-4) << i;
}

TEST_F(EnhancerTest, GainsAndShelfCornerFollowTheLevel) {
    struct Case {
        LONG level;
        float g1Db;
        float g2Db;
        float corner;
    };
    const Case cases[] = {{5, 2.0f, 6.0f, 10000.0f},
                          {7, 6.0f, 8.4f, 9200.0f},
                          {10, 12.0f, 12.0f, 8000.0f},
                          {30, 12.0f, 12.0f, 8000.0f}};  // above 10 acts as 10
    for (const Case& c : cases) {
        Make(48000, 2, c.level);
        auto* e = static_cast<CClarivexEnhancer*>(stage);
        EXPECT_NEAR(Db(e->GetHarmonicsGain()), c.g1Db, 1e-4) << c.level;
        EXPECT_NEAR(Db(e->GetPresenceGain()), c.g2Db, 1e-4) << c.level;
        EXPECT_FLOAT_EQ(e->GetShelfCorner(), c.corner) << c.level;
        EXPECT_EQ(stage->GetLevel(), c.level);
    }
    // The factory leaves level 5 until the bus sends the record's.
    IClarivexEnhancer* fresh = nullptr;
    CreateClarivexEnhancer(48000, 2, &fresh);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->GetLevel(), 5);
    fresh->Destroy();
}

TEST_F(EnhancerTest, PresenceLiftFollowsTheShelf) {
    // Below the band-pass a tone only meets the shelf: 1 + G2 |H|^2, in phase with the delayed
    // dry signal.
    for (LONG level : {3, 7}) {
        for (double hertz : {200.0, 1000.0, 3000.0}) {
            Make(48000, 1, level);
            const size_t n = 80 * kBusBlock;
            std::vector<Signal> x{Tone(hertz, 48000, n, 1000.0)};
            Run(x);
            const auto* e = static_cast<CClarivexEnhancer*>(stage);
            const double expected = 1.0 + e->GetPresenceGain() * ShelfPower(*e, hertz, 48000);
            const double measured = ToneLevel(x[0], hertz, 48000, n / 2, n / 2) / 1000.0;
            EXPECT_NEAR(Db(measured), Db(expected), 0.2) << level << " " << hertz;
        }
    }
}

TEST_F(EnhancerTest, HarmonicsComeFromTheRectifiedBand) {
    // A 5 kHz tone inside the band: rectified, it has even harmonics at 10 and 20 kHz of
    // 4/(3 pi) and 4/(15 pi) of its amplitude; the 12 kHz high-pass (run both ways) thins 10 kHz
    // and keeps most of 20 kHz; G1 scales what is added. At level 0 nothing is added.
    const size_t n = 80 * kBusBlock;
    const double amplitude = 10000.0;
    const double band = std::norm(Response(CClarivexEnhancer::BandPass(2, false),
                                           CClarivexEnhancer::BandPass(2, true), 5, 5000.0, 48000));
    auto highPass = [](double hertz) {
        return std::norm(Response(CClarivexEnhancer::HighPass(2, false),
                                  CClarivexEnhancer::HighPass(2, true), 2, hertz, 48000));
    };
    std::vector<double> at20, at10;
    for (LONG level : {0, 7}) {
        Make(48000, 1, level);
        std::vector<Signal> x{Tone(5000.0, 48000, n, amplitude)};
        Run(x);
        at20.push_back(ToneLevel(x[0], 20000.0, 48000, n / 2, n / 2));
        at10.push_back(ToneLevel(x[0], 10000.0, 48000, n / 2, n / 2));
    }
    EXPECT_LT(Db(at20[0] / amplitude), -60.0);
    EXPECT_LT(Db(at10[0] / amplitude), -60.0);
    const double g1 = std::pow(10.0, 6.0 / 20.0);
    const double rectified = amplitude * band;
    EXPECT_NEAR(Db(at10[1]), Db(g1 * rectified * 4.0 / (3.0 * M_PI) * highPass(10000.0)), 0.5);
    EXPECT_NEAR(Db(at20[1]), Db(g1 * rectified * 4.0 / (15.0 * M_PI) * highPass(20000.0)), 0.5);
}

TEST_F(EnhancerTest, SurroundChannelsOnlyDelayed) {
    Make(48000, 6, 7);
    std::vector<Signal> x;
    std::vector<Signal> inputs;
    for (unsigned c = 0; c < 6; ++c)
        inputs.push_back(enhance_test::WhiteNoise(20 * kBusBlock, 4000.0, 10 + c));
    x = inputs;
    Run(x);
    for (size_t c = 2; c < 6; ++c) {
        for (size_t i = kEngineDelay; i < inputs[c].size(); ++i)
            ASSERT_NEAR(x[c][i], inputs[c][i - kEngineDelay], 1e-4) << c << " " << i;
    }
    // The front pair is enhanced: not the plain delayed signal.
    double worst = 0.0;
    for (size_t i = kEngineDelay; i < inputs[0].size(); ++i)
        worst =
            std::max(worst, std::abs(static_cast<double>(x[0][i]) - inputs[0][i - kEngineDelay]));
    EXPECT_GT(worst, 100.0);
}

TEST_F(EnhancerTest, MonoRunsOnItsOnlyChannel) {
    Make(48000, 1, 7);
    std::vector<Signal> x{Tone(1000.0, 48000, 40 * kBusBlock, 1000.0)};
    Run(x);
    const auto* e = static_cast<CClarivexEnhancer*>(stage);
    const double expected = 1.0 + e->GetPresenceGain() * ShelfPower(*e, 1000.0, 48000);
    EXPECT_NEAR(ToneLevel(x[0], 1000.0, 48000, 20 * kBusBlock, 20 * kBusBlock) / 1000.0, expected,
                expected * 0.03);
}

TEST_F(EnhancerTest, CoefficientSetsByRate) {
    const std::pair<ULONG, LONG> cases[] = {{32000, 0}, {44100, 1},  {48000, 2}, {96000, 3},
                                            {88200, 4}, {176400, 4}, {192000, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(CClarivexEnhancer::CoefficientSetFor(c.first), c.second) << c.first;
    // The 48 kHz band-pass: about 0 dB across 4 to 12 kHz, about -40 dB below 1 kHz.
    auto response = [](LONG set, double hertz, double rate) {
        return Db(std::abs(Response(CClarivexEnhancer::BandPass(set, false),
                                    CClarivexEnhancer::BandPass(set, true), 5, hertz, rate)));
    };
    for (double hertz : {4500.0, 6000.0, 8000.0, 11000.0})
        EXPECT_NEAR(response(2, hertz, 48000), 0.0, 1.5) << hertz;
    for (double hertz : {100.0, 500.0, 900.0})
        EXPECT_LT(response(2, hertz, 48000), -30.0) << hertz;
}

TEST_F(EnhancerTest, HighLevelsStayBounded) {
    Make(48000, 2, 1000);
    std::vector<Signal> x(2, enhance_test::WhiteNoise(20 * kBusBlock, 10000.0, 4));
    Run(x);
    for (float v : x[0])
        ASSERT_LT(std::abs(v), 1e6f);
}

TEST_F(EnhancerTest, CreationFailingAtAnyAllocationGivesNoStage) {
    // Every allocation the factory makes, failed in turn: no stage, nothing left behind; once
    // every allocation succeeds the stage is there.
    const ULONG made = enhance_test::FirstCreationMadeAt<IClarivexEnhancer>(
        kDspPoolTag, 500, [](IClarivexEnhancer** out) { CreateClarivexEnhancer(48000, 6, out); });
    ASSERT_NE(made, 0u);
    EXPECT_GT(made, 20u);
}

// The stage's output over loud noise and tones against hashes recorded before its lanes were
// packed and unpacked four frames at a time: with the fused recursions and without, for a
// stereo, a mono and a 5.1 bus, in blocks of a multiple of four frames and of others, so that
// every frame a vector step or its tail moves keeps its bits. Recorded again only when an
// output is meant to change.
TEST_F(EnhancerTest, OutputIsTheRecordedOneToTheBit) {
    struct Case {
        ULONG rate;
        LONG channels, level, block;
        uint64_t unfused, fused;
    };
    const Case cases[] = {
        {48000, 2, 7, 256, 0xfeb99671dd5e44bbull, 0x1c7da907bc7e1529ull},
        {44100, 1, 10, 250, 0xcc0adb83e3e221bfull, 0x41763b931f0b3356ull},
        {48000, 6, 3, 91, 0x78781774666fd720ull, 0xa5f10e2f00e11608ull},
    };
    for (const bool fusing : {false, true}) {
        const enhance_test::FusedSwitch fused(fusing);
        if (fusing && !enhance::FusedArithmetic())
            continue;  // the processor has no fused multiply-add
        for (const Case& c : cases) {
            Make(c.rate, c.channels, c.level);
            stage->SetFormat(c.rate, c.channels, c.channels, c.block);
            std::vector<Signal> x;
            for (LONG ch = 0; ch < c.channels; ++ch) {
                Signal s = enhance_test::WhiteNoise(40 * kBusBlock, 6000.0, 30 + unsigned(ch));
                const Signal high = Tone(6000.0 + 700.0 * ch, c.rate, s.size(), 9000.0);
                for (size_t i = 0; i < s.size(); ++i)
                    s[i] += high[i];
                x.push_back(s);
            }
            Run(x);
            ptest::CByteHash output;
            for (const Signal& s : x)
                output.Add(s);
            const uint64_t hash = output.value;
            EXPECT_EQ(hash, fusing ? c.fused : c.unfused)
                << c.rate << " Hz, " << c.channels << " channels, fused " << fusing << ": 0x"
                << std::hex << hash;
        }
    }
}
