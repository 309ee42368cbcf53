#include "platform/dsp/ipp_fft.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <numbers>
#include <utility>

#include "platform/dsp/float_vectors.h"

// Stockham autosort FFT in split (separate real and imaginary) arrays: radix-4 passes, and one
// radix-2 pass when the order is odd. Split arrays let every pass run a whole vector of points at
// a time (4, 8 or 16 lanes, whichever the processor has); the autosort form needs no bit-reversal
// pass. The first pass reads the caller's interleaved pairs, the data then ping-pongs between two
// split buffers in the work area, and the last pass writes interleaved pairs again. The 256- and
// 128-bit tiers run most transforms in place instead (see RunInPlace), with the same butterflies.

// The 256- and 512-bit vector helpers are internal and always inlined (see Load), so the warning
// about their passing convention without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

using namespace plat::vec;

// Every helper that touches 256-bit vectors is always inlined: the wide passes are built for AVX
// and must never call a helper built without it (their vector-passing conventions differ).

constexpr size_t kAlign = 64;
constexpr int kMaxPasses = kIppFftMaxOrder / 2 + 1;

size_t AlignUp(size_t n) {
    return (n + kAlign - 1) / kAlign * kAlign;
}
float* AlignPointer(void* p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<float*>((address + kAlign - 1) / kAlign * kAlign);
}

struct Pass {
    int radix;       // 4 or 2
    int n;           // length of the sub-transforms this pass splits
    int stride;      // s: number of interleaved sub-transforms
    size_t twiddle;  // offset of this pass's six twiddle arrays (radix 4)
    // A radix-4 pass with four interleaved sub-transforms also keeps its six arrays with every
    // twiddle four times over (the one the four sub-transforms share), for the widest vectors.
    size_t repeated;
    // A radix-4 pass with at least four (eight) butterflies per sub-transform also keeps its six
    // arrays in groups, for the 128-bit (256-bit) passes in place: for each four (eight) values of
    // p, the six arrays' values for them in turn (in half-lane order, see kHalfLaneOrder, for
    // eight), so that one pointer reaches a butterfly vector's twiddles.
    size_t grouped4;
    size_t grouped8;
    // A radix-4 pass of 8 or 16 points (the last passes in place finish it in registers, one
    // sub-transform per lane) also keeps its six arrays with every twiddle 16 times over, so that
    // a vector of one twiddle is one load.
    size_t broadcast;
};

// The order of points in the lanes of a 256-bit vector that an unpack or shuffle within each
// 128-bit half makes from, or turns into, neighbouring interleaved pairs.
constexpr int kHalfLaneOrder[8] = {0, 1, 4, 5, 2, 3, 6, 7};

// Lanes of the widest vectors.
constexpr int kBroadcastLanes = 16;

// Work area: two split buffers of n points.
size_t WorkFloats(int n) {
    return 4 * static_cast<size_t>(n);
}

}  // namespace

struct IppsFFTSpec_C_32fc {
    int order;
    int n;
    float scaleForward;
    float scaleInverse;
    int passCount;
    Pass passes[kMaxPasses];
    const float* twiddles;
    float* work;
};

struct IppsFFTSpec_R_32f {
    int order;
    int n;
    float scaleForward;
    float scaleInverse;
    IppsFFTSpec_C_32fc* half;  // n/2-point complex transform, unscaled
    const float* cosines;      // cos(2 pi k / n), k < n/2
    const float* sines;        // sin(2 pi k / n)
};

namespace {

bool ScalesFor(int flag, int n, float& forward, float& inverse) {
    switch (flag) {
        case IPP_FFT_DIV_FWD_BY_N:
            forward = 1.0f / static_cast<float>(n);
            inverse = 1.0f;
            return true;
        case IPP_FFT_DIV_INV_BY_N:
            forward = 1.0f;
            inverse = 1.0f / static_cast<float>(n);
            return true;
        case IPP_FFT_DIV_BY_SQRTN:
            forward = inverse = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n)));
            return true;
        case IPP_FFT_NODIV_BY_ANY:
            forward = inverse = 1.0f;
            return true;
        default:
            return false;
    }
}

// Plans the passes and returns the number of twiddle floats they need.
size_t PlanPasses(IppsFFTSpec_C_32fc& spec) {
    size_t twiddles = 0;
    int n = spec.n;
    int stride = 1;
    spec.passCount = 0;
    while (n >= 4) {
        Pass pass = {4, n, stride, twiddles, 0, 0, 0, 0};
        twiddles += 6 * static_cast<size_t>(n / 4);
        if (n == 8 || n == 16) {
            pass.broadcast = twiddles;
            twiddles += 6 * kBroadcastLanes * static_cast<size_t>(n / 4);
        }
        if (stride == 4) {
            pass.repeated = twiddles;
            twiddles += 6 * static_cast<size_t>(n);
        }
        if (n / 4 >= 4) {
            pass.grouped4 = twiddles;
            twiddles += 6 * static_cast<size_t>(n / 4);
        }
        if (n / 4 >= 8) {
            pass.grouped8 = twiddles;
            twiddles += 6 * static_cast<size_t>(n / 4);
        }
        spec.passes[spec.passCount++] = pass;
        n /= 4;
        stride *= 4;
    }
    if (n == 2)
        spec.passes[spec.passCount++] = {2, 2, stride, 0, 0, 0, 0, 0};
    return twiddles;
}

void FillTwiddles(const IppsFFTSpec_C_32fc& spec, float* out) {
    for (int i = 0; i < spec.passCount; ++i) {
        const Pass& pass = spec.passes[i];
        if (pass.radix != 4)
            continue;
        const int m = pass.n / 4;
        float* t = out + pass.twiddle;
        for (int p = 0; p < m; ++p) {
            for (int j = 1; j <= 3; ++j) {
                const double angle = 2.0 * std::numbers::pi * static_cast<double>(j * p) /
                                     static_cast<double>(pass.n);
                t[(2 * (j - 1)) * m + p] = static_cast<float>(std::cos(angle));
                t[(2 * (j - 1) + 1) * m + p] = static_cast<float>(-std::sin(angle));
            }
        }
        for (int p = 0; pass.grouped4 != 0 && p < m; ++p) {
            for (int a = 0; a < 6; ++a)
                out[pass.grouped4 + 6 * (p - p % 4) + 4 * a + p % 4] = t[a * m + p];
        }
        for (int p = 0; pass.grouped8 != 0 && p < m; ++p) {
            for (int a = 0; a < 6; ++a) {
                out[pass.grouped8 + 6 * (p - p % 8) + 8 * a + p % 8] =
                    t[a * m + p - p % 8 + kHalfLaneOrder[p % 8]];
            }
        }
        for (int k = 0; pass.broadcast != 0 && k < 6 * m; ++k) {
            for (int l = 0; l < kBroadcastLanes; ++l)
                out[pass.broadcast + kBroadcastLanes * k + l] = t[k];
        }
        if (pass.stride == 4) {
            float* r = out + pass.repeated;
            for (int a = 0; a < 6; ++a) {
                for (int p = 0; p < m; ++p) {
                    for (int q = 0; q < 4; ++q)
                        r[4 * (a * m + p) + q] = t[a * m + p];
                }
            }
        }
    }
}

// One radix-4 butterfly on four points (scalars or four-lane vectors), twiddles applied to the
// outputs 1 to 3. The inverse turns -i into +i and uses conjugate twiddles.
template <typename V>
struct Quad {
    V r0, i0, r1, i1, r2, i2, r3, i3;
};

// Without twiddles (the last pass of a transform, where they are all 1).
template <bool Inverse, typename V>
[[gnu::always_inline]] inline Quad<V> Butterfly4(V a0r, V a0i, V a1r, V a1i, V a2r, V a2i, V a3r,
                                                 V a3i) {
    const V t0r = a0r + a2r, t0i = a0i + a2i;
    const V t1r = a0r - a2r, t1i = a0i - a2i;
    const V t2r = a1r + a3r, t2i = a1i + a3i;
    const V dr = a1r - a3r, di = a1i - a3i;
    const V t3r = Inverse ? -di : di;
    const V t3i = Inverse ? dr : -dr;
    return {t0r + t2r, t0i + t2i, t1r + t3r, t1i + t3i, t0r - t2r, t0i - t2i, t1r - t3r, t1i - t3i};
}

template <bool Inverse, typename V, typename W>
[[gnu::always_inline]] inline Quad<V> Butterfly4(V a0r, V a0i, V a1r, V a1i, V a2r, V a2i, V a3r,
                                                 V a3i, W w1r, W w1i, W w2r, W w2i, W w3r, W w3i) {
    const Quad<V> u = Butterfly4<Inverse>(a0r, a0i, a1r, a1i, a2r, a2i, a3r, a3i);
    if constexpr (Inverse) {
        w1i = -w1i;
        w2i = -w2i;
        w3i = -w3i;
    }
    return {u.r0,
            u.i0,
            u.r1 * w1r - u.i1 * w1i,
            u.r1 * w1i + u.i1 * w1r,
            u.r2 * w2r - u.i2 * w2i,
            u.r2 * w2i + u.i2 * w2r,
            u.r3 * w3r - u.i3 * w3i,
            u.r3 * w3i + u.i3 * w3r};
}

// Lane shuffles name their lanes as constants (__builtin_shufflevector): a form gcc and clang
// both compile, so the library also builds for the clang fuzzing build.

// Four interleaved (re, im) pairs starting at p, split.
[[gnu::always_inline]] inline void LoadPairs(const float* p, v4& re, v4& im) {
    const v4 a = Load(p), b = Load(p + 4);
    re = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    im = __builtin_shufflevector(a, b, 1, 3, 5, 7);
}

