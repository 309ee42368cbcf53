// The passes of the adaptive FIR's lanes, included by one file per instruction set: each file is
// built for its own vectors (and fused multiply-adds where it has them), so that the passes use
// them throughout. Everything here has internal linkage, one copy per file.
//
// A sum runs in 32 lanes, lane j taking the products of taps j, j + 32, j + 64 ... in turn; the
// lanes are then added pairwise (j and j + 16, then j + 8, j + 4, j + 2, j + 1). Every vector
// width keeps exactly these lanes, so the bits depend only on whether products are fused into
// the lane (one rounding) or rounded before it is added, never on the width. An update
// w += step * x rounds the same way, fused or not.
#pragma once

// Fused multiply-adds are taken from the x86 instruction sets; elsewhere the lanes round each
// product first.
#if defined(__x86_64__) || defined(__i386__)
#define TOLVAN_FIR_LANES_FUSE 1
#include <immintrin.h>
#else
#define TOLVAN_FIR_LANES_FUSE 0
#endif

#include "driver/voice/fir_lanes.h"
#include "platform/dsp/float_vectors.h"

// The 256- and 512-bit helpers are always inlined into functions built for those widths, so the
// warning about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace voice {
namespace {

using plat::vec::Load;
using plat::vec::Repeat;
using plat::vec::Store;
using plat::vec::v16;
using plat::vec::v4;
using plat::vec::v8;

constexpr int kLanes = 32;

// a * b + c, with one rounding when Fused.
template <bool Fused, typename V>
[[gnu::always_inline]] inline V MulAdd(V a, V b, V c) {
#if TOLVAN_FIR_LANES_FUSE
    if constexpr (!Fused) {
        return a * b + c;
    } else if constexpr (sizeof(V) == 64) {
        return V(_mm512_fmadd_ps(__m512(a), __m512(b), __m512(c)));
    } else if constexpr (sizeof(V) == 32) {
        return V(_mm256_fmadd_ps(__m256(a), __m256(b), __m256(c)));
    } else {
        return V(_mm_fmadd_ps(__m128(a), __m128(b), __m128(c)));
    }
#else
    static_assert(!Fused, "fused lanes are built for x86 only");
    return a * b + c;
#endif
}
template <bool Fused>
[[gnu::always_inline]] inline float MulAdd(float a, float b, float c) {
    if constexpr (Fused)
        return __builtin_fmaf(a, b, c);
    else
        return a * b + c;
}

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

// Half a vector's products taken into the low half of a 16-float sum, the high half untouched.
template <bool Fused>
[[gnu::always_inline]] inline v16 MulAddLow(v16 sum, v8 a, v8 b) {
    const v8 low =
        MulAdd<Fused>(a, b, v8(__builtin_shufflevector(sum, sum, 0, 1, 2, 3, 4, 5, 6, 7)));
    const v8 high = __builtin_shufflevector(sum, sum, 8, 9, 10, 11, 12, 13, 14, 15);
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// One pass over the coefficients: Updates pending updates w += steps[u] * previous[u] applied in
// turn (and stored), then Outputs sums of w against the windows x, x + 1 ... into out. Vector V
// holds consecutive lanes.
template <typename V, bool Fused, int Updates, int Outputs>
[[gnu::always_inline]] inline void Pass(float* w, const float* const* previous, const float* steps,
                                        const float* x, LONG n, float* out) {
    constexpr int width = sizeof(V) / sizeof(float);
    constexpr int count = kLanes / width;
    constexpr int sumCount = Outputs;
    V sums[sumCount][count];
    Repeat<sumCount>([&](auto m) { Repeat<count>([&](auto a) { sums[m][a] = V{}; }); });
    V s[Updates > 0 ? Updates : 1];
    Repeat<Updates>([&](auto u) { s[u] = V{} + steps[u]; });
    const auto taps = [&](LONG k, auto a) {
        V wk = Load<V>(w + k);
        if constexpr (Updates > 0) {
            Repeat<Updates>(
                [&](auto u) { wk = MulAdd<Fused>(s[u], Load<V>(previous[u] + k), wk); });
            Store(w + k, wk);
        }
        Repeat<Outputs>(
            [&](auto m) { sums[m][a] = MulAdd<Fused>(wk, Load<V>(x + m + k), sums[m][a]); });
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
                Repeat<Updates>([&](auto u) {
                    wk = MulAdd<Fused>(v8{} + steps[u], Load<v8>(previous[u] + k), wk);
                });
                Store(w + k, wk);
            }
            const int lane = next == 0 ? 0 : count - 1;
            Repeat<sumCount>([&](auto m) {
                sums[m][lane] = MulAddLow<Fused>(sums[m][lane], wk, Load<v8>(x + m + k));
            });
            k += 8;
        }
    }
    if (k < n) {
        // Fewer taps than a vector (lengths that are not a multiple of 8): one at a time.
        float lanes[sumCount][kLanes];
        Repeat<sumCount>([&](auto m) {
            Repeat<count>([&](auto a) { Store(lanes[m] + a * width, sums[m][a]); });
        });
        for (LONG j = k % kLanes; k < n; ++k, ++j) {
            float wk = w[k];
            if constexpr (Updates > 0) {
                for (int u = 0; u < Updates; ++u)
                    wk = MulAdd<Fused>(steps[u], previous[u][k], wk);
                w[k] = wk;
            }
            for (int m = 0; m < Outputs; ++m)
                lanes[m][j] = MulAdd<Fused>(wk, x[m + k], lanes[m][j]);
        }
        Repeat<sumCount>([&](auto m) {
            Repeat<count>([&](auto a) { sums[m][a] = Load<V>(lanes[m] + a * width); });
        });
    }
    Repeat<sumCount>([&](auto m) {
        if constexpr (count >= 8)
            Repeat<4>([&](auto a) { sums[m][a] = sums[m][a] + sums[m][a + 4]; });
        if constexpr (count >= 4)
            Repeat<2>([&](auto a) { sums[m][a] = sums[m][a] + sums[m][a + 2]; });
        if constexpr (count >= 2)
            sums[m][0] = sums[m][0] + sums[m][1];
        out[m] = AddLanes(sums[m][0]);
    });
}

