#include "platform/dsp/ipp_convert.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdint>

#include "platform/dsp/ipp_args.h"

namespace {

using plat::dsp::CheckBuffers;

// 2^-scaleFactor, exactly.
double Scale(int scaleFactor) {
    return std::ldexp(1.0, -scaleFactor);
}

// In double, so that the range ends of a 32-bit integer (not representable in float) compare
// exactly.
int64_t RoundSaturate(double v, IppRoundMode mode, int64_t lo, int64_t hi) {
    if (std::isnan(v))
        return 0;
    v = mode == ippRndZero ? std::trunc(v) : std::round(v);
    if (v <= double(lo))
        return lo;
    if (v >= double(hi))
        return hi;
    return int64_t(v);
}

constexpr int64_t kInt24Min = -(1 << 23);
constexpr int64_t kInt24Max = (1 << 23) - 1;

// Sample i of a packed little-endian 3-byte buffer, sign-extended from the top byte.
int32_t Load24(const Ipp8u* p, int i) {
    const Ipp8u* b = p + 3 * i;
    return int32_t(uint32_t(b[0]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 24) >> 8;
}

void Store24(Ipp8u* p, int i, int64_t v) {
    p[3 * i] = Ipp8u(v);
    p[3 * i + 1] = Ipp8u(v >> 8);
    p[3 * i + 2] = Ipp8u(v >> 16);
}

// Integer samples (read by `load`) to float.
template <typename Load>
IppStatus ToFloat(const void* src, Ipp32f* dst, int len, int scaleFactor, Load load) {
    if (IppStatus s = CheckBuffers(src, dst, len); s != ippStsNoErr)
        return s;
    const double scale = Scale(scaleFactor);
    for (int i = 0; i < len; ++i)
        dst[i] = Ipp32f(double(load(i)) * scale);
    return ippStsNoErr;
}

// Float to integer samples in [lo, hi] (written by `store`).
template <typename Store>
IppStatus FromFloat(const Ipp32f* src, void* dst, int len, IppRoundMode mode, int scaleFactor,
                    int64_t lo, int64_t hi, Store store) {
    if (IppStatus s = CheckBuffers(src, dst, len); s != ippStsNoErr)
        return s;
    const double scale = Scale(scaleFactor);
    for (int i = 0; i < len; ++i)
        store(i, RoundSaturate(src[i] * scale, mode, lo, hi));
    return ippStsNoErr;
}

// A power of two small enough that scaling by it in float is exact (no overflow of a 16-bit
// integer, no loss to subnormals): the fast paths below then give the double paths' results.
bool FloatScaleExact(int scaleFactor) {
    return scaleFactor >= -100 && scaleFactor <= 100;
}

// 16-bit samples to float, eight at a time: the integer times the power of two is exact in float.
void Int16ToFloat(const Ipp16s* src, Ipp32f* dst, int len, int scaleFactor) {
    const float scale = std::ldexp(1.0f, -scaleFactor);
    const __m128 factor = _mm_set1_ps(scale);
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
        _mm_storeu_ps(dst + i, _mm_mul_ps(_mm_cvtepi32_ps(low), factor));
        _mm_storeu_ps(dst + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), factor));
    }
    for (; i < len; ++i)
        dst[i] = float(src[i]) * scale;
}

// Float to 16-bit samples rounded toward zero, eight at a time: the float product by the power
// of two is exact (or infinite, which saturates as the double would), NaN gives 0, and clamping
// before truncating gives what truncating before clamping gives.
void FloatToInt16Truncated(const Ipp32f* src, Ipp16s* dst, int len, int scaleFactor) {
    const float scale = std::ldexp(1.0f, -scaleFactor);
    const __m128 factor = _mm_set1_ps(scale);
    const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
    auto convert = [&](__m128 x) {
        const __m128 v = _mm_mul_ps(x, factor);
        const __m128 clamped = _mm_min_ps(_mm_max_ps(v, lo), hi);
        // _mm_cmpord_ps is all ones where v is a number, so a NaN becomes 0.
        return _mm_cvttps_epi32(_mm_and_ps(clamped, _mm_cmpord_ps(v, v)));
    };
    int i = 0;
    for (; i + 8 <= len; i += 8) {
        const __m128i a = convert(_mm_loadu_ps(src + i));
        const __m128i b = convert(_mm_loadu_ps(src + i + 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(a, b));
    }
    for (; i < len; ++i) {
        const float v = src[i] * scale;
        dst[i] = v != v ? 0 : Ipp16s(std::fmin(std::fmax(v, -32768.0f), 32767.0f));
    }
}

}  // namespace

