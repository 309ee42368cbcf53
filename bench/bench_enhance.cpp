// The enhancement stages, each on 128-frame blocks of 48 kHz stereo (the render tick's block;
// the karaoke key on the 7.1 mix it shifts, the voice changer on 44.1 kHz capture), reported as
// times faster than real time; and the whole render block of a 7.1 engine with
// sixteen stereo streams playing and every one of these stages on.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/engine_fixture.h"
#include "driver/effects/enhance/adaptive_volume.h"
#include "driver/effects/enhance/clarivex_enhancer.h"
#include "driver/effects/enhance/decimator_6x.h"
#include "driver/effects/enhance/graphic_eq.h"
#include "driver/effects/enhance/interpolator_4x.h"
#include "driver/effects/enhance/magic_sound.h"
#include "driver/effects/enhance/pitch_shifter.h"
#include "driver/effects/enhance/smart_volume.h"
#include "driver/effects/enhance/tpdf_dither.h"
#include "driver/effects/enhance/virtual_bass.h"
#include "driver/effects/enhance/voice_clarity.h"
#include "driver/engine/context/feature_interfaces.h"
#include "driver/engine/context/sound_buffer.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/enhance_factories.h"
#include "driver/engine/testing/engine_doubles.h"
#include "platform/kernel/crt.h"

namespace {

using Words = DspParameterBlock;
// Every buffer size below comes from this count, and RealTime assumes it together with 48 kHz, so
// changing it means changing kBlockSeconds and the voice changer's own block length too.
constexpr LONG kFrames = 128;
constexpr double kBlockSeconds = 128.0 / 48000.0;

// kIsRate divides the seconds of audio processed by the seconds measured. With 2.667 ms a block,
// 30000 iterations stand for 80 s of audio; if they took 0.4 s the counter shows 200. It is right
// only for loops that handle one 128-frame block at 48 kHz per iteration.
void RealTime(benchmark::State& state) {
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kBlockSeconds, benchmark::Counter::kIsRate);
}

// Speech-band noise for two channels, refilled into the working block before every call.
struct StereoBlock {
    // The generator has a fixed seed, so each run and each stage gets the same samples and their
    // timings can be compared.
    StereoBlock() {
        std::mt19937 rng(3);
        std::normal_distribution<float> normal(0.0f, 3000.0f);
        for (auto& channel : source) {
            channel.resize(kFrames);
            for (float& v : channel)
                v = normal(rng);
        }
        // The work buffers have room for four blocks, but only the first kFrames samples are
        // refilled. The pointers refer to the vectors' storage, so resizing work after this, or
        // copying the struct, would leave them pointing at the wrong memory.
        for (int c = 0; c < 2; ++c) {
            work[c].resize(4 * kFrames);
            pointers[c] = work[c].data();
        }
    }
    // Stages that write in place leave their output in work. Without the refill the next iteration
    // would process already processed sound, and the level would drift away from that of the
    // source.
    void Refill() {
        for (int c = 0; c < 2; ++c)
            std::memcpy(work[c].data(), source[c].data(), sizeof(float) * kFrames);
    }
    // Runs `process` on the block refilled, once an iteration; then the rate against real time.
    template <class Process>
    void Run(benchmark::State& state, Process process) {
        // The refill sits inside the timed loop, so its two copies of 512 bytes (128 floats) count
        // towards each stage's time. Pausing the timer around them would change the figures
        // against earlier results.
        for (auto _ : state) {
            Refill();
            process();
            benchmark::DoNotOptimize(work[0].data());
        }
        RealTime(state);
    }
    std::vector<float> source[2];
    std::vector<float> work[2];
    // Only the first two entries are set and the other six stay null, so a stage given this array
    // must be told that it has two channels.
    float* pointers[8] = {};
};

