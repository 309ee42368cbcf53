#include "platform/dsp/ipp_fft.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <numbers>

// Stockham autosort FFT in split (separate real and imaginary) arrays: radix-4 passes, and one
// radix-2 pass when the order is odd. Split arrays let every pass run four points at a time on
// plain vector registers; the autosort form needs no bit-reversal pass. The data ping-pongs
// between two split buffers in the work area and is interleaved back at the end.

namespace {

using v4 = float __attribute__((vector_size(16)));

inline v4 Load(const float* p) {
    v4 v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
inline void Store(float* p, v4 v) { __builtin_memcpy(p, &v, sizeof(v)); }

constexpr size_t kAlign = 64;
constexpr int kMaxPasses = kIppFftMaxOrder / 2 + 1;

size_t AlignUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
float* AlignPointer(void* p) {
    const auto address = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<float*>((address + kAlign - 1) / kAlign * kAlign);
}

struct Pass {
    int radix;      // 4 or 2
    int n;          // length of the sub-transforms this pass splits
    int stride;     // s: number of interleaved sub-transforms
    size_t twiddle; // offset of this pass's six twiddle arrays (radix 4)
};

// Work area: two split buffers of n points.
size_t WorkFloats(int n) { return 4 * static_cast<size_t>(n); }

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
    case IPP_FFT_DIV_FWD_BY_N: forward = 1.0f / static_cast<float>(n); inverse = 1.0f; return true;
    case IPP_FFT_DIV_INV_BY_N: forward = 1.0f; inverse = 1.0f / static_cast<float>(n); return true;
    case IPP_FFT_DIV_BY_SQRTN: forward = inverse = static_cast<float>(1.0 / std::sqrt(static_cast<double>(n))); return true;
    case IPP_FFT_NODIV_BY_ANY: forward = inverse = 1.0f; return true;
    default: return false;
    }
}

// Plans the passes and returns the number of twiddle floats they need.
size_t PlanPasses(IppsFFTSpec_C_32fc& spec) {
    size_t twiddles = 0;
    int n = spec.n;
    int stride = 1;
    spec.passCount = 0;
    while (n >= 4) {
        spec.passes[spec.passCount++] = {4, n, stride, twiddles};
        twiddles += 6 * static_cast<size_t>(n / 4);
        n /= 4;
        stride *= 4;
    }
    if (n == 2) spec.passes[spec.passCount++] = {2, 2, stride, 0};
    return twiddles;
}

void FillTwiddles(const IppsFFTSpec_C_32fc& spec, float* out) {
    for (int i = 0; i < spec.passCount; ++i) {
        const Pass& pass = spec.passes[i];
        if (pass.radix != 4) continue;
        const int m = pass.n / 4;
        float* t = out + pass.twiddle;
        for (int p = 0; p < m; ++p) {
            for (int j = 1; j <= 3; ++j) {
                const double angle = 2.0 * std::numbers::pi * static_cast<double>(j * p) / static_cast<double>(pass.n);
                t[(2 * (j - 1)) * m + p] = static_cast<float>(std::cos(angle));
                t[(2 * (j - 1) + 1) * m + p] = static_cast<float>(-std::sin(angle));
            }
        }
    }
}

// One radix-4 butterfly on four points (scalars or four-lane vectors), twiddles applied to the
// outputs 1 to 3. The inverse turns -i into +i and uses conjugate twiddles.
template <bool Inverse, typename V, typename W>
inline void Butterfly4(V a0r, V a0i, V a1r, V a1i, V a2r, V a2i, V a3r, V a3i, W w1r, W w1i, W w2r, W w2i, W w3r,
                       W w3i, V* yr, V* yi) {
    const V t0r = a0r + a2r, t0i = a0i + a2i;
    const V t1r = a0r - a2r, t1i = a0i - a2i;
    const V t2r = a1r + a3r, t2i = a1i + a3i;
    const V dr = a1r - a3r, di = a1i - a3i;
    const V t3r = Inverse ? -di : di;
    const V t3i = Inverse ? dr : -dr;
    if constexpr (Inverse) {
        w1i = -w1i;
        w2i = -w2i;
        w3i = -w3i;
    }
    yr[0] = t0r + t2r;
    yi[0] = t0i + t2i;
    const V u1r = t1r + t3r, u1i = t1i + t3i;
    const V u2r = t0r - t2r, u2i = t0i - t2i;
    const V u3r = t1r - t3r, u3i = t1i - t3i;
    yr[1] = u1r * w1r - u1i * w1i;
    yi[1] = u1r * w1i + u1i * w1r;
    yr[2] = u2r * w2r - u2i * w2i;
    yi[2] = u2r * w2i + u2i * w2r;
    yr[3] = u3r * w3r - u3i * w3i;
    yi[3] = u3r * w3i + u3i * w3r;
}

