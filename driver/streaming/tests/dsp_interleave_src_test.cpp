// The sample-format and rate converter: which formats it takes, how many frames each ratio
// gives, that every rate pair keeps a tone's level and pitch cleanly, that it rejects what
// would fold into the pass band, that long blocks and short destinations are worked through,
// and that integers saturate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "driver/streaming/dsp_interleave_src.h"
#include "driver/streaming/testing/tone_fit.h"

namespace {

// Fixture tests start from a fresh converter that has passed Init; SetFormat chooses a conversion
// and Process moves samples, its two counts going in as frames offered and room available and
// coming back as frames taken and written. Signal checks generate a tone, run it through, and fit
// a sine to the output, so a wrong level shows in the amplitude and distortion in the residual.
// The last two tests leave the fixture out: one drives a polyphase stage by itself, the other
// builds converters while pool allocations fail. The rates below are crossed with each other, 36
// pairs in all, in the tone test.
constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};

// The block size and byte rate are derived from the other arguments, so the result is consistent:
// 24-bit stereo at 48000 gives a block of 6 bytes and 288000 bytes a second. A case that needs a
// broken format spoils single fields afterwards, and nothing is recomputed then.
WAVEFORMATEXTENSIBLE Format(ULONG rate, WORD bits = 16, WORD channels = 2,
                            USHORT tag = WAVE_FORMAT_PCM) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = tag;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = WORD(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    return f;
}

WAVEFORMATEXTENSIBLE FloatFormat(ULONG rate, WORD channels = 2) {
    return Format(rate, 32, channels, WAVE_FORMAT_IEEE_FLOAT);
}

// Rewraps a finished plain format, taken by value so the caller's copy stays as it is. The 22 is
// the size of the extension, 40 bytes of structure less the 18 of the plain header; the channel
// mask stays 0.
WAVEFORMATEXTENSIBLE Extensible(WAVEFORMATEXTENSIBLE f, USHORT subTag) {
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = f.Format.wBitsPerSample;
    f.SubFormat = KsSubFormatFromTag(subTag);
    return f;
}

// The test framework builds a new fixture for each test, so Init runs once per converter. That
// matters because a second Init on the same object answers false.
class SrcTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(src.Init()); }
    CDspInterleaveSrc src;
};

// Float frames through the converter in blocks of `block` input frames, the destination taking
// whatever comes; the interleaved float output.
std::vector<float> Convert(CDspInterleaveSrc& src, const std::vector<float>& input, WORD channels,
                           ULONG block) {
    std::vector<float> output;
    // Room for 32768 stereo or 65536 mono frames per call, so the destination does not hold the
    // converter back for the block sizes used here.
    std::vector<float> chunk(8 * 8192);
    const ULONG frames = ULONG(input.size() / channels);
    for (ULONG at = 0; at < frames;) {
        // Offered on the way in, consumed on the way out. The last block is cut to what remains,
        // so the input is never read past its end.
        ULONG taken = std::min(block, frames - at);
        ULONG written = ULONG(chunk.size() / channels);
        EXPECT_TRUE(src.Process(reinterpret_cast<const BYTE*>(&input[at * channels]), &taken,
                                reinterpret_cast<BYTE*>(chunk.data()), &written));
        // The chunk is reused between calls, so just the part written by this call is appended;
        // the rest is left from earlier ones.
        output.insert(output.end(), chunk.begin(), chunk.begin() + written * channels);
        // Advancing by what was taken, not by what was offered, presents the remainder again at
        // the next call. The loop therefore relies on calls taking input sooner or later.
        at += taken;
    }
    // Nothing is flushed: frames still inside the stages after the last block are missing from the
    // result, so callers check a minimum length and not an exact one.
    return output;
}

using stest::Fit;
using stest::FitTone;
using stest::Tone;

