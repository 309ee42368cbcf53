// The block-processor base and its filters, run through a small derived engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <random>
#include <vector>

#include "driver/effects/enhance/adaptive_volume.h"
#include "driver/effects/enhance/clarivex_enhancer.h"
#include "driver/effects/enhance/voice_clarity.h"
#include "driver/engine/blocks/block_processor.h"
#include "driver/engine/blocks/channel_mix.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/graph/enhance_factories.h"
#include "platform/dsp/float_vectors.h"
#include "platform/kernel/pool.h"

namespace {

using Signal = std::vector<float>;
using Channels = std::vector<Signal>;

// What a derived engine's block step does in these tests.
enum class BlockStep { kCopy, kSilence };

// Gives the tests a hold on the set-up that derived engines do themselves: the constructor fills
// in the format fields, lets SetFormat judge them and keeps the result in status. ProcessBlock
// then records how each block arrived, so a test can see how the base gathered and converted the
// stream without a real effect in the way.
class TestBlockEngine : public CBlockProcessor {
public:
    // processingBlock counts frames at processingRate. The block length in stream frames follows
    // from the two rates: 96000 over 48000 with a block of 256 takes 512 stream frames. split is
    // only a request, and IsSplit tells whether it took effect.
    struct Format {
        ULONG streamRate;
        ULONG processingRate;
        LONG processingBlock;
        LONG inputs;
        LONG outputs;
        ULONG split;
    };

    explicit TestBlockEngine(const Format& f, float scale = 1.0f, BlockStep step = BlockStep::kCopy,
                             LONG latency = 0)
        : m_step(step) {
        // The assignments follow Init so that they decide the format: processing rate, processing
        // block and split have no parameter in that call. SetFormat must come after them all,
        // since its status is the verdict on these values.
        Init(f.streamRate, 256, f.inputs, f.outputs, scale);
        m_streamRate = f.streamRate;
        m_processingRate = f.processingRate;
        m_processingBlock = f.processingBlock;
        m_inputChannels = f.inputs;
        m_outputChannels = f.outputs;
        m_splitMode = f.split;
        SetLatency(latency);
        status = SetFormat();
        PrepareState();
    }

    // Starts as a failure and is overwritten in the constructor body. Member initialisers run
    // before that body, so the counters below are already 0 when PrepareState is first called
    // there.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    LONG blocks = 0;
    LONG lastFrames = 0;
    LONG lastInputCount = 0;
    LONG prepareCalls = 0;
    Signal processingInput0;  // channel 0 as the engine last saw it

protected:
    // Reads inputs[0] without a check and, in the copy step, inputs[k] for each output. It
    // therefore relies on at least one input and on no more outputs than inputs;
    // FormatRulesAndRefusals expects SetFormat to refuse formats that break either rule.
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override {
        ++blocks;
        lastFrames = frames;
        lastInputCount = inputCount;
        // Each block replaces the one before, so after a longer feed this holds the last block
        // only.
        processingInput0.assign(inputs[0], inputs[0] + frames);
        for (LONG k = 0; k < outputCount; ++k) {
            for (LONG i = 0; i < frames; ++i)
                outputs[k][i] = m_step == BlockStep::kCopy ? inputs[k][i] : 0.0f;
        }
    }
    void PrepareState() override { ++prepareCalls; }

private:
    BlockStep m_step;
};

const TestBlockEngine::Format kStereo48k = {48000, 48000, 256, 2, 2, 0};

// Feeds every channel through the engine in calls of `chunk` frames; returns the outputs and
// the sum of the blocks the calls reported.
Channels Feed(CBlockProcessor& engine, const Channels& in, LONG chunk, LONG* reported = nullptr,
              bool inPlace = false) {
    // Out of place, the outputs start at -99, so a frame the engine leaves unwritten shows up in a
    // comparison instead of passing for silence. In place, out begins as a copy of the input and
    // serves as both sides, which leaves the caller's signal intact. The length is taken from
    // in[0], so there must be at least one channel and the others must be as long.
    Channels out = inPlace ? in : Channels(in.size(), Signal(in[0].size(), -99.0f));
    const LONG total = static_cast<LONG>(in[0].size());
    LONG sum = 0;
    for (LONG at = 0; at < total; at += chunk) {
        // The last call is shorter when chunk does not divide the length: 1000 frames in calls of
        // 300 become 300, 300, 300 and 100.
        const LONG n = std::min(chunk, total - at);
        std::vector<float*> ins;
        std::vector<float*> outs;
        for (size_t c = 0; c < in.size(); ++c) {
            // The cast is needed because ProcessBlocks takes its inputs through non-const sample
            // pointers, while the signal here is const.
            ins.push_back(inPlace ? out[c].data() + at : const_cast<float*>(in[c].data()) + at);
            outs.push_back(out[c].data() + at);
        }
        // The call passes as many outputs as inputs, whatever the format says. An engine with five
        // inputs and three outputs still gets five output pointers, and all five channels are
        // returned.
        sum += engine.ProcessBlocks(outs.data(), static_cast<LONG>(outs.size()), ins.data(),
                                    static_cast<LONG>(ins.size()), n);
    }
    if (reported != nullptr)
        *reported = sum;
    return out;
}

Signal Ramp(size_t n, float start = 1.0f) {
    Signal s(n);
    std::iota(s.begin(), s.end(), start);
    return s;
}

Signal Sine(size_t n, double hertz, double rate, double amplitude = 1.0) {
    Signal s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hertz * i / rate));
    return s;
}

// Peak amplitude over the second half, after the filters have settled.
double SettledPeak(const Signal& s) {
    double peak = 0.0;
    for (size_t i = s.size() / 2; i < s.size(); ++i)
        peak = std::max(peak, std::fabs(static_cast<double>(s[i])));
    return peak;
}

// Compares the kernel pool before and after each test. Engines are locals of the test body and are
// destroyed before TearDown runs, so a block they fail to give back turns up in the leak report,
// and an empty report is a pass.
class BlockProcessorTest : public ::testing::Test {
protected:
    void SetUp() override { m_before = plat::TakePoolSnapshot(); }
    void TearDown() override { EXPECT_EQ(plat::PoolLeakReport(m_before), ""); }
    void HandsBackTheInputOneBlockLater(const Channels& in, float scale, float offset);

private:
    plat::PoolSnapshot m_before;
};

}  // namespace

