#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/mix_voice.h"
#include "driver/engine/testing/engine_fixture.h"
#include "driver/engine/testing/mix_voice_doubles.h"
#include "driver/engine/tests/slot_order.h"

namespace {

TEST(MixVoiceTables, VoiceAndSourceInterfacesKeepTheirPositions) {
    struct Case {
        std::ptrdiff_t slot;
        std::ptrdiff_t expected;
    };
    const Case cases[] = {
        {SlotOf(&IDspVolumeControl::IsSpaceAvailable), 12},
        {SlotOf(&IDspVolumeControl::SetChannelVolume), 13},
        {SlotOf(&IDspBufferDataSource::ReadData), 3},
        {SlotOf(&IDspBufferDataSource::SetSink), 4},
        {SlotOf(&IDspBufferDataSource::ReadStereo), 8},
        {SlotOf(&IDspBufferDataSource::DataSourceReserved10), 10},
        {SlotOf(&IMixVoice3D::Set3DPan), 3},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].slot, cases[i].expected) << "row " << i;
}

class MixVoiceTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ConfigureLikeMiniport();
        ASSERT_EQ(engine->SetOutputFormat(4, 48000), S_OK);  // closed: sets the rates only
        Impl()->SetVoiceOption(1);  // what the miniport sets: 65536 is unity
    }
    void TearDown() override {
        for (CTestBufferDataSource* s : sources)
            s->NonDelegatingRelease();
        for (CMixBus* b : buses)
            b->NonDelegatingRelease();
        EngineFixture::TearDown();
    }
    CMixBus* MakeBus(ULONG rate, ULONG channels, ULONG kind) {
        auto* bus = new CMixBus;
        EXPECT_EQ(bus->Init(Impl(), rate, channels, 0, kind), 0);
        buses.push_back(bus);
        // Reset of the groups fills the voices' fade ramps; it runs on the first start of block.
        for (ULONG rate : CMixBus::kGroupRates) {
            if (CRateGroupModule* module = bus->GetModule(rate, 0))
                module->MixVoices(1, 0);
        }
        return bus;
    }
    CTestBufferDataSource* MakeSource(ULONG channels) {
        auto* source = new CTestBufferDataSource(channels);
        source->NonDelegatingAddRef();
        sources.push_back(source);
        return source;
    }
    // A voice of a fresh source of the format on bus; null when AddSource fails.
    CMixVoice* AddVoice(CMixBus* bus, ULONG channels, ULONG rate, ULONG is3D = 0, ULONG code = 4,
                        CTestBufferDataSource** sourceOut = nullptr, ULONG sourceChannels = 0) {
        CTestBufferDataSource* source = MakeSource(sourceChannels != 0 ? sourceChannels : channels);
        if (sourceOut != nullptr)
            *sourceOut = source;
        const WAVEFORMATEX format = Format(channels, rate, 32);
        IDspVolumeControl* control = nullptr;
        if (bus->AddSource(&control, source, &format, nullptr, is3D, code) != 0)
            return nullptr;
        EXPECT_EQ(static_cast<IUnknown*>(control), source->Sink());
        return static_cast<CMixVoice*>(control);
    }
    // A mono 3D voice at 44.1 kHz without the front/rear split (the pan-mode word is read at Init).
    CMixVoice* AddUnsplit3DVoice(CMixBus* bus, ULONG code, CTestBufferDataSource** source) {
        DspParameterBlock* block = Impl()->GetParameterBlock();
        block->PutWord(DspParameterBlock::k3DPanMode, 0);
        CMixVoice* voice = AddVoice(bus, 1, 44100, 1, code, source);
        block->PutWord(DspParameterBlock::k3DPanMode, 1);
        return voice;
    }
    static WAVEFORMATEX Format(ULONG channels, ULONG rate, ULONG bits) {
        WAVEFORMATEX f{};
        f.wFormatTag = 3;
        f.nChannels = static_cast<WORD>(channels);
        f.nSamplesPerSec = rate;
        f.wBitsPerSample = static_cast<WORD>(bits);
        f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
        f.nAvgBytesPerSec = rate * f.nBlockAlign;
        return f;
    }
    std::vector<CMixBus*> buses;
    std::vector<CTestBufferDataSource*> sources;
};

// Four output pairs of 1024 frames for a voice called directly, with their fill flags.
struct Pairs {
    Pairs() {
        for (auto& b : buffers)
            b.assign(1024, -7.0f);  // stale content a pair must not keep
        for (int p = 0; p < 4; ++p)
            triples[p] = {buffers[2 * p].data(), buffers[2 * p + 1].data(), &flags[p]};
    }
    std::vector<float> buffers[8];
    ULONG flags[4] = {};
    DspBufferTriple triples[4];
    float* Channel(int c) { return buffers[c].data(); }
};

