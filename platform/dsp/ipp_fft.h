// Power-of-two FFTs in the shapes the effects engine uses: complex to complex, and real to the
// packed "Perm" spectrum (X[0], X[N/2], then Re/Im of bins 1 to N/2 - 1). Forward transforms use
// e^(-2 pi i nk/N). Scaling is chosen at creation. A transform plan (the IppsFFTSpec_* object)
// holds the tables and its own work area and comes from the installed allocation hooks; creating
// one is the only step that allocates, so transforms can run where allocation is not allowed.
#pragma once

#include "platform/dsp/ipp_core.h"

struct Ipp32fc {
    Ipp32f re;
    Ipp32f im;
};

// Scaling flags.
enum : int {
    IPP_FFT_DIV_FWD_BY_N = 1,
    IPP_FFT_DIV_INV_BY_N = 2,
    IPP_FFT_DIV_BY_SQRTN = 4,
    IPP_FFT_NODIV_BY_ANY = 8,
};

enum IppHintAlgorithm : int { ippAlgHintNone, ippAlgHintFast, ippAlgHintAccurate };

inline constexpr IppStatus ippStsFftOrderErr = static_cast<IppStatus>(-15);
inline constexpr IppStatus ippStsFftFlagErr = static_cast<IppStatus>(-16);

// Largest supported order (2^20 points).
inline constexpr int kIppFftMaxOrder = 20;

struct IppsFFTSpec_C_32fc;
struct IppsFFTSpec_R_32f;

// Creation: order 0 to kIppFftMaxOrder, one of the flags above; the hint is accepted and has no
// effect. On failure *spec is null.
IppStatus ippsFFTInitAlloc_C_32fc(IppsFFTSpec_C_32fc** spec, int order, int flag,
                                  IppHintAlgorithm hint);
IppStatus ippsFFTInitAlloc_R_32f(IppsFFTSpec_R_32f** spec, int order, int flag,
                                 IppHintAlgorithm hint);
IppStatus ippsFFTFree_C_32fc(IppsFFTSpec_C_32fc* spec);
IppStatus ippsFFTFree_R_32f(IppsFFTSpec_R_32f* spec);

// Size of the external work area a caller may pass to the transforms; a null work area makes the
// transform use the plan's own (so one plan serves one caller at a time).
IppStatus ippsFFTGetBufSize_C_32fc(const IppsFFTSpec_C_32fc* spec, int* size);
IppStatus ippsFFTGetBufSize_R_32f(const IppsFFTSpec_R_32f* spec, int* size);

// Transforms; source and destination may be the same array, the _I forms work in place.
IppStatus ippsFFTFwd_CToC_32fc(const Ipp32fc* src, Ipp32fc* dst, const IppsFFTSpec_C_32fc* spec,
                               Ipp8u* buffer);
IppStatus ippsFFTInv_CToC_32fc(const Ipp32fc* src, Ipp32fc* dst, const IppsFFTSpec_C_32fc* spec,
                               Ipp8u* buffer);
IppStatus ippsFFTFwd_CToC_32fc_I(Ipp32fc* srcDst, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer);
IppStatus ippsFFTInv_CToC_32fc_I(Ipp32fc* srcDst, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer);

// The forward transform on split arrays (real parts, imaginary parts), with the same plans:
// the same results as on interleaved pairs. Source and destination may be the same arrays.
IppStatus ippsFFTFwd_CToC_32f(const Ipp32f* srcRe, const Ipp32f* srcIm, Ipp32f* dstRe,
                              Ipp32f* dstIm, const IppsFFTSpec_C_32fc* spec, Ipp8u* buffer);

// N real samples to N floats of Perm spectrum, and back.
IppStatus ippsFFTFwd_RToPerm_32f(const Ipp32f* src, Ipp32f* dst, const IppsFFTSpec_R_32f* spec,
                                 Ipp8u* buffer);
IppStatus ippsFFTInv_PermToR_32f(const Ipp32f* src, Ipp32f* dst, const IppsFFTSpec_R_32f* spec,
                                 Ipp8u* buffer);
IppStatus ippsFFTFwd_RToPerm_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer);
IppStatus ippsFFTInv_PermToR_32f_I(Ipp32f* srcDst, const IppsFFTSpec_R_32f* spec, Ipp8u* buffer);

namespace plat {

// The vectors the transforms run on: 16 floats (AVX-512) or 8 (AVX2), with fused multiply-add,
// as the processor offers them, else 4, within the limit below.
size_t FftVectorWidth();
// Tests: the widest vectors the transforms may use (below 8 the 4-float path runs). Returns the
// previous limit.
size_t LimitFftVectorWidth(size_t width);

}  // namespace plat
