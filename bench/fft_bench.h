// What the FFT benchmarks share: the platform FFT's memory hooks on 64-byte aligned blocks, noise
// to transform, and the platform's transforms set up for a benchmark of state.range(0) points.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/dsp/ipp_fft.h"
#include "platform/testing/uniform_noise.h"

namespace fft_bench {

inline void* Alloc(size_t size) {
    return std::aligned_alloc(64, (size + 63) / 64 * 64);
}
inline void* AllocArray(size_t count, size_t size) {
    return Alloc(count * size);
}
inline void* Realloc(void*, size_t) {
    return nullptr;
}
inline void Free(void* p) {
    std::free(p);
}
inline const IppMemoryHooks kHooks = {Alloc, AllocArray, Realloc, Free, 1};

// Uniform noise in [-1, 1) from the seed, as the transforms' tests take it.
inline constexpr auto Noise = ptest::UniformNoise<float>;

// The order of the smallest power of two of at least n points.
inline int OrderOf(int64_t n) {
    int order = 0;
    while ((int64_t{1} << order) < n)
        ++order;
    return order;
}

// The transform `init` sets up (with `flag`) for state.range(0) points, on the hooks above; null,
// the benchmark skipped with the reason, when it cannot be set up. The caller frees it.
template <class Spec>
Spec* SetUp(benchmark::State& state, IppStatus (*init)(Spec**, int, int, IppHintAlgorithm),
            int flag) {
    ippSetMemoryHooks(&kHooks);
    Spec* spec = nullptr;
    if (init(&spec, OrderOf(state.range(0)), flag, ippAlgHintFast) != ippStsNoErr) {
        state.SkipWithError("the FFT could not be set up");
        return nullptr;
    }
    return spec;
}
// The complex transform, not scaled either way.
inline IppsFFTSpec_C_32fc* ComplexSpec(benchmark::State& state) {
    return SetUp(state, ippsFFTInitAlloc_C_32fc, IPP_FFT_NODIV_BY_ANY);
}
// The real transform, its inverse divided by the length.
inline IppsFFTSpec_R_32f* RealSpec(benchmark::State& state) {
    return SetUp(state, ippsFFTInitAlloc_R_32f, IPP_FFT_DIV_INV_BY_N);
}

}  // namespace fft_bench
