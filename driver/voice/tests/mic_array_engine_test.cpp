// The voice engine: mode choice, bypass, the 48/16 kHz chunk bookkeeping, both processing
// entries, setters, and module changes while processing runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "driver/voice/mic_array_engine.h"
#include "driver/voice/testing/voice_test_support.h"
#include "platform/kernel/pool.h"

namespace {

struct EngineDeleter {
    void operator()(IMicArrayEngine* e) const { e->Release(); }
};
using EnginePtr = std::unique_ptr<IMicArrayEngine, EngineDeleter>;

EnginePtr MakeEngine(MicArrayCallback callback = nullptr) {
    IMicArrayEngine* raw = nullptr;
    EXPECT_EQ(CreateMicArrayEngine(&raw, callback), STATUS_SUCCESS);
    return EnginePtr(raw);
}

CMicArrayEngine& Impl(const EnginePtr& e) {
    return *static_cast<CMicArrayEngine*>(e.get());
}

// A repeating sweep from 200 Hz to 3 kHz: broadband, so its correlation has one clear peak.
std::vector<float> Sweep(size_t n, double rate, float amplitude) {
    std::vector<float> x(n);
    const size_t period = size_t(rate / 2);
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double t = double(i % period) / double(period);
        phase += 2.0 * M_PI * (200.0 + 2800.0 * t) / rate;
        x[i] = amplitude * float(std::sin(phase));
    }
    return x;
}

std::vector<float> Tone(size_t n, double f, double rate, float amplitude) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = amplitude * float(std::sin(2.0 * M_PI * f * double(i) / rate));
    return x;
}

TEST(MicArrayEngine, FactoryReportsAllocationFailureAndLeavesTheOutAlone) {
    plat::ScopedPoolFailures failures;
    plat::FailAllPoolAllocations(plat::PoolTag("VOIP"));
    IMicArrayEngine* engine = reinterpret_cast<IMicArrayEngine*>(0x1234);
    EXPECT_EQ(CreateMicArrayEngine(&engine, nullptr), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(engine, reinterpret_cast<IMicArrayEngine*>(0x1234));
}

TEST(MicArrayEngine, ModeFollowsTheFeatureSwitches) {
    struct Case {
        ULONG aec, beam, nr, enc;
        ULONG mode;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 4}, {0, 0, 1, 0, 3}, {0, 0, 7, 0, 3}, {0, 1, 0, 0, 2}, {1, 0, 0, 0, 1},
        {1, 1, 0, 0, 0}, {1, 0, 0, 1, 5}, {1, 1, 1, 1, 5}, {0, 1, 1, 0, 2},
    };
    for (const auto& c : cases) {
        EnginePtr e = MakeEngine();
        EXPECT_EQ(Impl(e).CurrentMode(), 4u);
        e->SetAecEnable(c.aec);
        e->SetBeamformingEnable(c.beam);
        e->SetNoiseReductionLevel(c.nr);
        e->SetEncEnable(c.enc);
        EXPECT_EQ(Impl(e).CurrentMode(), 4u);  // switches take effect in the next call
        std::vector<SHORT> frames(2 * 96, 0);
        e->ProcessInPlace(frames.data(), frames.data(), 96);
        EXPECT_EQ(Impl(e).CurrentMode(), c.mode) << c.aec << c.beam << c.nr << c.enc;
    }
}

TEST(MicArrayEngine, BypassLeavesTheFramesUntouched) {
    EnginePtr e = MakeEngine();
    std::vector<SHORT> frames = voicetest::Interleave(voicetest::WhiteNoise(5000, 8000.0f, 1),
                                                      voicetest::WhiteNoise(5000, 8000.0f, 2));
    const std::vector<SHORT> original = frames;
    EXPECT_EQ(e->ProcessInPlace(frames.data(), nullptr, 5000), STATUS_SUCCESS);
    EXPECT_EQ(frames, original);
    // Noise reduction on, then off again: once the fade-out has run, the copy is exact again.
    e->SetNoiseReductionLevel(1);
    e->ProcessInPlace(frames.data(), nullptr, 5000);
    e->SetNoiseReductionLevel(0);
    frames = original;
    e->ProcessInPlace(frames.data(), nullptr, 5000);
    std::vector<SHORT> again = original;
    e->ProcessInPlace(again.data(), nullptr, 5000);
    EXPECT_EQ(again, original);
    EXPECT_EQ(Impl(e).CurrentMode(), 4u);
}

