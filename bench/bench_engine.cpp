// The effects engine's render tick and block: idle, and with stereo streams playing through
// their voices, buses and the render mixer into the ring. The playing figures print beside the
// goals the engine is held to (realtime_x against goal_x, on one core).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/engine_fixture.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/render_mixer.h"
#include "platform/kernel/clock.h"

namespace {

using bench::BenchEngine;
using IdleEngine = BenchEngine;

benchmark::Counter RealTime(const benchmark::State& state, double rate) {
    return bench::BlocksRealTime(state, rate);
}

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
    state.counters["realtime_x"] = RealTime(state, 48000.0);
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
    state.counters["realtime_x"] = RealTime(state, CWdmDriverContext::DeriveInternalRate(rate));
}
BENCHMARK(BM_RenderMixerRead71)->Arg(48000)->Arg(96000)->Arg(192000)->Arg(8000);

// 16-bit stereo streams at 48 kHz playing into the 7.1 engine at an output rate with the output
// chain off: each goes through its voice and the stereo bus, the upmix node, the main bus and the
// render mixer into the ring. With blockStage set, a pass-through stage on the block processor
// runs in the output chain (the adaptive-volume slot, after its dry hand-over blocks).
struct PlayingEngine : BenchEngine {
    PlayingEngine(ULONG streamCount, ULONG outputRate, bool blockStage) : BenchEngine(outputRate) {
        std::vector<UCHAR> pcm(4800 * 4);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<UCHAR>(i * 37);
        Play(streamCount, PcmFormat(2, 48000, 16), pcm);
        if (ok && blockStage)
            Impl()->GetParameterBlock()->PutWord(DspParameterBlock::kAdaptiveVolumeOn, 1);
    }
};

// Arguments: streams, output rate, block stage; the goal in real-time multiples on one core.
void BM_RenderBlockStereoStreams71(benchmark::State& state) {
    const auto streamCount = static_cast<ULONG>(state.range(0));
    const auto outputRate = static_cast<ULONG>(state.range(1));
    PlayingEngine playing(streamCount, outputRate, state.range(2) != 0);
    if (!playing.ok) {
        state.SkipWithError("engine or sources did not start");
        return;
    }
    playing.Settle();  // past the stage's dry hand-over
    for (auto _ : state)
        playing.Impl()->RenderBlock();
    state.counters["realtime_x"] =
        RealTime(state, CWdmDriverContext::DeriveInternalRate(outputRate));
    // The goals with the output chain off: 16 streams at 48 kHz 300x, 64 streams 150x, 16
    // streams at 192 kHz 100x.
    if (state.range(2) == 0)
        state.counters["goal_x"] = streamCount >= 64 ? 150.0 : outputRate >= 192000 ? 100.0 : 300.0;
}
BENCHMARK(BM_RenderBlockStereoStreams71)
    ->ArgNames({"streams", "rate", "block_stage"})
    ->Args({16, 48000, 0})
    ->Args({16, 48000, 1})
    ->Args({64, 48000, 0})
    ->Args({16, 192000, 0});

}  // namespace
