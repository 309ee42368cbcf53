#include "driver/effects/enhance/tpdf_dither.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "driver/effects/enhance/float_lanes.h"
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

using enhance::FloatLanes;
using enhance::LaneMask;
using Lanes = LaneMask;                                      // four LONGs
using Wrapping = uint32_t __attribute__((vector_size(16)));  // four LONGs, arithmetic mod 2^32

// The same steps four samples at a time. With the error e carried in, sample i's output step is
// q_i = ((x_i - e_{i-1}) + d_i) & ~0xFF and e_i = q_i - (x_i - e_{i-1}), so e_i is e plus the sums
// of q and x so far. The sum of q so far is a whole number of steps, so it comes out of the
// rounding: it is ((sum of x so far) + d_i - e) & ~0xFF, and q_i is the difference of two of
// those. The recursion becomes a running sum, which the lanes can share. Everything is computed
// mod 2^32, where the rounding and the differences still give the same values, and each q and e
// fits in 32 bits, as in the sample-by-sample form. Returns the error after the last sample.
LONG DitherLanes(const float* input, float* output, const int* draws, LONG count, LONG error) {
    const FloatLanes pin = FloatLanes{} + kPin;
    // Limiting the 16-bit step is limiting q: the shift keeps the order and maps the 24-bit
    // limits onto these.
    const FloatLanes low = FloatLanes{} + static_cast<float>(kMin24 >> 8);
    const FloatLanes high = FloatLanes{} + static_cast<float>(kMax24 >> 8);
    const Wrapping step = Wrapping{} + ~0xFFu;
    const Wrapping zero = {};
    const Wrapping e = zero + static_cast<uint32_t>(error);
    Wrapping carried = zero;  // the sum of x before this group, in every lane
    Wrapping before = zero;   // the rounded sum of the sample before the group, in lane 0
    for (LONG i = 0; i < count; i += 4) {
        FloatLanes scaled;
        __builtin_memcpy(&scaled, input + i, sizeof(scaled));
        scaled *= 256.0f;
        scaled = scaled == scaled ? scaled : FloatLanes{};
        scaled = _mm_max_ps(_mm_min_ps(scaled, pin), -pin);
        Wrapping sum = __builtin_convertvector(__builtin_convertvector(scaled, Lanes), Wrapping);
        sum += __builtin_shufflevector(zero, sum, 0, 4, 5, 6);
        sum += __builtin_shufflevector(zero, sum, 0, 1, 4, 5);
        sum += carried;
        Lanes first, second;
        __builtin_memcpy(&first, draws + 2 * i, sizeof(first));
        __builtin_memcpy(&second, draws + 2 * i + 4, sizeof(second));
        const Lanes noise = (__builtin_shufflevector(first, second, 0, 2, 4, 6) +
                             __builtin_shufflevector(first, second, 1, 3, 5, 7) - 32767) >>
                            8;
        const Wrapping rounded = (sum + reinterpret_cast<const Wrapping&>(noise) - e) & step;
        const Wrapping q = rounded - (__builtin_shufflevector(zero, rounded, 0, 4, 5, 6) | before);
        FloatLanes out =
            __builtin_convertvector(reinterpret_cast<const Lanes&>(q) >> 8, FloatLanes);
        out = _mm_min_ps(_mm_max_ps(out, low), high);
        __builtin_memcpy(output + i, &out, sizeof(out));
        carried = __builtin_shufflevector(sum, sum, 3, 3, 3, 3);
        before = __builtin_shufflevector(rounded, zero, 3, 4, 4, 4);
    }
    return static_cast<LONG>(static_cast<uint32_t>(error) + before[0] - carried[0]);
}

}  // namespace

void CTpdfDither::Process(const float* input, float* output, LONG count) {
    // The noise is drawn a piece at a time, two numbers per sample in the order the samples take
    // them, so the runtime's sequence and where it is left are those of a rand() per number.
    constexpr LONG kPiece = 256;
    int draws[2 * kPiece];
    for (LONG at = 0; at < count; at += kPiece) {
        const LONG n = count - at < kPiece ? count - at : kPiece;
        plat::MsvcRandFill(draws, static_cast<size_t>(2 * n));
        const LONG grouped = n & ~3;
        m_error = DitherLanes(input + at, output + at, draws, grouped, m_error);
        for (LONG i = grouped; i < n; ++i) {
            const LONG v = To24Bit(input[at + i]) - m_error;
            const LONG q = (v + Noise(draws[2 * i], draws[2 * i + 1])) & ~static_cast<LONG>(0xFF);
            m_error = q - v;
            output[at + i] = static_cast<float>(Limit(q) >> 8);
        }
    }
}