TEST(MicArrayEngine, ChunksKeepThePhaseOfTheDecimation) {
    EnginePtr e = MakeEngine();
    e->SetNoiseReductionLevel(1);
    std::vector<SHORT> frames(2 * 1024, 100);
    const LONG expected[] = {1, 0, 2, 1};
    EXPECT_EQ(Impl(e).Phase(), 2);
    for (LONG phase : expected) {
        e->ProcessInPlace(frames.data(), nullptr, 1024);
        EXPECT_EQ(Impl(e).Phase(), phase);
    }
    // A call longer than a chunk is cut into chunks of 1024: 3072 frames bring the phase back.
    std::vector<SHORT> longer(2 * 3072, 100);
    e->ProcessInPlace(longer.data(), nullptr, 3072);
    EXPECT_EQ(Impl(e).Phase(), 1);
}

TEST(MicArrayEngine, NoiseReductionRunsEndToEndAt48k) {
    EnginePtr e = MakeEngine();
    e->SetNoiseReductionLevel(1);
    const size_t n = 48000 * 3;
    // The same sweep on both microphones: the left channel is the first microphone after the
    // round trip, the right one the noise reducer's result.
    const std::vector<float> tone = Sweep(n, 48000.0, 8000.0f);
    std::vector<SHORT> frames = voicetest::Interleave(tone, tone);
    for (size_t done = 0; done < n; done += 96)
        e->ProcessInPlace(frames.data() + 2 * done, nullptr, 96);
    std::vector<float> left, right;
    voicetest::Deinterleave(frames, left, right);
    // The round trip delays by the two filters' halves: 35 samples each way at 48 kHz, plus
    // the phase of the decimation.
    const size_t leftDelay = voicetest::BestDelay(tone, left, 200);
    EXPECT_NEAR(double(leftDelay), 70.0, 4.0);
    const std::vector<float> tail(left.end() - 48000, left.end());
    EXPECT_NEAR(voicetest::Rms(tail.data(), tail.size()), 8000.0f / std::sqrt(2.0f), 200.0f);
    // The module adds two hops (32 ms = 1536 samples at 48 kHz) to the round trip.
    const size_t rightDelay = voicetest::BestDelay(tone, right, 2000);
    EXPECT_NEAR(double(rightDelay), 70.0 + 1536.0, 8.0);
}

TEST(MicArrayEngine, SamplesAreClampedAfterProcessing) {
    EnginePtr e = MakeEngine();
    e->SetNoiseReductionLevel(1);
    // A full-scale square wave overshoots after the low-pass round trip and is clamped.
    std::vector<float> square(48000);
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = (i / 240) % 2 ? 32767.0f : -32768.0f;
    std::vector<SHORT> frames = voicetest::Interleave(square, square);
    e->ProcessInPlace(frames.data(), nullptr, 48000);
    std::vector<float> left, right;
    voicetest::Deinterleave(frames, left, right);
    int top = 0, bottom = 0;
    for (float v : left) {
        top += v == 32767.0f;
        bottom += v == -32768.0f;
    }
    EXPECT_GT(top, 100);
    EXPECT_GT(bottom, 100);
}