// A vector of real parts and one of imaginary parts, stored as interleaved pairs.
template <typename V>
[[gnu::always_inline]] inline void StorePairs(float* p, V re, V im) {
    if constexpr (sizeof(V) == sizeof(v4)) {
        Store(p, __builtin_shufflevector(re, im, 0, 4, 1, 5));
        Store(p + 4, __builtin_shufflevector(re, im, 2, 6, 3, 7));
    } else if constexpr (sizeof(V) == sizeof(v8)) {
        Store(p, __builtin_shufflevector(re, im, 0, 8, 1, 9, 2, 10, 3, 11));
        Store(p + 8, __builtin_shufflevector(re, im, 4, 12, 5, 13, 6, 14, 7, 15));
    } else {
        Store(p, __builtin_shufflevector(re, im, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7,
                                         23));
        Store(p + 16, __builtin_shufflevector(re, im, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29,
                                              14, 30, 15, 31));
    }
}

// Interleaved pairs to split arrays.
void Deinterleave(const float* in, float* re, float* im, size_t n) {
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        v4 r, i;
        LoadPairs(in + 2 * k, r, i);
        Store(re + k, r);
        Store(im + k, i);
    }
    for (; k < n; ++k) {
        re[k] = in[2 * k];
        im[k] = in[2 * k + 1];
    }
}

// Split arrays back to interleaved pairs, scaled.
void Interleave(const float* re, const float* im, float* out, size_t n, float scale) {
    size_t k = 0;
    for (; k + 4 <= n; k += 4)
        StorePairs(out + 2 * k, Load(re + k) * scale, Load(im + k) * scale);
    for (; k < n; ++k) {
        out[2 * k] = re[k] * scale;
        out[2 * k + 1] = im[k] * scale;
    }
}

// Where a pass writes: split arrays, or (the last pass) scaled interleaved pairs.
struct Output {
    float* re;
    float* im;
    float* pairs;  // null: split
    float scale;
};

// How a pass writes: split, or as pairs unscaled (a scale of 1 changes no bit, so its multiplies
// are left out) or scaled.
enum Dest : int { kSplit, kPairs, kScaledPairs };

// Vectors of 8 real and imaginary parts of points in half-lane order, stored as the pairs of
// points 0 to 7: an unpack within each half. Other vectors as StorePairs.
template <typename V>
[[gnu::always_inline]] inline void StoreHalfLanePairs(float* p, V re, V im) {
    if constexpr (sizeof(V) == sizeof(v8)) {
        Store(p, __builtin_shufflevector(re, im, 0, 8, 1, 9, 4, 12, 5, 13));
        Store(p + 8, __builtin_shufflevector(re, im, 2, 10, 3, 11, 6, 14, 7, 15));
    } else {
        StorePairs(p, re, im);
    }
}

// HalfLanes: 8-lane vectors hold their points in half-lane order (when written as pairs).
template <int D, bool HalfLanes = false, typename V>
[[gnu::always_inline]] inline void Put(const Output& out, int at, V re, V im) {
    if constexpr (D == kScaledPairs && HalfLanes) {
        StoreHalfLanePairs(out.pairs + 2 * at, re * out.scale, im * out.scale);
    } else if constexpr (D == kPairs && HalfLanes) {
        StoreHalfLanePairs(out.pairs + 2 * at, re, im);
    } else if constexpr (D == kScaledPairs) {
        StorePairs(out.pairs + 2 * at, re * out.scale, im * out.scale);
    } else if constexpr (D == kPairs) {
        StorePairs(out.pairs + 2 * at, re, im);
    } else {
        Store(out.re + at, re);
        Store(out.im + at, im);
    }
}

// F::Run<D>(out, args...) with the D that out asks for.
template <typename F, typename... Args>
[[gnu::always_inline]] inline void ToDest(const Output& out, Args... args) {
    if (out.pairs == nullptr) {
        F::template Run<kSplit>(out, args...);
    } else if (out.scale == 1.0f) {
        F::template Run<kPairs>(out, args...);
    } else {
        F::template Run<kScaledPairs>(out, args...);
    }
}

// Four 4-lane vectors as rows of a 4 x 4 matrix, transposed.
[[gnu::always_inline]] inline void Transpose(v4& r0, v4& r1, v4& r2, v4& r3) {
    const v4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
    const v4 t1 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
    const v4 t2 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
    const v4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
    r0 = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r1 = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r2 = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r3 = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The six twiddle arrays of a radix-4 pass with m butterflies per sub-transform: W^p, W^2p and
// W^3p, real and imaginary parts.
struct Twiddles {
    const float *w1r, *w1i, *w2r, *w2i, *w3r, *w3i;
};
inline Twiddles PassTwiddles(const float* tw, int m) {
    return {tw, tw + m, tw + 2 * m, tw + 3 * m, tw + 4 * m, tw + 5 * m};
}

// A pass whose sub-transforms are interleaved at least as many as a vector has lanes: each vector
// holds the same point of neighbouring sub-transforms, which share one twiddle.
template <bool Inverse, typename V, int D>
[[gnu::always_inline]] inline void StridedPass(const float* xr, const float* xi, const Output& out,
                                               int s, int m, const float* tw) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    const auto [w1r, w1i, w2r, w2i, w3r, w3i] = PassTwiddles(tw, m);
    const int quarter = s * m;
    if (m == 1) {
        for (int q = 0; q < s; q += lanes) {
            const Quad<V> y = Butterfly4<Inverse>(Load<V>(xr + q), Load<V>(xi + q),
                                                  Load<V>(xr + s + q), Load<V>(xi + s + q),
                                                  Load<V>(xr + 2 * s + q), Load<V>(xi + 2 * s + q),
                                                  Load<V>(xr + 3 * s + q), Load<V>(xi + 3 * s + q));
            Put<D>(out, q, y.r0, y.i0);
            Put<D>(out, s + q, y.r1, y.i1);
            Put<D>(out, 2 * s + q, y.r2, y.i2);
            Put<D>(out, 3 * s + q, y.r3, y.i3);
        }
        return;
    }
    for (int p = 0; p < m; ++p) {
        const float* x0r = xr + s * p;
        const float* x0i = xi + s * p;
        const int to = s * 4 * p;
        for (int q = 0; q < s; q += lanes) {
            const Quad<V> y = Butterfly4<Inverse>(
                Load<V>(x0r + q), Load<V>(x0i + q), Load<V>(x0r + quarter + q),
                Load<V>(x0i + quarter + q), Load<V>(x0r + 2 * quarter + q),
                Load<V>(x0i + 2 * quarter + q), Load<V>(x0r + 3 * quarter + q),
                Load<V>(x0i + 3 * quarter + q), w1r[p], w1i[p], w2r[p], w2i[p], w3r[p], w3i[p]);
            Put<D>(out, to + q, y.r0, y.i0);
            Put<D>(out, to + s + q, y.r1, y.i1);
            Put<D>(out, to + 2 * s + q, y.r2, y.i2);
            Put<D>(out, to + 3 * s + q, y.r3, y.i3);
        }
    }
}
template <bool Inverse, typename V>
struct Strided {
    template <int D>
    [[gnu::always_inline]] static void Run(const Output& out, const float* xr, const float* xi,
                                           int s, int m, const float* tw) {
        StridedPass<Inverse, V, D>(xr, xi, out, s, m, tw);
    }
};

// Rows r0 to r3 (outputs j = 0..3 of four values of p) stored as four groups of four, p's four
// outputs together.
[[gnu::always_inline]] inline void StoreTransposed(float* y, v4 r0, v4 r1, v4 r2, v4 r3) {
    Transpose(r0, r1, r2, r3);
    Store(y, r0);
    Store(y + 4, r1);
    Store(y + 8, r2);
    Store(y + 12, r3);
}

// The first pass eight values of p at a time, for the wide build.
[[gnu::always_inline]] inline void LoadPairs(const float* p, v8& re, v8& im) {
    const v8 a = Load<v8>(p), b = Load<v8>(p + 8);
    re = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
    im = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
}

// Four rows of eight (outputs j = 0..3 for p0..p7) stored as eight groups of four (p0's four
// outputs first) at y.
[[gnu::always_inline]] inline void StoreTransposed(float* y, v8 r0, v8 r1, v8 r2, v8 r3) {
    const v8 t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
    const v8 t1 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
    const v8 t2 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
    const v8 t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
    const v8 u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    const v8 u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    const v8 u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const v8 u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    Store(y, __builtin_shufflevector(u0, u1, 0, 1, 2, 3, 8, 9, 10, 11));
    Store(y + 8, __builtin_shufflevector(u2, u3, 0, 1, 2, 3, 8, 9, 10, 11));
    Store(y + 16, __builtin_shufflevector(u0, u1, 4, 5, 6, 7, 12, 13, 14, 15));
    Store(y + 24, __builtin_shufflevector(u2, u3, 4, 5, 6, 7, 12, 13, 14, 15));
}

// The low half of v at y + at, the high half 16 floats further; a 4-lane vector whole at y + at.
template <typename V>
[[gnu::always_inline]] inline void PutHalves(float* y, int at, V v) {
    if constexpr (sizeof(V) == sizeof(v4)) {
        Store(y + at, v);
    } else {
        Store(y + at, v4(__builtin_shufflevector(v, v, 0, 1, 2, 3)));
        Store(y + at + 16, v4(__builtin_shufflevector(v, v, 4, 5, 6, 7)));
    }
}

