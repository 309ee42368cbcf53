// The microphone voice effect: what each mode takes from the stored switches and presets, the
// listener properties that reach the voice's room only in the reverb mode, the one-block
// buffering of its three processing forms, and its creation by the engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "driver/effects/enhance/mic_voice_effect.h"
#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/voice_echo.h"
#include "driver/engine/context/environment_reverb.h"
#include "driver/engine/context/voice_room.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/voice_room_interface.h"
#include "driver/engine/testing/engine_doubles.h"
#include "driver/engine/testing/test_engine_context.h"
#include "platform/kernel/pool.h"

namespace {

constexpr LONG kDb = 65536;  // 1 dB in 16.16

bool SameEnvironment(const ReverbEnvironment& a, const ReverbEnvironment& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

class MicVoiceEffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        before = plat::TakePoolSnapshot();
        effect = new CMicVoiceEffect(&engine);
        ASSERT_NE(effect, nullptr);
        effect->NonDelegatingAddRef();
        ASSERT_EQ(effect->Init(), 0);
        ASSERT_NE(effect->GetRoom(), nullptr);
    }
    void TearDown() override {
        EXPECT_EQ(effect->NonDelegatingRelease(), 0u);
        EXPECT_EQ(plat::PoolLeakReport(before), "");
    }
    const IVoiceRoom& Room() const { return *effect->GetRoom(); }
    LONG Key() const { return effect->GetPitchShifter()->GetRequestedKey(); }
    ULONG EchoGain() const { return effect->GetVoiceEcho()->GetEchoGain(); }

    plat::PoolSnapshot before;
    CTestEngineContext engine{48000, 8, 0};
    CMicVoiceEffect* effect = nullptr;
};

TEST_F(MicVoiceEffectTest, StartsInTheAppliedEchoOnlyModeWithNothingActive) {
    EXPECT_EQ(effect->GetEffectMode(), CMicVoiceEffect::kEchoOnlyApplied);
    EXPECT_EQ(effect->GetRecordKind(), 2u);
    EXPECT_EQ(effect->IsPitchActive(), 0u);
    EXPECT_EQ(effect->IsEchoActive(), 0u);
    const Eax2ListenerRecord zero = {};
    EXPECT_EQ(std::memcmp(&effect->GetListenerRecord(), &zero, sizeof(zero)), 0);
    // The voice echo's room starts with the echo's own environment.
    EXPECT_TRUE(SameEnvironment(Room().GetEnvironment(), CVoiceEcho::kDefaultRoom));
}

TEST_F(MicVoiceEffectTest, MagicVoiceTakesThePresetsAndTheStoredSwitches) {
    // Stored in another mode, applied when magic voice is selected.
    EXPECT_EQ(effect->SetPitchPreset(2), 0);
    EXPECT_EQ(effect->SetEchoPreset(1), 0);
    EXPECT_EQ(effect->SetPitchEnable(1), 0);
    EXPECT_EQ(Key(), 0);
    EXPECT_EQ(effect->IsPitchActive(), 0u);
    EXPECT_EQ(effect->SetEffectMode(CMicVoiceEffect::kMagicVoiceMode, 0, 0), 0);
    EXPECT_EQ(Key(), 10);
    EXPECT_EQ(effect->IsPitchActive(), 1u);
    EXPECT_EQ(effect->IsEchoActive(), 0u);
    EXPECT_TRUE(SameEnvironment(Room().GetEnvironment(), CMicVoiceEffect::kEchoPresets[1]));
    EXPECT_EQ(EchoGain(), 16384u);

    // In the mode, each switch and preset applies at once.
    EXPECT_EQ(effect->SetEchoEnable(1), 0);
    EXPECT_EQ(effect->IsEchoActive(), 1u);
    for (ULONG p = 0; p < CMicVoiceEffect::kEchoPresetCount; ++p) {
        EXPECT_EQ(effect->SetEchoPreset(p), 0);
        EXPECT_TRUE(SameEnvironment(Room().GetEnvironment(), CMicVoiceEffect::kEchoPresets[p]))
            << p;
    }
    for (ULONG p = 0; p < CMicVoiceEffect::kPitchPresetCount; ++p) {
        EXPECT_EQ(effect->SetPitchPreset(p), 0);
        EXPECT_EQ(Key(), CMicVoiceEffect::kPitchPresets[p]) << p;
    }
    // Indexes past the tables take their last rows, never a row beyond.
    EXPECT_EQ(effect->SetEchoPreset(7), 0);
    EXPECT_EQ(effect->GetEchoPreset(), 2u);
    EXPECT_TRUE(SameEnvironment(Room().GetEnvironment(), CMicVoiceEffect::kEchoPresets[2]));
    EXPECT_EQ(effect->SetPitchPreset(0xFFFFFFFF), 0);
    EXPECT_EQ(effect->GetPitchPreset(), 4u);
    EXPECT_EQ(Key(), 5);
    EXPECT_EQ(effect->SetPitchEnable(0), 0);
    EXPECT_EQ(effect->IsPitchActive(), 0u);
    EXPECT_EQ(effect->IsEchoActive(), 1u);
}

