// The sound buffer's conversion of application PCM: scaling per width, linear resampling with
// its exact integer rounding and carried phase, and where source channels land.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver/engine/tests/sound_source_fixture.h"
#include "platform/dsp/float_vectors.h"

namespace {

// Stands for "no write happened". Output buffers are filled with it before a read, so an engine
// channel the source leaves alone can be told from one that received silence. It must stay
// different from any value the channel mapping test expects to be written; those are positive
// multiples of 50.
constexpr float kSentinel = -999.0f;

// Deterministic test samples of a width (8-bit as unsigned bytes).
std::vector<LONG> Samples(WORD bits, ULONG count, ULONG seed) {
    // The sequence depends only on the seed and wraps modulo 2^32, so a failing index can be
    // reproduced.
    std::vector<LONG> out;
    ULONG x = seed;
    for (ULONG i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        // The low bits of such a generator repeat after very short periods, so the narrower widths
        // take their bits from one position up.
        const ULONG r = x >> 1;
        switch (bits) {
            case 8:
                out.push_back(static_cast<LONG>(r & 0xFF));
                break;
            case 16:
                out.push_back(static_cast<LONG>(static_cast<SHORT>(r)));
                break;
            case 24:
                // Shifting up and back down copies bit 23 into the top byte. A raw 0xFFFFFF
                // becomes -1, so the list holds signed values that Interpolated can use directly.
                out.push_back(static_cast<LONG>(r << 8) >> 8);
                break;
            default:
                // Puts the dropped low bit back, so 32-bit samples use all of x.
                out.push_back(static_cast<LONG>(r * 2 + (x & 1)));
                break;
        }
    }
    return out;
}

// The value at source frame k, fraction f, as the buffer computes it.
float Interpolated(WORD bits, LONG a, LONG b, ULONG f) {
    // The tests compare with exact equality, so the order of operations here matters as much as
    // the formula. Regrouping the multiplications or the divisions can change the last bit or the
    // rounding.
    switch (bits) {
        case 8:
            // The samples are widened to LONGLONG because LONG times ULONG would be computed as
            // unsigned and break negative samples. The factor 256 is applied before the division,
            // so fractions survive: between 129 and 128 at f = 32768 the result is 32768 * 256 /
            // 65536 = 128.
            return static_cast<float>(
                ((LONGLONG{a} - 128) * (65536 - f) + (LONGLONG{b} - 128) * f) * 256 / 65536);
        case 16:
            // Integer division drops the fraction toward zero. Halfway between -3 and 0 the sum is
            // -98304, which gives -1 and not -2.
            return static_cast<float>((LONGLONG{a} * (65536 - f) + LONGLONG{b} * f) / 65536);
        default: {
            const float scale = 1.0f / 65536.0f;
            // The wide formats are scaled first and then blended in float, without rounding to
            // whole levels. Multiplying a 24-bit sample by 256 lifts it to the 32-bit range, where
            // the same scale applies to both, and it still fits a LONG.
            const float fa =
                bits == 24 ? static_cast<float>(a * 256) * scale : static_cast<float>(a) * scale;
            const float fb =
                bits == 24 ? static_cast<float>(b * 256) * scale : static_cast<float>(b) * scale;
            return (fa * static_cast<float>(65536 - f) + fb * static_cast<float>(f)) * scale;
        }
    }
}

// The step through the source in 16.16 fixed point, rounded down to a multiple of 16. For 48000 on
// 44100, 4096 * 48000 / 44100 is 4458 after truncation, and times 16 that is 71328.
ULONG ExpectedRatio(ULONG frequency, ULONG mixRate, ULONG maxFrequency) {
    ULONGLONG ratio = (65536ull / 16 * frequency / mixRate) * 16;
    // Compares the playback rate the ratio stands for with the ceiling, and recomputes the ratio
    // from the ceiling when it is above. For 1000000 on 44100 with a ceiling of 192000 this gives
    // 17832 * 16 = 285312.
    if (ratio / 16 * mixRate > ULONGLONG{maxFrequency} * 4096)
        ratio = (ULONGLONG{maxFrequency} * 4096 / mixRate) * 16;
    // Whatever the rates, the step is held to 0xA0000, which is ten source frames per output.
    return static_cast<ULONG>(std::min<ULONGLONG>(ratio, 0xA0000));
}

// Fixture for reading converted audio straight from a source's data interface. A test builds a
// source with MakeReady, calls ReadData or ReadStereo, and compares the floats with values worked
// out independently by Interpolated and ExpectedRatio.
class SoundBufferConversion : public SoundSourceFixture {
protected:
    void SetUp() override {
        SoundSourceFixture::SetUp();
        // Deferred voices: sources are created without a voice and read here directly.
        Configure(65, 65, 1);
    }

