#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "driver/effects/enhance/adaptive_volume.h"
#include "driver/effects/enhance/virtual_bass.h"
#include "driver/effects/spatial/speaker_panner.h"
#include "driver/engine/graph/enhance_factories.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/render_mixer.h"
#include "driver/engine/testing/engine_fixture.h"
#include "driver/engine/testing/render_mixer_fixture.h"

namespace {

// A mixer on an unopened engine's bus, for its output conversion and ring writing.
class RenderMixerTest : public EngineFixture {
protected:
    CRenderMixer* Make(ULONG code, ULONG internalRate, ULONG outputRate, ULONG sampleFormat,
                       ULONG inputs = 8) {
        engine->SetOutputSampleFormat(sampleFormat);
        engine->SetOutputFormat(code, outputRate);
        bus = new CMixBus;
        EXPECT_EQ(bus->Init(Impl(), internalRate, inputs, 0, CMixBus::kMain), 0);
        auto* mixer = new CRenderMixer;
        EXPECT_EQ(mixer->Init(Impl(), bus, code, internalRate, outputRate, inputs), S_OK);
        return mixer;
    }
    void TearDown() override {
        if (bus != nullptr)
            bus->NonDelegatingRelease();  // releases the mixer too
        EngineFixture::TearDown();
    }
    CMixBus* bus = nullptr;
};

TEST_F(RenderMixerTest, SampleConversionsRoundAndSaturate) {
    struct Case {
        ULONG format;
        float x;
        std::vector<UCHAR> bytes;
    };
    const Case cases[] = {
        {0, 1.5f, {0x02, 0x00}},
        {0, -1.5f, {0xFE, 0xFF}},
        {0, 40000.0f, {0xFF, 0x7F}},
        {0, -40000.0f, {0x00, 0x80}},
        {0, 0.49f, {0x00, 0x00}},
        {1, 0.5f, {0x80, 0x00, 0x00}},
        {1, -1.0f, {0x00, 0xFF, 0xFF}},
        {1, 40000.0f, {0xFF, 0xFF, 0x7F}},
        {2, 0.5f, {0x00, 0x80, 0x00, 0x00}},
        {3, -1.0f, {0x00, 0xFF, 0xFF, 0xFF}},
        {5, 16384.0f, {0x00, 0x00, 0x00, 0x3F}},
        {5, -40000.0f, {0x00, 0x00, 0x80, 0xBF}},
    };
    for (const auto& c : cases) {
        CRenderMixer* mixer = Make(4, 48000, 48000, c.format);
        mixer->OutputBuffer(0)[0] = c.x;
        mixer->OutputBuffer(1)[0] = 0.0f;
        std::vector<UCHAR> out(2 * c.bytes.size(), 0xAA);
        mixer->WriteFrames(0, 1, out.data());
        EXPECT_EQ(std::vector<UCHAR>(out.begin(), out.begin() + c.bytes.size()), c.bytes)
            << "format " << c.format << " x " << c.x;
        bus->NonDelegatingRelease();
        bus = nullptr;
    }
}

TEST_F(RenderMixerTest, OutputMapsFollowTheOutputCount) {
    struct Case {
        ULONG code;
        std::vector<ULONG> map;
    };
    const Case cases[] = {
        {6, {0, 1, 4, 5, 2, 3}}, {3, {0, 1, 2, 3}}, {4, {0, 1}}, {7, {0, 1, 4, 5, 2, 3, 6, 7}}};
    for (const auto& c : cases) {
        CRenderMixer* mixer = Make(c.code, 48000, 48000, 0);
        EXPECT_EQ(std::vector<ULONG>(mixer->GetOutputMap(), mixer->GetOutputMap() + c.map.size()),
                  c.map)
            << c.code;
        USHORT meters[8];
        EXPECT_EQ(mixer->GetPeakMeters(meters, c.map.size() + 1), E_INVALIDARG);
        EXPECT_EQ(mixer->GetPeakMeters(meters, c.map.size()), S_OK);
        bus->NonDelegatingRelease();
        bus = nullptr;
    }
}

TEST_F(RenderMixerTest, BlocksSplitOnFrameBoundariesAtTheRingEnd) {
    CRenderMixer* mixer = Make(4, 48000, 48000, 0, 8);
    ASSERT_EQ(bus->Start(), STATUS_UNSUCCESSFUL);  // no consumer behind the mixer yet
    bus->Run(CMixBus::kPassMainVoices, 128);
    bus->Run(CMixBus::kPassMainNodes, 128);
    const ULONG bpf = mixer->GetBytesPerFrame();
    ASSERT_EQ(bpf, 4u);
    // A ring of 200 frames written at frame 100: 100 frames to the end, 28 from the start.
    std::vector<UCHAR> ring(200 * bpf, 0xAA);
    ULONG offset = 100 * bpf;
    ASSERT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset), 0);
    EXPECT_EQ(offset, 28 * bpf);
    for (ULONG i = 0; i < 28 * bpf; ++i)
        ASSERT_EQ(ring[i], 0) << i;
    for (ULONG i = 28 * bpf; i < 100 * bpf; ++i)
        ASSERT_EQ(ring[i], 0xAA) << i;
    // A block that ends exactly at the ring's end leaves the offset at 0.
    offset = 72 * bpf;
    ASSERT_EQ(mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset), 0);
    EXPECT_EQ(offset, 0u);
    // A ring smaller than a block is never written past.
    std::vector<UCHAR> small(50 * bpf + 8, 0xAA);
    offset = 0;
    ASSERT_EQ(mixer->Read(small.data(), 50 * bpf, &offset), 0);
    EXPECT_EQ(small[50 * bpf], 0xAA);
}