TEST_F(MixVoiceTest, AddSourceChecksTheFormatAndTheBusKeepsNothingOnFailure) {
    CMixBus* main = MakeBus(48000, 8, CMixBus::kMain);
    CMixBus* bus3D = MakeBus(44100, 8, CMixBus::k3D);
    struct Case {
        CMixBus* bus;
        ULONG channels;
        ULONG rate;
        ULONG bits;
        HRESULT expected;
    };
    const Case cases[] = {
        {main, 2, 48000, 16, 0},
        {main, 2, 48000, 32, 0},
        {main, 8, 192000, 32, 0},
        {main, 1, 11025, 16, 0},
        {main, 2, 48000, 8, DSPERR_BADFORMAT},
        {main, 2, 48000, 24, DSPERR_BADFORMAT},
        {main, 2, 8000, 16, DSPERR_BADFORMAT},
        {main, 0, 48000, 16, DSPERR_BADFORMAT},
        {main, 9, 48000, 16, DSPERR_BADFORMAT},
        {bus3D, 1, 48000, 16, DSPERR_BADFORMAT},  // the 3D bus has no 48 kHz group
        {bus3D, 1, 22050, 16, 0},
    };
    for (const auto& c : cases) {
        CTestBufferDataSource* source = MakeSource(c.channels == 0 ? 1 : c.channels);
        const WAVEFORMATEX format = Format(c.channels, c.rate, c.bits);
        CRateGroupModule* module = c.bus->GetModule(c.rate, 0);
        const ULONG before = module != nullptr ? module->GetProducerCount() : 0;
        IDspVolumeControl* control = reinterpret_cast<IDspVolumeControl*>(1);
        EXPECT_EQ(c.bus->AddSource(&control, source, &format, nullptr, 0, 4), c.expected)
            << c.channels << " " << c.rate << " " << c.bits;
        if (c.expected == 0) {
            EXPECT_EQ(static_cast<IUnknown*>(control), source->Sink());
            EXPECT_EQ(module->GetProducerCount(), before + 1);
            // The source lets the voice go: its connection leaves the group with it.
            source->SetSink(nullptr);
            EXPECT_EQ(module->GetProducerCount(), before);
        } else {
            EXPECT_EQ(source->Sink(), nullptr);
            if (module != nullptr) {
                EXPECT_EQ(module->GetProducerCount(), before);
            }
        }
    }
    EXPECT_EQ(main->AddSource(nullptr, nullptr, nullptr, nullptr, 0, 4), E_INVALIDARG);
}

TEST_F(MixVoiceTest, ASourceThatRefusesTheVoiceFailsTheAttachment) {
    CMixBus* main = MakeBus(48000, 2, CMixBus::kMain);
    CTestBufferDataSource* source = MakeSource(2);
    source->refuseSinkWith = DSPERR_BADFORMAT;
    const WAVEFORMATEX format = Format(2, 48000, 32);
    IDspVolumeControl* control = nullptr;
    EXPECT_EQ(main->AddSource(&control, source, &format, nullptr, 0, 4), DSPERR_BADFORMAT);
    EXPECT_EQ(control, nullptr);
    EXPECT_EQ(main->GetModule(48000, 0)->GetProducerCount(), 0u);
}

TEST_F(MixVoiceTest, OutputCountFollowsTheBusKindAndTheSpeakerCode) {
    CMixBus* main = MakeBus(48000, 8, CMixBus::kMain);
    CMixBus* stereo = MakeBus(48000, 2, CMixBus::kStereo);
    CMixBus* bus3D = MakeBus(44100, 8, CMixBus::k3D);
    struct Case {
        CMixBus* bus;
        ULONG channels;
        ULONG code;
        ULONG expected;
    };
    const Case cases[] = {
        {main, 6, 4, 6},  {main, 2, 7, 2},  {stereo, 6, 7, 2}, {bus3D, 1, 1, 2},
        {bus3D, 1, 3, 4}, {bus3D, 1, 5, 4}, {bus3D, 1, 19, 4}, {bus3D, 1, 6, 6},
        {bus3D, 1, 7, 8}, {bus3D, 1, 4, 2}, {bus3D, 1, 20, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bus->VoiceOutputCount(c.channels, c.code), c.expected)
            << c.channels << " " << c.code;
    }
    // Seven and eight output layouts fold to six on a six-channel engine.
    ASSERT_EQ(engine->SetChannelCount(6), S_OK);
    EXPECT_EQ(bus3D->VoiceOutputCount(1, 7), 6u);
}