TEST_F(SrcTest, TakesOnlyTheFormatsItConverts) {
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE in, out;
        bool accepted;
    };
    // Built as 16-bit and then changed, so its block stays at 4 bytes while the sample width no
    // longer matches it.
    auto twentyBit = Format(48000, 16);
    twentyBit.Format.wBitsPerSample = 20;
    auto zeroChannels = Format(48000, 16, 1);
    zeroChannels.Format.nChannels = 0;
    zeroChannels.Format.nBlockAlign = 0;
    // Two 16-bit channels need 4 bytes a frame; this claims 2, which would make frames overlap.
    auto shortBlock = Format(48000, 16);
    shortBlock.Format.nBlockAlign = 2;
    // The block size is consistent here, so the pairing of the float tag with 16-bit samples is
    // the sole reason to refuse it.
    auto float16 = Format(48000, 16, 2, WAVE_FORMAT_IEEE_FLOAT);
    const Case cases[] = {
        {"16-bit 48k to 24-bit 44.1k", Format(48000), Format(44100, 24), true},
        {"float to 32-bit", FloatFormat(192000, 8), Format(44100, 32, 8), true},
        {"extensible PCM and float", Extensible(Format(96000, 24), WAVE_FORMAT_PCM),
         Extensible(FloatFormat(48000), WAVE_FORMAT_IEEE_FLOAT), true},
        {"8 kHz input", Format(8000), Format(48000), false},
        {"8 kHz output", Format(48000), Format(8000), false},
        {"20-bit", twentyBit, Format(48000), false},
        {"differing channels", Format(48000, 16, 2), Format(48000, 16, 1), false},
        {"nine channels", Format(48000, 16, 9), Format(48000, 16, 9), false},
        {"no channels", zeroChannels, zeroChannels, false},
        {"block shorter than the samples", shortBlock, Format(48000), false},
        {"16-bit float", float16, Format(48000), false},
        {"compressed tag", Format(48000, 16, 2, 0x0092), Format(48000), false},
        {"compressed output", Format(48000), Extensible(Format(48000), 0x0092), false},
    };
    // One converter goes through the whole table, so the verdict on a format must not depend on
    // what was accepted or refused before it.
    for (const auto& c : cases)
        EXPECT_EQ(src.SetFormat(&c.in, &c.out), c.accepted) << c.name;
}

TEST_F(SrcTest, RefusedFormatKeepsTheConverterAsItWas) {
    const auto in = Format(48000), out = Format(44100);
    ASSERT_TRUE(src.SetFormat(&in, &out));
    const auto bad = Format(8000);
    EXPECT_FALSE(src.SetFormat(&bad, &out));
    EXPECT_EQ(src.InputFormat().Format.nSamplesPerSec, 48000u);
    // Source and destination are sized for the conversion set first: 480 frames at 48 kHz become
    // 480 * 147 / 160 = 441 at 44.1 kHz. A converter left half changed by the refusal would miss
    // that count.
    std::vector<int16_t> source(2 * 480), destination(2 * 441);
    ULONG taken = 480, written = 441;
    EXPECT_TRUE(src.Process(reinterpret_cast<BYTE*>(source.data()), &taken,
                            reinterpret_cast<BYTE*>(destination.data()), &written));
    EXPECT_EQ(written, 441u);
}

TEST_F(SrcTest, ProcessWithoutAFormatTakesNothing) {
    std::vector<int16_t> buffer(64);
    // Both counts start above zero, so the zeros checked below must have been stored by Process on
    // its failing path. A caller that ignores the result then still sees no progress.
    ULONG taken = 16, written = 16;
    EXPECT_FALSE(src.Process(reinterpret_cast<BYTE*>(buffer.data()), &taken,
                             reinterpret_cast<BYTE*>(buffer.data()), &written));
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(written, 0u);
}

