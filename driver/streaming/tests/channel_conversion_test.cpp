// Channel conversion: the up- and down-mix rules on planar float buffers, and the formats it
// refuses.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "driver/streaming/channel_conversion.h"

namespace {

// Builds a 32-bit, 48 kHz format whose derived fields agree with the channel count: two channels
// give a block of 8 bytes and 384000 bytes per second. Passing another tag changes only the tag,
// so a PCM case differs from its float twin in nothing else.
WAVEFORMATEXTENSIBLE FloatFormat(WORD channels, WORD tag = WAVE_FORMAT_IEEE_FLOAT) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = tag;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = 48000;
    f.Format.wBitsPerSample = 32;
    f.Format.nBlockAlign = WORD(channels * 4);
    f.Format.nAvgBytesPerSec = 48000 * f.Format.nBlockAlign;
    return f;
}

// The outer tag becomes WAVE_FORMAT_EXTENSIBLE, so the sample type can be read only from
// SubFormat.
WAVEFORMATEXTENSIBLE ExtensibleFormat(WORD channels, USHORT subTag) {
    WAVEFORMATEXTENSIBLE f = FloatFormat(channels, WAVE_FORMAT_EXTENSIBLE);
    // 22 is the number of bytes WAVEFORMATEXTENSIBLE adds after its WAVEFORMATEX part.
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    f.SubFormat = KsSubFormatFromTag(subTag);
    return f;
}

// Eight two-frame channel buffers; channel c holds (c + 1) and 10 (c + 1) so that every output
// shows which inputs it took.
struct Buffers {
    std::array<std::array<float, 2>, 8> data{};
    // These point into this object's own data, so a copied Buffers would still refer to the
    // source's samples.
    std::array<float*, 8> pointers{};
    Buffers() {
        for (int c = 0; c < 8; ++c) {
            data[c] = {float(c + 1), float(10 * (c + 1))};
            pointers[c] = data[c].data();
        }
    }
    // The first frame of output channel c (through the possibly re-pointed array).
    float At(int c) const { return pointers[c][0]; }
};

struct MixCase {
    WORD in, out;
    // Needs at least out entries, because the test indexes it by output channel without a size
    // check.
    std::vector<float> expected;  // first frame of output channels 0 .. out - 1
};

TEST(ChannelConversion, MixesByTheRuleOfEachChannelPair) {
    // Inputs are 1 .. 8 on channels 0 .. 7.
    const MixCase cases[] = {
        {2, 2, {1, 2}},
        {1, 2, {1, 1}},
        {1, 6, {1, 1, 0, 0, 0, 0}},
        {2, 8, {1, 2, 0, 0, 0, 0, 0, 0}},
        {4, 6, {1, 2, 0, 0, 3, 4}},
        {4, 8, {1, 2, 0, 0, 3, 4, 0, 0}},
        {6, 8, {1, 2, 3, 4, 5, 6, 0, 0}},
        {3, 6, {1, 2, 3, 4, 5, 6}},  // no rule: untouched
        {2, 1, {1.5f}},
        {4, 1, {2.5f}},
        {6, 1, {3.5f}},
        {8, 1, {4.5f}},
        {4, 2, {1 - 0.871f * 3 - 0.49f * 4, 2 + 0.49f * 3 + 0.871f * 4}},
        {6, 2, {1 + 0.707f * 7 - 0.871f * 5 - 0.49f * 6, 2 + 0.707f * 7 + 0.49f * 5 + 0.871f * 6}},
        {6, 4, {1 + 0.707f * 7, 2 + 0.707f * 7, 5, 6}},
        {8,
         2,
         {1 + 0.707f * 7 - 0.4355f * 12 - 0.245f * 14,
          2 + 0.707f * 7 + 0.245f * 12 + 0.4355f * 14}},
        {8,
         4,
         {1 + 0.707f * 7, 2 + 0.707f * 7, 7 + 0.871f * 5 + 0.49f * 6, 8 + 0.49f * 5 + 0.871f * 6}},
        {8, 6, {1, 2, 3, 4, 7 + 0.871f * 5 + 0.49f * 6, 8 + 0.49f * 5 + 0.871f * 6}},
        {6, 3, {1, 2, 3}},  // no rule: untouched
    };
    for (const auto& c : cases) {
        CChannelConversion conversion;
        const auto in = FloatFormat(c.in), out = FloatFormat(c.out);
        // Pairs with no mixing rule must be accepted here too, and Process must still return true
        // for them.
        ASSERT_TRUE(conversion.SetFormat(&in, &out)) << c.in << "->" << c.out;
        // Mixing changes the buffers in place, so each case starts from fresh samples.
        Buffers b;
        EXPECT_TRUE(conversion.Process(b.pointers.data(), 1, 0));
        for (WORD ch = 0; ch < c.out; ++ch)
            EXPECT_NEAR(b.At(ch), c.expected[ch], 1e-5) << c.in << "->" << c.out << " ch" << ch;
        // Only the frames asked for change.
        EXPECT_EQ(b.data[0][1], 10.0f) << c.in << "->" << c.out;
    }
}

TEST(ChannelConversion, QuadToFiveChannelsWritesNoSixthBuffer) {
    CChannelConversion conversion;
    const auto in = FloatFormat(4), out = FloatFormat(5);
    ASSERT_TRUE(conversion.SetFormat(&in, &out));
    Buffers b;
    conversion.Process(b.pointers.data(), 2, 0);
    EXPECT_EQ(b.At(4), 3.0f);
    EXPECT_EQ(b.At(2), 0.0f);
    // The 4 to 6 rule would leave 4 here; 6 is the value the constructor stored.
    EXPECT_EQ(b.At(5), 6.0f);  // beyond the five output channels: untouched
}

TEST(ChannelConversion, RefusesFormatsItCannotMix) {
    struct Case {
        const char* name;
        WAVEFORMATEXTENSIBLE in, out;
        bool accepted;
    };
    // The PCM output case carries the same outer tag as the accepted extensible one, so only its
    // SubFormat can cause the refusal.
    const Case cases[] = {
        {"float pair", FloatFormat(2), FloatFormat(6), true},
        {"extensible float", ExtensibleFormat(8, WAVE_FORMAT_IEEE_FLOAT), FloatFormat(2), true},
        {"PCM input", FloatFormat(2, WAVE_FORMAT_PCM), FloatFormat(2), false},
        {"PCM output", FloatFormat(2), ExtensibleFormat(2, WAVE_FORMAT_PCM), false},
        {"nine in", FloatFormat(9), FloatFormat(2), false},
        {"nine out", FloatFormat(2), FloatFormat(9), false},
    };
    for (const auto& c : cases) {
        CChannelConversion conversion;
        EXPECT_EQ(conversion.SetFormat(&c.in, &c.out), c.accepted) << c.name;
    }
}

TEST(ChannelConversion, InitialisesOnce) {
    CChannelConversion conversion;
    EXPECT_TRUE(conversion.Init());
    // A repeated Init reports failure yet leaves the object initialised.
    EXPECT_FALSE(conversion.Init());
    EXPECT_TRUE(conversion.IsInitialized());
}

}  // namespace
