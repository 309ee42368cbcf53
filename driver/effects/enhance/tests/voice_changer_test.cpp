// The microphone voice changer and its echo: the echo line's delay and decay, the voice echo's
// mixes, the changer's modes, presets and block buffering, and enable and disable against a
// running processing call.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/effects/enhance/magic_sound.h"
#include "driver/effects/enhance/mic_voice_effect.h"
#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/tests/enhance_signals.h"
#include "driver/effects/enhance/voice_echo.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/dsp_alloc.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/core/voice_room_interface.h"
#include "driver/engine/testing/engine_doubles.h"
#include "driver/engine/testing/test_engine_context.h"
#include "platform/kernel/pool.h"

namespace {

using enhance_test::Db;
using enhance_test::Signal;
using enhance_test::Tone;
using enhance_test::ToneLevel;

constexpr LONG kDb = 65536;           // 0 dB steps in 16.16
constexpr ULONG kEchoSamples = 7056;  // 160 ms at 44.1 kHz

class VoiceEchoTest : public ::testing::Test {
protected:
    void SetUp() override { before = plat::TakePoolSnapshot(); }
    void TearDown() override {
        echo.Destroy();
        EXPECT_EQ(plat::PoolLeakReport(before), "");
    }
    // A stereo impulse of `height` at frame 0 through the echo, n blocks; returns the left
    // channel (both channels get the same).
    std::vector<float> Impulse(float height, ULONG dryMix, size_t blocks) {
        std::vector<float> out;
        for (size_t b = 0; b < blocks; ++b) {
            float left[CVoiceEcho::kBlock] = {}, right[CVoiceEcho::kBlock] = {};
            if (b == 0)
                left[0] = right[0] = height;
            EXPECT_EQ(echo.ProcessFloat(left, right, dryMix), 1);
            for (ULONG i = 0; i < CVoiceEcho::kBlock; ++i) {
                EXPECT_EQ(left[i], right[i]);
                out.push_back(left[i]);
            }
        }
        return out;
    }
    plat::PoolSnapshot before;
    CTestEngineContext engine{48000, 8, 0};
    CVoiceEcho echo;
};

class MagicSoundTest : public ::testing::Test {
protected:
    void SetUp() override {
        before = plat::TakePoolSnapshot();
        changer = new CMagicSound(&engine);
        ASSERT_NE(changer, nullptr);
        changer->NonDelegatingAddRef();
        built = plat::TakePoolSnapshot();
    }
    void TearDown() override {
        if (changer != nullptr) {
            EXPECT_EQ(changer->NonDelegatingRelease(), 0u);
        }
        EXPECT_EQ(plat::PoolLeakReport(before), "");
    }
    plat::PoolSnapshot before;
    plat::PoolSnapshot built;  // with the changer made, disabled
    CTestEngineContext engine{48000, 8, 0};
    CMagicSound* changer = nullptr;
};

// A room that gives back nothing audible: every level at the floor.
ReverbEnvironment SilentRoom() {
    ReverbEnvironment silent = CVoiceEcho::kDefaultRoom;
    silent.Room = silent.Reflections = silent.Reverb = -10000;
    return silent;
}

// The room heard on its own: a noise burst through an echo whose room is `environment`, minus
// the same through an echo in a silent room (the echo line's part is the same in both). The
// left channel, `seconds` long, with the dry mix.
Signal RoomResponse(CEngineContext* engine, const ReverbEnvironment& environment, double seconds) {
    const auto blocks = static_cast<size_t>(seconds * CVoiceEcho::kRate / CVoiceEcho::kBlock);
    const Signal burst = enhance_test::WhiteNoise(CVoiceEcho::kRate / 20, 4000.0, 7);
    Signal heard[2];
    for (int silent = 0; silent < 2; ++silent) {
        CVoiceEcho echo;
        EXPECT_EQ(echo.Create(engine), 0);
        echo.SetReverbPreset(silent != 0 ? SilentRoom() : environment);
        EXPECT_EQ(echo.SetEchoGain(16384), 0);
        for (size_t b = 0; b < blocks; ++b) {
            float left[CVoiceEcho::kBlock] = {}, right[CVoiceEcho::kBlock] = {};
            for (ULONG i = 0; i < CVoiceEcho::kBlock; ++i) {
                const size_t at = b * CVoiceEcho::kBlock + i;
                left[i] = right[i] = at < burst.size() ? burst[at] : 0.0f;
            }
            echo.ProcessFloat(left, right, 1);
            heard[silent].insert(heard[silent].end(), left, left + CVoiceEcho::kBlock);
        }
        echo.Destroy();
    }
    Signal room(heard[0].size());
    for (size_t i = 0; i < room.size(); ++i)
        room[i] = heard[0][i] - heard[1][i];
    return room;
}

}  // namespace