TEST(MicArrayEngine, ProcessWritesSixteenKilohertzAndCountsBytes) {
    EnginePtr e = MakeEngine();
    std::vector<SHORT> in = voicetest::Interleave(Tone(3000, 440.0, 48000.0, 6000.0f),
                                                  Tone(3000, 440.0, 48000.0, 6000.0f));
    std::vector<SHORT> out(2 * 2000, 0);
    ULONG inBytes = 3000 * 4;
    ULONG outBytes = 2000 * 4;
    EXPECT_EQ(e->Process(in.data(), nullptr, &inBytes, out.data(), &outBytes), STATUS_SUCCESS);
    EXPECT_EQ(inBytes, 3000u * 4);
    EXPECT_EQ(outBytes, 1000u * 4);  // (3000 - 2 + 2) / 3 frames at 16 kHz
    for (size_t i = 0; i < 1000; ++i)
        ASSERT_EQ(out[2 * i], out[2 * i + 1]);
    // A full output limits what is consumed; fewer than 4 bytes produce nothing.
    inBytes = 3000 * 4;
    outBytes = 100 * 4;
    e->Process(in.data(), nullptr, &inBytes, out.data(), &outBytes);
    EXPECT_EQ(outBytes, 100u * 4);
    EXPECT_LE(inBytes, 302u * 4);
    EXPECT_GE(inBytes, 298u * 4);
    inBytes = 3;
    outBytes = 400;
    e->Process(in.data(), nullptr, &inBytes, out.data(), &outBytes);
    EXPECT_EQ(outBytes, 0u);
}