TEST_F(RenderMixerTest, TwiceInterpolatorPassesEveryOtherSampleSeventeenLate) {
    CRenderMixer* mixer = Make(4, 48000, 96000, 0);
    float* x = mixer->WorkingChannel(0);
    for (int i = 0; i < 128; ++i)
        x[i] = static_cast<float>(i + 1);
    mixer->Interpolate2x();
    const float* out = mixer->OutputBuffer(0);
    for (int i = 17; i < 128; ++i)
        EXPECT_EQ(out[2 * i + 1], x[i - 17]) << i;
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(out[2 * i + 1], 0.0f) << i;  // history starts silent
    // A constant comes out at (almost exactly) the same level on the computed samples.
    for (int i = 0; i < 128; ++i)
        x[i] = 1000.0f;
    mixer->Interpolate2x();
    mixer->Interpolate2x();
    for (int i = 0; i < 128; ++i)
        EXPECT_NEAR(out[2 * i], 1000.0f, 0.01f) << i;
}

// The output chain over a test double of the main bus, with the enhancement stand-ins.
class RenderMixerChainTest : public RenderMixerFixture {
protected:
    // Puts block k of a signal that changes every frame into L and R; returns them.
    std::vector<std::vector<float>> FeedRamp(int k, float base) {
        std::vector<std::vector<float>> x(2, std::vector<float>(128));
        for (ULONG i = 0; i < 128; ++i) {
            x[0][i] = base + 10.0f * static_cast<float>(k) + static_cast<float>(i);
            x[1][i] = -0.5f * x[0][i];
        }
        Bus()->block[0] = x[0];
        Bus()->block[1] = x[1];
        return x;
    }
    static std::vector<std::vector<float>> CrossFade(const std::vector<std::vector<float>>& dry,
                                                     const std::vector<std::vector<float>>& wet) {
        auto out = dry;
        for (size_t c = 0; c < out.size(); ++c) {
            const float n = static_cast<float>(out[c].size());
            for (size_t i = 0; i < out[c].size(); ++i) {
                const float w = static_cast<float>(i) / n;
                out[c][i] = (1.0f - w) * dry[c][i] + w * wet[c][i];
            }
        }
        return out;
    }
    static std::vector<std::vector<float>> FadeFromHold(
        const std::vector<std::vector<float>>& previous, const std::vector<std::vector<float>>& x) {
        auto out = x;
        for (size_t c = 0; c < out.size(); ++c) {
            const size_t n = previous[c].size();
            const float hold = 2.0f * previous[c][n - 1] - previous[c][n - 2];
            for (size_t i = 0; i < out[c].size(); ++i) {
                const float w = static_cast<float>(i) / static_cast<float>(out[c].size());
                out[c][i] = w * x[c][i] + (1.0f - w) * hold;
            }
        }
        return out;
    }
    void ExpectOutput(CRenderMixer* mixer, const std::vector<std::vector<float>>& expected,
                      int block) {
        for (size_t c = 0; c < expected.size(); ++c) {
            for (size_t i = 0; i < expected[c].size(); ++i) {
                ASSERT_NEAR(mixer->OutputBuffer(static_cast<ULONG>(c))[i], expected[c][i], 2e-3f)
                    << "block " << block << " channel " << c << " frame " << i;
            }
        }
    }
    static void Run(IVirtualBass* stage, std::vector<std::vector<float>>& x) {
        float* p[2] = {x[0].data(), x[1].data()};
        stage->Process(p, 2, p, 2, 128);
    }
    static void Run(IAdaptiveVolume* stage, std::vector<std::vector<float>>& x) {
        float* p[2] = {x[0].data(), x[1].data()};
        stage->Process(p, 2, p, 2, 128);
    }
};

