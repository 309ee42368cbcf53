#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/graph/rate_group_module.h"
#include "driver/engine/testing/engine_fixture.h"
#include "driver/engine/testing/enhance_standins.h"
#include "driver/engine/testing/mix_voice_doubles.h"
#include "driver/engine/testing/pair_producer.h"

namespace {

// A producer of one rate: writes a constant into every pair it is handed.
using CTestProducer = CTestPairProducer;

using CTestConsumer = CTestBusConsumer;

class MixBusTest : public EngineFixture {
protected:
    void SetUp() override {
        EngineFixture::SetUp();
        ConfigureLikeMiniport();
        ASSERT_EQ(engine->SetOutputFormat(4, 48000), S_OK);  // closed: sets the rates only
        for (auto& b : buffers)
            b.assign(512, -1.0f);
        for (int i = 0; i < 8; ++i)
            pointers[i] = buffers[i].data();
    }
    void TearDown() override {
        for (CDspUnknown* object : held)
            object->NonDelegatingRelease();
        EngineFixture::TearDown();
    }
    CMixBus* MakeBus(ULONG rate, ULONG channels, ULONG kind) {
        auto* bus = new CMixBus;
        EXPECT_EQ(bus->Init(Impl(), rate, channels, 0, kind), 0);
        held.push_back(bus);
        consumer = new CTestConsumer;
        bus->ConnectOutput(consumer);
        return bus;
    }
    CTestProducer* Attach(CMixBus* bus, ULONG rate, float value) {
        auto* producer = new CTestProducer(value);
        producer->NonDelegatingAddRef();
        EXPECT_EQ(bus->ConnectToGroup(producer, rate, CConnectionModule::kVoice,
                                      CConnectionModule::kWide),
                  0);
        held.insert(held.begin(), producer);  // released before the bus
        return producer;
    }
    // One block as the render tick runs the main bus.
    void Block(CMixBus* bus) {
        bus->Run(CMixBus::kPassMainVoices, 128);
        bus->Run(CMixBus::kPassMainNodes, 128);
        bus->Read8(pointers, 128);
    }
    std::vector<float> buffers[8];
    float* pointers[8];
    std::vector<CDspUnknown*> held;
    CTestConsumer* consumer = nullptr;
};

TEST_F(MixBusTest, FortyFourOneIntoFortyEightKeepsRateAndLevel) {
    CMixBus* bus = MakeBus(48000, 2, CMixBus::kMain);
    CTestProducer* producer = Attach(bus, 44100, 1000.0f);
    producer->Start();
    ULONGLONG in = 0;
    const int blocks = 147 * 4;
    for (int i = 0; i < blocks; ++i) {
        Block(bus);
        if (i > 10) {
            EXPECT_NEAR(buffers[0][0], 1000.0f, 1.0f) << i;
            EXPECT_NEAR(buffers[1][127], 1000.0f, 1.0f) << i;
        }
    }
    in = producer->framesAsked;
    // 160 outputs for every 147 inputs: 128 x blocks outputs took about 117.6 x blocks inputs.
    EXPECT_NEAR(static_cast<double>(in), 128.0 * blocks * 147 / 160, 128.0);
    EXPECT_EQ(consumer->services, static_cast<ULONG>(blocks));
}

TEST_F(MixBusTest, SilentGroupKeepsConverterTimingAndClearsOnce) {
    CMixBus* bus = MakeBus(48000, 2, CMixBus::kMain);
    CTestProducer* producer = Attach(bus, 44100, 500.0f);
    std::vector<ULONG> silentFrames;
    for (int i = 0; i < 40; ++i) {
        silentFrames.push_back(bus->Frames44(128));
        Block(bus);
        EXPECT_EQ(buffers[0][5], 0.0f);
    }
    // A producer whose connection is inactive is never asked for data.
    EXPECT_EQ(producer->calls, 0u);
    // The same feed pattern with sound: silence moved the converter exactly as sound does.
    CMixBus* other = MakeBus(48000, 2, CMixBus::kMain);
    CTestProducer* loud = Attach(other, 44100, 500.0f);
    loud->Start();
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(other->Frames44(128), silentFrames[i]) << i;
        Block(other);
    }
    // Stopped: after the converter's tail the output is exactly zero and stays so.
    loud->Stop();
    for (int i = 0; i < 4; ++i)
        Block(other);
    for (int i = 0; i < 4; ++i) {
        Block(other);
        for (ULONG f = 0; f < 128; ++f)
            ASSERT_EQ(buffers[0][f], 0.0f) << i << " " << f;
    }
}

