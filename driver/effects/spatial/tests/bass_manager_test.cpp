/*
 * Drives the bass manager through whole blocks of eight channel buffers and checks bass routing,
 * speaker delays and levels, re-panning, refused settings and failed set-up. A rig owns the
 * parameter block and the manager. A test creates the manager, writes settings with their marks,
 * runs blocks and then reads the collected outputs or the manager's getters. Settings reach the
 * manager while a block is processed, so a getter is read after at least one block has run.
 * Channels are numbered in two ways, by mixer buffer and by engine slot, and the two part after
 * the centre.
 */
#include "driver/effects/spatial/bass_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <vector>

#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/effects/spatial/tests/spatial_signal.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/speaker_layouts.h"
#include "platform/dsp/float_vectors.h"
#include "platform/testing/output_hash.h"

using spatial_test::PoolLeakCheck;
using spatial_test::SpatialEngine;
using spatial_test::ToneAmplitude;
using Words = DspParameterBlock;

namespace {

constexpr ULONG kRate = 48000;
constexpr ULONG kFrames = 128;
// -10 dB as a factor, 10^(-10/20): the share of a small main's low band that reaches the LFE.
constexpr float kToLfe = 0.31622776f;
// -4.5 dB as a factor, 10^(-4.5/20): what each of two large fronts takes of a small main's low
// band when there is no LFE.
constexpr float kToLarge = 0.5956621f;
// Buffer order, which differs from the engine slots used for positions, delays and levels: the LFE
// is buffer 5 but slot 7, and the back pair is buffers 6 and 7 but slots 5 and 6.
enum Buffer : ULONG { kFL = 0, kFR = 1, kSL = 2, kSR = 3, kC = 4, kLfe = 5, kBL = 6, kBR = 7 };

// A bass manager over a parameter block, run on the mixer's eight buffers; each channel's
// output is collected block after block.
class BassRig {
public:
    // The engine is set up for 7.1 whatever the layout under test; the mains count and the LFE
    // flag go to the manager alone, in Create.
    BassRig(ULONG mains, ULONG hasLfe)
        : engine(kRate, 8, SpeakerCode::k71), m_mains(mains), m_lfe(hasLfe) {}
    // The manager was built with placement new in a pool block, so its destructor is called by
    // hand before the block is freed. It stays null if a test never calls Create.
    ~BassRig() {
        if (manager != nullptr) {
            manager->~CBassManager();
            DspFree(manager);
        }
    }
    // A copy would free the same manager twice.
    BassRig(const BassRig&) = delete;
    BassRig& operator=(const BassRig&) = delete;

    DspParameterBlock& P() { return *engine.Parameters(); }
    // Writes one setting and marks it as changed. Tests that change several words under one item
    // write them all first and set the mark once.
    void Set(ULONG word, ULONG value, ULONG item) {
        P().PutWord(word, value);
        P().SetMark(Words::kBassMark, item);
    }
    // The three mode words share one mark, so leaving out the last two arguments resets full range
    // and large-keep to 0.
    void SetMode(ULONG mode, ULONG fullRange = 0, ULONG largeKeep = 0) {
        P().PutWord(Words::kBassManagement, mode);
        P().PutWord(Words::kBassFullRange, fullRange);
        P().PutWord(Words::kBassLargeKeep, largeKeep);
        P().SetMark(Words::kBassMark, Words::kBassItemMode);
    }
    // Sizes in buffer order.
    void SetSizes(std::initializer_list<ULONG> sizes) {
        // A size of 1 means a large speaker and 0 a small one. Words past the end of a short list
        // keep their earlier values.
        ULONG i = 0;
        for (ULONG s : sizes)
            P().PutWord(Words::kSpeakerSize0 + i++, s);
        P().SetMark(Words::kBassMark, Words::kBassItemSizes);
    }
    // Positions by engine slot (FL, FR, SL, SR, C, BL, BR, LFE).
    void SetPositions(const std::vector<std::pair<float, float>>& xz) {
        // x is positive to the right and z positive ahead, with the listener at the origin. A slot
        // left at (0, 0) counts as not placed if the layout does not use it or if it is the LFE.
        for (ULONG i = 0; i < xz.size(); ++i) {
            P().PutFloat(Words::kSpeakerX0 + i, xz[i].first);
            P().PutFloat(Words::kSpeakerZ0 + i, xz[i].second);
        }
        P().SetMark(Words::kBassMark, Words::kBassItemPositions);
    }
    // Returns Init's result. After a refusal the object still exists, so a test can go on calling
    // it and the destructor still releases it. Call it once per rig, because the rig holds a
    // single manager.
    ULONG Create(ULONG rate = kRate) {
        void* block = DspAlloc(sizeof(CBassManager));
        // 100 Hz is the starting corner frequency, which stays in force when a test's new corner
        // is refused.
        manager = new (block) CBassManager(&P(), m_mains, m_lfe, 100.0f, float(rate), 0, 0, 1);
        return manager->Init();
    }
    // Runs blocks of frames (at most kFrames) whose input sample n of channel c is input(c, n);
    // keeps every output.
    template <typename F>
    void Run(ULONG blocks, F input, ULONG frames = kFrames) {
        // The manager works in place: the buffers are filled with input before the call and hold
        // the output after it. m_done runs on across calls, so index n of an output always belongs
        // to input sample n, even when a test runs several stretches.
        for (ULONG b = 0; b < blocks; ++b) {
            for (ULONG c = 0; c < 8; ++c) {
                for (ULONG t = 0; t < frames; ++t)
                    m_buffers[c][t] = input(c, m_done + t);
                m_pointers[c] = m_buffers[c];
            }
            manager->Process(m_pointers, frames);
            for (ULONG c = 0; c < 8; ++c)
                out[c].insert(out[c].end(), m_buffers[c], m_buffers[c] + frames);
            m_done += frames;
        }
    }
    // Needs at least one earlier Run, since the output is empty until then.
    float Last(ULONG c) const { return out[c].back(); }

