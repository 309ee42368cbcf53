// The software processing of the device model on the streaming path: one 512-frame chunk of
// 8-channel PCM through an endpoint's stream engine (conversion to planar floats, a software
// volume on every channel, conversion back), reported as times real time at 48 kHz.
#include <benchmark/benchmark.h>

#include <vector>

#include "driver/device/nodes/software_mute_node.h"
#include "driver/device/nodes/unit_level_node.h"
#include "driver/device/stream_engine.h"
#include "driver/device/testing/feature_control_doubles.h"
#include "platform/kernel/clock.h"

namespace {

constexpr ULONG kTag = 0x68636E42;  // "Bnch"
constexpr ULONG kFrames = 512;
constexpr ULONG kChannels = 8;
constexpr double kRate = 48000;

// The engine as a USB stream embeds it, streaming 8-channel PCM of the given width.
class CBenchEndpoint : public CStreamEngine {
public:
    explicit CBenchEndpoint(USHORT bits) : CStreamEngine(nullptr) {
        m_CurrentWaveFormat.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        m_CurrentWaveFormat.Format.nChannels = kChannels;
        m_CurrentWaveFormat.Format.nSamplesPerSec = ULONG(kRate);
        m_CurrentWaveFormat.Format.wBitsPerSample = bits;
        m_CurrentWaveFormat.Format.nBlockAlign = USHORT(kChannels * bits / 8);
        m_CurrentWaveFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    }
};

void BM_SoftwareVolume8Channels(benchmark::State& state) {
    const USHORT bits = USHORT(state.range(0));
    auto* endpoint = new (NonPagedPool, kTag) CBenchEndpoint(bits);
    endpoint->AddRef();
    // A feature unit's level control in memory, eight channels.
    auto* control =
        new (NonPagedPool, kTag) dtest::CLevelControlDouble(kChannels, 0, -96 * 65536, 0, 256);
    control->AddRef();
    auto* volume = new (NonPagedPool, kTag) CSoftwareVolumeNode(1);
    volume->AddRef();
    bool ready =
        NT_SUCCESS(endpoint->Init(0)) &&
        NT_SUCCESS(volume->Bind(static_cast<IFeatureLevelControl*>(control), 0x82, nullptr)) &&
        NT_SUCCESS(volume->InitGains()) && NT_SUCCESS(endpoint->AddElement(volume)) &&
        NT_SUCCESS(endpoint->AllocateProcessingBuffers());
    for (ULONG c = 0; c < kChannels && ready; ++c)
        volume->SetLevel(c, -LONG(c + 1) * 65536);
    std::vector<uint8_t> buffer(size_t(kFrames) * kChannels * bits / 8);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = uint8_t(i * 37);
    if (!ready)
        state.SkipWithError("the endpoint could not be set up");
    for (auto _ : state) {
        if (!NT_SUCCESS(endpoint->ProcessBuffer(buffer.data(), ULONG(buffer.size()))))
            state.SkipWithError("the buffer was refused");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["x_real_time"] = benchmark::Counter(double(state.iterations()) * kFrames / kRate,
                                                       benchmark::Counter::kIsRate);
    volume->Release();
    endpoint->Release();
    control->Release();
    plat::ResetKernel();
}
BENCHMARK(BM_SoftwareVolume8Channels)->Arg(16)->Arg(24)->Arg(32);

}  // namespace
