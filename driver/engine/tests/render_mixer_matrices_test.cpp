// The render mixer's channel arithmetic: the four down-mixes by layout, vocal fading, the
// six-to-eight split and the speaker levels. Inputs are a different prime on every engine
// channel, so each expected value below is the formula worked by hand.
#include <gtest/gtest.h>

#include <array>

#include "driver/engine/testing/render_mixer_fixture.h"

namespace {

// The enumerators double as indices into kIn, into the expected arrays and into WorkingChannel(),
// so their order must stay that of the engine: the side pair comes before centre and LFE, and the
// back pair is last.
enum Ch { L, R, Ls, Rs, C, Lfe, Lb, Rb };
constexpr std::array<float, 8> kIn = {1, 2, 3, 5, 7, 11, 13, 17};
// The three gains are decibel values: 10^(-3/20) = 0.70795, 10^(-1.2/20) = 0.87096 and
// 10^(-6.2/20) = 0.48978. In the wide rows kNear weights the surround on the same side and kFar
// the one on the opposite side.
constexpr float k3 = 0.70795f;
constexpr float kNear = 0.87096f;
constexpr float kFar = 0.48978f;

// Selects which of the mixer's four down-mix methods the test calls for a row; the layout code
// then decides what that method does.
enum Variant { kPlain, kWide, kMatrix, kHeadphone };

struct DownmixCase {
    const char* name;
    Variant variant;
    ULONG code;
    ULONG inputs;
    ULONG virtualizerWord;  // a parameter word that makes the virtualiser test hold, or 0
    std::array<float, 8> expected;
};

// Starts from the inputs, so a row lists just the channels the mix changes and the rest are
// expected untouched. Source channels count too: after a stereo fold the centre still holds 7 and
// the backs 13 and 17.
std::array<float, 8> With(std::initializer_list<std::pair<Ch, float>> changes) {
    std::array<float, 8> out = kIn;
    for (const auto& [channel, value] : changes)
        out[channel] = value;
    return out;
}

// 0.70795 x 18 = 12.7431, so the left of "plain stereo 8" is 1 + 12.7431 + 3 + 13 = 29.7431.
const float kC = k3 * (7 + 11);  // centre and LFE at -3 dB
// For layout codes 19 and 20, which fold the centre alone into the front pair: the centre ends at
// 0 and the LFE keeps its 11.
const float kCentre = k3 * 7;

// Rows with 6 inputs still have 13 and 17 loaded in the back pair, so a mix that reads the backs
// shows it in its sums. The plain and wide mixes must leave them out, while the matrix stereo rows
// expect the same result for 6 and 8 inputs.
const DownmixCase kDownmixCases[] = {
    {"plain stereo 8", kPlain, 4, 8, 0, With({{L, 1 + kC + 3 + 13}, {R, 2 + kC + 5 + 17}})},
    {"plain stereo 6 leaves backs out", kPlain, 4, 6, 0, With({{L, 1 + kC + 3}, {R, 2 + kC + 5}})},
    {"plain mono is stereo", kPlain, 2, 8, 0, With({{L, 1 + kC + 3 + 13}, {R, 2 + kC + 5 + 17}})},
    {"plain headphones virtualised", kPlain, 1, 8, DspParameterBlock::kVantorHeadphoneOn,
     With({{Ls, 3 + 13}, {Rs, 5 + 17}})},
    {"plain mono ignores speaker convolver", kPlain, 2, 8, DspParameterBlock::kSpeakerConvolverOn,
     With({{L, 1 + kC + 3 + 13}, {R, 2 + kC + 5 + 17}})},
    {"plain quad 8", kPlain, 3, 8, 0, With({{L, 1 + kC}, {R, 2 + kC}, {Ls, 16}, {Rs, 22}})},
    {"plain surround 6", kPlain, 5, 6, 0, With({{L, 1 + kC}, {R, 2 + kC}})},
    {"plain code 20", kPlain, 20, 8, 0,
     With({{L, 1 + kCentre + 3 + 13}, {R, 2 + kCentre + 5 + 17}, {Ls, 0}, {Rs, 0}, {C, 0}})},
    {"plain code 19", kPlain, 19, 8, 0,
     With({{L, 1 + kCentre}, {R, 2 + kCentre}, {C, 0}, {Ls, 16}, {Rs, 22}})},
    {"plain 5.1", kPlain, 6, 8, 0, With({{Ls, 16}, {Rs, 22}})},
    {"plain 5.1 from 6", kPlain, 6, 6, 0, kIn},
    {"plain 7.1", kPlain, 7, 8, 0, kIn},
    {"wide stereo 8", kWide, 4, 8, 0,
     With({{L, 1 + kC + kNear * 16 + kFar * 22}, {R, 2 + kC + kNear * 22 + kFar * 16}})},
    {"wide stereo 6", kWide, 4, 6, 0,
     With({{L, 1 + kC + kNear * 3 + kFar * 5}, {R, 2 + kC + kNear * 5 + kFar * 3}})},
    {"wide quad is plain", kWide, 3, 8, 0, With({{L, 1 + kC}, {R, 2 + kC}, {Ls, 16}, {Rs, 22}})},
    {"wide code 20 from 6", kWide, 20, 6, 0,
     With({{L, 1 + k3*(3 + 7)}, {R, 2 + k3*(5 + 7)}, {Ls, 0}, {Rs, 0}, {C, 0}})},
    {"wide code 20", kWide, 20, 8, 0,
     With({{L, 1 + k3*(3 + 13 + 7)}, {R, 2 + k3*(5 + 17 + 7)}, {Ls, 0}, {Rs, 0}, {C, 0}})},
    {"wide 5.1", kWide, 6, 8, 0,
     With({{Ls, 3 + kNear * 13 + kFar * 17}, {Rs, 5 + kNear * 17 + kFar * 13}})},
    {"wide 7.1", kWide, 7, 8, 0, kIn},
    {"matrix stereo", kMatrix, 4, 8, 0,
     With({{L, 0.376f * 1 - 0.1388583f * 3 - 0.07811776f * 5 + 0.265832f * 7 - 0.15922329f * 13 -
                   0.13608114f * 17},
           {R, 0.376f * 2 + 0.07811776f * 3 + 0.1388583f * 5 + 0.265832f * 7 + 0.13608114f * 13 +
                   0.15922329f * 17}})},
    {"matrix stereo from 6 still reads backs", kMatrix, 4, 6, 0,
     With({{L, 0.376f * 1 - 0.1388583f * 3 - 0.07811776f * 5 + 0.265832f * 7 - 0.15922329f * 13 -
                   0.13608114f * 17},
           {R, 0.376f * 2 + 0.07811776f * 3 + 0.1388583f * 5 + 0.265832f * 7 + 0.13608114f * 13 +
                   0.15922329f * 17}})},
    {"matrix quad", kMatrix, 3, 8, 0,
     With({{L, 0.586f * 1 + 0.414302f * 7},
           {R, 0.586f * 2 + 0.414302f * 7},
           {Ls, 0.248464f * 3 + 0.21641214f * 13 + 0.12174736f * 17},
           {Rs, 0.248464f * 5 + 0.12174736f * 13 + 0.21641214f * 17},
           {Lfe, 0.586f * 11}})},
    {"matrix 7.1 passes", kMatrix, 7, 8, 0, kIn},
    {"matrix 5.1 folds backs", kMatrix, 6, 8, 0,
     With({{Ls, 0.424f * 3 + 0.369304f * 13 + 0.20776f * 17},
           {Rs, 0.424f * 5 + 0.20776f * 13 + 0.369304f * 17}})},
    {"matrix headphones virtualised", kMatrix, 1, 8, DspParameterBlock::kVantorHeadphoneV2On,
     With({{Ls, 0.424f * 3 + 0.369304f * 13 + 0.20776f * 17},
           {Rs, 0.424f * 5 + 0.20776f * 13 + 0.369304f * 17}})},
    {"headphone fold 8", kHeadphone, 1, 8, 0,
     With({{L, 0.5f * (1 + 3 + 11 + 0.707107f * 7 + 0.871f * 13 + 0.49f * 17)},
           {R, 0.5f * (2 + 5 + 11 + 0.707107f * 7 + 0.871f * 17 + 0.49f * 13)}})},
    {"headphone fold 6", kHeadphone, 1, 6, 0,
     With({{L, 0.5f * (1 + 3 + 11 + 0.707107f * 7)}, {R, 0.5f * (2 + 5 + 11 + 0.707107f * 7)}})},
    {"headphone fold virtualised", kHeadphone, 1, 8, DspParameterBlock::kVantorHeadphoneOn,
     With({{Ls, 3 + 0.871f * 13 + 0.49f * 17}, {Rs, 5 + 0.871f * 17 + 0.49f * 13}})},
    {"headphone fold not for 5.1", kHeadphone, 6, 8, 0, kIn},
};

class ChannelMatrixTest : public RenderMixerFixture {
protected:
    // Fills the 128-frame working block directly, so that a single mixing step can be called on
    // known values without a bus read or the rest of the chain.
    void Load(CRenderMixer* mixer, const std::array<float, 8>& values) {
        for (ULONG c = 0; c < 8; ++c)
            std::fill(mixer->WorkingChannel(c), mixer->WorkingChannel(c) + 128, values[c]);
    }
};

TEST_F(ChannelMatrixTest, DownmixesFollowTheLayout) {
    for (const auto& c : kDownmixCases) {
        SCOPED_TRACE(c.name);
        // Writes all three words for every row, so a virtualiser switched on by one row cannot
        // carry over into the next.
        for (ULONG word :
             {DspParameterBlock::kVantorHeadphoneOn, DspParameterBlock::kVantorHeadphoneV2On,
              DspParameterBlock::kSpeakerConvolverOn}) {
            Words()->PutWord(word, word == c.virtualizerWord ? 1 : 0);
        }
        CRenderMixer* mixer = MakeMixer(c.code, 48000, 0, c.inputs);
        ASSERT_NE(mixer, nullptr);
        Load(mixer, kIn);
        // The step under test runs alone and works in place on the channels just loaded.
        switch (c.variant) {
            case kPlain:
                mixer->DownmixPlain();
                break;
            case kWide:
                mixer->DownmixWide();
                break;
            case kMatrix:
                mixer->DownmixMatrix();
                break;
            case kHeadphone:
                mixer->DownmixHeadphone();
                break;
        }
        for (ULONG ch = 0; ch < 8; ++ch) {
            // The first, a middle and the last frame of the block, on all eight channels, so that
            // a loop that stops short or writes a channel it should leave alone is noticed.
            for (ULONG i : {0u, 77u, 127u}) {
                // The sums reach about 40, where neighbouring floats lie some 4e-6 apart; the
                // tolerance allows for additions done in another order than in the table.
                EXPECT_NEAR(mixer->WorkingChannel(ch)[i], c.expected[ch], 1e-4f)
                    << "channel " << ch << " frame " << i;
            }
        }
        DropMixers();
    }
}

struct FadeCase {
    ULONG level;
    ULONG inputs;
    std::array<float, 8> expected;
};

// The rows fit a' = (1 - 2g)a + gb and b' = b - ga for each pair, and (1 - g) times the centre,
// with g = level / 100. For the sides, 3 and 5, level 50 gives 2.5 and 3.5, and level 100 gives 2
// in both. The LFE is not faded.
TEST_F(ChannelMatrixTest, VocalFadingCancelsTheCentre) {
    const FadeCase cases[] = {
        // At full level both channels of each pair carry their difference and the centre goes.
        {100, 8, {1, 1, 2, 2, 0, 11, 4, 4}},
        {100, 6, {1, 1, 2, 2, 0, 11, 13, 17}},
        // Half way: a' = 0.5 b, b' = b - 0.5 a, centre halved.
        {50, 8, {1, 1.5f, 2.5f, 3.5f, 3.5f, 11, 8.5f, 10.5f}},
        {0, 8, kIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        CRenderMixer* mixer = MakeMixer(4, 48000, 0, c.inputs);
        Words()->PutWord(DspParameterBlock::kKaraokeOn, 1);
        Words()->PutWord(DspParameterBlock::kVocalFadingOn, 1);
        Words()->PutWord(DspParameterBlock::kVocalFadingLevel, c.level);
        // The mark is what makes UpdateControls take the words, so it is set after they are
        // written and before the update.
        Words()->SetMark(DspParameterBlock::kKaraokeMark, 16);
        mixer->UpdateControls();
        ASSERT_EQ(mixer->IsVocalFadingOn(), 1u);
        Load(mixer, kIn);
        mixer->FadeVocals();
        for (ULONG ch = 0; ch < 8; ++ch) {
            // Exact comparison starts at sample 1, since sample 0 may carry the guard and is
            // checked separately below.
            EXPECT_FLOAT_EQ(mixer->WorkingChannel(ch)[1], c.expected[ch]) << ch;
            EXPECT_FLOAT_EQ(mixer->WorkingChannel(ch)[127], c.expected[ch]) << ch;
        }
        // Only the first sample of the channels the fade wrote carries the denormal guard.
        const bool backs = c.inputs == 8;
        for (ULONG ch = 0; ch < 8; ++ch) {
            const bool guarded = ch < 6 || backs;
            // Adding 1e-12 to a value such as 1 is lost in float rounding, so the guard is visible
            // only where the expected sample is zero: the centre at level 100.
            EXPECT_EQ(mixer->WorkingChannel(ch)[0] != c.expected[ch],
                      guarded && c.expected[ch] == 0.0f)
                << ch;
            EXPECT_NEAR(mixer->WorkingChannel(ch)[0], c.expected[ch] + (guarded ? 1e-12f : 0.0f),
                        1e-6f)
                << ch;
        }
        // The mark was set to 16 above and must read 0 once the words have been taken, or they
        // would count as new again.
        EXPECT_EQ(Words()->GetWord(DspParameterBlock::kKaraokeMark), 0u);
        DropMixers();
    }
}

// Neither the karaoke nor the vocal fading switch is set here: the level is taken and limited on
// its own, 250 becoming 100.
TEST_F(ChannelMatrixTest, VocalLevelAboveFullIsHeldAtFull) {
    CRenderMixer* mixer = MakeMixer(4, 48000);
    Words()->PutWord(DspParameterBlock::kVocalFadingLevel, 250);
    Words()->SetMark(DspParameterBlock::kKaraokeMark, 16);
    mixer->UpdateControls();
    EXPECT_EQ(mixer->GetVocalLevel(), 100u);
}

TEST_F(ChannelMatrixTest, SixChannelMixSpreadsOverTheBackPair) {
    CRenderMixer* mixer = MakeMixer(7, 48000, 0, 6);
    // The last two values are zero, so whatever the back outputs carry must come from the side
    // pair.
    Bus()->Fill({1, 2, 3, 5, 7, 11, 0, 0});
    ReadBlock(mixer, 128);
    // Each side channel goes to its own side and back output at 0.707, which keeps its power about
    // the same: 2 x 0.707^2 is close to 1. The left side's 3 becomes 2.121 in both places.
    const float expected[8] = {1, 2, 0.707f * 3, 0.707f * 5, 7, 11, 0.707f * 3, 0.707f * 5};
    for (ULONG ch = 0; ch < 8; ++ch)
        EXPECT_FLOAT_EQ(mixer->OutputBuffer(ch)[64], expected[ch]) << ch;
    // A mixer made with six inputs must pull the block through the bus's six-channel read, once,
    // and not through the eight-channel one.
    EXPECT_EQ(Bus()->reads6, 1u);
    EXPECT_EQ(Bus()->reads8, 0u);
}

TEST_F(ChannelMatrixTest, LfeSilenceOnlyWithAnLfeOutput) {
    struct Case {
        ULONG code;
        ULONG mute;
        float lfe;
    };
    // The second row is the control: with the mute word at 0 the LFE's 11 reaches the output
    // unchanged.
    const Case cases[] = {{6, 1, 0}, {6, 0, 11}, {7, 1, 0}, {19, 1, 0}};
    for (const auto& c : cases) {
        Words()->PutWord(DspParameterBlock::kLfeMute, c.mute);
        CRenderMixer* mixer = MakeMixer(c.code, 48000, 0, 8);
        Bus()->Fill({1, 2, 3, 5, 7, 11, 13, 17});
        ReadBlock(mixer, 128);
        EXPECT_EQ(mixer->OutputBuffer(5)[10], c.lfe) << c.code << " mute " << c.mute;
        DropMixers();
    }
}

// Levels are decibels in 16.16 fixed point, so -6 dB is -6 x 65536. The gain comes out in steps of
// 1/1024: 10^(-6/20) x 1024 = 513.2, which gives 513 / 1024.
TEST_F(ChannelMatrixTest, SpeakerLevelsReachTheOutputChannelsOfTheLayout) {
    struct Case {
        ULONG code;
        ULONG outputs;
    };
    const Case cases[] = {{4, 2}, {3, 4}, {6, 6}, {7, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        CRenderMixer* mixer = MakeMixer(c.code, 48000);
        LONG levels[8];
        for (LONG& level : levels)
            level = -6 * 65536;
        ASSERT_EQ(engine->SetSpeakerParameters(levels), S_OK);
        mixer->UpdateChannelGains();
        // Gains past the layout's output count stay at 1 although all eight levels were lowered;
        // for quad, channels 0 to 3 change and 4 to 7 do not.
        for (ULONG ch = 0; ch < 8; ++ch) {
            EXPECT_FLOAT_EQ(mixer->GetChannelGains()[ch], ch < c.outputs ? 513.0f / 1024.0f : 1.0f)
                << ch;
        }
        // Words changed without their mark are not taken.
        for (LONG& level : levels)
            level = 0;
        // Writes the level words directly, bypassing SetSpeakerParameters, so the next update must
        // keep the old gain even though the words now say 0 dB.
        for (ULONG ch = 0; ch < 8; ++ch)
            Words()->PutLong(DspParameterBlock::kChannelLevel0 + ch, 0);
        mixer->UpdateChannelGains();
        EXPECT_FLOAT_EQ(mixer->GetChannelGains()[0], 513.0f / 1024.0f);
        // Leaves the engine at 0 dB, this time through the setter, before the next layout's mixer
        // is made.
        ASSERT_EQ(engine->SetSpeakerParameters(levels), S_OK);
        DropMixers();
    }
}

TEST_F(ChannelMatrixTest, SpeakerLevelsActThroughTheSmartVolume) {
    CRenderMixer* mixer = MakeMixer(4, 48000);
    // Only the left channel is lowered, which makes the right one the reference that must pass at
    // 1000.
    const LONG levels[8] = {-6 * 65536, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(engine->SetSpeakerParameters(levels), S_OK);
    Bus()->Fill({1000, 1000});
    // UpdateChannelGains is not called here: the level has to take effect in the course of an
    // ordinary block read. The decoded ring is interleaved, so samples 0 and 1 are the left and
    // right of the first frame.
    const std::vector<double> samples = DecodeRing(ReadBlock(mixer, 128), 0);
    EXPECT_EQ(samples[0], 501);  // 1000 x 513 / 1024 = 500.98
    EXPECT_EQ(samples[1], 1000);
    EXPECT_GE(g_enhanceStandInLog.smartVolumeProcessCalls, 1);
}

}  // namespace
