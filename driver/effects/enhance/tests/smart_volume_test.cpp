// Smart volume: trim, ceiling, levelling, ramps and what it publishes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "driver/effects/enhance/smart_volume.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"
#include "platform/kernel/pool.h"
#include "platform/testing/output_hash.h"

namespace {

using enhance_test::Signal;
using Words = DspParameterBlock;

class SmartVolumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        before = plat::TakePoolSnapshot();
        words = new DspParameterBlock;
        ASSERT_NE(words, nullptr);
    }
    void TearDown() override {
        for (CSmartVolume* s : made) {
            s->FreeBuffers();
            delete s;
        }
        delete words;
        EXPECT_EQ(plat::PoolLeakReport(before), "");
    }

    CSmartVolume* Make(LONG channels, ULONG rate, std::vector<float> gains, LONG levelling,
                       LONG capacity = 128) {
        auto* s = new CSmartVolume(channels, capacity, words);
        made.push_back(s);
        gains.resize(8, 1.0f);
        s->SetChannelGains(gains.data());
        EXPECT_EQ(s->Init(rate), 1);
        s->SetParams(levelling);
        return s;
    }

    // One block of each channel's signal through the stage; returns the processed block.
    std::vector<Signal> Run(CSmartVolume* s, std::vector<Signal> block) {
        std::vector<float*> pointers;
        for (Signal& c : block)
            pointers.push_back(c.data());
        s->Process(pointers.data(), static_cast<LONG>(block[0].size()));
        return block;
    }

    static Signal Constant(size_t n, float v) { return Signal(n, v); }

    DspParameterBlock* words = nullptr;
    std::vector<CSmartVolume*> made;
    plat::PoolSnapshot before;
};

double TapResponseDb(const float* taps, double hertz, double rate) {
    std::complex<double> sum = 0.0;
    for (int k = 0; k < CSmartVolume::kTaps; ++k)
        sum += static_cast<double>(taps[k]) * std::polar(1.0, -2.0 * M_PI * hertz * k / rate);
    return 20.0 * std::log10(std::abs(sum));
}

}  // namespace

TEST_F(SmartVolumeTest, UnityGainsBelowTheCeilingPassUntouched) {
    CSmartVolume* s = Make(2, 48000, {1.0f, 1.0f}, 0);
    const Signal x = enhance_test::WhiteNoise(128, 4000.0, 1);
    for (int b = 0; b < 5; ++b) {
        const auto out = Run(s, {x, x});
        ASSERT_EQ(out[0], x);
        ASSERT_EQ(out[1], x);
    }
    EXPECT_EQ(words->GetFloat(Words::kEnhancementState0), 1.0f);
    const auto level = static_cast<SHORT>(words->GetWord(Words::kPeakMeters) & 0xFFFF);
    EXPECT_EQ(level, static_cast<SHORT>(enhance_test::Peak(x, 0, 128)));
}

TEST_F(SmartVolumeTest, CeilingAttackEndsInTheBlockAndReleaseIsSlow) {
    CSmartVolume* s = Make(1, 48000, {1.0f}, 0);
    // A block peaking at twice the ceiling: the gain reaches 1/2 at the block's last sample.
    Signal loud = Constant(128, 1000.0f);
    loud[40] = 65536.0f;
    const auto out = Run(s, {loud});
    EXPECT_FLOAT_EQ(s->GetTargetGain(0), 0.5f);
    EXPECT_FLOAT_EQ(s->GetCurrentGain(0), 0.5f);
    EXPECT_FLOAT_EQ(out[0][127], 500.0f);
    EXPECT_FLOAT_EQ(out[0][0], 1000.0f * (1.0f - 0.5f / 128.0f));
    // The peak stays in the short window for 20 blocks in all: the gain holds for 19 more.
    for (int b = 0; b < 19; ++b) {
        const auto held = Run(s, {Constant(128, 1000.0f)});
        ASSERT_FLOAT_EQ(held[0][64], 500.0f) << b;
    }
    // Then it recovers, per sample by 1/10240 of the distance left at the block's start.
    const auto rising = Run(s, {Constant(128, 1000.0f)});
    const float step = 0.5f / 10240.0f;
    EXPECT_FLOAT_EQ(rising[0][0], 1000.0f * (0.5f + step));
    EXPECT_FLOAT_EQ(s->GetCurrentGain(0), 0.5f + 128 * step);
    // A lower ceiling (the engine's output gain) is followed within the block.
    words->PutWord(Words::kOutputGain, 8192);
    Run(s, {Constant(128, 20000.0f)});
    EXPECT_FLOAT_EQ(s->GetCurrentGain(0), 8192.0f / 20000.0f);
}