TEST_F(MixBusTest, SameRateProducerStopsWithoutStaleSamples) {
    CMixBus* bus = MakeBus(48000, 8, CMixBus::kMain);
    CTestProducer* producer = Attach(bus, 48000, 250.0f);
    producer->Start();
    Block(bus);
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(buffers[c][100], 250.0f) << c;
    producer->Stop();
    Block(bus);
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(buffers[c][100], 0.0f) << c;
}

struct StepCase {
    ULONG busRate;
    ULONG sourceRate;
    ULONG kind;
};

TEST_F(MixBusTest, HalfBandStepsCarryLowerAndHigherRatesAtUnityGain) {
    const StepCase cases[] = {
        {44100, 22050, CMixBus::k3D},  // one up step
        {44100, 11025, CMixBus::k3D},  // two up steps
        {48000, 96000, CMixBus::kMain},     {48000, 192000, CMixBus::kMain},
        {96000, 48000, CMixBus::kHighRate}, {192000, 48000, CMixBus::kHighRate},
        {44100, 48000, CMixBus::kMain},
    };
    for (const auto& c : cases) {
        CMixBus* bus = MakeBus(c.busRate, 2, c.kind);
        CTestProducer* producer = Attach(bus, c.sourceRate, 800.0f);
        producer->Start();
        for (int i = 0; i < 30; ++i) {
            if (c.kind == CMixBus::kMain) {
                bus->Run(CMixBus::kPassMainVoices, 128);
                bus->Run(CMixBus::kPassMainNodes, 128);
            } else {
                bus->Run(c.kind == CMixBus::k3D ? CMixBus::kPass3D : CMixBus::kPassFeeding, 128);
            }
            bus->ReadStereo(pointers[0], pointers[1], 512);
        }
        const ULONG homeFrames = bus->GetModule(c.busRate, 0)->GetFrames();
        ASSERT_GT(homeFrames, 0u) << c.busRate << " " << c.sourceRate;
        for (ULONG f = 0; f < homeFrames; ++f) {
            ASSERT_NEAR(buffers[0][f], 800.0f, 1.0f)
                << c.busRate << " " << c.sourceRate << " " << f;
        }
    }
}

TEST_F(MixBusTest, RoomEndsAtTheBusLengthAndGroupsFollowTheKind) {
    CMixBus* bus = MakeBus(48000, 8, CMixBus::kMain);
    consumer->position = 1439;
    EXPECT_EQ(bus->HasRoom(128), 1u);
    consumer->position = 1440;  // 30 ms at 48 kHz, space or not
    EXPECT_EQ(bus->HasRoom(128), 0u);
    consumer->position = 0;
    consumer->space = 0;
    EXPECT_EQ(bus->HasRoom(128), 0u);

    CMixBus* bus3D = MakeBus(44100, 8, CMixBus::k3D);
    EXPECT_EQ(bus3D->GetGroupCount(), 3u);
    EXPECT_EQ(bus3D->Frames48(128), 0u);
    EXPECT_EQ(bus3D->Frames44(128), 128u);
    EXPECT_EQ(bus3D->GetModule(48000, 0), nullptr);
    // A source rate without a group cannot join.
    CTestProducer* producer = new CTestProducer(1.0f);
    producer->NonDelegatingAddRef();
    EXPECT_EQ(
        bus3D->ConnectToGroup(producer, 48000, CConnectionModule::kVoice, CConnectionModule::kWide),
        DSPERR_BADFORMAT);
    producer->NonDelegatingRelease();

    // Block sizes per group rate.
    struct Block {
        ULONG rate;
        ULONG block;
    };
    const Block blocks[] = {{11025, 32},  {22050, 64},  {44100, 128},
                            {48000, 256}, {96000, 512}, {192000, 1024}};
    for (const auto& b : blocks)
        EXPECT_EQ(bus->GetModule(b.rate, 0)->GetBlock(), b.block) << b.rate;
}