// A pass with four interleaved sub-transforms: one value of p per four lanes (two at a time in
// 256-bit vectors, each half with its own twiddles), the twiddles kept four times over so that
// a vector of them is one load.
template <bool Inverse, typename V>
[[gnu::always_inline]] inline void StrideFourPass(const float* xr, const float* xi, float* yr,
                                                  float* yi, int m, const float* repeated) {
    const auto [w1r, w1i, w2r, w2i, w3r, w3i] = PassTwiddles(repeated, 4 * m);
    const int quarter = 4 * m;
    constexpr int perVector = sizeof(V) / sizeof(v4);
    for (int p = 0; p < m; p += perVector) {
        const float* x0r = xr + 4 * p;
        const float* x0i = xi + 4 * p;
        const int at = 4 * p;
        const Quad<V> y = Butterfly4<Inverse>(
            Load<V>(x0r), Load<V>(x0i), Load<V>(x0r + quarter), Load<V>(x0i + quarter),
            Load<V>(x0r + 2 * quarter), Load<V>(x0i + 2 * quarter), Load<V>(x0r + 3 * quarter),
            Load<V>(x0i + 3 * quarter), Load<V>(w1r + at), Load<V>(w1i + at), Load<V>(w2r + at),
            Load<V>(w2i + at), Load<V>(w3r + at), Load<V>(w3i + at));
        const int to = 16 * p;
        PutHalves(yr, to, y.r0);
        PutHalves(yi, to, y.i0);
        PutHalves(yr, to + 4, y.r1);
        PutHalves(yi, to + 4, y.i1);
        PutHalves(yr, to + 8, y.r2);
        PutHalves(yi, to + 8, y.i2);
        PutHalves(yr, to + 12, y.r3);
        PutHalves(yi, to + 12, y.i3);
    }
}

// The first pass sixteen values of p at a time, for the widest build: the four outputs of each
// p go to four neighbouring places, so the four output vectors are transposed by two rounds of
// two-vector shuffles before they are stored.
[[gnu::always_inline]] inline void LoadPairs(const float* p, v16& re, v16& im) {
    const v16 a = Load<v16>(p), b = Load<v16>(p + 16);
    re = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    im = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
}

// Units of `Unit` floats taken in turn from a and b, from the first (Half 0) or the second half
// of each.
constexpr int InterleavedIndex(int unit, int half, int i) {
    const int taken = i / unit;
    return (taken % 2) * 16 + half * 8 + (taken / 2) * unit + i % unit;
}
template <int Unit, int Half, int... I>
[[gnu::always_inline]] inline v16 Interleaved(v16 a, v16 b, std::integer_sequence<int, I...>) {
    return __builtin_shufflevector(a, b, InterleavedIndex(Unit, Half, I)...);
}
template <int Unit, int Half>
[[gnu::always_inline]] inline v16 Interleaved(v16 a, v16 b) {
    return Interleaved<Unit, Half>(a, b, std::make_integer_sequence<int, 16>{});
}

// Four rows of units (of Unit floats) transposed by two rounds of two-vector shuffles: the
// units of column c (one from each row, in row order) stored together, column after column.
template <int Unit>
[[gnu::always_inline]] inline void StoreColumns(float* y, v16 r0, v16 r1, v16 r2, v16 r3) {
    const v16 a = Interleaved<Unit, 0>(r0, r1);
    const v16 b = Interleaved<Unit, 1>(r0, r1);
    const v16 c = Interleaved<Unit, 0>(r2, r3);
    const v16 d = Interleaved<Unit, 1>(r2, r3);
    Store(y, Interleaved<2 * Unit, 0>(a, c));
    Store(y + 16, Interleaved<2 * Unit, 1>(a, c));
    Store(y + 32, Interleaved<2 * Unit, 0>(b, d));
    Store(y + 48, Interleaved<2 * Unit, 1>(b, d));
}

// Rows r0 to r3 (outputs j = 0..3 of sixteen values of p) stored as sixteen groups of four, p's
// four outputs together.
[[gnu::always_inline]] inline void StoreTransposed(float* y, v16 r0, v16 r1, v16 r2, v16 r3) {
    StoreColumns<1>(y, r0, r1, r2, r3);
}

template <bool Inverse, typename V, bool FromPairs>
[[gnu::always_inline]] inline void FirstPassFrom(const float* xr, const float* xi,
                                                 const float* pairs, float* yr, float* yi, int m,
                                                 const float* tw) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    const auto [w1r, w1i, w2r, w2i, w3r, w3i] = PassTwiddles(tw, m);
    for (int p = 0; p < m; p += lanes) {
        V ar[4], ai[4];
        for (int k = 0; k < 4; ++k) {
            if constexpr (FromPairs) {
                LoadPairs(pairs + 2 * (p + k * m), ar[k], ai[k]);
            } else {
                ar[k] = Load<V>(xr + p + k * m);
                ai[k] = Load<V>(xi + p + k * m);
            }
        }
        const Quad<V> y =
            Butterfly4<Inverse>(ar[0], ai[0], ar[1], ai[1], ar[2], ai[2], ar[3], ai[3],
                                Load<V>(w1r + p), Load<V>(w1i + p), Load<V>(w2r + p),
                                Load<V>(w2i + p), Load<V>(w3r + p), Load<V>(w3i + p));
        StoreTransposed(yr + 4 * p, y.r0, y.r1, y.r2, y.r3);
        StoreTransposed(yi + 4 * p, y.i0, y.i1, y.i2, y.i3);
    }
}
// The first pass on interleaved pairs when `pairs` is given, else on the split arrays.
template <bool Inverse, typename V>
[[gnu::always_inline]] inline void FirstPass(const float* xr, const float* xi, const float* pairs,
                                             float* yr, float* yi, int m, const float* tw) {
    if (pairs != nullptr) {
        FirstPassFrom<Inverse, V, true>(xr, xi, pairs, yr, yi, m, tw);
    } else {
        FirstPassFrom<Inverse, V, false>(xr, xi, pairs, yr, yi, m, tw);
    }
}

// The pass with four interleaved sub-transforms, for the widest build: four values of p at a
// time, each a four-float block of a vector, with the twiddles kept four times over.
template <bool Inverse>
[[gnu::always_inline]] inline void StrideFourPassWidest(const float* xr, const float* xi, float* yr,
                                                        float* yi, int m, const float* repeated) {
    const auto [w1r, w1i, w2r, w2i, w3r, w3i] = PassTwiddles(repeated, 4 * m);
    const int quarter = 4 * m;
    for (int p = 0; p < m; p += 4) {
        const float* x0r = xr + 4 * p;
        const float* x0i = xi + 4 * p;
        const int at = 4 * p;
        const Quad<v16> y = Butterfly4<Inverse>(
            Load<v16>(x0r), Load<v16>(x0i), Load<v16>(x0r + quarter), Load<v16>(x0i + quarter),
            Load<v16>(x0r + 2 * quarter), Load<v16>(x0i + 2 * quarter),
            Load<v16>(x0r + 3 * quarter), Load<v16>(x0i + 3 * quarter), Load<v16>(w1r + at),
            Load<v16>(w1i + at), Load<v16>(w2r + at), Load<v16>(w2i + at), Load<v16>(w3r + at),
            Load<v16>(w3i + at));
        // Each vector holds four values of p, a block of four floats each: p's blocks of the four
        // outputs go together.
        StoreColumns<4>(yr + 16 * p, y.r0, y.r1, y.r2, y.r3);
        StoreColumns<4>(yi + 16 * p, y.i0, y.i1, y.i2, y.i3);
    }
}

// The last two passes of an odd order (a radix-4 pass on 8-point sub-transforms and the
// radix-2 pass) as one 8-point DFT per vector of sub-transforms, for the widest build, whose
// registers hold all eight points: one sweep over the data instead of two.
template <bool Inverse, typename V, int D>
[[gnu::always_inline]] inline void Radix8LastPass(const float* xr, const float* xi,
                                                  const Output& out, int s) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    constexpr float h = 0.70710678118654752f;
    for (int q = 0; q < s; q += lanes) {
        const Quad<V> e = Butterfly4<Inverse>(Load<V>(xr + q), Load<V>(xi + q),
                                              Load<V>(xr + 2 * s + q), Load<V>(xi + 2 * s + q),
                                              Load<V>(xr + 4 * s + q), Load<V>(xi + 4 * s + q),
                                              Load<V>(xr + 6 * s + q), Load<V>(xi + 6 * s + q));
        const Quad<V> o = Butterfly4<Inverse>(Load<V>(xr + s + q), Load<V>(xi + s + q),
                                              Load<V>(xr + 3 * s + q), Load<V>(xi + 3 * s + q),
                                              Load<V>(xr + 5 * s + q), Load<V>(xi + 5 * s + q),
                                              Load<V>(xr + 7 * s + q), Load<V>(xi + 7 * s + q));
        // The odd half turned by the eighth roots of unity (conjugated for the inverse).
        V o1r, o1i, o2r, o2i, o3r, o3i;
        if constexpr (Inverse) {
            o1r = h * (o.r1 - o.i1);
            o1i = h * (o.r1 + o.i1);
            o2r = -o.i2;
            o2i = o.r2;
            o3r = -h * (o.r3 + o.i3);
            o3i = h * (o.r3 - o.i3);
        } else {
            o1r = h * (o.r1 + o.i1);
            o1i = h * (o.i1 - o.r1);
            o2r = o.i2;
            o2i = -o.r2;
            o3r = h * (o.i3 - o.r3);
            o3i = -h * (o.r3 + o.i3);
        }
        Put<D>(out, q, e.r0 + o.r0, e.i0 + o.i0);
        Put<D>(out, s + q, e.r1 + o1r, e.i1 + o1i);
        Put<D>(out, 2 * s + q, e.r2 + o2r, e.i2 + o2i);
        Put<D>(out, 3 * s + q, e.r3 + o3r, e.i3 + o3i);
        Put<D>(out, 4 * s + q, e.r0 - o.r0, e.i0 - o.i0);
        Put<D>(out, 5 * s + q, e.r1 - o1r, e.i1 - o1i);
        Put<D>(out, 6 * s + q, e.r2 - o2r, e.i2 - o2i);
        Put<D>(out, 7 * s + q, e.r3 - o3r, e.i3 - o3i);
    }
}
template <bool Inverse, typename V>
struct Radix8Last {
    template <int D>
    [[gnu::always_inline]] static void Run(const Output& out, const float* xr, const float* xi,
                                           int s) {
        Radix8LastPass<Inverse, V, D>(xr, xi, out, s);
    }
};

