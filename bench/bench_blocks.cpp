// The block-processor base with a pass-through stage, and the output chain's converters and
// dither, per engine block.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "driver/effects/enhance/decimator_6x.h"
#include "driver/effects/enhance/interpolator_4x.h"
#include "driver/effects/enhance/tpdf_dither.h"
#include "driver/engine/blocks/block_processor.h"

namespace {

// Smallest concrete stage: its own work is one copy per channel, so the timings show mostly what
// the base class spends around ProcessBlock.
class PassThroughEngine : public CBlockProcessor {
public:
    PassThroughEngine(ULONG streamRate, ULONG processingRate, LONG channels, ULONG split) {
        Init(streamRate, 256, channels, channels, 32768.0f);
        m_streamRate = streamRate;
        m_processingRate = processingRate;
        m_processingBlock = 256;
        m_inputChannels = channels;
        m_outputChannels = channels;
        m_splitMode = split;
        SetFormat();
    }

protected:
    void ProcessBlock(float* const* outputs, LONG outputCount, float* const* inputs,
                      LONG inputCount, LONG frames) override {
        // Indexes inputs by the output count, so it needs at least as many inputs as outputs; the
        // constructor gives both the same channel count.
        for (LONG k = 0; k < outputCount; ++k)
            std::memcpy(outputs[k], inputs[k], sizeof(float) * frames);
    }
};

// Args: stream rate, processing rate, channels, split mode. 128 stream frames per call, as the
// render tick hands them.
void BM_BlockProcessorPassThrough(benchmark::State& state) {
    const LONG channels = static_cast<LONG>(state.range(2));
    PassThroughEngine engine(static_cast<ULONG>(state.range(0)), static_cast<ULONG>(state.range(1)),
                             channels, static_cast<ULONG>(state.range(3)));
    // No return is needed here: after SkipWithError the loop over state runs no iterations, so
    // ProcessBlocks is never called on a refused format.
    if (!engine.IsReady())
        state.SkipWithError("format refused");
    std::vector<std::vector<float>> buffers(channels, std::vector<float>(128, 1000.0f));
    std::vector<float*> pointers;
    for (auto& b : buffers)
        pointers.push_back(b.data());
    for (auto _ : state) {
        // Input and output are the same buffers, so each call works on what the previous one left
        // there.
        engine.ProcessBlocks(pointers.data(), channels, pointers.data(), channels, 128);
        benchmark::ClobberMemory();
    }
    // Items are frames, not samples: the 8-channel case also counts 128 per call.
    state.SetItemsProcessed(state.iterations() * 128);
}
// Per 128-frame call the rate pairs correspond to 128, 128, 117.6, 64 and 256 frames at the
// processing rate; only 48000 to 44100 gives a fraction.
BENCHMARK(BM_BlockProcessorPassThrough)
    ->Args({48000, 48000, 2, 0})
    ->Args({48000, 48000, 8, 0})
    ->Args({48000, 44100, 2, 0})
    ->Args({96000, 48000, 2, 1})
    ->Args({22050, 44100, 2, 0});

void BM_Interpolator4x(benchmark::State& state) {
    CInterpolator4x interpolator;
    std::vector<float> in(128, 1000.0f), out(512);
    for (auto _ : state) {
        // No length is passed: the buffers must match the fixed block, 128 in and 4 x 128 = 512
        // out.
        interpolator.Process(in.data(), out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_Interpolator4x);

void BM_Decimator6x(benchmark::State& state) {
    CDecimator6x decimator;
    // 128 / 6 is about 21.3 outputs a call, so 32 leaves room.
    std::vector<float> in(128, 1000.0f), out(32);
    for (auto _ : state) {
        benchmark::DoNotOptimize(decimator.Process(in.data(), out.data(), 128));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_Decimator6x);

void BM_TpdfDither(benchmark::State& state) {
    CTpdfDither dither;
    const LONG n = static_cast<LONG>(state.range(0));
    std::vector<float> in(n, 1234.5f), out(n);
    for (auto _ : state) {
        dither.Process(in.data(), out.data(), n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
// 512 is the length the 4x interpolator makes from 128 samples.
BENCHMARK(BM_TpdfDither)->Arg(128)->Arg(512);

}  // namespace