    // Declared first and so destroyed last; in any case the destructor's body releases the manager
    // while the parameter block it was given still exists.
    SpatialEngine engine;
    CBassManager* manager = nullptr;
    std::vector<float> out[8];

private:
    ULONG m_mains, m_lfe;
    ULONG m_done = 0;
    float m_buffers[8][kFrames] = {};
    float* m_pointers[8] = {};
};

class BassManager : public PoolLeakCheck {};

// No mode is set here, so this is the manager's default state. Sample 200 lies in the second block
// (128 + 72), and the values are whole numbers a float holds exactly, which allows an exact
// comparison.
TEST_F(BassManager, OffLeavesTheBlockUntouched) {
    BassRig rig(5, 1);
    ASSERT_EQ(rig.Create(), 1u);
    rig.Run(2, [](ULONG c, ULONG n) { return float(c * 1000 + n); });
    for (ULONG c = 0; c < 8; ++c)
        EXPECT_EQ(rig.out[c][200], float(c * 1000 + 200)) << c;
}

// Constant inputs, once the crossovers have settled: a constant is all low band (plus the
// splitter's 1e-5 offset), so every main's input lands where the routing sends bass.
TEST_F(BassManager, BassGoesToTheLfeOrTheLargeMainsAtTheirLevels) {
    const float low = 1.0f + 1e-5f;     // a main's low band
    const float lfeLow = 0.5f + 1e-5f;  // the LFE's own low band
    // An expected list names just the buffers worth checking in that case; the others are not
    // looked at.
    struct Case {
        const char* name;
        ULONG mains, lfe, fullRange, largeKeep;
        std::vector<ULONG> sizes;  // buffer order
        float gainDb;
        std::vector<std::pair<ULONG, float>> expected;  // buffer, value
    };
    // Worked through for 5.1 all small: five mains give 5 * 1.00001 * 0.3162 = 1.5812, and the
    // LFE's own low band adds 0.50001, so 2.0812 in all. The +6 dB case multiplies that by
    // 10^(6/20) = 1.995, giving 4.1525. At full range the mains stay at 1 and the LFE's low band
    // counts twice: 1.5812 + 1.0000 = 2.5812.
    const Case cases[] = {
        {"5.1 all small",
         5,
         1,
         0,
         0,
         {0, 0, 0, 0, 0, 0},
         0.0f,
         {{kFL, 0}, {kC, 0}, {kSR, 0}, {kLfe, 5 * low * kToLfe + lfeLow}}},
        {"5.1 all small, +6 dB",
         5,
         1,
         0,
         0,
         {0, 0, 0, 0, 0, 0},
         6.0f,
         {{kFL, 0}, {kLfe, (5 * low * kToLfe + lfeLow) * std::pow(10.0f, 0.3f)}}},
        {"5.1 full range",
         5,
         1,
         1,
         0,
         {0, 0, 0, 0, 0, 0},
         0.0f,
         {{kFL, 1}, {kC, 1}, {kLfe, 5 * low * kToLfe + 2 * lfeLow}}},
        {"5.1 large front keeps its bass",
         5,
         1,
         0,
         1,
         {1, 1, 0, 0, 0, 0},
         0.0f,
         {{kFL, low}, {kFR, low}, {kSL, 0}, {kLfe, 3 * low * kToLfe + lfeLow}}},
        {"7.1 all small",
         7,
         1,
         0,
         0,
         {0, 0, 0, 0, 0, 0, 0, 0},
         0.0f,
         {{kBL, 0}, {kBR, 0}, {kLfe, 7 * low * kToLfe + lfeLow}}},
        // Large speakers at their places are not split: they keep their own bass and take the
        // small ones'.
        {"quad, large fronts",
         4,
         0,
         0,
         0,
         {1, 1, 0, 0},
         0.0f,
         {{kFL, 1 + 2 * low * kToLarge}, {kFR, 1 + 2 * low * kToLarge}, {kSL, 0}, {kSR, 0}}},
        {"quad full range", 4, 0, 1, 0, {1, 1, 0, 0}, 0.0f, {{kFL, 1 + 4 * low}, {kSL, 1}}},
        // Nothing can take the bass: it is lost, as with real small speakers.
        {"stereo, both small", 2, 0, 0, 0, {0, 0}, 0.0f, {{kFL, 0}, {kFR, 0}}},
    };
    // A new rig per case keeps filter histories and settings from leaking into the next one.
    for (const Case& c : cases) {
        BassRig rig(c.mains, c.lfe);
        ASSERT_EQ(rig.Create(), 1u) << c.name;
        rig.SetMode(1, c.fullRange, c.largeKeep);
        ULONG i = 0;
        for (ULONG s : c.sizes)
            rig.P().PutWord(Words::kSpeakerSize0 + i++, s);
        rig.P().SetMark(Words::kBassMark, Words::kBassItemSizes);
        rig.P().PutFloat(Words::kBassGain, c.gainDb);
        rig.P().SetMark(Words::kBassMark, Words::kBassItemGain);
        // 40 blocks are 5120 samples, about 107 ms or some ten periods of the 100 Hz corner,
        // enough for the last sample to settle within the 2e-4 allowed.
        rig.Run(40, [](ULONG ch, ULONG) { return ch == kLfe ? 0.5f : 1.0f; });
        for (const auto& [buffer, value] : c.expected)
            EXPECT_NEAR(rig.Last(buffer), value, 2e-4) << c.name << " buffer " << buffer;
    }
}

// A tone well below the corner leaves a small main for the LFE at -10 dB; one well above stays.
TEST_F(BassManager, TonesSplitAtTheCornerFrequency) {
    BassRig rig(5, 1);
    ASSERT_EQ(rig.Create(), 1u);
    rig.SetMode(1);
    rig.SetSizes({0, 0, 0, 0, 0, 0});
    // The low tone goes to one front and the high tone to the other, so each can be traced on its
    // own in the shared LFE output.
    const auto tones = [](ULONG c, ULONG n) {
        const double t = double(n) / kRate;
        if (c == kFL)
            return float(std::sin(2 * std::numbers::pi * 30.0 * t));
        if (c == kFR)
            return float(std::sin(2 * std::numbers::pi * 3000.0 * t));
        return 0.0f;
    };
    rig.Run(240, tones);
    // Measures from 0.5 s, after the start has died away, for 0.1 s. That is 3 whole periods at 30
    // Hz and 300 at 3000 Hz, so neither tone is cut mid-period. The run gives 30720 samples and
    // the window ends at 28800.
    const size_t from = 24000, count = 4800;
    EXPECT_NEAR(ToneAmplitude(rig.out[kLfe].data(), from, count, 30.0, kRate), kToLfe, 0.01);
    EXPECT_LT(ToneAmplitude(rig.out[kFL].data(), from, count, 30.0, kRate), 0.02);
    EXPECT_NEAR(ToneAmplitude(rig.out[kFR].data(), from, count, 3000.0, kRate), 1.0, 0.01);
    EXPECT_LT(ToneAmplitude(rig.out[kLfe].data(), from, count, 3000.0, kRate), 1e-3);
}

// Speakers where the layout expects them but at different distances: the nearer ones wait for
// the farthest and play softer; no re-pan.
TEST_F(BassManager, CompensationDelaysAndLevelsNearerSpeakers) {
    BassRig rig(4, 0);
    ASSERT_EQ(rig.Create(), 1u);
    rig.Set(Words::kSpeakerCompensation, 1, Words::kBassItemCompensation);
    // Quad at -45, 45, -135, 135 degrees; the right rear is 3 m away, the rest 2 m.
    const float a = 2.0f / std::sqrt(2.0f), b = 3.0f / std::sqrt(2.0f);
    rig.SetPositions({{-a, a}, {a, a}, {-a, -a}, {b, -b}, {0, 0}, {0, 0}, {0, 0}, {0, 0}});
    // One silent block lets the manager take the positions before its getters are read. It also
    // means the impulse below comes in the second block.
    rig.Run(1, [](ULONG, ULONG) { return 0.0f; });
    ASSERT_EQ(rig.manager->IsAtNominal(), 1u);
    // The extra metre takes 48000 / 343 = 139.94 samples, cut down to 139, not rounded to 140.
    const auto delay = ULONG((3.0f - 2.0f) * kRate / 343.0f);
    EXPECT_EQ(rig.manager->GetDelay(0), delay);
    EXPECT_EQ(rig.manager->GetDelay(3), 0u);
    // Levels go by distance against the farthest speaker: 2 m / 3 m gives 0.667 and the farthest
    // keeps 1.
    EXPECT_NEAR(rig.manager->GetLevel(0), 2.0f / 3.0f, 1e-5);
    EXPECT_NEAR(rig.manager->GetLevel(3), 1.0f, 1e-6);
    EXPECT_EQ(rig.manager->GetLfeLevel(), 1.0f);  // an LFE never placed keeps its level

    // An impulse shows delay and level at once: the front left peak moves from sample 200 to 339
    // and shrinks to 2/3, while the farthest speaker plays it at once and in full.
    rig.Run(4, [](ULONG c, ULONG n) { return n == 200 && c < 4 ? 1.0f : 0.0f; });
    const auto peak = [&](ULONG c) {
        return size_t(std::max_element(rig.out[c].begin(), rig.out[c].end()) - rig.out[c].begin());
    };
    EXPECT_EQ(peak(kFL), 200 + delay);
    EXPECT_NEAR(rig.out[kFL][200 + delay], 2.0f / 3.0f, 1e-5);
    EXPECT_EQ(peak(kSR), 200u);
    EXPECT_NEAR(rig.out[kSR][200], 1.0f, 1e-5);
}

// Real speakers at other angles than the layout's: each channel is spread over the two real
// speakers around its expected angle with the arc-cosine law.
TEST_F(BassManager, MovedSpeakersRepanEveryChannel) {
    BassRig rig(4, 0);
    ASSERT_EQ(rig.Create(), 1u);
    rig.Set(Words::kSpeakerCompensation, 1, Words::kBassItemCompensation);
    // 0 degrees is straight ahead and positive angles lie to the right. Each speaker is 1 unit
    // away, so no delay or level difference mixes with the panning gains checked below.
    const auto at = [](float degrees) {
        const float r = degrees * std::numbers::pi_v<float> / 180.0f;
        return std::pair<float, float>{std::sin(r), std::cos(r)};
    };
    rig.SetPositions({at(-60), at(60), at(-120), at(120), {0, 0}, {0, 0}, {0, 0}, {0, 0}});
    rig.Run(1, [](ULONG, ULONG) { return 0.0f; });
    ASSERT_EQ(rig.manager->IsAtNominal(), 0u);
    // Front left (-45) lies 15 degrees into the 120-degree arc from -60 to 60.
    ULONG a = 9, b = 9;
    float ga = 0, gb = 0;
    rig.manager->GetPan(0, &a, &b, &ga, &gb);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 1u);
    // (-45 + 60) / 120 = 0.125 of the arc, so the gain is acos(-0.75) / pi = 0.770 for the left
    // speaker and the remaining 0.230 for the right one. The two gains add up to 1.
    const float expectedA = std::acos(2.0f * 0.125f - 1.0f) / std::numbers::pi_v<float>;
    EXPECT_NEAR(ga, expectedA, 1e-5);
    EXPECT_NEAR(gb, 1.0f - expectedA, 1e-5);