// Four dry blocks, one linear cross-fade block, then the processed signal; switched off, one
// block fades from the extrapolated last sample into the dry signal.
TEST_F(RenderMixerChainTest, VirtualBassHandsOverAfterFourDryBlocks) {
    CRenderMixer* mixer = MakeMixer(4, 48000);
    Words()->PutWord(DspParameterBlock::kVirtualBassOn, 1);
    Words()->PutWord(DspParameterBlock::kVirtualBassCounter, 0);
    IVirtualBass* reference = nullptr;
    CVirtualBass::Create(48000, 2, &reference);
    ASSERT_NE(reference, nullptr);
    std::vector<std::vector<float>> previous;
    for (int k = 0; k < 8; ++k) {
        if (k == 7)
            Words()->PutWord(DspParameterBlock::kVirtualBassOn, 0);
        const auto dry = FeedRamp(k, 1000.0f);
        auto wet = dry;
        if (k < 7)
            Run(reference, wet);
        const auto expected = k < 4    ? dry
                              : k == 4 ? CrossFade(dry, wet)
                              : k < 7  ? wet
                                       : FadeFromHold(previous, dry);
        ReadBlock(mixer, 128);
        ExpectOutput(mixer, expected, k);
        previous = expected;
    }
    EXPECT_EQ(Words()->GetWord(DspParameterBlock::kVirtualBassCounter), 5u);
    EXPECT_EQ(g_enhanceStandInLog.virtualBassProcessCalls,
              2 * 7);  // the mixer's and the reference's
    // The stage's settings follow the parameter block.
    Words()->PutWord(DspParameterBlock::kVirtualBassOn, 1);
    Words()->PutWord(DspParameterBlock::kVirtualBassEngine, 1);
    Words()->PutWord(DspParameterBlock::kVirtualBassLevel, 9);
    Words()->PutWord(DspParameterBlock::kVirtualBassFrequency, 80);
    ReadBlock(mixer, 128);
    ASSERT_NE(mixer->GetVirtualBass(), nullptr);
    EXPECT_EQ(mixer->GetVirtualBass()->GetEngine(), 1u);
    EXPECT_EQ(mixer->GetVirtualBass()->GetLevel(), 9);
    EXPECT_EQ(mixer->GetVirtualBass()->GetFrequency(), 80);
    reference->Destroy();
}