// At every vector width the gathering may take.
TEST_F(BlockProcessorTest, EqualRatesHandBackTheInputOneBlockLaterWhateverTheCallSizes) {
    const float scale = 32768.0f;
    // The output is expected to carry a tiny constant on top of the input, 32768 * 1e-10 =
    // 3.2768e-6. It matters for small samples: 1.0 moves by about 27 float steps, and the 0 in the
    // second ramp becomes the offset itself. For samples well above 64 it is less than half a
    // float step and rounds away.
    const float offset = scale * 1.0e-10f;
    const Channels in = {Ramp(1000), Ramp(1000, -500.0f)};
    for (size_t width : {size_t{1}, size_t{4}, size_t{8}, size_t{16}}) {
        SCOPED_TRACE(testing::Message() << "vector width " << width);
        const size_t previous = plat::vec::LimitFloatWidth(width);
        // The checks sit in a method of their own because a failing ASSERT returns only from the
        // function it is in. The width limit is therefore put back below even when a comparison
        // fails, and later tests run at the usual width.
        HandsBackTheInputOneBlockLater(in, scale, offset);
        plat::vec::LimitFloatWidth(previous);
    }
}

void BlockProcessorTest::HandsBackTheInputOneBlockLater(const Channels& in, float scale,
                                                        float offset) {
    // The call sizes cover single frames, sizes that drift across the block boundary, exactly one
    // block, and 1000 frames that complete several blocks within one call.
    for (LONG chunk : {1, 7, 100, 256, 300, 1000}) {
        TestBlockEngine engine(kStereo48k, scale);
        ASSERT_EQ(engine.status, STATUS_SUCCESS);
        LONG reported = 0;
        const Channels out = Feed(engine, in, chunk, &reported);
        // 1000 frames hold three blocks of 256, and the remaining 232 stay gathered without being
        // processed. The sum over the calls must be 3 whether the blocks complete in separate
        // calls or all in one.
        EXPECT_EQ(reported, 1000 / 256) << chunk;
        EXPECT_EQ(engine.blocks, 3) << chunk;
        EXPECT_EQ(engine.lastFrames, 256);
        for (size_t c = 0; c < 2; ++c) {
            // Nothing has been processed while the first block is being gathered, so 256 frames of
            // silence come out. After them output frame i is input frame i - 256: frame 256 gives
            // input 0, and frame 999 gives input 743.
            for (size_t i = 0; i < 256; ++i)
                ASSERT_EQ(out[c][i], 0.0f) << chunk << " " << i;
            for (size_t i = 256; i < 1000; ++i)
                ASSERT_EQ(out[c][i], in[c][i - 256] + offset) << chunk << " " << i;
        }
    }
}

// With one frame per call, a return of 1 marks the very call that fills a block. That happens at
// calls 256 and 512, and the 88 frames after them stay pending, so the empty calls at the end must
// not push the count past two blocks.
TEST_F(BlockProcessorTest, SingleFrameCallsReportEachCompletedBlock) {
    TestBlockEngine engine(kStereo48k);
    Signal left(1), right(1);
    float* ptrs[2] = {left.data(), right.data()};
    std::vector<LONG> completedAt;
    for (LONG call = 1; call <= 600; ++call) {
        if (engine.ProcessBlocks(ptrs, 2, ptrs, 2, 1) == 1)
            completedAt.push_back(call);
    }
    EXPECT_EQ(completedAt, (std::vector<LONG>{256, 512}));
    // A call of no frames (or a negative count) changes nothing.
    EXPECT_EQ(engine.ProcessBlocks(ptrs, 2, ptrs, 2, 0), 0);
    EXPECT_EQ(engine.ProcessBlocks(ptrs, 2, ptrs, 2, -5), 0);
    EXPECT_EQ(engine.blocks, 2);
}

TEST_F(BlockProcessorTest, InPlaceCallsReadEachChunkBeforeOverwritingIt) {
    // In calls of 100 the block boundaries fall inside a call: frame 256 lies in the third and
    // frame 512 in the sixth. Input and output are then the same memory at a moment when old and
    // new samples meet in one call, and the result must still equal the separate-buffer run.
    const Channels in = {Ramp(700), Ramp(700, 2000.0f)};
    TestBlockEngine a(kStereo48k), b(kStereo48k);
    EXPECT_EQ(Feed(a, in, 100, nullptr, true), Feed(b, in, 100, nullptr, false));
}

TEST_F(BlockProcessorTest, FormatRulesAndRefusals) {
    // direction is 1 when the stream is faster than the processing, -1 when it is slower and 0
    // when the rates match. streamBlock is the processing block multiplied by the ratio in the
    // first case and divided by it in the second: 256 * 4 = 1024 for 192000 over 48000, 256 / 4 =
    // 64 for 8000 over 32000.
    struct Case {
        TestBlockEngine::Format format;
        NTSTATUS status;
        LONG direction;
        LONG ratio;
        LONG streamBlock;
        BOOLEAN split;
    };
    // 48000 over 44100 has ratio 1 and yet direction 1, so it is still filtered, unlike equal
    // rates. Refused formats are listed with their derived values too, because the getters are
    // expected to report them. An odd block of 255 at ratio 2 gives 127 stream frames, which is
    // not a whole half, and a stream rate of 0 reports direction 0 and ratio 1.
    const Case cases[] = {
        {{48000, 48000, 256, 2, 2, 0}, STATUS_SUCCESS, 0, 1, 256, FALSE},
        {{96000, 48000, 256, 2, 2, 0}, STATUS_SUCCESS, 1, 2, 512, FALSE},
        {{96000, 48000, 256, 2, 2, 1}, STATUS_SUCCESS, 1, 2, 512, TRUE},
        {{48000, 44100, 256, 2, 2, 0}, STATUS_SUCCESS, 1, 1, 256, FALSE},
        // No band above the processing rate's Nyquist frequency at ratio 1: split stays off.
        {{48000, 44100, 256, 2, 2, 1}, STATUS_SUCCESS, 1, 1, 256, FALSE},
        {{22050, 44100, 256, 2, 2, 0}, STATUS_SUCCESS, -1, 2, 128, FALSE},
        {{8000, 32000, 256, 1, 1, 0}, STATUS_SUCCESS, -1, 4, 64, FALSE},
        {{192000, 48000, 256, 8, 6, 1}, STATUS_SUCCESS, 1, 4, 1024, TRUE},
        {{48000, 48000, 256, 8, 8, 0}, STATUS_SUCCESS, 0, 1, 256, FALSE},
        // Ratio 5 has no converter row; 2048 stream frames exceed the filters' buffers.
        {{192000, 32000, 256, 2, 2, 0}, STATUS_INVALID_PARAMETER, 1, 6, 1536, FALSE},
        {{176400, 44100, 512, 2, 2, 0}, STATUS_INVALID_PARAMETER, 1, 4, 2048, FALSE},
        {{22050, 44100, 255, 2, 2, 0}, STATUS_INVALID_PARAMETER, -1, 2, 127, FALSE},
        {{48000, 48000, 256, 2, 3, 0}, STATUS_INVALID_PARAMETER, 0, 1, 256, FALSE},
        {{48000, 48000, 256, 0, 0, 0}, STATUS_INVALID_PARAMETER, 0, 1, 256, FALSE},
        {{48000, 48000, 256, 9, 2, 0}, STATUS_INVALID_PARAMETER, 0, 1, 256, FALSE},
        {{48000, 48000, 0, 2, 2, 0}, STATUS_INVALID_PARAMETER, 0, 1, 0, FALSE},
        {{0, 48000, 256, 2, 2, 0}, STATUS_INVALID_PARAMETER, 0, 1, 256, FALSE},
    };
    for (const Case& c : cases) {
        const auto& f = c.format;
        TestBlockEngine engine(f);
        SCOPED_TRACE(testing::Message()
                     << f.streamRate << "/" << f.processingRate << " block " << f.processingBlock
                     << " ch " << f.inputs << "/" << f.outputs << " split " << f.split);
        EXPECT_EQ(engine.status, c.status);
        // Readiness has to agree with the status, since it is what a caller can ask once SetFormat
        // has returned.
        EXPECT_EQ(engine.IsReady(), c.status == STATUS_SUCCESS);
        EXPECT_EQ(engine.GetDirection(), c.direction);
        EXPECT_EQ(engine.GetRatio(), c.ratio);
        EXPECT_EQ(engine.GetStreamBlock(), c.streamBlock);
        EXPECT_EQ(engine.IsSplit(), c.split);
    }
}