TEST_F(MicVoiceEffectTest, EchoOnlyTakesTheUsersGain) {
    struct Case {
        LONG decibels;
        ULONG q14;
    };
    EXPECT_EQ(effect->SetEchoOnlyEnable(1), 0);  // mode 3: applied now
    EXPECT_EQ(effect->IsEchoActive(), 1u);
    EXPECT_EQ(effect->IsPitchActive(), 0u);
    EXPECT_TRUE(SameEnvironment(Room().GetEnvironment(), CMicVoiceEffect::kEchoOnlyRoom));
    for (const Case c : {Case{0, 16384}, Case{-6 * kDb, 8211}, Case{24 * kDb, 65535}}) {
        EXPECT_EQ(effect->SetEchoGain(c.decibels), 0);
        EXPECT_NEAR(effect->GetEchoGainQ14(), c.q14, 16u) << c.decibels;
        EXPECT_EQ(EchoGain(), effect->GetEchoGainQ14()) << c.decibels;
    }
    // In magic voice the gain is only stored; the echo keeps the preset's unity gain.
    EXPECT_EQ(effect->SetEffectMode(CMicVoiceEffect::kMagicVoiceMode, 0, 0), 0);
    EXPECT_EQ(EchoGain(), 16384u);
    EXPECT_EQ(effect->SetEchoGain(-6 * kDb), 0);
    EXPECT_EQ(EchoGain(), 16384u);
    // Mode 2 takes the switch but applies nothing; mode 3 applies the stored gain and room.
    EXPECT_EQ(effect->SetEffectMode(CMicVoiceEffect::kEchoOnlyMode, 0, 0), 0);
    EXPECT_EQ(EchoGain(), 16384u);
    EXPECT_EQ(effect->SetEchoOnlyEnable(0), 0);
    EXPECT_EQ(effect->IsEchoActive(), 0u);
    EXPECT_EQ(effect->SetEchoOnlyEnable(1), 0);
    EXPECT_EQ(effect->SetEffectMode(CMicVoiceEffect::kEchoOnlyApplied, 0, 0), 0);
    EXPECT_NEAR(EchoGain(), 8211u, 16u);
    EXPECT_TRUE(SameEnvironment(Room().GetEnvironment(), CMicVoiceEffect::kEchoOnlyRoom));
}