// Twelve dry blocks that the smart volume still levels, one cross-fade, then the adaptive
// volume alone; switched off, one fade block, then the smart volume again.
TEST_F(RenderMixerChainTest, AdaptiveVolumeReplacesTheSmartVolumeAfterItsHandOver) {
    CRenderMixer* mixer = MakeMixer(4, 48000);
    const LONG levels[8] = {-6 * 65536, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(engine->SetSpeakerParameters(levels), S_OK);
    const float g = 513.0f / 1024.0f;
    Words()->PutWord(DspParameterBlock::kAdaptiveVolumeOn, 1);
    Words()->PutWord(DspParameterBlock::kAdaptiveVolumeCounter, 0);
    Words()->PutWord(DspParameterBlock::kAdaptiveVolumeCurve, 2);
    Words()->PutWord(DspParameterBlock::kAdaptiveVolumeLevel, 60);
    IAdaptiveVolume* reference = nullptr;
    CreateAdaptiveVolume(48000, 2, &reference);
    ASSERT_NE(reference, nullptr);
    std::vector<std::vector<float>> previous;
    std::vector<LONG> smartCalls;
    for (int k = 0; k < 17; ++k) {
        if (k == 15)
            Words()->PutWord(DspParameterBlock::kAdaptiveVolumeOn, 0);
        const auto x = FeedRamp(k, 1000.0f);
        auto levelled = x;
        for (float& v : levelled[0])
            v *= g;
        auto wet = x;
        if (k < 15)
            Run(reference, wet);
        const auto expected = k < 12    ? levelled
                              : k == 12 ? CrossFade(levelled, wet)
                              : k < 15  ? wet
                              : k == 15 ? FadeFromHold(previous, x)
                                        : levelled;
        const LONG before = g_enhanceStandInLog.smartVolumeProcessCalls;
        ReadBlock(mixer, 128);
        ExpectOutput(mixer, expected, k);
        smartCalls.push_back(g_enhanceStandInLog.smartVolumeProcessCalls - before);
        previous = expected;
    }
    EXPECT_EQ(smartCalls, (std::vector<LONG>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1}));
    EXPECT_EQ(Words()->GetWord(DspParameterBlock::kAdaptiveVolumeCounter), 13u);
    ASSERT_NE(mixer->GetAdaptiveVolume(), nullptr);
    EXPECT_EQ(mixer->GetAdaptiveVolume()->GetCurve(), 2u);
    EXPECT_EQ(static_cast<LONG>(mixer->GetAdaptiveVolume()->GetLevel()), 60);
    reference->Destroy();
}

// A stage made on first use that cannot be made leaves the block as it was and is tried again.
TEST_F(RenderMixerChainTest, StagesMadeOnFirstUseAreRetriedAfterAFailure) {
    CRenderMixer* mixer = MakeMixer(4, 48000);
    Words()->PutWord(DspParameterBlock::kVirtualBassOn, 1);
    Words()->PutWord(DspParameterBlock::kAdaptiveVolumeOn, 1);
    const auto x = FeedRamp(0, 500.0f);
    {
        plat::ScopedPoolFailures failures;
        plat::FailAllPoolAllocations(kDspPoolTag);
        ReadBlock(mixer, 128);
    }
    EXPECT_EQ(mixer->GetVirtualBass(), nullptr);
    EXPECT_EQ(mixer->GetAdaptiveVolume(), nullptr);
    ExpectOutput(mixer, x, 0);
    EXPECT_EQ(Words()->GetWord(DspParameterBlock::kVirtualBassCounter), 0u);
    ReadBlock(mixer, 128);
    EXPECT_NE(mixer->GetVirtualBass(), nullptr);
    EXPECT_NE(mixer->GetAdaptiveVolume(), nullptr);
    EXPECT_EQ(Words()->GetWord(DspParameterBlock::kVirtualBassCounter), 1u);
    EXPECT_EQ(Words()->GetWord(DspParameterBlock::kAdaptiveVolumeCounter), 1u);
}

TEST_F(RenderMixerChainTest, KaraokeWordsDriveTheKeyShifter) {
    CRenderMixer* mixer = MakeMixer(7, 48000);
    struct Step {
        ULONG karaoke;
        ULONG keyShift;
        LONG key;
        bool live;
        LONG lastKey;
    };
    const Step steps[] = {
        {1, 1, 5, true, 5},    {1, 1, 20, true, 12},  {1, 1, -30, true, -12},
        {0, 1, 3, false, -12}, {1, 0, 3, false, -12}, {1, 1, -2, true, -2},
    };
    for (const auto& s : steps) {
        Words()->PutWord(DspParameterBlock::kKaraokeOn, s.karaoke);
        Words()->PutWord(DspParameterBlock::kKeyShiftOn, s.keyShift);
        Words()->PutLong(DspParameterBlock::kKeyShift, s.key);
        Words()->SetMark(DspParameterBlock::kKaraokeMark, 2 | 4);
        const LONG calls = g_enhanceStandInLog.pitchProcessCalls;
        ReadBlock(mixer, 128);
        EXPECT_EQ(mixer->GetPitchShifter() != nullptr, s.live) << s.key;
        EXPECT_EQ(mixer->IsKeyShiftOn(), s.live ? 1u : 0u);
        EXPECT_EQ(g_enhanceStandInLog.pitchProcessCalls - calls, s.live ? 1 : 0);
        EXPECT_EQ(g_enhanceStandInLog.pitchLastKey, s.lastKey);
        EXPECT_EQ(mixer->GetKey(), s.key);
        EXPECT_EQ(Words()->GetWord(DspParameterBlock::kKaraokeMark), 0u);
    }
}