TEST_F(BlockProcessorTest, RefusedOrUnformattedEngineLeavesTheAudioAlone) {
    TestBlockEngine engine({192000, 32000, 256, 2, 2, 0});
    ASSERT_FALSE(engine.IsReady());
    const Channels in = {Ramp(300), Ramp(300, 7.0f)};
    LONG reported = -1;
    // A refused engine hands the input over at once, without the one-block delay of a working one.
    // Feed prefilled the outputs with -99, so equality proves that the samples were really copied
    // and not just left alone.
    EXPECT_EQ(Feed(engine, in, 300, &reported), in);
    EXPECT_EQ(reported, 0);
    EXPECT_EQ(engine.blocks, 0);
}

TEST_F(BlockProcessorTest, OutOfMemoryAtEveryFormatStepLeavesTheEngineBypassedWithoutLeaks) {
    // The allocation count of a split, converting 8-channel format, found by counting once.
    const TestBlockEngine::Format format = {96000, 48000, 256, 8, 8, 1};
    const SIZE_T before = plat::PoolBlocksOutstanding();
    ULONG allocations = 0;
    {
        TestBlockEngine probe(format);
        ASSERT_TRUE(probe.IsReady());
        // Counts the blocks that the finished engine still holds, while probe is alive. The block
        // scope then frees the probe, so none of its memory is mixed up with the failing runs
        // below.
        allocations = static_cast<ULONG>(plat::PoolBlocksOutstanding() - before);
    }
    // Guards the loop below: with a count near 0 it would run hardly any case and still pass.
    ASSERT_GT(allocations, 8u);
    for (ULONG nth = 1; nth <= allocations; ++nth) {
        plat::ScopedPoolFailures failures;
        // Must be armed before the engine is constructed, because the constructor itself calls
        // SetFormat and does the allocating. Each pass breaks the set-up one allocation later, so
        // whatever was built up to that point has to be released again; the fixture's leak check
        // covers that part.
        plat::FailNthPoolAllocation(kDspPoolTag, nth);
        TestBlockEngine engine(format);
        EXPECT_EQ(engine.status, STATUS_INSUFFICIENT_RESOURCES) << nth;
        EXPECT_FALSE(engine.IsReady()) << nth;
        Channels in(8, Ramp(600));
        EXPECT_EQ(Feed(engine, in, 600), in) << nth;
    }
}

TEST_F(BlockProcessorTest, ResetReturnsToTheFreshState) {
    // The 30 kHz tone lies above the 24 kHz Nyquist frequency of the processing rate, so it passes
    // through the split's high band while 1 kHz goes through the converters. Both paths thus hold
    // history by the time of the reset.
    const Channels in = {Sine(2000, 1000, 96000), Sine(2000, 30000, 96000)};
    const TestBlockEngine::Format format = {96000, 48000, 256, 2, 2, 1};
    TestBlockEngine used(format), fresh(format);
    // 2000 frames are three stream blocks of 512 and 464 frames over. Reset must drop this partly
    // gathered block as well as the filter histories, or the second feed would complete its first
    // block too early.
    Feed(used, in, 333);
    used.Reset();
    EXPECT_EQ(Feed(used, in, 333), Feed(fresh, in, 333));
}

TEST_F(BlockProcessorTest, ContentAboveTwelveKilohertzIsRemovedAtRatioOne) {
    // 48 kHz stream, 44.1 kHz processing: the same block length, both passes low-pass at 12 kHz.
    for (const auto& [hertz, low, high] :
         {std::tuple{1000.0, 0.98, 1.02}, std::tuple{18000.0, 0.0, 0.01}}) {
        TestBlockEngine engine({48000, 44100, 256, 1, 1, 0});
        ASSERT_EQ(engine.GetStreamBlock(), 256);
        const Channels out = Feed(engine, {Sine(8192, hertz, 48000)}, 256);
        EXPECT_GE(SettledPeak(out[0]), low) << hertz;
        EXPECT_LE(SettledPeak(out[0]), high) << hertz;
    }
}

TEST_F(BlockProcessorTest, InterpolatedBlocksKeepTheirLevel) {
    // 22050 Hz stream, 44100 Hz processing: 128 stream frames become a 256-frame block, and the
    // zero-stuffed frames are scaled back to the input's level.
    TestBlockEngine engine({22050, 44100, 256, 1, 1, 0});
    ASSERT_EQ(engine.GetStreamBlock(), 128);
    const Channels out = Feed(engine, {Signal(4096, 0.5f)}, 128);
    EXPECT_EQ(engine.lastFrames, 256);
    // Looks at the last block the engine received, on the processing side, where a missing gain
    // for the inserted zeros would show as about half the level. The check after it covers the way
    // back to the stream rate.
    for (size_t i = 0; i < 256; ++i)
        ASSERT_NEAR(engine.processingInput0[i], 0.5f, 1e-3f) << i;
    EXPECT_NEAR(out[0].back(), 0.5f, 1e-3f);
}

