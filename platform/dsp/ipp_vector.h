// Vector primitives on 32-bit float buffers, reference implementations.
#pragma once

#include "platform/dsp/ipp_core.h"

IppStatus ippsZero_32f(Ipp32f* dst, int len);
IppStatus ippsCopy_32f(const Ipp32f* src, Ipp32f* dst, int len);
IppStatus ippsMove_32f(const Ipp32f* src, Ipp32f* dst, int len);  // overlapping ranges allowed
IppStatus ippsAdd_32f_I(const Ipp32f* src, Ipp32f* srcDst, int len);
IppStatus ippsMulC_32f_I(Ipp32f val, Ipp32f* srcDst, int len);
