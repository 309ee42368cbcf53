// Our FFTs against FFTW (single precision, measured plans) for the shapes the effects engine
// uses: complex 512 and 1024 points both ways, real 1024 points both ways; and each of them side
// by side with FFTW's, with the ratio of their times beside its goal. Ours run on every vector
// tier the processor has (the second argument: floats a vector holds), each labelled with its
// tier and the one the processor picks; the run's context names the processor's pick too.
// A processor that takes our 128-bit tier has no AVX, so beside that tier FFTW runs its SSE2 code
// (see FftwWithoutAvx); beside the others, its best code for this processor.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fftw3.h>

#include <string>
#include <vector>

#include "bench/fft_bench.h"
#include "bench/side_by_side.h"
#include "platform/dsp/ipp_fft.h"

namespace {

bool g_fftwWithoutAvx = false;

}  // namespace

// FFTW's planner asks this (exported, so the program's own definition answers) whether to take its
// AVX code, once each time the planner is set up; false while g_fftwWithoutAvx holds, so that it
// plans with its SSE2 code alone, else FFTW's own answer.
extern "C" int fftwf_have_simd_avx() {
    if (g_fftwWithoutAvx)
        return 0;
    using Ask = int (*)();
    static const auto own = reinterpret_cast<Ask>(dlsym(RTLD_NEXT, "fftwf_have_simd_avx"));
    return own != nullptr ? own() : 0;
}

namespace {

// FFTW planned for a processor without AVX while this lives, when `withoutAvx`: the planner is
// set up anew on each side (FFTW's cleanup, with no plan left), so it takes its code again after.
class FftwWithoutAvx {
public:
    explicit FftwWithoutAvx(bool withoutAvx) : active_(withoutAvx) {
        if (active_) {
            fftwf_cleanup();
            g_fftwWithoutAvx = true;
        }
    }
    ~FftwWithoutAvx() {
        if (active_) {
            fftwf_cleanup();
            g_fftwWithoutAvx = false;
        }
    }
    FftwWithoutAvx(const FftwWithoutAvx&) = delete;
    FftwWithoutAvx& operator=(const FftwWithoutAvx&) = delete;

    // The label's note on FFTW's code.
    std::string Note() const { return active_ ? "; FFTW on its SSE2 code" : ""; }

private:
    bool active_;
};

// The inputs of every benchmark here: noise of one seed.
std::vector<float> Noise(size_t count) {
    return fft_bench::Noise(count, 5);
}

void Ours_Complex(benchmark::State& state, bool inverse) {
    const fft_bench::Tier tier(state.range(1));
    if (!tier.Use(state, state.range(1)))
        return;
    IppsFFTSpec_C_32fc* spec = fft_bench::ComplexSpec(state);
    if (spec == nullptr)
        return;
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> noise = Noise(2 * static_cast<size_t>(n));
    std::vector<Ipp32fc> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k)
        in[static_cast<size_t>(k)] = {noise[2 * static_cast<size_t>(k)],
                                      noise[2 * static_cast<size_t>(k) + 1]};
    for (auto _ : state) {
        if (inverse) {
            ippsFFTInv_CToC_32fc(in.data(), out.data(), spec, nullptr);
        } else {
            ippsFFTFwd_CToC_32fc(in.data(), out.data(), spec, nullptr);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    ippsFFTFree_C_32fc(spec);
}

void Fftw_Complex(benchmark::State& state, bool inverse) {
    const int n = static_cast<int>(state.range(0));
    auto* in =
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(n)));
    auto* out =
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(n)));
    fftwf_plan plan =
        fftwf_plan_dft_1d(n, in, out, inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_MEASURE);
    const std::vector<float> noise = Noise(2 * static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) {
        in[k][0] = noise[2 * static_cast<size_t>(k)];
        in[k][1] = noise[2 * static_cast<size_t>(k) + 1];
    }
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}