TEST_F(RenderMixerChainTest, KeyShifterThatCannotBeMadeStaysOff) {
    CRenderMixer* mixer = MakeMixer(7, 48000);
    for (ULONG nth : {1u, 2u}) {
        plat::ScopedPoolFailures failures;
        plat::FailNthPoolAllocation(kDspPoolTag, nth);
        EXPECT_EQ(mixer->EnableKeyShift(1), E_OUTOFMEMORY) << nth;
        EXPECT_EQ(mixer->IsKeyShiftOn(), 0u);
        EXPECT_EQ(mixer->GetPitchShifter(), nullptr);
    }
    EXPECT_EQ(mixer->EnableKeyShift(1), S_OK);
    EXPECT_EQ(mixer->EnableKeyShift(1), S_OK);
    EXPECT_EQ(mixer->IsKeyShiftOn(), 1u);
    EXPECT_EQ(mixer->EnableKeyShift(0), S_OK);
    EXPECT_EQ(mixer->GetPitchShifter(), nullptr);
}

// Which speaker-layout step the chain takes, compared with the step run by hand on the same block.
TEST_F(RenderMixerChainTest, SpatialStageChoosesTheDownmixByLayoutAndSwitches) {
    // With 3D on the panner runs first (on stereo layouts before the down-mix, on the others in
    // its place); the reference runs its own panner, made by the same Init.
    // A virtualiser switched on without its stage (the convolver has no filter file here)
    // leaves a stereo output to the down-mix of one without a virtualiser (kPlainUnswitched).
    enum Step {
        kNone,
        kPlain,
        kPlainUnswitched,
        kWide,
        kMatrix,
        kHeadphone,
        kPanned,
        kPannedPlain
    };
    struct Case {
        const char* name;
        ULONG code;
        std::vector<std::pair<ULONG, ULONG>> words;
        ULONG threeD;
        Step step;
    };
    using W = DspParameterBlock;
    const Case cases[] = {
        {"stereo", 4, {}, 0, kPlain},
        {"stereo wide", 4, {{W::kWideSurround, 1}}, 0, kWide},
        {"stereo wide with 3D", 4, {{W::kWideSurround, 1}}, 1, kPannedPlain},
        {"upmix bit", 4, {{W::kUpmixMode, 1}}, 0, kPlain},
        {"upmix bit wide", 4, {{W::kUpmixMode, 1}, {W::kWideSurround, 1}}, 0, kMatrix},
        {"quad upmix wide", 3, {{W::kUpmixMode, 1}, {W::kWideSurround, 1}}, 0, kMatrix},
        {"headphone fold", 1, {{W::kUpmixMode, 8}}, 0, kHeadphone},
        {"fold bit on speakers", 4, {{W::kUpmixMode, 8}}, 0, kPlain},
        {"headphone convolver without filters",
         1,
         {{W::kVantorHeadphoneOn, 1}},
         0,
         kPlainUnswitched},
        {"upmix bit, headphone convolver without filters",
         1,
         {{W::kUpmixMode, 1}, {W::kVantorHeadphoneOn, 1}},
         0,
         kPlainUnswitched},
        {"code 20 speaker convolver", 20, {{W::kSpeakerConvolverOn, 1}}, 0, kNone},
        {"mono speaker convolver", 2, {{W::kSpeakerConvolverOn, 1}}, 0, kPlain},
        {"5.1 wide", 6, {{W::kWideSurround, 1}}, 0, kWide},
        {"5.1 wide with 3D", 6, {{W::kWideSurround, 1}}, 1, kPanned},
    };
    const std::vector<float> in = {1, 2, 3, 5, 7, 11, 13, 17};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (ULONG w :
             {W::kWideSurround, W::kUpmixMode, W::kVantorHeadphoneOn, W::kSpeakerConvolverOn}) {
            Words()->PutWord(w, 0);
        }
        for (const auto& [word, value] : c.words)
            Words()->PutWord(word, value);
        Words()->Put3DEnable(c.threeD);
        CRenderMixer* reference = MakeMixer(c.code, 48000);
        CRenderMixer* mixer = MakeMixer(c.code, 48000);
        Bus()->Fill(in);
        ReadBlock(mixer, 128);
        for (ULONG ch = 0; ch < 8; ++ch)
            std::fill(reference->WorkingChannel(ch), reference->WorkingChannel(ch) + 128, in[ch]);
        switch (c.step) {
            case kNone:
                break;
            case kPlain:
                reference->DownmixPlain();
                break;
            case kPlainUnswitched:
                Words()->PutWord(W::kVantorHeadphoneOn, 0);
                reference->DownmixPlain();
                Words()->PutWord(W::kVantorHeadphoneOn, 1);
                break;
            case kWide:
                reference->DownmixWide();
                break;
            case kMatrix:
                reference->DownmixMatrix();
                break;
            case kHeadphone:
                reference->DownmixHeadphone();
                break;
            case kPanned:
            case kPannedPlain: {
                float* working[8];
                for (ULONG ch = 0; ch < 8; ++ch)
                    working[ch] = reference->WorkingChannel(ch);
                ASSERT_NE(reference->GetPanner(), nullptr);
                reference->GetPanner()->Process(working, 128);
                if (c.step == kPannedPlain)
                    reference->DownmixPlain();
                break;
            }
        }
        for (ULONG ch = 0; ch < mixer->GetOutputChannels(); ++ch) {
            EXPECT_FLOAT_EQ(mixer->OutputBuffer(ch)[64], reference->WorkingChannel(ch)[64]) << ch;
        }
        DropMixers();
    }
    Words()->Put3DEnable(0);
}