// The wide-band stage runs at the high-rate end of the chain. 192000 to 44100 goes down to 48000
// first and then through the polyphase stage; 44100 to 192000 goes up to 48000 first and is
// widened last.
TEST_F(SrcTest, ChainsRunTheStagesOfTheRatePair) {
    struct Case {
        ULONG in, out;
        // Points at the converter's own stage objects, so the comparison is by identity. Null
        // means no stage in that position, and the direction beside it is then not looked at.
        const CSrcStage* first;
        bool firstUp;
        const CSrcStage* second;
        bool secondUp;
    };
    const Case cases[] = {
        {48000, 48000, nullptr, false, nullptr, false},
        {96000, 48000, src.HalfBand(), false, nullptr, false},
        {192000, 44100, src.QuarterBand(), false, src.Polyphase(), false},
        {44100, 192000, src.Polyphase(), true, src.QuarterBand(), true},
        {48000, 88200, src.Polyphase(), false, src.HalfBand(), true},
        {176400, 96000, src.HalfBand(), false, src.Polyphase(), true},
    };
    for (const auto& c : cases) {
        const auto in = Format(c.in), out = Format(c.out);
        ASSERT_TRUE(src.SetFormat(&in, &out));
        EXPECT_EQ(src.ChainStage(1), c.first) << c.in << "->" << c.out;
        EXPECT_EQ(src.ChainStage(2), c.second) << c.in << "->" << c.out;
        // The direction has to be checked before the next SetFormat, because the stages are shared
        // between rate pairs: the polyphase stage goes up for 44100 to 192000 and down in the next
        // case.
        if (c.first) {
            EXPECT_EQ(c.first->IsUp(), c.firstUp) << c.in << "->" << c.out;
        }
        if (c.second) {
            EXPECT_EQ(c.second->IsUp(), c.secondUp) << c.in << "->" << c.out;
        }
    }
}

TEST_F(SrcTest, The147To160RatioIsExact) {
    struct Case {
        ULONG in, out, inputFrames, outputFrames;
    };
    const Case cases[] = {
        {48000, 44100, 480, 441}, {44100, 48000, 147, 160}, {44100, 48000, 441, 480}};
    for (const auto& c : cases) {
        const auto in = Format(c.in), out = Format(c.out);
        ASSERT_TRUE(src.SetFormat(&in, &out));
        // Room for 2000 frames is far more than any case yields, so the count comes from the ratio
        // and not from a full destination: 480 * 147 / 160 = 441, and 441 * 160 / 147 = 480.
        std::vector<int16_t> source(2 * c.inputFrames, 1000), destination(2 * 2000);
        ULONG taken = c.inputFrames, written = 2000;
        src.Process(reinterpret_cast<BYTE*>(source.data()), &taken,
                    reinterpret_cast<BYTE*>(destination.data()), &written);
        EXPECT_EQ(taken, c.inputFrames) << c.in << "->" << c.out;
        EXPECT_EQ(written, c.outputFrames) << c.in << "->" << c.out;
    }
}

TEST_F(SrcTest, EqualFormatsComeBackUnchanged) {
    struct Case {
        WORD bits;
        USHORT tag;
    };
    // The 32-bit case is float. 32-bit integers are not expected back bit for bit and have their
    // own test with a tolerance.
    for (const Case c :
         {Case{16, WAVE_FORMAT_PCM}, Case{24, WAVE_FORMAT_PCM}, Case{32, WAVE_FORMAT_IEEE_FLOAT}}) {
        const auto f = Format(48000, c.bits, 2, c.tag);
        ASSERT_TRUE(src.SetFormat(&f, &f));
        // Every byte pattern a 16- or 24-bit sample can have at its ends, and noise between.
        std::vector<BYTE> source(f.Format.nBlockAlign * 1000);
        // A fixed seed makes the noise the same in each run, so a failure can be repeated.
        uint32_t seed = 12345;
        for (auto& b : source)
            b = BYTE((seed = seed * 1103515245 + 12345) >> 16);
        // Random bytes could form NaNs or values outside full scale, so float input is replaced by
        // a ramp of 2000 samples from -1.0 up to 0.999.
        if (c.tag == WAVE_FORMAT_IEEE_FLOAT)
            for (size_t i = 0; i < source.size() / 4; ++i)
                reinterpret_cast<float*>(source.data())[i] = float(int(i % 2001) - 1000) / 1000;
        std::vector<BYTE> destination(source.size());
        ULONG taken = 1000, written = 1000;
        src.Process(source.data(), &taken, destination.data(), &written);
        EXPECT_EQ(taken, 1000u);
        ASSERT_EQ(written, 1000u);
        EXPECT_EQ(destination, source) << c.bits;
    }
}

