// The adaptive volume's loudness meter beside libebur128 on the same 60 s stereo programme at
// 48 kHz, fed in the render tick's 128-frame blocks: the stage measures momentary, short-term
// and gated integrated loudness (and levels the programme), the peer measures the same three
// (EBU mode M, S and I). Reported as times faster than real time, and side by side as the ratio
// of the two times beside its goal.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench/side_by_side.h"
#include "driver/effects/enhance/adaptive_volume.h"
#include "driver/engine/graph/enhance_factories.h"

namespace {

constexpr size_t kRate = 48000;
constexpr size_t kSeconds = 60;
constexpr size_t kFrames = 128;

// A programme with the dynamics of speech: coloured noise in syllables of 150 to 350 ms with
// short pauses, the right channel a little quieter.
struct Programme {
    Programme() {
        const size_t n = kRate * kSeconds;
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::uniform_real_distribution<double> length(0.15, 0.35);
        left.resize(n);
        right.resize(n);
        interleaved.resize(2 * n);
        double syllable = length(rng) * kRate, at = 0.0;
        float coloured = 0.0f;
        for (size_t i = 0; i < n; ++i, at += 1.0) {
            if (at >= syllable) {
                at = 0.0;
                syllable = length(rng) * kRate;
            }
            const double t = at / syllable;
            const double envelope = t < 0.8 ? std::sin(M_PI * t / 0.8) : 0.0;
            coloured = 0.9f * coloured + 0.1f * normal(rng);
            left[i] = static_cast<float>(envelope * coloured * 40000.0);
            right[i] = 0.7f * left[i];
            interleaved[2 * i] = left[i] / 32768.0f;
            interleaved[2 * i + 1] = right[i] / 32768.0f;
        }
    }
    std::vector<float> left, right, interleaved;
};

const Programme& TheProgramme() {
    static const Programme programme;
    return programme;
}

void RealTime(benchmark::State& state) {
    state.counters["realtime_x"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kSeconds, benchmark::Counter::kIsRate);
}

// The programme through a made adaptive volume, in the render tick's blocks.
void FeedOurs(IAdaptiveVolume* volume, const Programme& programme) {
    float left[kFrames], right[kFrames];
    float* pointers[2] = {left, right};
    for (size_t at = 0; at + kFrames <= programme.left.size(); at += kFrames) {
        std::copy_n(programme.left.begin() + static_cast<long>(at), kFrames, left);
        std::copy_n(programme.right.begin() + static_cast<long>(at), kFrames, right);
        volume->Process(pointers, 2, pointers, 2, kFrames);
    }
    benchmark::DoNotOptimize(static_cast<CAdaptiveVolume*>(volume)->GetIntegratedLoudness());
}

// The programme through a made libebur128 meter, in the same blocks.
void FeedPeer(ebur128_state* meter, const Programme& programme) {
    const size_t frames = programme.interleaved.size() / 2;
    for (size_t at = 0; at + kFrames <= frames; at += kFrames)
        ebur128_add_frames_float(meter, programme.interleaved.data() + 2 * at, kFrames);
    double integrated = 0.0;
    ebur128_loudness_global(meter, &integrated);
    benchmark::DoNotOptimize(integrated);
}

ebur128_state* MakePeer() {
    return ebur128_init(2, kRate, EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I);
}

void BM_LoudnessAdaptiveVolume(benchmark::State& state) {
    const Programme& programme = TheProgramme();
    for (auto _ : state) {
        // Made and freed outside the timing: its histories are sized once, for the stream.
        state.PauseTiming();
        IAdaptiveVolume* volume = nullptr;
        CreateAdaptiveVolume(kRate, 2, &volume);
        state.ResumeTiming();
        if (volume == nullptr) {
            state.SkipWithError("adaptive volume could not be made");
            return;
        }
        FeedOurs(volume, programme);
        state.PauseTiming();
        volume->Destroy();
        state.ResumeTiming();
    }
    RealTime(state);
}
BENCHMARK(BM_LoudnessAdaptiveVolume)->Unit(benchmark::kMillisecond);

void BM_LoudnessLibebur128(benchmark::State& state) {
    const Programme& programme = TheProgramme();
    for (auto _ : state) {
        ebur128_state* meter = MakePeer();
        if (meter == nullptr) {
            state.SkipWithError("libebur128 could not be made");
            return;
        }
        FeedPeer(meter, programme);
        ebur128_destroy(&meter);
    }
    RealTime(state);
}
BENCHMARK(BM_LoudnessLibebur128)->Unit(benchmark::kMillisecond);

// Both by turns on the same programme in every iteration, in this thread's processor time, each
// meter made once before and running on: our time over the peer's beside the goal of at most 2.
void BM_LoudnessBesideLibebur128(benchmark::State& state) {
    const Programme& programme = TheProgramme();
    IAdaptiveVolume* volume = nullptr;
    CreateAdaptiveVolume(kRate, 2, &volume);
    ebur128_state* meter = MakePeer();
    if (volume != nullptr && meter != nullptr) {
        const SideBySideTimes times = RunSideBySide(
            state, 1, [&] { FeedOurs(volume, programme); }, [&] { FeedPeer(meter, programme); });
        state.counters["ours_ms"] = times.oursNs / times.calls * 1e-6;
        state.counters["ebur128_ms"] = times.peerNs / times.calls * 1e-6;
        state.counters["ratio"] = times.oursNs / times.peerNs;
        state.counters["goal_ratio"] = 2.0;
    } else {
        state.SkipWithError("a meter could not be made");
    }
    if (volume != nullptr)
        volume->Destroy();
    if (meter != nullptr)
        ebur128_destroy(&meter);
}
BENCHMARK(BM_LoudnessBesideLibebur128)->Unit(benchmark::kMillisecond);

}  // namespace
