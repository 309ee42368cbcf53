#include "driver/voice/fir_lanes.h"

#include <atomic>
#include <cstring>

#include "platform/dsp/float_vectors.h"

// This file is built without contraction into fused multiply-adds (see CMakeLists.txt): the
// lanes' arithmetic must be the same at every optimisation level and on every processor.

// The 256- and 512-bit helpers are always inlined into functions built for those widths, so the
// warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace voice {
namespace {

using namespace plat::vec;

constexpr int kLanes = 32;

// The pairwise tree over the lanes within one vector: j + 8, then j + 4, j + 2, j + 1.
[[gnu::always_inline]] inline float AddLanes(v4 r) {
    return (r[0] + r[2]) + (r[1] + r[3]);
}
[[gnu::always_inline]] inline float AddLanes(v8 r) {
    const v4 low = __builtin_shufflevector(r, r, 0, 1, 2, 3);
    const v4 high = __builtin_shufflevector(r, r, 4, 5, 6, 7);
    return AddLanes(v4(low + high));
}
[[gnu::always_inline]] inline float AddLanes(v16 r) {
    const v8 low = __builtin_shufflevector(r, r, 0, 1, 2, 3, 4, 5, 6, 7);
    const v8 high = __builtin_shufflevector(r, r, 8, 9, 10, 11, 12, 13, 14, 15);
    return AddLanes(v8(low + high));
}

// A half vector's products added into the low half of a 16-float sum, the high half untouched.
[[gnu::always_inline]] inline v16 AddLow(v16 sum, v8 add) {
    const v8 low = v8(__builtin_shufflevector(sum, sum, 0, 1, 2, 3, 4, 5, 6, 7) + add);
    const v8 high = __builtin_shufflevector(sum, sum, 8, 9, 10, 11, 12, 13, 14, 15);
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// One pass over the coefficients: Updates pending updates w += steps[u] * previous[u] applied in
// turn (and stored), then Outputs sums of w against the windows x, x + 1 ... each in its own 32
// lanes, written to out. Vector V holds consecutive lanes; every output rounds as a lone sum does.
template <typename V, int Updates, int Outputs>
[[gnu::always_inline]] inline void Pass(float* w, const float* const* previous, const float* steps,
                                        const float* x, LONG n, float* out) {
    constexpr int width = sizeof(V) / sizeof(float);
    constexpr int count = kLanes / width;
    V sums[Outputs][count];
    Repeat<Outputs>([&](auto m) { Repeat<count>([&](auto a) { sums[m][a] = V{}; }); });
    V s[Updates > 0 ? Updates : 1];
    Repeat<Updates>([&](auto u) { s[u] = V{} + steps[u]; });
    const auto taps = [&](LONG k, auto a) {
        V wk = Load<V>(w + k);
        if constexpr (Updates > 0) {
            Repeat<Updates>([&](auto u) { wk = wk + s[u] * Load<V>(previous[u] + k); });
            Store(w + k, wk);
        }
        Repeat<Outputs>([&](auto m) { sums[m][a] = sums[m][a] + wk * Load<V>(x + m + k); });
    };
    LONG k = 0;
    for (; k + kLanes <= n; k += kLanes)
        Repeat<count>([&](auto a) { taps(k + a * width, a); });
    // Whole vectors left over fill the first lanes again; then, with 16-float vectors, a half.
    int next = 0;
    Repeat<count - 1>([&](auto a) {
        if (k + width <= n) {
            taps(k, a);
            k += width;
            next = a + 1;
        }
    });
    if constexpr (width == 16) {
        if (k + 8 <= n) {
            v8 wk = Load<v8>(w + k);
            if constexpr (Updates > 0) {
                Repeat<Updates>([&](auto u) { wk = wk + steps[u] * Load<v8>(previous[u] + k); });
                Store(w + k, wk);
            }
            Repeat<Outputs>([&](auto m) {
                const v8 products = wk * Load<v8>(x + m + k);
                if (next == 0)
                    sums[m][0] = AddLow(sums[m][0], products);
                else
                    sums[m][count - 1] = AddLow(sums[m][count - 1], products);
            });
            k += 8;
        }
    }
    if (k < n) {
        // Fewer taps than a vector (lengths that are not a multiple of 8): one at a time.
        float lanes[Outputs][kLanes];
        Repeat<Outputs>([&](auto m) {
            Repeat<count>([&](auto a) { Store(lanes[m] + a * width, sums[m][a]); });
        });
        for (LONG j = k % kLanes; k < n; ++k, ++j) {
            float wk = w[k];
            if constexpr (Updates > 0) {
                for (int u = 0; u < Updates; ++u)
                    wk = wk + steps[u] * previous[u][k];
                w[k] = wk;
            }
            for (int m = 0; m < Outputs; ++m)
                lanes[m][j] = lanes[m][j] + wk * x[m + k];
        }
        Repeat<Outputs>([&](auto m) {
            Repeat<count>([&](auto a) { sums[m][a] = Load<V>(lanes[m] + a * width); });
        });
    }
    Repeat<Outputs>([&](auto m) {
        if constexpr (count >= 8)
            Repeat<4>([&](auto a) { sums[m][a] = sums[m][a] + sums[m][a + 4]; });
        if constexpr (count >= 4)
            Repeat<2>([&](auto a) { sums[m][a] = sums[m][a] + sums[m][a + 2]; });
        if constexpr (count >= 2)
            sums[m][0] = sums[m][0] + sums[m][1];
        out[m] = AddLanes(sums[m][0]);
    });
}

// The sums against count consecutive windows, Outputs of them per pass over the coefficients.
template <typename V, int Outputs>
[[gnu::always_inline]] inline void SumEach(const float* w, const float* x, LONG n, LONG count,
                                           float* out) {
    float* const coefficients = const_cast<float*>(w);
    LONG j = 0;
    for (; j + Outputs <= count; j += Outputs)
        Pass<V, 0, Outputs>(coefficients, nullptr, nullptr, x + j, n, out + j);
    for (; j < count; ++j)
        Pass<V, 0, 1>(coefficients, nullptr, nullptr, x + j, n, out + j);
}

template <typename V>
[[gnu::always_inline]] inline void Update(float* w, const float* x, float step, LONG n) {
    constexpr int width = sizeof(V) / sizeof(float);
    const V s = V{} + step;
    LONG k = 0;
    for (; k + width <= n; k += width)
        Store(w + k, Load<V>(w + k) + s * Load<V>(x + k));
    for (; k < n; ++k)
        w[k] = w[k] + step * x[k];
}

// Each operation is built for 512-, 256- and 128-bit vectors; the processor decides which runs.
// As many windows are summed per pass as the width's registers hold accumulators for.
template <typename V>
[[gnu::always_inline]] inline float Sum(const float* w, const float* x, LONG n) {
    float out = 0.0f;
    Pass<V, 0, 1>(const_cast<float*>(w), nullptr, nullptr, x, n, &out);
    return out;
}
template <typename V>
[[gnu::always_inline]] inline float UpdateAndSum(float* w, const float* previous, float step,
                                                 const float* x, LONG n) {
    float out = 0.0f;
    Pass<V, 1, 1>(w, &previous, &step, x, n, &out);
    return out;
}

#define TOLVAN_FIR_KERNELS(Suffix, Attribute, V, Outputs)                                   \
    Attribute float Sum##Suffix(const float* w, const float* x, LONG n) {                   \
        return Sum<V>(w, x, n);                                                             \
    }                                                                                       \
    Attribute float UpdateAndSum##Suffix(float* w, const float* previous, float step,       \
                                         const float* x, LONG n) {                          \
        return UpdateAndSum<V>(w, previous, step, x, n);                                    \
    }                                                                                       \
    Attribute void Update##Suffix(float* w, const float* x, float step, LONG n) {           \
        Update<V>(w, x, step, n);                                                           \
    }                                                                                       \
    Attribute void SumEach##Suffix(const float* w, const float* x, LONG n, LONG count,      \
                                   float* out) {                                            \
        SumEach<V, Outputs>(w, x, n, count, out);                                           \
    }                                                                                       \
    const FirKernels kKernels##Suffix = {Sum##Suffix, UpdateAndSum##Suffix, Update##Suffix, \
                                         SumEach##Suffix};