TEST_F(MixVoiceTest, AnswersItsTablesOnly) {
    CMixBus* main = MakeBus(48000, 2, CMixBus::kMain);
    CMixVoice* voice = AddVoice(main, 2, 48000);
    ASSERT_NE(voice, nullptr);
    struct Case {
        const GUID* iid;
        void* expected;
    };
    const Case cases[] = {
        {&IID_IUnknown, voice->Control()},
        {&IID_IDspNodeControl, voice->Control()},
        {&IID_IDspSoundBuffer, voice->Control()},
        {&IID_IMixVoice3D, voice->Voice3D()},
        {&IID_IDspNode, nullptr},
        {&IID_IDspMixBus, nullptr},
    };
    for (const auto& c : cases) {
        PVOID out = reinterpret_cast<PVOID>(1);
        const HRESULT result = voice->Control()->QueryInterface(*c.iid, &out);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(result, c.expected != nullptr ? S_OK : E_NOINTERFACE);
        if (out != nullptr)
            static_cast<IUnknown*>(out)->Release();
    }
    IDspVolumeControl* control = voice->Control();
    EXPECT_EQ(control->Service(), 0);
    EXPECT_EQ(control->SetFrequency(44100), E_NOTIMPL);
    EXPECT_EQ(control->SetPosition(0), E_NOTIMPL);
    EXPECT_EQ(control->IsSpaceAvailable(100000), 1);
    EXPECT_EQ(control->ControlReserved10(), 0);
    EXPECT_EQ(voice->IsHeld(), 1u);
    EXPECT_EQ(control->ControlReserved11(), 0);
    EXPECT_EQ(voice->IsHeld(), 0u);
    EXPECT_EQ(control->SetChannelVolume(8, 1), E_INVALIDARG);
    EXPECT_EQ(control->SetChannelVolume(-2, 1), E_INVALIDARG);
    EXPECT_EQ(control->SetParameterPair(nullptr), E_POINTER);
    EXPECT_EQ(voice->Node()->Read(nullptr, 0, nullptr), STATUS_NOT_IMPLEMENTED);
}

TEST_F(MixVoiceTest, PlainStereoVoiceMixesEachChannelWithItsGain) {
    CMixBus* main = MakeBus(48000, 2, CMixBus::kMain);
    CTestBufferDataSource* source = nullptr;
    CMixVoice* voice = AddVoice(main, 2, 48000, 0, 4, &source);
    ASSERT_NE(voice, nullptr);
    source->constant = {1000.0f, -500.0f};
    Pairs out;
    // Not playing: nothing is pulled and nothing written.
    voice->Process1(out.triples[0], 256, 4);
    EXPECT_EQ(source->reads, 0u);
    EXPECT_EQ(out.flags[0], 0u);
    voice->Control()->Start();
    // The 3D pass is not a plain voice's.
    voice->Process1(out.triples[0], 256, 1);
    EXPECT_EQ(source->reads, 0u);
    voice->Process1(out.triples[0], 256, 4);
    EXPECT_EQ(source->stereoReads, 1u);
    EXPECT_EQ(out.flags[0], 1u);
    const float unity = 65535.0f / 65536.0f;
    EXPECT_FLOAT_EQ(out.Channel(0)[0], 1000.0f * unity);
    EXPECT_FLOAT_EQ(out.Channel(1)[255], -500.0f * unity);
    EXPECT_EQ(out.Channel(0)[256], -7.0f);  // nothing past the call's frames
    // A set flag adds.
    voice->Process1(out.triples[0], 256, 4);
    EXPECT_FLOAT_EQ(out.Channel(0)[10], 2000.0f * unity);
}

TEST_F(MixVoiceTest, PlainVoiceSendsEachChannelToItsPairAndOpensPairsItCovers) {
    CMixBus* main = MakeBus(48000, 8, CMixBus::kMain);
    CTestBufferDataSource* source = nullptr;
    CMixVoice* voice = AddVoice(main, 8, 48000, 0, 4, &source);
    ASSERT_NE(voice, nullptr);
    source->constant = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(voice->Control()->SetChannelVolume(-1, 65536), 0);  // exact unity while stopped
    voice->Control()->Start();
    Pairs out;
    // Triples as the rate group hands them: front, centre/LFE, surround, back.
    voice->Process4(out.triples[0], out.triples[1], out.triples[2], out.triples[3], 256, 4);
    const float expected[8] = {1, 2, 5, 6, 3, 4, 7, 8};
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(out.Channel(c)[100], expected[c]) << c;
    for (ULONG f : out.flags)
        EXPECT_EQ(f, 1u);

    // A quad voice opens front and rear; a 5.1 voice after it must open the centre pair, not add
    // to what it held before.
    CTestBufferDataSource* quadSource = nullptr;
    CTestBufferDataSource* wideSource = nullptr;
    CMixVoice* quad = AddVoice(main, 4, 48000, 0, 4, &quadSource);
    CMixVoice* wide = AddVoice(main, 6, 48000, 0, 4, &wideSource);
    quadSource->constant = {10, 10, 10, 10};
    wideSource->constant = {1, 1, 1, 1, 50, 60};
    quad->Control()->SetChannelVolume(-1, 65536);
    wide->Control()->SetChannelVolume(-1, 65536);
    quad->Control()->Start();
    wide->Control()->Start();
    Pairs mix;
    quad->Process4(mix.triples[0], mix.triples[1], mix.triples[2], mix.triples[3], 256, 4);
    EXPECT_EQ(mix.flags[1], 0u);  // centre not covered by four outputs
    wide->Process4(mix.triples[0], mix.triples[1], mix.triples[2], mix.triples[3], 256, 4);
    EXPECT_EQ(mix.Channel(0)[7], 11.0f);
    EXPECT_EQ(mix.Channel(4)[7], 11.0f);
    EXPECT_EQ(mix.Channel(2)[7], 50.0f);
    EXPECT_EQ(mix.Channel(3)[7], 60.0f);
    EXPECT_EQ(mix.flags[3], 0u);
    EXPECT_EQ(mix.Channel(6)[7], -7.0f);  // back not covered by six outputs
}