TEST_F(MixBusTest, PairTransfersFollowTheEngineOrder) {
    CMixBus* bus = MakeBus(48000, 8, CMixBus::kMain);
    // Write a distinct value into each slot through a producer of the bus's own rate.
    CTestProducer* producer = Attach(bus, 48000, 1.0f);
    producer->Start();
    bus->Run(CMixBus::kPassMainVoices, 128);
    bus->GetModule(48000, 1)->Left()[0] = 2.0f;  // surround
    bus->GetModule(48000, 2)->Left()[0] = 3.0f;  // centre/LFE
    bus->GetModule(48000, 3)->Left()[0] = 4.0f;  // back
    ULONG flags[4] = {0, 0, 0, 0};
    std::vector<float> out[8];
    for (auto& o : out)
        o.assign(256, 0.0f);
    DspBufferTriple t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = {out[2 * i].data(), out[2 * i + 1].data(), &flags[i]};
    bus->Process4(t[0], t[1], t[2], t[3], 128, 0);
    EXPECT_EQ(out[0][0], 1.0f);  // A: front
    EXPECT_EQ(out[2][0], 3.0f);  // B: centre/LFE
    EXPECT_EQ(out[4][0], 2.0f);  // C: surround
    EXPECT_EQ(out[6][0], 4.0f);  // D: back
    for (ULONG f : flags)
        EXPECT_EQ(f, 1u);
    // A second transfer adds into pairs whose flag is set.
    bus->Process1(t[0], 128, 0);
    EXPECT_EQ(out[0][0], 2.0f);
    // The reads deliver the engine order front, surround, centre/LFE, back.
    bus->Read8(pointers, 128);
    EXPECT_EQ(buffers[0][0], 1.0f);
    EXPECT_EQ(buffers[2][0], 2.0f);
    EXPECT_EQ(buffers[4][0], 3.0f);
    EXPECT_EQ(buffers[6][0], 4.0f);
}