TEST_F(MicVoiceEffectTest, ListenerPropertiesReachTheRoomOnlyInReverbMode) {
    const LONG room = -2000;
    const float decay = 3.5f;
    const ULONG environment = 5;
    EXPECT_EQ(effect->SetEffectMode(CMicVoiceEffect::kMagicVoiceMode, 0, 0), 0);
    const Eax2ListenerRecord roomBefore = Room().GetListenerRecord();
    EXPECT_EQ(effect->SetRoom(&room), 0);
    EXPECT_EQ(effect->SetDecayTime(&decay), 0);
    EXPECT_EQ(effect->SetEnvironment(&environment), 0);
    EXPECT_EQ(effect->CommitDeferred(), 0);
    EXPECT_EQ(effect->Commit(), 0);
    EXPECT_EQ(effect->GetListenerRecord().Room, room);
    EXPECT_EQ(effect->GetListenerRecord().Environment, environment);
    EXPECT_EQ(std::memcmp(&Room().GetListenerRecord(), &roomBefore, sizeof(roomBefore)), 0);

    // Reverb mode loads the stored environment's preset into the room; enabling turns the echo
    // on at unity gain.
    EXPECT_EQ(effect->SetEffectMode(CMicVoiceEffect::kReverbMode, 0, 0), 0);
    EXPECT_EQ(Room().GetListenerRecord().Environment, environment);
    EXPECT_EQ(effect->IsEchoActive(), 0u);
    EXPECT_EQ(effect->SetEnable(1), 0);
    EXPECT_EQ(effect->IsEchoActive(), 1u);
    EXPECT_EQ(effect->IsPitchActive(), 0u);
    EXPECT_EQ(EchoGain(), 16384u);

    // Now every field goes through; a null value changes nothing.
    const LONG level = -321;
    const float number = 0.75f;
    const ULONG word = 0x20;  // no size scaling, so the size leaves the times alone
    EXPECT_EQ(effect->SetRoom(&level), 0);
    EXPECT_EQ(effect->SetRoomHF(&level), 0);
    EXPECT_EQ(effect->SetReflections(&level), 0);
    EXPECT_EQ(effect->SetReverb(&level), 0);
    EXPECT_EQ(effect->SetRoomRolloffFactor(&number), 0);
    EXPECT_EQ(effect->SetDecayTime(&number), 0);
    EXPECT_EQ(effect->SetDecayHFRatio(&number), 0);
    EXPECT_EQ(effect->SetReflectionsDelay(&number), 0);
    EXPECT_EQ(effect->SetReverbDelay(&number), 0);
    EXPECT_EQ(effect->SetEnvironmentDiffusion(&number), 0);
    EXPECT_EQ(effect->SetAirAbsorptionHF(&number), 0);
    EXPECT_EQ(effect->SetFlags(&word), 0);
    EXPECT_EQ(effect->SetEnvironmentSize(&number), 0);
    const Eax2ListenerRecord& r = Room().GetListenerRecord();
    for (LONG v : {r.Room, r.RoomHF, r.Reflections, r.Reverb})
        EXPECT_EQ(v, level);
    for (float v : {r.RoomRolloffFactor, r.DecayTime, r.DecayHFRatio, r.ReflectionsDelay,
                    r.ReverbDelay, r.EnvironmentDiffusion, r.AirAbsorptionHF, r.EnvironmentSize})
        EXPECT_EQ(v, number);
    EXPECT_EQ(r.Flags, word);
    EXPECT_EQ(std::memcmp(&r, &effect->GetListenerRecord(), sizeof(r)), 0);
    EXPECT_EQ(effect->SetRoom(nullptr), E_POINTER);
    EXPECT_EQ(effect->SetAllParameters(nullptr), E_POINTER);
    EXPECT_EQ(Room().GetListenerRecord().Room, level);

    // The whole record at once, with the echo back at unity gain.
    Eax2ListenerRecord all = kEax2ListenerDefaults;
    all.Room = -1234;
    effect->SetEchoGain(-20 * kDb);
    EXPECT_EQ(effect->SetAllParameters(&all), 0);
    EXPECT_EQ(Room().GetListenerRecord().Room, -1234);
    EXPECT_EQ(EchoGain(), 16384u);
    // Out of the table, the environment takes the last preset.
    const ULONG far = 1000;
    EXPECT_EQ(effect->SetEnvironment(&far), 0);
    EXPECT_LT(Room().GetListenerRecord().Environment, 1000u);

    EXPECT_EQ(effect->SetEnable(0), 0);
    EXPECT_EQ(effect->IsEchoActive(), 0u);
}