void Ours_Real(benchmark::State& state, bool inverse) {
    const fft_bench::Tier tier(state.range(1));
    if (!tier.Use(state, state.range(1)))
        return;
    IppsFFTSpec_R_32f* spec = fft_bench::RealSpec(state);
    if (spec == nullptr)
        return;
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> in = Noise(static_cast<size_t>(n));
    std::vector<float> out(static_cast<size_t>(n));
    for (auto _ : state) {
        if (inverse) {
            ippsFFTInv_PermToR_32f(in.data(), out.data(), spec, nullptr);
        } else {
            ippsFFTFwd_RToPerm_32f(in.data(), out.data(), spec, nullptr);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    ippsFFTFree_R_32f(spec);
}

void Fftw_Real(benchmark::State& state, bool inverse) {
    const int n = static_cast<int>(state.range(0));
    auto* real = static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(n)));
    auto* spectrum = static_cast<fftwf_complex*>(
        fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(n / 2 + 1)));
    // Plans destroy their arrays while measuring, so the data is filled afterwards; the inverse
    // plan may overwrite its input, which costs it nothing in time.
    fftwf_plan plan = inverse ? fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_MEASURE)
                              : fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_MEASURE);
    const std::vector<float> noise = Noise(static_cast<size_t>(n) + 2);
    for (int k = 0; k < n; ++k)
        real[k] = noise[static_cast<size_t>(k)];
    for (int k = 0; k <= n / 2; ++k) {
        spectrum[k][0] = noise[static_cast<size_t>(k)];
        spectrum[k][1] = k == 0 || k == n / 2 ? 0.0f : noise[static_cast<size_t>(k) + 1];
    }
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(real);
        benchmark::DoNotOptimize(spectrum);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
    fftwf_free(real);
    fftwf_free(spectrum);
}

// Our transform and FFTW's, run by turns: each one's time per transform, ours over FFTW's, and
// the goal for that ratio.
constexpr int kRepeats = 32;
constexpr double kGoalRatio = 1.2;

template <typename Ours, typename Peer>
void SideBySide(benchmark::State& state, Ours ours, Peer peer) {
    const SideBySideTimes times = RunSideBySide(state, kRepeats, ours, peer);
    const double oursTime = times.oursNs;
    const double peerTime = times.peerNs;
    const double calls = times.calls;
    const double oursNs = oursTime / calls;
    const double peerNs = peerTime / calls;
    state.counters["ours_ns"] = oursNs;
    state.counters["fftw_ns"] = peerNs;
    state.counters["ratio"] = oursNs / peerNs;
    state.counters["goal_ratio"] = kGoalRatio;
}

// The complex transforms of 512 and 1024 points.
void BM_ComplexAgainstFftw(benchmark::State& state, bool inverse) {
    const fft_bench::Tier tier(state.range(1));
    if (!tier.Use(state, state.range(1)))
        return;
    IppsFFTSpec_C_32fc* spec = fft_bench::ComplexSpec(state);
    if (spec == nullptr)
        return;
    const int n = static_cast<int>(state.range(0));
    const auto size = static_cast<size_t>(n);
    const FftwWithoutAvx fftwCode(state.range(1) == 4);
    fft_bench::Tier::Note(state, state.range(1), fftwCode.Note());
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * size));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * size));
    fftwf_plan plan =
        fftwf_plan_dft_1d(n, in, out, inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_MEASURE);
    const std::vector<float> noise = Noise(2 * size);
    std::vector<Ipp32fc> ourIn(size), ourOut(size);
    for (size_t k = 0; k < size; ++k) {
        in[k][0] = ourIn[k].re = noise[2 * k];
        in[k][1] = ourIn[k].im = noise[2 * k + 1];
    }
    SideBySide(
        state,
        [&] {
            if (inverse) {
                ippsFFTInv_CToC_32fc(ourIn.data(), ourOut.data(), spec, nullptr);
            } else {
                ippsFFTFwd_CToC_32fc(ourIn.data(), ourOut.data(), spec, nullptr);
            }
            benchmark::DoNotOptimize(ourOut.data());
        },
        [&] {
            fftwf_execute(plan);
            benchmark::DoNotOptimize(out);
        });
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
    ippsFFTFree_C_32fc(spec);
}

