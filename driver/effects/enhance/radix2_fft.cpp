#include "driver/effects/enhance/radix2_fft.h"

#include <cmath>
#include <utility>

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

float HalfHann(float cosine) {
    // The cosine is taken in single precision, the root in double.
    return static_cast<float>(std::sqrt((1.0 - static_cast<double>(cosine)) * 0.5));
}

}  // namespace

void MakeOverlapWindow(float* window, LONG overlap, LONG n) {
    if (window == nullptr || overlap <= 0 || n <= 0)
        return;
    const float step = 3.14159265358979323846f / static_cast<float>(overlap);
    for (LONG i = 0; i < overlap && i < n; ++i)
        window[i] = HalfHann(std::cos(static_cast<float>(i + 1) * step));
    for (LONG i = overlap; i < n - overlap; ++i)
        window[i] = 1.0f;
    const LONG start = overlap > n - overlap ? overlap : n - overlap;
    for (LONG i = start, j = n - 1 - start; i < n; ++i, --j)
        window[i] = HalfHann(std::cos(static_cast<float>(j) * step));
}

void ComplexFftInPlace(float* re, float* im, LONG n) {
    if (re == nullptr || im == nullptr || n < 2 || (n & (n - 1)) != 0)
        return;
    // Bit-reversed order.
    LONG j = 0;
    for (LONG i = 1; i < n; ++i) {
        LONG k = n;
        do {
            k >>= 1;
        } while (n <= j + k);
        j = (j % k) + k;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Butterflies, span by span; each twiddle is computed where it is used.
    LONG shift = 0;
    while ((LONG{1} << (shift + 1)) < n)
        ++shift;
    const float base = kTwoPi / static_cast<float>(n);
    for (LONG m = 1; m < n; m <<= 1, --shift) {
        for (LONG t = 0; t < m; ++t) {
            const float theta = static_cast<float>(t << shift) * base;
            const float c = std::cos(theta);
            const float d = std::sin(theta);
            for (LONG k = t; k < n; k += 2 * m) {
                const float tr = re[k + m] * c - im[k + m] * d;
                const float ti = re[k + m] * d + im[k + m] * c;
                re[k + m] = re[k] - tr;
                im[k + m] = im[k] - ti;
                re[k] += tr;
                im[k] += ti;
            }
        }
    }
}

void ForwardRealFft(float* re, float* im, LONG n) {
    if (re == nullptr || im == nullptr || n < 1)
        return;
    for (LONG k = 0; k < n; ++k)
        im[k] = 0.0f;
    ComplexFftInPlace(re, im, n);
    for (LONG k = 0; k < n; ++k)
        im[k] = -im[k];
}

void InverseRealFft(float* re, float* im, LONG n) {
    if (re == nullptr || im == nullptr || n < 1)
        return;
    // With the arrays exchanged the e^(+i) transform runs as the e^(-i) one on the conjugate;
    // reversing the order afterwards turns it back into the inverse.
    ComplexFftInPlace(im, re, n);
    const float scale = 1.0f / static_cast<float>(n);
    for (LONG k = 0; k < n; ++k) {
        re[k] *= scale;
        im[k] *= -scale;
    }
    for (LONG i = 1; i < n / 2; ++i)
        std::swap(re[i], re[n - i]);
}