TEST_F(SmartVolumeTest, ChannelTrimActsThroughTheRamp) {
    CSmartVolume* s = Make(2, 48000, {0.5f, 1.0f}, 0);
    const auto first = Run(s, {Constant(128, 1000.0f), Constant(128, 1000.0f)});
    EXPECT_FLOAT_EQ(first[0][127], 500.0f);  // a fast ramp: the gain is there by the block's end
    EXPECT_EQ(first[1], Constant(128, 1000.0f));
    const auto steady = Run(s, {Constant(128, 1000.0f), Constant(128, 1000.0f)});
    EXPECT_EQ(steady[0], Constant(128, 500.0f));
    EXPECT_FLOAT_EQ(words->GetFloat(Words::kEnhancementState0), 0.5f);
    EXPECT_EQ(static_cast<SHORT>(words->GetWord(Words::kPeakMeters) & 0xFFFF), 500);
    EXPECT_EQ(static_cast<SHORT>(words->GetWord(Words::kPeakMeters) >> 16), 1000);
}

TEST_F(SmartVolumeTest, LevellingTargets) {
    struct Case {
        const char* name;
        float gain;
        float amplitude;  // 0 is silence
        double hertz;
        float expected;
    };
    const Case cases[] = {
        // Silence pulls towards the square of the channel gain.
        {"silence", 0.5f, 0.0f, 1000.0, 0.25f},
        // A quiet weighted signal far below the ceiling is limited to +18 dB.
        {"quiet", 1.0f, 50.0f, 2000.0, CSmartVolume::kMaxTarget},
        // A loud bass tone (weighted well down) is held at the ceiling: ceiling over the peak.
        {"loud", 1.0f, 30000.0f, 100.0, 32768.0f / 30000.0f},
    };
    for (const Case& c : cases) {
        CSmartVolume* s = Make(1, 48000, {c.gain}, 1);
        const Signal x = enhance_test::Tone(c.hertz, 48000.0, 128 * 40, c.amplitude);
        for (size_t at = 0; at < x.size(); at += 128)
            Run(s, {Signal(x.begin() + at, x.begin() + at + 128)});
        EXPECT_NEAR(s->GetTargetGain(0), c.expected, c.expected * 0.01) << c.name;
    }
}

TEST_F(SmartVolumeTest, LoweringAChannelGainWhileLevellingPullsDownAtOnce) {
    CSmartVolume* s = Make(1, 48000, {1.0f}, 1);
    const Signal x = enhance_test::Tone(1000.0, 48000.0, 128, 8000.0);
    for (int b = 0; b < 30; ++b)
        Run(s, {x});
    const float before = s->GetCurrentGain(0);
    const float half = 0.5f;
    s->SetChannelGains(&half);
    Run(s, {x});
    // The target is at most the ratio of the new to the old gain times the gain in use, and
    // the ramp is fast: the gain is there by the end of the block.
    EXPECT_LE(s->GetTargetGain(0), 0.5f * before * 1.0001f);
    EXPECT_FLOAT_EQ(s->GetCurrentGain(0), s->GetTargetGain(0));
}

TEST_F(SmartVolumeTest, LoudnessWeightingByRate) {
    struct Case {
        ULONG rate;
        double hertz;
        double db;
    };
    // The doubled tables at their rates: a weighting that falls towards the bass and lifts the
    // presence region.
    const Case cases[] = {{48000, 0, -12.2},    {48000, 100, -10.3}, {48000, 400, 0.1},
                          {48000, 1000, 5.9},   {48000, 2000, 7.2},  {48000, 15000, 0.0},
                          {48000, 20000, -3.5}, {44100, 0, -13.3},   {44100, 1000, 5.8},
                          {44100, 2500, 7.4},   {44100, 20000, -3.5}};
    for (const Case& c : cases) {
        CSmartVolume* s = Make(1, c.rate, {1.0f}, 1);
        EXPECT_NEAR(TapResponseDb(s->GetTaps(), c.hertz, c.rate), c.db, 0.25)
            << c.rate << " " << c.hertz;
    }
    // The 48 kHz table keeps its own first tap, doubled.
    CSmartVolume* s48 = Make(1, 48000, {1.0f}, 1);
    EXPECT_FLOAT_EQ(s48->GetTaps()[0], 2.0f * -0.001456522f);
    EXPECT_FLOAT_EQ(s48->GetTaps()[100], s48->GetTaps()[0]);
    CSmartVolume* s8 = Make(1, 8000, {1.0f}, 1);
    EXPECT_FLOAT_EQ(s8->GetTaps()[50], 2.0f * 0.6926921f);
}

