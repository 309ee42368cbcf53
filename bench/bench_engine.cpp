// The effects engine's render tick with nothing playing: 48 kHz, 7.1, the miniport's setup.
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "driver/engine/graph/render_mixer.h"
#include "driver/engine/tests/engine_doubles.h"
#include "driver/engine/wdm_driver_context.h"
#include "platform/kernel/clock.h"

namespace {

struct IdleEngine {
    explicit IdleEngine(ULONG rate = 48000) {
        host = new CTestEngineHost;
        host->NonDelegatingAddRef();
        CreateWdmDriverContext(&engine, host, nullptr);
        host->SetEngine(engine);
        engine->SetEngineConfig(65, 65, 0, 0, 0xFFFFFFFF, 1, 0, 192000, 192000, 30);
        engine->SetChannelCount(8);
        engine->EnableEnvironment(1);
        const LONG zeros[8] = {};
        engine->SetSpeakerParameters(zeros);
        engine->SetOutputSampleFormat(0);
        ok = engine->OpenStreamManager(rate, 7, 0) == S_OK;
        host->SetEngineOpen(ok);
    }
    ~IdleEngine() {
        engine->CloseStreamManager();
        engine->Release();
        host->NonDelegatingRelease();
    }
    CTestEngineHost* host = nullptr;
    IWdmDriverContext* engine = nullptr;
    bool ok = false;
};

// One 2 ms render period: renders the blocks the output has room for (0.75 on average).
void BM_RenderTickIdle48k71(benchmark::State& state) {
    IdleEngine idle;
    if (!idle.ok) {
        state.SkipWithError("engine did not open");
        return;
    }
    ULONG servicesBefore = idle.host->OutputNode()->Services();
    for (auto _ : state) {
        state.PauseTiming();
        plat::AdvanceTime(std::chrono::milliseconds(2));
        state.ResumeTiming();
        idle.engine->RenderTick();
    }
    state.counters["blocks"] =
        benchmark::Counter(idle.host->OutputNode()->Services() - servicesBefore);
}
BENCHMARK(BM_RenderTickIdle48k71);

// One 128-frame block of the idle graph, without the room checks of the tick.
void BM_RenderBlockIdle48k71(benchmark::State& state) {
    IdleEngine idle;
    if (!idle.ok) {
        state.SkipWithError("engine did not open");
        return;
    }
    auto* impl = static_cast<CWdmDriverContext*>(idle.engine);
    for (auto _ : state)
        impl->RenderBlock();
    // Each block is 128 frames of 48 kHz audio: 2.67 ms.
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 128.0 / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBlockIdle48k71);

// The render mixer alone, 7.1 with the whole output chain switched off: one read of the main
// bus, the chain's own steps, the rate conversion for the output rate and the 16-bit ring write.
void BM_RenderMixerRead71(benchmark::State& state) {
    const auto rate = static_cast<ULONG>(state.range(0));
    IdleEngine idle(rate);
    CRenderMixer* mixer =
        idle.ok ? static_cast<CWdmDriverContext*>(idle.engine)->GetRenderMixer() : nullptr;
    if (mixer == nullptr) {
        state.SkipWithError("engine did not open");
        return;
    }
    std::vector<UCHAR> ring(CRenderMixer::kOutputCapacity * mixer->GetBytesPerFrame());
    for (auto _ : state) {
        ULONG offset = 0;
        mixer->Read(ring.data(), static_cast<ULONG>(ring.size()), &offset);
        benchmark::DoNotOptimize(ring.data());
    }
    // Each read is 128 frames at the internal rate.
    const double seconds = 128.0 / CWdmDriverContext::DeriveInternalRate(rate);
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * seconds, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderMixerRead71)->Arg(48000)->Arg(96000)->Arg(192000)->Arg(8000);

}  // namespace
