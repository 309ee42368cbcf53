#include "driver/effects/enhance/tpdf_dither.h"

#include <cmath>

#include "platform/kernel/crt.h"

namespace {

constexpr LONG kMin24 = -8388608;
constexpr LONG kMax24 = 8388607;

// x in 16-bit scale to 24-bit units, truncated toward zero. Far out-of-range or NaN samples
// (a faulty stage upstream) are pinned well inside 32-bit range first, so the arithmetic
// cannot overflow; they still come out at the 16-bit limits.
LONG To24Bit(float x) {
    const float scaled = x * 256.0f;
    if (std::isnan(scaled))
        return 0;
    if (scaled >= 1073741824.0f)
        return 1073741824;
    if (scaled <= -1073741824.0f)
        return -1073741824;
    return static_cast<LONG>(scaled);
}

}  // namespace

void CTpdfDither::Process(const float* input, float* output, LONG count) {
    for (LONG i = 0; i < count; ++i) {
        const LONG v = To24Bit(input[i]) - m_error;
        const int r1 = rand();
        const int r2 = rand();
        const LONG d = (r1 + r2 - 32767) >> 8;  // -128 .. 127
        const LONG q = (v + d) & ~static_cast<LONG>(0xFF);
        m_error = q - v;
        const LONG limited = q < kMin24 ? kMin24 : q > kMax24 ? kMax24 : q;
        output[i] = static_cast<float>(limited >> 8);
    }
}