TEST_F(MixVoiceTest, MonoFeedsBothFrontsAndWiderSourcesStayInsideTheVoice) {
    CMixBus* main = MakeBus(48000, 8, CMixBus::kMain);
    CTestBufferDataSource* monoSource = nullptr;
    CMixVoice* mono = AddVoice(main, 1, 48000, 0, 4, &monoSource);
    monoSource->constant = {300};
    mono->Control()->SetParameterPair(std::array<ULONG, 2>{65536, 32768}.data());
    mono->Control()->Start();
    Pairs out;
    mono->Process1(out.triples[0], 256, 4);
    EXPECT_EQ(out.Channel(0)[3], 300.0f);
    EXPECT_EQ(out.Channel(1)[3], 150.0f);
    // A six-channel voice whose source writes eight work channels (the splitter on an
    // eight-channel engine): the two extra channels go nowhere.
    CTestBufferDataSource* wideSource = nullptr;
    CMixVoice* six = AddVoice(main, 6, 48000, 0, 4, &wideSource, 8);
    wideSource->constant = {1, 1, 1, 1, 1, 1, 99, 99};
    six->Control()->SetChannelVolume(-1, 65536);
    six->Control()->Start();
    Pairs wide;
    six->Process4(wide.triples[0], wide.triples[1], wide.triples[2], wide.triples[3], 256, 4);
    for (int c = 0; c < 6; ++c)
        EXPECT_EQ(wide.Channel(c)[255], 1.0f) << c;
    EXPECT_EQ(wide.Channel(6)[0], -7.0f);
}

TEST_F(MixVoiceTest, GainScaleFollowsTheVoiceOption) {
    CMixBus* main = MakeBus(48000, 2, CMixBus::kMain);
    struct Case {
        ULONG option;
        ULONG volume;
        float gain;
    };
    const Case cases[] = {
        {1, 65536, 1.0f}, {1, 32768, 0.5f}, {0, 98304, 1.0f}, {0, 65536, 65536.0f / 98304.0f}};
    for (const auto& c : cases) {
        Impl()->SetVoiceOption(c.option);
        CTestBufferDataSource* source = nullptr;
        CMixVoice* voice = AddVoice(main, 1, 48000, 0, 4, &source);
        source->constant = {1000};
        voice->Control()->SetChannelVolume(0, c.volume);
        voice->Control()->Start();
        Pairs out;
        voice->Process1(out.triples[0], 256, 4);
        EXPECT_FLOAT_EQ(out.Channel(0)[0], 1000.0f * c.gain) << c.option << " " << c.volume;
    }
}