// Four 4-lane vectors as rows of a 4 x 4 matrix, transposed.
inline void Transpose(v4& r0, v4& r1, v4& r2, v4& r3) {
    using m4 = int __attribute__((vector_size(16)));
    const v4 t0 = __builtin_shuffle(r0, r1, m4{0, 4, 1, 5});
    const v4 t1 = __builtin_shuffle(r0, r1, m4{2, 6, 3, 7});
    const v4 t2 = __builtin_shuffle(r2, r3, m4{0, 4, 1, 5});
    const v4 t3 = __builtin_shuffle(r2, r3, m4{2, 6, 3, 7});
    r0 = __builtin_shuffle(t0, t2, m4{0, 1, 4, 5});
    r1 = __builtin_shuffle(t0, t2, m4{2, 3, 6, 7});
    r2 = __builtin_shuffle(t1, t3, m4{0, 1, 4, 5});
    r3 = __builtin_shuffle(t1, t3, m4{2, 3, 6, 7});
}

template <bool Inverse>
void Radix4Pass(const Pass& pass, const float* tw, const float* xr, const float* xi, float* yr, float* yi) {
    const int n = pass.n;
    const int s = pass.stride;
    const int m = n / 4;
    const float* w1r = tw;
    const float* w1i = tw + m;
    const float* w2r = tw + 2 * m;
    const float* w2i = tw + 3 * m;
    const float* w3r = tw + 4 * m;
    const float* w3i = tw + 5 * m;
    if (s >= 4) {
        // Four interleaved sub-transforms at a time, one twiddle per p.
        for (int p = 0; p < m; ++p) {
            const float* x0r = xr + s * p;
            const float* x0i = xi + s * p;
            float* outR = yr + s * 4 * p;
            float* outI = yi + s * 4 * p;
            for (int q = 0; q < s; q += 4) {
                v4 outVr[4], outVi[4];
                Butterfly4<Inverse>(Load(x0r + q), Load(x0i + q), Load(x0r + s * m + q), Load(x0i + s * m + q),
                                    Load(x0r + 2 * s * m + q), Load(x0i + 2 * s * m + q), Load(x0r + 3 * s * m + q),
                                    Load(x0i + 3 * s * m + q), w1r[p], w1i[p], w2r[p], w2i[p], w3r[p], w3i[p], outVr,
                                    outVi);
                for (int j = 0; j < 4; ++j) {
                    Store(outR + s * j + q, outVr[j]);
                    Store(outI + s * j + q, outVi[j]);
                }
            }
        }
    } else if (s == 1 && m % 4 == 0) {
        // The first pass: four values of p at a time, outputs transposed into place.
        for (int p = 0; p < m; p += 4) {
            v4 outVr[4], outVi[4];
            Butterfly4<Inverse>(Load(xr + p), Load(xi + p), Load(xr + m + p), Load(xi + m + p), Load(xr + 2 * m + p),
                                Load(xi + 2 * m + p), Load(xr + 3 * m + p), Load(xi + 3 * m + p), Load(w1r + p),
                                Load(w1i + p), Load(w2r + p), Load(w2i + p), Load(w3r + p), Load(w3i + p), outVr, outVi);
            Transpose(outVr[0], outVr[1], outVr[2], outVr[3]);
            Transpose(outVi[0], outVi[1], outVi[2], outVi[3]);
            for (int j = 0; j < 4; ++j) {
                Store(yr + 4 * p + 4 * j, outVr[j]);
                Store(yi + 4 * p + 4 * j, outVi[j]);
            }
        }
    } else {
        for (int p = 0; p < m; ++p) {
            for (int q = 0; q < s; ++q) {
                const int at = q + s * p;
                float outR[4], outI[4];
                Butterfly4<Inverse>(xr[at], xi[at], xr[at + s * m], xi[at + s * m], xr[at + 2 * s * m],
                                    xi[at + 2 * s * m], xr[at + 3 * s * m], xi[at + 3 * s * m], w1r[p], w1i[p], w2r[p],
                                    w2i[p], w3r[p], w3i[p], outR, outI);
                for (int j = 0; j < 4; ++j) {
                    yr[q + s * (4 * p + j)] = outR[j];
                    yi[q + s * (4 * p + j)] = outI[j];
                }
            }
        }
    }
}