TEST_F(MixBusTest, FocusRaisesTheThreeDBusAndScalesTheCentre) {
    DspParameterBlock* block = Impl()->GetParameterBlock();
    CMixBus* bus3D = MakeBus(44100, 8, CMixBus::k3D);
    CTestProducer* producer = Attach(bus3D, 44100, 2.0f);
    producer->Start();
    block->PutWord(DspParameterBlock::kFocusOn, 1);
    block->PutLong(DspParameterBlock::kFocusLevel,
                   2000);  // +20 dB inside the cone: x 10 on the centre
    bus3D->Run(CMixBus::kPass3D, 128);
    ULONG flags[4] = {};
    std::vector<float> out[8];
    for (auto& o : out)
        o.assign(256, 0.0f);
    DspBufferTriple t[4];
    for (int i = 0; i < 4; ++i)
        t[i] = {out[2 * i].data(), out[2 * i + 1].data(), &flags[i]};
    bus3D->Process4(t[0], t[1], t[2], t[3], 128, 0);
    // The 3D pass carries no focus gain; the bus output is raised by 20 dB while focus is on.
    EXPECT_FLOAT_EQ(out[0][3], 20.0f);
    EXPECT_FLOAT_EQ(out[2][3], 20.0f);
    block->PutWord(DspParameterBlock::kFocusOn, 0);
    flags[0] = 0;
    bus3D->Process1(t[0], 128, 0);
    EXPECT_FLOAT_EQ(out[0][3], 2.0f);

    // The plain pass scales the centre channel (left of the centre/LFE pair) by the focus level.
    CMixBus* main = MakeBus(48000, 8, CMixBus::kMain);
    CTestProducer* plain = Attach(main, 48000, 3.0f);
    plain->Start();
    block->PutWord(DspParameterBlock::kFocusOn, 1);
    main->Run(CMixBus::kPassMainVoices, 128);
    EXPECT_NEAR(main->GetModule(48000, 2)->Left()[7], 30.0f, 1e-4);
    EXPECT_FLOAT_EQ(main->GetModule(48000, 2)->Right()[7], 3.0f);
    EXPECT_FLOAT_EQ(main->GetModule(48000, 0)->Left()[7], 3.0f);
    // A new level takes effect from the next pass, and each pass gives the same float as the
    // level's power of ten worked out anew.
    for (LONG level : {-600L, -600L, 1250L, 0L}) {
        block->PutLong(DspParameterBlock::kFocusLevel, level);
        main->Run(CMixBus::kPassMainVoices, 128);
        EXPECT_EQ(main->GetModule(48000, 2)->Left()[7],
                  3.0f * std::pow(10.0f, static_cast<float>(level) / 100.0f / 20.0f))
            << level;
    }
    block->PutWord(DspParameterBlock::kFocusOn, 0);
}

TEST_F(MixBusTest, PostFilterFollowsTheSpeakerCodeAndThePanModeWord) {
    DspParameterBlock* block = Impl()->GetParameterBlock();
    CMixBus* bus3D = MakeBus(44100, 2, CMixBus::k3D);
    CTestProducer* producer = Attach(bus3D, 44100, 0.0f);
    producer->Start();
    // The pan-mode word is set in this system, so the filter stays off and a pair passes as is.
    bus3D->ApplySpeakerConfig();
    producer->m_value = 100.0f;
    bus3D->Run(CMixBus::kPass3D, 128);
    bus3D->ReadStereo(pointers[0], pointers[1], 128);
    EXPECT_FLOAT_EQ(buffers[1][20], 100.0f);
    // With the word clear, stereo speakers get the inverted, low-passed cross-feed.
    block->PutWord(DspParameterBlock::k3DPanMode, 0);
    bus3D->ApplySpeakerConfig();
    bus3D->Run(CMixBus::kPass3D, 128);
    bus3D->ReadStereo(pointers[0], pointers[1], 128);
    EXPECT_LT(buffers[1][60], 100.0f);
    EXPECT_GT(buffers[1][60], 50.0f);
    // Headphones switch it off again.
    block->PutWord(DspParameterBlock::kSpeakerCode, 1);
    engine->SetSpeakerConfig(1);  // closed engine: the code only
    bus3D->ApplySpeakerConfig();
    bus3D->Run(CMixBus::kPass3D, 128);
    bus3D->ReadStereo(pointers[0], pointers[1], 128);
    EXPECT_FLOAT_EQ(buffers[1][60], 100.0f);
    block->PutWord(DspParameterBlock::k3DPanMode, 1);
}

}  // namespace

