// The output-rate converters beside libsoxr at its medium quality and the same ratio: the 4x
// interpolator (48 to 192 kHz) and the 6:1 decimator (48 to 8 kHz), one channel, 128 input samples
// a call, and the render mixer's 2x interpolator (48 to 96 kHz) on its eight channels. Both run by
// turns in every iteration on the same block; the figures are each one's processor time per input
// sample, the millions of input samples a second, and the peer's time over ours beside its goal (at
// least 1: as fast as the peer). Without libsoxr installed the converters are timed alone. The
// decimator runs on each of its vector paths in turn.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench/engine_fixture.h"
#include "bench/side_by_side.h"
#include "driver/effects/enhance/decimator_6x.h"
#include "driver/effects/enhance/interpolator_4x.h"
#include "driver/engine/graph/render_mixer.h"
#include "platform/dsp/polyphase_sum.h"

#if TOLVAN_HAVE_SOXR
#include <soxr.h>
#endif

namespace {

constexpr int kBlock = 128;
constexpr int kRepeats = 16;
constexpr double kGoalSpeed = 1.0;

std::vector<float> Programme() {
    std::vector<float> x(kBlock);
    for (int i = 0; i < kBlock; ++i)
        x[static_cast<size_t>(i)] =
            static_cast<float>(8000.0 * std::sin(0.05 * i) + 3000.0 * std::sin(0.9 * i + 1.0));
    return x;
}

#if TOLVAN_HAVE_SOXR
// A streaming medium-quality soxr resampler of one float channel.
struct SoxrPeer {
    SoxrPeer(double inputRate, double outputRate) {
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
        soxr_error_t error = nullptr;
        resampler = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, nullptr);
        if (error != nullptr)
            resampler = nullptr;
    }
    ~SoxrPeer() {
        if (resampler != nullptr)
            soxr_delete(resampler);
    }
    void Process(const float* input, float* output, size_t outputRoom) {
        size_t used = 0, made = 0;
        soxr_process(resampler, input, kBlock, &used, output, outputRoom, &made);
        benchmark::DoNotOptimize(made);
    }
    soxr_t resampler = nullptr;
};
#endif

// peerTime 0: no peer ran. channels: the blocks of kBlock input samples each call converts.
void Report(benchmark::State& state, double oursTime, double peerTime, ULONG channels = 1) {
    const double samples = static_cast<double>(state.iterations()) * kRepeats * kBlock * channels;
    state.counters["ours_ns_per_sample"] = oursTime / samples;
    state.counters["ours_Msamples_s"] = samples / oursTime * 1e3;
    if (peerTime > 0.0) {
        state.counters["soxr_Msamples_s"] = samples / peerTime * 1e3;
        state.counters["speed_vs_soxr"] = peerTime / oursTime;
        state.counters["goal_speed"] = kGoalSpeed;
    }
}

template <typename Ours, typename Peer>
void SideBySide(benchmark::State& state, Ours ours, Peer peer, ULONG channels = 1) {
    const SideBySideTimes times = RunSideBySide(state, kRepeats, ours, peer);
    Report(state, times.oursNs, times.peerNs, channels);
}

template <typename Ours>
void TimeAlone(benchmark::State& state, Ours ours, ULONG channels = 1) {
    double oursTime = 0.0;
    for (auto _ : state) {
        const double start = ThreadNs();
        for (int r = 0; r < kRepeats; ++r)
            ours();
        oursTime += ThreadNs() - start;
    }
    Report(state, oursTime, 0.0, channels);
}

void BM_Interpolator4xBesideSoxr(benchmark::State& state) {
    const std::vector<float> input = Programme();
    std::vector<float> output(4 * kBlock + 64);
    CInterpolator4x ours;
    auto run = [&] {
        ours.Process(input.data(), output.data());
        benchmark::DoNotOptimize(output.data());
    };
#if TOLVAN_HAVE_SOXR
    SoxrPeer peer(48000.0, 192000.0);
    if (peer.resampler == nullptr) {
        state.SkipWithError("libsoxr could not be set up");
        return;
    }
    SideBySide(state, run, [&] { peer.Process(input.data(), output.data(), output.size()); });
#else
    TimeAlone(state, run);
#endif
}
BENCHMARK(BM_Interpolator4xBesideSoxr);

// The render mixer's 2x half-band interpolator (48 to 96 kHz) on its 7.1 block: eight channels
// of 128 samples a call, against as many calls of the peer, so both sides convert the same
// number of input samples.
void BM_Interpolator2xBesideSoxr(benchmark::State& state) {
    bench::BenchEngine engine(96000);
    CRenderMixer* mixer = engine.ok ? engine.Impl()->GetRenderMixer() : nullptr;
    if (mixer == nullptr) {
        state.SkipWithError("engine did not open");
        return;
    }
    const ULONG channels = mixer->GetOutputChannels();
    auto run = [&] { mixer->Interpolate2x(); };
#if TOLVAN_HAVE_SOXR
    const std::vector<float> input = Programme();
    std::vector<float> output(2 * kBlock + 64);
    SoxrPeer peer(48000.0, 96000.0);
    if (peer.resampler == nullptr) {
        state.SkipWithError("libsoxr could not be set up");
        return;
    }
    SideBySide(
        state, run,
        [&] {
            for (ULONG c = 0; c < channels; ++c)
                peer.Process(input.data(), output.data(), output.size());
        },
        channels);
#else
    TimeAlone(state, run, channels);
#endif
    state.counters["channels"] = channels;
}
BENCHMARK(BM_Interpolator2xBesideSoxr);

// The argument is the widest vector path of the decimator's sums (16, 8 or 4 floats, or 1 for
// the plain loop), so that machines without the wider vectors are seen too; the path that ran is
// reported (a wider one than the processor has is not taken).
void BM_Decimator6xBesideSoxr(benchmark::State& state) {
    const size_t previous = plat::LimitPolyphaseSumWidth(static_cast<size_t>(state.range(0)));
    state.counters["path_floats"] = static_cast<double>(plat::PolyphaseSumWidth());
    const std::vector<float> input = Programme();
    std::vector<float> output(kBlock);
    CDecimator6x ours;
    auto run = [&] { benchmark::DoNotOptimize(ours.Process(input.data(), output.data(), kBlock)); };
#if TOLVAN_HAVE_SOXR
    SoxrPeer peer(48000.0, 8000.0);
    if (peer.resampler == nullptr) {
        plat::LimitPolyphaseSumWidth(previous);
        state.SkipWithError("libsoxr could not be set up");
        return;
    }
    SideBySide(state, run, [&] { peer.Process(input.data(), output.data(), output.size()); });
#else
    TimeAlone(state, run);
#endif
    plat::LimitPolyphaseSumWidth(previous);
}
BENCHMARK(BM_Decimator6xBesideSoxr)->Arg(16)->Arg(8)->Arg(4)->Arg(1);

}  // namespace
