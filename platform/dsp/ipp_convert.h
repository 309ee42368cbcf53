// Sample-format conversions between integers and 32-bit float with a power-of-two scale, and
// interleaving. A scale factor s multiplies by 2^-s: converting 16-bit samples to float with
// s = 15 gives full scale 1.0, and back with s = -15. Float to integer rounds as asked and
// saturates at the integer's range, so a value above full scale clips instead of wrapping.
#pragma once

#include "platform/dsp/ipp_core.h"

enum IppRoundMode {
    ippRndZero = 0,  // truncate toward zero
    ippRndNear = 1,  // nearest, halves away from zero
};

IppStatus ippsConvert_16s32f_Sfs(const Ipp16s* pSrc, Ipp32f* pDst, int len, int scaleFactor);
IppStatus ippsConvert_32s32f_Sfs(const Ipp32s* pSrc, Ipp32f* pDst, int len, int scaleFactor);
// Packed little-endian 3-byte samples.
IppStatus ippsConvert_24s32f_Sfs(const Ipp8u* pSrc, Ipp32f* pDst, int len, int scaleFactor);

IppStatus ippsConvert_32f16s_Sfs(const Ipp32f* pSrc, Ipp16s* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor);
IppStatus ippsConvert_32f32s_Sfs(const Ipp32f* pSrc, Ipp32s* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor);
IppStatus ippsConvert_32f24s_Sfs(const Ipp32f* pSrc, Ipp8u* pDst, int len, IppRoundMode rndMode,
                                 int scaleFactor);

// Frames of channels buffers to one interleaved buffer and back.
IppStatus ippsInterleave_32f(const Ipp32f* const* pSrc, int channels, int len, Ipp32f* pDst);
IppStatus ippsDeinterleave_32f(const Ipp32f* pSrc, int channels, int len, Ipp32f* const* pDst);