// A gain change while playing fades over the first half block of the next call, from the old
// gain at its first sample to the new one, and holds the new gain after it.
TEST_F(MixVoiceTest, GainChangesCrossFadeOverHalfABlockAtEveryRate) {
    CMixBus* main = MakeBus(48000, 2, CMixBus::kMain);
    struct Case {
        ULONG rate;
        ULONG block;
    };
    const Case cases[] = {{11025, 32},  {22050, 64},  {44100, 128},
                          {48000, 256}, {96000, 512}, {192000, 1024}};
    for (const auto& c : cases) {
        CTestBufferDataSource* source = nullptr;
        CMixVoice* voice = AddVoice(main, 1, c.rate, 0, 4, &source);
        ASSERT_NE(voice, nullptr) << c.rate;
        EXPECT_EQ(voice->GetBlock(), c.block);
        EXPECT_EQ(voice->GetHalfBlock(), c.block / 2);
        source->constant = {1000};
        voice->Control()->SetChannelVolume(0, 65536);
        voice->Control()->Start();
        Pairs first;
        voice->Process1(first.triples[0], c.block, 4);
        // The first block after Start takes the values at once.
        EXPECT_EQ(first.Channel(0)[0], 1000.0f) << c.rate;
        voice->Control()->SetChannelVolume(0, 16384);
        EXPECT_EQ(voice->GetUpdateState(), 2u);
        Pairs out;
        voice->Process1(out.triples[0], c.block, 4);
        const float* y = out.Channel(0);
        const ULONG half = c.block / 2;
        EXPECT_EQ(y[0], 1000.0f) << c.rate;
        float largestStep = 0.0f;
        for (ULONG t = 1; t < c.block; ++t) {
            ASSERT_LE(y[t], y[t - 1]) << c.rate << " " << t;
            largestStep = std::max(largestStep, y[t - 1] - y[t]);
        }
        // 750 spread over the fade: never more than one ramp step of 1/128 at once (or one
        // frame's share of a fade shorter than the ramp).
        EXPECT_LE(largestStep, 750.0f * std::max(1.0f, 128.0f / half) / 128.0f + 1e-3f) << c.rate;
        EXPECT_NEAR(y[half - 1], 250.0f, 750.0f * std::max(1.0f, 128.0f / half) / 128.0f + 1e-3f)
            << c.rate;
        for (ULONG t = half; t < c.block; ++t)
            ASSERT_EQ(y[t], 250.0f) << c.rate << " " << t;
        Pairs after;
        voice->Process1(after.triples[0], c.block, 4);
        EXPECT_EQ(after.Channel(0)[0], 250.0f) << c.rate;
    }
}

// The change test: small moves are not worth a cross-fade, a fall to zero always is, and the
// sixth slot alone does not count.
TEST_F(MixVoiceTest, ChangeTestTakesOnlyChangesWorthAFade) {
    CMixBus* main = MakeBus(48000, 8, CMixBus::kMain);
    struct Case {
        LONG channel;
        ULONG volume;
        bool taken;
    };
    const Case cases[] = {
        {0, 1001, false},  {0, 999, false},  {0, 1002, true},   {0, 998, true},   {1, 0, true},
        {5, 20000, false}, {4, 1000, false}, {-1, 1001, false}, {-1, 3000, true}, {7, 0, true},
    };
    for (const auto& c : cases) {
        CMixVoice* voice = AddVoice(main, 8, 48000);
        voice->Control()->SetChannelVolume(-1, 1000);
        voice->Control()->Start();
        Pairs out;
        voice->Process4(out.triples[0], out.triples[1], out.triples[2], out.triples[3], 256, 4);
        ASSERT_EQ(voice->GetUpdateState(), 0u);
        voice->Control()->SetChannelVolume(c.channel, c.volume);
        const ULONG slot = c.channel < 0 ? 0 : static_cast<ULONG>(c.channel);
        EXPECT_EQ(voice->GetVolumes()[slot], c.taken ? c.volume : 1000u)
            << c.channel << " " << c.volume;
        EXPECT_EQ(voice->GetUpdateState(), c.taken ? 2u : 0u) << c.channel << " " << c.volume;
        EXPECT_EQ(voice->GetPendingVolumes()[slot], c.volume);
    }
    // The sixth volume waits for another change and then goes with it.
    CMixVoice* voice = AddVoice(main, 8, 48000);
    voice->Control()->SetChannelVolume(-1, 1000);
    voice->Control()->Start();
    voice->Control()->SetChannelVolume(5, 20000);
    EXPECT_EQ(voice->GetVolumes()[5], 1000u);
    voice->Control()->SetChannelVolume(0, 5000);
    EXPECT_EQ(voice->GetVolumes()[5], 20000u);
    // While stopped the values wait for Start, which takes them without a fade.
    voice->Control()->Stop();
    voice->Control()->SetChannelVolume(0, 7000);
    EXPECT_EQ(voice->GetVolumes()[0], 5000u);
    voice->Control()->Start();
    EXPECT_EQ(voice->GetVolumes()[0], 7000u);
    EXPECT_EQ(voice->GetUpdateState(), 1u);
}

// The 16.16 tables the pan uses, computed here from their definition.
LONG CentreTable(LONG i) {
    return std::lround(65536.0 * std::pow(2.0, -0.25) * std::cos(2.0 * i * M_PI / 180.0));
}
LONG ReductionTable(LONG i) {
    const double c = std::cos(2.0 * i * M_PI / 180.0);
    return std::lround(65536.0 * c * c / std::sqrt(2.0));
}