// The last pass of an odd order: two-point transforms, no twiddles.
void Radix2Pass(const Pass& pass, const float* xr, const float* xi, float* yr, float* yi) {
    const int s = pass.stride;
    int q = 0;
    for (; q + 4 <= s; q += 4) {
        const v4 ar = Load(xr + q), ai = Load(xi + q), br = Load(xr + s + q), bi = Load(xi + s + q);
        Store(yr + q, ar + br);
        Store(yi + q, ai + bi);
        Store(yr + s + q, ar - br);
        Store(yi + s + q, ai - bi);
    }
    for (; q < s; ++q) {
        const float ar = xr[q], ai = xi[q], br = xr[s + q], bi = xi[s + q];
        yr[q] = ar + br;
        yi[q] = ai + bi;
        yr[s + q] = ar - br;
        yi[s + q] = ai - bi;
    }
}

float* WorkArea(const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    return buffer != nullptr ? AlignPointer(buffer) : spec->work;
}

// Runs the passes on split data that starts in buffer 0 of the work area; returns the buffer
// (real part; the imaginary part follows n floats later) that holds the result.
template <bool Inverse>
float* RunPasses(const IppsFFTSpec_C_32fc* spec, float* work) {
    const size_t n = static_cast<size_t>(spec->n);
    float* from = work;
    float* to = work + 2 * n;
    for (int i = 0; i < spec->passCount; ++i) {
        const Pass& pass = spec->passes[i];
        if (pass.radix == 4) {
            Radix4Pass<Inverse>(pass, spec->twiddles + pass.twiddle, from, from + n, to, to + n);
        } else {
            Radix2Pass(pass, from, from + n, to, to + n);
        }
        float* swap = from;
        from = to;
        to = swap;
    }
    return from;
}

template <bool Inverse>
IppStatus ComplexTransform(const Ipp32fc* src, Ipp32fc* dst, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    if (src == nullptr || dst == nullptr || spec == nullptr) return ippStsNullPtrErr;
    const size_t n = static_cast<size_t>(spec->n);
    float* work = WorkArea(spec, buffer);
    for (size_t k = 0; k < n; ++k) {
        work[k] = src[k].re;
        work[n + k] = src[k].im;
    }
    const float* result = RunPasses<Inverse>(spec, work);
    const float scale = Inverse ? spec->scaleInverse : spec->scaleForward;
    for (size_t k = 0; k < n; ++k) {
        dst[k].re = result[k] * scale;
        dst[k].im = result[n + k] * scale;
    }
    return ippStsNoErr;
}

