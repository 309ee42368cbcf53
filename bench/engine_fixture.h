// The effects engine as the benchmarks drive it: opened as the wave miniport opens it (7.1
// configuration, environment on, 16-bit output) with the output double in benchmark mode, and
// streams of one format looping a buffer of PCM into it.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <random>
#include <vector>

#include "driver/engine/context/sound_buffer.h"
#include "driver/engine/context/wdm_driver_context.h"
#include "driver/engine/core/parameter_block.h"
#include "driver/engine/testing/engine_doubles.h"

namespace bench {

// Blocks of 128 frames at rate per second of processing time.
inline benchmark::Counter BlocksRealTime(const benchmark::State& state, double rate) {
    return benchmark::Counter(static_cast<double>(state.iterations()) * 128.0 / rate,
                              benchmark::Counter::kIsRate);
}

// Bytes of reproducible noise, for PCM that is neither silent nor periodic.
inline std::vector<UCHAR> NoiseBytes(size_t count, unsigned seed) {
    std::vector<UCHAR> bytes(count);
    std::mt19937 rng(seed);
    for (auto& byte : bytes)
        byte = static_cast<UCHAR>(rng());
    return bytes;
}

struct EngineOptions {
    ULONG rate = 48000;
    ULONG speakerCode = 7;
    bool environment = true;
    // Dither is a stage the render mixer makes when the stream manager opens, or never.
    bool dither = false;
};

struct BenchEngine {
    explicit BenchEngine(ULONG rate = 48000, ULONG speakerCode = 7)
        : BenchEngine(EngineOptions{rate, speakerCode}) {}
    explicit BenchEngine(const EngineOptions& options) {
        host = new CTestEngineHost;
        host->NonDelegatingAddRef();
        CreateWdmDriverContext(&engine, host, nullptr);
        host->SetEngine(engine);
        engine->SetEngineConfig(65, 65, 0, 0, 0xFFFFFFFF, 1, 0, 192000, 192000, 30);
        engine->SetChannelCount(8);
        if (options.environment)
            engine->EnableEnvironment(1);
        const LONG zeros[8] = {};
        engine->SetSpeakerParameters(zeros);
        engine->SetOutputSampleFormat(0);
        if (options.dither)
            Impl()->GetParameterBlock()->PutWord(DspParameterBlock::kDither, 1);
        ok = engine->OpenStreamManager(options.rate, options.speakerCode, 0) == S_OK;
        host->SetEngineOpen(ok);
        // The output double only takes what the render mixer writes: its own bookkeeping is not
        // the engine's time.
        if (ok)
            host->OutputNode()->SetBenchmarkMode();
    }
    ~BenchEngine() {
        for (IUnknown* source : sources)
            source->Release();
        engine->CloseStreamManager();
        engine->Release();
        for (CTestVoiceDataSource* stream : streams)
            stream->NonDelegatingRelease();
        host->NonDelegatingRelease();
    }
    BenchEngine(const BenchEngine&) = delete;
    BenchEngine& operator=(const BenchEngine&) = delete;

    CWdmDriverContext* Impl() const { return static_cast<CWdmDriverContext*>(engine); }

    // Starts count streams of format, each looping pcm, created with flags and set up (before it
    // starts) by setUp when given; clears ok when one does not start or set up.
    void Play(ULONG count, const WAVEFORMATEX& format, const std::vector<UCHAR>& pcm,
              ULONG flags = 0, const std::function<bool(ULONG, IUnknown*)>& setUp = {}) {
        for (ULONG i = 0; i < count && ok; ++i) {
            auto* stream = new CTestVoiceDataSource(format.nBlockAlign, pcm);
            stream->NonDelegatingAddRef();
            streams.push_back(stream);
            IUnknown* created = nullptr;
            if (engine->CreateSoundBuffer(&created, stream, &format, flags, 0, nullptr) != S_OK) {
                ok = false;
                return;
            }
            sources.push_back(created);
            if (setUp && !setUp(i, created)) {
                ok = false;
                return;
            }
            IDspSoundBuffer* buffer = nullptr;
            created->QueryInterface(IID_IDspSoundBuffer, reinterpret_cast<PVOID*>(&buffer));
            ok = buffer != nullptr && buffer->Start() == S_OK;
            if (buffer != nullptr)
                buffer->Release();
        }
    }

    // Renders blocks until the stages made on first use and their dry hand-overs have passed.
    void Settle(int blocks = 32) const {
        for (int i = 0; i < blocks; ++i)
            Impl()->RenderBlock();
    }

    CTestEngineHost* host = nullptr;
    IWdmDriverContext* engine = nullptr;
    std::vector<CTestVoiceDataSource*> streams;
    std::vector<IUnknown*> sources;
    bool ok = false;
};

}  // namespace bench