TEST(EchoLine, DelaysAndDecaysAsSet) {
    // An impulse comes back every loop length, multiplied by the feedback each time and by
    // the wet gain on the way out; the loop is 160 ms and never longer than 250 ms.
    struct Case {
        ULONG delayMs, lowpassOn;
        ULONG loop;
    };
    for (const Case c : {Case{160, 0, kEchoSamples}, Case{100, 0, 4410}, Case{400, 0, 11025},
                         Case{160, 1, kEchoSamples}}) {
        EchoLine line;
        ASSERT_TRUE(line.SetRate(44100));
        EXPECT_EQ(line.maxDelay, 11025u);
        line.delayMs = c.delayMs;
        line.lowpassOn = c.lowpassOn;
        const ULONG n = 3 * c.loop + 10;
        std::vector<float> x(n, 0.0f), main(n), side(n);
        x[0] = 1000.0f;
        for (ULONG at = 0; at < n; at += 128) {
            const ULONG count = std::min<ULONG>(128, n - at);
            line.Process(x.data() + at, main.data() + at, side.data() + at, count, 0);
        }
        EXPECT_EQ(main[0], 1000.0f);
        // The repeats: 1000 x 0.45^k x 0.4 at k loops (spread by the low-pass when it is on).
        for (ULONG k = 1; k <= 3; ++k) {
            const double expected = 1000.0 * std::pow(0.45, k) * 0.4;
            if (c.lowpassOn == 0) {
                EXPECT_NEAR(main[k * c.loop], expected, 1e-3) << c.delayMs << " repeat " << k;
                EXPECT_NEAR(main[k * c.loop - 1], 0.0, 1e-6);
                // The side tap at step 0 reads the same sample before the feedback's filter.
                EXPECT_NEAR(side[k * c.loop], expected, 1e-3) << c.delayMs << " repeat " << k;
            } else {
                double energy = 0.0;
                for (ULONG i = k * c.loop; i < k * c.loop + 8 && i < n; ++i)
                    energy += main[i];
                EXPECT_GT(energy, 0.5 * expected) << "repeat " << k;
                EXPECT_LT(main[k * c.loop], expected) << "repeat " << k;
            }
        }
        line.Free();
    }
}

TEST(EchoLine, SideTapReadsAheadOfTheWritePosition) {
    // With step 65 the side tap is 2860 samples on from the write position in the 7056-sample
    // loop, so it hears a sample written 4196 samples earlier.
    EchoLine line;
    ASSERT_TRUE(line.SetRate(44100));
    const ULONG n = 8192;
    std::vector<float> x(n, 0.0f), main(n), side(n);
    x[0] = 1000.0f;
    line.Process(x.data(), main.data(), side.data(), n, CVoiceEcho::kSideTapSteps);
    for (ULONG i = 0; i < n; ++i) {
        if (i == kEchoSamples - 2860)
            EXPECT_NEAR(side[i], 1000.0f * 0.45f * 0.4f, 1e-3);
        else
            ASSERT_EQ(side[i], 0.0f) << i;
    }
    line.Free();
}