TEST_F(SrcTest, ThirtyTwoBitSamplesKeepFloatPrecision) {
    const auto f = Format(48000, 32, 1);
    ASSERT_TRUE(src.SetFormat(&f, &f));
    // A float has 24 significant bits. 0, both halves and INT32_MIN fit exactly; 123456789 lies
    // where floats are 8 apart, so the nearest one is 123456792, well inside the tolerance of 128.
    const int32_t samples[] = {0, 1 << 30, -(1 << 30), 123456789, INT32_MIN};
    int32_t out[5] = {};
    ULONG taken = 5, written = 5;
    src.Process(reinterpret_cast<const BYTE*>(samples), &taken, reinterpret_cast<BYTE*>(out),
                &written);
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR(double(out[i]), double(samples[i]), 128.0) << i;
}

// Full scale is a power of two, so 1.0 becomes 32768 at 16 bits and is clipped to 32767, while
// -1.0 fits exactly as -32768. Values past full scale must stick at the limits instead of wrapping
// to the other sign; 0.5 gives 16384, which pins the scale.
TEST_F(SrcTest, IntegersSaturateAboveFullScale) {
    const auto in = FloatFormat(48000, 1);
    const float source[] = {1.5f, -1.5f, 1.0f, -1.0f, 0.5f};
    struct Case {
        WORD bits;
        std::vector<int64_t> expected;
    };
    const Case cases[] = {
        {16, {32767, -32768, 32767, -32768, 16384}},
        {24, {8388607, -8388608, 8388607, -8388608, 4194304}},
        {32, {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, 1 << 30}},
    };
    for (const auto& c : cases) {
        const auto out = Format(48000, c.bits, 1);
        ASSERT_TRUE(src.SetFormat(&in, &out));
        BYTE destination[5 * 4] = {};
        ULONG taken = 5, written = 5;
        src.Process(reinterpret_cast<const BYTE*>(source), &taken, destination, &written);
        ASSERT_EQ(written, 5u);
        for (int i = 0; i < 5; ++i) {
            int64_t v = 0;
            // For 24 bits the three little-endian bytes go into the top of a 32-bit word, and the
            // signed shift back by 8 extends the sign: 00 00 80 becomes 0x80000000 and then
            // -8388608.
            if (c.bits == 16)
                v = reinterpret_cast<int16_t*>(destination)[i];
            else if (c.bits == 32)
                v = reinterpret_cast<int32_t*>(destination)[i];
            else
                v = int32_t(uint32_t(destination[3 * i]) << 8 |
                            uint32_t(destination[3 * i + 1]) << 16 |
                            uint32_t(destination[3 * i + 2]) << 24) >>
                    8;
            EXPECT_EQ(v, c.expected[i]) << c.bits << " bits, sample " << i;
        }
    }
}

// 50 ms of 48 kHz in one call: taken 10 ms per pass, written without a gap.
TEST_F(SrcTest, LongBlocksAreTakenInSeveralPasses) {
    const auto in = FloatFormat(48000, 1), out = FloatFormat(96000, 1);
    ASSERT_TRUE(src.SetFormat(&in, &out));
    // 0.05 s at 48 kHz is 2400 frames, the count offered below; doubling the rate makes 4800.
    const auto tone = Tone(48000, 1000, 0.5, 0.05, 1);
    std::vector<float> destination(4800 * 2);
    ULONG taken = 2400, written = 4800;
    src.Process(reinterpret_cast<const BYTE*>(tone.data()), &taken,
                reinterpret_cast<BYTE*>(destination.data()), &written);
    EXPECT_EQ(taken, 2400u);
    // The half-band stage holds its delay; everything else came out.
    EXPECT_EQ(written, 4800u);
    destination.resize(written);
    // The first 200 frames are left out while the filter fills. A frame lost or repeated between
    // passes would shift the sine's phase and raise the residual, which is how a gap is noticed.
    const Fit fit = FitTone(destination, 1, 0, 96000, 1000, 200);
    EXPECT_NEAR(fit.amplitudeDb, 20 * std::log10(0.5), 0.05);
    EXPECT_LT(fit.residualDb, -80);
}