TEST_F(MixVoiceTest, PanSplitsFrontAndRearAndFeedsCentreAndBack) {
    ASSERT_EQ(CentreTable(0), 55109);
    ASSERT_EQ(CentreTable(44), 1923);
    ASSERT_EQ(ReductionTable(0), 46341);
    ASSERT_EQ(ReductionTable(44), 56);
    CMixBus* bus3D = MakeBus(44100, 8, CMixBus::k3D);
    const ULONG keep0 = (65536 - ((46341ULL * 46341) >> 16));  // fronts x 0.5 straight ahead
    struct Case {
        const char* name;
        ULONG panMode;
        ULONG code;
        LONG azimuth, elevation;
        ULONG gl, gr, fs, rs;
        ULONG expected[8];  // FL FR RL RR C sixth BL BR
    };
    const ULONG centre0 = static_cast<ULONG>((((55109ULL * 30000) >> 16) * 55109 >> 16) * 100 >> 7);
    const ULONG back10 = static_cast<ULONG>(
        ((((static_cast<ULONGLONG>(CentreTable(10)) * 20000) >> 16) * 55109) >> 17) / 2);
    const ULONG back0 = static_cast<ULONG>(((((55109ULL * 20000) >> 16) * 55109) >> 17) / 2);
    const ULONG rearKeep10 =
        static_cast<ULONG>(65536 - ((static_cast<ULONGLONG>(ReductionTable(10)) * 46341) >> 16));
    const Case cases[] = {
        {"split at 180 is half and half",
         1,
         4,
         180,
         0,
         40000,
         40000,
         65536,
         65536,
         {20000, 20000, 20000, 20000, 0, 0, 0, 0}},
        {"split at -180",
         1,
         4,
         -180,
         0,
         40000,
         40000,
         65536,
         65536,
         {20000, 20000, 20000, 20000, 0, 0, 0, 0}},
        {"split at 90 keeps the right",
         1,
         4,
         90,
         0,
         40000,
         40000,
         65536,
         32768,
         {0, 40000, 0, 20000, 0, 0, 0, 0}},
        {"split at -60 keeps the left",
         1,
         4,
         -60,
         0,
         40000,
         40000,
         65536,
         0,
         {40000, 0, 0, 0, 0, 0, 0, 0}},
        {"no split passes the volumes",
         0,
         4,
         90,
         0,
         40000,
         10000,
         32768,
         65536,
         {20000, 5000, 40000, 10000, 0, 0, 0, 0}},
        {"straight ahead on six outputs",
         1,
         6,
         0,
         0,
         60000,
         60000,
         65536,
         0,
         {static_cast<ULONG>((30000ULL * keep0) >> 16),
          static_cast<ULONG>((30000ULL * keep0) >> 16), 0, 0, centre0, 0, 0, 0}},
        {"behind on eight outputs",
         0,
         7,
         -170,
         0,
         20000,
         20000,
         65536,
         65536,
         {20000, 20000, static_cast<ULONG>((20000ULL * rearKeep10) >> 16),
          static_cast<ULONG>((20000ULL * rearKeep10) >> 16), 0, 0, back10, back10}},
        {"above the cone gets no centre",
         0,
         6,
         0,
         60,
         20000,
         20000,
         65536,
         0,
         {20000, 20000, 0, 0, 0, 0, 0, 0}},
        {"loud centre is clamped",
         0,
         6,
         0,
         0,
         65535,
         65535,
         4 * 65536,
         0,
         {static_cast<ULONG>((262140ULL * keep0) >> 16),
          static_cast<ULONG>((262140ULL * keep0) >> 16), 0, 0, 32767, 0, 0, 0}},
        {"huge gains stay in range",
         0,
         6,
         0,
         0,
         65535,
         65535,
         0xFFFFFFFF,
         0,
         {static_cast<ULONG>((((65535ULL * 0xFFFFFFFF) >> 16) * keep0) >> 16),
          static_cast<ULONG>((((65535ULL * 0xFFFFFFFF) >> 16) * keep0) >> 16), 0, 0, 32767, 0, 0,
          0}},
        // Treated as 180: straight behind, rears reduced by R[0] x R[0].
        {"a turn past 180 is brought into range",
         0,
         7,
         1000,
         0,
         20000,
         20000,
         65536,
         65536,
         {20000, 20000, static_cast<ULONG>((20000ULL * keep0) >> 16),
          static_cast<ULONG>((20000ULL * keep0) >> 16), 0, 0, back0, back0}},
    };
    DspParameterBlock* block = Impl()->GetParameterBlock();
    for (const auto& c : cases) {
        block->PutWord(DspParameterBlock::k3DPanMode, c.panMode);
        CMixVoice* voice = AddVoice(bus3D, 1, 44100, 1, c.code);
        ASSERT_NE(voice, nullptr) << c.name;
        ASSERT_EQ(
            voice->Voice3D()->Set3DPan(c.azimuth, c.elevation, 3, 200, c.gl, c.gr, c.fs, c.rs), 0);
        const ULONG* v = voice->GetPendingVolumes();
        for (int s = 0; s < 8; ++s)
            EXPECT_EQ(v[s], c.expected[s]) << c.name << " slot " << s;
        EXPECT_EQ(voice->GetPendingDelays()[0], 3u) << c.name;
        EXPECT_EQ(voice->GetPendingDelays()[1], 64u) << c.name;  // beyond the history: clamped
    }
    block->PutWord(DspParameterBlock::k3DPanMode, 1);
}