    // Creates the source and then prepares its conversion, which has to come before the first
    // read. The function must keep returning void, because the ASSERT macros it uses do not
    // compile in a function that returns a value.
    void MakeReady(TestSource& source, const WAVEFORMATEX* format, std::vector<UCHAR> pcm) {
        Make(source, format, std::move(pcm));
        ASSERT_EQ(source.result, S_OK);
        ASSERT_EQ(source.buffer->PrepareConversion(), S_OK);
    }
    // A member, so that it can use MakeReady; the multichannel test runs it once per vector width.
    void CopiesEveryFrameOfEachLayout();
};

TEST_F(SoundBufferConversion, ScalesEachWidthToThe16BitScale) {
    struct Case {
        WORD bits;
        LONG sample;
        float expected;
    };
    // 8-bit samples are centred on 128 and multiplied by 256, so 255 gives 127 * 256 = 32512.
    // 24-bit samples are divided by 256 and 32-bit ones by 65536, keeping the fraction. The 24-bit
    // inputs 0x800000 and 0xFFFFFF are positive as LONG, so their negative results show that the
    // sign is taken from bit 23.
    const Case cases[] = {
        {8, 255, 32512.0f},
        {8, 0, -32768.0f},
        {8, 128, 0.0f},
        {8, 129, 256.0f},
        {16, 32767, 32767.0f},
        {16, -32768, -32768.0f},
        {16, -1, -1.0f},
        {24, 0x7FFFFF, 32767.99609375f},
        {24, 0x800000, -32768.0f},
        {24, 0xFFFFFF, -0.00390625f},
        {24, 1, 0.00390625f},
        {32, LONG(0x80000000), -32768.0f},
        {32, 0x10000, 1.0f},
        {32, -65536, -1.0f},
        {32, 1, 1.0f / 65536.0f},
    };
    for (const Case& c : cases) {
        TestSource source;
        const WAVEFORMATEX format = PcmFormat(1, 44100, c.bits);
        // The source holds a single frame that repeats. Both neighbours of any position are equal,
        // so the four outputs show the scaling alone.
        MakeReady(source, &format, PcmBytes(c.bits, {c.sample}));
        float out[4] = {};
        source.buffer->GetDataSource()->ReadData(out, 4);
        for (float v : out)
            EXPECT_EQ(v, c.expected) << c.bits << " bits, sample " << c.sample;
    }
}

TEST_F(SoundBufferConversion, ExactRateReadsFourFramesAheadOnce) {
    TestSource source;
    const WAVEFORMATEX format = PcmFormat(1, 44100, 16);
    MakeReady(source, &format, PcmBytes(16, Samples(16, 1000, 7)));
    std::vector<float> out(128);
    source.buffer->GetDataSource()->ReadData(out.data(), 128);
    // 128 outputs at ratio 1.0 use 128 frames, and four more are fetched ahead, at two bytes each.
    // The second read starts with those four in hand and fetches just 128, for 260 in total.
    // Fetching the lead again would give 264.
    EXPECT_EQ(source.stream->BytesRead(), 132u * 2);
    // A whole-number step leaves no fraction to carry into the next read.
    EXPECT_EQ(source.buffer->GetPhase(), 0u);
    source.buffer->GetDataSource()->ReadData(out.data(), 128);
    EXPECT_EQ(source.stream->BytesRead(), 260u * 2);
    EXPECT_EQ(source.buffer->GetFramesHeld(), 4u);
}

// Every width, several playback rates and read sizes (one larger than the staging buffer):
// output j is the interpolation at source position j x ratio, with the phase carried between
// reads and the width's rounding.
TEST_F(SoundBufferConversion, InterpolatesAndCarriesThePhase) {
    const WORD widths[] = {8, 16, 24, 32};
    // The last two rates give the same ratio, 285312 on the 44100 mix rate: 192000 reaches it
    // directly and 1000000 is held to the ceiling. The lower ones make several outputs fall
    // between the same two frames.
    const ULONG frequencies[] = {44100, 22050, 48000, 11025, 192000, 1000000};
    const std::vector<ULONG> readPatterns[] = {{128, 128, 128}, {1, 7, 300, 2000}, {3, 3, 3, 3, 5}};
    const ULONG frames = 4096;
    for (WORD bits : widths) {
        const std::vector<LONG> samples = Samples(bits, frames, bits);
        for (ULONG frequency : frequencies) {
            for (const auto& pattern : readPatterns) {
                TestSource source;
                const WAVEFORMATEX format = PcmFormat(1, 44100, bits);
                MakeReady(source, &format, PcmBytes(bits, samples));
                source.buffer->SetFrequency(frequency);
                const ULONG ratio = ExpectedRatio(frequency, 44100, 192000);
                // Lives outside the read loop on purpose. It runs on through the whole pattern, so
                // a fraction lost or reset between two reads shows up in the first output of the
                // next one that depends on it.
                ULONGLONG position = 0;
                for (ULONG n : pattern) {
                    std::vector<float> out(n);
                    source.buffer->GetDataSource()->ReadData(out.data(), n);
                    // Checked after the read, when the frequency set above has been turned into a
                    // ratio.
                    EXPECT_EQ(source.buffer->GetRatio(), ratio);
                    for (ULONG i = 0; i < n; ++i, position += ratio) {
                        // The upper part of the position selects the frame and the low 16 bits are
                        // the fraction. At 22050 the ratio is 32768, so output 3 is at 98304:
                        // frame 1, fraction 32768.
                        const ULONG k = static_cast<ULONG>(position >> 16);
                        const ULONG f = static_cast<ULONG>(position & 0xFFFF);
                        // The source loops, and the longest pattern at the highest ratio passes
                        // its end: 2308 outputs cover about 10048 of 4096 frames. The neighbour
                        // index wraps as well, so the last frame blends into the first.
                        const float expected =
                            Interpolated(bits, samples[k % frames], samples[(k + 1) % frames], f);
                        ASSERT_EQ(out[i], expected)
                            << bits << " bits at " << frequency << " Hz, output " << i;
                    }
                }
            }
        }
    }
}

// 16-bit stereo at its own rate is copied several frames at a time: every read size, split or
// not by the staging buffer, gives each frame's samples and their mean exactly.
TEST_F(SoundBufferConversion, StereoAtItsOwnRateCopiesEveryFrame) {
    const ULONG frames = 4096;
    const std::vector<LONG> samples = Samples(16, 2 * frames, 7);
    TestSource source;
    const WAVEFORMATEX format = PcmFormat(2, 44100, 16);
    MakeReady(source, &format, PcmBytes(16, samples));
    // Counts frames over all the reads. One frame dropped or doubled at a read boundary shifts
    // everything after it and fails there.
    ULONG at = 0;
    for (ULONG n : {1u, 3u, 4u, 7u, 128u, 300u, 2000u, 5u, 129u}) {
        std::vector<float> mono(n), left(n), right(n);
        source.buffer->GetDataSource()->ReadStereo(mono.data(), left.data(), right.data(), n);
        EXPECT_EQ(source.buffer->GetRatio(), 0x10000u);
        for (ULONG i = 0; i < n; ++i, ++at) {
            const float l = static_cast<float>(samples[2 * (at % frames)]);
            const float r = static_cast<float>(samples[2 * (at % frames) + 1]);
            ASSERT_EQ(left[i], l) << "frame " << at;
            ASSERT_EQ(right[i], r) << "frame " << at;
            // Exact equality holds because the sum of two 16-bit values and its half both fit a
            // float without rounding.
            ASSERT_EQ(mono[i], (l + r) * 0.5f) << "frame " << at;
        }
    }
}

// Multichannel 16-bit sources at their own rate are copied channel by channel: every
// read size, split or not by the staging buffer, puts each frame's samples on their engine
// channels exactly, at every vector width the copy may take.
TEST_F(SoundBufferConversion, MultichannelAtItsOwnRateCopiesEveryFrame) {
    for (size_t width : {size_t{1}, size_t{4}, size_t{8}, size_t{16}}) {
        SCOPED_TRACE(testing::Message() << "vector width " << width);
        // The call returns the limit that was in force, which is put back below so later tests run
        // at their usual width. A failed ASSERT in the helper returns only from the helper, so the
        // restore still runs.
        const size_t previous = plat::vec::LimitFloatWidth(width);
        CopiesEveryFrameOfEachLayout();
        plat::vec::LimitFloatWidth(previous);
    }
}

void SoundBufferConversion::CopiesEveryFrameOfEachLayout() {
    struct Case {
        WORD channels;
        WORD bits;
        std::vector<LONG> engineOf;  // engine channel of each source channel, -1 for both backs
    };
    // Read a row as source position to engine channel: in the six-channel row, source channel 2
    // goes to engine channel 4 and source channel 4 to engine channel 2. Seven and eight channels
    // differ in where source channels 4 and 5 go.
    const Case cases[] = {
        {4, 16, {0, 1, 2, 3}},
        {6, 16, {0, 1, 4, 5, 2, 3}},
        {7, 16, {0, 1, 4, 5, 2, 3, -1}},
        {8, 16, {0, 1, 4, 5, 6, 7, 2, 3}},
    };
    for (const Case& c : cases) {
        // Shorter than the 2577 frames the reads ask for in total, so the source wraps once, in
        // the middle of the 2000-frame read.
        const ULONG frames = 1500;
        const std::vector<LONG> samples = Samples(c.bits, c.channels * frames, c.channels);
        TestSource source;
        const WAVEFORMATEX format = PcmFormat(c.channels, 48000, c.bits);
        MakeReady(source, &format, PcmBytes(c.bits, samples));
        ULONG at = 0;
        for (ULONG n : {1u, 3u, 4u, 7u, 128u, 300u, 2000u, 5u, 129u}) {
            // Eight buffers are supplied whatever the channel count, so the table has a valid
            // pointer for any engine channel.
            std::vector<std::vector<float>> buffers(8, std::vector<float>(n, kSentinel));
            float* table[8];
            for (ULONG e = 0; e < 8; ++e)
                table[e] = buffers[e].data();
            source.buffer->GetDataSource()->ReadData(table, n);
            ASSERT_EQ(source.buffer->GetRatio(), 0x10000u) << c.channels;
            for (ULONG i = 0; i < n; ++i, ++at) {
                for (WORD ch = 0; ch < c.channels; ++ch) {
                    const LONG raw = samples[(at % frames) * c.channels + ch];
                    // With equal neighbours and no fraction the formula reduces to the width's
                    // plain scaling.
                    const float expected = Interpolated(c.bits, raw, raw, 0);
                    const LONG engine = c.engineOf[ch];
                    // A back centre entry stands for engine channels 6 and 7, and both must carry
                    // the full sample, not half of it.
                    for (LONG e : engine >= 0 ? std::vector<LONG>{engine} : std::vector<LONG>{6, 7})
                        ASSERT_EQ(buffers[e][i], expected)
                            << c.channels << " channels of " << c.bits << " bits, frame " << at
                            << ", source channel " << ch;
                }
            }
        }
    }
}

TEST_F(SoundBufferConversion, StereoReadsGiveLeftRightAndTheirMean) {
    struct Case {
        WORD bits;
        std::vector<LONG> frame;  // left, right
        float left, right, mono;
        SHORT mono16;
    };
    // The float mean keeps its fraction while the 16-bit one drops it toward zero: 100 and -301
    // give -100.5 and -100. The zeros in the 24-bit and 32-bit rows are placeholders, as the
    // 16-bit mono reads are checked for the two narrower widths alone.
    const Case cases[] = {
        {16, {100, -301}, 100.0f, -301.0f, -100.5f, -100},
        {16, {-3, 0}, -3.0f, 0.0f, -1.5f, -1},
        {8, {129, 126}, 256.0f, -512.0f, -128.0f, -128},
        {24, {0x100, 0x300}, 1.0f, 3.0f, 2.0f, 0},
        {32, {0x10000, -0x30000}, 1.0f, -3.0f, -1.0f, 0},
    };
    for (const Case& c : cases) {
        TestSource source;
        const WAVEFORMATEX format = PcmFormat(2, 44100, c.bits);
        MakeReady(source, &format, PcmBytes(c.bits, c.frame));
        float mono[2], left[2], right[2];
        source.buffer->GetDataSource()->ReadStereo(mono, left, right, 2);
        EXPECT_EQ(left[0], c.left) << c.bits;
        EXPECT_EQ(right[0], c.right) << c.bits;
        EXPECT_EQ(mono[0], c.mono) << c.bits;
        if (c.bits <= 16) {
            SHORT mono16[2] = {};
            // These calls pass neither input nor a frame count, so they work from the state the
            // buffer already has. Keep them after ReadStereo, and keep mono16 as long as that
            // read.
            if (c.bits == 8) {
                source.buffer->ReadStereo8ToMono16(mono16);
            } else {
                source.buffer->ReadStereo16ToMono16(mono16);
            }
            EXPECT_EQ(mono16[0], c.mono16) << c.bits;
        }
    }
}

// Source channel c carries the constant (c + 1) x 100; each row names the engine channel's
// value after one read (kSentinel: not written).
TEST_F(SoundBufferConversion, SourceChannelsLandOnTheirEngineChannels) {
    struct Case {
        const char* name;
        WORD channels;
        bool extensible;
        DWORD mask;
        WORD workChannels;
        float expected[8];
    };
    const float s = kSentinel;
    // A back centre goes to engine channels 2 and 3 at half level in a six-channel layout (300
    // becomes 150 twice) and to 6 and 7 at full level in the eight-channel one. A mask with fewer
    // bits than channels gives the same result as no mask. With more bits than channels, the
    // channels take the bits from the lowest up, so the last row leaves engine channel 3
    // unwritten.
    const Case cases[] = {
        {"quad", 4, false, 0, 4, {100, 200, 300, 400, s, s, s, s}},
        {"quad mask 0x33", 4, true, 0x33, 4, {100, 200, 300, 400, s, s, s, s}},
        {"5.1", 6, false, 0, 6, {100, 200, 500, 600, 300, 400, s, s}},
        {"7.1", 8, false, 0, 8, {100, 200, 700, 800, 300, 400, 500, 600}},
        {"seven channels", 7, false, 0, 8, {100, 200, 500, 600, 300, 400, 700, 700}},
        {"three, no mask", 3, false, 0, 6, {100, 200, s, s, 300, s, s, s}},
        {"five, no mask", 5, false, 0, 6, {100, 200, 400, 500, 300, s, s, s}},
        {"stereo mask 0x30", 2, true, 0x30, 6, {s, s, 100, 200, s, s, s, s}},
        {"three with back centre", 3, true, 0x103, 6, {100, 200, 150, 150, s, s, s, s}},
        {"quad front centre back centre", 4, true, 0x107, 6, {100, 200, 200, 200, 300, s, s, s}},
        {"three, one mask bit", 3, true, 0x1, 6, {100, 200, s, s, 300, s, s, s}},
        {"five of a 5.1 mask", 5, true, 0x60F, 6, {100, 200, 500, s, 300, 400, s, s}},
    };
    for (const Case& c : cases) {
        TestSource source;
        const WAVEFORMATEXTENSIBLE format = ExtensibleFormat(c.channels, 44100, 16, c.mask);
        WAVEFORMATEX plain = PcmFormat(c.channels, 44100, 16);
        std::vector<LONG> frame;
        for (LONG ch = 0; ch < c.channels; ++ch)
            frame.push_back((ch + 1) * 100);
        MakeReady(source, c.extensible ? &format.Format : &plain, PcmBytes(16, frame));
        // The work format can have more channels than the source: three or five become six, and
        // seven become eight. Some of those may still go unwritten, as the sentinels in the rows
        // show.
        ASSERT_EQ(source.buffer->GetWorkFormat().Format.nChannels, c.workChannels) << c.name;
        float buffers[8][4];
        float* table[8];
        for (ULONG e = 0; e < 8; ++e) {
            std::fill(std::begin(buffers[e]), std::end(buffers[e]), kSentinel);
            table[e] = buffers[e];
        }
        source.buffer->GetDataSource()->ReadData(table, 4);
        for (ULONG e = 0; e < 8; ++e) {
            for (ULONG i = 0; i < 4; ++i)
                EXPECT_EQ(buffers[e][i], c.expected[e]) << c.name << ", engine channel " << e;
        }
    }
}

// The mapped 16-bit layout shifts instead of dividing: halves round toward minus infinity, and
// a half-level surround feed shifts one further.
TEST_F(SoundBufferConversion, MappedLayoutRoundsTowardMinusInfinity) {
    TestSource source;
    const WAVEFORMATEXTENSIBLE format = ExtensibleFormat(3, 44100, 16, 0x103);  // L, R, back centre
    // Two interleaved frames, (3, 0, -5) and (-8, 0, 7). The odd and negative values are chosen so
    // that shifting and dividing give different results.
    MakeReady(source, &format.Format, PcmBytes(16, {3, 0, -5, -8, 0, 7}));
    source.buffer->SetFrequency(22050);  // every odd output halfway between two frames
    float buffers[8][2];
    float* table[8];
    for (ULONG e = 0; e < 8; ++e)
        table[e] = buffers[e];
    source.buffer->GetDataSource()->ReadData(table, 2);
    // The plain 16-bit formula would divide and give -2 for the same pair, so the two layouts
    // cannot share one rounding rule.
    EXPECT_EQ(buffers[0][1], -3.0f);  // (3 - 8) / 2 = -2.5 -> -3
    EXPECT_EQ(buffers[2][0], -3.0f);  // -5 >> 1
    EXPECT_EQ(buffers[3][1], 0.0f);   // (-5 + 7) >> 2 = 0.5 -> 0
}

// The send's mono down-mix: engine channel e of the read holds e + 1.
TEST_F(SoundBufferConversion, DownmixesMultichannelReadsForTheSend) {
    struct Case {
        WORD channels;
        float expected;  // 0: the buffer stays silent
    };
    // Engine channel 5, holding 6, is left out of the sums. The seven-channel row also leaves out
    // channel 7, since its back centre is already on channel 6 and would count twice. Worked out,
    // the rows are 5, 3.75, 5.5 and 7.5, all exact in a float.
    const Case cases[] = {
        {4, (1 + 2 + 3 + 4) * 0.5f},
        {6, (1 + 2 + 3 + 4 + 5) * 0.25f},
        {7, (1 + 2 + 3 + 4 + 5 + 7) * 0.25f},
        {8, (1 + 2 + 3 + 4 + 5 + 7 + 8) * 0.25f},
        {3, 0.0f},
    };
    float buffers[8][128];
    float* table[8];
    for (ULONG e = 0; e < 8; ++e) {
        std::fill(std::begin(buffers[e]), std::end(buffers[e]), static_cast<float>(e + 1));
        table[e] = buffers[e];
    }
    for (const Case& c : cases) {
        TestSource source;
        const WAVEFORMATEX format = PcmFormat(c.channels, 48000, 16);
        // One silent frame is enough, because the down-mix takes its input from the table and not
        // from the source's data.
        MakeReady(source, &format, std::vector<UCHAR>(format.nBlockAlign, 0));
        ASSERT_EQ(source.buffer->AllocateDownmix(), 1);
        source.buffer->DownmixForSend(table, 128);
        for (ULONG i = 0; i < 128; ++i)
            ASSERT_EQ(source.buffer->GetDownmix()[i], c.expected) << c.channels;
    }
    TestSource stereo;
    const WAVEFORMATEX format = PcmFormat(2, 48000, 16);
    MakeReady(stereo, &format, std::vector<UCHAR>(4, 0));
    // A return of 1 does not promise a buffer: for stereo it comes with a null down-mix pointer.
    EXPECT_EQ(stereo.buffer->AllocateDownmix(), 1);  // none needed
    EXPECT_EQ(stereo.buffer->GetDownmix(), nullptr);
}

TEST(SoundBufferConversionRules, MixRatesStagingAndRatios) {
    struct MixCase {
        ULONG rate;
        bool fixed44k;
        ULONG outputRateCode;
        ULONG expected;
    };
    // A rate in between moves up to the next mix rate, as 8000 does to 11025 and 32000 to 44100.
    // The limits come on top: the fixed setting brings 48000 down to 44100 but leaves 22050 alone,
    // and for 192000 code 5 gives 96000 where code 6 gives 192000.
    const MixCase mixCases[] = {
        {8000, false, 6, 11025},   {11025, false, 6, 11025},  {16000, false, 6, 22050},
        {22050, true, 6, 22050},   {32000, false, 6, 44100},  {48000, false, 6, 48000},
        {48000, true, 6, 44100},   {192000, true, 6, 44100},  {88200, false, 6, 96000},
        {96000, false, 4, 48000},  {192000, false, 5, 96000}, {192000, false, 6, 192000},
        {176400, false, 4, 48000},
    };
    for (const MixCase& c : mixCases) {
        EXPECT_EQ(CSoundBuffer::MixRateFor(c.rate, c.fixed44k, c.outputRateCode), c.expected)
            << c.rate;
    }

    // The conversion tests rely on these sizes staying below 2000 frames, the length of their
    // longest read. Otherwise no read there would be split by the staging buffer.
    const std::pair<ULONG, ULONG> staging[] = {{44100, 573}, {48000, 1040}, {22050, 573},
                                               {11025, 336}, {96000, 1040}, {192000, 1040}};
    for (const auto& [mixRate, frames] : staging)
        EXPECT_EQ(CSoundBuffer::StagingFramesFor(mixRate, 192000), frames);

    struct RatioCase {
        ULONG frequency, mixRate, maxFrequency, expected;
    };
    // 192000 on 11025 would be a step of about 17.4 and is cut to ten. With a ceiling of 48000, a
    // frequency of 96000 plays at 1.0. The 4000000000 row needs a product wider than 32 bits
    // before the ceiling brings it down to 285312.
    const RatioCase ratios[] = {
        {44100, 44100, 192000, 65536},        {22050, 44100, 192000, 32768},
        {48000, 44100, 192000, 71328},        {192000, 11025, 192000, 0xA0000},
        {96000, 48000, 48000, 65536},         {0, 44100, 192000, 0},
        {4000000000u, 44100, 192000, 285312},
    };
    for (const RatioCase& c : ratios) {
        EXPECT_EQ(CSoundBuffer::ComputeRatio(65536, c.frequency, c.mixRate, c.maxFrequency),
                  c.expected)
            << c.frequency << " on " << c.mixRate;
    }
}

TEST(SoundBufferConversionRules, Unpacks24BitSamplesInPlace) {
    const LONG values[] = {0x7FFFFF, -0x800000, 0x000100, -1, 0x123456};
    std::vector<UCHAR> bytes =
        PcmBytes(24, std::vector<LONG>(std::begin(values), std::end(values)));
    // The five packed samples take 15 bytes and their floats take 20, so the vector must grow
    // before the call. In place, float 0 covers byte 3, where packed sample 1 begins, so a simple
    // front-to-back loop would overwrite input it has yet to read.
    bytes.resize(sizeof(values));
    CSoundBuffer::UnpackPcm24(bytes.data(), 5);
    for (ULONG i = 0; i < 5; ++i) {
        float v;
        // Copies the bytes out because the storage is an array of UCHAR and should not be read
        // through a float pointer.
        std::memcpy(&v, &bytes[i * 4], 4);
        EXPECT_EQ(v, static_cast<float>(values[i] * 256) / 65536.0f) << i;
    }
}

}  // namespace