TEST_F(BlockProcessorTest, SplitModeKeepsTheHighBandAlignedWithTheEngineLatency) {
    // A derived engine that outputs silence leaves only the high band: an impulse comes back at
    // the block delay plus the split filter's look-ahead plus the high-band delay.
    struct Case {
        ULONG split;
        LONG latency;
        LONG peakAt;  // -1: no output at all
    };
    // The peak is due at 512 + 64 + 64 = 640 stream frames. A latency of 16 is counted in
    // processing frames, which at ratio 2 makes 32 stream frames and moves the peak to 672.
    // Without the split nothing bypasses the silent engine, so no peak may remain.
    for (const Case& c :
         {Case{1, 0, 512 + 64 + 64}, Case{1, 16, 512 + 64 + 64 + 32}, Case{0, 0, -1}}) {
        TestBlockEngine engine({96000, 48000, 256, 1, 1, c.split}, 1.0f, BlockStep::kSilence,
                               c.latency);
        Signal impulse(2048, 0.0f);
        impulse[0] = 1.0f;
        const Signal out = Feed(engine, {impulse}, 512)[0];
        // Compares magnitudes, so a negative lobe larger than the main peak would be picked and
        // then fail the sign check below. The peak is well under 1 because the high-pass keeps
        // only part of the impulse's spectrum.
        const auto peak = std::max_element(
            out.begin(), out.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        if (c.peakAt < 0) {
            EXPECT_LT(std::fabs(*peak), 1e-6f);
        } else {
            EXPECT_EQ(peak - out.begin(), c.peakAt) << c.latency;
            EXPECT_GT(*peak, 0.3f);
        }
    }
}

TEST_F(BlockProcessorTest, SetLatencyRebuildsTheDelayLinesOnlyOnAChange) {
    const TestBlockEngine::Format format = {96000, 48000, 256, 1, 1, 1};
    const Signal tone = Sine(4096, 30000, 96000);
    // The tone is cut at frame 1024, which is exactly two stream blocks, so the latency changes on
    // a block boundary with the delay lines full.
    const Signal first(tone.begin(), tone.begin() + 1024), second(tone.begin() + 1024, tone.end());
    TestBlockEngine reference(format), same(format), changed(format);
    Feed(reference, {first}, 512);
    Feed(same, {first}, 512);
    Feed(changed, {first}, 512);
    // The engine was built with latency 0, so this call changes nothing and must leave the delayed
    // samples in place. If it cleared them, the next output would have a gap that the reference
    // does not have.
    same.SetLatency(0);
    changed.SetLatency(8);
    // 8 processing frames are 16 stream frames at ratio 2, added to the base delay of 64.
    EXPECT_EQ(changed.GetHighBandDelay(), 64 + 16);
    EXPECT_EQ(Feed(same, {second}, 512), Feed(reference, {second}, 512));
    EXPECT_NE(Feed(changed, {second}, 512), Feed(reference, {second}, 512));
}

// Channels are converted side by side, but each must come out exactly as it would alone:
// six channels of different noise against six one-channel engines, through the converters in
// both directions and the split.
TEST_F(BlockProcessorTest, EveryChannelConvertsAsItWouldAlone) {
    const TestBlockEngine::Format formats[] = {
        {48000, 44100, 256, 6, 6, 0},
        {96000, 48000, 256, 6, 6, 1},
        {192000, 48000, 256, 6, 6, 1},
        {22050, 44100, 256, 6, 6, 0},
    };
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (const TestBlockEngine::Format& f : formats) {
        // Six channels do not fill a whole number of four-lane groups, so a mix-up between lanes,
        // or an effect of the unused ones, would show as a difference from the one-channel engine.
        // 3000 frames in calls of 333 also leave block ends in the middle of calls.
        Channels in(6, Signal(3000));
        for (Signal& channel : in)
            std::generate(channel.begin(), channel.end(), [&] { return noise(random); });
        TestBlockEngine together(f, 32768.0f, BlockStep::kCopy, 8);
        ASSERT_EQ(together.status, STATUS_SUCCESS);
        const Channels out = Feed(together, in, 333);
        for (size_t c = 0; c < in.size(); ++c) {
            TestBlockEngine alone(
                {f.streamRate, f.processingRate, f.processingBlock, 1, 1, f.split}, 32768.0f,
                BlockStep::kCopy, 8);
            // Compares for equality without a tolerance: the side-by-side arithmetic must round
            // exactly as the single-channel arithmetic does.
            ASSERT_EQ(Feed(alone, {in[c]}, 333)[0], out[c])
                << f.streamRate << " -> " << f.processingRate << ", channel " << c;
        }
    }
}

// The converted output to the bit, as the one-channel converters gave it: a hash of every
// output float of noise fed in calls of 333 frames, then again after a reset in calls of 100.
// Regenerate by printing the hash here, only for a change meant to alter the floats.
TEST_F(BlockProcessorTest, ConvertedOutputKeepsItsRecordedFloats) {
    struct Case {
        TestBlockEngine::Format format;
        uint64_t hash;
    };
    const Case cases[] = {
        {{48000, 44100, 256, 6, 6, 0}, 0x92fb02bcc8ad93a7ull},
        {{96000, 48000, 256, 8, 8, 1}, 0x048dccc7b6ac4aa3ull},
        {{192000, 48000, 256, 5, 3, 1}, 0x098bfb1d1fc66807ull},
        {{22050, 44100, 256, 6, 6, 0}, 0xd9ea8c5003e6770bull},
        {{32000, 96000, 192, 2, 2, 0}, 0xb24f66c125b880c3ull},
    };
    // Mixes in the 32 bits of each float as one word, by xor and then multiplication. Bits are
    // stricter than ==, since 0.0 and -0.0 differ here. The multiplication makes the order of
    // samples and channels count, so two swapped channels change the hash.
    const auto fnv1a = [](uint64_t hash, const Channels& channels) {
        for (const Signal& channel : channels) {
            for (float v : channel) {
                uint32_t bits;
                std::memcpy(&bits, &v, sizeof(bits));
                hash = (hash ^ bits) * 1099511628211ull;
            }
        }
        return hash;
    };
    // One generator serves all cases in turn, so the noise of a case depends on those before it:
    // the first draws 6 * 5000 values. Inserting, removing or reordering cases, or changing a
    // length, alters the later hashes although the converters are the same; a new case belongs at
    // the end. The distribution's output also depends on the standard library in use.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (const Case& c : cases) {
        Channels in(static_cast<size_t>(c.format.inputs), Signal(5000));
        for (Signal& channel : in)
            std::generate(channel.begin(), channel.end(), [&] { return noise(random); });
        TestBlockEngine engine(c.format, 32768.0f, BlockStep::kCopy, 8);
        const Channels first = Feed(engine, in, 333);
        engine.Reset();
        const Channels second = Feed(engine, in, 100);
        // The inner hash seeds the outer one, so a single number covers both passes. The second
        // also depends on Reset, because leftover history would change its first blocks.
        EXPECT_EQ(fnv1a(fnv1a(1469598103934665603ull, first), second), c.hash)
            << c.format.streamRate << " -> " << c.format.processingRate;
    }
}