// An engine for the stages that read its parameter block and rates.
struct Engine {
    // The host comes first because the engine is created with it, and the host learns of the
    // engine only afterwards. The rates are set last, through impl(), which needs the engine
    // pointer to be filled in.
    Engine() {
        host = new CTestEngineHost;
        host->NonDelegatingAddRef();
        CreateWdmDriverContext(&engine, host, nullptr);
        host->SetEngine(engine);
        impl()->SetOutputRate(48000, 48000);
    }
    // Teardown mirrors the constructor: the engine goes while the host it was created with still
    // holds its reference.
    ~Engine() {
        engine->Release();
        host->NonDelegatingRelease();
    }
    // An unchecked downcast, valid because CreateWdmDriverContext supplied the pointer.
    CWdmDriverContext* impl() const { return static_cast<CWdmDriverContext*>(engine); }
    DspParameterBlock* words() const { return impl()->GetParameterBlock(); }
    CTestEngineHost* host = nullptr;
    IWdmDriverContext* engine = nullptr;
};

// The equaliser and its meters on, band k of channel c at k + c x step - 5 dB.
void SwitchOnEq(DspParameterBlock* words, ULONG channels, LONG step) {
    words->PutWord(Words::kEqOn, 1);
    words->PutWord(Words::kLevelMetersOn, 1);
    // Each channel has ten consecutive words, and a value of 65536 is 1 dB. For c = 3, k = 2 and
    // step 1 the word is kEqApplied + 32 and the gain is 2 + 3 - 5 = 0 dB. With step 0 all
    // channels share one curve from -5 to +4 dB. The casts to LONG keep the sum signed for the low
    // bands.
    for (ULONG c = 0; c < channels; ++c) {
        for (ULONG k = 0; k < 10; ++k)
            words->PutLong(Words::kEqApplied + 10 * c + k,
                           (static_cast<LONG>(k) + static_cast<LONG>(c) * step - 5) * 65536);
    }
}

void BM_GraphicEq(benchmark::State& state) {
    Engine e;
    StereoBlock block;
    SwitchOnEq(e.words(), 2, 0);
    CGraphicEq eq;
    // Process later takes only a frame count, so the channels it works on are the ones bound here.
    // Locals are destroyed in reverse order, which removes the equaliser before the block and the
    // engine it was bound to.
    eq.Init(block.pointers, 2, e.impl());
    eq.ResetGainCache();
    block.Run(state, [&] { eq.Process(kFrames); });
}
BENCHMARK(BM_GraphicEq);

// The equaliser as the render mixer runs it for 7.1 speakers: eight channels bound, the
// low-frequency-effects one left alone, the other seven filtered.
void BM_GraphicEqEightChannels(benchmark::State& state) {
    Engine e;
    SwitchOnEq(e.words(), 8, 1);
    // Only the noise of this pair is used; the equaliser runs on the eight separate buffers below.
    StereoBlock pair;
    std::vector<float> work[8];
    float* pointers[8];
    for (int c = 0; c < 8; ++c) {
        work[c].resize(kFrames);
        pointers[c] = work[c].data();
    }
    CGraphicEq eq;
    eq.Init(pointers, 8, e.impl());
    eq.ResetGainCache();
    for (auto _ : state) {
        // Even channels take the first noise channel and odd ones the second. This refill is timed
        // as well, and at eight copies it weighs more than the two in StereoBlock::Run.
        for (int c = 0; c < 8; ++c)
            std::memcpy(work[c].data(), pair.source[c % 2].data(), sizeof(float) * kFrames);
        eq.Process(kFrames);
        benchmark::DoNotOptimize(work[0].data());
    }
    RealTime(state);
}
BENCHMARK(BM_GraphicEqEightChannels);

void BM_SmartVolume(benchmark::State& state) {
    Engine e;
    StereoBlock block;
    CSmartVolume volume(2, kFrames, e.words());
    const float gains[8] = {1.0f, 0.7f, 1, 1, 1, 1, 1, 1};
    volume.SetChannelGains(gains);
    // A return of zero is treated as failure here, the reverse of the voice changer's calls
    // further down, where zero means success.
    if (volume.Init(48000) == 0) {
        state.SkipWithError("smart volume could not be made");
        return;
    }
    volume.SetParams(static_cast<LONG>(state.range(0)));
    block.Run(state, [&] { volume.Process(block.pointers, kFrames); });
    // The loop stops the timer when it ends, so freeing the buffers is not part of the figure.
    volume.FreeBuffers();
}
BENCHMARK(BM_SmartVolume)->ArgName("levelling")->Arg(0)->Arg(1);