TEST_F(VoiceEchoTest, MixesTheEchoWithTheDryVoice) {
    // In a silent room (the room is heard on its own below).
    ASSERT_EQ(echo.Create(&engine), 0);
    echo.SetReverbPreset(SilentRoom());
    EXPECT_EQ(echo.GetEchoGain(), 32767u);
    const size_t blocks = kEchoSamples / CVoiceEcho::kBlock + 2;
    // Dry mix: 7/8 of the voice now and of its echo (the side tap at the loop) 160 ms later.
    const auto mixed = Impulse(8000.0f, 1, blocks);
    EXPECT_FLOAT_EQ(mixed[0], 8000.0f * 0.875f);
    EXPECT_NEAR(mixed[kEchoSamples], 8000.0f * 0.45f * 0.4f * 0.875f, 1e-2);
    for (size_t i = 1; i < mixed.size(); ++i) {
        if (i != kEchoSamples) {
            ASSERT_NEAR(mixed[i], 0.0f, 1e-3) << i;
        }
    }
    // Without the dry mix only the echo comes back, from the side tap 2860 samples on.
    echo.Destroy();
    ASSERT_EQ(echo.Create(&engine), 0);
    echo.SetReverbPreset(SilentRoom());
    const auto wet = Impulse(8000.0f, 0, blocks);
    EXPECT_EQ(wet[0], 0.0f);
    EXPECT_NEAR(wet[kEchoSamples - 2860], 8000.0f * 0.45f * 0.4f, 1e-2);
}

TEST_F(VoiceEchoTest, EchoGainSetsTheWetGain) {
    EXPECT_EQ(echo.SetEchoGain(16384), E_FAIL);  // no line yet; the gain is kept
    EXPECT_EQ(echo.GetEchoGain(), 16384u);
    EXPECT_EQ(echo.Create(nullptr), E_INVALIDARG);
    engine.GetParameterBlock()->PutWord(DspParameterBlock::kMicEchoLevel, 20000);
    ASSERT_EQ(echo.Create(&engine), 0);
    EXPECT_EQ(echo.GetEchoGain(), 20000u);
    engine.GetParameterBlock()->PutWord(DspParameterBlock::kMicEchoLevel, 32767);
    struct Case {
        ULONG gain;
        float echoOut;  // the impulse's echo with the dry mix, per unit of input
    };
    for (const Case c : {Case{16384, 0.45f * 0.4f * 0.875f}, Case{0, 0.0f},
                         Case{65535, 0.45f * 1.6f * 0.875f}, Case{8192, 0.45f * 0.2f * 0.875f}}) {
        echo.Destroy();
        ASSERT_EQ(echo.Create(&engine), 0);
        echo.SetReverbPreset(SilentRoom());
        EXPECT_EQ(echo.SetEchoGain(c.gain), 0);
        const auto out = Impulse(1000.0f, 1, kEchoSamples / CVoiceEcho::kBlock + 1);
        EXPECT_NEAR(out[kEchoSamples] / 1000.0f, c.echoOut, 1e-4) << c.gain;
    }
}

TEST_F(VoiceEchoTest, TheRoomTakesTheEnvironments) {
    ReverbEnvironment hall = CVoiceEcho::kDefaultRoom;
    hall.DecayTime = 4.5f;
    hall.Room = -500;
    echo.SetReverbPreset(hall);  // before Create: there is no room to take it
    ASSERT_EQ(echo.Create(&engine), 0);
    ASSERT_NE(echo.GetRoom(), nullptr);
    const ReverbEnvironment& environment = echo.GetRoom()->GetEnvironment();
    EXPECT_EQ(std::memcmp(&environment, &CVoiceEcho::kDefaultRoom, sizeof(environment)), 0);
    echo.SetReverbPreset(hall);
    EXPECT_EQ(std::memcmp(&environment, &hall, sizeof(environment)), 0);
    // Without its room the echo reports the gain as not applied.
    echo.Destroy();
    EXPECT_EQ(echo.GetRoom(), nullptr);
    EXPECT_EQ(echo.SetEchoGain(16384), E_FAIL);
}

