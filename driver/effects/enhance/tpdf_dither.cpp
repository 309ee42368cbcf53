#include "driver/effects/enhance/tpdf_dither.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/dsp/float_vectors.h"
#include "platform/kernel/crt.h"

namespace {

constexpr LONG kMin24 = -8388608;
constexpr LONG kMax24 = 8388607;
// Far out-of-range or NaN samples (a faulty stage upstream) are pinned well inside 32-bit range
// before the arithmetic, so it cannot overflow; they still come out at the 16-bit limits.
constexpr float kPin = 1073741824.0f;
constexpr LONG kPinned = 1073741824;

// x in 16-bit scale to 24-bit units, truncated toward zero.
LONG To24Bit(float x) {
    const float scaled = x * 256.0f;
    if (std::isnan(scaled))
        return 0;
    if (scaled >= kPin)
        return kPinned;
    if (scaled <= -kPin)
        return -kPinned;
    return static_cast<LONG>(scaled);
}

// The noise of two draws, -128 .. 127 in 24-bit units.
LONG Noise(int r1, int r2) {
    return (r1 + r2 - 32767) >> 8;
}

LONG Limit(LONG q) {
    return q < kMin24 ? kMin24 : q > kMax24 ? kMax24 : q;
}

// N samples to a vector: floats, the LONGs they become, and the same LONGs with arithmetic mod
// 2^32.
// The 512-bit helpers are always inlined into the function built for AVX-512, so the warning
// about their passing convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

template <int N>
struct Vectors;
template <>
struct Vectors<4> {
    using Floats = float __attribute__((vector_size(16)));
    using Longs = int __attribute__((vector_size(16)));
    using Wrapping = uint32_t __attribute__((vector_size(16)));
};
template <>
struct Vectors<16> {
    using Floats = float __attribute__((vector_size(64)));
    using Longs = int __attribute__((vector_size(64)));
    using Wrapping = uint32_t __attribute__((vector_size(64)));
};

// v moved up by K lanes, zeros coming in below.
template <int K, typename V, int... I>
[[gnu::always_inline]] inline V ShiftUp(V v, std::integer_sequence<int, I...>) {
    return __builtin_shufflevector(V{}, v, (I < K ? 0 : int(sizeof...(I)) + I - K)...);
}

// The sum of v's lanes up to and including each.
template <typename V, int... I>
[[gnu::always_inline]] inline V RunningSum(V v, std::integer_sequence<int, I...> lanes) {
    if constexpr (sizeof...(I) > 1)
        v += ShiftUp<1>(v, lanes);
    if constexpr (sizeof...(I) > 2)
        v += ShiftUp<2>(v, lanes);
    if constexpr (sizeof...(I) > 4)
        v += ShiftUp<4>(v, lanes);
    if constexpr (sizeof...(I) > 8)
        v += ShiftUp<8>(v, lanes);
    return v;
}

// The last lane of v in every lane.
template <typename V, int... I>
[[gnu::always_inline]] inline V LastEverywhere(V v, std::integer_sequence<int, I...>) {
    return __builtin_shufflevector(v, v, (I * 0 + int(sizeof...(I)) - 1)...);
}

// The last lane of v in lane 0, zeros above.
template <typename V, int... I>
[[gnu::always_inline]] inline V LastAtFirst(V v, std::integer_sequence<int, I...>) {
    return __builtin_shufflevector(v, V{}, (I == 0 ? int(sizeof...(I)) - 1 : int(sizeof...(I)))...);
}

// The noise of N samples from their 2N draws: the even draws and the odd ones as two vectors.
template <typename V, int... I>
[[gnu::always_inline]] inline V NoiseOf(const int* draws, std::integer_sequence<int, I...>) {
    V first, second;
    __builtin_memcpy(&first, draws, sizeof(first));
    __builtin_memcpy(&second, draws + sizeof...(I), sizeof(second));
    return (__builtin_shufflevector(first, second, (2 * I)...) +
            __builtin_shufflevector(first, second, (2 * I + 1)...) - 32767) >>
           8;
}

// The same steps N samples at a time. With the error e carried in, sample i's output step is
// q_i = ((x_i - e_{i-1}) + d_i) & ~0xFF and e_i = q_i - (x_i - e_{i-1}), so e_i is e plus the sums
// of q and x so far. The sum of q so far is a whole number of steps, so it comes out of the
// rounding: it is ((sum of x so far) + d_i - e) & ~0xFF, and q_i is the difference of two of
// those. The recursion becomes a running sum, which the lanes can share. Everything is computed
// mod 2^32, where the rounding and the differences still give the same values, and each q and e
// fits in 32 bits, as in the sample-by-sample form. count is a multiple of N. Returns the error
// after the last sample.
template <int N>
[[gnu::always_inline]] inline LONG DitherLanes(const float* input, float* output, const int* draws,
                                               LONG count, LONG error) {
    using Floats = typename Vectors<N>::Floats;
    using Longs = typename Vectors<N>::Longs;
    using Wrapping = typename Vectors<N>::Wrapping;
    constexpr auto lanes = std::make_integer_sequence<int, N>{};
    // Limiting the 16-bit step is limiting q: the shift keeps the order and maps the 24-bit
    // limits onto these.
    const Floats low = Floats{} + static_cast<float>(kMin24 >> 8);
    const Floats high = Floats{} + static_cast<float>(kMax24 >> 8);
    const Floats pin = Floats{} + kPin;
    const Wrapping e = Wrapping{} + static_cast<uint32_t>(error);
    Wrapping carried = {};  // the sum of x before this group, in every lane
    Wrapping before = {};   // the rounded sum of the sample before the group, in lane 0
    for (LONG i = 0; i < count; i += N) {
        Floats scaled;
        __builtin_memcpy(&scaled, input + i, sizeof(scaled));
        scaled *= 256.0f;
        scaled = scaled == scaled ? scaled : Floats{};
        scaled = scaled < pin ? scaled : pin;
        scaled = scaled > -pin ? scaled : -pin;
        Wrapping sum = __builtin_convertvector(__builtin_convertvector(scaled, Longs), Wrapping);
        sum = RunningSum(sum, lanes) + carried;
        const Longs noise = NoiseOf<Longs>(draws + 2 * i, lanes);
        const Wrapping rounded = (sum + reinterpret_cast<const Wrapping&>(noise) - e) & ~0xFFu;
        const Wrapping q = rounded - (ShiftUp<1>(rounded, lanes) | before);
        Floats out = __builtin_convertvector(reinterpret_cast<const Longs&>(q) >> 8, Floats);
        out = out > low ? out : low;
        out = out < high ? out : high;
        __builtin_memcpy(output + i, &out, sizeof(out));
        carried = LastEverywhere(sum, lanes);
        before = LastAtFirst(rounded, lanes);
    }
    return static_cast<LONG>(static_cast<uint32_t>(error) + before[0] - carried[0]);
}

LONG DitherFour(const float* input, float* output, const int* draws, LONG count, LONG error) {
    return DitherLanes<4>(input, output, draws, count, error);
}

// Sixteen to a vector where the processor has AVX-512.
__attribute__((target("avx512f"))) LONG DitherSixteen(const float* input, float* output,
                                                      const int* draws, LONG count, LONG error) {
    return DitherLanes<16>(input, output, draws, count, error);
}

}  // namespace