TEST_F(MicVoiceEffectTest, ProcessingLagsByOneBlockOnlyWhileActive) {
    // Nothing active: every form leaves the audio untouched and undelayed.
    std::vector<SHORT> pcm(2 * 200);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<SHORT>(i * 11);
    const std::vector<SHORT> original = pcm;
    EXPECT_EQ(effect->ProcessC(pcm.data(), 200, 1), 0);
    EXPECT_EQ(pcm, original);
    EXPECT_EQ(effect->ProcessC(nullptr, 4, 1), E_POINTER);

    // Echo only, with the dry voice: an impulse comes back one block later at 7/8. The echo and
    // its room are turned down to nothing, so that only the dry voice's lag is heard.
    EXPECT_EQ(effect->SetEchoGain(-100 * kDb), 0);
    EXPECT_EQ(effect->SetEchoOnlyEnable(1), 0);
    struct Form {
        const char* name;
        std::vector<float> (*run)(CMicVoiceEffect*, ULONG frames);
    };
    const Form forms[] = {
        {"16-bit",
         [](CMicVoiceEffect* e, ULONG frames) {
             std::vector<SHORT> x(2 * frames, 0);
             x[0] = x[1] = 8000;
             for (ULONG at = 0; at < frames; at += 100)
                 e->ProcessC(x.data() + 2 * at, std::min<ULONG>(100, frames - at), 1);
             std::vector<float> left(frames);
             for (ULONG i = 0; i < frames; ++i)
                 left[i] = x[2 * i];
             return left;
         }},
        {"32-bit",
         [](CMicVoiceEffect* e, ULONG frames) {
             std::vector<LONG> x(2 * frames, 0);
             x[0] = x[1] = 8000 << 16;
             e->ProcessB(x.data(), frames, 1);
             std::vector<float> left(frames);
             for (ULONG i = 0; i < frames; ++i)
                 left[i] = static_cast<float>(x[2 * i] >> 16);
             return left;
         }},
        {"float",
         [](CMicVoiceEffect* e, ULONG frames) {
             std::vector<float> l(frames, 0.0f), r(frames, 0.0f);
             l[0] = r[0] = 8000.0f;
             for (ULONG at = 0; at < frames; at += 64)
                 e->Process(l.data() + at, r.data() + at, std::min<ULONG>(64, frames - at), 1);
             return l;
         }},
    };
    for (const Form& form : forms) {
        // Each form starts from a silent block: the one before was another form's.
        const std::vector<float> out = form.run(effect, 3 * CMicVoiceEffect::kBlock);
        for (ULONG i = 0; i < out.size(); ++i) {
            const float expected = i == CMicVoiceEffect::kBlock ? 7000.0f : 0.0f;
            ASSERT_NEAR(out[i], expected, 1.0f) << form.name << " frame " << i;
        }
    }
}

