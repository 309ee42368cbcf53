// The rate groups' converters inside a main mixing bus (44.1 <-> 48 kHz polyphase, 2:1 half-band
// up from 22.05 kHz and down from 96 kHz): a producer of another rate writes noise into every pair
// of its group each block, the bus converts the group's pairs to its own rate and hands out one
// block of 128 frames. The figure is the bus's blocks as x real
// time; the producer's writing and the read-out are a small part of it.
#include <benchmark/benchmark.h>

#include <vector>

#include "driver/engine/core/parameter_block.h"
#include "driver/engine/graph/connection_module.h"
#include "driver/engine/graph/mix_bus.h"
#include "driver/engine/testing/mix_voice_doubles.h"
#include "driver/engine/testing/pair_producer.h"
#include "driver/engine/testing/test_engine_context.h"

namespace {

constexpr ULONG kBlock = 128;

// args: bus rate, channels, producer rate.
void BM_RateGroupConversion(benchmark::State& state) {
    const auto busRate = static_cast<ULONG>(state.range(0));
    const auto channels = static_cast<ULONG>(state.range(1));
    const auto sourceRate = static_cast<ULONG>(state.range(2));
    CTestEngineContext context(busRate, channels, 0);
    // Groups up to 48 kHz, as the driver keeps them for outputs up to 48 kHz, or up to 96 kHz.
    context.GetParameterBlock()->PutWord(DspParameterBlock::kOutputRateCode,
                                         sourceRate > 48000 ? 5 : 4);
    auto* bus = new CMixBus;
    auto* consumer = new CTestBusConsumer;
    auto* producer = new CTestPairProducer(0.0f);
    producer->UseNoise(1000.0f, 7);
    producer->NonDelegatingAddRef();
    if (bus->Init(&context, busRate, channels, 0, CMixBus::kMain) != 0 ||
        bus->ConnectOutput(consumer) != 0 ||
        bus->ConnectToGroup(producer, sourceRate, CConnectionModule::kVoice,
                            CConnectionModule::kWide) != 0) {
        state.SkipWithError("bus not built");
    } else {
        producer->Start();
        std::vector<float> out[8];
        float* pointers[8];
        for (ULONG c = 0; c < 8; ++c) {
            out[c].assign(4 * kBlock, 0.0f);
            pointers[c] = out[c].data();
        }
        for (auto _ : state) {
            bus->Run(CMixBus::kPassMainVoices, kBlock);
            bus->Run(CMixBus::kPassMainNodes, kBlock);
            if (channels == 8)
                bus->Read8(pointers, kBlock);
            else
                bus->ReadStereo(pointers[0], pointers[1], kBlock);
            benchmark::DoNotOptimize(out[0].data());
        }
        state.counters["x_real_time"] =
            benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / busRate,
                               benchmark::Counter::kIsRate);
    }
    producer->NonDelegatingRelease();
    bus->NonDelegatingRelease();
}

BENCHMARK(BM_RateGroupConversion)
    ->ArgNames({"bus_rate", "channels", "source_rate"})
    ->Args({44100, 2, 48000})
    ->Args({44100, 8, 48000})
    ->Args({48000, 2, 44100})
    ->Args({48000, 8, 44100})
    ->Args({44100, 8, 22050})
    ->Args({48000, 8, 96000});

}  // namespace

BENCHMARK_MAIN();