void BM_Enhancer(benchmark::State& state) {
    StereoBlock block;
    IClarivexEnhancer* enhancer = nullptr;
    CreateClarivexEnhancer(48000, 2, &enhancer);
    // The factory's result is judged by the pointer alone, which stays null if nothing was made.
    if (enhancer == nullptr) {
        state.SkipWithError("enhancer could not be made");
        return;
    }
    enhancer->SetLevel(7);
    // Input and output are the same pointers, so the stage overwrites the block and relies on Run
    // to restore it before the next call.
    block.Run(state, [&] { enhancer->Process(block.pointers, 2, block.pointers, 2, kFrames); });
    enhancer->Destroy();
}
BENCHMARK(BM_Enhancer);

void BM_VoiceClarity(benchmark::State& state) {
    StereoBlock block;
    IVoiceClarity* clarity = nullptr;
    CreateVoiceClarity(48000, 2, &clarity);
    if (clarity == nullptr) {
        state.SkipWithError("voice clarity could not be made");
        return;
    }
    clarity->SetLevel(7);
    // The first level stays at 7 in both runs, so the difference between arguments 0 and 8 is due
    // to the second level alone.
    clarity->SetSecondLevel(static_cast<LONG>(state.range(0)));
    block.Run(state, [&] { clarity->Process(block.pointers, 2, block.pointers, 2, kFrames); });
    clarity->Destroy();
}
BENCHMARK(BM_VoiceClarity)->ArgName("second_level")->Arg(0)->Arg(8);

void BM_VirtualBass(benchmark::State& state) {
    StereoBlock block;
    IVirtualBass* bass = nullptr;
    CVirtualBass::Create(48000, 2, &bass);
    if (bass == nullptr) {
        state.SkipWithError("virtual bass could not be made");
        return;
    }
    // The first argument selects the engine and the second the cutoff, in the order of the names
    // at the registration; each of the two engines is run at both cutoffs.
    bass->SetEngine(static_cast<ULONG>(state.range(0)));
    bass->SetFrequency(static_cast<LONG>(state.range(1)));
    block.Run(state, [&] { bass->Process(block.pointers, 2, block.pointers, 2, kFrames); });
    bass->Destroy();
}
BENCHMARK(BM_VirtualBass)
    ->ArgNames({"engine", "cutoff"})
    ->Args({0, 100})
    ->Args({0, 300})
    ->Args({1, 100})
    ->Args({1, 300});

void BM_AdaptiveVolume(benchmark::State& state) {
    StereoBlock block;
    IAdaptiveVolume* volume = nullptr;
    CreateAdaptiveVolume(48000, 2, &volume);
    if (volume == nullptr) {
        state.SkipWithError("adaptive volume could not be made");
        return;
    }
    volume->SetCurve(static_cast<ULONG>(state.range(0)));
    block.Run(state, [&] { volume->Process(block.pointers, 2, block.pointers, 2, kFrames); });
    volume->Destroy();
}
BENCHMARK(BM_AdaptiveVolume)->ArgName("curve")->Arg(0)->Arg(1);

// The karaoke key: the render mixer's 8-channel shifter with long splices.
void BM_PitchShifterKaraokeKey(benchmark::State& state) {
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 3000.0f);
    // One noise block feeds all eight channels, so they carry identical samples.
    std::vector<float> source(kFrames);
    for (float& v : source)
        v = normal(rng);
    std::vector<float> work[8];
    float* pointers[8];
    for (int c = 0; c < 8; ++c) {
        work[c].resize(kFrames);
        pointers[c] = work[c].data();
    }
    CPitchShifter shifter(nullptr);
    // Success is exactly 1 here; any other result skips the benchmark before a key is set.
    if (shifter.Init(8, 140, 1) != 1) {
        state.SkipWithError("pitch shifter could not be made");
        return;
    }
    shifter.SetKey(static_cast<LONG>(state.range(0)));
    for (auto _ : state) {
        // The shifter works in place on the bound pointers, so all eight channels are restored
        // before each call.
        for (auto& channel : work)
            std::memcpy(channel.data(), source.data(), sizeof(float) * kFrames);
        shifter.Process(pointers, kFrames);
        benchmark::DoNotOptimize(work[0].data());
    }
    shifter.FreeBuffers();
    RealTime(state);
}
BENCHMARK(BM_PitchShifterKaraokeKey)->ArgName("key")->Arg(0)->Arg(-5)->Arg(7)->Arg(12);