namespace {

// A noise burst and silence through a fresh effect in the reverb mode with EAX 2.0 environment
// `environment`, `seconds` long, the left channel with the dry mix. With `silentRoom` the room's
// levels are turned down to the floor (everything else the same); with `enabled` 0 the mode is
// selected but not switched on.
std::vector<float> ThroughReverbMode(CEngineContext* engine, ULONG environment, bool silentRoom,
                                     ULONG enabled, double seconds) {
    auto* effect = new CMicVoiceEffect(engine);
    effect->NonDelegatingAddRef();
    EXPECT_EQ(effect->Init(), 0);
    EXPECT_EQ(effect->SetEffectMode(CMicVoiceEffect::kReverbMode, 0, 0), 0);
    EXPECT_EQ(effect->SetEnvironment(&environment), 0);
    EXPECT_EQ(effect->SetEnable(enabled), 0);
    if (silentRoom) {
        const LONG floor = -10000;
        effect->SetRoom(&floor);
        effect->SetReflections(&floor);
        effect->SetReverb(&floor);
        effect->CommitDeferred();
        effect->Commit();
    }
    const auto frames = static_cast<ULONG>(seconds * CVoiceRoom::kRate);
    const enhance_test::Signal burst = enhance_test::WhiteNoise(CVoiceRoom::kRate / 20, 4000.0, 3);
    std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
    for (size_t i = 0; i < burst.size(); ++i)
        left[i] = right[i] = burst[i];
    for (ULONG at = 0; at < frames; at += 100)
        effect->Process(left.data() + at, right.data() + at, std::min<ULONG>(100, frames - at), 1);
    effect->NonDelegatingRelease();
    return left;
}

}  // namespace

TEST_F(MicVoiceEffectTest, TheReverbModeRingsWithTheListenerEnvironment) {
    // The tail is measured once the echo line's repeats, which also play into the room, have
    // died down by some 25 dB.
    for (const ULONG environment : {0u, 5u, 6u}) {
        const std::vector<float> wet = ThroughReverbMode(&engine, environment, false, 1, 1.5);
        const std::vector<float> dry = ThroughReverbMode(&engine, environment, true, 1, 1.5);
        enhance_test::Signal room(wet.size());
        for (size_t i = 0; i < room.size(); ++i)
            room[i] = wet[i] - dry[i];
        const float decay = Eax2EnvironmentPreset(environment).DecayTime;
        // Until the tail is some 30 dB down.
        const double until = std::min(0.6 + 0.5 * decay, 1.45);
        EXPECT_NEAR(enhance_test::DecaySeconds(room, CVoiceRoom::kRate, 0.6, until), decay,
                    0.12 * decay)
            << environment;
        EXPECT_GT(enhance_test::Db(enhance_test::Rms(room, CVoiceRoom::kRate / 2, 4410)), 20.0)
            << environment;
    }
    // Selected but off, the mode leaves the voice as it was, to the bit and without delay.
    const std::vector<float> off = ThroughReverbMode(&engine, 6, false, 0, 0.2);
    const enhance_test::Signal burst = enhance_test::WhiteNoise(CVoiceRoom::kRate / 20, 4000.0, 3);
    for (size_t i = 0; i < off.size(); ++i)
        ASSERT_EQ(off[i], i < burst.size() ? burst[i] : 0.0f) << i;
}

TEST_F(MicVoiceEffectTest, SettingsAgainstRunningProcessing) {
    // The capture path processes while the property path switches modes, presets and
    // listener values: nothing is freed under a block, and the sanitizers watch the rest.
    std::atomic<bool> stop{false};
    std::thread capture([&] {
        std::vector<SHORT> frames(2 * 96);
        std::vector<float> left(96), right(96);
        for (ULONG n = 0; !stop.load(); ++n) {
            for (size_t i = 0; i < frames.size(); ++i)
                frames[i] = static_cast<SHORT>((i * 331 + n) % 16000 - 8000);
            effect->ProcessC(frames.data(), 96, n % 2);
            effect->Process(left.data(), right.data(), 96, 1);
        }
    });
    for (ULONG round = 0; round < 200; ++round) {
        effect->SetEffectMode(round % 4, 0, 0);
        effect->SetPitchEnable(round % 3 != 0);
        effect->SetEchoEnable(round % 2);
        effect->SetEchoOnlyEnable(round % 5 != 0);
        effect->SetPitchPreset(round % 6);
        effect->SetEchoPreset(round % 4);
        effect->SetEchoGain(static_cast<LONG>(round % 30) * kDb - 20 * kDb);
        effect->SetEnable(round % 2);
        const float decay = 0.5f + static_cast<float>(round % 10);
        effect->SetDecayTime(&decay);
        effect->CommitDeferred();
        effect->Commit();
        std::this_thread::yield();
    }
    stop.store(true);
    capture.join();
}

