#include "platform/dsp/polyphase_sum.h"

#include <algorithm>
#include <atomic>

#include "platform/dsp/float_vectors.h"

// The 256- and 512-bit vector helpers are internal and always inlined into the functions built
// for those vectors, so the warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// This file is built without contraction of a multiply and an add into one fused operation (see
// CMakeLists.txt): every product is rounded before it is added, on every path.

namespace {

using namespace plat::vec;

struct Job {
    const float* const* lines;
    size_t factor;
    size_t newest;
    const float* taps;
    size_t rows;  // taps per phase line
    float* out;
    size_t outputs;
};

// Outputs first .. first + G x W - 1 side by side: G vectors of W sums, each running over every
// tap in order. Every vector's sum runs beside the others, so none waits on its own last add.
template <typename V, size_t W, size_t G>
[[gnu::always_inline]] inline void SumGroups(const Job& job, size_t first) {
    V y[G] = {};
    for (size_t q = 0; q < job.rows; ++q) {
        for (size_t s = 0; s < job.factor; ++s) {
            const float tap = job.taps[q * job.factor + s];
            const float* row = job.lines[job.factor - 1 - s] + job.newest + first - q;
            for (size_t g = 0; g < G; ++g) {
                V x;
                __builtin_memcpy(&x, row + g * W, sizeof(x));
                y[g] += tap * x;
            }
        }
    }
    for (size_t g = 0; g < G && first + g * W < job.outputs; ++g) {
        const size_t lanes = std::min(W, job.outputs - first - g * W);
        __builtin_memcpy(job.out + first + g * W, &y[g], sizeof(float) * lanes);
    }
}

// As many outputs at once as the registers hold sums: kGroups vectors a pass, fewer at the end.
template <typename V, size_t W>
[[gnu::always_inline]] inline void SumAll(const Job& job) {
    constexpr size_t kGroups = W == 16 ? 2 : W == 8 ? 3 : 6;
    for (size_t first = 0; first < job.outputs; first += kGroups * W) {
        const size_t groups = std::min(kGroups, (job.outputs - first + W - 1) / W);
        switch (groups) {
            case 1:
                SumGroups<V, W, 1>(job, first);
                break;
            case 2:
                SumGroups<V, W, 2>(job, first);
                break;
            case 3:
                if constexpr (kGroups >= 3)
                    SumGroups<V, W, 3>(job, first);
                break;
            case 4:
                if constexpr (kGroups >= 4)
                    SumGroups<V, W, 4>(job, first);
                break;
            case 5:
                if constexpr (kGroups >= 5)
                    SumGroups<V, W, 5>(job, first);
                break;
            default:
                if constexpr (kGroups >= 6)
                    SumGroups<V, W, 6>(job, first);
                break;
        }
    }
}

__attribute__((target("avx512f"))) void SumWidest(const Job& job) {
    SumAll<v16, 16>(job);
}
__attribute__((target("avx"))) void SumWide(const Job& job) {
    SumAll<v8, 8>(job);
}
void SumVector(const Job& job) {
    SumAll<v4, 4>(job);
}

// The reference: one output at a time.
void SumPlain(const Job& job) {
    for (size_t j = 0; j < job.outputs; ++j) {
        float y = 0.0f;
        for (size_t q = 0; q < job.rows; ++q) {
            for (size_t s = 0; s < job.factor; ++s)
                y += job.taps[q * job.factor + s] *
                     job.lines[job.factor - 1 - s][job.newest + j - q];
        }
        job.out[j] = y;
    }
}

const size_t kProcessorWidth = plat::vec::ProcessorFloatWidth();
std::atomic<size_t> g_limit{16};

}  // namespace

namespace plat {

size_t PolyphaseSumWidth() {
    const size_t allowed = std::min(kProcessorWidth, g_limit.load(std::memory_order_relaxed));
    for (size_t width : {size_t{16}, size_t{8}, size_t{4}}) {
        if (allowed >= width)
            return width;
    }
    return 1;
}

size_t LimitPolyphaseSumWidth(size_t width) {
    return g_limit.exchange(width, std::memory_order_relaxed);
}

void PolyphaseSum(const float* const* lines, size_t factor, size_t newest, const float* taps,
                  size_t tapCount, float* out, size_t outputs) {
    if (lines == nullptr || taps == nullptr || out == nullptr || factor == 0 || outputs == 0)
        return;
    const Job job{lines, factor, newest, taps, tapCount / factor, out, outputs};
    switch (PolyphaseSumWidth()) {
        case 16:
            SumWidest(job);
            break;
        case 8:
            SumWide(job);
            break;
        case 4:
            SumVector(job);
            break;
        default:
            SumPlain(job);
            break;
    }
}

}  // namespace plat