// Row j (real and imaginary parts) of a butterfly's outputs.
template <int J, typename V>
[[gnu::always_inline]] inline void Row(const Quad<V>& u, V& re, V& im) {
    if constexpr (J == 0) {
        re = u.r0, im = u.i0;
    } else if constexpr (J == 1) {
        re = u.r1, im = u.i1;
    } else if constexpr (J == 2) {
        re = u.r2, im = u.i2;
    } else {
        re = u.r3, im = u.i3;
    }
}

// The second of two radix-4 passes run together, where it has one butterfly per sub-transform
// (so no twiddles): the butterfly on output j = J of the first pass's four butterflies u (its
// points 0 to 3), written to at + s (J + 4 j) for its output j.
template <bool Inverse, int D, bool HalfLanes, int J, typename V>
[[gnu::always_inline]] inline void SecondOfTwo(const Quad<V> (&u)[4], const Output& out, int at,
                                               int s) {
    V r0, i0, r1, i1, r2, i2, r3, i3;
    Row<J>(u[0], r0, i0);
    Row<J>(u[1], r1, i1);
    Row<J>(u[2], r2, i2);
    Row<J>(u[3], r3, i3);
    const Quad<V> y = Butterfly4<Inverse>(r0, i0, r1, i1, r2, i2, r3, i3);
    const int to = at + J * s;
    Put<D, HalfLanes>(out, to, y.r0, y.i0);
    Put<D, HalfLanes>(out, to + 4 * s, y.r1, y.i1);
    Put<D, HalfLanes>(out, to + 8 * s, y.r2, y.i2);
    Put<D, HalfLanes>(out, to + 12 * s, y.r3, y.i3);
}

// Passes after the first (and the whole of transforms below 16 points).
template <bool Inverse, typename Wide>
[[gnu::always_inline]] inline void Radix4Pass(const Pass& pass, const float* tw,
                                              const float* repeated, const float* xr,
                                              const float* xi, const Output& out) {
    const int s = pass.stride;
    const int m = pass.n / 4;
    constexpr int wideLanes = sizeof(Wide) / sizeof(float);
    if (s >= 8 && s >= wideLanes) {
        ToDest<Strided<Inverse, Wide>>(out, xr, xi, s, m, tw);
    } else if (s >= 8) {
        // Only the widest build gets here: eight interleaved sub-transforms, 256-bit vectors.
        if constexpr (sizeof(Wide) > sizeof(v8))
            ToDest<Strided<Inverse, v8>>(out, xr, xi, s, m, tw);
    } else if (s >= 4) {
        if (out.pairs != nullptr) {
            ToDest<Strided<Inverse, v4>>(out, xr, xi, s, m, tw);
        } else if (sizeof(Wide) == sizeof(v16) && s == 4 && m % 4 == 0 && repeated != nullptr) {
            if constexpr (sizeof(Wide) == sizeof(v16))
                StrideFourPassWidest<Inverse>(xr, xi, out.re, out.im, m, repeated);
        } else if (sizeof(Wide) >= sizeof(v8) && s == 4 && m % 2 == 0 && repeated != nullptr) {
            if constexpr (sizeof(Wide) >= sizeof(v8))
                StrideFourPass<Inverse, v8>(xr, xi, out.re, out.im, m, repeated);
        } else if (s == 4 && repeated != nullptr) {
            StrideFourPass<Inverse, v4>(xr, xi, out.re, out.im, m, repeated);
        } else {
            StridedPass<Inverse, v4, kSplit>(xr, xi, out, s, m, tw);
        }
    } else {
        const auto [w1r, w1i, w2r, w2i, w3r, w3i] = PassTwiddles(tw, m);
        for (int p = 0; p < m; ++p) {
            for (int q = 0; q < s; ++q) {
                const int at = q + s * p;
                const Quad<float> y = Butterfly4<Inverse>(
                    xr[at], xi[at], xr[at + s * m], xi[at + s * m], xr[at + 2 * s * m],
                    xi[at + 2 * s * m], xr[at + 3 * s * m], xi[at + 3 * s * m], w1r[p], w1i[p],
                    w2r[p], w2i[p], w3r[p], w3i[p]);
                const float outR[4] = {y.r0, y.r1, y.r2, y.r3};
                const float outI[4] = {y.i0, y.i1, y.i2, y.i3};
                for (int j = 0; j < 4; ++j) {
                    out.re[q + s * (4 * p + j)] = outR[j];
                    out.im[q + s * (4 * p + j)] = outI[j];
                }
            }
        }
    }
}

// The last pass of an odd order: two-point transforms, no twiddles.
template <typename Wide>
[[gnu::always_inline]] inline void Radix2Pass(const Pass& pass, const float* xr, const float* xi,
                                              const Output& out) {
    constexpr int lanes = sizeof(Wide) / sizeof(float);
    const int s = pass.stride;
    int q = 0;
    for (; q + lanes <= s; q += lanes) {
        const Wide ar = Load<Wide>(xr + q), ai = Load<Wide>(xi + q);
        const Wide br = Load<Wide>(xr + s + q), bi = Load<Wide>(xi + s + q);
        if (out.pairs != nullptr) {
            Put<kScaledPairs>(out, q, ar + br, ai + bi);
            Put<kScaledPairs>(out, s + q, ar - br, ai - bi);
        } else {
            Put<kSplit>(out, q, ar + br, ai + bi);
            Put<kSplit>(out, s + q, ar - br, ai - bi);
        }
    }
    for (; q < s; ++q) {
        const float ar = xr[q], ai = xi[q], br = xr[s + q], bi = xi[s + q];
        const float sums[2] = {ar + br, ai + bi};
        const float differences[2] = {ar - br, ai - bi};
        if (out.pairs != nullptr) {
            out.pairs[2 * q] = sums[0] * out.scale;
            out.pairs[2 * q + 1] = sums[1] * out.scale;
            out.pairs[2 * (s + q)] = differences[0] * out.scale;
            out.pairs[2 * (s + q) + 1] = differences[1] * out.scale;
        } else {
            out.re[q] = sums[0];
            out.im[q] = sums[1];
            out.re[s + q] = differences[0];
            out.im[s + q] = differences[1];
        }
    }
}

float* WorkArea(const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    return buffer != nullptr ? AlignPointer(buffer) : spec->work;
}

// Where the passes read: interleaved pairs, split arrays, or (both null) split data already in
// buffer 0 of the work area.
struct Input {
    const float* pairs;
    const float* re;
    const float* im;
};

// The 256- and 128-bit tiers run transforms with at least a vector of short sub-transforms left
// at the end in place: while a pass has at least a vector of butterflies per sub-transform, a
// vector holds neighbouring butterflies of one sub-transform, which lie side by side in memory
// and take neighbouring twiddles, so a pass is loads, the butterflies and stores, with no
// shuffles. The sub-transforms then lie in base-4 digit-reversed order; the last 4, 8 or 16
// points of a vector of them are gathered, transposed so that a vector holds one point of each,
// and finished in registers, written in natural order. Every butterfly takes the same points
// and twiddles, with the same arithmetic, as in the passes one after the other.

// q with its `digits` (1 to 16) low base-4 digits reversed: the two bits of each digit kept in
// order while the digits are reversed by swapping pairs, then nibbles, then bytes.
inline int DigitReversed(int q, int digits) {
    auto x = static_cast<uint32_t>(q);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    return static_cast<int>(__builtin_bswap32(x) >> (32 - 2 * digits));
}

// Eight interleaved pairs split into vectors in half-lane order: a shuffle within each half.
[[gnu::always_inline]] inline void LoadHalfLanePairs(const float* p, v8& re, v8& im) {
    const v8 a = Load<v8>(p), b = Load<v8>(p + 8);
    re = __builtin_shufflevector(a, b, 0, 2, 8, 10, 4, 6, 12, 14);
    im = __builtin_shufflevector(a, b, 1, 3, 9, 11, 5, 7, 13, 15);
}

// Eight neighbouring points in half-lane order.
[[gnu::always_inline]] inline v8 ToHalfLanes(v8 v) {
    return __builtin_shufflevector(v, v, 0, 1, 4, 5, 2, 3, 6, 7);
}
// The 128-bit tier keeps its points in natural order; the passes name it for either width.
[[maybe_unused, gnu::always_inline]] inline v4 ToHalfLanes(v4 v) {
    return v;
}

// One pass in place on sub-transforms of `len` points: a vector of butterflies at a time, read
// from the input (the caller's pairs or split arrays, or x itself) and written to x, with the
// twiddles grouped (see Pass).
// Where a pass in place reads: the caller's pairs, split arrays with the points in natural order
// (the caller's, or the work area before the first pass), or the work area in the passes' order.
enum Source : int { kFromPairs, kFromSplit, kFromWork };

// Output J of a butterfly (r, i) times its twiddle from the grouped twiddles at w, stored J m
// floats on at xr and xi.
template <bool Inverse, int J, typename V>
[[gnu::always_inline]] inline void StoreTwiddled(const float* w, float* xr, float* xi, int m, V r,
                                                 V i) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    const V wr = Load<V>(w + 2 * (J - 1) * lanes);
    if constexpr (Inverse && sizeof(V) == sizeof(v4)) {
        // The conjugate twiddle without negating it. Only the 128-bit passes, built without
        // fused multiply-add, run in place on 4-lane vectors: there this rounds as the form below
        // does, bit for bit.
        const V wi = Load<V>(w + (2 * J - 1) * lanes);
        Store(xr + J * m, r * wr + i * wi);
        Store(xi + J * m, i * wr - r * wi);
    } else {
        const V wi = Inverse ? -Load<V>(w + (2 * J - 1) * lanes) : Load<V>(w + (2 * J - 1) * lanes);
        Store(xr + J * m, r * wr - i * wi);
        Store(xi + J * m, r * wi + i * wr);
    }
}