// A destination with room for a few frames at a time gets every frame, in order; meanwhile the
// converter takes input only while its stages have room.
TEST_F(SrcTest, ShortDestinationsAreFilledContinuously) {
    const auto in = FloatFormat(44100, 1), out = FloatFormat(48000, 1);
    ASSERT_TRUE(src.SetFormat(&in, &out));
    const auto tone = Tone(44100, 1000, 0.5, 0.5, 1);
    std::vector<float> output;
    ULONG at = 0;
    // Seven does not divide 4000, so the loop stops at 4004 samples after 572 calls.
    while (output.size() < 4000) {
        float chunk[7];
        // The whole rest of the tone is offered at each call, so the converter itself has to limit
        // what it takes.
        ULONG taken = ULONG(tone.size()) - at, written = 7;
        src.Process(reinterpret_cast<const BYTE*>(&tone[at]), &taken,
                    reinterpret_cast<BYTE*>(chunk), &written);
        ASSERT_EQ(written, 7u);
        output.insert(output.end(), chunk, chunk + written);
        at += taken;
    }
    // What was taken and not yet written waits in the stages' queues, which bound it.
    EXPECT_LT(at, ULONG(4000 * 441 / 480 + 441 + kSrcStageCapacity * 441 / 480));
    const Fit fit = FitTone(output, 1, 0, 48000, 1000, 100);
    EXPECT_NEAR(fit.amplitudeDb, 20 * std::log10(0.5), 0.05);
    EXPECT_LT(fit.residualDb, -75);
}

// Every rate pair: a 1 kHz tone at half scale keeps its level and pitch, and what else comes
// out (images, aliases, filter noise) stays far below it.
TEST_F(SrcTest, EveryRatePairKeepsAToneClean) {
    for (ULONG inRate : kRates)
        for (ULONG outRate : kRates) {
            const auto in = FloatFormat(inRate), out = FloatFormat(outRate);
            ASSERT_TRUE(src.SetFormat(&in, &out));
            // Blocks of 5 ms, rounded down: 220 frames at 44100 and 960 at 192000. The blocks at
            // 44100 are thus no multiple of 147, and the polyphase stage must carry its position
            // across calls.
            const auto output = Convert(src, Tone(inRate, 1000, 0.5, 0.1, 2), 2, inRate / 200);
            // Size counts interleaved samples, so this asks for more than 25 ms of stereo, enough
            // to fit after the first 2 ms are skipped.
            ASSERT_GT(output.size(), size_t(outRate / 20)) << inRate << "->" << outRate;
            for (WORD c = 0; c < 2; ++c) {
                const Fit fit = FitTone(output, 2, c, outRate, 1000, outRate / 500);
                EXPECT_NEAR(fit.amplitudeDb, 20 * std::log10(0.5), 0.05)
                    << inRate << "->" << outRate;
                EXPECT_LT(fit.residualDb, -75) << inRate << "->" << outRate;
            }
        }
}