IppStatus CreateComplex(IppsFFTSpec_C_32fc** spec, int order, float forward, float inverse) {
    IppsFFTSpec_C_32fc plan{};
    plan.order = order;
    plan.n = 1 << order;
    plan.scaleForward = forward;
    plan.scaleInverse = inverse;
    const size_t twiddleFloats = PlanPasses(plan);
    const size_t bytes = AlignUp(sizeof(IppsFFTSpec_C_32fc)) + AlignUp(twiddleFloats * sizeof(float)) +
                         WorkFloats(plan.n) * sizeof(float) + kAlign;
    Ipp8u* block = ippsMalloc_8u(static_cast<int>(bytes));
    if (block == nullptr) return ippStsMemAllocErr;
    auto* made = new (block) IppsFFTSpec_C_32fc(plan);
    float* twiddles = AlignPointer(block + AlignUp(sizeof(IppsFFTSpec_C_32fc)));
    FillTwiddles(plan, twiddles);
    made->twiddles = twiddles;
    made->work = AlignPointer(reinterpret_cast<Ipp8u*>(twiddles) + AlignUp(twiddleFloats * sizeof(float)));
    *spec = made;
    return ippStsNoErr;
}

}  // namespace

IppStatus ippsFFTInitAlloc_C_32fc(IppsFFTSpec_C_32fc** spec, int order, int flag, IppHintAlgorithm) {
    if (spec == nullptr) return ippStsNullPtrErr;
    *spec = nullptr;
    if (order < 0 || order > kIppFftMaxOrder) return ippStsFftOrderErr;
    float forward = 1.0f, inverse = 1.0f;
    if (!ScalesFor(flag, 1 << order, forward, inverse)) return ippStsFftFlagErr;
    return CreateComplex(spec, order, forward, inverse);
}

IppStatus ippsFFTFree_C_32fc(IppsFFTSpec_C_32fc* spec) {
    if (spec == nullptr) return ippStsNullPtrErr;
    ippsFree(spec);
    return ippStsNoErr;
}

IppStatus ippsFFTGetBufSize_C_32fc(const IppsFFTSpec_C_32fc* spec, int* size) {
    if (spec == nullptr || size == nullptr) return ippStsNullPtrErr;
    *size = static_cast<int>(WorkFloats(spec->n) * sizeof(float) + kAlign);
    return ippStsNoErr;
}

IppStatus ippsFFTFwd_CToC_32fc(const Ipp32fc* src, Ipp32fc* dst, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    return ComplexTransform<false>(src, dst, spec, buffer);
}
IppStatus ippsFFTInv_CToC_32fc(const Ipp32fc* src, Ipp32fc* dst, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    return ComplexTransform<true>(src, dst, spec, buffer);
}
IppStatus ippsFFTFwd_CToC_32fc_I(Ipp32fc* srcDst, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    return ComplexTransform<false>(srcDst, srcDst, spec, buffer);
}
IppStatus ippsFFTInv_CToC_32fc_I(Ipp32fc* srcDst, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer) {
    return ComplexTransform<true>(srcDst, srcDst, spec, buffer);
}

// Real transforms: the N real samples are taken as N/2 complex points (even samples real, odd
// imaginary), transformed, and the two interleaved half spectra separated with one twiddle per
// bin; the inverse runs the same steps backwards.

IppStatus ippsFFTInitAlloc_R_32f(IppsFFTSpec_R_32f** spec, int order, int flag, IppHintAlgorithm) {
    if (spec == nullptr) return ippStsNullPtrErr;
    *spec = nullptr;
    if (order < 0 || order > kIppFftMaxOrder) return ippStsFftOrderErr;
    const int n = 1 << order;
    float forward = 1.0f, inverse = 1.0f;
    if (!ScalesFor(flag, n, forward, inverse)) return ippStsFftFlagErr;

    const size_t half = static_cast<size_t>(n > 1 ? n / 2 : 1);
    const size_t bytes = AlignUp(sizeof(IppsFFTSpec_R_32f)) + 2 * AlignUp(half * sizeof(float)) + kAlign;
    Ipp8u* block = ippsMalloc_8u(static_cast<int>(bytes));
    if (block == nullptr) return ippStsMemAllocErr;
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
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
        cosines[k] = static_cast<float>(std::cos(angle));
        sines[k] = static_cast<float>(std::sin(angle));
    }
    made->cosines = cosines;
    made->sines = sines;
    *spec = made;
    return ippStsNoErr;
}