TEST_F(SmartVolumeTest, ShortBlocksAreRampedExactlyAndNothingPastThem) {
    // The 6:1 converter's blocks at 8 kHz: 21 and 22 samples. The ramp ends on the last
    // sample given and the samples after it are never touched.
    CSmartVolume* s = Make(1, 8000, {0.25f}, 0);
    for (LONG n : {21L, 22L, 21L}) {
        Signal buffer(static_cast<size_t>(n) + 3, 1000.0f);
        float* p = buffer.data();
        s->Process(&p, n);
        EXPECT_EQ(buffer[static_cast<size_t>(n)], 1000.0f) << n;
        EXPECT_EQ(buffer[static_cast<size_t>(n) + 2], 1000.0f) << n;
        EXPECT_FLOAT_EQ(buffer[static_cast<size_t>(n) - 1], 250.0f) << n;
    }
    EXPECT_FLOAT_EQ(s->GetCurrentGain(0), 0.25f);
}

TEST_F(SmartVolumeTest, OutputAndPublishedValuesAsBeforeToTheBit) {
    // A programme that moves every ramp: quiet and loud passages, bursts past the ceiling,
    // silence, a channel trim changed part-way and a lower ceiling, in whole and short blocks.
    // The hash covers every sample out, the gains and the published meter words; a change of
    // one bit fails here (the message gives the new value).
    struct Case {
        const char* name;
        ULONG rate;
        LONG levelling;
        LONG block;
        uint64_t expected;
    };
    const Case cases[] = {
        {"ceiling 48 kHz", 48000, 0, 128, 0xd41b6a3395895c47ull},
        {"levelling 48 kHz", 48000, 1, 128, 0xf5012082961562cull},
        {"levelling 44.1 kHz", 44100, 1, 128, 0xb36a7b2a80a7de19ull},
        {"ceiling 8 kHz, short blocks", 8000, 0, 21, 0x9671b03c7d87013cull},
        {"levelling 192 kHz", 192000, 3, 512, 0xf330fb2743f8fe47ull},
    };
    for (const Case& c : cases) {
        CSmartVolume* s = Make(3, c.rate, {1.0f, 0.7f, 1.2f}, c.levelling, c.block);
        words->PutWord(Words::kOutputGain, 32767);
        ptest::CByteHash output;
        const auto mix = [&output](uint32_t v) { output.Add(v); };
        for (int b = 0; b < 300; ++b) {
            const double level = b % 60 < 20   ? 900.0
                                 : b % 60 < 40 ? 24000.0
                                 : b % 60 < 45 ? 0.0
                                               : 6000.0;
            std::vector<Signal> block;
            for (unsigned ch = 0; ch < 3; ++ch) {
                Signal x = enhance_test::WhiteNoise(static_cast<size_t>(c.block), level,
                                                    static_cast<unsigned>(b * 3 + ch + 1));
                if (b % 37 == 5)
                    x[static_cast<size_t>(c.block) / 2] = 70000.0f;
                block.push_back(x);
            }
            if (b == 150) {
                const float trims[3] = {0.4f, 1.0f, 2.0f};
                s->SetChannelGains(trims);
            }
            if (b == 200)
                words->PutWord(Words::kOutputGain, 12000);
            for (const Signal& out : Run(s, block)) {
                for (float v : out)
                    mix(std::bit_cast<uint32_t>(v));
            }
            for (LONG ch = 0; ch < 3; ++ch) {
                mix(std::bit_cast<uint32_t>(s->GetCurrentGain(ch)));
                mix(std::bit_cast<uint32_t>(s->GetTargetGain(ch)));
            }
            mix(words->GetWord(Words::kPeakMeters));
            mix(words->GetWord(Words::kPeakMeters + 1));
        }
        const uint64_t hash = output.value;
        EXPECT_EQ(hash, c.expected) << c.name << ": 0x" << std::hex << hash;
    }
}

TEST_F(SmartVolumeTest, InitFailsCleanlyAtEveryAllocation) {
    for (ULONG nth = 1; nth <= 4; ++nth) {
        auto* s = new CSmartVolume(2, 128, words);
        {
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            EXPECT_EQ(s->Init(48000), 0) << nth;
        }
        // Such an object must not run; if run anyway it leaves the audio alone.
        Signal x(128, 40000.0f);
        float* p = x.data();
        s->Process(&p, 128);
        EXPECT_EQ(x, Signal(128, 40000.0f));
        s->FreeBuffers();
        delete s;
    }
}