TEST_F(VoiceEchoTest, TheRoomRingsAsItsEnvironmentSays) {
    struct Case {
        const char* name;
        ReverbEnvironment environment;
    };
    ReverbEnvironment louder = CMicVoiceEffect::kEchoPresets[0];
    louder.Reverb += 600;
    const Case cases[] = {
        {"default", CVoiceEcho::kDefaultRoom},
        {"preset 0", CMicVoiceEffect::kEchoPresets[0]},
        {"preset 1", CMicVoiceEffect::kEchoPresets[1]},
        {"preset 2", CMicVoiceEffect::kEchoPresets[2]},
        {"echo only", CMicVoiceEffect::kEchoOnlyRoom},
        {"preset 0 +6 dB", louder},
    };
    double lateOfPreset0 = 0.0;
    for (const Case& c : cases) {
        const ReverbEnvironment& e = c.environment;
        const Signal room = RoomResponse(&engine, e, 2.0);
        // The first reflections arrive after the reflections delay, the shortest early tap
        // (140 to 170 samples) and the room's half-block lag.
        size_t onset = 0;
        while (onset < room.size() && std::fabs(room[onset]) < 1.0f)
            ++onset;
        const auto delay = static_cast<size_t>(e.ReflectionsDelay * CVoiceEcho::kRate);
        EXPECT_GE(onset, delay + 140 + 64) << c.name;
        EXPECT_LE(onset, delay + 170 + 64) << c.name;
        // The tail falls by 60 dB in the environment's decay time.
        EXPECT_NEAR(enhance_test::DecaySeconds(room, CVoiceEcho::kRate, 0.3, 1.2), e.DecayTime,
                    0.12 * e.DecayTime)
            << c.name;
        // Audible: the late tail of a 4000-rms burst is well above one unit.
        const double late =
            Db(enhance_test::Rms(room, CVoiceEcho::kRate / 2, CVoiceEcho::kRate / 5));
        EXPECT_GT(late, 20.0) << c.name;
        if (&c == &cases[1])
            lateOfPreset0 = late;
        if (&c == &cases[5]) {
            EXPECT_NEAR(late - lateOfPreset0, 6.0, 1.0) << "the late level follows Reverb";
        }
    }
}

TEST_F(VoiceEchoTest, SixteenBitBlocksSaturate) {
    ASSERT_EQ(echo.Create(&engine), 0);
    SHORT left[CVoiceEcho::kBlock], right[CVoiceEcho::kBlock];
    for (ULONG i = 0; i < CVoiceEcho::kBlock; ++i) {
        left[i] = static_cast<SHORT>(i % 2 == 0 ? 32767 : -32768);
        right[i] = static_cast<SHORT>(-1000);
    }
    EXPECT_EQ(echo.Process(left, right, 1), 1);
    // 7/8 in integers, shifted with the sign: 32767 -> 28671, -32768 -> -28672, -1000 -> -875.
    EXPECT_EQ(left[0], 28671);
    EXPECT_EQ(left[1], -28672);
    EXPECT_EQ(right[5], -875);
}