    rig.Run(1, [](ULONG c, ULONG n) { return c == kFL && n == 140 ? 1.0f : 0.0f; });
    EXPECT_NEAR(rig.out[kFL][140], expectedA, 1e-5);
    EXPECT_NEAR(rig.out[kFR][140], 1.0f - expectedA, 1e-5);
}

TEST_F(BassManager, ExplicitDelaysAreClampedAndForgetPositions) {
    BassRig rig(7, 1);
    ASSERT_EQ(rig.Create(), 1u);
    rig.Set(Words::kSpeakerCompensation, 1, Words::kBassItemCompensation);
    const float d = 2.0f;
    // This placement is off the layout's angles, so the manager is re-panning when the explicit
    // delays arrive; the end of the test shows that they replace it.
    rig.SetPositions({{-1, d}, {1, d}, {-d, 0.5f}, {d, 0.5f}, {0, 3}, {-1, -d}, {1, -d}, {0, 0}});
    rig.Run(1, [](ULONG, ULONG) { return 0.0f; });
    ASSERT_EQ(rig.manager->IsAtNominal(), 0u);
    rig.P().PutWord(Words::kCentreDelay, 10);
    rig.P().PutWord(Words::kSideDelay, 5);
    rig.P().PutWord(Words::kBackDelay, 100);  // beyond the 20 ms line
    rig.P().SetMark(Words::kBassMark, Words::kBassItemDelays);
    rig.Run(1, [](ULONG, ULONG) { return 0.0f; });
    const ULONG length = rig.manager->GetDelayLength();
    // 20 ms at 48 kHz is 960 samples, and the line holds one more so that a delay of 960 can still
    // be read.
    EXPECT_EQ(length, 961u);
    // By engine slot: sides 5 ms = 240 samples, centre 10 ms = 480, while the backs' 100 ms would
    // be 4800 and is held at 960. The fronts have no delay setting here.
    const ULONG expected[7] = {0, 0, 240, 240, 480, length - 1, length - 1};
    for (ULONG i = 0; i < 7; ++i) {
        EXPECT_EQ(rig.manager->GetDelay(i), expected[i]) << i;
        EXPECT_EQ(rig.manager->GetLevel(i), 1.0f) << i;
    }
    EXPECT_EQ(rig.manager->IsAtNominal(), 1u);
}