IppStatus ippsConvert_16s32f_Sfs(const Ipp16s* pSrc, Ipp32f* pDst, int len, int scaleFactor) {
    if (FloatScaleExact(scaleFactor) && CheckBuffers(pSrc, pDst, len) == ippStsNoErr) {
        Int16ToFloat(pSrc, pDst, len, scaleFactor);
        return ippStsNoErr;
    }
    return ToFloat(pSrc, pDst, len, scaleFactor, [&](int i) { return pSrc[i]; });
}

IppStatus ippsConvert_32s32f_Sfs(const Ipp32s* pSrc, Ipp32f* pDst, int len, int scaleFactor) {
    return ToFloat(pSrc, pDst, len, scaleFactor, [&](int i) { return pSrc[i]; });
}

IppStatus ippsConvert_24s32f_Sfs(const Ipp8u* pSrc, Ipp32f* pDst, int len, int scaleFactor) {
    return ToFloat(pSrc, pDst, len, scaleFactor, [&](int i) { return Load24(pSrc, i); });
}

IppStatus ippsConvert_32f16s_Sfs(const Ipp32f* pSrc, Ipp16s* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor) {
    if (rndMode == ippRndZero && FloatScaleExact(scaleFactor) &&
        CheckBuffers(pSrc, pDst, len) == ippStsNoErr) {
        FloatToInt16Truncated(pSrc, pDst, len, scaleFactor);
        return ippStsNoErr;
    }
    return FromFloat(pSrc, pDst, len, rndMode, scaleFactor, INT16_MIN, INT16_MAX,
                     [&](int i, int64_t v) { pDst[i] = Ipp16s(v); });
}

IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor) {
    return FromFloat(pSrc, pDst, len, rndMode, scaleFactor, INT32_MIN, INT32_MAX,
                     [&](int i, int64_t v) { pDst[i] = Ipp32s(v); });
}

IppStatus ippsConvert_32f24s_Sfs(const Ipp32f* pSrc, Ipp8u* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor) {
    return FromFloat(pSrc, pDst, len, rndMode, scaleFactor, kInt24Min, kInt24Max,
                     [&](int i, int64_t v) { Store24(pDst, i, v); });
}

IppStatus ippsInterleave_32f(const Ipp32f* const* pSrc, int channels, int len, Ipp32f* pDst) {
    if (IppStatus s = CheckBuffers(pSrc, pDst, len); s != ippStsNoErr)
        return s;
    if (channels <= 0)
        return ippStsSizeErr;
    for (int c = 0; c < channels; ++c)
        if (pSrc[c] == nullptr)
            return ippStsNullPtrErr;
    if (channels == 2) {
        const Ipp32f* left = pSrc[0];
        const Ipp32f* right = pSrc[1];
        int i = 0;
        for (; i + 4 <= len; i += 4) {
            const __m128 l = _mm_loadu_ps(left + i), r = _mm_loadu_ps(right + i);
            _mm_storeu_ps(pDst + 2 * i, _mm_unpacklo_ps(l, r));
            _mm_storeu_ps(pDst + 2 * i + 4, _mm_unpackhi_ps(l, r));
        }
        for (; i < len; ++i) {
            pDst[2 * i] = left[i];
            pDst[2 * i + 1] = right[i];
        }
        return ippStsNoErr;
    }
    for (int i = 0; i < len; ++i)
        for (int c = 0; c < channels; ++c)
            pDst[i * channels + c] = pSrc[c][i];
    return ippStsNoErr;
}

IppStatus ippsDeinterleave_32f(const Ipp32f* pSrc, int channels, int len, Ipp32f* const* pDst) {
    if (IppStatus s = CheckBuffers(pSrc, pDst, len); s != ippStsNoErr)
        return s;
    if (channels <= 0)
        return ippStsSizeErr;
    for (int c = 0; c < channels; ++c)
        if (pDst[c] == nullptr)
            return ippStsNullPtrErr;
    if (channels == 2) {
        Ipp32f* left = pDst[0];
        Ipp32f* right = pDst[1];
        int i = 0;
        for (; i + 4 <= len; i += 4) {
            const __m128 a = _mm_loadu_ps(pSrc + 2 * i), b = _mm_loadu_ps(pSrc + 2 * i + 4);
            _mm_storeu_ps(left + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
            _mm_storeu_ps(right + i, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
        }
        for (; i < len; ++i) {
            left[i] = pSrc[2 * i];
            right[i] = pSrc[2 * i + 1];
        }
        return ippStsNoErr;
    }
    for (int i = 0; i < len; ++i)
        for (int c = 0; c < channels; ++c)
            pDst[c][i] = pSrc[i * channels + c];
    return ippStsNoErr;
}