// A 3D voice places a mono signal by two ear delays and four gains; the centre and back feeds
// sit 32 samples behind at 44.1 kHz.
TEST_F(MixVoiceTest, ThreeDVoiceDelaysEachEarAndFeedsCentreAndBack) {
    CMixBus* bus3D = MakeBus(44100, 8, CMixBus::k3D);
    CTestBufferDataSource* source = nullptr;
    CMixVoice* voice = AddUnsplit3DVoice(bus3D, 7, &source);
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->GetOutputCount(), 8u);
    std::vector<ULONGLONG> impulses = {0, 127};
    source->signal = [&](ULONG, ULONGLONG n) {
        return std::find(impulses.begin(), impulses.end(), n) != impulses.end() ? 1000.0f : 0.0f;
    };
    voice->Voice3D()->Set3DPan(100, 0, 29, 0, 40000, 20000, 65536, 32768);
    voice->Control()->Start();
    Pairs out;
    // The plain pass is not a 3D voice's.
    voice->Process4(out.triples[0], out.triples[1], out.triples[2], out.triples[3], 128, 4);
    EXPECT_EQ(source->reads, 0u);
    voice->Process4(out.triples[0], out.triples[1], out.triples[2], out.triples[3], 128, 1);
    const float k = 1000.0f / 65536.0f;
    EXPECT_FLOAT_EQ(out.Channel(0)[29], 40000 * k);  // left ear late
    EXPECT_EQ(out.Channel(0)[0], 0.0f);
    EXPECT_FLOAT_EQ(out.Channel(1)[0], 20000 * k);
    EXPECT_FLOAT_EQ(out.Channel(4)[29], 20000 * k);  // rear left
    EXPECT_FLOAT_EQ(out.Channel(5)[0], 10000 * k);
    EXPECT_EQ(out.Channel(2)[32], 0.0f);  // outside the cone: no centre, opened silent
    EXPECT_EQ(out.Channel(3)[32], 0.0f);
    for (ULONG f : out.flags)
        EXPECT_EQ(f, 1u);
    // The impulse at the end of the block reaches the left ear through the history.
    Pairs next;
    voice->Process4(next.triples[0], next.triples[1], next.triples[2], next.triples[3], 128, 1);
    EXPECT_FLOAT_EQ(next.Channel(0)[28], 40000 * k);
    EXPECT_EQ(next.Channel(1)[0], 0.0f);

    // Stop forgets the history: after a restart nothing of the old block comes back.
    impulses = {255};
    voice->Control()->Stop();
    voice->Control()->Start();
    Pairs restarted;
    voice->Process4(restarted.triples[0], restarted.triples[1], restarted.triples[2],
                    restarted.triples[3], 128, 1);
    for (ULONG t = 0; t < 128; ++t)
        ASSERT_EQ(restarted.Channel(0)[t], 0.0f) << t;

    // Straight ahead the centre takes its share 32 samples late; straight behind the back pair.
    impulses = {384, 512};
    voice->Voice3D()->Set3DPan(0, 0, 0, 0, 40000, 40000, 65536, 0);
    voice->Voice3D()->Set3DPan(0, 0, 0, 0, 40000, 40000, 65536, 0);
    Pairs ahead;
    voice->Process4(ahead.triples[0], ahead.triples[1], ahead.triples[2], ahead.triples[3], 128, 1);
    EXPECT_FLOAT_EQ(ahead.Channel(2)[32], voice->GetVolumes()[4] * k);
    EXPECT_GT(voice->GetVolumes()[4], 0u);
    EXPECT_EQ(ahead.Channel(3)[32], 0.0f);
    voice->Voice3D()->Set3DPan(180, 0, 0, 0, 40000, 40000, 65536, 65536);
    Pairs behind;
    voice->Process4(behind.triples[0], behind.triples[1], behind.triples[2], behind.triples[3], 128,
                    1);
    EXPECT_GT(voice->GetVolumes()[6], 0u);
    EXPECT_FLOAT_EQ(behind.Channel(6)[32], voice->GetVolumes()[6] * k);
    EXPECT_FLOAT_EQ(behind.Channel(7)[32], behind.Channel(6)[32]);
}