// The delay lines against a plain delay of each main, sample by sample, over many turns of the
// line: blocks that divide it unevenly, and a rate so low that a block is longer than the line.
TEST_F(BassManager, DelayLinesDelayEveryMainExactlyOverManyTurns) {
    struct Case {
        ULONG rate;
        ULONG frames;
        ULONG blocks;
    };
    // The lines hold 961 samples at 48 kHz and 81 at 4 kHz. Neither 128 nor 7 divides 961, so the
    // wrap falls at changing places within a block, and at 4 kHz one 128-frame block wraps the
    // line at least once. The runs make about 5, 3 and 19 turns.
    for (const Case c : {Case{48000, 128, 40}, Case{48000, 7, 400}, Case{4000, 128, 12}}) {
        BassRig rig(7, 1);
        ASSERT_EQ(rig.Create(c.rate), 1u);
        rig.Set(Words::kSpeakerCompensation, 1, Words::kBassItemCompensation);
        rig.P().PutWord(Words::kCentreDelay, 10);
        rig.P().PutWord(Words::kSideDelay, 5);
        rig.P().PutWord(Words::kBackDelay, 15);
        rig.P().SetMark(Words::kBassMark, Words::kBassItemDelays);
        // Whole numbers from -14 to 14 pass through a float exactly, so outputs can be compared
        // for equality. The pattern repeats after 29 samples and starts elsewhere for each
        // channel, so a delay off by one or a swapped channel shows.
        const auto input = [](ULONG channel, ULONG n) {
            return static_cast<float>((n * 7 + channel * 13) % 29) - 14.0f;
        };
        rig.Run(c.blocks, input, c.frames);
        const ULONG samples = c.frames * c.blocks;
        const ULONG length = rig.manager->GetDelayLength();
        ASSERT_EQ(length, 1 + c.rate / 50);
        // Turns an engine slot into its buffer; the two differ for the back pair, slots 5 and 6 in
        // buffers 6 and 7.
        const ULONG mainBuffers[7] = {kFL, kFR, kSL, kSR, kC, kBL, kBR};
        for (ULONG i = 0; i < 7; ++i) {
            const ULONG delay = rig.manager->GetDelay(i);
            // The multiplication comes before the division, so 5 ms at 4 kHz gives 5 * 4000 / 1000
            // = 20 samples.
            EXPECT_EQ(delay, (i < 2 ? 0 : i < 4 ? 5 : i == 4 ? 10 : 15) * c.rate / 1000) << i;
            const ULONG b = mainBuffers[i];
            ULONG wrong = 0;
            for (ULONG n = 0; n < samples; ++n) {
                // The lines start out silent, so the first samples of a delayed channel are zeros.
                // Mismatches are counted to give one failure per channel instead of one per
                // sample.
                const float expected = n < delay ? 0.0f : input(b, n - delay);
                wrong += rig.out[b][n] != expected ? 1 : 0;
            }
            EXPECT_EQ(wrong, 0u) << c.rate << " " << c.frames << " main " << i;
        }
    }
}