// The real transform of 1024 points: samples to spectrum, and back.
void BM_RealAgainstFftw(benchmark::State& state, bool inverse) {
    const fft_bench::Tier tier(state.range(1));
    if (!tier.Use(state, state.range(1)))
        return;
    IppsFFTSpec_R_32f* spec = fft_bench::RealSpec(state);
    if (spec == nullptr)
        return;
    const int n = static_cast<int>(state.range(0));
    const auto size = static_cast<size_t>(n);
    const FftwWithoutAvx fftwCode(state.range(1) == 4);
    fft_bench::Tier::Note(state, state.range(1), fftwCode.Note());
    auto* real = static_cast<float*>(fftwf_malloc(sizeof(float) * size));
    auto* spectrum =
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * (size / 2 + 1)));
    // Plans destroy their arrays while measuring, so the data is filled afterwards; the inverse
    // plan may overwrite its input, which costs it nothing in time.
    fftwf_plan plan = inverse ? fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_MEASURE)
                              : fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_MEASURE);
    const std::vector<float> noise = Noise(size + 2);
    for (size_t k = 0; k < size; ++k)
        real[k] = noise[k];
    for (size_t k = 0; k <= size / 2; ++k) {
        spectrum[k][0] = noise[k];
        spectrum[k][1] = k == 0 || k == size / 2 ? 0.0f : noise[k + 1];
    }
    // Our inverse takes the same spectrum in the Perm layout.
    std::vector<float> ourIn(noise.begin(), noise.begin() + n), ourOut(size);
    if (inverse) {
        ourIn[0] = spectrum[0][0];
        ourIn[1] = spectrum[size / 2][0];
        for (size_t k = 1; k < size / 2; ++k) {
            ourIn[2 * k] = spectrum[k][0];
            ourIn[2 * k + 1] = spectrum[k][1];
        }
    }
    SideBySide(
        state,
        [&] {
            if (inverse) {
                ippsFFTInv_PermToR_32f(ourIn.data(), ourOut.data(), spec, nullptr);
            } else {
                ippsFFTFwd_RToPerm_32f(ourIn.data(), ourOut.data(), spec, nullptr);
            }
            benchmark::DoNotOptimize(ourOut.data());
        },
        [&] {
            fftwf_execute(plan);
            benchmark::DoNotOptimize(real);
            benchmark::DoNotOptimize(spectrum);
        });
    fftwf_destroy_plan(plan);
    fftwf_free(real);
    fftwf_free(spectrum);
    ippsFFTFree_R_32f(spec);
}

// The processor's own tier, in the run's context.
const bool kTierNamed = [] {
    benchmark::AddCustomContext("fft_tier_picked",
                                fft_bench::TierName(fft_bench::Tier::ProcessorsTier()));
    return true;
}();

}  // namespace

BENCHMARK_CAPTURE(BM_ComplexAgainstFftw, Forward, false)
    ->ArgsProduct({{512, 1024}, fft_bench::kTierWidths});
BENCHMARK_CAPTURE(BM_ComplexAgainstFftw, Inverse, true)
    ->ArgsProduct({{512, 1024}, fft_bench::kTierWidths});
BENCHMARK_CAPTURE(BM_RealAgainstFftw, Forward, false)
    ->ArgsProduct({{1024}, fft_bench::kTierWidths});
BENCHMARK_CAPTURE(BM_RealAgainstFftw, Inverse, true)->ArgsProduct({{1024}, fft_bench::kTierWidths});
BENCHMARK_CAPTURE(Ours_Complex, Forward, false)->ArgsProduct({{512, 1024}, fft_bench::kTierWidths});
BENCHMARK_CAPTURE(Fftw_Complex, Forward, false)->Arg(512)->Arg(1024);
BENCHMARK_CAPTURE(Ours_Complex, Inverse, true)->ArgsProduct({{512, 1024}, fft_bench::kTierWidths});
BENCHMARK_CAPTURE(Fftw_Complex, Inverse, true)->Arg(512)->Arg(1024);
BENCHMARK_CAPTURE(Ours_Real, Forward, false)->ArgsProduct({{1024}, fft_bench::kTierWidths});
BENCHMARK_CAPTURE(Fftw_Real, Forward, false)->Arg(1024);
BENCHMARK_CAPTURE(Ours_Real, Inverse, true)->ArgsProduct({{1024}, fft_bench::kTierWidths});
BENCHMARK_CAPTURE(Fftw_Real, Inverse, true)->Arg(1024);