// The microphone voice changer as the capture side runs it: interleaved 16-bit stereo with the
// dry mix, magic voice preset 2 (pitch and echo) at 44.1 kHz.
void BM_VoiceChanger(benchmark::State& state) {
    // 128 frames last 2.90 ms at 44.1 kHz, not 2.67 ms. The shared RealTime helper would therefore
    // report about 8% too little, which is why this benchmark sets its counter itself.
    constexpr double kCaptureBlockSeconds = 128.0 / 44100.0;
    Engine e;
    IUnknown* unknown = nullptr;
    e.engine->CreateMagicSound(&unknown);
    // The cast takes no further reference, so a single Release balances the creation. A null
    // result stays null through the cast.
    auto* changer = static_cast<IMagicSound*>(unknown);
    // The null test must come first, since the calls after it use the pointer. They run left to
    // right and stop at the first non-zero result, so Enable is reached only once the preset and
    // the mode were accepted.
    if (changer == nullptr || changer->SetMagicVoicePreset(2) != 0 || changer->SetMode(1) != 0 ||
        changer->Enable(1) != 0) {
        state.SkipWithError("voice changer could not be made");
        if (changer != nullptr)
            changer->Release();
        return;
    }
    std::mt19937 rng(9);
    std::normal_distribution<float> normal(0.0f, 3000.0f);
    // Interleaved stereo needs two values a frame: 256 for 128 frames. ProcessInterleaved is
    // passed the frame count, not the number of values.
    std::vector<SHORT> source(2 * kFrames), work(2 * kFrames);
    // The conversion to 16 bits has no clamp. With a deviation of 3000 the limit of 32767 lies
    // almost eleven deviations out, so the noise stays in range in practice.
    for (SHORT& v : source)
        v = static_cast<SHORT>(normal(rng));
    for (auto _ : state) {
        std::memcpy(work.data(), source.data(), sizeof(SHORT) * work.size());
        changer->ProcessInterleaved(work.data(), kFrames, 1);
        benchmark::DoNotOptimize(work.data());
    }
    changer->Enable(0);
    changer->Release();
    state.counters["realtime_x"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCaptureBlockSeconds,
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VoiceChanger);

void BM_Interpolator4x(benchmark::State& state) {
    StereoBlock block;
    CInterpolator4x interpolators[2];
    // Each input block of 128 samples becomes 512. Both channels write to this one buffer, so only
    // the second channel's output remains after an iteration, which is enough for timing.
    std::vector<float> out(4 * kFrames);
    for (auto _ : state) {
        // Input and output are separate buffers, so the source is read directly and no refill is
        // timed. Each channel has its own interpolator object.
        for (int c = 0; c < 2; ++c)
            interpolators[c].Process(block.source[c].data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    RealTime(state);
}
BENCHMARK(BM_Interpolator4x);

void BM_Decimator6x(benchmark::State& state) {
    StereoBlock block;
    CDecimator6x decimators[2];
    std::vector<float> out(kFrames);
    for (auto _ : state) {
        // The value returned by Process is handed to DoNotOptimize, which keeps the compiler from
        // dropping the call. As in the interpolator's benchmark, the channels share one output
        // buffer.
        for (int c = 0; c < 2; ++c)
            benchmark::DoNotOptimize(
                decimators[c].Process(block.source[c].data(), out.data(), kFrames));
    }
    RealTime(state);
}
BENCHMARK(BM_Decimator6x);

void BM_TpdfDither(benchmark::State& state) {
    StereoBlock block;
    CTpdfDither dithers[2];
    // Each dither reads and writes the same buffer, so Run's refill is needed here too.
    block.Run(state, [&] {
        for (int c = 0; c < 2; ++c)
            dithers[c].Process(block.work[c].data(), block.work[c].data(), kFrames);
    });
}
BENCHMARK(BM_TpdfDither);

// The noise of a 128-frame stereo block (two numbers per sample) drawn a call at a time and in
// one fill: the same numbers, the same state after.
constexpr size_t kDraws = 2 * 2 * kFrames;

void BM_RuntimeRandCalls(benchmark::State& state) {
    std::vector<int> draws(kDraws);
    for (auto _ : state) {
        for (int& d : draws)
            d = rand();
        benchmark::DoNotOptimize(draws.data());
    }
    // kDraws is 2 x 2 x 128 = 512 numbers an iteration. Both random-number benchmarks report
    // numbers per second, so their rates compare directly.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDraws));
}
BENCHMARK(BM_RuntimeRandCalls);

void BM_RuntimeRandFill(benchmark::State& state) {
    std::vector<int> draws(kDraws);
    for (auto _ : state) {
        plat::MsvcRandFill(draws.data(), kDraws);
        benchmark::DoNotOptimize(draws.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kDraws));
}
BENCHMARK(BM_RuntimeRandFill);

// A 7.1 engine at 48 kHz opened as the miniport opens it, with sixteen 16-bit stereo streams
// playing through the stereo bus, and the equaliser, level meters, smart volume levelling,
// voice clarity (both stages), the enhancer and dither on.
struct PlayingEngine : bench::BenchEngine {
    PlayingEngine() : BenchEngine(bench::EngineOptions{48000, 7, true, /*dither=*/true}) {
        // The base has already cleared ok, and the benchmark reads it to skip the run.
        if (!ok)
            return;
        // The data is 4800 frames of 4 bytes, or 100 ms of sound at 48 kHz.
        Play(16, PcmFormat(2, 48000, 16), bench::NoiseBytes(4800 * 4, 9));
        IEqControl* eq = nullptr;
        IEffectParamControl* effects = nullptr;
        ISmartVolumeControl* smart = nullptr;
        engine->QueryInterface(IID_IEqControl, reinterpret_cast<PVOID*>(&eq));
        engine->QueryInterface(IID_IEffectParamControl, reinterpret_cast<PVOID*>(&effects));
        engine->QueryInterface(IID_ISmartVolumeControl, reinterpret_cast<PVOID*>(&smart));
        // Keeping the old value of ok in the test preserves a failure reported by Play.
        ok = ok && eq != nullptr && effects != nullptr && smart != nullptr;
        if (ok) {
            // The band gains repeat 0, 3 and 6 dB across the ten bands, in the same 65536-per-dB
            // units as the parameter block.
            eq->EnableEq(1);
            for (ULONG band = 0; band < 10; ++band)
                eq->SetBandGain(band, static_cast<LONG>(band % 3) * 3 * 65536);
            engine->EnableLevelMeters(1);
            smart->SetSmartVolume(1);
            effects->SetVoiceClarityEnable(1);
            effects->SetVoiceClarityLevel(7);
            effects->SetVoiceClaritySecondLevel(8);
            effects->SetClarivexEnable(1);
            effects->SetClarivexLevel(7);
        }
        // Each successful query added a reference. They are dropped even when another query
        // failed, hence the null test. The casts give the list one element type.
        for (IUnknown* control : {static_cast<IUnknown*>(eq), static_cast<IUnknown*>(effects),
                                  static_cast<IUnknown*>(smart)}) {
            if (control != nullptr)
                control->Release();
        }
    }
};

void BM_RenderBlock71AllEnhancementsOn(benchmark::State& state) {
    PlayingEngine playing;
    if (!playing.ok) {
        state.SkipWithError("engine did not open");
        return;
    }
    // The stages are made on their first blocks; the hand-overs pass before timing starts.
    playing.Settle(20);
    for (auto _ : state)
        playing.Impl()->RenderBlock();
    // The shared helper fits because this engine was opened at 48 kHz and each RenderBlock makes
    // one 128-frame block.
    RealTime(state);
}
BENCHMARK(BM_RenderBlock71AllEnhancementsOn);

}  // namespace