TEST(MicVoiceEffectInit, AFailedAllocationFailsInitWithNothingLeft) {
    CTestEngineContext engine(48000, 8, 0);
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    {
        CMicVoiceEffect* orphan = new CMicVoiceEffect(nullptr);
        orphan->NonDelegatingAddRef();
        EXPECT_EQ(orphan->Init(), E_INVALIDARG);
        orphan->NonDelegatingRelease();
    }
    ULONG nth = 1;
    for (;; ++nth) {
        CMicVoiceEffect* effect = new CMicVoiceEffect(&engine);
        ASSERT_NE(effect, nullptr);
        effect->NonDelegatingAddRef();
        HRESULT result;
        {
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            result = effect->Init();
        }
        if (result == 0) {
            EXPECT_NE(effect->GetRoom(), nullptr);
            effect->NonDelegatingRelease();
            break;
        }
        EXPECT_EQ(result, E_OUTOFMEMORY) << nth;
        EXPECT_EQ(effect->GetVoiceEcho(), nullptr) << nth;
        effect->NonDelegatingRelease();
        EXPECT_EQ(plat::PoolLeakReport(before), "") << nth;
        ASSERT_LT(nth, 32u);
    }
    EXPECT_GT(nth, 5u);  // the shifter, the echo, the work, the samples, the line, the room ...
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

TEST(MicVoiceEffectFromTheEngine, TheEngineKeepsTheLastOneAndHandsOutItsInterfaces) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    auto* host = new CTestEngineHost;
    host->NonDelegatingAddRef();
    IWdmDriverContext* engine = nullptr;
    ASSERT_EQ(CreateWdmDriverContext(&engine, host, nullptr), S_OK);
    host->SetEngine(engine);
    auto* context = static_cast<CWdmDriverContext*>(engine);
    EXPECT_EQ(engine->CreateMicVoiceEffect(nullptr), E_INVALIDARG);
    IUnknown* first = nullptr;
    ASSERT_EQ(engine->CreateMicVoiceEffect(&first), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(static_cast<IUnknown*>(context->GetMicVoiceEffect()), first);
    IUnknown* second = nullptr;
    ASSERT_EQ(engine->CreateMicVoiceEffect(&second), 0);
    EXPECT_EQ(static_cast<IUnknown*>(context->GetMicVoiceEffect()), second);
    // The first is the caller's alone now.
    EXPECT_EQ(first->Release(), 0u);

    IMicVoiceEffect* effect = nullptr;
    ASSERT_EQ(second->QueryInterface(IID_IMicVoiceEffect, reinterpret_cast<PVOID*>(&effect)), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(effect), second);
    IReverbParams* params = nullptr;
    ASSERT_EQ(second->QueryInterface(IID_IReverbParams, reinterpret_cast<PVOID*>(&params)), S_OK);
    IMicVoiceEffect* back = nullptr;
    ASSERT_EQ(params->QueryInterface(IID_IMicVoiceEffect, reinterpret_cast<PVOID*>(&back)), S_OK);
    EXPECT_EQ(back, effect);
    PVOID other = &back;
    EXPECT_EQ(second->QueryInterface(IID_IDspNode, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    const ULONG room = 3;
    EXPECT_EQ(params->SetEnvironment(&room), 0);
    back->Release();
    params->Release();
    effect->Release();
    // Caller's reference and the engine's: the engine lets go of its own when it goes.
    EXPECT_EQ(second->Release(), 1u);
    engine->Release();
    host->NonDelegatingRelease();
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}

}  // namespace
