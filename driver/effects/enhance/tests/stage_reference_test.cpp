// The playback stages' outputs against recorded references. Each case runs one stage, set up as
// the render path runs it, over half a second of a reproducible programme and compares what it
// wrote with the output recorded before the stage's processing was restructured for speed: a
// faster path may round differently, but it must compute the same thing. The references are
// every eighth sample of some channels, raw little-endian 32-bit floats in tests/data/.
//
// Regenerate (only when an output is meant to change) with
//   TOLVAN_WRITE_STAGE_REFERENCES=1
//   build/release/driver/effects/enhance/driver_effects_enhance_tests
//       --gtest_filter='StageReference*'
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/effects/enhance/adaptive_volume.h"
#include "driver/effects/enhance/clarivex_enhancer.h"
#include "driver/effects/enhance/graphic_eq.h"
#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/smart_volume.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/virtual_bass.h"
#include "driver/effects/enhance/voice_clarity.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/enhance_factories.h"
#include "driver/engine/testing/test_engine_context.h"
#include "platform/kernel/pool.h"

namespace {

using enhance_test::Signal;

constexpr size_t kFrames = 24000;
constexpr size_t kPiece = 128;  // a bus block
constexpr size_t kStride = 8;   // every eighth sample is kept

// A programme with something for every stage: speech-like voices that differ between the
// channels, low bass, a high tone, noise, and a loud second half that the volume stages limit.
std::vector<Signal> Programme(double rate, size_t channels) {
    std::vector<Signal> x;
    for (size_t c = 0; c < channels; ++c) {
        const Signal speech =
            enhance_test::SynthesisedSpeech(rate, kFrames / rate + 0.01, 6000.0, 11 + unsigned(c));
        const Signal common =
            enhance_test::SynthesisedSpeech(rate, kFrames / rate + 0.01, 5000.0, 7);
        const Signal bass = enhance_test::Tone(55.0 + 10.0 * double(c), rate, kFrames, 3000.0);
        const Signal high = enhance_test::Tone(7000.0 + 500.0 * double(c), rate, kFrames, 700.0);
        Signal noise(kFrames);
        uint32_t state = 12345u + 977u * uint32_t(c);
        for (float& v : noise) {
            state = state * 1664525u + 1013904223u;
            v = float(int32_t(state >> 8) - (1 << 23)) / float(1 << 23) * 300.0f;
        }
        Signal out(kFrames);
        for (size_t i = 0; i < kFrames; ++i) {
            const float loud = i < kFrames / 2 ? 1.0f : 2.5f;
            out[i] = loud * (speech[i] + common[i] + bass[i] + high[i] + noise[i]);
        }
        x.push_back(out);
    }
    return x;
}

struct StageCase {
    const char* name;
    double rate;
    size_t channels;
    std::vector<size_t> kept;  // the channels compared
    // Runs the stage over x in place, in bus blocks; false when the stage could not be made.
    std::function<bool(std::vector<Signal>& x, double rate)> run;
};

// Any block engine with the shared Process entry, in bus-sized pieces.
template <typename Stage>
void RunPieces(Stage* stage, std::vector<Signal>& x) {
    enhance_test::RunInPlace(stage, x, static_cast<long>(kPiece));
}

using StageRun = std::function<bool(std::vector<Signal>&, double)>;

// A block engine made by its factory at the programme's rate and channel count, set up by
// `configure`, run over the programme and destroyed.
template <typename Interface, typename Configure>
StageRun BlockStage(LONG (*make)(ULONG, LONG, Interface**), Configure configure) {
    return [make, configure](std::vector<Signal>& x, double rate) {
        Interface* stage = nullptr;
        make(ULONG(rate), LONG(x.size()), &stage);
        if (stage == nullptr)
            return false;
        configure(stage);
        RunPieces(stage, x);
        stage->Destroy();
        return true;
    };
}

StageRun Clarivex(LONG level) {
    return BlockStage(CreateClarivexEnhancer,
                      [level](IClarivexEnhancer* s) { s->SetLevel(level); });
}

StageRun Clarity(LONG level, LONG second) {
    return BlockStage(CreateVoiceClarity, [level, second](IVoiceClarity* s) {
        s->SetLevel(level);
        s->SetSecondLevel(second);
    });
}

StageRun Bass(ULONG engine, LONG level, LONG hertz) {
    return BlockStage(CVirtualBass::Create, [engine, level, hertz](IVirtualBass* s) {
        s->SetEngine(engine);
        s->SetLevel(level);
        s->SetFrequency(hertz);
    });
}

StageRun Adaptive(float level) {
    return BlockStage(CreateAdaptiveVolume, [level](IAdaptiveVolume* s) { s->SetLevel(level); });
}

StageRun Smart(LONG levelling) {
    return [levelling](std::vector<Signal>& x, double rate) {
        DspParameterBlock words;
        CSmartVolume stage(LONG(x.size()), LONG(kPiece), &words);
        const float gains[8] = {1.0f, 0.8f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
        stage.SetChannelGains(gains);
        if (stage.Init(ULONG(rate)) != 1)
            return false;
        stage.SetParams(levelling);
        for (size_t at = 0; at + kPiece <= kFrames; at += kPiece) {
            float* p[8];
            for (size_t c = 0; c < x.size(); ++c)
                p[c] = x[c].data() + at;
            stage.Process(p, LONG(kPiece));
        }
        stage.FreeBuffers();
        return true;
    };
}

// The equaliser on the render mixer's working buffers, every channel with its own band gains
// (-12 .. +12 dB), meters on. The meters are pinned too: after every block the ten readings (dB)
// are written into an extra channel, at every eighth sample, where the comparison keeps them.
StageRun Equaliser() {
    return [](std::vector<Signal>& x, double rate) {
        const auto channels = LONG(x.size());
        CTestEngineContext engine(ULONG(rate), ULONG(channels), 0);
        DspParameterBlock* words = engine.GetParameterBlock();
        words->PutWord(DspParameterBlock::kEqOn, 1);
        words->PutWord(DspParameterBlock::kLevelMetersOn, 1);
        for (LONG n = 0; n < channels; ++n)
            for (LONG k = 0; k < CGraphicEq::kBands; ++k)
                words->PutLong(DspParameterBlock::kEqApplied + ULONG(n * CGraphicEq::kBands + k),
                               ((n * 3 + k * 7) % 25 - 12) * 65536);
        std::vector<Signal> work(x.size(), Signal(kPiece));
        float* bound[CGraphicEq::kMaxChannels] = {};
        for (size_t c = 0; c < x.size(); ++c)
            bound[c] = work[c].data();
        CGraphicEq eq;
        eq.Init(bound, channels, &engine);
        eq.ResetGainCache();
        Signal meters(kFrames, 0.0f);
        size_t meterAt = 0;
        for (size_t at = 0; at + kPiece <= kFrames; at += kPiece) {
            for (size_t c = 0; c < x.size(); ++c)
                std::copy_n(x[c].begin() + long(at), kPiece, work[c].begin());
            eq.Process(LONG(kPiece));
            for (size_t c = 0; c < x.size(); ++c)
                std::copy(work[c].begin(), work[c].end(), x[c].begin() + long(at));
            for (LONG k = 0; k < CGraphicEq::kBands && meterAt < kFrames; ++k, meterAt += kStride)
                meters[meterAt] = float(eq.GetMeters()[k]) / 65536.0f;
        }
        x.push_back(meters);
        return true;
    };
}

// The pitch shifter as the karaoke key runs it (float channels) or as the voice changers do
// (16-bit channels), at a fixed key.
StageRun Pitch(LONG key, LONG capacity, LONG longSplice, bool int16) {
    return [=](std::vector<Signal>& x, double) {
        CPitchShifter shifter(nullptr);
        if (shifter.Init(LONG(x.size()), capacity, longSplice) != 1)
            return false;
        shifter.SetKey(key);
        std::vector<std::vector<SHORT>> shorts(x.size(), std::vector<SHORT>(kPiece));
        for (size_t at = 0; at + kPiece <= kFrames; at += kPiece) {
            float* p[CPitchShifter::kMaxChannels];
            SHORT* q[CPitchShifter::kMaxChannels];
            for (size_t c = 0; c < x.size(); ++c) {
                p[c] = x[c].data() + at;
                q[c] = shorts[c].data();
                for (size_t i = 0; i < kPiece; ++i)
                    q[c][i] = SHORT(std::clamp(p[c][i], -32768.0f, 32767.0f));
            }
            if (int16) {
                shifter.ProcessInt16(q, LONG(kPiece));
                for (size_t c = 0; c < x.size(); ++c)
                    std::copy_n(q[c], kPiece, p[c]);
            } else {
                shifter.Process(p, LONG(kPiece));
            }
        }
        shifter.FreeBuffers();
        return true;
    };
}

const StageCase kCases[] = {
    {"clarivex_48k_8ch_level7", 48000, 8, {0, 1, 2, 7}, Clarivex(7)},
    {"clarivex_44k_2ch_level10", 44100, 2, {0, 1}, Clarivex(10)},
    {"clarivex_96k_2ch_level3", 96000, 2, {0, 1}, Clarivex(3)},
    {"clarivex_48k_1ch_level0", 48000, 1, {0}, Clarivex(0)},
    {"clarity_48k_2ch_level7", 48000, 2, {0, 1}, Clarity(7, 0)},
    {"clarity_48k_2ch_level7_second6", 48000, 2, {0, 1}, Clarity(7, 6)},
    {"clarity_48k_8ch_level7", 48000, 8, {0, 1, 2, 3}, Clarity(7, 0)},
    {"clarity_96k_2ch_level5_second3", 96000, 2, {0, 1}, Clarity(5, 3)},
    {"clarity_44k_6ch_level10_second10", 44100, 6, {0, 1, 2, 5}, Clarity(10, 10)},
    {"bass_a_48k_2ch", 48000, 2, {0, 1}, Bass(0, 5, 150)},
    {"bass_b_48k_2ch", 48000, 2, {0, 1}, Bass(1, 7, 120)},
    {"bass_a_44k_6ch", 44100, 6, {0, 1, 3}, Bass(0, 8, 100)},
    {"bass_b_48k_8ch", 48000, 8, {0, 1, 3, 7}, Bass(1, 5, 150)},
    {"adaptive_48k_2ch_level70", 48000, 2, {0, 1}, Adaptive(70.0f)},
    {"adaptive_44k_6ch_level30", 44100, 6, {0, 2, 5}, Adaptive(30.0f)},
    {"adaptive_48k_8ch_level50", 48000, 8, {0, 2, 3, 7}, Adaptive(50.0f)},
    {"smart_48k_2ch_levelling", 48000, 2, {0, 1}, Smart(1)},
    {"smart_48k_8ch_ceiling", 48000, 8, {0, 1, 7}, Smart(0)},
    {"equaliser_48k_8ch", 48000, 8, {0, 1, 5, 7, 8}, Equaliser()},
    {"equaliser_44k_2ch", 44100, 2, {0, 1, 2}, Equaliser()},
    {"equaliser_96k_6ch", 96000, 6, {0, 4, 6}, Equaliser()},
    {"pitch_48k_8ch_up5_long", 48000, 8, {0, 3, 7}, Pitch(5, 140, 1, false)},
    {"pitch_48k_2ch_down7_long", 48000, 2, {0, 1}, Pitch(-7, 140, 1, false)},
    {"pitch_48k_2ch_up12_short_int16", 48000, 2, {0, 1}, Pitch(12, 256, 0, true)},
    {"pitch_48k_2ch_down12_short_int16", 48000, 2, {0, 1}, Pitch(-12, 256, 0, true)},
};

void PrintTo(const StageCase& c, std::ostream* os) {
    *os << c.name;
}

std::string ReferencePath(const char* name) {
    return std::string(ENHANCE_SOURCE_DIR) + "/tests/data/stage_reference/" + name + ".f32";
}

std::vector<float> Kept(const std::vector<Signal>& x, const std::vector<size_t>& kept) {
    std::vector<float> out;
    for (size_t c : kept)
        for (size_t i = 0; i < kFrames; i += kStride)
            out.push_back(x[c][i]);
    return out;
}

class StageReference : public ::testing::TestWithParam<StageCase> {
protected:
    void SetUp() override { before = plat::TakePoolSnapshot(); }
    void TearDown() override { EXPECT_EQ(plat::PoolLeakReport(before), ""); }
    plat::PoolSnapshot before;
};

TEST_P(StageReference, OutputMatchesTheRecordedOne) {
    const StageCase& c = GetParam();
    std::vector<Signal> x = Programme(c.rate, c.channels);
    ASSERT_TRUE(c.run(x, c.rate)) << "the stage could not be made";
    const std::vector<float> got = Kept(x, c.kept);
    const std::string path = ReferencePath(c.name);

    if (std::getenv("TOLVAN_WRITE_STAGE_REFERENCES") != nullptr) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(got.data()),
                  std::streamsize(got.size() * sizeof(float)));
        ASSERT_TRUE(out.good()) << path;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "no reference " << path;
    std::vector<float> want(got.size());
    in.read(reinterpret_cast<char*>(want.data()), std::streamsize(want.size() * sizeof(float)));
    ASSERT_EQ(size_t(in.gcount()), want.size() * sizeof(float)) << "short reference " << path;

    const size_t perChannel = kFrames / kStride;
    for (size_t k = 0; k < c.kept.size(); ++k) {
        double peak = 1.0, worst = 0.0;
        size_t worstAt = 0;
        for (size_t i = k * perChannel; i < (k + 1) * perChannel; ++i) {
            peak = std::max(peak, std::abs(double(want[i])));
            const double d = std::abs(double(got[i]) - double(want[i]));
            if (!(d <= worst)) {  // a NaN counts as the worst
                worst = d;
                worstAt = i - k * perChannel;
            }
        }
        // Rounding in a longer recursion stays far below this; a wrong tap, block edge or gain
        // does not.
        EXPECT_LE(worst, 1e-4 * peak) << c.name << " channel " << c.kept[k] << ": worst at frame "
                                      << worstAt * kStride << " of peak " << peak;
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, StageReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StageCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