// Butterfly4 with the twiddles of a vector of butterflies at w (grouped) and its outputs stored
// m floats apart at xr and xi, each as soon as it is made: the same arithmetic, but with fewer
// values alive at once, so that none is spilled on the way (the compiler keeps this order).
template <bool Inverse, typename V>
[[gnu::always_inline]] inline void ButterflyInPlace(const V (&ar)[4], const V (&ai)[4],
                                                    const float* w, float* xr, float* xi, int m) {
    const V t0r = ar[0] + ar[2], t1r = ar[0] - ar[2];
    const V t0i = ai[0] + ai[2], t1i = ai[0] - ai[2];
    const V t2r = ar[1] + ar[3], dr = ar[1] - ar[3];
    const V t2i = ai[1] + ai[3], di = ai[1] - ai[3];
    Store(xr, t0r + t2r);
    Store(xi, t0i + t2i);
    StoreTwiddled<Inverse, 2>(w, xr, xi, m, t0r - t2r, t0i - t2i);
    const V t3r = Inverse ? -di : di;
    const V t3i = Inverse ? dr : -dr;
    StoreTwiddled<Inverse, 1>(w, xr, xi, m, t1r + t3r, t1i + t3i);
    StoreTwiddled<Inverse, 3>(w, xr, xi, m, t1r - t3r, t1i - t3i);
}

// The butterflies at p to p + lanes - 1 of the sub-transform at b, of m butterflies.
template <bool Inverse, typename V, int From, bool HalfLanes>
[[gnu::always_inline]] inline void InPlaceButterflies(const float* inR, const float* inI,
                                                      const float* pairs, float* xr, float* xi,
                                                      int m, int b, int p, const float* grouped) {
    V ar[4], ai[4];
    Repeat<4>([&](auto k) {
        const int at = b + p + k * m;
        if constexpr (From == kFromPairs && HalfLanes) {
            LoadHalfLanePairs(pairs + 2 * at, ar[k], ai[k]);
        } else if constexpr (From == kFromPairs) {
            LoadPairs(pairs + 2 * at, ar[k], ai[k]);
        } else if constexpr (From == kFromSplit && HalfLanes) {
            ar[k] = ToHalfLanes(Load<V>(inR + at));
            ai[k] = ToHalfLanes(Load<V>(inI + at));
        } else {
            ar[k] = Load<V>(inR + at);
            ai[k] = Load<V>(inI + at);
        }
    });
    ButterflyInPlace<Inverse>(ar, ai, grouped + 6 * p, xr + b + p, xi + b + p, m);
}

template <bool Inverse, typename V, int From, bool HalfLanes>
[[gnu::always_inline]] inline void InPlacePass(const float* inR, const float* inI,
                                               const float* pairs, float* xr, float* xi, int n,
                                               int len, const float* grouped) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    const int m = len / 4;
    if (m == lanes) {
        // One vector of butterflies per sub-transform, all with the same twiddles: one loop.
        for (int b = 0; b < n; b += len)
            InPlaceButterflies<Inverse, V, From, HalfLanes>(inR, inI, pairs, xr, xi, m, b, 0,
                                                            grouped);
        return;
    }
    for (int b = 0; b < n; b += len) {
        // The 256-bit tier takes two vectors of butterflies a round after its first pass, so
        // that the second one's loads come before the first one's stores (a sixth faster, as
        // measured); its first pass, which also splits the caller's pairs, and the 128-bit tier,
        // with fewer registers for its copies, one (a thirtieth and a twentieth faster so).
        if constexpr (lanes == 8 && From != kFromPairs) {
#pragma GCC unroll 2
            for (int p = 0; p < m; p += lanes)
                InPlaceButterflies<Inverse, V, From, HalfLanes>(inR, inI, pairs, xr, xi, m, b, p,
                                                                grouped);
        } else {
#pragma GCC unroll 1
            for (int p = 0; p < m; p += lanes)
                InPlaceButterflies<Inverse, V, From, HalfLanes>(inR, inI, pairs, xr, xi, m, b, p,
                                                                grouped);
        }
    }
}

// Eight 8-lane vectors as rows of an 8 x 8 matrix, transposed.
[[gnu::always_inline]] inline void TransposeSquare(v8& r0, v8& r1, v8& r2, v8& r3, v8& r4, v8& r5,
                                                   v8& r6, v8& r7) {
    const v8 t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
    const v8 t1 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
    const v8 t2 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
    const v8 t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
    const v8 t4 = __builtin_shufflevector(r4, r5, 0, 8, 1, 9, 4, 12, 5, 13);
    const v8 t5 = __builtin_shufflevector(r4, r5, 2, 10, 3, 11, 6, 14, 7, 15);
    const v8 t6 = __builtin_shufflevector(r6, r7, 0, 8, 1, 9, 4, 12, 5, 13);
    const v8 t7 = __builtin_shufflevector(r6, r7, 2, 10, 3, 11, 6, 14, 7, 15);
    const v8 u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
    const v8 u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
    const v8 u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
    const v8 u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    const v8 u4 = __builtin_shufflevector(t4, t6, 0, 1, 8, 9, 4, 5, 12, 13);
    const v8 u5 = __builtin_shufflevector(t4, t6, 2, 3, 10, 11, 6, 7, 14, 15);
    const v8 u6 = __builtin_shufflevector(t5, t7, 0, 1, 8, 9, 4, 5, 12, 13);
    const v8 u7 = __builtin_shufflevector(t5, t7, 2, 3, 10, 11, 6, 7, 14, 15);
    r0 = __builtin_shufflevector(u0, u4, 0, 1, 2, 3, 8, 9, 10, 11);
    r1 = __builtin_shufflevector(u1, u5, 0, 1, 2, 3, 8, 9, 10, 11);
    r2 = __builtin_shufflevector(u2, u6, 0, 1, 2, 3, 8, 9, 10, 11);
    r3 = __builtin_shufflevector(u3, u7, 0, 1, 2, 3, 8, 9, 10, 11);
    r4 = __builtin_shufflevector(u0, u4, 4, 5, 6, 7, 12, 13, 14, 15);
    r5 = __builtin_shufflevector(u1, u5, 4, 5, 6, 7, 12, 13, 14, 15);
    r6 = __builtin_shufflevector(u2, u6, 4, 5, 6, 7, 12, 13, 14, 15);
    r7 = __builtin_shufflevector(u3, u7, 4, 5, 6, 7, 12, 13, 14, 15);
}

// Points h to h + lanes - 1 of the sub-transforms at blocks[0..lanes) (one per lane) into
// points[h..h + lanes).
template <int T, bool HalfLanes>
[[gnu::always_inline]] inline void GatherSquare(const float* x, const int* blocks, int h,
                                                v8 (&points)[T]) {
    v8 r0 = Load<v8>(x + blocks[0] + h), r1 = Load<v8>(x + blocks[1] + h);
    v8 r2 = Load<v8>(x + blocks[2] + h), r3 = Load<v8>(x + blocks[3] + h);
    v8 r4 = Load<v8>(x + blocks[4] + h), r5 = Load<v8>(x + blocks[5] + h);
    v8 r6 = Load<v8>(x + blocks[6] + h), r7 = Load<v8>(x + blocks[7] + h);
    TransposeSquare(r0, r1, r2, r3, r4, r5, r6, r7);
    // Points in half-lane order lie in memory as 0, 1, 4, 5, 2, 3, 6, 7.
    constexpr int o[8] = {
        0, 1, HalfLanes ? 4 : 2, HalfLanes ? 5 : 3, HalfLanes ? 2 : 4, HalfLanes ? 3 : 5, 6, 7};
    points[h + o[0]] = r0, points[h + o[1]] = r1, points[h + o[2]] = r2, points[h + o[3]] = r3;
    points[h + o[4]] = r4, points[h + o[5]] = r5, points[h + o[6]] = r6, points[h + o[7]] = r7;
}
template <int T, bool HalfLanes>
[[gnu::always_inline]] inline void GatherSquare(const float* x, const int* blocks, int h,
                                                v4 (&points)[T]) {
    v4 r0 = Load(x + blocks[0] + h), r1 = Load(x + blocks[1] + h);
    v4 r2 = Load(x + blocks[2] + h), r3 = Load(x + blocks[3] + h);
    Transpose(r0, r1, r2, r3);
    points[h] = r0, points[h + 1] = r1, points[h + 2] = r2, points[h + 3] = r3;
}

// Points 0 to T - 1 of the sub-transforms of T points at blocks[0..lanes), a vector per point
// with one sub-transform per lane.
template <int T, bool HalfLanes, typename V>
[[gnu::always_inline]] inline void Gather(const float* x, const int* blocks, V (&points)[T]) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    GatherSquare<T, HalfLanes>(x, blocks, 0, points);
    if constexpr (T > lanes)
        GatherSquare<T, HalfLanes>(x, blocks, lanes, points);
    if constexpr (T > 2 * lanes) {
        GatherSquare<T, HalfLanes>(x, blocks, 2 * lanes, points);
        GatherSquare<T, HalfLanes>(x, blocks, 3 * lanes, points);
    }
}

// Twiddle p of the `array`th of a pass's six arrays (m butterflies per sub-transform), in every
// lane, from the pass's broadcast copy.
template <typename V>
[[gnu::always_inline]] inline V Broadcast(const float* broadcast, int m, int array, int p) {
    return Load<V>(broadcast + kBroadcastLanes * (array * m + p));
}

// The twiddles of a pass's first butterfly (cos 0 and -sin 0), as the plan holds them. Named as
// constants, they let the multiplies by one go, which changes no bit: such a product is exact.
constexpr float kOne = 1.0f;
constexpr float kMinusZero = -0.0f;