TEST_F(MagicSoundTest, ModesPresetsAndGains) {
    EXPECT_EQ(changer->GetMode(), CMagicSound::kNone);
    EXPECT_EQ(changer->GetPreset(), CMagicSound::kNone);
    EXPECT_EQ(changer->SetMode(2), E_INVALIDARG);
    EXPECT_EQ(changer->SetMode(0xFFFFFFFF), E_INVALIDARG);
    EXPECT_EQ(changer->GetMode(), CMagicSound::kNone);
    EXPECT_EQ(changer->SetMagicVoicePreset(5), E_INVALIDARG);
    EXPECT_EQ(changer->SetMagicVoicePreset(0xFFFFFFFF), E_INVALIDARG);
    EXPECT_EQ(changer->GetPreset(), CMagicSound::kNone);
    struct Gain {
        LONG decibels;
        ULONG echoGain;
    };
    for (const Gain g :
         {Gain{0, 16384}, Gain{24 * kDb, 65535}, Gain{-96 * kDb, 0}, Gain{-6 * kDb, 8211}}) {
        EXPECT_EQ(changer->SetEchoGain(g.decibels), 0);
        EXPECT_NEAR(changer->GetEchoGain(), g.echoGain, 16u) << g.decibels;
    }
    EXPECT_EQ(changer->SetPitchKey(30), 0);
    EXPECT_EQ(changer->GetPitchKey(), 12);
    EXPECT_EQ(changer->SetPitchKey(-30), 0);
    EXPECT_EQ(changer->GetPitchKey(), -12);

    // Magic voice with preset 2: ten semitones up and the echo line's wet path silent; the
    // stored gain and key stay.
    EXPECT_EQ(changer->SetEchoGain(0), 0);
    EXPECT_EQ(changer->SetMagicVoicePreset(2), 0);
    EXPECT_EQ(changer->SetMode(1), 0);
    EXPECT_EQ(changer->IsEchoOn(), 1u);
    EXPECT_EQ(changer->IsPitchOn(), 1u);
    ASSERT_EQ(changer->Enable(1), 0);
    EXPECT_EQ(changer->GetPitchShifter()->GetRequestedKey(), 10);
    EXPECT_EQ(changer->GetVoiceEcho()->GetEchoGain(), 0u);
    EXPECT_EQ(changer->GetEchoGain(), 16384u);
    EXPECT_EQ(changer->GetPitchKey(), -12);
    // Echo mode: the stored gain, no pitch.
    EXPECT_EQ(changer->SetMode(0), 0);
    EXPECT_EQ(changer->IsPitchOn(), 0u);
    EXPECT_EQ(changer->GetVoiceEcho()->GetEchoGain(), 16384u);
    // Every preset's key reaches the running pitch shifter.
    const LONG keys[CMagicSound::kPresetCount] = {0, -6, 10, -3, 5};
    for (ULONG p = 0; p < CMagicSound::kPresetCount; ++p) {
        EXPECT_EQ(changer->SetMagicVoicePreset(p), 0);
        EXPECT_EQ(changer->GetPitchShifter()->GetRequestedKey(), keys[p]) << p;
    }
}

TEST_F(MagicSoundTest, EnableBuildsOnceAndDisableFrees) {
    ASSERT_EQ(changer->Enable(1), 0);
    ASSERT_NE(changer->GetPitchShifter(), nullptr);
    const plat::PoolSnapshot enabled = plat::TakePoolSnapshot();
    EXPECT_EQ(changer->Enable(1), 0);
    EXPECT_EQ(plat::PoolLeakReport(enabled), "");
    EXPECT_EQ(changer->Enable(0), 0);
    EXPECT_EQ(changer->IsEnabled(), 0u);
    EXPECT_EQ(changer->GetPitchShifter(), nullptr);
    EXPECT_EQ(changer->GetVoiceEcho(), nullptr);
    EXPECT_EQ(plat::PoolLeakReport(built), "");
}

TEST_F(MagicSoundTest, AFailedEnableReportsItAndLeavesTheChangerOff) {
    // Every engine-block allocation of Enable failing in turn, until one enable goes through.
    ULONG nth = 1;
    for (;; ++nth) {
        HRESULT result;
        {
            plat::ScopedPoolFailures failures;
            plat::FailNthPoolAllocation(kDspPoolTag, nth);
            result = changer->Enable(1);
        }
        if (result == 0) {
            EXPECT_EQ(changer->Enable(0), 0);
            break;
        }
        ASSERT_LT(nth, 32u);
        EXPECT_EQ(result, E_OUTOFMEMORY) << nth;
        EXPECT_EQ(changer->IsEnabled(), 0u) << nth;
        EXPECT_EQ(changer->GetPitchShifter(), nullptr) << nth;
        EXPECT_EQ(plat::PoolLeakReport(built), "") << nth;
        // Disabled, the audio passes untouched and undelayed.
        SHORT frames[2 * 64];
        for (int i = 0; i < 2 * 64; ++i)
            frames[i] = static_cast<SHORT>(i * 7);
        EXPECT_EQ(changer->ProcessInterleaved(frames, 64, 1), 0);
        for (int i = 0; i < 2 * 64; ++i)
            ASSERT_EQ(frames[i], i * 7);
    }
    // The pitch shifter, the echo, the work buffers, the samples, the line and the room.
    EXPECT_GT(nth, 6u);
}

