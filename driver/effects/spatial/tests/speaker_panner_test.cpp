/*
 * Drives a speaker panner over eight planar buffers and checks its samples, return values and pool
 * use. The buffers are both input and output, so a test refills them before each further block.
 * New gains ramp in across one block, so tests of settled gains process two blocks and read the
 * second. Layouts and routing come first, then refusals, failed allocations and bit-exact output
 * at several vector widths.
 */
#include "driver/effects/spatial/speaker_panner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/speaker_layouts.h"
#include "platform/dsp/float_vectors.h"
#include "platform/testing/output_hash.h"

using spatial_test::PoolLeakCheck;

namespace {

// Also the longest block the tests expect Process to accept: 129 frames must be refused.
constexpr ULONG kFrames = 128;

// The mixer's eight planar buffers, each filled with a constant per channel.
struct Buffers {
    // The pointers aim into this vector, so a copied Buffers would still point at the samples of
    // its source.
    std::vector<float> data = std::vector<float>(8 * kFrames, 0.0f);
    float* pointers[8];
    Buffers() {
        for (ULONG c = 0; c < 8; ++c)
            pointers[c] = data.data() + c * kFrames;
    }
    // Needed before each block, because Process replaces the input with its output.
    void Fill(const float (&values)[8]) {
        for (ULONG c = 0; c < 8; ++c)
            std::fill(pointers[c], pointers[c] + kFrames, values[c]);
    }
    float At(ULONG c, ULONG t) const { return pointers[c][t]; }
};

// A panner on a real block of engine memory, freed the way the mixer frees it.
class PannerRig {
public:
    // Init's result is stored rather than asserted, since a fatal gtest assertion cannot be used
    // in a constructor.
    PannerRig(ULONG channels, ULONG code) {
        void* block = DspAlloc(sizeof(CSpeakerPanner));
        panner = new (block) CSpeakerPanner(channels, code);
        initResult = panner->Init();
    }
    // Placement new rules out delete: the panner's own buffers go first, then the object is
    // destroyed, then its block is returned.
    ~PannerRig() {
        panner->FreeBuffers();
        panner->~CSpeakerPanner();
        DspFree(panner);
    }
    // A copy would free the same panner a second time.
    PannerRig(const PannerRig&) = delete;
    PannerRig& operator=(const PannerRig&) = delete;
    CSpeakerPanner* panner;
    ULONG initResult;
};

// The fixture's TearDown runs after the test body's locals are destroyed, so every rig has been
// freed when the pool is compared.
class SpeakerPanner : public PoolLeakCheck {};

TEST_F(SpeakerPanner, LayoutsGiveOutputCountsAndLfeFold) {
    struct Case {
        ULONG channels, code, outputs, fold;
    };
    // Headphones and stereo expect as many outputs as 7.1; only the fold flag tells them apart
    // from it here.
    const Case cases[] = {
        {8, SpeakerCode::kHeadphones, 7, 1},  {8, SpeakerCode::kStereo, 7, 1},
        {8, SpeakerCode::kQuad, 4, 1},        {8, SpeakerCode::kSurround, 4, 1},
        {8, SpeakerCode::k51, 5, 0},          {8, SpeakerCode::k71, 7, 0},
        {8, SpeakerCode::kSixFourMain, 4, 0}, {6, SpeakerCode::kSixStereoMain, 5, 0},
    };
    for (const Case& c : cases) {
        PannerRig rig(c.channels, c.code);
        ASSERT_EQ(rig.initResult, 1u);
        EXPECT_EQ(rig.panner->GetOutputCount(), c.outputs) << c.code;
        EXPECT_EQ(rig.panner->IsLfeFolded(), c.fold) << c.code;
    }
}

// Before any angle is set each channel goes to the output of its own number.
TEST_F(SpeakerPanner, WithoutAnglesEveryChannelStaysOnItsOutput) {
    PannerRig rig(8, SpeakerCode::k71);
    Buffers b;
    // A different value per channel makes a swapped or summed channel visible.
    b.Fill({1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_EQ(rig.panner->Process(b.pointers, kFrames), 1u);
    for (ULONG c = 0; c < 8; ++c)
        EXPECT_NEAR(b.At(c, 5), c + 1, 1e-5) << c;
}

// Constant-power pairs on the 7-speaker layout (-45, 45, -120, 120, 0, -165, 165); output k
// lives in buffer k below 5, k + 1 above.
TEST_F(SpeakerPanner, ChannelsSpreadWithConstantPowerBetweenEnclosingSpeakers) {
    struct Case {
        float azimuth;
        ULONG bufferA, bufferB;
        float gainA, gainB;
    };
    const double f = 22.5 / 45.0;  // -22.5 degrees: half way from centre to front left
    // For 90 degrees the neighbours are 45 (buffer 1) and 120 (buffer 3), 75 apart. The angle lies
    // 45/75 = 0.6 of the way, giving gains sqrt(0.4) = 0.632 and sqrt(0.6) = 0.775. 180 lies
    // midway between 165 and -165, and -180 and 540 must wrap to the same place.
    const Case cases[] = {
        {-22.5f, 0, 4, float(std::sqrt(1 - f)), float(std::sqrt(f))},
        {0.0f, 4, 4, 1.0f, 0.0f},  // on a speaker: the whole gain there
        {45.0f, 1, 1, 1.0f, 0.0f},
        {180.0f, 7, 6, float(std::sqrt(0.5)), float(std::sqrt(0.5))},
        {-180.0f, 7, 6, float(std::sqrt(0.5)), float(std::sqrt(0.5))},
        {540.0f, 7, 6, float(std::sqrt(0.5)), float(std::sqrt(0.5))},
        {90.0f, 1, 3, float(std::sqrt(1 - 45.0 / 75.0)), float(std::sqrt(45.0 / 75.0))},
    };
    for (const Case& c : cases) {
        PannerRig rig(8, SpeakerCode::k71);
        ASSERT_EQ(rig.panner->SetChannelAngle(4, c.azimuth, 0.5f), 1u);
        Buffers b;
        b.Fill({0, 0, 0, 0, 1, 0, 0, 0});
        rig.panner->Process(b.pointers, kFrames);  // the cross-fade block
        b.Fill({0, 0, 0, 0, 1, 0, 0, 0});
        rig.panner->Process(b.pointers, kFrames);
        // The squares of a pair's gains add up to 1, so a gain of 0.5 leaves a power of 0.25
        // wherever the channel points. Summing all eight buffers also catches signal that leaks to
        // a third output.
        double power = 0.0;
        for (ULONG ch = 0; ch < 8; ++ch)
            power += double(b.At(ch, 7)) * b.At(ch, 7);
        EXPECT_NEAR(power, 0.25, 1e-5) << c.azimuth;
        if (c.bufferA == c.bufferB) {
            EXPECT_NEAR(b.At(c.bufferA, 7), 0.5f, 1e-6) << c.azimuth;
        } else {
            EXPECT_NEAR(b.At(c.bufferA, 7), 0.5f * c.gainA, 1e-5) << c.azimuth;
            EXPECT_NEAR(b.At(c.bufferB, 7), 0.5f * c.gainB, 1e-5) << c.azimuth;
        }
    }
}

TEST_F(SpeakerPanner, NewAnglesRampLinearlyAcrossOneBlock) {
    PannerRig rig(8, SpeakerCode::k71);
    Buffers b;
    b.Fill({1, 0, 0, 0, 0, 0, 0, 0});
    // This block runs on the default routing, so the ramp below starts from a full gain on output
    // 0.
    rig.panner->Process(b.pointers, kFrames);
    // Front left moved onto the right front speaker.
    rig.panner->SetChannelAngle(0, 45.0f, 1.0f);
    b.Fill({1, 0, 0, 0, 0, 0, 0, 0});
    rig.panner->Process(b.pointers, kFrames);
    for (ULONG t : {1u, 32u, 64u, 127u}) {
        // The gains themselves move linearly: at frame 32, v is 0.25, so the outputs hold 0.75 and
        // 0.25. Frame 127 reaches only 127/128; the full gain arrives with the next block.
        const float v = float(t) / kFrames;
        EXPECT_NEAR(b.At(0, t), 1.0f - v, 1e-5) << t;
        EXPECT_NEAR(b.At(1, t), v, 1e-5) << t;
    }
    b.Fill({1, 0, 0, 0, 0, 0, 0, 0});
    rig.panner->Process(b.pointers, kFrames);
    EXPECT_NEAR(b.At(0, 10), 0.0f, 1e-6);
    EXPECT_NEAR(b.At(1, 10), 1.0f, 1e-6);
}

TEST_F(SpeakerPanner, LfeFoldsIntoTheFrontPairWithoutAnLfeSpeaker) {
    struct Case {
        ULONG code;
        float front, lfe;
    };
    // Quad has no LFE output, so the 0.5 gain is scaled by 0.70795 and about 0.354 lands in each
    // front buffer, while 7.1 keeps 0.5 in buffer 5.
    const Case cases[] = {
        {SpeakerCode::kQuad, 0.70795f * 0.5f, 0.0f},
        {SpeakerCode::k71, 0.0f, 0.5f},
    };
    for (const Case& c : cases) {
        PannerRig rig(8, c.code);
        // Slot 7 sets the gain of the LFE, whose samples are in buffer 5, so slot and buffer
        // numbers differ here.
        rig.panner->SetChannelAngle(7, 0.0f, 0.5f);
        Buffers b;
        b.Fill({0, 0, 0, 0, 0, 1, 0, 0});
        rig.panner->Process(b.pointers, kFrames);
        b.Fill({0, 0, 0, 0, 0, 1, 0, 0});
        rig.panner->Process(b.pointers, kFrames);
        EXPECT_NEAR(b.At(0, 3), c.front, 1e-6) << c.code;
        EXPECT_NEAR(b.At(1, 3), c.front, 1e-6) << c.code;
        // Compared exactly: with a fold, the LFE's input must be cleared from its buffer, not
        // merely turned down.
        EXPECT_EQ(b.At(5, 3), c.lfe) << c.code;
    }
}

TEST_F(SpeakerPanner, NeverWritesExactSilenceAndKeepsOtherBuffers) {
    PannerRig rig(8, SpeakerCode::kQuad);
    rig.panner->SetChannelAngle(0, -45.0f, 0.0f);  // a gain of 0 keeps a residue
    Buffers b;
    // The 9s mark buffers 4, 6 and 7, which are not quad outputs. They must survive, and must not
    // reach output 0 either, or the bound of 1e-10 below would fail.
    b.Fill({1, 0, 0, 0, 9, 0, 9, 9});
    rig.panner->Process(b.pointers, kFrames);
    b.Fill({1, 0, 0, 0, 9, 0, 9, 9});
    rig.panner->Process(b.pointers, kFrames);
    EXPECT_GT(b.At(0, 5), 0.0f);
    EXPECT_LT(b.At(0, 5), 1e-10f);
    for (ULONG c = 0; c < 4; ++c)
        EXPECT_NE(b.At(c, 0), 0.0f) << c;
    // Buffers that are neither outputs nor the LFE keep the mixer's samples.
    EXPECT_EQ(b.At(4, 5), 9.0f);
    EXPECT_EQ(b.At(6, 5), 9.0f);
    EXPECT_EQ(b.At(7, 5), 9.0f);
}

TEST_F(SpeakerPanner, RefusesOversizedBlocksAndBadSlots) {
    PannerRig rig(8, SpeakerCode::k71);
    Buffers b;
    b.Fill({1, 2, 3, 4, 5, 6, 7, 8});
    // Buffers of 129 frames each, so the refusal concerns the block length and not the memory
    // behind it.
    std::vector<float> big(8 * 129, 3.0f);
    float* pointers[8];
    for (ULONG c = 0; c < 8; ++c)
        pointers[c] = big.data() + c * 129;
    EXPECT_EQ(rig.panner->Process(pointers, 129), 0u);
    for (float v : big)
        ASSERT_EQ(v, 3.0f);
    // Slots run from 0 to 7, so 8 is the first one past the end.
    EXPECT_EQ(rig.panner->SetChannelAngle(8, 0.0f, 1.0f), 0u);
    EXPECT_EQ(rig.panner->SetChannelAngle(0xFFFFFFFF, 0.0f, 1.0f), 0u);
    EXPECT_EQ(rig.panner->SetChannelAngle(0, NAN, 1.0f), 0u);
    ASSERT_EQ(rig.panner->Process(b.pointers, kFrames), 1u);
    // The refused calls must leave the routing as it was: channel 0 still has its full gain on
    // output 0.
    EXPECT_NEAR(b.At(0, 5), 1.0f, 1e-6);
}

TEST_F(SpeakerPanner, InitFailureLeavesNothingAllocated) {
    // Each round fails a later allocation, so Init has to make at least eight under this tag; with
    // fewer, the last rounds would succeed and return 1.
    for (ULONG nth = 1; nth <= 8; ++nth) {
        // Done by hand because PannerRig calls Init in its constructor, leaving no point at which
        // to arm the failure. The object's own block is allocated first and so is not counted.
        void* block = DspAlloc(sizeof(CSpeakerPanner));
        auto* panner = new (block) CSpeakerPanner(8, SpeakerCode::k71);
        plat::FailNthPoolAllocation(kDspPoolTag, nth);
        EXPECT_EQ(panner->Init(), 0u) << nth;
        plat::ClearPoolFailures();
        Buffers b;
        EXPECT_EQ(panner->Process(b.pointers, kFrames), 0u);
        // Has to cope with an Init that stopped part way, releasing just what was obtained.
        panner->FreeBuffers();
        panner->~CSpeakerPanner();
        DspFree(panner);
    }
}

// The panned buffers to the bit, recorded: the 7.1 speakers and headphones, every channel at an
// angle and gain of its own, blocks of 128, 100 and 7 frames, new angles cross-faded in twice;
// the same bits at every vector width the sums may run on (plain, 4, 8 and 16).
TEST_F(SpeakerPanner, PannedBuffersAsRecordedAtEveryWidth) {
    // One hash per layout serves all four widths, so a result that depends on the width fails.
    const struct {
        ULONG code;
        uint64_t hash;
    } layouts[] = {{SpeakerCode::k71, 0x74a285fcc3a3ea06ull},
                   {SpeakerCode::kHeadphones, 0x1400317d001c232aull}};
    const ULONG sizes[] = {128, 100, 7, 128, 128, 64, 128};
    for (const auto& [code, expected] : layouts) {
        for (size_t width : {size_t(16), size_t(8), size_t(4), size_t(1)}) {
            // Set before the panner exists, so Init and Process both run under the limit.
            const size_t previous = plat::vec::LimitFloatWidth(width);
            PannerRig rig(8, code);
            ASSERT_EQ(rig.initResult, 1u);
            // Seeded afresh for each width to repeat the same angles, gains and samples. An extra
            // draw anywhere would change the recorded hashes.
            spatial_test::Noise noise(5);
            ptest::CWordHash output;
            for (ULONG b = 0; b < std::size(sizes); ++b) {
                if (b == 0 || b == 3) {
                    for (ULONG slot = 0; slot < 8; ++slot) {
                        ASSERT_EQ(rig.panner->SetChannelAngle(slot, 180.0f * noise.Next(),
                                                              0.75f + 0.25f * noise.Next()),
                                  1u);
                    }
                }
                Buffers buffers;
                for (float& v : buffers.data)
                    v = 1000.0f * noise.Next();
                ASSERT_EQ(rig.panner->Process(buffers.pointers, sizes[b]), 1u);
                // All 128 frames are hashed even after a shorter block, so a write past its end
                // would show.
                for (float v : buffers.data)
                    output.Add(v);
            }
            plat::vec::LimitFloatWidth(previous);
            EXPECT_EQ(output.value, expected) << "layout " << code << ", " << width << " lanes";
        }
    }
}

}  // namespace