// A move of a 3D source cross-fades from the old gains and delays to the new ones; a constant
// signal shows the gain path without the delay.
TEST_F(MixVoiceTest, ThreeDChangesCrossFadeAndSilenceIsSkipped) {
    CMixBus* bus3D = MakeBus(44100, 2, CMixBus::k3D);
    CTestBufferDataSource* source = nullptr;
    CMixVoice* voice = AddUnsplit3DVoice(bus3D, 4, &source);
    source->constant = {1000};
    voice->Voice3D()->Set3DPan(90, 0, 0, 0, 65536, 65536, 65536, 0);
    voice->Control()->Start();
    Pairs first;
    voice->Process1(first.triples[0], 128, 1);
    EXPECT_FLOAT_EQ(first.Channel(0)[0], 1000.0f);
    voice->Voice3D()->Set3DPan(90, 0, 10, 0, 16384, 65536, 65536, 0);
    EXPECT_EQ(voice->GetUpdateState(), 2u);
    Pairs out;
    voice->Process1(out.triples[0], 128, 1);
    const float* y = out.Channel(0);
    EXPECT_FLOAT_EQ(y[0], 1000.0f);
    for (ULONG t = 1; t < 128; ++t)
        ASSERT_LE(y[t] - y[t - 1], 1e-3f) << t;
    for (ULONG t = 1; t < 128; ++t)
        ASSERT_LE(y[t - 1] - y[t], 750.0f * 2 / 128 + 1e-3f) << t;
    for (ULONG t = 64; t < 128; ++t)
        ASSERT_FLOAT_EQ(y[t], 250.0f) << t;
    EXPECT_EQ(voice->GetCurrentRecord().leftDelay, 10u);
    // Both records silent: nothing is written and the pair stays as the others left it.
    voice->Voice3D()->Set3DPan(90, 0, 10, 0, 0, 0, 65536, 0);
    Pairs quiet;
    voice->Process1(quiet.triples[0], 128, 1);  // fades 250 down to silence
    EXPECT_EQ(quiet.flags[0], 1u);
    EXPECT_NEAR(quiet.Channel(0)[64], 0.0f, 1e-3f);
    Pairs silent;
    voice->Process1(silent.triples[0], 128, 1);
    EXPECT_EQ(silent.flags[0], 0u);
    EXPECT_EQ(silent.Channel(0)[0], -7.0f);
}

// Voices inside the render tick's passes: a 44.1 kHz stereo source reaches a 48 kHz main bus
// through the group's converter at its level, and a 3D source is placed on the 3D bus.
TEST_F(MixVoiceTest, VoicesRunInsideTheirBusPasses) {
    CMixBus* main = MakeBus(48000, 2, CMixBus::kMain);
    CMixBus* bus3D = MakeBus(44100, 2, CMixBus::k3D);
    for (CMixBus* bus : {main, bus3D})
        bus->ConnectOutput(new CTestBusConsumer);
    CTestBufferDataSource* stereoSource = nullptr;
    CMixVoice* plain = AddVoice(main, 2, 44100, 0, 4, &stereoSource);
    stereoSource->constant = {1000.0f, -2000.0f};
    CTestBufferDataSource* monoSource = nullptr;
    CMixVoice* placed = AddVoice(bus3D, 1, 44100, 1, 4, &monoSource);
    monoSource->constant = {800.0f};
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(placed, nullptr);
    plain->Control()->SetChannelVolume(-1, 65536);
    placed->Voice3D()->Set3DPan(-90, 0, 0, 20, 65536, 65536, 32768, 0);  // hard left, half level
    plain->Control()->Start();
    placed->Control()->Start();
    std::vector<float> left(512), right(512);
    float* buffers[8] = {left.data(), right.data()};
    std::vector<float> scratch[6];
    for (int c = 0; c < 6; ++c) {
        scratch[c].assign(512, 0.0f);
        buffers[2 + c] = scratch[c].data();
    }
    for (int block = 0; block < 20; ++block) {
        main->Run(CMixBus::kPassMainVoices, 128);
        main->Run(CMixBus::kPassMainNodes, 128);
        main->Read6(buffers, 128);
    }
    for (ULONG t = 0; t < 128; ++t) {
        ASSERT_NEAR(left[t], 1000.0f, 1.0f) << t;
        ASSERT_NEAR(right[t], -2000.0f, 2.0f) << t;
    }
    EXPECT_GT(stereoSource->reads, 0u);
    EXPECT_EQ(monoSource->reads, 0u);  // the main bus runs no 3D pass
    // A stopped voice switches its connection off: the group no longer asks it for data.
    plain->Control()->Stop();
    const ULONG readsWhenStopped = stereoSource->reads;
    main->Run(CMixBus::kPassMainVoices, 128);
    main->Run(CMixBus::kPassMainNodes, 128);
    EXPECT_EQ(stereoSource->reads, readsWhenStopped);
    EXPECT_EQ(plain->IsPlaying(), 0u);
    bus3D->Run(CMixBus::kPass3D, 128);
    bus3D->ReadStereo(left.data(), right.data(), 128);
    EXPECT_EQ(monoSource->reads, 1u);
    EXPECT_FLOAT_EQ(left[50], 400.0f);
    EXPECT_NEAR(right[50], 0.0f, 1e-3f);
}

}  // namespace