TEST_F(BlockProcessorTest, ProcessBlockSeesNoMoreChannelsThanTheCallOrTheFormatHas) {
    // The format allows four channels but Feed passes two, and ProcessBlock must see the smaller
    // number; reading inputs[2] would go past the call's pointer array. 256 frames are one whole
    // block, so it runs exactly once.
    TestBlockEngine engine({48000, 48000, 256, 4, 4, 0});
    const Channels in(2, Ramp(256));
    Feed(engine, in, 256);
    EXPECT_EQ(engine.lastInputCount, 2);
}

// Filters.

TEST(BlockFilters, ButterworthTableRowsFollowTheDesign) {
    const ButterworthRow* row = GetButterworthRow(0);
    ASSERT_NE(row, nullptr);
    // Checks the gains by hand for this row: the low-pass sums to 1/6 + 1/2 + 1/2 + 1/6 = 4/3 and
    // the denominator to 1 + 1/3 = 4/3, so the gain at DC is 1. The high-pass has the same values
    // with alternating signs, which gives the same result at Nyquist.
    const float low[4] = {1.0f / 6, 0.5f, 0.5f, 1.0f / 6};
    const float high[4] = {1.0f / 6, -0.5f, 0.5f, -1.0f / 6};
    const float a[4] = {1.0f, 0.0f, 1.0f / 3, 0.0f};
    for (int j = 0; j < 4; ++j) {
        EXPECT_NEAR(row->lowPass[j], low[j], 1e-7f);
        EXPECT_NEAR(row->highPass[j], high[j], 1e-7f);
        EXPECT_NEAR(row->denominator[j], a[j], 1e-7f);
    }
    // Every low-pass row has unit gain at DC and every high-pass row unit gain at Nyquist.
    for (LONG r = 0; r < kButterworthRows; ++r) {
        row = GetButterworthRow(r);
        // At DC z is 1, so the response is the plain sum of the numerator over that of the
        // denominator. At Nyquist z is -1, which is why every second coefficient is subtracted
        // further down.
        const float dcNum = row->lowPass[0] + row->lowPass[1] + row->lowPass[2] + row->lowPass[3];
        const float dcDen =
            row->denominator[0] + row->denominator[1] + row->denominator[2] + row->denominator[3];
        EXPECT_NEAR(dcNum / dcDen, 1.0f, 1e-5f) << r;
        const float nyNum =
            row->highPass[0] - row->highPass[1] + row->highPass[2] - row->highPass[3];
        const float nyDen =
            row->denominator[0] - row->denominator[1] + row->denominator[2] - row->denominator[3];
        EXPECT_NEAR(nyNum / nyDen, 1.0f, 1e-5f) << r;
    }
    // Rows run from 0 to kButterworthRows - 1, and an index outside that range gives null on
    // either side, so callers can test the pointer.
    EXPECT_EQ(GetButterworthRow(-1), nullptr);
    EXPECT_EQ(GetButterworthRow(kButterworthRows), nullptr);
}

TEST(BlockFilters, DspFilterRunsTheDifferenceEquationAcrossCalls) {
    // y[n] = 0.5 x[n] + 0.5 x[n-1] + 0.5 y[n-1]
    const float b[2] = {0.5f, 0.5f};
    // The feedback term is subtracted, so a coefficient of -0.5 adds half of the previous output.
    const float a[2] = {1.0f, -0.5f};
    DspFilter filter;
    filter.Init(b, 2, a, 2);
    ASSERT_TRUE(filter.IsValid());
    Signal x = {1, 0, 0, 0, 2};
    Signal y(5);
    // The split after two samples makes the third depend on stored history: 0.5 * 0 + 0.5 * 0 +
    // 0.5 * 0.75 = 0.375. The last one is 0.5 * 2 + 0.5 * 0.1875 = 1.09375.
    filter.Process(y.data(), x.data(), 2);
    filter.Process(y.data() + 2, x.data() + 2, 3);
    EXPECT_EQ(y, (Signal{0.5f, 0.75f, 0.375f, 0.1875f, 1.09375f}));

    // New coefficients of other counts are refused; equal counts keep the histories.
    const float b3[3] = {9, 9, 9};
    filter.LoadCoefficients(b3, 3, a, 2);
    const float pass[2] = {1.0f, 0.0f};
    const float none[2] = {1.0f, 0.0f};
    Signal next = {0};
    filter.Process(nullptr, next.data(), 1);  // in place
    // The refused load left the old coefficients working. With an input of 0 the result is half
    // the last input, 2, plus half the last output, 1.09375, which makes 1.546875; a coefficient
    // of 9 would give something far larger.
    EXPECT_EQ(next[0], 0.5f * 2 + 0.5f * 1.09375f);
    filter.LoadCoefficients(pass, 2, none, 2);
    next = {3};
    filter.Process(nullptr, next.data(), 1);
    EXPECT_EQ(next[0], 3.0f);

    // Without a denominator there is no feedback; Clear forgets the history.
    DspFilter fir;
    fir.Init(b, 2, nullptr, 0);
    Signal impulse = {1, 0, 0};
    fir.Process(nullptr, impulse.data(), 3);
    EXPECT_EQ(impulse, (Signal{0.5f, 0.5f, 0.0f}));
    Signal one = {1};
    // Leaves an input of 1 in the history. Without Clear the following zero would come out as 0.5
    // * 1 = 0.5.
    fir.Process(nullptr, one.data(), 1);
    fir.Clear();
    Signal zero = {0};
    fir.Process(nullptr, zero.data(), 1);
    EXPECT_EQ(zero[0], 0.0f);
}

