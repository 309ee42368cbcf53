// The rate groups' 44.1 <-> 48 kHz converters against the plain polyphase loop: each output the
// sum of its row's taps against the inputs before its position, from tap 0 up, in floats. Noise
// goes into every pair of a group in calls of uneven sizes; what the converter hands on, call
// after call, must be the plain loop's outputs bit for bit, in the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/mix_store.h"
#include "driver/engine/graph/polyphase_tables.h"
#include "driver/engine/graph/rate_group_module.h"
#include "driver/engine/testing/pair_producer.h"
#include "driver/engine/testing/test_engine_context.h"
#include "platform/dsp/float_vectors.h"

namespace {

// The plain converter over one channel's whole input: each product rounded on its own, or
// rounded into its sum once (fused), or the whole sum in double.
enum class Sum { kUnfused, kFused, kDouble };
template <int Phases, int Taps>
std::vector<float> PlainConvert(const std::vector<float>& in, const float (&table)[Phases][Taps],
                                ULONG phaseStep, ULONG inputStep, Sum form = Sum::kUnfused) {
    std::vector<float> out;
    LONG position = 0;
    ULONG phase = 0;
    const auto n = static_cast<LONG>(in.size());
    while (position < n) {
        float sum = 0.0f;
        double exact = 0.0;
        for (LONG k = 0; k < Taps; ++k) {
            const float x = position - k >= 0 ? in[position - k] : 0.0f;
            if (form == Sum::kFused)
                sum = std::fma(table[phase][k], x, sum);
            else if (form == Sum::kDouble)
                exact += double{table[phase][k]} * x;
            else
                sum += table[phase][k] * x;
        }
        out.push_back(form == Sum::kDouble ? static_cast<float>(exact) : sum);
        phase += phaseStep;
        position += static_cast<LONG>(inputStep);
        if (phase >= static_cast<ULONG>(Phases)) {
            phase -= Phases;
            ++position;
        }
    }
    return out;
}

struct ConversionCase {
    ULONG sourceRate;
    ULONG pairs;
    std::vector<ULONG> calls;  // frames mixed per call, repeated in turn
};

// Each case at every vector width the converters may take (those the processor lacks run its
// widest), the plain loop alone included, fused and unfused.
class RateGroupConversion : public ::testing::TestWithParam<std::tuple<ConversionCase, int, bool>> {
protected:
    void SetUp() override {
        previous_ = plat::vec::LimitFloatWidth(std::get<1>(GetParam()));
        previousFused_ = CRateGroupModule::AllowFusedConverters(std::get<2>(GetParam()));
    }
    void TearDown() override {
        plat::vec::LimitFloatWidth(previous_);
        CRateGroupModule::AllowFusedConverters(previousFused_);
    }

private:
    size_t previous_ = 16;
    bool previousFused_ = true;
};

TEST_P(RateGroupConversion, HandsOnThePlainLoopsOutputs) {
    const ConversionCase& c = std::get<0>(GetParam());
    const ULONG targetRate = c.sourceRate == 44100 ? 48000 : 44100;
    CTestEngineContext context(targetRate, 2 * c.pairs, 0);
    // Slot 0 of each rate and its partners: surround, centre/LFE, back as the pairs need.
    CRateGroupModule* source[4] = {};
    CRateGroupModule* target[4] = {};
    for (ULONG p = 0; p < 4; ++p) {
        source[p] = new CRateGroupModule;
        target[p] = new CRateGroupModule;
    }
    auto partner = [&](CRateGroupModule* const* m, ULONG p) {
        return p < c.pairs ? m[p] : nullptr;
    };
    for (ULONG p = 3; p > 0; --p) {
        ASSERT_EQ(
            source[p]->Init(c.sourceRate, nullptr, nullptr, nullptr, &context, CMixBus::kMain), 0);
        ASSERT_EQ(target[p]->Init(targetRate, nullptr, nullptr, nullptr, &context, CMixBus::kMain),
                  0);
    }
    // Partners in the order surround, centre/LFE, back; pairs 1..3 fill them in that order.
    ASSERT_EQ(source[0]->Init(c.sourceRate, partner(source, 1), partner(source, 2),
                              partner(source, 3), &context, CMixBus::kMain),
              0);
    ASSERT_EQ(target[0]->Init(targetRate, partner(target, 1), partner(target, 2),
                              partner(target, 3), &context, CMixBus::kMain),
              0);
    auto* producer = new CTestPairProducer(0.0f);
    producer->NonDelegatingAddRef();
    producer->UseNoise(20000.0f, 11 + c.pairs);
    ASSERT_EQ(CConnectionModule::Connect(source[0], producer, CConnectionModule::kVoice,
                                         CConnectionModule::kWide),
              0);
    producer->Start();

    // The plain converter's timing alone, to know how many outputs each call makes.
    const bool up = c.sourceRate == 44100;
    const ULONG phases = up ? engine_tables::kH1Phases : engine_tables::kH2Phases;
    const ULONG phaseStep = up ? 147 : 13;
    const ULONG inputStep = up ? 0 : 1;
    LONG position = 0;
    ULONG phase = 0;
    LONG inputs = 0;

    std::vector<float> in[8];
    std::vector<float> handed[8];
    for (int call = 0; call < 40; ++call) {
        const ULONG frames = c.calls[call % c.calls.size()];
        source[0]->MixVoices(CRateGroupModule::kOpStartOfBlock | CRateGroupModule::kOpPlainPass,
                             frames);
        target[0]->MixVoices(CRateGroupModule::kOpStartOfBlock, frames);
        const ULONG mixed = source[0]->GetFrames();
        ASSERT_EQ(mixed, std::min(frames, source[0]->GetBlock()));
        inputs += static_cast<LONG>(mixed);
        ULONG made = 0;
        for (; position < inputs; ++made) {
            phase += phaseStep;
            position += static_cast<LONG>(inputStep);
            if (phase >= phases) {
                phase -= phases;
                ++position;
            }
        }
        const ULONG room = target[0]->GetBlock();
        for (ULONG p = 0; p < c.pairs; ++p) {
            CRateGroupModule* s = source[p];
            CRateGroupModule* t = target[p];
            ASSERT_NE(s->IsWritten(), 0u) << p;
            for (ULONG ch = 0; ch < 2; ++ch) {
                const float* x = ch == 0 ? s->Left() : s->Right();
                in[2 * p + ch].insert(in[2 * p + ch].end(), x, x + mixed);
            }
            const ULONG queued = s->GetFifoCount();
            ASSERT_TRUE(up ? s->ResampleTo48k(t, room) : s->ResampleTo44k(t, room));
            // A queue left over means the target's room was filled; else all of it went.
            const ULONG left = s->GetFifoCount();
            ASSERT_LE(queued + made, CRateGroupModule::kQueueCapacity) << "queue overflowed";
            const ULONG taken = left > 0 ? room : queued + made;
            ASSERT_EQ(left, queued + made - taken);
            for (ULONG ch = 0; ch < 2; ++ch) {
                const float* y = ch == 0 ? t->Left() : t->Right();
                handed[2 * p + ch].insert(handed[2 * p + ch].end(), y, y + taken);
                // A short queue leaves the rest of the block silent.
                for (ULONG f = taken; f < room; ++f)
                    ASSERT_EQ(y[f], 0.0f) << call << " " << f;
            }
        }
    }
    const Sum form = CRateGroupModule::FusedConverters() ? Sum::kFused : Sum::kUnfused;
    for (ULONG ch = 0; ch < 2 * c.pairs; ++ch) {
        const std::vector<float> plain =
            up ? PlainConvert(in[ch], engine_tables::Upsample44To48(), 147, 0, form)
               : PlainConvert(in[ch], engine_tables::Downsample48To44(), 13, 1, form);
        ASSERT_GT(handed[ch].size(), 1000u);
        ASSERT_LE(handed[ch].size(), plain.size());
        for (size_t i = 0; i < handed[ch].size(); ++i)
            ASSERT_EQ(handed[ch][i], plain[i]) << "channel " << ch << ", output " << i;
    }
    producer->Stop();
    producer->NonDelegatingRelease();
    for (ULONG p = 0; p < 4; ++p) {
        delete source[p];
        delete target[p];
    }
}

// Call sizes: the tick's own (about 139.3 frames at 48 kHz per 128 at 44.1, 117.6 at 44.1 per
// 128 at 48), and uneven ones that end the input part-way through groups of outputs.
const std::vector<ULONG> kDownCalls = {139, 140, 1, 64, 256, 7, 100, 23};
const std::vector<ULONG> kUpCalls = {118, 117, 128, 3, 64, 127, 1, 100, 33};
// A little more than a block each call: the queue never empties, so its front walks through its
// memory and goes back to the start several times.
const std::vector<ULONG> kSteadyDownCalls = {140, 141};

const ConversionCase kConversionCases[] = {
    {48000, 1, kDownCalls},       {48000, 2, kDownCalls}, {48000, 3, kDownCalls},
    {48000, 4, kDownCalls},       {44100, 1, kUpCalls},   {44100, 4, kUpCalls},
    {48000, 4, kSteadyDownCalls},
};

INSTANTIATE_TEST_SUITE_P(
    Cases, RateGroupConversion,
    ::testing::Combine(::testing::ValuesIn(kConversionCases), ::testing::Values(1, 4, 8, 16),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ConversionCase, int, bool>>& info) {
        const ConversionCase& c = std::get<0>(info.param);
        const bool steady = c.calls == kSteadyDownCalls;
        return std::string(c.sourceRate == 44100 ? "Up"
                           : steady              ? "SteadyDown"
                                                 : "Down") +
               std::to_string(2 * c.pairs) + "ChannelsWidth" +
               std::to_string(std::get<1>(info.param)) +
               (std::get<2>(info.param) ? "Fused" : "Unfused");
    });

// How far the fused sums move the converters' outputs, on full-scale noise and on a loud tone
// (in 16-bit steps, full scale 32768): within a small fraction of a step of the unfused sums,
// and no further from the sums taken in double than the unfused ones are.
TEST(RateGroupFusedConversion, StaysWithinAFractionOfAStepAndNoFurtherFromExact) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-32767.0f, 32767.0f);
    std::vector<float> programmes[2];
    for (int i = 0; i < 48000; ++i) {
        programmes[0].push_back(noise(rng));
        programmes[1].push_back(static_cast<float>(32000.0 * std::sin(0.0713 * i)));
    }
    for (const std::vector<float>& in : programmes) {
        for (const bool up : {false, true}) {
            const auto convert = [&](Sum form) {
                return up ? PlainConvert(in, engine_tables::Upsample44To48(), 147, 0, form)
                          : PlainConvert(in, engine_tables::Downsample48To44(), 13, 1, form);
            };
            const std::vector<float> unfused = convert(Sum::kUnfused);
            const std::vector<float> fused = convert(Sum::kFused);
            const std::vector<float> exact = convert(Sum::kDouble);
            double apart = 0.0;
            double fusedError = 0.0;
            double unfusedError = 0.0;
            for (size_t i = 0; i < fused.size(); ++i) {
                apart = std::max(apart, double{std::abs(fused[i] - unfused[i])});
                fusedError = std::max(fusedError, double{std::abs(fused[i] - exact[i])});
                unfusedError = std::max(unfusedError, double{std::abs(unfused[i] - exact[i])});
            }
            std::printf(
                "%s %s: fused against unfused %.5f step, against double %.5f (unfused "
                "%.5f)\n",
                &in == &programmes[0] ? "noise" : "tone", up ? "up" : "down", apart, fusedError,
                unfusedError);
            EXPECT_LT(apart, 0.02);
            EXPECT_LE(fusedError, unfusedError);
        }
    }
}

}  // namespace
