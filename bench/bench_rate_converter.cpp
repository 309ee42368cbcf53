// The capture path's sample-format and rate converter beside libsoxr (when the bench-only
// package is installed): 16-bit stereo 48 kHz to 44.1 kHz and back, 44.1 kHz to 48 kHz, and
// 96 kHz to 48 kHz, fed in the capture link's 2 ms blocks. Speed is reported as times faster
// than real time; quality as counters measured once per run on a 1 kHz and a 17 kHz tone at
// half scale: the tone's level change and the level of everything else (images, aliases,
// filter and rounding noise) relative to the tone, in dB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "driver/streaming/dsp_interleave_src.h"
#include "driver/streaming/testing/tone_fit.h"

#ifdef TOLVAN_BENCH_SOXR
#include <soxr.h>
#endif

namespace {

// Measures each converter in two ways through the same template. Before timing, Measure pushes a
// generated tone through float to 16-bit conversion, a new converter and back to float, then fits
// the tone in the result to split its level from everything else. RunBench then builds one more
// converter and times it on a one-second signal, keeping that object for all iterations, so
// construction stays outside the timing. The benchmark functions differ in the factory they pass
// and share one list of rate pairs, which makes their rows comparable.
constexpr unsigned short kChannels = 2;

WAVEFORMATEXTENSIBLE Pcm16(ULONG rate) {
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_PCM;
    f.Format.nChannels = kChannels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = 16;
    // Bytes per frame, on which the byte rate below depends: 2 bytes x 2 channels = 4, so 48000 Hz
    // gives 192000 bytes per second.
    f.Format.nBlockAlign = 2 * kChannels;
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    return f;
}

// Clamps before scaling, so a sample beyond full scale saturates instead of wrapping in the 16-bit
// cast. +1.0 becomes 32767 and -1.0 becomes -32767.
std::vector<int16_t> ToPcm16(const std::vector<float>& v) {
    std::vector<int16_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = int16_t(std::lround(std::clamp(v[i], -1.0f, 1.0f) * 32767.0f));
    return out;
}

// Divides by 32768 where ToPcm16 multiplies by 32767, so a round trip lowers the level by about
// 0.0003 dB, which is negligible in the level counters.
std::vector<float> FromPcm16(const std::vector<int16_t>& v) {
    std::vector<float> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = float(v[i]) / 32768.0f;
    return out;
}

// One converter under test: converts a whole signal in 2 ms input blocks.
class Converter {
public:
    virtual ~Converter() = default;
    // Input and result are interleaved stereo. RunBench calls this repeatedly on one object, so an
    // implementation has to accept a further signal after the first.
    virtual std::vector<int16_t> Run(const std::vector<int16_t>& input) = 0;
};

class TolvanConverter : public Converter {
public:
    TolvanConverter(ULONG in, ULONG out) : in_(in), out_(out) {
        src_.Init();
        const auto fi = Pcm16(in), fo = Pcm16(out);
        src_.SetFormat(&fi, &fo);
    }
    std::vector<int16_t> Run(const std::vector<int16_t>& input) override {
        const ULONG frames = ULONG(input.size() / kChannels);
        // Expected output length plus 64 spare frames: 24000 frames from 48000 to 44100 Hz give
        // 22050 + 64 = 22114. The product is formed in double because 48000 x 96000 would not fit
        // in 32 bits.
        std::vector<int16_t> output(size_t(double(frames) * out_ / in_ + 64) * kChannels);
        ULONG read = 0, written = 0;
        // Frames in 2 ms, rounded down: 96 at 48000 Hz, 88 at 44100 Hz.
        const ULONG block = in_ / 500;
        while (read < frames) {
            // Both counts go in as limits, input frames offered and output frames free, and are
            // read after the call as frames consumed and produced. The next block therefore starts
            // at the first frame not yet taken.
            ULONG taken = std::min(block, frames - read);
            ULONG room = ULONG(output.size() / kChannels) - written;
            src_.Process(reinterpret_cast<const BYTE*>(&input[read * kChannels]), &taken,
                         reinterpret_cast<BYTE*>(&output[written * kChannels]), &room);
            read += taken;
            written += room;
            // Without this exit, a call that consumes nothing would repeat forever.
            if (taken == 0)
                break;
        }
        output.resize(written * kChannels);
        return output;
    }

private:
    ULONG in_, out_;
    CDspInterleaveSrc src_;
};

#ifdef TOLVAN_BENCH_SOXR
class SoxrConverter : public Converter {
public:
    SoxrConverter(ULONG in, ULONG out, unsigned long quality) : in_(in), out_(out) {
        // Interleaved 16-bit on both sides, matching the buffers that TolvanConverter gets.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
        const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
        // One thread, as the driver's converter runs.
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        soxr_error_t error = nullptr;
        soxr_ = soxr_create(in, out, kChannels, &error, &io, &q, &runtime);
    }
    ~SoxrConverter() override { soxr_delete(soxr_); }
    std::vector<int16_t> Run(const std::vector<int16_t>& input) override {
        const size_t frames = input.size() / kChannels;
        std::vector<int16_t> output(size_t(double(frames) * out_ / in_ + 64) * kChannels);
        size_t read = 0, written = 0;
        const size_t block = in_ / 500;
        while (read < frames) {
            size_t done = 0, made = 0;
            // soxr counts samples per channel, so lengths are in frames while the buffer indexes
            // are multiplied by the channel count. An error or a call that takes no input ends the
            // loop.
            if (soxr_process(soxr_, &input[read * kChannels], std::min(block, frames - read), &done,
                             &output[written * kChannels], output.size() / kChannels - written,
                             &made) != nullptr ||
                done == 0)
                break;
            read += done;
            written += made;
        }
        // Cuts the buffer to what was delivered. No end-of-input call is made, so frames still
        // held in soxr's filter are not part of the result.
        output.resize(written * kChannels);
        return output;
    }

private:
    ULONG in_, out_;
    // Owned by this object and deleted in its destructor; a copied object would delete the same
    // handle twice.
    soxr_t soxr_ = nullptr;
};
#endif

struct Quality {
    double levelDb, otherDb;
};

// The tone through a fresh converter; the first 20 ms (the filters' delay) are left out.
template <typename Make>
Quality Measure(Make make, ULONG in, ULONG out, double hz) {
    auto converter = make();
    const auto output =
        FromPcm16(converter->Run(ToPcm16(stest::Tone(in, hz, 0.5, 0.5, kChannels))));
    const auto fit = stest::FitTone(output, kChannels, 0, out, hz, out / 50);
    // The tone went in at amplitude 0.5, about -6.02 dB, so that is subtracted to make an
    // unchanged level read 0. A fitted level of -6.02 dB with a residual of -96.02 dB gives 0 and
    // -90.
    return {fit.amplitudeDb - 20 * std::log10(0.5), fit.residualDb - fit.amplitudeDb};
}

template <typename Make>
void RunBench(benchmark::State& state, Make make, ULONG in, ULONG out) {
    const auto low = Measure(make, in, out, 1000);
    // 17 kHz lies near the top of the band yet below 22.05 kHz, half the lowest rate used, so
    // every rate pair can carry it.
    const auto high = Measure(make, in, out, 17000);
    const auto signal = ToPcm16(stest::Tone(in, 1000, 0.5, 1.0, kChannels));
    auto converter = make();
    for (auto _ : state)
        benchmark::DoNotOptimize(converter->Run(signal));
    // One second of audio per iteration.
    state.counters["x_real_time"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["level_1k_dB"] = low.levelDb;
    state.counters["other_1k_dB"] = low.otherDb;
    state.counters["level_17k_dB"] = high.levelDb;
    state.counters["other_17k_dB"] = high.otherDb;
}

void Tolvan(benchmark::State& state) {
    const ULONG in = ULONG(state.range(0)), out = ULONG(state.range(1));
    RunBench(
        state, [&] { return std::make_unique<TolvanConverter>(in, out); }, in, out);
}

// The order is input rate, then output rate, as range(0) and range(1) are read.
void Rates(benchmark::internal::Benchmark* b) {
    b->Args({48000, 44100})->Args({44100, 48000})->Args({96000, 48000})->Args({48000, 96000});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(Tolvan)->Apply(Rates);

#ifdef TOLVAN_BENCH_SOXR
void SoxrQuick(benchmark::State& state) {
    const ULONG in = ULONG(state.range(0)), out = ULONG(state.range(1));
    RunBench(
        state, [&] { return std::make_unique<SoxrConverter>(in, out, SOXR_QQ); }, in, out);
}
void SoxrMedium(benchmark::State& state) {
    const ULONG in = ULONG(state.range(0)), out = ULONG(state.range(1));
    RunBench(
        state, [&] { return std::make_unique<SoxrConverter>(in, out, SOXR_MQ); }, in, out);
}
void SoxrLow(benchmark::State& state) {
    const ULONG in = ULONG(state.range(0)), out = ULONG(state.range(1));
    RunBench(
        state, [&] { return std::make_unique<SoxrConverter>(in, out, SOXR_LQ); }, in, out);
}
void SoxrHigh(benchmark::State& state) {
    const ULONG in = ULONG(state.range(0)), out = ULONG(state.range(1));
    RunBench(
        state, [&] { return std::make_unique<SoxrConverter>(in, out, SOXR_HQ); }, in, out);
}
BENCHMARK(SoxrQuick)->Apply(Rates);
BENCHMARK(SoxrMedium)->Apply(Rates);
BENCHMARK(SoxrLow)->Apply(Rates);
BENCHMARK(SoxrHigh)->Apply(Rates);
#endif

}  // namespace
