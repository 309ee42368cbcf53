// The delay search of tolvan-sim's recording figures: the lag, up to 100 ms at 48 kHz, at which a
// recording matches the speech-like signal best, found by correlating at every lag (the direct
// search, the reference) and by transform (what the tool runs; it finds the same lag). Two
// searches the tool makes: the canceller's added delay over half a second of its recordings,
// and the signal's onset over 50 ms. Reported as lags searched per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "sim/headset/speech_like.h"
#include "tools/tolvan-sim/microphone_recording.h"

namespace {

constexpr uint32_t kRate = 48000;
constexpr int64_t kLongestLag = kRate / 10;

// The speech-like signal and its recording 36 ms late (the canceller's block) at half its level.
struct Recording {
    Recording() {
        const std::vector<float> speech = sim::SpeechLikeSignal(kRate, 1.2);
        signal.assign(speech.begin(), speech.end());
        recorded.assign(signal.size(), 0.0);
        constexpr size_t kLate = kRate * 36 / 1000;
        for (size_t n = kLate; n < signal.size(); ++n)
            recorded[n] = 0.5 * signal[n - kLate];
    }
    std::vector<double> signal, recorded;
};

const Recording& TheRecording() {
    static const Recording recording;
    return recording;
}

using Search = sim::DelayPeak (*)(const std::vector<double>&, const std::vector<double>&, uint16_t,
                                  int64_t, int64_t, int64_t, int64_t);

// state.range(0): the frames compared at each lag, from 0.5 s on.
void Run(benchmark::State& state, Search search) {
    const Recording& r = TheRecording();
    const int64_t from = kRate / 2, to = from + state.range(0);
    for (auto _ : state) {
        const sim::DelayPeak peak = search(r.signal, r.recorded, 1, from, to, 0, kLongestLag);
        benchmark::DoNotOptimize(peak);
    }
    state.SetItemsProcessed(state.iterations() * (kLongestLag + 1));
}

void BM_DelaySearchDirect(benchmark::State& state) {
    Run(state, sim::DirectFindDelay);
}
void BM_DelaySearchByTransform(benchmark::State& state) {
    Run(state, sim::FindDelay);
}

// Half a second (the canceller's added delay) and 50 ms (a signal's onset).
BENCHMARK(BM_DelaySearchDirect)->Arg(kRate / 2)->Arg(kRate / 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DelaySearchByTransform)
    ->Arg(kRate / 2)
    ->Arg(kRate / 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