// The difference equation one sample at a time, newest history first: the feed-forward sum in
// tap order from zero, then each feedback product taken off in order.
class PlainDifferenceEquation {
public:
    // A count of 0 or 1 means that the side is absent: without feed-forward taps the input itself
    // enters the sum, and without feedback nothing is subtracted. The tests rely on this when they
    // pass null with a count of 0.
    PlainDifferenceEquation(const float* b, LONG nb, const float* a, LONG na)
        : b_(b, b + (nb > 1 ? nb : 0)),
          a_(a, a + (a != nullptr && na > 1 ? na : 0)),
          x_(b_.size(), 0.0f),
          y_(a_.size(), 0.0f) {}
    // Replaces the values only. The counts stay those of the constructor and the histories are
    // kept, as DspFilter does for a load with equal counts, so both pointers must supply that many
    // values.
    void SetCoefficients(const float* b, const float* a) {
        std::copy(b, b + b_.size(), b_.begin());
        std::copy(a, a + a_.size(), a_.begin());
    }
    float Step(float x) {
        float acc = x;
        if (!b_.empty()) {
            // Shifts the history by one place. Source and destination overlap with the destination
            // further right, so the copy has to run from the back; a forward copy would spread the
            // first element over the rest.
            std::copy_backward(x_.begin(), x_.end() - 1, x_.end());
            x_[0] = x;
            acc = 0.0f;
            for (size_t j = 0; j < b_.size(); ++j)
                acc += b_[j] * x_[j];
        }
        if (!a_.empty()) {
            // Starts at 1 because a[0] is taken to be 1 and is not divided out. y_ does not yet
            // hold the current output, so y_[j - 1] is the output j samples back.
            for (size_t j = 1; j < a_.size(); ++j)
                acc -= a_[j] * y_[j - 1];
            std::copy_backward(y_.begin(), y_.end() - 1, y_.end());
            y_[0] = acc;
        }
        return acc;
    }

private:
    // The declaration order matters: x_ and y_ take their sizes from b_ and a_, which must already
    // be constructed.
    std::vector<float> b_, a_, x_, y_;
};

// Every order the engine builds (the third-order rows of the converters) and a few others, over
// calls of many lengths, in place and not, with a coefficient change part-way: the filter must
// give exactly the floats of the plain per-sample equation.
TEST(BlockFilters, DspFilterGivesTheFloatsOfThePlainEquationInCallsOfAnyLength) {
    const ButterworthRow* low = GetButterworthRow(1);
    const ButterworthRow* high = GetButterworthRow(2);
    const float b2[2] = {0.5f, 0.5f}, a2[2] = {1.0f, -0.5f};
    const float b5[5] = {0.1f, -0.2f, 0.3f, 0.25f, -0.05f}, a3[3] = {1.0f, -0.6f, 0.2f};
    struct OrderCase {
        const float *b, *a;
        LONG nb, na;
        const float *nextB, *nextA;
    };
    const OrderCase cases[] = {
        {low->lowPass, low->denominator, 4, 4, high->highPass, high->denominator},
        {high->highPass, high->denominator, 4, 4, low->lowPass, low->denominator},
        {b2, a2, 2, 2, b2, a2},
        {b5, a3, 5, 3, b5, a3},
        {b5, nullptr, 5, 0, b5, nullptr},
        {nullptr, a3, 0, 3, nullptr, a3},
    };
    // The ten lengths are run three times, with the coefficient change after the first round.
    // Because ten is even and every second call is in place, each length keeps one mode
    // throughout: 1088 is in place each time and 128 is not.
    const LONG lengths[] = {1, 3, 128, 1088, 7, 64, 2, 255, 1024, 5};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> value(-20000.0f, 20000.0f);
    for (size_t c = 0; c < std::size(cases); ++c) {
        const OrderCase& order = cases[c];
        DspFilter filter;
        filter.Init(order.b, order.nb, order.a, order.na);
        ASSERT_TRUE(filter.IsValid());
        PlainDifferenceEquation plain(order.b, order.nb, order.a, order.na);
        for (size_t call = 0; call < 3 * std::size(lengths); ++call) {
            if (call == std::size(lengths)) {
                filter.LoadCoefficients(order.nextB, order.nb, order.nextA, order.na);
                // The rows with a missing side reload the coefficients they already have, so the
                // plain equation needs no update there, and SetCoefficients is not handed a null
                // pointer.
                if (order.nextB != nullptr && order.nextA != nullptr)
                    plain.SetCoefficients(order.nextB, order.nextA);
            }
            const LONG n = lengths[call % std::size(lengths)];
            Signal x(static_cast<size_t>(n));
            for (float& v : x)
                v = call % 4 == 3 ? 0.0f : value(rng);
            Signal y(x.size());
            const bool inPlace = call % 2 == 1;
            if (inPlace) {
                y = x;
                filter.Process(nullptr, y.data(), n);
            } else {
                filter.Process(y.data(), x.data(), n);
            }
            // x keeps the original input in both modes, so the plain equation steps through the
            // same samples even after the filter has overwritten y. It keeps its own history
            // across calls, which compares the state carried over as well.
            for (size_t i = 0; i < x.size(); ++i)
                ASSERT_EQ(y[i], plain.Step(x[i]))
                    << "case " << c << " call " << call << " at " << i;
        }
    }
}

TEST(BlockFilters, ZeroPhaseFilterIsSymmetricAndDelayedByItsLookAhead) {
    const ButterworthRow* row = GetButterworthRow(1);
    ZeroPhaseFilter filter;
    ASSERT_EQ(filter.Init(64), STATUS_SUCCESS);
    ASSERT_EQ(filter.SetCoefficients(row->lowPass, 4, row->denominator, 4), STATUS_SUCCESS);
    Signal impulse(1024, 0.0f);
    impulse[300] = 1.0f;
    Signal out(1024);
    filter.Process(out.data(), impulse.data(), 1024);
    // The impulse at 300 must peak at 364. A filter that runs forward only would ring after the
    // peak but not mirror it before the peak; equal values at distance k on both sides show that
    // the phase is cancelled.
    const size_t centre = 300 + 64;
    EXPECT_EQ(std::max_element(out.begin(), out.end()) - out.begin(), static_cast<long>(centre));
    for (size_t k = 1; k < 40; ++k)
        EXPECT_NEAR(out[centre - k], out[centre + k], 1e-6f) << k;
    // DC passes at unit gain, also in place across calls.
    Signal dc(1024, 1.0f);
    for (int call = 0; call < 3; ++call) {
        // The buffer is refilled because the call writes its result over it. Reading frame 512 of
        // the third call leaves the start-up from silence far behind.
        dc.assign(1024, 1.0f);
        filter.Process(dc.data(), dc.data(), 1024);
    }
    EXPECT_NEAR(dc[512], 1.0f, 1e-4f);
}

