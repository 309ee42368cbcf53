// The render block of a 48 kHz engine with 3D sources placed around the listener, each with its
// reverb send in the EAX 2.0 mode (3D bus, reverb bus, reverb node, render mixer, ring), in
// real-time multiples on one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/engine_fixture.h"
#include "driver/engine/context/buffer_property_set.h"
#include "platform/ks/ksmedia.h"

namespace {

struct Engine3D : bench::BenchEngine {
    Engine3D(ULONG sourceCount, bool sends)
        : BenchEngine(bench::EngineOptions{48000, 4, /*environment=*/false}) {
        if (!ok)
            return;
        std::vector<UCHAR> pcm(4410 * 2);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = static_cast<UCHAR>(i * 37);
        Play(sourceCount, PcmFormat(1, 22050, 16), pcm, 1, [&](ULONG n, IUnknown* created) {
            IDspPropertySet* properties = nullptr;
            created->QueryInterface(IID_IDspPropertySet, reinterpret_cast<PVOID*>(&properties));
            bool placed = true;
            if (n == 0) {
                const ULONG one = 1;
                const PropertyRequest allocate = {DSPROPSETID_DirectSound3DListener, 8, 0, 0};
                properties->Set(&allocate, nullptr, 0, const_cast<ULONG*>(&one), 4);
                if (sends) {
                    ULONG returned = 0;
                    const PropertyRequest activate = {DSPROPSETID_EAX20_ListenerProperties, 0, 0,
                                                      0};
                    placed = properties->Get(&activate, nullptr, 0, nullptr, 0, &returned) == S_OK;
                }
            }
            const double angle = 2 * M_PI * n / sourceCount;
            Ds3dVector position = {static_cast<float>(3 * std::sin(angle)), 0.5f,
                                   static_cast<float>(3 * std::cos(angle))};
            const PropertyRequest move = {DSPROPSETID_DirectSound3DBuffer, 1, 0, 0};
            properties->Set(&move, nullptr, 0, &position, sizeof(position));
            properties->Release();
            return placed;
        });
    }
};

// Arguments: 3D sources, reverb sends on or off.
void BM_RenderBlock3DSources(benchmark::State& state) {
    Engine3D rig(static_cast<ULONG>(state.range(0)), state.range(1) != 0);
    if (!rig.ok) {
        state.SkipWithError("engine or sources did not start");
        return;
    }
    for (auto _ : state)
        rig.Impl()->RenderBlock();
    state.counters["realtime_x"] = bench::BlocksRealTime(state, 48000.0);
}
BENCHMARK(BM_RenderBlock3DSources)
    ->ArgNames({"sources", "sends"})
    ->Args({32, 1})
    ->Args({32, 0})
    ->Args({8, 1});

}  // namespace