TEST_F(BassManager, OutOfRangeSettingsAreDroppedAndTheirMarksCleared) {
    BassRig rig(5, 1);
    ASSERT_EQ(rig.Create(), 1u);
    struct Case {
        ULONG word, value, item;
    };
    // One step outside each end of the accepted corner range.
    const Case cases[] = {
        {Words::kBassCornerFrequency, 39, Words::kBassItemCorner},
        {Words::kBassCornerFrequency, 1001, Words::kBassItemCorner},
    };
    for (const Case& c : cases) {
        rig.Set(c.word, c.value, c.item);
        rig.Run(1, [](ULONG, ULONG) { return 0.0f; });
        EXPECT_EQ(rig.manager->GetCornerFrequency(), 100.0f) << c.value;
        // The mark must be cleared even though the value was refused; otherwise the same bad value
        // would be looked at again with each block.
        EXPECT_EQ(rig.P().GetWord(Words::kBassMark), 0u) << c.value;
    }
    rig.Set(Words::kBassCornerFrequency, 80, Words::kBassItemCorner);
    rig.P().PutFloat(Words::kBassGain, 12.5f);
    rig.P().SetMark(Words::kBassMark, Words::kBassItemGain);
    rig.Run(1, [](ULONG, ULONG) { return 0.0f; });
    EXPECT_EQ(rig.manager->GetCornerFrequency(), 80.0f);
    // The getter gives a linear factor, so 1 means the 0 dB from before the refused 12.5 dB.
    EXPECT_EQ(rig.manager->GetBassGain(), 1.0f);

    rig.Set(Words::kSpeakerCompensation, 1, Words::kBassItemCompensation);
    // In the second set the farthest speaker is about 8 m away and the nearest 1 m. The 7 m
    // between them need some 980 samples at 48 kHz, but the line reaches 960. In the third, NAN
    // makes ordinary comparisons false, so a plain range check written the wrong way round would
    // let it through.
    const std::vector<std::vector<std::pair<float, float>>> refused = {
        // a speaker on the listener
        {{0, 0}, {1, 1}, {-1, 0.1f}, {1, 0.1f}, {0, 1}, {0, 0}, {0, 0}, {0, 0}},
        // distances spread wider than the delay lines reach
        {{-1, 1}, {1, 1}, {-1, 0.1f}, {8, 0.1f}, {0, 1}, {0, 0}, {0, 0}, {0, 0}},
        // not a number
        {{NAN, 1}, {1, 1}, {-1, 0.1f}, {1, 0.1f}, {0, 1}, {0, 0}, {0, 0}, {0, 0}},
    };
    // The sets run one after another on the same rig, so a refused set must also leave no delays,
    // levels or re-pan behind.
    for (const auto& positions : refused) {
        rig.SetPositions(positions);
        rig.Run(1, [](ULONG, ULONG) { return 0.0f; });
        EXPECT_EQ(rig.manager->IsAtNominal(), 1u);
        for (ULONG i = 0; i < 5; ++i) {
            EXPECT_EQ(rig.manager->GetDelay(i), 0u);
            EXPECT_EQ(rig.manager->GetLevel(i), 1.0f);
        }
    }
}