// The last passes on a vector of sub-transforms of T points (T = 4: one radix-4 pass without
// twiddles; 8: a radix-4 pass and the radix-2 pass; 16: two radix-4 passes, the second without
// twiddles), written to q + s j for output j; H: as pairs from vectors in half-lane order.
template <bool Inverse, int T, typename V, int D, bool H>
[[gnu::always_inline]] inline void LastPoints(const V (&r)[T], const V (&i)[T], const Output& out,
                                              int q, int s, const float* tw) {
    if constexpr (T == 4) {
        const Quad<V> y = Butterfly4<Inverse>(r[0], i[0], r[1], i[1], r[2], i[2], r[3], i[3]);
        Put<D, H>(out, q, y.r0, y.i0);
        Put<D, H>(out, s + q, y.r1, y.i1);
        Put<D, H>(out, 2 * s + q, y.r2, y.i2);
        Put<D, H>(out, 3 * s + q, y.r3, y.i3);
    } else if constexpr (T == 8) {
        const Quad<V> a = Butterfly4<Inverse>(r[0], i[0], r[2], i[2], r[4], i[4], r[6], i[6], kOne,
                                              kMinusZero, kOne, kMinusZero, kOne, kMinusZero);
        const Quad<V> b = Butterfly4<Inverse>(r[1], i[1], r[3], i[3], r[5], i[5], r[7], i[7],
                                              Broadcast<V>(tw, 2, 0, 1), Broadcast<V>(tw, 2, 1, 1),
                                              Broadcast<V>(tw, 2, 2, 1), Broadcast<V>(tw, 2, 3, 1),
                                              Broadcast<V>(tw, 2, 4, 1), Broadcast<V>(tw, 2, 5, 1));
        Put<D, H>(out, q, a.r0 + b.r0, a.i0 + b.i0);
        Put<D, H>(out, 4 * s + q, a.r0 - b.r0, a.i0 - b.i0);
        Put<D, H>(out, s + q, a.r1 + b.r1, a.i1 + b.i1);
        Put<D, H>(out, 5 * s + q, a.r1 - b.r1, a.i1 - b.i1);
        Put<D, H>(out, 2 * s + q, a.r2 + b.r2, a.i2 + b.i2);
        Put<D, H>(out, 6 * s + q, a.r2 - b.r2, a.i2 - b.i2);
        Put<D, H>(out, 3 * s + q, a.r3 + b.r3, a.i3 + b.i3);
        Put<D, H>(out, 7 * s + q, a.r3 - b.r3, a.i3 - b.i3);
    } else {
        Quad<V> u[4];
        u[0] = Butterfly4<Inverse>(r[0], i[0], r[4], i[4], r[8], i[8], r[12], i[12], kOne,
                                   kMinusZero, kOne, kMinusZero, kOne, kMinusZero);
        u[1] = Butterfly4<Inverse>(r[1], i[1], r[5], i[5], r[9], i[9], r[13], i[13],
                                   Broadcast<V>(tw, 4, 0, 1), Broadcast<V>(tw, 4, 1, 1),
                                   Broadcast<V>(tw, 4, 2, 1), Broadcast<V>(tw, 4, 3, 1),
                                   Broadcast<V>(tw, 4, 4, 1), Broadcast<V>(tw, 4, 5, 1));
        u[2] = Butterfly4<Inverse>(r[2], i[2], r[6], i[6], r[10], i[10], r[14], i[14],
                                   Broadcast<V>(tw, 4, 0, 2), Broadcast<V>(tw, 4, 1, 2),
                                   Broadcast<V>(tw, 4, 2, 2), Broadcast<V>(tw, 4, 3, 2),
                                   Broadcast<V>(tw, 4, 4, 2), Broadcast<V>(tw, 4, 5, 2));
        u[3] = Butterfly4<Inverse>(r[3], i[3], r[7], i[7], r[11], i[11], r[15], i[15],
                                   Broadcast<V>(tw, 4, 0, 3), Broadcast<V>(tw, 4, 1, 3),
                                   Broadcast<V>(tw, 4, 2, 3), Broadcast<V>(tw, 4, 3, 3),
                                   Broadcast<V>(tw, 4, 4, 3), Broadcast<V>(tw, 4, 5, 3));
        SecondOfTwo<Inverse, D, H, 0>(u, out, q, s);
        SecondOfTwo<Inverse, D, H, 1>(u, out, q, s);
        SecondOfTwo<Inverse, D, H, 2>(u, out, q, s);
        SecondOfTwo<Inverse, D, H, 3>(u, out, q, s);
    }
}

// The sub-transforms of T points left after `digits` passes in place, a vector of them at a
// time: q, q + 1 ... (their places in the natural order) lie at T times their digit reversals.
// HalfLanes: the passes left the points of each eight in half-lane order. The sub-transforms
// written as 256-bit pairs are taken into the lanes in half-lane order.
template <bool Inverse, int T, typename V, int D, bool HalfLanes>
[[gnu::always_inline]] inline void LastPassesInPlace(const float* xr, const float* xi,
                                                     const Output& out, int s, int digits,
                                                     const float* tw) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    constexpr bool halfLaneOut = lanes == 8 && D != kSplit;
    // q + l for l < lanes adds to q's lowest digits without a carry, so its reversal is q's
    // plus l's: l's low digit goes to the top, its next (for eight lanes) below it.
    const int top = T << (2 * (digits - 1));
    int laneBlocks[lanes];
    for (int l = 0; l < lanes; ++l) {
        const int o = halfLaneOut ? kHalfLaneOrder[l] : l;
        laneBlocks[l] = (o & 3) * top + (o >> 2) * (top >> 2);
    }
    for (int q = 0; q < s; q += lanes) {
        const float* x = xr + T * DigitReversed(q, digits);
        const float* y = xi + T * DigitReversed(q, digits);
        V r[T], i[T];
        Gather<T, HalfLanes>(x, laneBlocks, r);
        Gather<T, HalfLanes>(y, laneBlocks, i);
        LastPoints<Inverse, T, V, D, halfLaneOut>(r, i, out, q, s, tw);
    }
}
template <bool Inverse, int T, typename V, bool HalfLanes>
struct LastInPlace {
    template <int D>
    [[gnu::always_inline]] static void Run(const Output& out, const float* xr, const float* xi,
                                           int s, int digits, const float* tw) {
        LastPassesInPlace<Inverse, T, V, D, HalfLanes>(xr, xi, out, s, digits, tw);
    }
};

// The passes in place and the last ones; HalfLanes (the 256-bit passes): the points of each
// eight in half-lane order throughout, so that the caller's pairs are split by shuffles within
// each vector half.
template <bool Inverse, typename V, bool HalfLanes>
[[gnu::always_inline]] inline void InPlace(const IppsFFTSpec_C_32fc* spec, Input in, float* work,
                                           const Output& out, int digits) {
    const int n = spec->n;
    float* xr = work;
    float* xi = work + n;
    for (int d = 0; d < digits; ++d) {
        const Pass& pass = spec->passes[d];
        const float* tw = spec->twiddles + (HalfLanes ? pass.grouped8 : pass.grouped4);
        if (d == 0 && in.pairs != nullptr) {
            InPlacePass<Inverse, V, kFromPairs, HalfLanes>(nullptr, nullptr, in.pairs, xr, xi, n,
                                                           pass.n, tw);
        } else if (d == 0) {
            // The caller's split arrays, or the work area's in natural order.
            const float* re = in.re != nullptr ? in.re : xr;
            const float* im = in.re != nullptr ? in.im : xi;
            InPlacePass<Inverse, V, kFromSplit, HalfLanes>(re, im, nullptr, xr, xi, n, pass.n, tw);
        } else {
            InPlacePass<Inverse, V, kFromWork, HalfLanes>(xr, xi, nullptr, xr, xi, n, pass.n, tw);
        }
    }
    const int tail = n >> (2 * digits);
    const int s = n / tail;
    const float* tw = spec->twiddles + spec->passes[digits].broadcast;
    constexpr int lanes = sizeof(V) / sizeof(float);
    if (tail == 4) {
        // Only 4-lane vectors leave sub-transforms of 4 points.
        if constexpr (lanes == 4)
            ToDest<LastInPlace<Inverse, 4, V, HalfLanes>>(out, xr, xi, s, digits, tw);
    } else if (tail == 8) {
        ToDest<LastInPlace<Inverse, 8, V, HalfLanes>>(out, xr, xi, s, digits, tw);
    } else {
        ToDest<LastInPlace<Inverse, 16, V, HalfLanes>>(out, xr, xi, s, digits, tw);
    }
}

// Runs the transform in place when it leaves at least a vector of sub-transforms of at most 16
// points (the last passes' butterflies fewer than a vector per sub-transform); returns false,
// doing nothing, otherwise. Results as RunPassesOn below.
template <bool Inverse, typename V>
[[gnu::always_inline]] inline bool RunInPlace(const IppsFFTSpec_C_32fc* spec, Input in, float* work,
                                              float* pairsOut, float scale, float*& result) {
    constexpr int lanes = sizeof(V) / sizeof(float);
    const int n = spec->n;
    int digits = 0;
    while (digits < spec->passCount && spec->passes[digits].radix == 4 &&
           spec->passes[digits].n >= 4 * lanes)
        ++digits;
    const int tail = spec->n >> (2 * digits);
    if (digits == 0 || tail > 16 || n / tail < lanes)
        return false;
    float* to = work + 2 * n;
    const Output out{to, to + n, pairsOut, scale};
    InPlace<Inverse, V, lanes == 8>(spec, in, work, out, digits);
    result = pairsOut != nullptr ? nullptr : to;
    return true;
}