TEST(BlockFilters, RateConverterCountsAndLimits) {
    RateConverter converter;
    ASSERT_EQ(converter.Init(96000, 48000), STATUS_SUCCESS);
    EXPECT_EQ(converter.GetDirection(), 1);
    EXPECT_EQ(converter.GetRatio(), 2);
    EXPECT_EQ(converter.GetDelay(), 64);
    Signal in(512, 1.0f), out(1024);
    EXPECT_EQ(converter.Decimate(out.data(), in.data(), 512), 256);
    EXPECT_EQ(converter.Interpolate(out.data(), in.data(), 256), 512);
    // A call beyond the filters' buffer is cut to what they hold instead of overrunning them.
    Signal big(4096, 0.0f), bigOut(4096);
    // 1000 frames at ratio 2 would make 2000, so only 512 are taken and 1024 come out. The
    // decimation below takes 1024 of its 4000 frames and returns 512: in both directions the limit
    // is 1024 frames on the stream side.
    EXPECT_EQ(converter.Interpolate(bigOut.data(), big.data(), 1000), 1024);
    EXPECT_EQ(converter.Decimate(bigOut.data(), big.data(), 4000), 512);

    RateConverter tooFar;
    // 48000 over 8000 is ratio 6, which is refused, while 176400 over 44100 is ratio 4 and
    // accepted.
    EXPECT_EQ(tooFar.Init(48000, 8000), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(tooFar.Init(0, 8000), STATUS_INVALID_PARAMETER);
    RateConverter four;
    EXPECT_EQ(four.Init(176400, 44100), STATUS_SUCCESS);
}

// The four-lane converters and split filter against one one-channel object per channel: the
// same floats, call after call, whatever the call sizes and however many lanes are in use.
TEST(BlockFilters, LaneConvertersGiveEachChannelTheFloatsOfItsOwnConverter) {
    struct Case {
        ULONG streamRate;
        ULONG processingRate;
    };
    const Case cases[] = {
        {48000, 44100}, {96000, 48000}, {176400, 44100}, {22050, 44100}, {32000, 96000}};
    const LONG calls[] = {256, 100, 1024, 7, 512, 1, 300};
    std::mt19937 random(25);
    std::uniform_real_distribution<float> noise(-30000.0f, 30000.0f);
    for (const Case& c : cases) {
        for (LONG count = 1; count <= kChannelLanes; ++count) {
            // The converters live across all the call sizes, so their histories are compared too.
            // Both sides have to see the same sequence of calls, decimation and then interpolation
            // for each size, or they would drift apart for reasons unrelated to the lanes.
            RateConverterLanes lanes;
            ASSERT_EQ(lanes.Init(c.streamRate, c.processingRate), STATUS_SUCCESS);
            std::vector<RateConverter> single(static_cast<size_t>(count));
            for (RateConverter& converter : single)
                ASSERT_EQ(converter.Init(c.streamRate, c.processingRate), STATUS_SUCCESS);
            for (LONG n : calls) {
                Channels in(static_cast<size_t>(count), Signal(static_cast<size_t>(n)));
                for (Signal& channel : in)
                    std::generate(channel.begin(), channel.end(), [&] { return noise(random); });
                std::vector<const float*> ins;
                for (const Signal& channel : in)
                    ins.push_back(channel.data());
                for (bool decimate : {true, false}) {
                    // 4096 frames leave room for the largest call at the largest ratio, 1024 * 4.
                    // Both buffers start at zero and are compared over their full length, so a
                    // lane that writes beyond the frames it reports also fails.
                    Channels laneOut(static_cast<size_t>(count), Signal(4096, 0.0f));
                    std::vector<float*> outs;
                    for (Signal& channel : laneOut)
                        outs.push_back(channel.data());
                    const LONG produced =
                        decimate ? lanes.Decimate(outs.data(), ins.data(), count, n)
                                 : lanes.Interpolate(outs.data(), ins.data(), count, n);
                    for (LONG ch = 0; ch < count; ++ch) {
                        Signal expected(4096, 0.0f);
                        RateConverter& one = single[static_cast<size_t>(ch)];
                        const LONG made = decimate ? one.Decimate(expected.data(), ins[ch], n)
                                                   : one.Interpolate(expected.data(), ins[ch], n);
                        ASSERT_EQ(produced, made);
                        ASSERT_EQ(laneOut[static_cast<size_t>(ch)], expected)
                            << c.streamRate << " -> " << c.processingRate << ", " << count
                            << " channels, channel " << ch << ", call of " << n
                            << (decimate ? " decimated" : " interpolated");
                    }
                }
            }
        }
    }

    // The split's high-pass, in place as the block processor runs it.
    const ButterworthRow* row = GetButterworthRow(0);
    // Unlike the single filters, which load their coefficients in a second step, the lane version
    // takes them in Init.
    ZeroPhaseFilterLanes split;
    ASSERT_EQ(split.Init(64, row->highPass, row->denominator), STATUS_SUCCESS);
    ZeroPhaseFilter single[kChannelLanes];
    for (ZeroPhaseFilter& filter : single) {
        ASSERT_EQ(filter.Init(64), STATUS_SUCCESS);
        ASSERT_EQ(filter.SetCoefficients(row->highPass, 4, row->denominator, 4), STATUS_SUCCESS);
    }
    std::vector<ChannelLanes> block(1024);
    for (LONG n : calls) {
        Channels in(kChannelLanes, Signal(static_cast<size_t>(n)));
        for (Signal& channel : in)
            std::generate(channel.begin(), channel.end(), [&] { return noise(random); });
        std::vector<const float*> ins;
        for (const Signal& channel : in)
            ins.push_back(channel.data());
        // Interleaves the channels so that block[i][ch] is frame i of channel ch. The buffer has
        // 1024 entries, enough for the longest call in the list, and the comparison below reads
        // the result in the same layout.
        GatherLanes(block.data(), ins.data(), kChannelLanes, n);
        split.Process(block.data(), block.data(), n);
        for (LONG ch = 0; ch < kChannelLanes; ++ch) {
            Signal expected(static_cast<size_t>(n));
            single[ch].Process(expected.data(), ins[ch], n);
            for (LONG i = 0; i < n; ++i)
                ASSERT_EQ(block[static_cast<size_t>(i)][ch], expected[static_cast<size_t>(i)])
                    << "channel " << ch << ", call of " << n << ", frame " << i;
        }
    }
}

TEST(BlockFilters, SampleHistoryDelaysFullBlocks) {
    SampleHistory history;
    // A delay of 3 and blocks of 4 frames. After the first push the readable block is three zeros
    // and the 1; the second gives 2, 3, 4, 5, while 6, 7 and 8 wait for a further push.
    history.Init(3, 4);
    ASSERT_TRUE(history.IsValid());
    const Signal a = {1, 2, 3, 4}, b = {5, 6, 7, 8};
    EXPECT_EQ(history.Push(a.data(), 4), 4);
    EXPECT_EQ(Signal(history.Data(), history.Data() + 4), (Signal{0, 0, 0, 1}));
    history.Push(b.data(), 4);
    EXPECT_EQ(Signal(history.Data(), history.Data() + 4), (Signal{2, 3, 4, 5}));
    history.Clear();
    // Reads all 3 + 4 = 7 frames, so the part still waiting behind the current block has to be
    // cleared as well.
    EXPECT_EQ(Signal(history.Data(), history.Data() + 7), Signal(7, 0.0f));
}

// Down-mix.

TEST(ChannelMix, FoldDownToStereo) {
    // Channel c holds the value c + 1 in every frame.
    Channels in;
    for (int c = 0; c < 8; ++c)
        in.push_back(Signal(5, static_cast<float>(c + 1)));
    std::vector<const float*> ins;
    for (auto& s : in)
        ins.push_back(s.data());
    struct Case {
        LONG inputs;
        float left;
        float right;
    };
    // A scale of 2 halves the sums. For six channels the left side is (1 + 2.121 + 4 + 5) / 2 =
    // 6.0605: channel 2 goes to both sides at 0.707, channel 3 to both in full, channel 4 to the
    // left only and channel 5 to the right only. With eight, channel 6 adds 3.5 on the left and
    // channel 7 adds 4 on the right.
    const float s = 2.0f;
    const float inv = 1.0f / s;
    // The results are compared with ==, so the expressions are written in a fixed order of
    // operations; regrouping them could round differently and fail a correct mix.
    const Case cases[] = {
        {6, (1 + 0.707f * 3 + 4 + 5) * inv, (2 + 0.707f * 3 + 4 + 6) * inv},
        {8, (1 + 0.707f * 3 + 4 + 5) * inv + inv * 7, (2 + 0.707f * 3 + 4 + 6) * inv + inv * 8},
        // Layouts without back channels fold what they have.
        {3, (1 + 0.707f * 3) * inv, (2 + 0.707f * 3) * inv},
        {4, (1 + 0.707f * 3 + 4) * inv, (2 + 0.707f * 3 + 4) * inv},
    };
    for (const Case& c : cases) {
        Signal l(5), r(5), ul(5), ur(5);
        float* outs[2] = {l.data(), r.data()};
        DownmixToStereo(outs, 2, ins.data(), c.inputs, 5, s);
        DownmixToStereoUnrolled(ul.data(), ur.data(), ins.data(), c.inputs, 5, s);
        EXPECT_EQ(l, Signal(5, c.left)) << c.inputs;
        EXPECT_EQ(r, Signal(5, c.right)) << c.inputs;
        // The unrolled variant is held to the same floats as the general one, so either can stand
        // in for the other.
        EXPECT_EQ(ul, l);
        EXPECT_EQ(ur, r);
    }
    // In place: outputs are inputs 0 and 1.
    Channels inPlace = in;
    std::vector<float*> io;
    for (auto& ch : inPlace)
        io.push_back(ch.data());
    DownmixToStereoScaled(io.data(), io.data(), 6, 5, s);
    EXPECT_EQ(inPlace[0], Signal(5, cases[0].left));
    EXPECT_EQ(inPlace[1], Signal(5, cases[0].right));
}

TEST(ChannelMix, CopiesAndAdds) {
    Signal a = {1, 2, 3}, b = {10, 20, 30};
    // Stereo on itself stays untouched; one input fills only output 0.
    float* same[2] = {a.data(), b.data()};
    // The scale of 4 must have no effect here, since stereo to stereo is a copy and not a fold.
    DownmixToStereo(same, 2, same, 2, 3, 4.0f);
    EXPECT_EQ(a, (Signal{1, 2, 3}));
    Signal o0(3, -1.0f), o1(3, -1.0f);
    float* outs[2] = {o0.data(), o1.data()};
    const float* one[1] = {a.data()};
    DownmixToStereo(outs, 2, one, 1, 3, 4.0f);
    EXPECT_EQ(o0, a);
    EXPECT_EQ(o1, Signal(3, -1.0f));
    // More inputs than two with other than two outputs: one-to-one copy, silence beyond.
    Signal x0(3), x1(3), x2(3), x3(3, 5.0f);
    float* four[4] = {x0.data(), x1.data(), x2.data(), x3.data()};
    const float* three[3] = {a.data(), b.data(), a.data()};
    DownmixToStereo(four, 4, three, 3, 3, 1.0f);
    EXPECT_EQ(x2, a);
    EXPECT_EQ(x3, Signal(3, 0.0f));
    // a is both an operand and the result, so each sum has to be formed before its slot is
    // overwritten.
    AddBuffers(a.data(), b.data(), a.data(), 3);
    EXPECT_EQ(a, (Signal{11, 22, 33}));
}

// Factories.

TEST_F(BlockProcessorTest, FactoriesHandOutWorkingEnginesOrNull) {
    IAdaptiveVolume* volume = nullptr;
    // The factories return 1 in the failing cases below as well, so a caller has to look at the
    // pointer to know whether it got an engine.
    EXPECT_EQ(CreateAdaptiveVolume(48000, 2, &volume), 1);
    ASSERT_NE(volume, nullptr);
    Channels io = {Ramp(512), Ramp(512)};
    float* ptrs[2] = {io[0].data(), io[1].data()};
    // 512 frames are two blocks of 256, and the return value counts them.
    EXPECT_EQ(volume->Process(ptrs, 2, ptrs, 2, 512), 2);
    EXPECT_NEAR(io[0][256], 1.0f, 1e-4f);  // the first frame, one block later
    // The engines are given back through Destroy; the fixture's leak check would report one that
    // is left out.
    volume->Destroy();

    IVoiceClarity* clarity = nullptr;
    EXPECT_EQ(CreateVoiceClarity(44100, 6, &clarity), 1);
    ASSERT_NE(clarity, nullptr);
    clarity->Destroy();
    IClarivexEnhancer* enhancer = nullptr;
    EXPECT_EQ(CreateClarivexEnhancer(96000, 2, &enhancer), 1);
    ASSERT_NE(enhancer, nullptr);
    enhancer->Destroy();

    // Bad channel counts and exhausted memory: still 1, with a null interface.
    for (LONG channels : {0, 9, -1}) {
        // Starts from a non-null dummy so that the test can tell a factory that writes null from
        // one that leaves the output alone.
        volume = reinterpret_cast<IAdaptiveVolume*>(0x1);
        EXPECT_EQ(CreateAdaptiveVolume(48000, channels, &volume), 1);
        EXPECT_EQ(volume, nullptr) << channels;
    }
    // Fails an early and a somewhat later allocation, so the factory also has to take apart an
    // engine that was partly built. The fixture then checks that nothing of it stays in the pool.
    for (ULONG nth : {1u, 2u, 5u}) {
        plat::ScopedPoolFailures failures;
        plat::FailNthPoolAllocation(kDspPoolTag, nth);
        enhancer = reinterpret_cast<IClarivexEnhancer*>(0x1);
        EXPECT_EQ(CreateClarivexEnhancer(48000, 2, &enhancer), 1);
        EXPECT_EQ(enhancer, nullptr) << nth;
    }
}