namespace {

// Voice clarity switched on for a stereo bus: four passes let the dry mix through while the stage
// fills its block delay, the fifth cross-fades, then the processed mix passes. The stand-in stage
// passes its input one processing block late, so without the hand-over the first passes would
// drop to silence; with it a steady mix stays steady through switching on and off.
TEST_F(MixBusTest, VoiceClarityHandOverHidesTheStageDelay) {
    ResetEnhanceStandInLog();
    CMixBus* bus = MakeBus(48000, 2, CMixBus::kStereo);
    CTestProducer* producer = Attach(bus, 48000, 250.0f);
    producer->Start();
    DspParameterBlock* block = Impl()->GetParameterBlock();
    auto pass = [&] {
        bus->Run(CMixBus::kPassFeeding, 128);
        CRateGroupModule* home = bus->GetModule(48000, 0);
        float worst = 0.0f;
        for (ULONG i = 0; i < 128; ++i) {
            worst = std::max(worst, std::abs(home->Left()[i] - 250.0f));
            worst = std::max(worst, std::abs(home->Right()[i] - 250.0f));
        }
        return worst;
    };
    EXPECT_LT(pass(), 1e-3f);
    block->PutWord(DspParameterBlock::kVoiceClarityOn, 1);
    block->PutWord(DspParameterBlock::kVoiceClarityLevel, 7);
    for (int i = 0; i < 10; ++i)
        EXPECT_LT(pass(), 1e-3f) << "pass " << i;
    EXPECT_EQ(g_enhanceStandInLog.voiceClarityProcessCalls, 10);
    block->PutWord(DspParameterBlock::kVoiceClarityOn, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_LT(pass(), 1e-3f) << "after " << i;
    EXPECT_EQ(g_enhanceStandInLog.voiceClarityProcessCalls, 10);
    // The enhancer runs behind it with its own hand-over over the same dry copy.
    block->PutWord(DspParameterBlock::kClarivexOn, 1);
    for (int i = 0; i < 6; ++i)
        EXPECT_LT(pass(), 1e-3f) << "enhancer " << i;
    EXPECT_EQ(g_enhanceStandInLog.enhancerProcessCalls, 6);
}

// A bus with no source hands its consumer nothing: the destination's fill flag and samples stay
// as they were and the enhancement stages do not run. It gives again as soon as a producer
// plays, and a 44.1 kHz producer that stops is heard to the end of its converter's queue before
// the bus has nothing again.
TEST_F(MixBusTest, BusWithNoSourceHandsOutNothing) {
    ResetEnhanceStandInLog();
    DspParameterBlock* block = Impl()->GetParameterBlock();
    block->PutWord(DspParameterBlock::kVoiceClarityOn, 1);
    block->PutWord(DspParameterBlock::kClarivexOn, 1);
    CMixBus* bus = MakeBus(48000, 2, CMixBus::kStereo);
    CTestProducer* producer = Attach(bus, 44100, 300.0f);
    std::vector<float> left(128), right(128);
    // One pass and the pull of the bus's consumer; whether the pull filled the pair.
    auto pull = [&](ULONG flag) {
        bus->Run(CMixBus::kPassFeeding, 128);
        std::fill(left.begin(), left.end(), 7.0f);
        std::fill(right.begin(), right.end(), 7.0f);
        bus->Process1({left.data(), right.data(), &flag}, 128, 0);
        return flag;
    };
    for (ULONG flag : {0u, 1u}) {
        EXPECT_EQ(pull(flag), flag) << "an inactive producer gives nothing";
        EXPECT_EQ(left[100], 7.0f);
        EXPECT_EQ(right[0], 7.0f);
    }
    EXPECT_EQ(g_enhanceStandInLog.voiceClarityProcessCalls, 0);
    EXPECT_EQ(g_enhanceStandInLog.enhancerProcessCalls, 0);
    producer->Start();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(pull(0), 1u) << "playing, pass " << i;
    EXPECT_EQ(g_enhanceStandInLog.voiceClarityProcessCalls, 12);
    EXPECT_EQ(g_enhanceStandInLog.enhancerProcessCalls, 12);
    producer->Stop();
    // The converter's history and queue still carry the end of the sound for a pass or two.
    int giving = 0;
    while (pull(0) != 0 && giving < 8)
        ++giving;
    EXPECT_GE(giving, 1);
    EXPECT_LT(giving, 8);
    const int stageCalls = g_enhanceStandInLog.voiceClarityProcessCalls;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(pull(0), 0u) << "stopped, pass " << i;
        EXPECT_EQ(left[5], 7.0f);
    }
    EXPECT_EQ(g_enhanceStandInLog.voiceClarityProcessCalls, stageCalls);
}

}  // namespace
