/*
 * Element-wise operations on float buffers, each one pass over len elements. CheckBuffers judges
 * the pointers and the length first, and a refusal is returned before a sample is touched;
 * functions with a single buffer pass it twice.
 */
#include "platform/dsp/ipp_vector.h"

#include <xmmintrin.h>

#include <cstring>

#include "platform/dsp/ipp_args.h"

using plat::dsp::CheckBuffers;

IppStatus ippsZero_32f(Ipp32f* dst, int len) {
    if (IppStatus s = CheckBuffers(dst, dst, len); s != ippStsNoErr)
        return s;
    for (int i = 0; i < len; ++i)
        dst[i] = 0.0f;
    return ippStsNoErr;
}

IppStatus ippsCopy_32f(const Ipp32f* src, Ipp32f* dst, int len) {
    if (IppStatus s = CheckBuffers(src, dst, len); s != ippStsNoErr)
        return s;
    for (int i = 0; i < len; ++i)
        dst[i] = src[i];
    return ippStsNoErr;
}

IppStatus ippsMove_32f(const Ipp32f* src, Ipp32f* dst, int len) {
    if (IppStatus s = CheckBuffers(src, dst, len); s != ippStsNoErr)
        return s;
    // Copes with overlap: moving {1, 2, 3} up one place keeps all three, where a forward loop
    // would repeat the 1.
    std::memmove(dst, src, static_cast<size_t>(len) * sizeof(Ipp32f));
    return ippStsNoErr;
}

IppStatus ippsAdd_32f_I(const Ipp32f* src, Ipp32f* srcDst, int len) {
    if (IppStatus s = CheckBuffers(src, srcDst, len); s != ippStsNoErr)
        return s;
    for (int i = 0; i < len; ++i)
        srcDst[i] += src[i];
    return ippStsNoErr;
}

IppStatus ippsMulC_32f_I(Ipp32f val, Ipp32f* srcDst, int len) {
    if (IppStatus s = CheckBuffers(srcDst, srcDst, len); s != ippStsNoErr)
        return s;
    const __m128 factor = _mm_set1_ps(val);
    int i = 0;
    // Unaligned loads accept any float address; 10 samples take two vectors and leave 2 for the
    // scalar loop.
    for (; i + 4 <= len; i += 4)
        _mm_storeu_ps(srcDst + i, _mm_mul_ps(_mm_loadu_ps(srcDst + i), factor));
    for (; i < len; ++i)
        srcDst[i] *= val;
    return ippStsNoErr;
}
