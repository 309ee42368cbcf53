#include "driver/effects/enhance/radix2_fft.h"

#include <cmath>
#include <utility>

namespace {

constexpr float kTwoPi = 6.28318530717958647692f;

float HalfHann(float cosine) {
    // The cosine is taken in single precision, the root in double.
    return static_cast<float>(std::sqrt((1.0 - static_cast<double>(cosine)) * 0.5));
}

// One twiddle. Every twiddle, tabled or not, is made here: a compiler may compute a cosine and
// sine pair with one combined call whose last bit differs from the separate functions, and one
// code path keeps the table and the direct form identical.
[[gnu::noinline]] void Twiddle(float theta, float* c, float* s) {
    *c = std::cos(theta);
    *s = std::sin(theta);
}

// The twiddles of the largest table size: angle j x 2 pi / N for j below N / 2. A transform of
// n points uses entry (t << shift) x (N / n); scaling by a power of two leaves the float angle's
// rounding unchanged, so each entry is exactly the twiddle the direct form computes.
struct TwiddleTable {
    float cosine[kTwiddleTableLength / 2];
    float sine[kTwiddleTableLength / 2];
};

const TwiddleTable& Twiddles() {
    static const TwiddleTable table = [] {
        TwiddleTable t{};
        const float base = kTwoPi / static_cast<float>(kTwiddleTableLength);
        for (LONG j = 0; j < kTwiddleTableLength / 2; ++j) {
            Twiddle(static_cast<float>(j) * base, &t.cosine[j], &t.sine[j]);
        }
        return t;
    }();
    return table;
}

// The table again, laid out span by span for every size up to the table's: for n points and
// span m, m twiddles in order from offset (n - 2) + (m - 1)... so the butterflies read them one
// after another. Entries are copied from the table above, bit for bit.
constexpr LONG kSpanEntries = 2 * kTwiddleTableLength;
struct SpanTable {
    float cosine[kSpanEntries];
    float sine[kSpanEntries];
};

LONG SizeOffset(LONG n) {
    // Sizes 2, 4, ... below n hold n' - 1 entries each: 2 + 4 + ... - count = n - 2 - log2(n) + 1.
    LONG offset = 0;
    for (LONG size = 2; size < n; size <<= 1)
        offset += size - 1;
    return offset;
}

const SpanTable& SpanTwiddles() {
    static const SpanTable spans = [] {
        SpanTable t{};
        const TwiddleTable& table = Twiddles();
        for (LONG n = 2; n <= kTwiddleTableLength; n <<= 1) {
            const LONG stride = kTwiddleTableLength / n;
            LONG at = SizeOffset(n);
            LONG shift = 0;
            while ((LONG{1} << (shift + 1)) < n)
                ++shift;
            for (LONG m = 1; m < n; m <<= 1, --shift) {
                for (LONG q = 0; q < m; ++q, ++at) {
                    t.cosine[at] = table.cosine[(q << shift) * stride];
                    t.sine[at] = table.sine[(q << shift) * stride];
                }
            }
        }
        return t;
    }();
    return spans;
}

bool IsPowerOfTwo(LONG n) {
    return n >= 2 && (n & (n - 1)) == 0;
}

void BitReverse(float* re, float* im, LONG n) {
    LONG j = 0;
    for (LONG i = 1; i < n; ++i) {
        LONG k = n;
        do {
            k >>= 1;
        } while (n <= j + k);
        j = (j & (k - 1)) + k;  // j mod k, k a power of two
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
}

void Butterflies(float* re, float* im, LONG n, LONG m, LONG t, float c, float d) {
    for (LONG k = t; k < n; k += 2 * m) {
        const float tr = re[k + m] * c - im[k + m] * d;
        const float ti = re[k + m] * d + im[k + m] * c;
        re[k + m] = re[k] - tr;
        im[k + m] = im[k] - ti;
        re[k] += tr;
        im[k] += ti;
    }
}

LONG FirstShift(LONG n) {
    LONG shift = 0;
    while ((LONG{1} << (shift + 1)) < n)
        ++shift;
    return shift;
}

}  // namespace

void PrepareRadix2Fft() {
    (void)SpanTwiddles();
}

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

void ComplexFftInPlaceDirect(float* re, float* im, LONG n) {
    if (re == nullptr || im == nullptr || !IsPowerOfTwo(n))
        return;
    BitReverse(re, im, n);
    // Butterflies, span by span; each twiddle is computed where it is used.
    LONG shift = FirstShift(n);
    const float base = kTwoPi / static_cast<float>(n);
    for (LONG m = 1; m < n; m <<= 1, --shift) {
        for (LONG t = 0; t < m; ++t) {
            float c;
            float d;
            Twiddle(static_cast<float>(t << shift) * base, &c, &d);
            Butterflies(re, im, n, m, t, c, d);
        }
    }
}

void ComplexFftInPlace(float* re, float* im, LONG n) {
    if (re == nullptr || im == nullptr || !IsPowerOfTwo(n))
        return;
    if (n > kTwiddleTableLength) {
        ComplexFftInPlaceDirect(re, im, n);
        return;
    }
    const SpanTable& spans = SpanTwiddles();
    BitReverse(re, im, n);
    // The same butterflies with the same twiddles, group by group rather than twiddle by
    // twiddle: each butterfly is independent of the others of its span, so the order changes
    // nothing but the memory walk, and four side by side vectorise.
    const float* cosines = spans.cosine + SizeOffset(n);
    const float* sines = spans.sine + SizeOffset(n);
    for (LONG m = 1; m < n; m <<= 1) {
        const float* __restrict c = cosines + (m - 1);
        const float* __restrict d = sines + (m - 1);
        for (LONG group = 0; group < n; group += 2 * m) {
            float* __restrict r0 = re + group;
            float* __restrict i0 = im + group;
            float* __restrict r1 = r0 + m;
            float* __restrict i1 = i0 + m;
            LONG t = 0;
            for (; t + 4 <= m; t += 4) {
                float tr[4];
                float ti[4];
                for (LONG v = 0; v < 4; ++v) {
                    tr[v] = r1[t + v] * c[t + v] - i1[t + v] * d[t + v];
                    ti[v] = r1[t + v] * d[t + v] + i1[t + v] * c[t + v];
                }
                for (LONG v = 0; v < 4; ++v) {
                    r1[t + v] = r0[t + v] - tr[v];
                    i1[t + v] = i0[t + v] - ti[v];
                    r0[t + v] += tr[v];
                    i0[t + v] += ti[v];
                }
            }
            for (; t < m; ++t) {
                const float tr = r1[t] * c[t] - i1[t] * d[t];
                const float ti = r1[t] * d[t] + i1[t] * c[t];
                r1[t] = r0[t] - tr;
                i1[t] = i0[t] - ti;
                r0[t] += tr;
                i0[t] += ti;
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
