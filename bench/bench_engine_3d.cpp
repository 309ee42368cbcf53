// The render block of a 48 kHz engine with 3D sources placed around the listener, each with its
// reverb send in the EAX 2.0 mode (3D bus, reverb bus, reverb node, render mixer, ring), in
// real-time multiples on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "driver/engine/sources/buffer_property_set.h"
#include "driver/engine/sources/sound_buffer.h"
#include "driver/engine/testing/engine_doubles.h"
#include "driver/engine/wdm_driver_context.h"
#include "platform/ks/ksmedia.h"

namespace {

struct Engine3D {
    Engine3D(ULONG sourceCount, bool sends) {
        host = new CTestEngineHost;
        host->NonDelegatingAddRef();
        CreateWdmDriverContext(&engine, host, nullptr);
        host->SetEngine(engine);
        engine->SetEngineConfig(65, 65, 0, 0, 0xFFFFFFFF, 1, 0, 192000, 192000, 30);
        engine->SetChannelCount(8);
        ok = engine->OpenStreamManager(48000, 4, 0) == S_OK;
        host->SetEngineOpen(ok);
        if (!ok)
            return;
        host->OutputNode()->SetBenchmarkMode();
        std::vector<UCHAR> pcm(4410 * 2);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<UCHAR>(i * 37);
        const WAVEFORMATEX format = PcmFormat(1, 22050, 16);
        for (ULONG n = 0; n < sourceCount && ok; ++n) {
            auto* stream = new CTestVoiceDataSource(format.nBlockAlign, pcm);
            stream->NonDelegatingAddRef();
            streams.push_back(stream);
            IUnknown* created = nullptr;
            ok = engine->CreateSoundBuffer(&created, stream, &format, 1, 0, nullptr) == S_OK;
            if (!ok)
                break;
            sources.push_back(created);
            IDspPropertySet* properties = nullptr;
            created->QueryInterface(IID_IDspPropertySet, reinterpret_cast<PVOID*>(&properties));
            if (n == 0) {
                const ULONG one = 1;
                const PropertyRequest allocate = {DSPROPSETID_DirectSound3DListener, 8, 0, 0};
                properties->Set(&allocate, nullptr, 0, const_cast<ULONG*>(&one), 4);
                if (sends) {
                    ULONG returned = 0;
                    const PropertyRequest activate = {DSPROPSETID_EAX20_ListenerProperties, 0, 0,
                                                      0};
                    ok = properties->Get(&activate, nullptr, 0, nullptr, 0, &returned) == S_OK;
                }
            }
            const double angle = 2 * M_PI * n / sourceCount;
            Ds3dVector position = {static_cast<float>(3 * std::sin(angle)), 0.5f,
                                   static_cast<float>(3 * std::cos(angle))};
            const PropertyRequest move = {DSPROPSETID_DirectSound3DBuffer, 1, 0, 0};
            properties->Set(&move, nullptr, 0, &position, sizeof(position));
            properties->Release();
            IDspSoundBuffer* buffer = nullptr;
            created->QueryInterface(IID_IDspSoundBuffer, reinterpret_cast<PVOID*>(&buffer));
            ok = ok && buffer->Start() == S_OK;
            buffer->Release();
        }
    }
    ~Engine3D() {
        for (IUnknown* source : sources)
            source->Release();
        for (CTestVoiceDataSource* stream : streams)
            stream->NonDelegatingRelease();
        engine->CloseStreamManager();
        engine->Release();
        host->NonDelegatingRelease();
    }
    CTestEngineHost* host = nullptr;
    IWdmDriverContext* engine = nullptr;
    std::vector<CTestVoiceDataSource*> streams;
    std::vector<IUnknown*> sources;
    bool ok = false;
};

// Arguments: 3D sources, reverb sends on or off.
void BM_RenderBlock3DSources(benchmark::State& state) {
    Engine3D rig(static_cast<ULONG>(state.range(0)), state.range(1) != 0);
    if (!rig.ok) {
        state.SkipWithError("engine or sources did not start");
        return;
    }
    auto* impl = static_cast<CWdmDriverContext*>(rig.engine);
    for (auto _ : state)
        impl->RenderBlock();
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 128.0 / 48000.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderBlock3DSources)
    ->ArgNames({"sources", "sends"})
    ->Args({32, 1})
    ->Args({32, 0})
    ->Args({8, 1});

}  // namespace