TEST_F(RenderMixerChainTest, MonoBuildsTheStereoSpeakerChain) {
    CRenderMixer* mixer = MakeMixer(2, 48000);
    EXPECT_EQ(mixer->GetSpeakerCode(), 4u);
    EXPECT_EQ(mixer->GetOutputChannels(), 2u);
    EXPECT_EQ(mixer->GetBassLayout(), 2u);
}

TEST_F(RenderMixerChainTest, StartResetsTheEqualiserAndForwards) {
    CRenderMixer* mixer = MakeMixer(4, 48000);
    EXPECT_EQ(mixer->Start(), STATUS_UNSUCCESSFUL);  // no consumer yet
    EXPECT_EQ(g_enhanceStandInLog.equaliserGainResets, 1);
    EXPECT_EQ(mixer->IsSpaceAvailable(128), 0);
    EXPECT_EQ(mixer->Service(), 0);
    ReadBlock(mixer, 128);
    EXPECT_EQ(g_enhanceStandInLog.equaliserProcessCalls, 1);
}

// The engine opens at every output rate and its ticks write whole converted blocks.
TEST_F(RenderMixerChainTest, EngineRendersAtEveryOutputRate) {
    ConfigureLikeMiniport();
    struct Case {
        ULONG rate;
        std::vector<ULONG> blockSizes;
    };
    const Case cases[] = {{8000, {21, 22}}, {44100, {128}},  {48000, {128}}, {88200, {256}},
                          {96000, {256}},   {176400, {512}}, {192000, {512}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        ASSERT_EQ(Open(c.rate, 7), S_OK);
        CTestRenderOutputNode* node = host->OutputNode();
        ASSERT_NE(node, nullptr);
        for (int tick = 0; tick < 30; ++tick)
            Tick();
        ASSERT_FALSE(node->BlockFrames().empty());
        for (ULONG frames : node->BlockFrames()) {
            EXPECT_NE(std::find(c.blockSizes.begin(), c.blockSizes.end(), frames),
                      c.blockSizes.end())
                << frames;
        }
        EXPECT_EQ(node->Overruns(), 0u);
        Close();
    }
}

// A test double of the high-rate bus: it holds its consumer, as a bus does, and adds 8000 (a
// quarter of full scale) into the front pair it is given.
class CTestHighRateBus : public CDspUnknown, public IDspNode {
public:
    CTestHighRateBus() : CDspUnknown(nullptr) {}
    DSP_DELEGATING_UNKNOWN
    HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out) override {
        if (IsEqualGUID(iid, IID_IDspNode)) {
            *out = static_cast<IDspNode*>(this);
            NonDelegatingAddRef();
            return S_OK;
        }
        return CDspUnknown::NonDelegatingQueryInterface(iid, out);
    }
    NTSTATUS ConnectOutput(IDspNodeControl* consumer) override {
        DspReplaceReference(m_consumer, consumer);
        return 0;
    }
    NTSTATUS Process1(const DspBufferTriple& a, ULONG frames, LONG) override {
        for (ULONG i = 0; i < frames; ++i) {
            a.left[i] = (*a.filled ? a.left[i] : 0.0f) + 8000.0f;
            a.right[i] = (*a.filled ? a.right[i] : 0.0f) + 8000.0f;
        }
        *a.filled = 1;
        return 0;
    }
    IDspNodeControl* Consumer() const { return m_consumer; }

protected:
    ~CTestHighRateBus() override { ConnectOutput(nullptr); }

private:
    IDspNodeControl* m_consumer = nullptr;
};

