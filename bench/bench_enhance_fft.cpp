// The spectral stages' own radix-2 FFT (its direct form, with twiddles from sine and cosine in
// the loops, and the form with the same twiddles tabled) against the platform FFT and FFTW, at the
// sizes the voice-clarity stage uses: 128 and 256 points at 8 and 16 kHz, 1024 at every other rate
// (512 for comparison).
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <vector>

#include "bench/fft_bench.h"
#include "driver/effects/enhance/radix2_fft.h"
#include "platform/dsp/ipp_fft.h"

namespace {

using fft_bench::Noise;

void Radix2Direct_Complex(benchmark::State& state) {
    const auto n = static_cast<LONG>(state.range(0));
    // The real and imaginary parts live in separate arrays with their own seeds. Radix2_Complex
    // uses the same two seeds, so the direct and the tabled form start from identical data.
    std::vector<float> re = Noise(static_cast<size_t>(n), 1), im = Noise(static_cast<size_t>(n), 2);
    for (auto _ : state) {
        ComplexFftInPlaceDirect(re.data(), im.data(), n);
        benchmark::DoNotOptimize(re.data());
        // The transform's results exist only in memory, so the clobber makes the compiler treat
        // them as read and keep every store.
        benchmark::ClobberMemory();
    }
}

void Radix2_Complex(benchmark::State& state) {
    const auto n = static_cast<LONG>(state.range(0));
    const std::vector<float> re0 = Noise(static_cast<size_t>(n), 1),
                             im0 = Noise(static_cast<size_t>(n), 2);
    std::vector<float> re = re0, im = im0;
    for (auto _ : state) {
        ComplexFftInPlace(re.data(), im.data(), n);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}

// One real block forward and back, as a spectral processor frame runs it.
void Radix2_RealRoundTrip(benchmark::State& state) {
    const auto n = static_cast<LONG>(state.range(0));
    // The imaginary array is given no noise: a vector of this size starts as zeros.
    std::vector<float> re = Noise(static_cast<size_t>(n), 3), im(static_cast<size_t>(n));
    for (auto _ : state) {
        // An iteration covers two transforms, so these times compare with the other round trips
        // and not with the complex benchmarks.
        ForwardRealFft(re.data(), im.data(), n);
        InverseRealFft(re.data(), im.data(), n);
        benchmark::DoNotOptimize(re.data());
        benchmark::ClobberMemory();
    }
}

void Platform_Complex(benchmark::State& state) {
    IppsFFTSpec_C_32fc* spec = fft_bench::ComplexSpec(state);
    // No spec means no loop runs. The helper is given the state, and there is nothing to free on
    // this path.
    if (spec == nullptr)
        return;
    const int n = static_cast<int>(state.range(0));
    const std::vector<float> noise = Noise(2 * static_cast<size_t>(n), 4);
    std::vector<Ipp32fc> data(static_cast<size_t>(n));
    // Consecutive noise values become the real and imaginary parts: point 3 takes values 6 and 7,
    // so n points use 2n values.
    for (size_t k = 0; k < data.size(); ++k)
        data[k] = {noise[2 * k], noise[2 * k + 1]};
    for (auto _ : state) {
        ippsFFTFwd_CToC_32fc_I(data.data(), spec, nullptr);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    ippsFFTFree_C_32fc(spec);
}

void Platform_RealRoundTrip(benchmark::State& state) {
    IppsFFTSpec_R_32f* spec = fft_bench::RealSpec(state);
    if (spec == nullptr)
        return;
    const int n = static_cast<int>(state.range(0));
    std::vector<float> data = Noise(static_cast<size_t>(n), 5);
    for (auto _ : state) {
        // The Perm layout packs the spectrum of n real samples into n floats, with the two purely
        // real bins, the first and the middle one, in the first two places. That lets the forward
        // and inverse transforms share one array.
        ippsFFTFwd_RToPerm_32f_I(data.data(), spec, nullptr);
        ippsFFTInv_PermToR_32f_I(data.data(), spec, nullptr);
        benchmark::DoNotOptimize(data.data());
        benchmark::ClobberMemory();
    }
    ippsFFTFree_R_32f(spec);
}

void Fftw_Complex(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    // fftwf_malloc returns memory aligned for FFTW's vector code, which an ordinary allocation
    // need not be; it must be freed with fftwf_free.
    auto* data =
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(n)));
    // Planning with FFTW_MEASURE runs trial transforms and overwrites the array, so the noise is
    // written only after the plan is made. The same array is passed twice, which makes the
    // transform in place.
    fftwf_plan plan = fftwf_plan_dft_1d(n, data, data, FFTW_BACKWARD, FFTW_MEASURE);
    const std::vector<float> noise = Noise(2 * static_cast<size_t>(n), 6);
    for (int k = 0; k < n; ++k) {
        data[k][0] = noise[2 * static_cast<size_t>(k)];
        data[k][1] = noise[2 * static_cast<size_t>(k) + 1];
    }
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    // The plan refers to the array, so it is destroyed first.
    fftwf_destroy_plan(plan);
    fftwf_free(data);
}

void Fftw_RealRoundTrip(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto* real = static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<size_t>(n)));
    // A real transform yields n/2 + 1 distinct bins, the rest being their conjugates: 513 for 1024
    // points.
    auto* spectrum = static_cast<fftwf_complex*>(
        fftwf_malloc(sizeof(fftwf_complex) * static_cast<size_t>(n / 2 + 1)));
    // Both plans are made before the input is filled, as measuring either one overwrites both
    // arrays.
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, real, spectrum, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, spectrum, real, FFTW_MEASURE);
    const std::vector<float> noise = Noise(static_cast<size_t>(n), 7);
    for (int k = 0; k < n; ++k)
        real[k] = noise[static_cast<size_t>(k)];
    for (auto _ : state) {
        fftwf_execute(forward);
        // The complex-to-real transform may destroy its input, which does no harm here because the
        // next forward pass rewrites the whole spectrum.
        fftwf_execute(inverse);
        benchmark::DoNotOptimize(real);
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(real);
    fftwf_free(spectrum);
}

}  // namespace

// All four complex variants share one list of sizes, so their times can be compared row by row.
BENCHMARK(Radix2Direct_Complex)->Arg(128)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(Radix2_Complex)->Arg(128)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(Platform_Complex)->Arg(128)->Arg(256)->Arg(512)->Arg(1024);
BENCHMARK(Fftw_Complex)->Arg(128)->Arg(256)->Arg(512)->Arg(1024);
// The round trips leave out 512 points and keep just the sizes the stage uses.
BENCHMARK(Radix2_RealRoundTrip)->Arg(128)->Arg(256)->Arg(1024);
BENCHMARK(Platform_RealRoundTrip)->Arg(128)->Arg(256)->Arg(1024);
BENCHMARK(Fftw_RealRoundTrip)->Arg(128)->Arg(256)->Arg(1024);
