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

// One pass: the update (when Update) and the sum, vector V holding consecutive lanes.
template <typename V, bool Update>
[[gnu::always_inline]] inline float Pass(float* w, const float* previous, float step,
                                         const float* x, LONG n) {
    constexpr int width = sizeof(V) / sizeof(float);
    constexpr int count = kLanes / width;
    V sums[count];
    Repeat<count>([&](auto a) { sums[a] = V{}; });
    const V s = V{} + step;
    const auto taps = [&](LONG k, auto a) {
        V wk = Load<V>(w + k);
        if constexpr (Update) {
            wk = wk + s * Load<V>(previous + k);
            Store(w + k, wk);
        }
        sums[a] = sums[a] + wk * Load<V>(x + k);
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
            if constexpr (Update) {
                wk = wk + step * Load<v8>(previous + k);
                Store(w + k, wk);
            }
            const v8 products = wk * Load<v8>(x + k);
            if (next == 0)
                sums[0] = AddLow(sums[0], products);
            else
                sums[count - 1] = AddLow(sums[count - 1], products);
            k += 8;
        }
    }
    if (k < n) {
        // Fewer taps than a vector (lengths that are not a multiple of 8): one at a time.
        float lanes[kLanes];
        Repeat<count>([&](auto a) { Store(lanes + a * width, sums[a]); });
        for (LONG j = k % kLanes; k < n; ++k, ++j) {
            float wk = w[k];
            if constexpr (Update) {
                wk = wk + step * previous[k];
                w[k] = wk;
            }
            lanes[j] = lanes[j] + wk * x[k];
        }
        Repeat<count>([&](auto a) { sums[a] = Load<V>(lanes + a * width); });
    }
    if constexpr (count >= 8)
        Repeat<4>([&](auto a) { sums[a] = sums[a] + sums[a + 4]; });
    if constexpr (count >= 4)
        Repeat<2>([&](auto a) { sums[a] = sums[a] + sums[a + 2]; });
    if constexpr (count >= 2)
        sums[0] = sums[0] + sums[1];
    return AddLanes(sums[0]);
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
__attribute__((target("avx512f"))) float SumWidest(const float* w, const float* x, LONG n) {
    return Pass<v16, false>(const_cast<float*>(w), nullptr, 0.0f, x, n);
}
__attribute__((target("avx"))) float SumWide(const float* w, const float* x, LONG n) {
    return Pass<v8, false>(const_cast<float*>(w), nullptr, 0.0f, x, n);
}
float SumPlain(const float* w, const float* x, LONG n) {
    return Pass<v4, false>(const_cast<float*>(w), nullptr, 0.0f, x, n);
}
__attribute__((target("avx512f"))) float UpdateAndSumWidest(float* w, const float* previous,
                                                            float step, const float* x, LONG n) {
    return Pass<v16, true>(w, previous, step, x, n);
}
__attribute__((target("avx"))) float UpdateAndSumWide(float* w, const float* previous, float step,
                                                      const float* x, LONG n) {
    return Pass<v8, true>(w, previous, step, x, n);
}
float UpdateAndSumPlain(float* w, const float* previous, float step, const float* x, LONG n) {
    return Pass<v4, true>(w, previous, step, x, n);
}
__attribute__((target("avx512f"))) void UpdateWidest(float* w, const float* x, float step, LONG n) {
    Update<v16>(w, x, step, n);
}
__attribute__((target("avx"))) void UpdateWide(float* w, const float* x, float step, LONG n) {
    Update<v8>(w, x, step, n);
}
void UpdatePlain(float* w, const float* x, float step, LONG n) {
    Update<v4>(w, x, step, n);
}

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

float FirSum(const float* w, const float* x, LONG n) {
    switch (FirVectorWidth()) {
        case 16:
            return SumWidest(w, x, n);
        case 8:
            return SumWide(w, x, n);
        default:
            return SumPlain(w, x, n);
    }
}

float FirUpdateAndSum(float* w, const float* previous, float step, const float* x, LONG n) {
    switch (FirVectorWidth()) {
        case 16:
            return UpdateAndSumWidest(w, previous, step, x, n);
        case 8:
            return UpdateAndSumWide(w, previous, step, x, n);
        default:
            return UpdateAndSumPlain(w, previous, step, x, n);
    }
}

void FirUpdate(float* w, const float* x, float step, LONG n) {
    switch (FirVectorWidth()) {
        case 16:
            UpdateWidest(w, x, step, n);
            break;
        case 8:
            UpdateWide(w, x, step, n);
            break;
        default:
            UpdatePlain(w, x, step, n);
            break;
    }
}

}  // namespace voice