TEST_F(MagicSoundTest, InterleavedFormsDelayByOneBlock) {
    // With both effects off the changer only buffers: pieces of any size come out exactly 128
    // frames later, the first 128 silent; the 32-bit form carries the upper 16 bits.
    ASSERT_EQ(changer->Enable(1), 0);
    changer->SetEchoEnable(0);
    changer->SetPitchEnable(0);
    const size_t frames = 1000;
    std::vector<SHORT> in(2 * frames);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<SHORT>((i * 37) % 20000 - 10000);
    std::vector<SHORT> out16 = in;
    std::vector<LONG> out32(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        out32[i] = static_cast<LONG>(static_cast<ULONG>(in[i]) << 16) | 0x1234;
    const size_t pieces[] = {100, 28, 128, 1, 255, 300, 188};
    size_t at = 0;
    for (size_t piece : pieces) {
        EXPECT_EQ(changer->ProcessInterleaved(out16.data() + 2 * at, static_cast<ULONG>(piece), 1),
                  0);
        at += piece;
    }
    ASSERT_EQ(at, frames);
    ASSERT_EQ(changer->Enable(0), 0);
    ASSERT_EQ(changer->Enable(1), 0);
    changer->SetEchoEnable(0);
    changer->SetPitchEnable(0);
    EXPECT_EQ(changer->ProcessInterleavedB(out32.data(), static_cast<ULONG>(frames), 1), 0);
    for (size_t i = 0; i < 2 * frames; ++i) {
        const SHORT expected = i < 2 * CMagicSound::kBlock ? 0 : in[i - 2 * CMagicSound::kBlock];
        ASSERT_EQ(out16[i], expected) << i;
        ASSERT_EQ(out32[i], static_cast<LONG>(static_cast<ULONG>(expected) << 16)) << i;
    }
}

TEST_F(MagicSoundTest, MagicVoiceRaisesTheVoice) {
    // Preset 2 through the capture path's form: a 300 Hz voice comes out ten semitones up at
    // 7/8 of its level (the dry mix), its echo silent.
    ASSERT_EQ(changer->SetMagicVoicePreset(2), 0);
    ASSERT_EQ(changer->SetMode(1), 0);
    ASSERT_EQ(changer->Enable(1), 0);
    const double rate = 44100.0, amplitude = 8000.0;
    const Signal voice = Tone(300.0, rate, 44100 * 2, amplitude);
    std::vector<SHORT> frames(2 * voice.size());
    for (size_t i = 0; i < voice.size(); ++i)
        frames[2 * i] = frames[2 * i + 1] = static_cast<SHORT>(voice[i]);
    for (size_t at = 0; at < voice.size(); at += 441)
        changer->ProcessInterleaved(frames.data() + 2 * at, 441, 1);
    Signal left(voice.size());
    for (size_t i = 0; i < voice.size(); ++i)
        left[i] = frames[2 * i];
    const double raised = 300.0 * std::pow(2.0, 10.0 / 12.0);
    EXPECT_NEAR(Db(ToneLevel(left, raised, rate, 44100, 44100) / amplitude), Db(0.875), 1.5);
    EXPECT_LT(Db(ToneLevel(left, 300.0, rate, 44100, 44100) / amplitude), -20.0);
}

TEST_F(MagicSoundTest, EnableDisableAndSettingsRaceFreeAgainstProcessing) {
    // The capture stream processes without pause while the property path enables, retunes
    // and disables the changer: no block may touch what a disable frees (the sanitizers
    // watch), and every block either runs or passes the audio.
    std::atomic<bool> stop{false};
    std::atomic<long> blocks{0};
    std::thread capture([&] {
        std::vector<SHORT> frames(2 * 96);
        std::vector<LONG> wide(2 * 96);
        SHORT left[CMagicSound::kBlock] = {}, right[CMagicSound::kBlock] = {};
        for (ULONG n = 0; !stop.load(); ++n) {
            for (size_t i = 0; i < frames.size(); ++i)
                frames[i] = static_cast<SHORT>((i * 331 + n) % 16000 - 8000);
            changer->ProcessInterleaved(frames.data(), 96, 1);
            changer->ProcessInterleavedB(wide.data(), 96, n % 2);
            changer->Process(left, right, 1);
            blocks.fetch_add(1);
        }
    });
    for (int round = 0; round < 200; ++round) {
        EXPECT_EQ(changer->Enable(1), 0) << round;
        changer->SetMode(static_cast<ULONG>(round % 2));
        changer->SetMagicVoicePreset(static_cast<ULONG>(round % 5));
        changer->SetPitchKey(round % 25 - 12);
        changer->SetEchoGain((round % 30 - 20) * kDb);
        changer->SetPitchEnable(static_cast<ULONG>(round % 3 != 0));
        changer->SetEchoEnable(static_cast<ULONG>(round % 4 != 0));
        // Let a few blocks run against this state before the disable frees it.
        const long seen = blocks.load();
        while (blocks.load() < seen + 2)
            std::this_thread::yield();
        EXPECT_EQ(changer->Enable(0), 0) << round;
    }
    stop.store(true);
    capture.join();
    EXPECT_GT(blocks.load(), 200);
}

TEST(MagicSoundFromTheEngine, TheEngineHandsOutItsInterfaceWithOneReference) {
    const plat::PoolSnapshot before = plat::TakePoolSnapshot();
    auto* host = new CTestEngineHost;
    host->NonDelegatingAddRef();
    IWdmDriverContext* engine = nullptr;
    ASSERT_EQ(CreateWdmDriverContext(&engine, host, nullptr), S_OK);
    host->SetEngine(engine);
    {
        const plat::PoolSnapshot withEngine = plat::TakePoolSnapshot();
        EXPECT_EQ(engine->CreateMagicSound(nullptr), E_INVALIDARG);
        IUnknown* made = nullptr;
        ASSERT_EQ(engine->CreateMagicSound(&made), 0);
        ASSERT_NE(made, nullptr);
        IMagicSound* changer = nullptr;
        ASSERT_EQ(made->QueryInterface(IID_IMagicSound, reinterpret_cast<PVOID*>(&changer)), S_OK);
        EXPECT_EQ(static_cast<IUnknown*>(changer), made);
        IUnknown* unknown = nullptr;
        ASSERT_EQ(made->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown)), S_OK);
        PVOID other = &unknown;
        EXPECT_EQ(made->QueryInterface(IID_IDspNode, &other), E_NOINTERFACE);
        EXPECT_EQ(other, nullptr);
        EXPECT_EQ(unknown->Release(), 2u);
        EXPECT_EQ(changer->Release(), 1u);
        // Enabled on the engine's own events, and freed with everything by the last release.
        EXPECT_EQ(changer->Enable(1), 0);
        SHORT left[CMagicSound::kBlock] = {}, right[CMagicSound::kBlock] = {};
        EXPECT_EQ(changer->Process(left, right, 1), 0);
        EXPECT_EQ(made->Release(), 0u);
        EXPECT_EQ(plat::PoolLeakReport(withEngine), "");
    }
    engine->Release();
    host->NonDelegatingRelease();
    EXPECT_EQ(plat::PoolLeakReport(before), "");
}
