// What the FFT benchmarks share: the platform FFT's memory hooks on 64-byte aligned blocks, noise
// to transform, and the platform's transforms set up for a benchmark of state.range(0) points.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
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

// The vector tiers of the transforms, by the floats a vector holds: 16 (512-bit), 8 (256-bit,
// with fused multiply-add) and 4 (128-bit).
inline const std::vector<int64_t> kTierWidths = {16, 8, 4};

inline std::string TierName(size_t width) {
    return std::to_string(width * 32) + "-bit";
}

// The transforms held to the tier of `width` floats while it lives, the way the tests force a
// tier; the processor's own pick again afterwards.
class Tier {
public:
    explicit Tier(int64_t width)
        : previous_(plat::LimitFftVectorWidth(static_cast<size_t>(width))) {
        available_ = plat::FftVectorWidth() == static_cast<size_t>(width);
    }
    ~Tier() { plat::LimitFftVectorWidth(previous_); }
    Tier(const Tier&) = delete;
    Tier& operator=(const Tier&) = delete;

    // False (the benchmark skipped, saying why) when the processor lacks the tier; otherwise the
    // benchmark is labelled with its tier and the one the processor picks, so no figure is read
    // for the wrong tier.
    bool Use(benchmark::State& state, int64_t width) const {
        const std::string picked = TierName(ProcessorsTier());
        if (!available_) {
            state.SkipWithError(("this processor has no " + TierName(static_cast<size_t>(width)) +
                                 " tier (it picks " + picked + ")")
                                    .c_str());
            return false;
        }
        state.SetLabel(Label(width));
        return true;
    }

    // The label Use gives, with `note` added.
    static void Note(benchmark::State& state, int64_t width, const std::string& note) {
        state.SetLabel(Label(width) + note);
    }

    // The widest tier this processor runs when nothing limits it.
    static size_t ProcessorsTier() {
        const size_t previous = plat::LimitFftVectorWidth(16);
        const size_t widest = plat::FftVectorWidth();
        plat::LimitFftVectorWidth(previous);
        return widest;
    }

private:
    static std::string Label(int64_t width) {
        return TierName(static_cast<size_t>(width)) + " tier; the processor picks " +
               TierName(ProcessorsTier());
    }

    size_t previous_;
    bool available_ = false;
};

}  // namespace fft_bench
