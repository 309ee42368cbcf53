#include "platform/dsp/ipp_convert.h"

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

}  // namespace

IppStatus ippsConvert_16s32f_Sfs(const Ipp16s* pSrc, Ipp32f* pDst, int len, int scaleFactor) {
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
    for (int i = 0; i < len; ++i)
        for (int c = 0; c < channels; ++c)
            pDst[c][i] = pSrc[i * channels + c];
    return ippStsNoErr;
}