IppStatus ippsFFTFree_R_32f(IppsFFTSpec_R_32f* spec) {
    if (spec == nullptr) return ippStsNullPtrErr;
    ippsFree(spec->half);
    ippsFree(spec);
    return ippStsNoErr;
}

IppStatus ippsFFTGetBufSize_R_32f(const IppsFFTSpec_R_32f* spec, int* size) {
    if (spec == nullptr || size == nullptr) return ippStsNullPtrErr;
    return ippsFFTGetBufSize_C_32fc(spec->half, size);
}

IppStatus ippsFFTFwd_RToPerm_32f(const Ipp32f* src, Ipp32f* dst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer) {
    if (src == nullptr || dst == nullptr || spec == nullptr) return ippStsNullPtrErr;
    const float scale = spec->scaleForward;
    if (spec->n == 1) {
        dst[0] = src[0] * scale;
        return ippStsNoErr;
    }
    const size_t m = static_cast<size_t>(spec->n / 2);
    float* work = WorkArea(spec->half, buffer);
    for (size_t k = 0; k < m; ++k) {
        work[k] = src[2 * k];
        work[m + k] = src[2 * k + 1];
    }
    const float* zr = RunPasses<false>(spec->half, work);
    const float* zi = zr + m;
    // The source was copied into the work area, so dst may be the source.
    const float dc = zr[0] + zi[0];
    const float nyquist = zr[0] - zi[0];
    for (size_t k = 1; k < m; ++k) {
        const float evenR = 0.5f * (zr[k] + zr[m - k]);
        const float evenI = 0.5f * (zi[k] - zi[m - k]);
        const float oddR = 0.5f * (zi[k] + zi[m - k]);
        const float oddI = -0.5f * (zr[k] - zr[m - k]);
        const float c = spec->cosines[k], s = spec->sines[k];
        dst[2 * k] = (evenR + c * oddR + s * oddI) * scale;
        dst[2 * k + 1] = (evenI + c * oddI - s * oddR) * scale;
    }
    dst[0] = dc * scale;
    dst[1] = nyquist * scale;
    return ippStsNoErr;
}

IppStatus ippsFFTInv_PermToR_32f(const Ipp32f* src, Ipp32f* dst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer) {
    if (src == nullptr || dst == nullptr || spec == nullptr) return ippStsNullPtrErr;
    const float scale = spec->scaleInverse;
    if (spec->n == 1) {
        dst[0] = src[0] * scale;
        return ippStsNoErr;
    }
    const size_t m = static_cast<size_t>(spec->n / 2);
    float* work = WorkArea(spec->half, buffer);
    float* zr = work;
    float* zi = work + m;
    // The half-length inverse returns m times its input; the factor 2 makes the whole N.
    const float half = scale;
    zr[0] = half * (src[0] + src[1]);
    zi[0] = half * (src[0] - src[1]);
    for (size_t k = 1; k < m; ++k) {
        const float xr = src[2 * k], xi = src[2 * k + 1];
        const float yr = src[2 * (m - k)], yi = src[2 * (m - k) + 1];
        const float evenR = xr + yr, evenI = xi - yi;
        const float dr = xr - yr, di = xi + yi;
        const float c = spec->cosines[k], s = spec->sines[k];
        const float oddR = dr * c - di * s;
        const float oddI = dr * s + di * c;
        zr[k] = half * (evenR - oddI);
        zi[k] = half * (evenI + oddR);
    }
    const float* result = RunPasses<true>(spec->half, work);
    for (size_t k = 0; k < m; ++k) {
        dst[2 * k] = result[k];
        dst[2 * k + 1] = result[m + k];
    }
    return ippStsNoErr;
}

IppStatus ippsFFTFwd_RToPerm_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer) {
    return ippsFFTFwd_RToPerm_32f(srcDst, srcDst, spec, buffer);
}
IppStatus ippsFFTInv_PermToR_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer) {
    return ippsFFTInv_PermToR_32f(srcDst, srcDst, spec, buffer);
}