TEST(MicArrayEngine, SettersStoreAndReportAbsentModules) {
    EnginePtr e = MakeEngine();
    // Before any module: the criterion is kept for the first module and the call fails.
    EXPECT_EQ(e->SetBeamCriteria(2), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Impl(e).BroadsideCriterion(), 2u);
    e->SetArrayType(0);
    EXPECT_EQ(e->SetBeamCriteria(1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Impl(e).EndfireCriterion(), 1u);
    EXPECT_EQ(e->SetModuleOption(1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e->SetComfortNoise(1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e->SetDelayEstimation(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e->SetEchoOption(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e->SetAecMode(0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e->SetModuleParameter(1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e->SetBeamformerOption(1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e->GetEchoDelay(), 0.0f);
    EXPECT_EQ(e->SetMicSpacing(40.0f), STATUS_SUCCESS);
    EXPECT_EQ(Impl(e).MicSpacing(), 40.0f);
    EXPECT_EQ(e->SetArrayOption(0), STATUS_SUCCESS);
    EXPECT_EQ(e->SetBroadsideOption(1), STATUS_SUCCESS);
    // With the noise reducer the module option reaches it; the spacing is reset for the next
    // module.
    e->SetNoiseReductionLevel(1);
    std::vector<SHORT> frames(2 * 96, 0);
    e->ProcessInPlace(frames.data(), nullptr, 96);
    EXPECT_EQ(e->SetModuleOption(1), STATUS_SUCCESS);
    EXPECT_EQ(Impl(e).MicSpacing(), 21.0f);
}

// The first end-fire beamformer of an engine that was never told its microphones' spacing gets
// the usual 21 mm, as every later one does: it beamforms exactly as with 21 mm given, where a
// spacing of 0 would steer it at nothing.
TEST(MicArrayEngine, TheFirstEndfireBeamformerHasTheUsualSpacing) {
    const size_t n = 48000;
    const std::vector<float> side = voicetest::BrownishNoise(n, 3000.0f, 71);
    std::vector<float> delayed(n, 0.0f);
    for (size_t i = 3; i < n; ++i)
        delayed[i] = side[i - 3];
    auto beamform = [&](const float* spacing) {
        EnginePtr e = MakeEngine();
        EXPECT_EQ(Impl(e).MicSpacing(), 21.0f);
        e->SetArrayType(0);
        if (spacing)
            e->SetMicSpacing(*spacing);
        e->SetBeamformingEnable(1);
        std::vector<SHORT> frames = voicetest::Interleave(side, delayed);
        for (size_t done = 0; done < n; done += 480)
            e->ProcessInPlace(frames.data() + 2 * done, nullptr, 480);
        EXPECT_EQ(Impl(e).CurrentMode(), 2u);
        return frames;
    };
    const float usual = 21.0f, none = 0.0f;
    const std::vector<SHORT> unset = beamform(nullptr);
    EXPECT_EQ(unset, beamform(&usual));
    EXPECT_NE(unset, beamform(&none));
}

TEST(MicArrayEngine, AFailedModuleLeavesTheSecondMicrophoneOnTheRight) {
    EnginePtr e = MakeEngine();
    {
        plat::ScopedPoolFailures failures;
        plat::FailAllPoolAllocations(plat::PoolTag("SPXE"));
        e->SetNoiseReductionLevel(1);
        std::vector<SHORT> frames(2 * 96, 0);
        e->ProcessInPlace(frames.data(), nullptr, 96);
    }
    EXPECT_EQ(Impl(e).CurrentMode(), 3u);
    EXPECT_FALSE(Impl(e).HasModule());
    const std::vector<float> left = Sweep(48000, 48000.0, 5000.0f);
    const std::vector<float> right = voicetest::WhiteNoise(48000, 3000.0f, 8);
    std::vector<SHORT> frames = voicetest::Interleave(left, right);
    e->ProcessInPlace(frames.data(), nullptr, 48000);
    std::vector<float> l, r;
    voicetest::Deinterleave(frames, l, r);
    // After the warm-up both channels are the microphones after the round trip.
    EXPECT_NEAR(double(voicetest::BestDelay(right, r, 200)), 70.0, 4.0);
    EXPECT_NEAR(double(voicetest::BestDelay(left, l, 200)), 70.0, 4.0);
}

// The largest step between neighbouring output samples, against the steepest step of the input.
float LargestStep(const std::vector<float>& x, size_t from) {
    float step = 0.0f;
    for (size_t i = from + 1; i < x.size(); ++i)
        step = std::max(step, std::fabs(x[i] - x[i - 1]));
    return step;
}

TEST(MicArrayEngine, ModeChangesMidStreamDoNotClick) {
    EnginePtr e = MakeEngine();
    // A 200 Hz tone at -12 dBFS on both microphones: its steepest step is 2 pi 200/48000 of the
    // amplitude; a cut to silence or a jump between paths would be a step of the amplitude.
    const float amplitude = 8000.0f;
    const std::vector<float> tone = Tone(48000 * 6, 200.0, 48000.0, amplitude);
    std::vector<SHORT> frames = voicetest::Interleave(tone, tone);
    const ULONG levels[] = {1, 0, 1, 1, 0, 3, 0};
    size_t done = 0;
    for (ULONG level : levels) {
        e->SetNoiseReductionLevel(level);
        for (int block = 0; block < 40; ++block, done += 96)
            e->ProcessInPlace(frames.data() + 2 * done, nullptr, 96);
    }
    std::vector<float> left, right;
    voicetest::Deinterleave(frames, left, right);
    left.resize(done);
    right.resize(done);
    const float natural = amplitude * float(2.0 * M_PI * 200.0 / 48000.0);
    EXPECT_LT(LargestStep(left, 0), 1.6f * natural);
    EXPECT_LT(LargestStep(right, 0), 1.6f * natural);
}

// Echo and array modes through the whole engine at 48 kHz: the right channel (the module's
// result) against the left (the first microphone after the round trip), in the last second and
// a half. The far end plays white noise through a 15 ms echo path; for the beamformer a noise
// source sits beside the array (the second microphone hears it 6 samples, 0.125 ms, later).
TEST(MicArrayEngine, EchoAndArrayModesRunEndToEnd) {
    struct Case {
        ULONG aec, beam, arrayType;
        ULONG mode;
        bool echo;
        double minAttenuationDb;
    };
    const Case cases[] = {
        {1, 0, 1, 1, true, 15.0},
        {1, 1, 1, 0, true, 15.0},
        {1, 1, 0, 0, true, 15.0},
        {0, 1, 1, 2, false, 10.0},
    };
    const size_t n = 48000 * 4;
    const std::vector<float> far = voicetest::WhiteNoise(n, 3000.0f, 61);
    const std::vector<float> echo =
        voicetest::Convolve(far, voicetest::EchoPath(240, 720, 0.5f, 62));
    const std::vector<float> side = voicetest::BrownishNoise(n, 3000.0f, 63);
    for (const auto& c : cases) {
        EnginePtr e = MakeEngine();
        e->SetArrayType(c.arrayType);
        e->SetMicSpacing(50.0f);
        e->SetAecEnable(c.aec);
        e->SetBeamformingEnable(c.beam);
        std::vector<float> mic1(n), mic2(n);
        for (size_t i = 0; i < n; ++i) {
            mic1[i] = c.echo ? echo[i] : side[i];
            mic2[i] = c.echo ? echo[i] : (i >= 6 ? side[i - 6] : 0.0f);
        }
        std::vector<SHORT> frames = voicetest::Interleave(mic1, mic2);
        const std::vector<SHORT> reference = voicetest::Interleave(far, far);
        for (size_t done = 0; done < n; done += 480)
            e->ProcessInPlace(frames.data() + 2 * done, reference.data() + 2 * done, 480);
        EXPECT_EQ(Impl(e).CurrentMode(), c.mode);
        EXPECT_TRUE(Impl(e).HasModule()) << c.mode;
        std::vector<float> left, right;
        voicetest::Deinterleave(frames, left, right);
        const double attenuation = voicetest::Erle(left, right, n - 72000, n);
        std::printf("engine mode %u (array type %u): right channel %.1f dB under the left\n",
                    c.mode, c.arrayType, attenuation);
        EXPECT_GT(attenuation, c.minAttenuationDb) << c.mode << " " << c.arrayType;
        EXPECT_EQ(e->GetEchoDelay(), 0.0f);
    }
}

std::vector<LONG> g_reported;
NTSTATUS RecordLevel(LONG value) {
    g_reported.push_back(value);
    return STATUS_SUCCESS;
}

TEST(MicArrayEngine, EncRunsEndToEndAndReportsItsLevelOnce) {
    g_reported.clear();
    EnginePtr e = MakeEngine(RecordLevel);
    e->SetEncEnable(1);
    // The talker on the first microphone, the second at a third of the level.
    const std::vector<float> mic1 = Sweep(48000, 48000.0, 8000.0f);
    std::vector<float> mic2(mic1.size());
    for (size_t i = 0; i < mic1.size(); ++i)
        mic2[i] = mic1[i] / 3.0f;
    std::vector<SHORT> frames = voicetest::Interleave(mic1, mic2);
    for (size_t done = 0; done < mic1.size(); done += 480)
        e->ProcessInPlace(frames.data() + 2 * done, nullptr, 480);
    EXPECT_EQ(Impl(e).CurrentMode(), 5u);
    EXPECT_TRUE(Impl(e).HasModule());
    ASSERT_EQ(g_reported.size(), 1u);
    EXPECT_EQ(g_reported[0], 0);
    std::vector<float> left, right;
    voicetest::Deinterleave(frames, left, right);
    const std::vector<float> tail(right.end() - 16000, right.end());
    EXPECT_GT(voicetest::Rms(tail.data(), tail.size()), 1000.0f);
}

TEST(MicArrayEngine, SwitchesFromAnotherThreadNeverReachFreedModules) {
    EnginePtr e = MakeEngine();
    std::atomic<bool> stop{false};
    std::thread control([&] {
        ULONG i = 0;
        while (!stop.load()) {
            e->SetNoiseReductionLevel(i % 3);
            e->SetModuleOption(i & 1);
            e->SetEncEnable((i / 7) % 2);
            e->SetAecEnable((i / 3) % 2);
            e->SetBeamformingEnable((i / 5) % 2);
            e->SetArrayType((i / 11) % 2);
            ++i;
            std::this_thread::yield();
        }
    });
    std::vector<SHORT> frames = voicetest::Interleave(voicetest::WhiteNoise(96, 3000.0f, 4),
                                                      voicetest::WhiteNoise(96, 3000.0f, 5));
    for (int block = 0; block < 3000; ++block) {
        std::vector<SHORT> copy = frames;
        e->ProcessInPlace(copy.data(), copy.data(), 96);
        std::vector<SHORT> out(2 * 40);
        ULONG inBytes = 96 * 4, outBytes = 40 * 4;
        e->Process(frames.data(), frames.data(), &inBytes, out.data(), &outBytes);
    }
    stop = true;
    control.join();
    SUCCEED();
}

}  // namespace