// Tones the output cannot carry are filtered out rather than folded into the pass band; a tone
// near the top of the pass band keeps its level, and its images stay out of the output.
TEST_F(SrcTest, StopBandTonesAreRemovedAndPassBandTonesKept) {
    struct Case {
        ULONG in, out;
        double hz;
        bool kept;
        double limitDb;  // removed: the output's level; kept: everything but the tone
    };
    const Case cases[] = {
        {96000, 48000, 30000, false, -75},   // half-band: would fold to 18 kHz
        {192000, 48000, 30000, false, -75},  // quarter-band
        {96000, 44100, 30000, false, -75},   // half-band, then 160:147
        {44100, 48000, 17000, true, -60},    // its image at 27.1 kHz would fold to 20.9 kHz
        {48000, 44100, 17000, true, -60},   {44100, 96000, 17000, true, -60},
    };
    for (const auto& c : cases) {
        const auto in = FloatFormat(c.in, 1), out = FloatFormat(c.out, 1);
        ASSERT_TRUE(src.SetFormat(&in, &out));
        const auto output = Convert(src, Tone(c.in, c.hz, 0.5, 0.1, 1), 1, c.in / 100);
        // The first 5 ms are dropped, since the tone's abrupt start has energy at other
        // frequencies that passes the filter.
        const size_t skip = c.out / 200;
        ASSERT_GT(output.size(), skip + c.out / 20);
        // A kept tone is measured by its fit, with the residual taken relative to the tone. A
        // removed one may come out at another frequency, so no sine is fitted and the power of the
        // whole output counts.
        if (c.kept) {
            const Fit fit = FitTone(output, 1, 0, c.out, c.hz, skip);
            EXPECT_NEAR(fit.amplitudeDb, 20 * std::log10(0.5), 0.05) << c.in << "->" << c.out;
            EXPECT_LT(fit.residualDb - fit.amplitudeDb, c.limitDb) << c.in << "->" << c.out;
        } else {
            double power = 0;
            for (size_t i = skip; i < output.size(); ++i)
                power += double(output[i]) * output[i];
            // Twice the mean square is the squared amplitude of a sine, and subtracting the
            // input's level makes the result relative to it: an untouched tone of 0.5 has mean
            // square 0.125 and gives 0 dB. Pure silence gives minus infinity, which also passes.
            const double levelDb =
                10 * std::log10(2 * power / double(output.size() - skip)) - 20 * std::log10(0.5);
            EXPECT_LT(levelDb, c.limitDb) << c.in << "->" << c.out << " at " << c.hz;
        }
    }
}

// The converter's output for every rate pair, pinned to the sample by a hash recorded from the
// form that ran one single-sample filter call per output (the faster forms must add in the same
// order): noise on two and six channels in uneven blocks, into destinations of uneven size, so
// that stages stop with full queues in the middle of an input's outputs.
TEST_F(SrcTest, EveryRatePairGivesTheRecordedSamples) {
    struct Case {
        ULONG in, out;
        WORD channels;
        uint64_t hash;
    };
    const Case cases[] = {
#include "data/src_recorded_hashes.inc"
    };
    // Seven block sizes against six rooms: the lengths share no factor, so over 42 calls each
    // block size meets each room once.
    constexpr ULONG kBlocks[] = {1, 7, 480, 33, 1500, 2, 96};
    constexpr ULONG kRooms[] = {5, 4096, 13, 700, 1, 2000};
    bool printed = false;
    for (const Case& c : cases) {
        const auto in = FloatFormat(c.in, c.channels), out = FloatFormat(c.out, c.channels);
        ASSERT_TRUE(src.SetFormat(&in, &out));
        uint32_t seed = 12345;
        std::vector<float> input(size_t(c.in / 8) * c.channels);
        for (float& x : input) {
            seed = seed * 1664525u + 1013904223u;
            // Reading the wrapped 32-bit seed as signed and dividing by 2^31 gives -1 to just
            // under 1; the factor keeps peaks at 0.7 of full scale.
            x = 0.7f * float(int32_t(seed)) / 2147483648.0f;
        }
        // Sized for 4096 frames, the largest entry of the rooms table; a larger entry there needs
        // a larger chunk.
        std::vector<float> chunk(size_t(4096) * c.channels);
        uint64_t hash = 14695981039346656037ull;
        ULONG at = 0, written = 0;
        const ULONG frames = ULONG(input.size() / c.channels);
        // The cap on calls turns a converter that stops taking input into a failed check instead
        // of an endless loop.
        for (size_t call = 0; at < frames && call < 100000; ++call) {
            ULONG taken = std::min(kBlocks[call % std::size(kBlocks)], frames - at);
            ULONG room = kRooms[call % std::size(kRooms)];
            ASSERT_TRUE(src.Process(reinterpret_cast<const BYTE*>(&input[at * c.channels]), &taken,
                                    reinterpret_cast<BYTE*>(chunk.data()), &room));
            const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
            // Just the frames written by this call are hashed, byte by byte and carried on across
            // calls. Order counts as well as value, so even a last-bit rounding difference in one
            // sample changes the result.
            for (size_t i = 0; i < size_t(room) * c.channels * sizeof(float); ++i)
                hash = (hash ^ bytes[i]) * 1099511628211ull;
            at += taken;
            written += room;
        }
        // Guards against a hash over next to no output; half the nominal count leaves room for
        // frames still queued. The product needs 64 bits: 24000 frames times 192000 is 4608000000,
        // more than a ULONG holds.
        EXPECT_GT(written, ULONG(uint64_t(frames) * c.out / c.in / 2)) << c.in << "->" << c.out;
        EXPECT_EQ(hash, c.hash) << c.in << "->" << c.out << ", " << c.channels << " channels";
        // On a mismatch the actual values are printed as table rows in the layout of the case
        // list, under a heading that appears once.
        if (hash != c.hash) {
            if (!printed)
                std::printf("recorded hashes:\n");
            printed = true;
            std::printf("    {%u, %u, %u, 0x%016llxull},\n", unsigned(c.in), unsigned(c.out),
                        unsigned(c.channels), static_cast<unsigned long long>(hash));
        }
    }
}