// The kernels of one vector width, Outputs windows summed per pass where several are asked for.
template <typename V, bool Fused, int Outputs>
struct LaneKernels {
    static float Sum(const float* w, const float* x, LONG n) {
        float out = 0.0f;
        Pass<V, Fused, 0, 1>(const_cast<float*>(w), nullptr, nullptr, x, n, &out);
        return out;
    }
    static float UpdateAndSum(float* w, const float* const* previous, const float* steps,
                              LONG updates, const float* x, LONG n) {
        float out = 0.0f;
        if (updates >= 2)
            Pass<V, Fused, 2, 1>(w, previous, steps, x, n, &out);
        else if (updates == 1)
            Pass<V, Fused, 1, 1>(w, previous, steps, x, n, &out);
        else
            Pass<V, Fused, 0, 1>(w, previous, steps, x, n, &out);
        return out;
    }
    static void Update(float* w, const float* x, float step, LONG n) {
        constexpr int width = sizeof(V) / sizeof(float);
        const V s = V{} + step;
        LONG k = 0;
        for (; k + width <= n; k += width)
            Store(w + k, MulAdd<Fused>(s, Load<V>(x + k), Load<V>(w + k)));
        for (; k < n; ++k)
            w[k] = MulAdd<Fused>(step, x[k], w[k]);
    }
    static void SumEach(const float* w, const float* x, LONG n, LONG count, float* out) {
        float* const coefficients = const_cast<float*>(w);
        LONG j = 0;
        for (; j + Outputs <= count; j += Outputs)
            Pass<V, Fused, 0, Outputs>(coefficients, nullptr, nullptr, x + j, n, out + j);
        for (; j < count; ++j)
            Pass<V, Fused, 0, 1>(coefficients, nullptr, nullptr, x + j, n, out + j);
    }
    static void SumPair(float* w, const float* const* previous, const float* steps, LONG updates,
                        const float* x, LONG n, float* out) {
        if (updates >= 2)
            Pass<V, Fused, 2, 2>(w, previous, steps, x, n, out);
        else if (updates == 1)
            Pass<V, Fused, 1, 2>(w, previous, steps, x, n, out);
        else
            Pass<V, Fused, 0, 2>(w, previous, steps, x, n, out);
    }
    static constexpr FirKernels kTable = {Sum, UpdateAndSum, Update, SumEach, SumPair};
};

}  // namespace

// The kernels built for fused multiply-adds on 512-, 256- and 128-bit vectors (one file each).
const FirKernels& FusedFirKernels16();
// The 8-float kernels built with the 32 registers of the 512-bit instruction set (chosen where
// the processor also has its 256-bit forms).
const FirKernels& FusedFirKernels8Wide();
const FirKernels& FusedFirKernels8();
const FirKernels& FusedFirKernels4();

}  // namespace voice
