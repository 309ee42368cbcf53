// Float vectors of 4, 8 and 16 lanes for the primitives that are built once per vector width
// (128-bit vectors everywhere, 256 and 512 bits where the processor has them) and choose one at
// run time, with unaligned loads and stores that are always inlined into the function built for
// the width.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

// The 256- and 512-bit helpers are always inlined into functions built for those widths, so the
// warning about their passing convention does not apply.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace plat::vec {

using v4 = float __attribute__((vector_size(16)));
using v8 = float __attribute__((vector_size(32)));
using v16 = float __attribute__((vector_size(64)));

template <typename V = v4>
[[gnu::always_inline]] inline V Load(const float* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
template <typename V>
[[gnu::always_inline]] inline void Store(float* p, V v) {
    __builtin_memcpy(p, &v, sizeof(v));
}

// f(0), f(1) ... f(N - 1) with the index a compile-time constant, so that arrays of vectors
// indexed by it stay in registers.
template <int N, typename F>
[[gnu::always_inline]] inline void Repeat(F f) {
    [&]<int... I>(std::integer_sequence<int, I...>) {
        (f(std::integral_constant<int, I>{}), ...);
    }
    (std::make_integer_sequence<int, N>{});
}

// The widest float vectors the processor computes on: 16 with AVX-512, 8 with AVX, else 4.
size_t ProcessorFloatWidth();

// The widest float vectors the driver's loops that choose a width at run time take: the
// processor's, within the limit tests set (1 means the plain loops).
size_t FloatWidth();
// Tests: the limit (1, 4, 8 or 16) on FloatWidth, so that every width's path runs on one
// processor. Returns the previous limit.
size_t LimitFloatWidth(size_t width);

}  // namespace plat::vec

#pragma GCC diagnostic pop