void CTpdfDither::Process(const float* input, float* output, LONG count) {
    // The noise is drawn a piece at a time, two numbers per sample in the order the samples take
    // them, so the runtime's sequence and where it is left are those of a rand() per number.
    constexpr LONG kPiece = 256;
    int draws[2 * kPiece];
    const bool wide = plat::vec::FloatWidth() >= 16;
    for (LONG at = 0; at < count; at += kPiece) {
        const LONG n = count - at < kPiece ? count - at : kPiece;
        plat::MsvcRandFill(draws, static_cast<size_t>(2 * n));
        LONG grouped = 0;
        if (wide) {
            grouped = n & ~15;
            m_error = DitherSixteen(input + at, output + at, draws, grouped, m_error);
        }
        const LONG four = n & ~3;
        m_error = DitherFour(input + at + grouped, output + at + grouped, draws + 2 * grouped,
                             four - grouped, m_error);
        grouped = four;
        for (LONG i = grouped; i < n; ++i) {
            const LONG v = To24Bit(input[at + i]) - m_error;
            const LONG q = (v + Noise(draws[2 * i], draws[2 * i + 1])) & ~static_cast<LONG>(0xFF);
            m_error = q - v;
            output[at + i] = static_cast<float>(Limit(q) >> 8);
        }
    }
}