// Every path of the stage to the bit, against hashes of its outputs recorded before its block
// loops were reshaped: bass management alone with and without an LFE, small and large mains,
// full range and large-keep; compensation at the layout's angles (delays and levels) with and
// without bass management; moved speakers (re-pan); compensation alone. Noise on all eight
// channels, in 128-frame blocks and uneven ones. The splitters run in their plain form (128-bit
// width), whose bands are the same on every processor.
TEST_F(BassManager, EveryPathGivesTheRecordedOutput) {
    struct Flags {
        ULONG mains, lfe, mode, fullRange, largeKeep, compensation;
    };
    // The hash covers the output of all eight buffers, including those the layout does not use, so
    // a stray write there changes it too.
    struct Case {
        const char* name;
        Flags f;
        std::vector<ULONG> sizes;  // buffer order
        // Engine slots' (x, z); empty: never placed.
        std::vector<std::pair<float, float>> positions;
        ULONG atNominal;
        uint64_t expected;
    };
    const float r = 2.0f / std::sqrt(2.0f);
    const std::vector<std::pair<float, float>> nearer = {
        {-1.0f, 1.7320508f}, {1.0f, 1.7320508f}, {-2.5f, 0.0f}, {2.5f, 0.0f},
        {0.0f, 2.2f},        {-1.8f, -1.8f},     {1.8f, -1.8f}, {1.2f, 0.0f}};
    // The same geometry as the compensation test: three speakers at 2 m and the right rear at 3 m.
    const std::vector<std::pair<float, float>> quadNearer = {
        {-r, r}, {r, r}, {-r, -r}, {1.5f * r, -1.5f * r}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    const std::vector<std::pair<float, float>> moved = {{-1.2f, 1.6f}, {1.0f, 1.9f}, {-2.0f, 0.6f},
                                                        {2.1f, -0.3f}, {0.2f, 2.0f}, {-1.0f, -2.0f},
                                                        {1.3f, -1.8f}, {0.0f, 0.0f}};
    const std::vector<std::pair<float, float>> quadMoved = {
        {-1.5f, 1.2f}, {1.3f, 1.6f}, {-1.2f, -1.4f}, {1.6f, -1.1f}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    const Case cases[] = {
        {"7.1 small", {7, 1, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, {}, 1, 0x99711c9314d83615ull},
        {"7.1 large fronts",
         {7, 1, 1, 0, 0, 0},
         {1, 1, 0, 0, 0, 0, 0, 0},
         {},
         1,
         0xb12560137b3ec6cull},
        {"7.1 full range",
         {7, 1, 1, 1, 0, 0},
         {0, 0, 0, 0, 1, 0, 0, 0},
         {},
         1,
         0x2cbf7b38cf2ca810ull},
        {"7.1 large keep",
         {7, 1, 1, 0, 1, 0},
         {1, 1, 0, 0, 0, 0, 1, 1},
         {},
         1,
         0x58f4e8b625ff0bf7ull},
        {"5.1 small", {5, 1, 1, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {}, 1, 0xeaffb058573f243aull},
        {"quad large fronts", {4, 0, 1, 0, 0, 0}, {1, 1, 0, 0}, {}, 1, 0xa20c8fd249b413eull},
        {"quad full range", {4, 0, 1, 1, 0, 0}, {1, 1, 0, 0}, {}, 1, 0x704952c8d5294ef9ull},
        {"stereo small", {2, 0, 1, 0, 0, 0}, {0, 0}, {}, 1, 0x9e9ee19f27cabc89ull},
        {"7.1 compensated",
         {7, 1, 1, 0, 0, 1},
         {1, 1, 0, 0, 0, 0, 0, 0},
         nearer,
         1,
         0x60c9303ef6e03e21ull},
        {"7.1 compensated, large keep",
         {7, 1, 1, 0, 1, 1},
         {1, 1, 0, 0, 1, 0, 0, 0},
         nearer,
         1,
         0xf3be024bcb93a797ull},
        {"7.1 compensation alone",
         {7, 1, 0, 0, 0, 1},
         {0, 0, 0, 0, 0, 0, 0, 0},
         nearer,
         1,
         0x85ab609da9894c4cull},
        {"quad compensated", {4, 0, 1, 0, 0, 1}, {1, 1, 0, 0}, quadNearer, 1, 0xfdc86d2ae897efeull},
        {"7.1 moved",
         {7, 1, 1, 0, 0, 1},
         {1, 1, 0, 0, 0, 0, 0, 0},
         moved,
         0,
         0xe9181919e5061687ull},
        {"7.1 moved, full range",
         {7, 1, 1, 1, 0, 1},
         {1, 1, 0, 0, 1, 0, 0, 0},
         moved,
         0,
         0x8cf4e4faf85c7826ull},
        {"quad moved, no LFE",
         {4, 0, 1, 0, 0, 1},
         {1, 0, 1, 0},
         quadMoved,
         0,
         0xe114f9d6ca8747f2ull},
        {"7.1 moved, compensation alone",
         {7, 1, 0, 0, 0, 1},
         {0, 0, 0, 0, 0, 0, 0, 0},
         moved,
         0,
         0xc7ffaa66842edd3cull},
    };
    // The call returns the former width, which is put back after the last case so that later tests
    // run at their usual width.
    const size_t previousWidth = plat::vec::LimitFloatWidth(4);
    for (const Case& c : cases) {
        BassRig rig(c.f.mains, c.f.lfe);
        ASSERT_EQ(rig.Create(), 1u) << c.name;
        rig.SetMode(c.f.mode, c.f.fullRange, c.f.largeKeep);
        ULONG i = 0;
        for (ULONG size : c.sizes)
            rig.P().PutWord(Words::kSpeakerSize0 + i++, size);
        rig.P().SetMark(Words::kBassMark, Words::kBassItemSizes);
        rig.P().PutFloat(Words::kBassGain, 3.0f);
        rig.P().SetMark(Words::kBassMark, Words::kBassItemGain);
        rig.Set(Words::kSpeakerCompensation, c.f.compensation, Words::kBassItemCompensation);
        if (!c.positions.empty())
            rig.SetPositions(c.positions);
        std::vector<float> noise(8 * 4096);
        // The seed is fixed and the generator restarts for each case, so the cases share the same
        // noise. The standard fixes what mt19937 produces but not how normal_distribution turns it
        // into samples, so the recorded hashes go with the standard library they were made with.
        std::mt19937 rng(23);
        std::normal_distribution<float> normal(0.0f, 0.3f);
        for (float& v : noise)
            v = normal(rng);
        // Each channel reads its own stretch of 4096 samples. A case uses 12 * 128 + 9 * 37 + 12 *
        // 128 = 3405 of them, so the noise does not repeat within a case.
        const auto input = [&](ULONG ch, ULONG n) { return noise[ch * 4096 + n % 4096]; };
        rig.Run(12, input);
        EXPECT_EQ(rig.manager->IsAtNominal(), c.atNominal) << c.name;
        // 9 blocks of 37 frames add 333 samples, so the last run starts at sample 1869, no
        // multiple of 128, and its blocks meet the delay lines at other places than before.
        rig.Run(9, input, 37);
        rig.Run(12, input);
        // Channels are added in buffer order, each as one whole run of samples; another order
        // would change the hash.
        ptest::CByteHash output;
        for (const std::vector<float>& channel : rig.out)
            output.Add(channel);
        const uint64_t hash = output.value;
        EXPECT_EQ(hash, c.expected) << c.name << ": 0x" << std::hex << hash;
    }
    plat::vec::LimitFloatWidth(previousWidth);
}

TEST_F(BassManager, OversizedBlocksPassUnchanged) {
    BassRig rig(5, 1);
    ASSERT_EQ(rig.Create(), 1u);
    rig.SetMode(1);
    // 129 frames is one more than the manager takes. The block must come back as it was even
    // though bass management is switched on and its mark is still waiting.
    std::vector<float> data(8 * 129, 0.25f);
    float* pointers[8];
    for (ULONG c = 0; c < 8; ++c)
        pointers[c] = data.data() + c * 129;
    EXPECT_EQ(rig.manager->Process(pointers, 129), 0u);
    for (float v : data)
        ASSERT_EQ(v, 0.25f);
}

TEST_F(BassManager, InitRefusesOtherLayoutsAndFreesOnFailure) {
    {
        // Three mains match none of the layouts the tests above accept: 2, 4, 5 and 7.
        BassRig rig(3, 0);
        EXPECT_EQ(rig.Create(), 0u);
    }
    for (ULONG mains : {2u, 7u}) {
        BassRig rig(mains, 1);
        // Init's first allocation is made to fail while the object itself is still created, so the
        // refusal can be examined on a live manager.
        plat::FailNthPoolAllocation(kDspPoolTag, 2);  // the first is the object itself
        EXPECT_EQ(rig.Create(), 0u);
        // The failure has to be lifted before the second Init below, which needs its memory.
        plat::ClearPoolFailures();
        std::vector<float> data(8 * kFrames, 1.0f);
        float* pointers[8];
        for (ULONG c = 0; c < 8; ++c)
            pointers[c] = data.data() + c * kFrames;
        // After a failed Init, Process must report 0 and not rely on memory it never got.
        EXPECT_EQ(rig.manager->Process(pointers, kFrames), 0u);
        EXPECT_EQ(rig.manager->Init(), 1u);  // a later Init may still succeed
    }
}

}  // namespace