TEST_F(SrcTest, ResetDropsWhatTheStagesHold) {
    const auto in = FloatFormat(48000, 1), out = FloatFormat(44100, 1);
    ASSERT_TRUE(src.SetFormat(&in, &out));
    // The output is discarded; this run just fills the filter histories and queues with a loud
    // tone.
    Convert(src, Tone(48000, 1000, 0.9, 0.02, 1), 1, 480);
    src.Reset();
    // The format set above must survive the reset, since Convert expects Process to succeed. Zero
    // input through cleared stages gives exact zeros, whereas any leftover history would ring into
    // the output.
    const auto output = Convert(src, std::vector<float>(480, 0.0f), 1, 480);
    // Without this an empty output would pass the loop below with nothing compared.
    ASSERT_FALSE(output.empty());
    for (float v : output)
        ASSERT_EQ(v, 0.0f);
}

// A stage used alone has to be brought up in this order: Init, direction, Reset, then input for a
// channel.
TEST(SrcStage, ConsumeRefusesMoreThanIsPending) {
    CSrcPolyphase stage;
    ASSERT_TRUE(stage.Init());
    stage.SetUp(true);
    stage.Reset();
    const float input[3] = {1, 2, 3};
    ULONG count = 3;
    stage.Process(0, input, &count);
    const ULONG pending = stage.Pending(0);
    EXPECT_EQ(count, 3u);
    // Asking for one frame too many must fail without removing any; the later check shows this, as
    // the count has dropped by one for the two calls together.
    EXPECT_FALSE(stage.Consume(0, pending + 1));
    EXPECT_TRUE(stage.Consume(0, 1));
    EXPECT_EQ(stage.Pending(0), pending - 1);
    EXPECT_FALSE(stage.Init());
}

// Init twice fails; a failure at any of its allocations answers false and the destructor still
// gives every block back.
TEST(SrcInit, EveryAllocationFailureIsAnsweredAndNothingLeaks) {
    {
        // Lives in its own block so that its memory is given back before the snapshot below is
        // taken.
        CDspInterleaveSrc src;
        EXPECT_TRUE(src.Init());
        EXPECT_FALSE(src.Init());
    }
    const auto before = plat::TakePoolSnapshot();
    // Each round fails one later allocation, until nth exceeds the number made and Init succeeds.
    // A new allocation in the converter is therefore covered without changing the test.
    for (ULONG nth = 1;; ++nth) {
        plat::ScopedPoolFailures failures;
        plat::FailNthPoolAllocation(plat::kAnyPoolTag, nth);
        // The object comes from the pool too, so the first failure hits this allocation: new
        // answers null and the round ends with nothing to delete.
        auto* src = new (NonPagedPool, DSP_INTERLEAVE_SRC_TAG) CDspInterleaveSrc();
        if (!src)
            continue;
        // The result is kept so that the object is deleted on success as well; leaving the loop
        // first would itself show up as a leak.
        const bool ok = src->Init();
        delete src;
        if (ok)
            break;
        // Stops the search if Init never succeeds. It comes after the delete, so a failing
        // assertion leaves nothing allocated.
        ASSERT_LT(nth, 200u);
    }
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

}  // namespace
