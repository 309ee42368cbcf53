#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/mix_voice.h"
#include "driver/engine/parameter_block.h"
#include "driver/engine/tests/engine_fixture.h"
#include "driver/engine/tests/mix_voice_doubles.h"
#include "driver/engine/tests/slot_order.h"

namespace {

TEST(MixVoiceTables, VoiceAndSourceInterfacesKeepTheirPositions) {
    struct Case { std::ptrdiff_t slot; std::ptrdiff_t expected; };
    const Case cases[] = {
        {SlotOf(&IDspVolumeControl::IsSpaceAvailable), 12}, {SlotOf(&IDspVolumeControl::SetChannelVolume), 13},
        {SlotOf(&IDspBufferDataSource::ReadData), 3},       {SlotOf(&IDspBufferDataSource::SetSink), 4},
        {SlotOf(&IDspBufferDataSource::ReadStereo), 8},     {SlotOf(&IDspBufferDataSource::DataSourceReserved10), 10},
        {SlotOf(&IMixVoice3D::Set3DPan), 3},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].slot, cases[i].expected) << "row " << i;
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
        for (CTestBufferDataSource* s : sources) s->NonDelegatingRelease();
        for (CMixBus* b : buses) b->NonDelegatingRelease();
        EngineFixture::TearDown();
    }
    CMixBus* MakeBus(ULONG rate, ULONG channels, ULONG kind) {
        auto* bus = new CMixBus;
        EXPECT_EQ(bus->Init(Impl(), rate, channels, 0, kind), 0);
        buses.push_back(bus);
        // Reset of the groups fills the voices' fade ramps; it runs on the first start of block.
        bus->Run(1, 128);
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
                        CTestBufferDataSource** sourceOut = nullptr) {
        CTestBufferDataSource* source = MakeSource(channels);
        if (sourceOut != nullptr) *sourceOut = source;
        const WAVEFORMATEX format = Format(channels, rate, 32);
        IDspVolumeControl* control = nullptr;
        if (bus->AddSource(&control, source, &format, nullptr, is3D, code) != 0) return nullptr;
        EXPECT_EQ(static_cast<IUnknown*>(control), source->Sink());
        return static_cast<CMixVoice*>(control);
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
        for (auto& b : buffers) b.assign(1024, -7.0f);  // stale content a pair must not keep
        for (int p = 0; p < 4; ++p) triples[p] = {buffers[2 * p].data(), buffers[2 * p + 1].data(), &flags[p]};
    }
    std::vector<float> buffers[8];
    ULONG flags[4] = {};
    DspBufferTriple triples[4];
    float* Channel(int c) { return buffers[c].data(); }
};

TEST_F(MixVoiceTest, AddSourceChecksTheFormatAndTheBusKeepsNothingOnFailure) {
    CMixBus* main = MakeBus(48000, 8, CMixBus::kMain);
    CMixBus* bus3D = MakeBus(44100, 8, CMixBus::k3D);
    struct Case { CMixBus* bus; ULONG channels; ULONG rate; ULONG bits; HRESULT expected; };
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
    struct Case { CMixBus* bus; ULONG channels; ULONG code; ULONG expected; };
    const Case cases[] = {
        {main, 6, 4, 6}, {main, 2, 7, 2}, {stereo, 6, 7, 2},
        {bus3D, 1, 1, 2}, {bus3D, 1, 3, 4}, {bus3D, 1, 5, 4}, {bus3D, 1, 19, 4},
        {bus3D, 1, 6, 6}, {bus3D, 1, 7, 8}, {bus3D, 1, 4, 2}, {bus3D, 1, 20, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bus->VoiceOutputCount(c.channels, c.code), c.expected) << c.channels << " " << c.code;
    }
    // Seven and eight output layouts fold to six on a six-channel engine.
    ASSERT_EQ(engine->SetChannelCount(6), S_OK);
    EXPECT_EQ(bus3D->VoiceOutputCount(1, 7), 6u);
}

TEST_F(MixVoiceTest, AnswersItsTablesOnly) {
    CMixBus* main = MakeBus(48000, 2, CMixBus::kMain);
    CMixVoice* voice = AddVoice(main, 2, 48000);
    ASSERT_NE(voice, nullptr);
    struct Case { const GUID* iid; void* expected; };
    const Case cases[] = {
        {&IID_IUnknown, voice->Control()},       {&IID_IDspNodeControl, voice->Control()},
        {&IID_IDspSoundBuffer, voice->Control()}, {&IID_IMixVoice3D, voice->Voice3D()},
        {&IID_IDspNode, nullptr},                 {&IID_IDspMixBus, nullptr},
    };
    for (const auto& c : cases) {
        PVOID out = reinterpret_cast<PVOID>(1);
        const HRESULT result = voice->Control()->QueryInterface(*c.iid, &out);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(result, c.expected != nullptr ? S_OK : E_NOINTERFACE);
        if (out != nullptr) static_cast<IUnknown*>(out)->Release();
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

}  // namespace