// Runs the passes on the input. With pairsOut the result is written there scaled and the call
// returns null; otherwise it returns the split result in the work area (real part; the
// imaginary part follows n floats later).
template <bool Inverse, typename Wide>
[[gnu::always_inline]] inline float* RunPassesOn(const IppsFFTSpec_C_32fc* spec, Input in,
                                                 float* work, float* pairsOut, float scale) {
    if constexpr (sizeof(Wide) <= sizeof(v8)) {
        float* result = nullptr;
        if (RunInPlace<Inverse, Wide>(spec, in, work, pairsOut, scale, result))
            return result;
    }
    const size_t n = static_cast<size_t>(spec->n);
    float* from = work;
    float* to = work + 2 * n;
    const float* pairs = in.pairs;
    const float* inRe = in.re != nullptr ? in.re : from;
    const float* inIm = in.re != nullptr ? in.im : from + n;
    int first = 0;
    if (spec->n >= 16) {
        // As wide a vector as the quarter of the transform fills.
        const int m = spec->n / 4;
        if (sizeof(Wide) >= sizeof(v16) && m >= 16) {
            if constexpr (sizeof(Wide) >= sizeof(v16))
                FirstPass<Inverse, v16>(inRe, inIm, pairs, to, to + n, m, spec->twiddles);
        } else if (sizeof(Wide) >= sizeof(v8) && m >= 8) {
            if constexpr (sizeof(Wide) >= sizeof(v8))
                FirstPass<Inverse, v8>(inRe, inIm, pairs, to, to + n, m, spec->twiddles);
        } else {
            FirstPass<Inverse, v4>(inRe, inIm, pairs, to, to + n, m, spec->twiddles);
        }
        std::swap(from, to);
        first = 1;
    } else if (pairs != nullptr) {
        Deinterleave(pairs, from, from + n, n);
    } else if (in.re != nullptr) {
        std::memcpy(from, in.re, n * sizeof(float));
        std::memcpy(from + n, in.im, n * sizeof(float));
    }
    for (int i = first; i < spec->passCount; ++i) {
        const Pass& pass = spec->passes[i];
        constexpr int lanes = sizeof(Wide) / sizeof(float);
        // The widest tier runs the last two passes of an odd order in one sweep (the narrower
        // ones run such transforms in place).
        if constexpr (sizeof(Wide) == sizeof(v16)) {
            if (i > 0 && i + 2 == spec->passCount && pass.radix == 4 && pass.n == 8 &&
                pass.stride >= lanes) {
                const Output out{to, to + n, pairsOut, scale};
                ToDest<Radix8Last<Inverse, Wide>>(out, from, from + n, pass.stride);
                return pairsOut != nullptr ? nullptr : to;
            }
        }
        const bool last = i + 1 == spec->passCount && pairsOut != nullptr && i > 0;
        const Output out{to, to + n, last ? pairsOut : nullptr, scale};
        if (pass.radix == 4) {
            const float* repeated = pass.repeated != 0 ? spec->twiddles + pass.repeated : nullptr;
            Radix4Pass<Inverse, Wide>(pass, spec->twiddles + pass.twiddle, repeated, from, from + n,
                                      out);
        } else {
            Radix2Pass<Wide>(pass, from, from + n, out);
        }
        if (last)
            return nullptr;
        std::swap(from, to);
    }
    if (pairsOut == nullptr)
        return from;
    Interleave(from, from + n, pairsOut, n, scale);
    return nullptr;
}

// The passes are built three times: with 512-bit vectors, with 256-bit vectors (both with fused
// multiply-add) and with 128-bit vectors; the processor decides which one runs.
template <bool Inverse>
__attribute__((target("avx512f,fma"))) float* PassesWidest(const IppsFFTSpec_C_32fc* spec, Input in,
                                                           float* work, float* pairsOut,
                                                           float scale) {
    return RunPassesOn<Inverse, v16>(spec, in, work, pairsOut, scale);
}
template <bool Inverse>
__attribute__((target("avx2,fma"))) float* PassesWide(const IppsFFTSpec_C_32fc* spec, Input in,
                                                      float* work, float* pairsOut, float scale) {
    return RunPassesOn<Inverse, v8>(spec, in, work, pairsOut, scale);
}
template <bool Inverse>
float* PassesPlain(const IppsFFTSpec_C_32fc* spec, Input in, float* work, float* pairsOut,
                   float scale) {
    return RunPassesOn<Inverse, v4>(spec, in, work, pairsOut, scale);
}

// 2: 512-bit vectors, 1: 256-bit vectors, 0: 128-bit vectors.
int VectorTier() {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("fma"))
        return 0;
    if (__builtin_cpu_supports("avx512f"))
        return 2;
    // The 256-bit passes take AVX2 for its lane permutes across the vector halves.
    return __builtin_cpu_supports("avx2") ? 1 : 0;
}
std::atomic<size_t> g_widthLimit{16};

// The processor's tier within the limit that tests set. The processor is asked on first use, so
// a caller's own static initialisation already sees its answer.
int ActiveTier() {
    static const int processorsTier = VectorTier();
    const size_t limit = g_widthLimit.load(std::memory_order_relaxed);
    if (processorsTier == 2 && limit >= 16)
        return 2;
    return processorsTier >= 1 && limit >= 8 ? 1 : 0;
}

template <bool Inverse>
float* RunPasses(const IppsFFTSpec_C_32fc* spec, Input in, float* work, float* pairsOut = nullptr,
                 float scale = 1.0f) {
    const int tier = ActiveTier();
    if (tier == 2)
        return PassesWidest<Inverse>(spec, in, work, pairsOut, scale);
    if (tier == 1)
        return PassesWide<Inverse>(spec, in, work, pairsOut, scale);
    return PassesPlain<Inverse>(spec, in, work, pairsOut, scale);
}

template <bool Inverse>
IppStatus ComplexTransform(const Ipp32fc* src, Ipp32fc* dst, const IppsFFTSpec_C_32fc* spec,
                           Ipp8u* buffer) {
    if (src == nullptr || dst == nullptr || spec == nullptr)
        return ippStsNullPtrErr;
    float* work = WorkArea(spec, buffer);
    RunPasses<Inverse>(spec, {reinterpret_cast<const float*>(src), nullptr, nullptr}, work,
                       reinterpret_cast<float*>(dst),
                       Inverse ? spec->scaleInverse : spec->scaleForward);
    return ippStsNoErr;
}

IppStatus CreateComplex(IppsFFTSpec_C_32fc** spec, int order, float forward, float inverse) {
    IppsFFTSpec_C_32fc plan{};
    plan.order = order;
    plan.n = 1 << order;
    plan.scaleForward = forward;
    plan.scaleInverse = inverse;
    const size_t twiddleFloats = PlanPasses(plan);
    const size_t bytes = AlignUp(sizeof(IppsFFTSpec_C_32fc)) +
                         AlignUp(twiddleFloats * sizeof(float)) +
                         WorkFloats(plan.n) * sizeof(float) + kAlign;
    Ipp8u* block = ippsMalloc_8u(static_cast<int>(bytes));
    if (block == nullptr)
        return ippStsMemAllocErr;
    auto* made = new (block) IppsFFTSpec_C_32fc(plan);
    float* twiddles = AlignPointer(block + AlignUp(sizeof(IppsFFTSpec_C_32fc)));
    FillTwiddles(plan, twiddles);
    made->twiddles = twiddles;
    made->work =
        AlignPointer(reinterpret_cast<Ipp8u*>(twiddles) + AlignUp(twiddleFloats * sizeof(float)));
    *spec = made;
    return ippStsNoErr;
}

}  // namespace

IppStatus ippsFFTInitAlloc_C_32fc(IppsFFTSpec_C_32fc** spec, int order, int flag,
                                  IppHintAlgorithm) {
    if (spec == nullptr)
        return ippStsNullPtrErr;
    *spec = nullptr;
    if (order < 0 || order > kIppFftMaxOrder)
        return ippStsFftOrderErr;
    float forward = 1.0f, inverse = 1.0f;
    if (!ScalesFor(flag, 1 << order, forward, inverse))
        return ippStsFftFlagErr;
    return CreateComplex(spec, order, forward, inverse);
}

IppStatus ippsFFTFree_C_32fc(IppsFFTSpec_C_32fc* spec) {
    if (spec == nullptr)
        return ippStsNullPtrErr;
    ippsFree(spec);
    return ippStsNoErr;
}

IppStatus ippsFFTGetBufSize_C_32fc(const IppsFFTSpec_C_32fc* spec, int* size) {
    if (spec == nullptr || size == nullptr)
        return ippStsNullPtrErr;
    *size = static_cast<int>(WorkFloats(spec->n) * sizeof(float) + kAlign);
    return ippStsNoErr;
}

IppStatus ippsFFTFwd_CToC_32fc(const Ipp32fc* src, Ipp32fc* dst, const IppsFFTSpec_C_32fc* spec,
                               Ipp8u* buffer) {
    return ComplexTransform<false>(src, dst, spec, buffer);
}
IppStatus ippsFFTInv_CToC_32fc(const Ipp32fc* src, Ipp32fc* dst, const IppsFFTSpec_C_32fc* spec,
                               Ipp8u* buffer) {
    return ComplexTransform<true>(src, dst, spec, buffer);
}
IppStatus ippsFFTFwd_CToC_32fc_I(Ipp32fc* srcDst, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    return ComplexTransform<false>(srcDst, srcDst, spec, buffer);
}
IppStatus ippsFFTInv_CToC_32fc_I(Ipp32fc* srcDst, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    return ComplexTransform<true>(srcDst, srcDst, spec, buffer);
}

IppStatus ippsFFTFwd_CToC_32f(const Ipp32f* srcRe, const Ipp32f* srcIm, Ipp32f* dstRe,
                              Ipp32f* dstIm, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    if (srcRe == nullptr || srcIm == nullptr || dstRe == nullptr || dstIm == nullptr ||
        spec == nullptr)
        return ippStsNullPtrErr;
    const size_t n = static_cast<size_t>(spec->n);
    const float* result = RunPasses<false>(spec, {nullptr, srcRe, srcIm}, WorkArea(spec, buffer));
    // The passes leave their result in the work area, so the source may be the destination.
    const float scale = spec->scaleForward;
    if (scale == 1.0f) {
        std::memcpy(dstRe, result, n * sizeof(float));
        std::memcpy(dstIm, result + n, n * sizeof(float));
        return ippStsNoErr;
    }
    for (size_t k = 0; k < n; ++k) {
        dstRe[k] = result[k] * scale;
        dstIm[k] = result[n + k] * scale;
    }
    return ippStsNoErr;
}

// Real transforms: the N real samples are taken as N/2 complex points (even samples real, odd
// imaginary), transformed, and the two interleaved half spectra separated with one twiddle per
// bin; the inverse runs the same steps backwards.