// The high-rate merge module: run by the mixer after its rate conversion while it is active (the
// bus's front pair added into the first two output channels), and held by the high-rate bus
// alone as its consumer, so it goes with the bus; the mixer only lends it, and its destruction
// after the bus's does not touch it.
TEST_F(RenderMixerChainTest, TheHighRateMergeBelongsToTheBus) {
    CRenderMixer* mixer = MakeMixer(1, 96000);
    ASSERT_NE(mixer, nullptr);
    auto* highRate = new CTestHighRateBus;
    highRate->NonDelegatingAddRef();
    ASSERT_EQ(mixer->ConnectHighRateBus(highRate), 0);
    IDspNodeControl* merge = highRate->Consumer();
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->AddRef(), 2u);  // the bus's reference and this one
    merge->Release();
    const ULONG frames = 256;  // 128 frames at 48 kHz, converted to 96 kHz
    auto peak = [](const std::vector<UCHAR>& ring) {
        double largest = 0;
        for (double v : DecodeRing(ring, 0))
            largest = std::max(largest, std::abs(v));
        return largest;
    };
    EXPECT_LT(peak(ReadBlock(mixer, frames)), 4.0);  // inactive: nothing merged (dither aside)
    merge->Start();
    EXPECT_GT(peak(ReadBlock(mixer, frames)), 1000.0);
    highRate->NonDelegatingRelease();  // the bus goes, and its merge module with it
}

// The mixer's node table answers its pull in three further entries, the third and fourth after
// Read and the first after Process4: each renders a block into the ring as Read does.
TEST_F(RenderMixerChainTest, ThreeFurtherEntriesPullABlockAsReadDoes) {
    CRenderMixer* mixer = MakeMixer(1, 48000);
    ASSERT_NE(mixer, nullptr);
    Bus()->Fill({8000.0f, -8000.0f});
    IDspNode* node = mixer;
    using Entry = NTSTATUS (IDspNode::*)(PUCHAR, ULONG, PULONG);
    const Entry entries[] = {&IDspNode::Read, &IDspNode::NodeReserved16, &IDspNode::NodeReserved17,
                             &IDspNode::NodeReserved22};
    for (int round = 0; round < 2; ++round) {  // the second round with every stage settled
        for (Entry entry : entries) {
            const ULONG reads = Bus()->reads8;
            std::vector<UCHAR> ring(CRenderMixer::kBlock * mixer->GetBytesPerFrame());
            ULONG offset = 0;
            ASSERT_EQ((node->*entry)(ring.data(), ULONG(ring.size()), &offset), 0);
            EXPECT_EQ(offset, 0u);  // the block filled the ring exactly and wrapped
            EXPECT_EQ(Bus()->reads8, reads + 1);
            const std::vector<double> samples = DecodeRing(ring, 0);
            EXPECT_GT(samples[2 * 100], 1000.0);
            EXPECT_LT(samples[2 * 100 + 1], -1000.0);
        }
    }
}

}  // namespace
