/*
 * Tests the decoder as a whole: steering, delays, mode changes, the four-channel path, allocation
 * failures and argument limits. DecoderRun creates a decoder inside an engine, feeds it blocks of
 * 128 frames through buffers that serve as input and output at once, and appends every block to
 * per-channel captures that the tests measure. Parameter words are written to the engine before
 * the decoder is built, because construction already runs Init. Level tests measure only the end
 * of a capture, after the steering has settled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <vector>

#include "driver/effects/spatial/mx2x_decoder.h"
#include "driver/effects/spatial/tests/spatial_engine.h"
#include "driver/effects/spatial/tests/spatial_signal.h"
#include "driver/engine/core/dsp_alloc.h"

using spatial_test::BestLag;
using spatial_test::Db;
using spatial_test::Noise;
using spatial_test::PoolLeakCheck;
using spatial_test::Rms;
using spatial_test::SpatialEngine;

namespace {

// The decoder's slot order, with the surrounds ahead of the centre; the core's own channel numbers
// do not fit here.
enum Slot : ULONG { kL = 0, kR = 1, kLS = 2, kRS = 3, kC = 4, kLfe = 5, kLB = 6, kRB = 7 };
constexpr ULONG kBlock = 128;
// Samples are on a 16-bit scale, with 32768 as full scale, so this is about a quarter of it.
constexpr float kLevel = 8000.0f;

// A decoder allocated and torn down the way the upmix node does it, run in place on its own
// block buffers (input in the front pair), every block appended to per-channel captures.
class DecoderRun {
public:
    DecoderRun(SpatialEngine& engine, ULONG layout, ULONG fourChannel, ULONG rate)
        : m_fourChannel(fourChannel) {
        m_decoder = NewInEngineBlock<CMx2xDecoder>(engine.Context());
        // The result is kept instead of checked here, so that a test can assert on it.
        m_initResult = m_decoder->Init(layout, fourChannel, rate);
        for (auto& b : m_buffers)
            b.assign(kBlock, 0.0f);
    }
    // Destroy gives up what Init acquired and must come before the decoder's own block is freed.
    // Tests declare the engine first, so it is still alive at this point.
    ~DecoderRun() {
        m_decoder->Destroy();
        DspFree(m_decoder);
    }
    // A copy would hold the same decoder pointer and free it a second time.
    DecoderRun(const DecoderRun&) = delete;
    DecoderRun& operator=(const DecoderRun&) = delete;

    CMx2xDecoder* operator->() const { return m_decoder; }
    CMx2xDecoder& operator*() const { return *m_decoder; }
    ULONG InitResult() const { return m_initResult; }

    // Typical stereo-path settings: mode 2 with a neutral image and no variant.
    void Neutral(ULONG mode = 2) {
        m_decoder->SetEnable(1);
        m_decoder->SetMode(mode);
        m_decoder->SetCentreSpread(0);
        // 7 is the middle of the 0 to 14 range, so the image leans neither forward nor back.
        m_decoder->SetImageShift(7);
        m_decoder->SetWrap(0);
        m_decoder->SetVariant({{0, 0, 0, 0}});
    }

    // source(frame, left, right): the stereo path reads the front pair, the four-channel path
    // the surround pair; the back pair starts each block holding backFill.
    void Run(size_t blocks, const std::function<void(size_t, float&, float&)>& source,
             float backFill = 0.0f) {
        const ULONG inL = m_fourChannel != 0 ? kLS : kL;
        const ULONG inR = m_fourChannel != 0 ? kRS : kR;
        for (size_t b = 0; b < blocks; ++b) {
            // Both input channels are rewritten in full for each block, since they still hold the
            // previous block's output.
            for (ULONG n = 0; n < kBlock; ++n)
                source(m_frame + n, m_buffers[inL][n], m_buffers[inR][n]);
            // The four-channel path adds into the backs. Without the refill each block would add
            // to the last one's sum and the level would climb.
            if (m_fourChannel != 0) {
                std::fill(m_buffers[kLB].begin(), m_buffers[kLB].end(), backFill);
                std::fill(m_buffers[kRB].begin(), m_buffers[kRB].end(), backFill);
            }
            const float* input[4] = {m_buffers[inL].data(), m_buffers[inR].data(),
                                     m_buffers[kLB].data(), m_buffers[kRB].data()};
            float* output[8];
            for (ULONG c = 0; c < 8; ++c)
                output[c] = m_buffers[c].data();
            // 1 means the block was processed; a refused call answers 0.
            EXPECT_EQ(m_decoder->Process(input, output, kBlock, m_fourChannel), 1u);
            for (ULONG c = 0; c < 8; ++c)
                captured[c].insert(captured[c].end(), m_buffers[c].begin(), m_buffers[c].end());
            m_frame += kBlock;
        }
    }

    // RMS of each channel over the last frames captured.
    double TailRms(ULONG channel, size_t frames) const {
        // The capture must hold at least this many frames, otherwise the start pointer falls
        // before its beginning.
        const auto& c = captured[channel];
        return Rms(c.data() + c.size() - frames, frames);
    }

    std::vector<float> captured[8];

private:
    CMx2xDecoder* m_decoder;
    ULONG m_fourChannel;
    ULONG m_initResult;
    std::vector<float> m_buffers[8];
    size_t m_frame = 0;
};

std::function<void(size_t, float&, float&)> NoiseSource(float leftGain, float rightGain,
                                                        uint32_t seed = 7) {
    // Shared so that copies of the returned function draw from one sequence. Two sources made
    // separately with the same seed give identical signals, which the mode comparison relies on.
    auto noise = std::make_shared<Noise>(seed);
    return [=](size_t, float& l, float& r) {
        const float x = kLevel * noise->Next();
        l = leftGain * x;
        r = rightGain * x;
    };
}

class CMx2xDecoderTest : public PoolLeakCheck {};

}  // namespace

TEST_F(CMx2xDecoderTest, SteersCodedDirectionsToTheirOutputs) {
    struct Case {
        const char* name;
        float left, right;
        std::vector<ULONG> loud;   // outputs within 3 dB of the loudest
        std::vector<ULONG> quiet;  // outputs at least 30 dB below the loudest
    };
    // Equal signals code the centre and opposite ones the surround; a signal on one side codes
    // that side.
    const Case cases[] = {
        {"centre", 1.0f, 1.0f, {kC}, {kL, kR, kLS, kRS}},
        {"left", 1.0f, 0.0f, {kL}, {kC, kR, kLS, kRS}},
        {"right", 0.0f, 1.0f, {kR}, {kC, kL, kLS, kRS}},
        {"surround", 1.0f, -1.0f, {kLS, kRS}, {kC, kL, kR}},
    };
    for (const Case& c : cases) {
        SpatialEngine engine(48000, 6, 6);
        DecoderRun run(engine, 7, 0, 48000);
        run.Neutral();
        run.Run(150, NoiseSource(c.left, c.right));
        double level[8];
        // The last 48 of 150 blocks are measured, leaving 102 for the steering to reach its final
        // gains.
        for (ULONG ch = 0; ch < 8; ++ch)
            level[ch] = run.TailRms(ch, 48 * kBlock);
        const double loudest = *std::max_element(level, level + 8);
        for (ULONG ch : c.loud)
            EXPECT_GT(Db(level[ch] / loudest), -3.0) << c.name << " output " << ch;
        for (ULONG ch : c.quiet)
            EXPECT_LT(Db(level[ch] / loudest), -30.0) << c.name << " output " << ch;
        EXPECT_EQ(level[kLfe], 0.0) << c.name;
    }
}

TEST_F(CMx2xDecoderTest, CentreLeavesOneLookAheadLate) {
    struct Case {
        ULONG rate;
        size_t lag;
    };
    // The look-ahead is a sample count chosen per rate, not a fixed time: 240 samples are 5 ms at
    // 48000 but 7.5 ms at 32000, and 220 are just under 5 ms at 44100.
    for (const Case c : {Case{48000, 240}, Case{44100, 220}, Case{32000, 240}}) {
        // For the 32000 case the engine itself stays at 48000 and only the decoder is given the
        // lower rate.
        SpatialEngine engine(c.rate == 32000 ? 48000 : c.rate, 6, 6);
        DecoderRun run(engine, 7, 0, c.rate);
        run.Neutral();
        std::vector<float> input;
        auto noise = NoiseSource(1.0f, 1.0f, 11);
        run.Run(100, [&](size_t n, float& l, float& r) {
            noise(n, l, r);
            // The input has to be saved here, because processing overwrites the buffer it was
            // written to.
            input.push_back(l);
        });
        EXPECT_EQ(BestLag(input, run.captured[kC], 60 * kBlock, 30 * kBlock, 600), c.lag) << c.rate;
    }
}

TEST_F(CMx2xDecoderTest, ModeThreeDelaysSurroundsAndBacks) {
    // Mode 2 and mode 3 with the same neutral settings steer alike; mode 3 adds 10 ms to the
    // surrounds (0 -> 480 samples) and to the backs (10 -> 20 ms).
    SpatialEngine engine(48000, 8, 7);
    // Layout 9 has back outputs, so both delays can be checked in one pass.
    DecoderRun two(engine, 9, 0, 48000), three(engine, 9, 0, 48000);
    two.Neutral(2);
    three.Neutral(3);
    two.Run(40, NoiseSource(1.0f, -0.5f));
    three.Run(40, NoiseSource(1.0f, -0.5f));
    for (ULONG ch : {kLS, kRS, kLB, kRB}) {
        double peak = 0.0, worst = 0.0;
        // Sample n of mode 3 is held against sample n - 480 of mode 2, 10 ms earlier at 48000. The
        // loop starts at 480, the first index with a partner.
        for (size_t n = 480; n < two.captured[ch].size(); ++n) {
            peak = std::max(peak, std::fabs(static_cast<double>(two.captured[ch][n - 480])));
            worst = std::max(worst, std::fabs(static_cast<double>(three.captured[ch][n]) -
                                              two.captured[ch][n - 480]));
        }
        // Without a real signal in mode 2 the difference below would be small even if both outputs
        // were silent.
        EXPECT_GT(peak, 100.0) << ch;
        EXPECT_LT(worst, 0.05) << ch;
    }
    // Fronts and centre get no extra delay, so they must match exactly.
    for (ULONG ch : {kL, kR, kC})
        EXPECT_EQ(two.captured[ch], three.captured[ch]) << ch;
    // The added delay starts out empty: nothing of the signal may show in the first 480 samples.
    double early = 0.0;
    for (size_t n = 0; n < 480; ++n)
        early = std::max(early, std::fabs(static_cast<double>(three.captured[kLS][n])));
    EXPECT_LT(early, 0.01);
}

TEST_F(CMx2xDecoderTest, ImageShiftAndCentreSpreadMoveTheImage) {
    struct Case {
        const char* name;
        ULONG shift, spread;
        float left, right;
        std::vector<ULONG> silent;  // at least 40 dB below the loudest output
        std::vector<ULONG> heard;   // within 12 dB of the loudest
    };
    // The first two cases use the ends of the shift range. The second feeds opposite signals,
    // which the neutral setting sends to the surrounds, so their silence is due to the shift. The
    // last two differ only in the spread.
    const Case cases[] = {
        {"shift 0 puts everything behind", 0, 0, 1.0f, 0.3f, {kL, kR, kC}, {kLS}},
        {"shift 14 puts nothing behind", 14, 0, 1.0f, -1.0f, {kLS, kRS}, {kL, kR}},
        {"spread 7 empties the centre", 7, 7, 1.0f, 1.0f, {kC}, {kL, kR}},
        {"spread 0 keeps the centre", 7, 0, 1.0f, 1.0f, {}, {kC}},
    };
    for (const Case& c : cases) {
        SpatialEngine engine(48000, 6, 6);
        DecoderRun run(engine, 7, 0, 48000);
        run.Neutral();
        // These calls must follow Neutral, which sets both values itself.
        run->SetImageShift(c.shift);
        run->SetCentreSpread(c.spread);
        run.Run(100, NoiseSource(c.left, c.right));
        double level[8];
        for (ULONG ch = 0; ch < 8; ++ch)
            level[ch] = run.TailRms(ch, 40 * kBlock);
        const double loudest = *std::max_element(level, level + 8);
        // The limits are ratios to the loudest output and would mean nothing if every output were
        // close to silence.
        ASSERT_GT(loudest, 100.0) << c.name;
        for (ULONG ch : c.silent)
            EXPECT_LT(Db(level[ch] / loudest), -40.0) << c.name << " output " << ch;
        for (ULONG ch : c.heard)
            EXPECT_GT(Db(level[ch] / loudest), -12.0) << c.name << " output " << ch;
    }
}

TEST_F(CMx2xDecoderTest, ModesWithoutStereoOutputPassTheFrontsAndSilenceTheRest) {
    SpatialEngine engine(48000, 8, 7);
    for (ULONG mode : {0u, 1u, 4u, 5u, 6u, 8u, 9u, 10u}) {
        DecoderRun run(engine, 9, 0, 48000);
        run.Neutral(2);
        // Ten blocks of opposite signals in mode 2 first fill the surround and back paths, so that
        // any old audio would show up after the switch.
        run.Run(10, NoiseSource(1.0f, -1.0f));
        run->SetMode(mode);
        std::vector<float> input;
        auto noise = NoiseSource(1.0f, 0.5f, 3);
        run.Run(20, [&](size_t n, float& l, float& r) {
            noise(n, l, r);
            input.push_back(l);
        });
        // Skips the 1280 frames captured in mode 2, which lines the capture up with the saved
        // input.
        const size_t start = 10 * kBlock;
        EXPECT_TRUE(std::equal(input.begin(), input.end(), run.captured[kL].begin() + start))
            << mode;
        auto peak = [&](ULONG ch, size_t from) {
            double p = 0.0;
            for (size_t n = from; n < run.captured[ch].size(); ++n) {
                p = std::max(p, std::fabs(static_cast<double>(run.captured[ch][n])));
            }
            return p;
        };
        for (ULONG ch : {kC, kLfe})
            EXPECT_EQ(peak(ch, start), 0.0) << "mode " << mode << " output " << ch;
        // Surrounds and backs only carry the decay of their band-splitters, never an old block.
        for (ULONG ch : {kLS, kRS, kLB, kRB}) {
            // Looks at the last of the 20 blocks only, which gives the filters 19 blocks, about 51
            // ms, to die away.
            EXPECT_LT(peak(ch, start + 19 * kBlock), 1.0) << "mode " << mode << " output " << ch;
        }
    }
}

TEST_F(CMx2xDecoderTest, FourChannelPathReplacesSidesAndAddsIntoBacks) {
    struct Case {
        ULONG boost;
        double scale;
    };
    // The boost raises the output scale by a factor of 1.4125, which is 3 dB.
    for (const Case c : {Case{0, 32768.0}, Case{1, 46286.0}}) {
        SpatialEngine engine(48000, 8, 7);
        engine.Parameters()->PutWord(DspParameterBlock::kOutputBoost, c.boost);
        DecoderRun run(engine, 6, 1, 48000);
        EXPECT_EQ(run->GetCrossoverCount(), 0u);
        // Mode 4 is the passive matrix at 0.79 of the gain, inputs at 0.707 each; layout 6 has no
        // centre, so the centre's left coefficient is folded into left and right at 0.707.
        run->SetEnable(1);
        run->SetMode(4);
        run.Run(
            20,
            [](size_t, float& l, float& r) {
                // A constant input settles to a constant output, so the last captured sample can
                // be compared with a calculated value.
                l = 1000.0f;
                r = 0.0f;
            },
            50.0f);
        // Without boost the unit is 1117.2. The left surround then expects 1117.2 * (0.37 +
        // 0.1853), about 620.4, and the right one gets only the folded centre, about 207.0.
        const double unit = 1000.0 / 32768.0 * 2 * 0.79 * 0.707106781 * c.scale;
        const double fold = 0.707106781 * 0.262;
        EXPECT_NEAR(run.captured[kLS].back(), unit * (0.37 + fold), 1e-3 * unit) << c.boost;
        EXPECT_NEAR(run.captured[kRS].back(), unit * fold, 1e-3 * unit) << c.boost;
        // Backs: the fill plus the decoded surrounds.
        EXPECT_GT(std::fabs(run.captured[kLB].back() - 50.0f), 1.0f) << c.boost;
        for (ULONG ch : {kL, kR, kC, kLfe})
            EXPECT_EQ(run.captured[ch].back(), 0.0f) << ch;
    }
}

TEST_F(CMx2xDecoderTest, CrossoversFollowTheUpmixTarget) {
    struct Case {
        ULONG upmixMode;
        ULONG code;
        ULONG fourChannel;
        ULONG crossovers;
    };
    // The four-channel path needs no crossovers whatever the target. On the stereo path only upmix
    // mode 1 with code 6 gets by with two, and the other combinations here take four.
    const Case cases[] = {{0, 7, 0, 4}, {1, 6, 0, 2}, {1, 7, 0, 4}, {0, 7, 1, 0}};
    for (const Case& c : cases) {
        SpatialEngine engine(48000, 8, c.code);
        // Has to be in place before the decoder is built: the count is read straight after Init,
        // with no block processed in between.
        engine.Parameters()->PutWord(DspParameterBlock::kUpmixMode, c.upmixMode);
        DecoderRun run(engine, c.fourChannel != 0 ? 6 : 9, c.fourChannel, 48000);
        EXPECT_EQ(run.InitResult(), 1u);
        EXPECT_EQ(run->GetCrossoverCount(), c.crossovers) << c.upmixMode << " " << c.code;
    }
}

TEST_F(CMx2xDecoderTest, FailedAllocationsAnswerZeroAndLeaveNothing) {
    SpatialEngine engine(48000, 8, 7);
    // Init makes at least five pool allocations in this setup, and the loop fails each of the
    // first five in turn. The decoder's own block is allocated before the failure is armed.
    for (ULONG nth = 1; nth <= 5; ++nth) {
        auto* decoder = NewInEngineBlock<CMx2xDecoder>(engine.Context());
        ULONG result;
        {
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            result = decoder->Init(9, 0, 48000);
        }
        EXPECT_EQ(result, 0u) << nth;
        // Destroy has to cope with an Init that stopped part way, releasing just what had been
        // acquired.
        decoder->Destroy();
        DspFree(decoder);
    }
}

TEST_F(CMx2xDecoderTest, SettingsAndCallsAreBounded) {
    SpatialEngine engine(48000, 8, 7);
    DecoderRun run(engine, 9, 0, 48000);
    struct Setting {
        ULONG (CMx2xDecoder::*set)(ULONG);
        ULONG (CMx2xDecoder::*get)() const;
        ULONG given, kept;
    };
    // Values above the range are cut to its top, and the setter still answers 1. 0xFFFFFFFF
    // becoming 14 shows that it counts as a large number, not as minus one.
    const Setting settings[] = {
        {&CMx2xDecoder::SetMode, &CMx2xDecoder::GetMode, 55, 10},
        {&CMx2xDecoder::SetImageShift, &CMx2xDecoder::GetImageShift, 15, 14},
        {&CMx2xDecoder::SetImageShift, &CMx2xDecoder::GetImageShift, 0xFFFFFFFF, 14},
        {&CMx2xDecoder::SetCentreSpread, &CMx2xDecoder::GetCentreSpread, 9, 7},
        {&CMx2xDecoder::SetWrap, &CMx2xDecoder::GetWrap, 5, 1},
    };
    for (const Setting& s : settings) {
        EXPECT_EQ(((*run).*s.set)(s.given), 1u);
        EXPECT_EQ(((*run).*s.get)(), s.kept) << s.given;
    }
    // Any nonzero word is stored as 1, so 7 and 2 both read back as 1. The last word reads back 0
    // although 1 was given.
    run->SetVariant({{7, 0, 2, 1}});
    EXPECT_EQ(run->GetVariant().words[0], 1u);
    EXPECT_EQ(run->GetVariant().words[2], 1u);
    EXPECT_EQ(run->GetVariant().words[3], 0u);  // automatic balance on: no hold

    std::vector<float> buffers[8];
    // The buffers are longer than any count passed below, and the value 5 makes any write to them
    // visible.
    for (auto& b : buffers)
        b.assign(256, 5.0f);
    const float* input[2] = {buffers[0].data(), buffers[1].data()};
    float* output[8];
    for (ULONG c = 0; c < 8; ++c)
        output[c] = buffers[c].data();
    // 136 is a multiple of eight but exceeds the 128-frame block; 12 fits the block but is not a
    // whole number of eight-frame steps.
    EXPECT_EQ(run->Process(input, output, 136, 0), 0u);
    EXPECT_EQ(run->Process(input, output, 12, 0), 0u);
    const float* missing[2] = {buffers[0].data(), nullptr};
    EXPECT_EQ(run->Process(missing, output, 128, 0), 0u);
    for (const auto& b : buffers)
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](float v) { return v == 5.0f; }));
}

TEST_F(CMx2xDecoderTest, EverySettingKeepsFullScaleNoiseFinite) {
    SpatialEngine engine(48000, 8, 7);
    for (ULONG mode = 0; mode <= 10; ++mode) {
        for (ULONG shift : {0u, 2u, 7u, 12u, 14u}) {
            // Steps of five give the bit patterns 0000, 0101, 1010 and 1111, so each variant word
            // is tried both ways without running all 16 combinations.
            for (ULONG variant = 0; variant < 16; variant += 5) {
                // Odd modes take the four-channel path and even ones the stereo path.
                DecoderRun run(engine, 9, mode % 2, 48000);
                run->SetEnable(1);
                run->SetMode(mode);
                run->SetImageShift(shift);
                // The remainder keeps the spread within 0 to 7: shifts 0, 2, 7, 12 and 14 give 0,
                // 2, 7, 4 and 6.
                run->SetCentreSpread(shift % 8);
                run->SetWrap(variant & 1);
                run->SetVariant(
                    {{variant & 1, (variant >> 1) & 1, (variant >> 2) & 1, (variant >> 3) & 1}});
                // A gain of 4 on kLevel is 32000, just under full scale. The shift stays below 31,
                // so each pair of mode and shift has its own seed.
                run.Run(4, NoiseSource(4.0f, -3.0f, mode * 31 + shift));
                for (ULONG ch = 0; ch < 8; ++ch) {
                    for (float v : run.captured[ch]) {
                        // The bound is about twelve times full scale: it leaves room for
                        // legitimate gain but catches a filter or gain that runs away.
                        ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 400000.0f)
                            << mode << " " << shift << " " << ch;
                    }
                }
            }
        }
    }
}