IppStatus ippsFFTInitAlloc_R_32f(IppsFFTSpec_R_32f** spec, int order, int flag, IppHintAlgorithm) {
    if (spec == nullptr)
        return ippStsNullPtrErr;
    *spec = nullptr;
    if (order < 0 || order > kIppFftMaxOrder)
        return ippStsFftOrderErr;
    const int n = 1 << order;
    float forward = 1.0f, inverse = 1.0f;
    if (!ScalesFor(flag, n, forward, inverse))
        return ippStsFftFlagErr;

    const size_t half = static_cast<size_t>(n > 1 ? n / 2 : 1);
    const size_t bytes =
        AlignUp(sizeof(IppsFFTSpec_R_32f)) + 2 * AlignUp(half * sizeof(float)) + kAlign;
    Ipp8u* block = ippsMalloc_8u(static_cast<int>(bytes));
    if (block == nullptr)
        return ippStsMemAllocErr;
    IppsFFTSpec_C_32fc* inner = nullptr;
    const IppStatus status = CreateComplex(&inner, order > 0 ? order - 1 : 0, 1.0f, 1.0f);
    if (status != ippStsNoErr) {
        ippsFree(block);
        return status;
    }
    auto* made = new (block) IppsFFTSpec_R_32f{order, n, forward, inverse, inner, nullptr, nullptr};
    float* cosines = AlignPointer(block + AlignUp(sizeof(IppsFFTSpec_R_32f)));
    float* sines = cosines + AlignUp(half * sizeof(float)) / sizeof(float);
    for (size_t k = 0; k < half; ++k) {
        const double angle =
            2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        cosines[k] = static_cast<float>(std::cos(angle));
        sines[k] = static_cast<float>(std::sin(angle));
    }
    made->cosines = cosines;
    made->sines = sines;
    *spec = made;
    return ippStsNoErr;
}

IppStatus ippsFFTFree_R_32f(IppsFFTSpec_R_32f* spec) {
    if (spec == nullptr)
        return ippStsNullPtrErr;
    ippsFree(spec->half);
    ippsFree(spec);
    return ippStsNoErr;
}

IppStatus ippsFFTGetBufSize_R_32f(const IppsFFTSpec_R_32f* spec, int* size) {
    if (spec == nullptr || size == nullptr)
        return ippStsNullPtrErr;
    return ippsFFTGetBufSize_C_32fc(spec->half, size);
}

namespace {

template <typename V>
[[gnu::always_inline]] inline V Reverse(V v) {
    if constexpr (sizeof(V) == sizeof(v4)) {
        return __builtin_shufflevector(v, v, 3, 2, 1, 0);
    } else {
        return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
    }
}

// Bin k of the real spectrum from bins k and m - k of the half-length transform (the mirror bin
// conjugated): even and odd samples' spectra separated, the odd one turned by W^k.
template <typename V>
[[gnu::always_inline]] inline void SeparateBins(V zrK, V ziK, V zrM, V ziM, V c, V s, float scale,
                                                V& xr, V& xi) {
    const V evenR = 0.5f * (zrK + zrM);
    const V evenI = 0.5f * (ziK - ziM);
    const V oddR = 0.5f * (ziK + ziM);
    const V oddI = -0.5f * (zrK - zrM);
    xr = (evenR + c * oddR + s * oddI) * scale;
    xi = (evenI + c * oddI - s * oddR) * scale;
}

// The inverse step: bin k of the half-length spectrum from bins k and m - k of the real one,
// times 2 x scale.
template <typename V>
[[gnu::always_inline]] inline void CombineBins(V xrK, V xiK, V xrM, V xiM, V c, V s, float scale,
                                               V& zr, V& zi) {
    const V evenR = xrK + xrM, evenI = xiK - xiM;
    const V dr = xrK - xrM, di = xiK + xiM;
    const V oddR = dr * c - di * s;
    const V oddI = dr * s + di * c;
    zr = scale * (evenR - oddI);
    zi = scale * (evenI + oddR);
}

// Bins k = 1, 2 ... of the real spectrum as Re/Im pairs at dst + 2k, a vector of bins at a time
// while a whole vector fits below m; returns the first bin left.
template <typename V>
[[gnu::always_inline]] inline size_t SeparateSpectra(const float* zr, const float* zi, float* dst,
                                                     const IppsFFTSpec_R_32f* spec, size_t m,
                                                     float scale) {
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    size_t k = 1;
    for (; k + lanes <= m; k += lanes) {
        V xr, xi;
        SeparateBins(Load<V>(zr + k), Load<V>(zi + k), Reverse(Load<V>(zr + m - k - (lanes - 1))),
                     Reverse(Load<V>(zi + m - k - (lanes - 1))), Load<V>(spec->cosines + k),
                     Load<V>(spec->sines + k), scale, xr, xi);
        StorePairs(dst + 2 * k, xr, xi);
    }
    return k;
}

// Bins k = 1, 2 ... of the half-length spectrum from the Perm spectrum src, a vector at a time;
// returns the first bin left.
template <typename V>
[[gnu::always_inline]] inline size_t CombineSpectra(const float* src, float* zr, float* zi,
                                                    const IppsFFTSpec_R_32f* spec, size_t m,
                                                    float scale) {
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    size_t k = 1;
    for (; k + lanes <= m; k += lanes) {
        V xrK, xiK, xrM, xiM, outR, outI;
        LoadPairs(src + 2 * k, xrK, xiK);
        LoadPairs(src + 2 * (m - k - (lanes - 1)), xrM, xiM);
        CombineBins(xrK, xiK, Reverse(xrM), Reverse(xiM), Load<V>(spec->cosines + k),
                    Load<V>(spec->sines + k), scale, outR, outI);
        Store(zr + k, outR);
        Store(zi + k, outI);
    }
    return k;
}

// The steps between the half-length transform and the real spectrum multiply and add lane by
// lane without fusing, so 256-bit vectors (where the processor has them) give the 128-bit ones'
// bits.
__attribute__((target("avx2"))) size_t SeparateSpectraWide(const float* zr, const float* zi,
                                                           float* dst,
                                                           const IppsFFTSpec_R_32f* spec, size_t m,
                                                           float scale) {
    return SeparateSpectra<v8>(zr, zi, dst, spec, m, scale);
}
__attribute__((target("avx2"))) size_t CombineSpectraWide(const float* src, float* zr, float* zi,
                                                          const IppsFFTSpec_R_32f* spec, size_t m,
                                                          float scale) {
    return CombineSpectra<v8>(src, zr, zi, spec, m, scale);
}

}  // namespace

IppStatus ippsFFTFwd_RToPerm_32f(const Ipp32f* src, Ipp32f* dst, const IppsFFTSpec_R_32f* spec,
                                 Ipp8u* buffer) {
    if (src == nullptr || dst == nullptr || spec == nullptr)
        return ippStsNullPtrErr;
    const float scale = spec->scaleForward;
    if (spec->n == 1) {
        dst[0] = src[0] * scale;
        return ippStsNoErr;
    }
    const size_t m = static_cast<size_t>(spec->n / 2);
    float* work = WorkArea(spec->half, buffer);
    // Even samples are the real parts, odd ones the imaginary parts of the half-length input.
    const float* zr = RunPasses<false>(spec->half, {src, nullptr, nullptr}, work);
    const float* zi = zr + m;
    // The source was copied into the work area, so dst may be the source.
    const float dc = zr[0] + zi[0];
    const float nyquist = zr[0] - zi[0];
    size_t k = ActiveTier() >= 1 ? SeparateSpectraWide(zr, zi, dst, spec, m, scale)
                                 : SeparateSpectra<v4>(zr, zi, dst, spec, m, scale);
    for (; k < m; ++k) {
        SeparateBins(zr[k], zi[k], zr[m - k], zi[m - k], spec->cosines[k], spec->sines[k], scale,
                     dst[2 * k], dst[2 * k + 1]);
    }
    dst[0] = dc * scale;
    dst[1] = nyquist * scale;
    return ippStsNoErr;
}

IppStatus ippsFFTInv_PermToR_32f(const Ipp32f* src, Ipp32f* dst, const IppsFFTSpec_R_32f* spec,
                                 Ipp8u* buffer) {
    if (src == nullptr || dst == nullptr || spec == nullptr)
        return ippStsNullPtrErr;
    const float scale = spec->scaleInverse;
    if (spec->n == 1) {
        dst[0] = src[0] * scale;
        return ippStsNoErr;
    }
    const size_t m = static_cast<size_t>(spec->n / 2);
    float* work = WorkArea(spec->half, buffer);
    float* zr = work;
    float* zi = work + m;
    // The half-length inverse returns m times its input; the factor 2 in CombineBins makes it n.
    zr[0] = scale * (src[0] + src[1]);
    zi[0] = scale * (src[0] - src[1]);
    size_t k = ActiveTier() >= 1 ? CombineSpectraWide(src, zr, zi, spec, m, scale)
                                 : CombineSpectra<v4>(src, zr, zi, spec, m, scale);
    for (; k < m; ++k) {
        CombineBins(src[2 * k], src[2 * k + 1], src[2 * (m - k)], src[2 * (m - k) + 1],
                    spec->cosines[k], spec->sines[k], scale, zr[k], zi[k]);
    }
    RunPasses<true>(spec->half, {}, work, dst);
    return ippStsNoErr;
}

IppStatus ippsFFTFwd_RToPerm_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer) {
    return ippsFFTFwd_RToPerm_32f(srcDst, srcDst, spec, buffer);
}
IppStatus ippsFFTInv_PermToR_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer) {
    return ippsFFTInv_PermToR_32f(srcDst, srcDst, spec, buffer);
}

namespace plat {

size_t FftVectorWidth() {
    static constexpr size_t kWidths[] = {4, 8, 16};
    return kWidths[ActiveTier()];
}

size_t LimitFftVectorWidth(size_t width) {
    return g_widthLimit.exchange(width, std::memory_order_relaxed);
}

}  // namespace plat