TOLVAN_FIR_KERNELS(Widest, __attribute__((target("avx512f"))), v16, 4)
TOLVAN_FIR_KERNELS(Wide, __attribute__((target("avx"))), v8, 2)
TOLVAN_FIR_KERNELS(Plain, , v4, 1)
#undef TOLVAN_FIR_KERNELS

const size_t kProcessorWidth = plat::vec::ProcessorFloatWidth();
std::atomic<size_t> g_widthLimit{16};

}  // namespace

size_t FirVectorWidth() {
    const size_t limit = g_widthLimit.load(std::memory_order_relaxed);
    if (limit < 4)
        return 1;
    return limit < kProcessorWidth ? (limit >= 8 ? 8 : 4) : kProcessorWidth;
}

size_t LimitFirVectorWidth(size_t width) {
    return g_widthLimit.exchange(width, std::memory_order_relaxed);
}

const FirKernels* CurrentFirKernels() {
    switch (FirVectorWidth()) {
        case 1:
            return nullptr;
        case 16:
            return &kKernelsWidest;
        case 8:
            return &kKernelsWide;
        default:
            return &kKernelsPlain;
    }
}

namespace {

// The lanes of the current width, the 128-bit ones when the plain loops are chosen.
const FirKernels& Lanes() {
    const FirKernels* kernels = CurrentFirKernels();
    return kernels != nullptr ? *kernels : kKernelsPlain;
}

}  // namespace

float FirSum(const float* w, const float* x, LONG n) {
    return Lanes().sum(w, x, n);
}

float FirUpdateAndSum(float* w, const float* previous, float step, const float* x, LONG n) {
    return Lanes().updateAndSum(w, previous, step, x, n);
}

void FirUpdate(float* w, const float* x, float step, LONG n) {
    Lanes().update(w, x, step, n);
}

void FirSumEach(const float* w, const float* x, LONG n, LONG count, float* out) {
    Lanes().sumEach(w, x, n, count, out);
}

}  // namespace voice
